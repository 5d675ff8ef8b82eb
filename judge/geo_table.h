#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace judge {

// IPv4 ranges and their country codes, read from the text format of tor's geoip file:
//
//   # comment
//   16777216,16777471,AU          low,high,CC: decimal IPv4 values, both ends included
//
// IPv6 lines (addresses written with colons) are skipped. Read once at start, then only
// looked up, so it may be shared between threads.
class CGeoTable {
public:
    // Replaces the table with the ranges of `text`. False, with the table unchanged and
    // `error` naming the line, for a malformed line or ranges that overlap.
    bool Load(std::string_view text, std::string& error);
    // As Load; a file without any IPv4 range is refused as well.
    bool LoadFile(const std::string& path, std::string& error);

    // Country code of the range that holds `address` (host order), or "??".
    std::string_view Lookup(std::uint32_t address) const;

    std::size_t size() const { return ranges_.size(); }

private:
    struct Range {
        std::uint32_t low;
        std::uint32_t high;
        std::array<char, 2> code;
    };
    // Sorted by `low`, without overlaps, so a binary search finds the one candidate.
    std::vector<Range> ranges_;
};

inline constexpr std::string_view kUnknownCountryCode = "??";

}  // namespace judge
