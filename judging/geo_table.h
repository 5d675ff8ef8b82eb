#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "judging/ip_address.h"

namespace judging {

// Address ranges and their country codes, read from the text format of tor's geoip files
// (Debian's tor-geoipdb ships both):
//
//   # comment
//   16777216,16777471,AU                          geoip:  low,high,CC as decimal IPv4 values
//   2001:4:112::,2001:4:112:ffff:ffff:ffff:ffff:ffff,US   geoip6: low,high,CC as IPv6 text
//
// Both ends are included. Each family has its own loader, as the files are separate: Load
// takes the IPv4 lines and skips the IPv6 ones, LoadV6 the other way round, and each replaces
// only its own family's ranges. Lookup finds either family.
//
// Threading: the loaders change the table and must not run while another thread looks up;
// once loaded it is only read, so any number of threads may look up at once.
class CGeoTable {
public:
    // Replaces the IPv4 ranges with those of `text`. False, with the table unchanged and
    // `error` naming the line, for a malformed line or ranges that overlap.
    bool Load(std::string_view text, std::string& error);
    // As Load, from a file; a file without any IPv4 range is refused as well.
    bool LoadFile(const std::string& path, std::string& error);

    // As Load, for the IPv6 ranges; lines of decimal numbers are skipped.
    bool LoadV6(std::string_view text, std::string& error);
    // As LoadFile, for the IPv6 ranges; a file without any IPv6 range is refused.
    bool LoadFileV6(const std::string& path, std::string& error);

    // Country code of the range that holds `address` (IPv4, host order), or "??".
    std::string_view Lookup(std::uint32_t address) const;
    // Country code of the range that holds `address`, of either family, or "??". IPv4-mapped
    // IPv6 addresses are IPv4 already (see IpAddress) and are found in the IPv4 ranges.
    std::string_view Lookup(const IpAddress& address) const;

    std::size_t size() const { return ranges_.size(); }  // IPv4 ranges
    std::size_t sizeV6() const { return ranges6_.size(); }

private:
    // A 128-bit address as two halves, high first, so that comparing compares the address.
    struct Value6 {
        std::uint64_t high;
        std::uint64_t low;
        auto operator<=>(const Value6&) const = default;
    };
    template <typename Value>
    struct Range {
        Value low;
        Value high;
        std::array<char, 2> code;
    };
    // Sorted by `low`, without overlaps, so a binary search finds the one candidate.
    std::vector<Range<std::uint32_t>> ranges_;
    std::vector<Range<Value6>> ranges6_;
};

inline constexpr std::string_view kUnknownCountryCode = "??";

}  // namespace judging
