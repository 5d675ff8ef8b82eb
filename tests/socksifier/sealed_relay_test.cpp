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
#include <filesystem>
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
#include "socksifier/sealed/sealed_namespace.h"
#include "tests/socksifier/relay_harness.h"
#include "tests/socksifier/sealed_child.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace {

using relay_test::ReadToEnd;

using platform::UniqueFd;
using Bytes = std::vector<uint8_t>;

// Milliseconds that Readable waits for a socket, so a server that stays silent makes a check fail
// after ten seconds instead of hanging the run.
constexpr int kWaitMs = 10000;

// ---- DNS over sockets -------------------------------------------------------------------

Bytes DnsQuery(uint16_t id, const std::string& name, uint16_t type) {
    // The twelve header bytes: the id with its high byte first, a flags word of 0x0100 (recursion
    // desired), one question, and zero for the three other record counts.
    Bytes out{
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        // A length byte goes before each label, so "judge.example" turns into 5, "judge", 7,
        // "example": 14 bytes for 13 characters. Lengths are not checked here, so callers must
        // pass labels of at most 63 bytes.
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    // The zero byte is the root label that ends the name; the type and class 1 (Internet) follow.
    // A query for judge.example is thus 12 + 14 + 1 + 4 = 31 bytes long.
    out.insert(out.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return out;
}

// The address of the reply's one answer as text; "none" without one, "silent" without reply.
std::string AnswerAddress(const Bytes& query, const Bytes& reply) {
    if (reply.empty())
        return "silent";
    // The reply is taken to repeat the header and question at the same length, so its answer
    // record starts where the query ended: at byte 31 for judge.example.
    const size_t answerAt = query.size();
    // An answer has twelve bytes before its data: a two-byte name pointer, type, class, a
    // four-byte lifetime and the data length. Byte 7 is the low byte of the answer count. The size
    // test comes first, so a short reply is not read past its end.
    if (reply.size() < answerAt + 12 || reply[7] != 1)
        return "none";
    const size_t length = reply[answerAt + 10] << 8 | reply[answerAt + 11];
    char text[INET6_ADDRSTRLEN] = {};
    // The total size must match exactly, so a record after the answer counts as malformed. For a
    // 31-byte query, an A reply is 47 bytes and an AAAA reply 59.
    if (length == 4 && reply.size() == answerAt + 16)
        ::inet_ntop(AF_INET, reply.data() + answerAt + 12, text, sizeof text);
    else if (length == 16 && reply.size() == answerAt + 28)
        ::inet_ntop(AF_INET6, reply.data() + answerAt + 12, text, sizeof text);
    else
        return "malformed";
    return text;
}

// A colon in the text selects IPv6. The length handed back is that of the family's own structure,
// not of sockaddr_storage, and goes with the address into connect or bind.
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

// A closed or failed socket also makes poll return 1, so true means that the next recv will not
// block, not that there is data.
bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, kWaitMs) == 1;
}

// One query over UDP; the reply, or nothing.
Bytes AskUdp(const std::string& server, uint16_t port, const Bytes& query) {
    socklen_t length = 0;
    const sockaddr_storage to = Address(server, port, length);
    UniqueFd fd(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Connecting the datagram socket fixes its peer: replies from other addresses are not
    // delivered, and a refused port shows up as a recv error instead of a full wait.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0 ||
        ::send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()) ||
        !Readable(fd.get()))
        return {};
    Bytes reply(4096);
    const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0);
    // An error and an empty datagram both become an empty reply, which AnswerAddress reports as
    // "silent".
    reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return reply;
}

UniqueFd Connect(const std::string& server, uint16_t port) {
    socklen_t length = 0;
    const sockaddr_storage to = Address(server, port, length);
    UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Failure is handed back as an invalid descriptor, which callers must test with valid() before
    // use.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0)
        return {};
    return fd;
}

// Length-prefixed queries over one TCP connection; the replies, in order.
std::vector<Bytes> AskTcp(const std::string& server, uint16_t port,
                          const std::vector<Bytes>& queries) {
    UniqueFd fd = Connect(server, port);
    // All the queries go out in one send, so the server must split them by their length prefixes
    // and cannot count on one query per read. A 31-byte query is preceded by the bytes 00 1f.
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
    // The write side is shut by now, which tells the server that no more queries come. The read
    // ends when the server closes, so the replies need no count up front.
    const std::string all = ReadToEnd(fd.get());
    for (size_t at = 0; at + 2 <= all.size();) {
        const size_t length =
            static_cast<uint8_t>(all[at]) << 8 | static_cast<uint8_t>(all[at + 1]);
        // An incomplete last frame is dropped, and callers notice by the number of replies. The
        // text "<reset>" yields none either: its first two characters read as length 0x3c72, or
        // 15474, far more than is there.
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
        // The log target keeps a pointer into logFile_, a member, so the text lives as long as the
        // thread that writes to it. Without a log file the target stays disabled.
        if (!logFile_.empty())
            log_ = {1, VS_LOG_INFO, 0, logFile_.c_str(), "relay"};
        // Started last, once the settings and log target are filled in, because the thread reads
        // them through this without a lock.
        thread_ = std::thread([this, program] {
            vss::RunSealedRelay(listeners_, program, settings_, log_);
            ended_ = true;
        });
    }
    // Blocks until RunSealedRelay returns, so the event given as `program` has to be signalled
    // before the object goes out of scope. Destroying a std::thread that is still joinable would
    // end the whole process.
    ~RelayThread() { Join(); }

    // Waits for the relay to end by itself.
    void Join() {
        // After the first join the thread is no longer joinable, so a test may call Join and the
        // destructor can call it again.
        if (thread_.joinable())
            thread_.join();
    }
    bool ended() const { return ended_; }

private:
    vss::SealedListeners listeners_;
    std::string logFile_;
    vs_settings settings_{};
    vs_log_target log_{0, 0, 0, nullptr, "relay"};
    // Written on the relay's thread and read on the test's, hence atomic.
    std::atomic<bool> ended_{false};
    // Declared last, so the fields that the thread uses are constructed before it and destroyed
    // after it.
    std::thread thread_;
};

// `port` goes both ways: zero lets the kernel choose and the choice is written back, while another
// value asks for exactly that port. Passing the same variable to several calls therefore puts them
// all on one number.
int BoundSocket(int family, int type, uint16_t& port) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_storage address = Address(family == AF_INET ? "127.0.0.1" : "::1", port, length);
    if (family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // Datagram sockets skip listen, which they do not support. On failure `port` keeps the value
    // it came with.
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
    // Callers retry with the same object, so each attempt starts from the defaults and not from
    // the last attempt's descriptors.
    listeners = {};
    uint16_t tcp = 0;
    uint16_t dns = 0;
    listeners.tcp4 = BoundSocket(AF_INET, SOCK_STREAM, tcp);
    // This bind picks the DNS port, and the later DNS binds must get the same number. UDP and TCP
    // ports are separate, so the number can be free for one and taken for the other; that is why
    // callers try up to five times.
    listeners.dnsUdp4 = BoundSocket(AF_INET, SOCK_DGRAM, dns);
    listeners.dnsTcp4 = BoundSocket(AF_INET, SOCK_STREAM, dns);
    bool ok = listeners.tcp4 >= 0 && listeners.dnsUdp4 >= 0 && listeners.dnsTcp4 >= 0;
    if (ipv6) {
        listeners.tcp6 = BoundSocket(AF_INET6, SOCK_STREAM, tcp);
        listeners.dnsUdp6 = BoundSocket(AF_INET6, SOCK_DGRAM, dns);
        listeners.dnsTcp6 = BoundSocket(AF_INET6, SOCK_STREAM, dns);
        ok = ok && listeners.tcp6 >= 0 && listeners.dnsUdp6 >= 0 && listeners.dnsTcp6 >= 0;
    }
    // The stream listeners are made non-blocking; the two UDP sockets keep their blocking mode.
    for (int* fd : {&listeners.tcp4, &listeners.tcp6, &listeners.dnsTcp4, &listeners.dnsTcp6})
        if (*fd >= 0)
            ::fcntl(*fd, F_SETFL, O_NONBLOCK);
    listeners.tcpPort = tcp;
    listeners.dnsPort = dns;
    // A failed attempt gives back the sockets it did get, so that a retry does not pile up open
    // descriptors.
    if (!ok)
        vss::CloseSealedListeners(listeners);
    return ok;
}

// The name slot that a fake address stands for. Text that is no address, or an address outside the
// fake range, gives ~0u, which fails the callers' "less than VS_NAME_SLOTS" check, so they need no
// separate error test.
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
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(vs_endpoint_parse(text, &endpoint)) << text;
    endpoint.port = port;
    return endpoint;
}

// One destination and what ChooseTarget must make of it for a SOCKS version. `kind` is compared
// for tunnelled rows alone; in the refused rows it is a placeholder.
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
    // The log text and the port are checked for refused rows too, since a refusal has to name the
    // destination it turned down.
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
                             // The row's name becomes part of the test's name, so it must be
                             // unique in the table and made of letters, digits and underscores.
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
    // Stands for the program's lifetime: the event turns readable once a number is written to it,
    // and that tells the relay that the program has ended.
    UniqueFd programEnded(::eventfd(0, EFD_CLOEXEC));
    // The relay takes the descriptor it is given, so it gets a duplicate. Both refer to the same
    // counter, and a write to the test's own copy reaches the relay. The proxy at port 9 is a
    // filler, as DNS answers do not need it.
    RelayThread relay(listeners, ::dup(programEnded.get()), "127.0.0.1", 9);

    // Types 1, 28 and 15 are A, AAAA and MX. The capitals here against the small letters in the
    // AAAA query check that names share a slot whatever their case.
    const Bytes a = DnsQuery(1, "Judge.Example", 1);
    const Bytes aaaa = DnsQuery(2, "judge.example", 28);
    const Bytes other = DnsQuery(3, "other.example", 1);
    const Bytes mx = DnsQuery(4, "judge.example", 15);
    // The first answer sets the reference that every transport is compared with. Its slot is
    // checked at once, since the comparisons below would mean nothing with an invalid one.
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
            // All four share one connection, which also checks that replies come back in the order
            // of the queries.
            replies = AskTcp(row.server, dns, {a, aaaa, other, mx});
        } else {
            for (const Bytes* query : {&a, &aaaa, &other, &mx})
                replies.push_back(AskUdp(row.server, dns, *query));
        }
        // Stops the test here if replies are missing, because the lines below index all four.
        ASSERT_EQ(replies.size(), 4u) << row.how;
        EXPECT_EQ(AnswerAddress(a, replies[0]), first) << row.how;
        const std::string ipv6 = AnswerAddress(aaaa, replies[1]);
        EXPECT_EQ(ipv6.rfind("100::c612:", 0), 0u) << row.how << ": " << ipv6;
        EXPECT_EQ(FakeIndex(ipv6), slot) << row.how << ": " << ipv6;
        const uint32_t otherSlot = FakeIndex(AnswerAddress(other, replies[2]));
        // Needed besides the inequality below: a failed lookup gives ~0u, which also differs from
        // `slot`.
        EXPECT_LT(otherSlot, static_cast<uint32_t>(VS_NAME_SLOTS)) << row.how;
        EXPECT_NE(otherSlot, slot) << row.how;
        // MX must get a reply that has no answer record; "silent" would fail here, so the query
        // may not simply be dropped.
        EXPECT_EQ(AnswerAddress(mx, replies[3]), "none") << row.how;
    }

    // A response is never answered (two responders would answer each other without end),
    // and a TCP stream that sends one, or an oversized length, is closed.
    Bytes response = a;
    // Changes the id from 0x0001 to 0x7701, so that a reply to this message could be told from a
    // reply to `a`.
    response[0] = 0x77;
    // The top bit of the third byte marks a message as a response; the flags go from 0x01 to 0x81.
    response[2] |= 0x80;
    for (const char* server : {"127.0.0.1", "::1"}) {
        // The first datagram back answers the query sent after the response.
        socklen_t length = 0;
        const sockaddr_storage to = Address(server, dns, length);
        UniqueFd fd(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length), 0);
        // The order matters: were the response answered, that reply would arrive first and carry
        // id 0x7701, and the id checks below would fail.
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
    // The valid query behind the response gets no reply either, because the connection is closed
    // at the first bad message.
    EXPECT_TRUE(AskTcp("127.0.0.1", dns, {response, a}).empty());
    UniqueFd oversized = Connect("127.0.0.1", dns);
    ASSERT_TRUE(oversized.valid());
    // Announces 65535 bytes and sends none. This side stays open for writing, so the read below
    // can end only if the relay closes the connection.
    ASSERT_EQ(::send(oversized.get(), "\xff\xff", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(ReadToEnd(oversized.get()), "");
    // Still answering after all that.
    EXPECT_EQ(AnswerAddress(a, AskUdp("127.0.0.1", dns, a)), first);

    // An eventfd takes exactly one eight-byte integer per write, hence the type and the expected
    // result of 8.
    const uint64_t one = 1;
    ASSERT_EQ(::write(programEnded.get(), &one, sizeof one), 8);
    relay.Join();
    EXPECT_TRUE(relay.ended());
}

// A connection that did not come through the redirect has no destination to tunnel to: it is
// reset, and the proxy never hears of it.
TEST(SealedRelayTcpTest, ResetsAConnectionThatWasNotRedirected) {
    // Takes the proxy's place and records what it is sent, so the last check can show that nothing
    // reached it.
    test::ScriptedPeer proxy({test::ScriptedPeer::Send("\x05\x00")});
    vss::SealedListeners listeners;
    bool made = false;
    for (int attempt = 0; attempt < 5 && !made; ++attempt)
        made = MakeListeners(false, listeners);
    ASSERT_TRUE(made);
    const uint16_t port = listeners.tcpPort;
    UniqueFd programEnded(::eventfd(0, EFD_CLOEXEC));
    RelayThread relay(listeners, ::dup(programEnded.get()), proxy.address(), proxy.port());
    // Connecting succeeds even though the relay will turn the connection down: the kernel
    // completes the handshake for a listening socket. The refusal can therefore show only later,
    // as a reset.
    UniqueFd direct = Connect("127.0.0.1", port);
    ASSERT_TRUE(direct.valid());
    ::send(direct.get(), "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
    EXPECT_EQ(ReadToEnd(direct.get()), "<reset>");
    const uint64_t one = 1;
    ASSERT_EQ(::write(programEnded.get(), &one, sizeof one), 8);
    relay.Join();
    // Read after the relay has ended, so no late connection to the proxy can slip past the check.
    EXPECT_EQ(proxy.received(), "");
}

// ---- The relay's own process ------------------------------------------------------------

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    // A file that does not exist yet reads as empty text, which lets a caller poll for a log
    // before its first line is written.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The forked relay serves the listeners sent on the channel (it lives on until this test
// process ends, as it would for the application), and one whose launcher closes the channel
// without sending them just ends, saying why.
TEST(StartSealedRelayTest, ServesTheListenersSentOrEndsWithoutThem) {
    sealed_test::RunDirectory run(sealed_test::As::Root);
    ASSERT_FALSE(run.path().empty());
    const std::string logFile = run.path() + "/relay.log";
    vs_settings settings{};
    settings.version = 5;
    std::snprintf(settings.server, sizeof settings.server, "127.0.0.1");
    settings.port = 9;
    settings.log_enabled = 1;
    std::snprintf(settings.log_file, sizeof settings.log_file, "%s", logFile.c_str());
    const vs_log_target log{1, VS_LOG_INFO, 0, logFile.c_str(), "vss"};

    int channel = -1;
    std::string error;
    ASSERT_TRUE(vss::StartSealedRelay(channel, settings, log, error)) << error;
    UniqueFd abandoned(channel);
    // The launcher's end must not survive an exec: a program that inherited it would hold the
    // channel open, and the relay could not see that the launcher was gone.
    EXPECT_NE(::fcntl(abandoned.get(), F_GETFD) & FD_CLOEXEC, 0);
    // Closing this end without sending anything is what the first relay must notice.
    abandoned.reset();
    std::string text;
    // The relay is a separate process and the test has no handle to wait on, so it looks at the
    // log every 100 ms for up to ten seconds.
    for (int i = 0; i < 100 && text.find("without listeners") == std::string::npos; ++i) {
        ::usleep(100 * 1000);
        text = ReadFile(logFile);
    }
    EXPECT_NE(text.find("relay: relay ends without listeners: the launcher ended before it "
                        "sealed the application"),
              std::string::npos)
        << text;

    // Starts a second relay with a new channel; the first one's descriptor was closed above, so
    // the variable can be reused.
    ASSERT_TRUE(vss::StartSealedRelay(channel, settings, log, error)) << error;
    UniqueFd launcherEnd(channel);
    vss::SealedListeners listeners;
    bool made = false;
    for (int attempt = 0; attempt < 5 && !made; ++attempt)
        made = MakeListeners(false, listeners);
    ASSERT_TRUE(made);
    ASSERT_TRUE(vss::SendSealedListeners(launcherEnd.get(), listeners, error)) << error;
    const uint16_t dns = listeners.dnsPort;
    // Closed here so that the relay's copies alone keep the ports open; an answer then proves that
    // it received them. The port number is copied first because it is needed afterwards.
    vss::CloseSealedListeners(listeners);
    launcherEnd.reset();
    // The query may be sent before the relay has started to read: the datagram waits in the
    // socket's queue.
    const Bytes a = DnsQuery(9, "judge.example", 1);
    EXPECT_LT(FakeIndex(AnswerAddress(a, AskUdp("127.0.0.1", dns, a))),
              static_cast<uint32_t>(VS_NAME_SLOTS));
}

// ---- The whole path, from inside a sealed namespace ----------------------------------------

// What the application inside finds, one "probe=outcome" line each.
std::string Probe(const std::string& judgeAddress, uint16_t judgePort) {
    // Runs inside the namespace and reports each result as text, since the expected values are
    // compared by the parent process.
    std::string lines;
    auto say = [&](const char* probe, const std::string& outcome) {
        lines += std::string(probe) + "=" + outcome + "\n";
    };
    // The judge's address as a name: the proxy resolves it without asking any resolver.
    const Bytes a = DnsQuery(0x4141, judgeAddress, 1);
    // The name is an IPv4 address, yet AAAA is asked for as well: the fake IPv6 address stands for
    // the same name, so a connection to it must also end at the judge.
    const Bytes aaaa = DnsQuery(0x4242, judgeAddress, 28);
    const std::string fake4 = AnswerAddress(a, AskUdp("127.0.0.53", 53, a));
    say("dns-udp", fake4);
    const std::vector<Bytes> overTcp = AskTcp("192.0.2.53", 53, {a, aaaa});
    say("dns-tcp", overTcp.size() == 2 ? AnswerAddress(a, overTcp[0]) : "no answer");
    const std::string fake6 = overTcp.size() == 2 ? AnswerAddress(aaaa, overTcp[1]) : "";
    auto get = [&](const std::string& server) -> std::string {
        // Connects to the relay's listener, whatever the address says, so this can succeed with a
        // dead proxy; that failure appears when sending or reading.
        UniqueFd fd = Connect(server, judgePort);
        if (!fd.valid())
            return std::string("connect: ") + std::strerror(errno);
        // With HTTP/1.0 the server closes after its response, which is what ends ReadToEnd.
        const std::string request = "GET / HTTP/1.0\r\nHost: judge\r\n\r\n";
        // A reset that came first is reported here, and once only.
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
            return errno == ECONNRESET ? "<reset>" : std::string("send: ") + std::strerror(errno);
        const std::string reply = ReadToEnd(fd.get());
        const size_t body = reply.find("\r\n\r\n");
        // Text without a header end, such as "<reset>", is returned whole; otherwise the four
        // bytes of the blank line are skipped and the body is left.
        return body == std::string::npos ? reply : reply.substr(body + 4);
    };
    say("by-name", get(fake4));
    say("by-name6", get(fake6));
    say("by-address", get(judgeAddress));
    // Inside the fake range but assigned to no name, so the relay has nothing to ask the proxy
    // for.
    say("unknown-fake", get("198.19.255.254"));
    return lines;
}

// Splits at the first equals sign, so a value may contain more of them. A line without one is
// stored under itself, and a repeated probe keeps its last value.
std::map<std::string, std::string> Outcomes(const std::string& lines) {
    std::map<std::string, std::string> outcomes;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        outcomes[line.substr(0, equals)] =
            equals == std::string::npos ? line : line.substr(equals + 1);
    }
    return outcomes;
}

// `as` is the user for both the run directory and the sealed child. With proxyUp false the proxy's
// port refuses connections: names must still resolve, and every connection must be reset.
struct LiveCase {
    const char* name;
    sealed_test::As as;
    bool proxyUp;
};

class SealedRelayLiveTest : public ::testing::TestWithParam<LiveCase> {};

// The application, sealed in a namespace of its own with only 127.0.0.1 exempt, resolves a
// name through the DNS port and connects to it, to a judge's loopback address and to a fake
// address that stands for nothing; the relay outside carries what it may through a real
// microsocks, resets the rest, and ends once the program has.
TEST_P(SealedRelayLiveTest, CarriesTheSealedApplicationThroughTheProxy) {
    const LiveCase& row = GetParam();
    // The proxy makes its connections from this address and the judge reports the address it sees,
    // so finding it in a reply proves that the traffic went through the proxy.
    const std::string outgoing = test::RandomLoopbackAddress();
    test::JudgeProcess judge({{{outgoing, "NL"}}});
    std::unique_ptr<test::Microsocks> microsocks;
    std::unique_ptr<test::RefusingPort> dead;
    if (row.proxyUp)
        microsocks = std::make_unique<test::Microsocks>(outgoing);
    else
        dead = std::make_unique<test::RefusingPort>();
    const std::string proxyAddress = row.proxyUp ? microsocks->endpoint().address : dead->address();
    const uint16_t proxyPort = row.proxyUp ? microsocks->endpoint().port : dead->port();

    sealed_test::RunDirectory run(row.as);
    ASSERT_FALSE(run.path().empty());
    const std::string logFile = run.path() + "/relay.log";
    int channel[2];
    // SOCK_SEQPACKET keeps each message whole and still reports when the other end closes, which a
    // plain datagram pair would not.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
    UniqueFd relayEnd(channel[0]);
    UniqueFd launcherEnd(channel[1]);
    // Created before the fork, so the relay process and the test share one counter and the test's
    // later write wakes the relay.
    UniqueFd programEnded(::eventfd(0, EFD_CLOEXEC));

    // The relay side, as StartSealedRelay runs it (the listeners first, then the loop), in a
    // process of its own so that one that never ends can be ended.
    vs_settings settings{};
    settings.version = 5;
    std::snprintf(settings.server, sizeof settings.server, "%s", proxyAddress.c_str());
    settings.port = proxyPort;
    const pid_t relay = ::fork();
    ASSERT_GE(relay, 0);
    // This branch leaves through _exit, so the child does not run the rest of the test, the
    // destructors of the judge and the proxy, or the test framework's own ending.
    if (relay == 0) {
        // The child inherited this end too. If it kept it, the channel would not read as closed
        // after the launcher's copies were gone.
        launcherEnd.reset();
        vss::SealedListeners listeners;
        std::string error;
        // Waits up to 30 seconds for the namespace to be set up. Exit code 3 tells this failure
        // apart from a relay that ran and ended with 0.
        if (!vss::ReceiveSealedListeners(relayEnd.get(), listeners, 30000, error))
            ::_exit(3);
        const vs_log_target log{1, VS_LOG_INFO, 0, logFile.c_str(), "relay"};
        vss::RunSealedRelay(listeners, programEnded.get(), settings, log);
        ::_exit(0);
    }
    // A process descriptor can be polled with a time limit, which waitpid does not offer. It is
    // opened before the child is reaped, while the process id surely still means this child.
    UniqueFd relayProcess(static_cast<int>(::syscall(SYS_pidfd_open, relay, 0)));
    relayEnd.reset();

    const std::string judgeAddress = judge.endpoint().address;
    const uint16_t judgePort = judge.endpoint().port;
    const std::string found = sealed_test::InChild(row.as, [&]() -> std::string {
        vss::SealedOptions options;
        options.runDirectory = run.path();
        options.mounts = false;
        vs_cidr listener{};
        listener.family = AF_INET;
        listener.address[0] = 127;
        listener.address[3] = 1;
        listener.prefix = 32;
        options.loopbackExempt = {listener};
        vss::SealedListeners listeners;
        std::string error;
        // Errors travel back as a "name=text" line. The probes are then missing from the outcomes,
        // and the parent's failure messages show this text.
        if (!vss::EnterSealedNamespace(options, listeners, error))
            return "sealed=" + error;
        // Must come before the probes, since the relay serves nothing until it has the listeners.
        // A socket stays in the namespace it was made in, so the relay accepts connections from
        // inside while its own sockets to the proxy are made outside.
        const bool sent = vss::SendSealedListeners(launcherEnd.get(), listeners, error);
        vss::CloseSealedListeners(listeners);
        if (!sent)
            return "sent=" + error;
        return Probe(judgeAddress, judgePort);
    });
    launcherEnd.reset();

    const std::map<std::string, std::string> outcomes = Outcomes(found);
    auto outcome = [&](const char* probe) {
        const auto at = outcomes.find(probe);
        // A missing probe yields the child's whole output, so a failed comparison shows what
        // happened instead of an empty string.
        return at == outcomes.end() ? "(no outcome) " + found : at->second;
    };
    const std::string fake4 = outcome("dns-udp");
    EXPECT_LT(FakeIndex(fake4), static_cast<uint32_t>(VS_NAME_SLOTS)) << found;
    // The same fake address over UDP and TCP shows that both transports use one name table inside
    // the namespace too.
    EXPECT_EQ(outcome("dns-tcp"), fake4);
    // The judge names whoever connected to it: the proxy's outgoing address.
    const std::string throughProxy = row.proxyUp ? outgoing : "<reset>";
    for (const char* probe : {"by-name", "by-name6", "by-address"})
        EXPECT_EQ(outcome(probe).substr(0, throughProxy.size()), throughProxy)
            << probe << ": " << outcome(probe);
    EXPECT_EQ(outcome("unknown-fake"), "<reset>");

    // The program has ended: the relay ends by itself once its tunnels have.
    const uint64_t one = 1;
    // Written once the child has finished its probes, so the relay is not told to end while they
    // still run.
    ASSERT_EQ(::write(programEnded.get(), &one, sizeof one), 8);
    // A process descriptor turns readable when its process ends; the relay gets 30 seconds for
    // that.
    pollfd ended{relayProcess.get(), POLLIN, 0};
    const bool endedByItself = ::poll(&ended, 1, 30000) == 1;
    // Without the kill, the waitpid below could block for good on a relay that does not end.
    if (!endedByItself)
        ::kill(relay, SIGKILL);
    int status = 0;
    ::waitpid(relay, &status, 0);
    EXPECT_TRUE(endedByItself);
    // A relay that was killed fails WIFEXITED, and one that got no listeners fails on exit code 3.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << found;
    const std::string log = ReadFile(logFile);
    // A reset alone could also come from a failed proxy connection; the log line shows that the
    // relay itself refused the address.
    EXPECT_NE(log.find("198.19.255.254:" + std::to_string(judgePort) + " refused"),
              std::string::npos)
        << log;
    if (row.proxyUp) {
        // Left out for the dead proxy, where no tunnel is made. The judge's address appears here
        // whether it was asked for by name or by address, as the name is that same text.
        EXPECT_NE(log.find("connected to " + judgeAddress + ":" + std::to_string(judgePort)),
                  std::string::npos)
            << log;
    }
}

// The dead-proxy case runs as Nobody alone; the working proxy is tried as both users.
INSTANTIATE_TEST_SUITE_P(
    Users, SealedRelayLiveTest,
    ::testing::Values(LiveCase{"Root", sealed_test::As::Root, true},
                      LiveCase{"Nobody", sealed_test::As::Nobody, true},
                      LiveCase{"NobodyWithTheProxyDead", sealed_test::As::Nobody, false}),
    [](const ::testing::TestParamInfo<LiveCase>& test) { return std::string(test.param.name); });

}  // namespace
