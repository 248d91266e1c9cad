#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

// Desktop notifications through the org.freedesktop.Notifications service on the session
// bus. Every call is sent without waiting for its answer: a notification server that is
// missing, slow or stopped holds up nothing, and its notices are simply not seen.
class NotificationClient : public QObject
{
    Q_OBJECT

public:
    explicit NotificationClient(QDBusConnection bus = QDBusConnection::sessionBus(),
                                QObject *parent = nullptr);
    ~NotificationClient() override;

    // Sends a notice whose default action is action; replaces, when still on the desktop,
    // is the notice it takes the place of. Returns the notice's handle, never 0.
    quint64 notify(const QString &summary, const QString &body, const QString &action,
                   quint64 replaces = 0);

Q_SIGNALS:
    // A notice of ours was clicked; activationToken is the one the server handed over
    // for it, if any, for the window to come to the front with.
    void activated(const QByteArray &activationToken);

private Q_SLOTS:
    void actionInvoked(uint id, const QString &action);
    void activationToken(uint id, const QString &token);
    void notificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    quint64 m_lastHandle = 0;
    // The server's number of each notice it has answered for and not yet closed.
    QHash<quint64, uint> m_ids;
    QHash<uint, QByteArray> m_tokens;
};
