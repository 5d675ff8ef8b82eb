/*
 * Runs small TCP servers on random loopback addresses for tests. A ScriptedPeer binds and listens
 * in its constructor, then a single thread accepts clients and plays a script to each, one after
 * another. The test thread reads the received bytes under mutex_ and the connection count through
 * an atomic. A pipe carries the stop signal: each wait in the thread also polls it, so the
 * destructor can end a script that is waiting for input or time. The helpers build ready-made
 * scripts and replies.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace test {

// Octets run from 1 to 254, so the second one is never 0 and 127.0.0.x cannot come up. The
// generator is shared by all callers, hence the lock around its use.
std::string RandomLoopbackAddress() {
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> octet(1, 254);
    return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
           std::to_string(octet(random));
}

RefusingPort::RefusingPort() : address_(RandomLoopbackAddress()) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr);
    // sin_port is still 0 here, which makes the kernel pick a free port at bind; getsockname then
    // writes the chosen one back into local.
    socklen_t length = sizeof local;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("cannot bind on " + address_);
    port_ = ntohs(local.sin_port);
}

std::string RefusingPort::Url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

// Read(3) fits a greeting that offers one method, and Read(10) a CONNECT to an IPv4 address: 4
// bytes of header, 4 of address, 2 of port. The replies contain zero bytes, so their lengths are
// given explicitly; without the 2, the first would be cut to one byte.
std::vector<ScriptedPeer::Step> Socks5TunnelThen(std::vector<ScriptedPeer::Step> then) {
    std::vector<ScriptedPeer::Step> steps = {
        ScriptedPeer::Read(3), ScriptedPeer::Send(std::string("\x05\x00", 2)),
        ScriptedPeer::Read(10),
        ScriptedPeer::Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)),
        ScriptedPeer::ReadUntil("\r\n\r\n")};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

std::unique_ptr<ScriptedPeer> ListingPage(const std::vector<std::string>& pairs) {
    std::string page = "<html><table>\n";
    for (const std::string& pair : pairs)
        page += "<tr><td>" + pair.substr(0, pair.find(':')) + "</td><td>" +
                pair.substr(pair.find(':') + 1) + "</td></tr>\n";
    return std::make_unique<ScriptedPeer>(std::vector<ScriptedPeer::Step>{
        ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\n" + page)});
}

std::string Pair(const ScriptedPeer& peer) {
    return peer.address() + ":" + std::to_string(peer.port());
}

std::string ValidationReply(const std::string& line) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + line + "\r\n";
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script)
    : ScriptedPeer(EachClient({std::move(script)})) {}

ScriptedPeer::ScriptedPeer(EachClient each)
    : scripts_(std::move(each.scripts)), address_(RandomLoopbackAddress()) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr);
    socklen_t length = sizeof local;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("scripted peer cannot listen on " + address_);
    port_ = ntohs(local.sin_port);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    stopRead_.reset(stop[0]);
    stopWrite_.reset(stop[1]);
    // Started last, because Serve() uses the listener, the pipe and the scripts at once.
    thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    const char byte = 0;
    // The byte has to go out before the join, or a thread waiting in poll would never return.
    ssize_t ignored = ::write(stopWrite_.get(), &byte, 1);
    (void)ignored;
    thread_.join();
}

sockaddr_in ScriptedPeer::endpoint() const {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port_);
    ::inet_pton(AF_INET, address_.c_str(), &endpoint.sin_addr);
    return endpoint;
}

std::string ScriptedPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// The stop byte is never read from the pipe, so once written it makes every later wait return
// false as well. Stopping wins even when fd is readable too. A failed poll, for example one
// interrupted by a signal, is tried again.
bool ScriptedPeer::WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
}

bool ScriptedPeer::Pause(int milliseconds) const {
    pollfd stop{stopRead_.get(), POLLIN, 0};
    return ::poll(&stop, 1, milliseconds) == 0;
}

namespace {

// The `sk` value of the request in `sent`: up to a blank, '&' or the line end.
std::string TokenOf(const std::string& sent) {
    // For "GET /?sk=abc&x=1", at is 6 and end is 12, so the 3 characters from 9 on, "abc", are
    // returned. Without a token the result is empty and the placeholders simply vanish from the
    // reply.
    const size_t at = sent.find("sk=");
    if (at == std::string::npos)
        return {};
    const size_t end = sent.find_first_of(" &\r\n", at + 3);
    return sent.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

bool SendAll(int client, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; otherwise SIGPIPE
    // could end the whole test process.
    return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace

void ScriptedPeer::Serve() {
    while (WaitReadable(listener_.get())) {
        platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        const size_t index = static_cast<size_t>(connections_++);
        // With two scripts, clients 0, 1 and 2 play scripts 0, 1 and 1. The list must hold at
        // least one script. The client's descriptor closes at the end of this pass, which is what
        // ends the connection after Play() returns.
        Play(client.get(), scripts_[std::min(index, scripts_.size() - 1)]);
    }
}

void ScriptedPeer::Play(int client, const std::vector<Step>& script) {
    std::string sent;  // by this client
    // Reads one byte; false when the client closed or the peer stops.
    const auto readByte = [&](std::string& into) {
        char byte;
        // Reading single bytes keeps a step from swallowing input that belongs to the next one,
        // for example bytes right behind a marker.
        if (!WaitReadable(client) || ::recv(client, &byte, 1, 0) != 1)
            return false;
        into += byte;
        sent += byte;
        std::lock_guard lock(mutex_);
        received_ += byte;
        return true;
    };
    for (const Step& step : script) {
        std::string got;
        switch (step.kind) {
            case Step::kRead:
                while (got.size() < step.count) {
                    if (!readByte(got))
                        return;
                }
                break;
            case Step::kReadUntil:
                while (!got.ends_with(step.bytes)) {
                    if (!readByte(got))
                        return;
                }
                break;
            case Step::kSend:
                if (!SendAll(client, step.bytes))
                    return;
                break;
            case Step::kSendEchoingToken: {
                std::string bytes = step.bytes;
                const std::string token = TokenOf(sent);
                // The search resumes behind the inserted token, so a token that itself contains
                // "{sk}" is not expanded again and the loop ends.
                for (size_t at = bytes.find("{sk}"); at != std::string::npos;
                     at = bytes.find("{sk}", at + token.size()))
                    bytes.replace(at, 4, token);
                if (!SendAll(client, bytes))
                    return;
                break;
            }
            case Step::kDrip:
                for (const char byte : step.bytes) {
                    // The pause comes before each byte: "abc" with an interval of 50 goes out at
                    // about 50, 100 and 150 ms.
                    if (!Pause(static_cast<int>(step.count)) || !SendAll(client, {byte}))
                        return;
                }
                break;
            case Step::kDelay:
                if (!Pause(static_cast<int>(step.count)))
                    return;
                break;
            case Step::kReset: {
                const linger abort{1, 0};  // close() then sends RST
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                return;
            }
            case Step::kSilence:
                // Reading on, rather than just waiting, notices the client's close and still
                // records whatever it sends.
                while (readByte(got)) {
                }
                return;
        }
    }
}

}  // namespace test
