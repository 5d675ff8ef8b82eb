#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The decisions in setting up a judge fetch, apart from curl. Pure; any thread.

namespace judges {

// The CURLOPT_RESOLVE lines of one fetch. A fetch pins the URL's host to the numeric address
// the caller gives, so that no name is looked up during a check. Pins live in the DNS cache of
// the thread's curl multi handle, which outlasts a fetch, so every plan first removes the pin
// an earlier fetch of the same host and port may have left.
//
//   host      the URL's host as curl's URL API gives it: a name, a dotted IPv4 address or a
//             bracketed IPv6 address; a numeric host is never looked up and gets no lines
//   port      the URL's port (the scheme's default when the URL names none)
//   address   numeric IPv4, or IPv6 with or without brackets; empty: none given
//
// nullopt when `address` is not a numeric address: curl would skip a malformed pin and look
// the name up, so the fetch must not run.
std::optional<std::vector<std::string>> ResolveLines(std::string_view host, long port,
                                                     std::string_view address);

// The CURLOPT_PROXY value for an HTTP proxy given as "ADDR:PORT" (dotted IPv4) or
// "[IPV6]:PORT": "http://" and the same. nullopt for anything else (a name, credentials, a
// path, a port outside 1..65535), which the proxy string must never smuggle into curl.
std::optional<std::string> HttpProxyUrl(std::string_view proxy);

}  // namespace judges
