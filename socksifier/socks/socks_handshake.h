#pragma once

// The client side of a SOCKS4/4a/5 CONNECT on a socket that is already connected to the
// proxy. This is what proxy32.dll exports; the hook library loads it beside itself.

#include <stddef.h>
#include <stdint.h>

#include "socksifier/socks/socks_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sees every handshake byte: `sent` is non-zero for ours, zero for the proxy's.
typedef void (*vs_traffic_fn)(void* context, int sent, const uint8_t* bytes, size_t length);

struct vs_handshake_result {
    const char* stage;  // where it ended: "greeting", "method", "request", "reply", "done"
    int code;           // the proxy's method or reply code, -1 when it sent none
};

// Runs the exchange for `version` 4 (SOCKS4, or SOCKS4a for a name) or 5, all of it before
// `deadline_ms` (CLOCK_MONOTONIC milliseconds). Reads exactly the proxy's replies, so bytes
// that follow them stay in the socket for the application. Works whatever the socket's
// O_NONBLOCK flag, which it does not change; retries after signals. Returns 0, or the errno
// value for the application: ECONNREFUSED (refused, closed early or malformed reply),
// ENETUNREACH/EHOSTUNREACH (the proxy could not reach the target), ETIMEDOUT (deadline), or
// the socket's own error. `traffic` and `result` may be null. Thread-safe; no state.
typedef int (*vs_socks_handshake_fn)(int fd, int version, const struct vs_socks_target* target,
                                     int64_t deadline_ms, vs_traffic_fn traffic, void* context,
                                     struct vs_handshake_result* result);

int vs_socks_handshake(int fd, int version, const struct vs_socks_target* target,
                       int64_t deadline_ms, vs_traffic_fn traffic, void* context,
                       struct vs_handshake_result* result);

#define VS_SOCKS_HANDSHAKE_SYMBOL "vs_socks_handshake"

#ifdef __cplusplus
}
#endif
