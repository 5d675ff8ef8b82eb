/*
 * Pulls addresses out of proxy headers and looks for one that is not the sender's own.
 * FindRevealedAddress walks the headers in order, keeps those that IsForwardingHeader knows and
 * passes each value to AddressesInForwardingHeader. That function cuts the value into words, and
 * AddressOfWord turns a word into an address or nothing.
 */
#include "judge/forwarded_address.h"

#include <algorithm>
#include <optional>

namespace judge {
namespace {

constexpr std::string_view kForwardingHeaders[] = {
    "X-Forwarded-For", "Forwarded",        "Client-IP",           "X-Client-IP",
    "X-Real-IP",       "X-Originating-IP", "True-Client-IP",      "X-Tinyproxy",
    "Forwarded-For",   "X-Forwarded",      "X-Cluster-Client-IP",
};

// Splits at any of `separators`, dropping empty pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further separator find_first_of gives npos, which min() turns into the end of
        // the text; start then becomes size + 1 and the loop ends.
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// "[2001:db8::1]:4711", "192.0.2.1:8080", "2001:db8::1", "fe80::1%eth0" → the address.
std::optional<IpAddress> AddressOfWord(std::string_view word) {
    if (!word.empty() && word.front() == '[') {
        const std::size_t close = word.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // In "[2001:db8::1]:4711" close is 12, so the 11 characters between the brackets are
        // parsed and the port is ignored.
        return ParseIpAddress(word.substr(1, close - 1));
    }
    if (std::count(word.begin(), word.end(), ':') == 1)
        word = word.substr(0, word.find(':'));
    return ParseIpAddress(word);
}

}  // namespace

bool IsForwardingHeader(std::string_view name) {
    return std::any_of(std::begin(kForwardingHeaders), std::end(kForwardingHeaders),
                       [&](std::string_view known) { return EqualsIgnoringCase(name, known); });
}

std::vector<IpAddress> AddressesInForwardingHeader(std::string_view name, std::string_view value) {
    std::vector<IpAddress> addresses;
    const auto add = [&](std::string_view word) {
        if (const auto address = AddressOfWord(word))
            addresses.push_back(*address);
    };
    if (EqualsIgnoringCase(name, "Forwarded")) {
        // Forwarded: for=192.0.2.60;proto=http;by=203.0.113.43, for="[2001:db8::17]:4711"
        for (const std::string_view pair : Split(value, ",;")) {
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos)
                continue;
            std::string_view key = pair.substr(0, equals);
            // In "a=1, for=..." the split leaves a blank before "for", which would make the
            // comparison below fail.
            while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
                key.remove_prefix(1);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
                key.remove_suffix(1);
            if (!EqualsIgnoringCase(key, "for"))
                continue;
            // Quotes count as separators here, so AddressOfWord finds the opening bracket as the
            // first character of a quoted IPv6 address.
            for (const std::string_view word : Split(pair.substr(equals + 1), " \t\""))
                add(word);
        }
        return addresses;
    }
    // The others hold a list of addresses, some with a "for=" in front.
    for (const std::string_view word : Split(value, ", \t;=\"'"))
        add(word);
    return addresses;
}

std::string FindRevealedAddress(const std::vector<HttpHeader>& headers, const IpAddress& source) {
    for (const HttpHeader& header : headers) {
        if (!IsForwardingHeader(header.name))
            continue;
        for (const IpAddress& address : AddressesInForwardingHeader(header.name, header.value)) {
            if (!(address == source))
                return address.ToString();
        }
    }
    return {};
}

}  // namespace judge
