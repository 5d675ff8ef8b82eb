#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "verify/check_verdict.h"

// Proxy type codes, one meaning throughout the program.
enum ProxyTypeCode : int32_t {
    PROXY_TYPE_UNKNOWN = 0,  // an entry of a SOCKS list: the checker tries the SOCKS types
    PROXY_TYPE_HTTP = 1,
    PROXY_TYPE_SOCKS4 = 4,
    PROXY_TYPE_SOCKS5 = 5,
};

// "HTTP" for type 1, else "SOCKS<type>".
std::string ProxyTypeText(int type);

// A candidate proxy: a plain value copied whole into and out of the work lists, so that no
// thread ever shares a pointer to one. A value-initialised entry (`ProxyEntry entry{};`) is all
// zero: empty texts, zero numbers, false.
struct ProxyEntry {
    char address[100];  // dotted IPv4 text as found in the listing
    int32_t port;
    int32_t type;       // ProxyTypeCode
    char country[100];  // country name reported when the proxy passed a check
    float score;        // vendor lists only; checked highest first
    bool sslCapable;    // vendor HTTP list only
    // What the check that passed it learned (verify/check_verdict.h); zero until then.
    int32_t level;         // CheckLevel
    bool verified;
    int32_t latencyMs;
    char exitAddress[64];  // IPv4 or IPv6 text
    char countryCode[3];

    // The texts are cut to fit their fields, terminator included.
    void SetAddress(std::string_view text);
    void SetCountry(std::string_view text);
    // Copies a passed check's verdict into the entry.
    void SetVerdict(const CheckVerdict& verdict);
    CheckVerdict Verdict() const;
};
