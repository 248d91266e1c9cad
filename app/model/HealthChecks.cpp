/*
 * Holds the checks, drops the ones that are over on each send, and sends waiting checks oldest
 * first while fewer than maxOpen are open; each check's end calls sendWaiting() again, so the
 * queue drains as checks finish.
 */
#include "model/HealthChecks.h"

#include <algorithm>

HealthCheck *HealthChecks::send(quint16 port, std::chrono::milliseconds silence,
                                std::chrono::milliseconds limit, qsizetype maxBody)
{
    std::erase_if(m_checks,
                  [](const std::unique_ptr<HealthCheck> &check) { return check->isOver(); });
    auto *check
        = m_checks.emplace_back(std::make_unique<HealthCheck>(port, silence, limit, maxBody)).get();
    // The check is the context: this object outlives every check it holds.
    QObject::connect(check, &HealthCheck::ended, check, [this] { sendWaiting(); });
    check->wait();
    // May send the new check at once if fewer than maxOpen are open.
    sendWaiting();
    return check;
}

void HealthChecks::sendWaiting()
{
    // Open means sent but not ended; checks not yet sent don't count.
    auto open = std::count_if(m_checks.begin(), m_checks.end(), [](const auto &check) {
        return check->isSent() && !check->hasEnded();
    });
    for (const auto &check : m_checks) {
        if (open >= maxOpen)
            return;
        if (!check->isSent() && !check->hasEnded()) {
            check->send();
            ++open;
        }
    }
}
