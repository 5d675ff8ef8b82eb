// The sealed namespace entered for real, in a forked child, as root and as nobody: where the
// application's packets end up. Addresses outside 127.0.0.0/8 are only ever used inside the
// child's own network namespace, whose only link is loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/unique_fd.h"
#include "socksifier/common/direct_set.h"
#include "socksifier/sealed/sealed_namespace.h"
#include "socksifier/sealed/sealed_rules.h"
#include "tests/socksifier/sealed_child.h"

namespace {

using platform::UniqueFd;
using sealed_test::As;

// Long enough for any machine; a packet that is going to arrive arrives at once.
constexpr int kPatienceMs = 5000;

sockaddr_storage Endpoint(const std::string& address, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    }
    return storage;
}

std::string Text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool Readable(int fd, int timeoutMs) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeoutMs) == 1;
}

// Which of the listeners (or another socket) got something.
struct Inside {
    vss::SealedListeners listeners;
    std::string Name(int fd) const {
        const auto& l = listeners;
        return fd == l.tcp4      ? "tcp4"
               : fd == l.tcp6    ? "tcp6"
               : fd == l.dnsUdp4 ? "dnsUdp4"
               : fd == l.dnsUdp6 ? "dnsUdp6"
               : fd == l.dnsTcp4 ? "dnsTcp4"
               : fd == l.dnsTcp6 ? "dnsTcp6"
                                 : "other";
    }
    // The first of the sockets with something waiting, by name; "nothing" when none has.
    std::string Arrival(int timeoutMs = kPatienceMs) const {
        const auto& l = listeners;
        pollfd all[] = {{l.tcp4, POLLIN, 0},    {l.tcp6, POLLIN, 0},    {l.dnsUdp4, POLLIN, 0},
                        {l.dnsUdp6, POLLIN, 0}, {l.dnsTcp4, POLLIN, 0}, {l.dnsTcp6, POLLIN, 0}};
        if (::poll(all, 6, timeoutMs) <= 0)
            return "nothing";
        for (const pollfd& one : all)
            if (one.revents & POLLIN)
                return Name(one.fd);
        return "nothing";
    }
};

// A TCP connect from inside: on which listener it lands, with the destination it was for.
std::string Connect(const Inside& inside, const std::string& address, uint16_t port) {
    socklen_t length;
    const sockaddr_storage target = Endpoint(address, port, length);
    UniqueFd client(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), length) != 0 &&
        errno != EINPROGRESS)
        return std::string("connect: ") + std::strerror(errno);
    const std::string where = inside.Arrival();
    const int listener = where == "tcp4"      ? inside.listeners.tcp4
                         : where == "tcp6"    ? inside.listeners.tcp6
                         : where == "dnsTcp4" ? inside.listeners.dnsTcp4
                         : where == "dnsTcp6" ? inside.listeners.dnsTcp6
                                              : -1;
    if (listener < 0)
        return where;
    UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_storage original{};
    socklen_t size = sizeof original;
    const bool six = target.ss_family == AF_INET6;
    if (::getsockopt(accepted.get(), six ? SOL_IPV6 : SOL_IP,
                     six ? IP6T_SO_ORIGINAL_DST : SO_ORIGINAL_DST, &original, &size) != 0)
        return where + " without its destination: " + std::strerror(errno);
    // The connection must also work both ways: a redirect whose source the kernel cannot
    // choose lands on the listener while the client's connect never completes.
    pollfd writable{client.get(), POLLOUT, 0};
    int failure = -1;
    socklen_t failureSize = sizeof failure;
    char byte = 0;
    pollfd readable{client.get(), POLLIN, 0};
    if (::poll(&writable, 1, 5000) != 1 ||
        ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &failure, &failureSize) != 0 ||
        failure != 0 || ::send(accepted.get(), "x", 1, MSG_NOSIGNAL) != 1 ||
        ::poll(&readable, 1, 5000) != 1 || ::recv(client.get(), &byte, 1, 0) != 1 || byte != 'x')
        return where + " " + Text(original) + " but the client's side never completed";
    return where + " " + Text(original);
}

// A datagram from inside: where it lands, or how the sender learns it cannot go.
std::string Send(const Inside& inside, const std::string& address, uint16_t port) {
    socklen_t length;
    const sockaddr_storage target = Endpoint(address, port, length);
    UniqueFd sender(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::connect(sender.get(), reinterpret_cast<const sockaddr*>(&target), length) != 0)
        return std::string("connect: ") + std::strerror(errno);
    if (::send(sender.get(), "query", 5, 0) != 5)
        return "refused";
    const std::string where = inside.Arrival();
    if (where != "nothing")
        return where;
    // Sent, yet nowhere inside: the rejection comes back as an error on the socket.
    char byte;
    if (Readable(sender.get(), 0) && ::recv(sender.get(), &byte, 1, MSG_DONTWAIT) < 0)
        return "refused";
    return "lost";
}

// An ICMP echo request, as ping sends it.
std::string Echo(const std::string& address) {
    socklen_t length;
    const sockaddr_storage target = Endpoint(address, 0, length);
    UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!raw)
        return std::string("no raw socket: ") + std::strerror(errno);
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    echo.checksum = htons(static_cast<uint16_t>(~(ICMP_ECHO << 8)));
    if (::sendto(raw.get(), &echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&target),
                 length) < 0)
        return "refused";
    // A raw socket sees every ICMP message: anything but an echo reply is not an answer.
    while (Readable(raw.get(), kPatienceMs)) {
        char packet[256];
        const ssize_t got = ::recv(raw.get(), packet, sizeof packet, 0);
        if (got < 0)
            return "refused";
        const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
        if (got > static_cast<ssize_t>(header) && packet[header] == ICMP_ECHOREPLY)
            return "answered";
    }
    return "lost";
}

// A TCP connection to a listener of the test's own inside the namespace.
std::string ConnectInside(const Inside& inside, const std::string& address) {
    socklen_t length;
    sockaddr_storage place = Endpoint(address, 0, length);
    UniqueFd server(::socket(place.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&place), length) != 0 ||
        ::listen(server.get(), 4) != 0 ||
        ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&place), &length) != 0)
        return std::string("own listener: ") + std::strerror(errno);
    UniqueFd client(::socket(place.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&place), length) != 0)
        return std::string("connect: ") + std::strerror(errno);
    if (!Readable(server.get(), kPatienceMs))
        return "not at its own listener";
    // A loopback connect is complete when connect() returns: had it been redirected, the
    // relay's listener would hold it by now.
    const std::string relay = inside.Arrival(0) == "nothing" ? "" : " and the relay's";
    return "stays" + relay;
}

enum class Probe { Connect, Send, Echo, ConnectInside };

struct Row {
    const char* name;
    const char* direct;  // VEILSTRAND_DIRECT; nullptr: the default set
    Probe probe;
    const char* address;
    uint16_t port;
    const char* expected;
};

const Row kRows[] = {
    {"TcpOutsideIpv4", nullptr, Probe::Connect, "192.0.2.1", 80, "tcp4 192.0.2.1:80"},
    {"TcpOutsideIpv6", nullptr, Probe::Connect, "2001:db8::1", 80, "tcp6 [2001:db8::1]:80"},
    {"TcpDnsOutside", nullptr, Probe::Connect, "192.0.2.53", 53, "dnsTcp4 192.0.2.53:53"},
    {"TcpDnsOnLoopback", nullptr, Probe::Connect, "127.0.0.53", 53, "dnsTcp4 127.0.0.53:53"},
    {"UdpDnsOutside", nullptr, Probe::Send, "8.8.8.8", 53, "dnsUdp4"},
    {"UdpDnsOnLoopback", nullptr, Probe::Send, "127.0.0.1", 53, "dnsUdp4"},
    {"UdpDnsOutsideIpv6", nullptr, Probe::Send, "2001:db8::53", 53, "dnsUdp6"},
    {"UdpElsewhere", nullptr, Probe::Send, "192.0.2.1", 123, "refused"},
    {"UdpElsewhereIpv6", nullptr, Probe::Send, "2001:db8::1", 443, "refused"},
    {"IcmpEcho", nullptr, Probe::Echo, "192.0.2.1", 0, "refused"},
    {"ExemptLoopback", nullptr, Probe::ConnectInside, "127.0.0.1", 0, "stays"},
    {"ExemptOtherLoopback", nullptr, Probe::ConnectInside, "127.0.2.7", 0, "stays"},
    {"ExemptIpv6Loopback", nullptr, Probe::ConnectInside, "::1", 0, "stays"},
    // As the lab's tests launch: only 127.0.0.1 direct, lab hosts through the proxy.
    {"LabHostThroughTheRelay", "127.0.0.1/32", Probe::Connect, "127.0.2.1", 80,
     "tcp4 127.0.2.1:80"},
    {"LabSetKeepsItsOwnAddress", "127.0.0.1/32", Probe::ConnectInside, "127.0.0.1", 0, "stays"},
    // A direct set without loopback: loopback itself goes to the relay too.
    {"NoLoopbackDirect", "10.0.0.0/8", Probe::Connect, "127.0.0.1", 8080, "tcp4 127.0.0.1:8080"},
    {"NoLoopbackDirectIcmp", "10.0.0.0/8", Probe::Echo, "10.1.2.3", 0, "refused"},
};

std::string RunProbe(const Row& row) {
    vs_direct_set direct{};
    if (row.direct) {
        char why[160];
        if (!vs_direct_parse(row.direct, &direct, why, sizeof why))
            return why;
    } else {
        vs_direct_default(&direct);
    }
    vss::SealedOptions options;
    options.loopbackExempt = vss::LoopbackExemptions(direct);
    options.mounts = false;
    Inside inside;
    std::string error;
    if (!vss::EnterSealedNamespace(options, inside.listeners, error))
        return "not sealed: " + error;
    switch (row.probe) {
        case Probe::Connect:
            return Connect(inside, row.address, row.port);
        case Probe::Send:
            return Send(inside, row.address, row.port);
        case Probe::Echo:
            return Echo(row.address);
        case Probe::ConnectInside:
            return ConnectInside(inside, row.address);
    }
    return "?";
}

class SealedNamespaceTest : public ::testing::TestWithParam<std::tuple<As, Row>> {};

TEST_P(SealedNamespaceTest, PacketsGoWhereTheRulesSay) {
    const auto& [as, row] = GetParam();
    EXPECT_EQ(sealed_test::InChild(as, [&] { return RunProbe(row); }), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Probes, SealedNamespaceTest,
                         ::testing::Combine(::testing::Values(As::Root, As::Nobody),
                                            ::testing::ValuesIn(kRows)),
                         [](const ::testing::TestParamInfo<std::tuple<As, Row>>& row) {
                             return std::string(std::get<0>(row.param) == As::Root ? "Root_"
                                                                                   : "Nobody_") +
                                    std::get<1>(row.param).name;
                         });

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::string ReadAll(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The listeners as the relay gets them: made inside, each on its own port pair, ready.
TEST(SealedListenersTest, AreNonBlockingCloseOnExecAndShareTheirPorts) {
    const std::string report = sealed_test::InChild(As::Nobody, [] {
        vss::SealedOptions options;
        options.mounts = false;
        vss::SealedListeners listeners;
        std::string error;
        if (!vss::EnterSealedNamespace(options, listeners, error))
            return "not sealed: " + error;
        std::string text;
        for (int fd : {listeners.tcp4, listeners.tcp6, listeners.dnsUdp4, listeners.dnsUdp6,
                       listeners.dnsTcp4, listeners.dnsTcp6}) {
            sockaddr_storage bound{};
            socklen_t length = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
            const bool flags =
                (::fcntl(fd, F_GETFL) & O_NONBLOCK) && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            text += Text(bound) + (flags ? "" : " (blocking or inherited)") + " ";
        }
        const std::string tcp = std::to_string(listeners.tcpPort);
        const std::string dns = std::to_string(listeners.dnsPort);
        const std::string expected = "127.0.0.1:" + tcp + " [::1]:" + tcp + " 127.0.0.1:" + dns +
                                     " [::1]:" + dns + " 127.0.0.1:" + dns + " [::1]:" + dns + " ";
        return text == expected && tcp != dns ? std::string("ok") : text;
    });
    EXPECT_EQ(report, "ok");
}

// With mounts: the resolver files inside are ours, and the test's own stay as they were.
TEST(SealedMountsTest, ResolverFilesInsideNameTheRelay) {
    const std::string before = ReadAll("/etc/resolv.conf");
    for (As as : {As::Root, As::Nobody}) {
        sealed_test::RunDirectory run(as);
        const std::string report = sealed_test::InChild(as, [&] {
            vss::SealedOptions options;
            options.runDirectory = run.path();
            vss::SealedListeners listeners;
            std::string error;
            if (!vss::EnterSealedNamespace(options, listeners, error))
                return "not sealed: " + error;
            std::string nsswitchHosts;
            std::istringstream lines(ReadAll("/etc/nsswitch.conf"));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("hosts:", 0) == 0)
                    nsswitchHosts += line;
            return ReadAll("/etc/resolv.conf") + nsswitchHosts;
        });
        EXPECT_NE(report.find("nameserver 127.0.0.53\noptions edns0\nhosts: files dns"),
                  std::string::npos)
            << (as == As::Root ? "root: " : "nobody: ") << report;
        EXPECT_EQ(report.find("[child"), std::string::npos) << report;
        // Nothing left in the run directory: the mounts keep the files.
        EXPECT_TRUE(std::filesystem::is_empty(run.path())) << run.path();
    }
    EXPECT_EQ(ReadAll("/etc/resolv.conf"), before);
}

// What is started inside cannot undo the rules: it starts without any capability and gains
// none at exec, also as root inside.
TEST(SealedPrivilegesTest, WhatIsStartedInsideHasNoCapabilities) {
    for (As as : {As::Root, As::Nobody}) {
        const std::string report = sealed_test::InChild(as, [] {
            vss::SealedOptions options;
            options.mounts = false;
            vss::SealedListeners listeners;
            std::string error;
            if (!vss::EnterSealedNamespace(options, listeners, error))
                return "not sealed: " + error;
            if (!vss::DropSealedPrivileges(error))
                return "not dropped: " + error;
            std::string text;
            if (std::FILE* started = ::popen(
                    "exec grep -E '^Cap(Prm|Eff|Amb)|^NoNewPrivs' /proc/self/status", "r")) {
                char line[128];
                while (std::fgets(line, sizeof line, started))
                    text += line;
                ::pclose(started);
            }
            // Refused with the reason in the message, nothing printed past it.
            if (vss::ApplySealedRules("table inet intruder { }", error))
                text += "and it could change the rules\n";
            else if (error.find("Operation not permitted") == std::string::npos)
                text += "refused for another reason: " + error;
            return text;
        });
        EXPECT_EQ(report,
                  "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                  "CapAmb:\t0000000000000000\nNoNewPrivs:\t1\n");
    }
}

}  // namespace
