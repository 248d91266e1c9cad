#include "QnamGetQueue.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

std::optional<int> status(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional(status.toInt()) : std::nullopt;
}

} // namespace

struct QnamGetQueue::Check
{
    ~Check()
    {
        // Its connections name the timer as their context, but the timer outlives this body.
        if (reply) {
            QObject::disconnect(reply, nullptr, &limit, nullptr);
            delete reply;
        }
    }

    quint16 port = 0;
    std::chrono::milliseconds silence{};
    qsizetype maxBody = 0;
    Ended ended;
    // Also the context of the reply's connections, so that none outlives the check.
    QTimer limit;
    // Taken from the manager: deleted when the check ends, or with it.
    QNetworkReply *reply = nullptr;
    QByteArray body;
    bool sent = false;
    bool over = false;
};

QnamGetQueue::QnamGetQueue() = default;

// The checks go before the manager, each with its reply.
QnamGetQueue::~QnamGetQueue() = default;

void QnamGetQueue::send(quint16 port, std::chrono::milliseconds silence,
                        std::chrono::milliseconds limit, qsizetype maxBody, Ended ended)
{
    std::erase_if(m_checks, [](const std::unique_ptr<Check> &check) { return check->over; });
    Check &check = *m_checks.emplace_back(std::make_unique<Check>());
    check.port = port;
    check.silence = silence;
    check.maxBody = maxBody;
    check.ended = std::move(ended);
    check.limit.setSingleShot(true);
    // A coarse timer may fire 5 % early.
    check.limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check.limit, &QTimer::timeout, [this, &check] {
        end(check, std::nullopt, check.reply ? status(*check.reply) : std::nullopt);
    });
    check.limit.start(limit);
    sendWaiting();
}

void QnamGetQueue::start(Check &check)
{
    QNetworkRequest request(QUrl(u"http://127.0.0.1:%1/health"_s.arg(check.port)));
    request.setTransferTimeout(int(check.silence.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxHops);
    check.sent = true;
    check.reply = m_manager.get(request);
    QNetworkReply *reply = check.reply;
    QObject::connect(reply, &QNetworkReply::readyRead, &check.limit,
                     [this, &check] { readBody(check); });
    QObject::connect(reply, &QNetworkReply::redirected, &check.limit,
                     [this, &check, reply](const QUrl &target) {
                         // Only a hop that stays on the collector; any other ends the check
                         // with the redirect as its reply, as the helper's own GET does.
                         if (target.scheme() == u"http"_s && target.host() == u"127.0.0.1"_s
                             && target.port(80) == check.port) {
                             Q_EMIT reply->redirectAllowed();
                             return;
                         }
                         end(check, std::nullopt, status(*reply));
                     });
    QObject::connect(reply, &QNetworkReply::finished, &check.limit,
                     [this, &check] { finish(check); });
}

void QnamGetQueue::readBody(Check &check)
{
    check.body += check.reply->readAll();
    if (check.body.size() > check.maxBody)
        end(check, std::nullopt, status(*check.reply));
}

void QnamGetQueue::finish(Check &check)
{
    readBody(check);
    if (check.over)
        return;
    // An error status still came with its whole body; anything else cut the reply short.
    const QNetworkReply::NetworkError error = check.reply->error();
    const bool httpError
        = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    const std::optional<int> httpStatus = status(*check.reply);
    const bool whole = error == QNetworkReply::NoError || (httpStatus && httpError);
    end(check, whole ? std::optional(check.body) : std::nullopt, httpStatus);
}

void QnamGetQueue::end(Check &check, const std::optional<QByteArray> &body,
                       std::optional<int> status)
{
    if (check.over)
        return;
    check.over = true;
    check.limit.stop();
    if (QNetworkReply *reply = std::exchange(check.reply, nullptr)) {
        QObject::disconnect(reply, nullptr, &check.limit, nullptr);
        if (reply->isRunning())
            reply->abort();
        // Often from within one of its own signals.
        reply->deleteLater();
    }
    check.body.clear();
    if (check.ended)
        check.ended(body, status);
    sendWaiting();
}

void QnamGetQueue::sendWaiting()
{
    auto open = std::count_if(m_checks.begin(), m_checks.end(), [](const auto &check) {
        return check->sent && !check->over;
    });
    for (const auto &check : m_checks) {
        if (open >= maxOpen)
            return;
        if (!check->sent && !check->over) {
            start(*check);
            ++open;
        }
    }
}
