#include "model/HelperModel.h"

#include "dnssd/BonjourAd.h"
#include "model/CollectorProcess.h"
#include "model/HealthPoller.h"
#include "model/WeatherFile.h"
#include "model/ZipSaver.h"
#include "rules/ZipCode.h"
#include "system/HostName.h"
#include "system/UserFolders.h"
#include "system/WholeFile.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace {

QString dataDirOf(const HelperConfig &config)
{
    if (!config.dataDir.isEmpty())
        return config.dataDir;
    // Always absolute: it is the collector's working directory and its VANTLE_ROOT.
    return QDir(UserFolders::dataHome()).filePath(u"Vantle"_s);
}

} // namespace

HelperModel::HelperModel(HelperConfig config, QObject *parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_hostName(m_config.hostName ? *m_config.hostName : HostName::localized())
    , m_port(m_config.port)
    , m_supportDir(dataDirOf(m_config))
    , m_portNumber(m_config.port)
    , m_collector(std::make_unique<CollectorProcess>(m_config, m_supportDir))
    , m_healthPoller(std::make_unique<HealthPoller>(m_config))
{
    // A folder that cannot be made shows up later, where the weather file or the
    // collector's working directory fails; nothing here can act on it.
    QDir().mkpath(m_supportDir);

    m_zipCode = readZip(weatherFile());
    // Saves killed with an earlier run may have left their temporary files.
    WholeFile::removeLeftovers(weatherFile());
    m_zipSaver = std::make_unique<ZipSaver>(weatherFile());
    connect(m_zipSaver.get(), &ZipSaver::saved, this, &HelperModel::zipSaved);

    connect(m_collector.get(), &CollectorProcess::logChanged, this, &HelperModel::setLog);
    connect(m_collector.get(), &CollectorProcess::ended, this, &HelperModel::collectorEnded);
    connect(this, &HelperModel::announcementChanged, this, &HelperModel::announceChange);
    connect(m_healthPoller.get(), &HealthPoller::reportRead, this, &HelperModel::applyHealthReport);
}

HelperModel::~HelperModel() = default;

void HelperModel::announceChange()
{
    if (m_changePending)
        return;
    m_changePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_changePending = false;
            Q_EMIT changed();
        },
        Qt::QueuedConnection);
}

QString HelperModel::weatherFile() const
{
    return QDir(m_supportDir).filePath(u"weather.json"_s);
}

bool HelperModel::needsZip() const
{
    return ZipCode::isIncomplete(m_zipCode);
}

void HelperModel::start()
{
    // Whatever this call ends in stays on screen: the end of a collector stopped before it
    // (it often comes while the port is cleared) changes nothing.
    m_healthPoller->setCollector(0);
    switch (m_collector->launch()) {
    case CollectorProcess::Launch::NoInterpreter:
        setStatus(u"no python3"_s);
        setRunning(false);
        return;
    case CollectorProcess::Launch::NoScript:
        setStatus(u"collect.py missing"_s);
        setRunning(false);
        return;
    case CollectorProcess::Launch::Failed:
        setStatus(u"launch failed"_s);
        setRunning(false);
        return;
    case CollectorProcess::Launch::Started:
        break;
    }
    m_healthPoller->setCollector(m_collector->pid());
    setRunning(true);
    setStatus(u"serving :%1"_s.arg(m_portNumber));
    publishBonjour();
    // Dropping the old beat: exactly one is ever live.
    m_healthPoller->start();
}

void HelperModel::stop()
{
    m_healthPoller->stop();
    m_healthPoller->setCollector(0);
    withdrawBonjour();
    m_collector->terminate();
    setRunning(false);
    setStatus(u"stopped"_s);
    setHealth(u"down"_s);
    Q_EMIT stopped();
}

void HelperModel::collectorEnded(int exitCode)
{
    m_healthPoller->setCollector(0);
    // Nobody, or somebody else, serves the port now: the TV must not be sent there.
    // After stop() there is nothing left to withdraw.
    withdrawBonjour();
    setRunning(false);
    setStatus(u"stopped (%1)"_s.arg(exitCode));
}

void HelperModel::applyHealthReport(const HealthReport::Reading &reading)
{
    setHealth(reading.up ? u"up"_s : u"down"_s);
    if (reading.feedItems)
        setStatus(HealthReport::servingText(m_portNumber, *reading.feedItems));
    if (reading.usageLine)
        setUsageLine(*reading.usageLine);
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
    return WeatherFile::read(weatherFile);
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
