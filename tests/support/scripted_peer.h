#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace test {

// A random loopback address of the form 127.x.y.z outside 127.0.0.0/24, so that a peer can
// listen on an address of its own and parallel tests never meet.
std::string RandomLoopbackAddress();

// A TCP peer on a loopback address of its own that plays a script against every client, one
// client at a time, and records what the clients sent. For misbehaviour that real servers do
// not produce: wrong bytes, partial replies, silence, an early close.
class ScriptedPeer {
public:
    struct Step {
        enum Kind {
            kRead,
            kReadUntil,
            kSend,
            kSendEchoingToken,
            kDrip,
            kDelay,
            kSilence,
            kReset
        } kind;
        std::string bytes;  // what to send, or the marker to read up to
        size_t count = 0;   // bytes to read, or milliseconds between dripped bytes
    };
    // Reads exactly `count` bytes (the client's close ends the script).
    static Step Read(size_t count) { return {Step::kRead, {}, count}; }
    // Reads until `marker` has arrived.
    static Step ReadUntil(std::string marker) { return {Step::kReadUntil, std::move(marker), 0}; }
    static Step Send(std::string bytes) { return {Step::kSend, std::move(bytes), 0}; }
    // Sends `bytes` with every "{sk}" replaced by the `sk` value of the request this client
    // sent, as the validation service echoes the check's token.
    static Step SendEchoingToken(std::string bytes) {
        return {Step::kSendEchoingToken, std::move(bytes), 0};
    }
    // Sends `bytes` one at a time, `intervalMs` before each, as a proxy that holds its client
    // with a trickle; ends when the client has gone.
    static Step Drip(std::string bytes, int intervalMs) {
        return {Step::kDrip, std::move(bytes), static_cast<size_t>(intervalMs)};
    }
    // Waits `milliseconds` before the next step, as a slow proxy does.
    static Step Delay(int milliseconds) {
        return {Step::kDelay, {}, static_cast<size_t>(milliseconds)};
    }
    // Ends the connection with a reset instead of an orderly close.
    static Step Reset() { return {Step::kReset, {}, 0}; }
    // Says nothing more and keeps the connection open until the client closes it.
    static Step Silence() { return {Step::kSilence, {}, 0}; }
    // After the last step the peer closes the connection.

    explicit ScriptedPeer(std::vector<Step> script);
    // Client i plays scripts[i]; clients after the last script play the last one.
    struct EachClient {
        explicit EachClient(std::vector<std::vector<Step>> all) : scripts(std::move(all)) {}
        std::vector<std::vector<Step>> scripts;
    };
    explicit ScriptedPeer(EachClient each);
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    ~ScriptedPeer();

    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }
    sockaddr_in endpoint() const;

    // Everything the clients sent so far, and how many connected.
    std::string received() const;
    int connections() const { return connections_.load(); }

private:
    void Serve();
    void Play(int client, const std::vector<Step>& script);
    // Waits until `fd` is readable or the peer is stopping; false when stopping.
    bool WaitReadable(int fd) const;
    // Waits `milliseconds` unless the peer is stopping; false when stopping.
    bool Pause(int milliseconds) const;

    std::vector<std::vector<Step>> scripts_;
    std::string address_;
    uint16_t port_ = 0;
    platform::UniqueFd listener_;
    platform::UniqueFd stopRead_;
    platform::UniqueFd stopWrite_;
    mutable std::mutex mutex_;
    std::string received_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A loopback address and port bound by a socket that never listens: connects are refused, and
// nobody else can take the port while it lives.
class RefusingPort {
public:
    RefusingPort();
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }
    // "http://address:port" + `path`.
    std::string Url(const std::string& path = "/") const;

private:
    std::string address_;
    uint16_t port_ = 0;
    platform::UniqueFd fd_;
};

// A SOCKS5 proxy's script up to an open tunnel (no authentication, CONNECT granted) and the
// request that comes through it read up to its empty line, followed by `then`.
std::vector<ScriptedPeer::Step> Socks5TunnelThen(std::vector<ScriptedPeer::Step> then);

// A listing page, served to every client, that lists `pairs` ("address:port"), one per table
// row.
std::unique_ptr<ScriptedPeer> ListingPage(const std::vector<std::string>& pairs);

// "address:port" of a peer, as listing pages name it.
std::string Pair(const ScriptedPeer& peer);

// The reply of a validation service: an HTTP head and the answer line.
std::string ValidationReply(const std::string& line);

}  // namespace test
