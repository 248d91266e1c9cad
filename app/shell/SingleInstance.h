#pragma once

#include "system/UniqueFd.h"
#include "shell/SocketListener.h"

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

// One running helper per user. The first process holds a lock file and listens on a local
// socket beside it; a later one finds the lock taken, connects, and so asks the first to
// show its window, handing over the activation token its own launch was given. The end
// of the object lets go of both, so a launch after it runs.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // folder: a private per-user folder; the lock and the socket live there.
    explicit SingleInstance(const QString &folder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The folder every launch of this user on this machine meets in, whatever its
    // environment and working directory; nothing, and in problem why, when no private
    // folder can be had.
    static std::optional<QString> userFolder(QString *problem = nullptr);

    enum class Claim {
        Running, // this process is the running instance
        HandedOver, // another instance runs and was asked to show its window
        NoAnswer, // another instance holds the lock but did not answer
    };

    // Makes this process the running instance, or hands over to the one that runs. An
    // instance that lets go meanwhile (it is quitting) leaves the place to this one.
    Claim claim(const QByteArray &activationToken = {});

    // The socket's path in the folder; socketAddress() is what a socket is bound to or
    // connected to, which fits a socket address however long the folder's path is.
    QString socketPath() const;
    QString socketAddress() const;

Q_SIGNALS:
    // A later launch asked for the window; token is its launch's (possibly empty).
    void activationRequested(const QByteArray &token);

private:
    void takePeer(int descriptor);
    void letGo(QLocalSocket *peer);

    QString m_folder;
    // The folder, held open so that the socket is reached through it; declared before the
    // listener, whose end removes the socket through it.
    UniqueFd m_folderFd;
    std::unique_ptr<QLockFile> m_lock;
    // Declared after the lock, so the socket goes first: a launch that finds the lock free
    // finds no socket of ours either.
    SocketListener m_listener;
    // The connections not yet served, oldest first.
    QList<QPointer<QLocalSocket>> m_peers;
};
