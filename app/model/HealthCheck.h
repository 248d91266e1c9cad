#pragma once

#include "HttpReply.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <chrono>
#include <optional>

// One health check: GET /health from the collector's port on the loopback interface,
// read on the main thread. The check gives up after `silence` without progress: from the
// request until the head is in, and then between two pieces of the body, so a body that
// keeps coming is read to its end. It deletes itself once it has ended.
class HealthCheck : public QObject
{
    Q_OBJECT

public:
    HealthCheck(quint16 port, std::chrono::milliseconds silence, qsizetype maxBody,
                QObject *parent = nullptr);

    // Connects and sends the request; ended() follows exactly once, possibly from within.
    void send();

Q_SIGNALS:
    // body is none when no whole reply arrived; httpStatus is none when no status did.
    void ended(const std::optional<QByteArray> &body, std::optional<int> httpStatus);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void readReply();
    void socketFailed(QAbstractSocket::SocketError error);
    void settle(HttpReply::Progress progress);
    void end(bool whole);

    const quint16 m_port;
    const std::chrono::milliseconds m_silence;
    QTcpSocket m_socket;
    QBasicTimer m_silenceTimer;
    HttpReply m_reply;
    bool m_ended = false;
};
