#pragma once

// The user who owns the other end of a loopback TCP connection the relay accepted, asked of
// the kernel by the connection's exact four-tuple through NETLINK_SOCK_DIAG (inet_diag, one
// SOCK_DIAG_BY_FAMILY request for one socket, no dump). Any user may ask this of any socket;
// the answer is the kernel's, so another local user cannot pose as ours by the address or
// port it connects from.
//
// The request builder and the reply parser are pure; SocketOwner does the I/O on one netlink
// socket opened once. Single-threaded: the relay's event loop owns it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "socksifier/common/net_endpoint.h"

namespace vss {

// Room for a request: a netlink header and an inet_diag_req_v2.
constexpr size_t kOwnerQueryMax = 128;

// Builds the request for the socket whose own end is `client` and whose peer is `server` (the
// connecting side of a connection the listener at `server` accepted from `client`). Both are
// of one family, AF_INET or AF_INET6. Its length, or 0 when the endpoints cannot be asked for
// (mixed or unknown families, no room).
size_t BuildOwnerQuery(const vs_endpoint& client, const vs_endpoint& server, uint32_t sequence,
                       std::span<uint8_t> out);

struct OwnerReply {
    enum Kind {
        kOwner,      // `uid` owns the socket
        kNoSocket,   // the kernel knows no such socket (gone already, or never ours to see)
        kError,      // the kernel refused the request: `error`
        kNotYet,     // nothing in the bytes answers request `sequence` (a stale reply)
        kMalformed,  // an answer that does not parse, or is about another socket
    };
    Kind kind = kNotYet;
    uint32_t uid = 0;
    int error = 0;
};

// Reads the netlink messages in `bytes` (one datagram) for the answer to request `sequence`
// about `client` -> `server`.
OwnerReply ParseOwnerReply(std::span<const uint8_t> bytes, uint32_t sequence,
                           const vs_endpoint& client, const vs_endpoint& server);

class SocketOwner {
public:
    // Opens the netlink socket; Usable() says whether that worked.
    SocketOwner();
    ~SocketOwner();
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;

    bool Usable() const { return fd_ >= 0; }
    // The errno value of the failed open, for the log.
    int OpenError() const { return openError_; }

    // The owner of the socket connected from `client` to `server`; none when it is unknown
    // (no such socket, no netlink, any error). One round trip; the kernel answers within the
    // send, so it never waits.
    std::optional<uid_t> Of(const vs_endpoint& client, const vs_endpoint& server);

private:
    int fd_ = -1;
    int openError_ = 0;
    uint32_t sequence_ = 0;
};

}  // namespace vss
