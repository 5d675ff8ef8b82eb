// The client of socksifier_bench, started through vss: one thread, an event loop of the kind
// browsers and Node run, N non-blocking connections to one server at once, each a GET / until
// the server closes. Prints "<seconds> <answered>" on standard output.
//
//   event_loop_probe epoll|poll|select IPV4 PORT COUNT
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// State of one exchange, which moves through connecting, sending and receiving. The fields change
// only in main and Step, and done is final: once set, the connection is neither waited on nor
// stepped again.
struct Connection {
    int fd = -1;
    bool connected = false;
    size_t sent = 0;
    size_t received = 0;
    bool done = false;
};

const std::string kRequest = "GET / HTTP/1.0\r\nHost: bench\r\n\r\n";

// Moves one connection on after its socket became ready; false once it has ended.
bool Step(Connection& connection) {
    // The first readiness after a pending connect only says that the attempt has finished.
    // SO_ERROR tells how: 0 means connected, anything else ends the connection. On success the
    // code falls through and sends in the same call.
    if (!connection.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            return false;
        connection.connected = true;
    }
    // A short send is resumed from the offset. The request is 31 bytes, so if send takes 20, sent
    // becomes 20 and the next call offers the last 11. MSG_NOSIGNAL turns a broken pipe into an
    // error return instead of a SIGPIPE that would kill the process.
    if (connection.sent < kRequest.size()) {
        const ssize_t n = ::send(connection.fd, kRequest.data() + connection.sent,
                                 kRequest.size() - connection.sent, MSG_NOSIGNAL);
        if (n > 0)
            connection.sent += static_cast<size_t>(n);
        return n >= 0 || errno == EAGAIN;
    }
    char buffer[4096];
    // One read per readiness; the bytes are counted and dropped. Data beyond 4096 bytes stays in
    // the socket and makes it ready again in the next round. Zero means the server closed, which
    // is the normal end; EAGAIN keeps the connection alive.
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n == 0)
        connection.done = true;
    if (n > 0)
        connection.received += static_cast<size_t>(n);
    return n > 0 || (n < 0 && errno == EAGAIN);
}

// A pending connect reports its completion as writability, so POLLOUT covers both connecting and
// sending. POLLIN is wanted only once the whole request is out.
short Wanted(const Connection& connection) {
    return connection.connected && connection.sent == kRequest.size() ? POLLIN : POLLOUT;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: event_loop_probe epoll|poll|select IPV4 PORT COUNT\n");
        return 2;
    }
    const std::string loop = argv[1];
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    ::inet_pton(AF_INET, argv[2], &server.sin_addr);
    std::vector<Connection> connections(static_cast<size_t>(std::atoi(argv[4])));

    // The measured time includes creating the sockets and starting the connects.
    const auto start = std::chrono::steady_clock::now();
    for (Connection& connection : connections) {
        connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(connection.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0)
            connection.connected = true;
        else if (errno != EINPROGRESS)
            connection.done = true;  // failed at once
    }
    const int epoll = loop == "epoll" ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
    size_t active = connections.size();
    while (active > 0) {
        std::vector<size_t> ready;
        if (loop == "epoll") {
            // Interest is refreshed for each live connection every round, since it changes from
            // output to input. MOD fails on a socket not yet registered, and ADD then registers
            // it. The poll flags can be passed on because POLLIN and POLLOUT equal EPOLLIN and
            // EPOLLOUT on Linux.
            for (size_t i = 0; i < connections.size(); ++i) {
                epoll_event event{};
                event.events = static_cast<uint32_t>(Wanted(connections[i]));
                event.data.u64 = i;
                if (!connections[i].done &&
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, connections[i].fd, &event) != 0)
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, connections[i].fd, &event);
            }
            // Registration is level-triggered, so with more than 64 ready sockets the rest are
            // reported by later waits.
            epoll_event events[64];
            const int n = ::epoll_wait(epoll, events, 64, 60000);
            for (int i = 0; i < n; ++i)
                ready.push_back(events[i].data.u64);
        } else if (loop == "poll") {
            std::vector<pollfd> entries;
            // Maps a position in entries back to its connection, as finished ones are skipped: if
            // connection 0 is done, entries[0] belongs to connection 1.
            std::vector<size_t> which;
            for (size_t i = 0; i < connections.size(); ++i) {
                if (!connections[i].done) {
                    entries.push_back({connections[i].fd, Wanted(connections[i]), 0});
                    which.push_back(i);
                }
            }
            if (::poll(entries.data(), entries.size(), 60000) <= 0)
                break;
            for (size_t i = 0; i < entries.size(); ++i) {
                // Any flag counts, including POLLERR and POLLHUP, which poll reports unasked, so
                // Step also sees failed connections.
                if (entries[i].revents != 0)
                    ready.push_back(which[i]);
            }
        } else {
            // select overwrites its sets with the result, so they are rebuilt each round, and it
            // needs the highest descriptor plus one.
            fd_set reads, writes;
            FD_ZERO(&reads);
            FD_ZERO(&writes);
            int top = -1;
            for (const Connection& connection : connections) {
                if (connection.done)
                    continue;
                FD_SET(connection.fd, Wanted(connection) == POLLIN ? &reads : &writes);
                top = connection.fd > top ? connection.fd : top;
            }
            timeval timeout{60, 0};
            if (::select(top + 1, &reads, &writes, nullptr, &timeout) <= 0)
                break;
            for (size_t i = 0; i < connections.size(); ++i) {
                if (!connections[i].done &&
                    (FD_ISSET(connections[i].fd, &reads) || FD_ISSET(connections[i].fd, &writes)))
                    ready.push_back(i);
            }
        }
        // An epoll timeout or error ends up here with nothing ready; the other two loops break out
        // on their own.
        if (ready.empty())
            break;
        for (const size_t i : ready) {
            Connection& connection = connections[i];
            if (!connection.done && (!Step(connection) || connection.done)) {
                connection.done = true;
                ::close(connection.fd);
            }
        }
        // Recounted from scratch, which also drops connections that failed at once in connect.
        active = 0;
        for (const Connection& connection : connections)
            active += connection.done ? 0 : 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One received byte is enough to count as answered; the HTTP status is not looked at.
    size_t answered = 0;
    for (const Connection& connection : connections)
        answered += connection.received > 0 ? 1 : 0;
    std::printf("%.2f %zu\n", seconds, answered);
    return 0;
}
