/*
 * Looks through request headers for an address other than the one the connection came from, the
 * sign that a proxy passed its client on. FindRevealedAddress drops the ordinary headers by name,
 * AddressesInHeader narrows Forwarded to its for= pairs, and AddressesInText cuts what remains
 * into words. A word with a colon is first tried whole as an address; failing that, its pieces go
 * to a lenient parser for dotted parts. The string views point into the caller's text, while
 * results are held as IpAddress values.
 */
#include "judge/revealing_headers.h"

#include <algorithm>
#include <optional>

namespace judge {
namespace {

// What clients send on their own: an address there (Host: 127.0.2.1:8080) is no proxy's doing.
constexpr std::string_view kOrdinaryHeaders[] = {
    "Host",
    "User-Agent",
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Cache-Control",
    "Pragma",
    "Content-Length",
    "Content-Type",
    "TE",
    "Upgrade-Insecure-Requests",
    "If-Modified-Since",
    "If-None-Match",
    "Date",
};
constexpr std::string_view kOrdinaryPrefix = "Accept";

bool IsWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view(".:%_-").find(c) != std::string_view::npos;
}

// Splits at any of `separators`, dropping empty pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        // With no separator left, find_first_of gives npos; min turns that into the text's end, so
        // the last piece is kept and the loop then stops.
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    // 99 is above every base used here, so the caller's `digit >= base` test also rejects
    // characters that are no digits.
    return 99;
}

// One part of a dotted address: "192", "0300" (octal), "0xc0". A zero-padded part that is no
// octal number ("009") reads as decimal, so that padded addresses still count.
std::optional<std::uint8_t> DottedPart(std::string_view part) {
    int base = 10;
    if (part.size() > 2 && part[0] == '0' && (part[1] | 0x20) == 'x') {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0' &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // "010" is therefore 8, while "08" keeps base 10 and is also 8.
        base = 8;
    }
    // Two dots in a row or a dot at either end give an empty part, which would otherwise count as
    // 0.
    if (part.empty())
        return std::nullopt;
    int value = 0;
    for (const char c : part) {
        const int digit = DigitValue(c);
        if (digit >= base)
            return std::nullopt;
        value = value * base + digit;
        if (value > 255)
            return std::nullopt;  // also keeps long digit runs from overflowing
    }
    return static_cast<std::uint8_t>(value);
}

// Exactly four parts, so that version numbers ("1.1") and short forms ("127.1") never count.
std::optional<IpAddress> DottedAddress(std::string_view word) {
    word = word.substr(0, word.find('%'));
    IpAddress address;
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = word.find('.', start);
        // After the last dot `dot` is npos, and substr cuts the oversized count to the end of the
        // word.
        const auto part = DottedPart(word.substr(start, dot - start));
        // Testing the count before the write keeps a fifth part, as in "1.2.3.4.5", from being
        // stored.
        if (!part || parts == 4)
            return std::nullopt;
        address.bytes[parts++] = *part;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts != 4)
        return std::nullopt;
    return address;
}

void AddAddressesOfWord(std::string_view word, std::vector<IpAddress>& addresses) {
    if (word.find(':') != std::string_view::npos) {
        if (const auto address = ParseIpAddress(word)) {
            addresses.push_back(*address);
            return;
        }
    }
    // "192.0.2.5:8080", "ip:192.0.2.5", "::ffff:0300.0.2.5"
    for (const std::string_view piece : Split(word, ":")) {
        if (const auto address = DottedAddress(piece))
            addresses.push_back(*address);
    }
}

}  // namespace

bool IsJudgedHeader(std::string_view name) {
    if (name.size() >= kOrdinaryPrefix.size() &&
        EqualsIgnoringCase(name.substr(0, kOrdinaryPrefix.size()), kOrdinaryPrefix))
        return false;
    return std::none_of(std::begin(kOrdinaryHeaders), std::end(kOrdinaryHeaders),
                        [&](std::string_view known) { return EqualsIgnoringCase(name, known); });
}

std::vector<IpAddress> AddressesInText(std::string_view text) {
    std::vector<IpAddress> addresses;
    std::size_t start = 0;
    while (start < text.size()) {
        if (!IsWordChar(text[start])) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < text.size() && IsWordChar(text[end]))
            ++end;
        AddAddressesOfWord(text.substr(start, end - start), addresses);
        start = end;
    }
    return addresses;
}

std::vector<IpAddress> AddressesInHeader(std::string_view name, std::string_view value) {
    if (!EqualsIgnoringCase(name, "Forwarded"))
        return AddressesInText(value);
    // Forwarded: for=192.0.2.60;proto=http;by=203.0.113.43, for="[2001:db8::17]:4711"
    std::vector<IpAddress> addresses;
    // Commas part the entries of successive proxies and semicolons the pairs within one; cutting
    // at both alike keeps the for= addresses in header order.
    for (const std::string_view pair : Split(value, ",;")) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos ||
            !EqualsIgnoringCase(TrimBlanks(pair.substr(0, equals)), "for"))
            continue;
        const std::vector<IpAddress> named = AddressesInText(pair.substr(equals + 1));
        addresses.insert(addresses.end(), named.begin(), named.end());
    }
    return addresses;
}

std::string FindRevealedAddress(const std::vector<HttpHeader>& headers, const IpAddress& source) {
    for (const HttpHeader& header : headers) {
        if (!IsJudgedHeader(header.name))
            continue;
        for (const IpAddress& address : AddressesInHeader(header.name, header.value)) {
            if (!(address == source))
                return address.ToString();
        }
    }
    return {};
}

}  // namespace judge
