#pragma once

#include <QString>

#include <optional>

// The user's base folders, always absolute. The XDG base directory rules say a relative
// value in an XDG variable is invalid and must be ignored; Qt 6.4 takes it as given, which
// would tie the data folder and the single-instance lock to the working directory.
namespace UserFolders {

// $HOME when absolute, else the account's home from the password database, else "/".
QString home();

// $XDG_DATA_HOME when absolute, else <home>/.local/share.
QString dataHome();

// $XDG_CACHE_HOME when absolute, else <home>/.cache.
QString cacheHome();

// $XDG_CONFIG_HOME when absolute, else <home>/.config.
QString configHome();

// $XDG_RUNTIME_DIR when it is a private folder of this user; else <cacheHome>/name, made
// private if need be. Nothing when neither is private: a folder that others can write
// to is no place for a lock that decides which process runs.
std::optional<QString> privateRuntime(const QString &name);

// A directory (not a link to one) owned by this process's user, closed to everyone else.
bool isPrivateFolder(const QString &path);

} // namespace UserFolders
