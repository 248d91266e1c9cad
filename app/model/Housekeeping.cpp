#include "model/Housekeeping.h"

#include "model/CollectorSession.h"
#include "system/ProcessSessions.h"
#include "system/UniqueFd.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

using namespace Qt::StringLiterals;

namespace Housekeeping {
namespace {

// Every character that ends a line in Unicode; CR LF then yields an empty piece
// between its two halves, and empty pieces are skipped.
bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

std::optional<QString> firstExecutableFile(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return std::nullopt;
}

// The real uid from the text of /proc/<pid>/status: the first number of its "Uid:" line.
std::optional<uid_t> realUid(const QByteArray &status)
{
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        bool ok = false;
        const uint uid = line.mid(4).simplified().split(' ').value(0).toUInt(&ok);
        return ok ? std::optional<uid_t>(uid) : std::nullopt;
    }
    return std::nullopt;
}

// The start time, in clock ticks since boot, from the text of /proc/<pid>/stat: its 22nd
// field. The second field is the command name in parentheses, which may itself hold
// spaces and parentheses, so counting starts after the last ')'.
std::optional<quint64> startTicks(const QByteArray &stat)
{
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    // Fields 3 onwards; the start time is the 20th of them.
    const QList<QByteArray> fields = stat.mid(nameEnd + 1).simplified().split(' ');
    bool ok = false;
    const quint64 ticks = fields.value(19).toULongLong(&ok);
    return ok ? std::optional<quint64>(ticks) : std::nullopt;
}

std::optional<QByteArray> procFile(qint32 pid, QStringView name)
{
    QFile file(u"/proc/%1/%2"_s.arg(pid).arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

std::optional<QString> pythonPath(const QStringList &candidates)
{
    return firstExecutableFile(candidates);
}

std::optional<QString> collectorScript(const QString &resourceDir, const QString &sourceRoot)
{
    const QString resource = QDir(resourceDir).filePath(u"collect.py"_s);
    if (QFileInfo::exists(resource))
        return resource;
    const QString fallback = QDir(sourceRoot).filePath(u"collector/collect.py"_s);
    if (QFileInfo(fallback).isReadable())
        return fallback;
    return std::nullopt;
}

QString defaultResourceDir()
{
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                               .filePath(u"../"_s + QStringLiteral(VANTLE_RESOURCE_SUBDIR)));
}

QString defaultSourceRoot()
{
    return QStringLiteral(VANTLE_SOURCE_ROOT);
}

std::optional<qint32> parsePid(QStringView piece)
{
    const bool negative = piece.startsWith(u'-');
    if (negative || piece.startsWith(u'+'))
        piece = piece.sliced(1);
    if (piece.isEmpty() || !std::all_of(piece.begin(), piece.end(), isAsciiDigit))
        return std::nullopt;
    const QByteArray ascii = (negative ? "-"_ba : QByteArray()) + piece.toLatin1();
    qint32 value = 0;
    const auto [end, error] = std::from_chars(ascii.begin(), ascii.end(), value);
    if (error != std::errc() || end != ascii.end())
        return std::nullopt;
    return value;
}

std::optional<QList<qint32>> pidsToSignal(const QByteArray &lsofOutput, qint64 ownPid)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless
                               | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder(lsofOutput);
    if (decoder.hasError())
        return std::nullopt;

    QList<qint32> pids;
    QStringView rest(text);
    while (!rest.isEmpty()) {
        const qsizetype length = std::find_if(rest.begin(), rest.end(), isLineBreak) - rest.begin();
        const QStringView line = rest.first(length).trimmed();
        rest = rest.sliced(std::min(length + 1, rest.size()));
        const std::optional<qint32> pid = parsePid(line);
        if (pid && *pid > 0 && *pid != ownPid)
            pids.append(*pid);
    }
    return pids;
}

std::optional<QByteArray> queryListeners(const QStringList &lsofCandidates, qint32 port,
                                         std::chrono::milliseconds timeout)
{
    const std::optional<QString> lsof = firstExecutableFile(lsofCandidates);
    if (!lsof)
        return std::nullopt;
    QProcess query;
    query.setStandardErrorFile(QProcess::nullDevice());
    // Only listeners: a plain "tcp:PORT" also lists every client of the port, this
    // program among them while it keeps a health connection open.
    query.start(*lsof,
                {u"-n"_s, u"-P"_s, u"-t"_s, u"-i"_s, u"tcp:%1"_s.arg(port), u"-sTCP:LISTEN"_s});
    if (!query.waitForStarted())
        return std::nullopt;
    if (!query.waitForFinished(int(timeout.count()))) {
        query.kill();
        query.waitForFinished();
        return std::nullopt;
    }
    return query.readAllStandardOutput();
}

quint64 ticksSinceBoot()
{
    timespec now = {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticksPerSecond = quint64(::sysconf(_SC_CLK_TCK));
    return quint64(now.tv_sec) * ticksPerSecond
        + quint64(now.tv_nsec) * ticksPerSecond / 1'000'000'000;
}

bool isCollectorCommand(const QByteArray &cmdline)
{
    QList<QByteArray> arguments = cmdline.split('\0');
    if (cmdline.endsWith('\0'))
        arguments.removeLast();
    if (arguments.size() < 3)
        return false;
    const auto fileName
        = [](const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); };
    // python, python3, python3.11
    const QByteArray interpreter = fileName(arguments.at(0));
    const bool python = interpreter.startsWith("python")
        && std::all_of(interpreter.begin() + 6, interpreter.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    return python && fileName(arguments.at(1)) == "collect.py"
        && arguments.sliced(2).contains("--serve");
}

namespace {

// A process held by its pidfd while it is looked at and signalled: everything read about
// it while held is about this very process. Should it end meanwhile, the signal goes to
// the ended process and is lost: never to a newcomer that took its pid.
struct HeldProcess
{
    qint32 pid = 0;
    UniqueFd pidfd;
    // An old kernel has no pidfd_open (ENOSYS), and a container's system-call filter may
    // refuse it (EPERM or ENOSYS). A collector left there must still go: then kill()
    // follows the same checks, and only a pid reused in the moment between them and the
    // signal could be hit.
    bool refused = false;

    bool terminate() const
    {
        if (refused)
            return ::kill(pid, SIGTERM) == 0;
        return ::pidfd_send_signal(pidfd.get(), SIGTERM, nullptr, 0) == 0;
    }
};

std::optional<HeldProcess> hold(qint32 pid)
{
    if (pid <= 0)
        return std::nullopt;
    HeldProcess held{pid, UniqueFd(::pidfd_open(pid, 0))};
    if (held.pidfd)
        return held;
    if (errno != ENOSYS && errno != EPERM)
        return std::nullopt;
    held.refused = true;
    return held;
}

bool ownedByUs(qint32 pid)
{
    const std::optional<QByteArray> status = procFile(pid, u"status");
    const std::optional<uid_t> owner = status ? realUid(*status) : std::nullopt;
    return owner && *owner == ::getuid();
}

// Whether the held process is a collector left over from an earlier run: a collector by its
// command line, running under this program's real uid, started no later than listedAt.
bool isLeftoverCollector(const HeldProcess &process, quint64 listedAt)
{
    const std::optional<QByteArray> stat = procFile(process.pid, u"stat");
    const std::optional<QByteArray> cmdline = procFile(process.pid, u"cmdline");
    if (!stat || !cmdline || !ownedByUs(process.pid))
        return false;
    const std::optional<quint64> started = startTicks(*stat);
    return started && *started <= listedAt && isCollectorCommand(*cmdline);
}

// Every process of the session that leader leads, if leader is a left-over collector.
bool terminateSession(qint32 leader, quint64 listedAt)
{
    const std::optional<HeldProcess> held = hold(leader);
    if (!held || !isLeftoverCollector(*held, listedAt))
        return false;
    bool sent = false;
    for (const qint32 pid : ProcessSessions::members(leader)) {
        const std::optional<HeldProcess> member = hold(pid);
        // Checked once held: a session's id is not reused while a process is in it, so
        // a member still in it is one of the collector's. A member under another uid (a
        // set-uid program it ran) is not ours to signal.
        if (member && ProcessSessions::sessionOf(pid) == leader && ownedByUs(pid))
            sent = member->terminate() || sent;
    }
    return sent;
}

} // namespace

bool terminateLeftoverCollector(qint32 pid, quint64 listedAt)
{
    const std::optional<HeldProcess> held = hold(pid);
    return held && isLeftoverCollector(*held, listedAt) && held->terminate();
}

bool terminateLeftoverSession(qint32 pid, quint64 listedAt)
{
    const std::optional<qint32> session = ProcessSessions::sessionOf(pid);
    if (session && terminateSession(*session, listedAt))
        return true;
    return terminateLeftoverCollector(pid, listedAt);
}

bool terminateHiddenLeftovers(quint64 listedAt)
{
    bool sent = false;
    for (const qint32 pid : ProcessSessions::all()) {
        // Leaders only, and of those only left-over collectors are looked into further.
        if (ProcessSessions::sessionOf(pid) != pid)
            continue;
        const std::optional<HeldProcess> held = hold(pid);
        if (held && isLeftoverCollector(*held, listedAt) && CollectorSession::hasHiddenMembers(pid))
            sent = terminateSession(pid, listedAt) || sent;
    }
    return sent;
}

} // namespace Housekeeping
