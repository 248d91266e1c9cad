/*
 * Table-driven tests of two rule classes that need no event loop. RestartBackoff turns the length
 * of each collector run into the wait before the next start. NoticeRules turns a sequence of
 * checks, ends, stops, window changes and passing time into notices. Each row feeds all of its
 * inputs, in order, to one object and compares everything that object returned, so every row also
 * checks the state carried from one call to the next.
 */
#include "rules/NoticeRules.h"
#include "rules/RestartBackoff.h"

#include <QTest>

#include <chrono>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class TestSupervisionRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void backoff_data();
    void backoff();
    void notices_data();
    void notices();
};

// The rows fit this rule. A run of 60 s or more returns 1 s at once. A run under 10 s doubles the
// wait returned on the following call, up to 60 s. A run of 10 to 59 s leaves that wait as it is.
// Traced on "a run in between": 0→1, 0→2, 30→4, 0→4 because the 30 s run before it was not quick,
// 59→8 because the 0 before it was.
void TestSupervisionRules::backoff_data()
{
    QTest::addColumn<QList<int>>("runSeconds");
    QTest::addColumn<QList<int>>("waitSeconds");

    QTest::newRow("quick ends double the wait up to a minute")
        << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0} << QList<int>{1, 2, 4, 8, 16, 32, 60, 60, 60};
    QTest::newRow("a run of a minute starts over")
        << QList<int>{0, 0, 0, 0, 60, 0, 0} << QList<int>{1, 2, 4, 8, 1, 1, 2};
    QTest::newRow("a run of a minute after the longest wait")
        << QList<int>{0, 0, 0, 0, 0, 0, 0, 61} << QList<int>{1, 2, 4, 8, 16, 32, 60, 1};
    QTest::newRow("a run in between keeps the wait")
        << QList<int>{0, 0, 30, 0, 59} << QList<int>{1, 2, 4, 4, 8};
    QTest::newRow("ten seconds is no longer quick")
        << QList<int>{0, 9, 10, 0} << QList<int>{1, 2, 4, 4};
    QTest::newRow("a first run of a minute") << QList<int>{120, 0} << QList<int>{1, 1};
}

void TestSupervisionRules::backoff()
{
    QFETCH(QList<int>, runSeconds);
    QFETCH(QList<int>, waitSeconds);
    RestartBackoff backoff;
    QList<int> waits;
    // duration_cast truncates each wait to whole seconds before it is compared.
    for (const int run : std::as_const(runSeconds))
        waits << int(std::chrono::duration_cast<std::chrono::seconds>(
                         backoff.next(std::chrono::seconds(run)))
                         .count());
    QCOMPARE(waits, waitSeconds);
}

// Each step is one event: "up" and "down" a check while the collector runs, "idle" a
// check while none runs, "end" the collector ending by itself, "asked" its end after
// stop(), "stop" the user's Stop, "shown" and "hidden" the window, "+N" N seconds passing.
// The notices: "stopped", "down", "again".
void TestSupervisionRules::notices_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("notices");

    QTest::newRow("collector ends by itself") << u"up end idle idle"_s << u"stopped"_s;
    QTest::newRow("the user's own stop") << u"up stop asked idle"_s << u""_s;
    QTest::newRow("two failed checks after a good one") << u"up down down down"_s << u"down"_s;
    QTest::newRow("one failed check") << u"up down up down up"_s << u""_s;
    QTest::newRow("a collector coming up fails its first checks")
        << u"down down down up"_s << u""_s;
    QTest::newRow("feed back after a fall") << u"up down down up up"_s << u"down again"_s;
    QTest::newRow("collector back after it stopped") << u"up end idle up"_s << u"stopped again"_s;
    QTest::newRow("a restarted collector coming up")
        << u"up end down down up"_s << u"stopped again"_s;
    QTest::newRow("nothing while the window is shown")
        << u"shown up down down up end up"_s << u""_s;
    QTest::newRow("fell while shown, back while hidden")
        << u"shown up down down hidden up"_s << u""_s;
    QTest::newRow("fell while hidden, back while shown")
        << u"up down down shown up hidden down down up"_s << u"down"_s;
    QTest::newRow("one of a kind a minute")
        << u"up end up +30 end up +29 end up"_s << u"stopped again"_s;
    // Worked times: in the row above, the later ends come 30 and 59 s after the first, so no
    // second "stopped" appears. Here the end comes 60 s later, and the pair is told again.
    QTest::newRow("again after a minute")
        << u"up end up +60 end up"_s << u"stopped again stopped again"_s;
    QTest::newRow("each kind on its own") << u"up down down end up"_s << u"down stopped again"_s;
    QTest::newRow("a stop after a fall forgets it") << u"up end stop up"_s << u"stopped"_s;
    // Traced: the second down gives "down" and the up gives "again". One second later down, down
    // falls within the minute, so nothing is told, and the following up gives nothing because that
    // fall was never told.
    QTest::newRow("a fall kept back is not told back")
        << u"up down down up +1 down down up"_s << u"down again"_s;
}

void TestSupervisionRules::notices()
{
    QFETCH(QString, steps);
    QFETCH(QString, notices);

    NoticeRules rules;
    // now only moves forward on "+N" steps, so every other step happens at the same instant.
    NoticeRules::Time now = 1h;
    bool quiet = false;
    QStringList given;
    for (const QString &step : steps.split(u' ', Qt::SkipEmptyParts)) {
        std::optional<NoticeRules::Kind> kind;
        // Both "up" and "down" report a running collector, while "idle" passes false for both
        // flags. stopped() returns nothing, and shown or hidden only set quiet for later calls, so
        // these steps leave kind empty.
        if (step == u"up" || step == u"down")
            kind = rules.checkRead(step == u"up", true, quiet, now);
        else if (step == u"idle")
            kind = rules.checkRead(false, false, quiet, now);
        else if (step == u"end" || step == u"asked")
            kind = rules.collectorEnded(step == u"asked", quiet, now);
        else if (step == u"stop")
            rules.stopped();
        else if (step == u"shown" || step == u"hidden")
            quiet = step == u"shown";
        else if (step.startsWith(u'+'))
            now += std::chrono::seconds(step.mid(1).toInt());
        else
            QFAIL(qPrintable(u"unknown step "_s + step));
        // Steps that only change state, and calls that give no notice, add nothing to the list.
        if (!kind)
            continue;
        switch (*kind) {
        case NoticeRules::Kind::CollectorStopped:
            given << u"stopped"_s;
            break;
        case NoticeRules::Kind::FeedDown:
            given << u"down"_s;
            break;
        case NoticeRules::Kind::FeedUpAgain:
            given << u"again"_s;
            break;
        }
    }
    QCOMPARE(given.join(u' '), notices);
}

QTEST_APPLESS_MAIN(TestSupervisionRules)
#include "tst_supervisionrules.moc"
