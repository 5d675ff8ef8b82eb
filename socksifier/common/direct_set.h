#pragma once

// The destinations that are reached directly rather than through the proxy: by default the
// loopback range, or the comma-separated CIDR list of VEILSTRAND_DIRECT, which replaces it.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "socksifier/common/net_endpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VS_DIRECT_VARIABLE "VEILSTRAND_DIRECT"

enum { VS_DIRECT_MAX = 64 };

struct vs_cidr {
    int family;           // AF_INET or AF_INET6
    uint8_t address[16];  // host bits cleared
    unsigned prefix;      // 0..32 or 0..128
};

struct vs_direct_set {
    size_t count;
    struct vs_cidr ranges[VS_DIRECT_MAX];
};

// 127.0.0.0/8 and ::1/128.
void vs_direct_default(struct vs_direct_set* set);

// Parses "127.0.0.0/8, ::1, 10.0.0.0/8": entries separated by commas, blanks around them
// allowed, an address without a prefix length stands for itself. An IPv4-mapped IPv6 range
// (::ffff:127.0.0.0/104) is kept as the IPv4 range. A text of blanks only is the empty set.
// On any bad entry returns false with the set empty and `error` naming the entry.
bool vs_direct_parse(const char* text, struct vs_direct_set* set, char* error,
                     size_t error_capacity);

bool vs_direct_contains(const struct vs_direct_set* set, const struct vs_endpoint* endpoint);

#ifdef __cplusplus
}
#endif
