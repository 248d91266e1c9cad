#include "desktop/Activation.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstring>

namespace {

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie
        = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

xcb_window_t rootOf(xcb_connection_t *connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// What Qt does for its own launch's id, done for the id another launch handed over: the
// window manager reads the id and its time to decide whether the window may take the
// focus, and the launcher's busy feedback ends.
void activateOnX11(xcb_connection_t *connection, xcb_window_t window, const QByteArray &startupId)
{
    const xcb_window_t root = rootOf(connection);
    const quint32 time = Activation::startupTime(startupId);

    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                        atom(connection, "_NET_STARTUP_ID"), atom(connection, "UTF8_STRING"), 8,
                        uint32_t(startupId.size()), startupId.constData());
    if (time != 0)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                            atom(connection, "_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1, &time);

    xcb_client_message_event_t activate = {};
    activate.response_type = XCB_CLIENT_MESSAGE;
    activate.format = 32;
    activate.window = window;
    activate.type = atom(connection, "_NET_ACTIVE_WINDOW");
    activate.data.data32[0] = 1; // from an application
    activate.data.data32[1] = time;
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&activate));

    // The message goes out in pieces of 20 bytes, the first of its own type.
    const QByteArray message = Activation::removeMessage(startupId);
    const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
    for (qsizetype at = 0; at < message.size(); at += 20) {
        xcb_client_message_event_t piece = {};
        piece.response_type = XCB_CLIENT_MESSAGE;
        piece.format = 8;
        piece.window = window;
        piece.type = at == 0 ? begin : more;
        std::memcpy(piece.data.data8, message.constData() + at,
                    size_t(qMin<qsizetype>(20, message.size() - at)));
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char *>(&piece));
    }
    xcb_flush(connection);
}

// Holds a startup id until its window is on screen: Qt stamps a window it maps with times
// of its own and asks for it to be activated once mapped, so the id must come after.
class WhenExposed : public QObject
{
public:
    WhenExposed(QWindow *window, xcb_connection_t *connection, const QByteArray &startupId)
        : QObject(window)
        , m_connection(connection)
        , m_startupId(startupId)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = static_cast<QWindow *>(watched);
        if (event->type() == QEvent::Expose && window->isExposed()) {
            window->removeEventFilter(this);
            // After Qt's own handling of this event, which may map and activate.
            QMetaObject::invokeMethod(
                this,
                [this, window] {
                    activateOnX11(m_connection, xcb_window_t(window->winId()), m_startupId);
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    xcb_connection_t *m_connection;
    QByteArray m_startupId;
};

} // namespace

namespace Activation {

QByteArray launchToken()
{
    const QByteArray wayland = qgetenv("XDG_ACTIVATION_TOKEN");
    return wayland.isEmpty() ? qgetenv("DESKTOP_STARTUP_ID") : wayland;
}

quint32 startupTime(const QByteArray &startupId)
{
    const qsizetype at = startupId.lastIndexOf("_TIME");
    if (at < 0)
        return 0;
    bool ok = false;
    const quint32 time = startupId.mid(at + 5).toUInt(&ok);
    return ok ? time : 0;
}

QByteArray removeMessage(const QByteArray &startupId)
{
    // Quoted always, which the rules allow for any value.
    QByteArray value = "\"";
    for (const char c : startupId) {
        if (c == '"' || c == '\\')
            value += '\\';
        value += c;
    }
    return "remove: ID=" + value + "\"" + '\0';
}

void bringToFront(QWidget &window, const QByteArray &token)
{
    if (token.isEmpty()) {
        window.activateWindow();
        return;
    }
    if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        window.activateWindow();
        QWindow *handle = window.windowHandle();
        if (handle && handle->isExposed())
            activateOnX11(x11->connection(), xcb_window_t(window.winId()), token);
        else if (handle)
            new WhenExposed(handle, x11->connection(), token);
        return;
    }
    // Qt's Wayland windows present the token they find here when asked to activate, and
    // take it out of the environment; it must not reach the collectors started later.
    qputenv("XDG_ACTIVATION_TOKEN", token);
    window.activateWindow();
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

} // namespace Activation
