/*
 * Tests the program's status icon as a desktop tray sees it. Each check finds the icon's single
 * status item for a process, reads its properties or menu, or clicks and activates it through the
 * sni.py script run by DesktopSession. It then checks what the shell, model, settings file and
 * autostart entry did in response. Most tests build a Desktop, which wires the shell and icon in
 * this process on a model that launches nothing. The rest start the real program in a network
 * namespace of its own through startHelper and end it with RunningHelper. init gives each test a
 * fresh home and points the system bus nowhere.
 */
#include "DesktopSession.h"
#include "ProcessCensus.h"
#include "TestSupport.h"
#include "desktop/Autostart.h"
#include "desktop/StatusIcon.h"
#include "desktop/SupervisionOptions.h"
#include "model/CollectorProcess.h"
#include "model/HelperModel.h"
#include "shell/VantleHelperApp.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Polls up to 100 times with 100 ms between tries, so it waits about ten seconds at most. It
// returns an empty string when the process shows no item or more than one, and callers check for
// that with isEmpty.
QString onlyItemOf(qint64 pid)
{
    QStringList items;
    // The tray learns of an icon a moment after it is shown.
    for (int attempt = 0; attempt < 100 && items.size() != 1; ++attempt) {
        items = DesktopSession::statusItemsOf(pid);
        if (items.size() != 1)
            QTest::qWait(100);
    }
    // Two items for one process count as a failure just as none does.
    return items.size() == 1 ? items.first() : QString();
}

// The item's properties as the sni.py script reports them, read afresh on every call.
QJsonObject itemProperties(const QString &item)
{
    return DesktopSession::run(u"sni.py"_s, {u"item"_s, item}).toObject();
}

// The tooltip's last line: what the network sees of the collector.
QString announcementShown(const QString &item)
{
    // Takes the element at index 2 of the ToolTip value and keeps what follows its last newline. A
    // one-line text comes back whole.
    return itemProperties(item)[u"ToolTip"_s][2].toString().section(u'\n', -1);
}

// The same once it reads expected, or as it reads when timeoutMs have passed. Each reading
// takes a while, which QTRY_* would not count.
QString announcementShown(const QString &item, const QString &expected, int timeoutMs = 15000)
{
    // Reads once before looking at the deadline, so even a zero timeout gives one reading. It
    // returns the last reading rather than a flag, so a failed QCOMPARE shows what the tooltip
    // actually said.
    const QDeadlineTimer deadline(timeoutMs);
    QString shown = announcementShown(item);
    while (shown != expected && !deadline.hasExpired()) {
        QTest::qWait(100);
        shown = announcementShown(item);
    }
    return shown;
}

QJsonArray menuOf(const QString &item)
{
    return DesktopSession::run(u"sni.py"_s, {u"menu"_s, item}).toArray();
}

// Uses the first entry whose label matches. It returns -1 when no entry has that label, which no
// toggle state of 0 (off) or 1 (on) can be mistaken for.
int markOf(const QString &item, const QString &label)
{
    for (const QJsonValue &entry : menuOf(item))
        if (entry[u"label"_s] == label)
            return entry[u"toggle-state"_s].toInt();
    return -1;
}

int openAtLoginMark(const QString &item)
{
    return markOf(item, u"Open at Login"_s);
}

// True only when the script answers exactly "ok". Any other reply, an error included, is false.
bool click(const QString &item, const QString &label)
{
    return DesktopSession::run(u"sni.py"_s, {u"click"_s, item, label}) == u"ok"_s;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Activates the item as a primary click on the icon would, rather than choosing a menu entry.
bool activate(const QString &item)
{
    return DesktopSession::run(u"sni.py"_s, {u"activate"_s, item}) == u"ok"_s;
}

// The program itself on this desktop, on a machine of its own (it opens port 7421).
bool startHelper(QProcess &helper, const QTemporaryDir &home)
{
    // Starts from this process's environment and points HOME and XDG_DATA_HOME at the test's
    // folder, so the collector's data lands under data/Vantle, where RunningHelper and
    // quitLeavesCollectorRunning look for it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home.path());
    environment.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
    environment.insert(u"XDG_RUNTIME_DIR"_s, u"/run/user/%1"_s.arg(::geteuid()));
    // The runtime folder gets read, write and enter permissions for its owner only before
    // TestSupport::ownMachine is given its path.
    QDir().mkpath(home.filePath(u"runtime"_s));
    QFile::setPermissions(home.filePath(u"runtime"_s),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    helper.setProcessEnvironment(environment);
    // The helper's error output goes straight to the test's own, so its messages show in the test
    // log.
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(u"unshare"_s,
                 TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE),
                                         home.filePath(u"runtime"_s)));
    // Only waits for the process to start, not for its window or icon; callers poll for those.
    return helper.waitForStarted();
}

// The program started by startHelper(), ended with its collector when the test ends.
struct RunningHelper
{
    // Keeps only a reference to home, so the QTemporaryDir must outlive this object.
    explicit RunningHelper(const QTemporaryDir &home)
        : home(home)
    { }
    // Ends the program first and then its collector, which outlives it. The pid is checked to be
    // positive because kill with 0 or -1 would signal a whole process group or every permitted
    // process.
    ~RunningHelper()
    {
        process.terminate();
        process.waitForFinished();
        const qint64 collector = ProcessCensus::collectorFor(home.filePath(u"data/Vantle"_s));
        if (collector > 0)
            ::kill(pid_t(collector), SIGTERM);
    }
    // Not copyable, so the terminate and the kill happen once for each program.
    RunningHelper(const RunningHelper &) = delete;
    RunningHelper &operator=(const RunningHelper &) = delete;

    const QTemporaryDir &home;
    QProcess process;
};

// The helper's window, drawn: the dark palette's window colour at its corner.
constexpr QRgb drawnWindow = 0x1e1e1e;

// The shell and its icon as the program wires them, by default on a model that launches
// nothing.
struct Desktop
{
    // Delegates with a configuration without python, so the model starts nothing;
    // iconAndToolTipFollowTheModel expects "no python3" from it.
    explicit Desktop(const QTemporaryDir &dir)
        : Desktop(dir, TestSupport::configWithoutPython(dir))
    { }
    Desktop(const QTemporaryDir &dir, const HelperConfig &config)
        : shell([config] { return std::make_unique<HelperModel>(config); })
        , program(dir.filePath(u"Vantle Helper/vantle-helper"_s))
        , options(dir.filePath(u"settings.ini"_s))
    {
        shell.showWindow();
        // The entry counts only while the program it starts is there.
        QDir().mkpath(QFileInfo(program).path());
        QFile script(program);
        if (script.open(QIODevice::WriteOnly))
            script.write("#!/bin/sh\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Members are destroyed in reverse order, so the icon goes before the shell whose model it
        // was given.
        icon = std::make_unique<StatusIcon>(shell.model(), program);
        // The shell is the connection's context object, so the connection goes away with the
        // shell.
        QObject::connect(icon.get(), &StatusIcon::showRequested, &shell,
                         [this] { shell.showWindow(); });
        icon->addSupervisionOptions(options);
        icon->show();
        // The icon lives in this test process, so the item is looked up under this process's own
        // pid.
        item = onlyItemOf(QCoreApplication::applicationPid());
    }

    VantleHelperApp shell;
    const QString program;
    SupervisionOptions options;
    std::unique_ptr<StatusIcon> icon;
    QString item;
};

} // namespace

// Slots run in the order declared. m_home is replaced before each test, while the lab and the
// test's watcher carry over from one test to the next.
class TestStatusIcon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    // Ends the lab's network and daemons once, after the last test, rather than after each row
    // that uses it.
    void cleanupTestCase();
    void trayIsThere();
    void menuHoldsItsEntries();
    void supervisionOptionsFollowTheMenu_data();
    void supervisionOptionsFollowTheMenu();
    void iconAndToolTipFollowTheModel();
    void showsTheWindow_data();
    void showsTheWindow();
    void quitEntryAsksToQuit();
    void openCollectorLogOpensTheFile();
    void openAtLoginWritesAndRemovesTheEntry();
    void openAtLoginMarkFollowsChangesElsewhere();
    void quitLeavesCollectorRunning();
    void toolTipTellsWhatTheNetworkSees_data();
    void toolTipTellsWhatTheNetworkSees();
    void stoppedNotificationServerHoldsUpNothing();
    // These two take the session's own watcher away.
    void silentWatcherHoldsUpNothing();
    void iconComesWithEveryWatcher();

private:
    // Starts a watcher of the test's own and waits until it owns the name.
    bool startWatcher();

    // A fresh folder for each test, so no settings file or autostart entry carries over. The
    // previous folder is removed when its QTemporaryDir is replaced.
    std::unique_ptr<QTemporaryDir> m_home;
    // A private network with avahi-daemon, made for the first test that needs it.
    std::unique_ptr<QTemporaryDir> m_labFolder;
    std::unique_ptr<TestSupport::DnssdLab> m_lab;
    // The test's own tray watcher; iconComesWithEveryWatcher leaves one running for the tests
    // after it.
    std::unique_ptr<QProcess> m_watcher;
    // The watcher's standard output read so far, cleared by each startWatcher.
    QByteArray m_watcherSaid;
};

// Runs before each test and sets the system bus address to a path that does not exist. This undoes
// the lab bus that toolTipTellsWhatTheNetworkSees sets for its own rows.
void TestStatusIcon::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", QFile::encodeName(m_home->path()));
    // Autostart::entryPath is expected under this folder, at
    // config/autostart/vantle-helper.desktop.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->filePath(u"config"_s)));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
}

void TestStatusIcon::cleanupTestCase()
{
    m_lab.reset();
}

void TestStatusIcon::trayIsThere()
{
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
}

// A fresh home has no autostart entry and no settings file. So Open at Login reads off, Notify on
// and Restart off, and every entry is enabled and visible.
void TestStatusIcon::menuHoldsItsEntries()
{
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());

    QStringList labels;
    const QJsonArray menu = menuOf(desktop.item);
    for (const QJsonValue &entry : menu) {
        labels << entry[u"label"_s].toString();
        QVERIFY(entry[u"enabled"_s].toBool());
        QVERIFY(entry[u"visible"_s].toBool());
    }
    QCOMPARE(
        labels,
        QStringList({u"Show VantleHelper"_s, u"Open Collector Log"_s, u"Open at Login"_s,
                     u"Notify When the Feed Stops"_s, u"Restart the Collector If It Stops"_s,
                     u"Quit"_s}));
    // Indices 2, 3 and 4 are Open at Login, Notify and Restart, in the order just compared.
    for (const int checkable : {2, 3, 4})
        QCOMPARE(menu[checkable][u"toggle-type"_s].toString(), u"checkmark"_s);
    QCOMPARE(menu[2][u"toggle-state"_s].toInt(), 0);
    QCOMPARE(menu[3][u"toggle-state"_s].toInt(), 1);
    QCOMPARE(menu[4][u"toggle-state"_s].toInt(), 0);
}

void TestStatusIcon::supervisionOptionsFollowTheMenu_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("initially");
    QTest::newRow("notices") << u"Notify When the Feed Stops"_s << true;
    QTest::newRow("restart") << u"Restart the Collector If It Stops"_s << false;
}

// Each row clicks twice, once to flip the option and once to restore it. With initially true, the
// loop expects false and then true. After each click it checks the options in memory, the menu's
// mark, and a new SupervisionOptions read from the same settings.ini, so the choice must be on
// disk as well.
void TestStatusIcon::supervisionOptionsFollowTheMenu()
{
    QFETCH(QString, label);
    QFETCH(bool, initially);
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());
    // The Notify row reads notifyWhenFeedStops; any other label reads restartCollector.
    const auto option = [&label](const SupervisionOptions &options) {
        return label.startsWith(u"Notify"_s) ? options.notifyWhenFeedStops()
                                             : options.restartCollector();
    };
    QCOMPARE(option(desktop.options), initially);

    for (const bool on : {!initially, initially}) {
        QVERIFY(click(desktop.item, label));
        QTRY_COMPARE(option(desktop.options), on);
        QTRY_COMPARE(markOf(desktop.item, label), int(on));
        // The next run of the helper finds the choice.
        QCOMPARE(option(SupervisionOptions(m_home->filePath(u"settings.ini"_s))), on);
    }
}

// Drives the icon straight through the model's setters, with no collector behind them. The tooltip
// shows the status in upper case, and the pixmap changes while the model is running and goes back
// to the stopped one once it is not.
void TestStatusIcon::iconAndToolTipFollowTheModel()
{
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());
    HelperModel &model = desktop.shell.model();
    QTRY_COMPARE(model.status(), u"no python3"_s);

    const QJsonObject off = itemProperties(desktop.item);
    const QString offToolTip = off[u"ToolTip"_s][2].toString();
    QVERIFY2(offToolTip.contains(u"NAME  "_s + model.hostName()), qPrintable(offToolTip));
    QVERIFY2(offToolTip.contains(u"PORT  "_s + QString::number(model.port())),
             qPrintable(offToolTip));
    QVERIFY2(offToolTip.contains(u"STATUS  NO PYTHON3"_s), qPrintable(offToolTip));
    QCOMPARE(announcementShown(desktop.item), u"Not announced: the collector is stopped"_s);

    model.setRunning(true);
    model.setStatus(u"serving :7421  12 sess"_s);
    QJsonObject onAir;
    // The assignment keeps the last properties read, so the pixmap compared on the next line is
    // the one that matched.
    QTRY_VERIFY((onAir = itemProperties(desktop.item))[u"ToolTip"_s][2].toString().contains(
        u"STATUS  SERVING :7421  12 SESS"_s));
    QVERIFY(onAir[u"IconPixmap"_s] != off[u"IconPixmap"_s]);

    model.setRunning(false);
    QTRY_COMPARE(itemProperties(desktop.item)[u"IconPixmap"_s], off[u"IconPixmap"_s]);
}

void TestStatusIcon::showsTheWindow_data()
{
    QTest::addColumn<bool>("fromMenu");
    QTest::addColumn<bool>("closed");
    QTest::newRow("click, closed window") << false << true;
    QTest::newRow("click, minimised window") << false << false;
    QTest::newRow("menu, closed window") << true << true;
    QTest::newRow("menu, minimised window") << true << false;
}

// Four rows: a click or the Show entry, each on a window that was closed or minimised. The window
// must be exposed first, so that closing or minimising acts on a window that is shown.
void TestStatusIcon::showsTheWindow()
{
    QFETCH(bool, fromMenu);
    QFETCH(bool, closed);
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());
    QVERIFY(QTest::qWaitForWindowExposed(desktop.shell.window()));
    if (closed)
        desktop.shell.window()->close();
    else
        desktop.shell.window()->showMinimized();
    // Either state will do, as a row leaves the window hidden or minimised depending on how it was
    // put away.
    QTRY_VERIFY(!desktop.shell.window()->isVisible() || desktop.shell.window()->isMinimized());

    QVERIFY(fromMenu ? click(desktop.item, u"Show VantleHelper"_s) : activate(desktop.item));
    QTRY_VERIFY(desktop.shell.window()->isVisible() && !desktop.shell.window()->isMinimized());
}

// Only the signal is checked; nothing here is connected to it, so the test process keeps running.
void TestStatusIcon::quitEntryAsksToQuit()
{
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());
    QSignalSpy quit(desktop.icon.get(), &StatusIcon::quitRequested);
    QVERIFY(click(desktop.item, u"Quit"_s));
    QTRY_COMPARE(quit.count(), 1);
}

// The desktop's opener (xdg-open, as Qt finds it on PATH) is given the file.
void TestStatusIcon::openCollectorLogOpensTheFile()
{
    const QString bin = m_home->filePath(u"bin"_s);
    const QString opened = m_home->filePath(u"opened"_s);
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(TestSupport::writeFile(bin + u"/xdg-open"_s,
                                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '"
                                       + QFile::encodeName(opened) + "'\n"));
    QVERIFY(QFile::setPermissions(bin + u"/xdg-open"_s,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const TestSupport::ScopedEnv path("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());
    const QString file = desktop.shell.model().collector().logFilePath();
    QCOMPARE(file, m_home->filePath(u"state/vantle-helper/collector.log"_s));

    QVERIFY(click(desktop.item, u"Open Collector Log"_s));
    QTRY_COMPARE(readAll(opened), QUrl::fromLocalFile(file).toEncoded() + '\n');
}

void TestStatusIcon::openAtLoginWritesAndRemovesTheEntry()
{
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());
    const QString entry = m_home->filePath(u"config/autostart/vantle-helper.desktop"_s);
    QCOMPARE(Autostart::entryPath(), entry);

    QVERIFY(click(desktop.item, u"Open at Login"_s));
    QTRY_VERIFY(QFile::exists(entry));
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("\nExec=\"" + QFile::encodeName(desktop.program) + "\"\n"),
             text.constData());
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    QVERIFY(text.contains("\nType=Application\n"));
    QTRY_COMPARE(openAtLoginMark(desktop.item), 1);

    QVERIFY(click(desktop.item, u"Open at Login"_s));
    QTRY_VERIFY(!QFile::exists(entry));
    QTRY_COMPARE(openAtLoginMark(desktop.item), 0);
}

// No clicks here: the mark must follow the file as another program writes it. Hidden=true counts
// as off, Hidden=false as on, and removing the file counts as off.
void TestStatusIcon::openAtLoginMarkFollowsChangesElsewhere()
{
    Desktop desktop(*m_home);
    QVERIFY(!desktop.item.isEmpty());
    QCOMPARE(openAtLoginMark(desktop.item), 0);
    const QString entry = m_home->filePath(u"config/autostart/vantle-helper.desktop"_s);

    // Another program (the desktop's own settings) makes the folder and the entry, turns
    // it off in place, on again, and removes it.
    QVERIFY(QDir().mkpath(QFileInfo(entry).path()));
    const auto write = [&entry](const QByteArray &text) {
        QFile file(entry);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    QVERIFY(write("[Desktop Entry]\nType=Application\nExec=sh\n"));
    QTRY_COMPARE(openAtLoginMark(desktop.item), 1);
    QVERIFY(write("[Desktop Entry]\nType=Application\nExec=sh\nHidden=true\n"));
    QTRY_COMPARE(openAtLoginMark(desktop.item), 0);
    QVERIFY(write("[Desktop Entry]\nType=Application\nExec=sh\nHidden=false\n"));
    QTRY_COMPARE(openAtLoginMark(desktop.item), 1);
    QVERIFY(QFile::remove(entry));
    QTRY_COMPARE(openAtLoginMark(desktop.item), 0);
}

// Runs the real program, waits for its collector under data/Vantle, then quits it from the menu.
// The program must exit normally with code 0, and the collector must still be alive.
void TestStatusIcon::quitLeavesCollectorRunning()
{
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    QProcess helper;
    QVERIFY(startHelper(helper, *m_home));

    const QString root = m_home->filePath(u"data/Vantle"_s);
    qint64 collector = 0;
    // The collector outlives the helper; it is ended here, whatever the outcome.
    const auto endCollector = qScopeGuard([&collector] {
        if (collector > 0)
            ::kill(pid_t(collector), SIGTERM);
    });
    // The pid is assigned inside the condition, so the scope guard above sees it and ends the
    // collector whatever happens later.
    QTRY_VERIFY_WITH_TIMEOUT((collector = ProcessCensus::collectorFor(root)) > 0, 15000);
    const QString item = onlyItemOf(helper.processId());
    QVERIFY(!item.isEmpty());

    QVERIFY(click(item, u"Quit"_s));
    QSignalSpy finished(&helper, &QProcess::finished);
    // The state is checked first, because a program that has already finished would give the new
    // spy no signal to wait for.
    QVERIFY(helper.state() == QProcess::NotRunning || finished.wait(10000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);

    QVERIFY2(ProcessCensus::isAlive(collector),
             "quitting from the status icon ended the collector");
}

// Three rows: the daemon up before Start, the same with the name already announced, and the daemon
// started only once the tooltip shows that there is no responder.
void TestStatusIcon::toolTipTellsWhatTheNetworkSees_data()
{
    QTest::addColumn<bool>("daemonFirst");
    QTest::addColumn<bool>("nameTaken");

    QTest::newRow("daemon running") << true << false;
    QTest::newRow("name taken by another host") << true << true;
    QTest::newRow("daemon starts after Start") << false << false;
}

// The tooltip says what a browser on another host finds: the name it resolves, also when
// avahi-daemon had to take another, or that nothing is announced, and why.
void TestStatusIcon::toolTipTellsWhatTheNetworkSees()
{
    using Lab = TestSupport::DnssdLab;
    if (const QString unavailable = Lab::unavailable(); !unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QFETCH(bool, daemonFirst);
    QFETCH(bool, nameTaken);

    // The lab is made by the first row that needs it and kept for the rest, until cleanupTestCase.
    if (!m_lab) {
        m_labFolder = std::make_unique<QTemporaryDir>();
        m_lab = std::make_unique<Lab>(m_labFolder->path());
        QVERIFY2(m_lab->ready().ok, qPrintable(m_lab->ready().data));
    }
    qputenv("DBUS_SYSTEM_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(m_labFolder->filePath(u"bus"_s)));
    // Each row starts with nothing announced, no daemon and a bus running. The daemon is started
    // here only for daemonFirst rows, and taken-name rows first announce the same name on port 9.
    QList<QStringList> steps{{u"unannounce"_s}, {u"avahi"_s, u"stop"_s}, {u"bus"_s, u"start"_s}};
    if (daemonFirst)
        steps << QStringList{u"avahi"_s, u"start"_s};
    HelperConfig config = TestSupport::configWithCollector(*m_home, u"collector_idle.py"_s);
    const QString name = u"Den Mac"_s;
    config.hostName = name;
    if (nameTaken)
        steps << QStringList{u"announce"_s, name, u"9"_s};
    // Any failed step fails the row, reporting the step and the lab's reply.
    for (const QStringList &step : steps) {
        const Lab::Reply done = m_lab->command(step);
        QVERIFY2(done.ok, qPrintable(step.join(u' ') + u": "_s + done.data));
    }

    // This configuration launches the idle collector script, so unlike the default Desktop the
    // model really starts a process.
    Desktop desktop(*m_home, config);
    QVERIFY(!desktop.item.isEmpty());
    HelperModel &model = desktop.shell.model();
    // The collector outlives the model; it is stopped here, whatever the outcome.
    const auto stopCollector = qScopeGuard([&model] { model.stop(); });
    const QWidget *nameValue = desktop.shell.window()->findChild<QWidget *>(u"nameValue"_s);
    QVERIFY(nameValue);
    // The window starts the collector once it has drawn itself.
    QTRY_VERIFY_WITH_TIMEOUT(model.running(), 10000);
    QElapsedTimer since;
    since.start();

    // Without the daemon, the tooltip must first give the reason. The timer restarts when the
    // daemon starts, so the second timing counts from then.
    if (!daemonFirst) {
        const QString waiting = u"Not announced: no mDNS responder is running (avahi-daemon)"_s;
        QCOMPARE(announcementShown(desktop.item, waiting), waiting);
        // The bench reads these.
        qInfo("no responder shown %lld ms after Start", since.elapsed());
        const Lab::Reply started = m_lab->command({u"avahi"_s, u"start"_s});
        QVERIFY2(started.ok, qPrintable(started.data));
        since.restart();
    }
    // A taken name is expected back with " #2" after it, as the daemon renamed the service.
    const QString announced = nameTaken ? name + u" #2"_s : name;
    const QString line = u"Announced on the local network as \"%1\" (_vantle._tcp, port %2)"_s.arg(
        announced, QString::number(config.port));
    QCOMPARE(announcementShown(desktop.item, line), line);
    qInfo("announced shown %lld ms after %s", since.elapsed(),
          daemonFirst ? "Start" : "the daemon started");

    QJsonObject resolved;
    // If no browsed instance has the expected name, resolved stays empty, its port reads 0 and the
    // comparison fails.
    for (const QJsonValue &instance : m_lab->browse(5, {announced}))
        if (instance[u"name"_s] == announced)
            resolved = instance.toObject();
    QCOMPARE(resolved[u"port"_s].toInt(), config.port);
    // The window says the same of its NAME, on hover and to screen readers.
    QTRY_COMPARE(nameValue->toolTip(), line);
    QCOMPARE(nameValue->accessibleDescription(), line);

    // Once stopped, the tooltip and the window's name field both give the stopped reason.
    model.stop();
    const QString stopped = u"Not announced: the collector is stopped"_s;
    QCOMPARE(announcementShown(desktop.item, stopped), stopped);
    QTRY_COMPARE(nameValue->toolTip(), stopped);
    QCOMPARE(nameValue->accessibleDescription(), stopped);
}

// Reads the watcher's output until "owner\n" appears or 15 s pass with no new output; each wait
// starts its own 15 s. Everything read is kept in m_watcherSaid for the later "registered " check.
bool TestStatusIcon::startWatcher()
{
    m_watcher = std::make_unique<QProcess>();
    m_watcherSaid.clear();
    m_watcher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_watcher->start(u"/usr/bin/python3"_s,
                     {TestSupport::fixture(u"desktop/sni_watcher.py"_s), u"--report"_s});
    QSignalSpy said(m_watcher.get(), &QProcess::readyReadStandardOutput);
    while (!m_watcherSaid.contains("owner\n") && said.wait(15000))
        m_watcherSaid += m_watcher->readAllStandardOutput();
    return m_watcherSaid.contains("owner\n");
}

// A process that owns the watcher's name but never answers (a panel that hangs) holds up
// neither the window nor the icon once it answers again.
void TestStatusIcon::silentWatcherHoldsUpNothing()
{
    // The session's watcher is stopped with SIGSTOP, so it still owns its name but answers
    // nothing. The guard resumes it if the test fails early.
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    const qint64 watcher = DesktopSession::trayWatcher();
    QVERIFY(watcher > 0);
    QVERIFY(::kill(pid_t(watcher), SIGSTOP) == 0);
    auto resume = qScopeGuard([watcher] { ::kill(pid_t(watcher), SIGCONT); });

    RunningHelper helper(*m_home);
    QVERIFY(startHelper(helper.process, *m_home));
    // Well within the bus's time-out of 25 s, however loaded the machine.
    QTRY_VERIFY_WITH_TIMEOUT(DesktopSession::windowShows(helper.process.processId(), drawnWindow),
                             10000);

    // Dismissed so that the watcher is resumed once, by the checked call on the next line.
    resume.dismiss();
    QVERIFY(::kill(pid_t(watcher), SIGCONT) == 0);
    QVERIFY(!onlyItemOf(helper.process.processId()).isEmpty());
}

// A notification server that owns its name but never answers holds up neither the
// program's window nor its quitting.
void TestStatusIcon::stoppedNotificationServerHoldsUpNothing()
{
    // The notification server is stopped the same way. The program must show its window and then
    // exit normally with code 0 when terminated, within 10 s.
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    const qint64 server = DesktopSession::run(u"notices.py"_s, {u"server"_s}).toInteger();
    QVERIFY(server > 0);
    QVERIFY(::kill(pid_t(server), SIGSTOP) == 0);
    const auto resume = qScopeGuard([server] { ::kill(pid_t(server), SIGCONT); });

    RunningHelper helper(*m_home);
    QVERIFY(startHelper(helper.process, *m_home));
    // Well within the bus's time-out of 25 s, however loaded the machine.
    QTRY_VERIFY_WITH_TIMEOUT(DesktopSession::windowShows(helper.process.processId(), drawnWindow),
                             10000);
    helper.process.terminate();
    QVERIFY(helper.process.waitForFinished(10000));
    QCOMPARE(helper.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.process.exitCode(), 0);
}

// The icon registers with a watcher that appears after the helper started (the tray of a
// session that is still coming up), and again with each one that takes its place.
void TestStatusIcon::iconComesWithEveryWatcher()
{
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    // The session's watcher is ended and the test waits until none is found, so the helper starts
    // with no tray at all.
    const qint64 sessionWatcher = DesktopSession::trayWatcher();
    if (sessionWatcher > 0)
        QVERIFY(::kill(pid_t(sessionWatcher), SIGTERM) == 0);
    QTRY_COMPARE(DesktopSession::trayWatcher(), 0);

    RunningHelper helper(*m_home);
    QVERIFY(startHelper(helper.process, *m_home));
    QTRY_VERIFY_WITH_TIMEOUT(DesktopSession::windowShows(helper.process.processId(), drawnWindow),
                             15000);

    // Two watchers in turn, each started, expected to report a registration within 2 s, checked
    // for the item and then terminated. startWatcher clears the output, so each one's "registered
    // " is its own.
    for (const char *watcher : {"appears", "restarts"}) {
        QVERIFY2(startWatcher(), watcher);
        QTRY_VERIFY2_WITH_TIMEOUT(
            (m_watcherSaid += m_watcher->readAllStandardOutput()).contains("registered "), watcher,
            2000);
        QVERIFY2(!onlyItemOf(helper.process.processId()).isEmpty(), watcher);
        m_watcher->terminate();
        QVERIFY(m_watcher->waitForFinished());
    }
    // The tests after this one find a watcher, as in the session.
    QVERIFY(startWatcher());
}

// Runs the class in the desktop session with accessibility turned off.
VANTLE_DESKTOP_TEST_MAIN(TestStatusIcon, DesktopSession::Accessibility::Off)
#include "tst_statusicon.moc"
