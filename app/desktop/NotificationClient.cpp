#include "desktop/NotificationClient.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace {

const QString service = u"org.freedesktop.Notifications"_s;
const QString path = u"/org/freedesktop/Notifications"_s;
const QString interface = u"org.freedesktop.Notifications"_s;
const QString defaultAction = u"default"_s;

} // namespace

NotificationClient::NotificationClient(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    // By the service's name, so that only its owner's signals count: another program on
    // the bus cannot click our notices.
    m_bus.connect(service, path, interface, u"ActionInvoked"_s, this,
                  SLOT(actionInvoked(uint, QString)));
    m_bus.connect(service, path, interface, u"ActivationToken"_s, this,
                  SLOT(activationToken(uint, QString)));
    m_bus.connect(service, path, interface, u"NotificationClosed"_s, this,
                  SLOT(notificationClosed(uint, uint)));
}

NotificationClient::~NotificationClient() = default;

quint64 NotificationClient::notify(const QString &summary, const QString &body,
                                   const QString &action, quint64 replaces)
{
    const quint64 handle = ++m_lastHandle;
    // A notice whose number has not come back yet, or that was closed, cannot be
    // replaced: the new one stands beside it, or alone.
    const uint replacedId = m_ids.value(replaces, 0);
    m_ids.remove(replaces);

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, u"Notify"_s);
    call << u"VantleHelper"_s << replacedId << u"vantle-helper"_s << summary << body
         << QStringList{defaultAction, action}
         << QVariantMap{{u"desktop-entry"_s, u"vantle-helper"_s}} << qint32(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, handle](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (!reply.isError())
                    m_ids.insert(handle, reply.value());
            });
    return handle;
}

void NotificationClient::actionInvoked(uint id, const QString &action)
{
    if (action != defaultAction)
        return;
    for (auto it = m_ids.cbegin(); it != m_ids.cend(); ++it) {
        if (it.value() == id) {
            Q_EMIT activated(m_tokens.take(id));
            return;
        }
    }
}

void NotificationClient::activationToken(uint id, const QString &token)
{
    // Sent just before the action it belongs to; kept only for notices of ours.
    for (auto it = m_ids.cbegin(); it != m_ids.cend(); ++it) {
        if (it.value() == id) {
            m_tokens.insert(id, token.toUtf8());
            return;
        }
    }
}

void NotificationClient::notificationClosed(uint id, uint)
{
    m_tokens.remove(id);
    m_ids.removeIf([id](const auto &entry) { return entry.value() == id; });
}
