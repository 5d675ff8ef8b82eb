/*
 * Moves texts between strings and the fixed character arrays of an entry; the setters here write
 * through CopyCut(), which keeps the arrays terminated.
 */
#include "engine/proxy_entry.h"

#include <algorithm>
#include <cstring>

namespace {

template <size_t N>
void CopyCut(char (&field)[N], std::string_view text) {
    // One place is kept for the terminator: "USA" put in the three-character countryCode is stored
    // as "US".
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

}  // namespace

std::string ProxyTypeText(int type) {
    // The unknown type 0 reads "SOCKS0".
    return type == PROXY_TYPE_HTTP ? std::string("HTTP") : "SOCKS" + std::to_string(type);
}

void ProxyEntry::SetAddress(std::string_view text) {
    CopyCut(address, text);
}

void ProxyEntry::SetCountry(std::string_view text) {
    CopyCut(country, text);
}

void ProxyEntry::SetVerdict(const CheckVerdict& verdict) {
    level = verdict.level;
    verified = verdict.verified;
    latencyMs = verdict.latencyMs;
    CopyCut(exitAddress, verdict.exitAddress);
    CopyCut(countryCode, verdict.countryCode);
}

// Exit address and country code come back as SetVerdict() cut them.
CheckVerdict ProxyEntry::Verdict() const {
    CheckVerdict verdict;
    verdict.level = level;
    verdict.verified = verified;
    verdict.latencyMs = latencyMs;
    verdict.exitAddress = exitAddress;
    verdict.countryCode = countryCode;
    return verdict;
}
