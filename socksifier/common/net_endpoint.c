/*
 * Converts addresses between text, socket address structures and the one endpoint form. Both
 * readers fold an IPv4-mapped IPv6 address into plain IPv4, and the way back to a socket address
 * maps it again when the socket is IPv6. Comparison relies on that folding, so endpoints filled in
 * by other means must follow it too. Each conversion clears its output first, so a failed one
 * leaves no old data.
 */
#include "socksifier/common/net_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

// Family 2, port 2, flow information 4 and address 16 bytes; the scope id would be the next 4.
enum { kSockaddrIn6Rfc2133 = 24 };

static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool vs_endpoint_from_sockaddr(const struct sockaddr* address, socklen_t length,
                               struct vs_endpoint* out) {
    memset(out, 0, sizeof *out);
    // The length must cover the family before the family may be read.
    if (!address || length < (socklen_t)sizeof(sa_family_t))
        return false;
    if (address->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in)) {
        // Copying into a local structure avoids relying on the alignment of the caller's buffer.
        struct sockaddr_in in;
        memcpy(&in, address, sizeof in);
        out->family = AF_INET;
        memcpy(out->address, &in.sin_addr, 4);
        out->port = ntohs(in.sin_port);
        return true;
    }
    // The kernel takes an IPv6 address of 24 bytes, without the scope id (RFC 2133's size).
    if (address->sa_family == AF_INET6 && length >= (socklen_t)kSockaddrIn6Rfc2133) {
        struct sockaddr_in6 in6;
        // With only 24 bytes given, the scope id keeps the 0 set here.
        memset(&in6, 0, sizeof in6);
        memcpy(&in6, address, length < (socklen_t)sizeof in6 ? (size_t)length : sizeof in6);
        out->port = ntohs(in6.sin6_port);
        // A mapped address takes its last four bytes as IPv4, and its scope id is dropped.
        if (memcmp(in6.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            out->family = AF_INET;
            memcpy(out->address, in6.sin6_addr.s6_addr + 12, 4);
        } else {
            out->family = AF_INET6;
            memcpy(out->address, in6.sin6_addr.s6_addr, 16);
            out->scope = in6.sin6_scope_id;
        }
        return true;
    }
    return false;
}

bool vs_endpoint_parse(const char* text, struct vs_endpoint* out) {
    memset(out, 0, sizeof *out);
    if (!text)
        return false;
    // inet_pton accepts only the dotted quad for IPv4, never "127.1" or octal forms.
    if (inet_pton(AF_INET, text, out->address) == 1) {
        out->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text, out->address) == 1) {
        out->family = AF_INET6;
        if (memcmp(out->address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            memmove(out->address, out->address + 12, 4);
            memset(out->address + 4, 0, 12);
            out->family = AF_INET;
        }
        return true;
    }
    return false;
}

socklen_t vs_endpoint_to_sockaddr(const struct vs_endpoint* endpoint, int socket_family,
                                  struct sockaddr_storage* out) {
    memset(out, 0, sizeof *out);
    if (socket_family == AF_INET && endpoint->family == AF_INET) {
        struct sockaddr_in in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons(endpoint->port);
        memcpy(&in.sin_addr, endpoint->address, 4);
        memcpy(out, &in, sizeof in);
        return (socklen_t)sizeof in;
    }
    if (socket_family == AF_INET6) {
        struct sockaddr_in6 in6;
        memset(&in6, 0, sizeof in6);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(endpoint->port);
        // The port and address end up as ::ffff:a.b.c.d, the form in which an IPv6 socket reaches
        // an IPv4 host.
        if (endpoint->family == AF_INET) {
            memcpy(in6.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix);
            memcpy(in6.sin6_addr.s6_addr + 12, endpoint->address, 4);
        } else {
            memcpy(in6.sin6_addr.s6_addr, endpoint->address, 16);
            in6.sin6_scope_id = endpoint->scope;
        }
        memcpy(out, &in6, sizeof in6);
        return (socklen_t)sizeof in6;
    }
    return 0;
}

// For IPv4 just the first four bytes count. The length comes from one side only, which is enough
// because differing families end the comparison before memcmp. The scope id takes no part.
bool vs_endpoint_equal(const struct vs_endpoint* a, const struct vs_endpoint* b) {
    const size_t length = a->family == AF_INET ? 4 : 16;
    return a->family == b->family && a->port == b->port &&
           memcmp(a->address, b->address, length) == 0;
}

void vs_endpoint_format(const struct vs_endpoint* endpoint, bool with_port, char* out,
                        size_t capacity) {
    // The "?" remains when inet_ntop refuses the family, as with a cleared endpoint of family 0.
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(endpoint->family, endpoint->address, text, sizeof text);
    if (!with_port)
        snprintf(out, capacity, "%s", text);
    else if (endpoint->family == AF_INET6)
        snprintf(out, capacity, "[%s]:%u", text, (unsigned)endpoint->port);
    else
        snprintf(out, capacity, "%s:%u", text, (unsigned)endpoint->port);
}
