#include "desktop/StatusIcon.h"

#include "desktop/Autostart.h"
#include "dnssd/Announcement.h"
#include "desktop/SupervisionOptions.h"
#include "model/CollectorProcess.h"
#include "model/HelperModel.h"
#include "rules/TextRules.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// By name where the icons are installed, so that the tray draws them at its own size;
// from the program itself otherwise.
QIcon statusIcon(bool running)
{
    const QString name = running ? u"vantle-helper-on-air"_s : u"vantle-helper-off-air"_s;
    return QIcon::fromTheme(name, QIcon(u":/vantle-helper/"_s + name + u".svg"_s));
}

} // namespace

StatusIcon::StatusIcon(HelperModel &model, const QString &program, QObject *parent)
    : QObject(parent)
    , m_model(&model)
    , m_program(program)
{
    QAction *showWindow = m_menu.addAction(u"Show VantleHelper"_s);
    connect(showWindow, &QAction::triggered, this, &StatusIcon::showRequested);

    // In the desktop's own viewer for the file's type, which follows the file as it grows.
    QAction *openLog = m_menu.addAction(u"Open Collector Log"_s);
    connect(openLog, &QAction::triggered, this, [this] {
        if (m_model)
            QDesktopServices::openUrl(QUrl::fromLocalFile(m_model->collector().logFilePath()));
    });

    m_openAtLogin = m_menu.addAction(u"Open at Login"_s);
    m_openAtLogin->setCheckable(true);
    connect(m_openAtLogin, &QAction::triggered, this, [this](bool checked) {
        Autostart::setEnabled(checked, m_program);
        // Whatever was asked, the mark shows what the desktop will do.
        showOpenAtLogin();
    });

    m_quit = m_menu.addAction(u"Quit"_s);
    connect(m_quit, &QAction::triggered, this, &StatusIcon::quitRequested);

    connect(&m_menu, &QMenu::aboutToShow, this, &StatusIcon::showOpenAtLogin);
    connect(&m_entryWatcher, &QFileSystemWatcher::directoryChanged, this,
            &StatusIcon::showOpenAtLogin);
    connect(&m_entryWatcher, &QFileSystemWatcher::fileChanged, this, &StatusIcon::showOpenAtLogin);
    showOpenAtLogin();

    m_tray.setContextMenu(&m_menu);
    connect(&m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    Q_EMIT showRequested();
            });

    connect(&model, &HelperModel::changed, this, &StatusIcon::refresh);
    m_shownRunning = model.running();
    m_tray.setIcon(statusIcon(m_shownRunning));
    m_tray.setToolTip(toolTipFor(model));
}

StatusIcon::~StatusIcon() = default;

void StatusIcon::show()
{
    m_tray.show();
}

void StatusIcon::addSupervisionOptions(SupervisionOptions &options)
{
    const auto addOption = [this, &options](const QString &label, bool on, auto set, auto changed) {
        auto *action = new QAction(label, &m_menu);
        action->setCheckable(true);
        action->setChecked(on);
        m_menu.insertAction(m_quit, action);
        connect(action, &QAction::triggered, &options,
                [&options, set](bool checked) { (options.*set)(checked); });
        connect(&options, changed, action, &QAction::setChecked);
    };
    addOption(u"Notify When the Feed Stops"_s, options.notifyWhenFeedStops(),
              &SupervisionOptions::setNotifyWhenFeedStops,
              &SupervisionOptions::notifyWhenFeedStopsChanged);
    addOption(u"Restart the Collector If It Stops"_s, options.restartCollector(),
              &SupervisionOptions::setRestartCollector,
              &SupervisionOptions::restartCollectorChanged);
}

QString StatusIcon::toolTipFor(const HelperModel &model)
{
    // The texts of the window's rows, as the window shows them, and what the TV sees.
    return u"VantleHelper\nNAME  "_s + model.hostName() + u"\nPORT  "_s
        + QString::number(model.port()) + u"\nSTATUS  "_s + TextRules::upperCased(model.status())
        + u'\n' + AnnouncementText::line(model.announcement());
}

void StatusIcon::refresh()
{
    if (!m_model)
        return;
    // Every change goes out to the tray over the bus: send only what differs.
    const bool running = m_model->running();
    if (running != m_shownRunning) {
        m_shownRunning = running;
        m_tray.setIcon(statusIcon(running));
    }
    const QString toolTip = toolTipFor(*m_model);
    if (toolTip != m_tray.toolTip())
        m_tray.setToolTip(toolTip);
}

void StatusIcon::showOpenAtLogin()
{
    const bool enabled = Autostart::isEnabled();
    if (m_openAtLogin->isChecked() != enabled)
        m_openAtLogin->setChecked(enabled);
    watchAutostartEntry();
}

void StatusIcon::watchAutostartEntry()
{
    // The nearest folders that exist, and the entry itself: a folder made or removed, an
    // entry written in place or replaced all show.
    const QString entry = Autostart::entryPath();
    QStringList paths;
    for (QFileInfo folder(QFileInfo(entry).path()); !folder.filePath().isEmpty();
         folder = QFileInfo(folder.path())) {
        if (folder.isDir()) {
            paths << folder.filePath();
            break;
        }
        if (folder.filePath() == folder.path())
            break;
    }
    if (QFileInfo(entry).isFile())
        paths << entry;
    const QStringList watched = m_entryWatcher.files() + m_entryWatcher.directories();
    for (const QString &path : watched)
        if (!paths.contains(path))
            m_entryWatcher.removePath(path);
    for (const QString &path : std::as_const(paths))
        if (!watched.contains(path))
            m_entryWatcher.addPath(path);
}
