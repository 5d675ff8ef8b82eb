#include "tests/socksifier/relay_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "socksifier/common/relay_protocol.h"
#include "socksifier/relay/relay_server.h"

namespace relay_test {
namespace {

int HighestOpenDescriptor() {
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return highest;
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
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipe[1]);
        ::signal(SIGPIPE, SIG_IGN);
        if (extraDescriptors > 0) {
            const rlim_t limit = static_cast<rlim_t>(HighestOpenDescriptor() + 1 + extraDescriptors);
            const rlimit lowered{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        }
        const vs_log_target log{std::getenv("VEILSTRAND_TEST_RELAY_LOG") ? 1 : 0, 2, 0, nullptr,
                                "relay"};
        vss::RunRelay(listeners, pipe[0], settings_, log);
        ::_exit(0);
    }
    ::close(pipe[0]);
    programEnds_.reset(pipe[1]);
    vss::CloseRelayListeners(listeners);
}

ForkedRelay::~ForkedRelay() {
    if (pid_ <= 0)
        return;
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
    pid_ = -1;
}

long ForkedRelay::CpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; the fields after it are counted from its end.
    const size_t end = text.rfind(')');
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
    socklen_t length = sizeof request.local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&request.local), &length);
    request.local_length = length;
    request.target.kind = VS_TARGET_IPV4;
    ::inet_pton(AF_INET, destination.c_str(), request.target.address);
    request.target.port = destinationPort;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(destinationPort);
    ::inet_pton(AF_INET, destination.c_str(), &peer.sin_addr);
    std::memcpy(&request.peer, &peer, sizeof peer);
    request.peer_length = sizeof peer;
    std::snprintf(request.what, sizeof request.what, "%s:%u", destination.c_str(),
                  unsigned{destinationPort});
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
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

std::string ReadToEnd(int fd, int waitMs) {
    std::string all;
    char buffer[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) != 1)
            return all + "<silent>";
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return all;
        if (got < 0)
            return all + (errno == ECONNRESET ? "<reset>" : "<error>");
        all.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace relay_test
