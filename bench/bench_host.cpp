// Measures the helper in one process, the way the program runs it: a real model, the
// window shown (offscreen), real collectors. Each mode prints one JSON object.
//
//   throughput BYTES     a collector that floods BYTES of output; its own writing time
//   startlatency RUNS    start() minus the fixed pause, beside a bare run of the same lsof;
//                        medians, and each run
//   idle SECONDS [hidden]  CPU time and wake-ups of this process while serving and
//                        polling, with the window shown or, with hidden, closed
//   stall SECONDS        the longest pause of the event loop with the window shown and
//                        nothing to do: what the machine alone costs a 16 ms timer, on the
//                        wall clock and less the time the UI thread waited for a CPU
//   memory CHECKS BYTES  peak RSS and private memory; growth over CHECKS health checks
//                        and over BYTES of collector output
//   coldstart LAUNCHED   from LAUNCHED (CLOCK_REALTIME in ns, taken just before exec) to
//                        the window's first frame, started by main()'s own start-up
//                        (HelperStartup), less the bench's own set-up
#include "FirstFrame.h"
#include "ProcessUsage.h"
#include "StallMeter.h"
#include "model/HelperModel.h"
#include "shell/HelperStartup.h"
#include "window/HelperView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString benchDir = QStringLiteral(VANTLE_BENCH_DIR);
const QString projectRoot = QStringLiteral(VANTLE_PROJECT_ROOT);

qint32 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A configuration inside dir whose collector is script (copied in as the resource).
HelperConfig configFor(const QTemporaryDir &dir, const QString &script)
{
    HelperConfig config;
    config.dataDir = dir.filePath(u"data"_s);
    // The collector's output file is written as in the program, on the same disk.
    config.stateDir = dir.filePath(u"state"_s);
    config.hostName = u"bench"_s;
    config.port = freePort();
    config.resourceDir = dir.filePath(u"resources"_s);
    QDir().mkpath(config.resourceDir);
    QFile::copy(script, QDir(config.resourceDir).filePath(u"collect.py"_s));
    return config;
}

// Runs the event loop until done() holds after a change of the model, or the time-out
// passes; true when it held.
bool waitFor(HelperModel &model, const std::function<bool()> &done,
             std::chrono::milliseconds timeout)
{
    if (done())
        return true;
    QEventLoop loop;
    // A timer of this call's own: a single-shot timer would outlive the loop it was aimed
    // at and wake the idle helper once more in the middle of its count.
    QTimer expiry;
    expiry.setSingleShot(true);
    QObject::connect(&expiry, &QTimer::timeout, &loop, [&] { loop.exit(1); });
    expiry.start(timeout);
    QObject::connect(&model, &HelperModel::changed, &loop, [&] {
        if (done())
            loop.exit(0);
    });
    return loop.exec() == 0;
}

void runFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

bool ended(const HelperModel &model)
{
    return model.status().startsWith(u"stopped ("_s);
}

// Kilobytes of a /proc/self file's fields, summed.
qint64 procKilobytes(const QString &file, const QList<QByteArray> &fields)
{
    QFile status(file);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    qint64 total = 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        for (const QByteArray &field : fields) {
            if (line.startsWith(field + ':'))
                total += line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return total;
}

qint64 rssKb() { return procKilobytes(u"/proc/self/status"_s, {"VmRSS"}); }
qint64 peakRssKb() { return procKilobytes(u"/proc/self/status"_s, {"VmHWM"}); }
// Memory that is the helper's alone and cannot be dropped: what its own writes made.
// Clean private pages are library code that happens to be mapped by no other process
// just now; they count as private or shared depending on what else runs.
qint64 privateKb()
{
    return procKilobytes(u"/proc/self/smaps_rollup"_s, {"Private_Dirty"});
}

qint64 uniqueKb()
{
    return procKilobytes(u"/proc/self/smaps_rollup"_s, {"Private_Clean", "Private_Dirty"});
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void print(const QJsonObject &result)
{
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write(QJsonDocument(result).toJson(QJsonDocument::Compact) + '\n');
}

int throughput(qint64 bytes)
{
    QTemporaryDir dir;
    const QString report = dir.filePath(u"flood-report"_s);
    qputenv("FLOOD_BYTES", QByteArray::number(bytes));
    qputenv("FLOOD_REPORT", QFile::encodeName(report));
    HelperModel model(configFor(dir, benchDir + u"/fixtures/flood.py"_s));
    HelperView view(model);
    view.show(); // starts the collector
    if (!waitFor(model, [&] { return ended(model); }, 300s))
        return 1;
    QFile file(report);
    file.open(QIODevice::ReadOnly);
    print({{u"seconds"_s, file.readAll().trimmed().toDouble()},
           {u"status"_s, model.status()},
           {u"logSize"_s, model.log().size()}});
    return 0;
}

int startLatency(int runs)
{
    QTemporaryDir dir;
    const HelperConfig config = configFor(dir, projectRoot + u"/collector/collect.py"_s);
    HelperModel model(config);
    const auto pause = std::chrono::duration<double>(config.portPause).count();
    std::vector<double> starts;
    std::vector<double> lsofRuns;
    const QStringList &candidates = config.lsofCandidates;
    const auto lsofPath = *std::find_if(candidates.begin(), candidates.end(), [](const QString &path) {
        return QFileInfo(path).isExecutable();
    });
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        model.start();
        starts.push_back(double(clock.nsecsElapsed()) / 1e9 - pause);
        model.stop();
        if (!waitFor(model, [&] { return ended(model); }, 10s))
            return 1;

        QProcess lsof;
        lsof.setStandardOutputFile(QProcess::nullDevice());
        lsof.setStandardErrorFile(QProcess::nullDevice());
        clock.restart();
        lsof.start(lsofPath,
                   {u"-n"_s, u"-P"_s, u"-t"_s, u"-i"_s, u"tcp:%1"_s.arg(model.portNumber()),
                    u"-sTCP:LISTEN"_s});
        lsof.waitForFinished();
        lsofRuns.push_back(double(clock.nsecsElapsed()) / 1e9);
    }
    // Every run goes out as well: a median alone hides how far the runs lie apart.
    const auto array = [](const std::vector<double> &values) {
        QJsonArray result;
        for (double value : values)
            result.append(value);
        return result;
    };
    print({{u"start"_s, median(starts)},
           {u"lsof"_s, median(lsofRuns)},
           {u"startRuns"_s, array(starts)},
           {u"lsofRuns"_s, array(lsofRuns)},
           {u"runs"_s, runs}});
    return 0;
}

int idle(int seconds, bool hidden)
{
    QTemporaryDir dir;
    HelperModel model(configFor(dir, projectRoot + u"/collector/collect.py"_s));
    HelperView view(model);
    view.show();
    if (!waitFor(model, [&] { return model.health() == u"up"_s; }, 15s))
        return 1;
    if (hidden)
        view.close();
    // Let the first frame after the change, or the close, settle before counting.
    runFor(1s);
    countInstructionsFromHere();
    const ProcessUsage before = processUsage();
    runFor(std::chrono::seconds(seconds));
    const ProcessUsage spent = processUsage() - before;
    dumpInstructionsCounted();
    model.stop();
    print({{u"cpuSeconds"_s, spent.cpuSeconds},
           {u"wakeUps"_s, qint64(spent.wakeUps)},
           {u"hidden"_s, hidden},
           {u"seconds"_s, seconds}});
    return 0;
}

int stall(int seconds)
{
    QTemporaryDir dir;
    HelperModel model(configFor(dir, projectRoot + u"/collector/collect.py"_s));
    HelperView view(model);
    view.show();
    // Showing the window starts the collector once the first frame is out, and start()
    // holds the UI thread for the port clean-up and its 0.3 s pause, by design: the meter
    // begins once the helper is serving and has nothing to do.
    if (!waitFor(model, [&] { return model.health() == u"up"_s; }, 15s))
        return 1;
    runFor(1s);
    const StallMeter stalls;
    runFor(std::chrono::seconds(seconds));
    const StallMeter::Pause longest = stalls.longest();
    // Showing the window started the collector; it would outlive this process otherwise.
    model.stop();
    waitFor(model, [&] { return ended(model); }, 10s);
    print({{u"longestMs"_s, longest.wallMs},
           {u"lessWaitMs"_s, longest.lessWaitMs},
           {u"runningMs"_s, longest.runningMs},
           {u"threadTimesKnown"_s, stalls.knowsThreadTimes()},
           {u"seconds"_s, seconds}});
    return 0;
}

int memory(int checks, qint64 bytes)
{
    QTemporaryDir dir;
    HelperConfig config = configFor(dir, projectRoot + u"/collector/collect.py"_s);
    config.healthPeriod = 5ms;
    HelperModel model(config);
    HelperView view(model);
    view.show();
    if (!waitFor(model, [&] { return model.health() == u"up"_s; }, 15s))
        return 1;
    runFor(1s);
    const qint64 rssServing = rssKb();
    const qint64 privateServing = privateKb();
    const qint64 uniqueServing = uniqueKb();
    runFor(config.healthPeriod * checks);
    const qint64 healthGrowth = rssKb() - rssServing;
    model.stop();
    waitFor(model, [&] { return ended(model); }, 10s);

    QTemporaryDir floodDir;
    qputenv("FLOOD_BYTES", QByteArray::number(bytes));
    qunsetenv("FLOOD_REPORT");
    HelperModel flooded(configFor(floodDir, benchDir + u"/fixtures/flood.py"_s));
    HelperView floodView(flooded);
    qputenv("FLOOD_WARMUP", QByteArray::number(64 << 20));
    floodView.show();
    // The writer pauses after its warm-up: take the baseline once the buffers are in use.
    if (!waitFor(flooded, [&] { return !flooded.log().isEmpty(); }, 60s))
        return 1;
    runFor(500ms);
    const qint64 rssBeforeFlood = rssKb();
    if (!waitFor(flooded, [&] { return ended(flooded); }, 600s))
        return 1;
    const qint64 outputGrowth = rssKb() - rssBeforeFlood;

    print({{u"rssKb"_s, rssServing},
           {u"privateKb"_s, privateServing},
           {u"uniqueKb"_s, uniqueServing},
           {u"peakRssKb"_s, peakRssKb()},
           {u"checks"_s, checks},
           {u"healthGrowthKb"_s, healthGrowth},
           {u"outputBytes"_s, bytes},
           {u"outputGrowthKb"_s, outputGrowth}});
    return 0;
}

int coldStart(QApplication &app, qint64 launchedNs)
{
    // The bench's own set-up (a folder with the collector in it, a free port, a folder to
    // claim the single instance in) is no part of the helper's start: a helper finds its
    // collector installed from its second start on, and its own folder made.
    QElapsedTimer setUp;
    setUp.start();
    QTemporaryDir dir;
    const HelperConfig config = configFor(dir, projectRoot + u"/collector/collect.py"_s);
    const QString instanceFolder = dir.filePath(u"runtime"_s);
    QDir().mkpath(instanceFolder);
    QFile::setPermissions(instanceFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const qint64 setUpNs = setUp.nsecsElapsed();
    FirstFrame firstFrame;
    app.installEventFilter(&firstFrame);
    // As main() starts the helper, from the single-instance claim on.
    HelperStartup startup(app, [&] { return std::make_unique<HelperModel>(config); });
    if (startup.start({}, instanceFolder) != HelperStartup::Outcome::Running)
        return 1;
    app.exec();
    startup.shell().model().stop();
    if (!firstFrame.paintedAt)
        return 1;
    print({{u"seconds"_s, double(*firstFrame.paintedAt - launchedNs - setUpNs) / 1e9},
           {u"setUpSeconds"_s, double(setUpNs) / 1e9}});
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // As main() names the program before its QApplication is made.
    QApplication::setApplicationName(u"VantleHelper"_s);
    QApplication::setDesktopFileName(u"vantle-helper"_s);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    const qint64 amount = args.value(2).toLongLong();
    if (mode == u"throughput"_s)
        return throughput(amount);
    if (mode == u"startlatency"_s)
        return startLatency(int(amount));
    if (mode == u"idle"_s)
        return idle(int(amount), args.value(3) == u"hidden"_s);
    if (mode == u"stall"_s)
        return stall(int(amount));
    if (mode == u"coldstart"_s)
        return coldStart(app, amount);
    if (mode == u"memory"_s)
        return memory(int(amount), args.value(3).toLongLong());
    qWarning("usage: vantle-bench-host throughput|startlatency|idle|stall|memory|coldstart N [BYTES]");
    return 2;
}
