#pragma once

#include <QtGlobal>

#include <optional>

// The kernel's table of TCP sockets in this network namespace, asked over netlink
// (sock_diag): it says which socket listens where, not who holds it.
namespace SocketTable {

// The listening socket (its inode number) that a connection to 127.0.0.1 on port reaches
// now, as the kernel picks it for a connection over the loopback device: bound to that
// address before one bound to every address, IPv4 before an IPv6 socket that takes IPv4
// too. 0 when none does; nothing when the table could not be asked. Among sockets that
// share the port through SO_REUSEPORT the kernel picks one per connection, and this is
// one of them.
std::optional<quint64> loopbackListener(quint16 port);

} // namespace SocketTable
