/*
 * Decides from a policy and a destination alone where traffic goes, and reads the nameserver list
 * that such a policy holds. Both route functions test for a fake address first and a nameserver
 * second, ahead of the direct set, so with remote DNS a nameserver is refused even if the direct
 * set contains it. No state is kept between calls, and the policy is not changed.
 */
#include "socksifier/hook/route_policy.h"

#include <string.h>

#include "socksifier/hook/name_table.h"

static bool IsNameserver(const struct vs_policy* policy, const struct vs_endpoint* to) {
    for (size_t i = 0; i < policy->nameserver_count; ++i) {
        if (vs_endpoint_equal(&policy->nameservers[i], to))
            return true;
    }
    return false;
}

enum vs_route vs_route_stream(const struct vs_policy* policy, const struct vs_endpoint* to) {
    uint32_t index = 0;
    if (policy->remote_dns && vs_fake_index(to, &index))
        return VS_ROUTE_FAKE_NAME;
    if (IsNameserver(policy, to))
        return policy->remote_dns ? VS_ROUTE_REFUSE : VS_ROUTE_DIRECT;
    // Without this exemption a connection to the proxy would itself be sent through the proxy. The
    // has_proxy test keeps an unset address from being compared.
    if (policy->has_proxy && vs_endpoint_equal(&policy->proxy, to))
        return VS_ROUTE_DIRECT;
    if (vs_direct_contains(&policy->direct, to))
        return VS_ROUTE_DIRECT;
    return VS_ROUTE_PROXY;
}

enum vs_route vs_route_datagram(const struct vs_policy* policy, const struct vs_endpoint* to) {
    uint32_t index = 0;
    if (policy->remote_dns && vs_fake_index(to, &index))
        return VS_ROUTE_REFUSE;
    if (IsNameserver(policy, to))
        return policy->remote_dns ? VS_ROUTE_REFUSE : VS_ROUTE_DIRECT;
    // VS_ROUTE_PROXY is not a possible result here: what no rule admits is refused, even when it
    // is addressed to the proxy itself.
    return vs_direct_contains(&policy->direct, to) ? VS_ROUTE_DIRECT : VS_ROUTE_REFUSE;
}

// Carriage return counts as a blank, so a text with CRLF line ends leaves no stray byte on the
// address.
static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

size_t vs_parse_nameservers(const char* text, struct vs_endpoint* out, size_t capacity) {
    static const char kKeyword[] = "nameserver";
    size_t count = 0;
    const char* line = text ? text : "";
    while (*line && count < capacity) {
        const char* end = strchr(line, '\n');
        const size_t length = end ? (size_t)(end - line) : strlen(line);
        const char* at = line;
        const char* stop = line + length;
        while (at < stop && IsSpace(*at))
            ++at;
        const size_t keyword = sizeof kKeyword - 1;
        // Requiring more than the 10 keyword bytes keeps at[10] inside the line, and the blank
        // demanded there rejects a longer word such as "nameservers".
        if ((size_t)(stop - at) > keyword && memcmp(at, kKeyword, keyword) == 0 &&
            IsSpace(at[keyword])) {
            at += keyword;
            while (at < stop && IsSpace(*at))
                ++at;
            const char* word_end = at;
            while (word_end < stop && !IsSpace(*word_end) && *word_end != '#' && *word_end != ';')
                ++word_end;
            char address[64];
            const size_t word = (size_t)(word_end - at);
            // An IPv6 nameserver may carry a zone ("fe80::1%eth0"); the zone is dropped.
            const char* zone = memchr(at, '%', word);
            const size_t kept = zone ? (size_t)(zone - at) : word;
            if (kept > 0 && kept < sizeof address) {
                memcpy(address, at, kept);
                address[kept] = '\0';
                // When the parse fails, count stays as it is and the next good line reuses the
                // slot.
                if (vs_endpoint_parse(address, &out[count])) {
                    out[count].port = 53;
                    ++count;
                }
            }
        }
        if (!end)
            break;
        line = end + 1;
    }
    return count;
}
