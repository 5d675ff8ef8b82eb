#pragma once

// The network of a fresh network namespace made usable for the sealed launch: the loopback
// link up, and a default route over it for IPv4 and IPv6, so that a connect to any address
// gets as far as the nftables rules instead of failing with "network unreachable".

#include <string>

namespace vss {

// Acts on the caller's current network namespace, which it needs CAP_NET_ADMIN over.
// `ipv6` says whether the namespace has IPv6 (false when the kernel runs without it; the
// IPv4 side is then all there is). False with `error` set, errno kept, when a step failed.
bool SetUpSealedNetwork(bool& ipv6, std::string& error);

}  // namespace vss
