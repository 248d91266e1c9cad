#include "DesktopSession.h"
#include "ProcessCensus.h"
#include "TestSupport.h"
#include "system/HostName.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The ordinary user the helper runs as.
constexpr uid_t userId = 65534;
constexpr gid_t groupId = 65534;
// How long the helper may take to answer or to end while the system bus hangs.
constexpr qint64 answerMs = 1000;

// Runs a program and says whether it ended well; its output goes to the test's.
bool succeeds(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

QString windowOf(qint64 pid)
{
    QProcess search;
    search.start(u"xdotool"_s,
                 {u"search"_s, u"--sync"_s, u"--onlyvisible"_s, u"--pid"_s, QString::number(pid)});
    if (!search.waitForFinished(15000))
        search.kill();
    return QString::fromLatin1(search.readAllStandardOutput()).split(u'\n').value(0).trimmed();
}

// Keys typed into the window, as a user at the keyboard does.
bool typeInto(const QString &window, const QStringList &keys)
{
    return succeeds(u"xdotool"_s,
                    QStringList{u"windowfocus"_s, u"--sync"_s, window, u"key"_s} + keys);
}

// Whether the status icon answers a tray's call in time.
bool answers(const QStringList &call)
{
    return !DesktopSession::run(
                u"sni.py"_s, QStringList{u"--timeout"_s, QString::number(answerMs / 1000.0)} + call)
                .isUndefined();
}

} // namespace

// The helper as an ordinary user runs it, on a desktop with a tray, while the system bus
// daemon hangs (SIGSTOP): at launch, while it is running, or as it quits.
class TestHungBus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void delaysNothing_data();
    void delaysNothing();

private:
    bool startSessionBus();
    bool startHelper();

    QTemporaryDir m_folder;
    QString m_skip;
    std::unique_ptr<TestSupport::DnssdLab> m_lab;
    QProcess m_sessionBus;
    QProcess m_tray;
    QString m_sessionAddress;
    std::unique_ptr<QProcess> m_helper;
    qint64 m_collector = 0;
};

void TestHungBus::initTestCase()
{
    QVERIFY(m_folder.isValid());
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to make network namespaces and to run the helper as another user");
    if (QStandardPaths::findExecutable(u"xdotool"_s).isEmpty())
        QFAIL("xdotool is not installed");
    QVERIFY(QFile::setPermissions(m_folder.path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                      | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QDir(m_folder.path()).mkdir(u"lab"_s));
    m_lab = std::make_unique<TestSupport::DnssdLab>(m_folder.filePath(u"lab"_s));
    QVERIFY2(m_lab->ready().ok, qPrintable(m_lab->ready().data));
    for (const QString &step : {u"bus"_s, u"avahi"_s}) {
        const TestSupport::DnssdLab::Reply started = m_lab->command({step, u"start"_s});
        QVERIFY2(started.ok, qPrintable(started.data));
    }
    QVERIFY(startSessionBus());
}

void TestHungBus::cleanupTestCase()
{
    m_tray.terminate();
    m_tray.waitForFinished();
    m_sessionBus.terminate();
    m_sessionBus.waitForFinished();
    m_lab.reset();
}

void TestHungBus::cleanup()
{
    if (m_lab)
        m_lab->command({u"bus"_s, u"resume"_s});
    if (m_helper && m_helper->state() != QProcess::NotRunning) {
        m_helper->kill();
        m_helper->waitForFinished();
    }
    m_helper.reset();
    // The collector outlives the helper by design.
    if (m_collector > 0)
        ::kill(pid_t(m_collector), SIGTERM);
    m_collector = 0;
}

// The user's own session bus, which anyone may join, with a tray's watcher on it.
bool TestHungBus::startSessionBus()
{
    const QString config = m_folder.filePath(u"session.conf"_s);
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
               + QFile::encodeName(m_folder.filePath(u"session-bus"_s)) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
    file.close();
    m_sessionBus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_sessionBus.start(
        u"dbus-daemon"_s,
        {u"--config-file="_s + config, u"--nofork"_s, u"--nopidfile"_s, u"--print-address=1"_s});
    QSignalSpy printed(&m_sessionBus, &QProcess::readyReadStandardOutput);
    while (!m_sessionBus.canReadLine() && printed.wait(15000)) { }
    m_sessionAddress = QString::fromUtf8(m_sessionBus.readLine()).trimmed();
    if (m_sessionAddress.isEmpty())
        return false;
    // The fixtures that play the tray talk to this bus from now on.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_sessionAddress.toUtf8());
    m_tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_tray.start(u"/usr/bin/python3"_s, {TestSupport::fixture(u"desktop/sni_watcher.py"_s)});
    QElapsedTimer waited;
    waited.start();
    while (DesktopSession::run(u"sni.py"_s, {u"items"_s}).isUndefined()) {
        if (waited.elapsed() > 15000)
            return false;
        QTest::qWait(100);
    }
    return true;
}

// The helper as the user runs it: no privileges, a clean environment, a network namespace
// of its own for the collector's fixed port.
bool TestHungBus::startHelper()
{
    const QString home = m_folder.filePath(u"home"_s);
    QDir(home).removeRecursively();
    if (!QDir().mkpath(home + u"/runtime"_s))
        return false;
    for (const QString &path : {home, home + u"/runtime"_s})
        if (::chown(QFile::encodeName(path).constData(), userId, groupId) != 0)
            return false;
    QFile::setPermissions(home + u"/runtime"_s,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QStringList environment{
        u"HOME="_s + home,
        u"XDG_RUNTIME_DIR="_s + home + u"/runtime"_s,
        u"PATH=/usr/bin:/bin"_s,
        u"DISPLAY="_s + qEnvironmentVariable("DISPLAY"),
        u"QT_QPA_PLATFORM=xcb"_s,
        u"DBUS_SESSION_BUS_ADDRESS="_s + m_sessionAddress,
        u"DBUS_SYSTEM_BUS_ADDRESS=unix:path="_s + m_folder.filePath(u"lab/bus"_s),
    };
    for (const char *sanitizer : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (qEnvironmentVariableIsSet(sanitizer))
            environment << QString::fromLatin1(sanitizer) + u'=' + qEnvironmentVariable(sanitizer);

    m_helper = std::make_unique<QProcess>();
    m_helper->setProcessChannelMode(QProcess::ForwardedChannels);
    // Each program execs the next, so the process started is the helper itself.
    m_helper->start(u"unshare"_s,
                    QStringList{u"-n"_s, u"sh"_s, u"-c"_s,
                                u"ip link set lo up && exec setpriv --reuid=%1 --regid=%2 "
                                "--clear-groups env -i \"$@\""_s.arg(userId)
                                    .arg(groupId),
                                u"sh"_s}
                        + environment + QStringList{QStringLiteral(VANTLE_HELPER_EXECUTABLE)});
    return m_helper->waitForStarted();
}

void TestHungBus::delaysNothing_data()
{
    QTest::addColumn<QString>("hangs");
    QTest::addColumn<QString>("then");

    // "launch": the bus hangs before the helper starts. "restart": the helper runs and
    // announces, the bus hangs, and the user presses Stop and Start. "running": the bus
    // hangs while the helper announces, and the user quits.
    QTest::newRow("at launch, SIGTERM") << u"launch"_s << u"SIGTERM"_s;
    QTest::newRow("at launch, Ctrl+Q") << u"launch"_s << u"Ctrl+Q"_s;
    QTest::newRow("at launch, Quit in the menu") << u"launch"_s << u"Quit"_s;
    QTest::newRow("at launch, bus resumed") << u"launch"_s << u"resume"_s;
    QTest::newRow("Stop and Start, SIGTERM") << u"restart"_s << u"SIGTERM"_s;
    QTest::newRow("Stop and Start, Quit in the menu") << u"restart"_s << u"Quit"_s;
    QTest::newRow("Stop and Start, bus resumed") << u"restart"_s << u"resume"_s;
    QTest::newRow("while running, Ctrl+Q") << u"running"_s << u"Ctrl+Q"_s;
    QTest::newRow("while running, SIGTERM") << u"running"_s << u"SIGTERM"_s;
}

void TestHungBus::delaysNothing()
{
    QFETCH(QString, hangs);
    QFETCH(QString, then);

    const auto pauseBus = [this] { return m_lab->command({u"bus"_s, u"pause"_s}).ok; };
    if (hangs == u"launch")
        QVERIFY(pauseBus());
    QVERIFY(startHelper());
    const qint64 pid = m_helper->processId();
    const QString root = m_folder.filePath(u"home/.local/share/Vantle"_s);
    QTRY_VERIFY_WITH_TIMEOUT((m_collector = ProcessCensus::collectorFor(root)) > 0, 15000);
    const QString window = windowOf(pid);
    QVERIFY(!window.isEmpty());
    QStringList items;
    QTRY_COMPARE_WITH_TIMEOUT((items = DesktopSession::statusItemsOf(pid)).size(), 1, 30000);
    const QString item = items.first();
    if (hangs != u"launch") {
        QVERIFY(!m_lab->browse(10, {HostName::localized()}).isEmpty());
        QVERIFY(pauseBus());
    }
    if (hangs == u"restart") {
        // Return presses the window's button: Stop, then Start.
        QVERIFY(typeInto(window, {u"Return"_s}));
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessCensus::isAlive(m_collector), 10000);
        QVERIFY(typeInto(window, {u"Return"_s}));
        QTRY_VERIFY_WITH_TIMEOUT((m_collector = ProcessCensus::collectorFor(root)) > 0, 15000);
    }

    QVERIFY2(answers({u"activate"_s, item}), "the status icon did not answer a click in time");
    QVERIFY2(answers({u"menu"_s, item}), "the status icon's menu did not answer in time");

    if (then == u"resume") {
        QVERIFY(m_lab->command({u"bus"_s, u"resume"_s}).ok);
        // The browser takes its own time to ask and hear, so the announcement is looked
        // for as soon as the bus runs again, for 5 s.
        QVERIFY2(!m_lab->browse(5, {HostName::localized()}).isEmpty(),
                 "not announced within 5 s of the bus's return");
        return;
    }

    QSignalSpy finished(m_helper.get(), &QProcess::finished);
    QElapsedTimer quitting;
    if (then == u"SIGTERM") {
        quitting.start();
        ::kill(pid_t(pid), SIGTERM);
    } else if (then == u"Ctrl+Q") {
        quitting.start();
        QVERIFY(typeInto(window, {u"ctrl+q"_s}));
    } else {
        QVERIFY(answers({u"click"_s, item, u"Quit"_s}));
        quitting.start();
    }
    // The menu's Quit may end the helper while the tray's call is still returning.
    if (finished.isEmpty())
        finished.wait(5000);
    const qint64 quitMs = quitting.elapsed();
    QVERIFY2(m_helper->state() == QProcess::NotRunning,
             qPrintable(u"still running %1 ms after the request to quit"_s.arg(quitMs)));
    qInfo("ended %lld ms after the request to quit", quitMs);
    QVERIFY2(quitMs < answerMs, qPrintable(u"took %1 ms to quit"_s.arg(quitMs)));
    QCOMPARE(m_helper->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_helper->exitCode(), 0);
    QVERIFY2(ProcessCensus::isAlive(m_collector), "quitting ended the collector");
}

VANTLE_DESKTOP_TEST_MAIN(TestHungBus, DesktopSession::Accessibility::Off)
#include "tst_hungbus.moc"
