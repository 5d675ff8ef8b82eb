/*
 * Builds and queries a fixed-size list of IPv4 and IPv6 ranges. A set is filled either with the
 * loopback defaults or from a comma-separated text, where an entry goes through the endpoint
 * parser and has its host bits cleared before it counts. Lookup then compares an endpoint with the
 * ranges of its own family, in order, until one matches. The state is all in the caller's structs.
 */
#include "socksifier/common/direct_set.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

static void ClearHostBits(struct vs_cidr* range) {
    const unsigned bits = range->family == AF_INET ? 32 : 128;
    for (unsigned bit = range->prefix; bit < bits; ++bit)
        range->address[bit / 8] &= (uint8_t) ~(0x80u >> (bit % 8));
}

// Compares the whole bytes of the prefix, then the leading bits of the next one. The caller must
// have matched the families already, as only bytes are looked at here.
static bool InRange(const struct vs_cidr* range, const uint8_t* address) {
    const unsigned whole = range->prefix / 8;
    const unsigned rest = range->prefix % 8;
    if (memcmp(range->address, address, whole) != 0)
        return false;
    // A full IPv6 prefix has to stop here: at /128 `whole` is 16, one past the end of the address.
    if (rest == 0)
        return true;
    const uint8_t mask = (uint8_t)(0xFFu << (8 - rest));
    return (range->address[whole] & mask) == (address[whole] & mask);
}

void vs_direct_default(struct vs_direct_set* set) {
    memset(set, 0, sizeof *set);
    set->count = 2;
    set->ranges[0].family = AF_INET;
    set->ranges[0].address[0] = 127;
    set->ranges[0].prefix = 8;
    set->ranges[1].family = AF_INET6;
    set->ranges[1].address[15] = 1;
    set->ranges[1].prefix = 128;
}

// One entry, already trimmed: "address" or "address/prefix".
static bool ParseEntry(const char* entry, struct vs_cidr* range) {
    char address[64];
    const char* slash = strchr(entry, '/');
    const size_t length = slash ? (size_t)(slash - entry) : strlen(entry);
    if (length == 0 || length >= sizeof address)
        return false;
    memcpy(address, entry, length);
    address[length] = '\0';

    struct vs_endpoint endpoint;
    if (!vs_endpoint_parse(address, &endpoint))
        return false;
    // Parsing turns ::ffff:a.b.c.d into IPv4; the colon tells that it was written mapped.
    const bool mapped = endpoint.family == AF_INET && strchr(address, ':') != NULL;
    const unsigned bits = endpoint.family == AF_INET ? 32 : 128;
    // A mapped address without a prefix starts at 128, so that taking off 96 below leaves 32, a
    // single IPv4 host.
    unsigned prefix = mapped ? 128 : bits;
    if (slash) {
        const char* digits = slash + 1;
        // Three digits at most keep the number below 1000, so it cannot overflow before the range
        // checks.
        if (*digits == '\0' || strlen(digits) > 3)
            return false;
        prefix = 0;
        for (const char* at = digits; *at; ++at) {
            if (*at < '0' || *at > '9')
                return false;
            prefix = prefix * 10 + (unsigned)(*at - '0');
        }
    }
    if (mapped) {
        // ::ffff:a.b.c.d/n covers the IPv4 range of prefix n - 96.
        if (prefix > 128 || prefix < 96)
            return false;
        prefix -= 96;
    }
    if (prefix > bits)
        return false;
    range->family = endpoint.family;
    memcpy(range->address, endpoint.address, sizeof range->address);
    range->prefix = prefix;
    ClearHostBits(range);
    return true;
}

static bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool vs_direct_parse(const char* text, struct vs_direct_set* set, char* error,
                     size_t error_capacity) {
    memset(set, 0, sizeof *set);
    if (error_capacity > 0)
        error[0] = '\0';
    const char* at = text ? text : "";
    while (IsBlank(*at))
        ++at;
    if (*at == '\0')
        return true;
    for (;;) {
        const char* end = strchr(at, ',');
        const char* stop = end ? end : at + strlen(at);
        const char* first = at;
        const char* last = stop;
        while (first < last && IsBlank(*first))
            ++first;
        while (last > first && IsBlank(last[-1]))
            --last;
        char entry[80];
        const size_t length = (size_t)(last - first);
        bool ok = length > 0 && length < sizeof entry && set->count < VS_DIRECT_MAX;
        if (ok) {
            memcpy(entry, first, length);
            entry[length] = '\0';
            // Parsed straight into the next free slot, which joins the set only when `count` goes
            // up below.
            ok = ParseEntry(entry, &set->ranges[set->count]);
        }
        if (!ok) {
            if (error_capacity > 0) {
                if (set->count >= VS_DIRECT_MAX)
                    snprintf(error, error_capacity, "more than %d ranges", VS_DIRECT_MAX);
                else
                    snprintf(error, error_capacity, "bad range \"%.*s\"",
                             (int)(length > 60 ? 60 : length), first);
            }
            // Ranges accepted before the bad entry go too, so a caller never works with part of a
            // list.
            memset(set, 0, sizeof *set);
            return false;
        }
        ++set->count;
        if (!end)
            return true;
        // After a trailing comma the next round finds an empty entry, so "::1," is refused.
        at = end + 1;
    }
}

// Stops at the first match, so repeated or overlapping ranges do not change the answer, and an
// empty set matches nothing.
bool vs_direct_contains(const struct vs_direct_set* set, const struct vs_endpoint* endpoint) {
    for (size_t i = 0; i < set->count; ++i) {
        if (set->ranges[i].family == endpoint->family &&
            InRange(&set->ranges[i], endpoint->address))
            return true;
    }
    return false;
}
