#include "model/HealthPoller.h"

#include "system/ProcessTree.h"
#include "system/SocketTable.h"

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
    HttpGet *check = m_checks.send(quint16(m_port), m_silence, m_limit, HealthReport::maxBodyBytes);
    connect(check, &HttpGet::ended, this,
            [this](const std::optional<QByteArray> &body, std::optional<int> httpStatus) {
                // Only our collector's word counts, and only while it runs: a reply from
                // another program on the port, also one that comes while our collector is
                // still starting (and about to fail on the busy port), or one under way
                // when it stopped, is a failed check.
                const bool counts = body && collectorListens();
                Q_EMIT reportRead(HealthReport::read(counts ? body : std::nullopt, httpStatus));
            });
}

// Whose socket answered is the kernel's to say: its socket table names the listener that
// a connection to 127.0.0.1 on the port reaches, and the descriptors of the collector and
// of the processes it started show whether they hold it. Timing says nothing: another
// program answers long before a collector fails on the busy port.
bool HealthPoller::collectorListens() const
{
    if (m_collector <= 0)
        return false;
    const std::optional<quint64> listener = SocketTable::loopbackListener(quint16(m_port));
    return listener && *listener != 0 && ProcessTree::holds(qint32(m_collector), *listener);
}
