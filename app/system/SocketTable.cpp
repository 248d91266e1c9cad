/*
 * Asks the kernel's sock_diag interface over netlink about TCP sockets, with a fresh netlink
 * socket for each question. send fills in the header and protocol of a prepared Query and sends
 * it; serverEnd and appendListeners then read and check the replies. serverEnd looks up one
 * connection by its exact loopback address pair, trying IPv4 first and IPv6 only when IPv4 had
 * none. listeners dumps every listening socket of both families and keeps those on the given port.
 * Each result carries the inode and uid the kernel reports.
 */
#include "system/SocketTable.h"

#include "system/UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace SocketTable {
namespace {

// The header followed directly by the request is the message the kernel reads; sizeof of this
// struct is the length sent.
struct Query
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

UniqueFd send(Query &query, quint16 flags)
{
    UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket)
        return {};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | flags;
    query.request.sdiag_protocol = IPPROTO_TCP;
    // Without a cookie to match, the exact look-up goes by addresses and ports alone.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // A short or failed send drops the netlink socket, and callers see an empty descriptor.
    if (::send(socket.get(), &query, sizeof query, 0) != ssize_t(sizeof query))
        return {};
    return socket;
}

// Only an interrupted call is retried; any other failure is returned as is.
ssize_t receive(const UniqueFd &socket, char *buffer, size_t size)
{
    ssize_t got = 0;
    do
        got = ::recv(socket.get(), buffer, size, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

// The address 127.0.0.1 as the query's family writes it: IPv4-mapped for IPv6.
void putLoopback(__be32 *address, quint8 family)
{
    if (family == AF_INET) {
        address[0] = htonl(INADDR_LOOPBACK);
        return;
    }
    address[2] = htonl(0xffff);
    address[3] = htonl(INADDR_LOOPBACK);
}

std::optional<std::optional<Socket>> serverEnd(quint8 family, quint16 serverPort,
                                               quint16 clientPort)
{
    Query query{};
    query.request.sdiag_family = family;
    // Every state is asked for, so the connection is found whatever state it is in.
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = htons(serverPort);
    query.request.id.idiag_dport = htons(clientPort);
    putLoopback(query.request.id.idiag_src, family);
    putLoopback(query.request.id.idiag_dst, family);
    // No NLM_F_DUMP here: the kernel answers this single look-up with one message.
    const UniqueFd socket = send(query, 0);
    if (!socket)
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8 * 1024];
    const ssize_t got = receive(socket, buffer, sizeof buffer);
    const auto *header = reinterpret_cast<const nlmsghdr *>(buffer);
    // Only the first message of the reply is examined.
    if (got <= 0 || !NLMSG_OK(header, quint32(got)))
        return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return std::nullopt;
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        // ENOENT means the kernel knows of no such socket, which is an answer, an empty inner
        // optional; any other error leaves the question unanswered.
        if (error->error == -ENOENT)
            return std::optional<Socket>();
        return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    // With no connection of that pair the kernel's look-up falls back to the listener that
    // would take one, which answered nothing.
    if (found->idiag_state == TCP_LISTEN)
        return std::optional<Socket>();
    return std::optional<Socket>(Socket{found->idiag_inode, found->idiag_uid});
}

bool appendListeners(quint8 family, quint16 port, QList<Socket> &found)
{
    Query query{};
    query.request.sdiag_family = family;
    query.request.idiag_states = 1u << TCP_LISTEN;
    const UniqueFd socket = send(query, NLM_F_DUMP);
    if (!socket)
        return false;
    // A dump can span several reads; the loop ends only at NLMSG_DONE, and an error message, a
    // short entry or a failed read makes the whole dump count as failed.
    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        const ssize_t got = receive(socket, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        auto length = quint32(got);
        for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return true;
            if (header->nlmsg_type == NLMSG_ERROR
                || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            const auto *entry = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            // Ports come in network byte order and must be converted before comparing; the
            // listener's address is not checked, so any address on the port counts.
            if (ntohs(entry->id.idiag_sport) == port)
                found.append(Socket{entry->idiag_inode, entry->idiag_uid});
        }
    }
}

} // namespace

std::optional<std::optional<Socket>> serverEnd(quint16 serverPort, quint16 clientPort)
{
    const std::optional<std::optional<Socket>> overIpv4 = serverEnd(AF_INET, serverPort, clientPort);
    // A failed IPv4 query or a connection found over IPv4 is returned at once; only a definite
    // absence goes on to IPv6.
    if (!overIpv4 || *overIpv4)
        return overIpv4;
    return serverEnd(AF_INET6, serverPort, clientPort);
}

std::optional<QList<Socket>> listeners(quint16 port)
{
    QList<Socket> found;
    // Both families must be read in full; a failure in either discards what the other found.
    if (!appendListeners(AF_INET, port, found) || !appendListeners(AF_INET6, port, found))
        return std::nullopt;
    return found;
}

} // namespace SocketTable
