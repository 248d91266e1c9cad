/*
 * Judges from the socket table and each process's socket descriptors whether the collector's
 * session holds a socket. serverOf() asks the session leader first, then the other members, and
 * scans every process only when some member's descriptors cannot be read. hiddenListener() and
 * hasHiddenMembers() use the same split between readable and unreadable descriptors, for a port's
 * listeners and for a session's members.
 */
#include "model/CollectorSession.h"

#include "system/ProcessSessions.h"
#include "system/SocketTable.h"

#include <algorithm>
#include <unistd.h>

namespace CollectorSession {
namespace {

enum class Holding { Holds, DoesNot, Unreadable };

// Keeps "cannot tell" apart from "does not hold", so a caller can treat an unreadable process as
// one that may hide the socket.
Holding holding(qint32 pid, quint64 inode)
{
    const std::optional<QSet<quint64>> sockets = ProcessSessions::socketsOf(pid);
    if (!sockets)
        return Holding::Unreadable;
    return sockets->contains(inode) ? Holding::Holds : Holding::DoesNot;
}

// Whether a process outside the session with readable descriptors holds one of inodes.
bool heldOutside(const QList<qint32> &session, const QSet<quint64> &inodes)
{
    for (const qint32 pid : ProcessSessions::all()) {
        if (session.contains(pid))
            continue;
        const std::optional<QSet<quint64>> sockets = ProcessSessions::socketsOf(pid);
        if (sockets && sockets->intersects(inodes))
            return true;
    }
    return false;
}

} // namespace

Server serverOf(qint32 session, quint16 port, quint16 clientPort)
{
    const auto end = SocketTable::serverEnd(port, clientPort);
    // No readable table, no such connection, or a socket made under another uid: never the
    // collector's.
    if (!end || !*end || (*end)->uid != ::getuid())
        return Server::Other;
    const quint64 inode = (*end)->inode;
    // Inode 0 means no process holds the server's end yet: the connection still waits in the
    // listener's queue.
    if (inode == 0)
        return Server::NotAccepted;
    if (session <= 0)
        return Server::Other;
    // Mostly the collector itself holds it, and /proc need not be read whole.
    const Holding leader = holding(session, inode);
    if (leader == Holding::Holds)
        return Server::Collector;
    // Records whether any member, the leader included, hides its descriptors.
    bool hidden = leader == Holding::Unreadable;
    const QList<qint32> members = ProcessSessions::members(session);
    for (const qint32 pid : members) {
        if (pid == session)
            continue;
        const Holding member = holding(pid, inode);
        if (member == Holding::Holds)
            return Server::Collector;
        hidden = hidden || member == Holding::Unreadable;
    }
    // With every member readable and none holding it, it is another's; with some unreadable, it is
    // the collector's only while no readable outsider holds it.
    if (!hidden || heldOutside(members, {inode}))
        return Server::Other;
    return Server::Collector;
}

bool hiddenListener(quint16 port)
{
    const std::optional<QList<SocketTable::Socket>> listeners = SocketTable::listeners(port);
    if (!listeners)
        return false;
    QSet<quint64> ours;
    for (const SocketTable::Socket &listener : *listeners) {
        if (listener.uid == ::getuid() && listener.inode != 0)
            ours.insert(listener.inode);
    }
    // Removes each readable process's sockets from ours and stops once none remain; two listeners
    // with one of them held leave one, so the result is true.
    for (const qint32 pid : ProcessSessions::all()) {
        if (ours.isEmpty())
            return false;
        if (const std::optional<QSet<quint64>> sockets = ProcessSessions::socketsOf(pid))
            ours -= *sockets;
    }
    return !ours.isEmpty();
}

bool hasHiddenMembers(qint32 session)
{
    const QList<qint32> members = ProcessSessions::members(session);
    return std::any_of(members.begin(), members.end(), [](qint32 pid) {
        return !ProcessSessions::socketsOf(pid);
    });
}

} // namespace CollectorSession
