#include "judging/address_finder.h"

#include <algorithm>
#include <optional>
#include <string>

#include "judging/ascii_text.h"

namespace judging {
namespace {

bool IsWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view(".:%_-").find(c) != std::string_view::npos;
}

// Splits at any of `separators`, dropping empty pieces.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string_view WithoutTrailingDots(std::string_view text) {
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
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
        base = 8;
    }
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
    word = WithoutTrailingDots(word.substr(0, word.find('%')));
    IpAddress address;
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = word.find('.', start);
        const auto part = DottedPart(word.substr(start, dot - start));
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

// A piece holds no '-' or '_'.
void AddAddressesOfPiece(std::string_view piece, std::vector<IpAddress>& addresses) {
    piece = WithoutTrailingDots(piece);
    if (piece.find(':') != std::string_view::npos) {
        if (const auto address = ParseIpAddress(piece)) {
            addresses.push_back(*address);
            return;
        }
    }
    // "192.0.2.5:8080", "ip:192.0.2.5", "::ffff:0300.0.2.5"
    for (const std::string_view part : Split(piece, ":")) {
        if (const auto address = DottedAddress(part))
            addresses.push_back(*address);
    }
}

bool IsHexDigit(char c) {
    return DigitValue(c) < 16;
}

// Percent escapes as URLs and query strings write them: one that stands for a word character
// is that character, so "127%2E0%2E0%2E1" and "2001%3Adb8%3A%3A1" read as addresses and
// "1%2E2%2E3%2E4%35" as 1.2.3.45 (never 1.2.3.4); any other ("%2C" of a list) separates, as
// the character it stands for would. A '%' that starts no escape stays: "fe80::1%eth0" keeps
// its zone.
std::string WithEscapesDecoded(std::string_view word) {
    std::string decoded;
    decoded.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%' || i + 2 >= word.size() || !IsHexDigit(word[i + 1]) ||
            !IsHexDigit(word[i + 2])) {
            decoded += word[i];
            continue;
        }
        const char c = static_cast<char>(DigitValue(word[i + 1]) * 16 + DigitValue(word[i + 2]));
        decoded += IsWordChar(c) ? c : ' ';
        i += 2;
    }
    return decoded;
}

void AddAddressesOfWord(std::string_view word, std::vector<IpAddress>& addresses) {
    std::string decoded;
    if (word.find('%') != std::string_view::npos) {
        decoded = WithEscapesDecoded(word);
        word = decoded;
    }
    // An address never holds '-' or '_', and no piece of one is taken for an address: "1.2.3.-4"
    // gives "1.2.3." and "4", neither of which is one.
    for (const std::string_view piece : Split(word, " -_"))
        AddAddressesOfPiece(piece, addresses);
}

}  // namespace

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

}  // namespace judging
