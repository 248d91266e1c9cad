#include "shell/SingleInstance.h"

#include "system/UserFolders.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Long enough for a first instance that holds the lock but has not listened yet.
constexpr int handOverMs = 5000;
// The request: "s", then the launch's activation token to the end. Tokens are short; a
// peer that sends more is cut off unanswered.
constexpr qint64 requestLimit = 4096;
// A launch sends its request and hangs up at once; a peer still connected after this
// long is not a launch (or one that hangs) and is let go, so that peers that never send
// anything cannot use up the descriptors.
constexpr int peerTimeoutMs = 2000;
// Launches come one at a time, a few at once when an impatient user clicks again; past
// this many unserved connections the oldest, the likeliest to hang, is let go.
constexpr qsizetype peerLimit = 16;

constexpr char socketName[] = "vantle-helper.socket";

// One attempt to reach the running instance before deadline.
bool askToShow(const QString &socketAddress, const QByteArray &token, const QDeadlineTimer &deadline)
{
    // A token cut short is of no use: one too long goes out as none, and the window comes
    // up without the focus it would have given.
    const QByteArray request = "s" + (token.size() < requestLimit ? token : QByteArray());
    QLocalSocket socket;
    socket.connectToServer(socketAddress);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    socket.write(request);
    socket.waitForBytesWritten(int(deadline.remainingTime()));
    socket.disconnectFromServer();
    return true;
}

} // namespace

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
{
    connect(&m_listener, &SocketListener::peerConnected, this, &SingleInstance::takePeer);
    // The oldest connection goes first; the newest is the likeliest to be a launch.
    connect(&m_listener, &SocketListener::descriptorsRanOut, this, [this] {
        m_peers.removeAll(nullptr);
        if (!m_peers.isEmpty())
            letGo(m_peers.takeFirst());
    });
}

SingleInstance::~SingleInstance() = default;

std::optional<QString> SingleInstance::userFolder(QString *problem)
{
    return UserFolders::meetingFolder(u"vantle-helper"_s, problem);
}

QString SingleInstance::socketPath() const
{
    return QDir(m_folder).filePath(QLatin1StringView(socketName));
}

QString SingleInstance::socketAddress() const
{
    // A socket address holds a path of at most 107 bytes, less than a folder in a long
    // home takes; the path through the folder's open descriptor is short whatever the
    // folder's own.
    if (!m_folderFd)
        return socketPath();
    return u"/proc/self/fd/%1/"_s.arg(m_folderFd.get()) + QLatin1StringView(socketName);
}

SingleInstance::Claim SingleInstance::claim(const QByteArray &activationToken)
{
    QDir().mkpath(m_folder);
    m_folderFd = UniqueFd(
        ::open(QFile::encodeName(m_folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    m_lock = std::make_unique<QLockFile>(QDir(m_folder).filePath(u"vantle-helper.lock"_s));
    const QDeadlineTimer deadline(handOverMs);
    // The lock names its holder's process, so the lock of a helper that crashed is taken
    // over. An instance that is quitting closes its socket and then lets go of the lock:
    // a launch that finds the lock taken but no one listening looks at the lock again.
    while (!m_lock->tryLock(0)) {
        // A first instance that could not be reached still runs; a second one would fight
        // it for the port, so this one ends either way.
        if (askToShow(socketAddress(), activationToken, deadline))
            return Claim::HandedOver;
        if (deadline.hasExpired())
            return Claim::NoAnswer;
        QThread::msleep(50);
    }
    // Without the socket this instance still runs; later launches then end unanswered.
    m_listener.listen(m_folderFd.get(), socketName, socketAddress());
    return Claim::Running;
}

void SingleInstance::takePeer(int descriptor)
{
    auto *peer = new QLocalSocket(this);
    if (!peer->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete peer;
        return;
    }
    m_peers.removeAll(nullptr);
    while (m_peers.size() >= peerLimit)
        letGo(m_peers.takeFirst());
    m_peers.append(peer);
    QTimer::singleShot(peerTimeoutMs, peer, [this, peer] { letGo(peer); });
    // The request is complete when the peer hangs up.
    connect(peer, &QLocalSocket::disconnected, this, [this, peer] {
        m_peers.removeOne(peer);
        peer->deleteLater();
        const QByteArray request = peer->readAll();
        if (request.startsWith('s'))
            Q_EMIT activationRequested(request.mid(1));
    });
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (peer->bytesAvailable() > requestLimit)
            letGo(peer);
    });
}

void SingleInstance::letGo(QLocalSocket *peer)
{
    if (!peer)
        return;
    m_peers.removeOne(peer);
    peer->disconnect(this);
    peer->abort();
    peer->deleteLater();
}
