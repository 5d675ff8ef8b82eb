/*
 * Turns caller-given addresses into curl option strings and lets only numeric addresses through.
 * ResolveLines and HttpProxyUrl share the small checkers, which leave the address forms to
 * inet_pton. nullopt from either means no usable setting, while an empty line list is a valid plan
 * that pins nothing.
 */
#include "judges/judge_fetch_plan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace judges {
namespace {

bool IsBracketed(std::string_view text) {
    return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

bool IsIPv4(std::string_view text) {
    in_addr address{};
    return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool IsIPv6(std::string_view text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool IsPort(std::string_view text) {
    // Five digits at most keep value at or below 99999, so the sum cannot overflow before the
    // range check.
    if (text.empty() || text.size() > 5)
        return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::vector<std::string>> ResolveLines(std::string_view host, long port,
                                                     std::string_view address) {
    const std::string_view bare =
        IsBracketed(address) ? address.substr(1, address.size() - 2) : address;
    // Checked before the host, so a malformed address is refused even when a numeric host would
    // need no pin.
    if (!address.empty() && !IsIPv4(bare) && !IsIPv6(bare))
        return std::nullopt;
    if (host.empty() || IsBracketed(host) || IsIPv4(host))
        return std::vector<std::string>{};

    const std::string key = std::string(host) + ":" + std::to_string(port);
    // Host judge.example, port 443 and address 2001:db8::1 give "-judge.example:443", then
    // "judge.example:443:[2001:db8::1]".
    std::vector<std::string> lines{"-" + key};
    // curl reads an IPv6 address in a pin only between brackets.
    if (!bare.empty())
        lines.push_back(key + ":" +
                        (IsIPv6(bare) ? "[" + std::string(bare) + "]" : std::string(bare)));
    return lines;
}

std::optional<std::string> HttpProxyUrl(std::string_view proxy) {
    // The last colon ends the address, so [2001:db8::1]:8080 splits correctly; an unbracketed
    // 2001:db8::1 leaves "2001:db8:", which is no IPv4 address.
    const size_t colon = proxy.rfind(':');
    if (colon == std::string_view::npos || !IsPort(proxy.substr(colon + 1)))
        return std::nullopt;
    const std::string_view address = proxy.substr(0, colon);
    const bool numeric =
        IsBracketed(address) ? IsIPv6(address.substr(1, address.size() - 2)) : IsIPv4(address);
    if (!numeric)
        return std::nullopt;
    return "http://" + std::string(proxy);
}

}  // namespace judges
