/*
 * Runs Qt Test cases against the supervision code. They check that SupervisionOptions writes its
 * two settings to a file as soon as they change, that CollectorRestarter starts a HelperModel's
 * collector again after doubling waits, and that no restart follows a stop or a switch-off. init
 * gives each test function its own temporary home, so settings written by one test never reach the
 * next. The collector tests start processes from the named scripts through TestSupport and follow
 * them with signals and QTRY timeouts, so they take several seconds.
 */
#include "TestSupport.h"
#include "desktop/CollectorRestarter.h"
#include "desktop/SupervisionOptions.h"
#include "model/CollectorProcess.h"
#include "model/HelperModel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

class TestSupervision : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void optionsAreRemembered();
    void restartsAfterGrowingWaits();
    void nothingRestarts_data();
    void nothingRestarts();

private:
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestSupervision::init()
{
    // Qt Test calls init before every test function; replacing the pointer deletes the previous
    // QTemporaryDir, which removes its directory.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // HOME and XDG_CONFIG_HOME are set before any options object exists, because defaultFile is
    // expected to resolve under this directory's config folder.
    qputenv("HOME", QFile::encodeName(m_home->path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->filePath(u"config"_s)));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
}

void TestSupervision::optionsAreRemembered()
{
    const QString file = m_home->filePath(u"config/vantle-helper/settings.ini"_s);
    QCOMPARE(SupervisionOptions::defaultFile(), file);
    {
        SupervisionOptions options;
        QVERIFY(options.notifyWhenFeedStops());
        QVERIFY(!options.restartCollector());
        QSignalSpy notify(&options, &SupervisionOptions::notifyWhenFeedStopsChanged);
        QSignalSpy restart(&options, &SupervisionOptions::restartCollectorChanged);
        options.setNotifyWhenFeedStops(false);
        options.setRestartCollector(true);
        // The second identical call must not emit again, so each spy expects exactly one signal.
        options.setRestartCollector(true);
        QCOMPARE(notify.count(), 1);
        QCOMPARE(restart.count(), 1);
        // On the disk before the options go: a helper ended by a signal keeps them too.
        QVERIFY(QFile::exists(file));
        // This object is created while the first one still lives, so its values can only have come
        // from the file.
        SupervisionOptions nextRun;
        QVERIFY(!nextRun.notifyWhenFeedStops());
        QVERIFY(nextRun.restartCollector());
    }
    SupervisionOptions back;
    back.setNotifyWhenFeedStops(true);
    back.setRestartCollector(false);
    SupervisionOptions nextRun;
    QVERIFY(nextRun.notifyWhenFeedStops());
    QVERIFY(!nextRun.restartCollector());
}

// A collector that gives up at once is started again after 1, 2 and 4 s, no sooner, with
// the usual texts meanwhile.
void TestSupervision::restartsAfterGrowingWaits()
{
    QTemporaryDir dir;
    HelperModel model(TestSupport::configWithCollector(dir, u"collector_exit3.py"_s));
    CollectorRestarter restarter(model);
    // The guard stops the model on every way out of the test, including a failed check that
    // returns early.
    const auto stop = qScopeGuard([&model] { model.stop(); });
    restarter.setEnabled(true);

    QElapsedTimer clock;
    QList<qint64> ends;
    QStringList statuses;
    connect(&model.collector(), &CollectorProcess::ended, this,
            [&ends, &clock] { ends << clock.elapsed(); });
    // A status is recorded only when it differs from the last one recorded. On an empty list
    // value(-1) gives an empty string, so the first non-empty status is always kept.
    connect(&model, &HelperModel::changed, this, [&statuses, &model] {
        if (statuses.value(statuses.size() - 1) != model.status())
            statuses << model.status();
    });
    clock.start();
    model.start();

    QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 1, 10000);
    QVERIFY(restarter.isWaiting());
    QCOMPARE(model.status(), u"stopped (3)"_s);
    QTRY_VERIFY_WITH_TIMEOUT(ends.size() >= 4, 30000);
    // Worked bounds: restart 1 must come at least 1000 ms after the first end, restart 2 at least
    // 2000 ms after restart 1, and restart 3 at least 4000 ms after restart 2.
    for (int i = 1; i < 4; ++i)
        QVERIFY2(ends[i] - ends[i - 1] >= (1000 << (i - 1)),
                 qPrintable(u"restart %1 came %2 ms after the end before it"_s.arg(i).arg(
                     ends[i] - ends[i - 1])));
    const QString serving = u"serving :%1"_s.arg(model.portNumber());
    const QStringList run{serving, u"stopped (3)"_s};
    // The first eight distinct statuses are the first run and three restarts, each serving on the
    // model's port and then stopped.
    QCOMPARE(statuses.mid(0, 8), run + run + run + run);
    model.stop();
    QVERIFY(!restarter.isWaiting());
}

void TestSupervision::nothingRestarts_data()
{
    QTest::addColumn<QString>("collector");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("then");

    QTest::newRow("stop while it serves") << u"collector_idle.py"_s << true << u"stop"_s;
    QTest::newRow("stop during the wait") << u"collector_exit3.py"_s << true << u"stop"_s;
    QTest::newRow("turned off during the wait") << u"collector_exit3.py"_s << true << u"off"_s;
    QTest::newRow("turned off") << u"collector_exit3.py"_s << false << QString();
}

void TestSupervision::nothingRestarts()
{
    QFETCH(QString, collector);
    QFETCH(bool, enabled);
    QFETCH(QString, then);

    QTemporaryDir dir;
    HelperModel model(TestSupport::configWithCollector(dir, collector));
    // The model leaves its collector serving when it goes.
    const auto stop = qScopeGuard([&model] { model.stop(); });
    CollectorRestarter restarter(model);
    restarter.setEnabled(enabled);
    QSignalSpy ended(&model.collector(), &CollectorProcess::ended);
    model.start();
    QVERIFY(model.running());
    const qint64 pid = model.collector().pid();
    // The idle collector is stopped while it serves; the other ends by itself first.
    if (collector == u"collector_exit3.py")
        QVERIFY(ended.wait(10000));
    if (then == u"stop")
        model.stop();
    else if (then == u"off")
        restarter.setEnabled(false);
    // Exactly one end is expected. For the exit3 rows it is the end already awaited above, and
    // neither the stop nor the switch-off may bring another.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);

    // Well past the first wait of 1 s.
    QTest::qWait(2500);
    QCOMPARE(ended.count(), 1);
    // An unchanged pid and a model that is not running show that no restart happened during the
    // 2.5 s.
    QCOMPARE(model.collector().pid(), pid);
    QVERIFY(!model.running());
    QVERIFY(!restarter.isWaiting());
}

QTEST_GUILESS_MAIN(TestSupervision)
#include "tst_supervision.moc"
