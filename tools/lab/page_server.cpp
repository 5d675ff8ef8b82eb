// veilstrand-lab-pages: serves the lab's proxy listing pages from a directory, over plain
// HTTP/1.0 on a loopback address. Only what the program's URL reader needs: GET and HEAD of
// regular files, the query string ignored (the vendor lists get a country suffix), one
// request per connection.
//
//   veilstrand-lab-pages --listen 127.0.3.1:8000 --root tools/lab/pages [--access-log FILE]
//
// Prints "listening on ADDRESS:PORT" once it accepts connections (port 0 picks a free one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace {

// The size is compared after a read has been appended, so a head can reach 8192 + 4096 = 12288
// bytes before it is answered.
constexpr std::size_t kMaxHead = 8 * 1024;
// Compared in whole seconds after a division by 1000, so a value below 1000 would become a limit
// of zero.
constexpr int kClientTimeoutMs = 10000;

struct Options {
    std::string address = "127.0.3.1";
    // Port 0 lets the kernel choose; Listen then stores the chosen port here.
    std::uint16_t port = 8000;
    std::string root;
    std::string accessLog;
};

const char kUsage[] =
    "usage: veilstrand-lab-pages --listen ADDRESS:PORT --root DIR [--access-log FILE]\n"
    "Serves the files under DIR over HTTP/1.0 on a loopback address (127.0.0.0/8).\n";

// Splits at the last colon and takes only a dotted IPv4 address, no host names. The options are
// written after every check has passed, so a refused text leaves them as they were.
bool ParseListen(const std::string& text, Options& options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    in_addr address{};
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1)
        return false;
    // The lab never leaves loopback.
    if ((ntohl(address.s_addr) >> 24) != 127)
        return false;
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535)
        return false;
    options.address = text.substr(0, colon);
    options.port = static_cast<std::uint16_t>(port);
    return true;
}

bool ParseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // Every option but --help takes a value, so a name in last place is an error.
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (name == "--listen") {
            if (!ParseListen(value, options))
                return false;
        } else if (name == "--root") {
            options.root = value;
        } else if (name == "--access-log") {
            options.accessLog = value;
        } else {
            return false;
        }
    }
    // The root has no default and must be given.
    return !options.root.empty();
}

// "/proxy/socks.htm?cc='DE'" → "proxy/socks.htm"; empty when the path could leave the root.
std::string SafeRelativePath(std::string_view target) {
    // Without a query or fragment the search gives npos, and substr keeps the whole target.
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/')
        return {};
    std::string path(target.substr(1));
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // Whole segments are compared, so "a/../b" is refused while "a..b" is an ordinary name.
        // Percent escapes are not decoded and stay part of the file name.
        if (part == "..")
            return {};
    }
    return path;
}

std::string ContentType(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    if (extension == "htm" || extension == "html")
        return "text/html";
    return "text/plain";
}

// The whole file, when `path` names a regular file that can be read.
bool ReadRegularFile(const std::string& path, std::string& contents) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // The type is read from the open descriptor, so the file that was checked is the one that is
    // read. A directory can be opened read-only too, and is turned away here.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        contents.append(buffer, static_cast<std::size_t>(got));
    // Zero is the end of the file; a negative count is a read error, which may leave part of the
    // file in `contents`.
    return got == 0;
}

// Content-Length gives the size of the body even when the body is left out, so HEAD gets the same
// head as GET: for "not found\n" both say 10.
std::string Reply(int status, const char* reason, const std::string& type, const std::string& body,
                  bool withBody) {
    std::string reply = "HTTP/1.0 " + std::to_string(status) + " " + reason +
                        "\r\nServer: veilstrand-lab-pages\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
    if (withBody)
        reply += body;
    return reply;
}

struct Client {
    platform::UniqueFd fd;
    std::string peer;
    std::string head;
    std::string reply;
    std::size_t sent = 0;
    // Turns the connection from reading to sending: Run then polls for POLLOUT, and Serve skips
    // its reading part.
    bool answered = false;
    // The time of acceptance, never renewed, so reading and sending share the one time limit.
    std::time_t since = 0;
};

// One thread serves all connections from a poll loop. Listen has to succeed before Run is called.
class PageServer {
public:
    explicit PageServer(Options options) : options_(std::move(options)) {}

    bool Listen(std::string& error) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // Lets a restarted server bind the same port while connections of the previous run are
        // still in TIME_WAIT.
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options_.port);
        ::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        if (!listener_ ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.get(), SOMAXCONN) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            error = std::strerror(errno);
            return false;
        }
        // getsockname has put the real port into `address`, which matters when port 0 was asked
        // for.
        options_.port = ntohs(address.sin_port);
        if (!options_.accessLog.empty()) {
            // Appends, so the lines of earlier runs are kept.
            log_ = std::fopen(options_.accessLog.c_str(), "ae");
            if (!log_) {
                error = options_.accessLog + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    std::string Bound() const { return options_.address + ":" + std::to_string(options_.port); }

    void Run() {
        for (;;) {
            // Rebuilt each round with the listener at index 0, so that the client at index i has
            // its events at i + 1.
            std::vector<pollfd> waits{{listener_.get(), POLLIN, 0}};
            for (const Client& client : clients_)
                waits.push_back(
                    {client.fd.get(), static_cast<short>(client.answered ? POLLOUT : POLLIN), 0});
            // The one-second limit wakes the loop without traffic, so that idle clients can still
            // be timed out.
            if (::poll(waits.data(), waits.size(), 1000) < 0 && errno != EINTR)
                return;
            const std::time_t now = std::time(nullptr);
            // Goes backwards because erasing moves only the clients after i, which have been
            // served already; the rest still match their entries in `waits`.
            for (std::size_t i = clients_.size(); i-- > 0;) {
                if (!Serve(clients_[i], waits[i + 1].revents, now))
                    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // Comes after the serving loop, since clients added earlier would have no entry in
            // `waits`.
            if (waits[0].revents & POLLIN)
                AcceptAll(now);
        }
    }

private:
    void AcceptAll(std::time_t now) {
        // One wake-up can stand for several waiting connections. The listener does not block, so
        // accept4 fails once the queue is empty, and that ends the loop.
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            clients_.push_back({platform::UniqueFd(fd), text, {}, {}, 0, false, now});
        }
    }

    // False when the client is done with.
    bool Serve(Client& client, short events, std::time_t now) {
        if (!client.answered) {
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t got = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
                // Zero means that the peer closed before its head was complete, and it is dropped
                // without a reply. EAGAIN only means that there is nothing to read yet.
                if (got <= 0)
                    return got < 0 && errno == EAGAIN;
                client.head.append(buffer, static_cast<std::size_t>(got));
            }
            // Bare line feeds end a head as well. A head over the limit is answered from what has
            // arrived, and sending starts in the same call.
            if (client.head.find("\r\n\r\n") != std::string::npos ||
                client.head.find("\n\n") != std::string::npos || client.head.size() > kMaxHead) {
                Answer(client);
            } else {
                return now - client.since < kClientTimeoutMs / 1000;
            }
        }
        while (client.sent < client.reply.size()) {
            const ssize_t put = ::send(client.fd.get(), client.reply.data() + client.sent,
                                       client.reply.size() - client.sent, MSG_NOSIGNAL);
            // A full socket buffer keeps the client for a later round, which goes on from `sent`,
            // until its time is up.
            if (put < 0)
                return errno == EAGAIN && now - client.since < kClientTimeoutMs / 1000;
            client.sent += static_cast<std::size_t>(put);
        }
        // The whole reply is out. Run then erases the client, which closes the socket and so ends
        // the connection after one request.
        return false;
    }

    void Answer(Client& client) {
        client.answered = true;
        const std::string line = client.head.substr(0, client.head.find_first_of("\r\n"));
        std::istringstream words(line);
        std::string method, target;
        // Missing words stay empty, so a blank request line gets a 405. The HTTP version is not
        // looked at.
        words >> method >> target;
        const bool head = method == "HEAD";
        int status = 200;
        if (method != "GET" && !head) {
            status = 405;
            client.reply = Reply(405, "Method Not Allowed", "text/plain", "GET only\n", true);
        } else {
            const std::string relative = SafeRelativePath(target);
            const std::string path = options_.root + "/" + relative;
            std::string body;
            // An empty path stands for a refused target or for "/" alone; both get a 404 without a
            // file being opened.
            if (!relative.empty() && ReadRegularFile(path, body)) {
                client.reply = Reply(200, "OK", ContentType(path), body, !head);
            } else {
                status = 404;
                client.reply = Reply(404, "Not Found", "text/plain", "not found\n", !head);
            }
        }
        std::FILE* out = log_ ? log_ : stdout;
        // Written before anything is sent: the size is that of the prepared reply, headers
        // included, not of what the client received.
        std::fprintf(out, "%s \"%s\" %d %zu\n", client.peer.c_str(), line.c_str(), status,
                     client.reply.size());
        std::fflush(out);
    }

    Options options_;
    platform::UniqueFd listener_;
    std::vector<Client> clients_;
    std::FILE* log_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    // Sending already suppresses the signal with MSG_NOSIGNAL; this covers log lines written to a
    // stdout pipe whose reader has gone, which would otherwise end the server.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!ParseArguments(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    PageServer server(options);
    std::string error;
    if (!server.Listen(error)) {
        std::fprintf(stderr, "veilstrand-lab-pages: cannot listen on %s:%u: %s\n",
                     options.address.c_str(), options.port, error.c_str());
        return 1;
    }
    // Scripts read the real port from this line.
    std::printf("listening on %s\n", server.Bound().c_str());
    // Stdout to a pipe is fully buffered, so without the flush a waiting script would not see the
    // line while Run is looping.
    std::fflush(stdout);
    server.Run();
    return 0;
}
