// The socket calls of the hook library: connect, and the sends that carry an address.
//
// A TCP connect that is not direct is handed to the relay (relay_client.h): the application's
// socket is connected to it over loopback, so every readiness rule is the kernel's, and no
// thread waits for the proxy unless its socket is blocking. Without a relay, the connect is
// done inside the call: TCP to the proxy and the whole handshake, under one deadline, on the
// application's own socket, returning 0 for blocking and non-blocking sockets alike
// (EINPROGRESS would let the application write while the handshake still runs on it).

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "socksifier/common/deadline_wait.h"
#include "socksifier/hook/hook_state.h"
#include "socksifier/common/monotonic_clock.h"
#include "socksifier/hook/relay_client.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

struct socket_kind {
    int domain;  // AF_INET, AF_INET6, ...
    bool tcp;    // a stream of TCP (or multipath TCP)
};

static bool ReadSocketKind(int fd, struct socket_kind* kind) {
    int type = 0;
    int protocol = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    length = sizeof kind->domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &kind->domain, &length) != 0)
        return false;
    length = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0)
        protocol = IPPROTO_TCP;  // older kernels: a stream socket of an IP family is TCP
    kind->tcp = type == SOCK_STREAM &&
                (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP || protocol == 0);
    return true;
}

static void Describe(const struct vs_endpoint* endpoint, char* out, size_t capacity) {
    vs_endpoint_format(endpoint, true, out, capacity);
}

static void LogTraffic(void* context, int sent, const uint8_t* bytes, size_t length) {
    vs_log_bytes(context, sent ? "to proxy" : "from proxy", bytes, length);
}

// Waits for the connect to the proxy to finish. 0 or the errno value.
static int FinishConnect(int fd, int64_t deadline_ms) {
    const int waited = vs_wait_until(fd, POLLOUT, deadline_ms);
    if (waited != 0)
        return waited;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

// Puts a fresh socket of `family` in place of `fd`, for a proxy that the application's socket
// cannot reach (an IPv6 proxy from an AF_INET socket, an IPv4 one from an IPV6_V6ONLY socket).
// Keeps the descriptor number, its flags and the usual options; a local address the
// application bound is lost.
static int ReplaceSocket(int fd, int family) {
    const int descriptor_flags = fcntl(fd, F_GETFD);
    const int status_flags = fcntl(fd, F_GETFL);
    if (descriptor_flags < 0 || status_flags < 0)
        return errno;
    const int fresh = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fresh < 0)
        return errno;
    static const int kOptions[][2] = {{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_NODELAY}};
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
        int value = 0;
        socklen_t length = sizeof value;
        if (getsockopt(fd, kOptions[i][0], kOptions[i][1], &value, &length) == 0)
            setsockopt(fresh, kOptions[i][0], kOptions[i][1], &value, length);
    }
    int error = 0;
    if (fcntl(fresh, F_SETFL, status_flags) != 0 ||
        dup3(fresh, fd, (descriptor_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0)
        error = errno;
    close(fresh);
    return error;
}

// The proxy's address as `fd` can use it; 0 when the socket has to be replaced first.
static socklen_t ProxyAddressFor(const struct vs_hook_state* hook, int fd, int domain,
                                 struct sockaddr_storage* out) {
    const struct vs_endpoint* proxy = &hook->policy.proxy;
    if (domain == AF_INET6 && proxy->family == AF_INET) {
        int v6only = 0;
        socklen_t length = sizeof v6only;
        if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length) != 0 || v6only)
            return 0;
    }
    return vs_endpoint_to_sockaddr(proxy, domain, out);
}

// The caller's send time-out in milliseconds (0: none), which bounds a blocking connect.
static int64_t CallerTimeoutMs(int fd) {
    struct timeval timeout;
    socklen_t length = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) != 0)
        return 0;
    return (int64_t)timeout.tv_sec * 1000 + timeout.tv_usec / 1000;
}

static int ConnectThroughProxy(const struct vs_hook_state* hook, int fd, int domain,
                               const struct vs_socks_target* target, const struct vs_endpoint* to,
                               const char* what, bool sending) {
    const int saved_errno = errno;
    if (!hook->configured || !hook->policy.has_proxy || !hook->handshake) {
        vs_log(&hook->log, VS_LOG_ERROR, "connect to %s refused: no usable proxy", what);
        errno = ENETUNREACH;
        return -1;
    }
    if (hook->settings.version == 4 && target->kind == VS_TARGET_IPV6) {
        vs_log(&hook->log, VS_LOG_ERROR, "connect to %s refused: SOCKS4 carries no IPv6", what);
        errno = ENETUNREACH;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    // A blocking connect ends, as the kernel's does, when the caller's send time-out passes.
    int64_t limit_ms = VS_CONNECT_DEADLINE_MS;
    const int64_t caller_ms = (flags & O_NONBLOCK) == 0 ? CallerTimeoutMs(fd) : 0;
    if (caller_ms > 0 && caller_ms < limit_ms)
        limit_ms = caller_ms;
    int relayed = 0;
    if (vs_relay_connect(hook, fd, domain, target, to, what, limit_ms, sending, &relayed))
        return relayed;
    struct sockaddr_storage proxy;
    socklen_t proxy_length = ProxyAddressFor(hook, fd, domain, &proxy);
    int error = 0;
    if (proxy_length == 0) {
        error = ReplaceSocket(fd, hook->policy.proxy.family);
        proxy_length =
            vs_endpoint_to_sockaddr(&hook->policy.proxy, hook->policy.proxy.family, &proxy);
    }
    // Non-blocking for the exchange, so that the deadline holds; one bit, set and cleared.
    const bool was_blocking = (flags & O_NONBLOCK) == 0;
    if (error == 0 && was_blocking && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        error = errno;

    const int64_t deadline_ms = vs_monotonic_ms() + limit_ms;
    bool started = false;
    const char* stage = "connect to proxy";
    if (error == 0) {
        if (hook->real.connect(fd, (const struct sockaddr*)&proxy, proxy_length) == 0) {
            started = true;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            started = true;
            error = FinishConnect(fd, deadline_ms);
        } else {
            // EISCONN, EALREADY, EBADF...: the application's own mistake, reported as is.
            error = errno;
        }
    }
    struct vs_handshake_result result = {stage, -1};
    if (error == 0) {
        error = hook->handshake(fd, hook->settings.version, target, deadline_ms, LogTraffic,
                                (void*)&hook->log, &result);
        stage = result.stage;
    }
    if (was_blocking) {
        const int now = fcntl(fd, F_GETFL);
        if (now >= 0)
            fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    if (error != 0) {
        // Fail closed: the half-made tunnel is of no use to anyone, and must carry nothing.
        if (started)
            shutdown(fd, SHUT_RDWR);
        vs_log(&hook->log, VS_LOG_ERROR, "connect to %s through %s:%u failed at %s (code %d): %s",
               what, hook->settings.server, (unsigned)hook->settings.port, stage, result.code,
               strerror(error));
        errno = error;
        return -1;
    }
    vs_log(&hook->log, VS_LOG_INFO, "connected to %s through SOCKS%d %s:%u", what,
           hook->settings.version, hook->settings.server, (unsigned)hook->settings.port);
    errno = saved_errno;
    return 0;
}

// Routes and makes a TCP connection. `address` as the application gave it.
// `sending`: a send that connects, which needs at least the loopback leg up.
static int ConnectStream(const struct vs_hook_state* hook, int fd, const struct sockaddr* address,
                         socklen_t length, const struct vs_endpoint* to, int domain, bool sending) {
    char what[300];
    Describe(to, what, sizeof what);
    struct vs_socks_target target;
    memset(&target, 0, sizeof target);
    target.port = to->port;
    switch (vs_route_stream(&hook->policy, to)) {
        case VS_ROUTE_DIRECT:
            vs_log(&hook->log, VS_LOG_DETAIL, "connect to %s direct", what);
            return hook->real.connect(fd, address, length);
        case VS_ROUTE_REFUSE:
            vs_log(&hook->log, VS_LOG_ERROR, "connect to %s refused: DNS goes to the proxy", what);
            errno = ECONNREFUSED;
            return -1;
        case VS_ROUTE_FAKE_NAME: {
            uint32_t index = 0;
            vs_fake_index(to, &index);
            if (!hook->names ||
                !vs_names_get(hook->names, index, target.name, sizeof target.name)) {
                vs_log(&hook->log, VS_LOG_ERROR, "connect to %s refused: no name for it", what);
                errno = EHOSTUNREACH;
                return -1;
            }
            target.kind = VS_TARGET_NAME;
            char named[sizeof target.name + 16];
            snprintf(named, sizeof named, "%s:%u", target.name, (unsigned)to->port);
            return ConnectThroughProxy(hook, fd, domain, &target, to, named, sending);
        }
        case VS_ROUTE_PROXY:
        default:
            target.kind = to->family == AF_INET ? VS_TARGET_IPV4 : VS_TARGET_IPV6;
            memcpy(target.address, to->address, sizeof target.address);
            return ConnectThroughProxy(hook, fd, domain, &target, to, what, sending);
    }
}

// What a call with a destination does, decided once for connect and the sends.
enum action { PASS, REFUSE_DATAGRAM, TCP_ROUTED, REFUSE_UNREADABLE };

// An IP socket's destination is judged by its address alone, whatever the socket's family
// (the kernel sends to an IPv4 address from a dual-stack IPv6 socket). What the hook cannot
// read on an IP socket is refused, never passed on: the kernel may still make sense of it
// (an AF_UNSPEC datagram goes to its IPv4 address). `connecting` lets AF_UNSPEC through, which
// connect takes as "dissolve the association" and which sends nothing.
static enum action Classify(const struct vs_hook_state* hook, int fd,
                            const struct sockaddr* address, socklen_t length, bool connecting,
                            struct vs_endpoint* to, struct socket_kind* kind) {
    const int saved_errno = errno;
    enum action action = PASS;
    // No destination, not a socket, or not an IP socket: the real call does what it always does.
    if (address && length > 0 && ReadSocketKind(fd, kind) &&
        (kind->domain == AF_INET || kind->domain == AF_INET6)) {
        if (vs_endpoint_from_sockaddr(address, length, to)) {
            if (kind->tcp)
                action = TCP_ROUTED;
            else if (vs_route_datagram(&hook->policy, to) != VS_ROUTE_DIRECT)
                action = REFUSE_DATAGRAM;
        } else if (!(connecting && length >= (socklen_t)sizeof(sa_family_t) &&
                     address->sa_family == AF_UNSPEC)) {
            action = REFUSE_UNREADABLE;
        }
    }
    errno = saved_errno;
    return action;
}

static int RefuseDatagram(const struct vs_hook_state* hook, const struct vs_endpoint* to) {
    char what[80];
    Describe(to, what, sizeof what);
    vs_log(&hook->log, VS_LOG_ERROR, "datagram to %s refused: only TCP goes through the proxy",
           what);
    errno = EPERM;
    return -1;
}

static int RefuseUnreadable(const struct vs_hook_state* hook, const struct sockaddr* address,
                            socklen_t length) {
    vs_log(&hook->log, VS_LOG_ERROR,
           "call with an address of family %d and %u bytes refused: the hook cannot read it",
           length >= (socklen_t)sizeof(sa_family_t) ? (int)address->sa_family : -1,
           (unsigned)length);
    errno = EAFNOSUPPORT;
    return -1;
}

static bool IsConnected(const struct vs_hook_state* hook, int fd) {
    const int saved_errno = errno;
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    const bool connected =
        hook->real.getpeername && hook->real.getpeername(fd, (struct sockaddr*)&peer, &length) == 0;
    errno = saved_errno;
    return connected;
}

// glibc declares the address of connect and sendto as a transparent union under _GNU_SOURCE;
// the definitions must match it.
VS_EXPORT int connect(int fd, __CONST_SOCKADDR_ARG argument, socklen_t length) {
    const struct sockaddr* address = argument.__sockaddr__;
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.connect) {
        errno = ENOSYS;
        return -1;
    }
    struct vs_endpoint to;
    struct socket_kind kind;
    switch (Classify(hook, fd, address, length, true, &to, &kind)) {
        case TCP_ROUTED:
            return ConnectStream(hook, fd, address, length, &to, kind.domain, false);
        case REFUSE_DATAGRAM:
            return RefuseDatagram(hook, &to);
        case REFUSE_UNREADABLE:
            return RefuseUnreadable(hook, address, length);
        case PASS:
        default:
            return hook->real.connect(fd, address, length);
    }
}

// A send with a destination on an unconnected TCP socket connects it (TCP Fast Open). When
// that connection is not direct it is made through the proxy first, and the data follows as an
// ordinary send. Returns 1 when the caller should send without the destination, 0 when it
// should pass the call on unchanged, -1 on failure (errno set).
static int PrepareStreamSend(const struct vs_hook_state* hook, int fd,
                             const struct sockaddr* address, socklen_t length,
                             const struct vs_endpoint* to, int domain) {
    if (IsConnected(hook, fd) || vs_route_stream(&hook->policy, to) == VS_ROUTE_DIRECT)
        return 0;
    return ConnectStream(hook, fd, address, length, to, domain, true) == 0 ? 1 : -1;
}

VS_EXPORT ssize_t sendto(int fd, const void* buffer, size_t size, int flags,
                         __CONST_SOCKADDR_ARG argument, socklen_t length) {
    const struct sockaddr* address = argument.__sockaddr__;
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.sendto) {
        errno = ENOSYS;
        return -1;
    }
    struct vs_endpoint to;
    struct socket_kind kind;
    if (address) {
        switch (Classify(hook, fd, address, length, false, &to, &kind)) {
            case REFUSE_DATAGRAM:
                return RefuseDatagram(hook, &to);
            case REFUSE_UNREADABLE:
                return RefuseUnreadable(hook, address, length);
            case TCP_ROUTED: {
                const int prepared = PrepareStreamSend(hook, fd, address, length, &to, kind.domain);
                if (prepared < 0)
                    return -1;
                if (prepared > 0)
                    return hook->real.sendto(fd, buffer, size, flags & ~MSG_FASTOPEN, NULL, 0);
                break;
            }
            case PASS:
            default:
                break;
        }
    }
    return hook->real.sendto(fd, buffer, size, flags, address, length);
}

VS_EXPORT ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.sendmsg) {
        errno = ENOSYS;
        return -1;
    }
    struct vs_endpoint to;
    struct socket_kind kind;
    if (message && message->msg_name) {
        switch (Classify(hook, fd, message->msg_name, message->msg_namelen, false, &to, &kind)) {
            case REFUSE_DATAGRAM:
                return RefuseDatagram(hook, &to);
            case REFUSE_UNREADABLE:
                return RefuseUnreadable(hook, message->msg_name, message->msg_namelen);
            case TCP_ROUTED: {
                const int prepared = PrepareStreamSend(hook, fd, message->msg_name,
                                                       message->msg_namelen, &to, kind.domain);
                if (prepared < 0)
                    return -1;
                if (prepared > 0) {
                    struct msghdr unnamed = *message;
                    unnamed.msg_name = NULL;
                    unnamed.msg_namelen = 0;
                    return hook->real.sendmsg(fd, &unnamed, flags & ~MSG_FASTOPEN);
                }
                break;
            }
            case PASS:
            default:
                break;
        }
    }
    return hook->real.sendmsg(fd, message, flags);
}

VS_EXPORT int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.sendmmsg) {
        errno = ENOSYS;
        return -1;
    }
    // All or nothing: one refused destination refuses the whole batch before any is sent.
    for (unsigned int i = 0; messages && i < count; ++i) {
        const struct msghdr* message = &messages[i].msg_hdr;
        if (!message->msg_name)
            continue;
        struct vs_endpoint to;
        struct socket_kind kind;
        const enum action action =
            Classify(hook, fd, message->msg_name, message->msg_namelen, false, &to, &kind);
        if (action == REFUSE_DATAGRAM)
            return RefuseDatagram(hook, &to);
        if (action == REFUSE_UNREADABLE)
            return RefuseUnreadable(hook, message->msg_name, message->msg_namelen);
        if (action == TCP_ROUTED) {
            const int prepared = PrepareStreamSend(hook, fd, message->msg_name,
                                                   message->msg_namelen, &to, kind.domain);
            if (prepared < 0)
                return -1;
            if (prepared > 0)  // now connected: TCP ignores the names
                flags &= ~MSG_FASTOPEN;
        }
    }
    return hook->real.sendmmsg(fd, messages, count, flags);
}

// A socket the relay carries is connected to the relay; the application is told the
// destination it asked for, as with a direct connection.
VS_EXPORT int getpeername(int fd, __SOCKADDR_ARG argument, socklen_t* length) {
    struct sockaddr* address = argument.__sockaddr__;
    const struct vs_hook_state* hook = vs_hook();
    if (!hook->real.getpeername) {
        errno = ENOSYS;
        return -1;
    }
    struct sockaddr_storage peer;
    socklen_t peer_length = sizeof peer;
    if (!length) {
        errno = EFAULT;
        return -1;
    }
    if (hook->real.getpeername(fd, (struct sockaddr*)&peer, &peer_length) != 0)
        return -1;
    int error = 0;
    if (vs_relay_real_peer(hook, fd, &peer, &peer_length, &error) && error != 0) {
        errno = error;
        return -1;
    }
    memcpy(address, &peer, *length < peer_length ? *length : peer_length);
    *length = peer_length;
    return 0;
}

// Other names the C library exports for the same calls: a program may bind to them directly.
#define VS_SAME_CALL(name, hooked) VS_EXPORT __typeof__(hooked) name __attribute__((alias(#hooked)))

VS_SAME_CALL(__connect, connect);
VS_SAME_CALL(__sendmmsg, sendmmsg);
