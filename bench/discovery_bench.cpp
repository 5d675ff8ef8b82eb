// discovery_bench: how fast the discovery engine gets through a proxy list, measured against a
// farm of fake proxies on loopback. Not a test: it asserts nothing and only prints numbers.
//
// The lab of one run:
//   - veilstrand-judge on 127.200.0.1 (a process of its own), with a geo table that puts the
//     farm's addresses in DE;
//   - the farm, one child process with one epoll loop, listening on N addresses 127.201.x.y:
//     good SOCKS5 and good SOCKS4 proxies (they open their tunnel to the judge from their own
//     address), refusing ports (bound, not listening), silent ones (accept, never answer),
//     slow ones (good SOCKS5, every first answer late), not anonymous ones (grant the tunnel
//     and answer the validation themselves with status 0); the same process serves the listing
//     page with all N addresses on 127.200.0.2;
//   - a real SocksDetector in this process with the default sleep-or-wake pump, its settings
//     in a private XDG_CONFIG_HOME.
// Keeping the farm in another process leaves this process's CPU time and peak memory to the
// engine alone.
//
//   discovery_bench --n 1000 --maxt 13 [--mix good5=5,good4=5,refused=50,silent=10,slow=10,
//                   notanon=20] [--timeout-ms 1000] [--slow-ms 200] [--checks 3] ...
//
// Lab mode runs the engine once against the settings of a profile written by
// tools/lab/start.sh (copied first, so that --set never changes the profile) and lists what it
// found:
//
//   discovery_bench --lab build/lab/profile [--allow-http] [--set 'CountryFilterEnabled=1' ...]
//
// Peer mode runs, on the same farm, list and judge, the whole program (veilstrand-cli find)
// and Debian's proxycheck in turn, --runs times each, and prints the medians side by side:
//
//   discovery_bench --n 200 --maxt 13 --mix good5=1 --peer proxycheck --runs 5
//
// First-exit mode runs `veilstrand-cli find --count 1` --runs times and prints how long it
// takes to exit after printing its proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/socks_detector.h"
#include "platform/unique_fd.h"
#include "shell/default_configuration.h"
#include "shell/installation.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "verify/country_list.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

enum Kind : int { kGood5, kGood4, kRefused, kSilent, kSlow, kNotAnonymous, kKindCount };
constexpr std::array<const char*, kKindCount> kKindNames{"good5",  "good4", "refused",
                                                         "silent", "slow",  "notanon"};

// Loopback addresses of the benchmark, away from the lab scripts (127.0.1.0-127.0.3.255).
constexpr std::uint32_t kJudgeAddress = 0x7FC80001;  // 127.200.0.1
constexpr std::uint32_t kPageAddress = 0x7FC80002;   // 127.200.0.2
constexpr std::uint32_t kFarmBase = 0x7FC90000;      // 127.201.0.0/16
constexpr int kHostsPerBlock = 250;                  // 127.201.b.1 - 127.201.b.250
constexpr int kMaxCandidates = kHostsPerBlock * 256;

struct Options {
    int n = 1000;
    int maxt = 13;
    std::array<double, kKindCount> mix{5, 5, 50, 10, 10, 20};
    int timeoutMs = 1000;
    int slowMs = 200;
    int checks = -1;  // -1: 3, or 1 beside a peer, which makes one exchange per proxy
    int randomize = 1;
    int socksTypeFilter = 0;
    bool header = true;
    std::string judge = VEILSTRAND_JUDGE_EXECUTABLE;
    int traceLevel = 0;  // 0: no trace
    int maxSeconds = 900;
    std::string labProfile;
    std::vector<std::string> sets;
    bool allowHttp = false;
    std::string peer;  // "proxycheck" or empty
    bool firstExit = false;
    int runs = 1;
    std::string cli = VEILSTRAND_CLI_EXECUTABLE;
};

const char kUsage[] =
    "usage: discovery_bench [--n N] [--maxt T] [--mix good5=W,good4=W,refused=W,silent=W,slow=W,"
    "notanon=W]\n"
    "                       [--timeout-ms MS] [--slow-ms MS] [--checks NumSuccessChecks]\n"
    "                       [--randomize 0|1] [--socks-type 0|4|5] [--no-header]\n"
    "                       [--judge PATH] [--trace-level 10..40] [--max-seconds S]\n"
    "                       [--peer proxycheck | --first-exit] [--runs N] [--cli PATH]\n"
    "                       [--set KEY=VALUE]...\n"
    "       discovery_bench --lab PROFILE_DIR [--allow-http] [--set KEY=VALUE]...\n"
    "Weights of --mix are relative; kinds left out get none. In --set values, \\n and \\r stand\n"
    "for a line feed and a carriage return. Beside --peer, the engine tries SOCKS5 only and\n"
    "--checks defaults to 1.\n";

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "discovery_bench: %s\n", message.c_str());
    std::exit(1);
}

int ToInt(const std::string& text, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 1'000'000)
        Die(std::string("bad ") + what + ": " + text);
    return static_cast<int>(value);
}

void ParseMix(const std::string& text, Options& options) {
    options.mix.fill(0);
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        const std::size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const auto found = std::find(kKindNames.begin(), kKindNames.end(), name);
        if (equals == std::string::npos || found == kKindNames.end())
            Die("bad --mix item: " + item);
        options.mix[static_cast<std::size_t>(found - kKindNames.begin())] =
            ToInt(item.substr(equals + 1), "--mix weight");
    }
}

Options ParseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (name == "--no-header") {
            options.header = false;
            continue;
        }
        if (name == "--allow-http") {
            options.allowHttp = true;
            continue;
        }
        if (name == "--first-exit") {
            options.firstExit = true;
            continue;
        }
        if (i + 1 >= argc)
            Die("missing value after " + name + "\n" + kUsage);
        const std::string value = argv[++i];
        if (name == "--n")
            options.n = ToInt(value, "--n");
        else if (name == "--maxt")
            options.maxt = ToInt(value, "--maxt");
        else if (name == "--mix")
            ParseMix(value, options);
        else if (name == "--timeout-ms")
            options.timeoutMs = ToInt(value, "--timeout-ms");
        else if (name == "--slow-ms")
            options.slowMs = ToInt(value, "--slow-ms");
        else if (name == "--checks")
            options.checks = ToInt(value, "--checks");
        else if (name == "--randomize")
            options.randomize = ToInt(value, "--randomize");
        else if (name == "--socks-type")
            options.socksTypeFilter = ToInt(value, "--socks-type");
        else if (name == "--judge")
            options.judge = value;
        else if (name == "--trace-level")
            options.traceLevel = ToInt(value, "--trace-level");
        else if (name == "--max-seconds")
            options.maxSeconds = ToInt(value, "--max-seconds");
        else if (name == "--lab")
            options.labProfile = value;
        else if (name == "--set")
            options.sets.push_back(value);
        else if (name == "--peer")
            options.peer = value;
        else if (name == "--runs")
            options.runs = ToInt(value, "--runs");
        else if (name == "--cli")
            options.cli = value;
        else
            Die("unknown option " + name + "\n" + kUsage);
    }
    if (options.n < 1 || options.n > kMaxCandidates)
        Die("--n must be between 1 and " + std::to_string(kMaxCandidates));
    if (!options.peer.empty() && options.peer != "proxycheck")
        Die("the only --peer is proxycheck");
    if (options.checks < 0)
        options.checks = options.peer.empty() ? 3 : 1;
    if (!options.peer.empty())
        options.socksTypeFilter = 5;  // the peer tries SOCKS5 only
    if (options.runs < 1)
        Die("--runs must be at least 1");
    return options;
}

std::string AddressText(std::uint32_t address) {
    in_addr in{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = htonl(address);
    endpoint.sin_port = htons(port);
    return endpoint;
}

// A non-blocking socket bound to `address` on a port of the system's choice; listening unless
// it is to refuse connections. Returns the port.
std::uint16_t BindSocket(UniqueFd& fd, std::uint32_t address, bool listening) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in endpoint = Endpoint(address, 0);
    socklen_t length = sizeof endpoint;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&endpoint), length) != 0 ||
        (listening && ::listen(fd.get(), SOMAXCONN) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&endpoint), &length) != 0)
        Die("cannot bind " + AddressText(address) + ": " + std::strerror(errno));
    return ntohs(endpoint.sin_port);
}

// ---------------------------------------------------------------------------------------------
// The farm: every fake proxy and the listing page on one epoll loop, in a child process.

struct FarmHost {
    Kind kind;
    std::uint32_t address;
    std::uint16_t port;
    UniqueFd fd;
};

class Farm {
public:
    Farm(std::vector<FarmHost> hosts, UniqueFd pageListener, std::string page, int slowMs)
        : hosts_(std::move(hosts)),
          pageListener_(std::move(pageListener)),
          slowDelay_(std::chrono::milliseconds(slowMs)) {
        pageReply_ = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    }

    [[noreturn]] void Run() {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_)
            Die(std::string("epoll_create1: ") + std::strerror(errno));
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        slots_.resize(static_cast<std::size_t>(limit.rlim_cur));
        for (FarmHost& host : hosts_) {
            if (host.kind == kRefused)
                continue;  // bound and never listening: connections are refused
            slots_[Index(host.fd.get())] = {Role::kListener, host.kind, host.address, nullptr};
            Watch(host.fd.get(), EPOLLIN);
        }
        slots_[Index(pageListener_.get())] = {Role::kPageListener, kGood5, kPageAddress, nullptr};
        Watch(pageListener_.get(), EPOLLIN);

        std::array<epoll_event, 256> events{};
        for (;;) {
            int waitMs = -1;
            if (!timers_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    timers_.front().first - Clock::now());
                waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            const int ready =
                ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), waitMs);
            if (ready < 0 && errno != EINTR)
                Die(std::string("epoll_wait: ") + std::strerror(errno));
            for (int i = 0; i < ready; ++i)
                Dispatch(events[static_cast<std::size_t>(i)].data.fd,
                         events[static_cast<std::size_t>(i)].events);
            RunDueTimers();
        }
    }

private:
    enum class Role : std::uint8_t { kFree, kListener, kPageListener, kClient, kUpstream };
    enum class Stage : std::uint8_t {
        kGreeting,       // waiting for the SOCKS request (or the page request)
        kSocks5Request,  // method chosen, waiting for CONNECT
        kConnecting,     // tunnel to the judge on its way
        kRelay,          // tunnel up: bytes pass both ways
        kAnswering,      // not anonymous: reading the validation request to answer it
        kSilent,         // reads and never answers
        kClosing,        // sending the last bytes, then closing
    };

    struct Conn {
        Kind kind = kGood5;
        bool page = false;
        bool socks4 = false;
        bool delayed = false;
        Stage stage = Stage::kGreeting;
        std::uint32_t local = 0;  // the host's own address, for its connections out
        std::uint64_t serial = 0;
        UniqueFd client;
        UniqueFd upstream;
        std::string input;  // client bytes not handled yet
        std::string toClient;
        std::string toUpstream;
        bool closeWhenFlushed = false;
    };

    struct Slot {
        Role role = Role::kFree;
        Kind kind = kGood5;
        std::uint32_t address = 0;
        Conn* conn = nullptr;
    };

    static std::size_t Index(int fd) { return static_cast<std::size_t>(fd); }

    void Watch(int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            Die(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    void Dispatch(int fd, std::uint32_t events) {
        const Slot slot = slots_[Index(fd)];
        switch (slot.role) {
            case Role::kFree:
                return;
            case Role::kListener:
            case Role::kPageListener:
                AcceptAll(fd, slot);
                return;
            case Role::kClient:
                if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    if (!ReadClient(*slot.conn))
                        return;
                }
                Flush(*slot.conn);
                return;
            case Role::kUpstream:
                if (slot.conn->stage == Stage::kConnecting) {
                    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                        FinishConnect(*slot.conn);
                    return;
                }
                if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    if (!ReadUpstream(*slot.conn))
                        return;
                }
                Flush(*slot.conn);
                return;
        }
    }

    void AcceptAll(int listener, const Slot& slot) {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            auto conn = std::make_unique<Conn>();
            conn->kind = slot.kind;
            conn->page = slot.role == Role::kPageListener;
            conn->local = slot.address;
            conn->serial = ++lastSerial_;
            conn->client.reset(fd);
            if (!conn->page && conn->kind == kSilent)
                conn->stage = Stage::kSilent;
            if (!conn->page && conn->kind == kSlow) {
                conn->delayed = true;
                // One delay for all, so the queue stays in time order.
                timers_.emplace_back(Clock::now() + slowDelay_, conn->serial);
            }
            slots_[Index(fd)] = {Role::kClient, conn->kind, conn->local, conn.get()};
            // Edge-triggered: every handler reads and writes until the socket would block.
            Watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
            conns_.emplace(conn->serial, std::move(conn));
        }
    }

    void RunDueTimers() {
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.front().first <= now) {
            const auto found = conns_.find(timers_.front().second);
            timers_.pop_front();
            if (found == conns_.end())
                continue;
            found->second->delayed = false;
            if (Advance(*found->second))
                Flush(*found->second);
        }
    }

    // Reads what is there into `into`: 1 while open, 0 after the peer's close, -1 on error.
    static int ReadAll(int fd, std::string& into) {
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                into.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0)
                return 0;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
        }
    }

    // False when the connection is gone.
    bool ReadClient(Conn& conn) {
        const int state = ReadAll(conn.client.get(), conn.input);
        if (state <= 0) {
            Close(conn);
            return false;
        }
        if (conn.stage == Stage::kSilent) {
            conn.input.clear();
            return true;
        }
        return Advance(conn);
    }

    bool ReadUpstream(Conn& conn) {
        const int state = ReadAll(conn.upstream.get(), conn.toClient);
        if (state <= 0) {
            // The judge answered and closed: hand the rest over, then close the client too.
            slots_[Index(conn.upstream.get())] = {};
            conn.upstream.reset();
            conn.stage = Stage::kClosing;
            conn.closeWhenFlushed = true;
        }
        return true;
    }

    //   SOCKS4 request: VN=4 | CD=1 | DSTPORT(2) | DSTIP(4) | USERID... NUL
    //   SOCKS5 greeting: VER=5 | NMETHODS | METHODS...; request: 5 | 1 | 0 | ATYP=1 | IP(4) | PORT
    // False when the connection is gone.
    bool Advance(Conn& conn) {
        if (conn.delayed)
            return true;
        std::string& in = conn.input;
        for (;;) {
            switch (conn.stage) {
                case Stage::kGreeting: {
                    if (conn.page) {
                        if (in.find("\r\n\r\n") == std::string::npos)
                            return true;
                        conn.toClient = pageReply_;
                        return Finish(conn);
                    }
                    if (in.empty())
                        return true;
                    const char version = in[0];
                    if (conn.kind == kGood4) {
                        if (version != 4) {
                            Close(conn);
                            return false;
                        }
                        const std::size_t end =
                            in.size() > 8 ? in.find('\0', 8) : std::string::npos;
                        if (end == std::string::npos)
                            return true;
                        conn.socks4 = true;
                        const std::uint16_t port =
                            static_cast<std::uint16_t>((static_cast<unsigned char>(in[2]) << 8) |
                                                       static_cast<unsigned char>(in[3]));
                        const std::uint32_t address = ReadAddress(in, 4);
                        in.erase(0, end + 1);
                        return StartConnect(conn, address, port);
                    }
                    if (version != 5) {
                        Close(conn);
                        return false;
                    }
                    if (in.size() < 2 ||
                        in.size() < 2 + static_cast<std::size_t>(static_cast<unsigned char>(in[1])))
                        return true;
                    in.erase(0, 2 + static_cast<std::size_t>(static_cast<unsigned char>(in[1])));
                    conn.toClient.append({5, 0});
                    conn.stage = Stage::kSocks5Request;
                    continue;
                }
                case Stage::kSocks5Request: {
                    if (in.size() < 4)
                        return true;
                    if (in[1] != 1 || in[3] != 1) {
                        conn.toClient.append({5, 8, 0, 1, 0, 0, 0, 0, 0, 0});
                        return Finish(conn);
                    }
                    if (in.size() < 10)
                        return true;
                    const std::uint32_t address = ReadAddress(in, 4);
                    const std::uint16_t port =
                        static_cast<std::uint16_t>((static_cast<unsigned char>(in[8]) << 8) |
                                                   static_cast<unsigned char>(in[9]));
                    in.erase(0, 10);
                    if (conn.kind == kNotAnonymous) {
                        conn.toClient.append({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
                        conn.stage = Stage::kAnswering;
                        continue;
                    }
                    return StartConnect(conn, address, port);
                }
                case Stage::kAnswering:
                    if (in.find("\r\n\r\n") == std::string::npos)
                        return true;
                    in.clear();
                    conn.toClient +=
                        std::string("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n") +
                        kValidationGuid + ":0:\r\n";
                    return Finish(conn);
                case Stage::kRelay:
                    conn.toUpstream += in;
                    in.clear();
                    return true;
                case Stage::kConnecting:
                case Stage::kSilent:
                    return true;
                case Stage::kClosing:
                    in.clear();
                    return true;
            }
        }
    }

    static std::uint32_t ReadAddress(const std::string& in, std::size_t at) {
        std::uint32_t address = 0;
        for (std::size_t i = 0; i < 4; ++i)
            address = (address << 8) | static_cast<unsigned char>(in[at + i]);
        return address;
    }

    // Sends what is queued for the client and closes.
    bool Finish(Conn& conn) {
        conn.stage = Stage::kClosing;
        conn.closeWhenFlushed = true;
        return Flush(conn);
    }

    bool Refuse(Conn& conn) {
        if (conn.socks4)
            conn.toClient.append({0, 91, 0, 0, 0, 0, 0, 0});
        else
            conn.toClient.append({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
        if (conn.upstream) {
            slots_[Index(conn.upstream.get())] = {};
            conn.upstream.reset();
        }
        return Finish(conn);
    }

    // Opens the tunnel from the host's own address, so that the judge sees which proxy it is.
    bool StartConnect(Conn& conn, std::uint32_t address, std::uint16_t port) {
        if ((address >> 24) != 127)
            return Refuse(conn);  // nothing leaves loopback
        conn.upstream.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int on = 1;
        const sockaddr_in local = Endpoint(conn.local, 0);
        const sockaddr_in target = Endpoint(address, port);
        if (!conn.upstream ||
            ::setsockopt(conn.upstream.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on,
                         sizeof on) != 0 ||
            ::bind(conn.upstream.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) !=
                0)
            return Refuse(conn);
        const int result = ::connect(conn.upstream.get(),
                                     reinterpret_cast<const sockaddr*>(&target), sizeof target);
        if (result != 0 && errno != EINPROGRESS)
            return Refuse(conn);
        conn.stage = Stage::kConnecting;
        slots_[Index(conn.upstream.get())] = {Role::kUpstream, conn.kind, conn.local, &conn};
        Watch(conn.upstream.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
        return true;  // the edge of EPOLLOUT finishes it, also after an immediate connect
    }

    void FinishConnect(Conn& conn) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(conn.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            Refuse(conn);
            return;
        }
        if (conn.socks4)
            conn.toClient.append({0, 90, 0, 0, 0, 0, 0, 0});
        else
            conn.toClient.append({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
        conn.stage = Stage::kRelay;
        conn.toUpstream += conn.input;
        conn.input.clear();
        Flush(conn);
    }

    // Writes what is queued both ways. False when the connection is gone.
    bool Flush(Conn& conn) {
        if (!Write(conn.client.get(), conn.toClient)) {
            Close(conn);
            return false;
        }
        if (conn.stage == Stage::kRelay && conn.upstream &&
            !Write(conn.upstream.get(), conn.toUpstream)) {
            Close(conn);
            return false;
        }
        if (conn.closeWhenFlushed && conn.toClient.empty()) {
            Close(conn);
            return false;
        }
        return true;
    }

    // False on a write error; what the socket did not take stays queued.
    static bool Write(int fd, std::string& pending) {
        while (!pending.empty()) {
            const ssize_t put = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            pending.erase(0, static_cast<std::size_t>(put));
        }
        return true;
    }

    void Close(Conn& conn) {
        if (conn.upstream)
            slots_[Index(conn.upstream.get())] = {};
        slots_[Index(conn.client.get())] = {};
        conns_.erase(conn.serial);  // closes both sockets, which leaves epoll with them
    }

    std::vector<FarmHost> hosts_;
    UniqueFd pageListener_;
    std::string pageReply_;
    Clock::duration slowDelay_;
    UniqueFd epoll_;
    std::vector<Slot> slots_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> timers_;
    std::uint64_t lastSerial_ = 0;
};

// How many of each kind: the weights scaled to n, remainders to the largest fractions.
std::array<int, kKindCount> KindCounts(const Options& options) {
    double total = 0;
    for (const double weight : options.mix)
        total += weight;
    if (total <= 0)
        Die("--mix has no weight");
    std::array<int, kKindCount> counts{};
    std::array<double, kKindCount> fractions{};
    int given = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const double exact = options.n * options.mix[k] / total;
        counts[k] = static_cast<int>(std::floor(exact));
        fractions[k] = exact - counts[k];
        given += counts[k];
    }
    while (given < options.n) {
        const auto largest = std::max_element(fractions.begin(), fractions.end());
        ++counts[static_cast<std::size_t>(largest - fractions.begin())];
        *largest = -1;
        ++given;
    }
    return counts;
}

struct FarmProcess {
    pid_t pid = -1;
    std::string pageUrl;
    std::vector<std::pair<Kind, std::string>> candidates;  // kind and "address:port", page order
};

// Binds every host here, so that the listing page is known, and leaves the sockets to a child
// that serves them until it is killed (or this process ends).
FarmProcess StartFarm(const Options& options, const std::array<int, kKindCount>& counts) {
    std::vector<Kind> kinds;
    for (std::size_t k = 0; k < counts.size(); ++k)
        kinds.insert(kinds.end(), static_cast<std::size_t>(counts[k]), static_cast<Kind>(k));
    // The same spread for every run: the kinds are mixed along the page.
    std::shuffle(kinds.begin(), kinds.end(), std::mt19937(1));

    FarmProcess farm;
    std::vector<FarmHost> hosts;
    std::string page = "# discovery_bench farm\n";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const int index = static_cast<int>(i);
        const std::uint32_t address = kFarmBase |
                                      (static_cast<std::uint32_t>(index / kHostsPerBlock) << 8) |
                                      static_cast<std::uint32_t>(index % kHostsPerBlock + 1);
        FarmHost host{kinds[i], address, 0, {}};
        host.port = BindSocket(host.fd, address, kinds[i] != kRefused);
        const std::string entry = AddressText(address) + ":" + std::to_string(host.port);
        page += entry + "\n";
        farm.candidates.emplace_back(kinds[i], entry);
        hosts.push_back(std::move(host));
    }
    UniqueFd pageListener;
    const std::uint16_t pagePort = BindSocket(pageListener, kPageAddress, true);
    farm.pageUrl =
        "http://" + AddressText(kPageAddress) + ":" + std::to_string(pagePort) + "/socks.txt";

    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    farm.pid = ::fork();
    if (farm.pid < 0)
        Die(std::string("fork: ") + std::strerror(errno));
    if (farm.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        Farm(std::move(hosts), std::move(pageListener), std::move(page), options.slowMs).Run();
    }
    return farm;  // the hosts' sockets close here, in this process only
}

// ---------------------------------------------------------------------------------------------
// The judge.

struct JudgeProcess {
    pid_t pid = -1;
    std::string host;
    int port = 0;
};

JudgeProcess StartJudge(const Options& options, const std::string& geoPath) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        Die(std::string("pipe2: ") + std::strerror(errno));
    UniqueFd readEnd(out[0]);
    UniqueFd writeEnd(out[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    if (options.traceLevel == 0)
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    JudgeProcess judge;
    judge.host = AddressText(kJudgeAddress);
    const std::string listen = judge.host + ":0";
    std::vector<std::string> argv = {options.judge, "--listen",     listen,     "--geoip",
                                     geoPath,       "--access-log", "/dev/null"};
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const int error = ::posix_spawn(&judge.pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        Die("cannot start " + options.judge + ": " + std::strerror(error));
    writeEnd.reset();

    // The judge names its port on its first line.
    std::string output;
    const std::string marker = "listening on " + listen.substr(0, listen.size() - 1);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (output.find('\n', output.find(marker)) == std::string::npos ||
           output.find(marker) == std::string::npos) {
        pollfd wait{readEnd.get(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        char buffer[256];
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            Die("the judge does not say where it listens: " + output);
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got <= 0)
            Die("the judge ended: " + output);
        output.append(buffer, static_cast<std::size_t>(got));
    }
    judge.port = std::atoi(output.c_str() + output.find(marker) + marker.size());
    return judge;
}

void EndChild(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------------
// The engine.

class BenchDetector final : public SocksDetector {
public:
    ~BenchDetector() override { StopThreads(); }

    void AddToTotal(int count) override { listed_.fetch_add(count); }
    void CountChecked() override { checked_.fetch_add(1); }

    int listed() const { return listed_.load(); }
    int checked() const { return checked_.load(); }

private:
    std::atomic<int> listed_{0};
    std::atomic<int> checked_{0};
};

struct Found {
    std::string address;
    int port;
    int type;
    std::string country;
};

struct RunResult {
    double firstSeconds = -1;
    double doneSeconds = 0;
    int listed = 0;
    int checked = 0;
    bool timedOut = false;
    double cpuSeconds = 0;
    double peakMiB = 0;
    std::vector<Found> found;
};

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// One selection run to its end: VerifyNextProxy() until it gives up.
RunResult RunEngine(const Options& options) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    RunResult result;
    {
        BenchDetector detector;
        detector.SetAllowHttp(options.allowHttp);
        detector.LoadCountryFilter();

        // A run that does not end within the bound is cancelled, and says so.
        std::mutex mutex;
        std::condition_variable over;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!over.wait_for(lock, std::chrono::seconds(options.maxSeconds),
                               [&] { return finished; })) {
                result.timedOut = true;
                detector.SetCancel(true);
            }
        });

        const auto start = Clock::now();
        if (!detector.StartSearch())
            Die("the engine cannot start its threads");
        while (detector.VerifyNextProxy()) {
            if (result.firstSeconds < 0)
                result.firstSeconds = Seconds(Clock::now() - start);
            result.found.push_back({detector.GetProxyAddress(), detector.GetProxyPort(),
                                    detector.GetProxyType(), detector.GetProxyCountry()});
        }
        result.doneSeconds = Seconds(Clock::now() - start);
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        over.notify_all();
        watchdog.join();
        result.listed = detector.listed();
        result.checked = detector.checked();
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    result.cpuSeconds = CpuSeconds(after) - CpuSeconds(before);
    result.peakMiB = static_cast<double>(after.ru_maxrss) / 1024.0;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Whole programs, timed from the outside: the engine's command line and the peer.

struct ChildRun {
    double wallSeconds = 0;
    double firstLineSeconds = -1;  // when the first line of standard output came
    double cpuSeconds = 0;
    double peakMiB = 0;
    bool killed = false;  // still running at --max-seconds
    std::string output;
};

// Runs `argv` (argv[0] looked up on PATH) with standard output read here and standard error
// dropped unless `showErrors`, to its end. Its launcher reports its CPU time and peak RSS.
ChildRun RunChild(const std::vector<std::string>& argv, int maxSeconds, bool showErrors) {
    int out[2];
    int report[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
        Die(std::string("pipe2: ") + std::strerror(errno));
    UniqueFd readEnd(out[0]);
    UniqueFd writeEnd(out[1]);
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, reportWrite.get(), 3);
    if (!showErrors)
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = {VEILSTRAND_RUSAGE_LAUNCHER};
    copy.insert(copy.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& arg : copy)
        args.push_back(arg.data());
    args.push_back(nullptr);
    ChildRun run;
    pid_t pid = -1;
    const auto start = Clock::now();
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        Die(std::string("cannot start ") + args[0] + ": " + std::strerror(error));
    writeEnd.reset();
    reportWrite.reset();

    const auto deadline = start + std::chrono::seconds(maxSeconds);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait{readEnd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.output.append(buffer, static_cast<std::size_t>(got));
        if (run.firstLineSeconds < 0 && run.output.find('\n') != std::string::npos)
            run.firstLineSeconds = Seconds(Clock::now() - start);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.wallSeconds = Seconds(Clock::now() - start);
    char line[96] = {};
    long long userUs = 0;
    long long systemUs = 0;
    long maxRssKiB = 0;
    if (::read(reportRead.get(), line, sizeof line - 1) <= 0 ||
        std::sscanf(line, "%lld %lld %ld", &userUs, &systemUs, &maxRssKiB) != 3) {
        if (!run.killed)
            Die("no resource usage from the launcher of " + argv[0]);
    }
    run.cpuSeconds = static_cast<double>(userUs + systemUs) / 1e6;
    run.peakMiB = static_cast<double>(maxRssKiB) / 1024.0;
    return run;
}

int CountLines(const std::string& text, const std::string& containing) {
    int count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        count += line.find(containing) != std::string::npos ? 1 : 0;
    return count;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---------------------------------------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vs-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            Die(std::string("mkdtemp: ") + std::strerror(errno));
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Our own environment for the engine: private settings, and no proxy of the user's in the way
// of the loopback page downloads.
void PrepareEnvironment(const TempDir& home, const Options& options) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    const std::string config = home.path() + "/config";
    std::filesystem::create_directories(config + "/" + kCompanyKey);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    if (options.traceLevel > 0)
        tracer.OpenTrace(TRACE_TO_DEBUGGER, options.traceLevel, nullptr);
    else
        tracer.OpenTrace(0, TRACE_ERROR + 1, nullptr);
    if (!countryList.LoadCountryList(nullptr, home.path() + "/ccodes.txt"))
        Die("cannot load the country list");
}

void RaiseDescriptorLimit(int needed) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < static_cast<rlim_t>(needed))
        Die("the farm needs " + std::to_string(needed) + " descriptors; the limit is " +
            std::to_string(limit.rlim_cur));
}

// The --set values, over what the run wrote before.
void ApplySets(const Options& options) {
    for (const std::string& set : options.sets) {
        const std::size_t equals = set.find('=');
        if (equals == 0 || equals == std::string::npos)
            Die("--set wants KEY=VALUE: " + set);
        WriteProfileString(kSettingsSection, set.substr(0, equals).c_str(),
                           UnescapeSettingValue(set.substr(equals + 1)).c_str());
    }
}

int RunLab(const Options& options) {
    const std::string source =
        options.labProfile + "/" + kCompanyKey + "/" + kSettingsApplicationName + ".conf";
    if (!std::filesystem::is_regular_file(source))
        Die("no settings in " + source + " (tools/lab/start.sh writes them)");
    TempDir home;
    PrepareEnvironment(home, options);
    std::filesystem::copy_file(source, SettingsFilePath());
    ApplySets(options);
    std::printf("# lab run: %s%s", source.c_str(),
                options.allowHttp ? ", HTTP proxies wanted" : "");
    for (const std::string& set : options.sets)
        std::printf(", %s", set.c_str());
    std::printf("\n");

    const RunResult result = RunEngine(options);
    for (const Found& found : result.found) {
        std::printf("  %s:%d  %-6s  %s\n", found.address.c_str(), found.port,
                    found.type == 1 ? "HTTP" : ("SOCKS" + std::to_string(found.type)).c_str(),
                    found.country.c_str());
    }
    std::printf(
        "# %zu verified of %d listed, %d checked; first after %.2f s, list exhausted "
        "after %.2f s%s\n",
        result.found.size(), result.listed, result.checked, result.firstSeconds, result.doneSeconds,
        result.timedOut ? " (cancelled at --max-seconds)" : "");
    return 0;
}

// The whole command line against the farm, once per run, in the settings written here.
std::vector<std::string> CliFind(const Options& options) {
    return {options.cli, "find", "--time-limit", std::to_string(options.maxSeconds)};
}

int RunFirstExit(const Options& options, pid_t judgePid, pid_t farmPid) {
    std::vector<std::string> argv = CliFind(options);
    argv.insert(argv.end(), {"--count", "1"});
    std::vector<double> first;
    std::vector<double> exit;
    for (int run = 0; run < options.runs; ++run) {
        const ChildRun child = RunChild(argv, options.maxSeconds, options.traceLevel > 0);
        if (child.killed || child.firstLineSeconds < 0)
            Die("veilstrand-cli find --count 1 printed no proxy");
        first.push_back(child.firstLineSeconds);
        exit.push_back(child.wallSeconds - child.firstLineSeconds);
    }
    EndChild(judgePid);
    EndChild(farmPid);
    std::printf(
        "# veilstrand-cli find --count 1, N %d, Maxt %d, %d runs: proxy printed after %.3f s, "
        "exit %.1f ms later (median; %.1f to %.1f ms)\n",
        options.n, options.maxt, options.runs, Median(first), Median(exit) * 1000,
        *std::min_element(exit.begin(), exit.end()) * 1000,
        *std::max_element(exit.begin(), exit.end()) * 1000);
    return 0;
}

// proxycheck on the same list: SOCKS5 on each proxy's port, with as many connections at once
// as the engine has checkers, one validation request through each, open when the judge says
// the request was anonymous.
int RunPeer(const Options& options, const FarmProcess& farm, const JudgeProcess& judge,
            const TempDir& home, double ideal, int expected) {
    const std::string list = home.path() + "/proxycheck.txt";
    {
        std::ofstream out(list);
        for (const auto& candidate : farm.candidates) {
            const std::size_t colon = candidate.second.rfind(':');
            out << candidate.second.substr(0, colon) << ":s5:" << candidate.second.substr(colon + 1)
                << "\n";
        }
    }
    // proxycheck takes whole seconds and gives up on a silent proxy after half of them
    // (-t 1, 2, 3, 4, 5 waited 0.51, 1.00, 1.51, 2.00, 2.51 s): -t twice the time-out matches
    // it in steps of 0.5 s, and a time-out between two steps is rounded up to the next one.
    const int timeoutArgument = std::max(1, (options.timeoutMs + 499) / 500);
    // Its chat splits sendstr from expectstr at the first colon, so the request names no port:
    // origin form, no Host (HTTP/1.0). The bytes go as they are, and the chat adds the CR LF
    // that ends the head.
    const std::string request = "GET /showip.php?sk=proxycheck HTTP/1.0\r\n";
    const std::vector<std::string> peer = {"proxycheck",
                                           "-m",
                                           std::to_string(options.maxt),
                                           "-t",
                                           std::to_string(timeoutArgument),
                                           "-d",
                                           judge.host + ":" + std::to_string(judge.port),
                                           "-c",
                                           "chat:" + request + ":" + kValidationGuid + ":1:",
                                           "-i",
                                           list};
    const std::vector<std::string> ours = CliFind(options);

    std::array<std::vector<double>, 2> wall;
    std::array<std::vector<double>, 2> cpu;
    std::array<std::vector<double>, 2> rss;
    std::array<int, 2> found{options.n, options.n};
    bool killed = false;
    for (int run = 0; run < options.runs; ++run) {
        for (std::size_t side = 0; side < 2; ++side) {
            const ChildRun child =
                RunChild(side == 0 ? ours : peer, options.maxSeconds, options.traceLevel > 0);
            wall[side].push_back(child.wallSeconds);
            cpu[side].push_back(child.cpuSeconds);
            rss[side].push_back(child.peakMiB);
            found[side] =
                std::min(found[side], CountLines(child.output, side == 0 ? " " : " open"));
            killed = killed || child.killed;
        }
    }
    EndChild(judge.pid);
    EndChild(farm.pid);

    if (options.header) {
        std::printf(
            "# ours: veilstrand-cli find, SocksTypeFilter %d, NumSuccessChecks %d, NetworkTimeout "
            "%d ms; peer: proxycheck -m Maxt -t %d (gives up after %d ms) -c chat (SOCKS5 on each "
            "port, one validation request, open on %s:1:)\n",
            options.socksTypeFilter, options.checks, options.timeoutMs, timeoutArgument,
            timeoutArgument * 500, kValidationGuid);
        std::printf(
            "# medians of %d runs each, in turn; found = the fewest of a run; ratio = "
            "ours/proxycheck; ideal as in the engine's table\n",
            options.runs);
        std::printf("%6s %5s %8s %13s | %7s %7s %6s | %6s %6s %6s | %6s %6s %6s\n", "N", "Maxt",
                    "ideal(s)", "found ours/pc", "wall(s)", "pc", "ratio", "CPU(s)", "pc", "ratio",
                    "RSS", "pc", "ratio");
    }
    const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        return Median(b) > 0 ? Median(a) / Median(b) : 0.0;
    };
    const std::string foundText =
        std::to_string(found[0]) + "/" + std::to_string(found[1]) + " " + std::to_string(expected);
    std::printf(
        "%6d %5d %8.2f %13s | %7.2f %7.2f %6.2f | %6.2f %6.2f %6.2f | %6.1f %6.1f %6.2f%s\n",
        options.n, options.maxt, ideal, foundText.c_str(), Median(wall[0]), Median(wall[1]),
        ratio(wall[0], wall[1]), Median(cpu[0]), Median(cpu[1]), ratio(cpu[0], cpu[1]),
        Median(rss[0]), Median(rss[1]), ratio(rss[0], rss[1]),
        killed ? "  (a run was cut at --max-seconds)" : "");
    std::fflush(stdout);
    return 0;
}

int RunFarm(const Options& options) {
    const std::array<int, kKindCount> counts = KindCounts(options);
    RaiseDescriptorLimit(options.n + 2 * options.maxt + 256);

    TempDir home;
    const std::string geoPath = home.path() + "/geoip.txt";
    {
        std::ofstream geo(geoPath);
        geo << "# discovery_bench: the user, then the farm\n"
            << 0x7F000001u << "," << 0x7F000001u << ",US\n"
            << kFarmBase << "," << (kFarmBase | 0xFFFFu) << ",DE\n";
    }

    // The farm forks first, while this process has no thread yet.
    FarmProcess farm = StartFarm(options, counts);
    JudgeProcess judge = StartJudge(options, geoPath);
    PrepareEnvironment(home, options);

    const std::string judgeHost = judge.host + ":" + std::to_string(judge.port);
    WriteProfileInt(kSettingsSection, "ContentPort", judge.port);
    WriteProfileString(kSettingsSection, "ContentHost", judge.host.c_str());
    // The farm's judge alone: no public judge is asked.
    WriteProfileString(kSettingsSection, "ValidationURLs", "");
    WriteProfileString(kSettingsSection, "ShowIPRequestURL",
                       ("GET http://" + judgeHost +
                        "/showip.php?sk=%s HTTP/1.0\r\nHost: " + judgeHost + "\r\n\r\n")
                           .c_str());
    WriteProfileString(kSettingsSection, "ProxyListingURLs", (farm.pageUrl + "\n").c_str());
    WriteProfileInt(kSettingsSection, "UseVendorProxies", 0);
    WriteProfileInt(kSettingsSection, "UseCustomProxies", 1);
    WriteProfileInt(kSettingsSection, "ProxyRandomization", options.randomize);
    WriteProfileInt(kSettingsSection, "Port1080Only", 0);
    WriteProfileInt(kSettingsSection, "NumSuccessChecks", options.checks);
    WriteProfileInt(kSettingsSection, "NetworkTimeout", options.timeoutMs);
    WriteProfileInt(kSettingsSection, "Maxt", options.maxt);
    WriteProfileInt(kSettingsSection, "SocksTypeFilter", options.socksTypeFilter);
    WriteProfileInt(kSettingsSection, "CountryFilterEnabled", 0);
    // Current settings: the command line keeps them instead of upgrading them to defaults.
    WriteProfileInt(kSettingsSection, "Version", kSettingsGeneration);
    ApplySets(options);

    // What the mix must cost at least. A checker tries the types one after another, so every
    // silent candidate holds it for one time-out per type tried (both types: twice, SOCKS5
    // only: once), every slow one for one delay per first answer (the confirmations too).
    // The waits of all fill Maxt checkers at best; and as no wait is split between checkers,
    // k waits of one length L take ceil(k / Maxt) x L.
    const bool tries4 = options.socksTypeFilter != 5;
    const bool tries5 = options.socksTypeFilter != 4;
    const int types = (tries4 ? 1 : 0) + (tries5 ? 1 : 0);
    const int confirmations = std::max(options.checks, 1) - 1;
    const int slowWaits = (tries4 ? 1 : 0) + (tries5 ? 1 + confirmations : 0);
    const double silentSeconds = types * options.timeoutMs / 1000.0;
    const double slowSeconds = slowWaits * options.slowMs / 1000.0;
    const auto rounds = [&](int waits) {
        return options.maxt > 0 ? (waits + options.maxt - 1) / options.maxt : 0;
    };
    const double ideal =
        options.maxt > 0
            ? std::max(
                  {(counts[kSilent] * silentSeconds + counts[kSlow] * slowSeconds) / options.maxt,
                   rounds(counts[kSilent]) * silentSeconds, rounds(counts[kSlow]) * slowSeconds})
            : 0.0;
    const int expected =
        (tries5 ? counts[kGood5] + counts[kSlow] : 0) + (tries4 ? counts[kGood4] : 0);

    if (options.firstExit)
        return RunFirstExit(options, judge.pid, farm.pid);
    if (!options.peer.empty())
        return RunPeer(options, farm, judge, home, ideal, expected);

    if (options.header) {
        std::printf("# mix:");
        for (std::size_t k = 0; k < counts.size(); ++k)
            std::printf(" %s=%g", kKindNames[k], options.mix[k]);
        std::printf(
            " | NetworkTimeout %d ms, slow answers after %d ms, NumSuccessChecks %d, "
            "SocksTypeFilter %d, ProxyRandomization %d\n",
            options.timeoutMs, options.slowMs, options.checks, options.socksTypeFilter,
            options.randomize);
        std::printf(
            "# ideal = the larger of (silent x types tried x time-out + slow x late answers x "
            "delay) / Maxt and ceil(silent / Maxt) x types tried x time-out (the same for "
            "slow); checked/s = candidates taken / time to exhaustion; CPU and peak RSS of the "
            "engine's process\n");
        std::printf("%6s %5s %13s %9s %9s %9s %10s %8s %9s\n", "N", "Maxt", "found/expect",
                    "first(s)", "done(s)", "ideal(s)", "checked/s", "CPU(s)", "RSS(MiB)");
    }
    std::fflush(stdout);

    const RunResult result = RunEngine(options);
    EndChild(judge.pid);
    EndChild(farm.pid);

    const std::string found = std::to_string(result.found.size()) + "/" + std::to_string(expected);
    char first[32] = "-";
    if (result.firstSeconds >= 0)
        std::snprintf(first, sizeof first, "%.2f", result.firstSeconds);
    std::printf("%6d %5d %13s %9s %9.2f %9.2f %10.0f %8.2f %9.1f%s\n", options.n, options.maxt,
                found.c_str(), first, result.doneSeconds, ideal,
                result.doneSeconds > 0 ? result.checked / result.doneSeconds : 0.0,
                result.cpuSeconds, result.peakMiB,
                result.timedOut ? "  (cancelled at --max-seconds)" : "");
    if (result.listed != options.n || result.checked != options.n)
        std::printf("#   the engine listed %d and checked %d of %d candidates\n", result.listed,
                    result.checked, options.n);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseArguments(argc, argv);
    return options.labProfile.empty() ? RunFarm(options) : RunLab(options);
}
