// The validation service under load: requests per second and latency of good clients at
// several concurrencies, alone and beside crowds of idle and slow-loris connections, against
// nginx serving a static file of the same size on the same machine. One request per
// connection, as the program's checks make them; every attacker comes from an address of its
// own (127.66.0.0/16), so no per-address limit helps, and reconnects when it is closed.
//
//   judge_load_bench [--seconds S] [--clients 1,50,1000] [--idle N] [--slow N] [--no-reference]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Starts one or two HTTP servers as child processes on loopback addresses and prints a table row
// per server, client count and crowd setting. A row is one Load object: its constructor opens the
// idle and slow connections and lets them settle, Measure adds the good clients, and the
// destructor closes what is left before the next row. One thread drives these sockets through
// epoll, with their state in a vector indexed by descriptor. The descriptor limit must be raised
// before the servers start, since they inherit it, and the servers must be stopped before their
// working directory is deleted.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both servers give up on a head after this long; the attacked rows run longer than that, so
// that the attackers' reconnects fall inside them.
constexpr int kServerTimeoutSeconds = 10;
const char* const kNginx = "/usr/sbin/nginx";
// Serves as the content of nginx's static file. Good clients check the status line and not the
// body, so its length matters to the comparison and its text does not.
const std::string kBody = "5EC7A1D3:1:127.0.0.1:US:United States:x:\r\n";

// With these defaults the largest row holds 2000 + 900 + 1000 = 3900 sockets in this process at
// once, which is why main raises the descriptor limit first.
struct Options {
    int seconds = 6;
    std::vector<int> clients = {1, 50, 1000};
    int idle = 2000;
    int slow = 900;
    bool reference = true;
};

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "judge_load_bench: %s\n", message.c_str());
    std::exit(1);
}

// A file that cannot be opened gives an empty string, so a message built from a missing log still
// prints.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

// Binding to port 0 makes the kernel choose a port, and getsockname reads it back. The socket is
// closed before the return, so the port is not reserved: the server binds it again by number.
std::uint16_t FreePort(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Address(ip, 0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A server program in the background, its output in `log`; killed when it goes.
class Server {
public:
    Server(std::string name, const std::vector<std::string>& argv, const std::string& log)
        : name_(std::move(name)) {
        // Standard error is duplicated from standard output after that has been opened on the log,
        // so both streams share one file offset and do not overwrite each other.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // These pointers refer to the strings in argv, which must stay alive until posix_spawn
        // returns. The null pointer at the end marks the end of the list.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // This call does not search PATH, so argv[0] has to be a path to the program. It returns
        // the error number instead of setting errno.
        const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            Die("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    // Waiting after the kill reaps the child, so the process has gone when the destructor returns
    // and no zombie stays behind.
    ~Server() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would hold the same pid, and both destructors would kill and wait for it.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& name() const { return name_; }
    // With WNOHANG, waitpid returns 0 while the child is alive. Once it has ended, this call also
    // reaps it, after which pid_ must not be signalled; the one caller exits the program at that
    // point.
    bool Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string ip;
    std::uint16_t port = 0;
    std::string path;  // what a good client asks for

private:
    std::string name_;
    pid_t pid_ = -1;
};

// Makes a real TCP connection and drops it without sending anything, so the server sees one empty
// connection for a successful probe.
bool Accepts(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Address(ip, port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

void WaitUntilAccepting(const Server& server, const std::string& log) {
    // With 1000 tries and 10 ms between them, the wait amounts to about ten seconds of sleep.
    // Checking the child after each refused connection reports a start-up failure at once, with
    // its log.
    for (int i = 0; i < 1000 && !Accepts(server.ip, server.port); ++i) {
        if (!server.Running())
            Die(server.name() + " ended:\n" + ReadText(log));
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Starts `argv` as `name`, its output in WORK/NAME.out, and waits until it accepts on ip:port.
std::unique_ptr<Server> StartServer(const std::string& name, const std::vector<std::string>& argv,
                                    const std::string& ip, std::uint16_t port,
                                    const std::string& path, const std::string& work) {
    const std::string log = work + "/" + name + ".out";
    auto server = std::make_unique<Server>(name, argv, log);
    server->ip = ip;
    server->port = port;
    server->path = path;
    WaitUntilAccepting(*server, log);
    return server;
}

// One row's load: good clients in a closed loop, one request per connection, and the
// attackers beside them, all on one epoll loop.
class Load {
public:
    struct Result {
        double requestsPerSecond = 0;
        double p50 = 0;
        double p99 = 0;
        int failed = 0;
        int attackersOpen = 0;  // at the end of the row
    };

    Load(const Server& server, int goodClients, int idle, int slow)
        : server_(server),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          request_("GET " + server.path + " HTTP/1.0\r\nHost: bench\r\n\r\n") {
        // The two kinds share one run of indices, idle first, so no two of these connections get
        // the same source address.
        for (int i = 0; i < idle + slow; ++i)
            Open(i < idle ? Kind::kIdle : Kind::kSlow, i);
        // Until every attacker is in, and the slow ones have sent their first bytes.
        if (idle + slow > 0)
            Run(Clock::now() + std::chrono::seconds(2));
        goodClients_ = goodClients;
    }
    ~Load() {
        for (Conn& conn : conns_) {
            if (conn.fd >= 0)
                ::close(conn.fd);
        }
        ::close(epoll_);
    }

    Result Measure(int seconds) {
        // The clock starts before the good clients are opened, so the time spent opening them is
        // part of the rate.
        const auto start = Clock::now();
        measuring_ = true;
        for (int i = 0; i < goodClients_; ++i)
            Open(Kind::kGood, i);
        Run(start + std::chrono::seconds(seconds));
        // From here Finish neither replaces a good client that ends nor records its latency, so
        // the number of open ones can only fall. Elapsed time is taken before the drain, which
        // would otherwise lower the rate.
        measuring_ = false;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The requests still under way finish, or count as failed.
        Run(Clock::now() + std::chrono::seconds(15), true);
        Result result;
        // Counts successful requests that ended inside the measured time; failures and late
        // finishers are left out.
        result.requestsPerSecond = static_cast<double>(latencies_.size()) / elapsed;
        std::sort(latencies_.begin(), latencies_.end());
        // Picks the value at index share * count, rounded down. With 10 sorted latencies, 0.50
        // gives index 5 and 0.99 gives 9.9, so index 9. The clamp would keep a share of 1 inside
        // the vector, and a row without successes reports 0.
        auto at = [&](double share) {
            return latencies_.empty()
                       ? 0.0
                       : latencies_[std::min(latencies_.size() - 1,
                                             static_cast<std::size_t>(
                                                 share * static_cast<double>(latencies_.size())))];
        };
        result.p50 = at(0.50);
        result.p99 = at(0.99);
        // Good clients still open after the drain have had 15 more seconds, and are added to those
        // that failed earlier.
        result.failed = failed_ + GoodOpen();
        for (const Conn& conn : conns_)
            result.attackersOpen += conn.fd >= 0 && conn.kind != Kind::kGood && conn.connected;
        return result;
    }

private:
    enum class Kind { kGood, kIdle, kSlow };
    // A slot of conns_. An fd of -1 marks it as unused, and the loops over conns_ must skip such
    // slots.
    struct Conn {
        Kind kind = Kind::kGood;
        int index = 0;  // attackers: which address
        int fd = -1;
        bool connected = false;
        Clock::time_point start;
        std::string received;
        std::size_t dripped = 0;
    };

    int GoodOpen() const {
        int open = 0;
        for (const Conn& conn : conns_)
            open += conn.fd >= 0 && conn.kind == Kind::kGood;
        return open;
    }

    void Open(Kind kind, int index) {
        // The socket is non-blocking, so connect normally returns before its outcome is known;
        // OnEvent reads that from SO_ERROR later.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            Die(std::string("socket: ") + std::strerror(errno) + " (descriptor limit?)");
        if (kind != Kind::kGood) {
            const sockaddr_in source = Address(
                "127.66." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1), 0);
            ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        }
        const sockaddr_in target = Address(server_.ip, server_.port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        // Growing the vector can move its elements, so a Conn reference obtained before a call to
        // Open must not be used after it.
        if (conns_.size() <= static_cast<std::size_t>(fd))
            conns_.resize(static_cast<std::size_t>(fd) + 1);
        // The whole slot is replaced, which clears the text and counters of an earlier connection
        // with the same descriptor. The start time is taken here, so a latency includes the wait
        // until the loop sees the connection.
        conns_[static_cast<std::size_t>(fd)] = Conn{kind, index, fd, false, Clock::now(), {}, 0};
        epoll_event event{};
        // Writability signals that the connect has finished.
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    // Ends a connection; a good one is counted, and every kind comes back while the row runs.
    void Finish(Conn& conn, bool failed) {
        // Copied first, because Open below may overwrite this very slot, as the kernel tends to
        // hand out the number just closed, or move the vector.
        const Kind kind = conn.kind;
        const int index = conn.index;
        if (kind == Kind::kGood) {
            const bool ok = conn.received.compare(0, 13, "HTTP/1.0 200 ") == 0 ||
                            conn.received.compare(0, 13, "HTTP/1.1 200 ") == 0;
            // An answer that is empty or shorter than the status prefix fails the comparison and
            // counts as failed. A success during the drain falls through both branches and is not
            // counted.
            if (failed || !ok) {
                ++failed_;
            } else if (measuring_) {
                latencies_.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - conn.start).count());
            }
        }
        ::close(conn.fd);
        // Must come before Open: the new connection may take this slot, and clearing fd afterwards
        // would lose it.
        conn.fd = -1;
        // Idle and slow connections are reopened during settling and drain as well, so the load
        // beside the good clients does not fade while they finish.
        if (kind != Kind::kGood || measuring_)
            Open(kind, index);
    }

    void OnEvent(Conn& conn, std::uint32_t events) {
        if (!conn.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                Finish(conn, true);
                return;
            }
            conn.connected = true;
            epoll_event event{};
            // Writability is dropped once connected. The socket is almost constantly writable, and
            // level-triggered epoll would then wake the loop without pause.
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = conn.fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &event);
            if (conn.kind == Kind::kGood)
                ::send(conn.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
            else if (conn.kind == Kind::kSlow)
                Drip(conn);
        }
        // The same event can report both the finished connect and incoming data or a close, so the
        // code goes on to read unless writability was all there was.
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            return;
        char buffer[4096];
        // Reads until the socket is empty or the peer closes. A close (0) is what ends a response,
        // as no length is parsed; an error other than these two, such as a reset, makes the
        // request fail.
        for (;;) {
            const ssize_t got = ::recv(conn.fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                conn.received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got < 0 && errno == EINTR)
                continue;
            Finish(conn, got < 0);
            // Finish may have reused or moved conn, so it must not be touched again.
            return;
        }
    }

    // A slow-loris client: a head that never ends, one byte at a time.
    void Drip(Conn& conn) {
        static const std::string head = "GET / HTTP/1.1\r\nHost: bench\r\nX-a: b\r\n";
        const std::size_t at =
            conn.dripped < head.size() ? conn.dripped : 30 + (conn.dripped - 30) % 8;
        ::send(conn.fd, head.data() + at, 1, MSG_NOSIGNAL);
        ++conn.dripped;
    }

    void Run(Clock::time_point until, bool untilGoodDone = false) {
        auto nextDrip = Clock::now() + std::chrono::seconds(1);
        std::vector<epoll_event> events(1024);
        while (Clock::now() < until && !(untilGoodDone && GoodOpen() == 0)) {
            // The 50 ms limit lets the loop check its deadline and the next drip even when no
            // socket has anything to report.
            const int ready =
                ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < ready; ++i) {
                // Looked up afresh for each event, since handling the previous one may have moved
                // the vector.
                Conn& conn = conns_[static_cast<std::size_t>(events[i].data.fd)];
                if (conn.fd >= 0)
                    OnEvent(conn, events[i].events);
            }
            if (Clock::now() >= nextDrip) {
                // Advancing by a fixed step instead of from the current time keeps the average at
                // one byte a second when a pass runs late.
                nextDrip += std::chrono::seconds(1);
                for (Conn& conn : conns_) {
                    if (conn.fd >= 0 && conn.kind == Kind::kSlow && conn.connected)
                        Drip(conn);
                }
            }
        }
    }

    // Held by reference, so the server must outlive the Load; Report's caller keeps it in main's
    // vector.
    const Server& server_;
    int epoll_;
    std::string request_;
    int goodClients_ = 0;
    bool measuring_ = false;
    std::vector<Conn> conns_;  // by descriptor
    std::vector<double> latencies_;
    int failed_ = 0;
};

void RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raising the soft limit up to the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// "1,50,1000" gives three rows per crowd setting. An item that is not a number becomes 0, a row
// without good clients, and an empty text gives no rows.
std::vector<int> ParseList(const std::string& text) {
    std::vector<int> values;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        values.push_back(std::atoi(item.c_str()));
    return values;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value fails the tests below and ends in the usage message.
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue)
            options.seconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--clients" && hasValue)
            options.clients = ParseList(argv[++i]);
        else if (arg == "--idle" && hasValue)
            options.idle = std::atoi(argv[++i]);
        else if (arg == "--slow" && hasValue)
            options.slow = std::atoi(argv[++i]);
        else if (arg == "--no-reference")
            options.reference = false;
        else
            Die("usage: judge_load_bench [--seconds S] [--clients 1,50,1000] [--idle N] "
                "[--slow N] [--no-reference]");
    }
    return options;
}

void Report(const Server& server, int clients, int idle, int slow, int seconds) {
    Load load(server, clients, idle, slow);
    const Load::Result result = load.Measure(seconds);
    std::printf("%-6s %7d %5d %5d %9.0f %8.2f %8.2f %6d %6d\n", server.name().c_str(), clients,
                idle, slow, result.requestsPerSecond, result.p50, result.p99, result.failed,
                result.attackersOpen);
    // Shows the row at once even when the output goes to a file or pipe, where it would otherwise
    // sit in the buffer.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // Both servers and this client inherit it.
    RaiseDescriptorLimit();
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a modifiable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vs-judge-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        Die(std::string("mkdtemp: ") + std::strerror(errno));
    const std::string work = pattern;

    std::vector<std::unique_ptr<Server>> servers;
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the judge starts.
        std::ofstream(work + "/geoip.txt") << "2130706433,2130706433,US\n";
        const std::string ip = "127.77.0.1";
        const std::uint16_t port = FreePort(ip);
        servers.push_back(
            StartServer("judge",
                        {VEILSTRAND_JUDGE_EXECUTABLE, "--listen", ip + ":" + std::to_string(port),
                         "--geoip", work + "/geoip.txt", "--access-log", work + "/judge.log",
                         "--timeout", std::to_string(kServerTimeoutSeconds)},
                        ip, port, "/showip.php?sk=x", work));
    }
    // A missing nginx gives a warning and a shorter table, not an error.
    if (options.reference && ::access(kNginx, X_OK) != 0) {
        std::fprintf(stderr,
                     "judge_load_bench: %s is not installed (tools/install-deps.sh "
                     "--bench); measuring the judge alone\n",
                     kNginx);
    } else if (options.reference) {
        const std::string ip = "127.77.0.2";
        const std::uint16_t port = FreePort(ip);
        std::filesystem::create_directories(work + "/www");
        std::filesystem::create_directories(work + "/nginx-temp");
        std::ofstream(work + "/www/showip.txt") << kBody;
        // Read after the raise, so nginx gets the same limit, less 64 descriptors kept from client
        // connections for its other files. With the daemon and master process off, nginx stays in
        // the one process whose pid Server holds, so killing that ends it.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // One process, one event loop, as the judge; an access log, as the judge's.
        std::ofstream(work + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "worker_rlimit_nofile " << limit.rlim_cur << ";\n"
            << "pid " << work << "/nginx.pid;\nerror_log " << work << "/nginx-error.log;\n"
            << "events { worker_connections " << limit.rlim_cur - 64 << "; }\n"
            << "http {\n  access_log " << work << "/nginx-access.log;\n"
            << "  client_body_temp_path " << work << "/nginx-temp/body;\n"
            << "  proxy_temp_path " << work << "/nginx-temp/proxy;\n"
            << "  fastcgi_temp_path " << work << "/nginx-temp/fastcgi;\n"
            << "  uwsgi_temp_path " << work << "/nginx-temp/uwsgi;\n"
            << "  scgi_temp_path " << work << "/nginx-temp/scgi;\n"
            << "  client_header_timeout " << kServerTimeoutSeconds << "s;\n"
            << "  keepalive_timeout 0;\n"
            << "  server { listen " << ip << ":" << port << " backlog=4096; root " << work
            << "/www; }\n}\n";
        // The -e option names the error log for the time before the configuration has been read.
        servers.push_back(StartServer(
            "nginx",
            {kNginx, "-p", work, "-e", work + "/nginx-error.log", "-c", work + "/nginx.conf"}, ip,
            port, "/showip.txt", work));
    }

    std::printf("one request per connection; latency from connect to close, in ms\n");
    std::printf("%-6s %7s %5s %5s %9s %8s %8s %6s %6s\n", "server", "clients", "idle", "slow",
                "req/s", "p50", "p99", "failed", "held");
    for (const auto& server : servers) {
        for (const int clients : options.clients)
            Report(*server, clients, 0, 0, options.seconds);
        // Longer than the servers' time-out, so that the attackers come back inside the row.
        for (const int clients : options.clients) {
            // By default this is max(6, 10 + 2) = 12 seconds. The crowd connected about 2 seconds
            // before the row began, so a 10-second time-out closes it roughly 8 seconds in.
            Report(*server, clients, options.idle, options.slow,
                   std::max(options.seconds, kServerTimeoutSeconds + 2));
        }
    }
    // Stops the servers first, so that they no longer write logs into the directory being removed.
    servers.clear();
    std::filesystem::remove_all(work);
    return 0;
}
