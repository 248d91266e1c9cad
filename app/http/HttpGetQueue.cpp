/*
 * Each check is started waiting, so its limit runs from the request. It is sent once fewer than
 * maxOpen checks are connected, and each check's end sends the oldest waiting ones in turn.
 */
#include "http/HttpGetQueue.h"

#include <algorithm>

HttpGet *HttpGetQueue::send(quint16 port, std::chrono::milliseconds silence,
                            std::chrono::milliseconds limit, qsizetype maxBody,
                            HttpGet::PeerCheck peerCheck)
{
    // Checks that are over are removed only here, so a pointer returned by the previous call stays
    // valid until this point.
    std::erase_if(m_checks, [](const std::unique_ptr<HttpGet> &check) { return check->isOver(); });
    auto *check
        = m_checks.emplace_back(std::make_unique<HttpGet>(port, silence, limit, maxBody, std::move(peerCheck))).get();
    // The check is the context: this object outlives every check it holds.
    QObject::connect(check, &HttpGet::ended, check, [this] { sendWaiting(); });
    check->wait();
    sendWaiting();
    return check;
}

void HttpGetQueue::sendWaiting()
{
    auto open = std::count_if(m_checks.begin(), m_checks.end(), [](const auto &check) {
        return check->isSent() && !check->hasEnded();
    });
    for (const auto &check : m_checks) {
        if (open >= maxOpen)
            return;
        // A check whose limit passed while it waited has ended without being sent, and is skipped.
        if (!check->isSent() && !check->hasEnded()) {
            check->send();
            ++open;
        }
    }
}
