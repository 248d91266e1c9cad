#include "HealthCheck.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTimerEvent>

HealthCheck::HealthCheck(quint16 port, std::chrono::milliseconds silence, qsizetype maxBody,
                         QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_silence(silence)
    , m_reply(maxBody)
{
    // The collector is on this machine: no proxy may stand between.
    m_socket.setProxy(QNetworkProxy::NoProxy);
    connect(&m_socket, &QTcpSocket::connected, this, [this] {
        m_socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port)
                       + "\r\nConnection: close\r\n\r\n");
    });
    connect(&m_socket, &QTcpSocket::readyRead, this, &HealthCheck::readReply);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &HealthCheck::socketFailed);
}

void HealthCheck::send()
{
    m_silenceTimer.start(int(m_silence.count()), this);
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), m_port);
}

void HealthCheck::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_silenceTimer.timerId())
        end(false);
}

void HealthCheck::readReply()
{
    if (m_ended)
        return;
    settle(m_reply.feed(m_socket.readAll()));
}

void HealthCheck::socketFailed(QAbstractSocket::SocketError error)
{
    if (m_ended)
        return;
    // The server's close ends a body that runs to the close; anything else ends the check.
    if (error != QAbstractSocket::RemoteHostClosedError) {
        end(false);
        return;
    }
    const HttpReply::Progress progress = m_reply.feed(m_socket.readAll());
    settle(progress == HttpReply::Progress::NeedMore ? m_reply.closed() : progress);
}

void HealthCheck::settle(HttpReply::Progress progress)
{
    if (progress != HttpReply::Progress::NeedMore) {
        end(progress == HttpReply::Progress::Complete);
        return;
    }
    if (m_reply.bodyAdvanced())
        m_silenceTimer.start(int(m_silence.count()), this);
}

void HealthCheck::end(bool whole)
{
    m_ended = true;
    m_silenceTimer.stop();
    // Whatever the server still sends is of no use; a reply cut short is dropped here.
    m_socket.abort();
    Q_EMIT ended(whole ? std::optional(m_reply.body()) : std::nullopt, m_reply.status());
    deleteLater();
}
