#include "BonjourAd.h"

// Placeholder until the Avahi registration lands.
BonjourAd::BonjourAd(const QString &name, qint32 port)
    : m_name(name)
    , m_port(port)
{
}

BonjourAd::~BonjourAd() = default;

void BonjourAd::start() {}

void BonjourAd::stop() {}
