#pragma once

#include <avahi-common/watch.h>

#include <QTimer>

#include <memory>
#include <vector>

// Avahi's event abstraction on the Qt event loop of the thread that builds it: I/O
// watches on QSocketNotifier, timeouts on QTimer. Every Avahi callback therefore runs on
// that thread, between other events, and nothing needs a lock.
//
// Avahi may free a watch or a timeout from inside that very object's callback, so freed
// objects are only disabled at once and destroyed later, from the event loop.
class AvahiQtPoll
{
public:
    AvahiQtPoll();
    ~AvahiQtPoll();

    AvahiQtPoll(const AvahiQtPoll &) = delete;
    AvahiQtPoll &operator=(const AvahiQtPoll &) = delete;

    const AvahiPoll *poll() const { return &m_poll; }

private:
    static AvahiWatch *watchNew(const AvahiPoll *api, int fd, AvahiWatchEvent events,
                                AvahiWatchCallback callback, void *userdata);
    static void watchUpdate(AvahiWatch *watch, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch *watch);
    static void watchFree(AvahiWatch *watch);
    static AvahiTimeout *timeoutNew(const AvahiPoll *api, const struct timeval *tv,
                                    AvahiTimeoutCallback callback, void *userdata);
    static void timeoutUpdate(AvahiTimeout *timeout, const struct timeval *tv);
    static void timeoutFree(AvahiTimeout *timeout);

    void sweepLater();
    void sweep();

    AvahiPoll m_poll;
    std::vector<std::unique_ptr<AvahiWatch>> m_watches;
    std::vector<std::unique_ptr<AvahiTimeout>> m_timeouts;
    QTimer m_sweep;
};
