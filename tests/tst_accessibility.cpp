/*
 * Checks what a screen reader gets from the helper window: a desktop-session script lists the
 * accessible objects as JSON, and the tests look for them by role and name. One VantleHelperApp,
 * whose model has no interpreter, serves every test, so nothing is collected and the log changes
 * only when a test sets it. burstOfOutputIsOneUpdate puts a counting handler in front of the
 * accessibility bridge and restores the bridge before it compares.
 */
#include "DesktopSession.h"
#include "TestSupport.h"
#include "desktop/Accessibility.h"
#include "model/HelperModel.h"
#include "shell/VantleHelperApp.h"
#include "window/LogText.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Text updates of the log that reach the accessibility bridge, which still hears them all.
int logTextUpdates = 0;
// The handler that was installed before the counter, kept so that events still reach it.
QAccessible::UpdateHandler bridge = nullptr;

void countLogTextUpdates(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::TextUpdated && qobject_cast<LogText *>(event->object()))
        ++logTextUpdates;
    // Handed on as if no one had listened: Qt then gives it to the bridge itself.
    QAccessible::installUpdateHandler(bridge);
    QAccessible::updateAccessibility(event);
    // Installing the counter again lets it count the next event.
    QAccessible::installUpdateHandler(countLogTextUpdates);
}

// The helper's objects as a screen reader finds them.
QJsonArray readerView()
{
    return DesktopSession::run(u"a11y.py"_s, {QCoreApplication::applicationName()}).toArray();
}

// First object with that role and name; an empty object means none, which the tests treat as not
// found.
QJsonObject find(const QJsonArray &objects, const QString &role, const QString &name)
{
    for (const QJsonValue &object : objects)
        if (object[u"role"_s] == role && object[u"name"_s] == name)
            return object.toObject();
    return {};
}

// Two spaces per depth level, so a failed check prints the tree in the order a reader walks it.
QString dump(const QJsonArray &objects)
{
    QString text;
    for (const QJsonValue &object : objects)
        text += QString(object[u"depth"_s].toInt() * 2, u' ') + object[u"role"_s].toString()
            + u" \""_s + object[u"name"_s].toString() + u"\"\n"_s;
    return text;
}

} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void windowIsANamedFrame();
    void logIsReadable_data();
    void logIsReadable();
    void logIsNotSelectable();
    void burstOfOutputIsOneUpdate();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<VantleHelperApp> m_shell;
};

void TestAccessibility::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
    QCoreApplication::setApplicationName(u"VantleHelper"_s);
    Accessibility::install();
    m_shell = std::make_unique<VantleHelperApp>(
        [this] { return std::make_unique<HelperModel>(TestSupport::configWithoutPython(m_dir)); });
    m_shell->showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(m_shell->window()));
    // The tests below need an active accessibility bridge; QTRY waits for it instead of failing at
    // once.
    QTRY_VERIFY(QAccessible::isActive());
}

void TestAccessibility::windowIsANamedFrame()
{
    QJsonArray objects;
    // The reader's view is fetched again on each try until the frame appears, for up to 10
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!find(objects = readerView(), u"frame"_s, u"VantleHelper"_s).isEmpty(),
                             10000);
    // The application's windows are its children; the helper has just the one.
    QStringList windows;
    for (const QJsonValue &object : std::as_const(objects))
        if (object[u"depth"_s].toInt() == 1)
            windows << object[u"role"_s].toString() + u' ' + object[u"name"_s].toString();
    QVERIFY2(windows == QStringList{u"frame VantleHelper"_s}, qPrintable(dump(objects)));
}

void TestAccessibility::logIsReadable_data()
{
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("read");
    // An empty log is read as the placeholder text, not as nothing.
    QTest::newRow("empty") << QString() << u"log waits for collector\u2026"_s;
    QTest::newRow("lines") << u"serving on 0.0.0.0:7421\nGET /health 200\n"_s
                           << u"serving on 0.0.0.0:7421\nGET /health 200\n"_s;
    QTest::newRow("wide and non-Latin")
        << u"weather: zip 10001 \u2713 Z\u00fcrich \u6771\u4eac "_s + QString(300, u'x')
        << u"weather: zip 10001 \u2713 Z\u00fcrich \u6771\u4eac "_s + QString(300, u'x');
}

void TestAccessibility::logIsReadable()
{
    QFETCH(QString, log);
    QFETCH(QString, read);
    m_shell->model().setLog(log);
    QJsonObject text;
    QTRY_VERIFY_WITH_TIMEOUT(
        (text = find(readerView(), u"text"_s, u"Collector output"_s))[u"text"_s] == read, 10000);
    // read.size() counts UTF-16 units; every character in these rows takes one unit, so it equals
    // the count of characters.
    QCOMPARE(text[u"characterCount"_s].toInt(), read.size());
}

void TestAccessibility::logIsNotSelectable()
{
    auto *log = m_shell->window()->findChild<LogText *>();
    QVERIFY(log);
    QAccessibleInterface *interface = QAccessible::queryAccessibleInterface(log);
    QVERIFY(interface && interface->textInterface());
    // A selection request must be refused: the count stays 0 and the state is read-only.
    interface->textInterface()->addSelection(0, 5);
    QCOMPARE(interface->textInterface()->selectionCount(), 0);
    QVERIFY(interface->state().readOnly);
}

void TestAccessibility::burstOfOutputIsOneUpdate()
{
    // The counter sits in front of the bridge only for this test.
    bridge = QAccessible::installUpdateHandler(countLogTextUpdates);
    logTextUpdates = 0;
    // A collector that writes line after line faster than any screen redraws, within
    // the 2000 characters the log keeps.
    QString log;
    // 120 lines of 16 characters each come to 1920, so the final text equals log in full.
    for (int line = 0; line < 120; ++line) {
        log += u"GET /health 200\n"_s;
        m_shell->model().setLog(log);
    }
    QTRY_COMPARE(find(readerView(), u"text"_s, u"Collector output"_s)[u"text"_s].toString(), log);
    QAccessible::installUpdateHandler(bridge);
    // All 120 setLog calls must have folded into a single TextUpdated event by the time the reader
    // sees the final text.
    QCOMPARE(logTextUpdates, 1);
}

VANTLE_DESKTOP_TEST_MAIN(TestAccessibility, DesktopSession::Accessibility::On)
#include "tst_accessibility.moc"
