/*
 * Finds out where a redirected connection was heading and what to ask the SOCKS proxy for.
 * ReadOriginalDestination gets the address from before the redirection and the socket's own
 * address from the kernel; ChooseTarget takes such a pair and gives a verdict, filling in a name
 * for a fake address and the plain address otherwise.
 */
#include "socksifier/relay/original_destination.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "socksifier/hook/name_table.h"

namespace vss {
namespace {

// SO_ORIGINAL_DST and IP6T_SO_ORIGINAL_DST: their kernel headers do not mix with the C
// library's.
constexpr int kIpv4OriginalDestination = 80;
// Equal to the IPv4 number; the level passed with it, SOL_IP or SOL_IPV6, tells the two apart.
constexpr int kIpv6OriginalDestination = 80;

bool Unspecified(const vs_endpoint& endpoint) {
    static const uint8_t kZero[16] = {};
    return std::memcmp(endpoint.address, kZero, endpoint.family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

DestinationVerdict ChooseTarget(const vs_endpoint& destination, const vs_endpoint& local,
                                int version, const FakeNameOf& nameOf, vs_socks_target& target,
                                std::string& what) {
    target = vs_socks_target{};
    target.port = destination.port;
    // Filled in before the first verdict, so `what` describes the destination on refusals too.
    char text[96];
    vs_endpoint_format(&destination, true, text, sizeof text);
    what = text;
    // A destination equal to the local address means the client connected to the relay itself, so
    // there is nowhere to forward to.
    if (vs_endpoint_equal(&destination, &local) || Unspecified(destination))
        return DestinationVerdict::kNotRedirected;
    uint32_t index = 0;
    // Comes before the SOCKS4 test on purpose: a fake IPv6 address is sent as a name and so needs
    // no IPv6 support from the proxy.
    if (vs_fake_index(&destination, &index)) {
        std::string name;
        if (!nameOf(index, name) || name.empty() || name.size() > VS_SOCKS_NAME_MAX ||
            name.find('\0') != std::string::npos)
            return DestinationVerdict::kUnknownFake;
        target.kind = VS_TARGET_NAME;
        std::memcpy(target.name, name.data(), name.size());
        what = name + ":" + std::to_string(destination.port);
        return DestinationVerdict::kTunnel;
    }
    if (destination.family == AF_INET6 && version != 5)
        return DestinationVerdict::kNoIpv6OnSocks4;
    target.kind = destination.family == AF_INET ? VS_TARGET_IPV4 : VS_TARGET_IPV6;
    std::memcpy(target.address, destination.address, destination.family == AF_INET ? 4 : 16);
    return DestinationVerdict::kTunnel;
}

bool ReadOriginalDestination(int fd, vs_endpoint& destination, vs_endpoint& localEndpoint) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    if (!vs_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&local), length, &localEndpoint)) {
        // Set by hand so that a failed conversion also leaves a reason in errno, as the failed
        // system calls do.
        errno = EAFNOSUPPORT;
        return false;
    }
    sockaddr_storage original{};
    // getsockname has overwritten the length, so it must be set to the full buffer size again.
    length = sizeof original;
    const bool ipv6 = local.ss_family == AF_INET6;
    if (::getsockopt(fd, ipv6 ? SOL_IPV6 : SOL_IP,
                     ipv6 ? kIpv6OriginalDestination : kIpv4OriginalDestination, &original,
                     &length) != 0)
        return false;
    if (!vs_endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&original), length, &destination)) {
        errno = EAFNOSUPPORT;
        return false;
    }
    return true;
}

}  // namespace vss
