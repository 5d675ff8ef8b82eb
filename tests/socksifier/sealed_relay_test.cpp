// The sealed launch's relay in this process (a thread, with the sanitizers): its DNS port over
// real sockets, and the whole path from inside a network namespace the test makes (loopback
// only, everything redirected to the relay's listeners as a sealed launch's rules do) through
// a real microsocks to a real judge outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "socksifier/hook/name_table.h"
#include "socksifier/relay/original_destination.h"
#include "socksifier/relay/sealed_relay.h"
#include "socksifier/sealed/sealed_listeners.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace {

using platform::UniqueFd;
using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 10000;

// ---- DNS over sockets -------------------------------------------------------------------

Bytes DnsQuery(uint16_t id, const std::string& name, uint16_t type) {
    Bytes out{
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.insert(out.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return out;
}

// The address of the reply's one answer as text; "none" without one, "silent" without reply.
std::string AnswerAddress(const Bytes& query, const Bytes& reply) {
    if (reply.empty())
        return "silent";
    const size_t answerAt = query.size();
    if (reply.size() < answerAt + 12 || reply[7] != 1)
        return "none";
    const size_t length = reply[answerAt + 10] << 8 | reply[answerAt + 11];
    char text[INET6_ADDRSTRLEN] = {};
    if (length == 4 && reply.size() == answerAt + 16)
        ::inet_ntop(AF_INET, reply.data() + answerAt + 12, text, sizeof text);
    else if (length == 16 && reply.size() == answerAt + 28)
        ::inet_ntop(AF_INET6, reply.data() + answerAt + 12, text, sizeof text);
    else
        return "malformed";
    return text;
}

sockaddr_storage Address(const std::string& text, uint16_t port, socklen_t& length) {
    sockaddr_storage address{};
    if (text.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    }
    return address;
}

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, kWaitMs) == 1;
}

// One query over UDP; the reply, or nothing.
Bytes AskUdp(const std::string& server, uint16_t port, const Bytes& query) {
    socklen_t length = 0;
    const sockaddr_storage to = Address(server, port, length);
    UniqueFd fd(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0 ||
        ::send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()) ||
        !Readable(fd.get()))
        return {};
    Bytes reply(4096);
    const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0);
    reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return reply;
}

UniqueFd Connect(const std::string& server, uint16_t port) {
    socklen_t length = 0;
    const sockaddr_storage to = Address(server, port, length);
    UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0)
        return {};
    return fd;
}

// Everything until the end of the connection, "<reset>" at a reset, "<silent>" when nothing
// ends it in time.
std::string ReadToEnd(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        if (!Readable(fd))
            return all + "<silent>";
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return all;
        if (got < 0)
            return all + (errno == ECONNRESET ? "<reset>" : "<error>");
        all.append(buffer, static_cast<size_t>(got));
    }
}

// Length-prefixed queries over one TCP connection; the replies, in order.
std::vector<Bytes> AskTcp(const std::string& server, uint16_t port,
                          const std::vector<Bytes>& queries) {
    UniqueFd fd = Connect(server, port);
    std::string framed;
    for (const Bytes& query : queries) {
        framed += static_cast<char>(query.size() >> 8);
        framed += static_cast<char>(query.size());
        framed.append(query.begin(), query.end());
    }
    std::vector<Bytes> replies;
    if (!fd.valid() || ::send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(framed.size()))
        return replies;
    ::shutdown(fd.get(), SHUT_WR);
    const std::string all = ReadToEnd(fd.get());
    for (size_t at = 0; at + 2 <= all.size();) {
        const size_t length =
            static_cast<uint8_t>(all[at]) << 8 | static_cast<uint8_t>(all[at + 1]);
        if (at + 2 + length > all.size())
            break;
        replies.emplace_back(all.begin() + at + 2, all.begin() + at + 2 + length);
        at += 2 + length;
    }
    return replies;
}

// ---- The relay on a thread ----------------------------------------------------------------

class RelayThread {
public:
    // Takes the listeners and `program`.
    RelayThread(vss::SealedListeners listeners, int program, const std::string& proxyAddress,
                uint16_t proxyPort, const std::string& logFile = {})
        : listeners_(listeners), logFile_(logFile) {
        ::signal(SIGPIPE, SIG_IGN);  // as the relay's own process does
        settings_.version = 5;
        std::snprintf(settings_.server, sizeof settings_.server, "%s", proxyAddress.c_str());
        settings_.port = proxyPort;
        if (!logFile_.empty())
            log_ = {1, VS_LOG_INFO, 0, logFile_.c_str(), "relay"};
        thread_ = std::thread([this, program] {
            vss::RunSealedRelay(listeners_, program, settings_, log_);
            ended_ = true;
        });
    }
    ~RelayThread() { Join(); }

    // Waits for the relay to end by itself.
    void Join() {
        if (thread_.joinable())
            thread_.join();
    }
    bool ended() const { return ended_; }

private:
    vss::SealedListeners listeners_;
    std::string logFile_;
    vs_settings settings_{};
    vs_log_target log_{0, 0, 0, nullptr, "relay"};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

int BoundSocket(int family, int type, uint16_t& port) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_storage address = Address(family == AF_INET ? "127.0.0.1" : "::1", port, length);
    if (family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

// Listeners as a sealed launch makes them: one TCP port, one DNS port for UDP and TCP, on
// 127.0.0.1 and, when asked, ::1. False when a port was taken between the binds.
bool MakeListeners(bool ipv6, vss::SealedListeners& listeners) {
    listeners = {};
    uint16_t tcp = 0;
    uint16_t dns = 0;
    listeners.tcp4 = BoundSocket(AF_INET, SOCK_STREAM, tcp);
    listeners.dnsUdp4 = BoundSocket(AF_INET, SOCK_DGRAM, dns);
    listeners.dnsTcp4 = BoundSocket(AF_INET, SOCK_STREAM, dns);
    bool ok = listeners.tcp4 >= 0 && listeners.dnsUdp4 >= 0 && listeners.dnsTcp4 >= 0;
    if (ipv6) {
        listeners.tcp6 = BoundSocket(AF_INET6, SOCK_STREAM, tcp);
        listeners.dnsUdp6 = BoundSocket(AF_INET6, SOCK_DGRAM, dns);
        listeners.dnsTcp6 = BoundSocket(AF_INET6, SOCK_STREAM, dns);
        ok = ok && listeners.tcp6 >= 0 && listeners.dnsUdp6 >= 0 && listeners.dnsTcp6 >= 0;
    }
    for (int* fd : {&listeners.tcp4, &listeners.tcp6, &listeners.dnsTcp4, &listeners.dnsTcp6})
        if (*fd >= 0)
            ::fcntl(*fd, F_SETFL, O_NONBLOCK);
    listeners.tcpPort = tcp;
    listeners.dnsPort = dns;
    if (!ok)
        vss::CloseSealedListeners(listeners);
    return ok;
}

uint32_t FakeIndex(const std::string& text) {
    vs_endpoint endpoint{};
    uint32_t index = ~0u;
    if (!vs_endpoint_parse(text.c_str(), &endpoint) || !vs_fake_index(&endpoint, &index))
        return ~0u;
    return index;
}

// ---- What a redirected connection is tunnelled to -----------------------------------------

vs_endpoint Endpoint(const char* text, uint16_t port) {
    vs_endpoint endpoint{};
    EXPECT_TRUE(vs_endpoint_parse(text, &endpoint)) << text;
    endpoint.port = port;
    return endpoint;
}

struct TargetCase {
    const char* name;
    const char* destination;
    int version;
    vss::DestinationVerdict verdict;
    vs_target_kind kind;
    const char* what;  // the target as the log names it
};

// Slot 7 (198.18.0.8, 100::c612:8) stands for judge.example; every other slot is empty.
const TargetCase kTargetCases[] = {
    {"FakeIpv4GoesAsItsName", "198.18.0.8", 5, vss::DestinationVerdict::kTunnel, VS_TARGET_NAME,
     "judge.example:443"},
    {"FakeIpv6GoesAsItsNameEvenOnSocks4", "100::c612:8", 4, vss::DestinationVerdict::kTunnel,
     VS_TARGET_NAME, "judge.example:443"},
    {"FakeIpv4OnSocks4GoesAsItsName", "198.18.0.8", 4, vss::DestinationVerdict::kTunnel,
     VS_TARGET_NAME, "judge.example:443"},
    {"UnknownFakeIsRefused", "198.18.0.9", 5, vss::DestinationVerdict::kUnknownFake, VS_TARGET_IPV4,
     "198.18.0.9:443"},
    {"FakeNetworkAddressIsRefused", "198.18.0.0", 5, vss::DestinationVerdict::kUnknownFake,
     VS_TARGET_IPV4, "198.18.0.0:443"},
    {"FakeBeyondTheTableIsRefused", "198.19.255.255", 5, vss::DestinationVerdict::kUnknownFake,
     VS_TARGET_IPV4, "198.19.255.255:443"},
    {"Ipv4GoesAsTheAddress", "192.0.2.7", 4, vss::DestinationVerdict::kTunnel, VS_TARGET_IPV4,
     "192.0.2.7:443"},
    {"OtherLoopbackGoesAsTheAddress", "127.0.2.9", 5, vss::DestinationVerdict::kTunnel,
     VS_TARGET_IPV4, "127.0.2.9:443"},
    {"Ipv6GoesAsTheAddressOnSocks5", "2001:db8::7", 5, vss::DestinationVerdict::kTunnel,
     VS_TARGET_IPV6, "[2001:db8::7]:443"},
    {"Ipv6IsRefusedOnSocks4", "2001:db8::7", 4, vss::DestinationVerdict::kNoIpv6OnSocks4,
     VS_TARGET_IPV4, "[2001:db8::7]:443"},
    {"TheListenerItselfIsRefused", "127.0.0.1", 5, vss::DestinationVerdict::kNotRedirected,
     VS_TARGET_IPV4, "127.0.0.1:443"},
    {"UnspecifiedIsRefused", "0.0.0.0", 5, vss::DestinationVerdict::kNotRedirected, VS_TARGET_IPV4,
     "0.0.0.0:443"},
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, ChoosesWhatTheProxyIsAskedFor) {
    const TargetCase& row = GetParam();
    const vs_endpoint destination = Endpoint(row.destination, 443);
    const vs_endpoint listener = Endpoint("127.0.0.1", 443);
    vs_socks_target target{};
    target.kind = VS_TARGET_IPV6;  // overwritten whatever the verdict
    std::string what;
    const auto verdict = vss::ChooseTarget(
        destination, listener, row.version,
        [](uint32_t index, std::string& name) {
            if (index != 7)
                return false;
            name = "judge.example";
            return true;
        },
        target, what);
    EXPECT_EQ(verdict, row.verdict);
    EXPECT_EQ(what, row.what);
    EXPECT_EQ(target.port, 443);
    if (verdict != vss::DestinationVerdict::kTunnel)
        return;
    EXPECT_EQ(target.kind, row.kind);
    if (row.kind == VS_TARGET_NAME)
        EXPECT_STREQ(target.name, "judge.example");
    else
        EXPECT_EQ(
            std::memcmp(target.address, destination.address, row.kind == VS_TARGET_IPV4 ? 4 : 16),
            0);
}

INSTANTIATE_TEST_SUITE_P(Destinations, TargetTest, ::testing::ValuesIn(kTargetCases),
                         [](const ::testing::TestParamInfo<TargetCase>& test) {
                             return std::string(test.param.name);
                         });

// ---- The DNS port, without a namespace ----------------------------------------------------

// One name table behind every transport: a name has one fake address whichever way it is
// asked, A and AAAA stand for the same slot, other types and hostile input get nothing that
// could be connected to, and the relay ends once the program has.
TEST(SealedRelayDnsTest, AnswersOverUdpAndTcpOnBothFamiliesFromOneTable) {
    vss::SealedListeners listeners;
    bool made = false;
    for (int attempt = 0; attempt < 5 && !made; ++attempt)
        made = MakeListeners(true, listeners);
    ASSERT_TRUE(made) << std::strerror(errno);
    const uint16_t dns = listeners.dnsPort;
    UniqueFd programEnded(::eventfd(0, EFD_CLOEXEC));
    RelayThread relay(listeners, ::dup(programEnded.get()), "127.0.0.1", 9);

    const Bytes a = DnsQuery(1, "Judge.Example", 1);
    const Bytes aaaa = DnsQuery(2, "judge.example", 28);
    const Bytes other = DnsQuery(3, "other.example", 1);
    const Bytes mx = DnsQuery(4, "judge.example", 15);
    const std::string first = AnswerAddress(a, AskUdp("127.0.0.1", dns, a));
    const uint32_t slot = FakeIndex(first);
    ASSERT_LT(slot, static_cast<uint32_t>(VS_NAME_SLOTS)) << first;

    struct Row {
        const char* how;
        std::string server;
        bool tcp;
    };
    for (const Row& row : {Row{"udp4", "127.0.0.1", false}, Row{"udp6", "::1", false},
                           Row{"tcp4", "127.0.0.1", true}, Row{"tcp6", "::1", true}}) {
        std::vector<Bytes> replies;
        if (row.tcp) {
            replies = AskTcp(row.server, dns, {a, aaaa, other, mx});
        } else {
            for (const Bytes* query : {&a, &aaaa, &other, &mx})
                replies.push_back(AskUdp(row.server, dns, *query));
        }
        ASSERT_EQ(replies.size(), 4u) << row.how;
        EXPECT_EQ(AnswerAddress(a, replies[0]), first) << row.how;
        const std::string ipv6 = AnswerAddress(aaaa, replies[1]);
        EXPECT_EQ(ipv6.rfind("100::c612:", 0), 0u) << row.how << ": " << ipv6;
        EXPECT_EQ(FakeIndex(ipv6), slot) << row.how << ": " << ipv6;
        const uint32_t otherSlot = FakeIndex(AnswerAddress(other, replies[2]));
        EXPECT_LT(otherSlot, static_cast<uint32_t>(VS_NAME_SLOTS)) << row.how;
        EXPECT_NE(otherSlot, slot) << row.how;
        EXPECT_EQ(AnswerAddress(mx, replies[3]), "none") << row.how;
    }

    // A response is never answered (two responders would answer each other without end),
    // and a TCP stream that sends one, or an oversized length, is closed.
    Bytes response = a;
    response[0] = 0x77;
    response[2] |= 0x80;
    for (const char* server : {"127.0.0.1", "::1"}) {
        // The first datagram back answers the query sent after the response.
        socklen_t length = 0;
        const sockaddr_storage to = Address(server, dns, length);
        UniqueFd fd(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length), 0);
        ASSERT_GT(::send(fd.get(), response.data(), response.size(), 0), 0);
        ASSERT_GT(::send(fd.get(), a.data(), a.size(), 0), 0);
        ASSERT_TRUE(Readable(fd.get()));
        Bytes reply(512);
        reply.resize(static_cast<size_t>(
            std::max<ssize_t>(0, ::recv(fd.get(), reply.data(), reply.size(), 0))));
        ASSERT_GE(reply.size(), 2u);
        EXPECT_EQ(reply[0], a[0]) << server;
        EXPECT_EQ(reply[1], a[1]) << server;
    }
    EXPECT_TRUE(AskTcp("127.0.0.1", dns, {response, a}).empty());
    UniqueFd oversized = Connect("127.0.0.1", dns);
    ASSERT_TRUE(oversized.valid());
    ASSERT_EQ(::send(oversized.get(), "\xff\xff", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(ReadToEnd(oversized.get()), "");
    // Still answering after all that.
    EXPECT_EQ(AnswerAddress(a, AskUdp("127.0.0.1", dns, a)), first);

    const uint64_t one = 1;
    ASSERT_EQ(::write(programEnded.get(), &one, sizeof one), 8);
    relay.Join();
    EXPECT_TRUE(relay.ended());
}

// A connection that did not come through the redirect has no destination to tunnel to: it is
// reset, and the proxy never hears of it.
TEST(SealedRelayTcpTest, ResetsAConnectionThatWasNotRedirected) {
    test::ScriptedPeer proxy({test::ScriptedPeer::Send("\x05\x00")});
    vss::SealedListeners listeners;
    bool made = false;
    for (int attempt = 0; attempt < 5 && !made; ++attempt)
        made = MakeListeners(false, listeners);
    ASSERT_TRUE(made);
    const uint16_t port = listeners.tcpPort;
    UniqueFd programEnded(::eventfd(0, EFD_CLOEXEC));
    RelayThread relay(listeners, ::dup(programEnded.get()), proxy.address(), proxy.port());
    UniqueFd direct = Connect("127.0.0.1", port);
    ASSERT_TRUE(direct.valid());
    ::send(direct.get(), "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
    EXPECT_EQ(ReadToEnd(direct.get()), "<reset>");
    const uint64_t one = 1;
    ASSERT_EQ(::write(programEnded.get(), &one, sizeof one), 8);
    relay.Join();
    EXPECT_EQ(proxy.received(), "");
}

}  // namespace
