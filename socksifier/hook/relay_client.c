#include "socksifier/hook/relay_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "socksifier/common/deadline_wait.h"
#include "socksifier/common/relay_protocol.h"

// Bounds the wait for the loopback leg of a send that connects.
enum { VS_LOCAL_LEG_MS = 1000 };

struct relay_route {
    struct sockaddr_storage relay;  // the listener, as `fd` reaches it
    struct sockaddr_storage local;  // loopback, port 0, to bind `fd` to first
    socklen_t length;
};

static void Loopback4(struct sockaddr_storage* out, uint16_t port) {
    struct sockaddr_in* in = (struct sockaddr_in*)out;
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
}

static void Loopback6(struct sockaddr_storage* out, uint16_t port, bool mapped) {
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)out;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (mapped)
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
    else
        in6->sin6_addr = in6addr_loopback;
}

// How a socket of `domain` reaches the relay; false when it cannot.
static bool RouteFor(const struct vs_settings* settings, int fd, int domain,
                     struct relay_route* route) {
    memset(route, 0, sizeof *route);
    if (domain == AF_INET) {
        Loopback4(&route->relay, settings->relay_port4);
        Loopback4(&route->local, 0);
        route->length = sizeof(struct sockaddr_in);
        return true;
    }
    route->length = sizeof(struct sockaddr_in6);
    if (settings->relay_port6 != 0) {
        Loopback6(&route->relay, settings->relay_port6, false);
        Loopback6(&route->local, 0, false);
        return true;
    }
    int v6only = 0;
    socklen_t length = sizeof v6only;
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length) != 0 || v6only)
        return false;
    Loopback6(&route->relay, settings->relay_port4, true);
    Loopback6(&route->local, 0, true);
    return true;
}

// The socket's local endpoint; port 0 when it is not bound.
static struct vs_endpoint LocalEndpoint(int fd) {
    struct vs_endpoint local;
    memset(&local, 0, sizeof local);
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, (struct sockaddr*)&address, &length) != 0 ||
        !vs_endpoint_from_sockaddr((struct sockaddr*)&address, length, &local))
        memset(&local, 0, sizeof local);
    return local;
}

static bool IsLoopback(const struct vs_endpoint* endpoint) {
    static const uint8_t kLoopback6[16] = {[15] = 1};
    return endpoint->family == AF_INET ? endpoint->address[0] == 127
                                       : memcmp(endpoint->address, kLoopback6, 16) == 0;
}

// Binds to loopback with neither reuse option, so that no other socket can share the port
// while this one holds it: its address and port are what name the socket to the relay.
static int BindExclusive(int fd, const struct relay_route* route) {
    static const int kOptions[] = {SO_REUSEADDR, SO_REUSEPORT};
    int saved[2] = {0, 0};
    const int off = 0;
    for (int i = 0; i < 2; ++i) {
        socklen_t length = sizeof saved[i];
        if (getsockopt(fd, SOL_SOCKET, kOptions[i], &saved[i], &length) == 0 && saved[i])
            setsockopt(fd, SOL_SOCKET, kOptions[i], &off, sizeof off);
    }
    const int error =
        bind(fd, (const struct sockaddr*)&route->local, route->length) == 0 ? 0 : errno;
    for (int i = 0; i < 2; ++i) {
        if (saved[i])
            setsockopt(fd, SOL_SOCKET, kOptions[i], &saved[i], sizeof saved[i]);
    }
    return error;
}

// The relay's verdict on the tunnel: 0 or the errno value for the application.
static int AwaitVerdict(int control, int64_t deadline_ms) {
    for (;;) {
        const int waited = vs_wait_until(control, POLLIN, deadline_ms);
        if (waited != 0)
            return waited;
        struct vs_relay_reply reply;
        const ssize_t got = recv(control, &reply, sizeof reply, MSG_DONTWAIT);
        if (got == (ssize_t)sizeof reply)
            return reply.error >= 0 ? reply.error : ECONNREFUSED;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        return ECONNREFUSED;  // the relay went away without a verdict
    }
}

// The socket's bound address, exactly as the relay will see the connection come from it.
static void FillLocal(struct vs_relay_request* request, int fd) {
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    if (getsockname(fd, (struct sockaddr*)&local, &length) == 0 &&
        length <= sizeof request->local) {
        memcpy(&request->local, &local, length);
        request->local_length = length;
    }
}

static void FillPeer(struct vs_relay_request* request, const struct vs_endpoint* to, int domain) {
    struct sockaddr_storage peer;
    const socklen_t length = vs_endpoint_to_sockaddr(to, domain, &peer);
    if (length > 0 && length <= sizeof request->peer) {
        memcpy(&request->peer, &peer, length);
        request->peer_length = length;
    }
}

bool vs_relay_connect(const struct vs_hook_state* hook, int fd, int domain,
                      const struct vs_socks_target* target, const struct vs_endpoint* to,
                      const char* what, int64_t limit_ms, bool wait_local, int* result) {
    const struct vs_settings* settings = &hook->settings;
    struct relay_route route;
    if (settings->relay[0] == '\0' || !RouteFor(settings, fd, domain, &route))
        return false;
    const struct vs_endpoint local = LocalEndpoint(fd);
    if (local.port != 0) {
        // Connected or connecting to the relay already (a connect called again to learn how
        // it went): the kernel's answer. A socket bound elsewhere goes without the relay.
        if (!IsLoopback(&local))
            return false;
        *result = hook->real.connect(fd, (const struct sockaddr*)&route.relay, route.length);
        return true;
    }
    const int saved_errno = errno;
    const int64_t deadline_ms = vs_monotonic_ms() + limit_ms;
    const int control = vs_relay_open(settings->relay);
    if (control < 0) {
        vs_log(&hook->log, VS_LOG_DETAIL, "relay unreachable (%s): connect to %s made in the call",
               strerror(errno), what);
        errno = saved_errno;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    int error = BindExclusive(fd, &route);
    if (error == EINVAL) {  // bound meanwhile by another thread: leave it to the call
        close(control);
        errno = saved_errno;
        return false;
    }
    struct vs_relay_request request;
    memset(&request, 0, sizeof request);
    request.op = VS_RELAY_REGISTER;
    request.wants_verdict = blocking;
    FillLocal(&request, fd);
    request.target = *target;
    FillPeer(&request, to, domain);
    snprintf(request.what, sizeof request.what, "%s", what);
    if (error == 0 && send(control, &request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                          (ssize_t)sizeof request)
        error = errno;
    if (error == 0 &&
        hook->real.connect(fd, (const struct sockaddr*)&route.relay, route.length) != 0) {
        error = errno;
        if (error == EINPROGRESS && (blocking || wait_local))
            error = vs_wait_until(fd, POLLOUT, vs_monotonic_ms() + VS_LOCAL_LEG_MS);
    }
    if (error == 0 && blocking)
        error = AwaitVerdict(control, deadline_ms);
    close(control);  // before the verdict: the relay takes it as the caller giving up
    if (error != 0 && error != EINPROGRESS) {
        // Fail closed: whatever the loopback leg holds goes nowhere.
        shutdown(fd, SHUT_RDWR);
        vs_log(&hook->log, VS_LOG_ERROR, "connect to %s through the relay failed: %s", what,
               strerror(error));
    } else {
        vs_log(&hook->log, VS_LOG_DETAIL, "connect to %s handed to the relay", what);
    }
    *result = error == 0 ? 0 : -1;
    errno = error == 0 ? saved_errno : error;
    return true;
}

bool vs_relay_real_peer(const struct vs_hook_state* hook, int fd, struct sockaddr_storage* peer,
                        socklen_t* length, int* error) {
    const struct vs_settings* settings = &hook->settings;
    struct vs_endpoint seen;
    if (settings->relay[0] == '\0' ||
        !vs_endpoint_from_sockaddr((const struct sockaddr*)peer, *length, &seen) ||
        !IsLoopback(&seen))
        return false;
    struct vs_relay_request request;
    memset(&request, 0, sizeof request);
    request.op = VS_RELAY_PEER;
    const bool relay4 = seen.family == AF_INET && seen.port == settings->relay_port4;
    const bool relay6 =
        seen.family == AF_INET6 && settings->relay_port6 != 0 && seen.port == settings->relay_port6;
    if (!relay4 && !relay6)
        return false;
    const int saved_errno = errno;
    FillLocal(&request, fd);
    *error = ENOTCONN;
    const int control = vs_relay_open(settings->relay);
    if (control >= 0 &&
        send(control, &request, sizeof request, MSG_NOSIGNAL) == (ssize_t)sizeof request &&
        vs_wait_until(control, POLLIN, vs_monotonic_ms() + VS_LOCAL_LEG_MS) == 0) {
        struct vs_relay_reply reply;
        if (recv(control, &reply, sizeof reply, MSG_DONTWAIT) == (ssize_t)sizeof reply &&
            reply.error == 0 && reply.peer_length <= sizeof reply.peer) {
            memcpy(peer, &reply.peer, reply.peer_length);
            *length = reply.peer_length;
            *error = 0;
        }
    }
    if (control >= 0)
        close(control);
    errno = saved_errno;
    return true;
}
