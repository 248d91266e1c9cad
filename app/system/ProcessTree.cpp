#include "system/ProcessTree.h"

#include "system/UniqueFd.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ProcessTree {
namespace {

struct CloseDir
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

std::optional<qint32> number(std::string_view text)
{
    qint32 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Whether process pid holds the socket: one of its descriptors links to "socket:[inode]".
bool holdsItself(qint32 pid, const QByteArray &socketLink)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/fd";
    const Dir fds(::opendir(path.constData()));
    if (!fds)
        return false;
    while (const dirent *entry = ::readdir(fds.get())) {
        char target[64];
        const ssize_t length
            = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target);
        if (length > 0 && QByteArrayView(target, length) == socketLink)
            return true;
    }
    return false;
}

// The parent of process pid: the field after the command name of /proc/<pid>/stat, which
// may itself hold spaces and parentheses, so reading starts after the last ')'.
std::optional<qint32> parentOf(int procFd, std::string_view pid)
{
    const UniqueFd stat(
        ::openat(procFd, (std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat)
        return std::nullopt;
    char buffer[1024];
    const ssize_t length = ::read(stat.get(), buffer, sizeof buffer);
    if (length <= 0)
        return std::nullopt;
    const std::string_view text(buffer, size_t(length));
    const size_t nameEnd = text.rfind(')');
    // ") S 1234 ..."
    if (nameEnd == std::string_view::npos || nameEnd + 5 > text.size())
        return std::nullopt;
    const std::string_view rest = text.substr(nameEnd + 4);
    return number(rest.substr(0, rest.find(' ')));
}

// Every process's children, from one pass over /proc.
QHash<qint32, QList<qint32>> childrenOfAll()
{
    QHash<qint32, QList<qint32>> children;
    const Dir proc(::opendir("/proc"));
    if (!proc)
        return children;
    while (const dirent *entry = ::readdir(proc.get())) {
        const std::optional<qint32> pid = number(entry->d_name);
        if (!pid)
            continue;
        if (const std::optional<qint32> parent = parentOf(::dirfd(proc.get()), entry->d_name))
            children[*parent].append(*pid);
    }
    return children;
}

} // namespace

bool holds(qint32 root, quint64 socket)
{
    if (root <= 0)
        return false;
    const QByteArray link = "socket:[" + QByteArray::number(socket) + ']';
    // Mostly the collector itself holds its socket, and /proc need not be read whole.
    if (holdsItself(root, link))
        return true;
    const QHash<qint32, QList<qint32>> children = childrenOfAll();
    QList<qint32> pending = children.value(root);
    // Read at different moments, the parents may hold a cycle made by a reused pid.
    QSet<qint32> seen{root};
    while (!pending.isEmpty()) {
        const qint32 pid = pending.takeLast();
        if (seen.contains(pid))
            continue;
        seen.insert(pid);
        if (holdsItself(pid, link))
            return true;
        pending += children.value(pid);
    }
    return false;
}

} // namespace ProcessTree
