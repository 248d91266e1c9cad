// What waking a Qt program costs, for the idle rows to be read against: a QApplication
// with no window, woken by one timer every 4 s and doing nothing else. A helper that checks
// without blocking its window wakes at least twice per check: for the tick, and for the
// reply.
//
//   qt_wake SECONDS   prints {"cpuSeconds", "wakeUps", "seconds"} like
//                     vantle-bench-host idle

#include "ProcessUsage.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qt_wake SECONDS\n");
        return 2;
    }
    const int ticks = std::atoi(argv[1]) / 4;
    int tick = -1;
    ProcessUsage before;
    QTimer timer;
    timer.setInterval(4000);
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        // Counted from the first tick, so that start-up is left out.
        if (++tick == 0) {
            before = processUsage();
            return;
        }
        if (tick < ticks)
            return;
        const ProcessUsage spent = processUsage() - before;
        std::printf("{\"cpuSeconds\":%.6f,\"wakeUps\":%ld,\"seconds\":%d}\n", spent.cpuSeconds,
                    spent.wakeUps, ticks * 4);
        app.quit();
    });
    timer.start();
    return app.exec();
}
