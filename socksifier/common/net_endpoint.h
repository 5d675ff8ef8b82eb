#pragma once

// An IPv4 or IPv6 address with a port, in the one form that the routing rules compare.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vs_endpoint {
    int family;           // AF_INET or AF_INET6
    uint8_t address[16];  // network order; IPv4 in the first 4 bytes
    uint16_t port;        // host order
    uint32_t scope;       // IPv6 scope id
};

// Reads an AF_INET or AF_INET6 socket address as the kernel would: 16 bytes or more for IPv4,
// 24 or more for IPv6 (the scope id is then 0). An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// becomes the IPv4 address, so that one rule covers both spellings. False for other families
// and shorter lengths.
bool vs_endpoint_from_sockaddr(const struct sockaddr* address, socklen_t length,
                               struct vs_endpoint* out);

// Parses a numeric IPv4 (dotted quad) or IPv6 address; the port is left 0.
bool vs_endpoint_parse(const char* text, struct vs_endpoint* out);

// The socket address that a socket of `socket_family` uses to reach `endpoint`: an IPv4
// endpoint is mapped into IPv6 for an AF_INET6 socket. Returns its length, or 0 when that
// family cannot reach it (IPv6 from an AF_INET socket).
socklen_t vs_endpoint_to_sockaddr(const struct vs_endpoint* endpoint, int socket_family,
                                  struct sockaddr_storage* out);

bool vs_endpoint_equal(const struct vs_endpoint* a, const struct vs_endpoint* b);

// "192.0.2.1:80", "[2001:db8::1]:443"; the address alone when `with_port` is false.
void vs_endpoint_format(const struct vs_endpoint* endpoint, bool with_port, char* out,
                        size_t capacity);

#ifdef __cplusplus
}
#endif
