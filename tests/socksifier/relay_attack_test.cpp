// Another local user against the relay: it binds the ports the program's sockets get on other
// loopback addresses (and free ports of 127.0.0.1 beside them), connects to the relay's
// listener before the program does, and floods the listener meanwhile. The program's fetches
// must all be its own: none taken over, none starved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "platform/unique_fd.h"
#include "socksifier/common/monotonic_clock.h"
#include "tests/socksifier/relay_harness.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace {

using platform::UniqueFd;
using namespace relay_test;

constexpr uid_t kAttacker = 61234;
constexpr int kFetches = 300;
// Connections the attacker opens per 10 ms: 1,500 a second.
constexpr int kFloodPerTick = 15;
const std::string kGreeting = "220 destination ready\n";

struct AttackReport {
    uint64_t bytesReceived = 0;  // by any of the attacker's connections
    uint64_t connections = 0;    // that reached the relay's listener
};

// A non-blocking connection from `address`:`port` (0: any) to the relay; -1 when the bind
// or the connect fails at once.
int ConnectFrom(const char* address, uint16_t port, uint16_t relayPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(relayPort);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0 &&
         errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whatever has come on `fd` so far; the descriptor is closed.
uint64_t Drain(int fd) {
    uint64_t total = 0;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        total += static_cast<uint64_t>(got);
    ::close(fd);
    return total;
}

// The attacker's process, as user kAttacker: on each port the program's next socket got
// (sent on `channel`), a connection from 127.0.0.2 and 127.0.0.3 with that port and from the
// free ports of 127.0.0.1 after it, answered with a byte once made; between those, the flood.
// Ends when `channel` closes, reporting on it.
[[noreturn]] void Attack(int channel, uint16_t relayPort) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kAttacker, kAttacker, kAttacker) != 0 ||
        ::setresuid(kAttacker, kAttacker, kAttacker) != 0)
        ::_exit(2);
    AttackReport report;
    std::deque<int> held;  // the newest connections, read before they are let go
    const auto hold = [&](int fd) {
        if (fd < 0)
            return;
        ++report.connections;
        held.push_back(fd);
        if (held.size() > 512) {
            report.bytesReceived += Drain(held.front());
            held.pop_front();
        }
    };
    int64_t nextTick = vs_monotonic_ms();
    for (;;) {
        pollfd entry{channel, POLLIN, 0};
        const int64_t now = vs_monotonic_ms();
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, nextTick - now)));
        if (ready == 1) {
            uint16_t port = 0;
            if (::recv(channel, &port, sizeof port, 0) != static_cast<ssize_t>(sizeof port))
                break;
            std::vector<int> made;
            for (const char* address : {"127.0.0.2", "127.0.0.3"})
                made.push_back(ConnectFrom(address, port, relayPort));
            for (uint16_t next = 1; next <= 8 && port + next <= 65535; ++next)
                made.push_back(
                    ConnectFrom("127.0.0.1", static_cast<uint16_t>(port + next), relayPort));
            for (const int fd : made) {
                pollfd connected{fd, POLLOUT, 0};
                if (fd >= 0)
                    ::poll(&connected, 1, 100);
                hold(fd);
            }
            const char done = 1;
            ::send(channel, &done, 1, MSG_NOSIGNAL);
        }
        if (vs_monotonic_ms() >= nextTick) {
            for (int i = 0; i < kFloodPerTick; ++i)
                hold(ConnectFrom(i % 2 ? "127.0.0.2" : "127.0.0.1", 0, relayPort));
            nextTick += 10;
        }
    }
    // A tunnel taken over would carry the destination's greeting by now.
    ::usleep(300000);
    for (const int fd : held)
        report.bytesReceived += Drain(fd);
    ::send(channel, &report, sizeof report, MSG_NOSIGNAL);
    ::_exit(0);
}

// One fetch of the program: its socket bound as the hook binds it, shown to the attacker,
// then registered and connected. The greeting and the echo, or what came instead.
std::string Fetch(const ForkedRelay& relay, const EchoServer& destination, int attacker, int n) {
    uint16_t port = 0;
    UniqueFd program = BoundSocket("127.0.0.1", 0, &port);
    if (!program.valid())
        return "<no socket>";
    char done = 0;
    if (::send(attacker, &port, sizeof port, MSG_NOSIGNAL) != sizeof port ||
        ::recv(attacker, &done, 1, 0) != 1)
        return "<attacker gone>";
    UniqueFd control =
        Register(relay.settings(), program.get(), destination.address(), destination.port(), false);
    if (!control.valid())
        return "<unregistered>";
    if (ConnectToRelay(relay.settings(), program.get()) != 0)
        return "<refused>";
    const std::string text = "fetch " + std::to_string(n) + "\n";
    ::send(program.get(), text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer;
    while (answer.size() < kGreeting.size() + text.size()) {
        pollfd entry{program.get(), POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1)
            return answer + "<silent>";
        char buffer[256];
        const ssize_t got = ::recv(program.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            return answer + (got == 0 ? "<end>" : "<reset>");
        answer.append(buffer, static_cast<size_t>(got));
    }
    return answer == kGreeting + text ? "ok" : answer;
}

TEST(RelayAttackTest, AnotherUserNeitherTakesOverTheProgramsTunnelsNorStarvesThem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user (uid " << kAttacker << ")";
    EchoServer destination(kGreeting);
    test::Microsocks proxy(test::RandomLoopbackAddress());
    ForkedRelay relay(proxy.endpoint().address, proxy.endpoint().port);
    ASSERT_GT(relay.pid(), 0);

    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        ::close(channel[0]);
        Attack(channel[1], relay.settings().relay_port4);
    }
    ::close(channel[1]);
    UniqueFd toAttacker(channel[0]);

    int failed = 0;
    std::string firstFailure;
    for (int n = 0; n < kFetches; ++n) {
        const std::string outcome = Fetch(relay, destination, toAttacker.get(), n);
        if (outcome != "ok" && failed++ == 0)
            firstFailure = outcome;
    }
    ::shutdown(toAttacker.get(), SHUT_WR);
    AttackReport report;
    pollfd entry{toAttacker.get(), POLLIN, 0};
    const bool reported =
        ::poll(&entry, 1, 30000) == 1 &&
        ::recv(toAttacker.get(), &report, sizeof report, 0) == static_cast<ssize_t>(sizeof report);
    int status = 0;
    ::waitpid(attacker, &status, 0);
    ASSERT_TRUE(reported) << "the attacker ended with status " << status;

    EXPECT_EQ(report.bytesReceived, 0u) << "the attacker read from a tunnel of the program";
    EXPECT_LE(failed, kFetches / 100) << "first failure: " << firstFailure;
    EXPECT_GE(report.connections, static_cast<uint64_t>(kFetches))
        << "the attack did not reach the relay";
}

}  // namespace
