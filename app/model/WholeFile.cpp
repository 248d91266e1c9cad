#include "model/WholeFile.h"

#include "model/UniqueFd.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <cerrno>
#include <fcntl.h>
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

struct Temporary
{
    UniqueFd file;
    QByteArray name;
};

// A new, empty file in folder under an unused hidden name beside target. It starts out
// private when it is to take the permissions of a file already there.
Temporary createTemporary(int folder, const QByteArray &target, bool startPrivate)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray name
            = '.' + target + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        UniqueFd file(::openat(folder, name.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               startPrivate ? 0600 : 0666));
        if (file)
            return {std::move(file), name};
        if (errno != EEXIST)
            break;
    }
    return {};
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
    auto removeTemporary
        = qScopeGuard([&] { ::unlinkat(folder.get(), temporary.name.constData(), 0); });

    // Every step is checked: a write that fails (a full disk) must never be renamed into
    // place, and the data reaches the disk before the rename makes it the file.
    if (keepMode && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        return false;
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0 || !file.close())
        return false;
    // The rename replaces whatever entry stands at target, a symbolic link included,
    // and never follows it.
    if (::renameat(folder.get(), temporary.name.constData(), folder.get(), target.constData()) != 0)
        return false;
    removeTemporary.dismiss();
    // The new entry survives a crash only once the folder is on the disk too. The file
    // is in place whatever this reports, so its failure changes nothing.
    ::fsync(folder.get());
    return true;
}

} // namespace WholeFile
