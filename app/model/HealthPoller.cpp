#include "model/HealthPoller.h"

#include "model/CollectorSession.h"

#include <limits>
#include <memory>

HealthPoller::HealthPoller(const HelperConfig &config, QObject *parent)
    : QObject(parent)
    , m_port(config.port)
    , m_silence(config.healthTimeout)
    , m_limit(config.healthLimit)
{
    m_timer.setInterval(config.healthPeriod);
    // On the beat: a coarse timer may tick up to 5 % early or late.
    m_timer.setTimerType(Qt::PreciseTimer);
    // A check only sends its request here; its reply is read and applied in an event of
    // its own later.
    connect(&m_timer, &QTimer::timeout, this, &HealthPoller::check);
}

HealthPoller::~HealthPoller() = default;

void HealthPoller::start()
{
    m_timer.stop();
    check();
    m_timer.start();
}

void HealthPoller::stop()
{
    m_timer.stop();
}

void HealthPoller::check()
{
    if (m_port < 0 || m_port > 65535)
        return;
    Q_EMIT checkSent();
    const quint16 port = quint16(m_port);
    // The collector whose processes this check's server must be among, once known.
    const auto trusted = std::make_shared<qint64>(0);
    HttpGet *check = m_checks.send(
        port, m_silence, m_limit, HealthReport::maxBodyBytes,
        [this, port, trusted](quint16 localPort) { return peerOf(port, localPort, *trusted); });
    connect(check, &HttpGet::ended, this,
            [this, trusted](const std::optional<QByteArray> &body, std::optional<int> httpStatus) {
                // Only our collector's word counts, and only while it runs: a reply from
                // another program on the port, also one that comes while our collector is
                // still starting (and about to fail on the busy port), or one under way
                // when it stopped, is a failed check.
                const bool counts = body && *trusted != 0 && *trusted == m_collector;
                Q_EMIT reportRead(HealthReport::read(counts ? body : std::nullopt, httpStatus));
            });
}

// Whose socket answered is the kernel's to say, and only while the connection is open: the
// socket table names the server's end of this very connection (among servers sharing the
// port, the one that took it), and the session's descriptors show whether the collector
// holds it. Timing says nothing: another program answers long before a collector fails
// on the busy port.
HttpGet::Peer HealthPoller::peerOf(quint16 port, quint16 localPort, qint64 &trusted) const
{
    // A connection that waits to be accepted is judged once it is, also while no collector
    // runs: a server that never takes it is a silent one.
    const bool runs = m_collector > 0 && m_collector <= std::numeric_limits<qint32>::max();
    switch (CollectorSession::serverOf(runs ? qint32(m_collector) : 0, port, localPort)) {
    case CollectorSession::Server::Collector:
        trusted = m_collector;
        return HttpGet::Peer::Trusted;
    case CollectorSession::Server::NotAccepted:
        return HttpGet::Peer::NotYetKnown;
    case CollectorSession::Server::Other:
        break;
    }
    return HttpGet::Peer::Refused;
}
