/*
 * Checks test_socks_proxy by letting a scripted peer play the SOCKS proxy and, once the tunnel
 * stands, the validation service behind it on the same connection. A table gives the peer's moves,
 * the expected result and a trace line; one parameterised test runs each row and then counts open
 * descriptors. Separate tests compare exact request bytes, the country filter, rejected types and
 * addresses, and the settings in force during a check. The fixture stores the settings in a
 * temporary home before a test body runs, so destination and timeout come from there unless a
 * snapshot scope is active.
 */
#include "verify/socks_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "platform/unique_fd.h"
#include "shell/settings.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/trace_capture.h"
#include "verify/check_settings.h"
#include "verify/socket_primitives.h"

namespace {

using test::ScriptedPeer;
using Script = std::vector<ScriptedPeer::Step>;

// Protocol bytes include zeros, which would end a C string, so binary strings are built from a
// list of numbers. Values above 127, such as 255, are cast to char one by one.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

// The validation service's part, played by the same peer once the tunnel stands.
Script ServiceAnswers(const std::string& line = "5EC7A1D3:1:127.0.1.9:DE:Germany:") {
    // The peer waits for the blank line that ends the HTTP request head before it answers. An
    // answer that arrives while the client still reads proxy replies is left to the one-segment
    // rows.
    return {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(test::ValidationReply(line))};
}

// Joins two scripts in order. The first is taken by value, so a copy is extended and the second
// stays unchanged.
Script Then(Script first, const Script& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// SOCKS4 reply: version byte 0, code 90 for granted, then two port and four address bytes, eight
// in all.
const std::string kSocks4Grant = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
// SOCKS5 method reply: version 5, then method 0, which means no authentication.
const std::string kSocks5Method = Bytes({5, 0});
const std::string kSocks5GrantV4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
// The same line as the default of ServiceAnswers, but as plain bytes, so a row can glue it to a
// proxy reply or drip it.
const std::string kAnswer = test::ValidationReply("5EC7A1D3:1:127.0.1.9:DE:Germany:");

// The rows fill these fields by position, so reordering the members means changing each row.
struct TunnelCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    int type;
    // What the peer does, in order; when the steps run out it closes the connection, which the
    // rows about early closing depend on. Read(9) takes a SOCKS4 connect with an empty user id
    // (1+1+2+4+1 bytes), Read(3) the SOCKS5 greeting and Read(10) a SOCKS5 connect to an IPv4
    // address (4+4+2).
    Script script;
    bool result;
    std::string line;  // a record the test must write ("%s:%d" stands for the proxy)
};

// Also used by the plain TEST_F cases below, which works as long as they don't call GetParam: a
// parameter exists just for TEST_P runs.
class SocksTunnelTest : public ::testing::TestWithParam<TunnelCase> {
protected:
    SocksTunnelTest() : trace(home.root() + "/trace.log") {
        // In milliseconds. The row with a silent peer has to wait for this timeout, so a larger
        // value slows the suite.
        WriteProfileInt(kSettingsSection, "NetworkTimeout", 300);
        WriteProfileString(kSettingsSection, "ContentHost", "127.9.8.7");
        // 8080 is 0x1f90, two different bytes, so a wrong byte order shows up in the requests
        // compared below.
        WriteProfileInt(kSettingsSection, "ContentPort", 8080);
        WriteProfileString(kSettingsSection, "ShowIPRequestURL",
                           "GET http://judge/showip.php?sk=%s HTTP/1.0\r\n\r\n");
    }
    // Declared before trace because members are built in this order: the trace's path comes from
    // home.root().
    test::TempHome home;
    test::TraceCapture trace;
};

// Puts the peer's address and port in place of the first "%s:%d", whose length is the 5 below. The
// port is known once the peer exists, so table rows hold the placeholder; a line without it comes
// back unchanged.
std::string WithProxy(std::string line, const ScriptedPeer& peer) {
    const size_t at = line.find("%s:%d");
    if (at != std::string::npos)
        line.replace(at, 5, peer.address() + ":" + std::to_string(peer.port()));
    return line;
}

// Counts the entries of /proc/self/fd, which exists on Linux. The directory iterator holds a
// descriptor of its own while counting, but that adds the same amount to each reading and drops
// out of a comparison.
size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

TEST_P(SocksTunnelTest, PlaysTheProtocol) {
    const TunnelCase& row = GetParam();
    // Taken before the peer exists. The inner block destroys the peer before the second count, so
    // its sockets don't count and a difference points to a descriptor still held by the code under
    // test.
    const size_t descriptors = OpenDescriptors();
    {
        ScriptedPeer peer(row.script);
        std::string countryName, countryCode;
        EXPECT_EQ(test_socks_proxy(peer.address().c_str(), peer.port(), row.type, {}, countryName,
                                   countryCode),
                  row.result);
        // The result alone can't tell one failure from another, so the trace line shows at which
        // step the exchange ended.
        EXPECT_TRUE(trace.Has(WithProxy(row.line, peer))) << WithProxy(row.line, peer);
        // The closing line is expected on success and failure alike, with the result as 1 or 0.
        EXPECT_TRUE(trace.Has(WithProxy("Socks" + std::to_string(row.type) +
                                            " proxy test FINISHED against %s:%d tcp, result - " +
                                            (row.result ? "1" : "0"),
                                        peer)));
        // A failed row may end before a country has been received, so the code is compared just
        // for successful rows, whose answers all name DE.
        if (row.result) {
            EXPECT_EQ(countryCode, "DE");
        }
    }
    // Reached by failing rows too, so early returns have to close the socket as well.
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a socket was left open";
}

const std::string kValidated4 = "VALIDATED %s:%d  as Socks4 proxy server";
const std::string kValidated5 = "VALIDATED %s:%d  as Socks5 proxy server";
// Expected for a reply head that arrived complete but is no acceptance: a wrong version, a
// non-zero result or address type 2.
const std::string kBadConnect = "Bad response from %s:%d tcp, for Socks5 'connect' command ....";
// errno=0 marks an orderly close by the peer, where recv returns 0 and sets no error. A timeout
// reads differently: the silent SOCKS4 row expects errno 11, which is EAGAIN on Linux.
const std::string kClosed5 =
    "It seems %s:%d tcp server closed or timeout hit.... Success , errno=0";

// Several SOCKS5 rows vary the reply's length. After the four head bytes, IPv4 needs 4+2 more and
// IPv6 16+2, while a domain sends its length first: 4 for "judg" means 4+2 bytes follow, and 0
// leaves just the two port bytes. Reading too few would leave proxy bytes in front of the HTTP
// answer; reading too many would swallow its start. The one-segment rows expose the second error,
// and the dripped rows a read that takes a partial reply as complete.
INSTANTIATE_TEST_SUITE_P(
    , SocksTunnelTest,
    ::testing::Values(
        TunnelCase{
            "Socks4Granted", 4,
            Then({ScriptedPeer::Read(9), ScriptedPeer::Send(kSocks4Grant)}, ServiceAnswers()), true,
            kValidated4},
        TunnelCase{"Socks4WrongVersionByte",
                   4,
                   {ScriptedPeer::Read(9), ScriptedPeer::Send(Bytes({4, 90, 0, 0, 0, 0, 0, 0}))},
                   false,
                   "Server denied to set up tunnel - for unknown reason"},
        TunnelCase{"Socks4Rejected",
                   4,
                   {ScriptedPeer::Read(9), ScriptedPeer::Send(Bytes({0, 91, 0, 0, 0, 0, 0, 0}))},
                   false,
                   "request rejected or failed"},
        TunnelCase{"Socks4NoIdentd",
                   4,
                   {ScriptedPeer::Read(9), ScriptedPeer::Send(Bytes({0, 92, 0, 0, 0, 0, 0, 0}))},
                   false,
                   "request rejected becasue SOCKS server cannot connect to identd on the client"},
        TunnelCase{
            "Socks4IdentdMismatch",
            4,
            {ScriptedPeer::Read(9), ScriptedPeer::Send(Bytes({0, 93, 0, 0, 0, 0, 0, 0}))},
            false,
            "request rejected because the client program and identd report different user-ids"},
        TunnelCase{
            "Socks4PartialReply",
            4,
            {ScriptedPeer::Read(9), ScriptedPeer::Send(Bytes({0, 90, 0}))},
            false,
            "Bad response from %s:%d tcp, server closed or timeout hit.... Success , errno=0"},
        TunnelCase{"Socks4Silent",
                   4,
                   {ScriptedPeer::Read(9), ScriptedPeer::Silence()},
                   false,
                   "Bad response from %s:%d tcp, server closed or timeout hit.... Resource "
                   "temporarily unavailable , errno=11"},
        TunnelCase{"Socks4ClosesAfterGrant",
                   4,
                   {ScriptedPeer::Read(9), ScriptedPeer::Send(kSocks4Grant)},
                   false,
                   "Failed to validate tunnel ..."},
        TunnelCase{"Socks4NotAnonymous", 4,
                   Then({ScriptedPeer::Read(9), ScriptedPeer::Send(kSocks4Grant)},
                        ServiceAnswers("5EC7A1D3:0:")),
                   false, "Failed to validate tunnel ..."},
        TunnelCase{"Socks5Granted", 5,
                   Then({ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method),
                         ScriptedPeer::Read(10), ScriptedPeer::Send(kSocks5GrantV4)},
                        ServiceAnswers()),
                   true, kValidated5},
        TunnelCase{"Socks5MethodVersionIgnored", 5,
                   Then({ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({4, 0})),
                         ScriptedPeer::Read(10), ScriptedPeer::Send(kSocks5GrantV4)},
                        ServiceAnswers()),
                   true, kValidated5},
        TunnelCase{"Socks5NoAcceptableMethod",
                   5,
                   {ScriptedPeer::Read(3), ScriptedPeer::Send(Bytes({5, 255}))},
                   false,
                   "Bad response from %s:%d tcp, for Socks5 'method' command ...."},
        TunnelCase{"Socks5ClosesAfterMethod", 5, {ScriptedPeer::Read(3)}, false, kClosed5},
        TunnelCase{"Socks5DomainOfLengthZero", 5,
                   Then({ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method),
                         ScriptedPeer::Read(10), ScriptedPeer::Send(Bytes({5, 0, 0, 3, 0, 0, 80}))},
                        ServiceAnswers()),
                   true, kValidated5},
        TunnelCase{
            "Socks5Domain", 5,
            Then({ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method), ScriptedPeer::Read(10),
                  ScriptedPeer::Send(Bytes({5, 0, 0, 3, 4, 'j', 'u', 'd', 'g', 0, 80}))},
                 ServiceAnswers()),
            true, kValidated5},
        TunnelCase{
            "Socks5Ipv6", 5,
            Then({ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method), ScriptedPeer::Read(10),
                  ScriptedPeer::Send(Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}))},
                 ServiceAnswers()),
            true, kValidated5},
        TunnelCase{
            "Socks5AddressTypeTwo",
            5,
            {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method), ScriptedPeer::Read(10),
             ScriptedPeer::Send(Bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}))},
            false,
            kBadConnect},
        TunnelCase{
            "Socks5Refused",
            5,
            {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method), ScriptedPeer::Read(10),
             ScriptedPeer::Send(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
            false,
            kBadConnect},
        TunnelCase{
            "Socks5WrongVersion",
            5,
            {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method), ScriptedPeer::Read(10),
             ScriptedPeer::Send(Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}))},
            false,
            kBadConnect},
        TunnelCase{
            "Socks5ShortHead",
            5,
            {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method), ScriptedPeer::Read(10),
             ScriptedPeer::Send(Bytes({5, 0, 0}))},
            false,
            "Bad response from %s:%d tcp server closed or timeout hit.... Success , errno=0"},
        TunnelCase{"Socks5ShortBoundAddress",
                   5,
                   {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method),
                    ScriptedPeer::Read(10), ScriptedPeer::Send(Bytes({5, 0, 0, 1, 127, 0}))},
                   false,
                   kClosed5},
        TunnelCase{"Socks5DomainLengthMissing",
                   5,
                   {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method),
                    ScriptedPeer::Read(10), ScriptedPeer::Send(Bytes({5, 0, 0, 3}))},
                   false,
                   kClosed5},
        TunnelCase{"Socks5ClosesAfterGrant",
                   5,
                   {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method),
                    ScriptedPeer::Read(10), ScriptedPeer::Send(kSocks5GrantV4)},
                   false,
                   "Failed to validate tunnel ..."},
        // Replies that run into the next step's bytes in one segment: each read takes its own
        // and the tunnelled answer is left whole for the validation exchange.
        TunnelCase{"Socks4GrantAndAnswerInOneSegment",
                   4,
                   {ScriptedPeer::Read(9), ScriptedPeer::Send(kSocks4Grant + kAnswer),
                    ScriptedPeer::ReadUntil("\r\n\r\n")},
                   true,
                   kValidated4},
        TunnelCase{
            "Socks5AllRepliesInOneSegment",
            5,
            {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method + kSocks5GrantV4 + kAnswer),
             ScriptedPeer::ReadUntil("\r\n\r\n")},
            true,
            kValidated5},
        TunnelCase{
            "Socks5DomainGrantAndAnswerInOneSegment",
            5,
            {ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method), ScriptedPeer::Read(10),
             ScriptedPeer::Send(Bytes({5, 0, 0, 3, 4, 'j', 'u', 'd', 'g', 0, 80}) + kAnswer),
             ScriptedPeer::ReadUntil("\r\n\r\n")},
            true,
            kValidated5},
        // The same bytes one at a time.
        TunnelCase{
            "Socks5Dripped",
            5,
            {ScriptedPeer::Read(3), ScriptedPeer::Drip(kSocks5Method, 2), ScriptedPeer::Read(10),
             ScriptedPeer::Drip(Bytes({5, 0, 0, 3, 4, 'j', 'u', 'd', 'g', 0, 80}), 2),
             ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Drip(kAnswer, 2)},
            true,
            kValidated5},
        TunnelCase{"Socks4DrippedGrantThenAnswerAtOnce",
                   4,
                   {ScriptedPeer::Read(9), ScriptedPeer::Drip(kSocks4Grant, 2),
                    ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(kAnswer)},
                   true,
                   kValidated4}),
    [](const ::testing::TestParamInfo<TunnelCase>& row) { return row.param.name; });

// Compares all bytes the peer received, so the handshake and the tunnelled HTTP request are
// checked together, with nothing extra between them.
TEST_F(SocksTunnelTest, RequestsNameTheValidationServiceByAddressAndPort) {
    const std::string request = "GET http://judge/showip.php?sk=%s HTTP/1.0\r\n\r\n";
    {
        ScriptedPeer peer(
            Then({ScriptedPeer::Read(9), ScriptedPeer::Send(kSocks4Grant)}, ServiceAnswers()));
        std::string name, code;
        ASSERT_TRUE(test_socks_proxy(peer.address().c_str(), peer.port(), 4, {}, name, code));
        EXPECT_EQ(peer.received(), Bytes({4, 1, 0x1f, 0x90, 127, 9, 8, 7, 0}) +
                                       "GET http://judge/showip.php?sk= HTTP/1.0\r\n\r\n");
    }
    {
        // The answer's last field repeats the sk1 that the request carries.
        ScriptedPeer peer(Then({ScriptedPeer::Read(3), ScriptedPeer::Send(kSocks5Method),
                                ScriptedPeer::Read(10), ScriptedPeer::Send(kSocks5GrantV4)},
                               ServiceAnswers("5EC7A1D3:1:127.0.1.9:DE:Germany:sk1:")));
        std::string name, code;
        ASSERT_TRUE(test_socks_proxy(peer.address().c_str(), peer.port(), 5, {"sk1", nullptr, {}},
                                     name, code));
        // First the greeting 5, 1, 0 (version, one method offered, no authentication), then the
        // connect 5, 1, 0 with address type 1. Here the address precedes the port, the reverse of
        // SOCKS4.
        EXPECT_EQ(peer.received(), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 9, 8, 7, 0x1f, 0x90}) +
                                       "GET http://judge/showip.php?sk=sk1 HTTP/1.0\r\n\r\n");
    }
}

TEST_F(SocksTunnelTest, FilterAndCountryReachTheExchange) {
    ScriptedPeer peer(Then({ScriptedPeer::Read(9), ScriptedPeer::Send(kSocks4Grant)},
                           ServiceAnswers("5EC7A1D3:1:127.0.1.9:NL:Netherlands:")));
    // The answer names NL, which this filter lacks, so the check fails although the tunnel was
    // granted.
    const CountryFilter onlyGermany{"DE"};
    std::string name, code;
    EXPECT_FALSE(test_socks_proxy(peer.address().c_str(), peer.port(), 4, {"", &onlyGermany, {}},
                                  name, code));
    // The outputs are filled even when the filter rejects the country, so a caller must go by the
    // return value and not by a non-empty code.
    EXPECT_EQ(code, "NL");
    EXPECT_EQ(name, "Netherlands");
}

TEST_F(SocksTunnelTest, UnknownTypesAndBadAddressesFailAtOnce) {
    ScriptedPeer peer({});
    std::string name, code;
    for (int type : {0, 1, 6}) {
        EXPECT_FALSE(test_socks_proxy(peer.address().c_str(), peer.port(), type, {}, name, code));
        EXPECT_TRUE(trace.Has(WithProxy(
            "Socks" + std::to_string(type) + " proxy test FINISHED against %s:%d tcp, result - 0",
            peer)));
    }
    // Zero connections shows that an unknown type is rejected before the peer is contacted.
    EXPECT_EQ(peer.connections(), 0);
    // inet_addr answers INADDR_NONE for text that is no dotted address, and those bits print as
    // 255.255.255.255. That is why the connect line names that address while the closing line
    // keeps the given text.
    EXPECT_FALSE(test_socks_proxy("not.an.address", 1080, 5, {}, name, code));
    EXPECT_TRUE(
        trace.Has("Socks5 proxy test FINISHED against not.an.address:1080 tcp, result - 0"));
    bool cannotConnect = false;
    // Searched by prefix, because the reason for the failed connect follows the colon.
    for (const std::string& message : trace.Messages())
        cannotConnect |= message.starts_with("Can't connect to 255.255.255.255:1080 : ");
    EXPECT_TRUE(cannotConnect);
}

TEST_F(SocksTunnelTest, ASnapshotOfTheSettingsRulesOverTheStore) {
    // Each value differs from what the fixture stored, so a setting read from the store would show
    // up in the bytes or the timeout.
    CheckSettings snapshot;
    snapshot.networkTimeoutMs = 1500;
    snapshot.contentHost = "127.1.2.3";
    snapshot.contentPort = 4321;
    snapshot.requestFormat = "GET /snap?sk=%s HTTP/1.0\r\n\r\n";
    ScriptedPeer peer(
        Then({ScriptedPeer::Read(9), ScriptedPeer::Send(kSocks4Grant)}, ServiceAnswers()));
    {
        // In force until the end of this block. It is given the snapshot's address, and the
        // snapshot is declared outside so that it outlives the scope.
        const CCheckSettingsScope scope(&snapshot);
        // Written after the snapshot was taken, as during a search.
        WriteProfileString(kSettingsSection, "ContentHost", "127.5.5.5");
        std::string name, code;
        ASSERT_TRUE(test_socks_proxy(peer.address().c_str(), peer.port(), 4, {}, name, code));
        EXPECT_EQ(peer.received(),
                  Bytes({4, 1, 0x10, 0xe1, 127, 1, 2, 3, 0}) + "GET /snap?sk= HTTP/1.0\r\n\r\n");

        platform::UniqueFd socket(connect_socket(peer.endpoint()));
        timeval timeout{};
        // An in and out parameter: getsockopt needs the buffer's size here on entry.
        socklen_t length = sizeof timeout;
        ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
        // The snapshot's 1500 ms split into 1 second and a remainder of 500 ms, which timeval
        // holds as 500000 microseconds.
        EXPECT_EQ(timeout.tv_sec, 1);
        EXPECT_EQ(timeout.tv_usec, 500000);
    }
    // The value written while the scope was active appears now, and the timeout is the fixture's
    // 300 again: the snapshot hid the store without changing it.
    EXPECT_EQ(CheckContentHost(), "127.5.5.5") << "without the scope the store is read";
    EXPECT_EQ(CheckNetworkTimeoutMs(), 300);
}

TEST(SocksRequestTest, BytesAreExact) {
    // inet_addr returns the address already in network order, so its bytes lie in memory as 10,
    // 20, 30, 40. The port is passed in host order and has to come out high byte first: 1080 =
    // 4*256+56 gives 4, 56.
    const uint32_t address = inet_addr("10.20.30.40");
    const auto socks4 = BuildSocks4Connect(address, 1080);
    // The size is passed explicitly because the request contains a zero byte, which would
    // otherwise end the string early.
    EXPECT_EQ(std::string(socks4.data(), socks4.size()), Bytes({4, 1, 4, 56, 10, 20, 30, 40, 0}));
    const auto socks5 = BuildSocks5Connect(address, 80);
    EXPECT_EQ(std::string(socks5.data(), socks5.size()),
              Bytes({5, 1, 0, 1, 10, 20, 30, 40, 0, 80}));
}

}  // namespace
