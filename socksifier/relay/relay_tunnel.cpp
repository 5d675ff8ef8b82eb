#include "socksifier/relay/relay_tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "socksifier/common/monotonic_clock.h"

namespace vss {
namespace {

constexpr size_t kPipeBytes = 1 << 16;
// A failed tunnel waits this long for the application's connection, to reset it.
constexpr int64_t kFailedWaitMs = 5000;

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Closes with a reset rather than an orderly end, so the application sees the failure.
void ResetFd(int& fd) {
    if (fd < 0)
        return;
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    CloseFd(fd);
}

// While the tunnel runs, the application's socket would end with a reset, whatever ends it:
// if the relay dies, the application must see the loss rather than a clean end of its data.
// Only an orderly end from the proxy, everything delivered, turns that off (Linger(fd, false)).
void Linger(int fd, bool reset) {
    const linger option{reset ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace

Tunnel::Tunnel(int epoll, const ProxySettings& settings, const vs_relay_request& request,
               int control, int64_t deadlineMs)
    : epoll_(epoll), settings_(settings), request_(request), deadlineMs_(deadlineMs) {
    if (control >= 0)
        WatchFd(control_, control, EPOLLIN);
}

Tunnel::~Tunnel() {
    CloseFd(control_.fd);
    ResetFd(proxy_.fd);
    ResetFd(application_.fd);
    for (Flow* flow : {&up_, &down_}) {
        CloseFd(flow->pipe[0]);
        CloseFd(flow->pipe[1]);
    }
}

void Tunnel::WatchFd(Watch& watch, int fd, uint32_t events) {
    watch.fd = fd;
    epoll_event event{};
    event.events = events;
    event.data.ptr = &watch;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void Tunnel::Start() {
    sockaddr_storage address{};
    const socklen_t length =
        vs_endpoint_to_sockaddr(&settings_.proxy, settings_.proxy.family, &address);
    const int fd =
        ::socket(settings_.proxy.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return Fail(errno, stage_);
    // Edge-triggered: every event makes the tunnel go as far as it can.
    WatchFd(proxy_, fd, EPOLLIN | EPOLLOUT | EPOLLET);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return BeginHandshake();
    if (errno != EINPROGRESS)
        return Fail(errno, stage_);
    connecting_ = true;
}

void Tunnel::AttachApplication(int fd) {
    if (failed_ || finished_) {
        ResetFd(fd);
        if (failed_)
            Finish(true);
        return;
    }
    Linger(fd, true);
    WatchFd(application_, fd, EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP);
    if (open_)
        OpenFlows();
}

void Tunnel::Abandon() {
    if (!finished_)
        Finish(true);
}

void Tunnel::OnEvent(Watch::Role role) {
    // Events of one batch may come after the tunnel has failed or let a descriptor go.
    if (finished_ || failed_ || (role == Watch::kControl && control_.fd < 0))
        return;
    if (role == Watch::kControl) {
        // The waiting connect gave up (the caller's time-out) before the verdict.
        vs_log(settings_.log, VS_LOG_ERROR, "connect to %s abandoned by the application at %s",
               request_.what, stage_);
        CloseFd(control_.fd);
        failed_ = true;
        ResetFd(proxy_.fd);
        if (application_.fd >= 0)
            Finish(true);
        else
            deadlineMs_ = vs_monotonic_ms() + kFailedWaitMs;
        return;
    }
    if (open_)
        return Pump();
    if (role == Watch::kProxy)
        Advance();
}

void Tunnel::OnTime(int64_t nowMs) {
    const int64_t deadline = Deadline();
    if (finished_ || deadline == 0 || nowMs < deadline)
        return;
    if (failed_)
        return Finish(true);
    if (open_) {
        vs_log(settings_.log, VS_LOG_ERROR, "connect to %s: the application never connected",
               request_.what);
        return Finish(true);
    }
    Fail(ETIMEDOUT, stage_);
}

void Tunnel::Advance() {
    if (connecting_) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(proxy_.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            return Fail(error, stage_);
        // Still connecting: no error, but no peer yet either.
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(proxy_.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            return;
        connecting_ = false;
        return BeginHandshake();
    }
    for (;;) {
        const int error = outSent_ < outLength_ ? SendRequest() : ReceiveReply();
        if (error == EAGAIN || finished_ || failed_ || open_)
            return;
        if (error != 0)
            return Fail(error, stage_);
    }
}

void Tunnel::BeginHandshake() {
    vs_socks_target target = request_.target;
    if (settings_.version == 5) {
        stage_ = "greeting";
        outLength_ = vs_socks5_build_greeting(out_, sizeof out_);
        parse_ = vs_socks5_parse_method;
        methodStep_ = true;
    } else {
        stage_ = "request";
        outLength_ = vs_socks4_build_connect(&target, out_, sizeof out_);
        parse_ = vs_socks4_parse_reply;
        if (outLength_ == 0)  // SOCKS4 has no room for an IPv6 address
            return Fail(ENETUNREACH, stage_);
    }
    outSent_ = 0;
    Advance();
}

// Sends the rest of the request; EAGAIN when the socket is full, 0 when it has all gone.
int Tunnel::SendRequest() {
    while (outSent_ < outLength_) {
        const ssize_t sent =
            ::send(proxy_.fd, out_ + outSent_, outLength_ - outSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
            return errno == EINTR ? 0 : errno == EWOULDBLOCK ? EAGAIN : errno;
        vs_log_bytes(settings_.log, "to proxy", out_ + outSent_, static_cast<size_t>(sent));
        outSent_ += static_cast<size_t>(sent);
    }
    stage_ = methodStep_ ? "method" : "reply";
    inLength_ = 0;
    return 0;
}

// Reads the reply, never past its end; then the next request, or the open tunnel.
int Tunnel::ReceiveReply() {
    const vs_reply reply = parse_(in_, inLength_);
    if (reply.status == VS_REPLY_INCOMPLETE) {
        if (reply.needed > sizeof in_)
            return ECONNREFUSED;
        const ssize_t got = ::recv(proxy_.fd, in_ + inLength_, reply.needed - inLength_, 0);
        if (got == 0)
            return ECONNREFUSED;  // closed before the reply was whole
        if (got < 0)
            return errno == EINTR ? 0 : errno == EWOULDBLOCK ? EAGAIN : errno;
        vs_log_bytes(settings_.log, "from proxy", in_ + inLength_, static_cast<size_t>(got));
        inLength_ += static_cast<size_t>(got);
        return 0;
    }
    code_ = reply.code;
    if (reply.status != VS_REPLY_GRANTED)
        return vs_socks_reply_errno(settings_.version, reply);
    if (!methodStep_) {
        Established();
        return 0;
    }
    methodStep_ = false;
    stage_ = "request";
    code_ = -1;
    vs_socks_target target = request_.target;
    outLength_ = vs_socks5_build_connect(&target, out_, sizeof out_);
    outSent_ = 0;
    parse_ = vs_socks5_parse_connect;
    return outLength_ == 0 ? EINVAL : 0;
}

void Tunnel::Established() {
    open_ = true;
    stage_ = "done";
    vs_log(settings_.log, VS_LOG_INFO, "connected to %s through SOCKS%d %s:%u", request_.what,
           settings_.version, settings_.server, unsigned{settings_.proxy.port});
    SendVerdict(0);
    if (application_.fd >= 0)
        OpenFlows();
}

void Tunnel::Fail(int error, const char* stage) {
    vs_log(settings_.log, VS_LOG_ERROR, "connect to %s through %s:%u failed at %s (code %d): %s",
           request_.what, settings_.server, unsigned{settings_.proxy.port}, stage, code_,
           std::strerror(error));
    SendVerdict(error);
    failed_ = true;
    ResetFd(proxy_.fd);
    if (application_.fd >= 0)
        return Finish(true);
    deadlineMs_ = vs_monotonic_ms() + kFailedWaitMs;
}

void Tunnel::SendVerdict(int error) {
    if (control_.fd < 0)
        return;
    vs_relay_reply reply{};
    reply.error = error;
    ::send(control_.fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    CloseFd(control_.fd);
}

void Tunnel::OpenFlows() {
    up_.from = down_.to = application_.fd;
    up_.to = down_.from = proxy_.fd;
    for (Flow* flow : {&up_, &down_}) {
        if (::pipe2(flow->pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            vs_log(settings_.log, VS_LOG_ERROR, "connection to %s dropped: %s", request_.what,
                   std::strerror(errno));
            return Finish(true);
        }
    }
    Pump();
}

void Tunnel::Pump() {
    if (up_.pipe[0] < 0 || finished_)
        return;
    for (Flow* flow : {&up_, &down_}) {
        if (Move(*flow) != 0)
            return Finish(true);  // a reset on one side is passed on to the other
    }
    if (up_.shut && down_.shut)
        Finish(false);
}

// Moves what can move now, until nothing does. 0, or the error that ends the tunnel.
int Tunnel::Move(Flow& flow) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (bool moved = true; moved;) {
        moved = false;
        if (!flow.eof && flow.queued < kPipeBytes) {
            const ssize_t n = ::splice(flow.from, nullptr, flow.pipe[1], nullptr,
                                       kPipeBytes - flow.queued, kFlags);
            if (n > 0)
                flow.queued += static_cast<size_t>(n);
            else if (n == 0)
                flow.eof = true;
            else if (errno != EAGAIN && errno != EINTR)
                return errno;
            moved = n >= 0;
        }
        if (flow.queued > 0) {
            const ssize_t n =
                ::splice(flow.pipe[0], nullptr, flow.to, nullptr, flow.queued, kFlags);
            if (n > 0) {
                flow.queued -= static_cast<size_t>(n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return errno;
            }
        }
        if (flow.eof && flow.queued == 0 && !flow.shut) {
            if (&flow == &down_)  // the proxy ended cleanly and all of it went on
                Linger(flow.to, false);
            ::shutdown(flow.to, SHUT_WR);
            flow.shut = true;
        }
    }
    return 0;
}

void Tunnel::Finish(bool reset) {
    finished_ = true;
    CloseFd(control_.fd);
    if (reset) {
        ResetFd(proxy_.fd);
        ResetFd(application_.fd);
    } else {
        CloseFd(proxy_.fd);
        CloseFd(application_.fd);
    }
}

}  // namespace vss
