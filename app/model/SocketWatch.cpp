#include "model/SocketWatch.h"

#include <array>

#include <sys/epoll.h>

SocketWatch::SocketWatch()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!m_epoll)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_epoll.get(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { dispatch(); });
}

SocketWatch::~SocketWatch() = default;

bool SocketWatch::watch(int fd, Readiness readiness, std::function<void()> ready)
{
    if (!m_epoll)
        return false;
    // Level-triggered, as a socket notifier is: ready again on every turn of the loop
    // until what is there has been read.
    const quint32 serial = ++m_serial;
    epoll_event event{};
    event.events = readiness == Readiness::Readable ? EPOLLIN : EPOLLOUT;
    event.data.u64 = quint64(serial) << 32 | quint32(fd);
    const bool known = m_watches.contains(fd);
    if (::epoll_ctl(m_epoll.get(), known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    m_watches.insert_or_assign(fd, Watch{serial, std::move(ready)});
    return true;
}

void SocketWatch::stop(int fd)
{
    if (m_watches.erase(fd) > 0)
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void SocketWatch::dispatch()
{
    std::array<epoll_event, 8> events{};
    const int count = ::epoll_wait(m_epoll.get(), events.data(), int(events.size()), 0);
    for (int i = 0; i < count; ++i) {
        // A callback may stop or replace any watch, its own included: each is looked up
        // just before it is called, and called from a copy.
        const quint64 data = events[size_t(i)].data.u64;
        const auto found = m_watches.find(int(quint32(data)));
        if (found == m_watches.end() || found->second.serial != quint32(data >> 32))
            continue;
        const std::function<void()> ready = found->second.ready;
        ready();
    }
}
