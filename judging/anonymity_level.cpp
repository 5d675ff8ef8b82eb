/*
 * Grades what a proxied request gives away, using its header names and the addresses found in
 * header values. Two views share the header tables: LevelSeenByJudge knows only the address the
 * request came from, while LevelSeenByClient knows the user's own addresses and those the judge
 * reported. Both test from the most revealing level to the least, so the first match decides and
 * elite is what remains. Nothing is kept between calls.
 */
#include "judging/anonymity_level.h"

#include <algorithm>

#include "judging/address_finder.h"
#include "judging/ascii_text.h"

namespace judging {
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
// Matched as a prefix, so Accept-Encoding and Accept-Language need no entries above; any longer
// name that starts this way is ordinary too.
constexpr std::string_view kOrdinaryPrefix = "Accept";

// Proxy-Connection is not among them, though peers count it: clients send it themselves to the
// proxy they are set up for, and proxies pass it on as it came, so it says nothing about what
// the proxy adds; counting it would call an elite proxy anonymous.
constexpr std::string_view kProxyHeaders[] = {
    "Via",
    "Forwarded",
    "X-Forwarded-For",
    "X-Real-IP",
    "Client-IP",
    "X-Client-IP",
    "Forwarded-For",
    "X-Forwarded",
    "X-Originating-IP",
    "True-Client-IP",
    "X-ProxyUser-Ip",
    "X-Proxy-ID",
};

bool Holds(const std::vector<IpAddress>& all, const IpAddress& address) {
    return std::find(all.begin(), all.end(), address) != all.end();
}

// False when either list is empty.
bool AnyHeld(const std::vector<IpAddress>& addresses, const std::vector<IpAddress>& all) {
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const IpAddress& address) { return Holds(all, address); });
}

bool AnyProxyHeader(const std::vector<HeaderField>& headers) {
    return std::any_of(headers.begin(), headers.end(),
                       [](const HeaderField& header) { return IsProxyHeader(header.name); });
}

}  // namespace

const char* LevelName(AnonymityLevel level) {
    switch (level) {
        case AnonymityLevel::kAnonymous:
            return "anonymous";
        case AnonymityLevel::kElite:
            return "elite";
        case AnonymityLevel::kTransparent:
            break;
    }
    // A value outside the enumeration claims the least.
    return "transparent";
}

// Compares against LevelName's own output, so the two cannot drift apart in spelling. A new level
// must also join the list here, or its name parses as none.
std::optional<AnonymityLevel> ParseLevelName(std::string_view name) {
    for (const AnonymityLevel level :
         {AnonymityLevel::kTransparent, AnonymityLevel::kAnonymous, AnonymityLevel::kElite}) {
        if (name == LevelName(level))
            return level;
    }
    return std::nullopt;
}

// Values outside the enumeration get 0, in line with LevelName calling them transparent.
int StatusOfLevel(AnonymityLevel level) {
    return level == AnonymityLevel::kAnonymous || level == AnonymityLevel::kElite ? 1 : 0;
}

bool IsJudgedHeader(std::string_view name) {
    if (name.size() >= kOrdinaryPrefix.size() &&
        EqualsIgnoringCase(name.substr(0, kOrdinaryPrefix.size()), kOrdinaryPrefix))
        return false;
    return std::none_of(std::begin(kOrdinaryHeaders), std::end(kOrdinaryHeaders),
                        [&](std::string_view known) { return EqualsIgnoringCase(name, known); });
}

bool IsProxyHeader(std::string_view name) {
    return std::any_of(std::begin(kProxyHeaders), std::end(kProxyHeaders),
                       [&](std::string_view known) { return EqualsIgnoringCase(name, known); });
}

std::string FindRevealedAddress(const std::vector<HeaderField>& headers, const IpAddress& source) {
    for (const HeaderField& header : headers) {
        if (!IsJudgedHeader(header.name))
            continue;
        // AddressesInHeader leaves out Forwarded's by=, which would otherwise pass the proxy's own
        // address off as the client's.
        for (const IpAddress& address : AddressesInHeader(header.name, header.value)) {
            if (!(address == source))
                return address.ToString();
        }
    }
    return {};
}

AnonymityLevel LevelSeenByJudge(const std::vector<HeaderField>& headers, const IpAddress& source) {
    if (!FindRevealedAddress(headers, source).empty())
        return AnonymityLevel::kTransparent;
    return AnyProxyHeader(headers) ? AnonymityLevel::kAnonymous : AnonymityLevel::kElite;
}

AnonymityLevel LevelSeenByClient(const std::vector<HeaderField>& headers,
                                 const std::vector<std::string>& exitTexts,
                                 const std::vector<IpAddress>& own) {
    std::vector<IpAddress> exits;
    // Duplicates may pile up here; the list is only asked whether it holds an address.
    for (const std::string& text : exitTexts) {
        const std::vector<IpAddress> named = AddressesInText(text);
        exits.insert(exits.end(), named.begin(), named.end());
    }
    if (!own.empty()) {
        // Anywhere, whatever the header is called: Forwarded's by=, Host, or a made-up name.
        if (AnyHeld(exits, own) ||
            std::any_of(headers.begin(), headers.end(), [&](const HeaderField& header) {
                return AnyHeld(AddressesInText(header.value), own);
            }))
            return AnonymityLevel::kTransparent;
    }
    // Has to follow the test against `own`: an X-Forwarded-For carrying the user's address is
    // transparent, not merely anonymous.
    if (AnyProxyHeader(headers))
        return AnonymityLevel::kAnonymous;
    for (const HeaderField& header : headers) {
        if (!IsJudgedHeader(header.name))
            continue;
        for (const IpAddress& address : AddressesInHeader(header.name, header.value)) {
            if (!Holds(exits, address))
                return AnonymityLevel::kAnonymous;
        }
    }
    return AnonymityLevel::kElite;
}

}  // namespace judging
