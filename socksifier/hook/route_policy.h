#pragma once

// Which way a connection or datagram goes: the decisions of the hook library, without I/O.

#include <stdbool.h>
#include <stddef.h>

#include "socksifier/common/direct_set.h"
#include "socksifier/common/net_endpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VS_NAMESERVERS_MAX = 8 };

struct vs_policy {
    struct vs_direct_set direct;
    bool has_proxy;
    struct vs_endpoint proxy;
    bool remote_dns;  // names go to the proxy; no DNS query may leave the process
    size_t nameserver_count;
    struct vs_endpoint nameservers[VS_NAMESERVERS_MAX];  // of resolv.conf, port 53
};

enum vs_route {
    VS_ROUTE_DIRECT,     // connect or send as the application asked
    VS_ROUTE_PROXY,      // through the proxy, to the address
    VS_ROUTE_FAKE_NAME,  // through the proxy, to the name that the fake address stands for
    VS_ROUTE_REFUSE,     // neither: the call fails
};

// A TCP connection: a fake address (remote DNS) goes to the proxy by name; DNS over TCP to a
// nameserver of resolv.conf goes direct, or is refused with remote DNS; the proxy itself and
// the direct set go direct; everything else through the proxy.
enum vs_route vs_route_stream(const struct vs_policy* policy, const struct vs_endpoint* to);

// Any other IP traffic (UDP, ICMP datagrams, SCTP, raw): only to the direct set, and DNS to a
// nameserver of resolv.conf while names are resolved locally. A fake address is refused.
enum vs_route vs_route_datagram(const struct vs_policy* policy, const struct vs_endpoint* to);

// The "nameserver" lines of a resolv.conf text, as endpoints with port 53. Returns how many
// were written to `out` (at most `capacity`).
size_t vs_parse_nameservers(const char* text, struct vs_endpoint* out, size_t capacity);

#ifdef __cplusplus
}
#endif
