#pragma once

#include <string>
#include <vector>

#include "verify/exchange_limits.h"

namespace platform {
class CCancelSignal;
}

// Requests to judges, made by libcurl: directly, on a tunnel a SOCKS handshake of ours opened,
// or through an HTTP proxy that libcurl asks itself (an absolute-URI GET for an http:// judge,
// CONNECT for an https:// one).
//
// Every fetch is a fresh connection (each check is another proxy), plain GET with a
// browser-like user agent and "Accept: */*", no cookies, no proxy from the environment,
// redirects not followed (a redirect is an answer like any other), http and https only. An
// https judge's certificate and host name are checked against the system store, or against
// the PEM file that the environment variable VEILSTRAND_CA_FILE names (the lab's test CA). TLS
// sessions resume per judge across fetches and threads (judges/tls_session_share.h).
//
// Threading: any thread; each thread keeps its own curl handles (and with them its loaded CA
// store) for all its fetches. Not to be called from inside a curl callback.

namespace judges {

inline constexpr size_t kMaxJudgeBodyBytes = 262144;
inline constexpr const char* kCaFileVariable = "VEILSTRAND_CA_FILE";

// One request.
struct JudgeFetch {
    // The judge URL with the token filled in: http:// or https://.
    std::string url;
    // >= 0: a connected socket that already leads to the judge's host and port (a SOCKS
    // tunnel). The fetch takes ownership and closes it exactly once, whatever happens, also when
    // it never gets to use it. curl reaches it through a local relay (judges/tunnel_relay.h).
    int tunnelFd = -1;
    // "ADDR:PORT" (IPv4, or [v6]:port): ask this HTTP proxy, which resolves the judge's name
    // itself. Not together with tunnelFd (the fetch is refused).
    std::string httpProxy;
    // The numeric address of the URL's host, so that no name is looked up during a direct
    // fetch; empty: curl looks the name up. A URL with a numeric host is used as it stands, and
    // on a tunnel nothing is looked up at all. Anything but a numeric address refuses the fetch.
    std::string judgeAddress;
    // The whole fetch ends by then.
    ExchangeClock::time_point deadline;
    // Raised: the fetch ends at once, also in the middle of a TLS handshake. May be null.
    const platform::CCancelSignal* cancel = nullptr;
};

struct JudgeAnswer {
    int curlCode = 0;   // CURLcode; 0 ok. Ours: 28 at the deadline, 42 cancelled, 43 refused
    std::string error;  // curl's error text (or ours) when not ok
    long httpStatus = 0;
    // The body, at most kMaxJudgeBodyBytes (more: CURLE_WRITE_ERROR); empty when not ok.
    std::string body;
    // The judge was reached over https with its certificate checked.
    bool tls = false;
    // Direct fetches: the address curl connected to; else empty.
    std::string primaryIp;
    int elapsedMs = 0;
    bool timedOut = false;
    bool cancelled = false;
};

// One check's request.
JudgeAnswer FetchJudge(const JudgeFetch& fetch);

// The probe at the start of a search: all requests at once on one curl multi handle, each
// bounded by its own deadline and cancel signal (the probe gives all the same). Meant for
// direct requests; the fields mean what they mean to FetchJudge. The answers are in the order
// of `fetches`.
std::vector<JudgeAnswer> FetchJudgesDirect(const std::vector<JudgeFetch>& fetches);

}  // namespace judges
