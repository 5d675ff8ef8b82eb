#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "judge/http_request.h"
#include "judge/ip_address.h"

namespace judge {

// False for the ordinary headers that clients send on their own: Host, User-Agent, every name
// that starts with "Accept", Connection, Proxy-Connection, Keep-Alive, Cache-Control, Pragma,
// Content-Length, Content-Type, TE, Upgrade-Insecure-Requests, If-Modified-Since,
// If-None-Match and Date (any case). Every other header is judged: proxies pass their
// client's address on under many names, Via among them.
bool IsJudgedHeader(std::string_view name);

// Every IPv4 or IPv6 address written in `text`, in order. Words are the runs of letters,
// digits and ". : % _ -"; so quotes, brackets, lists, "for=" and URLs around an address do not
// matter. A word names an address when it is IPv6 text ("2001:db8::1", "fe80::1%eth0",
// "::ffff:192.0.2.5", which is held as IPv4), or when it or a piece of it between colons
// ("192.0.2.5:8080") is a dotted address of exactly four parts, each decimal, octal with a
// leading 0 or hexadecimal with 0x ("192.000.002.005", "0300.0.02.5", "0xc0.0x0.0x2.0x5").
// Bare numbers and dotted words of fewer parts ("8080", "1.1", "127.1") are no address.
std::vector<IpAddress> AddressesInText(std::string_view text);

// The addresses that header `name` names: for Forwarded those of its for= parameters only
// (by= names the proxy itself), for any other header all those of its value.
std::vector<IpAddress> AddressesInHeader(std::string_view name, std::string_view value);

// The first address that a judged header of `headers` names and that differs from `source`,
// as text; empty when there is none. A header that names only the source itself reveals
// nothing: the proxy, if any, is the client.
std::string FindRevealedAddress(const std::vector<HttpHeader>& headers, const IpAddress& source);

}  // namespace judge
