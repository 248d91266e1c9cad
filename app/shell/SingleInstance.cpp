#include "shell/SingleInstance.h"

#include "model/UserFolders.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

using namespace Qt::StringLiterals;

namespace {

// Long enough for a first instance that holds the lock but has not listened yet.
constexpr int handOverMs = 5000;
// Activation tokens are short; a peer that sends more is cut off there.
constexpr qint64 requestLimit = 4096;

bool askToShow(const QString &socketPath, const QByteArray &token)
{
    const QDeadlineTimer deadline(handOverMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(int(deadline.remainingTime()))) {
            // The request: "s", then the launch's activation token to the end.
            socket.write("s" + token.left(requestLimit - 1));
            socket.waitForBytesWritten(int(deadline.remainingTime()));
            socket.disconnectFromServer();
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

} // namespace

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            // The request is complete when the peer hangs up.
            socket->setReadBufferSize(requestLimit);
            connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
                const QByteArray request = socket->read(requestLimit);
                socket->deleteLater();
                Q_EMIT activationRequested(request.mid(1));
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

std::optional<QString> SingleInstance::userFolder()
{
    return UserFolders::privateRuntime(u"vantle-helper"_s);
}

QString SingleInstance::socketPath() const
{
    return QDir(m_folder).filePath(u"vantle-helper.socket"_s);
}

SingleInstance::Claim SingleInstance::claim(const QByteArray &activationToken)
{
    QDir().mkpath(m_folder);
    m_lock = std::make_unique<QLockFile>(QDir(m_folder).filePath(u"vantle-helper.lock"_s));
    // The lock names its holder's process, so the lock of a helper that crashed is taken over.
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        // A first instance that could not be reached still runs; a second one would fight
        // it for the port, so this one ends either way.
        return askToShow(socketPath(), activationToken) ? Claim::HandedOver : Claim::NoAnswer;
    }
    // A socket file left by a helper that crashed would make listen() fail.
    QLocalServer::removeServer(socketPath());
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    // Without the socket this instance still runs; later launches then end unanswered.
    m_server.listen(socketPath());
    return Claim::Running;
}
