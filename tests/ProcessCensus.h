#pragma once

#include <QList>

// What /proc shows of this process: its open descriptors, its threads and its children.
namespace ProcessCensus {

struct Descriptors
{
    int sockets = 0;
    int others = 0;
};
Descriptors openDescriptors();
int threads();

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

} // namespace ProcessCensus
