#pragma once

#include "dnssd/Announcement.h"
#include "model/HealthChecks.h"
#include "model/HealthReport.h"
#include "model/HelperConfig.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class BonjourAd;
class QProcess;
class QTimer;
class ZipSaver;

// The helper's single state object. The eight published fields are what the window
// shows; every assignment to one of them first sends aboutToChange() and then stores
// the value, also when it equals the old one. Everything here lives on the main thread.
class HelperModel : public QObject
{
    Q_OBJECT

public:
    explicit HelperModel(HelperConfig config = {}, QObject *parent = nullptr);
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

    // Read-only views of the private state, for the window and for tests.
    QString supportDir() const { return m_supportDir; }
    QString weatherFile() const;
    qint32 portNumber() const { return m_portNumber; }
    bool hasProcess() const;
    bool hasAdvertiser() const { return bool(m_advertiser); }
    // Where the collector's announcement on the network stands; stopped without an
    // advertiser. Not a published field: it changes without aboutToChange().
    Announcement announcement() const;
    bool hasHealthTimer() const { return bool(m_healthTimer); }
    const HelperConfig &config() const { return m_config; }

Q_SIGNALS:
    // Sent before each assignment to a published field; read the fields afterwards.
    void aboutToChange();
    // A health check is about to go out to the collector's port.
    void healthCheckSent();
    // A save of weather.json is over; written tells whether the file holds its code.
    void zipSaved(bool written);
    // announcement() changed: an advertiser came or went, or its state moved on.
    void announcementChanged();

private:
    template<typename T>
    void publish(T &field, const T &value)
    {
        Q_EMIT aboutToChange();
        field = value;
    }

    // Collector housekeeping and supervision (HelperModel_collector.cpp).
    void stopCollectorOnPort();

    // DNS-SD (HelperModel.cpp).
    friend class TestBonjourAd;
    void publishBonjour();
    void withdrawBonjour();

    // Health polling and the report step (HelperModel_health.cpp).
    friend class TestHealthReport;
    friend class TestHealthPolling;
    void startHealth();
    void pollHealth();
    bool collectorListens() const;
    static void applyHealthReport(const QPointer<HelperModel> &model,
                                  const std::optional<QByteArray> &body,
                                  std::optional<int> httpStatus);

    const HelperConfig m_config;

    bool m_running = false;
    QString m_status;
    QString m_hostName;
    qint64 m_port = 0;
    QString m_log;
    QString m_health;
    QString m_usageLine;
    QString m_zipCode;

    friend class TestCollector;
    // Dropping the handle never ends the collector: a running process object is left
    // to delete itself once its end has been reported.
    struct ReleaseProcess
    {
        void operator()(QProcess *process) const;
    };
    std::unique_ptr<QProcess, ReleaseProcess> m_process;
    // The process of the last collector launched. Only a listener that it, or a process
    // it started, holds may answer for it.
    qint64 m_collectorPid = 0;
    // Calls of start() so far. The end of a collector that an earlier call launched is
    // stale: a newer launch replaced it, or a newer failure is on screen.
    quint64 m_starts = 0;

    std::unique_ptr<BonjourAd> m_advertiser;
    std::unique_ptr<QTimer> m_healthTimer;
    HealthChecks m_checks;

    QString m_supportDir;
    qint32 m_portNumber = 0;
    std::unique_ptr<ZipSaver> m_zipSaver;
};
