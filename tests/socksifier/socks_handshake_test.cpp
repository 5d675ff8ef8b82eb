// The handshake of the proxy library against scripted proxies: what it sends, what it makes
// of each answer, and that it leaves the bytes after the reply to the application.
#include "socksifier/socks/socks_handshake.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platform/unique_fd.h"
#include "socksifier/common/monotonic_clock.h"
#include "tests/support/scripted_peer.h"

namespace {

using Bytes = std::string;
using Peer = test::ScriptedPeer;

// Version 5, one method offered, method 0 for no authentication. The explicit length is needed
// throughout these constants, because a string built from the literal alone would stop at the
// first zero byte.
const Bytes kGreeting("\x05\x01\x00", 3);
// Version, connect command, reserved byte, address type 1, then address and port in network order:
// 80 is 00 50.
const Bytes kSocks5Request("\x05\x01\x00\x01\xc0\x00\x02\x07\x00\x50", 10);  // 192.0.2.7:80
// SOCKS4 puts the port before the address, and its last zero byte ends an empty user id.
const Bytes kSocks4Request("\x04\x01\x00\x50\xc0\x00\x02\x07\x00", 9);
const Bytes kSocks5Granted("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
// Byte 0x5a is 90, the code that the granted SOCKS4 rows expect in the result.
const Bytes kSocks4Granted("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
const Bytes kAfterReply = "HTTP/1.0 200 OK\r\n";  // the server speaks first, right after

// Builds the destination for a row. Everything not set for the kind stays zero, which also
// terminates the name.
vs_socks_target Target(vs_target_kind kind) {
    vs_socks_target target{};
    target.kind = kind;
    target.port = 80;
    if (kind == VS_TARGET_IPV4)
        std::memcpy(target.address, "\xc0\x00\x02\x07", 4);
    // The other fifteen bytes are zero, so this makes ::1.
    if (kind == VS_TARGET_IPV6)
        target.address[15] = 1;
    // The name has 19 characters: 0x13 in the SOCKS5 length byte, and 20 bytes with its terminator
    // in SOCKS4a.
    if (kind == VS_TARGET_NAME)
        std::strcpy(target.name, "proxy-resolves.test");
    return target;
}

// A scripted proxy and the outcome of one handshake with it. Each row runs twice, on a blocking
// and on a non-blocking socket.
struct HandshakeCase {
    const char* name;
    int version;
    vs_target_kind target;
    std::vector<Peer::Step> script;
    Bytes sent;  // what the proxy must have received
    // 0 on success, otherwise an errno value; it is returned, not left in errno.
    int error;   // what the handshake returns
    // -1 when no code was obtained, as after a close, a timeout or a request that was never sent.
    int code;    // the proxy's code in the result
    // How far the handshake got: "request", "method", "reply" or "done".
    const char* stage;
    // Time allowed from the start of the handshake. Only the silent proxy lowers it, so that its
    // timeout comes quickly.
    int deadlineMs = 20000;
};

void PrintTo(const HandshakeCase& row, std::ostream* out) {
    *out << row.name;
}

std::vector<HandshakeCase> Cases() {
    // The granted rows split replies at awkward points and glue kAfterReply to the last piece, so
    // reading one byte too many loses application data. Socks5HostUnreachable sends just two
    // bytes: a refusal must be recognised without waiting for the rest. In Socks5Name the literal
    // is broken before "abc" because those letters would otherwise extend the hex escape; the
    // reply is 5 + 3 + 2 = 10 bytes.
    return {
        {"Socks5Granted",
         5,
         VS_TARGET_IPV4,
         {Peer::Read(3), Peer::Send("\x05"), Peer::Send(Bytes("\x00", 1)), Peer::Read(10),
          Peer::Send(kSocks5Granted.substr(0, 4)),
          Peer::Send(kSocks5Granted.substr(4) + kAfterReply), Peer::Silence()},
         kGreeting + kSocks5Request,
         0,
         0,
         "done"},
        {"Socks5Name",
         5,
         VS_TARGET_NAME,
         {Peer::Read(3), Peer::Send(Bytes("\x05\x00", 2)), Peer::Read(4 + 1 + 19 + 2),
          Peer::Send(Bytes("\x05\x00\x00\x03\x03"
                           "abc\x00\x50",
                           10) +
                     kAfterReply),
          Peer::Silence()},
         kGreeting + Bytes("\x05\x01\x00\x03\x13proxy-resolves.test\x00\x50", 26),
         0,
         0,
         "done"},
        {"Socks5ClosesAfterGreeting",
         5,
         VS_TARGET_IPV4,
         {Peer::Read(3)},
         kGreeting,
         ECONNREFUSED,
         -1,
         "method"},
        {"Socks5NoAcceptableMethod",
         5,
         VS_TARGET_IPV4,
         {Peer::Read(3), Peer::Send(Bytes("\x05\xff", 2))},
         kGreeting,
         ECONNREFUSED,
         0xff,
         "method"},
        {"Socks5Refused",
         5,
         VS_TARGET_IPV4,
         {Peer::Read(3), Peer::Send(Bytes("\x05\x00", 2)), Peer::Read(10),
          Peer::Send(Bytes("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10))},
         kGreeting + kSocks5Request,
         ECONNREFUSED,
         5,
         "reply"},
        {"Socks5HostUnreachable",
         5,
         VS_TARGET_IPV4,
         {Peer::Read(3), Peer::Send(Bytes("\x05\x00", 2)), Peer::Read(10),
          Peer::Send(Bytes("\x05\x04", 2))},
         kGreeting + kSocks5Request,
         EHOSTUNREACH,
         4,
         "reply"},
        {"Socks5ClosesMidReply",
         5,
         VS_TARGET_IPV4,
         {Peer::Read(3), Peer::Send(Bytes("\x05\x00", 2)), Peer::Read(10),
          Peer::Send(Bytes("\x05\x00\x00\x01\x7f", 5))},
         kGreeting + kSocks5Request,
         ECONNREFUSED,
         -1,
         "reply"},
        {"Socks5Silent",
         5,
         VS_TARGET_IPV4,
         {Peer::Read(3), Peer::Silence()},
         kGreeting,
         ETIMEDOUT,
         -1,
         "method",
         300},
        {"Socks4Granted",
         4,
         VS_TARGET_IPV4,
         {Peer::Read(9), Peer::Send(kSocks4Granted.substr(0, 3)),
          Peer::Send(kSocks4Granted.substr(3) + kAfterReply), Peer::Silence()},
         kSocks4Request,
         0,
         90,
         "done"},
        {"Socks4aName",
         4,
         VS_TARGET_NAME,
         {Peer::Read(9 + 20), Peer::Send(kSocks4Granted + kAfterReply), Peer::Silence()},
         Bytes("\x04\x01\x00\x50\x00\x00\x00\x01\x00proxy-resolves.test\x00", 29),
         0,
         90,
         "done"},
        {"Socks4Rejected",
         4,
         VS_TARGET_IPV4,
         {Peer::Read(9), Peer::Send(Bytes("\x00\x5b\x00\x00\x00\x00\x00\x00", 8))},
         kSocks4Request,
         ECONNREFUSED,
         91,
         "reply"},
        {"Socks4CannotCarryIpv6",
         4,
         VS_TARGET_IPV6,
         {Peer::Silence()},
         "",
         ENETUNREACH,
         -1,
         "request"},
    };
}

class SocksHandshakeTest : public ::testing::TestWithParam<std::tuple<HandshakeCase, bool>> {};

TEST_P(SocksHandshakeTest, ExchangesWithTheProxy) {
    const auto& [row, nonblocking] = GetParam();
    Peer proxy(row.script);
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = proxy.endpoint();
    // Connects while the socket is still blocking; with O_NONBLOCK already set, connect could
    // return EINPROGRESS and the handshake would start too early.
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Kept so that blocking mode can be restored for the final read.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (nonblocking)
        ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);

    std::vector<std::pair<int, Bytes>> traffic;
    // A lambda without captures converts to the plain function pointer the library takes, so the
    // vector travels through the context pointer.
    const vs_traffic_fn record = [](void* context, int sent, const uint8_t* bytes, size_t length) {
        static_cast<std::vector<std::pair<int, Bytes>>*>(context)->emplace_back(
            sent, Bytes(reinterpret_cast<const char*>(bytes), length));
    };
    const vs_socks_target target = Target(row.target);
    vs_handshake_result result{};
    // A marker value: if any call inside the handshake leaks its errno, the check after it sees
    // the change.
    errno = 1234;
    // The deadline is a point on the monotonic clock, not a duration, so the row's milliseconds
    // are added to the current time.
    const int error =
        vs_socks_handshake(fd.get(), row.version, &target, vs_monotonic_ms() + row.deadlineMs,
                           record, &traffic, &result);
    EXPECT_EQ(errno, 1234) << "errno must be kept";
    EXPECT_EQ(error, row.error) << std::strerror(error);
    EXPECT_EQ(result.code, row.code);
    EXPECT_STREQ(result.stage, row.stage);
    // A handshake that switches the socket's mode to do its waiting has to put it back, on failure
    // as well as on success.
    EXPECT_EQ((::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) != 0, nonblocking) << "flags changed";

    // Joins the outgoing pieces, so the test does not depend on how many writes the request took.
    Bytes sent;
    for (const auto& [outgoing, bytes] : traffic) {
        if (outgoing)
            sent += bytes;
    }
    EXPECT_EQ(sent, row.sent);
    if (row.error == 0) {
        // What the server said after the reply is still in the socket for the application.
        ::fcntl(fd.get(), F_SETFL, flags);
        std::string rest(kAfterReply.size(), '\0');
        // MSG_WAITALL waits for all 17 bytes only on a blocking socket, which is why the saved
        // flags go back first. A short count means the handshake consumed part of them.
        ASSERT_EQ(::recv(fd.get(), rest.data(), rest.size(), MSG_WAITALL),
                  static_cast<ssize_t>(rest.size()));
        EXPECT_EQ(rest, kAfterReply);
    }
    fd.reset();
    // The row for IPv6 over SOCKS4 fails before anything is written, so there is no request to
    // look for.
    if (!row.sent.empty()) {
        // The proxy read the request before it answered, so it has recorded it by now.
        EXPECT_EQ(proxy.received(), row.sent);
    }
}

// Combine pairs 12 rows with both socket modes, giving 24 tests.
INSTANTIATE_TEST_SUITE_P(Proxies, SocksHandshakeTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<HandshakeCase, bool>>& row) {
                             // The mode has to be part of the name, since test names must be
                             // unique and each row appears twice.
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "NonBlocking" : "Blocking");
                         });

}  // namespace
