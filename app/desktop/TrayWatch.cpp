#include "desktop/TrayWatch.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString watcherService = u"org.kde.StatusNotifierWatcher"_s;
const QString watcherPath = u"/StatusNotifierWatcher"_s;

// Whether an X11 tray (the XEmbed system tray protocol) runs on the program's screen.
bool hasX11Tray()
{
    // The offscreen platform offers the interface too, without a connection.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    char *host = nullptr;
    int display = 0;
    int screen = 0;
    if (!xcb_parse_display(nullptr, &host, &display, &screen))
        screen = 0;
    std::free(host);
    xcb_connection_t *connection = x11->connection();
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()),
            nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

} // namespace

TrayWatch::TrayWatch(QObject *parent)
    : QObject(parent)
    , m_bus(QDBusConnection::sessionBus())
    , m_watcher(watcherService, m_bus, QDBusServiceWatcher::WatchForOwnerChange)
{
    if (!m_bus.isConnected()) {
        QMetaObject::invokeMethod(this, &TrayWatch::lookForX11Tray, Qt::QueuedConnection);
        return;
    }
    connect(&m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                if (!newOwner.isEmpty())
                    askWatcher();
            });
    // From any sender: naming the watcher's service would make Qt look up its owner, a
    // call that waits.
    m_bus.connect(QString(), watcherPath, watcherService, u"StatusNotifierHostRegistered"_s, this,
                  SLOT(askWatcher()));
    askWatcher();
}

TrayWatch::~TrayWatch() = default;

void TrayWatch::askWatcher()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
    get << watcherService << u"IsStatusNotifierHostRegistered"_s;
    auto *call = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isError()) {
            if (reply.value().variant().toBool())
                Q_EMIT trayAppeared();
            return;
        }
        switch (reply.error().type()) {
        case QDBusError::ServiceUnknown:
            lookForX11Tray();
            break;
        case QDBusError::NoReply:
        case QDBusError::Timeout:
            // A watcher that is busy for long (a panel still starting) may answer later.
            askWatcher();
            break;
        default:
            break;
        }
    });
}

void TrayWatch::lookForX11Tray()
{
    // Only at start: Qt's icon, once made for an X11 tray, follows that tray by itself;
    // made for none, it would never use a watcher that comes later.
    if (m_lookedForX11Tray)
        return;
    m_lookedForX11Tray = true;
    if (hasX11Tray())
        Q_EMIT trayAppeared();
}
