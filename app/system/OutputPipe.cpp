#include "system/OutputPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A collector that writes faster than the window can follow fills the pipe in fewer,
// larger reads; only the end of each read reaches the log. Where the system refuses,
// the pipe keeps its default size and the buffer shrinks to match.
constexpr int wantedPipeSize = 256 << 10;

} // namespace

OutputPipe::OutputPipe(QObject *parent)
    : QObject(parent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    m_readEnd = UniqueFd(ends[0]);
    m_writeEnd = UniqueFd(ends[1]);
    ::fcntl(m_readEnd.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(m_readEnd.get(), F_SETPIPE_SZ, wantedPipeSize);
    const int size = ::fcntl(m_readEnd.get(), F_GETPIPE_SZ);
    m_buffer.resize(size > 0 ? size : 64 << 10);

    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readOnce(); });
}

OutputPipe::~OutputPipe() = default;

void OutputPipe::drain()
{
    // The pipe holds at most one buffer's worth that was written before now; a writer
    // still going is read later, like any other output.
    for (int reads = 0; reads < 4 && m_readEnd; ++reads) {
        if (readOnce() != Read::Data)
            return;
    }
}

OutputPipe::Read OutputPipe::readOnce()
{
    if (!m_readEnd)
        return Read::End;
    ssize_t got;
    do {
        got = ::read(m_readEnd.get(), m_buffer.data(), size_t(m_buffer.size()));
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN)
        return Read::Empty;
    if (got > 0) {
        Q_EMIT received(QByteArrayView(m_buffer.constData(), got));
        return Read::Data;
    }
    // The end, or an error that no later read would get past.
    m_notifier->setEnabled(false);
    m_readEnd = UniqueFd();
    Q_EMIT ended();
    return Read::End;
}
