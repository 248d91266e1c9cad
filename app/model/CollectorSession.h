#pragma once

#include <QtGlobal>

// The collector's processes are those of the session it leads: the helper starts it with
// setsid(), so its session id is its pid, and every process it forks, execs or lets be
// adopted stays in that session unless it leaves by a setsid() of its own. The session of
// every process can be read, also of one whose descriptors cannot.
namespace CollectorSession {

enum class Server {
    // A process of the session holds the server's end of the connection, or it is hidden
    // in a process of the session whose descriptors cannot be read (see serverOf()).
    Collector,
    // Another process, another user, or no such connection.
    Other,
    // The connection waits in the listener's queue: no process holds it yet.
    NotAccepted,
};

// Who holds the server's end of the connection from 127.0.0.1:clientPort to the port, as
// the socket table and /proc tell it (session 0: no collector runs):
// - a socket made under another uid is never the collector's;
// - one that a process of the session holds is;
// - one held by no process whose descriptors can be read, while the session has processes
//   whose descriptors cannot (non-dumpable, as a process guarding keys makes itself), is
//   taken for the collector's: the kernel tells neither which of those holds it nor of
//   what an unreadable process of the same user outside the session holds, so such a
//   process, sharing the port by SO_REUSEPORT with a non-dumpable collector, would pass;
// - anything else is not.
Server serverOf(qint32 session, quint16 port, quint16 clientPort);

// Whether a socket of this user listens on the port that no process with readable
// descriptors holds: a listener that lsof cannot name either.
bool hiddenListener(quint16 port);

// Whether the session has a process whose descriptors cannot be read.
bool hasHiddenMembers(qint32 session);

} // namespace CollectorSession
