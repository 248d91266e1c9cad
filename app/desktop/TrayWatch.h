#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

// Tells when the desktop has a tray that shows status icons, and never waits for one.
// Qt's own check, QSystemTrayIcon::isSystemTrayAvailable(), reads the
// StatusNotifierWatcher's property synchronously (25 s with a watcher that hangs) and is
// made once per run, so a tray that comes up after the program, the usual order at
// login, would never show the icon. Here the watcher is asked asynchronously, and again
// whenever another process takes its name or a tray registers with it.
class TrayWatch : public QObject
{
    Q_OBJECT

public:
    explicit TrayWatch(QObject *parent = nullptr);
    ~TrayWatch() override;

Q_SIGNALS:
    // A tray is there: a StatusNotifierWatcher that answers and has a tray registered
    // with it, or, while no watcher runs, an X11 system tray. Emitted again for each
    // watcher that appears later.
    void trayAppeared();

private Q_SLOTS:
    void askWatcher();

private:
    void lookForX11Tray();

    QDBusConnection m_bus;
    QDBusServiceWatcher m_watcher;
    bool m_lookedForX11Tray = false;
};
