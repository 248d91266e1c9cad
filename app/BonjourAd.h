#pragma once

#include <QString>

// One DNS-SD registration of the collector: type _vantle._tcp in the local domain.
// Built without publishing; start() publishes, stop() withdraws. Destroying an
// advertiser releases it without calling stop(). Outcomes are never reported.
class BonjourAd
{
public:
    BonjourAd(const QString &name, qint32 port);
    ~BonjourAd();

    BonjourAd(const BonjourAd &) = delete;
    BonjourAd &operator=(const BonjourAd &) = delete;

    void start();
    void stop();

private:
    QString m_name;
    qint32 m_port;
};
