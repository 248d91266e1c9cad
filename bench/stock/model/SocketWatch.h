#pragma once

// The stock way to watch a check's socket, in place of the helper's one epoll descriptor:
// a QSocketNotifier per socket, made when the check watches it and gone when the check
// stops. Same interface as the helper's, so that the helper's own HealthCheck, compiled
// against this header, is the only other part of the comparison.
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class SocketWatch
{
public:
    enum class Readiness { Readable, Writable };

    bool watch(int fd, Readiness readiness, std::function<void()> ready)
    {
        // Those stopped before are out of their signals by now; the one replaced here may
        // be within its own (a connection made, the request sent) and waits its turn.
        m_stopped.clear();
        stop(fd);
        auto notifier = std::make_unique<QSocketNotifier>(
            fd, readiness == Readiness::Readable ? QSocketNotifier::Read : QSocketNotifier::Write);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                         [ready = std::move(ready)] { ready(); });
        m_notifiers.emplace(fd, std::move(notifier));
        return true;
    }

    void stop(int fd)
    {
        const auto found = m_notifiers.find(fd);
        if (found == m_notifiers.end())
            return;
        // Stopped from within its own signal as often as not: it is disabled now and
        // deleted at the next watch, as a check's own notifier would go with the check.
        found->second->setEnabled(false);
        m_stopped.push_back(std::move(found->second));
        m_notifiers.erase(found);
    }

private:
    std::unordered_map<int, std::unique_ptr<QSocketNotifier>> m_notifiers;
    std::vector<std::unique_ptr<QSocketNotifier>> m_stopped;
};
