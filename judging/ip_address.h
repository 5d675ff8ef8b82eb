#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace judging {

// An IPv4 or IPv6 address in a form that compares by value. IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d) are held as IPv4, so a dual-stack socket and a header that names the plain
// IPv4 address agree. A plain value: copy and share it freely.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four

    bool operator==(const IpAddress&) const = default;

    // Host-order value of an IPv4 address (0 for IPv6).
    std::uint32_t V4() const;
    // Dotted quad, or the compressed IPv6 text.
    std::string ToString() const;
};

// Parses a literal address: a dotted quad or IPv6 text (a "%zone" suffix is dropped). No
// names, no brackets, no port.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

}  // namespace judging
