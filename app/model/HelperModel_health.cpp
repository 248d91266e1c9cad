#include "model/HealthChecks.h"
#include "model/HealthReport.h"
#include "model/HelperModel.h"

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
    HealthCheck *check = m_checks.send(quint16(m_portNumber), m_config.healthTimeout,
                                       m_config.healthLimit, HealthReport::maxBodyBytes);
    connect(check, &HealthCheck::ended, this,
            [this](const std::optional<QByteArray> &body, std::optional<int> httpStatus) {
                // Only our collector's word counts, and only while it runs: a reply from
                // another program on the port, or one under way at stop(), is a failed check.
                applyHealthReport(this, m_running ? body : std::nullopt, httpStatus);
            });
}

void HelperModel::applyHealthReport(const QPointer<HelperModel> &model,
                                    const std::optional<QByteArray> &body,
                                    std::optional<int> httpStatus)
{
    if (!model)
        return;
    const HealthReport::Reading reading = model->m_healthReader.read(body, httpStatus);
    model->setHealth(reading.up ? u"up"_s : u"down"_s);
    if (reading.feedItems)
        model->setStatus(HealthReport::servingText(model->m_portNumber, *reading.feedItems));
    if (reading.usageLine)
        model->setUsageLine(*reading.usageLine);
}
