#pragma once

#include <sys/resource.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

// CPU time and wake-ups of every thread of this process, those that ended included. A
// thread that blocks and is woken again counts one voluntary context switch.
struct ProcessUsage
{
    double cpuSeconds = 0;
    long wakeUps = 0;
};

inline ProcessUsage processUsage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds
        = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

// What the process spent from `before` to `after`.
inline ProcessUsage operator-(const ProcessUsage &after, const ProcessUsage &before)
{
    return {after.cpuSeconds - before.cpuSeconds, after.wakeUps - before.wakeUps};
}

// Under callgrind, the instructions of what happens between these two calls are dumped on
// their own: a count that the machine's load does not move. Outside it they do nothing.
inline void countInstructionsFromHere()
{
    CALLGRIND_ZERO_STATS;
}

inline void dumpInstructionsCounted()
{
    CALLGRIND_DUMP_STATS_AT("counted");
}
