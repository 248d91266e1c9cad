#pragma once

#include "dnssd/Announcement.h"
#include "model/HelperConfig.h"
#include "rules/HealthReport.h"

#include <QObject>
#include <QString>

#include <memory>

class BonjourAd;
class CollectorProcess;
class HealthPoller;
class ZipSaver;

// The helper's single state object. The eight published fields are what the window
// shows; every assignment to one of them first sends aboutToChange() and then stores
// the value, also when it equals the old one. The work is done by the roles it holds (the
// collector's process, the health poller, the advertiser, the ZIP store); their outcomes
// reach the fields here. Everything lives on the main thread.
class HelperModel : public QObject
{
    Q_OBJECT

public:
    explicit HelperModel(HelperConfig config = {}, QObject *parent = nullptr);
    // Withdraws the advertisement and ends the polling (both belong to this run of the
    // helper), but leaves the collector serving. The last ZIP code is saved first.
    ~HelperModel() override;

    // Published fields.
    bool running() const { return m_running; }
    QString status() const { return m_status; }
    QString hostName() const { return m_hostName; }
    qint64 port() const { return m_port; }
    QString log() const { return m_log; }
    QString health() const { return m_health; }
    QString usageLine() const { return m_usageLine; }
    QString zipCode() const { return m_zipCode; }

    void setRunning(bool running) { publish(m_running, running); }
    void setStatus(const QString &status) { publish(m_status, status); }
    void setLog(const QString &log) { publish(m_log, log); }
    void setHealth(const QString &health) { publish(m_health, health); }
    void setUsageLine(const QString &usageLine) { publish(m_usageLine, usageLine); }
    void setZipCode(const QString &zipCode) { publish(m_zipCode, zipCode); }

    // True while zipCode holds fewer than five numeric characters.
    bool needsZip() const;

    // Launches the collector after clearing its port; failures show in status.
    void start();
    // Ends polling and the advertisement, sends the collector SIGTERM, does not wait.
    void stop();
    // Cleans zipCode (rewriting it when it differs) and has weather.json written in the
    // background: the call never waits for the disk. Saves land in order; on a slow disk
    // a code typed while two saves are pending replaces the later one.
    void saveZip();
    // Whether a save of weather.json is under way or waiting.
    bool isSavingZip() const;

    static QString readZip(const QString &weatherFile);

    QString supportDir() const { return m_supportDir; }
    QString weatherFile() const;
    qint32 portNumber() const { return m_portNumber; }
    // Where the collector's announcement on the network stands; stopped without an
    // advertiser. Not a published field: it changes without aboutToChange().
    Announcement announcement() const;
    // changed() is yet to be sent for assignments made so far.
    bool changePending() const { return m_changePending; }

    // The roles, for those who watch what they do beyond the published fields.
    CollectorProcess &collector() { return *m_collector; }
    const CollectorProcess &collector() const { return *m_collector; }
    HealthPoller &healthPoller() { return *m_healthPoller; }
    const HealthPoller &healthPoller() const { return *m_healthPoller; }

Q_SIGNALS:
    // Sent before each assignment to a published field; read the fields afterwards.
    void aboutToChange();
    // What the model shows changed since the last turn of the event loop (a published
    // field, or the announcement): one signal for a burst of changes, sent once they are
    // all stored.
    void changed();
    // A save of weather.json is over; written tells whether the file holds its code.
    void zipSaved(bool written);
    // announcement() changed: an advertiser came or went, or its state moved on.
    void announcementChanged();
    // stop() ran: the collector was told to end, or had already ended and is to stay so.
    void stopped();

private:
    template<typename T>
    void publish(T &field, const T &value)
    {
        Q_EMIT aboutToChange();
        field = value;
        announceChange();
    }
    void announceChange();

    void collectorEnded(int exitCode);
    void applyHealthReport(const HealthReport::Reading &reading);
    void publishBonjour();
    void withdrawBonjour();

    const HelperConfig m_config;

    bool m_running = false;
    QString m_status = QStringLiteral("starting");
    QString m_hostName;
    qint64 m_port = 0;
    QString m_log;
    QString m_health = QStringLiteral("down");
    QString m_usageLine = QStringLiteral("GROK UNKNOWN  CLAUDE UNKNOWN  CHATGPT UNKNOWN");
    QString m_zipCode;

    const QString m_supportDir;
    const qint32 m_portNumber = 0;
    bool m_changePending = false;

    std::unique_ptr<CollectorProcess> m_collector;
    std::unique_ptr<HealthPoller> m_healthPoller;
    std::unique_ptr<BonjourAd> m_advertiser;
    std::unique_ptr<ZipSaver> m_zipSaver;
};
