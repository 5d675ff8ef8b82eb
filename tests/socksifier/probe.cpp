// A network client for the socksifier's tests, started through vss. It uses the C library the
// way applications do, so that each way a program can resolve and connect is covered:
//
//   probe http HOST PORT RESOLVER MODE     one GET /, the body on standard output
//       RESOLVER literal|getaddrinfo|gethostbyname|gethostbyname_r; MODE blocking|nonblocking,
//       or syscall (blocking, connected by syscall(SYS_connect))
//   probe resolve-exec NAME PORT           resolves NAME, then starts itself anew by exec to
//                                          fetch from the address
//   probe threads HOST PORT COUNT          COUNT threads, each one GET / (literal, blocking)
//   probe fork-names NAME1 NAME2 PORT      the parent resolves NAME1 and forks; the child
//                                          resolves NAME2, fetches NAME1's address and tells
//                                          its NAME2 address; the parent then fetches that one
//   probe udp LOOPBACK_IP PORT INTERNET_IP PORT ALLOWED_IP PORT
//       datagrams by sendto, sendmsg, sendmmsg and a connected socket to a loopback address
//       outside the direct set (lines "loopback <call> <errno name>"), then, only when none of
//       them went through, to an Internet address ("internet ..."), then one sendto to an
//       address of the direct set ("allowed <errno name>")
//   probe forms IPV4 TCP_PORT UDP_PORT
//       unusual but valid ways to reach IPV4 (a loopback address outside the direct set),
//       one line "<form> <errno name>" each: TCP from an IPv6 socket with a 24-byte address
//       and with a full mapped one, TCP through __connect, UDP from an IPv6 socket to an IPv4
//       address, UDP with a 24-byte IPv6 address, UDP to an AF_UNSPEC address, UDP by
//       syscall() with SYS_sendto, SYS_sendmsg and SYS_sendmmsg
//   probe connect-timeout IP PORT MS
//       a blocking connect with a send time-out (SO_SNDTIMEO) of MS milliseconds; prints
//       "connect <errno name> <milliseconds taken>"
//   probe nonblocking-connects IP PORT COUNT
//       COUNT non-blocking connects from one thread, one line "connect <errno name>" each as
//       the call returns; then, for the first socket, "writable <0|1>" after up to 2 s and
//       "peer <address>:<port>" as getpeername names it
//   probe spawn PROGRAM [ARGS...]
//       starts PROGRAM (searched in PATH) by posix_spawnp with an empty environment, waits for
//       it and exits with its status; "spawn: <reason> (<errno name>)" when it cannot start
//   probe execveat relative|empty-path PROGRAM [ARGS...]
//       runs PROGRAM (an absolute path) by execveat with an empty environment: relative to a
//       descriptor of its folder, or the descriptor of the file itself with AT_EMPTY_PATH
//   probe syscall-exec PROGRAM [ARGS...]
//       runs PROGRAM by syscall(SYS_execve) with an empty environment
//   probe remote HOST PORT
//       rcmd, rcmd_af, rexec and rexec_af to HOST:PORT, one line "<call> <errno name>" each
//   probe shell system|popen clearenv|null|new COMMAND
//       empties the environment (clearenv(), environ = NULL, or a new environ array holding
//       only PATH), then runs COMMAND by system() or popen() (its output copied to ours);
//       exits with the command's status
//
// Standard error gets "address <ip>" for each resolved name and the reason of a failure.
// Exit status 0 when every step worked; for "udp", when the hook library is loaded (it
// sends nothing otherwise, so that no datagram can leave the machine by mistake).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* ErrnoName(int error) {
    switch (error) {
        case 0:
            return "OK";
        case EPERM:
            return "EPERM";
        case EACCES:
            return "EACCES";
        case ENETUNREACH:
            return "ENETUNREACH";
        case EHOSTUNREACH:
            return "EHOSTUNREACH";
        case ECONNREFUSED:
            return "ECONNREFUSED";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        default:
            return strerrorname_np(error) ? strerrorname_np(error) : "E?";
    }
}

bool Fail(const std::string& what, int error) {
    std::fprintf(stderr, "%s: %s (%s)\n", what.c_str(), std::strerror(error), ErrnoName(error));
    return false;
}

// The address of `host` by `resolver`, with `port`.
bool Resolve(const std::string& host, int port, const std::string& resolver, sockaddr_storage& out,
             socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    if (resolver == "literal") {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in;
        } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in6;
        } else {
            return Fail("not a literal address: " + host, EINVAL);
        }
    } else if (resolver == "getaddrinfo") {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (error != 0) {
            std::fprintf(stderr, "getaddrinfo %s: %s\n", host.c_str(), ::gai_strerror(error));
            return false;
        }
        std::memcpy(&out, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        ::freeaddrinfo(found);
    } else if (resolver == "gethostbyname" || resolver == "gethostbyname_r") {
        hostent* entry = nullptr;
        hostent storage{};
        char buffer[1024];
        int error = 0;
        if (resolver == "gethostbyname")
            entry = ::gethostbyname(host.c_str());
        else
            ::gethostbyname_r(host.c_str(), &storage, buffer, sizeof buffer, &entry, &error);
        if (!entry || entry->h_addrtype != AF_INET) {
            std::fprintf(stderr, "%s %s failed\n", resolver.c_str(), host.c_str());
            return false;
        }
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in->sin_addr, entry->h_addr_list[0], 4);
        length = sizeof *in;
    } else {
        return Fail("unknown resolver " + resolver, EINVAL);
    }
    char text[INET6_ADDRSTRLEN] = "?";
    const void* raw =
        out.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&out)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&out)->sin6_addr);
    ::inet_ntop(out.ss_family, raw, text, sizeof text);
    std::fprintf(stderr, "address %s\n", text);
    return true;
}

// Connects, checks the descriptor's flags are as we set them, sends GET / and returns the
// body (after the head).
bool Fetch(const sockaddr_storage& address, socklen_t length, bool nonblocking, std::string& body,
           bool bySyscall = false) {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail("socket", errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const int flags = ::fcntl(fd, F_GETFL);
    if (nonblocking)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto* to = reinterpret_cast<const sockaddr*>(&address);
    const long connected = bySyscall ? ::syscall(SYS_connect, fd, to, length)
                                     : static_cast<long>(::connect(fd, to, length));
    if (connected != 0) {
        if (!nonblocking || errno != EINPROGRESS)
            return Fail("connect", errno);
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 20000) != 1)
            return Fail("poll", ETIMEDOUT);
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
            return Fail("connect (SO_ERROR)", error);
    }
    const bool stillNonblocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    if (stillNonblocking != nonblocking)
        return Fail("connect changed O_NONBLOCK", EINVAL);
    const std::string request = "GET / HTTP/1.0\r\nHost: probe\r\n\r\n";
    std::string response;
    std::size_t sent = 0;
    for (;;) {
        pollfd entry{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&entry, 1, 20000) != 1)
            return Fail("poll", ETIMEDOUT);
        if (sent < request.size()) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return Fail("send", errno);
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n < 0)
            return Fail("recv", errno);
        if (n == 0)
            break;
        response.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t head = response.find("\r\n\r\n");
    if (head == std::string::npos)
        return Fail("no HTTP head in the answer", EPROTO);
    body = response.substr(head + 4);
    return true;
}

int Http(const std::string& host, int port, const std::string& resolver, const std::string& mode) {
    sockaddr_storage address;
    socklen_t length = 0;
    std::string body;
    if (!Resolve(host, port, resolver, address, length) ||
        !Fetch(address, length, mode == "nonblocking", body, mode == "syscall"))
        return 1;
    std::fputs(body.c_str(), stdout);
    return 0;
}

// Resolves `host` here and has a new program (this one, started by exec) connect to the
// address: the fake address of a name must mean the same in every process.
int ResolveThenExec(const std::string& host, const std::string& port) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!Resolve(host, std::atoi(port.c_str()), "getaddrinfo", address, length))
        return 1;
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw =
        address.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    ::inet_ntop(address.ss_family, raw, text, sizeof text);
    std::fflush(nullptr);
    const char* argv[] = {"probe", "http", text, port.c_str(), "literal", "blocking", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    Fail("exec", errno);
    return 1;
}

int Threads(const std::string& host, int port, int count) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!Resolve(host, port, "literal", address, length))
        return 1;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            if (Fetch(address, length, i % 2 == 1, bodies[static_cast<std::size_t>(i)]))
                ++good;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& body : bodies)
        std::fputs(body.c_str(), stdout);
    return good == count ? 0 : 1;
}

// True for an address of 198.18.0.0/15, where the hook's fake addresses lie.
bool IsFake(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET)
        return false;
    const uint32_t value = ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
    return (value & 0xFFFE0000u) == 0xC6120000u;
}

bool HookLoaded();

int ForkNames(const std::string& first, const std::string& second, int port) {
    sockaddr_storage firstAddress;
    socklen_t firstLength = 0;
    if (!HookLoaded() || !Resolve(first, port, "getaddrinfo", firstAddress, firstLength))
        return 1;
    // NAME2 is not in /etc/hosts: look it up only when the hook has shown that it answers
    // lookups itself, so that no query can reach a nameserver.
    if (!IsFake(firstAddress)) {
        Fail(first + " did not get a fake address", EINVAL);
        return 3;
    }
    int channel[2];
    if (::pipe(channel) != 0) {
        Fail("pipe", errno);
        return 1;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        Fail("fork", errno);
        return 1;
    }
    if (child == 0) {
        ::close(channel[0]);
        sockaddr_storage secondAddress;
        socklen_t secondLength = 0;
        std::string body;
        const bool ok = Resolve(second, port, "getaddrinfo", secondAddress, secondLength) &&
                        Fetch(firstAddress, firstLength, false, body);
        if (ok) {
            std::printf("child %s", body.c_str());
            std::fflush(stdout);
            const ssize_t written = ::write(channel[1], &secondAddress, sizeof secondAddress);
            (void)written;
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(channel[1]);
    sockaddr_storage secondAddress{};
    const ssize_t got = ::read(channel[0], &secondAddress, sizeof secondAddress);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof secondAddress) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        Fail("the child failed", ECHILD);
        return 1;
    }
    std::string body;
    // The parent never resolved NAME2: only the shared table knows what the address means.
    const socklen_t length =
        secondAddress.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (!Fetch(secondAddress, length, false, body))
        return 1;
    std::printf("parent %s", body.c_str());
    return 0;
}

bool HookLoaded() {
    Dl_info info{};
    void* symbol = ::dlsym(RTLD_DEFAULT, "connect");
    return symbol && ::dladdr(symbol, &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "hooks.dll") != nullptr;
}

// The four ways to send a datagram to `to`; prints "<prefix> <call> <errno name>" for each.
// Returns how many of them went through.
int SendDatagrams(const std::string& prefix, const sockaddr_storage& to, socklen_t length) {
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char payload[] = "probe";
    int sent = 0;
    const auto report = [&](const char* call, long result) {
        std::printf("%s %s %s\n", prefix.c_str(), call, result < 0 ? ErrnoName(errno) : "OK");
        sent += result < 0 ? 0 : 1;
    };
    report("sendto", ::sendto(fd, payload, sizeof payload, 0,
                              reinterpret_cast<const sockaddr*>(&to), length));
    iovec part{payload, sizeof payload};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to);
    message.msg_namelen = length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    report("sendmsg", ::sendmsg(fd, &message, 0));
    mmsghdr batch{message, 0};
    report("sendmmsg", ::sendmmsg(fd, &batch, 1, 0));
    report("connect", ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length));
    ::close(fd);
    return sent;
}

int Udp(const std::vector<std::string>& args) {
    // Without the hook these datagrams would really go out; send nothing then.
    if (!HookLoaded()) {
        std::fprintf(stderr, "the hook library is not loaded\n");
        return 3;
    }
    sockaddr_storage loopback, internet, allowed;
    socklen_t loopbackLength = 0, internetLength = 0, allowedLength = 0;
    if (!Resolve(args[0], std::atoi(args[1].c_str()), "literal", loopback, loopbackLength) ||
        !Resolve(args[2], std::atoi(args[3].c_str()), "literal", internet, internetLength) ||
        !Resolve(args[4], std::atoi(args[5].c_str()), "literal", allowed, allowedLength))
        return 1;
    // A hook that lets one datagram to loopback through would let the next one out of the
    // machine: stop before that.
    if (SendDatagrams("loopback", loopback, loopbackLength) != 0) {
        std::fprintf(stderr, "a datagram went around the proxy; stopping\n");
        return 4;
    }
    SendDatagrams("internet", internet, internetLength);
    const int fd = ::socket(allowed.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char payload[] = "probe";
    const ssize_t sent = ::sendto(fd, payload, sizeof payload, 0,
                                  reinterpret_cast<const sockaddr*>(&allowed), allowedLength);
    std::printf("allowed %s\n", sent < 0 ? ErrnoName(errno) : "OK");
    ::close(fd);
    return 0;
}

// One attempt of Forms(): a fresh socket of `family` and `type`, then `call`.
template <typename Call>
void TryForm(const char* form, int family, int type, Call call) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    errno = 0;
    const long result = fd < 0 ? -1 : call(fd);
    std::printf("%s %s\n", form, result < 0 ? ErrnoName(errno) : "OK");
    if (fd >= 0)
        ::close(fd);
}

int Forms(const std::string& ipv4, int tcpPort, int udpPort) {
    if (!HookLoaded()) {
        std::fprintf(stderr, "the hook library is not loaded\n");
        return 3;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(tcpPort));
    if (::inet_pton(AF_INET, ipv4.c_str(), &v4.sin_addr) != 1) {
        Fail("address", EINVAL);
        return 1;
    }
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = v4.sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    sockaddr_in v4Udp = v4;
    v4Udp.sin_port = htons(static_cast<uint16_t>(udpPort));
    sockaddr_in6 mappedUdp = mapped;
    mappedUdp.sin6_port = v4Udp.sin_port;
    sockaddr_in unspec = v4Udp;
    unspec.sin_family = AF_UNSPEC;
    const auto* v4Address = reinterpret_cast<const sockaddr*>(&v4);
    const auto* mappedAddress = reinterpret_cast<const sockaddr*>(&mapped);
    using ConnectCall = int (*)(int, const sockaddr*, socklen_t);
    const auto realName = reinterpret_cast<ConnectCall>(::dlsym(RTLD_DEFAULT, "__connect"));
    char payload[] = "probe";

    TryForm("tcp6-24-bytes", AF_INET6, SOCK_STREAM,
            [&](int fd) { return ::connect(fd, mappedAddress, 24); });
    TryForm("tcp6-mapped", AF_INET6, SOCK_STREAM,
            [&](int fd) { return ::connect(fd, mappedAddress, sizeof mapped); });
    TryForm("tcp-__connect", AF_INET, SOCK_STREAM, [&](int fd) {
        return realName ? realName(fd, v4Address, sizeof v4) : (errno = ENOSYS, -1);
    });
    TryForm("udp6-to-ipv4", AF_INET6, SOCK_DGRAM, [&](int fd) {
        return ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&v4Udp),
                        sizeof v4Udp);
    });
    TryForm("udp6-24-bytes", AF_INET6, SOCK_DGRAM, [&](int fd) {
        return ::sendto(fd, payload, sizeof payload, 0,
                        reinterpret_cast<const sockaddr*>(&mappedUdp), 24);
    });
    TryForm("udp-unspec", AF_INET, SOCK_DGRAM, [&](int fd) {
        return ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&unspec),
                        sizeof unspec);
    });
    // The send calls made through syscall(), past their named functions.
    iovec part{payload, sizeof payload};
    msghdr message{};
    message.msg_name = &v4Udp;
    message.msg_namelen = sizeof v4Udp;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    mmsghdr batch{message, 0};
    TryForm("udp-syscall-sendto", AF_INET, SOCK_DGRAM, [&](int fd) {
        return ::syscall(SYS_sendto, fd, payload, sizeof payload, 0, &v4Udp, sizeof v4Udp);
    });
    TryForm("udp-syscall-sendmsg", AF_INET, SOCK_DGRAM,
            [&](int fd) { return ::syscall(SYS_sendmsg, fd, &message, 0); });
    TryForm("udp-syscall-sendmmsg", AF_INET, SOCK_DGRAM,
            [&](int fd) { return ::syscall(SYS_sendmmsg, fd, &batch, 1, 0); });
    return 0;
}

int ConnectWithTimeout(const std::string& host, int port, int timeoutMs) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!Resolve(host, port, "literal", address, length))
        return 1;
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const auto start = std::chrono::steady_clock::now();
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    const int error = result == 0 ? 0 : errno;
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("connect %s %lld\n", ErrnoName(error), static_cast<long long>(taken.count()));
    ::close(fd);
    return 0;
}

int NonblockingConnects(const std::string& host, int port, int count) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!Resolve(host, port, "literal", address, length))
        return 1;
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(
            ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int result =
            ::connect(sockets.back(), reinterpret_cast<const sockaddr*>(&address), length);
        std::printf("connect %s\n", ErrnoName(result == 0 ? 0 : errno));
        std::fflush(stdout);
    }
    pollfd entry{sockets[0], POLLOUT, 0};
    std::printf("writable %d\n", ::poll(&entry, 1, 2000) == 1 ? 1 : 0);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "?";
    int peerPort = 0;
    if (::getpeername(sockets[0], reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            peerPort = ntohs(in->sin_port);
        }
    } else {
        Fail("getpeername", errno);
    }
    std::printf("peer %s:%d\n", text, peerPort);
    for (const int fd : sockets)
        ::close(fd);
    return 0;
}

int SpawnWithoutEnvironment(char** argv) {
    char* empty[] = {nullptr};
    pid_t child = 0;
    const int error = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv, empty);
    if (error != 0) {
        Fail("spawn", error);
        return 1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts argv[0] (an absolute path) with an empty environment by execveat, relative to its
// folder or through the file's own descriptor; returns only when that failed.
int Execveat(const std::string& how, char** argv) {
    const std::string program = argv[0];
    char* empty[] = {nullptr};
    std::fflush(nullptr);
    if (how == "relative") {
        const std::string folder = program.substr(0, program.rfind('/') + 1);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return Fail("open " + folder, errno), 1;
        ::execveat(dir, program.substr(folder.size()).c_str(), argv, empty, 0);
    } else {
        const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Fail("open " + program, errno), 1;
        ::execveat(fd, "", argv, empty, AT_EMPTY_PATH);
    }
    Fail("execveat", errno);
    return 1;
}

int SyscallExec(char** argv) {
    char* empty[] = {nullptr};
    std::fflush(nullptr);
    ::syscall(SYS_execve, argv[0], argv, empty);
    Fail("syscall(SYS_execve)", errno);
    return 1;
}

int Remote(const std::string& host, int port) {
    const auto networkPort = htons(static_cast<uint16_t>(port));
    const auto report = [](const char* call, int result) {
        std::printf("%s %s\n", call, result < 0 ? ErrnoName(errno) : "OK");
        if (result >= 0)
            ::close(result);
    };
    std::string name = host;
    char* ahost = name.data();
    report("rcmd", ::rcmd(&ahost, networkPort, "probe", "probe", "id", nullptr));
    ahost = name.data();
    report("rcmd_af", ::rcmd_af(&ahost, networkPort, "probe", "probe", "id", nullptr, AF_INET));
    ahost = name.data();
    report("rexec", ::rexec(&ahost, networkPort, "probe", "secret", "id", nullptr));
    ahost = name.data();
    report("rexec_af",
           ::rexec_af(&ahost, networkPort, "probe", "secret", "id", nullptr, AF_INET));
    return 0;
}

int Shell(const std::string& call, const std::string& emptying, const char* command) {
    static char path[] = "PATH=/usr/bin:/bin";
    static char* fresh[] = {path, nullptr};
    if (emptying == "clearenv")
        ::clearenv();
    else if (emptying == "null")
        environ = nullptr;
    else
        environ = fresh;
    std::fflush(nullptr);
    if (call == "system") {
        const int status = ::system(command);
        if (status < 0)
            return Fail("system", errno), 1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    FILE* pipe = ::popen(command, "r");
    if (!pipe)
        return Fail("popen", errno), 1;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        std::fwrite(chunk, 1, got, stdout);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "http")
        return Http(args[1], std::atoi(args[2].c_str()), args[3], args[4]);
    if (args.size() == 3 && args[0] == "resolve-exec")
        return ResolveThenExec(args[1], args[2]);
    if (args.size() == 4 && args[0] == "threads")
        return Threads(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() == 4 && args[0] == "fork-names")
        return ForkNames(args[1], args[2], std::atoi(args[3].c_str()));
    if (args.size() == 4 && args[0] == "connect-timeout")
        return ConnectWithTimeout(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() == 4 && args[0] == "nonblocking-connects")
        return NonblockingConnects(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() >= 2 && args[0] == "spawn")
        return SpawnWithoutEnvironment(argv + 2);
    if (args.size() >= 3 && args[0] == "execveat")
        return Execveat(args[1], argv + 3);
    if (args.size() >= 2 && args[0] == "syscall-exec")
        return SyscallExec(argv + 2);
    if (args.size() == 3 && args[0] == "remote")
        return Remote(args[1], std::atoi(args[2].c_str()));
    if (args.size() == 4 && args[0] == "shell")
        return Shell(args[1], args[2], argv[4]);
    if (args.size() == 4 && args[0] == "forms")
        return Forms(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() == 7 && args[0] == "udp")
        return Udp(std::vector<std::string>(args.begin() + 1, args.end()));
    std::fprintf(stderr, "usage: see the head of probe.cpp\n");
    return 2;
}
