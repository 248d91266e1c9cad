#pragma once

#include <QList>
#include <QSet>
#include <QtGlobal>

#include <optional>

// Processes by session, and the sockets they hold, as /proc shows them. A process's
// session (/proc/<pid>/stat) can be read for every process; its descriptors only for one
// that the reader may trace: not for another user's without privileges, nor for a
// non-dumpable one (PR_SET_DUMPABLE 0, or after gaining privileges) even by its own user.
namespace ProcessSessions {

// Every process now running, as /proc lists them.
QList<qint32> all();

// The session process pid belongs to; nothing when it has gone.
std::optional<qint32> sessionOf(qint32 pid);

// The processes of the session whose id is session (its leader's pid, the leader itself
// among them while it runs).
QList<qint32> members(qint32 session);

// The inodes of the sockets that process pid holds open; nothing when its descriptors
// cannot be read (or it has gone).
std::optional<QSet<quint64>> socketsOf(qint32 pid);

} // namespace ProcessSessions
