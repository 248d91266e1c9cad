#include "shell/SingleInstance.h"

#include "system/UserFolders.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>

using namespace Qt::StringLiterals;

namespace {

// Long enough for a first instance that holds the lock but has not listened yet.
constexpr int handOverMs = 5000;
// The request: "s", then the launch's activation token to the end. Tokens are short; a
// peer that sends more is cut off unanswered.
constexpr qint64 requestLimit = 4096;

bool askToShow(const QString &socketAddress, const QByteArray &token)
{
    // A token cut short is of no use: one too long goes out as none, and the window comes
    // up without the focus it would have given.
    const QByteArray request = "s" + (token.size() < requestLimit ? token : QByteArray());
    const QDeadlineTimer deadline(handOverMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketAddress);
        if (socket.waitForConnected(int(deadline.remainingTime()))) {
            socket.write(request);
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
            connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
                socket->deleteLater();
                Q_EMIT activationRequested(socket->readAll().mid(1));
            });
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->bytesAvailable() <= requestLimit)
                    return;
                socket->disconnect(this);
                socket->abort();
                socket->deleteLater();
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

std::optional<QString> SingleInstance::userFolder(QString *problem)
{
    return UserFolders::meetingFolder(u"vantle-helper"_s, problem);
}

QString SingleInstance::socketPath() const
{
    return QDir(m_folder).filePath(u"vantle-helper.socket"_s);
}

QString SingleInstance::socketAddress() const
{
    // A socket address holds a path of at most 107 bytes, less than a folder in a long
    // home takes; the path through the folder's open descriptor is short whatever the
    // folder's own.
    if (!m_folderFd)
        return socketPath();
    return u"/proc/self/fd/%1/vantle-helper.socket"_s.arg(m_folderFd.get());
}

SingleInstance::Claim SingleInstance::claim(const QByteArray &activationToken)
{
    QDir().mkpath(m_folder);
    m_folderFd = UniqueFd(
        ::open(QFile::encodeName(m_folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    m_lock = std::make_unique<QLockFile>(QDir(m_folder).filePath(u"vantle-helper.lock"_s));
    // The lock names its holder's process, so the lock of a helper that crashed is taken over.
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        // A first instance that could not be reached still runs; a second one would fight
        // it for the port, so this one ends either way.
        return askToShow(socketAddress(), activationToken) ? Claim::HandedOver : Claim::NoAnswer;
    }
    // A socket file left by a helper that crashed would make listen() fail.
    QLocalServer::removeServer(socketAddress());
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    // Without the socket this instance still runs; later launches then end unanswered.
    m_server.listen(socketAddress());
    return Claim::Running;
}
