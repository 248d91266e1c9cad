#include "ProcessCensus.h"
#include "TestSupport.h"
#include "model/HelperModel.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <malloc.h>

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
// A leaked process object holds no descriptor once its collector has ended, so the heap
// in use is watched as well.
void TestStartStop::thousandCycles()
{
    constexpr int cycles = 1000;
    constexpr int servingEvery = 50;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = TestSupport::configWithPython(dir);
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
    size_t heapAfterFirst = 0;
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
            // Each start publishes, and the system bus is reached on a thread of the global
            // pool. Such a thread stays for the pool's expiry time after its task, holding an
            // event dispatcher's descriptor, and the pool may start a second one for a task
            // that comes as the first is finishing. Neither is left behind by a cycle, so both
            // counts are taken once the tasks are done and the pool has let its threads go.
            QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
            // A thread it let go has finished its work but may still be leaving the process.
            QTRY_COMPARE(ProcessCensus::threadNames().count(u"Thread (pooled)"_s), 0);
            fdsAfterFirst = ProcessCensus::openDescriptors().others;
            threadsAfterFirst = ProcessCensus::threads();
            heapAfterFirst = ::mallinfo2().uordblks;
            QCOMPARE(ProcessCensus::children().size(), 0);
        }
    }

    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
    // Replies to the last cycles' health checks may still be on their way.
    QTRY_COMPARE(ProcessCensus::openDescriptors().others, fdsAfterFirst);
    // Sockets vary with timing, within a bound: checks that overlap (a reply still on its
    // way when the next cycle checks) each hold a connection until their reply is in.
    const int sockets = ProcessCensus::openDescriptors().sockets;
    QVERIFY2(sockets <= 6, qPrintable(u"%1 sockets"_s.arg(sockets)));
    QTRY_COMPARE(ProcessCensus::threads(), threadsAfterFirst);
    QCOMPARE(ProcessCensus::zombieChildren(), 0);
    QCOMPARE(ProcessCensus::children().size(), 0);
#if VANTLE_ASAN
    Q_UNUSED(heapAfterFirst);
    qInfo("heap not measured: the sanitizer's allocator keeps its own books");
#else
    // A process object that outlives its collector holds no descriptor, only memory:
    // some 18 KB a cycle. Caches filled in the first cycles stay well below this bound.
    const size_t heapAtEnd = ::mallinfo2().uordblks;
    qInfo("heap in use after the first cycle %zu bytes, at the end %zu", heapAfterFirst, heapAtEnd);
    QVERIFY(heapAtEnd < heapAfterFirst + 1024 * 1024);
#endif
    qInfo("%d cycles: %d descriptors besides %d sockets, %d threads, no child", cycles,
          fdsAfterFirst, sockets, threadsAfterFirst);
}

QTEST_GUILESS_MAIN(TestStartStop)
#include "tst_startstop.moc"
