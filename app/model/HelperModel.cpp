#include "model/HelperModel.h"

#include "dnssd/BonjourAd.h"
#include "model/HostName.h"
#include "model/UserFolders.h"
#include "model/WholeFile.h"
#include "model/ZipCode.h"
#include "model/ZipSaver.h"

#include <QDir>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

QString defaultDataDir()
{
    // Always absolute: it is the collector's working directory and its VANTLE_ROOT.
    return QDir(UserFolders::dataHome()).filePath(u"Vantle"_s);
}

} // namespace

HelperModel::HelperModel(HelperConfig config, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
{
    m_running = false;
    m_status = u"starting"_s;
    m_hostName = m_config.hostName ? *m_config.hostName : HostName::localized();
    m_port = m_config.port;
    m_log = QString();
    m_health = u"down"_s;
    m_usageLine = u"GROK UNKNOWN  CLAUDE UNKNOWN  CHATGPT UNKNOWN"_s;
    m_zipCode = QString();
    m_portNumber = m_config.port;

    m_supportDir = m_config.dataDir.isEmpty() ? defaultDataDir() : m_config.dataDir;
    // A folder that cannot be made shows up later, where the weather file or the
    // collector's working directory fails; nothing here can act on it.
    QDir().mkpath(m_supportDir);

    m_zipCode = readZip(weatherFile());
    // Saves killed with an earlier run may have left their temporary files.
    WholeFile::removeLeftovers(weatherFile());
    m_zipSaver = std::make_unique<ZipSaver>(weatherFile());
    connect(m_zipSaver.get(), &ZipSaver::saved, this, &HelperModel::zipSaved);
}

// Deliberately stops nothing: the collector, its advertisement and the polling outlive
// the model; only stop() ends them. The last ZIP code is written before the model goes.
HelperModel::~HelperModel() = default;

QString HelperModel::weatherFile() const
{
    return QDir(m_supportDir).filePath(u"weather.json"_s);
}

bool HelperModel::needsZip() const
{
    return ZipCode::isIncomplete(m_zipCode);
}

void HelperModel::saveZip()
{
    const QString cleaned = ZipCode::normalized(m_zipCode);
    if (m_zipCode != cleaned)
        setZipCode(cleaned);
    // A failed write leaves the old file; the window shows nothing of it.
    m_zipSaver->save(cleaned);
}

bool HelperModel::isSavingZip() const
{
    return m_zipSaver->isBusy();
}

QString HelperModel::readZip(const QString &weatherFile)
{
    return ZipCode::read(weatherFile);
}

Announcement HelperModel::announcement() const
{
    return m_advertiser ? m_advertiser->announcement() : Announcement{};
}

void HelperModel::publishBonjour()
{
    auto advertiser = std::make_unique<BonjourAd>(m_hostName, m_portNumber);
    advertiser->start();
    // Told once it is the current one, with whatever start() made of it.
    connect(advertiser.get(), &BonjourAd::announcementChanged, this,
            &HelperModel::announcementChanged);
    // The previous advertiser is released without stop(), after the new one is published.
    m_advertiser = std::move(advertiser);
    Q_EMIT announcementChanged();
}

void HelperModel::withdrawBonjour()
{
    if (m_advertiser) {
        m_advertiser->stop();
        m_advertiser.reset();
        Q_EMIT announcementChanged();
    }
}
