/*
 * Handlers for SIGINT and SIGTERM write the signal's number as one byte into a process-wide socket
 * pair; a notifier on its read end turns each byte into quitRequested on the event loop, and the
 * destructor restores the default actions.
 */
#include "shell/QuitSignals.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One process, one set of handlers: the pair is process-wide like the handlers.
int signalPipe[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // write() may change errno under the code the signal interrupted, so errno is put back.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

QuitSignals::QuitSignals(QObject *parent)
    : QObject(parent)
{
    // The pair is made once per process; a later object reuses it.
    if (signalPipe[0] < 0
        && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return;

    m_notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // The read end is non-blocking, so this stops once it is emptied.
        while (::read(signalPipe[0], &byte, 1) == 1)
            Q_EMIT quitRequested(byte);
    });
}

QuitSignals::~QuitSignals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
