// Who owns the other end of a connection the relay accepted: the netlink request and reply as
// tables, and the kernel's answer about real loopback sockets, ours and another user's.
#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"
#include "socksifier/relay/socket_owner.h"

namespace {

using platform::UniqueFd;

// Two layers are tested here. The query builder and the reply parser run over tables of byte
// buffers, which Message frames, Found, FoundMapped and Error fill with payloads, and Join strings
// together. SocketOwner then runs against live TCP connections, mostly made by Connect, with the
// effective user id as the expected answer. Ports in a vs_endpoint are in host order throughout,
// and the helpers that build kernel structures convert them with htons. Order matters in the live
// tests, because who closes first and when a socket is created decide what the kernel reports.
vs_endpoint Endpoint(const char* address, uint16_t port) {
    vs_endpoint endpoint{};
    EXPECT_TRUE(vs_endpoint_parse(address, &endpoint)) << address;
    endpoint.port = port;
    return endpoint;
}

// The client is the end that connected and the server is the listener. When built is false the
// builder must return length 0, and nothing else in the row is looked at.
struct QueryCase {
    const char* name;
    vs_endpoint client;
    vs_endpoint server;
    bool built;
};

class OwnerQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(OwnerQueryTest, AsksForExactlyTheConnectingSocket) {
    const QueryCase& row = GetParam();
    uint8_t bytes[vss::kOwnerQueryMax];
    // The sequence number 77 is arbitrary; it only has to come back unchanged in nlmsg_seq below.
    const size_t length = vss::BuildOwnerQuery(row.client, row.server, 77, bytes);
    if (!row.built) {
        EXPECT_EQ(length, 0u);
        // A refused query leaves nothing to inspect: the buffer was never initialised, so the test
        // must stop before the copies below.
        return;
    }
    // This has to be fatal, since both copies below read exactly this many bytes and would pick up
    // uninitialised ones if the builder wrote fewer.
    ASSERT_EQ(length, sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
    nlmsghdr header;
    // Copied out and not cast, because a plain byte array need not be aligned for the header's
    // 32-bit fields.
    std::memcpy(&header, bytes, sizeof header);
    EXPECT_EQ(header.nlmsg_len, length);
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    // One socket looked up, never a dump of every socket of the machine.
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);
    EXPECT_EQ(header.nlmsg_seq, 77u);
    inet_diag_req_v2 request;
    std::memcpy(&request, bytes + sizeof header, sizeof request);
    EXPECT_EQ(request.sdiag_family, row.client.family);
    EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
    // The connecting socket's own end is the source, the listener the destination.
    EXPECT_EQ(ntohs(request.id.idiag_sport), row.client.port);
    // The request carries ports in network order while the row holds them in host order, hence
    // ntohs before the comparison. Port 40001, for example, travels as the bytes 9c 41.
    EXPECT_EQ(ntohs(request.id.idiag_dport), row.server.port);
    // Both address fields are 16 bytes wide, and an IPv4 address takes only the first 4, so only
    // those are compared for AF_INET.
    const size_t size = row.client.family == AF_INET ? 4 : 16;
    EXPECT_EQ(std::memcmp(request.id.idiag_src, row.client.address, size), 0);
    EXPECT_EQ(std::memcmp(request.id.idiag_dst, row.server.address, size), 0);
    // The cookie is two 32-bit words, and both must hold the wildcard. With another value the
    // kernel would also demand that the socket's own cookie match, and the lookup by addresses and
    // ports would fail.
    EXPECT_EQ(request.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(request.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

// Ipv4OtherLoopback uses two different addresses and the outermost ports, 65535 and 1, so swapped
// ends or a port cut short would show. MixedFamilies must be refused because one request has a
// single family field for both ends.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, OwnerQueryTest,
    ::testing::Values(
        QueryCase{"Ipv4", Endpoint("127.0.0.1", 40001), Endpoint("127.0.0.1", 5555), true},
        QueryCase{"Ipv4OtherLoopback", Endpoint("127.0.0.2", 65535), Endpoint("127.0.0.1", 1),
                  true},
        QueryCase{"Ipv6", Endpoint("::1", 40001), Endpoint("::1", 5555), true},
        QueryCase{"MixedFamilies", Endpoint("127.0.0.1", 40001), Endpoint("::1", 5555), false}),
    [](const ::testing::TestParamInfo<QueryCase>& row) { return std::string(row.param.name); });

// One netlink message: a header and its payload, aligned as the kernel lays them out.
std::vector<uint8_t> Message(uint16_t type, uint32_t sequence, const void* payload, size_t length,
                             size_t claimedLength = 0) {
    nlmsghdr header{};
    // A claimedLength of 0 means the true length. Any other value goes into the header as given
    // while the buffer keeps its real size, which is how the tables make headers that lie: a claim
    // of 4 with a one-byte payload still gives a 20-byte buffer.
    header.nlmsg_len =
        static_cast<uint32_t>(claimedLength ? claimedLength : sizeof header + length);
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    // The buffer is rounded up to a multiple of 4 and the padding is zero, but nlmsg_len keeps the
    // unpadded size. A 16-byte header with 1 byte of payload claims 17 bytes and occupies 20.
    std::vector<uint8_t> bytes(NLMSG_ALIGN(sizeof header + length));
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, payload, length);
    return bytes;
}

// The kernel's answer about `client` -> `server`, owned by `uid`.
std::vector<uint8_t> Found(uint32_t sequence, const vs_endpoint& client, const vs_endpoint& server,
                           uint32_t uid, size_t payloadLength = sizeof(inet_diag_msg),
                           uint8_t state = 1 /* established */) {
    // payloadLength counts from the start of this structure, so a smaller value cuts off its tail.
    // It must not exceed the structure's size, or Message would copy past its end.
    inet_diag_msg message{};
    message.idiag_family = static_cast<uint8_t>(client.family);
    message.idiag_state = state;
    message.id.idiag_sport = htons(client.port);
    message.id.idiag_dport = htons(server.port);
    // An IPv4 address fills the first 4 of the 16 bytes, and the zero initialisation leaves the
    // rest clear.
    std::memcpy(message.id.idiag_src, client.address, client.family == AF_INET ? 4 : 16);
    std::memcpy(message.id.idiag_dst, server.address, client.family == AF_INET ? 4 : 16);
    message.idiag_uid = uid;
    return Message(SOCK_DIAG_BY_FAMILY, sequence, &message, payloadLength);
}

// The kernel's answer about an AF_INET6 socket that connected to an IPv4 listener through
// ::ffff:127.0.0.1: its addresses in the mapped form.
std::vector<uint8_t> FoundMapped(uint32_t sequence, const vs_endpoint& client,
                                 const vs_endpoint& server, uint32_t uid) {
    inet_diag_msg message{};
    message.idiag_family = AF_INET6;
    message.idiag_state = 1;
    message.id.idiag_sport = htons(client.port);
    message.id.idiag_dport = htons(server.port);
    const auto map = [](__be32* to, const vs_endpoint& from) {
        auto* bytes = reinterpret_cast<uint8_t*>(to);
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, from.address, 4);
    };
    map(message.id.idiag_src, client);
    map(message.id.idiag_dst, server);
    message.idiag_uid = uid;
    return Message(SOCK_DIAG_BY_FAMILY, sequence, &message, sizeof message);
}

// Netlink carries errors as negative errno values, and 0 in the same message is an
// acknowledgement. The caller passes the value with its sign, so a refusal is -EPERM here while
// the parsed reply is expected to hold EPERM.
std::vector<uint8_t> Error(uint32_t sequence, int error) {
    nlmsgerr payload{};
    payload.error = error;
    return Message(NLMSG_ERROR, sequence, &payload, sizeof payload);
}

// Message pads its buffers to multiples of 4, so each message placed after another starts on the
// boundary where netlink expects the next header.
std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The connection every reply row is checked against. Rows that must be rejected for their
// endpoints alter the address, the port or the family of one end or both.
const vs_endpoint kClient = Endpoint("127.0.0.1", 40001);
const vs_endpoint kServer = Endpoint("127.0.0.1", 5555);

// The uid is compared only for kOwner and the error only for kError; in the other rows the zeros
// are filler and prove nothing.
struct ReplyCase {
    const char* name;
    std::vector<uint8_t> bytes;  // answering request 9
    vss::OwnerReply::Kind kind;
    uint32_t uid;
    int error;
};

class OwnerReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(OwnerReplyTest, TrustsOnlyTheAnswerAboutTheSocketAsked) {
    const ReplyCase& row = GetParam();
    // The 9 is the sequence number asked about, so rows built with 8 play answers left over from
    // an earlier request.
    const vss::OwnerReply reply = vss::ParseOwnerReply(row.bytes, 9, kClient, kServer);
    EXPECT_EQ(reply.kind, row.kind);
    if (row.kind == vss::OwnerReply::kOwner) {
        EXPECT_EQ(reply.uid, row.uid);
    }
    if (row.kind == vss::OwnerReply::kError) {
        EXPECT_EQ(reply.error, row.error);
    }
}

// Messages with another sequence number are skipped: in StaleAnswerFirst user 61234 is passed over
// for 1000, and OnlyStale gives the same result as an empty buffer. A matching number is not
// enough, as the endpoints must agree too. ShortMessage has an honest header but lacks the last 4
// bytes of the payload; the uid is still inside, yet the answer is refused. LengthPastTheEnd
// claims 4112 bytes in a buffer of 20.
INSTANTIATE_TEST_SUITE_P(
    Replies, OwnerReplyTest,
    ::testing::Values(
        ReplyCase{"Owner", Found(9, kClient, kServer, 1000), vss::OwnerReply::kOwner, 1000, 0},
        ReplyCase{"RootOwner", Found(9, kClient, kServer, 0), vss::OwnerReply::kOwner, 0, 0},
        ReplyCase{"StaleAnswerFirst",
                  Join({Found(8, kClient, kServer, 61234), Found(9, kClient, kServer, 1000)}),
                  vss::OwnerReply::kOwner, 1000, 0},
        ReplyCase{"ClosingSocket",
                  Found(9, kClient, kServer, 1000, sizeof(inet_diag_msg), 8 /* close wait */),
                  vss::OwnerReply::kOwner, 1000, 0},
        // The kernel's own remnants report user 0, which must not pass for root.
        ReplyCase{"TimeWait", Found(9, kClient, kServer, 0, sizeof(inet_diag_msg), 6),
                  vss::OwnerReply::kNoSocket, 0, 0},
        ReplyCase{"NotYetAccepted", Found(9, kClient, kServer, 0, sizeof(inet_diag_msg), 12),
                  vss::OwnerReply::kNoSocket, 0, 0},
        ReplyCase{"MappedSocket", FoundMapped(9, kClient, kServer, 1000), vss::OwnerReply::kOwner,
                  1000, 0},
        ReplyCase{"MappedOtherAddress", FoundMapped(9, Endpoint("127.0.0.2", 40001), kServer, 1000),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"OnlyStale", Found(8, kClient, kServer, 1000), vss::OwnerReply::kNotYet, 0, 0},
        ReplyCase{"Empty", {}, vss::OwnerReply::kNotYet, 0, 0},
        ReplyCase{"NoSuchSocket", Error(9, -ENOENT), vss::OwnerReply::kNoSocket, 0, 0},
        ReplyCase{"Refused", Error(9, -EPERM), vss::OwnerReply::kError, 0, EPERM},
        ReplyCase{"Acknowledgement", Error(9, 0), vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"AnotherPort", Found(9, Endpoint("127.0.0.1", 40002), kServer, 1000),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"AnotherAddress", Found(9, Endpoint("127.0.0.2", 40001), kServer, 1000),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"AnotherListener", Found(9, kClient, Endpoint("127.0.0.1", 5556), 1000),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"AnotherFamily", Found(9, Endpoint("::1", 40001), Endpoint("::1", 5555), 1000),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"ShortMessage", Found(9, kClient, kServer, 1000, sizeof(inet_diag_msg) - 4),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"LengthPastTheEnd",
                  Message(SOCK_DIAG_BY_FAMILY, 9, "x", 1, sizeof(nlmsghdr) + 4096),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"LengthShorterThanAHeader", Message(SOCK_DIAG_BY_FAMILY, 9, "x", 1, 4),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"TrailingBytes", Join({Found(8, kClient, kServer, 1), {1, 2, 3}}),
                  vss::OwnerReply::kMalformed, 0, 0},
        ReplyCase{"OtherType", Message(NLMSG_DONE, 9, "\0\0\0\0", 4), vss::OwnerReply::kMalformed,
                  0, 0}),
    [](const ::testing::TestParamInfo<ReplyCase>& row) { return std::string(row.param.name); });

// A listener on 127.0.0.1 and a connection to it from `client`, accepted.
struct Connection {
    UniqueFd listener;
    UniqueFd client;
    // Valid only when every step of Connect worked, so callers test this one before they use
    // either endpoint.
    UniqueFd accepted;
    // The client's end as accept reported it, which is the view the relay has of a connection.
    vs_endpoint from{};
    // The listener's end, including the port the kernel picked.
    vs_endpoint server{};
};

// Binds to port 0 so that the kernel picks a free port and test runs don't collide. When the
// loopback address of the family can't be bound, it returns early with accepted invalid and both
// endpoints zero, and the caller decides whether that is a failure.
Connection Connect(int family) {
    Connection connection;
    const char* loopback = family == AF_INET ? "127.0.0.1" : "::1";
    connection.listener.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, loopback, &in->sin_addr);
        // The exact size for the family, used for bind and connect and as the room getsockname may
        // fill.
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, loopback, &in6->sin6_addr);
        length = sizeof *in6;
    }
    if (::bind(connection.listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(connection.listener.get(), 8) != 0)
        return connection;
    ::getsockname(connection.listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Must come after getsockname, which replaced the zero port in address with the real one; the
    // connect below relies on that as well.
    vs_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&address), length, &connection.server);
    connection.client.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the handshake from the listen backlog, so a blocking connect returns
    // before accept is called and one thread can play both ends.
    EXPECT_EQ(::connect(connection.client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    connection.accepted.reset(::accept4(
        connection.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
    vs_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength, &connection.from);
    return connection;
}

TEST(SocketOwnerTest, TheKernelNamesTheOwnerOfARealConnectionUntilItIsGone) {
    // One owner object serves all the lookups of both rounds, so an answer left unread by one
    // lookup would show up in the next.
    vss::SocketOwner owner;
    ASSERT_TRUE(owner.Usable()) << std::strerror(owner.OpenError());
    for (const int family : {AF_INET, AF_INET6}) {
        Connection connection = Connect(family);
        if (!connection.accepted.valid()) {
            // Only IPv6 may be missing; without an IPv4 loopback connection the test fails.
            EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback connection";
            continue;  // a machine without IPv6
        }
        // A new socket belongs to the user its creator acts as, so the effective id is compared
        // and not the real one.
        EXPECT_EQ(owner.Of(connection.from, connection.server), ::geteuid());
        // The accepted end is the relay's own, not the socket that connected.
        EXPECT_EQ(owner.Of(connection.server, connection.from), ::geteuid());
        vs_endpoint wrongPort = connection.from;
        // The neighbouring port stands for a socket that is not connected to this listener. From
        // 65535 it goes to 1, because adding one would wrap to 0, which is no real port.
        wrongPort.port = static_cast<uint16_t>(wrongPort.port == 65535 ? 1 : wrongPort.port + 1);
        EXPECT_EQ(owner.Of(wrongPort, connection.server), std::nullopt);
        // Closed first, the connecting socket lingers in TIME_WAIT, which is nobody's.
        connection.client.reset();
        // This second close completes the shutdown and moves the client's end into TIME_WAIT. In
        // the opposite order the remnant would be the accepted end, and the query below would test
        // something else.
        connection.accepted.reset();
        EXPECT_EQ(owner.Of(connection.from, connection.server), std::nullopt) << family;
    }
}

// The hook's AF_INET6 socket on a machine without an IPv6 listener reaches the IPv4 one from
// ::ffff:127.0.0.1; the relay sees 127.0.0.1 and must still learn it is ours.
TEST(SocketOwnerTest, NamesTheOwnerOfAnIpv6SocketThatReachedAnIpv4Listener) {
    vss::SocketOwner owner;
    ASSERT_TRUE(owner.Usable());
    // Wanted for its listener. Its own connection is already accepted, so the backlog is empty and
    // the accept4 below can only return the mapped one.
    Connection connection = Connect(AF_INET);
    ASSERT_TRUE(connection.accepted.valid());
    UniqueFd mapped(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // An IPv6-only socket can't reach a mapped IPv4 address, and the default is a system setting,
    // so it is switched off explicitly.
    const int off = 0;
    ::setsockopt(mapped.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 listener{};
    listener.sin6_family = AF_INET6;
    listener.sin6_port = htons(connection.server.port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &listener.sin6_addr);
    ASSERT_EQ(::connect(mapped.get(), reinterpret_cast<sockaddr*>(&listener), sizeof listener), 0)
        << std::strerror(errno);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    UniqueFd accepted(::accept4(connection.listener.get(), reinterpret_cast<sockaddr*>(&peer),
                                &peerLength, SOCK_CLOEXEC));
    vs_endpoint from{};
    ASSERT_TRUE(vs_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength, &from));
    // The listener is an IPv4 socket and so reports a plain IPv4 peer. The query is therefore
    // asked in IPv4 terms about a socket that is AF_INET6, the case FoundMapped imitates in the
    // reply table.
    ASSERT_EQ(from.family, AF_INET);
    EXPECT_EQ(owner.Of(from, connection.server), ::geteuid());
}

TEST(SocketOwnerTest, NamesAnotherUsersSocketAsTheirs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user";
    vss::SocketOwner owner;
    ASSERT_TRUE(owner.Usable());
    // This first connection stays open as root's, so that two owners share one listener and only
    // the client's port tells them apart.
    Connection connection = Connect(AF_INET);
    ASSERT_TRUE(connection.accepted.valid());
    // A second connection to the same listener, made by a socket of user 61234.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(connection.listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    int ready[2];  // the child says when it has connected, and waits until this end closes
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // The groups go first and the user last, since a process that has given up root may no
        // longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(61234, 61234, 61234) != 0 ||
            ::setresuid(61234, 61234, 61234) != 0)
            ::_exit(2);
        // Created only after the switch of user, because ownership is fixed when the socket is
        // made; one opened earlier would still be root's.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            ::_exit(3);
        char byte = 0;
        ::write(ready[1], &byte, 1);
        ::read(ready[1], &byte, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 1;
    // A child that failed exits without writing. Since the parent has closed its copy of ready[1],
    // the read then returns 0 and the test stops here instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    UniqueFd accepted(::accept4(connection.listener.get(), reinterpret_cast<sockaddr*>(&peer),
                                &peerLength, SOCK_CLOEXEC));
    vs_endpoint from{};
    vs_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peerLength, &from);
    EXPECT_EQ(owner.Of(from, connection.server), 61234u);
    // The first connection must still be root's, which shows that the answer follows the client's
    // port and not the listener.
    EXPECT_EQ(owner.Of(connection.from, connection.server), 0u);
    ::close(ready[0]);
    // Closing ready[0] ended the child's second read, so the child can exit; without that close
    // waitpid would never return.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 2 means that the change of user failed and 3 that the connect did.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
