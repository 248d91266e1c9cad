#include "HealthCheck.h"
#include "HealthReport.h"
#include "HelperModel.h"

#include <QTimer>

using namespace Qt::StringLiterals;

void HelperModel::startHealth()
{
    // Dropping the old timer stops it: exactly one timer is ever live.
    m_healthTimer.reset();
    pollHealth();

    auto timer = std::make_unique<QTimer>();
    timer->setInterval(m_config.healthPeriod);
    connect(timer.get(), &QTimer::timeout, this, [this] {
        // The tick only queues the check, so a check never runs inside the timer's own
        // event; with the model as context, a model that is gone drops the queued check.
        QMetaObject::invokeMethod(this, &HelperModel::pollHealth, Qt::QueuedConnection);
    });
    timer->start();
    m_healthTimer = std::move(timer);
}

void HelperModel::pollHealth()
{
    if (m_portNumber < 0 || m_portNumber > 65535)
        return;
    // A check deletes itself when it ends; any still under way go with the model.
    auto *check = new HealthCheck(quint16(m_portNumber), m_config.healthTimeout,
                                  HealthReport::maxBodyBytes, this);
    connect(check, &HealthCheck::ended, this,
            [self = QPointer(this)](const std::optional<QByteArray> &body,
                                    std::optional<int> httpStatus) {
                // A check can end inside send(); the report step runs as its own event,
                // like every other reply.
                QMetaObject::invokeMethod(
                    self.get(),
                    [self, body, httpStatus] {
                        // Only our collector's word counts, and only while it runs: a reply
                        // from another program on the port, or one under way at stop(), is a
                        // failed check.
                        applyHealthReport(self, self && self->m_running ? body : std::nullopt,
                                          httpStatus);
                    },
                    Qt::QueuedConnection);
            });
    Q_EMIT healthCheckSent();
    check->send();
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
