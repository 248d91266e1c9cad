#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkReply;

// The health check done the stock way, to weigh the helper's own GET against it: one
// QNetworkAccessManager for the whole run, each check under the rules the helper's keeps.
// A check gives up after `silence` without a byte (the request's transfer time-out),
// follows at most five redirects and only those that stay on 127.0.0.1 and the port,
// stops reading a body that grows past maxBody (counted as it arrives: a read buffer size
// alone leaves the reply hanging), and ends within `limit` of being asked for, waiting
// included. At most six are under way at a time; the others wait.
class QnamGetQueue
{
public:
    using Ended = std::function<void(const std::optional<QByteArray> &body,
                                     std::optional<int> httpStatus)>;

    static constexpr int maxOpen = 6;
    static constexpr int maxHops = 5;

    QnamGetQueue();
    ~QnamGetQueue();
    QnamGetQueue(const QnamGetQueue &) = delete;
    QnamGetQueue &operator=(const QnamGetQueue &) = delete;

    // ended comes exactly once, from the event loop, and may not send another check.
    void send(quint16 port, std::chrono::milliseconds silence, std::chrono::milliseconds limit,
              qsizetype maxBody, Ended ended);

private:
    struct Check;

    void start(Check &check);
    void readBody(Check &check);
    void finish(Check &check);
    void end(Check &check, const std::optional<QByteArray> &body, std::optional<int> status);
    void sendWaiting();

    QNetworkAccessManager m_manager;
    // In the order they were asked for; those that ended go at the next send().
    std::vector<std::unique_ptr<Check>> m_checks;
};
