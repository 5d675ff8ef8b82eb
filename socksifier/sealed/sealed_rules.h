#pragma once

// The nftables rules of the sealed namespace. Built as text by a pure function, installed
// through libnftables (never the nft program) in the namespace the caller is in.
//
// In the order they act on a packet the application sends:
//   - anything to port 53, TCP or UDP, any address, loopback included: to the DNS port;
//   - TCP to an exempt loopback range: left alone (stays inside the namespace);
//   - all other TCP: to the TCP port, where the relay reads the original destination;
//   - then, in the filter chain: replies and redirected flows pass, exempt ranges pass, the
//     rest is rejected (TCP with a reset, anything else with admin-prohibited) so that the
//     sender fails at once instead of waiting.

#include <cstdint>
#include <string>
#include <vector>

#include "socksifier/common/direct_set.h"

namespace vss {

// The loopback part of a direct set: each IPv4 range clipped to 127.0.0.0/8 and each IPv6
// range that holds ::1 as ::1/128; ranges without loopback drop out. With the default set
// that is 127.0.0.0/8 and ::1.
std::vector<vs_cidr> LoopbackExemptions(const vs_direct_set& direct);

// The whole ruleset, one table of its own ("inet veilstrand_sealed").
std::string SealedRuleset(uint16_t tcpPort, uint16_t dnsPort, const std::vector<vs_cidr>& exempt);

// Installs `ruleset`; on failure false with `error` set to libnftables' own message.
bool ApplySealedRules(const std::string& ruleset, std::string& error);

}  // namespace vss
