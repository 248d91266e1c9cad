#pragma once

#include "model/UniqueFd.h"

#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <unordered_map>

// Tells when sockets that live a few milliseconds each (one per health check) can be read
// or written. They are watched through one epoll descriptor that the event loop watches
// for good: glib's loop wakes itself once more each time a notifier comes or goes, which
// would cost every check two extra turns of the loop.
class SocketWatch
{
public:
    enum class Readiness { Readable, Writable };

    SocketWatch();
    ~SocketWatch();
    SocketWatch(const SocketWatch &) = delete;
    SocketWatch &operator=(const SocketWatch &) = delete;

    // From now on, calls ready from the event loop whenever fd is ready (or has failed),
    // until stop(fd); a second watch of fd replaces the first. False when fd cannot be
    // watched, or when no epoll descriptor could be made.
    bool watch(int fd, Readiness readiness, std::function<void()> ready);
    // Before fd is closed.
    void stop(int fd);

private:
    void dispatch();

    struct Watch
    {
        // Which watch of the descriptor this is. A callback may close a socket and open
        // another, which takes the same number, while the old one's readiness still waits
        // in the same batch of events: that readiness is not the new socket's.
        quint32 serial;
        std::function<void()> ready;
    };

    UniqueFd m_epoll;
    // Declared after the descriptor it watches, so gone before it is closed.
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unordered_map<int, Watch> m_watches;
    quint32 m_serial = 0;
};
