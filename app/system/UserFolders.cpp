#include "system/UserFolders.h"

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
    if (value.isEmpty() || !QDir::isAbsolutePath(value))
        return std::nullopt;
    return QDir::cleanPath(value);
}

} // namespace

QString home()
{
    return absoluteFromEnvironment("HOME").value_or(accountHome());
}

QString accountHome()
{
    if (const passwd *account = ::getpwuid(::geteuid());
        account && account->pw_dir && account->pw_dir[0] == '/')
        return QDir::cleanPath(QFile::decodeName(account->pw_dir));
    return u"/"_s;
}

QString dataHome()
{
    return absoluteFromEnvironment("XDG_DATA_HOME").value_or(home() + u"/.local/share"_s);
}

QString configHome()
{
    return absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(home() + u"/.config"_s);
}

QString stateHome()
{
    return absoluteFromEnvironment("XDG_STATE_HOME").value_or(home() + u"/.local/state"_s);
}

bool isPrivateFolder(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

std::optional<QString> meetingFolder(const QString &name, QString *problem)
{
    // Where logind puts the user's runtime folder, which XDG_RUNTIME_DIR names in a session
    // but not after su - or in cron; the variable itself may name anything.
    const QString runtime = u"/run/user/%1"_s.arg(::geteuid());
    if (isPrivateFolder(runtime))
        return runtime;

    const QString cache = accountHome() + u"/.cache"_s;
    const QString folder = QDir(cache).filePath(name);
    const QByteArray encoded = QFile::encodeName(folder);
    QDir().mkpath(cache);
    ::mkdir(encoded.constData(), 0700);
    // Ours but opened up (a umask, a copy): close it. Someone else's is left alone.
    struct stat status = {};
    if (::lstat(encoded.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid())
        ::chmod(encoded.constData(), 0700);
    if (isPrivateFolder(folder))
        return folder;
    if (problem)
        *problem
            = u"neither %1 nor %2 is a folder of this user closed to others"_s.arg(runtime, folder);
    return std::nullopt;
}

} // namespace UserFolders
