/*
 * Runs a relay in a forked child and plays both of its neighbours: the program whose sockets are
 * sent through it, and the destination that answers. A test starts the relay, then for each
 * connection binds a socket, registers its local address on the control socket and connects to the
 * relay's listener, in that order, since the registration carries the address the bind produced.
 * The settings filled in before the fork are what both processes and the later calls share. A pipe
 * held by the test ties the relay's life to it, and an eventfd does the same for the echo thread.
 */
#include "tests/socksifier/relay_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "socksifier/common/relay_protocol.h"
#include "socksifier/relay/relay_process.h"
#include "socksifier/relay/relay_server.h"
#include "tests/support/scripted_peer.h"

namespace relay_test {
namespace {

// Moves `fd` to the lowest free number, so that the descriptors kept fill the table from 0.
int Lower(int fd) {
    // The search starts at 3, leaving the standard streams' numbers alone.
    const int lower = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // A copy numbered above `fd` means `fd` is already as low as it can go. With 3 free, 5 becomes
    // 3; with 3 taken by `fd` itself, the copy lands on 4 or later and is dropped.
    if (lower < 0 || lower > fd) {
        if (lower >= 0)
            ::close(lower);
        return fd;
    }
    ::close(fd);
    return lower;
}

}  // namespace

ForkedRelay::ForkedRelay(const std::string& proxyAddress, uint16_t proxyPort,
                         int extraDescriptors) {
    vss::RelayListeners listeners;
    std::string error;
    if (!vss::OpenRelayListeners(listeners, error)) {
        std::fprintf(stderr, "relay listeners: %s\n", error.c_str());
        return;
    }
    settings_.version = 5;
    std::snprintf(settings_.server, sizeof settings_.server, "%s", proxyAddress.c_str());
    settings_.port = proxyPort;
    vss::AdvertiseRelay(listeners, settings_);
    // The relay reads one end and the test keeps the other. The child closes its copy of the write
    // end, or it would hold its own pipe open and see no end of file when the test lets go.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipe[1]);
        const bool logging = std::getenv("VEILSTRAND_TEST_RELAY_LOG") != nullptr;
        // As the real relay's process: nothing of the test's kept.
        vss::DetachFromLauncher({listeners.control, listeners.tcp4, listeners.tcp6, pipe[0]},
                                logging);
        int program = pipe[0];
        // A listener that is not open is -1 and stays so.
        for (int* fd : {&listeners.control, &listeners.tcp4, &listeners.tcp6, &program})
            if (*fd >= 0)
                *fd = Lower(*fd);
        if (extraDescriptors > 0) {
            // RLIMIT_NOFILE bounds descriptor numbers, not how many are open, hence the packing
            // above. With 3 to 6 in use, `open` is 7, and 24 extra give a limit of 31: numbers 7
            // to 30 remain.
            int open = 3;
            for (const int fd : {listeners.control, listeners.tcp4, listeners.tcp6, program})
                open = std::max(open, fd + 1);
            const rlim_t limit = static_cast<rlim_t>(open + extraDescriptors);
            const rlimit lowered{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        }
        const vs_log_target log{logging ? 1 : 0, 2, 0, nullptr, "relay"};
        vss::RunRelay(listeners, program, settings_, log);
        ::_exit(0);
    }
    ::close(pipe[0]);
    programEnds_.reset(pipe[1]);
    // The child has its own copies. Were these kept, the ports would go on listening after the
    // relay had been killed.
    vss::CloseRelayListeners(listeners);
}

ForkedRelay::~ForkedRelay() {
    if (pid_ <= 0)
        return;
    // Closing the write end has to come before the wait, as it is what tells the relay to stop.
    // The wait lasts about 5 s at most: 500 rounds of 10 ms.
    programEnds_.reset();
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        ::usleep(10000);
    }
    Kill();
}

void ForkedRelay::Kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A reaped pid may be given to another process, so it is forgotten here; a second Kill or the
    // destructor then does nothing.
    pid_ = -1;
}

long ForkedRelay::CpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; the fields after it are counted from its end.
    const size_t end = text.rfind(')');
    // No such process, as after Kill, leaves the text empty.
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stol(field);
        if (index == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

EchoServer::EchoServer(std::string greeting)
    : greeting_(std::move(greeting)), address_(test::RandomLoopbackAddress()) {
    // Non-blocking, so that the accept loop in Serve ends with EAGAIN once the backlog is empty.
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr);
    socklen_t length = sizeof local;
    // The bind leaves the port at 0 for the kernel to choose, and getsockname reads back which it
    // was. On failure the port stays 0 and no thread starts, which the destructor allows for.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return;
    port_ = ntohs(local.sin_port);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Serve(); });
}

EchoServer::~EchoServer() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Wakes the poll in Serve, which has no timeout. The join must finish before the members
        // the thread uses are destroyed.
        [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
}

void EchoServer::Serve() {
    std::map<int, platform::UniqueFd> clients;
    for (;;) {
        // Rebuilt each round: entry 0 is the stop signal, entry 1 the listener, and clients follow
        // from 2.
        std::vector<pollfd> entries{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (const auto& [fd, client] : clients)
            entries.push_back({fd, POLLIN, 0});
        if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR)
            return;
        if (entries[0].revents)
            return;
        if (entries[1].revents) {
            // Accepting comes before the clients are served, so a number freed by an erase below
            // cannot be reused by a new client within the same round.
            for (int fd; (fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                clients.emplace(fd, platform::UniqueFd(fd));
                if (!greeting_.empty())
                    ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
            }
        }
        for (size_t i = 2; i < entries.size(); ++i) {
            if (!entries[i].revents)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(entries[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // Accepted sockets are blocking, so this send waits for room; a short count is treated
            // as a failure and closes the client.
            if (got > 0 &&
                ::send(entries[i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got)
                continue;
            if (got < 0 && errno == EAGAIN)
                continue;
            clients.erase(entries[i].fd);  // the client's end, or an error: closed
        }
    }
}

platform::UniqueFd BoundSocket(const std::string& address, uint16_t port, uint16_t* boundPort) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    socklen_t length = sizeof local;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return {};
    // Callers that don't need the port may pass null.
    if (boundPort)
        *boundPort = ntohs(local.sin_port);
    return fd;
}

platform::UniqueFd Register(const vs_settings& relay, int fd, const std::string& destination,
                            uint16_t destinationPort, bool wantsVerdict) {
    platform::UniqueFd control(vs_relay_open(relay.relay));
    if (!control.valid())
        return {};
    vs_relay_request request{};
    request.op = VS_RELAY_REGISTER;
    request.wants_verdict = wantsVerdict;
    // The relay will see this same address as the peer of the connection `fd` makes later, so `fd`
    // must already be bound.
    socklen_t length = sizeof request.local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&request.local), &length);
    request.local_length = length;
    request.target.kind = VS_TARGET_IPV4;
    ::inet_pton(AF_INET, destination.c_str(), request.target.address);
    request.target.port = destinationPort;
    // The destination again, this time as a socket address beside the target's kind, address and
    // port.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(destinationPort);
    ::inet_pton(AF_INET, destination.c_str(), &peer.sin_addr);
    std::memcpy(&request.peer, &peer, sizeof peer);
    request.peer_length = sizeof peer;
    std::snprintf(request.what, sizeof request.what, "%s:%u", destination.c_str(),
                  unsigned{destinationPort});
    // The request goes out whole in one send; anything less counts as failure, and the control
    // connection closes on return.
    if (::send(control.get(), &request, sizeof request, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request))
        return {};
    return control;
}

int ConnectToRelay(const vs_settings& relay, int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(relay.relay_port4);
    // Success means the kernel completed the handshake, which it does for connections still
    // waiting in the backlog, so 0 doesn't show that the relay has accepted.
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

int Verdict(int control) {
    pollfd entry{control, POLLIN, 0};
    if (::poll(&entry, 1, 10000) != 1)
        return -1;
    vs_relay_reply reply{};
    // A closed connection or a short reply also gives -1; 0 is the relay's success.
    return ::recv(control, &reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply)
               ? reply.error
               : -1;
}

std::string ReadToEnd(int fd, int waitMs) {
    std::string all;
    char buffer[4096];
    for (;;) {
        // The wait starts anew for each piece, so a slow but steady sender can take longer than
        // `waitMs` in total.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) != 1)
            return all + "<silent>";
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return all;
        // What came before the failure is kept: "part" and then a reset reads as "part<reset>".
        if (got < 0)
            return all + (errno == ECONNRESET ? "<reset>" : "<error>");
        all.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace relay_test
