#include "StallMeter.h"
#include "TestSupport.h"
#include "dnssd/AvahiServiceName.h"
#include "dnssd/BonjourAd.h"
#include "model/HelperModel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr qint32 collectorPort = 7421;
// How long a call on the bus may go unanswered here: the rows that hang a daemon past it
// wait seconds, not sd-bus's default 25 s.
constexpr int callTimeoutMs = 6000;

// How often this process's threads have blocked and been woken again so far: each message
// sent or received on the system bus wakes the main thread. A thread that a busy machine
// takes off its CPU while it runs is not woken, and does not count.
qint64 processWakeUps()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// The CPU time this process has used so far, its own and the kernel's on its behalf.
std::chrono::microseconds processCpuTime()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval &time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Lets the event loop run for a while as the program's own would, waiting for its next
// event, where QTest::qWait looks in every 10 ms and sleeps in between.
void idle(std::chrono::milliseconds time)
{
    QTestEventLoop::instance().enterLoopMSecs(int(time.count()));
}

using Lab = TestSupport::DnssdLab;

QStringList namesOf(const QJsonArray &instances)
{
    QStringList names;
    for (const QJsonValue &instance : instances)
        names << instance[u"name"].toString();
    return names;
}

std::optional<QJsonObject> instanceNamed(const QJsonArray &instances, const QString &name)
{
    for (const QJsonValue &instance : instances) {
        if (instance[u"name"].toString() == name)
            return instance.toObject();
    }
    return std::nullopt;
}

// Everything written to file descriptor 2 while it lives, Avahi's and D-Bus's included.
class StderrCatcher
{
public:
    StderrCatcher()
    {
        if (!m_file.open())
            return;
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCatcher() { restore(); }

    QByteArray take()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

class TestBonjourAd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void fitsNamesIntoOneLabel_data();
    void fitsNamesIntoOneLabel();
    void saysWhatTheNetworkSeesInOneLine_data();
    void saysWhatTheNetworkSeesInOneLine();

    void publishesOnStartAndWithdrawsOnStop();
    void secondPublicationLeavesOneInstance();
    void takesAlternativeNameWhenTaken_data();
    void takesAlternativeNameWhenTaken();
    void publishesOnceTheDaemonAppears();
    void publishesOnceTheBusAppears();
    void leavesTheBusAloneOnceWithdrawn();
    void otherUsersBroadcastsCostNothing();
    void comesBackAfterRestart_data();
    void comesBackAfterRestart();
    void publishesLongNamesCut_data();
    void publishesLongNamesCut();
    void hungDaemonDelaysNothing_data();
    void hungDaemonDelaysNothing();

private:
    // Starts or stops the bus and the daemon; the first failure, if any.
    Lab::Reply bringUp(bool bus, bool avahi);

    QTemporaryDir m_folder;
    QString m_labProblem;
    bool m_labFailed = false;
    std::unique_ptr<Lab> m_lab;
};

#define REQUIRE_LAB()                                                                              \
    do {                                                                                           \
        if (m_labFailed)                                                                           \
            QFAIL(qPrintable(m_labProblem));                                                       \
        if (!m_lab)                                                                                \
            QSKIP(qPrintable(m_labProblem));                                                       \
    } while (false)

void TestBonjourAd::initTestCase()
{
    QVERIFY(m_folder.isValid());
    // sd-bus reads the system bus address from the environment at each connection it makes:
    // set before anything talks to Avahi, it sends every connection to the lab's bus. The
    // bus itself comes and goes with the tests.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(m_folder.filePath(u"bus"_s)));
    // sd-bus's own setting for how long its calls wait, read by each connection it makes.
    qputenv("SYSTEMD_BUS_TIMEOUT", QByteArray::number(callTimeoutMs) + "ms");

    m_labProblem = Lab::unavailable();
    if (!m_labProblem.isEmpty())
        return;
    m_lab = std::make_unique<Lab>(m_folder.path());
    if (!m_lab->ready().ok) {
        m_labProblem = u"the test network could not be made: "_s + m_lab->ready().data;
        m_labFailed = true;
        m_lab.reset();
    }
}

void TestBonjourAd::cleanupTestCase()
{
    m_lab.reset();
}

void TestBonjourAd::init()
{
    // Neither the bus nor the daemon being absent may produce a word of output.
    QTest::failOnWarning(QRegularExpression(u".*"_s));
}

void TestBonjourAd::cleanup()
{
    if (m_lab) {
        m_lab->command({u"unannounce"_s});
        // A test that failed while the daemon was paused leaves it paused.
        m_lab->command({u"avahi"_s, u"resume"_s});
        m_lab->command({u"bus"_s, u"resume"_s});
    }
    if (QTest::currentTestFailed() && m_lab)
        qInfo("avahi-daemon: %s", qPrintable(m_lab->command({u"log"_s}).data));
}

Lab::Reply TestBonjourAd::bringUp(bool bus, bool avahi)
{
    QList<QStringList> steps;
    if (!avahi)
        steps << QStringList{u"avahi"_s, u"stop"_s};
    steps << QStringList{u"bus"_s, bus ? u"start"_s : u"stop"_s};
    if (avahi)
        steps << QStringList{u"avahi"_s, u"start"_s};
    for (const QStringList &step : steps) {
        Lab::Reply reply = m_lab->command(step);
        if (!reply.ok) {
            reply.data = step.join(u' ') + u": "_s + reply.data;
            return reply;
        }
    }
    return {true, {}};
}

void TestBonjourAd::fitsNamesIntoOneLabel_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    const QString decomposed = u"e\u0301"_s; // 3 bytes, one character
    QTest::newRow("short") << u"Kitchen Mac"_s << u"Kitchen Mac"_s;
    QTest::newRow("63 bytes") << QString(63, u'a') << QString(63, u'a');
    QTest::newRow("64 bytes") << QString(64, u'a') << QString(63, u'a');
    QTest::newRow("2-byte characters, 80 bytes") << QString(40, u'é') << QString(31, u'é');
    QTest::newRow("3-byte characters, 80 bytes")
        << u"ab"_s + QString(26, u'日') << u"ab"_s + QString(20, u'日');
    QTest::newRow("4-byte characters, 80 bytes") << u"😀"_s.repeated(20) << u"😀"_s.repeated(15);
    QTest::newRow("accent kept with its letter")
        << u"ab"_s + decomposed.repeated(26) << u"ab"_s + decomposed.repeated(20);
    QTest::newRow("flag not split") << u"🇫🇷"_s.repeated(10) << u"🇫🇷"_s.repeated(7);
}

void TestBonjourAd::fitsNamesIntoOneLabel()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);

    const QByteArray fitted = AvahiServiceName::fitted(name);
    QCOMPARE(QString::fromUtf8(fitted), expected);
    QVERIFY(fitted.size() <= 63);
}

void TestBonjourAd::saysWhatTheNetworkSeesInOneLine_data()
{
    using State = Announcement::State;
    QTest::addColumn<Announcement>("announcement");
    QTest::addColumn<QString>("line");

    const QString type = u"_vantle._tcp"_s;
    QTest::newRow("stopped") << Announcement{State::Stopped, u"vm"_s, type, 7421, {}}
                             << u"Not announced: the collector is stopped"_s;
    QTest::newRow("waiting") << Announcement{State::Waiting, u"vm"_s, type, 7421, {}}
                             << u"Not announced: no mDNS responder is running (avahi-daemon)"_s;
    QTest::newRow("announcing")
        << Announcement{State::Announcing, u"vm"_s, type, 7421, {}}
        << u"Announcing on the local network as \"vm\" (_vantle._tcp, port 7421)"_s;
    QTest::newRow("announced after a collision")
        << Announcement{State::Announced, u"vm #2"_s, type, 7421, {}}
        << u"Announced on the local network as \"vm #2\" (_vantle._tcp, port 7421)"_s;
    QTest::newRow("name with a line break")
        << Announcement{State::Announced, u"vm\nsecond\u2028line"_s, type, 8080, {}}
        << u"Announced on the local network as \"vm second line\" (_vantle._tcp, port 8080)"_s;
    QTest::newRow("failed") << Announcement{State::Failed, u"vm #32"_s, type, 7421,
                                            u"the name and 32 alternatives of it are taken"_s}
                            << u"Not announced: the name and 32 alternatives of it are taken"_s;
}

void TestBonjourAd::saysWhatTheNetworkSeesInOneLine()
{
    QFETCH(Announcement, announcement);
    QFETCH(QString, line);
    QCOMPARE(AnnouncementText::line(announcement), line);
}

void TestBonjourAd::publishesOnStartAndWithdrawsOnStop()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, true);
    QVERIFY2(up.ok, qPrintable(up.data));

    const QString name = u"Living Room Mac"_s;
    BonjourAd ad(name, collectorPort);
    QVERIFY2(m_lab->browse(1.5).isEmpty(), "announced before start()");

    QSignalSpy told(&ad, &BonjourAd::announcementChanged);
    ad.start();
    const QJsonArray seen = m_lab->browse(3, {name});
    QCOMPARE(namesOf(seen), QStringList{name});
    QTRY_COMPARE(ad.announcement().state, Announcement::State::Announced);
    QCOMPARE(ad.announcement().name, name);
    QCOMPARE(ad.announcement().port, collectorPort);
    QVERIFY(told.count() >= 2);
    const QJsonObject instance = *instanceNamed(seen, name);
    QCOMPARE(instance[u"port"].toInt(), collectorPort);
    // DNS-SD wants a TXT record; with no data it holds one empty string (or nothing).
    QVERIFY2(instance[u"txt"].toString().isEmpty() || instance[u"txt"].toString() == u"00",
             qPrintable(instance[u"txt"].toString()));
    QVERIFY(instance[u"addresses"].toArray().contains(u"169.254.77.1"_s));

    ad.stop();
    QCOMPARE(ad.announcement().state, Announcement::State::Stopped);
    QCOMPARE(namesOf(m_lab->browse(2)), QStringList());
}

void TestBonjourAd::secondPublicationLeavesOneInstance()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, true);
    QVERIFY2(up.ok, qPrintable(up.data));

    auto published = std::make_unique<BonjourAd>(u"Studio Mac"_s, collectorPort);
    published->start();
    QCOMPARE(namesOf(m_lab->browse(3, {u"Studio Mac"_s})), QStringList{u"Studio Mac"_s});

    // A browser that already knows the instance watches the replacement, as a TV would:
    // the new registration is made while the old one still holds the name, and the old
    // one then goes without stop().
    const Lab::Reply watching = m_lab->command({u"watch"_s, u"5"_s});
    QVERIFY2(watching.ok, qPrintable(watching.data));
    QTest::qWait(1500);
    auto replacement = std::make_unique<BonjourAd>(u"Studio Mac"_s, collectorPort);
    replacement->start();
    published = std::move(replacement);

    const Lab::Reply watched = m_lab->command({u"watched"_s});
    QVERIFY2(watched.ok, qPrintable(watched.data));
    const QJsonArray seen = QJsonDocument::fromJson(watched.data.toUtf8()).array();
    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen[0][u"name"].toString().startsWith(u"Studio Mac"),
             qPrintable(seen[0][u"name"].toString()));
    QCOMPARE(seen[0][u"port"].toInt(), collectorPort);
    // A browser that comes later sees the same, and so does the advertiser.
    QCOMPARE(namesOf(m_lab->browse(2)), namesOf(seen));
    QTRY_COMPARE(published->announcement().state, Announcement::State::Announced);
    QCOMPARE(published->announcement().name, seen[0][u"name"].toString());
}

void TestBonjourAd::takesAlternativeNameWhenTaken_data()
{
    QTest::addColumn<bool>("heldByAnotherHost");

    // Avahi reports the first later, through the group; the second at once, when the
    // service is added.
    QTest::newRow("another host") << true;
    QTest::newRow("another registration on this machine") << false;
}

void TestBonjourAd::takesAlternativeNameWhenTaken()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, true);
    QVERIFY2(up.ok, qPrintable(up.data));

    QFETCH(bool, heldByAnotherHost);

    const QString name = u"Office Mac"_s;
    const qint32 holderPort = 9;
    std::optional<BonjourAd> localHolder;
    if (heldByAnotherHost) {
        const Lab::Reply announced
            = m_lab->command({u"announce"_s, name, QString::number(holderPort)});
        QVERIFY2(announced.ok, qPrintable(announced.data));
    } else {
        localHolder.emplace(name, holderPort);
        localHolder->start();
        QCOMPARE(namesOf(m_lab->browse(3, {name})), QStringList{name});
    }

    BonjourAd ad(name, collectorPort);
    ad.start();
    const QString alternative = name + u" #2"_s;
    const QJsonArray seen = m_lab->browse(8, {name, alternative});
    QCOMPARE(namesOf(seen), (QStringList{name, alternative}));
    QCOMPARE(instanceNamed(seen, name)->value(u"port").toInt(), holderPort);
    QCOMPARE(instanceNamed(seen, alternative)->value(u"port").toInt(), collectorPort);
    QTRY_COMPARE(ad.announcement().state, Announcement::State::Announced);
    QCOMPARE(ad.announcement().name, alternative);
}

void TestBonjourAd::publishesOnceTheDaemonAppears()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, false);
    QVERIFY2(up.ok, qPrintable(up.data));

    const QString name = u"Den Mac"_s;
    StderrCatcher output;
    BonjourAd ad(name, collectorPort);
    ad.start();
    QTest::qWait(1000);
    // Waiting costs nothing: the bus says when the daemon comes, nobody asks meanwhile.
    const qint64 wakeUpsBefore = processWakeUps();
    idle(5s);
    const qint64 wakeUps = processWakeUps() - wakeUpsBefore;
    QVERIFY2(wakeUps <= 2, qPrintable(u"%1 wake-ups while waiting"_s.arg(wakeUps)));
    const QByteArray written = output.take();
    QVERIFY2(written.isEmpty(), written.constData());
    QCOMPARE(ad.announcement().state, Announcement::State::Waiting);

    const Lab::Reply back = bringUp(true, true);
    QVERIFY2(back.ok, qPrintable(back.data));
    QCOMPARE(namesOf(m_lab->browse(5, {name})), QStringList{name});
    QTRY_COMPARE(ad.announcement().state, Announcement::State::Announced);
}

void TestBonjourAd::publishesOnceTheBusAppears()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(false, false);
    QVERIFY2(up.ok, qPrintable(up.data));

    const QString name = u"Attic Mac"_s;
    StderrCatcher output;
    {
        // An advertiser that never gets a bus leaves nothing behind either.
        BonjourAd gone(u"Gone Mac"_s, collectorPort);
        gone.start();
    }
    BonjourAd ad(name, collectorPort);
    ad.start();
    // Long enough for a second attempt to reach the bus.
    QTest::qWait(3500);
    const QByteArray written = output.take();
    QVERIFY2(written.isEmpty(), written.constData());
    QCOMPARE(ad.announcement().state, Announcement::State::Waiting);

    const Lab::Reply back = bringUp(true, true);
    QVERIFY2(back.ok, qPrintable(back.data));
    QCOMPARE(namesOf(m_lab->browse(8, {name})), QStringList{name});
}

void TestBonjourAd::leavesTheBusAloneOnceWithdrawn()
{
    if (m_lab) {
        const Lab::Reply down = bringUp(false, false);
        QVERIFY2(down.ok, qPrintable(down.data));
    }
    // A bus socket that hangs up on every connection: each attempt to reach the bus
    // fails at once, and is counted.
    const QString busPath = m_folder.filePath(u"bus"_s);
    QLocalServer::removeServer(busPath);
    QLocalServer bus;
    QVERIFY2(bus.listen(busPath), qPrintable(bus.errorString()));
    int attempts = 0;
    connect(&bus, &QLocalServer::newConnection, &bus, [&] {
        while (QLocalSocket *connection = bus.nextPendingConnection()) {
            ++attempts;
            connection->abort();
            connection->deleteLater();
        }
    });

    BonjourAd ad(u"Den Mac"_s, collectorPort);
    ad.start();
    QTRY_COMPARE(attempts, 1);
    ad.stop();
    // Past the moment the next attempt was due: with nothing left to publish, none is made.
    QTest::qWait(3500);
    QCOMPARE(attempts, 1);
}

// Anyone on the system bus may broadcast signals under the daemon's interface and member
// names; only the daemon's own may reach the program.
void TestBonjourAd::otherUsersBroadcastsCostNothing()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, true);
    QVERIFY2(up.ok, qPrintable(up.data));

    const QString name = u"Cellar Mac"_s;
    BonjourAd ad(name, collectorPort);
    ad.start();
    QCOMPARE(namesOf(m_lab->browse(3, {name})), QStringList{name});

    const Lab::Reply flooding = m_lab->command({u"flood"_s, u"3"_s});
    QVERIFY2(flooding.ok, qPrintable(flooding.data));
    const qint64 wakeUpsBefore = processWakeUps();
    const std::chrono::microseconds cpuBefore = processCpuTime();
    idle(3s);
    const qint64 wakeUps = processWakeUps() - wakeUpsBefore;
    const std::chrono::microseconds cpu = processCpuTime() - cpuBefore;
    const Lab::Reply flooded = m_lab->command({u"flooded"_s});
    QVERIFY2(flooded.ok, qPrintable(flooded.data));
    qInfo("%s forged signals from another user in 3 s cost %.1f ms of CPU and %lld wake-ups",
          qPrintable(flooded.data), double(cpu.count()) / 1000, wakeUps);

    QVERIFY2(flooded.data.toLongLong() > 1000, qPrintable(flooded.data));
    QVERIFY2(wakeUps <= 5, qPrintable(u"%1 wake-ups during the flood"_s.arg(wakeUps)));
    QCOMPARE(ad.announcement().state, Announcement::State::Announced);
    QCOMPARE(namesOf(m_lab->browse(3, {name})), QStringList{name});
}

void TestBonjourAd::comesBackAfterRestart_data()
{
    QTest::addColumn<bool>("busToo");

    QTest::newRow("daemon killed") << false;
    QTest::newRow("daemon and bus restarted") << true;
}

void TestBonjourAd::comesBackAfterRestart()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, true);
    QVERIFY2(up.ok, qPrintable(up.data));

    QFETCH(bool, busToo);

    const QString name = u"Garage Mac"_s;
    BonjourAd ad(name, collectorPort);
    ad.start();
    QCOMPARE(namesOf(m_lab->browse(3, {name})), QStringList{name});

    const Lab::Reply killed = m_lab->command({u"avahi"_s, u"kill"_s});
    QVERIFY2(killed.ok, qPrintable(killed.data));
    QTRY_COMPARE(ad.announcement().state, Announcement::State::Waiting);
    if (busToo) {
        const Lab::Reply stopped = m_lab->command({u"bus"_s, u"stop"_s});
        QVERIFY2(stopped.ok, qPrintable(stopped.data));
        QTest::qWait(500);
    }
    const Lab::Reply back = bringUp(true, true);
    QVERIFY2(back.ok, qPrintable(back.data));
    // Without a bus the client is made again only after a pause of a few seconds.
    QCOMPARE(namesOf(m_lab->browse(busToo ? 8 : 5, {name})), QStringList{name});
}

void TestBonjourAd::publishesLongNamesCut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("published");

    const QString decomposed = u"e\u0301"_s;
    QTest::newRow("accented letters, 80 bytes")
        << u"ab"_s + decomposed.repeated(26) << u"ab"_s + decomposed.repeated(20);
    QTest::newRow("emoji, 80 bytes") << u"😀"_s.repeated(20) << u"😀"_s.repeated(15);
}

void TestBonjourAd::publishesLongNamesCut()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, true);
    QVERIFY2(up.ok, qPrintable(up.data));

    QFETCH(QString, name);
    QFETCH(QString, published);

    BonjourAd ad(name, collectorPort);
    ad.start();
    QCOMPARE(namesOf(m_lab->browse(3, {published})), QStringList{published});
}

void TestBonjourAd::hungDaemonDelaysNothing_data()
{
    QTest::addColumn<QString>("daemon");
    QTest::addColumn<int>("hungMs");
    QTest::addColumn<QString>("then");

    const int pastTimeout = callTimeoutMs + 2000;
    QTest::newRow("resumed before any call times out") << u"avahi"_s << 3000 << u"resume"_s;
    QTest::newRow("resumed after the calls timed out") << u"avahi"_s << pastTimeout << u"resume"_s;
    QTest::newRow("restarted after the calls timed out")
        << u"avahi"_s << pastTimeout << u"restart"_s;
    // The last advertiser goes as the program quits, and the connection with it.
    QTest::newRow("program quits while it hangs") << u"avahi"_s << 1000 << u"quit"_s;
    // The bus daemon stops answering before the program has a connection at all.
    QTest::newRow("bus resumed") << u"bus"_s << 3000 << u"resume"_s;
    // The connection's own calls to the bus daemon time out meanwhile.
    QTest::newRow("bus resumed after its calls timed out") << u"bus"_s << pastTimeout << u"resume"_s;
    // The connection still being made goes at once.
    QTest::newRow("program quits while the bus hangs") << u"bus"_s << 3000 << u"quit"_s;
}

void TestBonjourAd::hungDaemonDelaysNothing()
{
    REQUIRE_LAB();
    const Lab::Reply up = bringUp(true, true);
    QVERIFY2(up.ok, qPrintable(up.data));

    QFETCH(QString, daemon);
    QFETCH(int, hungMs);
    QFETCH(QString, then);

    std::unique_ptr<BonjourAd> previous;
    if (daemon == u"avahi") {
        // The program has been announcing for a while when the daemon stops answering.
        previous = std::make_unique<BonjourAd>(u"Porch Mac"_s, collectorPort);
        previous->start();
        QCOMPARE(namesOf(m_lab->browse(3, {u"Porch Mac"_s})), QStringList{u"Porch Mac"_s});
    }
    const Lab::Reply paused = m_lab->command({daemon, u"pause"_s});
    QVERIFY2(paused.ok, qPrintable(paused.data));

    StallMeter stalls;
    // What Start after Stop does to the advertisers: publish a new one, withdraw the old.
    QElapsedTimer calls;
    calls.start();
    const QString name = u"Hall Mac"_s;
    auto ad = std::make_unique<BonjourAd>(name, collectorPort);
    ad->start();
    if (previous) {
        previous->stop();
        previous.reset();
    }
    qint64 callsMs = calls.elapsed();
    idle(std::chrono::milliseconds(hungMs));
    if (then == u"quit") {
        calls.restart();
        ad.reset();
        callsMs = std::max(callsMs, calls.elapsed());
    }

    if (then == u"restart") {
        const Lab::Reply killed = m_lab->command({daemon, u"kill"_s});
        QVERIFY2(killed.ok, qPrintable(killed.data));
    }
    const Lab::Reply back = m_lab->command({daemon, then == u"restart" ? u"start"_s : u"resume"_s});
    QVERIFY2(back.ok, qPrintable(back.data));
    // Announced within 5 s of the daemon's return, with room for the browser's own queries.
    const QJsonArray seen = ad ? m_lab->browse(7, {name}) : QJsonArray();
    // Whatever comes of a connection made meanwhile arrives through the event loop.
    idle(500ms);
    const StallMeter::Pause longest = stalls.longest();
    const char *hung = daemon == u"avahi" ? "avahi-daemon" : "bus daemon";
    // The bench reads these: the pause as seen, and the program's own part of it.
    if (stalls.knowsThreadTimes())
        qInfo("longest event-loop stall with a hung %s: %.1f ms; less waiting for a CPU: "
              "%.1f ms; running: %.1f ms",
              hung, longest.wallMs, longest.lessWaitMs, longest.runningMs);
    else
        qInfo("longest event-loop stall with a hung %s: %.1f ms", hung, longest.wallMs);

    QVERIFY2(callsMs < 1000, qPrintable(u"advertisers took %1 ms to come or go"_s.arg(callsMs)));
    QVERIFY2(longest.wallMs < 1000,
             qPrintable(u"the event loop stalled %1 ms"_s.arg(longest.wallMs)));
    if (ad)
        QCOMPARE(namesOf(seen), QStringList{name});
}

QTEST_GUILESS_MAIN(TestBonjourAd)
#include "tst_bonjourad.moc"
