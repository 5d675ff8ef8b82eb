#pragma once

#include <string>

// What a passed check learned of a proxy besides "usable": carried from the check to the
// engine's checked list and on to whoever offers the proxy (window, veilstrand-cli).

// Anonymity levels, in the order of what they hide. The numbers are stable: they travel in
// ProxyEntry and in veilstrand-cli's output.
enum CheckLevel : int {
    CHECK_LEVEL_UNKNOWN = -1,
    CHECK_LEVEL_TRANSPARENT = 0,  // the user's own address reaches the judge
    CHECK_LEVEL_ANONYMOUS = 1,    // proxy headers show, the user's address does not
    CHECK_LEVEL_ELITE = 2,        // nothing shows that a proxy is in the way
};

// "transparent", "anonymous", "elite", or "unknown".
const char* CheckLevelName(int level);

struct CheckVerdict {
    int level = CHECK_LEVEL_UNKNOWN;
    std::string exitAddress;  // the address the judge saw the request come from
    std::string countryCode;  // two letters, or empty when nobody knew the exit's country
    // The judge wrote the verdict and no proxy could have changed it: it came over HTTPS with a
    // checked certificate, or was signed by a judge whose public key is pinned.
    bool verified = false;
    int latencyMs = -1;       // the check's whole time, connect to verdict
    std::string judge;        // the URL (or host) of the judge that gave it
};
