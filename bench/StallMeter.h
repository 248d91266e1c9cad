#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

// The longest pause of the event loop of the thread that makes it, seen by a timer that
// wants to fire every frame (16 ms) while the meter lives. Each pause is taken three ways:
//
// - on the wall clock, as someone looking at the window would see it;
// - less the time the thread spent waiting on the run queue for a CPU: a pause in which the
//   machine ran something else is the machine's, while one in which the thread ran or waited
//   for an answer (a synchronous call) still counts in full;
// - the time the thread ran, its own work alone.
//
// The kernel keeps the last two per thread in /proc/thread-self/schedstat (nanoseconds on a
// CPU, nanoseconds waiting for one). Where it does not, they are not known and the pause less
// its wait is the wall-clock pause. Time that the hypervisor takes from a virtual CPU is not
// seen by the guest at all, and counts as the program's.
class StallMeter
{
public:
    struct Pause
    {
        double wallMs = 0;
        double lessWaitMs = 0;
        double runningMs = 0;
    };

    StallMeter()
        : m_schedstat(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC))
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            m_longest = longerOf(m_longest, sinceTick());
            m_atTick = threadTimes();
            m_sinceTick.restart();
        });
        m_atTick = threadTimes();
        m_sinceTick.start();
        m_ticker.start(16);
    }

    ~StallMeter()
    {
        if (m_schedstat >= 0)
            ::close(m_schedstat);
    }

    StallMeter(const StallMeter &) = delete;
    StallMeter &operator=(const StallMeter &) = delete;

    // Whether the kernel tells the thread's running and waiting times.
    bool knowsThreadTimes() const { return m_atTick.known; }

    // The longest pause of each kind so far, the one under way included (the three need not
    // be the same pause).
    Pause longest() const { return longerOf(m_longest, sinceTick()); }

private:
    struct ThreadTimes
    {
        bool known = false;
        qint64 runningNs = 0;
        qint64 waitingNs = 0;
    };

    static Pause longerOf(const Pause &a, const Pause &b)
    {
        return {std::max(a.wallMs, b.wallMs), std::max(a.lessWaitMs, b.lessWaitMs),
                std::max(a.runningMs, b.runningMs)};
    }

    // Opened once by the thread that makes the meter, the file stays that thread's; reading
    // it again from its start gives the times of the moment.
    ThreadTimes threadTimes() const
    {
        char text[128];
        const ssize_t size = m_schedstat < 0 ? -1 : ::pread(m_schedstat, text, sizeof text - 1, 0);
        if (size <= 0)
            return {};
        text[size] = '\0';
        long long running = 0;
        long long waiting = 0;
        if (std::sscanf(text, "%lld %lld", &running, &waiting) != 2)
            return {};
        return {true, running, waiting};
    }

    Pause sinceTick() const
    {
        const double wallMs = double(m_sinceTick.nsecsElapsed()) / 1e6;
        const ThreadTimes now = threadTimes();
        if (!now.known || !m_atTick.known)
            return {wallMs, wallMs, 0};
        const double waitingMs = double(now.waitingNs - m_atTick.waitingNs) / 1e6;
        return {wallMs, std::max(0.0, wallMs - waitingMs),
                double(now.runningNs - m_atTick.runningNs) / 1e6};
    }

    const int m_schedstat;
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    ThreadTimes m_atTick;
    Pause m_longest;
};
