#pragma once

// Where a connection redirected to a sealed launch's relay was going, and what the relay asks
// the proxy for in its place: a fake address from the name table goes as its name, any other
// as the address itself.

#include <cstdint>
#include <functional>
#include <string>

#include "socksifier/common/net_endpoint.h"
#include "socksifier/socks/socks_protocol.h"

namespace vss {

enum class DestinationVerdict {
    kTunnel,          // `target` is what to ask the proxy for
    kUnknownFake,     // a fake address that stands for no name (any longer): refused
    kNoIpv6OnSocks4,  // SOCKS4 cannot carry an IPv6 address
    kNotRedirected,   // a connect to the listener itself (or to nowhere): nothing to tunnel
};

// The name in slot `index` of the name table; false when the slot is empty or out of range.
using FakeNameOf = std::function<bool(uint32_t index, std::string& name)>;

// Decides the target for `destination`, which a connection accepted at `local` was going to,
// on a proxy of `version` (4 or 5). Loopback destinations other than the listener are
// tunnelled like any other: the rules decide what stays inside. `what` names the destination
// for the log, the name where there is one ("name:port", "192.0.2.1:80").
DestinationVerdict ChooseTarget(const vs_endpoint& destination, const vs_endpoint& local,
                                int version, const FakeNameOf& nameOf, vs_socks_target& target,
                                std::string& what);

// The original destination of the accepted connection `fd` (SO_ORIGINAL_DST, or
// IP6T_SO_ORIGINAL_DST on an IPv6 socket) and its local address. False with errno when the
// kernel knows none.
bool ReadOriginalDestination(int fd, vs_endpoint& destination, vs_endpoint& local);

}  // namespace vss
