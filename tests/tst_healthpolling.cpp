#include "TestSupport.h"
#include "model/HealthPoller.h"
#include "model/HelperModel.h"
#include "rules/HealthReport.h"
#include "system/SocketTable.h"
#include "system/UniqueFd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

QByteArray feedReport(int feedItems)
{
    return R"({"feed_items": )" + QByteArray::number(feedItems)
        + R"(, "usage": [{"id": "grok", "remaining": "1"}]})";
}

// Waits until the monotonic clock, which Qt's timers run on, is phaseMs into a second.
void waitForPhase(int phaseMs)
{
    using namespace std::chrono;
    const auto now = steady_clock::now().time_since_epoch();
    auto at = duration_cast<seconds>(now) + milliseconds(phaseMs);
    if (at <= now)
        at += 1s;
    std::this_thread::sleep_for(at - now);
}

qsizetype openDescriptors()
{
    return QDir(u"/proc/self/fd"_s)
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

} // namespace

// A loopback HTTP server that records every request and answers it the way it is told:
// well, not at all, later on demand, or with one of several hostile replies.
class HealthServer : public QTcpServer
{
    Q_OBJECT

public:
    enum class Mode { Answer, Hold, Defer, Huge, TrickleHead, TrickleBody, Garbage };
    Q_ENUM(Mode)

    static constexpr qint64 hugeSize = 100 * 1024 * 1024;

    explicit HealthServer(Mode mode, QByteArray reply = {})
        : m_mode(mode)
        , m_reply(std::move(reply))
    {
        connect(this, &QTcpServer::newConnection, this, &HealthServer::accept);
    }

    bool listenOn(qint32 port) { return listen(QHostAddress::LocalHost, quint16(port)); }
    qsizetype requestCount() const { return m_requests.size(); }
    QByteArray request(qsizetype i) const { return m_requests.value(i); }
    int connectionCount() const { return m_connections; }
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }
    bool peerClosed() const { return m_peerClosed; }

    // Answers the oldest check held back; false when none is waiting.
    [[nodiscard]] bool release(const QByteArray &reply)
    {
        if (m_deferred.isEmpty())
            return false;
        const QPointer<QTcpSocket> socket = m_deferred.takeFirst();
        if (!socket)
            return false;
        socket->write(reply);
        socket->disconnectFromHost();
        return true;
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = nextPendingConnection()) {
            ++m_connections;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this] { m_peerClosed = true; });
        }
    }

    void readFrom(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        qsizetype end;
        while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
            m_requests.append(pending.left(end));
            pending.remove(0, end + 4);
            respond(socket);
        }
    }

    void respond(QTcpSocket *socket)
    {
        switch (m_mode) {
        case Mode::Answer:
            socket->write(m_reply);
            socket->disconnectFromHost();
            break;
        case Mode::Hold:
            break;
        case Mode::Defer:
            m_deferred.append(socket);
            break;
        case Mode::Huge:
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(hugeSize)
                          + "\r\n\r\n");
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feed(socket); });
            feed(socket);
            break;
        case Mode::TrickleHead:
        case Mode::TrickleBody:
            trickle(socket);
            break;
        case Mode::Garbage: {
            static constexpr char garbage[] = "\x00\xff\xfe garbage, not HTTP \x1b[0m\r\n\r\n";
            socket->write(QByteArray(garbage, sizeof garbage - 1) + QByteArray(4096, '\x7f'));
            socket->disconnectFromHost();
            break;
        }
        }
    }

    // Keeps a few chunks in flight until the whole body is out or the peer has gone.
    void feed(QTcpSocket *socket)
    {
        while (socket->state() == QAbstractSocket::ConnectedState
               && socket->bytesToWrite() < 4 * m_chunk.size() && m_bodyBytesSent < hugeSize) {
            socket->write(m_chunk);
            m_bodyBytesSent += m_chunk.size();
        }
    }

    // One byte a second: either from the status line on, or after a complete head.
    void trickle(QTcpSocket *socket)
    {
        const QByteArray reply
            = TestSupport::httpReply(200, m_mode == Mode::TrickleBody ? "{}"_ba : feedReport(1));
        qsizetype sent = 0;
        if (m_mode == Mode::TrickleBody) {
            sent = reply.indexOf("\r\n\r\n") + 4;
            socket->write(reply.left(sent));
        }
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket, reply, sent]() mutable {
            if (sent < reply.size())
                socket->write(reply.mid(sent++, 1));
        });
        timer->start(1s);
    }

    const QByteArray m_chunk = QByteArray(64 * 1024, 'x');

    const Mode m_mode;
    const QByteArray m_reply;
    QList<QByteArray> m_requests;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<QPointer<QTcpSocket>> m_deferred;
    int m_connections = 0;
    qint64 m_bodyBytesSent = 0;
    bool m_peerClosed = false;
};

class TestHealthPolling : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void firstCheckIsImmediate();
    void oneCheckPerTick();
    void restartChecksAtOnce();
    void silentServerIsDown();
    void nothingListeningIsDown();
    void stopEndsChecksAndLateReplyIsDown();
    void silenceCountsEveryByte_data();
    void silenceCountsEveryByte();
    void silenceRunsItsFullLength_data();
    void silenceRunsItsFullLength();
    void ticksComeOnTheBeat();
    void redirects_data();
    void redirects();
    void checksStayBounded();
    void hostileReplyIsDown_data();
    void hostileReplyIsDown();
    void trickledBodyIsReadToTheEnd();
    void bodyLimit_data();
    void bodyLimit();
    void standInCollectorIsUp();
    void serverEnd_data();
    void serverEnd();

private:
    HelperConfig config(std::chrono::milliseconds period = 1h,
                        std::chrono::milliseconds timeout = 2s) const;
    static QString serving(const HelperModel &model, int feedItems);
    // Replies count only while the collector runs, and only from a listener that it or a
    // process it started holds: this test process stands in for it.
    static void runAsCollector(HelperModel &model);

    QTemporaryDir m_dir;
};

void TestHealthPolling::initTestCase()
{
    // This process stands in for the collector, so it leads a session of its own as a
    // collector does. The session it was started in may have its leader outside this pid
    // namespace (a container's), and getsid() then says 0: no session at all.
    if (::getsid(0) != ::getpid())
        ::setsid();
    QVERIFY2(::getsid(0) > 0, "this process's session has no leader in its pid namespace");
}

void TestHealthPolling::init()
{
    QVERIFY(m_dir.isValid());
    // A check's notifier left enabled on a closed socket would meet the next socket's, which
    // takes the same number. Qt's own loop (QT_NO_GLIB=1) says so; glib's does not.
    QTest::failOnWarning(QRegularExpression(u"Multiple socket notifiers"_s));
}

HelperConfig TestHealthPolling::config(std::chrono::milliseconds period,
                                       std::chrono::milliseconds timeout) const
{
    HelperConfig config = TestSupport::configIn(m_dir);
    config.healthPeriod = period;
    config.healthTimeout = timeout;
    return config;
}

void TestHealthPolling::runAsCollector(HelperModel &model)
{
    model.setRunning(true);
    // The collector is whatever this process's session holds, this process among it.
    model.healthPoller().setCollector(::getsid(0));
}

QString TestHealthPolling::serving(const HelperModel &model, int feedItems)
{
    return u"serving :"_s + QString::number(model.portNumber()) + u"  "_s
        + QString::number(feedItems) + u" sess"_s;
}

// With a period of an hour only the immediate check can reach the server. It goes to the
// numeric loopback address.
void TestHealthPolling::firstCheckIsImmediate()
{
    HelperModel model(config());
    HealthServer server(HealthServer::Mode::Answer, TestSupport::httpReply(200, feedReport(12)));
    QVERIFY(server.listenOn(model.portNumber()));

    runAsCollector(model);
    model.healthPoller().start();
    QVERIFY(model.healthPoller().isPolling());
    QTRY_COMPARE(model.health(), u"up"_s);
    QCOMPARE(model.status(), serving(model, 12));
    QCOMPARE(model.usageLine(), u"GROK 1"_s);
    QCOMPARE(server.requestCount(), 1);
    const QByteArray request = server.request(0);
    QVERIFY2(request.startsWith("GET /health HTTP/1.1\r\n"), request.constData());
    QVERIFY2(request.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(model.portNumber())),
             request.constData());
}

void TestHealthPolling::oneCheckPerTick()
{
    HelperModel model(config(200ms));
    HealthServer server(HealthServer::Mode::Answer, TestSupport::httpReply(200, feedReport(1)));
    QVERIFY(server.listenOn(model.portNumber()));

    // Only the collector is sent a whole request.
    runAsCollector(model);
    QSignalSpy sent(&model.healthPoller(), &HealthPoller::checkSent);
    model.healthPoller().start();
    while (sent.size() < 4)
        QVERIFY(sent.wait());
    model.healthPoller().stop();

    QTRY_COMPARE(server.requestCount(), 4);
    QTest::qWait(100);
    QCOMPARE(server.requestCount(), 4);
}

// A second start begins the beat again and checks again at once; the two checks overlap
// and each reply is applied by itself.
void TestHealthPolling::restartChecksAtOnce()
{
    HelperModel model(config());
    HealthServer server(HealthServer::Mode::Defer);
    QVERIFY(server.listenOn(model.portNumber()));
    runAsCollector(model);

    model.healthPoller().start();
    model.healthPoller().start();
    QVERIFY(model.healthPoller().isPolling());

    QTRY_COMPARE(server.requestCount(), 2);
    QVERIFY(server.release(TestSupport::httpReply(200, feedReport(1))));
    QTRY_COMPARE(model.status(), serving(model, 1));
    QVERIFY(server.release(TestSupport::httpReply(200, feedReport(2))));
    QTRY_COMPARE(model.status(), serving(model, 2));
    QCOMPARE(server.requestCount(), 2);
}

// Runs on the program's own period and time-out.
void TestHealthPolling::silentServerIsDown()
{
    HelperModel model(TestSupport::configIn(m_dir));
    HealthServer server(HealthServer::Mode::Hold);
    QVERIFY(server.listenOn(model.portNumber()));
    runAsCollector(model);
    model.setHealth(u"up"_s);
    model.setStatus(u"kept"_s);

    model.healthPoller().start();
    QTRY_COMPARE(server.requestCount(), 1);
    QCOMPARE(model.health(), u"up"_s);
    QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"down"_s, 15000);
    QCOMPARE(model.status(), u"kept"_s);
}

void TestHealthPolling::nothingListeningIsDown()
{
    HelperModel model(config());
    runAsCollector(model);
    model.setHealth(u"up"_s);
    QSignalSpy changes(&model, &HelperModel::aboutToChange);

    model.healthPoller().check();
    QTRY_COMPARE(model.health(), u"down"_s);
    QCOMPARE(changes.size(), 1);
}

// A reply under way at stop() is no report of a running collector: it is a failed check,
// and the texts of stop() stay.
void TestHealthPolling::stopEndsChecksAndLateReplyIsDown()
{
    HelperModel model(config(100ms));
    HealthServer server(HealthServer::Mode::Defer);
    QVERIFY(server.listenOn(model.portNumber()));
    runAsCollector(model);

    model.healthPoller().start();
    QTRY_COMPARE(server.requestCount(), 1);
    model.stop();
    QVERIFY(!model.healthPoller().isPolling());
    const QString usageLine = model.usageLine();
    QSignalSpy changes(&model, &HelperModel::aboutToChange);

    QVERIFY(server.release(TestSupport::httpReply(200, feedReport(5))));
    QVERIFY(changes.wait());
    QCOMPARE(model.health(), u"down"_s);
    QCOMPARE(model.status(), u"stopped"_s);
    QCOMPARE(model.usageLine(), usageLine);
    // Ten periods without a timer.
    QTest::qWait(1000);
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(changes.size(), 1);
}

void TestHealthPolling::silenceCountsEveryByte_data()
{
    QTest::addColumn<int>("headMs");
    QTest::addColumn<int>("bodyMs");
    QTest::addColumn<QString>("health");
    // The program's own 2 s, with half a second's margin on either side, before the head
    // and after it; a silence counted from the request alone would end 0.5 s before the
    // report of the third row.
    QTest::newRow("whole reply at 1.5 s") << 1500 << 0 << u"up"_s;
    QTest::newRow("nothing for 2.5 s") << 2500 << 0 << u"down"_s;
    QTest::newRow("head at 1 s, report 1.5 s later") << 1000 << 1500 << u"up"_s;
    QTest::newRow("head at 0.5 s, report 2.5 s later") << 500 << 2500 << u"down"_s;
}

// The time-out is silence: the head, like any other byte, shows the collector is at work. A
// Starlette collector that streams its report shows it as the world does.
void TestHealthPolling::silenceCountsEveryByte()
{
    QFETCH(int, headMs);
    QFETCH(int, bodyMs);
    QFETCH(QString, health);

    HelperModel model(config());
    TestSupport::FixtureServer server;
    QVERIFY(server.start(
        u"health_streaming.py"_s,
        {QString::number(model.portNumber()), QString::number(headMs), QString::number(bodyMs)}));
    runAsCollector(model);
    model.setHealth(u"unknown"_s);

    model.healthPoller().start();
    QTRY_VERIFY_WITH_TIMEOUT(model.health() != u"unknown"_s, 15000);
    QCOMPARE(model.health(), health);
}

void TestHealthPolling::silenceRunsItsFullLength_data()
{
    QTest::addColumn<int>("phaseMs");
    QTest::newRow("set 0.08 s into a second") << 80;
    QTest::newRow("set 0.58 s into a second") << 580;
}

// Where in its second a timer is set decides how a coarse timer rounds it, up to 5 % early: at
// these points a 2 s one would give up on a silent server after 1.9 s.
void TestHealthPolling::silenceRunsItsFullLength()
{
    QFETCH(int, phaseMs);

    HelperModel model(config());
    HealthServer server(HealthServer::Mode::Hold);
    QVERIFY(server.listenOn(model.portNumber()));
    runAsCollector(model);
    QSignalSpy changes(&model, &HelperModel::aboutToChange);

    waitForPhase(phaseMs);
    QElapsedTimer sinceSent;
    sinceSent.start();
    model.healthPoller().check();
    QVERIFY(changes.wait(15000));
    const qint64 silence = sinceSent.elapsed();
    QCOMPARE(model.health(), u"down"_s);
    QVERIFY2(silence >= 2000, qPrintable(u"gave up after %1 ms"_s.arg(silence)));
}

// The same for the period: a tick never comes before its 4 s are up.
void TestHealthPolling::ticksComeOnTheBeat()
{
    HelperConfig program = TestSupport::configIn(m_dir);
    HelperModel model(program);
    QSignalSpy sent(&model.healthPoller(), &HealthPoller::checkSent);

    waitForPhase(690);
    QElapsedTimer sinceStart;
    sinceStart.start();
    model.healthPoller().start();
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent.wait(15000));
    const qint64 period = sinceStart.elapsed();
    model.stop();
    QVERIFY2(period >= 4000, qPrintable(u"ticked after %1 ms"_s.arg(period)));
}

void TestHealthPolling::redirects_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("arguments"); // after the port
    QTest::addColumn<int>("feedItems"); // 0: down
    const QString here = u"http://127.0.0.1:{port}{path}"_s;

    QTest::newRow("Flask route declared as /health/") << u"health_flask.py"_s << QStringList{} << 8;
    for (const int status : {301, 302, 303, 307, 308})
        QTest::addRow("%d", status)
            << u"health_redirects.py"_s
            << QStringList{QString::number(status), u"1"_s, here, u"0"_s} << 1;
    QTest::newRow("relative location")
        << u"health_redirects.py"_s << QStringList{u"302"_s, u"1"_s, u"{path}"_s, u"0"_s} << 1;
    QTest::newRow("five hops") << u"health_redirects.py"_s
                               << QStringList{u"307"_s, u"5"_s, here, u"0"_s} << 5;
    QTest::newRow("six hops") << u"health_redirects.py"_s
                              << QStringList{u"307"_s, u"6"_s, here, u"0"_s} << 0;
    // 3 s in all, never 2 s silent.
    QTest::newRow("each hop answers after 1.5 s")
        << u"health_redirects.py"_s << QStringList{u"302"_s, u"1"_s, here, u"1500"_s} << 1;
    QTest::newRow("the next hop silent for 2.5 s")
        << u"health_redirects.py"_s << QStringList{u"302"_s, u"1"_s, here, u"0,2500"_s} << 0;
    QTest::newRow("another port") << u"health_redirects.py"_s
                                  << QStringList{u"302"_s, u"1"_s,
                                                 u"http://127.0.0.1:{other}{path}"_s, u"0"_s}
                                  << 0;
    QTest::newRow("host name") << u"health_redirects.py"_s
                               << QStringList{u"302"_s, u"1"_s, u"http://localhost:{port}{path}"_s,
                                              u"0"_s}
                               << 0;
    QTest::newRow("https") << u"health_redirects.py"_s
                           << QStringList{u"302"_s, u"1"_s, u"https://127.0.0.1:{port}{path}"_s,
                                          u"0"_s}
                           << 0;
}

// Redirects that stay on the collector are followed; the report is the last reply's. A place
// elsewhere that would answer well hears nothing.
void TestHealthPolling::redirects()
{
    QFETCH(QString, script);
    QFETCH(QStringList, arguments);
    QFETCH(int, feedItems);

    HelperModel model(config());
    HealthServer elsewhere(HealthServer::Mode::Answer, TestSupport::httpReply(200, feedReport(9)));
    QVERIFY(elsewhere.listen(QHostAddress::LocalHost));
    arguments.replaceInStrings(u"{other}"_s, QString::number(elsewhere.serverPort()));
    TestSupport::FixtureServer server;
    QVERIFY(server.start(script, QStringList{QString::number(model.portNumber())} + arguments));
    runAsCollector(model);
    model.setHealth(u"unknown"_s);
    model.setStatus(u"kept"_s);

    model.healthPoller().start();
    QTRY_VERIFY_WITH_TIMEOUT(model.health() != u"unknown"_s, 15000);
    QCOMPARE(model.health(), feedItems > 0 ? u"up"_s : u"down"_s);
    QCOMPARE(model.status(), feedItems > 0 ? serving(model, feedItems) : u"kept"_s);
    QCOMPARE(elsewhere.connectionCount(), 0);
}

// A server that answers each check with a long body and then a byte every 1.5 s is never
// silent for 2 s: each check still ends within its limit, and however many checks come,
// only a few hold a connection at once.
void TestHealthPolling::checksStayBounded()
{
    HelperModel model(config(250ms));
    TestSupport::FixtureServer server;
    QVERIFY(server.start(u"health_trickle.py"_s, {QString::number(model.portNumber())}));
    runAsCollector(model);
    model.setHealth(u"unknown"_s);
    const qsizetype before = openDescriptors();
    qsizetype most = before;
    QSignalSpy sent(&model.healthPoller(), &HealthPoller::checkSent);
    connect(&model.healthPoller(), &HealthPoller::checkSent, this,
            [&most] { most = std::max(most, openDescriptors()); });

    model.healthPoller().start();
    // The first check ends within its limit, long before a million bytes could be in.
    QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"down"_s, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(sent.size() >= 48, 60000);
    model.stop();
    QVERIFY2(most - before <= HttpGetQueue::maxOpen,
             qPrintable(u"%1 descriptors more"_s.arg(most - before)));
}

void TestHealthPolling::hostileReplyIsDown_data()
{
    QTest::addColumn<HealthServer::Mode>("mode");
    QTest::newRow("100 MB body") << HealthServer::Mode::Huge;
    QTest::newRow("head at 1 byte/s") << HealthServer::Mode::TrickleHead;
    QTest::newRow("not HTTP") << HealthServer::Mode::Garbage;
}

// The last report stays on screen.
void TestHealthPolling::hostileReplyIsDown()
{
    QFETCH(HealthServer::Mode, mode);

    HelperModel model(config(1h, 2000ms));
    HealthServer server(mode);
    QVERIFY(server.listenOn(model.portNumber()));
    runAsCollector(model);
    model.setHealth(u"up"_s);
    model.setStatus(u"kept"_s);
    QSignalSpy changes(&model, &HelperModel::aboutToChange);

    model.healthPoller().start();
    QVERIFY(changes.wait(15000));
    QCOMPARE(model.health(), u"down"_s);
    QCOMPARE(model.status(), u"kept"_s);
    QTest::qWait(200);
    QCOMPARE(changes.size(), 1);
    if (mode == HealthServer::Mode::Huge) {
        QTRY_VERIFY(server.peerClosed());
        QVERIFY(server.bodyBytesSent() < HealthServer::hugeSize);
    }
}

// Qt's transfer time-out, like the original platform's, counts silence: a body that keeps
// coming byte by byte is read to its end, and the main thread carries on meanwhile.
void TestHealthPolling::trickledBodyIsReadToTheEnd()
{
    HelperModel model(config(1h, 1500ms));
    HealthServer server(HealthServer::Mode::TrickleBody);
    QVERIFY(server.listenOn(model.portNumber()));
    runAsCollector(model);

    model.healthPoller().start();
    QTRY_COMPARE(server.requestCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"up"_s, 15000);
}

void TestHealthPolling::bodyLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("health");
    QTest::newRow("1 MiB") << HealthReport::maxBodyBytes << u"up"_s;
    QTest::newRow("1 MiB + 1") << HealthReport::maxBodyBytes + 1 << u"down"_s;
}

void TestHealthPolling::bodyLimit()
{
    QFETCH(qint64, size);
    QFETCH(QString, health);

    QByteArray body = R"({"feed_items": 4, "pad": ")";
    body += QByteArray(size - body.size() - 2, 'x') + "\"}";
    HelperModel model(config());
    HealthServer server(HealthServer::Mode::Answer, TestSupport::httpReply(200, body));
    QVERIFY(server.listenOn(model.portNumber()));
    runAsCollector(model);
    model.setHealth(u"unknown"_s);

    model.healthPoller().start();
    QTRY_VERIFY(model.health() != u"unknown"_s);
    QCOMPARE(model.health(), health);
}

void TestHealthPolling::standInCollectorIsUp()
{
    HelperModel model(config());
    QProcess collector;
    collector.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"VANTLE_HOST"_s, u"127.0.0.1"_s);
    environment.insert(u"VANTLE_PORT"_s, QString::number(model.portNumber()));
    environment.insert(u"VANTLE_ROOT"_s, model.supportDir());
    environment.insert(u"PYTHONUNBUFFERED"_s, u"1"_s);
    collector.setProcessEnvironment(environment);
    collector.start(u"python3"_s,
                    {QStringLiteral(VANTLE_PROJECT_ROOT "/collector/collect.py"), u"--serve"_s});
    QVERIFY(collector.waitForStarted());
    QByteArray output;
    QTRY_VERIFY2((output += collector.readAll()).contains("collector serving"), output.constData());

    runAsCollector(model);
    model.healthPoller().start();
    QTRY_COMPARE(model.health(), u"up"_s);
    QCOMPARE(model.status(), serving(model, 3));
    QCOMPARE(model.usageLine(), u"GROK 82%   CLAUDE 64%   CHATGPT 91%"_s);

    collector.terminate();
    QVERIFY(collector.waitForFinished());
}

// Real connections to 127.0.0.1 on listeners of every kind that takes one, and the
// server's end of each as the kernel's socket table gives it: by the exact address pair,
// still in the listener's queue and once accepted.
void TestHealthPolling::serverEnd_data()
{
    QTest::addColumn<QString>("address");

    QTest::newRow("127.0.0.1") << u"127.0.0.1"_s;
    QTest::newRow("0.0.0.0") << u"0.0.0.0"_s;
    QTest::newRow(":: taking IPv4 too") << u"::"_s;
    QTest::newRow("::ffff:127.0.0.1") << u"::ffff:127.0.0.1"_s;
}

void TestHealthPolling::serverEnd()
{
    QFETCH(QString, address);

    const QHostAddress host(address);
    const bool ipv4 = host.protocol() == QAbstractSocket::IPv4Protocol;
    const UniqueFd listener(::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    QVERIFY(listener);
    const auto port = quint16(TestSupport::freePort());
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof *in6;
    }
    QCOMPARE(::bind(listener.get(), reinterpret_cast<const sockaddr *>(&storage), length), 0);
    QCOMPARE(::listen(listener.get(), 1), 0);

    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(client.get(), reinterpret_cast<const sockaddr *>(&server), sizeof server), 0);
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    QCOMPARE(::getsockname(client.get(), reinterpret_cast<sockaddr *>(&local), &localLength), 0);
    const quint16 clientPort = ntohs(local.sin_port);

    // Not yet accepted: the socket exists, made under this user, held by nobody.
    auto found = SocketTable::serverEnd(port, clientPort);
    QVERIFY(found && *found);
    QCOMPARE((*found)->inode, quint64(0));
    QCOMPARE((*found)->uid, ::getuid());

    const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    QVERIFY(accepted);
    struct stat status = {};
    QCOMPARE(::fstat(accepted.get(), &status), 0);
    found = SocketTable::serverEnd(port, clientPort);
    QVERIFY(found && *found);
    QCOMPARE((*found)->inode, quint64(status.st_ino));

    // Another pair is no connection, though a listener would take one.
    found = SocketTable::serverEnd(port, quint16(clientPort + 1));
    QVERIFY(found);
    QVERIFY(!*found);
}

QTEST_GUILESS_MAIN(TestHealthPolling)
#include "tst_healthpolling.moc"
