#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>
#include <optional>

// What runs before each launch of the collector: finding the interpreter and the
// script, and asking whatever still listens on the collector's port to leave.
namespace Housekeeping {

// The first candidate that is an executable file. No search of PATH, no version check.
std::optional<QString> pythonPath(const QStringList &candidates);

// resourceDir/collect.py when it exists (used as found, readable or not); otherwise
// sourceRoot/collector/collect.py when that is readable.
std::optional<QString> collectorScript(const QString &resourceDir, const QString &sourceRoot);

// The installed layout: <folder of the executable>/../share/vantle-helper.
QString defaultResourceDir();
// The source tree this program was built from.
QString defaultSourceRoot();

// One line of lsof -t output, already trimmed: an optional sign and decimal digits
// that fit a signed 32-bit integer.
std::optional<qint32> parsePid(QStringView piece);

// The processes to send SIGTERM, in the order lsof listed them: every id above 0
// except ownPid. Nothing at all when the output is not UTF-8.
std::optional<QList<qint32>> pidsToSignal(const QByteArray &lsofOutput, qint64 ownPid);

// Runs the first executable of lsofCandidates for the TCP listeners on port and returns
// its standard output. Nothing when no lsof could be launched, or when it did not end
// within timeout (it is then killed). Blocks the calling thread meanwhile.
std::optional<QByteArray> queryListeners(const QStringList &lsofCandidates, qint32 port,
                                         std::chrono::milliseconds timeout);

// The time since boot in the clock ticks of /proc/<pid>/stat's start time.
quint64 ticksSinceBoot();

// Whether a command line, as /proc/<pid>/cmdline holds it (each argument ended by a NUL),
// is a collector's: a python interpreter whose first argument is a script named
// collect.py, with --serve among the arguments after it.
bool isCollectorCommand(const QByteArray &cmdline);

// Sends SIGTERM to process pid if it is a collector left over from an earlier run, and
// reports whether the signal was sent: a collector by its command line, running under
// this program's real uid, started no later than listedAt (ticksSinceBoot() taken before
// the pid was listed). Every other service on the port, another user's process, one that
// has gone and a newcomer that took a listed pid over are left alone.
bool terminateLeftoverCollector(qint32 pid, quint64 listedAt);

// Ends the collector that process pid (a listener) belongs to, if it is one left over from
// an earlier run: when the leader of pid's session passes the checks of
// terminateLeftoverCollector(), every process of that session under this program's real
// uid is sent SIGTERM, however it was forked or whatever it runs; otherwise pid alone, if
// it passes them itself (a collector started in the helper's own session, as older
// versions did). Reports whether a signal was sent.
bool terminateLeftoverSession(qint32 pid, quint64 listedAt);

// Ends, as above, the sessions led by left-over collectors that have processes whose
// descriptors cannot be read: the holders of a listener that neither lsof nor /proc can
// name. Reports whether a signal was sent.
bool terminateHiddenLeftovers(quint64 listedAt);

} // namespace Housekeeping
