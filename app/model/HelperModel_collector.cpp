#include "model/HelperModel.h"

#include "dnssd/BonjourAd.h"
#include "model/Housekeeping.h"
#include "rules/OutputLog.h"
#include "system/OutputPipe.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTimer>

#include <memory>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The process objects of collectors that the model let go while they still ran. Each
// leaves once its end has been reported and is deleted then. The set is never
// destroyed: whatever it holds when the helper quits keeps running.
QSet<QProcess *> &releasedCollectors()
{
    static auto *const released = new QSet<QProcess *>;
    return *released;
}

} // namespace

// The helper never ends its collector except through stop(): closing the window,
// destroying the model or quitting leaves it serving, and the next start() clears the
// port. A QProcess destroyed while its child runs would SIGKILL that child, so a
// running process object is never destroyed here; it goes only after its end has been
// reported. One that is still running when the helper quits is never destroyed at all,
// and the child, reparented, carries on.
void HelperModel::ReleaseProcess::operator()(QProcess *process) const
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

bool HelperModel::hasProcess() const
{
    return bool(m_process);
}

void HelperModel::start()
{
    // From here on, whatever this call ends in stays on screen: the end of a collector
    // stopped before it (it often comes while the port is cleared) changes nothing.
    const quint64 launch = ++m_starts;
    stopCollectorOnPort();

    const std::optional<QString> python = Housekeeping::pythonPath(m_config.interpreterCandidates);
    if (!python) {
        setStatus(u"no python3"_s);
        setRunning(false);
        return;
    }
    const std::optional<QString> script = Housekeeping::collectorScript(
        m_config.resourceDir.isEmpty() ? Housekeeping::defaultResourceDir() : m_config.resourceDir,
        m_config.sourceRoot.isEmpty() ? Housekeeping::defaultSourceRoot() : m_config.sourceRoot);
    if (!script) {
        setStatus(u"collect.py missing"_s);
        setRunning(false);
        return;
    }

    std::unique_ptr<QProcess, ReleaseProcess> child(new QProcess);
    child->setProgram(*python);
    child->setArguments({*script, u"--serve"_s});
    child->setWorkingDirectory(m_supportDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"VANTLE_HOST"_s, u"0.0.0.0"_s);
    environment.insert(u"VANTLE_PORT"_s, QString::number(m_portNumber));
    environment.insert(u"VANTLE_ROOT"_s, m_supportDir);
    environment.insert(u"PYTHONUNBUFFERED"_s, u"1"_s);
    child->setProcessEnvironment(environment);
    // Output and errors go into one pipe of our own, read without QProcess's buffering.
    auto *output = new OutputPipe(child.get());
    if (!output->isOpen()) {
        setStatus(u"launch failed"_s);
        setRunning(false);
        return;
    }
    child->setProcessChannelMode(QProcess::ForwardedChannels);
    child->setInputChannelMode(QProcess::ForwardedInputChannel);
    child->setChildProcessModifier([writeEnd = output->writeEnd()] {
        ::dup2(writeEnd, STDOUT_FILENO);
        ::dup2(writeEnd, STDERR_FILENO);
    });

    // Both connections end with the model (the context) or with the process object
    // (which owns the pipe), whichever goes first. Neither is cut by stop(): a stopped
    // collector's last words and its end still reach the model.
    QProcess *process = child.get();
    const auto log = std::make_shared<OutputLog>();
    connect(output, &OutputPipe::received, this, [this, log](QByteArrayView bytes) {
        if (std::optional<QString> text = log->append(m_log, bytes))
            setLog(*text);
    });
    // A character that the last read left unfinished will never be completed.
    connect(output, &OutputPipe::ended, this, [this, log] {
        if (std::optional<QString> text = log->finish(m_log))
            setLog(*text);
    });
    connect(process, &QProcess::finished, this,
            [this, launch, output](int exitCode, QProcess::ExitStatus) {
        // What the collector wrote before it ended comes first, as it came first.
        output->drain();
        // A collector that a newer start() replaced has nothing left to say; the current
        // one and the last one stopped still report.
        if (launch != m_starts)
            return;
        // Nobody, or somebody else, serves the port now: the TV must not be sent there.
        // After stop() there is nothing left to withdraw.
        withdrawBonjour();
        // After a signal, exitCode is the signal's number.
        setRunning(false);
        setStatus(u"stopped (%1)"_s.arg(exitCode));
    });

    child->start();
    output->closeWriteEnd();
    if (!child->waitForStarted()) {
        // Nothing of a process that never ran may reach the model.
        child->disconnect(this);
        output->disconnect(this);
        setStatus(u"launch failed"_s);
        setRunning(false);
        return;
    }

    m_collectorPid = child->processId();
    m_process = std::move(child);
    setRunning(true);
    setStatus(u"serving :%1"_s.arg(m_portNumber));
    publishBonjour();
    startHealth();
}

void HelperModel::stop()
{
    if (m_healthTimer) {
        m_healthTimer->stop();
        m_healthTimer.reset();
    }
    withdrawBonjour();
    if (m_process) {
        m_process->terminate();
        m_process.reset();
    }
    setRunning(false);
    setStatus(u"stopped"_s);
    setHealth(u"down"_s);
}

void HelperModel::stopCollectorOnPort()
{
    const quint64 listedAt = Housekeeping::ticksSinceBoot();
    const std::optional<QByteArray> listed
        = Housekeeping::queryListeners(m_config.lsofCandidates, m_portNumber, m_config.lsofTimeout);
    if (!listed)
        return;
    const std::optional<QList<qint32>> pids
        = Housekeeping::pidsToSignal(*listed, QCoreApplication::applicationPid());
    if (!pids)
        return;
    // Only a collector of ours left from an earlier run is ours to end: another user's
    // server, a socket unit, a tunnel or a container's port forwarder on the port is left
    // alone. Whether a process was signalled changes nothing: the new collector either
    // finds the port free or reports its own failure.
    for (const qint32 pid : *pids)
        Housekeeping::terminateLeftoverCollector(pid, listedAt);
    std::this_thread::sleep_for(m_config.portPause);
}
