/*
 * Reads /proc to list running processes, find the session a process belongs to, list the processes
 * of one session, and collect the socket inodes one process holds open. forEachProcess walks the
 * numeric entries of /proc and hands each visitor the directory's descriptor with the entry's
 * name, so sessionIn can openat relative to /proc without building a full path. members reads
 * every process's stat file once through that walk. A process that exits during a walk simply
 * fails to open or read and is left out, never reported as an error.
 */
#include "system/ProcessSessions.h"

#include "system/UniqueFd.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ProcessSessions {
namespace {

struct CloseDir
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// Accepts only text that is a number from its first to its last character: "self", "12a" or an
// empty name give nothing, which is how forEachProcess skips /proc entries that are not processes.
template<typename Number>
std::optional<Number> number(std::string_view text)
{
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The session field of /proc/<pid>/stat: the 4th after the command name, which may itself
// hold spaces and parentheses, so reading starts after the last ')'.
std::optional<qint32> sessionIn(int procFd, const std::string &pid)
{
    const UniqueFd stat(::openat(procFd, (pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat)
        return std::nullopt;
    // Only the bytes of this one read are parsed; a stat line cut short before the session field
    // yields nothing rather than a wrong number.
    char buffer[1024];
    const ssize_t length = ::read(stat.get(), buffer, sizeof buffer);
    if (length <= 0)
        return std::nullopt;
    std::string_view rest(buffer, size_t(length));
    const size_t nameEnd = rest.rfind(')');
    if (nameEnd == std::string_view::npos)
        return std::nullopt;
    // ") S ppid pgrp session ..."
    rest.remove_prefix(nameEnd + 1);
    // Each pass drops up to and including the next space: from " S 1 5 7 0" the passes leave "S 1
    // 5 7 0", "1 5 7 0", "5 7 0", then "7 0", and the field read is 7.
    for (int field = 0; field < 4; ++field) {
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(space + 1);
    }
    return number<qint32>(rest.substr(0, rest.find(' ')));
}

template<typename Visit>
void forEachProcess(Visit visit)
{
    const Dir proc(::opendir("/proc"));
    if (!proc)
        return;
    while (const dirent *entry = ::readdir(proc.get())) {
        if (const std::optional<qint32> pid = number<qint32>(entry->d_name))
            visit(::dirfd(proc.get()), *pid, std::string(entry->d_name));
    }
}

} // namespace

QList<qint32> all()
{
    QList<qint32> pids;
    forEachProcess([&pids](int, qint32 pid, const std::string &) { pids.append(pid); });
    return pids;
}

std::optional<qint32> sessionOf(qint32 pid)
{
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A pid of zero or below is refused after /proc is opened, so it also gives nothing.
    if (!proc || pid <= 0)
        return std::nullopt;
    return sessionIn(proc.get(), std::to_string(pid));
}

QList<qint32> members(qint32 session)
{
    QList<qint32> pids;
    // A session id of zero or below returns an empty list without walking /proc.
    if (session <= 0)
        return pids;
    forEachProcess([&](int procFd, qint32 pid, const std::string &name) {
        if (sessionIn(procFd, name) == session)
            pids.append(pid);
    });
    return pids;
}

std::optional<QSet<quint64>> socketsOf(qint32 pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    const Dir fds(::opendir(path.c_str()));
    if (!fds)
        return std::nullopt;
    QSet<quint64> sockets;
    static constexpr std::string_view prefix = "socket:[";
    while (const dirent *entry = ::readdir(fds.get())) {
        // Skips "." and "..", the only entries here that are not descriptors.
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t length
            = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target);
        // The folder of a non-dumpable process may be listed by its owner; its links are
        // still closed.
        if (length < 0 && (errno == EACCES || errno == EPERM))
            return std::nullopt;
        // Any other failure, such as a descriptor closed since the listing, skips just that entry.
        if (length <= 0)
            continue;
        const std::string_view link(target, size_t(length));
        // A link like "socket:[12345]" gives 12345; pipes, files and anything cut short by the
        // 64-byte buffer fail these tests and are skipped.
        if (!link.starts_with(prefix) || !link.ends_with(']'))
            continue;
        if (const std::optional<quint64> inode
            = number<quint64>(link.substr(prefix.size(), link.size() - prefix.size() - 1)))
            sockets.insert(*inode);
    }
    return sockets;
}

} // namespace ProcessSessions
