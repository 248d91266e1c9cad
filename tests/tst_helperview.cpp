#include "TestSupport.h"
#include "ViewSupport.h"
#include "model/HelperModel.h"
#include "model/WeatherFile.h"
#include "rules/OutputLog.h"
#include "rules/TextRules.h"
#include "rules/ZipCode.h"
#include "shell/VantleHelperApp.h"
#include "window/HelperView.h"
#include "window/LineLabel.h"
#include "window/LogText.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPicture>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QAbstractTextDocumentLayout>

#include <memory>

using namespace Qt::StringLiterals;
using TestSupport::part;
using TestSupport::shownAtUsualWidth;
using TestSupport::shownText;
using TestSupport::waitForRefresh;

namespace {

// An "interpreter" that notes each launch in the data folder and then waits to be stopped.
HelperConfig configCountingLaunches(const QTemporaryDir &dir)
{
    HelperConfig config = TestSupport::configIn(dir);
    const QString fake = dir.filePath(u"fake-python3"_s);
    QFile script(fake);
    if (!script.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(fake));
    script.write("#!/bin/sh\necho launched >> \"$VANTLE_ROOT/launches\"\nexec sleep 60\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    config.interpreterCandidates = {fake};
    return config;
}

int launches(const HelperModel &model)
{
    QFile file(model.supportDir() + u"/launches"_s);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

QString logText(const HelperView &view)
{
    return shownText(view, u"logText"_s);
}

// Counts the paint events of whatever it filters.
struct CountPaints : QObject
{
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        count += event->type() == QEvent::Paint;
        return false;
    }
};

QPoint topLeftIn(const QWidget &view, const QWidget *widget)
{
    return widget->mapTo(&view, QPoint(0, 0));
}

// What the window's backing store holds of widget, not a fresh drawing: a part left undrawn
// shows as it was.
QImage onScreen(const QWidget &widget)
{
    const QWidget &window = *widget.window();
    return window.screen()
        ->grabWindow(window.winId())
        .copy(QRect(topLeftIn(window, &widget), widget.size()))
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QImage drawnAfresh(QWidget &widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A drawn line without the controls that keep each outside text's direction to itself.
QString withoutIsolates(QString line)
{
    return line.remove(QRegularExpression(u"[\u2066-\u2069]"_s));
}

// Where the character at index of a line drawn by label begins, from the line's left edge,
// as the label lays the line out.
qreal visualX(const LineLabel &label, const QString &line, qsizetype index)
{
    QTextLayout layout(line, label.font(), &label);
    QTextOption option;
    option.setTextDirection(label.layoutDirection());
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine laidOut = layout.createLine();
    laidOut.setLineWidth(1e6);
    layout.endLayout();
    return laidOut.cursorToX(int(index));
}

} // namespace

class TestHelperView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void fixedTexts();
    void order();
    void upperCasing_data();
    void upperCasing();
    void portWithoutSeparator_data();
    void portWithoutSeparator();
    void zipHintFollowsNeedsZip_data();
    void zipHintFollowsNeedsZip();
    void typedLetterVanishesAtOnce();
    void rewriteKeepsCaret();
    void saveZipOnChangeOnly();
    void pressCallsStartOrStop_data();
    void pressCallsStartOrStop();
    void pressReadsRunningAtThatMoment();
    void failedStartLeavesStartAndOff();
    void startsOnceWhenShownStopped();
    void burstIsDrawnMerged();
    void closedWindowDrawsNothing();
    void logEditsMatchAFreshLayout();
    void logDrawsOnlyTheLinesAsked();
    void logRedrawsOnlyWhatChanged();
    void logPlaceholderAndReplacement();
    void logKeepsScrollPosition();
    void hostileTextsKeepTheLayout_data();
    void hostileTextsKeepTheLayout();
    void usageLineWraps_data();
    void usageLineWraps();
    void outsideTextKeepsItsDirection_data();
    void outsideTextKeepsItsDirection();
    void outsideTextStaysInItsRow_data();
    void outsideTextStaysInItsRow();
    void accessibleNames_data();
    void accessibleNames();
    void opensOnTheButtonWithNoCaretBlinking();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HelperModel> m_model;
    std::unique_ptr<HelperView> m_view;

    HelperModel &model(HelperConfig config)
    {
        m_model = std::make_unique<HelperModel>(std::move(config));
        return *m_model;
    }

    // A window on screen at its usual width, over a model marked running so that showing
    // the window starts nothing (by default one without any interpreter). Null if the
    // window never came on screen.
    [[nodiscard]] HelperView *runningWindow(std::optional<HelperConfig> config = {})
    {
        HelperModel &m = model(config ? *config : TestSupport::configWithoutPython(*m_dir));
        m.setRunning(true);
        m_view = std::make_unique<HelperView>(m);
        return shownAtUsualWidth(*m_view) ? m_view.get() : nullptr;
    }
};

void TestHelperView::initTestCase()
{
    VantleHelperApp::applyDarkAppearance(*qApp);
    // A started collector is advertised; no daemon must hear of it from a test.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
    // A locale that groups digits and maps "i" to "İ": the window must follow neither.
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
}

void TestHelperView::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestHelperView::cleanup()
{
    // A collector launched by a test ends here; the model itself would leave it running.
    m_view.reset();
    if (m_model && m_model->running())
        m_model->stop();
    m_model.reset();
    m_dir.reset();
}

void TestHelperView::fixedTexts()
{
    HelperView view(model(TestSupport::configWithoutPython(*m_dir)));

    QCOMPARE(shownText(view, u"title"_s), u"VANTLE  HELPER"_s);
    QCOMPARE(shownText(view, u"description"_s),
             u"Mac side. The Apple TV finds this over Wi-Fi. No keys on the TV."_s);
    QCOMPARE(shownText(view, u"instruction"_s),
             u"On the Apple TV: keep Vantle open. It should switch to this Mac by itself. "
             "Play/Pause still changes channels."_s);
    for (const QString &label : {u"NAME"_s, u"PORT"_s, u"FEED"_s, u"STATUS"_s, u"ZIP"_s})
        QCOMPARE(shownText(view, label.toLower() + u"Label"_s), label);
    QCOMPARE(part<QLineEdit>(view, u"zipField"_s)->placeholderText(), u"for weather"_s);
    QCOMPARE(shownText(view, u"zipHint"_s), u"TYPE YOUR ZIP"_s);
    QCOMPARE(shownText(view, u"nameValue"_s), u"test host"_s);
    QCOMPARE(shownText(view, u"usageLine"_s), u"GROK UNKNOWN  CLAUDE UNKNOWN  CHATGPT UNKNOWN"_s);
    QCOMPARE(shownText(view, u"startStopButton"_s), u"Start"_s);
    QCOMPARE(shownText(view, u"badge"_s), u"OFF"_s);
    QCOMPARE(logText(view), QString(u"log waits for collector"_s + QChar(0x2026)));

    // Only the ZIP field takes input; no text can be selected.
    const auto labels = view.findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        QCOMPARE(label->textInteractionFlags(), Qt::NoTextInteraction);
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

void TestHelperView::order()
{
    HelperModel &m = model(TestSupport::configWithoutPython(*m_dir));
    HelperView view(m);
    QVERIFY(shownAtUsualWidth(view));

    // Top to bottom, one child of the column after another.
    const QStringList column{u"title"_s,       u"description"_s, u"nameValue"_s, u"portValue"_s,
                             u"feedValue"_s,   u"statusValue"_s, u"zipField"_s,  u"usageLine"_s,
                             u"instruction"_s, u"badge"_s,       u"logArea"_s};
    for (qsizetype i = 1; i < column.size(); ++i) {
        const QWidget *above = part(view, column[i - 1]);
        const QWidget *below = part(view, column[i]);
        QVERIFY2(topLeftIn(view, above).y() + above->height() <= topLeftIn(view, below).y(),
                 qPrintable(column[i - 1] + u" is not above "_s + column[i]));
    }
    // Left to right within a row.
    const QList<QStringList> rows{
        {u"nameLabel"_s, u"nameValue"_s},
        {u"statusLabel"_s, u"statusValue"_s},
        {u"zipLabel"_s, u"zipField"_s, u"zipHint"_s},
        {u"startStopButton"_s, u"badge"_s},
    };
    for (const QStringList &row : rows) {
        for (qsizetype i = 1; i < row.size(); ++i)
            QVERIFY(topLeftIn(view, part(view, row[i - 1])).x()
                    < topLeftIn(view, part(view, row[i])).x());
    }
    // The badge sits at the right edge of the column, the log spans it.
    const QWidget *badge = part(view, u"badge"_s);
    QCOMPARE(topLeftIn(view, badge).x() + badge->width(), view.width() - 20);
    QCOMPARE(part(view, u"logArea"_s)->width(), view.width() - 40);
    QCOMPARE(part(view, u"logArea"_s)->height(), 90);
    QCOMPARE(part(view, u"zipField"_s)->width(), 90);
    QCOMPARE(part(view, u"nameLabel"_s)->width(), 70);
}

void TestHelperView::upperCasing_data()
{
    QTest::addColumn<QString>("health");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("feedShown");
    QTest::addColumn<QString>("statusShown");

    QTest::newRow("plain") << u"up"_s << u"serving :7421  12 sess"_s << u"UP"_s
                           << u"SERVING :7421  12 SESS"_s;
    QTest::newRow("sharp s grows") << u"down"_s << u"straße"_s << u"DOWN"_s << u"STRASSE"_s;
    QTest::newRow("no Turkish dotted I")
        << u"fine"_s << u"stopped (15)"_s << u"FINE"_s << u"STOPPED (15)"_s;
    QTest::newRow("ligature") << u"ﬁt"_s << u"no python3"_s << u"FIT"_s << u"NO PYTHON3"_s;
}

void TestHelperView::upperCasing()
{
    QFETCH(QString, health);
    QFETCH(QString, status);
    QFETCH(QString, feedShown);
    QFETCH(QString, statusShown);

    HelperModel &m = model(TestSupport::configWithoutPython(*m_dir));
    HelperView view(m);
    m.setHealth(health);
    m.setStatus(status);
    QVERIFY(waitForRefresh(view));

    QCOMPARE(shownText(view, u"feedValue"_s), feedShown);
    QCOMPARE(shownText(view, u"statusValue"_s), statusShown);
    // Only the shown text changes.
    QCOMPARE(m.health(), health);
    QCOMPARE(m.status(), status);
}

void TestHelperView::portWithoutSeparator_data()
{
    QTest::addColumn<qint32>("port");
    QTest::addColumn<QString>("shown");
    QTest::newRow("collector port") << 7421 << u"7421"_s;
    QTest::newRow("five digits") << 65535 << u"65535"_s;
}

void TestHelperView::portWithoutSeparator()
{
    QFETCH(qint32, port);
    QFETCH(QString, shown);

    // Grouping locales in force (Turkish groups thousands with a dot).
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    HelperConfig config = TestSupport::configWithoutPython(*m_dir);
    config.port = port;
    HelperView view(model(config));
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));

    QCOMPARE(shownText(view, u"portValue"_s), shown);
}

void TestHelperView::zipHintFollowsNeedsZip_data()
{
    QTest::addColumn<QString>("zipCode");
    QTest::addColumn<bool>("hint");
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("four digits") << u"1234"_s << true;
    QTest::newRow("five digits") << u"12345"_s << false;
    QTest::newRow("Arabic-Indic digits") << u"١٢٣٤٥"_s << false;
}

void TestHelperView::zipHintFollowsNeedsZip()
{
    QFETCH(QString, zipCode);
    QFETCH(bool, hint);

    HelperModel &m = model(TestSupport::configWithoutPython(*m_dir));
    m.setRunning(true); // nothing to start on show
    HelperView view(m);
    view.show();
    const QWidget *zipHint = part(view, u"zipHint"_s);
    QVERIFY(zipHint->isVisible());

    m.setZipCode(zipCode);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(m.needsZip(), hint);
    QCOMPARE(zipHint->isVisible(), hint);

    // And back: a code that is again incomplete brings the hint back.
    m.setZipCode(u"1"_s);
    QVERIFY(waitForRefresh(view));
    QVERIFY(zipHint->isVisible());
}

void TestHelperView::typedLetterVanishesAtOnce()
{
    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    auto *field = part<QLineEdit>(view, u"zipField"_s);
    field->setFocus();

    QTest::keyClicks(field, u"12"_s);
    // Every keystroke reaches the model at once, before any redraw.
    QCOMPARE(m.zipCode(), u"12"_s);
    QTest::keyClicks(field, u"a"_s);
    // Saved with the keystroke, not at the next redraw.
    QCOMPARE(m.zipCode(), u"12"_s);
    // Its save is under way with the keystroke, not at the next redraw.
    QVERIFY(m.isSavingZip());
    QVERIFY(waitForRefresh(view));

    QCOMPARE(field->text(), u"12"_s);
    QCOMPARE(m.zipCode(), u"12"_s);
    QTRY_VERIFY(!m.isSavingZip());
    QFile weather(m.weatherFile());
    QVERIFY(weather.open(QIODevice::ReadOnly));
    const QByteArray stored = weather.readAll();
    QCOMPARE(ZipCode::fromWeatherJson(stored), u"12"_s);
    QVERIFY2(!stored.contains('a'), stored.constData());
}

void TestHelperView::rewriteKeepsCaret()
{
    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    auto *field = part<QLineEdit>(view, u"zipField"_s);
    field->setFocus();

    QTest::keyClicks(field, u"1234"_s);
    QVERIFY(waitForRefresh(view));
    field->setCursorPosition(2);
    QTest::keyClicks(field, u"x"_s);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(field->text(), u"1234"_s);
    QCOMPARE(field->cursorPosition(), 2);

    QTest::keyClicks(field, u"9"_s);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(field->text(), u"12934"_s);
    QCOMPARE(field->cursorPosition(), 3);
    QTRY_COMPARE(WeatherFile::read(m.weatherFile()), u"12934"_s);
}

void TestHelperView::saveZipOnChangeOnly()
{
    HelperConfig config = TestSupport::configWithoutPython(*m_dir);
    // A number is a valid stored code; saveZip() would rewrite it as a string.
    QDir().mkpath(config.dataDir);
    const QString weatherPath = config.dataDir + u"/weather.json"_s;
    const QByteArray stored = "{\"zip\": 12345}";
    {
        QFile weather(weatherPath);
        QVERIFY(weather.open(QIODevice::WriteOnly));
        weather.write(stored);
    }
    HelperModel &m = model(config);
    QCOMPARE(m.zipCode(), u"12345"_s);
    m.setRunning(true);
    HelperView view(m);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(waitForRefresh(view));
    QCOMPARE(part<QLineEdit>(view, u"zipField"_s)->text(), u"12345"_s);
    QVERIFY(!m.isSavingZip());
    {
        QFile weather(weatherPath);
        QVERIFY(weather.open(QIODevice::ReadOnly));
        QCOMPARE(weather.readAll(), stored);
    }

    // A change from anywhere, not only the field, is saved.
    m.setZipCode(u"54321"_s);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(part<QLineEdit>(view, u"zipField"_s)->text(), u"54321"_s);
    QTRY_COMPARE(WeatherFile::read(weatherPath), u"54321"_s);
}

void TestHelperView::pressCallsStartOrStop_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("returnKey");
    QTest::addColumn<QString>("status");
    QTest::newRow("click while stopped starts") << false << false << u"no python3"_s;
    QTest::newRow("Return while stopped starts") << false << true << u"no python3"_s;
    QTest::newRow("click while running stops") << true << false << u"stopped"_s;
    QTest::newRow("Return while running stops") << true << true << u"stopped"_s;
}

void TestHelperView::pressCallsStartOrStop()
{
    QFETCH(bool, running);
    QFETCH(bool, returnKey);
    QFETCH(QString, status);

    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    view.activateWindow();
    m.setRunning(running);
    m.setStatus(u"before"_s);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(shownText(view, u"startStopButton"_s), running ? u"Stop"_s : u"Start"_s);

    if (returnKey)
        QTest::keyClick(&view, Qt::Key_Return);
    else
        QTest::mouseClick(part(view, u"startStopButton"_s), Qt::LeftButton);
    QCOMPARE(m.status(), status);
    QCOMPARE(m.running(), false);
}

void TestHelperView::pressReadsRunningAtThatMoment()
{
    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    QCOMPARE(shownText(view, u"startStopButton"_s), u"Stop"_s);

    // The window has not redrawn yet and still says "Stop"; the model is stopped.
    m.setRunning(false);
    QTest::mouseClick(part(view, u"startStopButton"_s), Qt::LeftButton);
    QCOMPARE(m.status(), u"no python3"_s);
}

void TestHelperView::failedStartLeavesStartAndOff()
{
    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    m.setRunning(false);
    m.setStatus(u"stopped"_s);
    QVERIFY(waitForRefresh(view));

    QTest::mouseClick(part(view, u"startStopButton"_s), Qt::LeftButton);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(shownText(view, u"startStopButton"_s), u"Start"_s);
    QCOMPARE(shownText(view, u"badge"_s), u"OFF"_s);
    QCOMPARE(shownText(view, u"statusValue"_s), u"NO PYTHON3"_s);
    const QColor badge = part(view, u"badge"_s)->palette().color(QPalette::WindowText);
    QVERIFY(badge.red() > 200 && badge.green() < 100);
    QCOMPARE(badge.alphaF(), 0.8f);
}

void TestHelperView::startsOnceWhenShownStopped()
{
    HelperModel &m = model(configCountingLaunches(*m_dir));
    HelperView view(m);
    QCOMPARE(launches(m), 0); // building the window starts nothing

    view.show();
    QTRY_COMPARE(launches(m), 1);
    QVERIFY(m.running());
    QVERIFY(waitForRefresh(view));
    QCOMPARE(shownText(view, u"startStopButton"_s), u"Stop"_s);
    QCOMPARE(shownText(view, u"badge"_s), u"ON AIR"_s);

    // Closed and shown again while the collector runs: nothing new is launched.
    view.close();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(waitForRefresh(view));
    QCOMPARE(launches(m), 1);
    QVERIFY(m.running());
}

// Collector output arrives in many small reads, each in a turn of the event loop of its
// own; the window draws them merged, about once a frame, and ends on the last.
void TestHelperView::burstIsDrawnMerged()
{
    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    QTest::qWait(50);

    CountPaints logPaints;
    CountPaints rowPaints;
    part(view, u"logText"_s)->installEventFilter(&logPaints);
    part(view, u"statusValue"_s)->installEventFilter(&rowPaints);

    constexpr int reads = 500;
    QString log;
    for (int read = 0; read < reads; ++read) {
        // The log keeps its tail: each read changes it, none makes it longer.
        log = u"GET /health 200\nGET /feed 200 read %1\n"_s.arg(read);
        m.setLog(log);
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE(logText(view), log);
    QTest::qWait(50);

    // The log draws about once a frame, a small share of the reads, and once more for the
    // last read; the rows, which did not change, not at all.
    QVERIFY2(
        logPaints.count >= 1 && logPaints.count < reads / 10,
        qPrintable(u"the log was drawn %1 times for %2 reads"_s.arg(logPaints.count).arg(reads)));
    QCOMPARE(rowPaints.count, 0);

    // What is drawn is the last read: the same as a log given only that text.
    QWidget *shown = part(view, u"logText"_s);
    LogText fresh;
    fresh.setFont(shown->font());
    QPalette colors = shown->palette();
    // Inherited from the window, so not carried over by setPalette() on its own.
    colors.setColor(QPalette::Window, colors.color(QPalette::Window));
    fresh.setPalette(colors);
    fresh.resize(shown->size());
    fresh.setText(log);
    QTest::qWait(50);
    QCOMPARE(shown->grab().toImage(), fresh.grab().toImage());
}

// While the window is closed nothing is laid out or drawn, however much changes; shown
// again, it shows the latest of everything before its first frame.
void TestHelperView::closedWindowDrawsNothing()
{
    HelperModel &m = model(TestSupport::configWithoutPython(*m_dir));
    m.setRunning(true);
    m.setStatus(u"serving :7421"_s);
    m.setLog(u"before\n"_s);
    HelperView view(m);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_COMPARE(part<LogText>(view, u"logText"_s)->drawnText(), u"before\n"_s);

    CountPaints paints;
    qApp->installEventFilter(&paints);
    view.close();
    for (int read = 0; read < 50; ++read) {
        m.setLog(u"read %1\n"_s.arg(read));
        m.setStatus(u"serving :7421  %1 sess"_s.arg(read));
        m.setHealth(read % 2 ? u"up"_s : u"down"_s);
        QTest::qWait(5);
    }
    QTest::qWait(100);
    QCOMPARE(paints.count, 0);
    QCOMPARE(part<LogText>(view, u"logText"_s)->drawnText(), u"before\n"_s);
    QCOMPARE(shownText(view, u"statusValue"_s), u"SERVING :7421"_s);

    // The first frame after the show already has it all.
    view.show();
    QCOMPARE(shownText(view, u"statusValue"_s), u"SERVING :7421  49 SESS"_s);
    QCOMPARE(shownText(view, u"feedValue"_s), u"UP"_s);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_VERIFY(paints.count > 0);
    QCOMPARE(part<LogText>(view, u"logText"_s)->drawnText(), u"read 49\n"_s);
    qApp->removeEventFilter(&paints);
}

// The log edits its document at both ends rather than laying it all out again; at every
// step it holds exactly what a document given the whole text holds, line breaks of every
// kind cut at every place included.
void TestHelperView::logEditsMatchAFreshLayout()
{
    const QStringList pieces
        = {u"GET /health 200\n"_s, u"flood \r\n"_s,      u"\r"_s,           u"\n"_s, u"cr only\r"_s,
           u"para\u2029"_s,        u"e\u0301t\u00e9 "_s, u"\U0001F600\n"_s, u"x"_s};
    LogText log;
    log.resize(300, 400);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QStringList texts;
    QString stream;
    for (int step = 0; step < 120; ++step) {
        stream += pieces[(step * 7 + step / 3) % pieces.size()];
        // A window sliding over the stream: lines leave at the start as others come.
        texts.append(stream.right(100 + step % 9));
    }
    // The start cut between a CR and its LF, and an LF arriving for the CR at the end.
    const QString line = u"a line longer than what the log looks for"_s;
    texts += {u"abc\r\n"_s + line, u"\n"_s + line + u"\r"_s, u"\n"_s + line + u"\r\nthree"_s};
    for (const QString &text : std::as_const(texts)) {
        log.setText(text);
        QTextDocument fresh;
        fresh.setPlainText(text);
        QTRY_COMPARE(log.drawnText(), fresh.toPlainText());
        QCOMPARE(log.drawnDocument().blockCount(), fresh.blockCount());
    }

    LogText whole;
    whole.setFont(log.font());
    whole.setPalette(log.palette());
    whole.resize(log.size());
    whole.setText(log.text());
    QCOMPARE(log.grab().toImage(), whole.grab().toImage());
}

// The scroll area shows a few lines of a log that holds dozens: a frame draws the lines it
// covers, not all of them clipped away.
void TestHelperView::logDrawsOnlyTheLinesAsked()
{
    LogText log;
    QString text;
    for (int line = 0; line < 100; ++line)
        text += u"GET /health HTTP/1.1 200 line %1\n"_s.arg(line);
    log.setText(text);
    const int lineHeight = log.fontMetrics().lineSpacing();
    QTRY_VERIFY(log.heightForWidth(300) > 50 * lineHeight);
    log.resize(300, log.heightForWidth(300));

    // Drawn into recordings: each records every line it was given, clipped or not.
    const auto recorded = [&log](const QRect &part) {
        QPicture picture;
        log.render(&picture, QPoint(), QRegion(part));
        return picture.size();
    };
    const uint whole = recorded(log.rect());
    const uint fewLines = recorded(QRect(0, 20 * lineHeight, log.width(), 4 * lineHeight));
    QVERIFY2(fewLines * 3 < whole,
             qPrintable(u"%1 bytes for 4 lines, %2 for all"_s.arg(fewLines).arg(whole)));
}

// A line added below the part of the log on screen draws nothing; whatever changes, what is
// on screen is what a fresh drawing of the log area shows.
void TestHelperView::logRedrawsOnlyWhatChanged()
{
    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    auto *area = part<QScrollArea>(view, u"logArea"_s);
    CountPaints logPaints;
    part(view, u"logText"_s)->installEventFilter(&logPaints);

    // Counts the paints of the log for this text alone; a fresh drawing paints it too.
    const auto show = [&](const QString &log) {
        logPaints.count = 0;
        m.setLog(log);
        QTextDocument drawn;
        drawn.setPlainText(log);
        QTRY_COMPARE(part<LogText>(view, u"logText"_s)->drawnText(), drawn.toPlainText());
        // Let the frame that follows the layout be drawn.
        QTest::qWait(50);
    };

    QString log;
    for (int line = 0; line < 3; ++line)
        log += u"GET /health 200 line %1\n"_s.arg(line);
    show(log);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));
    show(log + u"a line seen at once\n"_s);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));
    // A log growing a line at a time, past the height that brings the scroll bar and so
    // wraps it narrower.
    for (int line = 3; line < 16; ++line) {
        log += u"GET /health 200 line %1\n"_s.arg(line);
        show(log);
        QCOMPARE(onScreen(*area), drawnAfresh(*area));
    }
    for (int line = 16; line < 40; ++line)
        log += u"GET /health 200 line %1\n"_s.arg(line);
    show(log);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));

    show(log + u"below what is shown\n"_s);
    QCOMPARE(logPaints.count, 0);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));

    // Lines leaving at the start move every line up.
    show(log.sliced(log.indexOf(u'\n') + 1) + u"below\n"_s);
    QVERIFY(logPaints.count > 0);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));
    // An LF for a CR already shown, which lays the whole log out again.
    show(u"first\rsecond\r"_s);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));
    show(u"first\rsecond\r\nthird, a line long enough to wrap in a narrower window\n"_s);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));

    // A narrower log wraps every line anew.
    view.resize(340, view.heightForWidth(340));
    QTRY_COMPARE(view.width(), 340);
    QTest::qWait(50);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));
    show(log);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));
    show(u"short\n"_s);
    QCOMPARE(onScreen(*area), drawnAfresh(*area));

    // Made narrower inside a parent that keeps its size, so nothing else draws it again.
    QWidget parent;
    parent.resize(320, 200);
    auto *narrowed = new LogText(&parent);
    narrowed->setText(u"a line long enough to wrap, and wrap again in a narrower log\n"_s);
    narrowed->setGeometry(0, 0, 300, narrowed->heightForWidth(300));
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    narrowed->resize(150, narrowed->heightForWidth(150));
    QTest::qWait(50);
    QCOMPARE(onScreen(parent), drawnAfresh(parent));
}

void TestHelperView::logPlaceholderAndReplacement()
{
    HelperModel &m = model(TestSupport::configWithoutPython(*m_dir));
    HelperView view(m);
    const QString placeholder = u"log waits for collector"_s + QChar(0x2026);
    QCOMPARE(logText(view), placeholder);

    m.setLog(u"x"_s);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(logText(view), u"x"_s);

    m.setLog(u"<b>not bold</b>\n"_s);
    QVERIFY(waitForRefresh(view));
    QCOMPARE(logText(view), u"<b>not bold</b>\n"_s);

    m.setLog(QString());
    QVERIFY(waitForRefresh(view));
    QCOMPARE(logText(view), placeholder);
}

void TestHelperView::logKeepsScrollPosition()
{
    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;
    QScrollBar *scroll = part<QScrollArea>(view, u"logArea"_s)->verticalScrollBar();

    QString log;
    for (int line = 0; line < 40; ++line)
        log += u"GET /health 200 line %1\n"_s.arg(line);
    m.setLog(log);
    QVERIFY(waitForRefresh(view));
    QTRY_VERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), 0);

    // More output keeps a reader at the top at the top, and one further down where they were.
    m.setLog(log + log);
    QVERIFY(waitForRefresh(view));
    QTRY_VERIFY(scroll->maximum() > 200);
    QCOMPARE(scroll->value(), 0);
    scroll->setValue(100);
    const int shorter = scroll->maximum();
    m.setLog(log + log + log);
    QTRY_VERIFY(scroll->maximum() > shorter);
    QCOMPARE(scroll->value(), 100);

    // A line without spaces wraps rather than widening the window.
    m.setLog(QString(3000, u'x'));
    QVERIFY(waitForRefresh(view));
    QCOMPARE(part(view, u"logText"_s)->width(),
             part<QScrollArea>(view, u"logArea"_s)->viewport()->width());
    QVERIFY(view.width() <= 440);
}

void TestHelperView::hostileTextsKeepTheLayout_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("3000 line breaks") << u"GROK 82%"_s + u"\n"_s.repeated(3000) + u"CLAUDE"_s;
    QTest::newRow("tabs and other controls")
        << u"a\tb\u0007c\u001bd\r\ne\u0085f\u2028g\u2029h\u000bi\u000cj"_s;
    QTest::newRow("one cluster of 100000 marks") << u"e"_s + QString(100000, QChar(0x0301));
    QTest::newRow("100 kB line") << QString(100 * 1024, u'W');
}

// Whatever the collector reports, every row keeps its place and size: one line each, the
// ZIP field as wide and tall as ever, nothing wider than the window. Only the usage line
// may take up to four lines, and the rows below it move down by as much.
void TestHelperView::hostileTextsKeepTheLayout()
{
    QFETCH(QString, text);

    const QStringList parts{u"nameValue"_s, u"portValue"_s,       u"feedValue"_s, u"statusValue"_s,
                            u"zipField"_s,  u"zipLabel"_s,        u"usageLine"_s, u"instruction"_s,
                            u"badge"_s,     u"startStopButton"_s, u"logArea"_s,   u"infoPanel"_s};
    const auto layout = [&parts](const HelperView &view) {
        QList<QRect> rows;
        for (const QString &name : parts) {
            const QWidget *widget = part(view, name);
            // Values are as wide as their text; where they stand and how tall they are
            // is what must hold.
            const bool value = name.endsWith(u"Value"_s) || name == u"usageLine"_s;
            rows.append(QRect(topLeftIn(view, widget),
                              QSize(value ? 0 : widget->width(), widget->height())));
        }
        return rows;
    };

    HelperConfig plainConfig = TestSupport::configWithoutPython(*m_dir);
    plainConfig.hostName = u"Living-room Mac mini"_s;
    HelperModel plain(plainConfig);
    plain.setRunning(true);
    plain.setLog(u"serving on 0.0.0.0:7421\n"_s);
    HelperView plainView(plain);
    plainView.resize(440, plainView.heightForWidth(440));
    plainView.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plainView));
    const QList<QRect> expected = layout(plainView);

    HelperConfig config = TestSupport::configWithoutPython(*m_dir);
    config.hostName = text;
    HelperView *opened = runningWindow(config);
    QVERIFY(opened);
    HelperView &view = *opened;
    HelperModel &m = *m_model;

    QElapsedTimer clock;
    clock.start();
    m.setStatus(text);
    m.setHealth(text);
    m.setUsageLine(text);
    // The log holds what the model keeps of such output.
    m.setLog(OutputLog().append(QString(), text.toUtf8()).value_or(QString()));
    QVERIFY(waitForRefresh(view));
    // The log lays out its new text on its next frame; then the whole window is drawn.
    QTest::qWait(50);
    view.resize(440, view.heightForWidth(440));
    const QImage frame = view.grab().toImage();
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!frame.isNull());

    const auto *usage = part<LineLabel>(view, u"usageLine"_s);
    const int grown = usage->height() - part(plainView, u"usageLine"_s)->height();
    const QFontMetrics usageMetrics = usage->fontMetrics();
    QVERIFY(grown >= 0 && grown <= 3 * usageMetrics.lineSpacing());
    QCOMPARE(view.size(), plainView.size() + QSize(0, grown));
    const QList<QRect> shown = layout(view);
    const QStringList below{u"instruction"_s, u"badge"_s, u"startStopButton"_s, u"logArea"_s};
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QRect want = expected[i];
        if (parts[i] == u"usageLine"_s)
            want.setHeight(want.height() + grown);
        else if (below.contains(parts[i]))
            want.translate(0, grown);
        QVERIFY2(shown[i] == want, qPrintable(parts[i] + u" moved or changed size"_s));
    }
    for (const QString &name : parts) {
        const QWidget *widget = part(view, name);
        QVERIFY2(topLeftIn(view, widget).x() + widget->width() <= view.width() - 20,
                 qPrintable(name + u" is wider than the column"_s));
    }
    QVERIFY(!text.contains(u'\n') || !part<QLabel>(view, u"usageLine"_s)->text().contains(u'\n'));
    // The window answers within a frame or two, not after the seconds a cluster of
    // thousands of marks takes to lay out.
    QVERIFY2(elapsed < 3000, qPrintable(u"updating and drawing took %1 ms"_s.arg(elapsed)));
}

// The usage line shows every service: it wraps at spaces to as many lines as it needs, up
// to four, and a text that is not shown whole ends with an ellipsis, also where the lines
// would have had room for more than the window lays out.
void TestHelperView::usageLineWraps_data()
{
    QTest::addColumn<QString>("usage");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("shown"); // "ellipsis", or "": the whole text on one line
    QTest::addColumn<int>("lines");

    QTest::newRow("fits one line")
        << u"GROK UNKNOWN  CLAUDE UNKNOWN  CHATGPT UNKNOWN"_s << 440 << QString() << 1;
    QTest::newRow("three services")
        << u"GROK 40% left   CLAUDE 7 h 12 m   CHATGPT 1,000 tokens"_s << 440 << QString() << 2;
    QTest::newRow("line breaks as spaces")
        << u"GROK 40% left\nCLAUDE 7 h 12 m\r\nCHATGPT 1,000 tokens\tleft"_s << 440 << QString()
        << 2;
    QTest::newRow("past four lines")
        << u"GROK 40% left "_s.repeated(40) << 440 << u"ellipsis"_s << 4;
    QTest::newRow("one long word") << QString(2000, u'W') << 440 << u"ellipsis"_s << 4;
    QTest::newRow("longer than is ever laid out, on a wide window")
        << u"GROK 40% left "_s.repeated(120) << 4000 << u"ellipsis"_s << 3;
}

void TestHelperView::usageLineWraps()
{
    QFETCH(QString, usage);
    QFETCH(int, width);
    QFETCH(QString, shown);
    QFETCH(int, lines);

    HelperModel &m = model(TestSupport::configWithoutPython(*m_dir));
    m.setRunning(true);
    // Set before the window is sized, as the shell sizes it to what it shows.
    m.setUsageLine(usage);
    HelperView view(m);
    QVERIFY(shownAtUsualWidth(view));
    QVERIFY(waitForRefresh(view));
    view.resize(width, view.heightForWidth(width));

    const auto *label = part<LineLabel>(view, u"usageLine"_s);
    const QStringList drawn = label->shownLines(label->contentsRect().width());
    QVERIFY2(drawn.size() == lines, qPrintable(u"drawn: "_s + drawn.join(u'|')));
    // Spaces where a line wraps take no room.
    for (const QString &line : drawn)
        QVERIFY2(label->fontMetrics().horizontalAdvance(line.trimmed())
                     <= label->contentsRect().width(),
                 qPrintable(line));
    // Every line drawn has room in the label, and nothing below it overlaps.
    const QFontMetrics metrics = label->fontMetrics();
    QVERIFY(label->contentsRect().height()
            >= metrics.height() + (lines - 1) * metrics.lineSpacing());
    QVERIFY(part(view, u"instruction"_s)->y() >= label->geometry().bottom());
    if (shown == u"ellipsis"_s) {
        QVERIFY(drawn.last().endsWith(QChar(0x2026)));
    } else {
        // Controls show as spaces; the lines together are the whole text.
        QCOMPARE(withoutIsolates(drawn.join(QString())), TextRules::oneLine(usage, -1));
    }
}

// A text from outside may hold controls that change the direction of what follows them.
// Their effect ends with the text (each entry of the usage line is a text of its own):
// the texts keep their order on the line, and an ellipsis stays at the line's end. Each
// row names strings of the first line drawn that must show from left to right.
void TestHelperView::outsideTextKeepsItsDirection_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("leftToRight");

    const QString ellipsis(QChar(0x2026));
    QTest::newRow("usage entry with an override")
        << u"usageLine"_s << u"GROK \u202E82% left   CLAUDE 64%   CHATGPT 91%"_s
        << QStringList{u"GROK"_s, u"CLAUDE"_s, u"CHATGPT"_s};
    QTest::newRow("usage entry with an open isolate")
        << u"usageLine"_s << u"GROK \u2067\u05E9 82%   CLAUDE 64%"_s
        << QStringList{u"GROK"_s, u"\u05E9"_s, u"CLAUDE"_s};
    QTest::newRow("usage entry closing what it never opened")
        << u"usageLine"_s << u"GROK \u2069\u202E82% left   CLAUDE 64%"_s
        << QStringList{u"GROK"_s, u"left"_s, u"CLAUDE"_s};
    QTest::newRow("usage entry with an embedding")
        << u"usageLine"_s << u"GROK \u202B82% \u05E9   CLAUDE 64%"_s
        << QStringList{u"GROK"_s, u"\u05E9"_s, u"CLAUDE"_s};
    QTest::newRow("host name with an override, cut")
        << u"nameValue"_s << u"\u202E"_s + u"Mac mini "_s.repeated(20)
        << QStringList{u"c"_s, ellipsis};
    QTest::newRow("status with an override, cut")
        << u"statusValue"_s << u"\u202E"_s + u"serving "_s.repeated(20)
        << QStringList{u"E"_s, ellipsis};
}

void TestHelperView::outsideTextKeepsItsDirection()
{
    QFETCH(QString, part);
    QFETCH(QString, text);
    QFETCH(QStringList, leftToRight);

    HelperConfig config = TestSupport::configWithoutPython(*m_dir);
    if (part == u"nameValue"_s)
        config.hostName = text;
    HelperView *opened = runningWindow(config);
    QVERIFY(opened);
    if (part == u"statusValue"_s)
        m_model->setStatus(text);
    if (part == u"usageLine"_s)
        m_model->setUsageLine(text);
    QVERIFY(waitForRefresh(*opened));

    const auto *label = TestSupport::part<LineLabel>(*opened, part);
    const QString line = label->shownLines(label->contentsRect().width()).first();
    qreal previous = -1;
    for (const QString &shown : leftToRight) {
        const qsizetype at = line.indexOf(shown);
        QVERIFY2(at >= 0, qPrintable(shown + u" is not drawn"_s));
        const qreal x = visualX(*label, line, at);
        QVERIFY2(x > previous, qPrintable(shown + u" is drawn left of what precedes it: "_s
                                          + withoutIsolates(line)));
        previous = x;
    }
}

// A cluster may hold as many marks as a real script ever needs, and with them reach far
// above or below its line. Whatever it reaches is cut at its own line of text: the lines
// around it are drawn as if it were a plain letter.
void TestHelperView::outsideTextStaysInItsRow_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("marked"); // plain, with one letter carrying many marks
    QTest::addColumn<int>("line"); // the line of text that letter is on

    const QString below = QString(30, QChar(0x0353));
    const QString above = QString(30, QChar(0x0351));
    const QString usage = u"   GROK 40% left   CLAUDE 7 h 12 m   CHATGPT 1,000 tokens"_s;
    QTest::newRow("usage line, marks below")
        << u"usageLine"_s << u"e"_s + usage << u"e"_s + below + usage << 0;
    QTest::newRow("usage line, marks above")
        << u"usageLine"_s << usage + u"   e"_s << usage + u"   e"_s + above << 1;
    const QString log = u"GET /health 200\nGET /feed 200\n"_s;
    QTest::newRow("log, marks below")
        << u"logText"_s << u"e\n"_s + log << u"e"_s + below + u"\n"_s + log << 0;
    QTest::newRow("log, marks above")
        << u"logText"_s << log + u"e\n"_s << log + u"e"_s + above + u"\n"_s << 2;
}

void TestHelperView::outsideTextStaysInItsRow()
{
    QFETCH(QString, part);
    QFETCH(QString, plain);
    QFETCH(QString, marked);
    QFETCH(int, line);

    HelperView *opened = runningWindow();
    QVERIFY(opened);
    HelperView &view = *opened;
    QWidget *widget = TestSupport::part(view, part);
    const auto show = [&](const QString &text) {
        if (part == u"logText"_s)
            m_model->setLog(text);
        else
            m_model->setUsageLine(text);
    };

    const auto drawn = [&](const QString &text) {
        show(text);
        if (!waitForRefresh(view))
            return QImage();
        view.resize(view.width(), view.heightForWidth(view.width()));
        return drawnAfresh(*widget);
    };
    const QImage plainImage = drawn(plain);
    const QImage markedImage = drawn(marked);
    QCOMPARE(markedImage.size(), plainImage.size());
    QVERIFY2(markedImage != plainImage, "the marks are not drawn at all");

    // The band from the top of that line to the top of the next.
    qreal top = 0;
    qreal bottom = 0;
    if (auto *log = qobject_cast<LogText *>(widget)) {
        const QTextDocument &document = log->drawnDocument();
        const QTextBlock block = document.findBlockByNumber(line);
        top = document.documentLayout()->blockBoundingRect(block).top();
        bottom = document.documentLayout()->blockBoundingRect(block.next()).top();
    } else {
        const QFontMetrics metrics = widget->fontMetrics();
        top = widget->contentsRect().top() + line * metrics.lineSpacing();
        bottom = top + metrics.lineSpacing();
    }
    for (int y = 0; y < plainImage.height(); ++y) {
        if (y >= qFloor(top) && y < qCeil(bottom))
            continue;
        for (int x = 0; x < plainImage.width(); ++x)
            QVERIFY2(markedImage.pixel(x, y) == plainImage.pixel(x, y),
                     qPrintable(u"drawn at %1,%2, outside the line's %3 to %4"_s.arg(x)
                                    .arg(y)
                                    .arg(top)
                                    .arg(bottom)));
    }
}

// A focused ZIP field would blink its caret and redraw the window twice a second.
void TestHelperView::opensOnTheButtonWithNoCaretBlinking()
{
    HelperModel &m = model(TestSupport::configWithoutPython(*m_dir));
    m.setRunning(true);
    HelperView view(m);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QCOMPARE(QApplication::focusWidget(), part<QPushButton>(view, u"startStopButton"_s));
}

void TestHelperView::accessibleNames_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("name");
    QTest::newRow("name row") << u"nameValue"_s << u"NAME test host"_s;
    QTest::newRow("port row") << u"portValue"_s << u"PORT 7421"_s;
    QTest::newRow("feed row") << u"feedValue"_s << u"FEED DOWN"_s;
    QTest::newRow("status row") << u"statusValue"_s << u"STATUS STARTING"_s;
    QTest::newRow("ZIP field") << u"zipField"_s << u"ZIP"_s;
    QTest::newRow("button") << u"startStopButton"_s << u"Start"_s;
    QTest::newRow("badge") << u"badge"_s << u"Collector off"_s;
    QTest::newRow("log") << u"logArea"_s << u"Collector log"_s;
}

void TestHelperView::accessibleNames()
{
    QFETCH(QString, widget);
    QFETCH(QString, name);

    HelperConfig config = TestSupport::configWithoutPython(*m_dir);
    config.port = 7421; // never shown, so nothing touches the port
    HelperView view(model(config));

    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(part(view, widget));
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), name);
}

QTEST_MAIN(TestHelperView)
#include "tst_helperview.moc"
