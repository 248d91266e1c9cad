/*
 * Tests how HealthReport::read turns an optional reply body and an optional HTTP status into a
 * Reading, and how HelperModel applies a Reading that its HealthPoller emits. A Reading has an up
 * flag, an optional feed item count and an optional usage line. reading_data lists bodies and
 * statuses with their expected results, and reading turns the table's sentinels into empty
 * optionals before it calls read. modelWritesInOrder records a Snapshot on every aboutToChange and
 * one more at the end, so a single list shows both the order of the field writes and the final
 * state. failedCheckKeepsLastReport checks that a failed check changes only the health.
 */
#include "TestSupport.h"
#include "model/HealthPoller.h"
#include "model/HelperModel.h"
#include "rules/HealthReport.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The usage line a freshly built HelperModel holds before any report has arrived; snapshots taken
// before a usage write compare against it.
const QString initialUsage = u"GROK UNKNOWN  CLAUDE UNKNOWN  CHATGPT UNKNOWN"_s;

// The three model fields an observer can read at one moment; the defaulted equality lets QCOMPARE
// compare whole lists of snapshots.
struct Snapshot
{
    QString health;
    QString status;
    QString usageLine;

    friend bool operator==(const Snapshot &, const Snapshot &) = default;
};

// An overload QTest can find for Snapshot, so a failing comparison prints each element as (health
// | status | usageLine).
char *toString(const Snapshot &snapshot)
{
    return QTest::toString(u"(%1 | %2 | %3)"_s.arg(snapshot.health, snapshot.status,
                                                     snapshot.usageLine));
}

} // namespace

class TestHealthReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reading_data();
    void reading();
    void modelWritesInOrder_data();
    void modelWritesInOrder();
    void failedCheckKeepsLastReport();
};

// A status of 0 stands for "no HTTP status", a null body for "no body".
void TestHealthReport::reading_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QVariant>("feedItems");
    QTest::addColumn<QVariant>("usageLine");

    // An invalid QVariant in the feedItems or usageLine column means the matching optional must be
    // empty.
    const QVariant none;
    // Sets both fields, so the rows below that reuse it show that a bad status alone discards the
    // whole reply.
    const QByteArray full = R"({"feed_items": 12, "usage": [{"id": "grok", "remaining": "82%"}]})";

    QTest::newRow("accepted") << full << 200 << true << QVariant(12) << QVariant(u"GROK 82%"_s);
    // Only exactly 200 counts as up; other success codes, redirects, errors and a missing status
    // all give down with no fields.
    QTest::newRow("201") << full << 201 << false << none << none;
    QTest::newRow("204") << full << 204 << false << none << none;
    QTest::newRow("302") << full << 302 << false << none << none;
    QTest::newRow("500") << full << 500 << false << none << none;
    QTest::newRow("no status") << full << 0 << false << none << none;
    // With status 200, any body that is not one complete JSON object gives down: no body, an empty
    // one, an array, a scalar, a cut-off object or bytes that are not UTF-8.
    QTest::newRow("no body") << QByteArray() << 200 << false << none << none;
    QTest::newRow("empty body") << ""_ba << 200 << false << none << none;
    QTest::newRow("array") << R"([{"feed_items": 12}])"_ba << 200 << false << none << none;
    QTest::newRow("plain text") << "ok"_ba << 200 << false << none << none;
    QTest::newRow("bare number") << "12"_ba << 200 << false << none << none;
    QTest::newRow("truncated") << full.left(full.size() - 1) << 200 << false << none << none;
    QTest::newRow("invalid utf-8")
        << "{\"feed_items\": 1, \"x\": \"\xff\xfe\"}"_ba << 200 << false << none << none;
    // An empty object is enough to be up; the two fields are read separately and may both be
    // absent.
    QTest::newRow("{}") << "{}"_ba << 200 << true << none << none;

    // feed_items must be a JSON number with an exact integer value; a string or 12.5 leaves it
    // absent while the reply still counts as up.
    QTest::newRow("feed_items string")
        << R"({"feed_items": "12"})"_ba << 200 << true << none << none;
    QTest::newRow("feed_items 12.5") << R"({"feed_items": 12.5})"_ba << 200 << true << none << none;
    QTest::newRow("feed_items 0") << R"({"feed_items": 0})"_ba << 200 << true << QVariant(0)
                                  << none;
    // Integral doubles are accepted, so -0.0 gives 0 and 1e3 gives 1000.
    QTest::newRow("feed_items -0.0")
        << R"({"feed_items": -0.0})"_ba << 200 << true << QVariant(0) << none;
    QTest::newRow("feed_items 12.0")
        << R"({"feed_items": 12.0})"_ba << 200 << true << QVariant(12) << none;
    QTest::newRow("feed_items 1e3")
        << R"({"feed_items": 1e3})"_ba << 200 << true << QVariant(1000) << none;
    QTest::newRow("feed_items -3")
        << R"({"feed_items": -3})"_ba << 200 << true << QVariant(-3) << none;
    QTest::newRow("feed_items int64 max")
        << R"({"feed_items": 9223372036854775807})"_ba << 200 << true
        << QVariant(Q_INT64_C(9223372036854775807)) << none;
    QTest::newRow("feed_items int64 min")
        << R"({"feed_items": -9223372036854775808})"_ba << 200 << true
        << QVariant(std::numeric_limits<qint64>::min()) << none;
    // One past the int64 maximum, or far out of range, leaves the count absent instead of wrapping
    // or clamping.
    QTest::newRow("feed_items 2^63")
        << R"({"feed_items": 9223372036854775808})"_ba << 200 << true << none << none;
    QTest::newRow("feed_items 1e300")
        << R"({"feed_items": 1e300})"_ba << 200 << true << none << none;
    QTest::newRow("feed_items -1e300")
        << R"({"feed_items": -1e300})"_ba << 200 << true << none << none;
    // Booleans and null are not numbers and are rejected.
    QTest::newRow("feed_items true") << R"({"feed_items": true})"_ba << 200 << true << none << none;
    QTest::newRow("feed_items null") << R"({"feed_items": null})"_ba << 200 << true << none << none;

    // usage must be a non-empty array whose every element is an object; an empty array, a bare
    // object or a stray string or null element drops the whole line.
    QTest::newRow("empty usage") << R"({"usage": []})"_ba << 200 << true << none << none;
    QTest::newRow("usage object") << R"({"usage": {"id": "grok", "remaining": "1"}})"_ba << 200
                                  << true << none << none;
    QTest::newRow("usage object + string")
        << R"({"usage": [{"id": "grok", "remaining": "82%"}, "claude"]})"_ba << 200 << true << none
        << none;
    QTest::newRow("usage object + null")
        << R"({"usage": [{"id": "grok", "remaining": "82%"}, null]})"_ba << 200 << true << none
        << none;
    // An object entry whose remaining is not a string is skipped while the others still count, so
    // only the second entry shows here.
    QTest::newRow("remaining 40")
        << R"({"usage": [{"id": "grok", "remaining": 40}, {"id": "claude", "remaining": "64%"}]})"_ba
        << 200 << true << none << QVariant(u"CLAUDE 64%"_s);
    // If no entry has both a string id and a string remaining, there is no line at all.
    QTest::newRow("only invalid entries")
        << R"({"usage": [{"id": "grok"}, {"remaining": "1"}, {"id": 7, "remaining": "1"}]})"_ba
        << 200 << true << none << none;
    // Each entry renders as the upper-cased id, one space and remaining unchanged, and entries are
    // joined by three spaces.
    QTest::newRow("grok + claude")
        << R"({"usage": [{"id": "grok", "remaining": "82%"}, {"id": "claude", "remaining": "64 left"}]})"_ba
        << 200 << true << none << QVariant(u"GROK 82%   CLAUDE 64 left"_s);
    // Upper-casing uses full Unicode case mapping without a locale: ß becomes SS, the ligature
    // expands to FI and i becomes plain I, while remaining keeps its case.
    QTest::newRow("sharp s in id") << R"({"usage": [{"id": "straße", "remaining": "ß"}]})"_ba << 200
                                   << true << none << QVariant(u"STRASSE ß"_s);
    QTest::newRow("ligature, root-locale i") << R"({"usage": [{"id": "ﬁxi", "remaining": "i"}]})"_ba
                                             << 200 << true << none << QVariant(u"FIXI i"_s);
    // Empty strings are still valid, giving a line that is just the single separating space.
    QTest::newRow("empty id and remaining") << R"({"usage": [{"id": "", "remaining": ""}]})"_ba
                                            << 200 << true << none << QVariant(u" "_s);
    // A malformed field does not spoil the other one.
    QTest::newRow("malformed feed, good usage")
        << R"({"feed_items": "x", "usage": [{"id": "a", "remaining": "b"}]})"_ba << 200 << true
        << none << QVariant(u"A b"_s);
    QTest::newRow("good feed, malformed usage")
        << R"({"feed_items": 3, "usage": "none"})"_ba << 200 << true << QVariant(3) << none;
    QTest::newRow("other members ignored")
        << R"({"feed_items": 3, "zip": "02138", "extra": [1, {}]})"_ba << 200 << true << QVariant(3)
        << none;
    // With a repeated key, the last value is used.
    QTest::newRow("last duplicate wins")
        << R"({"feed_items": 1, "feed_items": 2})"_ba << 200 << true << QVariant(2) << none;

    // Built to exactly maxBodyBytes: the prefix, then x padding, then the two closing bytes.
    QByteArray atLimit = R"({"feed_items": 5, "pad": ")"_ba;
    atLimit += QByteArray(HealthReport::maxBodyBytes - atLimit.size() - 2, 'x') + "\"}";
    QTest::newRow("1 MiB body") << atLimit << 200 << true << QVariant(5) << none;
    // One more byte, a trailing space that is still valid JSON, is rejected, so the limit applies
    // to the raw size before parsing.
    QTest::newRow("1 MiB + 1 body") << atLimit + ' ' << 200 << false << none << none;
}

void TestHealthReport::reading()
{
    QFETCH(QByteArray, body);
    QFETCH(int, httpStatus);
    QFETCH(bool, up);
    QFETCH(QVariant, feedItems);
    QFETCH(QVariant, usageLine);

    // Turns the table's null body and status 0 into the empty optionals that read expects.
    const std::optional<QByteArray> reply = body.isNull() ? std::nullopt : std::optional(body);
    const std::optional<int> status = httpStatus == 0 ? std::nullopt : std::optional(httpStatus);
    const HealthReport::Reading reading = HealthReport::read(reply, status);
    QCOMPARE(reading.up, up);
    // Presence is compared first, so the optional is only dereferenced when a value is expected.
    QCOMPARE(reading.feedItems.has_value(), feedItems.isValid());
    if (feedItems.isValid())
        QCOMPARE(*reading.feedItems, feedItems.toLongLong());
    QCOMPARE(reading.usageLine.has_value(), usageLine.isValid());
    if (usageLine.isValid())
        QCOMPARE(*reading.usageLine, usageLine.toString());
}

void TestHealthReport::modelWritesInOrder_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QList<Snapshot>>("seen");

    // What an observer reads at each change, and at the end what the model holds.
    const QString starting = u"starting"_s;
    // Status format is "serving :" + port + two spaces + feed item count + " sess"; here port 7421
    // and 12 items.
    const QString serving = u"serving :7421  12 sess"_s;
    // Every list starts with this because the first notification fires before health is stored.
    const Snapshot before{u"down"_s, starting, initialUsage};
    const Snapshot up{u"up"_s, starting, initialUsage};

    // A down reading still assigns health, even to the same value, so two snapshots appear; with
    // no fields, status and usage are not written.
    QTest::newRow("down") << "{}"_ba << 204 << QList<Snapshot>{before, before};
    QTest::newRow("up, nothing else") << "{}"_ba << 200 << QList<Snapshot>{before, up};
    // A feed count writes status after health, and the usage line keeps its initial value.
    QTest::newRow("feed only") << R"({"feed_items": 12})"_ba << 200
                               << QList<Snapshot>{before, up, {u"up"_s, serving, initialUsage}};
    QTest::newRow("usage only") << R"({"usage": [{"id": "grok", "remaining": "1"}]})"_ba << 200
                                << QList<Snapshot>{before, up, {u"up"_s, starting, u"GROK 1"_s}};
    // With both fields, the writes come health, then status, then usage, and the last snapshot
    // holds all three new values.
    QTest::newRow("both")
        << R"({"feed_items": 12, "usage": [{"id": "grok", "remaining": "1"}, {"id": "chatgpt", "remaining": "2"}]})"_ba
        << 200
        << QList<Snapshot>{before, up, {u"up"_s, serving, initialUsage},
                           {u"up"_s, serving, u"GROK 1   CHATGPT 2"_s}};
}

// Each field is its own published change, in the order health, status, usageLine; an
// observer woken by a change still sees the old value of that field.
void TestHealthReport::modelWritesInOrder()
{
    QFETCH(QByteArray, body);
    QFETCH(int, httpStatus);
    QFETCH(QList<Snapshot>, seen);

    QTemporaryDir dir;
    HelperConfig config = TestSupport::configIn(dir);
    config.port = 7421;
    HelperModel model(config);
    QList<Snapshot> observed;
    // Reading the fields inside the handler captures each value before the write that triggered
    // the signal.
    connect(&model, &HelperModel::aboutToChange, &model, [&] {
        observed.append({model.health(), model.status(), model.usageLine()});
    });

    // Emitting the poller's signal directly feeds the model a Reading without any network request.
    Q_EMIT model.healthPoller().reportRead(HealthReport::read(body, httpStatus));
    // A final snapshot after all writes shows the state the model is left in.
    observed.append({model.health(), model.status(), model.usageLine()});

    QCOMPARE(observed, seen);
}

void TestHealthReport::failedCheckKeepsLastReport()
{
    QTemporaryDir dir;
    HelperConfig config = TestSupport::configIn(dir);
    config.port = 7421;
    HelperModel model(config);
    HealthPoller &poller = model.healthPoller();
    const QByteArray good = R"({"feed_items": 7, "usage": [{"id": "claude", "remaining": "9"}]})";
    // A good report sets status from port 7421 and 7 feed items.
    Q_EMIT poller.reportRead(HealthReport::read(good, 200));
    QCOMPARE(model.health(), u"up"_s);
    QCOMPARE(model.status(), u"serving :7421  7 sess"_s);

    // A read with neither body nor status is a failed check: health goes down but status and usage
    // keep their last values.
    Q_EMIT poller.reportRead(HealthReport::read(std::nullopt, std::nullopt));
    QCOMPARE(model.health(), u"down"_s);
    QCOMPARE(model.status(), u"serving :7421  7 sess"_s);
    QCOMPARE(model.usageLine(), u"CLAUDE 9"_s);

    // A report without usage leaves the earlier usage line in place while health returns to up.
    Q_EMIT poller.reportRead(HealthReport::read(R"({"feed_items": 8})"_ba, 200));
    QCOMPARE(model.health(), u"up"_s);
    QCOMPARE(model.usageLine(), u"CLAUDE 9"_s);
}

// Creates a QCoreApplication and runs the slots; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestHealthReport)
#include "tst_healthreport.moc"
