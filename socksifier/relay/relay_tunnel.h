#pragma once

// One proxied connection in the relay: the relay's own TCP connection to the proxy and the
// SOCKS handshake on it, then the bytes between it and the application's socket. Driven by
// the relay's event loop; it never blocks. The application's socket is read only once the
// tunnel is up, so whatever the application writes early waits in the kernel; a tunnel that
// fails resets the application's connection, and the destination hears nothing. From the
// moment it is attached the application's socket ends with a reset (SO_LINGER 0), also when
// the relay's process dies; only an orderly end from the proxy with every byte delivered ends
// it orderly.

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>

#include "socksifier/common/hook_log.h"
#include "socksifier/common/net_endpoint.h"
#include "socksifier/common/relay_protocol.h"

namespace vss {

class Tunnel;

// What an epoll event belongs to: a tunnel's descriptor, or one of the relay's own.
struct Watch {
    enum Role {
        kProxy,
        kApplication,
        kControl,
        kControlListener,
        kTcpListener,
        kProgram,
        kRequest,
        kDnsDatagram,  // a sealed launch's DNS port: UDP,
        kDnsListener,  // TCP,
        kDnsStream,    // and one TCP connection to it
    };
    Role role;
    Tunnel* tunnel = nullptr;
    int fd = -1;
};

struct ProxySettings {
    vs_endpoint proxy;  // with its port
    int version;        // 4 or 5
    const char* server;
    const vs_log_target* log;
};

class Tunnel {
public:
    // Takes `control` (or -1) for the verdict: answered once the tunnel is up or has failed.
    Tunnel(int epoll, const ProxySettings& settings, const vs_relay_request& request, int control,
           int64_t deadlineMs);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    void Start();
    void AttachApplication(int fd);
    void OnEvent(Watch::Role role);
    void OnTime(int64_t nowMs);
    // Replaced by a newer registration of the same socket before its connection came.
    void Abandon();

    bool Attached() const { return application_.fd >= 0 || finished_; }
    bool Finished() const { return finished_; }
    int64_t Deadline() const { return open_ && application_.fd >= 0 ? 0 : deadlineMs_; }
    const vs_relay_request& Request() const { return request_; }

private:
    // One direction of the open tunnel: socket -> pipe -> socket, without copies.
    struct Flow {
        int from = -1;
        int to = -1;
        int pipe[2] = {-1, -1};
        size_t queued = 0;
        bool eof = false;
        bool shut = false;
    };

    void Advance();
    void BeginHandshake();
    int SendRequest();
    int ReceiveReply();
    void Established();
    void Fail(int error, const char* stage);
    void SendVerdict(int error);
    void OpenFlows();
    void Pump();
    int Move(Flow& flow);
    void Finish(bool reset);
    void WatchFd(Watch& watch, int fd, uint32_t events);

    int epoll_;
    ProxySettings settings_;
    vs_relay_request request_;
    int64_t deadlineMs_;
    Watch proxy_{Watch::kProxy, this};
    Watch application_{Watch::kApplication, this};
    Watch control_{Watch::kControl, this};

    bool connecting_ = false;
    bool open_ = false;
    bool failed_ = false;
    bool finished_ = false;
    const char* stage_ = "connect to proxy";
    int code_ = -1;
    // The handshake: one request out, then one reply in, read never past its end.
    uint8_t out_[VS_SOCKS_REQUEST_MAX];
    size_t outLength_ = 0;
    size_t outSent_ = 0;
    uint8_t in_[VS_SOCKS_REPLY_MAX];
    size_t inLength_ = 0;
    vs_reply (*parse_)(const uint8_t*, size_t) = nullptr;
    bool methodStep_ = false;  // SOCKS5: the method reply comes before the connect reply
    Flow up_;                  // application -> proxy
    Flow down_;                // proxy -> application
};

}  // namespace vss
