#include "HealthCheck.h"

#include <QTimerEvent>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

HealthCheck::HealthCheck(quint16 port, std::chrono::milliseconds silence, qsizetype maxBody,
                         QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_silence(silence)
    , m_reply(maxBody)
{
}

HealthCheck::~HealthCheck() = default;

void HealthCheck::send()
{
    m_silenceTimer.start(int(m_silence.count()), this);
    m_socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_socket
        && (::connect(m_socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            || errno == EINPROGRESS)) {
        sendRequest();
        return;
    }
    failSoon();
}

void HealthCheck::sendRequest()
{
    // On the loopback interface the connection is usually made by the time connect()
    // returns, so the request goes out at once; otherwise it waits for the connection.
    // A request this small goes out whole into an empty socket buffer.
    const QByteArray request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port)
        + "\r\nConnection: close\r\n\r\n";
    const ssize_t sent
        = ::send(m_socket.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    if (sent == request.size())
        watch(QSocketNotifier::Read);
    else if (sent < 0 && errno == EAGAIN && !m_connecting)
        watch(QSocketNotifier::Write);
    else
        failSoon();
}

void HealthCheck::failSoon()
{
    // From the event loop: never from within send().
    m_notifier.reset();
    m_failure.start(0, this);
}

void HealthCheck::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_silenceTimer.timerId() || event->timerId() == m_failure.timerId())
        end(false);
}

void HealthCheck::watch(QSocketNotifier::Type type)
{
    m_connecting = type == QSocketNotifier::Write;
    m_notifier = std::make_unique<QSocketNotifier>(m_socket.get(), type);
    connect(m_notifier.get(), &QSocketNotifier::activated, this,
            type == QSocketNotifier::Write ? &HealthCheck::connected : &HealthCheck::readReply);
}

void HealthCheck::connected()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        end(false);
        return;
    }
    sendRequest();
}

void HealthCheck::readReply()
{
    char buffer[16 * 1024];
    HttpReply::Progress progress = HttpReply::Progress::NeedMore;
    // Only what has arrived: the next piece wakes the notifier again.
    for (;;) {
        const ssize_t got = ::recv(m_socket.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            progress = m_reply.feed(QByteArrayView(buffer, got));
            if (progress != HttpReply::Progress::NeedMore)
                break;
            if (m_reply.bodyAdvanced())
                m_silenceTimer.start(int(m_silence.count()), this);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        // The server closed (0) or the connection broke (reset): a body that runs to the
        // close ends here, anything else is cut short.
        progress = got == 0 ? m_reply.closed() : HttpReply::Progress::Failed;
        break;
    }
    end(progress == HttpReply::Progress::Complete);
}

void HealthCheck::end(bool whole)
{
    if (m_ended)
        return;
    m_ended = true;
    m_silenceTimer.stop();
    m_failure.stop();
    // Whatever the server still sends is of no use.
    m_notifier.reset();
    m_socket = UniqueFd();
    Q_EMIT ended(whole ? std::optional(m_reply.body()) : std::nullopt, m_reply.status());
    m_over = true;
}
