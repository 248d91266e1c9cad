#include "ProcessCensus.h"
#include "TestSupport.h"
#include "model/CollectorProcess.h"
#include "model/HealthPoller.h"
#include "model/HelperModel.h"
#include "rules/OutputLog.h"
#include "system/UniqueFd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <memory>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using TestSupport::ScopedEnv;

namespace {

const QString python = u"/usr/bin/python3"_s;

// Checks a few times a second: the first check meets a collector still starting, and the
// next one, not the default period's, is the one the test waits for.
HelperConfig checkingOften(HelperConfig config)
{
    config.healthPeriod = std::chrono::milliseconds(300);
    return config;
}

// A collector serving on its own, as an earlier helper left it: script (a copy of
// collector_shapes.py) in a session of its own, its server of the given shape on port.
// Every process of the session goes with this object.
class ServingSession
{
public:
    ServingSession(const QString &script, const QByteArray &shape, qint32 port)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"VANTLE_HOST"_s, u"0.0.0.0"_s);
        environment.insert(u"VANTLE_PORT"_s, QString::number(port));
        environment.insert(u"VANTLE_TEST_SHAPE"_s, QString::fromLatin1(shape));
        m_leader.setProcessEnvironment(environment);
        if (TestSupport::startListening(m_leader,
                                        {u"/usr/bin/setsid"_s, python, script, u"--serve"_s}))
            m_processes = ProcessCensus::sessionOf(m_leader.processId());
    }
    ~ServingSession()
    {
        for (const qint64 pid : std::as_const(m_processes))
            ::kill(pid_t(pid), SIGKILL);
        m_leader.waitForFinished();
    }
    ServingSession(const ServingSession &) = delete;
    ServingSession &operator=(const ServingSession &) = delete;

    // Empty when it did not start serving.
    QList<qint64> processes() const { return m_processes; }

private:
    QProcess m_leader;
    QList<qint64> m_processes;
};

// The same, with an interpreter and a script that a test can take away, and a data folder
// it can block, so that a start() fails later on.
HelperConfig breakableConfig(const QTemporaryDir &dir, const QString &fixture)
{
    HelperConfig config = TestSupport::configWithCollector(dir, fixture);
    const QString interpreter = dir.filePath(u"bin/python3"_s);
    QDir().mkpath(dir.filePath(u"bin"_s));
    QFile::link(python, interpreter);
    config.interpreterCandidates = {interpreter};
    config.sourceRoot = dir.filePath(u"no-source"_s);
    return config;
}

// Makes the next start() of a model on a breakable configuration fail: without an
// interpreter, without a script, or with a working folder that cannot be entered.
bool breakStart(const HelperConfig &config, const QString &fault, const QTemporaryDir &dir)
{
    if (fault == u"interpreter")
        return QFile::remove(config.interpreterCandidates.constFirst());
    if (fault == u"script")
        return QFile::remove(config.resourceDir + u"/collect.py"_s);
    QFile blocker(config.dataDir);
    return QDir().rename(config.dataDir, dir.filePath(u"moved"_s))
        && blocker.open(QIODevice::WriteOnly);
}

// A listener on 127.0.0.1 that never accepts: a check's connection waits in its queue,
// held by no process, so the check neither counts nor fails before its silence runs out.
UniqueFd neverAccepting(qint32 port)
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener
        || ::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener.get(), 16) != 0)
        return {};
    return listener;
}

// Starts a fixture with python3 and waits for its first line.
bool startFixture(QProcess &process, const QString &name, const QStringList &args)
{
    process.start(python, QStringList{TestSupport::fixture(name)} + args);
    return process.waitForStarted() && process.waitForReadyRead(10000);
}

// What a descriptor of this process refers to, as /proc shows it ("pipe:[...]", a path).
QString fdTarget(int fd)
{
    char target[4096];
    const ssize_t length = ::readlink(
        QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), target, sizeof target);
    return length < 0 ? QString() : QString::fromLocal8Bit(target, length);
}

qint64 kibibytesOf(const QByteArray &field)
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QByteArray hexChunks(const QList<QByteArray> &chunks)
{
    QByteArrayList hex;
    for (const QByteArray &chunk : chunks)
        hex.append(chunk.toHex());
    return hex.join(',');
}

// The writes to the model's published fields, in order, as "field=value", with notes of
// other events between them. The model announces a write before it stores the value, so
// each announcement first closes the write before it; a scenario arranges for every write
// to change its field, and the number of announcements shows any write that did not.
class WriteLog : public QObject
{
public:
    explicit WriteLog(const HelperModel &model)
        : m_model(model)
        , m_fields(fields())
    {
        connect(&model, &HelperModel::aboutToChange, this, [this] {
            close();
            ++m_announced;
        });
    }

    void note(const QString &event)
    {
        close();
        m_entries.append(event);
    }

    QStringList entries()
    {
        close();
        return m_entries;
    }

    int announced() const { return m_announced; }

private:
    QList<std::pair<QString, QString>> fields() const
    {
        return {{u"running"_s, m_model.running() ? u"true"_s : u"false"_s},
                {u"status"_s, m_model.status()},
                {u"log"_s, m_model.log()},
                {u"health"_s, m_model.health()},
                {u"usageLine"_s, m_model.usageLine()},
                {u"zipCode"_s, m_model.zipCode()}};
    }

    void close()
    {
        const QList<std::pair<QString, QString>> now = fields();
        for (qsizetype i = 0; i < now.size(); ++i) {
            if (now[i] != m_fields[i])
                m_entries.append(now[i].first + u'=' + now[i].second);
        }
        m_fields = now;
    }

    const HelperModel &m_model;
    QList<std::pair<QString, QString>> m_fields;
    QStringList m_entries;
    int m_announced = 0;
};

QString yesNo(bool value)
{
    return value ? u"yes"_s : u"no"_s;
}

QString handles(const HelperModel &model)
{
    return u"process %1, advertiser %2, timer %3"_s.arg(
        yesNo(model.collector().hasProcess()),
        yesNo(model.announcement().state != Announcement::State::Stopped),
        yesNo(model.healthPoller().isPolling()));
}

} // namespace

class TestCollector : public QObject
{
    Q_OBJECT

public:
    // The body of a helper process that starts its collector and quits at once.
    static int runQuittingHelper(int argc, char **argv);

private Q_SLOTS:
    void initTestCase();
    void startFailures_data();
    void startFailures();
    void launchContract();
    void output_data();
    void output();
    void appendInReads_data();
    void appendInReads();
    void endlessCluster_data();
    void endlessCluster();
    void exitsByItself();
    void stopWhileServing();
    void startAfterStopKeepsServing();
    void foreignServerNeverShown_data();
    void foreignServerNeverShown();
    void collectorsChildAnswers();
    void everyShapeOfCollectorIsUp_data();
    void everyShapeOfCollectorIsUp();
    void sharedPortShowsOnlyTheCollector_data();
    void sharedPortShowsOnlyTheCollector();
    void terminalSparesCollector_data();
    void terminalSparesCollector();
    void publishedWriteOrder_data();
    void publishedWriteOrder();
    void outlivesModel();
    void outlivesQuit();
    void portCleanup_data();
    void portCleanup();
    void leftoverSessionCleared_data();
    void leftoverSessionCleared();
    void cleanupSparesClientsAndSelf();
    void cleanupSparesOtherCollectors();
    void pauseWhenNothingListens();
    void flood();

private:
    // The helper has reaped the collector, and so reported its end.
    static bool reaped(qint64 pid);
};

bool TestCollector::reaped(qint64 pid)
{
    const QList<ProcessCensus::Child> children = ProcessCensus::children();
    return std::none_of(children.begin(), children.end(),
                        [pid](const ProcessCensus::Child &child) { return child.pid == pid; });
}

// ---- start failures ----

// The helper runs as an ordinary user, who may read the descriptors of its own processes
// but not those of a non-dumpable one. Root's CAP_SYS_PTRACE would read them all, so this
// program, and whatever it starts (collectors, lsof), goes without it for good.
void TestCollector::initTestCase()
{
    if (::geteuid() != 0)
        return;
    QCOMPARE(::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0), 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    QCOMPARE(::syscall(SYS_capget, &header, data), 0);
    static_assert(CAP_SYS_PTRACE < 32);
    data[0].effective &= ~(1u << CAP_SYS_PTRACE);
    data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
    data[0].inheritable &= ~(1u << CAP_SYS_PTRACE);
    QCOMPARE(::syscall(SYS_capset, &header, data), 0);
}

void TestCollector::startFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("afterStop");

    for (const bool afterStop : {false, true}) {
        const char *const when = afterStop ? "right after stop" : "first";
        QTest::addRow("no interpreter, %s", when)
            << u"interpreter"_s << u"no python3"_s << afterStop;
        QTest::addRow("no script, %s", when) << u"script"_s << u"collect.py missing"_s << afterStop;
        QTest::addRow("working folder cannot be entered, %s", when)
            << u"folder"_s << u"launch failed"_s << afterStop;
    }
}

// Every failure comes after the port clean-up, keeps the log and starts nothing. After
// stop(), the stopped collector's end comes once the start has failed; the failure stays.
void TestCollector::startFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, status);
    QFETCH(bool, afterStop);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = breakableConfig(dir, u"collector_idle.py"_s);
    HelperModel model(config);
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });
    qint64 stopped = 0;
    if (afterStop) {
        model.start();
        QTRY_VERIFY_WITH_TIMEOUT(model.log().startsWith(u"idle"_s), 10000);
        stopped = model.collector().pid();
        model.stop();
    }
    QVERIFY(breakStart(config, fault, dir));

    // A collector left from an earlier run: the port is cleared whatever the start ends in.
    const QString leftover = TestSupport::leftoverCollector(dir);
    QVERIFY(!leftover.isEmpty());
    QProcess listener;
    QVERIFY(TestSupport::startListening(
        listener, {python, leftover, u"--serve"_s, QString::number(config.port)}));

    model.setLog(u"earlier output"_s);
    model.setHealth(u"up"_s);
    model.start();

    QCOMPARE(model.status(), status);
    QCOMPARE(model.running(), false);
    QCOMPARE(model.log(), u"earlier output"_s);
    QCOMPARE(model.health(), u"up"_s);
    QVERIFY(!model.collector().hasProcess());
    QCOMPARE(model.announcement().state, Announcement::State::Stopped);

    QVERIFY(listener.waitForFinished(10000));
    QCOMPARE(listener.exitStatus(), QProcess::CrashExit);
    QCOMPARE(listener.exitCode(), SIGTERM);
    if (stopped) {
        QTRY_VERIFY_WITH_TIMEOUT(reaped(stopped), 10000);
        QTest::qWait(100);
        QCOMPARE(model.status(), status);
        QCOMPARE(model.running(), false);
    }
    QCOMPARE(ProcessCensus::children().size(), 0);
}

// ---- the launch contract ----

void TestCollector::launchContract()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = TestSupport::configWithCollector(dir, u"collector_env.py"_s);
    const ScopedEnv inheritedPort("VANTLE_PORT", "1");
    const ScopedEnv passedOn("VANTLE_TEST_PASSED_ON", "unchanged \xe2\x9c\x93 value");
    // Under the C locale python3 would add LC_CTYPE to its own environment.
    const ScopedEnv noCoercion("PYTHONCOERCECLOCALE", "0");
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();

    HelperModel model(config);
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });
    model.start();
    QCOMPARE(model.status(), u"serving :%1"_s.arg(config.port));
    QCOMPARE(model.running(), true);
    QVERIFY(model.collector().hasProcess());
    QVERIFY(model.announcement().state != Announcement::State::Stopped);
    QVERIFY(model.healthPoller().isPolling());

    const QString record = QDir(model.supportDir()).filePath(u"launch.json"_s);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    model.stop();
    QTRY_COMPARE(model.status(), u"stopped (15)"_s);

    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject launch = QJsonDocument::fromJson(file.readAll()).object();

    const QString script = config.resourceDir + u"/collect.py"_s;
    QCOMPARE(launch.value(u"argv"_s).toArray(), QJsonArray({python, script, u"--serve"_s}));
    QCOMPARE(QFileInfo(launch.value(u"cwd"_s).toString()).canonicalFilePath(),
             QFileInfo(model.supportDir()).canonicalFilePath());

    QVariantMap expected;
    for (const QString &name : own.keys())
        expected.insert(name, own.value(name));
    expected.insert(u"VANTLE_HOST"_s, u"0.0.0.0"_s);
    expected.insert(u"VANTLE_PORT"_s, QString::number(config.port));
    expected.insert(u"VANTLE_ROOT"_s, model.supportDir());
    expected.insert(u"PYTHONUNBUFFERED"_s, u"1"_s);
    QCOMPARE(launch.value(u"env"_s).toObject().toVariantMap(), expected);

    // One pipe for both streams; standard input is this process's own.
    QVERIFY(launch.value(u"stdout"_s).toString().startsWith(u"pipe:"_s));
    QCOMPARE(launch.value(u"stderr"_s).toString(), launch.value(u"stdout"_s).toString());
    QCOMPARE(launch.value(u"stdin"_s).toString(), fdTarget(0));
}

// ---- output ----

void TestCollector::output_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QString>("expected");

    const QString acute = u"e\u0301"_s;
    QString manyExpected = u"\r\n"_s;
    for (int i = 0; i < 992; ++i)
        manyExpected += acute + u"\r\n"_s;
    manyExpected += u"xxxxxxxxxx"_s + QString(u"a\u0308"_s).repeated(5);

    QTest::newRow("two writes, no separator") << QList<QByteArray>{"a", "b"} << u"ab"_s;
    QTest::newRow("three-byte character split")
        << QList<QByteArray>{"price \xe2\x82", "\xac 5"} << u"price \u20ac 5"_s;
    QTest::newRow("four-byte character split")
        << QList<QByteArray>{"\xf0\x9f", "\x98", "\x80!"} << u"\U0001F600!"_s;
    QTest::newRow("invalid byte") << QList<QByteArray>{"x\xffy"} << u"x\ufffdy"_s;
    QTest::newRow("ends inside a character") << QList<QByteArray>{"ok \xe2\x82"} << u"ok \ufffd"_s;
    QTest::newRow("ends inside a character split")
        << QList<QByteArray>{"ok \xf0\x9f", "\x98"} << u"ok \ufffd"_s;
    QTest::newRow("mark joins the previous write")
        << QList<QByteArray>{"cafe", "\xcc\x81"} << u"cafe\u0301"_s;
    QTest::newRow("more than 2000, marks and CR LF")
        << QList<QByteArray>{QByteArray("e\xcc\x81\r\n").repeated(1000),
                             QByteArray("xxxxxxxxxx") + QByteArray("a\xcc\x88").repeated(5)}
        << manyExpected;
    QTest::newRow("CR LF split at the limit")
        << QList<QByteArray>{QByteArray(1999, 'x') + "\r", "\ny"}
        << QString(1998, u'x') + u"\r\ny"_s;
}

// A real collector writes each chunk separately with a pause between them.
void TestCollector::output()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const ScopedEnv chunks("VANTLE_TEST_WRITES", hexChunks(writes));
    HelperModel model(TestSupport::configWithCollector(dir, u"collector_writes.py"_s));
    model.start();
    QCOMPARE(model.running(), true);
    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (0)"_s, 20000);
    QCOMPARE(model.log(), expected);
}

void TestCollector::appendInReads_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("readSize");
    QTest::addColumn<QString>("expected");

    // Invalid: a lead byte before "(", each byte of an encoded surrogate, and a euro
    // sign that lacks its last byte (one replacement for the cut sequence).
    QTest::newRow("flags, family, marks, CR LF, bad bytes")
        << QByteArray("\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab"
                      "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 n\xcc\x83\r\n"
                      "\xc3\x28\xed\xa0\x80\xe2\x82!")
        << 1
        << u"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F469\u200D\U0001F467 n\u0303\r\n"
           u"\ufffd(\ufffd\ufffd\ufffd\ufffd!"_s;
    // 2000 flags, a lone regional indicator, then six clusters: the first seven flags go.
    QTest::newRow("more than 2000 clusters")
        << QByteArray("\xf0\x9f\x87\xa9").repeated(4001) + QByteArray("e\xcc\x81\r\n").repeated(3)
        << 7
        << u"\U0001F1E9\U0001F1E9"_s.repeated(1993) + u"\U0001F1E9"_s
            + u"e\u0301\r\n"_s.repeated(3);
    // A read is decoded from its end in pieces, each from the start of a character: a
    // piece begins inside a pictograph, a read of wide characters holds fewer clusters than
    // the log keeps, and marks leave no boundary that nothing before could move.
    QTest::newRow("pictographs past the first piece")
        << QByteArray("\xf0\x9f\x98\x80").repeated(2100) + 'x' << 4096
        << u"\U0001F600"_s.repeated(1999) + u"x"_s;
    QTest::newRow("wide characters, reads shorter than the log")
        << QByteArray("\xe6\x97\xa5").repeated(3000) << 4000 << u"\u65e5"_s.repeated(2000);
    QTest::newRow("combining marks in every piece")
        << QByteArray("e\xcc\x81").repeated(2500) << 5000 << u"e\u0301"_s.repeated(2000);
}

// Reads of readSize bytes give what one read of the whole stream gives.
void TestCollector::appendInReads()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, readSize);
    QFETCH(QString, expected);

    OutputLog whole;
    QCOMPARE(whole.append(QString(), stream).value_or(QString()), expected);
    OutputLog pieces;
    QString log;
    for (qsizetype at = 0; at < stream.size(); at += readSize) {
        const QByteArrayView read = QByteArrayView(stream).sliced(at).first(
            std::min<qsizetype>(readSize, stream.size() - at));
        if (std::optional<QString> next = pieces.append(log, read))
            log = *next;
    }
    QCOMPARE(log, expected);
}

void TestCollector::endlessCluster_data()
{
    QTest::addColumn<QString>("unit");

    QTest::newRow("combining marks") << u"\u0301"_s;
    QTest::newRow("joined pictographs") << u"\U0001F469\u200D"_s;
}

// One cluster that never ends must not make the log grow with the output: it keeps the
// output's last units, whole code points only.
void TestCollector::endlessCluster()
{
    QFETCH(QString, unit);

    const QString full = u"e"_s + unit.repeated(OutputLog::maxUnits * 3 / unit.size());
    const QByteArray bytes = full.toUtf8();
    OutputLog output;
    QString log;
    for (qsizetype at = 0; at < bytes.size(); at += 65536) {
        const QByteArrayView read
            = QByteArrayView(bytes).sliced(at).first(std::min<qsizetype>(65536, bytes.size() - at));
        if (std::optional<QString> next = output.append(log, read))
            log = *next;
    }

    QVERIFY(log.size() <= OutputLog::maxUnits);
    QVERIFY(log.size() >= OutputLog::maxUnits - 1);
    QVERIFY(!log.front().isLowSurrogate());
    QVERIFY(full.endsWith(log));
}

// ---- termination ----

void TestCollector::exitsByItself()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = TestSupport::configWithCollector(dir, u"collector_exit3.py"_s);
    // Health checks go to a server that never answers, so only the end could touch health.
    config.healthTimeout = std::chrono::minutes(1);
    config.healthLimit = std::chrono::minutes(1);
    const UniqueFd silent = neverAccepting(config.port);
    QVERIFY(silent);
    HelperModel model(config);
    model.start();
    QCOMPARE(model.running(), true);
    model.setHealth(u"up"_s);

    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (3)"_s, 10000);
    QCOMPARE(model.running(), false);
    QCOMPARE(model.health(), u"up"_s);
    QCOMPARE(model.log(), u"giving up\n"_s);
    // Nobody serves the port now: the announcement goes, the polling goes on.
    QCOMPARE(model.announcement().state, Announcement::State::Stopped);
    QVERIFY(model.healthPoller().isPolling());
    QVERIFY(model.collector().hasProcess());
}

void TestCollector::stopWhileServing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperModel model(TestSupport::configWithCollector(dir, u"collector_idle.py"_s));
    // A failed check must not leave the collector behind: the model never ends it itself.
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });
    model.start();
    QTRY_VERIFY_WITH_TIMEOUT(model.log().startsWith(u"idle"_s), 10000);
    model.setHealth(u"up"_s);

    model.stop();
    QCOMPARE(model.status(), u"stopped"_s);
    QCOMPARE(model.health(), u"down"_s);
    QCOMPARE(model.running(), false);
    QVERIFY(!model.collector().hasProcess());
    QCOMPARE(model.announcement().state, Announcement::State::Stopped);
    QVERIFY(!model.healthPoller().isPolling());

    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (15)"_s, 10000);
    QCOMPARE(model.running(), false);
    QCOMPARE(model.health(), u"down"_s);
}

void TestCollector::startAfterStopKeepsServing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperModel model(TestSupport::configWithCollector(dir, u"collector_idle.py"_s));
    // A failed check must not leave the collector behind: the model never ends it itself.
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });
    model.start();
    QTRY_VERIFY_WITH_TIMEOUT(model.log().startsWith(u"idle"_s), 10000);
    const qint64 first = model.collector().pid();

    model.stop();
    model.start();
    QVERIFY(!reaped(first));
    const QString serving = u"serving :%1"_s.arg(model.portNumber());
    QCOMPARE(model.status(), serving);

    QTRY_VERIFY_WITH_TIMEOUT(reaped(first), 10000);
    QCOMPARE(model.status(), serving);
    QCOMPARE(model.running(), true);

    model.stop();
    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (15)"_s, 10000);
}

// Another program already serves the port, on every address: our collector ends at once
// on the busy port, and nothing that program answers reaches the window, not even while
// our collector is still starting, nor keeps the TV pointed at it.
void TestCollector::foreignServerNeverShown_data()
{
    QTest::addColumn<QStringList>("runAs"); // a command prefix for the other server

    QTest::newRow("another uid") << QStringList{u"/usr/bin/setpriv"_s, u"--reuid=nobody"_s,
                                                u"--regid=nogroup"_s, u"--clear-groups"_s};
    QTest::newRow("own uid, not started by the collector") << QStringList();
}

void TestCollector::foreignServerNeverShown()
{
    QFETCH(QStringList, runAs);
    if (!runAs.isEmpty() && geteuid() != 0)
        QSKIP("starting a server under another uid needs root");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = TestSupport::configWithPython(dir);
    config.healthPeriod = std::chrono::milliseconds(200);

    const QStringList command = runAs
        + QStringList{python, TestSupport::fixture(u"foreign_health.py"_s),
                      QString::number(config.port)};
    QProcess other;
    const auto endOther = qScopeGuard([&other] {
        other.kill();
        other.waitForFinished();
    });
    other.start(command.first(), command.mid(1));
    QVERIFY(other.waitForStarted() && other.waitForReadyRead(10000));
    QVERIFY(other.readLine().startsWith("listening"));
    int accepted = 0;
    connect(&other, &QProcess::readyReadStandardOutput, this, [&other, &accepted] {
        while (other.canReadLine())
            accepted += other.readLine().startsWith("accepted") ? 1 : 0;
    });

    HelperModel model(config);
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });
    const QString usageLine = model.usageLine();
    WriteLog writes(model);
    model.start();
    QCOMPARE(model.running(), true);
    QVERIFY(model.announcement().state != Announcement::State::Stopped);

    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (1)"_s, 10000);
    QVERIFY2(model.log().contains(u"Address already in use"_s), qPrintable(model.log()));
    QCOMPARE(model.announcement().state, Announcement::State::Stopped);
    // Checks go on after the end; the first ones reached it while ours still started.
    QTRY_VERIFY_WITH_TIMEOUT(accepted >= 3, 10000);
    const QStringList entries = writes.entries();
    QVERIFY2(!entries.contains(u"health=up"_s), qPrintable(entries.join(u" | "_s)));
    QCOMPARE(entries.filter(u"999"_s), QStringList());
    QCOMPARE(model.health(), u"down"_s);
    QCOMPARE(model.usageLine(), usageLine);

    // Once the port is free, the next start serves and announces again.
    other.kill();
    QVERIFY(other.waitForFinished());
    model.start();
    QVERIFY(model.announcement().state != Announcement::State::Stopped);
    QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"up"_s, 15000);
    QCOMPARE(model.status(), u"serving :%1  3 sess"_s.arg(config.port));
    QVERIFY(model.running());
}

// A collector may leave the serving to a process it started: that one's replies count.
void TestCollector::collectorsChildAnswers()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperModel model(checkingOften(TestSupport::configWithCollector(dir, u"collector_forks.py"_s)));
    model.start();
    QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"up"_s, 15000);
    QCOMPARE(model.status(), u"serving :%1  5 sess"_s.arg(model.portNumber()));
    QCOMPARE(model.usageLine(), u"CHILD ok"_s);
    model.stop();
    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (15)"_s, 10000);
}

// However the collector forks, execs or lets its server be adopted, the processes of its
// session are its own: their replies count, also from a process whose descriptors its own
// user cannot read.
void TestCollector::everyShapeOfCollectorIsUp_data()
{
    QTest::addColumn<QByteArray>("shape"); // collector_shapes.py

    for (const char *shape : {"plain", "fork", "exec", "double-fork", "undumpable"})
        QTest::newRow(shape) << QByteArray(shape);
}

void TestCollector::everyShapeOfCollectorIsUp()
{
    QFETCH(QByteArray, shape);
    const ScopedEnv shapeEnv("VANTLE_TEST_SHAPE", shape);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperModel model(checkingOften(TestSupport::configWithCollector(dir, u"collector_shapes.py"_s)));
    model.start();
    QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"up"_s, 15000);
    QCOMPARE(model.status(), u"serving :%1  7 sess"_s.arg(model.portNumber()));
    model.stop();
    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (15)"_s, 10000);
}

// Another server of the same user shares the port with the collector (SO_REUSEPORT), and
// the kernel hands each connection to one of them: only the collector's replies count,
// also when the collector's own descriptors cannot be read.
void TestCollector::sharedPortShowsOnlyTheCollector_data()
{
    QTest::addColumn<QByteArray>("shape"); // collector_shapes.py

    QTest::newRow("readable") << "reuseport"_ba;
    QTest::newRow("undumpable") << "reuseport+undumpable"_ba;
}

void TestCollector::sharedPortShowsOnlyTheCollector()
{
    QFETCH(QByteArray, shape);
    const ScopedEnv shapeEnv("VANTLE_TEST_SHAPE", shape);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = TestSupport::configWithCollector(dir, u"collector_shapes.py"_s);
    config.healthPeriod = std::chrono::milliseconds(100);

    TestSupport::FixtureServer other;
    QVERIFY(other.start(u"foreign_health.py"_s, {QString::number(config.port), u"--reuse-port"_s}));
    HelperModel model(config);
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });
    QList<std::optional<qint64>> feeds;
    connect(&model.healthPoller(), &HealthPoller::reportRead, this,
            [&feeds](const HealthReport::Reading &reading) { feeds.append(reading.feedItems); });
    model.start();

    // Enough checks that both servers took some, whatever the kernel's hash chose.
    QTRY_VERIFY_WITH_TIMEOUT(feeds.count(std::optional<qint64>(7)) >= 5
                                 && feeds.count(std::nullopt) >= 5,
                             30000);
    QCOMPARE(feeds.count(std::optional<qint64>(999)), 0);
    QVERIFY(model.running());
}

// Ctrl+C in the terminal that runs the helper, or closing that terminal, ends the helper
// and nothing else: its collector runs in a session of its own and keeps serving.
void TestCollector::terminalSparesCollector_data()
{
    QTest::addColumn<QString>("action"); // terminal.py

    QTest::newRow("Ctrl+C") << u"intr"_s;
    QTest::newRow("terminal closed") << u"hangup"_s;
}

void TestCollector::terminalSparesCollector()
{
    QFETCH(QString, action);
    if (!TestSupport::canMakeNetworkNamespace())
        QSKIP("needs root to give the helper a network namespace of its own (it opens port 7421)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess terminal;
    terminal.setProcessEnvironment(TestSupport::helperEnvironment(dir));
    terminal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    terminal.start(python, QStringList{TestSupport::fixture(u"terminal.py"_s), action,
                                       dir.filePath(u"data/Vantle"_s), u"unshare"_s}
                               + TestSupport::ownMachine(QStringLiteral(VANTLE_HELPER_EXECUTABLE),
                                                         dir.filePath(u"runtime"_s)));
    QVERIFY(terminal.waitForFinished(50000));
    const qint64 collector = ProcessCensus::collectorFor(dir.filePath(u"data/Vantle"_s));
    if (collector > 0)
        ::kill(pid_t(collector), SIGTERM);
    QCOMPARE(terminal.readAllStandardOutput(), "serving\n"_ba);
    QCOMPARE(terminal.exitCode(), 0);
}

void TestCollector::publishedWriteOrder_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("expected"); // %1 stands for the port

    const QString checkSent = u"check sent: process yes, advertiser yes, timer no"_s;
    const QString serving = u"process yes, advertiser yes, timer yes"_s;
    const QString none = u"process no, advertiser no, timer no"_s;
    QTest::newRow("start") << u"start"_s
                           << QStringList{u"running=true"_s, u"status=serving :%1"_s, checkSent,
                                          serving};
    QTest::newRow("start: no interpreter")
        << u"interpreter"_s << QStringList{u"status=no python3"_s, u"running=false"_s, none};
    QTest::newRow("start: no script")
        << u"script"_s << QStringList{u"status=collect.py missing"_s, u"running=false"_s, none};
    QTest::newRow("start: launch fails")
        << u"folder"_s << QStringList{u"status=launch failed"_s, u"running=false"_s, none};
    QTest::newRow("stop") << u"stop"_s
                          << QStringList{u"running=false"_s, u"status=stopped"_s, u"health=down"_s,
                                         none};
    QTest::newRow("the stopped collector's end")
        << u"stopped end"_s << QStringList{u"running=false"_s, u"status=stopped (15)"_s, none};
    // Nobody serves the port any more: the announcement goes, the polling goes on.
    QTest::newRow("an end by itself") << u"own end"_s
                                      << QStringList{u"running=true"_s,
                                                     u"status=serving :%1"_s,
                                                     checkSent,
                                                     serving,
                                                     u"log=giving up\n"_s,
                                                     u"running=false"_s,
                                                     u"status=stopped (3)"_s,
                                                     u"process yes, advertiser no, timer yes"_s};
}

// The published writes of start(), stop() and the collector's end, in their order, and
// where the announcement and the first check come among them.
void TestCollector::publishedWriteOrder()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = breakableConfig(
        dir, scenario == u"own end" ? u"collector_exit3.py"_s : u"collector_idle.py"_s);
    const bool failing = QStringList{u"interpreter"_s, u"script"_s, u"folder"_s}.contains(scenario);
    // Checks go to a server that never answers, so no report writes in between.
    config.healthTimeout = std::chrono::minutes(1);
    config.healthLimit = std::chrono::minutes(1);
    const UniqueFd silent = neverAccepting(config.port);
    QVERIFY(silent);
    HelperModel model(config);
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });

    std::unique_ptr<WriteLog> log;
    const auto record = [&] {
        log = std::make_unique<WriteLog>(model);
        // Notes each health check as it is sent, with the handles the model holds then.
        QObject::connect(&model.healthPoller(), &HealthPoller::checkSent, log.get(),
                         [&model, &log] { log->note(u"check sent: "_s + handles(model)); });
    };
    if (scenario == u"stop" || scenario == u"stopped end") {
        model.start();
        QTRY_VERIFY_WITH_TIMEOUT(model.log().startsWith(u"idle"_s), 10000);
        const qint64 pid = model.collector().pid();
        // Values that each write changes.
        model.setHealth(u"up"_s);
        if (scenario == u"stop") {
            record();
            model.stop();
        } else {
            model.stop();
            model.setRunning(true);
            record();
            QTRY_VERIFY_WITH_TIMEOUT(reaped(pid), 10000);
        }
    } else {
        if (failing) {
            QVERIFY(breakStart(config, scenario, dir));
            model.setRunning(true);
        }
        record();
        model.start();
        if (scenario == u"own end") {
            log->note(handles(model));
            QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (3)"_s, 10000);
        }
    }
    log->note(handles(model));

    for (QString &entry : expected)
        entry.replace(u"%1"_s, QString::number(config.port));
    const QStringList entries = log->entries();
    QCOMPARE(entries, expected);
    QCOMPARE(log->announced(), entries.filter(u"="_s).size());
}

// ---- lifetime ----

void TestCollector::outlivesModel()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto model = std::make_unique<HelperModel>(
        TestSupport::configWithCollector(dir, u"collector_idle.py"_s));
    model->start();
    QTRY_VERIFY_WITH_TIMEOUT(model->log().startsWith(u"idle"_s), 10000);
    const qint64 pid = model->collector().pid();
    auto killAtEnd = qScopeGuard([pid] { ::kill(pid_t(pid), SIGTERM); });

    model.reset();
    QTest::qWait(300);
    QVERIFY(ProcessCensus::isAlive(pid));

    killAtEnd.dismiss();
    ::kill(pid_t(pid), SIGTERM);
    // The helper still reaps it.
    QTRY_VERIFY_WITH_TIMEOUT(reaped(pid), 10000);
}

int TestCollector::runQuittingHelper(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    HelperConfig config;
    config.dataDir = qEnvironmentVariable("VANTLE_TEST_QUIT_DATA");
    config.resourceDir = qEnvironmentVariable("VANTLE_TEST_QUIT_RESOURCES");
    config.port = qEnvironmentVariableIntValue("VANTLE_TEST_QUIT_PORT");
    config.hostName = u"quitting helper"_s;
    config.interpreterCandidates = {python};
    HelperModel model(config);
    model.start();
    if (!model.running())
        return 2;
    QTextStream(stdout) << model.collector().pid() << Qt::endl;
    // Quit once the collector has said its whole line: anything written after the helper
    // is gone finds no reader and ends the collector. An unbuffered print() writes the
    // line break on its own, so the text alone is not enough.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&model] {
        if (model.log().startsWith(u"idle"_s) && model.log().endsWith(u'\n'))
            QCoreApplication::quit();
    });
    poll.start(10);
    QTimer::singleShot(std::chrono::seconds(10), &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}

// A helper that quits while its collector serves leaves the collector running.
void TestCollector::outlivesQuit()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = TestSupport::configWithCollector(dir, u"collector_idle.py"_s);

    // The orphaned collector becomes this process's child, so that it can be reaped here.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto unsetReaper = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });

    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"VANTLE_TEST_QUIT_DATA"_s, config.dataDir);
    environment.insert(u"VANTLE_TEST_QUIT_RESOURCES"_s, config.resourceDir);
    environment.insert(u"VANTLE_TEST_QUIT_PORT"_s, QString::number(config.port));
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(helper.waitForFinished(20000));
    const pid_t pid = pid_t(helper.readAllStandardOutput().trimmed().toLongLong());
    QVERIFY(pid > 0);
    auto reapAtEnd = qScopeGuard([pid] {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    });
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);

    QTest::qWait(300);
    QVERIFY(ProcessCensus::isAlive(pid));
    QCOMPARE(::kill(pid, SIGTERM), 0);
    int waitStatus = 0;
    QCOMPARE(::waitpid(pid, &waitStatus, 0), pid);
    reapAtEnd.dismiss();
    QVERIFY(WIFSIGNALED(waitStatus));
    QCOMPARE(WTERMSIG(waitStatus), SIGTERM);
}

// ---- port clean-up ----

void TestCollector::portCleanup_data()
{
    QTest::addColumn<QString>("lsof"); // "real", "missing" or "fake"
    QTest::addColumn<QByteArray>("fakeOutput"); // %1 stands for the listener's pid
    QTest::addColumn<QByteArray>("fakeSleep");
    QTest::addColumn<bool>("signalled");

    QTest::newRow("real lsof") << u"real"_s << QByteArray() << QByteArray() << true;
    QTest::newRow("no lsof") << u"missing"_s << QByteArray() << QByteArray() << false;
    QTest::newRow("listed") << u"fake"_s << "\n %1 \r\n"_ba
                            << "0"_ba << true;
    QTest::newRow("not UTF-8") << u"fake"_s << "%1\n\xff\n"_ba
                               << "0"_ba << false;
    QTest::newRow("lsof hangs") << u"fake"_s << "%1\n"_ba
                                << "30"_ba << false;
}

void TestCollector::portCleanup()
{
    QFETCH(QString, lsof);
    QFETCH(QByteArray, fakeOutput);
    QFETCH(QByteArray, fakeSleep);
    QFETCH(bool, signalled);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = TestSupport::configIn(dir);
    config.lsofTimeout = std::chrono::milliseconds(500);
    if (lsof == u"missing")
        config.lsofCandidates = {dir.filePath(u"lsof"_s)};
    else if (lsof == u"fake")
        config.lsofCandidates = {TestSupport::fixture(u"collector_fake_lsof.py"_s)};

    // A collector left from an earlier run.
    const QString collector = TestSupport::leftoverCollector(dir);
    QVERIFY(!collector.isEmpty());
    QProcess listener;
    QVERIFY(TestSupport::startListening(
        listener, {python, collector, u"--serve"_s, QString::number(config.port)}));
    const QByteArray pid = QByteArray::number(listener.processId());
    const ScopedEnv output("VANTLE_TEST_LSOF_OUTPUT",
                           QByteArray(fakeOutput).replace("%1", pid).toHex());
    const ScopedEnv sleep("VANTLE_TEST_LSOF_SLEEP", fakeSleep);

    HelperModel model(config);
    model.collector().clearPort();

    if (signalled) {
        QVERIFY(listener.waitForFinished(10000));
        QCOMPARE(listener.exitStatus(), QProcess::CrashExit);
        QCOMPARE(listener.exitCode(), SIGTERM);
    } else {
        QVERIFY(!listener.waitForFinished(300));
        listener.kill();
        listener.waitForFinished();
    }
}

// A collector left serving by an earlier helper (in its own session, as the helper starts
// it) goes with all of its processes before the next launch, whichever of them holds the
// port, and also when neither lsof nor this process may read that one's descriptors.
void TestCollector::leftoverSessionCleared_data()
{
    QTest::addColumn<QByteArray>("shape"); // collector_shapes.py

    for (const char *shape : {"plain", "fork", "exec", "double-fork", "undumpable"})
        QTest::newRow(shape) << QByteArray(shape);
}

void TestCollector::leftoverSessionCleared()
{
    QFETCH(QByteArray, shape);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = checkingOften(TestSupport::configWithPython(dir));

    const QString leftover = TestSupport::leftoverCollector(dir, u"collector_shapes.py"_s);
    QVERIFY(!leftover.isEmpty());
    const ServingSession old(leftover, shape, config.port);
    const QList<qint64> session = old.processes();
    QVERIFY(!session.isEmpty());

    HelperModel model(config);
    const auto stopAtEnd = qScopeGuard([&model] { model.stop(); });
    model.start();
    QTRY_COMPARE_WITH_TIMEOUT(model.health(), u"up"_s, 15000);
    QCOMPARE(model.status(), u"serving :%1  3 sess"_s.arg(config.port));
    for (const qint64 pid : session)
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessCensus::isAlive(pid), 10000);
}

// A client of the port is no holder of it, and neither is this process, which listens
// there itself: both survive the clean-up.
void TestCollector::cleanupSparesClientsAndSelf()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = TestSupport::configIn(dir);
    QTcpServer ownListener;
    QVERIFY(ownListener.listen(QHostAddress::LocalHost, quint16(config.port)));
    QProcess client;
    QVERIFY(startFixture(client, u"collector_client.py"_s, {QString::number(config.port)}));
    QVERIFY(ownListener.waitForNewConnection(10000));

    HelperModel model(config);
    model.collector().clearPort();

    QVERIFY(!client.waitForFinished(300));
    QVERIFY(ownListener.isListening());
    client.kill();
    client.waitForFinished();
}

// Clearing the port ends the collector on it and no other: one of ours serving another
// port, whose descriptors its own user cannot read, serves on. While the ended one goes, its
// listener is still in the socket table with nobody left to hold it.
void TestCollector::cleanupSparesOtherCollectors()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = TestSupport::configWithPython(dir);
    const QString script = TestSupport::leftoverCollector(dir, u"collector_shapes.py"_s);
    QVERIFY(!script.isEmpty());
    const ServingSession bystander(script, "undumpable", TestSupport::freePort());
    QVERIFY(!bystander.processes().isEmpty());

    for (int round = 0; round < 5; ++round) {
        const ServingSession leftover(script, "plain", config.port);
        const QList<qint64> leftoverProcesses = leftover.processes();
        QVERIFY(!leftoverProcesses.isEmpty());
        HelperModel model(config);
        model.collector().clearPort();
        for (const qint64 pid : leftoverProcesses)
            QTRY_VERIFY_WITH_TIMEOUT(!ProcessCensus::isAlive(pid), 10000);
        for (const qint64 pid : bystander.processes())
            QVERIFY2(ProcessCensus::isAlive(pid), qPrintable(u"round %1"_s.arg(round)));
    }
}

void TestCollector::pauseWhenNothingListens()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperConfig config = TestSupport::configIn(dir);
    config.portPause = std::chrono::milliseconds(400);
    HelperModel model(config);

    QElapsedTimer clock;
    clock.start();
    model.collector().clearPort();
    QVERIFY(std::chrono::milliseconds(clock.elapsed()) >= config.portPause);
}

// ---- a flood of output ----

void TestCollector::flood()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HelperModel model(TestSupport::configWithCollector(dir, u"collector_flood.py"_s));

    // Ticks of a timer counted between the first and the last change of the log: the
    // event loop must keep turning while the output pours in.
    int ticks = 0;
    int ticksAtFirstChange = -1;
    int ticksAtLastChange = -1;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    connect(&model, &HelperModel::aboutToChange, this, [&] {
        if (ticksAtFirstChange < 0)
            ticksAtFirstChange = ticks;
        ticksAtLastChange = ticks;
    });
    timer.start(5);

    const qint64 rssBefore = kibibytesOf("VmRSS:");
    QFile clearRefs(u"/proc/self/clear_refs"_s);
    const bool peakReset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
    clearRefs.close();

    model.start();
    QTRY_COMPARE_WITH_TIMEOUT(model.status(), u"stopped (0)"_s, 50000);
    const qint64 peak = kibibytesOf("VmHWM:");

    QVERIFY(ticksAtLastChange - ticksAtFirstChange >= 2);
    QCOMPARE(model.log(), u"flood \u00fc\u00e9 0123456789\r\n"_s.repeated(100));
#if VANTLE_ASAN
    Q_UNUSED(rssBefore);
    Q_UNUSED(peak);
    Q_UNUSED(peakReset);
    qInfo("memory not measured: the sanitizer's quarantine holds freed memory");
#else
    // Holding the output (100 MiB, twice that as text) would show plainly.
    QVERIFY(peakReset);
    qInfo("resident before %lld KiB, peak during the flood %lld KiB, timer ticks while output "
          "arrived %d",
          rssBefore, peak, ticksAtLastChange - ticksAtFirstChange);
    QVERIFY2(peak - rssBefore < 48 * 1024,
             qPrintable(u"peak %1 KiB, before %2 KiB"_s.arg(peak).arg(rssBefore)));
#endif
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("VANTLE_TEST_QUIT_DATA"))
        return TestCollector::runQuittingHelper(argc, argv);
    QCoreApplication app(argc, argv);
    TestCollector test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_collector.moc"
