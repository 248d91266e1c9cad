/*
 * Tests the housekeeping the helper does before it starts its collector: reading lsof's pid
 * output, choosing a python interpreter and the collector script, recognising a collector's
 * command line, asking lsof who listens on a port, and ending left-over collectors and their
 * sessions. The pure functions are driven by data tables that QFETCH reads row by row. The
 * clean-up tests start real listeners (python fixtures, or commands wrapped in setpriv under
 * another uid) and then check whether each one died by SIGTERM or is still running. Rows and tests
 * that need a second uid are skipped unless the test runs as root.
 */
#include "ProcessCensus.h"
#include "TestSupport.h"
#include "model/HelperModel.h"
#include "model/Housekeeping.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
// Every fixture, collector and port cleaner in these tests is run with this interpreter, so the
// tests expect it to exist at this path.
const QString python = u"/usr/bin/python3"_s;
} // namespace

// Qt Test class: each private slot is a test function, and each slot ending in _data fills the
// table that the slot of the same name reads with QFETCH.
class TestHousekeeping : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pidsToSignal_data();
    void pidsToSignal();
    void pythonPath_data();
    void pythonPath();
    void collectorScript_data();
    void collectorScript();
    void isCollectorCommand_data();
    void isCollectorCommand();
    void queryListsOnlyListeners();
    void queryWithoutLsof();
    void cleanupEndsOnlyLeftoverCollectors_data();
    void cleanupEndsOnlyLeftoverCollectors();
    void cleanupSparesProcessStartedAfterListing();
    void cleanupSparesOtherUidInSession();
    void pauseOnlyAfterUsableAnswer_data();
    void pauseOnlyAfterUsableAnswer();

private:
    // Starts a fixture with python3 and waits for its first line.
    static bool startFixture(QProcess &process, const QString &name, const QStringList &args);
};

// waitForReadyRead returns as soon as any output arrives, or fails after 10 s. A fixture that
// never prints therefore fails the caller's QVERIFY instead of hanging the test.
bool TestHousekeeping::startFixture(QProcess &process, const QString &name, const QStringList &args)
{
    process.start(python, QStringList{TestSupport::fixture(name)} + args);
    return process.waitForStarted() && process.waitForReadyRead(10000);
}

void TestHousekeeping::pidsToSignal_data()
{
    // Columns: the raw lsof output, the helper's own pid, whether the output should decode
    // (has_value), and the pids expected back in order.
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<qint64>("ownPid");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<QList<int>>("expected");

    // This pid is used by every row; the "own pid left out" row shows it being removed from the
    // result.
    const qint64 own = 4242;
    QTest::newRow("two lines") << "123\n456\n"_ba << own << true << QList<int>{123, 456};
    QTest::newRow("spaces and tabs") << " \t 789 \t\n"_ba << own << true << QList<int>{789};
    // This row and "spaces and tabs" expect whitespace around a number to be trimmed, so only the
    // number remains.
    QTest::newRow("no-break space") << "\xc2\xa0"
                                       "12\xe3\x80\x80\n"_ba
                                    << own << true << QList<int>{12};
    QTest::newRow("blank lines") << "\n\n  \n321\n\n"_ba << own << true << QList<int>{321};
    QTest::newRow("nothing") << ""_ba << own << true << QList<int>{};
    // From here, a line that is not a plain positive number fitting in 32 bits is dropped on its
    // own. The result still has a value, so "zero" gives an empty list rather than nullopt.
    QTest::newRow("zero") << "0\n"_ba << own << true << QList<int>{};
    QTest::newRow("minus zero") << "-0\n"_ba << own << true << QList<int>{};
    QTest::newRow("negative") << "-5\n"_ba << own << true << QList<int>{};
    QTest::newRow("letters") << "abc\n"_ba << own << true << QList<int>{};
    QTest::newRow("digits then letters") << "12abc\n"_ba << own << true << QList<int>{};
    QTest::newRow("inner space") << "1 2\n"_ba << own << true << QList<int>{};
    // A leading plus is accepted while "-5" and "-0" are dropped: the parsed value must be above
    // zero.
    QTest::newRow("plus sign") << "+42\n"_ba << own << true << QList<int>{42};
    QTest::newRow("sign alone") << "+\n-\n"_ba << own << true << QList<int>{};
    QTest::newRow("two signs") << "+-5\n--5\n"_ba << own << true << QList<int>{};
    QTest::newRow("leading zeros") << "007\n"_ba << own << true << QList<int>{7};
    // 2147483647 is the largest qint32 and is kept; the next row shows 2147483648, one more, being
    // dropped.
    QTest::newRow("largest") << "2147483647\n"_ba << own << true << QList<int>{2147483647};
    QTest::newRow("above 32 bits")
        << "2147483648\n99999999999999999999\n"_ba << own << true << QList<int>{};
    QTest::newRow("fullwidth digits")
        << "\xef\xbc\x91\xef\xbc\x92\n"_ba << own << true << QList<int>{};
    // These rows treat each line break form as a separator, so "123\r456" with a lone CR still
    // gives two pids, 123 and 456.
    QTest::newRow("CR LF") << "123\r\n456\r\n"_ba << own << true << QList<int>{123, 456};
    QTest::newRow("lone CR") << "123\r456"_ba << own << true << QList<int>{123, 456};
    QTest::newRow("U+2028") << "123\xe2\x80\xa8"
                               "456"_ba
                            << own << true << QList<int>{123, 456};
    QTest::newRow("U+2029, NEL, VT, FF") << "1\xe2\x80\xa9"
                                            "2\xc2\x85"
                                            "3\x0b"
                                            "4\x0c"
                                            "5"_ba
                                         << own << true << QList<int>{1, 2, 3, 4, 5};
    QTest::newRow("no final break") << "77"_ba << own << true << QList<int>{77};
    QTest::newRow("own pid left out")
        << "100\n4242\n200\n"_ba << own << true << QList<int>{100, 200};
    // The result is not deduplicated or sorted: 9, 3, 9 comes back as written.
    QTest::newRow("order and repeats kept") << "9\n3\n9\n"_ba << own << true << QList<int>{9, 3, 9};
    // One undecodable sequence anywhere makes the whole result nullopt, even when a valid line
    // such as 123 comes before it.
    QTest::newRow("invalid byte") << "123\n\xff\n456\n"_ba << own << false << QList<int>{};
    QTest::newRow("cut sequence") << "123\n\xe2\x80"_ba << own << false << QList<int>{};
    QTest::newRow("surrogate") << "123\n\xed\xa0\x80\n"_ba << own << false << QList<int>{};
}

void TestHousekeeping::pidsToSignal()
{
    QFETCH(QByteArray, output);
    QFETCH(qint64, ownPid);
    QFETCH(bool, utf8);
    QFETCH(QList<int>, expected);

    const std::optional<QList<qint32>> pids = Housekeeping::pidsToSignal(output, ownPid);
    // has_value must match the utf8 column; the list is compared only when a value is present.
    QCOMPARE(pids.has_value(), utf8);
    if (pids)
        QCOMPARE(*pids, expected);
}

// Each candidate is made as a kind of file: "missing", "plain" (0644), "exec" (0755) or
// "dir"; expected is the index of the chosen one, or -1.
void TestHousekeeping::pythonPath_data()
{
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<int>("expected");

    // The first candidate that is an executable regular file wins. In "first of two", index 2 is
    // also executable but index 0 is chosen.
    QTest::newRow("first of two") << QStringList{u"exec"_s, u"missing"_s, u"exec"_s} << 0;
    QTest::newRow("missing passed over") << QStringList{u"missing"_s, u"missing"_s, u"exec"_s} << 2;
    QTest::newRow("not executable passed over")
        << QStringList{u"missing"_s, u"plain"_s, u"exec"_s} << 2;
    QTest::newRow("folder passed over") << QStringList{u"dir"_s, u"exec"_s, u"exec"_s} << 1;
    QTest::newRow("none") << QStringList{u"missing"_s, u"plain"_s, u"dir"_s} << -1;
}

void TestHousekeeping::pythonPath()
{
    QFETCH(QStringList, kinds);
    QFETCH(int, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList candidates;
    for (const QString &kind : kinds) {
        // Each candidate gets a numbered folder, for example <tmp>/0/python3 and <tmp>/1/python3,
        // so all candidates share the name python3 and differ only in their folder.
        const QString path = dir.filePath(u"%1/python3"_s.arg(candidates.size()));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        if (kind == u"dir") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind != u"missing") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.close();
            // "plain" keeps 0644; "exec" adds all three execute bits to give 0755.
            QFile::Permissions permissions
                = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
            if (kind == u"exec")
                permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
            QVERIFY(file.setPermissions(permissions));
        }
        candidates.append(path);
    }

    const std::optional<QString> chosen = Housekeeping::pythonPath(candidates);
    if (expected < 0)
        QCOMPARE(chosen, std::nullopt);
    else
        QCOMPARE(chosen, std::optional<QString>(candidates.at(expected)));
}

void TestHousekeeping::collectorScript_data()
{
    // "unreadable" copies the script and then leaves the owner only write permission.
    QTest::addColumn<QString>("resource"); // "file", "unreadable" or "" for none
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<QString>("expected"); // "resource", "fallback" or ""

    QTest::newRow("resource first") << u"file"_s << true << u"resource"_s;
    // The resource script is chosen even when it cannot be read, so only its presence is tested;
    // the fallback is used only when no resource script exists.
    QTest::newRow("resource taken as found") << u"unreadable"_s << true << u"resource"_s;
    QTest::newRow("resource alone") << u"file"_s << false << u"resource"_s;
    QTest::newRow("fallback") << QString() << true << u"fallback"_s;
    QTest::newRow("neither") << QString() << false << QString();
}

void TestHousekeeping::collectorScript()
{
    QFETCH(QString, resource);
    QFETCH(bool, fallback);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The resource folder holds collect.py directly, while the fallback sits under
    // <sourceRoot>/collector/collect.py.
    const QString resourceDir = dir.filePath(u"share/vantle-helper"_s);
    const QString sourceRoot = dir.filePath(u"source"_s);
    const QString resourceScript = resourceDir + u"/collect.py"_s;
    const QString fallbackScript = sourceRoot + u"/collector/collect.py"_s;
    QVERIFY(QDir().mkpath(resourceDir));
    QVERIFY(QDir().mkpath(sourceRoot + u"/collector"_s));
    if (!resource.isEmpty()) {
        // Only the file's presence matters here, so the same idle fixture is copied for either
        // location.
        QVERIFY(QFile::copy(TestSupport::fixture(u"collector_idle.py"_s), resourceScript));
        if (resource == u"unreadable")
            QVERIFY(QFile::setPermissions(resourceScript, QFile::WriteOwner));
    }
    if (fallback)
        QVERIFY(QFile::copy(TestSupport::fixture(u"collector_idle.py"_s), fallbackScript));

    const std::optional<QString> found = Housekeeping::collectorScript(resourceDir, sourceRoot);
    if (expected.isEmpty())
        QCOMPARE(found, std::nullopt);
    else
        QCOMPARE(found,
                 std::optional<QString>(expected == u"resource" ? resourceScript : fallbackScript));
}

// Command lines as /proc/<pid>/cmdline holds them, with "|" for each NUL.
void TestHousekeeping::isCollectorCommand_data()
{
    QTest::addColumn<QByteArray>("cmdline");
    QTest::addColumn<bool>("collector");

    // Accepted rows have a python interpreter as argv[0], optionally versioned, then a script
    // whose last path part is collect.py, then --serve anywhere after it. Options before the
    // script, a wrapper command, or --serve ahead of the script are refused.
    QTest::newRow("as launched") << "/usr/bin/python3|/x/collector/collect.py|--serve|"_ba << true;
    QTest::newRow("versioned interpreter")
        << "/usr/local/bin/python3.11|/usr/share/vantle-helper/collect.py|--serve|"_ba << true;
    QTest::newRow("relative paths") << "python|collect.py|--serve|"_ba << true;
    QTest::newRow("more arguments") << "python3|collect.py|-v|--serve|--x|"_ba << true;
    QTest::newRow("no --serve") << "/usr/bin/python3|/x/collect.py|"_ba << false;
    QTest::newRow("--serve before the script") << "python3|--serve|collect.py|"_ba << false;
    QTest::newRow("another script") << "/usr/bin/python3|/x/collector.py|--serve|"_ba << false;
    QTest::newRow("a folder named collect.py")
        << "/usr/bin/python3|/x/collect.py/run.py|--serve|"_ba << false;
    QTest::newRow("interpreter options") << "python3|-u|collect.py|--serve|"_ba << false;
    QTest::newRow("another interpreter") << "/bin/sh|/x/collect.py|--serve|"_ba << false;
    QTest::newRow("python in the name only")
        << "/usr/bin/pythonista|collect.py|--serve|"_ba << false;
    QTest::newRow("socket activation")
        << "systemd-socket-activate|-l|7421|python3|collect.py|--serve|"_ba << false;
    QTest::newRow("empty (a kernel thread)") << ""_ba << false;
}

void TestHousekeeping::isCollectorCommand()
{
    QFETCH(QByteArray, cmdline);
    QFETCH(bool, collector);
    // replace changes the fetched copy in place and returns it, so each "|", including the
    // trailing one, becomes a NUL byte.
    QCOMPARE(Housekeeping::isCollectorCommand(cmdline.replace('|', '\0')), collector);
}

// Real lsof: a listener in another process and this process's own listener are listed;
// a process that only holds a client connection to the port is not.
void TestHousekeeping::queryListsOnlyListeners()
{
    // The client fixture connects to this test's own listener, so the client holds a connection to
    // the port but is not listening on it. lsof must therefore report only this process.
    const qint32 port = TestSupport::freePort();
    QTcpServer ownListener;
    QVERIFY(ownListener.listen(QHostAddress::LocalHost, quint16(port)));
    QProcess client;
    QVERIFY(startFixture(client, u"collector_client.py"_s, {QString::number(port)}));
    // Waiting for the connection makes sure the client's socket exists before lsof runs.
    QVERIFY(ownListener.waitForNewConnection(10000));

    const qint32 otherPort = TestSupport::freePort();
    QProcess listener;
    QVERIFY(startFixture(listener, u"collector_listener.py"_s, {QString::number(otherPort)}));

    // Each query is limited to 5 s. The raw output is trimmed and then compared against one pid.
    const std::optional<QByteArray> own = Housekeeping::queryListeners(
        HelperConfig().lsofCandidates, port, std::chrono::seconds(5));
    const std::optional<QByteArray> other = Housekeeping::queryListeners(
        HelperConfig().lsofCandidates, otherPort, std::chrono::seconds(5));

    // The pid is read before the kill, because QProcess::processId returns 0 once the process is
    // no longer running.
    const qint64 listenerPid = listener.processId();
    client.kill();
    listener.kill();
    client.waitForFinished();
    listener.waitForFinished();

    // The checks come after the kills, so a failed check returns only after both fixtures are
    // gone.
    QVERIFY(own);
    QCOMPARE(own->trimmed(), QByteArray::number(QCoreApplication::applicationPid()));
    QVERIFY(other);
    QCOMPARE(other->trimmed(), QByteArray::number(listenerPid));
}

void TestHousekeeping::queryWithoutLsof()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // One candidate does not exist and the other is a folder. Neither can be run, so the query
    // must answer nullopt rather than empty output.
    const QStringList candidates{dir.filePath(u"missing/lsof"_s), dir.path()};
    QCOMPARE(
        Housekeeping::queryListeners(candidates, TestSupport::freePort(), std::chrono::seconds(5)),
        std::nullopt);
}

// Only a collector left over from an earlier run is ours to end: a python interpreter
// running collect.py --serve under the helper's own real uid. Another user's collector and
// every other service on the port are left alone, also when the helper runs as root; and
// where the kernel or a container refuses pidfd_open, the left-over collector is still
// cleared, after the same checks.
void TestHousekeeping::cleanupEndsOnlyLeftoverCollectors_data()
{
    QTest::addColumn<QString>("listener");
    QTest::addColumn<bool>("otherUid");
    // A non-empty value makes the port cleaner run under the without_pidfd.py fixture, where
    // pidfd_open fails with that errno.
    QTest::addColumn<QString>("refusal"); // the error pidfd_open fails with, or none
    QTest::addColumn<bool>("signalled");

    const QString collector = u"collector"_s;
    QTest::newRow("own collector") << collector << false << QString() << true;
    QTest::newRow("another uid's collector") << collector << true << QString() << false;
    QTest::newRow("python server") << u"python server"_s << false << QString() << false;
    QTest::newRow("collect.py without --serve")
        << u"collect.py without --serve"_s << false << QString() << false;
    QTest::newRow("socket activation") << u"socket activation"_s << false << QString() << false;
    QTest::newRow("own collector, no pidfd_open (ENOSYS)")
        << collector << false << u"ENOSYS"_s << true;
    QTest::newRow("own collector, no pidfd_open (EPERM)")
        << collector << false << u"EPERM"_s << true;
    QTest::newRow("python server, no pidfd_open")
        << u"python server"_s << false << u"ENOSYS"_s << false;
    QTest::newRow("another uid's collector, no pidfd_open")
        << collector << true << u"EPERM"_s << false;
}

void TestHousekeeping::cleanupEndsOnlyLeftoverCollectors()
{
    QFETCH(QString, listener);
    QFETCH(bool, otherUid);
    QFETCH(QString, refusal);
    QFETCH(bool, signalled);
    if (otherUid && geteuid() != 0)
        QSKIP("starting a listener under another uid needs root");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // With no python in the config, start stops at the "no python3" status, so the test sees the
    // port clean-up without a new collector being launched.
    const HelperConfig config = TestSupport::configWithoutPython(dir);
    const QString port = QString::number(config.port);
    const QString collector = TestSupport::leftoverCollector(dir);
    QVERIFY(!collector.isEmpty());
    QStringList command;
    if (listener == u"collector")
        command = {python, collector, u"--serve"_s, port};
    else if (listener == u"collect.py without --serve")
        command = {python, collector, port};
    else if (listener == u"python server")
        command = {python, TestSupport::fixture(u"collector_listener.py"_s), port};
    else if (listener == u"socket activation")
        command = {u"/usr/bin/systemd-socket-activate"_s, u"-l"_s, u"127.0.0.1:"_s + port,
                   u"/bin/cat"_s};
    // setpriv runs the listener as nobody/nogroup with no supplementary groups, which gives the
    // "another uid" rows.
    if (otherUid)
        command = QStringList{u"/usr/bin/setpriv"_s, u"--reuid=nobody"_s, u"--regid=nogroup"_s,
                              u"--clear-groups"_s}
            + command;
    QProcess process;
    QVERIFY(TestSupport::startListening(process, command));
    // The clean-up can see it: lsof lists it as the port's holder.
    const std::optional<QByteArray> listed
        = Housekeeping::queryListeners(config.lsofCandidates, config.port, std::chrono::seconds(5));
    QVERIFY(listed);
    QCOMPARE(listed->trimmed(), QByteArray::number(process.processId()));

    // With no refusal, the clean-up runs in this process through HelperModel::start. Otherwise the
    // port cleaner program runs under the fixture and must print the same status line.
    if (refusal.isEmpty()) {
        HelperModel model(config);
        model.start();
        QCOMPARE(model.status(), u"no python3"_s);
    } else {
        QProcess cleaner;
        cleaner.start(python,
                      {TestSupport::fixture(u"without_pidfd.py"_s), refusal,
                       QStringLiteral(VANTLE_PORT_CLEANER), port, config.dataDir});
        QVERIFY(cleaner.waitForFinished(30000));
        QCOMPARE(cleaner.readAllStandardOutput(), "no python3\n"_ba);
    }

    // A process killed by a signal is reported by QProcess as CrashExit, with the signal number as
    // its exit code.
    if (signalled) {
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), SIGTERM);
    } else {
        // Still running after half a second counts as spared; it is then killed so it cannot
        // outlive the test.
        QVERIFY(!process.waitForFinished(500));
        process.kill();
        process.waitForFinished();
    }
}

// A listed pid may end and be taken by a new process of ours before it is signalled;
// the newcomer started after the listing and is left alone.
void TestHousekeeping::cleanupSparesProcessStartedAfterListing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString collector = TestSupport::leftoverCollector(dir);
    QVERIFY(!collector.isEmpty());
    // The listing time is taken in boot ticks before the newcomer exists, so the newcomer's start
    // time is later than listedAt.
    const quint64 listedAt = Housekeeping::ticksSinceBoot();
    // Past the tick the listing fell in, whatever the clock's resolution.
    QTest::qWait(100);
    QProcess newcomer;
    QVERIFY(TestSupport::startListening(
        newcomer, {python, collector, u"--serve"_s, QString::number(TestSupport::freePort())}));
    const auto pid = qint32(newcomer.processId());

    // The pid, command and uid all match a collector, yet the call returns false and sends
    // nothing, because the process started after the listing.
    QVERIFY(!Housekeeping::terminateLeftoverCollector(pid, listedAt));
    QVERIFY(!newcomer.waitForFinished(300));

    // With a fresh tick value the same pid now qualifies. This shows the first refusal came only
    // from the start time.
    QVERIFY(Housekeeping::terminateLeftoverCollector(pid, Housekeeping::ticksSinceBoot()));
    QVERIFY(newcomer.waitForFinished(10000));
    QCOMPARE(newcomer.exitStatus(), QProcess::CrashExit);
    QCOMPARE(newcomer.exitCode(), SIGTERM);
}

// A left-over collector's session may hold a process that runs under another uid (a
// set-uid program it ran): the session goes, that process is left alone.
void TestHousekeeping::cleanupSparesOtherUidInSession()
{
    if (geteuid() != 0)
        QSKIP("starting a process under another uid needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString collector = TestSupport::leftoverCollector(dir);
    QVERIFY(!collector.isEmpty());
    // The other uid's listener starts in the background; the shell then becomes the
    // collector, the session's leader. Each says "listening".
    QProcess session;
    // Merged channels put both children's "listening" lines into one stream, so a single readAll
    // sees them.
    session.setProcessChannelMode(QProcess::MergedChannels);
    // setsid starts sh as the leader of a new session. $0 to $4 are python, the listener fixture,
    // its port, the collector and the collector's port. The listener runs as nobody in the
    // background, and exec turns the shell into the collector while keeping the leader's pid.
    session.start(u"/usr/bin/setsid"_s,
                  {u"sh"_s, u"-c"_s,
                   u"/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups "
                   "\"$0\" \"$1\" \"$2\" & exec \"$0\" \"$3\" --serve \"$4\""_s,
                   python, TestSupport::fixture(u"collector_listener.py"_s),
                   QString::number(TestSupport::freePort()), collector,
                   QString::number(TestSupport::freePort())});
    QVERIFY(session.waitForStarted());
    const qint64 leader = session.processId();
    QByteArray output;
    // Output is collected until "listening" appears twice, once from each child; QTRY retries for
    // up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT((output += session.readAll()).count("listening"), 2, 10000);
    QList<qint64> others;
    for (const qint64 pid : ProcessCensus::sessionOf(leader)) {
        if (pid != leader)
            others.append(pid);
    }
    // After the leader is excluded, exactly one member is expected: the listener running under
    // nobody.
    QCOMPARE(others.size(), 1);
    // The guard SIGKILLs those members whenever the test returns, including after a failed check,
    // because the terminate call must leave them running.
    const auto endOthers = qScopeGuard([&others] {
        for (const qint64 pid : others)
            ::kill(pid_t(pid), SIGKILL);
    });

    // The current tick value is passed so that the leader's start time qualifies it.
    QVERIFY(Housekeeping::terminateLeftoverSession(qint32(leader), Housekeeping::ticksSinceBoot()));
    QVERIFY(session.waitForFinished(10000));
    QCOMPARE(session.exitCode(), SIGTERM);
    for (const qint64 pid : others)
        QVERIFY(ProcessCensus::isAlive(pid));
}

// The pause after the signals lets them take effect; it follows only an answer that
// could be used. The pause is made long here, so that the time a start takes shows
// plainly whether it was taken.
void TestHousekeeping::pauseOnlyAfterUsableAnswer_data()
{
    QTest::addColumn<QByteArray>("lsof"); // the body of a shell script
    QTest::addColumn<bool>("paused");

    // lsof exiting 1 with no output is a usable answer and is followed by the pause. A timeout, or
    // output that is not UTF-8, gives no usable answer and no pause.
    QTest::newRow("nothing listens") << "exit 1\n"_ba << true;
    QTest::newRow("lsof times out") << "exec sleep 30\n"_ba << false;
    QTest::newRow("not UTF-8") << "printf '\\377\\n'\n"_ba << false;
}

void TestHousekeeping::pauseOnlyAfterUsableAnswer()
{
    QFETCH(QByteArray, lsof);
    QFETCH(bool, paused);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = dir.filePath(u"lsof"_s);
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + lsof);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    HelperConfig config = TestSupport::configWithoutPython(dir);
    config.lsofCandidates = {script};
    // lsof is limited to 500 ms while the pause is 8 s. The timed-out row therefore finishes far
    // below 8 s, and the elapsed time alone shows whether the pause was taken.
    config.lsofTimeout = std::chrono::milliseconds(500);
    config.portPause = std::chrono::seconds(8);
    HelperModel model(config);

    QElapsedTimer clock;
    clock.start();
    model.start();
    const auto elapsed = std::chrono::milliseconds(clock.elapsed());
    QCOMPARE(model.status(), u"no python3"_s);
    // A paused start must take at least the whole pause; the elapsed milliseconds are printed if a
    // start that should not pause runs too long.
    if (paused)
        QVERIFY(elapsed >= config.portPause);
    else
        QVERIFY2(elapsed < config.portPause, qPrintable(u"%1 ms"_s.arg(elapsed.count())));
}

QTEST_GUILESS_MAIN(TestHousekeeping)
#include "tst_housekeeping.moc"
