#include "Housekeeping.h"

#include "UniqueFd.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <csignal>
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

bool terminateOwnProcess(qint32 pid)
{
    // The pidfd holds on to this very process. Should it end and its pid be taken by
    // another process before the signal, the owner read below may be the newcomer's,
    // but the signal then goes to the ended process and is lost: never to the newcomer.
    const UniqueFd process(::pidfd_open(pid, 0));
    if (!process)
        return false;
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const std::optional<uid_t> owner = realUid(status.readAll());
    if (!owner || *owner != ::getuid())
        return false;
    return ::pidfd_send_signal(process.get(), SIGTERM, nullptr, 0) == 0;
}

} // namespace Housekeeping
