// The relay in this process, with the sanitizers: the test plays the hook (registrations on the
// control socket, application sockets bound to loopback) and a scripted proxy plays the proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "socksifier/common/relay_protocol.h"
#include "socksifier/relay/relay_server.h"
#include "tests/socksifier/relay_harness.h"
#include "tests/support/scripted_peer.h"

namespace {

using relay_test::ReadToEnd;
using relay_test::Verdict;

using platform::UniqueFd;
using Peer = test::ScriptedPeer;

// Each test starts a relay on a background thread and drives it from outside over real sockets. A
// socket from BoundSocket has a known local port, Register announces that port on a control
// connection, and ConnectToRelay then connects the socket, so the relay can match the two. Verdict
// reads the outcome from the control connection, ReadToEnd gives what the application received or
// "<reset>", and the scripted proxy records what reached it. Proxies are declared before the
// relay, so the relay's thread has been joined by the time they are destroyed.
const std::string kRequest = "GET / HTTP/1.0\r\n\r\n";
const std::string kAnswer = "HTTP/1.0 200 OK\r\n\r\nhello";

// The relay on a thread of its own, serving until the test says the program has ended.
class Relay {
public:
    // The listeners are opened and advertised and the settings completed before the thread starts,
    // because the thread uses the same members and no lock guards them.
    explicit Relay(const std::string& proxyAddress, uint16_t proxyPort)
        : programEnded_(::eventfd(0, EFD_CLOEXEC)) {
        ::signal(SIGPIPE, SIG_IGN);  // as the relay's own process does
        std::string error;
        EXPECT_TRUE(vss::OpenRelayListeners(listeners_, error)) << error;
        settings_.version = 5;
        std::snprintf(settings_.server, sizeof settings_.server, "%s", proxyAddress.c_str());
        settings_.port = proxyPort;
        // Register and ConnectToRelay find the relay through the relay and relay_port4 fields of
        // these settings, which nothing else in this class fills in.
        vss::AdvertiseRelay(listeners_, settings_);
        // The relay gets a duplicate of the eventfd, so closing one descriptor leaves the other
        // usable and EndProgram can still write. The lambda captures this, so the object must stay
        // in place until the join.
        thread_ = std::thread(
            [this] { vss::RunRelay(listeners_, ::dup(programEnded_.get()), settings_, log_); });
    }
    // Joining before the members are destroyed keeps the thread from using freed ones. The join
    // waits for open tunnels too, so a test has to let its own finish first.
    ~Relay() {
        EndProgram();
        thread_.join();
    }

    void EndProgram() {
        const uint64_t one = 1;
        // An eventfd takes exactly 8 bytes and adds them to its counter. A second call, as when a
        // test ends the program itself before the destructor runs, only raises the count to 2.
        EXPECT_EQ(::write(programEnded_.get(), &one, sizeof one), 8);
    }
    const vs_settings& settings() const { return settings_; }

    // Registers a socket bound to `localPort` for 127.0.0.2:80; the control connection, which
    // a waiting connect keeps for the verdict.
    UniqueFd Register(uint16_t localPort, bool wantsVerdict, uint32_t op = VS_RELAY_REGISTER) {
        UniqueFd control(vs_relay_open(settings_.relay));
        EXPECT_TRUE(control.valid()) << std::strerror(errno);
        vs_relay_request request{};
        request.op = op;
        request.wants_verdict = wantsVerdict;
        sockaddr_in local{};
        // The address that ties a registration to its connection: it has to be the one the
        // application's socket is bound to, so the port comes from BoundSocket.
        local.sin_family = AF_INET;
        local.sin_port = htons(localPort);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&request.local, &local, sizeof local);
        request.local_length = sizeof local;
        request.target.kind = VS_TARGET_IPV4;
        ::inet_pton(AF_INET, "127.0.0.2", request.target.address);
        // The target's port is in host order, unlike the one in the socket address built below.
        request.target.port = 80;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(80);
        ::inet_pton(AF_INET, "127.0.0.2", &peer.sin_addr);
        // The address the application believes it is connected to; a later VS_RELAY_PEER query for
        // the same local port gives it back.
        std::memcpy(&request.peer, &peer, sizeof peer);
        request.peer_length = sizeof peer;
        std::snprintf(request.what, sizeof request.what, "127.0.0.2:80");
        EXPECT_EQ(::send(control.get(), &request, sizeof request, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof request));
        // The caller must hold on to this descriptor while it waits for a verdict, since closing
        // it tells the relay that the connect was given up.
        return control;
    }

    // A TCP socket bound to loopback, as the hook binds the application's socket.
    static UniqueFd BoundSocket(uint16_t& port) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        // Binding to port 0 lets the kernel choose, and getsockname reads the choice back, so the
        // port can be registered before the socket connects.
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length), 0);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        return fd;
    }

    void ConnectToRelay(int fd) const {
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay.sin_port = htons(settings_.relay_port4);
        // A failed assertion returns only from this helper; the calling test carries on.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0)
            << std::strerror(errno);
    }

private:
    UniqueFd programEnded_;
    vss::RelayListeners listeners_;
    vs_settings settings_{};
    vs_log_target log_{0, 0, 0, nullptr, "relay"};
    std::thread thread_;
};

TEST(RelayTest, CarriesBothWaysWhatTheApplicationWroteBeforeTheTunnelWasUp) {
    // The script serves both rounds below, one proxy connection each. The delay holds the answer
    // back for 200 ms after the tunnel is up.
    Peer proxy(test::Socks5TunnelThen({Peer::Delay(200), Peer::Send(kAnswer)}));
    Relay relay(proxy.address(), proxy.port());
    for (const bool registeredFirst : {true, false}) {
        uint16_t port = 0;
        UniqueFd application = Relay::BoundSocket(port);
        UniqueFd control;
        if (registeredFirst)
            control = relay.Register(port, true);
        relay.ConnectToRelay(application.get());
        // Sent before the verdict is read, and in the second round even before the registration,
        // so the relay has to keep these bytes until the proxy has agreed.
        ASSERT_EQ(::send(application.get(), kRequest.data(), kRequest.size(), 0),
                  static_cast<ssize_t>(kRequest.size()));
        if (!registeredFirst)  // the connection waits for its registration
            control = relay.Register(port, true);
        EXPECT_EQ(Verdict(control.get()), 0);

        UniqueFd peerQuery = relay.Register(port, false, VS_RELAY_PEER);
        // The wait is limited to 10 seconds, so a relay that never answers fails the test and
        // doesn't hang it.
        pollfd entry{peerQuery.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 10000), 1);
        vs_relay_reply reply{};
        ASSERT_EQ(::recv(peerQuery.get(), &reply, sizeof reply, 0),
                  static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(reply.error, 0);
        // Fatal, because the cast below is valid only if the reply really holds an IPv4 socket
        // address.
        ASSERT_EQ(reply.peer_length, sizeof(sockaddr_in));
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&reply.peer)->sin_port), 80);

        ::shutdown(application.get(), SHUT_WR);
        // The application has already closed its sending side, so this also shows that one
        // direction can end while the other still carries data.
        EXPECT_EQ(ReadToEnd(application.get()), kAnswer);
    }
    // The lengths are spelled out because the literals contain zero bytes; without one, this
    // string would end after two bytes.
    const std::string greeting("\x05\x01\x00", 3);
    const std::string connectRequest("\x05\x01\x00\x01\x7f\x00\x00\x02\x00\x50", 10);
    // The order is certain because each round reads its connection to the end before the next
    // begins. An exact match also rules out lost, repeated or extra bytes.
    EXPECT_EQ(proxy.received(),
              greeting + connectRequest + kRequest + greeting + connectRequest + kRequest);
}

// A proxy that fails: the waiting connect hears why, and the application's connection is reset
// whether it waited or not.
struct FailureCase {
    const char* name;
    std::vector<Peer::Step> script;  // empty: nothing listens
    // The errno expected as the verdict, compared only in the round that waits for one.
    int error;
};

class RelayFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RelayFailureTest, ResetsTheApplicationAndSaysWhy) {
    const FailureCase& row = GetParam();
    // Exactly one of the two is set, depending on whether the row has a script, and both outlive
    // the relay declared after them.
    std::unique_ptr<Peer> peer;
    std::unique_ptr<test::RefusingPort> refusing;
    if (row.script.empty())
        refusing = std::make_unique<test::RefusingPort>();
    else
        peer = std::make_unique<Peer>(row.script);
    Relay relay(peer ? peer->address() : refusing->address(),
                peer ? peer->port() : refusing->port());
    for (const bool waits : {true, false}) {
        uint16_t port = 0;
        UniqueFd application = Relay::BoundSocket(port);
        UniqueFd control = relay.Register(port, waits);
        relay.ConnectToRelay(application.get());
        // A reset that comes before the write is reported by the write, and only once.
        const bool resetOnWrite =
            ::send(application.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0 &&
            errno == ECONNRESET;
        if (waits) {
            EXPECT_EQ(Verdict(control.get()), row.error) << std::strerror(row.error);
        }
        // When the send has already taken the reset, a later read would see a plain end of stream,
        // so the result of the send stands in for it.
        EXPECT_EQ(resetOnWrite ? "<reset>" : ReadToEnd(application.get()), "<reset>")
            << (waits ? "waiting" : "not waiting");
    }
    if (peer) {
        // The bytes were sent before the failure was known, so the relay held them and must drop
        // them, not pass them to a proxy that never opened the tunnel.
        EXPECT_EQ(peer->received().find(kRequest), std::string::npos)
            << "the application's bytes reached the proxy";
    }
}

// The read counts match the handshake: 3 bytes of greeting, then 10 bytes of connect request. Only
// the last row gets past the greeting, and there the proxy's own refusal decides the errno; the
// others all end as ECONNREFUSED.
INSTANTIATE_TEST_SUITE_P(
    Proxies, RelayFailureTest,
    ::testing::Values(
        FailureCase{"NothingListens", {}, ECONNREFUSED},
        FailureCase{"ClosesAfterGreeting", {Peer::Read(3)}, ECONNREFUSED},
        FailureCase{"AnswersGarbage", {Peer::Read(3), Peer::Send("HTTP/1.0 400")}, ECONNREFUSED},
        FailureCase{"CannotReachTheTarget",
                    {Peer::Read(3), Peer::Send(std::string("\x05\x00", 2)), Peer::Read(10),
                     Peer::Send(std::string("\x05\x04\x00\x01\0\0\0\0\0\0", 10))},
                    EHOSTUNREACH}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

TEST(RelayTest, AConnectThatGivesUpEndsItsTunnel) {
    // The proxy takes the greeting and then never answers, so the tunnel stays half open and only
    // the closed control connection can end it.
    Peer proxy({Peer::Read(3), Peer::Silence()});
    Relay relay(proxy.address(), proxy.port());
    uint16_t port = 0;
    UniqueFd application = Relay::BoundSocket(port);
    UniqueFd control = relay.Register(port, true);
    relay.ConnectToRelay(application.get());
    control.reset();  // the caller's own time-out passed
    EXPECT_EQ(ReadToEnd(application.get()), "<reset>");
}

TEST(RelayTest, StrangersGetNothingThroughIt) {
    // This proxy would serve a tunnel if asked, so the count of zero connections at the end means
    // that the relay never tried.
    Peer proxy(test::Socks5TunnelThen({Peer::Send(kAnswer)}));
    Relay relay(proxy.address(), proxy.port());

    // A connection nobody registered is closed without a word to the proxy.
    uint16_t port = 0;
    UniqueFd unregistered = Relay::BoundSocket(port);
    relay.ConnectToRelay(unregistered.get());
    ::send(unregistered.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    const std::string answer = ReadToEnd(unregistered.get());
    // Both endings are allowed: closing a socket with unread data resets the connection and
    // closing it without ends it normally, and which happens depends on when the request arrives.
    EXPECT_TRUE(answer.empty() || answer == "<reset>") << answer;

    // Another user's registration is not even read.
    if (::geteuid() == 0) {
        // The child has only the forking thread, not the relay's. It leaves through _exit, so the
        // Relay destructor can't run there, signal the shared eventfd and join a thread that
        // doesn't exist.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            sockaddr_un address{};
            const socklen_t length = vs_relay_address(relay.settings().relay, &address);
            // Plain calls replace Register here, because a failed expectation in the child would
            // not reach the parent; only the exit code does.
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
                ::_exit(0);  // turned away at once
            vs_relay_request request{};
            request.op = VS_RELAY_REGISTER;
            request.wants_verdict = 1;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(1);
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::memcpy(&request.local, &local, sizeof local);
            request.local_length = sizeof local;
            ::send(fd, &request, sizeof request, MSG_NOSIGNAL);
            char reply[sizeof(vs_relay_reply)];
            ::_exit(::recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Code 0 means turned away or left without a reply, 1 that a reply came, and 2 that the
        // change of user failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(proxy.connections(), 0);
}

TEST(RelayTest, OutlivesTheProgramOnlyUntilItsLastTunnelCloses) {
    // The 300 ms delay keeps the tunnel open while the program's end is signalled and the listener
    // goes away.
    Peer proxy(test::Socks5TunnelThen({Peer::Delay(300), Peer::Send(kAnswer)}));
    auto relay = std::make_unique<Relay>(proxy.address(), proxy.port());
    uint16_t port = 0;
    UniqueFd application = Relay::BoundSocket(port);
    UniqueFd control = relay->Register(port, true);
    relay->ConnectToRelay(application.get());
    // The tunnel must be up before the end is signalled, since only an open one is expected to
    // survive it.
    EXPECT_EQ(Verdict(control.get()), 0);
    ::send(application.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    relay->EndProgram();
    // No new registrations once the program has ended...
    const auto listening = [&] { return UniqueFd(vs_relay_open(relay->settings().relay)).valid(); };
    // The relay notices the signal on its own thread, so the check is repeated up to 100 times, 10
    // ms apart, which gives it about a second.
    for (int i = 0; i < 100 && listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(listening());
    // ...but the open tunnel still carries its answer, and the relay ends after it.
    EXPECT_EQ(ReadToEnd(application.get()), kAnswer);
    // Closed before the join, because the relay runs on while a tunnel is open and the join would
    // wait for it.
    application.reset();
    relay.reset();  // joins the relay's thread
}

}  // namespace
