#pragma once

#include <QString>
#include <QStringView>

// "Open at Login" as the desktop knows it: an entry in the user's XDG autostart folder
// that starts this program the way its menu entry does.
namespace Autostart {

// The desktop id the entry is named after (<id>.desktop), the same as the menu entry's.
inline constexpr QStringView desktopId = u"vantle-helper";

// $XDG_CONFIG_HOME/autostart/vantle-helper.desktop
QString entryPath();

// Whether the desktop will start the program at login: the entry is there and not
// hidden (a Hidden=true entry is how the autostart rules say "deleted").
bool isEnabled();

// Writes an entry that starts program, or removes the entry. False when the folder or
// the file could not be written or removed.
bool setEnabled(bool enabled, const QString &program);

// The entry's text for program.
QString entryText(const QString &program);

// program as one argument of an Exec key: quoted and escaped where the Desktop Entry
// rules ask for it, then escaped as a string value.
QString execValue(const QString &program);

} // namespace Autostart
