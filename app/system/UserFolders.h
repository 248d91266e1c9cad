#pragma once

#include <QString>

#include <optional>

// The user's base folders, always absolute. The XDG base directory rules say a relative
// value in an XDG variable is invalid and must be ignored; Qt 6.4 takes it as given, which
// would tie the data folder and the single-instance lock to the working directory.
namespace UserFolders {

// $HOME when absolute, else accountHome().
QString home();

// The home the account database gives this process's user, whatever $HOME says; "/"
// when it names none.
QString accountHome();

// $XDG_DATA_HOME when absolute, else <home>/.local/share.
QString dataHome();

// $XDG_CONFIG_HOME when absolute, else <home>/.config.
QString configHome();

// $XDG_STATE_HOME when absolute, else <home>/.local/state.
QString stateHome();

// The folder where every process of this user on this machine meets the others, whatever
// its environment (a desktop session, su -, ssh, cron): the user's runtime folder
// /run/user/<uid> when it is private, else <accountHome>/.cache/name, made private if
// need be. Nothing when neither is private, and in problem why: a folder that others can
// write to is no place for a lock that decides which process runs.
std::optional<QString> meetingFolder(const QString &name, QString *problem = nullptr);

// A directory (not a link to one) owned by this process's user, closed to everyone else.
bool isPrivateFolder(const QString &path);

} // namespace UserFolders
