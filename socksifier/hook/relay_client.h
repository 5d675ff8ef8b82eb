#pragma once

// The hook's side of the relay (relay_protocol.h): a proxied connect handed to the relay, and
// the real destination of a socket the relay carries.

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "socksifier/hook/hook_state.h"
#include "socksifier/common/net_endpoint.h"

// Connects `fd` to the relay for `target`. Returns false, with the socket untouched, when the
// caller has to make the connect itself (no relay, the relay cannot be reached, or a socket
// bound elsewhere). Otherwise sets `*result` to what connect returns, with errno:
// - a blocking socket: 0 once the tunnel is up; the tunnel's error; or ETIMEDOUT after
//   `limit_ms`;
// - a non-blocking one: the kernel's answer for the loopback leg (0 or EINPROGRESS) at once;
//   a tunnel that fails later resets the connection. With `wait_local`, EINPROGRESS is first
//   waited out (a send that connects).
bool vs_relay_connect(const struct vs_hook_state* hook, int fd, int domain,
                      const struct vs_socks_target* target, const struct vs_endpoint* to,
                      const char* what, int64_t limit_ms, bool wait_local, int* result);

// When `peer` (what the kernel says `fd` is connected to) is one of the relay's listeners,
// replaces it by the destination the socket was registered for and returns true; false when
// the socket is not the relay's. `*error` is 0, or ENOTCONN when the relay no longer knows it.
bool vs_relay_real_peer(const struct vs_hook_state* hook, int fd, struct sockaddr_storage* peer,
                        socklen_t* length, int* error);
