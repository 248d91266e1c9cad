#include "HelperModel.h"
#include "ProcessCensus.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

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

// Its own executable, so that what /proc shows of this process belongs to these cycles
// alone and not to what earlier tests left to wind down.
class TestStartStop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void thousandCycles();
};

void TestStartStop::initTestCase()
{
    // A started collector is advertised; no daemon must hear of it from a test.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
}

// The stand-in collector from the source tree, started and stopped a thousand times.
// Each cycle waits for the collector's end ("stopped (15)") before the next start, so
// every cycle ends in the same state and whatever one cycle leaks adds up 999 times;
// overlapping collectors are covered elsewhere. Most cycles stop the stand-in while
// python is still starting (its start-up takes longer than lsof, the launch and the
// signal together); every 50th waits until it serves and has answered a health check.
// The first and the last cycle are of the same kind: a health check that found nothing
// listening leaves the network manager one unconnected socket, kept for the next check,
// which a check that reached the collector does not.
void TestStartStop::thousandCycles()
{
    constexpr int cycles = 1000;
    constexpr int servingEvery = 50;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = TestSupport::configIn(dir);
    config.interpreterCandidates = {u"/usr/bin/python3"_s};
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
            fdsAfterFirst = ProcessCensus::openDescriptors();
            threadsAfterFirst = ProcessCensus::threads();
            QCOMPARE(ProcessCensus::children().size(), 0);
        }
    }

    // Replies to the last cycles' health checks may still be on their way.
    QTRY_COMPARE(ProcessCensus::openDescriptors(), fdsAfterFirst);
    QTRY_COMPARE(ProcessCensus::threads(), threadsAfterFirst);
    QCOMPARE(ProcessCensus::zombieChildren(), 0);
    QCOMPARE(ProcessCensus::children().size(), 0);
    qInfo("%d cycles: %d descriptors, %d threads, no child", cycles, fdsAfterFirst,
          threadsAfterFirst);
}

QTEST_GUILESS_MAIN(TestStartStop)
#include "tst_startstop.moc"
