#include "shell/SocketListener.h"

#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Long enough that a process out of descriptors does not spin on the waiting connection,
// short against the time a launch waits to be answered.
constexpr int pauseMs = 100;
// Connections that may wait to be taken; a launch finding the queue full waits for room.
constexpr int backlog = 64;

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

SocketListener::SocketListener(QObject *parent)
    : QObject(parent)
{
    m_pause.setSingleShot(true);
    m_pause.setInterval(pauseMs);
    connect(&m_pause, &QTimer::timeout, this, [this] {
        m_notifier->setEnabled(true);
        acceptWaiting();
    });
}

SocketListener::~SocketListener()
{
    if (!m_socket)
        return;
    m_notifier.reset();
    m_socket = UniqueFd();
    ::unlinkat(m_folder, m_name.constData(), 0);
}

bool SocketListener::listen(int folder, const QByteArray &name, const QString &address)
{
    const QByteArray path = QFile::encodeName(address);
    sockaddr_un socketAddress = {};
    socketAddress.sun_family = AF_UNIX;
    if (m_socket || folder < 0 || size_t(path.size()) >= sizeof socketAddress.sun_path)
        return false;
    std::memcpy(socketAddress.sun_path, path.constData(), size_t(path.size()));

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        return false;
    // A socket file left by a process that crashed would make bind() fail.
    ::unlinkat(folder, name.constData(), 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&socketAddress),
               socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()) + 1))
        != 0)
        return false;
    // The folder is private already; the socket is kept to its user as well, should the
    // folder ever be opened.
    if (::fchmodat(folder, name.constData(), S_IRUSR | S_IWUSR, 0) != 0
        || ::listen(socket.get(), backlog) != 0) {
        ::unlinkat(folder, name.constData(), 0);
        return false;
    }
    m_folder = folder;
    m_name = name;
    m_socket = std::move(socket);
    m_notifier = std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SocketListener::acceptWaiting);
    return true;
}

void SocketListener::acceptWaiting()
{
    bool madeRoom = false;
    while (m_socket) {
        const int peer = ::accept4(m_socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer >= 0) {
            madeRoom = false;
            Q_EMIT peerConnected(peer);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return; // none waits any more
        if (outOfDescriptors(error) && !madeRoom) {
            madeRoom = true;
            Q_EMIT descriptorsRanOut();
            continue;
        }
        // The notifier would wake the loop again at once for the connection still waiting;
        // whatever else went wrong may pass as well, so it is tried again too.
        m_notifier->setEnabled(false);
        m_pause.start();
        return;
    }
}
