#include "ProcessCensus.h"
#include "TestSupport.h"
#include "ViewSupport.h"
#include "model/HelperModel.h"
#include "model/WeatherFile.h"
#include "rules/ZipCode.h"
#include "window/HelperView.h"

#include <QApplication>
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

#include <csignal>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using TestSupport::clickStartStop;
using TestSupport::shownText;
using TestSupport::waitForRefresh;

namespace {

const QString python = u"/usr/bin/python3"_s;

// Short enough that a failed check shows within a moment of the fault.
HelperConfig withQuickHealth(HelperConfig config)
{
    config.healthPeriod = std::chrono::milliseconds(50);
    config.healthTimeout = std::chrono::milliseconds(500);
    return config;
}

// A configuration in dir whose collector is tests/fixtures/collector_fault.py.
HelperConfig faultConfig(const QTemporaryDir &dir)
{
    return withQuickHealth(TestSupport::configWithCollector(dir, u"collector_fault.py"_s));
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
    void zipFileSurvivesSigkill();
    void oddWeatherFile_data();
    void oddWeatherFile();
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
    const TestSupport::ScopedEnv faultEnv("VANTLE_TEST_FAULT", fault);
    const TestSupport::ScopedEnv floodEnv("VANTLE_TEST_FLOOD_MIB", QByteArray::number(floodMiB));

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
    QTRY_VERIFY(model.running());
    // Only a health check can bring this back to "down".
    model.setHealth(u"up"_s);

    QTRY_COMPARE_WITH_TIMEOUT(shownText(view, u"statusValue"_s), status, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(view, u"logText"_s), log, 10000);
    QTRY_COMPARE(shownText(view, u"feedValue"_s), u"DOWN"_s);
    QCOMPARE(shownText(view, u"startStopButton"_s), ends ? u"Start"_s : u"Stop"_s);
    QCOMPARE(shownText(view, u"badge"_s), ends ? u"OFF"_s : u"ON AIR"_s);
    QCOMPARE(model.running(), !ends);
    QVERIFY(QSignalSpy(&ticker, &QTimer::timeout).wait(1000));

    clickStartStop(view);
    if (ends) {
        // Nothing of the fault sticks: the same collector starts again and ends again.
        QVERIFY(model.running());
        QCOMPARE(model.status(), u"serving :%1"_s.arg(config.port));
        QTRY_COMPARE_WITH_TIMEOUT(model.status(), status.toLower(), 30000);
        QVERIFY(waitForRefresh(view));
        QCOMPARE(shownText(view, u"statusValue"_s), status);
        QCOMPARE(shownText(view, u"logText"_s), logAfterRestart);
    } else {
        QCOMPARE(model.running(), false);
        QVERIFY(waitForRefresh(view));
        // The collector may end within those turns of the event loop, and its end report
        // then already stands.
        const QStringList stopped{u"STOPPED"_s, u"STOPPED (15)"_s};
        QVERIFY2(stopped.contains(shownText(view, u"statusValue"_s)),
                 qPrintable(shownText(view, u"statusValue"_s)));
        QCOMPARE(shownText(view, u"feedValue"_s), u"DOWN"_s);
        QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (15)"_s, 10000);
        QVERIFY(waitForRefresh(view));
        QCOMPARE(shownText(view, u"statusValue"_s), u"STOPPED (15)"_s);
    }
    QCOMPARE(shownText(view, u"startStopButton"_s), u"Start"_s);
    QCOMPARE(shownText(view, u"badge"_s), u"OFF"_s);
    // Every collector is reaped once its end is reported.
    QCOMPARE(ProcessCensus::children().size(), 0);
}

// Stop sends SIGTERM once and does not wait: the window shows the collector stopped at
// once although it lives on, and the helper goes on working.
void TestFaults::collectorIgnoresSigterm()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TestSupport::ScopedEnv faultEnv("VANTLE_TEST_FAULT", "ignoreterm");
    HelperModel model(faultConfig(dir));
    HelperView view(model);
    view.show();
    QTRY_VERIFY(model.running());
    QTRY_COMPARE_WITH_TIMEOUT(shownText(view, u"logText"_s), u"before the fault\n"_s, 10000);

    const QList<ProcessCensus::Child> launched = ProcessCensus::children();
    QCOMPARE(launched.size(), 1);
    const qint64 pid = launched.front().pid;
    // Nothing else ends this collector: the test must.
    auto killAtEnd = qScopeGuard([pid] { ::kill(pid_t(pid), SIGKILL); });

    clickStartStop(view);
    QVERIFY(ProcessCensus::isRunningChild(pid));
    QVERIFY(waitForRefresh(view));
    QCOMPARE(shownText(view, u"statusValue"_s), u"STOPPED"_s);
    QCOMPARE(shownText(view, u"feedValue"_s), u"DOWN"_s);
    QCOMPARE(shownText(view, u"startStopButton"_s), u"Start"_s);
    QCOMPARE(shownText(view, u"badge"_s), u"OFF"_s);

    // The SIGTERM arrived and was ignored; what the collector says after stop() still
    // reaches the log, while the window goes on turning.
    QTRY_COMPARE_WITH_TIMEOUT(shownText(view, u"logText"_s),
                              u"before the fault\nSIGTERM ignored\n"_s, 10000);
    QTimer ticker;
    ticker.start(5);
    QVERIFY(QSignalSpy(&ticker, &QTimer::timeout).wait(1000));
    QVERIFY(ProcessCensus::isRunningChild(pid));
    QCOMPARE(model.status(), u"stopped"_s);

    killAtEnd.dismiss();
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    // The end of the last stopped collector is reported as it happened, and it is reaped.
    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (9)"_s, 10000);
    QCOMPARE(model.running(), false);
    QCOMPARE(ProcessCensus::children().size(), 0);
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

    // What killed saves left behind is gone once the helper has started again.
    const auto files
        = [&dir] { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); };
    qInfo("files after the last round: %lld", qlonglong(files().size()));
    HelperConfig config;
    config.dataDir = dir.path();
    config.hostName = u"faults"_s;
    HelperModel model(config);
    QCOMPARE(files(), QStringList{u"weather.json"_s});
}

// weather.json is something no save made. The program reads it at start without
// blocking or filling its memory, and its first save replaces it with a file.
void TestFaults::oddWeatherFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << u"fifo"_s;
    QTest::newRow("link to /dev/zero") << u"zero"_s;
}

void TestFaults::oddWeatherFile()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    const QString weather = dir.filePath(u"weather.json"_s);
    if (kind == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(weather).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(u"/dev/zero"_s, weather));

    QProcess saver;
    saver.start(QStringLiteral(VANTLE_ZIP_SAVER), {dir.path(), u"1"_s});
    const bool finished = saver.waitForFinished(10000);
    if (!finished) {
        saver.kill();
        saver.waitForFinished();
    }
    QVERIFY2(finished, "the saver did not finish");
    QCOMPARE(saver.exitStatus(), QProcess::NormalExit);
    QCOMPARE(saver.exitCode(), 0);

    const QFileInfo info(weather);
    QVERIFY(info.isFile() && !info.isSymLink());
    QCOMPARE(WeatherFile::read(weather), u"0"_s);
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
