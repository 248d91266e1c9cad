#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <time.h>

#include <optional>

// Notes when the first paint of any widget has been drawn: the first frame is done once
// the event loop turns after it. Install it on the application; it quits the event loop.
class FirstFrame : public QObject
{
public:
    using QObject::QObject;
    std::optional<qint64> paintedAt;

    static qint64 realtimeNs()
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, QCoreApplication::instance(), [this] {
                paintedAt = realtimeNs();
                // Under callgrind, the instructions from the start to the first frame.
                CALLGRIND_DUMP_STATS_AT("first frame");
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};
