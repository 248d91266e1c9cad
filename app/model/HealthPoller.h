#pragma once

#include "http/HttpGetQueue.h"
#include "model/HelperConfig.h"
#include "rules/HealthReport.h"

#include <QObject>
#include <QTimer>

// The health poller: a check of the collector's /health at once and then every period,
// each reply read into a report. A reply counts only when the socket that answered is the
// collector's: another program on the port, or a reply after the collector ended, reads
// as a failed check.
class HealthPoller : public QObject
{
    Q_OBJECT

public:
    explicit HealthPoller(const HelperConfig &config, QObject *parent = nullptr);
    ~HealthPoller() override;

    // Checks now and then every period; a poller that runs starts its beat over.
    void start();
    // No more checks; those under way still report.
    void stop();
    bool isPolling() const { return m_timer.isActive(); }

    // The collector whose replies count, by its process, which leads a session of its own
    // (CollectorSession); 0 while none runs.
    void setCollector(qint64 pid) { m_collector = pid; }

    // Sends one check now.
    void check();

Q_SIGNALS:
    // A check is about to go out to the collector's port.
    void checkSent();
    // A check ended, in what the window shows of it.
    void reportRead(const HealthReport::Reading &reading);

private:
    // Whether the server that took a check's connection is the collector; trusted is set
    // to the collector it is.
    HttpGet::Peer peerOf(quint16 port, quint16 localPort, qint64 &trusted) const;

    const qint32 m_port;
    const std::chrono::milliseconds m_silence;
    const std::chrono::milliseconds m_limit;
    QTimer m_timer;
    HttpGetQueue m_checks;
    qint64 m_collector = 0;
};
