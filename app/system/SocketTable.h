#pragma once

#include <QList>
#include <QtGlobal>

#include <optional>
#include <sys/types.h>

// The kernel's table of TCP sockets in this network namespace, asked over netlink
// (sock_diag): it says which socket is where and under which uid it was made, not who
// holds it.
namespace SocketTable {

struct Socket
{
    // 0 while no process holds it: a connection still waiting to be accepted, or one
    // whose holder has closed it.
    quint64 inode = 0;
    uid_t uid = 0;
};

// The server's end of a connection from 127.0.0.1:clientPort to 127.0.0.1:serverPort, by
// its exact address pair: over IPv4, or over IPv6 with IPv4-mapped addresses for a server
// that listens on an IPv6 socket. Among servers that share the port (SO_REUSEPORT) this is
// the socket of the one that took the connection. An empty optional inside when there is
// no such connection; nothing when the table could not be asked.
std::optional<std::optional<Socket>> serverEnd(quint16 serverPort, quint16 clientPort);

// Every socket that listens on port, on any address of either family.
std::optional<QList<Socket>> listeners(quint16 port);

} // namespace SocketTable
