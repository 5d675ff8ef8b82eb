#pragma once

// The relay in a process of its own, forked from the test, and the hook's part played by the
// test: sockets bound to loopback, registered on the control socket, connected to the relay's
// listener. A relay in its own process can be killed, limited and measured like the real one.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "socksifier/common/hook_settings.h"

namespace relay_test {

class ForkedRelay {
public:
    // A relay for the SOCKS5 proxy at `proxyAddress`:`proxyPort`. With `extraDescriptors`,
    // its descriptor limit is set to the descriptors it starts with plus that many.
    ForkedRelay(const std::string& proxyAddress, uint16_t proxyPort, int extraDescriptors = 0);
    // Tells the relay the program has ended and waits for it; kills it when it does not end.
    ~ForkedRelay();
    ForkedRelay(const ForkedRelay&) = delete;
    ForkedRelay& operator=(const ForkedRelay&) = delete;

    const vs_settings& settings() const { return settings_; }
    pid_t pid() const { return pid_; }
    // kill -9, and reaped.
    void Kill();
    // User plus system CPU time the relay's process has used, in clock ticks.
    long CpuTicks() const;

private:
    vs_settings settings_{};
    pid_t pid_ = -1;
    platform::UniqueFd programEnds_;  // the relay stops listening when this is closed
};

// The destination: a TCP server on a loopback address of its own that greets each client
// with `greeting` (a server that speaks first), sends back what it sends and closes once the
// client has ended its side. One thread, any number of clients.
class EchoServer {
public:
    explicit EchoServer(std::string greeting = {});
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }

private:
    void Serve();

    std::string greeting_;
    std::string address_;
    uint16_t port_ = 0;
    platform::UniqueFd listener_;
    platform::UniqueFd stop_;
    std::thread thread_;
};

// A TCP socket bound to `address` port `port` (0: the kernel's choice); invalid when the
// bind fails. `boundPort` is the port it got.
platform::UniqueFd BoundSocket(const std::string& address, uint16_t port, uint16_t* boundPort);

// Registers `fd` (bound, not yet connected) for `destination`:`destinationPort` as the hook
// does: its exact local address. The control connection, kept for the verdict when
// `wantsVerdict`; invalid when the relay could not be reached.
platform::UniqueFd Register(const vs_settings& relay, int fd, const std::string& destination,
                            uint16_t destinationPort, bool wantsVerdict);

// Connects `fd` to the relay's IPv4 listener; the connect's errno, or 0.
int ConnectToRelay(const vs_settings& relay, int fd);

// The verdict on a registration that asked for one; -1 when none came within 10 s.
int Verdict(int control);

// Everything until the end of the connection, "<reset>" appended when it ends with a reset,
// "<silent>" when nothing came for `waitMs`.
std::string ReadToEnd(int fd, int waitMs = 10000);

}  // namespace relay_test
