#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What /proc shows of this process: its open descriptors, its threads and its children.
namespace ProcessCensus {

struct Descriptors
{
    int sockets = 0;
    int others = 0;
};
Descriptors openDescriptors();
int threads();
// The names the threads gave themselves (/proc/self/task/TID/comm), one per thread.
QStringList threadNames();

struct Child
{
    qint64 pid = 0;
    // The state letter of /proc/PID/stat: 'Z' for a zombie, not yet reaped.
    char state = '?';
};

// The processes whose parent is this one, zombies included.
QList<Child> children();
int zombieChildren();
// A child of this process that has not ended.
bool isRunningChild(qint64 pid);
// Any process that has not ended: it exists and is not a zombie.
bool isAlive(qint64 pid);
// Whether the thread tid of process pid (the main thread when tid is pid) is inside the
// system call of that number (SYS_fsync, SYS_futex, ...), as /proc/PID/task/TID/syscall
// shows it.
bool isInSystemCall(qint64 pid, qint64 tid, long number);
// The threads of process pid, by their ids.
QList<qint64> threadsOf(qint64 pid);

// The processes of the session that pid leads (/proc/PID/stat's session field), pid among
// them.
QList<qint64> sessionOf(qint64 pid);

// The processes whose environment holds entry ("NAME=value"); only those running
// executable, if one is named.
QList<qint64> withEnvironmentEntry(const QByteArray &entry, const QString &executable = {});
// The collector a helper launched for the data folder root: the process whose environment
// names it as VANTLE_ROOT. 0 when there is none.
qint64 collectorFor(const QString &root);

} // namespace ProcessCensus
