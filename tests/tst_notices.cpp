#include "DesktopSession.h"
#include "TestSupport.h"
#include "desktop/Supervision.h"
#include "model/CollectorProcess.h"
#include "model/HelperModel.h"
#include "shell/VantleHelperApp.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The shell and the supervision as the program wires them, on a model whose collector is
// tests/fixtures/collector_feed.py, checked often.
struct Helper
{
    explicit Helper(const QTemporaryDir &dir)
        : config(configFor(dir))
        , shell([this] { return std::make_unique<HelperModel>(config); })
        , supervision(
              shell.model(), [this] { return shell.isWindowShown(); },
              dir.filePath(u"settings.ini"_s))
    {
        QObject::connect(&supervision, &Supervision::showRequested, &shell,
                         [this] { shell.showWindow(); });
    }
    // The model leaves its collector serving when it goes; a test's collector goes with it.
    ~Helper() { shell.model().stop(); }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    static HelperConfig configFor(const QTemporaryDir &dir)
    {
        HelperConfig config = TestSupport::configWithCollector(dir, u"collector_feed.py"_s);
        config.healthPeriod = 300ms;
        config.healthTimeout = 1000ms;
        config.healthLimit = 2000ms;
        return config;
    }

    HelperModel &model() { return shell.model(); }
    // The collector's switch: while the file lies in its folder, its feed is down.
    QString feedDownFile() const { return QDir(config.dataDir).filePath(u"feed_down"_s); }

    const HelperConfig config;
    VantleHelperApp shell;
    Supervision supervision;
};

// Notices on screen now.
int shownNotices()
{
    return DesktopSession::run(u"notices.py"_s, {u"shown"_s}).toInt(-1);
}

} // namespace

class TestNotices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void noticeOfEachCase_data();
    void noticeOfEachCase();
    void clickShowsTheWindow();
    void stoppedServerDelaysNothing();
    void flappingCollectorGivesFewNotices();

private:
    // The notices given since the test began, as "summary|body", oldest first; all are
    // closed by then.
    QStringList notices();

    std::unique_ptr<QTemporaryDir> m_home;
    qint64 m_lastBefore = 0;
};

void TestNotices::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("HOME", QFile::encodeName(m_home->path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->filePath(u"config"_s)));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
    qunsetenv("VANTLE_TEST_SERVE_SECONDS");
    const QJsonValue all = DesktopSession::run(u"notices.py"_s, {u"all"_s});
    QVERIFY(all.isArray());
    const QJsonArray earlier = all.toArray();
    m_lastBefore = earlier.isEmpty() ? 0 : earlier.last()[u"id"_s].toInteger();
}

QStringList TestNotices::notices()
{
    // The server answers calls on one connection in order: once it has answered this one,
    // it holds every notice the helper sent before it on the same connection.
    const QDBusMessage ping = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        u"org.freedesktop.Notifications"_s, u"/org/freedesktop/Notifications"_s,
        u"org.freedesktop.Notifications"_s, u"GetServerInformation"_s));
    if (ping.type() != QDBusMessage::ReplyMessage)
        return {u"no answer from the notification server"_s};
    QStringList given;
    const QJsonArray all = DesktopSession::run(u"notices.py"_s, {u"all"_s}).toArray();
    for (const QJsonValue &notice : all)
        if (notice[u"id"_s].toInteger() > m_lastBefore)
            given << notice[u"summary"_s].toString() + u'|' + notice[u"body"_s].toString();
    return given;
}

// Steps: "start" the collector (as a window would), "show" the window (which starts it),
// "off" the option, "ends" waits for the collector to stop by itself, "forever" makes the
// next collector serve on, "up" waits for its feed to be up, "fall" and "rise" switch the
// feed and wait for the model to see it, "noticed" waits for a notice on screen, "stop"
// is the user's Stop.
void TestNotices::noticeOfEachCase_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("collector stops by itself")
        << u"start ends"_s << QStringList{u"Collector stopped|STOPPED (1)\nfeed gone"_s};
    QTest::newRow("collector back after it stopped")
        << u"start ends noticed forever start up"_s << QStringList{u"Feed up again|"_s};
    QTest::newRow("feed falls") << u"forever start up fall noticed"_s
                                << QStringList{u"Feed down|"_s};
    QTest::newRow("feed comes back")
        << u"forever start up fall noticed rise"_s << QStringList{u"Feed up again|"_s};
    QTest::newRow("the user's own stop") << u"forever start up stop"_s << QStringList{};
    QTest::newRow("window shown") << u"show ends"_s << QStringList{};
    QTest::newRow("notices turned off") << u"off start ends"_s << QStringList{};
}

void TestNotices::noticeOfEachCase()
{
    QFETCH(QString, steps);
    QFETCH(QStringList, expected);

    TestSupport::ScopedEnv serveOneSecond("VANTLE_TEST_SERVE_SECONDS", "1");
    Helper helper(*m_home);
    HelperModel &model = helper.model();
    QSignalSpy ended(&model.collector(), &CollectorProcess::ended);
    for (const QString &step : steps.split(u' ')) {
        if (step == u"start") {
            model.start();
            QVERIFY(model.running());
        } else if (step == u"show") {
            helper.shell.showWindow();
            QVERIFY(QTest::qWaitForWindowExposed(helper.shell.window()));
            QTRY_VERIFY(model.running());
        } else if (step == u"off") {
            helper.supervision.options().setNotifyWhenFeedStops(false);
        } else if (step == u"ends") {
            QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), 10000);
            QCOMPARE(model.status(), u"stopped (1)"_s);
            ended.clear();
        } else if (step == u"forever") {
            qunsetenv("VANTLE_TEST_SERVE_SECONDS");
        } else if (step == u"up" || step == u"rise") {
            if (step == u"rise")
                QVERIFY(QFile::remove(helper.feedDownFile()));
            QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"up"_s, 10000);
        } else if (step == u"fall") {
            QVERIFY(TestSupport::writeFile(helper.feedDownFile(), {}));
            QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"down"_s, 10000);
        } else if (step == u"noticed") {
            QTRY_COMPARE_WITH_TIMEOUT(shownNotices(), 1, 10000);
        } else if (step == u"stop") {
            model.stop();
            QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty(), 10000);
        } else {
            QFAIL(qPrintable(u"unknown step "_s + step));
        }
    }
    QCOMPARE(notices(), expected);
}

void TestNotices::clickShowsTheWindow()
{
    TestSupport::ScopedEnv serveOneSecond("VANTLE_TEST_SERVE_SECONDS", "1");
    Helper helper(*m_home);
    helper.model().start();
    QTRY_COMPARE_WITH_TIMEOUT(shownNotices(), 1, 10000);
    QVERIFY(!helper.shell.isWindowShown());

    QCOMPARE(DesktopSession::run(u"notices.py"_s, {u"click"_s}), u"ok"_s);
    QTRY_VERIFY(helper.shell.isWindowShown());
}

// A notification server that takes the notice and never answers (a hung one) holds up
// neither the helper's start, nor its window, nor its end.
void TestNotices::stoppedServerDelaysNothing()
{
    const qint64 server = DesktopSession::run(u"notices.py"_s, {u"server"_s}).toInteger();
    QVERIFY(server > 0);
    QVERIFY(::kill(pid_t(server), SIGSTOP) == 0);
    const auto resume = qScopeGuard([server] { ::kill(pid_t(server), SIGCONT); });

    TestSupport::ScopedEnv serveOneSecond("VANTLE_TEST_SERVE_SECONDS", "1");
    auto helper = std::make_unique<Helper>(*m_home);
    QSignalSpy ended(&helper->model().collector(), &CollectorProcess::ended);
    helper->model().start();
    QVERIFY(ended.wait(10000));
    // The notice is on its way now, and its answer will not come within the bus's 25 s.
    helper->shell.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(helper->shell.window(), 10000));
    QTRY_VERIFY_WITH_TIMEOUT(helper->model().running(), 10000);
    helper.reset();
}

// A collector that serves for a second and is started again a second after each end, for
// a minute: one notice of its stop, replaced by one of its return.
void TestNotices::flappingCollectorGivesFewNotices()
{
    TestSupport::ScopedEnv serveOneSecond("VANTLE_TEST_SERVE_SECONDS", "1");
    Helper helper(*m_home);
    HelperModel &model = helper.model();
    QSignalSpy ended(&model.collector(), &CollectorProcess::ended);
    QTimer again;
    again.setSingleShot(true);
    again.setInterval(1s);
    QObject::connect(&model.collector(), &CollectorProcess::ended, &again,
                     qOverload<>(&QTimer::start));
    QObject::connect(&again, &QTimer::timeout, &model, &HelperModel::start);
    model.start();

    QTest::qWait(55000);
    QObject::disconnect(&again, nullptr, &model, nullptr);
    model.stop();
    QVERIFY2(ended.count() >= 10, qPrintable(QString::number(ended.count())));
    const QStringList given = notices();
    QVERIFY2(!given.isEmpty() && given.size() <= 2, qPrintable(given.join(u", "_s)));
}

VANTLE_DESKTOP_TEST_MAIN(TestNotices, DesktopSession::Accessibility::Off)
#include "tst_notices.moc"
