#include "http/HttpGet.h"

#include "http/Redirect.h"

#include <QTimerEvent>

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The blank line that ends a request's head: without it no server may reply.
constexpr QByteArrayView headEnd = "\r\n";
// The peer check's pauses while the server has not yet accepted: short at first, as a
// server that runs takes a connection within a millisecond or two.
constexpr int firstPeerDelayMs = 1;
constexpr int longestPeerDelayMs = 64;

} // namespace

HttpGet::HttpGet(quint16 port, std::chrono::milliseconds silence, std::chrono::milliseconds limit,
                 qsizetype maxBody, PeerCheck peerCheck, QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_silence(silence)
    , m_limit(limit)
    , m_maxBody(maxBody)
    , m_peerCheck(std::move(peerCheck))
    , m_reply(maxBody)
{ }

HttpGet::~HttpGet()
{
    closeSocket();
}

void HttpGet::wait()
{
    if (!m_limitTimer.isActive() && !m_ended)
        m_limitTimer.start(int(m_limit.count()), Qt::PreciseTimer, this);
}

void HttpGet::send()
{
    if (m_sent || m_ended)
        return;
    wait();
    m_sent = true;
    connectToCollector();
}

void HttpGet::connectToCollector()
{
    m_silenceTimer.start(int(m_silence.count()), Qt::PreciseTimer, this);
    m_socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto *peer = reinterpret_cast<const sockaddr *>(&address);
    m_requestWhole = !m_peerCheck;
    m_peerDelayMs = firstPeerDelayMs;
    m_peerRetry.stop();
    if (m_socket
        && (::connect(m_socket.get(), peer, sizeof address) == 0 || errno == EINPROGRESS)) {
        // The local port is bound by connect(), also while the connection is under way.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(m_socket.get(), reinterpret_cast<sockaddr *>(&local), &length) == 0) {
            m_localPort = ntohs(local.sin_port);
            sendRequest();
            return;
        }
    }
    failSoon();
}

void HttpGet::sendRequest()
{
    // On the loopback interface the connection is usually made by the time connect()
    // returns, so the request goes out at once; otherwise it waits for the connection.
    // A request this small goes out whole into an empty socket buffer.
    QByteArray request = "GET " + m_path + " HTTP/1.1\r\nHost: 127.0.0.1:"
        + QByteArray::number(m_port) + "\r\nConnection: close\r\n";
    if (m_requestWhole)
        request += headEnd;
    const ssize_t sent
        = ::send(m_socket.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    if (sent == request.size()) {
        watch(QSocketNotifier::Read);
        if (!m_requestWhole)
            checkPeer();
    } else if (sent < 0 && errno == EAGAIN && !m_connecting) {
        watch(QSocketNotifier::Write);
    } else {
        failSoon();
    }
}

void HttpGet::checkPeer()
{
    switch (m_peerCheck(m_localPort)) {
    case Peer::Trusted:
        m_requestWhole = true;
        if (::send(m_socket.get(), headEnd.data(), size_t(headEnd.size()), MSG_NOSIGNAL)
            != headEnd.size())
            end(false);
        return;
    case Peer::Refused:
        end(false);
        return;
    case Peer::NotYetKnown:
        m_peerRetry.start(m_peerDelayMs, Qt::PreciseTimer, this);
        m_peerDelayMs = std::min(m_peerDelayMs * 2, longestPeerDelayMs);
        return;
    }
}

void HttpGet::failSoon()
{
    // From the event loop: never from within send().
    stopWatching();
    m_failure.start(0, this);
}

void HttpGet::timerEvent(QTimerEvent *event)
{
    const int id = event->timerId();
    if (id == m_peerRetry.timerId()) {
        m_peerRetry.stop();
        checkPeer();
        return;
    }
    if (id == m_silenceTimer.timerId() || id == m_limitTimer.timerId() || id == m_failure.timerId())
        end(false);
}

void HttpGet::watch(QSocketNotifier::Type type)
{
    stopWatching();
    m_connecting = type == QSocketNotifier::Write;
    std::unique_ptr<QSocketNotifier> &notifier = m_connecting ? m_writable : m_readable;
    if (!notifier) {
        notifier = std::make_unique<QSocketNotifier>(type);
        connect(notifier.get(), &QSocketNotifier::activated, this,
                m_connecting ? &HttpGet::connected : &HttpGet::readReply);
    }
    notifier->setSocket(m_socket.get());
    notifier->setEnabled(true);
}

void HttpGet::stopWatching()
{
    // Often from within the notifier's own signal: only a disabled notifier is sure not to
    // tell of a socket that takes the closed one's number.
    for (QSocketNotifier *notifier : {m_readable.get(), m_writable.get()}) {
        if (notifier)
            notifier->setEnabled(false);
    }
}

void HttpGet::closeSocket()
{
    stopWatching();
    m_socket = UniqueFd();
}

void HttpGet::connected()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        end(false);
        return;
    }
    sendRequest();
}

void HttpGet::readReply()
{
    // Whatever comes before the request is whole (an early reply, or the server closing)
    // answers no request of ours.
    if (!m_requestWhole) {
        end(false);
        return;
    }
    char buffer[16 * 1024];
    HttpReply::Progress progress = HttpReply::Progress::NeedMore;
    // Only what has arrived: the next piece makes the socket ready again.
    for (;;) {
        const ssize_t got = ::recv(m_socket.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            progress = m_reply.feed(QByteArrayView(buffer, got));
            if (progress != HttpReply::Progress::NeedMore)
                break;
            // Any byte, of the head as of the body or its framing, shows the server at work.
            m_silenceTimer.start(int(m_silence.count()), Qt::PreciseTimer, this);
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
    if (progress == HttpReply::Progress::Complete && followRedirect())
        return;
    end(progress == HttpReply::Progress::Complete);
}

bool HttpGet::followRedirect()
{
    const std::optional<int> status = m_reply.status();
    if (!status || !Redirect::isRedirect(*status) || !m_reply.location()
        || m_hops == Redirect::maxHops)
        return false;
    const std::optional<QByteArray> next = Redirect::nextPath(m_path, *m_reply.location(), m_port);
    if (!next)
        return false;
    ++m_hops;
    m_path = *next;
    m_reply = HttpReply(m_maxBody);
    closeSocket();
    connectToCollector();
    return true;
}

void HttpGet::end(bool whole)
{
    if (m_ended)
        return;
    m_ended = true;
    m_silenceTimer.stop();
    m_limitTimer.stop();
    m_failure.stop();
    m_peerRetry.stop();
    // Whatever the server still sends is of no use.
    closeSocket();
    Q_EMIT ended(whole ? std::optional(m_reply.body()) : std::nullopt, m_reply.status());
    m_over = true;
}
