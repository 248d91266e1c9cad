#include "HelperModel.h"
#include "HelperView.h"
#include "TestSupport.h"
#include "ZipCode.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>

using namespace Qt::StringLiterals;

namespace {

const QString python = u"/usr/bin/python3"_s;

// Short enough that a failed check shows within a moment of the fault.
HelperConfig withQuickHealth(HelperConfig config)
{
    config.interpreterCandidates = {python};
    config.healthPeriod = std::chrono::milliseconds(50);
    config.healthTimeout = std::chrono::milliseconds(500);
    return config;
}

// A configuration in dir whose collector is tests/fixtures/collector_fault.py.
HelperConfig faultConfig(const QTemporaryDir &dir)
{
    HelperConfig config = withQuickHealth(TestSupport::configIn(dir));
    QDir().mkpath(config.resourceDir);
    QFile::copy(TestSupport::fixture(u"collector_fault.py"_s),
                config.resourceDir + u"/collect.py"_s);
    return config;
}

// Sets an environment variable for one scope; the collector inherits it.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name)
    {
        qputenv(name, value);
    }
    ~ScopedEnv() { qunsetenv(m_name); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
};

// ---- what the window shows ----

QString text(const HelperView &view, const QString &name)
{
    const QWidget *widget = view.findChild<QWidget *>(name);
    if (!widget)
        qFatal("no widget %s", qPrintable(name));
    if (auto *label = qobject_cast<const QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<const QPushButton *>(widget))
        return button->text();
    return widget->property("text").toString();
}

void click(const HelperView &view)
{
    QTest::mouseClick(view.findChild<QPushButton *>(u"startStopButton"_s), Qt::LeftButton);
}

// The window reads the published fields on the next turn of the event loop.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// ---- this process as /proc shows it ----

int entriesIn(const QString &folder)
{
    return int(
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

int openDescriptors()
{
    return entriesIn(u"/proc/self/fd"_s);
}

int threads()
{
    return entriesIn(u"/proc/self/task"_s);
}

struct Child
{
    qint64 pid;
    char state;
};

// The processes whose parent is this one, zombies included.
QList<Child> childProcesses()
{
    QList<Child> found;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(u"/proc/%1/stat"_s.arg(entry));
        if (!entry.front().isDigit() || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name in parentheses may hold spaces; the state and the parent follow it.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == QCoreApplication::applicationPid())
            found.append({entry.toLongLong(), fields.at(0).isEmpty() ? '?' : fields.at(0).at(0)});
    }
    return found;
}

int zombies()
{
    const QList<Child> all = childProcesses();
    return int(
        std::count_if(all.begin(), all.end(), [](const Child &c) { return c.state == 'Z'; }));
}

bool isAlive(qint64 pid)
{
    const QList<Child> all = childProcesses();
    return std::any_of(all.begin(), all.end(),
                       [pid](const Child &c) { return c.pid == pid && c.state != 'Z'; });
}

// Returns once the model's status reads wanted, or after timeout without it. Unlike
// QTRY_COMPARE, which looks again only every 50 ms, this looks at every change of the
// model (the status is stored by the time the spy's wait returns): a thousand cycles
// would otherwise spend most of their time asleep.
void waitForStatus(HelperModel &model, const QString &wanted, std::chrono::milliseconds timeout)
{
    QSignalSpy changes(&model, &HelperModel::aboutToChange);
    QDeadlineTimer deadline(timeout);
    while (model.status() != wanted && !deadline.hasExpired())
        changes.wait(int(std::max<qint64>(1, deadline.remainingTime())));
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void collectorFault_data();
    void collectorFault();
    void collectorIgnoresSigterm();
    void thousandStartStopCycles();
    void zipFileSurvivesSigkill();
};

void TestFaults::initTestCase()
{
    // A started collector is advertised; no daemon must hear of it from a test.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
    QVERIFY(QFileInfo(python).isExecutable());
}

// ---- the fault matrix ----

constexpr int floodMiB = 8;

void TestFaults::collectorFault_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<QString>("status"); // as the window shows it; %1 stands for the port
    QTest::addColumn<QString>("output"); // of one launch; what the log keeps ends it

    const QString before = u"before the fault\n"_s;
    // Only the end of the flood, more than the log keeps, matters.
    const QString flood = before + u"flood 0123456789\n"_s.repeated(200) + u"after the flood\n"_s;

    QTest::newRow("exits at once") << "exit"_ba << true << u"STOPPED (7)"_s << before;
    QTest::newRow("crashes with SIGSEGV") << "segv"_ba << true << u"STOPPED (11)"_s << before;
    QTest::newRow("floods output") << "flood"_ba << true << u"STOPPED (0)"_s << flood;
    QTest::newRow("writes invalid UTF-8")
        << "invalid"_ba << false << u"SERVING :%1"_s
        << before + u"bad \ufffd\ufffd here \ufffd(\ncut \ufffd\n\U0001F600 after\n"_s;
    QTest::newRow("never opens the port") << "noport"_ba << false << u"SERVING :%1"_s << before;
}

// The window comes on screen and starts the collector, which then misbehaves. The
// window shows the outcome, the output written before the fault is in the log, a failed
// health check shows DOWN, the event loop turns on, and the button still works.
void TestFaults::collectorFault()
{
    QFETCH(QByteArray, fault);
    QFETCH(bool, ends);
    QFETCH(QString, status);
    QFETCH(QString, output);
    // The log keeps the last 2000 characters (all of them ASCII or whole in this table),
    // and a new launch appends to it.
    const QString log = output.right(2000);
    const QString logAfterRestart = (output + output).right(2000);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = faultConfig(dir);
    status.replace(u"%1"_s, QString::number(config.port));
    const ScopedEnv faultEnv("VANTLE_TEST_FAULT", fault);
    const ScopedEnv floodEnv("VANTLE_TEST_FLOOD_MIB", QByteArray::number(floodMiB));

    HelperModel model(config);
    // A failed check must not leave the collector behind: the model never ends it itself.
    const auto stopAtEnd = qScopeGuard([&model] {
        if (model.running())
            model.stop();
    });
    HelperView view(model);
    QTimer ticker;
    ticker.start(5);

    view.show();
    QVERIFY(model.running());
    // Only a health check can bring this back to "down".
    model.setHealth(u"up"_s);

    QTRY_COMPARE_WITH_TIMEOUT(text(view, u"statusValue"_s), status, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(text(view, u"logText"_s), log, 10000);
    QTRY_COMPARE(text(view, u"feedValue"_s), u"DOWN"_s);
    QCOMPARE(text(view, u"startStopButton"_s), ends ? u"Start"_s : u"Stop"_s);
    QCOMPARE(text(view, u"badge"_s), ends ? u"OFF"_s : u"ON AIR"_s);
    QCOMPARE(model.running(), !ends);
    QVERIFY(QSignalSpy(&ticker, &QTimer::timeout).wait(1000));

    click(view);
    if (ends) {
        // Nothing of the fault sticks: the same collector starts again and ends again.
        QVERIFY(model.running());
        QCOMPARE(model.status(), u"serving :%1"_s.arg(config.port));
        QTRY_COMPARE_WITH_TIMEOUT(model.status(), status.toLower(), 30000);
        settle();
        QCOMPARE(text(view, u"statusValue"_s), status);
        QCOMPARE(text(view, u"logText"_s), logAfterRestart);
    } else {
        QCOMPARE(model.running(), false);
        settle();
        QCOMPARE(text(view, u"statusValue"_s), u"STOPPED"_s);
        QCOMPARE(text(view, u"feedValue"_s), u"DOWN"_s);
        QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (15)"_s, 10000);
        settle();
        QCOMPARE(text(view, u"statusValue"_s), u"STOPPED (15)"_s);
    }
    QCOMPARE(text(view, u"startStopButton"_s), u"Start"_s);
    QCOMPARE(text(view, u"badge"_s), u"OFF"_s);
    // Every collector is reaped once its end is reported.
    QCOMPARE(childProcesses().size(), 0);
}

// Stop sends SIGTERM once and does not wait: the window shows the collector stopped at
// once although it lives on, and the helper goes on working.
void TestFaults::collectorIgnoresSigterm()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const ScopedEnv faultEnv("VANTLE_TEST_FAULT", "ignoreterm");
    HelperModel model(faultConfig(dir));
    HelperView view(model);
    view.show();
    QVERIFY(model.running());
    QTRY_COMPARE_WITH_TIMEOUT(text(view, u"logText"_s), u"before the fault\n"_s, 10000);

    const QList<Child> launched = childProcesses();
    QCOMPARE(launched.size(), 1);
    const qint64 pid = launched.front().pid;
    // Nothing else ends this collector: the test must.
    auto killAtEnd = qScopeGuard([pid] { ::kill(pid_t(pid), SIGKILL); });

    click(view);
    QVERIFY(isAlive(pid));
    settle();
    QCOMPARE(text(view, u"statusValue"_s), u"STOPPED"_s);
    QCOMPARE(text(view, u"feedValue"_s), u"DOWN"_s);
    QCOMPARE(text(view, u"startStopButton"_s), u"Start"_s);
    QCOMPARE(text(view, u"badge"_s), u"OFF"_s);

    // The SIGTERM arrived and was ignored; what the collector says after stop() still
    // reaches the log, while the window goes on turning.
    QTRY_COMPARE_WITH_TIMEOUT(text(view, u"logText"_s), u"before the fault\nSIGTERM ignored\n"_s,
                              10000);
    QTimer ticker;
    ticker.start(5);
    QVERIFY(QSignalSpy(&ticker, &QTimer::timeout).wait(1000));
    QVERIFY(isAlive(pid));
    QCOMPARE(model.status(), u"stopped"_s);

    killAtEnd.dismiss();
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    // The end of the last stopped collector is reported as it happened, and it is reaped.
    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (9)"_s, 10000);
    QCOMPARE(model.running(), false);
    QCOMPARE(childProcesses().size(), 0);
}

// ---- start and stop, over and over ----

// The stand-in collector from the source tree, started and stopped a thousand times.
// Each cycle waits for the collector's end ("stopped (15)") before the next start, so
// every cycle ends in the same state and whatever one cycle leaks adds up 999 times;
// overlapping collectors are covered elsewhere. Most cycles stop the stand-in while
// python is still starting (its start-up takes longer than lsof, the launch and the
// signal together); every 50th waits until it serves and has answered a health check.
// The first and the last cycle are of the same kind: a health check that found nothing
// listening leaves the network manager one unconnected socket, kept for the next check,
// which a check that reached the collector does not.
void TestFaults::thousandStartStopCycles()
{
    constexpr int cycles = 1000;
    constexpr int servingEvery = 50;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = withQuickHealth(TestSupport::configIn(dir));
    config.sourceRoot = QStringLiteral(VANTLE_PROJECT_ROOT);
    config.portPause = std::chrono::milliseconds(2);
    config.healthPeriod = std::chrono::milliseconds(100);
    config.healthTimeout = std::chrono::milliseconds(1000);
    HelperModel model(config);
    const auto stopAtEnd = qScopeGuard([&model] {
        if (model.running())
            model.stop();
    });

    const QString stopped = u"stopped (15)"_s;
    int fdsAfterFirst = 0;
    int threadsAfterFirst = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const bool serving = cycle % servingEvery == servingEvery / 2;
        if (serving)
            model.setLog(QString());
        model.start();
        QVERIFY2(model.running(), qPrintable(model.status()));
        if (serving) {
            QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"up"_s, 20000);
            QVERIFY2(model.log().contains(u"collector serving on 0.0.0.0:%1"_s.arg(config.port)),
                     qPrintable(model.log()));
        }
        model.stop();
        waitForStatus(model, stopped, std::chrono::seconds(20));
        QVERIFY2(model.status() == stopped,
                 qPrintable(u"cycle %1: %2"_s.arg(cycle).arg(model.status())));
        if (cycle == 0) {
            // Let the first health check's reply come back: nothing is in flight.
            QTest::qWait(500);
            fdsAfterFirst = openDescriptors();
            threadsAfterFirst = threads();
            QCOMPARE(childProcesses().size(), 0);
        }
    }

    // Replies to the last cycles' health checks may still be on their way.
    QTRY_COMPARE(openDescriptors(), fdsAfterFirst);
    QTRY_COMPARE(threads(), threadsAfterFirst);
    QCOMPARE(zombies(), 0);
    QCOMPARE(childProcesses().size(), 0);
    qInfo("%d cycles: %d descriptors, %d threads, no child", cycles, fdsAfterFirst,
          threadsAfterFirst);
}

// ---- the weather file ----

void TestFaults::zipFileSurvivesSigkill()
{
    QTemporaryDir dir;
    const QString weather = dir.filePath(u"weather.json"_s);
    auto *random = QRandomGenerator::global();
    int killedMidStream = 0;
    for (int round = 0; round < 20; ++round) {
        QProcess saver;
        saver.start(QStringLiteral(VANTLE_ZIP_SAVER), {dir.path(), u"1000"_s});
        QVERIFY(saver.waitForReadyRead(10000));
        QTest::qWait(int(random->bounded(1, 30)));
        // processId() is 0 once the saver has ended, and kill(0) would hit the whole group.
        if (const qint64 pid = saver.processId(); pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        // A saver whose end was noticed during the wait above is finished already, and
        // waitForFinished() would report false for it.
        if (saver.state() != QProcess::NotRunning)
            QVERIFY(saver.waitForFinished(10000));
        // One that ended by itself just before the signal counts as not killed.
        if (saver.exitStatus() == QProcess::CrashExit)
            ++killedMidStream;
        else
            QCOMPARE(saver.exitCode(), 0);

        QFile file(weather);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, bytes.constData());
        const QString code = document.object().value(u"zip"_s).toString();
        QCOMPARE(document.object().keys(), QStringList{u"zip"_s});
        QCOMPARE(ZipCode::normalized(code), code);
        QVERIFY(!code.isEmpty());
    }
    QVERIFY2(killedMidStream > 0, "no round killed the saver while it was saving");
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
