#pragma once

#include <QAction>
#include <QFileSystemWatcher>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

class HelperModel;
class SupervisionOptions;

// The running helper's icon in the desktop's tray: on air or off as the collector is,
// a tooltip with the window's name, port and status rows, and a menu to show the window,
// to open the collector's log file, to open at login and to quit. It reads the model and
// changes nothing in it.
class StatusIcon : public QObject
{
    Q_OBJECT

public:
    // program: the executable an "Open at Login" entry starts.
    StatusIcon(HelperModel &model, const QString &program, QObject *parent = nullptr);
    ~StatusIcon() override;

    // The tray shows the icon only while it is visible; without a tray it stays hidden.
    void show();

    // Checkable entries before Quit for how the closed helper watches its collector; the
    // marks follow the options, however they change.
    void addSupervisionOptions(SupervisionOptions &options);

    // The tooltip for the model as it is now.
    static QString toolTipFor(const HelperModel &model);

Q_SIGNALS:
    void showRequested();
    void quitRequested();

private:
    void refresh();
    void showOpenAtLogin();
    void watchAutostartEntry();

    QPointer<HelperModel> m_model;
    QString m_program;
    bool m_shownRunning = false;

    // Declared before the tray icon, which refers to it and so goes first.
    QMenu m_menu;
    QAction *m_openAtLogin = nullptr;
    QAction *m_quit = nullptr;
    QSystemTrayIcon m_tray;
    // The entry may be added or removed by the desktop's own settings too.
    QFileSystemWatcher m_entryWatcher;
};
