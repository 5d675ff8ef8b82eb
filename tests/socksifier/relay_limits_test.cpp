// The relay in a process of its own at the edges of its life: killed in the middle of a
// tunnel, at its descriptor limit, and the proxy ending a tunnel cleanly or with a reset.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "socksifier/common/relay_protocol.h"
#include "socksifier/relay/relay_process.h"
#include "tests/socksifier/relay_harness.h"
#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace {

using platform::UniqueFd;
using Peer = test::ScriptedPeer;
using namespace relay_test;

const std::string kRequest = "GET / HTTP/1.0\r\n\r\n";

// Reads `count` bytes; fewer when the connection ends first, with "<reset>" appended when it
// ends with a reset and "<silent>" when nothing comes for `waitMs`.
std::string ReadExactly(int fd, size_t count, int waitMs = 10000) {
    std::string all;
    while (all.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) != 1)
            return all + "<silent>";
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - all.size()), 0);
        if (got < 0)
            return all + (errno == ECONNRESET ? "<reset>" : "<error>");
        if (got == 0)
            break;
        all.append(buffer, static_cast<size_t>(got));
    }
    return all;
}

struct EndCase {
    const char* name;
    std::vector<Peer::Step> afterFirstPart;  // the proxy's script once "part" has gone
    bool killRelay;                          // kill -9 the relay once "part" has arrived
    std::string rest;                        // what the program reads after "part"
};

class RelayEndTest : public ::testing::TestWithParam<EndCase> {};

// The program can tell a tunnel that ended from one that broke: every byte and then the end
// only when the proxy ended cleanly; a reset when the proxy reset or the relay died.
TEST_P(RelayEndTest, TheProgramSeesHowTheTunnelEnded) {
    const EndCase& row = GetParam();
    std::vector<Peer::Step> then{Peer::Send("part")};
    then.insert(then.end(), row.afterFirstPart.begin(), row.afterFirstPart.end());
    Peer proxy(test::Socks5TunnelThen(then));
    ForkedRelay relay(proxy.address(), proxy.port());
    ASSERT_GT(relay.pid(), 0);

    uint16_t port = 0;
    UniqueFd program = BoundSocket("127.0.0.1", 0, &port);
    UniqueFd control = Register(relay.settings(), program.get(), "127.0.0.2", 80, true);
    ASSERT_TRUE(control.valid());
    ASSERT_EQ(ConnectToRelay(relay.settings(), program.get()), 0);
    ASSERT_EQ(::send(program.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kRequest.size()));
    EXPECT_EQ(Verdict(control.get()), 0);
    ASSERT_EQ(ReadExactly(program.get(), 4), "part");
    if (row.killRelay)
        relay.Kill();
    EXPECT_EQ(ReadToEnd(program.get()), row.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RelayEndTest,
    ::testing::Values(
        EndCase{"ProxyEndsCleanly", {Peer::Send(" and the rest")}, false, " and the rest"},
        EndCase{"ProxyResets", {Peer::Reset()}, false, "<reset>"},
        EndCase{"RelayKilled", {Peer::Silence()}, true, "<reset>"}),
    [](const ::testing::TestParamInfo<EndCase>& row) { return std::string(row.param.name); });

// A fetch through the relay: the echo of `text`, or what came instead.
std::string Fetch(const ForkedRelay& relay, const EchoServer& echo, const std::string& text) {
    uint16_t port = 0;
    UniqueFd program = BoundSocket("127.0.0.1", 0, &port);
    UniqueFd control =
        Register(relay.settings(), program.get(), echo.address(), echo.port(), false);
    if (!control.valid())
        return "<unregistered>";
    if (ConnectToRelay(relay.settings(), program.get()) != 0)
        return "<refused>";
    if (::send(program.get(), text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size()))
        return "<reset>";
    // Not half-closed: microsocks ends both directions at the first end it sees.
    return ReadExactly(program.get(), text.size());
}

// At its descriptor limit the relay neither spins nor leaves connections waiting in silence:
// what it cannot take is reset, and it serves again once tunnels have closed.
TEST(RelayLimitTest, AtItsDescriptorLimitResetsWhatWaitsAndServesAgainOnceFreed) {
    EchoServer echo;
    test::Microsocks proxy(test::RandomLoopbackAddress());
    ForkedRelay relay(proxy.endpoint().address, proxy.endpoint().port, 24);
    ASSERT_GT(relay.pid(), 0);
    ASSERT_EQ(Fetch(relay, echo, "first\n"), "first\n");

    // Open tunnels until the relay has no descriptor left (each takes six).
    std::vector<UniqueFd> held;
    for (int i = 0; i < 8; ++i) {
        uint16_t port = 0;
        UniqueFd program = BoundSocket("127.0.0.1", 0, &port);
        UniqueFd control =
            Register(relay.settings(), program.get(), echo.address(), echo.port(), false);
        if (!control.valid() || ConnectToRelay(relay.settings(), program.get()) != 0)
            continue;
        ::send(program.get(), "hold\n", 5, MSG_NOSIGNAL);
        if (ReadExactly(program.get(), 5) == "hold\n")
            held.push_back(std::move(program));
    }
    ASSERT_FALSE(held.empty());

    // More connections than it can take, registered or not, arrive and wait.
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 50; ++i) {
        uint16_t port = 0;
        UniqueFd program = BoundSocket("127.0.0.1", 0, &port);
        if (i % 2 == 0)
            Register(relay.settings(), program.get(), echo.address(), echo.port(), false);
        if (ConnectToRelay(relay.settings(), program.get()) == 0)
            waiting.push_back(std::move(program));
    }
    // Its CPU time while they wait: a relay that spins on a listener it cannot accept from
    // uses all of a second of it.
    const long before = relay.CpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = relay.CpuTicks() - before;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, perSecond / 4) << "the relay spins";

    // Each is carried after all or reset; none ends as if served, none is left in silence.
    int reset = 0;
    for (auto& program : waiting) {
        // A reset that came already is reported once, by the write or by the read.
        const bool resetOnWrite =
            ::send(program.get(), "wait\n", 5, MSG_NOSIGNAL) < 0 && errno == ECONNRESET;
        const std::string outcome = resetOnWrite ? "<reset>" : ReadExactly(program.get(), 5, 8000);
        EXPECT_TRUE(outcome == "wait\n" || outcome == "<reset>") << outcome;
        reset += outcome == "<reset>";
    }
    EXPECT_GE(reset, 40) << "of " << waiting.size();

    // Closed tunnels give their descriptors back; then it serves again.
    held.clear();
    std::string answer;
    for (int attempt = 0; attempt < 50 && answer != "again\n"; ++attempt) {
        answer = Fetch(relay, echo, "again\n");
        if (answer != "again\n")
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answer, "again\n");
}

// The shared accept of both relays and the sealed DNS port, on its own: with no descriptor
// left, every connection waiting is reset and the listener is left with nothing to report.
TEST(RelayAcceptorTest, OutOfDescriptorsResetsEveryConnectionWaiting) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 64), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 5; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&address), length),
                  0);
    }
    // In a child, whose descriptor table can be filled without harm to the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // an accept that loops ends here, killed, instead of hanging the test
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        vss::Watch watch{vss::Watch::kTcpListener};
        vss::WatchInput(epoll, watch, listener.get());
        const vs_log_target log{0, 0, 0, nullptr, "relay"};
        vss::Acceptor acceptor(epoll, &log);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::fcntl(0, F_DUPFD, 0) >= 0) {
        }
        if (errno != EMFILE)
            ::_exit(100);
        // Twice: the second finds the backlog empty, and must say so rather than loop.
        for (int round = 0; round < 2; ++round) {
            if (acceptor.Accept(watch) != -1)
                ::_exit(101);
        }
        epoll_event event{};
        if (::epoll_wait(epoll, &event, 1, 0) != 0)
            ::_exit(102);  // still readable: the loop would wake for it again and again
        ::_exit(static_cast<int>(acceptor.Shed()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    for (auto& client : clients)
        EXPECT_EQ(ReadToEnd(client.get(), 5000), "<reset>");
}

// The log of refusals and resets under a flood: one line a second at most, and the next line
// says how many were held back.
TEST(RelayLogBudgetTest, OneLinePerIntervalCountingWhatItHeldBack) {
    struct Step {
        int64_t nowMs;
        bool allowed;
        uint64_t heldBack;  // when allowed
    };
    const Step steps[] = {
        {5000, true, 0},  {5001, false, 0}, {5999, false, 0}, {6000, true, 2},
        {6500, false, 0}, {9000, true, 1},  {9000, false, 0}, {10000, true, 1},
    };
    vss::LogBudget budget(1000);
    for (const Step& step : steps) {
        uint64_t heldBack = 99;
        EXPECT_EQ(budget.Take(step.nowMs, heldBack), step.allowed) << step.nowMs;
        if (step.allowed) {
            EXPECT_EQ(heldBack, step.heldBack) << step.nowMs;
        }
    }
}

}  // namespace
