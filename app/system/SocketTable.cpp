#include "system/SocketTable.h"

#include "system/UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace SocketTable {

std::optional<quint64> loopbackListener(quint16 port)
{
    const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket)
        return std::nullopt;
    // Not a dump of the table but the look-up of one socket, which runs the kernel's own
    // choice among listeners for an incoming connection: with no remote end given, no
    // connection matches, and the listener that would take one from the loopback device
    // answers.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = htons(port);
    query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_if = ::if_nametoindex("lo");
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(socket.get(), &query, sizeof query, 0) != ssize_t(sizeof query))
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8 * 1024];
    ssize_t got = 0;
    do
        got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    while (got < 0 && errno == EINTR);
    const auto *header = reinterpret_cast<const nlmsghdr *>(buffer);
    if (got <= 0 || !NLMSG_OK(header, quint32(got)))
        return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return std::nullopt;
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        if (error->error == -ENOENT)
            return 0;
        return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    // A connection that matched after all is nobody's listener.
    if (found->idiag_state != TCP_LISTEN)
        return 0;
    return found->idiag_inode;
}

} // namespace SocketTable
