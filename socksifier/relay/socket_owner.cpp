#include "socksifier/relay/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vss {
namespace {

// TCP states as inet_diag reports them (include/net/tcp_states.h).
constexpr uint8_t kTimeWait = 6;
constexpr uint8_t kNewSynReceived = 12;

struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The four-tuple as inet_diag names a socket: `own` its own end, `peer` the other.
inet_diag_sockid SocketId(const vs_endpoint& own, const vs_endpoint& peer) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(own.port);
    id.idiag_dport = htons(peer.port);
    const size_t size = own.family == AF_INET ? 4 : 16;
    std::memcpy(id.idiag_src, own.address, size);
    std::memcpy(id.idiag_dst, peer.address, size);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return id;
}

// ::ffff:a.b.c.d holds the IPv4 address `v4`.
bool IsMapped(const __be32 v6[4], const __be32 v4) {
    static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6, kPrefix, sizeof kPrefix) == 0 && v6[3] == v4;
}

// Whether the kernel's answer names the socket asked for. An AF_INET6 socket that reached an
// IPv4 listener through ::ffff:127.0.0.1 is found by the IPv4 request and answered as the
// IPv6 socket it is, with its addresses in the mapped form.
bool SameSocket(const inet_diag_msg& message, const inet_diag_sockid& asked, int family) {
    const inet_diag_sockid& found = message.id;
    if (found.idiag_sport != asked.idiag_sport || found.idiag_dport != asked.idiag_dport)
        return false;
    if (message.idiag_family == AF_INET6 && family == AF_INET)
        return IsMapped(found.idiag_src, asked.idiag_src[0]) &&
               IsMapped(found.idiag_dst, asked.idiag_dst[0]);
    const size_t size = family == AF_INET ? 4 : 16;
    return message.idiag_family == family &&
           std::memcmp(found.idiag_src, asked.idiag_src, size) == 0 &&
           std::memcmp(found.idiag_dst, asked.idiag_dst, size) == 0;
}

}  // namespace

size_t BuildOwnerQuery(const vs_endpoint& client, const vs_endpoint& server, uint32_t sequence,
                       std::span<uint8_t> out) {
    if (client.family != server.family || (client.family != AF_INET && client.family != AF_INET6) ||
        out.size() < sizeof(Query))
        return 0;
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A request for one socket: no NLM_F_DUMP, so the kernel looks the exact tuple up.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = sequence;
    query.request.sdiag_family = static_cast<uint8_t>(client.family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id = SocketId(client, server);
    std::memcpy(out.data(), &query, sizeof query);
    return sizeof query;
}

// A datagram holds netlink messages one after another, each aligned to 4 bytes:
//
//   nlmsghdr { len, type, flags, seq, pid } payload...
//
// The answer to a one-socket request is either SOCK_DIAG_BY_FAMILY with an inet_diag_msg
// (idiag_uid the owner) or NLMSG_ERROR with the negated errno (ENOENT: no such socket).
OwnerReply ParseOwnerReply(std::span<const uint8_t> bytes, uint32_t sequence,
                           const vs_endpoint& client, const vs_endpoint& server) {
    size_t offset = 0;
    while (bytes.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, bytes.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > bytes.size() - offset)
            return {OwnerReply::kMalformed};
        const uint8_t* payload = bytes.data() + offset + sizeof header;
        const size_t payloadLength = header.nlmsg_len - sizeof header;
        offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size() - offset);
        if (header.nlmsg_seq != sequence)
            continue;  // the late answer to an earlier request
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error;
            if (payloadLength < sizeof error.error)
                return {OwnerReply::kMalformed};
            std::memcpy(&error.error, payload, sizeof error.error);
            if (error.error == -ENOENT)
                return {OwnerReply::kNoSocket};
            if (error.error >= 0)
                return {OwnerReply::kMalformed};  // an acknowledgement, never asked for
            return {OwnerReply::kError, 0, -error.error};
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg))
            return {OwnerReply::kMalformed};
        inet_diag_msg message;
        std::memcpy(&message, payload, sizeof message);
        if (!SameSocket(message, SocketId(client, server), client.family))
            return {OwnerReply::kMalformed};
        // A socket in TIME_WAIT (or a request not yet accepted) is the kernel's alone and
        // reports user 0: it owns nothing.
        if (message.idiag_state == kTimeWait || message.idiag_state == kNewSynReceived)
            return {OwnerReply::kNoSocket};
        return {OwnerReply::kOwner, message.idiag_uid};
    }
    return offset == bytes.size() ? OwnerReply{OwnerReply::kNotYet}
                                  : OwnerReply{OwnerReply::kMalformed};
}

SocketOwner::SocketOwner() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd_ < 0)
        openError_ = errno;
}

SocketOwner::~SocketOwner() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<uid_t> SocketOwner::Of(const vs_endpoint& client, const vs_endpoint& server) {
    if (fd_ < 0)
        return std::nullopt;
    uint8_t query[kOwnerQueryMax];
    const uint32_t sequence = ++sequence_;
    const size_t length = BuildOwnerQuery(client, server, sequence, query);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (length == 0 ||
        ::sendto(fd_, query, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(length))
        return std::nullopt;
    // The kernel has answered within sendto; what is queued is that answer, or a stale one.
    alignas(nlmsghdr) uint8_t reply[8192];
    for (;;) {
        const ssize_t got = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        const OwnerReply answer =
            ParseOwnerReply({reply, static_cast<size_t>(got)}, sequence, client, server);
        if (answer.kind == OwnerReply::kOwner)
            return static_cast<uid_t>(answer.uid);
        if (answer.kind != OwnerReply::kNotYet)
            return std::nullopt;
    }
}

}  // namespace vss
