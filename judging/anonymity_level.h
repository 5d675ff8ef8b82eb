#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judging/header_field.h"
#include "judging/ip_address.h"

namespace judging {

// How much a proxy gives away, as a judge sees the request it carries. The same rules serve
// veilstrand-judge (the judge's view) and the program reading what a public judge reports
// (the client's view). Everything here is pure: headers and texts are hostile, the work is
// linear in their size, and any thread may call.
enum class AnonymityLevel { kTransparent = 0, kAnonymous = 1, kElite = 2 };

// "transparent", "anonymous", "elite".
const char* LevelName(AnonymityLevel level);

// The level of exactly one of the lower-case names; anything else is none.
std::optional<AnonymityLevel> ParseLevelName(std::string_view name);

// The reply line's STATUS: 0 for transparent, 1 for anonymous and elite.
int StatusOfLevel(AnonymityLevel level);

// False for the ordinary headers that clients send on their own: Host, User-Agent, every name
// that starts with "Accept", Connection, Proxy-Connection, Keep-Alive, Cache-Control, Pragma,
// Content-Length, Content-Type, TE, Upgrade-Insecure-Requests, If-Modified-Since,
// If-None-Match and Date (any case). Every other header is judged: proxies pass their
// client's address on under many names, Via among them.
bool IsJudgedHeader(std::string_view name);

// True for the headers that proxies add to say that they are there (any case): Via,
// Forwarded, X-Forwarded-For, X-Real-IP, Client-IP, X-Client-IP, Forwarded-For, X-Forwarded,
// X-Originating-IP, True-Client-IP, X-ProxyUser-Ip and X-Proxy-ID. Names as sent on the wire:
// a caller that reads a CGI dump turns HTTP_X_FORWARDED_FOR back into X-Forwarded-For first.
bool IsProxyHeader(std::string_view name);

// The first address that a judged header of `headers` names and that differs from `source`,
// as text; empty when there is none. A header that names only the source itself reveals
// nothing: the proxy, if any, is the client.
std::string FindRevealedAddress(const std::vector<HeaderField>& headers, const IpAddress& source);

// The judge's view of a request that came from `source`. The judge cannot know the client's
// own address, so a judged header that names any address other than `source` is taken as the
// client's: transparent. Else a proxy header present (whatever its value): anonymous. Else
// elite.
AnonymityLevel LevelSeenByJudge(const std::vector<HeaderField>& headers, const IpAddress& source);

// The client's view of what a judge reports: the request headers it saw and `exitTexts`, what
// it wrote as the address the request came from ("a, b" lists count, as each address in any
// text does). `own` are the user's own addresses.
//
//   transparent  one of `own` is an address token in any header value or exit text (never a
//                substring: 1.2.3.4 is not in 11.2.3.45)
//   anonymous    else a proxy header is present, or a judged header names an address that is
//                not one of the exit addresses (another proxy's, or a client's of the chain)
//   elite        otherwise
//
// A header naming only the exit address reveals nothing, as for the judge. With `own` empty
// nothing is transparent by address; callers refuse to judge without their own addresses.
AnonymityLevel LevelSeenByClient(const std::vector<HeaderField>& headers,
                                 const std::vector<std::string>& exitTexts,
                                 const std::vector<IpAddress>& own);

}  // namespace judging
