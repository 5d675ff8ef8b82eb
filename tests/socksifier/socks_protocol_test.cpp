// The SOCKS messages byte for byte: requests of each kind, and replies whole, split and wrong.
#include "socksifier/socks/socks_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// The array type accepts exactly four bytes plus the literal's terminator, so an address of the
// wrong length does not compile. Embedded zero bytes are kept, as the size comes from the type.
vs_socks_target Ipv4(const char (&address)[5], uint16_t port) {
    vs_socks_target target{};
    target.kind = VS_TARGET_IPV4;
    std::memcpy(target.address, address, 4);
    // Stored in host order; the builder writes it high byte first, so 8080 becomes 1f 90.
    target.port = port;
    return target;
}

// The address must hold 16 bytes, because that many are copied without looking at its length.
vs_socks_target Ipv6(const std::string& address, uint16_t port) {
    vs_socks_target target{};
    target.kind = VS_TARGET_IPV6;
    std::memcpy(target.address, address.data(), 16);
    target.port = port;
    return target;
}

vs_socks_target Name(const std::string& name, uint16_t port) {
    vs_socks_target target{};
    target.kind = VS_TARGET_NAME;
    // Copies at most one byte less than the field, so the zero left by the initializer still ends
    // the name. The empty name stays empty, which the builders must refuse.
    std::memcpy(target.name, name.data(), std::min(name.size(), sizeof target.name - 1));
    target.port = port;
    return target;
}

// One destination and the exact request it must become in the given protocol version.
struct RequestCase {
    const char* name;
    int version;
    vs_socks_target target;
    Bytes expected;  // empty: the builder must refuse
};

void PrintTo(const RequestCase& row, std::ostream* out) {
    *out << row.name;
}

// Both builders share this fixture; the row's version selects one of them.
class SocksRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SocksRequestTest, BuildsTheBytes) {
    const RequestCase& row = GetParam();
    uint8_t out[VS_SOCKS_REQUEST_MAX];
    // Any version other than 5 goes to the SOCKS4 builder.
    const size_t length = row.version == 5 ? vs_socks5_build_connect(&row.target, out, sizeof out)
                                           : vs_socks4_build_connect(&row.target, out, sizeof out);
    // A refusal returns length 0, which turns into an empty string and so equals the empty
    // expectation of the refusing rows.
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), length), row.expected);
    // One byte short of room is refused, never truncated.
    if (!row.expected.empty()) {
        // Offers one byte less than the request needs: the 10-byte Socks5Ipv4 request gets room
        // for 9 and must return 0. Refused rows are left out, since subtracting from a length of 0
        // would wrap to a huge size.
        const size_t shorter = row.version == 5
                                   ? vs_socks5_build_connect(&row.target, out, length - 1)
                                   : vs_socks4_build_connect(&row.target, out, length - 1);
        EXPECT_EQ(shorter, 0u);
    }
}

// Fifteen zero bytes and a one: ::1 in network order.
const std::string kLoopback6 = std::string(15, '\0') + "\x01";

INSTANTIATE_TEST_SUITE_P(
    Requests, SocksRequestTest,
    ::testing::Values(RequestCase{"Socks5Ipv4", 5, Ipv4("\x7f\x00\x02\x01", 8080),
                                  Bytes("\x05\x01\x00\x01\x7f\x00\x02\x01\x1f\x90", 10)},
                      RequestCase{"Socks5Ipv6", 5, Ipv6(kLoopback6, 443),
                                  Bytes("\x05\x01\x00\x04", 4) + kLoopback6 + Bytes("\x01\xbb", 2)},
                      RequestCase{"Socks5Name", 5, Name("localhost", 80),
                                  Bytes("\x05\x01\x00\x03\x09localhost\x00\x50", 16)},
                      RequestCase{"Socks5LongestName", 5, Name(std::string(255, 'a'), 1),
                                  Bytes("\x05\x01\x00\x03\xff", 5) + std::string(255, 'a') +
                                      Bytes("\x00\x01", 2)},
                      RequestCase{"Socks5EmptyName", 5, Name("", 80), ""},
                      RequestCase{"Socks4Ipv4", 4, Ipv4("\xc0\x00\x02\x01", 65535),
                                  Bytes("\x04\x01\xff\xff\xc0\x00\x02\x01\x00", 9)},
                      RequestCase{"Socks4aName", 4, Name("example.test", 80),
                                  Bytes("\x04\x01\x00\x50\x00\x00\x00\x01\x00"
                                        "example.test\x00",
                                        22)},
                      RequestCase{"Socks4CannotCarryIpv6", 4, Ipv6(kLoopback6, 80), ""},
                      RequestCase{"Socks4EmptyName", 4, Name("", 80), ""}),
    [](const ::testing::TestParamInfo<RequestCase>& row) { return std::string(row.param.name); });

TEST(SocksGreetingTest, OffersNoAuthenticationOnly) {
    uint8_t out[8];
    const size_t length = vs_socks5_build_greeting(out, sizeof out);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), length), Bytes("\x05\x01\x00", 3));
    // The greeting takes three bytes, so a buffer of two must be refused with 0, as the request
    // builders do.
    EXPECT_EQ(vs_socks5_build_greeting(out, 2), 0u);
}

// Which parser a row feeds. The first two are successive stages of SOCKS5: the method answer, then
// the connect reply.
enum class Parser { kMethod, kSocks5, kSocks4 };

// Bytes from a proxy and the verdict on them. Fields that a status does not use are left unchecked
// by the test.
struct ReplyCase {
    const char* name;
    Parser parser;
    // May be cut short on purpose: many refusals are given as two bytes, enough for the verdict.
    Bytes reply;
    vs_reply_status status;
    // Counted from the start of the reply, not from what has arrived: with 5 of 11 bytes present
    // it is 11, not 6.
    size_t needed;  // INCOMPLETE only
    // -1 when the bytes gave no usable code, for instance after a wrong version byte.
    int code;
    int error;  // errno for REFUSED/MALFORMED
};

void PrintTo(const ReplyCase& row, std::ostream* out) {
    *out << row.name;
}

// Passes the bytes to the chosen parser with their exact length. The parsers keep nothing between
// calls here: each call gets the reply from its first byte.
vs_reply Parse(Parser parser, const Bytes& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    switch (parser) {
        case Parser::kMethod:
            return vs_socks5_parse_method(data, bytes.size());
        case Parser::kSocks5:
            return vs_socks5_parse_connect(data, bytes.size());
        case Parser::kSocks4:
        // Shares the SOCKS4 branch so that every path returns a value.
        default:
            return vs_socks4_parse_reply(data, bytes.size());
    }
}

class SocksReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Checks the verdict on the row's bytes first; a granted reply is then replayed as a series of
// ever longer prefixes.
TEST_P(SocksReplyTest, ParsesTheReply) {
    const ReplyCase& row = GetParam();
    const vs_reply reply = Parse(row.parser, row.reply);
    EXPECT_EQ(reply.status, row.status);
    // An incomplete reply is judged by how much it asks for, a finished one by its code.
    if (row.status == VS_REPLY_INCOMPLETE) {
        EXPECT_EQ(reply.needed, row.needed);
    } else {
        EXPECT_EQ(reply.code, row.code);
    }
    if (row.status == VS_REPLY_REFUSED || row.status == VS_REPLY_MALFORMED) {
        // Codes mean different things in each version, so the version goes along; the method
        // answer belongs to 5. Code 3 in SOCKS5, for example, becomes ENETUNREACH.
        EXPECT_EQ(vs_socks_reply_errno(row.parser == Parser::kSocks4 ? 4 : 5, reply), row.error);
    }
    if (row.status != VS_REPLY_GRANTED)
        return;
    // Fed byte by byte, as a slow proxy sends it, a granted reply asks for more until it is
    // whole, and never for a byte past its end.
    for (size_t have = 0; have < row.reply.size(); ++have) {
        const vs_reply partial = Parse(row.parser, row.reply.substr(0, have));
        ASSERT_EQ(partial.status, VS_REPLY_INCOMPLETE) << "after " << have << " bytes";
        // Asking for no more than is already there would leave a reading loop without progress.
        EXPECT_GT(partial.needed, have);
        // Asking for too much would make the caller take application data that follows the reply,
        // or wait for bytes that never come.
        EXPECT_LE(partial.needed, row.reply.size()) << "after " << have << " bytes";
    }
}

// The needed counts follow the layout. Three bytes of a SOCKS5 reply ask for 5, the head plus the
// first address byte, which holds the length if the address is a name. A 4-character name then
// gives 4 + 1 + 4 + 2 = 11, and IPv6 gives 4 + 16 + 2 = 22. A malformed reply can still carry a
// code: method 2, which was not offered, and SOCKS4 code 16. SOCKS4 replies may start with 0 or 4,
// while 5 is malformed.
INSTANTIATE_TEST_SUITE_P(
    Replies, SocksReplyTest,
    ::testing::Values(
        ReplyCase{"MethodNone", Parser::kMethod, Bytes("\x05\x00", 2), VS_REPLY_GRANTED, 0, 0, 0},
        ReplyCase{"MethodNoneAcceptable", Parser::kMethod, Bytes("\x05\xff", 2), VS_REPLY_REFUSED,
                  0, 0xff, ECONNREFUSED},
        ReplyCase{"MethodNotOffered", Parser::kMethod, Bytes("\x05\x02", 2), VS_REPLY_MALFORMED, 0,
                  2, ECONNREFUSED},
        ReplyCase{"MethodWrongVersion", Parser::kMethod, Bytes("\x04", 1), VS_REPLY_MALFORMED, 0,
                  -1, ECONNREFUSED},
        ReplyCase{"MethodEmpty", Parser::kMethod, "", VS_REPLY_INCOMPLETE, 2, -1, 0},
        ReplyCase{"Socks5Ipv4Granted", Parser::kSocks5,
                  Bytes("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10), VS_REPLY_GRANTED, 0, 0, 0},
        ReplyCase{"Socks5Ipv6Granted", Parser::kSocks5,
                  Bytes("\x05\x00\x00\x04", 4) + std::string(16, '\0') + Bytes("\x00\x50", 2),
                  VS_REPLY_GRANTED, 0, 0, 0},
        ReplyCase{"Socks5NameGranted", Parser::kSocks5,
                  Bytes("\x05\x00\x00\x03\x04host\x00\x50", 11), VS_REPLY_GRANTED, 0, 0, 0},
        ReplyCase{"Socks5HeadOnly", Parser::kSocks5, Bytes("\x05\x00\x00", 3), VS_REPLY_INCOMPLETE,
                  5, -1, 0},
        ReplyCase{"Socks5NameLengthKnown", Parser::kSocks5, Bytes("\x05\x00\x00\x03\x04", 5),
                  VS_REPLY_INCOMPLETE, 11, -1, 0},
        ReplyCase{"Socks5Ipv6Partial", Parser::kSocks5, Bytes("\x05\x00\x00\x04\x00\x00", 6),
                  VS_REPLY_INCOMPLETE, 22, -1, 0},
        ReplyCase{"Socks5GeneralFailure", Parser::kSocks5, Bytes("\x05\x01", 2), VS_REPLY_REFUSED,
                  0, 1, ECONNREFUSED},
        ReplyCase{"Socks5NotAllowed", Parser::kSocks5, Bytes("\x05\x02\x00\x01", 4),
                  VS_REPLY_REFUSED, 0, 2, ECONNREFUSED},
        ReplyCase{"Socks5NetworkUnreachable", Parser::kSocks5, Bytes("\x05\x03", 2),
                  VS_REPLY_REFUSED, 0, 3, ENETUNREACH},
        ReplyCase{"Socks5HostUnreachable", Parser::kSocks5, Bytes("\x05\x04", 2), VS_REPLY_REFUSED,
                  0, 4, EHOSTUNREACH},
        ReplyCase{"Socks5ConnectionRefused", Parser::kSocks5, Bytes("\x05\x05", 2),
                  VS_REPLY_REFUSED, 0, 5, ECONNREFUSED},
        ReplyCase{"Socks5TtlExpired", Parser::kSocks5, Bytes("\x05\x06", 2), VS_REPLY_REFUSED, 0, 6,
                  ETIMEDOUT},
        ReplyCase{"Socks5CommandNotSupported", Parser::kSocks5, Bytes("\x05\x07", 2),
                  VS_REPLY_REFUSED, 0, 7, ECONNREFUSED},
        ReplyCase{"Socks5AddressTypeNotSupported", Parser::kSocks5, Bytes("\x05\x08", 2),
                  VS_REPLY_REFUSED, 0, 8, ENETUNREACH},
        ReplyCase{"Socks5BadAddressType", Parser::kSocks5, Bytes("\x05\x00\x00\x09\x00", 5),
                  VS_REPLY_MALFORMED, 0, -1, ECONNREFUSED},
        ReplyCase{"Socks5AnsweredAsSocks4", Parser::kSocks5, Bytes("\x00\x5a", 2),
                  VS_REPLY_MALFORMED, 0, -1, ECONNREFUSED},
        ReplyCase{"Socks4Granted", Parser::kSocks4, Bytes("\x00\x5a\x00\x00\x00\x00\x00\x00", 8),
                  VS_REPLY_GRANTED, 0, 90, 0},
        ReplyCase{"Socks4GrantedVersion4", Parser::kSocks4,
                  Bytes("\x04\x5a\x00\x50\x7f\x00\x00\x01", 8), VS_REPLY_GRANTED, 0, 90, 0},
        ReplyCase{"Socks4Partial", Parser::kSocks4, Bytes("\x00\x5a\x00", 3), VS_REPLY_INCOMPLETE,
                  8, -1, 0},
        ReplyCase{"Socks4Rejected", Parser::kSocks4, Bytes("\x00\x5b", 2), VS_REPLY_REFUSED, 0, 91,
                  ECONNREFUSED},
        ReplyCase{"Socks4NoIdentd", Parser::kSocks4, Bytes("\x00\x5c", 2), VS_REPLY_REFUSED, 0, 92,
                  ECONNREFUSED},
        ReplyCase{"Socks4UnknownCode", Parser::kSocks4, Bytes("\x00\x10", 2), VS_REPLY_MALFORMED, 0,
                  16, ECONNREFUSED},
        ReplyCase{"Socks4AnsweredAsSocks5", Parser::kSocks4, Bytes("\x05\x00", 2),
                  VS_REPLY_MALFORMED, 0, -1, ECONNREFUSED}),
    [](const ::testing::TestParamInfo<ReplyCase>& row) { return std::string(row.param.name); });

}  // namespace
