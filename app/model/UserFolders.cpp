/*
 * Resolves the user's base folders, taking an environment variable only when it is non-empty and
 * absolute, else falling back to the password database's home or "/". The data, cache and config
 * folders fall back beneath home(). privateRuntime prefers the runtime variable when
 * isPrivateFolder accepts it, else makes name under the cache folder, tightens it to 0700 and
 * checks it again.
 */
#include "model/UserFolders.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace UserFolders {

namespace {

std::optional<QString> absoluteFromEnvironment(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    // An empty or relative value such as "tmp/x" gives nothing, so the caller's fallback is used;
    // cleanPath turns "/home/a/../b/" into "/home/b".
    if (value.isEmpty() || !QDir::isAbsolutePath(value))
        return std::nullopt;
    return QDir::cleanPath(value);
}

} // namespace

QString home()
{
    if (std::optional<QString> fromEnvironment = absoluteFromEnvironment("HOME"))
        return *fromEnvironment;
    if (const passwd *account = ::getpwuid(::geteuid());
        account && account->pw_dir && account->pw_dir[0] == '/')
        return QDir::cleanPath(QFile::decodeName(account->pw_dir));
    return u"/"_s;
}

QString dataHome()
{
    return absoluteFromEnvironment("XDG_DATA_HOME").value_or(home() + u"/.local/share"_s);
}

QString cacheHome()
{
    return absoluteFromEnvironment("XDG_CACHE_HOME").value_or(home() + u"/.cache"_s);
}

QString configHome()
{
    return absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(home() + u"/.config"_s);
}

bool isPrivateFolder(const QString &path)
{
    struct stat status = {};
    // lstat does not follow links, so a link to a directory fails S_ISDIR; the 077 mask lets mode
    // 0700 pass and 0750 fail.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

std::optional<QString> privateRuntime(const QString &name)
{
    if (std::optional<QString> runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR");
        runtime && isPrivateFolder(*runtime))
        return runtime;

    const QString folder = QDir(cacheHome()).filePath(name);
    const QByteArray encoded = QFile::encodeName(folder);
    // The mkdir result is ignored: an existing folder fails with EEXIST, and the checks below
    // decide either way.
    QDir().mkpath(cacheHome());
    ::mkdir(encoded.constData(), 0700);
    // Ours but opened up (a umask, a copy): close it. Someone else's is left alone.
    struct stat status = {};
    if (::lstat(encoded.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid())
        ::chmod(encoded.constData(), 0700);
    if (!isPrivateFolder(folder))
        return std::nullopt;
    return folder;
}

} // namespace UserFolders
