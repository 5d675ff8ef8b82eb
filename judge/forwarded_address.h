#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "judge/http_request.h"
#include "judge/ip_address.h"

namespace judge {

// True for the headers through which proxies pass on the address of their client
// (X-Forwarded-For, Forwarded, Client-IP, X-Real-IP, X-Tinyproxy and their kin).
bool IsForwardingHeader(std::string_view name);

// Every IPv4 or IPv6 address named in the value of forwarding header `name`. For Forwarded
// only the for= parameters count (by= names the proxy itself). Ports, brackets, quotes and
// zones around an address are dropped; words that are no address ("unknown", "_hidden")
// are skipped.
std::vector<IpAddress> AddressesInForwardingHeader(std::string_view name, std::string_view value);

// The first address in a forwarding header of `headers` that differs from `source`, as
// text; empty when there is none. A header that names only the source itself reveals
// nothing: the proxy, if any, is the client.
std::string FindRevealedAddress(const std::vector<HttpHeader>& headers, const IpAddress& source);

}  // namespace judge
