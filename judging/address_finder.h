#pragma once

#include <string_view>
#include <vector>

#include "judging/ip_address.h"

namespace judging {

// Every IPv4 or IPv6 address written in `text`, in order. Pure; `text` is hostile and may be
// anything; the work is linear in its size.
//
// Words are the runs of letters, digits and ". : % _ -"; so quotes, brackets, lists, "for=" and
// URLs around an address do not matter. In a word, a percent escape of a word character is
// that character ("127%2E0%2E0%2E1", either case) and any other escape ("%2C") separates;
// "-" and "_" join pieces ("host-127.0.0.1", "127.0.0.1_x", "x_2001:db8::1"); and dots at a
// piece's end are a sentence's or a name's ("127.0.0.1.").
// A piece names an address when it is IPv6 text ("2001:db8::1", "fe80::1%eth0",
// "::ffff:192.0.2.5", which is held as IPv4), or when it or a part of it between colons
// ("192.0.2.5:8080") is a dotted address of exactly four parts, each decimal, octal with a
// leading 0 or hexadecimal with 0x ("192.000.002.005", "0300.0.02.5", "0xc0.0x0.0x2.0x5").
// Never a substring: "11.2.3.45" names 11.2.3.45 only, "a1.2.3.4" and "1.2.3.4.5" nothing.
// Bare numbers and dotted words of fewer parts ("8080", "1.1", "127.1") are no address.
std::vector<IpAddress> AddressesInText(std::string_view text);

// The addresses that header `name` names: for Forwarded those of its for= parameters only
// (by= names the proxy itself), for any other header all those of its value.
std::vector<IpAddress> AddressesInHeader(std::string_view name, std::string_view value);

}  // namespace judging
