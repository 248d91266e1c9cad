/*
 * Adapts Avahi's poll interface to the Qt event loop: each watch gets a read and a write
 * QSocketNotifier, each timeout a single-shot QTimer, and their signals call Avahi's callbacks.
 * The vectors of the AvahiQtPoll that made them own these objects. Freeing only marks an object
 * and disables its notifiers or timer; a zero-interval sweep timer erases the marked ones after
 * the callback that freed them has returned.
 */
#include "AvahiQtPoll.h"

#include <avahi-common/timeval.h>

#include <QSocketNotifier>

#include <algorithm>
#include <limits>

// Avahi declares these types opaque; each poll implementation defines them.
struct AvahiWatch
{
    AvahiQtPoll *owner = nullptr;
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    // What the callback running right now was told; Avahi may ask for it from inside.
    AvahiWatchEvent happening = AvahiWatchEvent(0);
    // Set by watchFree; from then on dispatch and watchUpdate ignore the watch, and the next sweep
    // erases it.
    bool freed = false;
    // Both notifiers live as long as the watch; which one may fire is chosen by enabling it, not
    // by making or destroying it.
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
};

struct AvahiTimeout
{
    AvahiQtPoll *owner = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    bool freed = false;
    QTimer timer;
};

namespace {

// Sets happening only while the callback runs, so watchGetEvents reports the event being handled
// and zero at any other time.
void dispatch(AvahiWatch *watch, AvahiWatchEvent event)
{
    if (watch->freed)
        return;
    watch->happening = event;
    watch->callback(watch, watch->fd, event, watch->userdata);
    // The callback may have freed the watch; it stays allocated until the next sweep.
    watch->happening = AvahiWatchEvent(0);
}

void enableFor(AvahiWatch *watch, AvahiWatchEvent events)
{
    // Asking for zero events silences both notifiers, which is how watchFree stops further calls.
    watch->readable->setEnabled(events & AVAHI_WATCH_IN);
    watch->writable->setEnabled(events & AVAHI_WATCH_OUT);
}

// Avahi gives absolute times on the gettimeofday() clock.
void arm(AvahiTimeout *timeout, const struct timeval *tv)
{
    if (!tv) {
        timeout->timer.stop();
        return;
    }
    // avahi_age tells how long ago tv was, so its negation is the time left: tv 2.5 ms ahead gives
    // 2500.
    const AvahiUsec remaining = -avahi_age(tv);
    // Rounds up so the timer never fires early: 2500 µs becomes 3 ms, while a time already past,
    // such as -1500 µs, gives 0 and fires on the next pass of the loop.
    const AvahiUsec milliseconds = std::max<AvahiUsec>(0, (remaining + 999) / 1000);
    // QTimer takes an int, so a very distant deadline is clamped to its largest value.
    timeout->timer.start(int(std::min<AvahiUsec>(milliseconds, std::numeric_limits<int>::max())));
}

} // namespace

AvahiQtPoll::AvahiQtPoll()
{
    // Avahi hands this AvahiPoll back to watchNew and timeoutNew, which recover the owning object
    // from userdata.
    m_poll.userdata = this;
    m_poll.watch_new = &AvahiQtPoll::watchNew;
    m_poll.watch_update = &AvahiQtPoll::watchUpdate;
    m_poll.watch_get_events = &AvahiQtPoll::watchGetEvents;
    m_poll.watch_free = &AvahiQtPoll::watchFree;
    m_poll.timeout_new = &AvahiQtPoll::timeoutNew;
    m_poll.timeout_update = &AvahiQtPoll::timeoutUpdate;
    m_poll.timeout_free = &AvahiQtPoll::timeoutFree;

    m_sweep.setSingleShot(true);
    m_sweep.setInterval(0);
    QObject::connect(&m_sweep, &QTimer::timeout, [this] { sweep(); });
}

AvahiQtPoll::~AvahiQtPoll() = default;

AvahiWatch *AvahiQtPoll::watchNew(const AvahiPoll *api, int fd, AvahiWatchEvent events,
                                  AvahiWatchCallback callback, void *userdata)
{
    auto *self = static_cast<AvahiQtPoll *>(api->userdata);
    auto watch = std::make_unique<AvahiWatch>();
    AvahiWatch *raw = watch.get();
    raw->owner = self;
    raw->fd = fd;
    raw->callback = callback;
    raw->userdata = userdata;
    raw->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    raw->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // The raw pointer stays valid for these lambdas because the watch owns its notifiers, and they
    // die together in sweep.
    QObject::connect(raw->readable.get(), &QSocketNotifier::activated,
                     [raw] { dispatch(raw, AVAHI_WATCH_IN); });
    QObject::connect(raw->writable.get(), &QSocketNotifier::activated,
                     [raw] { dispatch(raw, AVAHI_WATCH_OUT); });
    enableFor(raw, events);
    self->m_watches.push_back(std::move(watch));
    return raw;
}

void AvahiQtPoll::watchUpdate(AvahiWatch *watch, AvahiWatchEvent events)
{
    if (!watch->freed)
        enableFor(watch, events);
}

AvahiWatchEvent AvahiQtPoll::watchGetEvents(AvahiWatch *watch)
{
    return watch->happening;
}

void AvahiQtPoll::watchFree(AvahiWatch *watch)
{
    watch->freed = true;
    enableFor(watch, AvahiWatchEvent(0));
    watch->owner->sweepLater();
}

AvahiTimeout *AvahiQtPoll::timeoutNew(const AvahiPoll *api, const struct timeval *tv,
                                      AvahiTimeoutCallback callback, void *userdata)
{
    auto *self = static_cast<AvahiQtPoll *>(api->userdata);
    auto timeout = std::make_unique<AvahiTimeout>();
    AvahiTimeout *raw = timeout.get();
    raw->owner = self;
    raw->callback = callback;
    raw->userdata = userdata;
    raw->timer.setSingleShot(true);
    // Keeps the deadline to the millisecond instead of letting Qt coarsen it.
    raw->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&raw->timer, &QTimer::timeout, [raw] {
        if (!raw->freed)
            raw->callback(raw, raw->userdata);
    });
    arm(raw, tv);
    self->m_timeouts.push_back(std::move(timeout));
    return raw;
}

void AvahiQtPoll::timeoutUpdate(AvahiTimeout *timeout, const struct timeval *tv)
{
    if (!timeout->freed)
        arm(timeout, tv);
}

void AvahiQtPoll::timeoutFree(AvahiTimeout *timeout)
{
    timeout->freed = true;
    timeout->timer.stop();
    timeout->owner->sweepLater();
}

void AvahiQtPoll::sweepLater()
{
    // Several frees before the loop runs again share one sweep.
    if (!m_sweep.isActive())
        m_sweep.start();
}

void AvahiQtPoll::sweep()
{
    std::erase_if(m_watches, [](const auto &watch) { return watch->freed; });
    std::erase_if(m_timeouts, [](const auto &timeout) { return timeout->freed; });
}
