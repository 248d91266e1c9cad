// The helper's idle work without its window, built from the helper's own parts, so that each
// hand-written part can be measured beside the stock way to do its job in the same run:
// the stand-in collector launched with its output read into the log, a health check every
// 4 s with its reply turned into what the window would show.
//
//   helper_loop idle COLLECTOR SECONDS [OPTIONS]   prints {"cpuSeconds", "wakeUps",
//                                                  "seconds", "checks", "up"}
//   helper_loop get PORT COUNT [OPTIONS]           COUNT checks at once of a server on PORT,
//                                                  each as it ended: {"seconds", "status",
//                                                  "bodyBytes"}, so that both ways can be
//                                                  seen to keep the same rules
//   helper_loop flood BYTES [OPTIONS]              the flood fixture as the collector, and
//                                                  its own writing time: {"seconds"}
//
// OPTIONS:
//   --output pipe|qprocess   the helper's OutputPipe, or QProcess with merged channels read
//                            into one reused buffer; both feed the same OutputLog
//   --resident KIB           grown to KIB resident before counting, as large as the helper
//   --get own|qnam           the helper's HttpGetQueue, or one QNetworkAccessManager under
//                            the same rules (QnamGetQueue); both replies read the same way
#include "ProcessUsage.h"
#include "QnamGetQueue.h"
#include "ResidentSize.h"
#include "http/HttpGetQueue.h"
#include "model/HelperConfig.h"
#include "rules/HealthReport.h"
#include "rules/OutputLog.h"
#include "system/OutputPipe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString benchDir = QStringLiteral(VANTLE_BENCH_DIR);

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

struct Options
{
    bool qprocess = false;
    bool qnam = false;
    long residentKib = 0;
};

// The collector and its output on the way into the log, read the one way or the other.
class Collector
{
public:
    Collector(const Options &options, const QString &script, const QProcessEnvironment &env,
              const QString &workDir)
    {
        m_process.setProgram(u"python3"_s);
        m_process.setArguments({script, u"--serve"_s});
        m_process.setWorkingDirectory(workDir);
        m_process.setProcessEnvironment(env);
        if (options.qprocess) {
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_buffer.resize(64 << 10);
            QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
                for (;;) {
                    const qint64 got = m_process.read(m_buffer.data(), m_buffer.size());
                    if (got <= 0)
                        return;
                    append(QByteArrayView(m_buffer.constData(), got));
                }
            });
        } else {
            // As the helper launches it.
            m_pipe = std::make_unique<OutputPipe>();
            m_process.setProcessChannelMode(QProcess::ForwardedChannels);
            m_process.setInputChannelMode(QProcess::ForwardedInputChannel);
            m_process.setChildProcessModifier([writeEnd = m_pipe->writeEnd()] {
                ::dup2(writeEnd, STDOUT_FILENO);
                ::dup2(writeEnd, STDERR_FILENO);
            });
            QObject::connect(m_pipe.get(), &OutputPipe::received,
                             [this](QByteArrayView bytes) { append(bytes); });
        }
        QObject::connect(&m_process, &QProcess::finished, [this] {
            if (m_pipe)
                m_pipe->drain();
            m_finished = true;
        });
        m_process.start();
        if (m_pipe)
            m_pipe->closeWriteEnd();
    }

    ~Collector()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished();
        }
    }

    bool finished() const { return m_finished; }
    qsizetype logSize() const { return m_log.size(); }

private:
    void append(QByteArrayView bytes)
    {
        if (std::optional<QString> text = m_output.append(m_log, bytes))
            m_log = *text;
    }

    OutputLog m_output;
    QString m_log;
    QByteArray m_buffer;
    std::unique_ptr<OutputPipe> m_pipe;
    QProcess m_process;
    bool m_finished = false;
};

// A health check every period, as the model sends them, under its limits, with each reply
// read into what the window would show.
class Checks
{
public:
    Checks(const Options &options, quint16 port)
        : m_port(port)
    {
        if (options.qnam)
            m_stock = std::make_unique<QnamGetQueue>();
        QObject::connect(&m_timer, &QTimer::timeout, [this] { send(); });
    }

    // Counts from zero again; checks under way still end, uncounted.
    void start(std::chrono::milliseconds period)
    {
        m_counting = std::make_shared<Counts>();
        m_timer.start(period);
        send();
    }

    int checks() const { return m_counting->sent; }
    int up() const { return m_counting->up; }
    // What a reply left to show, so that nothing of the reading is optimised away.
    qsizetype shown() const { return m_counting->shown; }

private:
    struct Counts
    {
        int sent = 0;
        int up = 0;
        qsizetype shown = 0;
    };

    void send()
    {
        auto read = [counts = m_counting](const std::optional<QByteArray> &body,
                                          std::optional<int> status) {
            const HealthReport::Reading reading = HealthReport::read(body, status);
            counts->up += reading.up ? 1 : 0;
            counts->shown += reading.usageLine ? reading.usageLine->size() : 0;
        };
        ++m_counting->sent;
        const HelperConfig config;
        if (m_stock) {
            m_stock->send(m_port, config.healthTimeout, config.healthLimit,
                          HealthReport::maxBodyBytes, read);
            return;
        }
        HttpGet *check = m_checks.send(m_port, config.healthTimeout, config.healthLimit,
                                       HealthReport::maxBodyBytes);
        QObject::connect(check, &HttpGet::ended, read);
    }

    const quint16 m_port;
    // One of the two for the whole run, as the helper has one.
    HttpGetQueue m_checks;
    std::unique_ptr<QnamGetQueue> m_stock;
    QTimer m_timer;
    std::shared_ptr<Counts> m_counting;
};

void runFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Turns the event loop until done() holds, looking every 50 ms, for at most timeout.
template<typename Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout)
{
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    look.start(50);
    // A timer of this call's own: a single-shot one would outlive the loop and wake the
    // process in the middle of a count.
    QTimer expiry;
    expiry.setSingleShot(true);
    QObject::connect(&expiry, &QTimer::timeout, &loop, &QEventLoop::quit);
    expiry.start(timeout);
    loop.exec();
    return done();
}

QProcessEnvironment environment(quint16 port, const QString &root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VANTLE_HOST"_s, u"127.0.0.1"_s);
    env.insert(u"VANTLE_PORT"_s, QString::number(port));
    env.insert(u"VANTLE_ROOT"_s, root);
    env.insert(u"PYTHONUNBUFFERED"_s, u"1"_s);
    return env;
}

int idle(const Options &options, const QString &script, int seconds)
{
    QTemporaryDir dir;
    const quint16 port = freePort();
    Collector collector(options, script, environment(port, dir.path()), dir.path());
    // The first checks find the collector still starting; counting begins once one is up.
    Checks checks(options, port);
    checks.start(200ms);
    if (!waitUntil([&] { return checks.up() > 0; }, 15s))
        return 1;
    checks.start(4s);
    if (!growTo(options.residentKib))
        return 1;
    // The wait's checks end and its timers go before the count begins.
    runFor(1s);
    const ProcessUsage before = processUsage();
    countInstructionsFromHere();
    runFor(std::chrono::seconds(seconds));
    dumpInstructionsCounted();
    const ProcessUsage spent = processUsage() - before;
    std::printf("{\"cpuSeconds\":%.6f,\"wakeUps\":%ld,\"seconds\":%d,\"checks\":%d,\"up\":%d,"
                "\"shown\":%lld,\"log\":%lld,\"residentKib\":%ld}\n",
                spent.cpuSeconds, spent.wakeUps, seconds, checks.checks(), checks.up(),
                qlonglong(checks.shown()), qlonglong(collector.logSize()), residentKib());
    return 0;
}

int get(const Options &options, quint16 port, int count)
{
    QElapsedTimer clock;
    clock.start();
    int ended = 0;
    auto print = [&](const std::optional<QByteArray> &body, std::optional<int> status) {
        std::printf("{\"seconds\":%.3f,\"status\":%d,\"bodyBytes\":%lld}\n",
                    double(clock.elapsed()) / 1000, status.value_or(-1),
                    body ? qlonglong(body->size()) : -1LL);
        ++ended;
    };
    const HelperConfig config;
    HttpGetQueue own;
    QnamGetQueue stock;
    for (int i = 0; i < count; ++i) {
        if (options.qnam) {
            stock.send(port, config.healthTimeout, config.healthLimit, HealthReport::maxBodyBytes,
                       print);
        } else {
            QObject::connect(own.send(port, config.healthTimeout, config.healthLimit,
                                      HealthReport::maxBodyBytes),
                             &HttpGet::ended, print);
        }
    }
    return waitUntil([&] { return ended == count; }, 60s) ? 0 : 1;
}

int flood(const Options &options, qint64 bytes)
{
    QTemporaryDir dir;
    const QString report = dir.filePath(u"flood-report"_s);
    QProcessEnvironment env = environment(freePort(), dir.path());
    env.insert(u"FLOOD_BYTES"_s, QString::number(bytes));
    env.insert(u"FLOOD_REPORT"_s, report);
    Collector collector(options, benchDir + u"/fixtures/flood.py"_s, env, dir.path());
    if (!waitUntil([&] { return collector.finished(); }, 600s))
        return 1;
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    std::printf("{\"seconds\":%s,\"log\":%lld}\n", file.readAll().trimmed().constData(),
                qlonglong(collector.logSize()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    Options options;
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == u"--output"_s)
            options.qprocess = args[i + 1] == u"qprocess"_s;
        if (args[i] == u"--get"_s)
            options.qnam = args[i + 1] == u"qnam"_s;
        if (args[i] == u"--resident"_s)
            options.residentKib = args[i + 1].toLong();
    }
    if (args.value(1) == u"idle"_s && args.size() >= 4)
        return idle(options, QFileInfo(args[2]).absoluteFilePath(), args[3].toInt());
    if (args.value(1) == u"get"_s && args.size() >= 4)
        return get(options, quint16(args[2].toUInt()), args[3].toInt());
    if (args.value(1) == u"flood"_s && args.size() >= 3)
        return flood(options, args[2].toLongLong());
    std::fprintf(stderr,
                 "usage: helper_loop idle COLLECTOR SECONDS [OPTIONS] | get PORT COUNT [OPTIONS] "
                 "| flood BYTES [OPTIONS]\n");
    return 2;
}
