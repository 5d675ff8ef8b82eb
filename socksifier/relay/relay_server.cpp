#include "socksifier/relay/relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "socksifier/common/monotonic_clock.h"
#include "socksifier/common/relay_protocol.h"
#include "socksifier/relay/relay_process.h"
#include "socksifier/relay/relay_tunnel.h"
#include "socksifier/relay/socket_owner.h"

namespace vss {
namespace {

// An application connection that came before its registration waits this long for it.
constexpr int64_t kParkedWaitMs = 5000;
constexpr size_t kMaxParked = 1024;
// So that no one address fills the parked slots; the application's own sockets all come from
// one address, but seldom before their registration.
constexpr size_t kMaxParkedPerSource = kMaxParked / 4;
// Refused connections are logged at most once a second.
constexpr int64_t kRefusalLogMs = 1000;

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int Listen(int family, uint16_t& port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        length = sizeof *in6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

// A registered socket by its exact local address and port (an IPv4-mapped address as the
// IPv4 one, as the IPv4 listener sees the connection come from it).
struct SocketKey {
    int family = 0;
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    auto operator<=>(const SocketKey&) const = default;
    // The address alone: where the connection comes from.
    SocketKey Source() const { return {family, address, 0}; }
};

SocketKey KeyOf(const vs_endpoint& endpoint) {
    SocketKey key;
    key.family = endpoint.family;
    std::memcpy(key.address.data(), endpoint.address, sizeof endpoint.address);
    key.port = endpoint.port;
    return key;
}

// The registered socket's key; none for an address that cannot be a hooked socket's.
std::optional<SocketKey> KeyOf(const vs_relay_request& request) {
    vs_endpoint local{};
    if (request.local_length > sizeof request.local ||
        !vs_endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&request.local),
                                   request.local_length, &local) ||
        local.port == 0)
        return std::nullopt;
    return KeyOf(local);
}

vs_endpoint ListenerEndpoint(int family, uint16_t port) {
    vs_endpoint endpoint{};
    endpoint.family = family;
    if (family == AF_INET)
        endpoint.address[0] = 127, endpoint.address[3] = 1;
    else
        endpoint.address[15] = 1;
    endpoint.port = port;
    return endpoint;
}

class Relay {
public:
    Relay(RelayListeners& listeners, int program, const vs_settings& settings,
          const vs_log_target& log)
        : listeners_(listeners), program_(program), settings_(settings), log_(log) {
        vs_endpoint proxy{};
        vs_endpoint_parse(settings.server, &proxy);
        proxy.port = settings.port;
        proxySettings_ = {proxy, settings.version, settings_.server, &log_};
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        acceptor_ = std::make_unique<Acceptor>(epoll_, &log_);
        server4_ = ListenerEndpoint(AF_INET, listeners_.port4);
        server6_ = ListenerEndpoint(AF_INET6, listeners_.port6);
        if (!owner_.Usable())
            vs_log(&log_, VS_LOG_ERROR,
                   "relay cannot learn who connects to it (%s): it carries no connection",
                   std::strerror(owner_.OpenError()));
        Add(controlWatch_, listeners_.control);
        Add(tcp4Watch_, listeners_.tcp4);
        Add(tcp6Watch_, listeners_.tcp6);
        Add(programWatch_, program_);
    }

    ~Relay() {
        tunnels_.clear();
        requests_.clear();
        for (auto& [key, parked] : parked_)
            ResetAndClose(parked.fd);
        StopListening();
        CloseFd(epoll_);
    }

    void Run() {
        while (!(ending_ && tunnels_.empty() && parked_.empty())) {
            epoll_event events[64];
            const int count = ::epoll_wait(epoll_, events, 64, WaitMs());
            if (count < 0 && errno != EINTR)
                break;
            for (int i = 0; i < count; ++i)
                Dispatch(*static_cast<Watch*>(events[i].data.ptr));
            Expire(vs_monotonic_ms());
        }
    }

private:
    struct Parked {
        int fd;
        int64_t deadlineMs;
    };
    // A control connection whose request has not come yet.
    struct Request {
        Watch watch{Watch::kRequest};
    };

    void Add(Watch& watch, int fd) { WatchInput(epoll_, watch, fd); }

    void Dispatch(Watch& watch) {
        switch (watch.role) {
            case Watch::kControlListener:
                return AcceptRequests();
            case Watch::kTcpListener:
                return AcceptApplications(watch);
            case Watch::kProgram:
                return StopListening();
            case Watch::kRequest:
                return ReadRequest(watch);
            default:
                if (watch.tunnel)
                    watch.tunnel->OnEvent(watch.role);
        }
    }

    // The application's first process has ended: no new tunnels; the open ones run out.
    void StopListening() {
        ending_ = true;
        if (acceptor_)
            acceptor_->Resume(0, true);
        CloseFd(listeners_.control);
        CloseFd(listeners_.tcp4);
        CloseFd(listeners_.tcp6);
        CloseFd(program_);
    }

    void AcceptRequests() {
        while (!ending_) {
            const int fd = acceptor_->Accept(controlWatch_);
            if (fd < 0)
                return;
            if (!vs_relay_peer_is_same_user(fd)) {
                ::close(fd);
                continue;
            }
            auto request = std::make_unique<Request>();
            Add(request->watch, fd);
            requests_.push_back(std::move(request));
        }
    }

    void ReadRequest(Watch& watch) {
        vs_relay_request request{};
        const ssize_t got = ::recv(watch.fd, &request, sizeof request, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        int fd = watch.fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        requests_.remove_if([&](const auto& entry) { return &entry->watch == &watch; });
        if (got != static_cast<ssize_t>(sizeof request) || !Valid(request)) {
            ::close(fd);
            return;
        }
        if (request.op == VS_RELAY_PEER) {
            AnswerPeer(fd, request);
            ::close(fd);
            return;
        }
        if (!request.wants_verdict)
            CloseFd(fd);
        Register(request, fd);
    }

    static bool Valid(vs_relay_request& request) {
        request.what[sizeof request.what - 1] = '\0';
        request.target.name[sizeof request.target.name - 1] = '\0';
        return (request.op == VS_RELAY_REGISTER || request.op == VS_RELAY_PEER) &&
               KeyOf(request).has_value() && request.peer_length <= sizeof request.peer &&
               (request.target.kind == VS_TARGET_IPV4 || request.target.kind == VS_TARGET_IPV6 ||
                request.target.kind == VS_TARGET_NAME);
    }

    void AnswerPeer(int fd, const vs_relay_request& request) {
        vs_relay_reply reply{};
        reply.error = ENOTCONN;
        const auto found = byKey_.find(*KeyOf(request));
        if (found != byKey_.end() && !found->second->Finished()) {
            const vs_relay_request& registered = found->second->Request();
            reply.error = 0;
            reply.peer = registered.peer;
            reply.peer_length = registered.peer_length;
        }
        ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void Register(const vs_relay_request& request, int control) {
        const SocketKey key = *KeyOf(request);
        if (const auto old = byKey_.find(key); old != byKey_.end()) {
            if (!old->second->Attached())
                old->second->Abandon();
            byKey_.erase(old);
        }
        auto tunnel = std::make_unique<Tunnel>(epoll_, proxySettings_, request, control,
                                               vs_monotonic_ms() + VS_CONNECT_DEADLINE_MS);
        Tunnel* started = tunnel.get();
        tunnels_.push_back(std::move(tunnel));
        byKey_[key] = started;
        started->Start();
        if (const auto parked = parked_.find(key); parked != parked_.end()) {
            const int fd = parked->second.fd;
            Unpark(parked);
            started->AttachApplication(fd);
        }
    }

    std::map<SocketKey, Parked>::iterator Unpark(std::map<SocketKey, Parked>::iterator parked) {
        const auto source = parkedPerSource_.find(parked->first.Source());
        if (source != parkedPerSource_.end() && --source->second == 0)
            parkedPerSource_.erase(source);
        return parked_.erase(parked);
    }

    // Every connection waiting is taken at once: only one of our user's sockets, from the
    // exact address and port it registered, is carried; any other is reset unread.
    void AcceptApplications(Watch& listener) {
        const vs_endpoint& server = &listener == &tcp6Watch_ ? server6_ : server4_;
        while (!ending_) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = acceptor_->Accept(listener, &peer, &length);
            if (fd < 0)
                return;
            vs_endpoint from{};
            if (!vs_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&peer), length, &from)) {
                ResetAndClose(fd);
                continue;
            }
            const std::optional<uid_t> owner = owner_.Of(from, server);
            if (!owner || *owner != self_) {
                Refuse(fd, from, owner);
                continue;
            }
            const SocketKey key = KeyOf(from);
            const auto found = byKey_.find(key);
            if (found != byKey_.end() && !found->second->Attached()) {
                found->second->AttachApplication(fd);
                continue;
            }
            size_t& fromSource = parkedPerSource_[key.Source()];
            if (found == byKey_.end() && parked_.size() < kMaxParked &&
                fromSource < kMaxParkedPerSource && !parked_.count(key)) {
                // Reset too if the relay dies before its registration comes.
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                parked_[key] = {fd, vs_monotonic_ms() + kParkedWaitMs};
                ++fromSource;
                continue;
            }
            if (fromSource == 0)
                parkedPerSource_.erase(key.Source());
            ResetAndClose(fd);
        }
    }

    void Refuse(int fd, const vs_endpoint& from, std::optional<uid_t> owner) {
        ResetAndClose(fd);
        uint64_t heldBack = 0;
        if (!refusals_.Take(vs_monotonic_ms(), heldBack))
            return;
        char text[64];
        vs_endpoint_format(&from, true, text, sizeof text);
        vs_log(
            &log_, VS_LOG_ERROR, "relay refused a connection from %s: %s%s (%llu more not logged)",
            text, owner ? "owned by user " : "its owner unknown",
            owner ? std::to_string(*owner).c_str() : "", static_cast<unsigned long long>(heldBack));
    }

    int WaitMs() const {
        int64_t next = EarliestDeadline(tunnels_, acceptor_->Deadline());
        for (const auto& [key, parked] : parked_)
            next = next == 0 ? parked.deadlineMs : std::min(next, parked.deadlineMs);
        return WaitMsUntil(next);
    }

    void Expire(int64_t nowMs) {
        acceptor_->Resume(nowMs);
        for (auto& tunnel : tunnels_)
            tunnel->OnTime(nowMs);
        for (auto it = parked_.begin(); it != parked_.end();) {
            if (nowMs < it->second.deadlineMs) {
                ++it;
                continue;
            }
            ResetAndClose(it->second.fd);
            it = Unpark(it);
        }
        // Only here, after the batch: events of this batch may still name a tunnel.
        for (auto it = tunnels_.begin(); it != tunnels_.end();) {
            if (!(*it)->Finished()) {
                ++it;
                continue;
            }
            const auto mapped = byKey_.find(*KeyOf((*it)->Request()));
            if (mapped != byKey_.end() && mapped->second == it->get())
                byKey_.erase(mapped);
            it = tunnels_.erase(it);
        }
    }

    RelayListeners& listeners_;
    int program_;
    vs_settings settings_;
    vs_log_target log_;
    ProxySettings proxySettings_{};
    int epoll_ = -1;
    bool ending_ = false;
    Watch controlWatch_{Watch::kControlListener};
    Watch tcp4Watch_{Watch::kTcpListener};
    Watch tcp6Watch_{Watch::kTcpListener};
    Watch programWatch_{Watch::kProgram};
    std::list<std::unique_ptr<Tunnel>> tunnels_;
    std::list<std::unique_ptr<Request>> requests_;
    std::map<SocketKey, Tunnel*> byKey_;
    std::map<SocketKey, Parked> parked_;
    std::map<SocketKey, size_t> parkedPerSource_;
    std::unique_ptr<Acceptor> acceptor_;
    SocketOwner owner_;
    const uid_t self_ = ::geteuid();
    vs_endpoint server4_{};
    vs_endpoint server6_{};
    LogBudget refusals_{kRefusalLogMs};
};

std::string RandomName() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string name = "veilstrand-relay-";
    for (const unsigned char byte : bytes) {
        name += kHex[byte >> 4];
        name += kHex[byte & 15];
    }
    return name;
}

}  // namespace

bool OpenRelayListeners(RelayListeners& listeners, std::string& error) {
    listeners = {};
    listeners.name = RandomName();
    sockaddr_un address{};
    const socklen_t length = vs_relay_address(listeners.name.c_str(), &address);
    listeners.control = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listeners.name.empty() || length == 0 || listeners.control < 0 ||
        ::bind(listeners.control, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listeners.control, SOMAXCONN) != 0) {
        error = std::string("control socket: ") + std::strerror(errno);
        CloseRelayListeners(listeners);
        return false;
    }
    listeners.tcp4 = Listen(AF_INET, listeners.port4);
    if (listeners.tcp4 < 0) {
        error = std::string("listener on 127.0.0.1: ") + std::strerror(errno);
        CloseRelayListeners(listeners);
        return false;
    }
    listeners.tcp6 = Listen(AF_INET6, listeners.port6);  // none on a machine without IPv6
    // A relay that cannot learn who connects would refuse every connection; without one, the
    // application's connects are made inside the call.
    if (const SocketOwner owner; !owner.Usable()) {
        error = std::string("socket diagnostics (netlink): ") + std::strerror(owner.OpenError());
        CloseRelayListeners(listeners);
        return false;
    }
    return true;
}

void CloseRelayListeners(RelayListeners& listeners) {
    CloseFd(listeners.control);
    CloseFd(listeners.tcp4);
    CloseFd(listeners.tcp6);
}

void AdvertiseRelay(const RelayListeners& listeners, vs_settings& settings) {
    std::snprintf(settings.relay, sizeof settings.relay, "%s", listeners.name.c_str());
    settings.relay_port4 = listeners.port4;
    settings.relay_port6 = listeners.tcp6 >= 0 ? listeners.port6 : 0;
}

void RunRelay(RelayListeners& listeners, int program, const vs_settings& settings,
              const vs_log_target& log) {
    vs_log_target relayLog = log;
    relayLog.who = "relay";
    Relay(listeners, program, settings, relayLog).Run();
}

bool StartRelay(RelayListeners& listeners, const vs_settings& settings, const vs_log_target& log,
                std::string& error) {
    const bool started = ForkRelayProcess(
        {listeners.control, listeners.tcp4, listeners.tcp6},
        settings.log_enabled && settings.log_file[0] == '\0',
        [&](int program) { RunRelay(listeners, program, settings, log); }, error);
    CloseRelayListeners(listeners);
    return started;
}

}  // namespace vss
