#pragma once

#include "system/UniqueFd.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

// A listening Unix socket that outlasts a shortage of descriptors. QLocalServer closes
// itself, and removes its socket, the first time accept() fails; here a failed accept()
// only pauses taking connections for a moment, and those waiting are taken after it.
class SocketListener : public QObject
{
    Q_OBJECT

public:
    explicit SocketListener(QObject *parent = nullptr);
    // Stops listening and removes the socket.
    ~SocketListener() override;

    // Listens on a socket named name in the open folder, open to this user alone, in place
    // of any left there; address is what the socket is bound to (a path that reaches the
    // folder, short enough for a socket address). folder must stay open while this lives.
    bool listen(int folder, const QByteArray &name, const QString &address);
    bool isListening() const { return bool(m_socket); }

Q_SIGNALS:
    // A peer connected; the receiver owns descriptor (non-blocking, closed on exec).
    void peerConnected(int descriptor);
    // No descriptor was left to take a waiting connection with. The listener tries once
    // more at once, so a receiver that lets one of its connections go makes room for it;
    // otherwise it tries again shortly.
    void descriptorsRanOut();

private:
    void acceptWaiting();

    int m_folder = -1;
    QByteArray m_name;
    UniqueFd m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_pause;
};
