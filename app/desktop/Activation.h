#pragma once

#include <QByteArray>

class QWidget;

// The token a desktop gives a program it launches, so that the program's window may take
// the focus from whatever the user was doing: XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID (X11 startup notification) on X11. A second launch hands its token
// to the running helper, whose window is the one to come forward.
namespace Activation {

// This launch's token. Read it before the application object exists: Qt takes
// DESKTOP_STARTUP_ID out of the environment when it connects to the X server.
QByteArray launchToken();

// Brings a shown window to the front with token (which may be empty), and ends the
// launch's startup notification.
void bringToFront(QWidget &window, const QByteArray &token);

// The X server time of the user's action that launched an X11 startup id
// ("..._TIME<time>"), 0 (the current time) where the id names none.
quint32 startupTime(const QByteArray &startupId);

// The startup notification message that ends the launch of startupId, as X11 startup
// notification spells it (quoted where the value needs it), with its terminating zero.
QByteArray removeMessage(const QByteArray &startupId);

} // namespace Activation
