#pragma once

#include <QtGlobal>

// Which sockets a process and the processes it started hold open, as /proc shows them.
namespace ProcessTree {

// Whether root or one of its descendants holds the socket with this inode number (as the
// socket table gives it). Reading another user's processes takes privileges: a socket of
// theirs is not found.
bool holds(qint32 root, quint64 socket);

} // namespace ProcessTree
