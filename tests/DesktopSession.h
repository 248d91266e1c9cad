#pragma once

#include <QColor>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// Tests that need a desktop: an X server, a session bus with a StatusNotifierWatcher and,
// if asked, the accessibility bus. The test executable runs itself again inside such a
// session (tests/fixtures/desktop/session.py), which ends with it.
namespace DesktopSession {

enum class Accessibility { Off, On };

// True inside a session; otherwise replaces this process with the session running it and
// returns only if that fails.
bool enter(int argc, char *argv[], Accessibility accessibility);

// Runs a fixture script of tests/fixtures/desktop with /usr/bin/python3 while this
// process's event loop goes on (it may be the one the script talks to), and returns the
// JSON value it printed; Undefined when it failed, after printing why.
QJsonValue run(const QString &script, const QStringList &arguments);

// Whether a window of process pid is on the X screen with colour at its top left corner,
// which it shows only once it has drawn itself.
bool windowShows(qint64 pid, QRgb colour);

// The process that owns the StatusNotifierWatcher's name on the session bus; 0 if none.
qint64 trayWatcher();

// The status icons that process pid serves, as the tray sees them.
QStringList statusItemsOf(qint64 pid);

} // namespace DesktopSession

// The entry of a test that needs a desktop session.
#define VANTLE_DESKTOP_TEST_MAIN(TestObject, accessibility)                                        \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        if (!DesktopSession::enter(argc, argv, accessibility))                                     \
            return 1;                                                                              \
        QApplication application(argc, argv);                                                      \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
