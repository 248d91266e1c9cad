#include "HealthReport.h"
#include "HelperModel.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// Qt flags 4xx and 5xx replies as errors although they arrived whole; only a failed
// transfer loses its body.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied
            && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError
            && error <= QNetworkReply::UnknownServerError);
}

} // namespace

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
    const QUrl url(u"http://127.0.0.1:"_s + QString::number(m_portNumber) + u"/health"_s,
                   QUrl::StrictMode);
    if (!url.isValid())
        return;

    QNetworkRequest request(url);
    request.setTransferTimeout(int(m_config.healthTimeout.count()));
    // Qt follows redirects by default; a health reply that redirects is a failed check.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    m_network->setProxy(QNetworkProxy::NoProxy);

    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        // Unread data accumulates in the reply, so this is the body received so far.
        if (reply->bytesAvailable() > HealthReport::maxBodyBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, reply, [reply, self = QPointer(this)] {
        reply->deleteLater();
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const std::optional<int> httpStatus
            = code.isValid() ? std::optional(code.toInt()) : std::nullopt;
        std::optional<QByteArray> body;
        if (reply->error() == QNetworkReply::NoError || isHttpStatusError(reply->error()))
            body = reply->readAll();
        // finished() can come from inside abort() in readyRead; the report step runs as
        // its own event instead, like every other reply.
        if (self) {
            QMetaObject::invokeMethod(
                self.get(),
                [self, body, httpStatus] {
                    // Only our collector's word counts, and only while it runs: a reply from
                    // another program on the port, or one under way at stop(), is a failed
                    // check.
                    applyHealthReport(self, self && self->m_running ? body : std::nullopt,
                                      httpStatus);
                },
                Qt::QueuedConnection);
        }
    });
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
