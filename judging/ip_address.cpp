#include "judging/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace judging {

std::uint32_t IpAddress::V4() const {
    if (v6)
        return 0;
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

std::string IpAddress::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    if (const size_t zone = text.find('%'); zone != std::string_view::npos)
        text = text.substr(0, zone);
    // inet_pton wants a terminated string; anything longer than the longest address is no
    // address, and a NUL inside would end it early ("1.2.3.4\0junk"). A buffer on the stack:
    // the country table parses half a million of these.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
        text.find('\0') != std::string_view::npos)
        return std::nullopt;
    char terminated[INET6_ADDRSTRLEN] = {};
    std::memcpy(terminated, text.data(), text.size());
    IpAddress address;
    if (::inet_pton(AF_INET, terminated, address.bytes.data()) == 1)
        return address;
    if (::inet_pton(AF_INET6, terminated, address.bytes.data()) != 1)
        return std::nullopt;
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.bytes.begin())) {
        std::copy_n(address.bytes.begin() + 12, 4, address.bytes.begin());
        std::fill(address.bytes.begin() + 4, address.bytes.end(), std::uint8_t{0});
        return address;
    }
    address.v6 = true;
    return address;
}

}  // namespace judging
