/*
 * Runs judge fetches against local peers: scripted sockets, an openssl server, a SOCKS proxy and
 * an HTTP proxy. A test fills in a JudgeFetch with a URL, a deadline and a route (a pinned
 * address, an already open tunnel or an HTTP proxy), passes it to FetchJudge or FetchJudgesDirect,
 * and checks the curl code, flags and body of the answer. A tunnel's descriptor passes to the
 * fetch, so tests give it up with release and then check that its number is closed. The address
 * parsing and the relay beneath a tunnelled fetch are tested separately, before the fetches.
 */
#include "judges/judge_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "judges/judge_fetch_plan.h"
#include "judges/tunnel_relay.h"
#include "platform/cancel_signal.h"
#include "platform/unique_fd.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace judges {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;

// Only keeps a broken build from hanging a test that expects an answer.
constexpr auto kAmple = 20s;
// For fetches that must end at their deadline: short, so the tests stay quick.
constexpr auto kShort = 1s;

// ---------------------------------------------------------------------------------------------
// The pure decisions.

struct PinRow {
    const char* name;
    const char* host;
    long port;
    const char* address;
    // No value means that the address was refused; an empty list means that the host is numeric
    // and needs no pin. The two must stay distinct.
    std::optional<std::vector<std::string>> lines;
};

class ResolveLinesTest : public testing::TestWithParam<PinRow> {};

TEST_P(ResolveLinesTest, PinsTheHostOrRefuses) {
    const PinRow& row = GetParam();
    EXPECT_EQ(ResolveLines(row.host, row.port, row.address), row.lines);
}

using Lines = std::vector<std::string>;

// The refused rows are strings that would change the meaning of a line or need interpreting. In
// curl's syntax a comma separates several addresses, so the SecondAddressRefused row would pin
// two, and 127.1 is a short form that inet_aton accepts but inet_pton does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolveLinesTest,
    testing::Values(
        PinRow{"NamePinnedToIPv4", "judge.test", 80, "192.0.2.7",
               Lines{"-judge.test:80", "judge.test:80:192.0.2.7"}},
        PinRow{"NamePinnedToIPv6", "judge.test", 443, "2001:db8::1",
               Lines{"-judge.test:443", "judge.test:443:[2001:db8::1]"}},
        PinRow{"BracketedIPv6Kept", "judge.test", 443, "[2001:db8::1]",
               Lines{"-judge.test:443", "judge.test:443:[2001:db8::1]"}},
        // An earlier pin must not answer for a fetch that gave no address.
        PinRow{"NoAddressDropsAnOldPin", "judge.test", 80, "", Lines{"-judge.test:80"}},
        PinRow{"NumericHostAsItStands", "192.0.2.1", 80, "192.0.2.7", Lines{}},
        PinRow{"IPv6HostAsItStands", "[2001:db8::2]", 80, "", Lines{}},
        PinRow{"NameAsAddressRefused", "judge.test", 80, "judge.example", std::nullopt},
        PinRow{"SecondAddressRefused", "judge.test", 80, "192.0.2.7,192.0.2.8", std::nullopt},
        PinRow{"ShortFormRefused", "judge.test", 80, "127.1", std::nullopt},
        PinRow{"ColonInjectionRefused", "judge.test", 80, "192.0.2.7:81", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// The port rows mark the range from both sides: 65535 passes, while 0 and 65536 fail. The row with
// +80 guards against number parsing that accepts a sign, as strtol does. Without brackets, the
// 3128 in 2001:db8::1:3128 could just as well be the last group of the address.
TEST(HttpProxyUrlTest, TakesOnlyANumericAddressAndPort) {
    const struct {
        const char* proxy;
        std::optional<std::string> url;
    } rows[] = {
        {"192.0.2.1:8080", "http://192.0.2.1:8080"},
        {"[2001:db8::1]:3128", "http://[2001:db8::1]:3128"},
        {"192.0.2.1:65535", "http://192.0.2.1:65535"},
        {"192.0.2.1:0", std::nullopt},
        {"192.0.2.1:65536", std::nullopt},
        {"192.0.2.1:", std::nullopt},
        {"192.0.2.1", std::nullopt},
        {"2001:db8::1:3128", std::nullopt},  // IPv6 only in brackets
        {"proxy.example:8080", std::nullopt},
        {"user:pw@192.0.2.1:8080", std::nullopt},
        {"192.0.2.1:8080/path", std::nullopt},
        {"192.0.2.1:+80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(HttpProxyUrl(row.proxy), row.url) << row.proxy;
}

// ---------------------------------------------------------------------------------------------
// Test helpers: sockets, environment, certificates, a TLS judge.

ExchangeClock::time_point In(ExchangeClock::duration span) {
    return ExchangeClock::now() + span;
}

// The deadline is a point in time fixed by this call, so whatever a test does between here and the
// fetch uses up part of it.
JudgeFetch Fetch(std::string url, ExchangeClock::duration within = kAmple) {
    JudgeFetch fetch;
    fetch.url = std::move(url);
    fetch.deadline = In(within);
    return fetch;
}

// extraHeaders is inserted directly before the blank line that ends the headers, so each header in
// it must bring its own CR LF. A missing one would merge the blank line into the header and leave
// the body without a start.
std::string HttpReply(const std::string& body, const std::string& extraHeaders = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// The reply waits for the blank line that ends a request without a body, so the client's request
// is complete before the answer goes out.
std::vector<ScriptedPeer::Step> Answers(const std::string& reply) {
    return {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(reply)};
}

// Takes numeric addresses alone, as inet_pton does no lookup. Address and port end up in network
// byte order, which OpenSocks5Tunnel relies on when it copies both into its request unchanged.
sockaddr_in Endpoint(const std::string& address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return endpoint;
}

// A blocking socket connected to `address`:`port`, reads bounded so a broken peer cannot hang
// the test.
platform::UniqueFd ConnectTo(const std::string& address, uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in endpoint = Endpoint(address, port);
    const timeval bound{10, 0};
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
    return fd;
}

void SendAll(int fd, const std::string& bytes) {
    // On a blocking socket, send returns once it has queued everything, so a smaller count is
    // treated as a failure. MSG_NOSIGNAL turns a closed peer into an error return instead of a
    // SIGPIPE that would end the test process.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("send failed");
}

std::string ReadExactly(int fd, size_t count) {
    std::string bytes(count, '\0');
    size_t got = 0;
    // A stream may deliver the bytes in pieces, so the loop goes on until count is reached. Zero
    // means that the peer closed; a negative result is an error, such as the ten-second receive
    // limit set by ConnectTo running out.
    while (got < count) {
        const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
        if (n <= 0)
            throw std::runtime_error("the SOCKS proxy closed or said nothing");
        got += static_cast<size_t>(n);
    }
    return bytes;
}

// A tunnel to `address`:`port` through a SOCKS5 proxy, the handshake done by hand: no
// authentication, CONNECT by IPv4 address. The caller owns the descriptor.
int OpenSocks5Tunnel(const test::Endpoint& proxy, const std::string& address, uint16_t port) {
    platform::UniqueFd fd = ConnectTo(proxy.address, proxy.port);
    // Version 5, one method offered, method 0 for no authentication. The length is given because
    // the greeting ends in a zero byte, at which a string built from the bare literal would stop.
    SendAll(fd.get(), std::string("\x05\x01\x00", 3));
    if (ReadExactly(fd.get(), 2) != std::string("\x05\x00", 2))
        throw std::runtime_error("the SOCKS proxy refused the method");
    const sockaddr_in target = Endpoint(address, port);
    std::string request("\x05\x01\x00\x01", 4);
    request.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
    request.append(reinterpret_cast<const char*>(&target.sin_port), 2);
    SendAll(fd.get(), request);
    // A reply with an IPv4 address has 4 + 4 + 2 = 10 bytes. Reading fewer would leave the rest to
    // be taken for the start of the judge's answer, and reading more would swallow bytes that
    // belong to the fetch.
    const std::string reply = ReadExactly(fd.get(), 10);
    if (reply[0] != '\x05' || reply[1] != '\x00')
        throw std::runtime_error("the SOCKS proxy refused the CONNECT");
    return fd.release();
}

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Asks for EBADF so that another failure of fcntl is not taken for a closed descriptor. The kernel
// may give the number out again at the next open, so tests call this before they open anything
// else.
bool IsClosed(int fd) {
    errno = 0;
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Sets (or with nullptr removes) an environment variable for the test's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // no longer be valid after setenv or unsetenv.
        if (const char* old = ::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // A variable that was not set before is removed again. Setting it to an empty string would
        // be a different state for code that tests for its presence.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer and not copied, so the name must outlive the object, as a string literal
    // does.
    const char* name_;
    std::optional<std::string> old_;
};

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void RunOpenssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // arguments must hold at least the subcommand, since the failure text below names it with
    // front().
    const test::ProgramResult result = test::RunProgram(argv);
    if (result.exitCode != 0)
        throw std::runtime_error("openssl " + arguments.front() + " failed:\n" + result.output);
}

// A test CA and a judge certificate it signed for judge.test and `address`, made in a private
// folder at test time and removed with it: no key is ever committed.
class TestPki {
public:
    explicit TestPki(const std::string& address) {
        // mkdtemp writes the chosen name over the six X characters, which is why the pattern is a
        // writable string and dir_ is set from it afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "vs-pki-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        // With -nodes the private keys are stored without a passphrase, so neither the signing
        // step nor s_server stops to ask for one.
        const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                                "ec_paramgen_curve:prime256v1", "-nodes"};
        // With -x509, req issues a self-signed certificate, which serves as the CA. The judge's
        // request further down lacks that option and yields a signing request that the CA then
        // turns into a certificate, so the CA's files must exist first.
        std::vector<std::string> ca = {
            "req",     "-x509",          "-days", "2",     "-subj", "/CN=Veilstrand test CA",
            "-keyout", dir_ + "/ca.key", "-out",  CaFile()};
        ca.insert(ca.end(), ecKey.begin(), ecKey.end());
        RunOpenssl(ca);
        std::vector<std::string> request = {"req",     "-subj", "/CN=judge.test",   "-keyout",
                                            KeyFile(), "-out",  dir_ + "/judge.csr"};
        request.insert(request.end(), ecKey.begin(), ecKey.end());
        RunOpenssl(request);
        // The names go through an extension file because x509 -req does not carry the request's
        // extensions over by default. Both kinds are needed: most fetches use judge.test, while
        // the one through Tinyproxy uses the address.
        WriteText(dir_ + "/judge.ext", "subjectAltName=DNS:judge.test,IP:" + address + "\n");
        RunOpenssl({"x509", "-req", "-days", "2", "-in", dir_ + "/judge.csr", "-CA", CaFile(),
                    "-CAkey", dir_ + "/ca.key", "-CAcreateserial", "-extfile", dir_ + "/judge.ext",
                    "-out", CertFile()});
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
    ~TestPki() {
        // The overload with an error code reports a failed removal instead of throwing, and an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string CaFile() const { return dir_ + "/ca.pem"; }
    std::string CertFile() const { return dir_ + "/judge.pem"; }
    std::string KeyFile() const { return dir_ + "/judge.key"; }

private:
    std::string dir_;
};

constexpr char kJudgePage[] = "GUID:1:judge page:\r\n";

// `openssl s_server` as an https judge on a loopback address of its own, one connection at a
// time. Serves kJudgePage at /judge.txt, or with `statusPage` a page about each connection,
// which says "Reused" when the client resumed a TLS session.
class TlsJudge : public test::LabPeer {
public:
    explicit TlsJudge(bool statusPage = false)
        : LabPeer("openssl"), endpoint_(test::PickLoopbackEndpoint()), pki_(endpoint_.address) {
        WriteText(dir_ + "/judge.txt", kJudgePage);
        // -WWW serves files relative to the working folder.
        const std::string command = "cd '" + dir_ + "' && exec '" + Locate() +
                                    "' s_server -quiet -accept " + endpoint_.text() + " -cert '" +
                                    pki_.CertFile() + "' -key '" + pki_.KeyFile() + "' " +
                                    (statusPage ? "-www" : "-WWW");
        // The command uses exec, so openssl takes the shell's place and the process started here
        // is the server itself.
        Start({"/bin/sh", "-c", command});
        // The server starts up in its own process; without this wait an early fetch could be
        // refused before the port is open.
        WaitUntilAccepting(endpoint_);
    }

    const test::Endpoint& endpoint() const { return endpoint_; }
    const std::string& address() const { return endpoint_.address; }
    uint16_t port() const { return endpoint_.port; }
    std::string CaFile() const { return pki_.CaFile(); }
    // The judge's URL under `host` (judge.test is its certificate's name).
    std::string Url(const std::string& host = "judge.test",
                    const std::string& path = "/judge.txt") const {
        return "https://" + host + ":" + std::to_string(endpoint_.port) + path;
    }

private:
    // Must stay declared before pki_, because members are initialised in declaration order and the
    // certificate is made for this address.
    test::Endpoint endpoint_;
    TestPki pki_;
};

// ---------------------------------------------------------------------------------------------
// The relay between curl's local connection and the tunnel.

// A Unix socket connected to the relay's abstract name, as curl connects; -1 on failure.
int ConnectToRelay(const CTunnelRelay& relay) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte, so the name is copied from the second character on
    // and the zeroed structure supplies the first. The length given to connect must end with the
    // name, since further zeros would count as part of it: a name of 10 characters gives the
    // offset of sun_path plus 11.
    relay.Name().copy(address.sun_path + 1, sizeof address.sun_path - 1);
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + relay.Name().size());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Waits for what the relay waits for and pumps, until `done` holds (bounded).
template <typename Done>
bool PumpUntil(CTunnelRelay& relay, Done done) {
    const auto bound = ExchangeClock::now() + kAmple;
    while (!done()) {
        if (ExchangeClock::now() > bound)
            return false;
        std::vector<curl_waitfd> waits;
        // The list is built afresh in each round, because what the relay can read or write changes
        // as data moves through it.
        relay.AddWaits(waits);
        std::vector<pollfd> polled;
        for (const curl_waitfd& wait : waits) {
            const bool in = (wait.events & CURL_WAIT_POLLIN) != 0;
            const bool out = (wait.events & CURL_WAIT_POLLOUT) != 0;
            polled.push_back(
                {wait.fd, static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0});
        }
        ::poll(polled.data(), polled.size(), 10);
        // Runs even when poll timed out. done may depend on something that no polled descriptor
        // shows, such as a child's exit or a flag set by another thread, so the loop comes round
        // at least about every 10 ms.
        relay.Pump();
    }
    return true;
}

struct Received {
    std::string bytes;
    bool ended = false;  // the sender closed (or half-closed) its side
};

// Pumps until `count` bytes arrived at `fd`, or it reached its end.
Received ReceiveWhilePumping(CTunnelRelay& relay, int fd, size_t count = SIZE_MAX) {
    Received received;
    // The condition does the reading itself: each round takes what has arrived without blocking
    // and then decides. room keeps a call from taking more than count bytes; with the default
    // count the call reads on to the sender's end. If the time bound passes first, the caller gets
    // what came so far, with ended false.
    PumpUntil(relay, [&] {
        char buffer[4096];
        const size_t room = std::min(sizeof buffer, count - received.bytes.size());
        const ssize_t n = ::recv(fd, buffer, room, MSG_DONTWAIT);
        if (n > 0)
            received.bytes.append(buffer, static_cast<size_t>(n));
        // Zero from recv means the end of the stream as long as room is above zero, which holds
        // for a positive count because the loop stops once count bytes are here. Nothing to read
        // yet gives -1 and leaves ended false.
        received.ended = n == 0;
        return received.ended || received.bytes.size() >= count;
    });
    return received;
}

struct RelayFixture : testing::Test {
    void SetUp() override {
        // A socket pair takes the tunnel's place: one end goes to the relay, and the other lets a
        // test play the judge. Listen must succeed before a test connects, as ConnectToRelay needs
        // the relay's name.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        farEnd.reset(pair[1]);
        relay = std::make_unique<CTunnelRelay>(pair[0]);
        ASSERT_TRUE(relay->Listen());
        ASSERT_FALSE(relay->Name().empty());
    }

    platform::UniqueFd farEnd;  // the judge's end of the "tunnel"
    std::unique_ptr<CTunnelRelay> relay;
};

TEST_F(RelayFixture, CarriesBothWaysAndPassesAHalfCloseOn) {
    // This works before the first Pump because the kernel queues a connection to a listening Unix
    // socket. A single thread can therefore connect, send and pump afterwards.
    const platform::UniqueFd curlSide(ConnectToRelay(*relay));
    ASSERT_TRUE(curlSide);
    SendAll(curlSide.get(), "GET / HTTP/1.1\r\n\r\n");
    // 18 is the length of the request, 14 characters and two CR LF pairs. Without a count the call
    // would wait for an end of stream that has not been sent yet.
    EXPECT_EQ(ReceiveWhilePumping(*relay, farEnd.get(), 18).bytes, "GET / HTTP/1.1\r\n\r\n");

    // More than the relay's buffers hold, in both directions at once.
    const size_t total = 5 * CTunnelRelay::kBufferBytes + 123;
    std::string pattern(total, '\0');
    // The term i / 251 shifts the letters by one every 251 bytes, so a lost, repeated or swapped
    // block shows up in the comparison. Index 251 gives 1757 + 1 = 1758, remainder 16 and the
    // letter q, where the plain sequence would give p.
    for (size_t i = 0; i < total; ++i)
        pattern[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::string atCurl;
    std::string atJudge;
    // Reads and writes in both directions get threads of their own. They block when the buffers on
    // their way are full or empty, and the main thread has to stay free to pump.
    std::thread judgeWrites([&] { SendAll(farEnd.get(), pattern); });
    std::thread curlWrites([&] { SendAll(curlSide.get(), pattern); });
    std::thread curlReads([&] { atCurl = ReadExactly(curlSide.get(), total); });
    std::thread judgeReads([&] { atJudge = ReadExactly(farEnd.get(), total); });
    std::atomic<int> finished{0};
    // Joins both readers, so finished is set once both copies have arrived in full. The main
    // thread cannot join them directly, as the pumping they wait for would stop.
    std::thread watcher([&] {
        curlReads.join();
        judgeReads.join();
        finished = 1;
    });
    EXPECT_TRUE(PumpUntil(*relay, [&] { return finished.load() == 1; }));
    watcher.join();
    judgeWrites.join();
    curlWrites.join();
    EXPECT_TRUE(atCurl == pattern);
    EXPECT_TRUE(atJudge == pattern);

    // curl ends its request side: the judge sees the end, and may still answer.
    ::shutdown(curlSide.get(), SHUT_WR);
    // No count is given, so the call waits for the end of the stream itself, which must come
    // without stray bytes before it.
    const Received end = ReceiveWhilePumping(*relay, farEnd.get());
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.bytes, "");
    // Sent after the other direction has ended, so a relay that closed both directions together
    // would lose it. Closing farEnd then gives curlSide its own end of stream.
    SendAll(farEnd.get(), "late");
    farEnd.reset();
    const Received late = ReceiveWhilePumping(*relay, curlSide.get());
    EXPECT_TRUE(late.ended);
    EXPECT_EQ(late.bytes, "late");
}

TEST_F(RelayFixture, AnotherProcessIsTurnedAway) {
    // The child has the same user and knows the same name. It differs in being another process,
    // and that alone must make the relay hang up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: connect, send, wait for the relay to hang up.
        const int fd = ConnectToRelay(*relay);
        if (fd < 0)
            ::_exit(2);
        static const char kIntruder[] = "intruder";
        ::send(fd, kIntruder, sizeof kIntruder - 1, MSG_NOSIGNAL);
        // The exit code carries the verdict: 0 when the relay hung up, 1 when a byte came back, 2
        // when the connection failed. _exit leaves out exit handlers and the flushing of output
        // buffers, which the child has as copies of the parent's.
        char byte = 0;
        ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1);
    }
    int status = -1;
    // The child waits for the relay to act, and the relay acts when pumped. A blocking waitpid
    // here would therefore leave both processes waiting for each other.
    EXPECT_TRUE(PumpUntil(*relay, [&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // An intruder must not use up the relay. The right process can still connect afterwards, and
    // the judge's end sees its four bytes and nothing of what the intruder sent.
    const platform::UniqueFd curlSide(ConnectToRelay(*relay));
    ASSERT_TRUE(curlSide);
    SendAll(curlSide.get(), "mine");
    ::shutdown(curlSide.get(), SHUT_WR);
    const Received atJudge = ReceiveWhilePumping(*relay, farEnd.get());
    EXPECT_TRUE(atJudge.ended);
    EXPECT_EQ(atJudge.bytes, "mine");
}

// ---------------------------------------------------------------------------------------------
// Plain HTTP, direct.

TEST(JudgeClientHttp, AsksLikeABrowserAndIgnoresTheEnvironmentsProxies) {
    const test::RefusingPort nowhere;
    // The variables point at a port that refuses connections, so a client that obeyed one of them
    // would fail visibly instead of reaching the judge by another way.
    const ScopedEnv proxies[] = {{"http_proxy", nowhere.Url()},
                                 {"HTTP_PROXY", nowhere.Url()},
                                 {"ALL_PROXY", nowhere.Url()},
                                 {"all_proxy", nowhere.Url()}};
    // The first answer sets a cookie; the second request must not send it back.
    ScriptedPeer judge(Answers(HttpReply("GUID:1:ok:\r\n", "Set-Cookie: track=1; Path=/\r\n")));

    for (int round = 0; round < 2; ++round) {
        const JudgeAnswer answer =
            FetchJudge(Fetch("http://" + test::Pair(judge) + "/showip.php?sk=abc"));
        ASSERT_EQ(answer.curlCode, 0) << answer.error;
        EXPECT_EQ(answer.httpStatus, 200);
        EXPECT_EQ(answer.body, "GUID:1:ok:\r\n");
        EXPECT_FALSE(answer.tls);
        EXPECT_FALSE(answer.timedOut);
        EXPECT_FALSE(answer.cancelled);
        EXPECT_EQ(answer.primaryIp, judge.address());
    }
    const std::string requests = judge.received();
    EXPECT_TRUE(requests.starts_with("GET /showip.php?sk=abc HTTP/1.1\r\n")) << requests;
    EXPECT_NE(requests.find("\r\nUser-Agent: Mozilla/5.0 "), std::string::npos) << requests;
    EXPECT_NE(requests.find("\r\nAccept: */*\r\n"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("Cookie"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("Proxy-Connection"), std::string::npos) << requests;
    EXPECT_EQ(judge.connections(), 2);  // a fresh connection for each
}

TEST(JudgeClientHttp, ARedirectIsAnAnswerNotFollowed) {
    // This peer would answer with 200 and a body, so a client that followed the redirect would
    // show it in the status, the body and the connection count.
    ScriptedPeer elsewhere(Answers(HttpReply("elsewhere")));
    ScriptedPeer judge(Answers("HTTP/1.1 302 Found\r\nLocation: http://" + test::Pair(elsewhere) +
                               "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));

    const JudgeAnswer answer = FetchJudge(Fetch("http://" + test::Pair(judge) + "/"));

    EXPECT_EQ(answer.curlCode, 0) << answer.error;
    EXPECT_EQ(answer.httpStatus, 302);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(elsewhere.connections(), 0);
}

struct BodyRow {
    const char* name;
    size_t size;
    bool lengthGiven;  // Content-Length, or the body ends when the judge closes
    int curlCode;
};

class JudgeClientBodyLimit : public testing::TestWithParam<BodyRow> {};

// With a Content-Length the excess is known from the headers; without one it shows only as the
// body comes in, and both must end alike. Code 23 is curl's write error. The part received before
// the refusal is dropped, so the expected size is then 0 and not the limit.
TEST_P(JudgeClientBodyLimit, KeepsUpToTheLimitAndRefusesMore) {
    const BodyRow& row = GetParam();
    const std::string body(row.size, 'x');
    const std::string reply =
        row.lengthGiven ? HttpReply(body) : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    ScriptedPeer judge(Answers(reply));

    const JudgeAnswer answer = FetchJudge(Fetch("http://" + test::Pair(judge) + "/"));

    EXPECT_EQ(answer.curlCode, row.curlCode) << answer.error;
    EXPECT_EQ(answer.body.size(), row.curlCode == 0 ? row.size : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, JudgeClientBodyLimit,
                         testing::Values(BodyRow{"AtTheLimit", kMaxJudgeBodyBytes, true, 0},
                                         BodyRow{"OneOver", kMaxJudgeBodyBytes + 1, true, 23},
                                         BodyRow{"OneOverUntilClose", kMaxJudgeBodyBytes + 1, false,
                                                 23}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(JudgeClientHttp, AGivenAddressPinsTheNameForThatFetchOnly) {
    ScriptedPeer judge(Answers(HttpReply("pinned")));
    const std::string url = "http://localhost:" + std::to_string(judge.port()) + "/";

    JudgeFetch pinned = Fetch(url);
    pinned.judgeAddress = judge.address();
    const JudgeAnswer first = FetchJudge(pinned);
    ASSERT_EQ(first.curlCode, 0) << first.error;
    EXPECT_EQ(first.body, "pinned");
    EXPECT_EQ(first.primaryIp, judge.address());

    // Unpinned, localhost is looked up (in /etc/hosts): the pin of the fetch before must not
    // send it to the judge's address again.
    const JudgeAnswer second = FetchJudge(Fetch(url, 5s));
    // The second fetch may fail or reach something else on that port, so its code is not checked.
    // What counts is that the judge's address is not used and its connection count stays at one.
    EXPECT_NE(second.primaryIp, judge.address());
    EXPECT_EQ(judge.connections(), 1);
}

// ---------------------------------------------------------------------------------------------
// HTTPS, direct: the certificate and the name are checked.

enum class CaChoice { kTestCa, kOtherCa, kSystemStore, kMissingFile };

struct TlsRow {
    const char* name;
    CaChoice ca;
    const char* host;
    int curlCode;
};

class JudgeClientTls : public testing::TestWithParam<TlsRow> {};

TEST_P(JudgeClientTls, ChecksTheCertificateAgainstTheStoreInUse) {
    const TlsRow& row = GetParam();
    TlsJudge judge;
    // A second CA made in the same way but unrelated to the first, so that its file is well formed
    // and trust in the wrong issuer is the one thing that differs.
    const TestPki other("192.0.2.1");
    // ScopedEnv can be neither copied nor assigned, so emplace builds it in place once the row's
    // case is known. It lives to the end of the test and thus covers the fetch.
    std::optional<ScopedEnv> ca;
    switch (row.ca) {
        case CaChoice::kTestCa:
            ca.emplace(kCaFileVariable, judge.CaFile());
            break;
        case CaChoice::kOtherCa:
            ca.emplace(kCaFileVariable, other.CaFile());
            break;
        case CaChoice::kSystemStore:
            // Removing the variable brings the default store into use even when the tests are run
            // with the variable set.
            ca.emplace(kCaFileVariable, nullptr);
            break;
        case CaChoice::kMissingFile:
            ca.emplace(kCaFileVariable, judge.CaFile() + ".missing");
            break;
    }
    JudgeFetch fetch = Fetch(judge.Url(row.host));
    // The pin leads either host name to the judge, so other.test reaches the server and fails on
    // its certificate, not on a name lookup.
    fetch.judgeAddress = judge.address();

    const JudgeAnswer answer = FetchJudge(fetch);

    // Code 60 is curl's failed peer verification and covers an unknown issuer as well as a wrong
    // name; 77 means that the CA file could not be used.
    EXPECT_EQ(answer.curlCode, row.curlCode) << answer.error;
    const bool ok = row.curlCode == 0;
    // An https URL is not enough for the flag: the rows whose verification fails expect it to be
    // false.
    EXPECT_EQ(answer.tls, ok);
    EXPECT_EQ(answer.httpStatus, ok ? 200 : 0);
    EXPECT_EQ(answer.body, ok ? kJudgePage : "");
    // A failed fetch must carry an error text; nothing is asked of the text when the fetch
    // succeeds.
    EXPECT_FALSE(answer.error.empty() && !ok);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JudgeClientTls,
    testing::Values(TlsRow{"TestCa", CaChoice::kTestCa, "judge.test", 0},
                    TlsRow{"OtherCa", CaChoice::kOtherCa, "judge.test", 60},
                    TlsRow{"SystemStoreDoesNotKnowTheTestCa", CaChoice::kSystemStore, "judge.test",
                           60},
                    TlsRow{"NameNotInTheCertificate", CaChoice::kTestCa, "other.test", 60},
                    // Never a quiet fall-back to another store.
                    TlsRow{"MissingCaFile", CaChoice::kMissingFile, "judge.test", 77}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JudgeClientTlsSessions, ASessionResumesOnAnotherThread) {
    TlsJudge judge(/*statusPage=*/true);
    const ScopedEnv ca(kCaFileVariable, judge.CaFile());
    // The first thread is joined, and its thread-local state gone, before the second one starts. A
    // resumed session must therefore come from storage that outlives the thread.
    const auto fetchOnAThreadOfItsOwn = [&] {
        JudgeFetch fetch = Fetch(judge.Url("judge.test", "/"));
        fetch.judgeAddress = judge.address();
        JudgeAnswer answer;
        std::thread([&] { answer = FetchJudge(fetch); }).join();
        return answer;
    };

    const JudgeAnswer first = fetchOnAThreadOfItsOwn();
    ASSERT_EQ(first.curlCode, 0) << first.error;
    // The first connection has to be a new session. Otherwise "Reused" on the second would not
    // show that the session came from this pair of fetches.
    EXPECT_NE(first.body.find("New, "), std::string::npos) << first.body;

    const JudgeAnswer second = fetchOnAThreadOfItsOwn();
    ASSERT_EQ(second.curlCode, 0) << second.error;
    EXPECT_NE(second.body.find("Reused, "), std::string::npos) << second.body;
}

TEST(JudgeClientTlsSessions, ChecksOnSeveralThreadsAtOnce) {
    TlsJudge judge;
    const ScopedEnv ca(kCaFileVariable, judge.CaFile());
    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The server takes one connection at a time, so the four clients queue for it. Building
        // the fetch inside the loop gives each round its own 20 seconds instead of one deadline
        // for three rounds.
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                JudgeFetch fetch = Fetch(judge.Url());
                fetch.judgeAddress = judge.address();
                const JudgeAnswer answer = FetchJudge(fetch);
                if (answer.curlCode == 0 && answer.tls && answer.body == kJudgePage)
                    ++answered;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Four threads with three rounds each make 12. A fetch counts when it succeeded over TLS with
    // the whole page, so one mixed-up answer is enough to miss the total.
    EXPECT_EQ(answered.load(), kThreads * kRounds);
}

// ---------------------------------------------------------------------------------------------
// On a tunnel we opened.

TEST(JudgeClientTunnel, RunsOnTheGivenSocketWithoutLookingTheNameUp) {
    ScriptedPeer judge(Answers(HttpReply("through the tunnel")));
    JudgeFetch fetch = Fetch("http://judge.test:" + std::to_string(judge.port()) + "/x?sk=1");
    // judgeAddress stays empty, so the name in the URL has no pin; the request arrives because the
    // socket is already connected. release hands the descriptor over without closing it.
    fetch.tunnelFd = ConnectTo(judge.address(), judge.port()).release();

    const JudgeAnswer answer = FetchJudge(fetch);

    EXPECT_EQ(answer.curlCode, 0) << answer.error;
    EXPECT_EQ(answer.body, "through the tunnel");
    // No address is reported on a tunnel, where curl's own connection is a local one to the relay
    // and not one to the judge.
    EXPECT_EQ(answer.primaryIp, "");
    EXPECT_TRUE(IsClosed(fetch.tunnelFd));
    const std::string request = judge.received();
    EXPECT_TRUE(request.starts_with("GET /x?sk=1 HTTP/1.1\r\n")) << request;
    // The Host header still has to name the judge as the URL does, although that name played no
    // part in making the connection.
    EXPECT_NE(request.find("\r\nHost: judge.test:" + std::to_string(judge.port()) + "\r\n"),
              std::string::npos)
        << request;
}

TEST(JudgeClientTunnel, TlsRunsOnTheGivenSocket) {
    TlsJudge judge;
    const ScopedEnv ca(kCaFileVariable, judge.CaFile());
    // The certificate is checked against the host in this URL, even though the socket below is
    // opened by address.
    JudgeFetch fetch = Fetch(judge.Url());
    fetch.tunnelFd = ConnectTo(judge.address(), judge.port()).release();

    const JudgeAnswer answer = FetchJudge(fetch);

    EXPECT_EQ(answer.curlCode, 0) << answer.error;
    EXPECT_TRUE(answer.tls);
    EXPECT_EQ(answer.body, kJudgePage);
    EXPECT_TRUE(IsClosed(fetch.tunnelFd));
}

TEST(JudgeClientTunnel, ThroughMicrosocksTheJudgeSeesTheProxy) {
    const std::string outgoing = test::RandomLoopbackAddress();
    test::Microsocks socks(outgoing);
    test::JudgeProcess judge({.countries = {{outgoing, "DE"}}});
    JudgeFetch fetch = Fetch(judge.Url("/showip.php?sk=tok42"));
    fetch.tunnelFd =
        OpenSocks5Tunnel(socks.endpoint(), judge.endpoint().address, judge.endpoint().port);

    const JudgeAnswer answer = FetchJudge(fetch);

    ASSERT_EQ(answer.curlCode, 0) << answer.error;
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_NE(answer.body.find(":" + outgoing + ":"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(":tok42:"), std::string::npos) << answer.body;
    EXPECT_TRUE(IsClosed(fetch.tunnelFd));
}

TEST(JudgeClientTunnel, TlsThroughMicrosocks) {
    test::Microsocks socks(test::RandomLoopbackAddress());
    TlsJudge judge;
    const ScopedEnv ca(kCaFileVariable, judge.CaFile());
    JudgeFetch fetch = Fetch(judge.Url());
    fetch.tunnelFd = OpenSocks5Tunnel(socks.endpoint(), judge.address(), judge.port());

    const JudgeAnswer answer = FetchJudge(fetch);

    EXPECT_EQ(answer.curlCode, 0) << answer.error;
    EXPECT_TRUE(answer.tls);
    EXPECT_EQ(answer.body, kJudgePage);
    EXPECT_TRUE(IsClosed(fetch.tunnelFd));
}

// ---------------------------------------------------------------------------------------------
// Through an HTTP proxy that curl asks.

TEST(JudgeClientHttpProxy, TinyproxyForwardsAndNoProxyInTheEnvironmentDoesNotBypassIt) {
    const std::string outgoing = test::RandomLoopbackAddress();
    test::Tinyproxy proxy(outgoing, {.disableVia = true});
    test::JudgeProcess judge({.countries = {{outgoing, "DE"}}});
    // Were the environment obeyed, the judge would be asked directly, from 127.0.0.1.
    const ScopedEnv bypass[] = {{"no_proxy", "*"}, {"NO_PROXY", "*"}};
    JudgeFetch fetch = Fetch(judge.Url("/showip.php?sk=tok7"));
    fetch.httpProxy = proxy.endpoint().text();

    const JudgeAnswer answer = FetchJudge(fetch);

    ASSERT_EQ(answer.curlCode, 0) << answer.error;
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_NE(answer.body.find(":" + outgoing + ":"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(":tok7:"), std::string::npos) << answer.body;
    // The connection's peer is the proxy here, so its address must not be reported as the judge's.
    EXPECT_EQ(answer.primaryIp, "");
}

TEST(JudgeClientHttpProxy, TinyproxyTunnelsAnHttpsJudge) {
    test::Tinyproxy proxy(test::RandomLoopbackAddress());
    TlsJudge judge;
    const ScopedEnv ca(kCaFileVariable, judge.CaFile());
    // The proxy resolves the name: give it the address, which the certificate names too.
    JudgeFetch fetch = Fetch(judge.Url(judge.address()));
    fetch.httpProxy = proxy.endpoint().text();

    const JudgeAnswer answer = FetchJudge(fetch);

    EXPECT_EQ(answer.curlCode, 0) << answer.error;
    // For an https URL curl asks the proxy for a CONNECT tunnel and runs TLS with the judge inside
    // it, so the judge's certificate is the one checked.
    EXPECT_TRUE(answer.tls);
    EXPECT_EQ(answer.body, kJudgePage);
}

TEST(JudgeClientHttpProxy, AsksWithAnAbsoluteUriAndNoProxyConnectionHeader) {
    ScriptedPeer proxy(Answers(HttpReply("via proxy")));
    // The host needs neither a pin nor a lookup on this side: its name travels to the proxy inside
    // the absolute URI.
    JudgeFetch fetch = Fetch("http://judge.test/showip.php?sk=9");
    fetch.httpProxy = test::Pair(proxy);

    const JudgeAnswer answer = FetchJudge(fetch);

    EXPECT_EQ(answer.curlCode, 0) << answer.error;
    EXPECT_EQ(answer.body, "via proxy");
    const std::string request = proxy.received();
    EXPECT_TRUE(request.starts_with("GET http://judge.test/showip.php?sk=9 HTTP/1.1\r\n"))
        << request;
    // A proxy that passes it on would look less anonymous to the judge than it is.
    EXPECT_EQ(request.find("Proxy-Connection"), std::string::npos) << request;
}

// ---------------------------------------------------------------------------------------------
// Deadline and cancel.

// A TLS record header that announces 16 KiB, then its body one byte per 100 ms: the handshake
// never completes, yet bytes keep coming.
std::string DrippedHandshake() {
    // The length argument keeps the zero byte that ends the header. Type 0x16 is a handshake
    // record, and 0x4000 announces 16384 bytes. The 205 bytes sent at 100 ms each last about 20
    // seconds, so data is still arriving when the one-second deadline passes.
    return std::string("\x16\x03\x03\x40\x00", 5) + std::string(200, '\0');
}

enum class Route { kDirect, kTunnel };

struct StallRow {
    const char* name;
    bool https;
    bool drip;
    Route route;
};

class JudgeClientDeadline : public testing::TestWithParam<StallRow> {};

TEST_P(JudgeClientDeadline, AJudgeThatStallsIsGivenUpAtTheDeadline) {
    const StallRow& row = GetParam();
    // A dripping peer shows that the deadline covers the whole fetch, as a limit on silence alone
    // would start again with each byte. A silent peer covers the case where nothing arrives at
    // all.
    ScriptedPeer judge(
        {row.drip ? ScriptedPeer::Drip(DrippedHandshake(), 100) : ScriptedPeer::Silence()});
    const std::string scheme = row.https ? "https://" : "http://";
    JudgeFetch fetch = Fetch(scheme + "judge.test:" + std::to_string(judge.port()) + "/", kShort);
    if (row.route == Route::kTunnel)
        fetch.tunnelFd = ConnectTo(judge.address(), judge.port()).release();
    else
        fetch.judgeAddress = judge.address();

    const JudgeAnswer answer = FetchJudge(fetch);

    EXPECT_TRUE(answer.timedOut);
    EXPECT_FALSE(answer.cancelled);
    // 28 is curl's code for a timeout. The single connection checked next shows that the client
    // did not try again after giving up.
    EXPECT_EQ(answer.curlCode, 28) << answer.error;
    EXPECT_EQ(judge.connections(), 1);
    if (row.route == Route::kTunnel) {
        EXPECT_TRUE(IsClosed(fetch.tunnelFd));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JudgeClientDeadline,
    testing::Values(StallRow{"DrippedTlsHandshake", true, true, Route::kDirect},
                    StallRow{"SilentTls", true, false, Route::kDirect},
                    StallRow{"SilentHttp", false, false, Route::kDirect},
                    StallRow{"DrippedTlsOnATunnel", true, true, Route::kTunnel},
                    StallRow{"SilentHttpOnATunnel", false, false, Route::kTunnel}),
    [](const auto& row) { return std::string(row.param.name); });

// Raises `cancel` once `peer` has received something: the client is then waiting in the TLS
// handshake (or for the answer).
std::thread RaiseWhenAsked(const ScriptedPeer& peer, platform::CCancelSignal& cancel) {
    // The wait is bounded and the signal is raised either way, so the thread ends even if the
    // client never writes. It holds references to peer and cancel, so the caller must join it
    // before either goes away.
    return std::thread([&peer, &cancel] {
        const auto bound = ExchangeClock::now() + kAmple;
        while (peer.received().empty() && ExchangeClock::now() < bound)
            std::this_thread::sleep_for(5ms);
        cancel.Raise();
    });
}

class JudgeClientCancel : public testing::TestWithParam<Route> {};

TEST_P(JudgeClientCancel, CancelEndsATlsHandshakeInFlight) {
    ScriptedPeer judge({ScriptedPeer::Silence()});
    platform::CCancelSignal cancel;
    JudgeFetch fetch = Fetch("https://judge.test:" + std::to_string(judge.port()) + "/");
    fetch.cancel = &cancel;
    if (GetParam() == Route::kTunnel)
        fetch.tunnelFd = ConnectTo(judge.address(), judge.port()).release();
    else
        fetch.judgeAddress = judge.address();
    // Started before the fetch, because FetchJudge keeps this thread busy until the signal
    // arrives.
    std::thread canceller = RaiseWhenAsked(judge, cancel);

    const JudgeAnswer answer = FetchJudge(fetch);
    canceller.join();

    EXPECT_TRUE(answer.cancelled);
    EXPECT_FALSE(answer.timedOut);
    // 42 is curl's code for a transfer aborted by a callback. It and the two flags above keep a
    // cancel apart from a timeout, which gives 28.
    EXPECT_EQ(answer.curlCode, 42) << answer.error;
    // The ClientHello went out: the handshake had begun.
    EXPECT_TRUE(judge.received().starts_with("\x16\x03")) << judge.received().size();
    if (GetParam() == Route::kTunnel) {
        EXPECT_TRUE(IsClosed(fetch.tunnelFd));
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, JudgeClientCancel, testing::Values(Route::kDirect, Route::kTunnel),
                         [](const auto& row) {
                             return std::string(row.param == Route::kDirect ? "Direct" : "Tunnel");
                         });

// ---------------------------------------------------------------------------------------------
// The tunnel's descriptor is closed exactly once, on every path.

enum class Twist {
    kNone,
    kJudgeCloses,
    kWrongCa,
    kCancelledBefore,
    kDeadlinePassed,
    kNotHttp,
    kAlsoProxy,
    kBadAddress,
    kStalls,
};

struct TunnelEndRow {
    const char* name;
    Twist twist;
    int curlCode;
};

class JudgeClientTunnelEnds : public testing::TestWithParam<TunnelEndRow> {};

TEST_P(JudgeClientTunnelEnds, TheSocketIsClosedOnceWhateverHappens) {
    const TunnelEndRow& row = GetParam();
    TlsJudge judge;
    const TestPki other("192.0.2.1");
    const bool wrongCa = row.twist == Twist::kWrongCa;
    const ScopedEnv ca(kCaFileVariable, wrongCa ? other.CaFile() : judge.CaFile());
    // The script ends after the request without sending anything, so the client sees a close in
    // place of an answer.
    ScriptedPeer closing({ScriptedPeer::ReadUntil("\r\n\r\n")});
    ScriptedPeer silent({ScriptedPeer::Silence()});
    platform::CCancelSignal cancel;

    // Starts from a fetch that would succeed over the tunnel, and the switch then changes what the
    // row is about. The socket is connected after the switch, because two of the cases choose
    // another peer.
    JudgeFetch fetch = Fetch(judge.Url());
    fetch.cancel = &cancel;
    std::string address = judge.address();
    uint16_t port = judge.port();
    switch (row.twist) {
        case Twist::kJudgeCloses:
            address = closing.address();
            port = closing.port();
            // Plain http, because this peer waits for the blank line of an HTTP request, which a
            // TLS handshake would not bring.
            fetch.url = "http://judge.test:" + std::to_string(port) + "/";
            break;
        case Twist::kStalls:
            address = silent.address();
            port = silent.port();
            fetch.deadline = In(kShort);
            break;
        case Twist::kCancelledBefore:
            cancel.Raise();
            break;
        case Twist::kDeadlinePassed:
            // Already in the past when the fetch starts. Even a fetch that ends before doing any
            // work has taken over the descriptor and must close it.
            fetch.deadline = In(-1ms);
            break;
        case Twist::kNotHttp:
            fetch.url = "ftp://judge.test:" + std::to_string(port) + "/judge.txt";
            break;
        case Twist::kAlsoProxy:
            fetch.httpProxy = "127.0.0.1:8080";
            break;
        case Twist::kBadAddress:
            fetch.judgeAddress = "judge.example";
            break;
        case Twist::kNone:
        case Twist::kWrongCa:
            break;
    }
    // The number is kept in a variable of its own, since the checks below need it after the fetch
    // has closed the descriptor.
    const int fd = ConnectTo(address, port).release();
    fetch.tunnelFd = fd;

    const JudgeAnswer answer = FetchJudge(fetch);

    EXPECT_EQ(answer.curlCode, row.curlCode) << answer.error;
    ASSERT_TRUE(IsClosed(fd));

    // The number is free again: a socket of ours takes it, and nothing may close it later
    // (curl keeping the tunnel and closing it on a later fetch would).
    platform::UniqueFd spare(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::dup2(spare.get(), fd), fd);
    const platform::UniqueFd reused(fd);
    ScriptedPeer next(Answers(HttpReply("next")));
    EXPECT_EQ(FetchJudge(Fetch("http://" + test::Pair(next) + "/")).curlCode, 0);
    EXPECT_TRUE(IsOpen(fd));
}

// The codes are curl's: 52 for a close without an answer, 1 for an unsupported scheme and 43 for a
// bad argument. The last stands for a tunnel combined with a proxy and for a judge address that is
// not numeric.
INSTANTIATE_TEST_SUITE_P(
    Rows, JudgeClientTunnelEnds,
    testing::Values(TunnelEndRow{"Answered", Twist::kNone, 0},
                    TunnelEndRow{"JudgeClosesWithoutAnswer", Twist::kJudgeCloses, 52},
                    TunnelEndRow{"WrongCertificate", Twist::kWrongCa, 60},
                    TunnelEndRow{"Stalls", Twist::kStalls, 28},
                    TunnelEndRow{"CancelledBeforeStart", Twist::kCancelledBefore, 42},
                    TunnelEndRow{"DeadlinePassedBeforeStart", Twist::kDeadlinePassed, 28},
                    TunnelEndRow{"NotHttp", Twist::kNotHttp, 1},
                    TunnelEndRow{"AlsoAnHttpProxy", Twist::kAlsoProxy, 43},
                    TunnelEndRow{"AddressNotNumeric", Twist::kBadAddress, 43}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// The probe: every judge at once.

TEST(JudgeClientProbe, AllAnswersComeBackByTheOneDeadline) {
    ScriptedPeer answerLine(Answers(HttpReply("GUID:1:127.0.0.1:US:United States:probe1:\r\n")));
    TlsJudge tlsJudge;
    const ScopedEnv ca(kCaFileVariable, tlsJudge.CaFile());
    ScriptedPeer echo(Answers(HttpReply("203.0.113.9")));
    const test::RefusingPort dead;
    ScriptedPeer silent({ScriptedPeer::Silence()});

    // One point in time shared by five fetches. The silent judge uses up the full two seconds, and
    // the others must have finished beside it, not after it.
    const auto deadline = In(2s);
    std::vector<JudgeFetch> fetches(5);
    fetches[0].url = "http://" + test::Pair(answerLine) + "/showip.php?sk=probe1";
    fetches[1].url = tlsJudge.Url();
    fetches[1].judgeAddress = tlsJudge.address();
    fetches[2].url = "http://" + test::Pair(echo) + "/";
    fetches[3].url = dead.Url();
    fetches[4].url = "http://" + test::Pair(silent) + "/";
    for (JudgeFetch& fetch : fetches)
        fetch.deadline = deadline;

    // Answers come back in the order of the fetches and not in the order of completion, so
    // answers[i] belongs to fetches[i].
    const std::vector<JudgeAnswer> answers = FetchJudgesDirect(fetches);

    ASSERT_EQ(answers.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[i].curlCode, 0) << i << ": " << answers[i].error;
        EXPECT_EQ(answers[i].httpStatus, 200) << i;
    }
    EXPECT_NE(answers[0].body.find(":probe1:"), std::string::npos) << answers[0].body;
    EXPECT_TRUE(answers[1].tls);
    EXPECT_EQ(answers[1].body, kJudgePage);
    EXPECT_EQ(answers[2].body, "203.0.113.9");
    // 7 is curl's code for a failed connection. A refusal ends that request by itself, so it must
    // not be marked as timed out even though the batch goes on to the deadline.
    EXPECT_EQ(answers[3].curlCode, 7) << answers[3].error;
    EXPECT_FALSE(answers[3].timedOut);
    EXPECT_EQ(answers[4].curlCode, 28) << answers[4].error;
    EXPECT_TRUE(answers[4].timedOut);
    EXPECT_EQ(answers[0].primaryIp, answerLine.address());
}

TEST(JudgeClientProbe, CancelEndsEveryRequest) {
    ScriptedPeer first({ScriptedPeer::Silence()});
    ScriptedPeer second({ScriptedPeer::Silence()});
    platform::CCancelSignal cancel;
    std::vector<JudgeFetch> fetches = {Fetch("http://" + test::Pair(first) + "/"),
                                       Fetch("http://" + test::Pair(second) + "/")};
    for (JudgeFetch& fetch : fetches)
        fetch.cancel = &cancel;
    // Waits until both peers have received something, so that both requests are under way when the
    // single shared signal is raised. Raised earlier, it could end a request that had not begun.
    std::thread waiter([&] {
        const auto bound = ExchangeClock::now() + kAmple;
        while ((first.received().empty() || second.received().empty()) &&
               ExchangeClock::now() < bound)
            std::this_thread::sleep_for(5ms);
        cancel.Raise();
    });

    const std::vector<JudgeAnswer> answers = FetchJudgesDirect(fetches);
    waiter.join();

    ASSERT_EQ(answers.size(), 2u);
    for (const JudgeAnswer& answer : answers) {
        EXPECT_TRUE(answer.cancelled);
        EXPECT_EQ(answer.curlCode, 42) << answer.error;
    }
}

}  // namespace
}  // namespace judges
