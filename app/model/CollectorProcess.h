#pragma once

#include "model/HelperConfig.h"

#include <QObject>
#include <QString>

#include <memory>

class QProcess;
class RotatingLogFile;

// The collector's process: the port clean-up before each launch, the launch itself, its
// output into the log (and, whole, into a file) and its end. One object for the helper's
// run; each launch replaces the process it holds, and only the latest launch's end is
// reported.
//
// The helper never ends its collector except through terminate(): destroying this object
// or quitting leaves it serving, and the next launch clears the port.
class CollectorProcess : public QObject
{
    Q_OBJECT

public:
    enum class Launch { Started, NoInterpreter, NoScript, Failed };

    // workingDir: the collector's working directory and its VANTLE_ROOT.
    CollectorProcess(const HelperConfig &config, QString workingDir, QObject *parent = nullptr);
    ~CollectorProcess() override;

    // Clears the port of a collector left from before, then launches a new one. From this
    // call on, whatever it ends in stands: the end of a collector launched earlier is no
    // longer reported.
    Launch launch();
    // Sends the collector SIGTERM and lets it go without waiting. Its last output and its
    // end are still reported, unless a newer launch comes first.
    void terminate();
    // Sends SIGTERM to whatever listens on the port, if it is a collector of this user's
    // left from before, and pauses for it to go.
    void clearPort();

    // Whether a launched collector is held (until terminate()).
    bool hasProcess() const;
    // The process of the last collector launched, 0 before the first. Only a listener that
    // it, or a process it started, holds may answer for it.
    qint64 pid() const { return m_pid; }
    // The collector's output so far: its last clusters, as the log keeps them.
    const QString &log() const { return m_log; }
    // The file that keeps all of the output as it came, each launch after a line of its
    // own; the one before it is this path with ".1" added.
    const QString &logFilePath() const { return m_logFilePath; }

Q_SIGNALS:
    // The output grew; log() holds it.
    void logChanged(const QString &log);
    // The latest launch's collector ended; after a signal, exitCode is its number. asked:
    // it ended after terminate(), as it was told to, rather than by itself.
    void ended(int exitCode, bool asked);

private:
    // Dropping the handle never ends the collector: a running process object is left to
    // delete itself once its end has been reported.
    struct ReleaseProcess
    {
        void operator()(QProcess *process) const;
    };

    void keepLog(const QString &log);

    const HelperConfig m_config;
    const QString m_workingDir;
    std::unique_ptr<QProcess, ReleaseProcess> m_process;
    qint64 m_pid = 0;
    // Calls of launch() so far. The end of a collector that an earlier call launched is
    // stale: a newer launch replaced it, or a newer failure is on screen.
    quint64 m_launches = 0;
    // The launch whose collector terminate() last told to end.
    quint64 m_terminated = 0;
    QString m_log;
    const QString m_logFilePath;
    // Made at the first launch, with the thread that writes it.
    std::unique_ptr<RotatingLogFile> m_logFile;
};
