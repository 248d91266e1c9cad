#include "model/CollectorProcess.h"

#include "model/CollectorSession.h"
#include "model/Housekeeping.h"
#include "rules/OutputLog.h"
#include "system/DescriptorLimit.h"
#include "system/OutputPipe.h"
#include "system/RotatingLogFile.h"
#include "system/UserFolders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>

#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The process objects of collectors let go while they still ran. Each leaves once its
// end has been reported and is deleted then. The set is never destroyed: whatever it
// holds when the helper quits keeps running.
QSet<QProcess *> &releasedCollectors()
{
    static auto *const released = new QSet<QProcess *>;
    return *released;
}

QString logFilePathOf(const HelperConfig &config)
{
    const QString folder = config.stateDir.isEmpty()
        ? QDir(UserFolders::stateHome()).filePath(u"vantle-helper"_s)
        : config.stateDir;
    return QDir(folder).filePath(u"collector.log"_s);
}

// The line before each launch's output: the local time with its offset from UTC, so that
// launches on either side of a change of time zone or summer time still read in order.
QByteArray launchLine()
{
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc() / 60;
    return u"--- collector launched %1 %2%3:%4 ---\n"_s
        .arg(now.toString(u"yyyy-MM-dd HH:mm:ss"_s), offset < 0 ? u"-"_s : u"+"_s)
        .arg(std::abs(offset) / 60, 2, 10, QChar(u'0'))
        .arg(std::abs(offset) % 60, 2, 10, QChar(u'0'))
        .toUtf8();
}

} // namespace

// A QProcess destroyed while its child runs would SIGKILL that child, so a running process
// object is never destroyed here; it goes only after its end has been reported. One that
// is still running when the helper quits is never destroyed at all, and the child,
// reparented, carries on.
void CollectorProcess::ReleaseProcess::operator()(QProcess *process) const
{
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    releasedCollectors().insert(process);
    QObject::connect(process, &QProcess::finished, process, [process] {
        releasedCollectors().remove(process);
        process->deleteLater();
    });
}

CollectorProcess::CollectorProcess(const HelperConfig &config, QString workingDir, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_workingDir(std::move(workingDir))
    , m_logFilePath(logFilePathOf(m_config))
{ }

CollectorProcess::~CollectorProcess() = default;

bool CollectorProcess::hasProcess() const
{
    return bool(m_process);
}

CollectorProcess::Launch CollectorProcess::launch()
{
    const quint64 launch = ++m_launches;
    clearPort();

    const std::optional<QString> python = Housekeeping::pythonPath(m_config.interpreterCandidates);
    if (!python)
        return Launch::NoInterpreter;
    const std::optional<QString> script = Housekeeping::collectorScript(
        m_config.resourceDir.isEmpty() ? Housekeeping::defaultResourceDir() : m_config.resourceDir,
        m_config.sourceRoot.isEmpty() ? Housekeeping::defaultSourceRoot() : m_config.sourceRoot);
    if (!script)
        return Launch::NoScript;

    if (!m_logFile)
        m_logFile = std::make_unique<RotatingLogFile>(m_logFilePath);
    std::unique_ptr<QProcess, ReleaseProcess> child(new QProcess);
    child->setProgram(*python);
    child->setArguments({*script, u"--serve"_s});
    child->setWorkingDirectory(m_workingDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"VANTLE_HOST"_s, u"0.0.0.0"_s);
    environment.insert(u"VANTLE_PORT"_s, QString::number(m_config.port));
    environment.insert(u"VANTLE_ROOT"_s, m_workingDir);
    environment.insert(u"PYTHONUNBUFFERED"_s, u"1"_s);
    child->setProcessEnvironment(environment);
    // Output and errors go into one pipe of our own, read without QProcess's buffering.
    auto *output = new OutputPipe(child.get());
    if (!output->isOpen())
        return Launch::Failed;
    child->setProcessChannelMode(QProcess::ForwardedChannels);
    child->setInputChannelMode(QProcess::ForwardedInputChannel);
    child->setChildProcessModifier([writeEnd = output->writeEnd()] {
        ::dup2(writeEnd, STDOUT_FILENO);
        ::dup2(writeEnd, STDERR_FILENO);
        // A session of its own: Ctrl+C or a hang-up in the helper's terminal reaches the
        // helper's session and process group, never the collector. Its pid is then its
        // session id, which names every process it starts, however forked or adopted.
        ::setsid();
        DescriptorLimit::restoreInChild();
    });

    // Both connections end with this object (the context) or with the process object
    // (which owns the pipe), whichever goes first. Neither is cut by terminate(): a
    // stopped collector's last words and its end still arrive.
    QProcess *process = child.get();
    const auto reader = std::make_shared<OutputLog>();
    connect(output, &OutputPipe::received, this, [this, reader](QByteArrayView bytes) {
        m_logFile->append(bytes);
        if (std::optional<QString> text = reader->append(m_log, bytes))
            keepLog(*text);
    });
    // A character that the last read left unfinished will never be completed.
    connect(output, &OutputPipe::ended, this, [this, reader] {
        if (std::optional<QString> text = reader->finish(m_log))
            keepLog(*text);
    });
    connect(process, &QProcess::finished, this,
            [this, launch, output](int exitCode, QProcess::ExitStatus) {
                // What the collector wrote before it ended comes first, as it came first.
                output->drain();
                // A collector that a newer launch replaced has nothing left to say; the
                // current one and the last one stopped still report.
                if (launch == m_launches)
                    Q_EMIT ended(exitCode, launch == m_terminated);
            });

    child->start();
    output->closeWriteEnd();
    if (!child->waitForStarted()) {
        // Nothing of a process that never ran may be reported.
        child->disconnect(this);
        output->disconnect(this);
        return Launch::Failed;
    }

    m_pid = child->processId();
    m_process = std::move(child);
    m_logFile->beginSection(launchLine());
    return Launch::Started;
}

void CollectorProcess::terminate()
{
    if (m_process) {
        m_terminated = m_launches;
        m_process->terminate();
        m_process.reset();
    }
}

void CollectorProcess::clearPort()
{
    const quint64 listedAt = Housekeeping::ticksSinceBoot();
    const std::optional<QByteArray> listed = Housekeeping::queryListeners(
        m_config.lsofCandidates, m_config.port, m_config.lsofTimeout);
    const std::optional<QList<qint32>> pids = listed
        ? Housekeeping::pidsToSignal(*listed, QCoreApplication::applicationPid())
        : std::nullopt;
    // A non-dumpable process hides its sockets from lsof and from /proc alike; the socket
    // table still shows a listener of ours that nobody readable holds. Asked before any
    // signal: a collector on its way out still has its listener in the table but no
    // descriptors to show, and would pass for a hidden one.
    const bool hiddenListener = m_config.port > 0 && m_config.port <= 65535
        && CollectorSession::hiddenListener(quint16(m_config.port));
    // Only a collector of ours left from an earlier run is ours to end, with every process
    // of its session (the one that lsof names may be a server it started): another user's
    // server, a socket unit, a tunnel or a container's port forwarder on the port is left
    // alone. Whether a process was signalled changes nothing: the new collector either
    // finds the port free or reports its own failure.
    for (const qint32 pid : pids.value_or(QList<qint32>()))
        Housekeeping::terminateLeftoverSession(pid, listedAt);
    const bool hidden = hiddenListener && Housekeeping::terminateHiddenLeftovers(listedAt);
    if (pids || hidden)
        std::this_thread::sleep_for(m_config.portPause);
}

void CollectorProcess::keepLog(const QString &log)
{
    m_log = log;
    Q_EMIT logChanged(m_log);
}
