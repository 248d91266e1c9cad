/*
 * Reads Linux /proc to report what this test process and others hold: descriptors, threads,
 * children and their states, session members and processes found by an environment entry. Each
 * call lists and reads /proc afresh, so results are snapshots; a process or thread ending between
 * the listing and the read is skipped rather than failing. Several functions parse
 * /proc/<pid>/stat the same way, cutting after the last ')' so that a command name holding spaces
 * or parentheses cannot shift the fields.
 */
#include "ProcessCensus.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace ProcessCensus {
namespace {

int entriesIn(const QString &folder)
{
    // System is included so that entries such as broken symlinks, which AllEntries alone leaves
    // out, are counted too.
    return int(
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

} // namespace

Descriptors openDescriptors()
{
    Descriptors open;
    const QFileInfoList entries
        = QDir(u"/proc/self/fd"_s)
              .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo &entry : entries) {
        // Each descriptor is a link to its target; sockets read as socket:[inode], and anything
        // else, pipes and files included, counts as other.
        if (entry.symLinkTarget().contains(u"socket:["_s))
            ++open.sockets;
        else
            ++open.others;
    }
    return open;
}

int threads()
{
    return entriesIn(u"/proc/self/task"_s);
}

QStringList threadNames()
{
    QStringList names;
    const QStringList tasks
        = QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(u"/proc/self/task/%1/comm"_s.arg(task));
        // A thread may end between the listing and the read.
        if (comm.open(QIODevice::ReadOnly))
            names.append(QString::fromUtf8(comm.readAll().trimmed()));
    }
    return names;
}

QList<Child> children()
{
    QList<Child> found;
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(u"/proc/%1/stat"_s.arg(entry));
        // Non-numeric names are skipped, as are processes gone before their stat opens.
        if (!entry.front().isDigit() || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name in parentheses may hold spaces; the state and the parent follow it.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // For "1234 (a b) S 42 ..." the slice starts at "S 42", so fields[0] is the state and
        // fields[1] the parent id; a child is kept with the first letter of its state, so 'Z'
        // marks a zombie.
        if (fields.size() > 1 && !fields.at(0).isEmpty()
            && fields.at(1).toLongLong() == QCoreApplication::applicationPid())
            found.append({entry.toLongLong(), fields.at(0).at(0)});
    }
    return found;
}

int zombieChildren()
{
    const QList<Child> all = children();
    return int(
        std::count_if(all.begin(), all.end(), [](const Child &c) { return c.state == 'Z'; }));
}

bool isRunningChild(qint64 pid)
{
    const QList<Child> all = children();
    // A pid that is no longer a child of this process, or is a zombie not yet reaped, gives false.
    return std::any_of(all.begin(), all.end(),
                       [pid](const Child &c) { return c.pid == pid && c.state != 'Z'; });
}

bool isAlive(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state letter follows the command, which may itself hold spaces and parentheses.
    const qsizetype afterCommand = line.lastIndexOf(')');
    // afterCommand > 0 rejects a line with no ')'; any state but Z, stopped included, counts as
    // alive.
    return afterCommand > 0 && line.mid(afterCommand + 2, 1) != "Z";
}

bool isInSystemCall(qint64 pid, qint64 tid, long number)
{
    // A missing thread or unreadable file gives false; number is compared as decimal text against
    // the first field, so "running" never matches.
    QFile syscall(u"/proc/%1/task/%2/syscall"_s.arg(pid).arg(tid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    // "running" while it runs; the number first while it waits in a call.
    return syscall.readAll().split(' ').value(0) == QByteArray::number(qint64(number));
}

QList<qint64> threadsOf(qint64 pid)
{
    QList<qint64> found;
    // Only digit-led names are thread ids.
    const QStringList tids = QDir(u"/proc/%1/task"_s.arg(pid)).entryList({u"[0-9]*"_s}, QDir::Dirs);
    for (const QString &tid : tids)
        found.append(tid.toLongLong());
    return found;
}

QList<qint64> sessionOf(qint64 pid)
{
    QList<qint64> members;
    for (const QString &name : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 candidate = name.toLongLong(&numeric);
        QFile stat(u"/proc/%1/stat"_s.arg(name));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // Fields 3 onwards follow the command; the session is the 4th of them.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // pid is taken as a session id, so the result lists the processes in the session it leads,
        // itself included when it is the leader.
        if (fields.value(3).toLongLong() == pid)
            members.append(candidate);
    }
    return members;
}

QList<qint64> withEnvironmentEntry(const QByteArray &entry, const QString &executable)
{
    QList<qint64> found;
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    const QStringList pids = QDir(u"/proc"_s).entryList({u"[0-9]*"_s}, QDir::Dirs);
    for (const QString &pid : pids) {
        // With an empty executable every process is checked; otherwise its exe link must equal the
        // canonical path, and a process whose link cannot be read never matches.
        if (!executable.isEmpty()
            && QFileInfo(u"/proc/"_s + pid + u"/exe"_s).symLinkTarget() != wanted)
            continue;
        QFile environ(u"/proc/"_s + pid + u"/environ"_s);
        // The environment is NUL-separated; entry must equal one whole NAME=value pair, and
        // environments that cannot be opened are skipped.
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(entry))
            found.append(pid.toLongLong());
    }
    return found;
}

qint64 collectorFor(const QString &root)
{
    // 0 when no process carries the root; with several, the first one listed is returned.
    const QList<qint64> found = withEnvironmentEntry("VANTLE_ROOT=" + QFile::encodeName(root));
    return found.isEmpty() ? 0 : found.first();
}

} // namespace ProcessCensus
