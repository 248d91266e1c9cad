#pragma once

#include <QString>
#include <QStringView>

// "Open at Login" as the desktop knows it: an entry in the user's XDG autostart folder
// that starts this program the way its menu entry does.
namespace Autostart {

// The desktop id the entry is named after (<id>.desktop), the same as the menu entry's.
inline constexpr QStringView desktopId = u"vantle-helper";

// $XDG_CONFIG_HOME/autostart/vantle-helper.desktop, the variable only when absolute
// (else ~/.config).
QString entryPath();

// Whether the desktop will start the program at login: the entry is there, not hidden
// (a Hidden=true entry is how the autostart rules say "deleted"), not switched off
// (X-GNOME-Autostart-enabled=false), and the program its Exec key names is there.
bool isEnabled();

// Writes an entry that starts program, replacing the file whole (a link there is
// replaced, not written through), or removes the entry. False when the folder or the
// file could not be written or removed, and for a program whose path holds a "%",
// which no desktop would find.
bool setEnabled(bool enabled, const QString &program);

// The entry's text for program.
QString entryText(const QString &program);

// program as one argument of an Exec key: quoted and escaped where the Desktop Entry
// rules ask for it, then escaped as a string value.
QString execValue(const QString &program);

} // namespace Autostart
