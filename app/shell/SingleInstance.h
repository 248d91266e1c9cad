#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// One running helper per user. The first process holds a lock file and listens on a local
// socket beside it; a later one finds the lock taken, connects, and so asks the first to
// show its window, handing over the activation token its own launch was given.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // folder: a per-user folder (the runtime folder); the lock and the socket live there.
    explicit SingleInstance(const QString &folder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The folder every launch of this user meets in, whatever its working directory and
    // however odd its XDG variables; nothing when no private folder can be had.
    static std::optional<QString> userFolder();

    enum class Claim {
        Running, // this process is the running instance
        HandedOver, // another instance runs and was asked to show its window
        NoAnswer, // another instance holds the lock but did not answer
    };

    // Makes this process the running instance, or hands over to the one that runs.
    Claim claim(const QByteArray &activationToken = {});

    QString socketPath() const;

Q_SIGNALS:
    // A later launch asked for the window; token is its launch's (possibly empty).
    void activationRequested(const QByteArray &token);

private:
    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};
