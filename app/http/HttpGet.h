#pragma once

#include "http/HttpReply.h"
#include "system/UniqueFd.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// One health check: GET /health from the collector's port on the loopback interface,
// read on the main thread. The check gives up after `silence` without a byte received,
// as the platform's session does, so a reply that keeps coming is read to its end. Like
// the session, it follows redirects, but only those that stay on the collector: each hop
// is a connection of its own under the same silence rule.
//
// Whatever the server does, the whole check ends within `limit` of its start: a report is
// small, and a server that sends a byte now and then is never silent. Both limits are
// precise timers: a coarse one may fire 5 % early, and give up on a reply at 1.95 s.
//
// It runs every few seconds for as long as the helper does, so it is a plain non-blocking
// socket: a handful of system calls per check. It watches the socket with notifiers of its
// own: one epoll descriptor shared by all checks saved the idle helper nothing beyond the
// spread of its runs (docs/performance.md, "Why each hand-written piece exists").
//
// Which server takes a connection to the port is not ours to choose (servers may share it
// through SO_REUSEPORT), and a server may close its end the moment its reply is out. So
// when a peer check is given, each hop's request goes out without its closing blank line:
// the server has the connection but cannot reply yet, and the check is asked, by the
// connection's own port on this side, who took it. Only a server it trusts gets the rest.
class HttpGet : public QObject
{
    Q_OBJECT

public:
    enum class Peer {
        Trusted,
        Refused,
        // The server has not taken the connection from its queue yet: ask again shortly.
        NotYetKnown,
    };
    // Called with the local port of the connection to 127.0.0.1:port.
    using PeerCheck = std::function<Peer(quint16 localPort)>;

    HttpGet(quint16 port, std::chrono::milliseconds silence, std::chrono::milliseconds limit,
            qsizetype maxBody, PeerCheck peerCheck = {}, QObject *parent = nullptr);
    ~HttpGet() override;

    // Starts the check without connecting yet: its limit runs from now, and it fails if
    // send() has not come by then.
    void wait();
    // Starts the check, unless wait() has, then connects and sends the request. ended()
    // follows exactly once, always from the event loop, never from within this call.
    void send();
    bool isSent() const { return m_sent; }
    // ended() has been sent (it may not have returned yet).
    bool hasEnded() const { return m_ended; }
    // ended() has been sent and has returned: the check may be deleted.
    bool isOver() const { return m_over; }

Q_SIGNALS:
    // body is none when no whole reply arrived; httpStatus is none when no status did.
    void ended(const std::optional<QByteArray> &body, std::optional<int> httpStatus);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void connectToCollector();
    void sendRequest();
    // The peer check, once the request but its last line is out.
    void checkPeer();
    void failSoon();
    void watch(QSocketNotifier::Type type);
    // Before the socket is closed, and before a notifier is handed another one.
    void stopWatching();
    void closeSocket();
    void connected();
    void readReply();
    // The reply is a redirect on the collector: the next hop is under way.
    bool followRedirect();
    void end(bool whole);

    const quint16 m_port;
    const std::chrono::milliseconds m_silence;
    const std::chrono::milliseconds m_limit;
    const qsizetype m_maxBody;
    const PeerCheck m_peerCheck;
    QByteArray m_path = "/health";
    int m_hops = 0;
    HttpReply m_reply;
    QBasicTimer m_silenceTimer;
    QBasicTimer m_limitTimer;
    // Ends a check that failed at once, from the event loop.
    QBasicTimer m_failure;
    // Asks the peer check again while the server has not taken the connection.
    QBasicTimer m_peerRetry;
    int m_peerDelayMs = 0;
    quint16 m_localPort = 0;
    // The request's last line is held back until the peer check trusts this hop's server.
    bool m_requestWhole = false;
    bool m_sent = false;
    bool m_ended = false;
    bool m_over = false;
    // Waiting for the connection to be made before the request can go.
    bool m_connecting = false;
    UniqueFd m_socket;
    // Made when first needed and handed each hop's socket in turn, so that none is deleted
    // within its own signal. Declared after the socket, so gone before it is closed.
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
};
