#include "http/HttpGetQueue.h"
#include "rules/HealthReport.h"
#include "model/HelperModel.h"
#include "system/ProcessTree.h"
#include "system/SocketTable.h"

#include <QTimer>

using namespace Qt::StringLiterals;

void HelperModel::startHealth()
{
    // Dropping the old timer stops it: exactly one timer is ever live.
    m_healthTimer.reset();
    pollHealth();

    auto timer = std::make_unique<QTimer>();
    timer->setInterval(m_config.healthPeriod);
    // On the beat: a coarse timer may tick up to 5 % early or late.
    timer->setTimerType(Qt::PreciseTimer);
    // A check only sends its request here; its reply is read and applied in an event of
    // its own later.
    connect(timer.get(), &QTimer::timeout, this, &HelperModel::pollHealth);
    timer->start();
    m_healthTimer = std::move(timer);
}

void HelperModel::pollHealth()
{
    if (m_portNumber < 0 || m_portNumber > 65535)
        return;
    Q_EMIT healthCheckSent();
    HttpGet *check = m_checks.send(quint16(m_portNumber), m_config.healthTimeout,
                                       m_config.healthLimit, HealthReport::maxBodyBytes);
    connect(check, &HttpGet::ended, this,
            [this](const std::optional<QByteArray> &body, std::optional<int> httpStatus) {
                // Only our collector's word counts, and only while it runs: a reply from
                // another program on the port, also one that comes while our collector is
                // still starting (and about to fail on the busy port), or one under way at
                // stop(), is a failed check.
                const bool counts = m_running && body && collectorListens();
                applyHealthReport(this, counts ? body : std::nullopt, httpStatus);
            });
}

// Whose socket answered is the kernel's to say: its socket table names the listener that
// a connection to 127.0.0.1 on the port reaches, and the descriptors of the collector and
// of the processes it started show whether they hold it. Timing says nothing: another
// program answers long before a collector fails on the busy port.
bool HelperModel::collectorListens() const
{
    const std::optional<quint64> listener = SocketTable::loopbackListener(quint16(m_portNumber));
    return listener && *listener != 0 && ProcessTree::holds(qint32(m_collectorPid), *listener);
}

void HelperModel::applyHealthReport(const QPointer<HelperModel> &model,
                                    const std::optional<QByteArray> &body,
                                    std::optional<int> httpStatus)
{
    if (!model)
        return;
    const HealthReport::Reading reading = HealthReport::read(body, httpStatus);
    model->setHealth(reading.up ? u"up"_s : u"down"_s);
    if (reading.feedItems)
        model->setStatus(HealthReport::servingText(model->m_portNumber, *reading.feedItems));
    if (reading.usageLine)
        model->setUsageLine(*reading.usageLine);
}
