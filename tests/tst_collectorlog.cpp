#include "TestSupport.h"
#include "model/CollectorProcess.h"
#include "model/HelperModel.h"
#include "rules/OutputLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using TestSupport::ScopedEnv;

namespace {

constexpr qint64 rotateAt = 1 << 20;

// What a launch writes before its collector's output, with the local time.
const QString launchLine
    = uR"(--- collector launched \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d ---\n)"_s;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines tests/fixtures/collector_lines.py writes.
QByteArray numberedLines(int count)
{
    QByteArray lines;
    for (int number = 1; number <= count; ++number)
        lines += u"%1 output line éü\n"_s.arg(number, 7, 10, QChar(u'0')).toUtf8();
    return lines;
}

// Standard error of this process, kept in a file for one scope.
class CapturedStderr
{
public:
    explicit CapturedStderr(const QString &path)
        : m_path(path)
        , m_saved(::dup(STDERR_FILENO))
    {
        const int file = ::open(QFile::encodeName(path).constData(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~CapturedStderr() { restore(); }
    CapturedStderr(const CapturedStderr &) = delete;
    CapturedStderr &operator=(const CapturedStderr &) = delete;

    // The lines written so far that mention text.
    QList<QByteArray> linesWith(const QByteArray &text) const
    {
        QList<QByteArray> lines;
        for (const QByteArray &line : readFile(m_path).split('\n'))
            if (line.contains(text))
                lines << line;
        return lines;
    }

    void restore()
    {
        if (m_saved < 0)
            return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    const QString m_path;
    int m_saved;
};

// Runs the collector to its end; false when it does not end by itself.
bool runToEnd(HelperModel &model)
{
    model.start();
    if (!model.running())
        return false;
    // Every turn of the event loop is a chance for the UI to answer: it must keep turning.
    QTimer ticker;
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    return QTest::qWaitFor([&model] { return model.status() == u"stopped (0)"_s; }, 20000)
        && ticks > 0;
}

} // namespace

class TestCollectorLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void defaultFolder_data();
    void defaultFolder();
    void keepsEveryLaunch();
    void keepsTheLastFilesAcrossRotation();
    void faultKeepsTheWindowsLog_data();
    void faultKeepsTheWindowsLog();
};

void TestCollectorLog::initTestCase()
{
    // A started collector is advertised; no daemon must hear of it from a test.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantle-test-bus");
}

void TestCollectorLog::defaultFolder_data()
{
    QTest::addColumn<QByteArray>("stateHome"); // null: unset
    QTest::addColumn<QString>("expected"); // under the temporary folder

    QTest::newRow("unset") << QByteArray() << u"home/.local/state/vantle-helper/collector.log"_s;
    QTest::newRow("absolute") << "%1/xdg-state"_ba << u"xdg-state/vantle-helper/collector.log"_s;
    QTest::newRow("relative") << "xdg-state"_ba
                              << u"home/.local/state/vantle-helper/collector.log"_s;
}

void TestCollectorLog::defaultFolder()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.path());
    const ScopedEnv home("HOME", path + "/home");
    const ScopedEnv xdg("XDG_STATE_HOME",
                        stateHome.isNull() ? QByteArray()
                                           : QByteArray(stateHome).replace("%1", path));
    HelperConfig config = TestSupport::configIn(dir);
    config.stateDir.clear();
    HelperModel model(config);
    QCOMPARE(model.collector().logFilePath(), dir.filePath(expected));
}

// Each launch begins on a line of its own, also after output that ended inside a line, and
// the file holds all the window shows.
void TestCollectorLog::keepsEveryLaunch()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = TestSupport::configWithCollector(dir, u"collector_writes.py"_s);
    const QByteArray output = "first line\nsecond line, no end é";
    const ScopedEnv writes("VANTLE_TEST_WRITES",
                           "first line\n"_ba.toHex() + ',' + "second line, no end é"_ba.toHex());
    HelperModel model(config);
    const QString file = model.collector().logFilePath();
    QCOMPARE(file, config.stateDir + u"/collector.log"_s);

    QVERIFY(runToEnd(model));
    QVERIFY(runToEnd(model));
    QCOMPARE(model.log(), QString::fromUtf8(output + output));

    const QString shown = QRegularExpression::escape(QString::fromUtf8(output));
    const QRegularExpression expected(u"\\A"_s + launchLine + shown + u"\\n"_s + launchLine + shown
                                      + u"\\z"_s);
    QTRY_VERIFY2(expected.match(QString::fromUtf8(readFile(file))).hasMatch(),
                 readFile(file).constData());
    QVERIFY(!QFile::exists(file + u".1"_s));
    QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
}

// A collector that writes two and a half files' worth: the older file holds the full size
// and both together the end of the output, of which the window shows the last part.
void TestCollectorLog::keepsTheLastFilesAcrossRotation()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = TestSupport::configWithCollector(dir, u"collector_lines.py"_s);
    constexpr int lines = int(rotateAt * 5 / 2 / 25);
    const ScopedEnv count("VANTLE_TEST_LINES", QByteArray::number(lines));
    const QByteArray output = numberedLines(lines);
    HelperModel model(config);
    const QString file = model.collector().logFilePath();

    QVERIFY(runToEnd(model));
    // The whole output, its launch line aside, has reached the two files.
    QTRY_VERIFY(readFile(file).endsWith(output.right(1000)));
    const QByteArray previous = readFile(file + u".1"_s);
    const QByteArray current = readFile(file);
    QCOMPARE(previous.size(), rotateAt);
    QVERIFY(current.size() <= rotateAt);
    const QByteArray kept = previous + current;
    QVERIFY(output.endsWith(kept));
    QVERIFY(QString::fromUtf8(kept).endsWith(model.log()));
    QCOMPARE(model.log().size(), OutputLog::maxClusters);
}

void TestCollectorLog::faultKeepsTheWindowsLog_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("needsRoot");
    QTest::newRow("read-only folder") << u"read-only"_s << false;
    QTest::newRow("folder cannot be made") << u"missing"_s << false;
    QTest::newRow("full file system") << u"full"_s << true;
    QTest::newRow("FIFO at the file") << u"fifo"_s << false;
    QTest::newRow("FIFO with a reader") << u"read fifo"_s << false;
    QTest::newRow("link at the file") << u"link"_s << false;
}

// The file is left out, said once on standard error however many writes fail, and the
// window's log and the helper carry on as without it.
void TestCollectorLog::faultKeepsTheWindowsLog()
{
    QFETCH(QString, fault);
    QFETCH(bool, needsRoot);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const HelperConfig config = TestSupport::configWithCollector(dir, u"collector_writes.py"_s);
    const QString state = QFileInfo(config.stateDir).path();
    const QString file = config.stateDir + u"/collector.log"_s;
    const QString precious = dir.filePath(u"precious"_s);
    std::optional<TestSupport::SmallFileSystem> disk;
    if (::geteuid() == 0 && (fault == u"full" || fault == u"read-only")) {
        QVERIFY(QDir().mkpath(state));
        disk.emplace(state);
        QVERIFY2(disk->problem().isEmpty(), qPrintable(disk->problem()));
    }
    const bool mounted = disk.has_value();
    if (needsRoot && !mounted)
        QSKIP("mounting a small tmpfs needs root");
    if (fault != u"missing")
        QVERIFY(QDir().mkpath(config.stateDir));

    QProcess fifoReader;
    if (fault == u"full") {
        // No block left for the first write.
        QVERIFY(disk->fill());
    } else if (fault == u"read-only" && mounted) {
        QVERIFY(disk->makeReadOnly());
    } else if (fault == u"read-only") {
        QVERIFY(QFile::setPermissions(config.stateDir, QFile::ReadOwner | QFile::ExeOwner));
    } else if (fault == u"missing") {
        // Its parent is a file.
        QVERIFY(TestSupport::writeFile(state, "not a folder"));
    } else if (fault == u"fifo" || fault == u"read fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
        if (fault == u"read fifo") {
            // Holds the FIFO open for reading, and never reads.
            fifoReader.start(u"sh"_s, {u"-c"_s, u"exec sleep 60 < \"$0\""_s, file});
            QVERIFY(fifoReader.waitForStarted());
        }
    } else if (fault == u"link") {
        QVERIFY(TestSupport::writeFile(precious, "precious\n"));
        QVERIFY(QFile::link(precious, file));
    }
    const auto endReader = qScopeGuard([&fifoReader] {
        fifoReader.kill();
        fifoReader.waitForFinished();
    });

    QStringList chunks;
    QByteArray output;
    for (int write = 1; write <= 5; ++write) {
        const QByteArray line = "write " + QByteArray::number(write) + " é\n";
        chunks << QString::fromLatin1(line.toHex());
        output += line;
    }
    const ScopedEnv writes("VANTLE_TEST_WRITES", chunks.join(u',').toLatin1());
    CapturedStderr said(dir.filePath(u"stderr"_s));
    {
        HelperModel model(config);
        QVERIFY(runToEnd(model));
        QCOMPARE(model.log(), QString::fromUtf8(output));
        // A second launch tries the file again; the same cause is not said again.
        QVERIFY(runToEnd(model));
        QCOMPARE(model.log(), QString::fromUtf8(output + output));
    }
    said.restore();

    const QList<QByteArray> lines = said.linesWith(QFile::encodeName(file));
    QVERIFY2(lines.size() == 1, QByteArray(lines.join('\n')).constData());
    qInfo("said: %s", lines.first().constData());
    QVERIFY2(lines.first().startsWith("vantle-helper: "), lines.first().constData());
    if (fault == u"link") {
        QCOMPARE(readFile(precious), "precious\n"_ba);
        QVERIFY(QFileInfo(file).isSymLink());
    }
    if (fault == u"fifo" || fault == u"read fifo") {
        struct stat status = {};
        QVERIFY(::lstat(QFile::encodeName(file).constData(), &status) == 0);
        QVERIFY(S_ISFIFO(status.st_mode));
    }
    QVERIFY(!QFile::exists(file + u".1"_s));
}

QTEST_GUILESS_MAIN(TestCollectorLog)

#include "tst_collectorlog.moc"
