#include "system/WholeFile.h"

#include "system/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WholeFile {
namespace {

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

// Temporary names are the target's, hidden, with a suffix of 13 base-36 digits: an
// editor's ".weather.json.swp" never looks like one.
constexpr qsizetype suffixDigits = 13;

QByteArray temporaryPrefix(const QByteArray &target)
{
    return '.' + target + '.';
}

bool isTemporaryName(const QByteArray &name, const QByteArray &target)
{
    const QByteArray prefix = temporaryPrefix(target);
    // Names of earlier versions had no padding; a random 64-bit number has fewer than
    // eight base-36 digits once in a few hundred million.
    if (!name.startsWith(prefix) || name.size() < prefix.size() + 8)
        return false;
    return std::all_of(name.cbegin() + prefix.size(), name.cend(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

QByteArray randomName(const QByteArray &target)
{
    return temporaryPrefix(target)
        + QByteArray::number(QRandomGenerator::global()->generate64(), 36)
              .rightJustified(suffixDigits, '0');
}

// While a save holds its file, the lock tells other processes that it is not left over;
// the kernel lets go of it when the process ends, however it ends.
bool lockForSave(int fd)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// A new file in folder for the content of target. Where the file system allows it, the
// file has no name while it is written and flushed, so a process killed meanwhile
// leaves nothing behind; the name comes just before the rename (see giveName). named
// tells whether it has a name already. It starts out private when it is to take the
// permissions of a file already there.
struct Temporary
{
    UniqueFd file;
    QByteArray name;
    bool named = false;
};

Temporary createTemporary(int folder, const QByteArray &target, bool startPrivate)
{
    const mode_t mode = startPrivate ? 0600 : 0666;
    UniqueFd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (unnamed && lockForSave(unnamed.get()))
        return {std::move(unnamed), {}, false};

    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray name = randomName(target);
        UniqueFd file(::openat(folder, name.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file) {
            if (!lockForSave(file.get())) {
                ::unlinkat(folder, name.constData(), 0);
                break;
            }
            return {std::move(file), name, true};
        }
        if (errno != EEXIST)
            break;
    }
    return {};
}

// Links the unnamed file of temporary into folder under a fresh temporary name.
bool giveName(int folder, const QByteArray &target, Temporary &temporary)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(temporary.file.get());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray name = randomName(target);
        // AT_EMPTY_PATH needs a capability; the link in /proc does the same for anyone.
        if (::linkat(temporary.file.get(), "", folder, name.constData(), AT_EMPTY_PATH) == 0
            || ::linkat(AT_FDCWD, self.constData(), folder, name.constData(), AT_SYMLINK_FOLLOW)
                == 0) {
            temporary.name = name;
            temporary.named = true;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

std::optional<QByteArray> read(const QString &path, qsizetype maxSize)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const UniqueFd file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status = {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;

    // One byte more than allowed tells a file that is too long from one that fits.
    QByteArray bytes(maxSize + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got
            = ::read(file.get(), bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += got;
    }
    if (filled > maxSize)
        return std::nullopt;
    bytes.truncate(filled);
    return bytes;
}

bool replace(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    // Both names are taken relative to the one folder, so the rename cannot land in
    // another folder should the path be changed meanwhile.
    const UniqueFd folder(::open(QFile::encodeName(info.absolutePath()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return false;
    const QByteArray target = QFile::encodeName(info.fileName());
    struct stat existing = {};
    const bool keepMode
        = ::fstatat(folder.get(), target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(existing.st_mode);

    Temporary temporary = createTemporary(folder.get(), target, keepMode);
    UniqueFd &file = temporary.file;
    if (!file)
        return false;
    auto removeTemporary = qScopeGuard([&] {
        if (temporary.named)
            ::unlinkat(folder.get(), temporary.name.constData(), 0);
    });

    // Every step is checked: a write that fails (a full disk) must never be renamed into
    // place, and the data reaches the disk before the rename makes it the file.
    if (keepMode && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        return false;
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0)
        return false;
    if (!temporary.named && !giveName(folder.get(), target, temporary))
        return false;
    // The rename replaces whatever entry stands at target, a symbolic link included,
    // and never follows it. The file stays open, and locked, until it is in place.
    if (::renameat(folder.get(), temporary.name.constData(), folder.get(), target.constData()) != 0)
        return false;
    removeTemporary.dismiss();
    // The new entry survives a crash only once the folder is on the disk too. The file
    // is in place whatever this reports, so its failure changes nothing.
    ::fsync(folder.get());
    return true;
}

void removeLeftovers(const QString &path)
{
    const QFileInfo info(path);
    const QString folderPath = info.absolutePath();
    const UniqueFd folder(
        ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return;
    const QByteArray target = QFile::encodeName(info.fileName());
    const QStringList names = QDir(folderPath)
                                  .entryList({QFile::decodeName(temporaryPrefix(target)) + u'*'},
                                             QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const QByteArray encoded = QFile::encodeName(name);
        if (!isTemporaryName(encoded, target))
            continue;
        const UniqueFd file(::openat(folder.get(), encoded.constData(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened = {};
        struct stat named = {};
        // A save under way holds its lock; one that was killed left its file unlocked.
        if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
            || !lockForSave(file.get()))
            continue;
        // Still the same file under that name: a save may have renamed it into place
        // just before the lock was taken.
        if (::fstatat(folder.get(), encoded.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlinkat(folder.get(), encoded.constData(), 0);
    }
}

} // namespace WholeFile
