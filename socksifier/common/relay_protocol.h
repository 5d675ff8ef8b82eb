#pragma once

// What the hook library and the relay say to each other. The relay is the part of vss that
// stays beside the application: it makes the proxied connections (TCP to the proxy and the
// SOCKS handshake) in one event loop, so that no application thread waits for a proxy. The
// application's socket is connected to the relay over loopback; before that, the hook
// registers the socket's local address and port and its destination on the relay's control
// socket.
//
// The control socket is a Unix seqpacket socket in the abstract namespace, under a random
// name; one connection per request. Both ends check that the other runs as the same user, so
// another local user can neither pose as the relay nor register with it.

#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "socksifier/socks/socks_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

// "veilstrand-relay-" and 32 hexadecimal digits.
enum { VS_RELAY_NAME_MAX = 64 };

// How long a proxied connect may take in all, TCP to the proxy plus the handshake, whether
// the relay or the calling thread makes it.
enum { VS_CONNECT_DEADLINE_MS = 20000 };

enum vs_relay_op {
    VS_RELAY_REGISTER = 1,  // a socket about to connect; the tunnel starts at once
    VS_RELAY_PEER = 2,      // the destination of a registered socket, for getpeername
};

struct vs_relay_request {
    uint32_t op;
    uint32_t wants_verdict;  // REGISTER: answer once the tunnel is up or has failed
    // The socket's own address as the hook bound it (getsockname: a sockaddr_in or
    // sockaddr_in6, ::ffff:127.0.0.1 included). The relay carries only the connection that
    // comes from exactly this address and port, and only from a socket of this user.
    struct sockaddr_in6 local;
    uint32_t local_length;
    struct vs_socks_target target;
    struct sockaddr_in6 peer;  // what getpeername answers: a sockaddr_in or sockaddr_in6
    uint32_t peer_length;
    char what[300];  // the destination as the log names it
};

struct vs_relay_reply {
    int32_t error;  // 0, or the errno value for the application
    uint32_t peer_length;
    struct sockaddr_in6 peer;
};

// The abstract socket address of `name`; its length, or 0 when the name does not fit.
socklen_t vs_relay_address(const char* name, struct sockaddr_un* out);

// A control connection to the relay called `name`, checked to be this user's. The
// descriptor (close-on-exec, non-blocking), or -1 with errno set.
int vs_relay_open(const char* name);

// True when the peer of the Unix socket `fd` runs as this process's effective user.
bool vs_relay_peer_is_same_user(int fd);

#ifdef __cplusplus
}
#endif
