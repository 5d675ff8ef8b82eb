// How the socksifier behaves for programs that use event loops, and how fast it carries bulk
// data, on loopback with a SOCKS5 proxy of its own whose handshake takes a set time:
//
// - event loops: event_loop_probe, started through vss, opens N non-blocking connections at
//   once under epoll, poll and select; with a handshake of H ms the ideal is about H ms for
//   all of them, since the proxy handles them in parallel;
// - throughput: curl through vss against curl --socks5 on the same proxy, downloading M MB;
//   with --limit-mbps L both read at most L MB/s, as behind a proxy reached over a network.
//
//   socksifier_bench [--connections N] [--handshake-ms H] [--megabytes M] [--limit-mbps L]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launch/socksifier_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener with a thread per client; `serve` runs on each accepted socket.
class Listener {
public:
    // `serve` is copied into the accept thread and again into each client thread, so what it
    // captures must stay valid in a copy; the lambdas in main() therefore capture their integers
    // by value. The constructor returns with the socket already listening, so address() and port()
    // can be used at once.
    template <typename Serve>
    Listener(const char* address, Serve serve) : address_(address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        socklen_t length = sizeof local;
        // `local` has port 0 here, which makes the kernel pick a free port. getsockname() must
        // follow bind(), because it overwrites `local` with the port actually chosen.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::listen(fd_, 256) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        port_ = ntohs(local.sin_port);
        // The thread starts in the constructor's body, after every member is initialised, since it
        // uses the mutex and the vector declared below it.
        thread_ = std::thread([this, serve] {
            for (;;) {
                // Connections that arrive while a thread is being started wait in the listen
                // backlog. The loop ends when accept4() fails, which is how the destructor stops
                // it.
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                std::lock_guard lock(mutex_);
                clients_.emplace_back([serve, client] {
                    serve(client);
                    ::close(client);
                });
            }
        });
    }
    // The order matters: shutting the socket down wakes a blocked accept4(), and joining the
    // accept thread first means that no client thread can be added while the others are being
    // joined. The destructor then waits until each client's `serve` has returned.
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (std::thread& client : clients_)
            client.join();
    }
    const char* address() const { return address_; }
    int port() const { return port_; }

private:
    // The pointer is kept, not the text, so the string must outlive the listener; main() passes
    // literals.
    const char* address_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> clients_;
};

// TCP may deliver a message in pieces, so recv() is repeated from where the last one stopped. An
// end of stream before `size` bytes counts as failure, and a size of 0 succeeds without reading,
// as with a greeting that lists no methods.
bool ReadExactly(int fd, void* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, static_cast<char*>(out) + done, size - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// send() may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into a false return; without it SIGPIPE would end the whole benchmark.
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// SOCKS5 without authentication, IPv4 targets, the method reply held back `handshakeMs`.
void ServeSocks5(int client, int handshakeMs) {
    // A greeting is two bytes, version and method count, then one byte per method. The count is a
    // single byte, so 255 methods are the most that can follow.
    unsigned char greeting[2 + 255];
    unsigned char head[4];
    unsigned char target[6];
    if (!ReadExactly(client, greeting, 2) || !ReadExactly(client, greeting + 2, greeting[1]))
        return;
    // Every client has its own thread, so these waits overlap: 30 connections opened together with
    // 1000 ms each need about one second, not 30.
    std::this_thread::sleep_for(std::chrono::milliseconds(handshakeMs));
    // Lengths are passed explicitly because the replies contain zero bytes. The fourth byte of the
    // request is the address type, and 1 means IPv4, the only one whose target is six bytes long.
    if (!SendAll(client, "\x05\x00", 2) || !ReadExactly(client, head, 4) || head[3] != 1 ||
        !ReadExactly(client, target, 6))
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Address and port arrive in network byte order, which is what sockaddr_in holds, so they are
    // copied without conversion.
    std::memcpy(&to.sin_addr, target, 4);
    std::memcpy(&to.sin_port, target + 4, 2);
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If the target cannot be reached, the client gets no SOCKS error reply, just a closed
    // connection.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        !SendAll(client, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)) {
        ::close(upstream);
        return;
    }
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    std::vector<char> buffer(1 << 16);
    // Bytes are relayed both ways until one side ends or fails, or until nothing happens on either
    // for 60 seconds. An end of stream on one side ends both directions.
    for (bool open = true; open && ::poll(both, 2, 60000) > 0;) {
        for (int side = 0; side < 2 && open; ++side) {
            // Any event counts, not just POLLIN: after a hang-up or an error, recv() returns 0 or
            // less and so ends the relay.
            if (both[side].revents == 0)
                continue;
            const ssize_t n = ::recv(both[side].fd, buffer.data(), buffer.size(), 0);
            open = n > 0 && SendAll(both[1 - side].fd, buffer.data(), static_cast<size_t>(n));
        }
    }
    ::close(upstream);
}

// "/" answers a line; "/big" answers `megabytes` MB.
void ServeHttp(int client, int megabytes) {
    std::string request;
    char byte;
    // Reading byte by byte finds the blank line after the headers however the request is split,
    // and stops if the client closes early.
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1)
        request += byte;
    if (request.starts_with("GET /big")) {
        // The size is widened before the shift because an int would overflow from 2048 MB on. One
        // MB is 1048576 bytes here, so 1000 MB gives a Content-Length of 1048576000.
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                 std::to_string(static_cast<long long>(megabytes) << 20) +
                                 "\r\n\r\n";
        SendAll(client, head.data(), head.size());
        const std::vector<char> chunk(1 << 20, 'x');
        // A failed send ends the loop, so a client that leaves early does not keep this thread
        // busy.
        for (int i = 0; i < megabytes && SendAll(client, chunk.data(), chunk.size()); ++i) {
        }
    } else {
        // No length is announced: the body ends when Listener closes the socket after this
        // function returns.
        SendAll(client, "HTTP/1.0 200 OK\r\n\r\nok\n", 22);
    }
}

// Runs `argv` to its end; standard output as text, and `status` its exit status.
std::string Run(const std::vector<std::string>& argv, int* status = nullptr) {
    // Both ends close on exec, but the copy dup2() makes on standard output does not, so the
    // program keeps just that one.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return "";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    // The output is drained before waiting, since a child blocked on a full pipe would never exit.
    // The read ends only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int wait = 0;
    ::waitpid(child, &wait, 0);
    // A program that could not be started gives 127, and one ended by a signal gives -1.
    if (status)
        *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return out;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first match wins. A name in last place has no value and is passed over, so a trailing
// "--megabytes" leaves the fallback; text that is not a number becomes 0 through atoi().
int IntOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = IntOption(argc, argv, "--connections", 30);
    const int handshakeMs = IntOption(argc, argv, "--handshake-ms", 1000);
    const int megabytes = IntOption(argc, argv, "--megabytes", 1000);
    const int limitMbps = IntOption(argc, argv, "--limit-mbps", 0);

    Listener server("127.210.0.1", [megabytes](int fd) { ServeHttp(fd, megabytes); });
    Listener slowProxy("127.210.0.2", [handshakeMs](int fd) { ServeSocks5(fd, handshakeMs); });
    Listener fastProxy("127.210.0.3", [](int fd) { ServeSocks5(fd, 0); });

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("socksifier-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto config = [&](const Listener& proxy) {
        const std::string path = (dir / (std::to_string(proxy.port()) + ".xml")).string();
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before its path is returned.
        std::ofstream(path) << BuildSocksifierConfig({}, proxy.address(), proxy.port(), 5);
        return path;
    };
    const std::string slowConfig = config(slowProxy);
    const std::string fastConfig = config(fastProxy);
    // Every loopback host but 127.0.0.1 goes through the proxy.
    ::setenv("VEILSTRAND_DIRECT", "127.0.0.1/32", 1);
    const auto throughVss = [](const std::string& configPath, std::vector<std::string> command) {
        std::vector<std::string> launch = {VEILSTRAND_BENCH_VSS, "-f", configPath, "-u",
                                           VEILSTRAND_BENCH_HOOKS};
        launch.insert(launch.end(), command.begin(), command.end());
        if (command.size() > 1) {
            // Five launcher words come before the command, so index 6 is the command's first
            // argument, which exists only if the command has more than one word. For the probe,
            // "epoll" becomes "tepoll" and a last argument "30" becomes "30t".
            launch[6] = "t" + launch[6];
            launch.back() += "t";
        }
        return launch;
    };

    std::printf("event loop: %d connections, SOCKS5 handshake %d ms (ideal about %.1f s)\n",
                connections, handshakeMs, handshakeMs / 1000.0);
    for (const char* loop : {"epoll", "poll", "select"}) {
        const std::string out =
            Run(throughVss(slowConfig, {VEILSTRAND_BENCH_PROBE, loop, server.address(),
                                        std::to_string(server.port()),
                                        std::to_string(connections)}));
        std::printf("  %-6s  %s", loop, out.empty() ? "(no answer)\n" : out.c_str());
    }

    const std::string url =
        "http://" + std::string(server.address()) + ":" + std::to_string(server.port()) + "/big";
    std::vector<std::string> curl = {"curl", "-q", "-s", "-o", "/dev/null", url};
    if (limitMbps > 0)
        curl.insert(curl.begin() + 1, {"--limit-rate", std::to_string(limitMbps) + "M"});
    // Copied after the limit was added, so that both downloads run under the same rate.
    std::vector<std::string> direct = curl;
    direct.insert(direct.begin() + 1, {"--socks5", std::string(fastProxy.address()) + ":" +
                                                       std::to_string(fastProxy.port())});
    // The better of three runs each, in turn, so that neither gets the warm caches alone.
    double socksified = 1e9;
    double native = 1e9;
    for (int round = 0; round < 3; ++round) {
        int status[2] = {0, 0};
        auto start = Clock::now();
        // The timings include starting the processes, vss among them, which weighs more on small
        // downloads.
        Run(throughVss(fastConfig, curl), &status[0]);
        socksified = std::min(socksified, Seconds(start));
        start = Clock::now();
        Run(direct, &status[1]);
        native = std::min(native, Seconds(start));
        if (status[0] != 0 || status[1] != 0) {
            std::printf("throughput: a download failed (curl %d through vss, %d with --socks5)\n",
                        status[0], status[1]);
            return 1;
        }
    }
    // The ratio of speeds is the inverse ratio of times: 1000 MB in 0.5 s through vss and 0.4 s
    // natively give 2000 and 2500 MB/s, ratio 0.80. The temporary string behind c_str() lives
    // until the call ends.
    std::printf("throughput: %d MB%s, curl through vss %.0f MB/s, curl --socks5 %.0f MB/s, "
                "ratio %.2f\n",
                megabytes,
                limitMbps > 0 ? (" at most " + std::to_string(limitMbps) + " MB/s").c_str() : "",
                megabytes / socksified, megabytes / native, native / socksified);
    std::filesystem::remove_all(dir);
    return 0;
}
