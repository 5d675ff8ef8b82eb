/*
 * Reads IPv4 ranges from text into a sorted vector and finds the country code of an address by
 * binary search. LoadFile reads the whole file and runs Load on a temporary table; Load parses
 * line by line, sorts and rejects overlaps. The member vector is replaced as the last step of
 * either, so a failed load keeps the old table. Lookup depends on the order and the absence of
 * overlaps that Load establishes.
 */
#include "judge/geo_table.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace judge {
namespace {

bool ParseNumber(std::string_view text, std::uint32_t& value) {
    const char* end = text.data() + text.size();
    // from_chars takes no leading blank or plus sign and reports a value above 4294967295 as an
    // error. Comparing ptr with end refuses trailing characters, as in "12x".
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Letters are stored in upper case; anything that would break the reply line is refused.
bool ParseCode(std::string_view text, std::array<char, 2>& code) {
    if (text.size() != 2)
        return false;
    for (std::size_t i = 0; i < 2; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '?'))
            return false;
        code[i] = c;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

bool CGeoTable::Load(std::string_view text, std::string& error) {
    std::vector<Range> ranges;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = std::min(text.find('\n', start), text.size());
        const std::string_view line = Trim(text.substr(start, lf - start));
        start = lf + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t first = line.find(',');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(',', first + 1);
        // The IPv6 file has the same shape with addresses in place of numbers.
        if (second != std::string_view::npos &&
            line.substr(0, first).find(':') != std::string_view::npos)
            continue;
        Range range{};
        // The order matters: the missing comma is tested before second is used for cutting, and
        // low is compared with high after both have been parsed.
        if (second == std::string_view::npos ||
            !ParseNumber(Trim(line.substr(0, first)), range.low) ||
            !ParseNumber(Trim(line.substr(first + 1, second - first - 1)), range.high) ||
            !ParseCode(Trim(line.substr(second + 1)), range.code) || range.low > range.high) {
            error = "line " + std::to_string(lineNumber) +
                    ": not \"low,high,CC\": " + std::string(line.substr(0, 80));
            return false;
        }
        ranges.push_back(range);
    }
    // The file is sorted already; sorting anyway costs little and spares us trusting it.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.low < b.low; });
    // After sorting by low, comparing neighbours is enough to find an overlap. Both ends belong to
    // a range, so 10-20 and 20-30 overlap, while 10-20 and 21-30 do not.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].low <= ranges[i - 1].high) {
            error = "ranges overlap: " + std::to_string(ranges[i - 1].low) + "," +
                    std::to_string(ranges[i - 1].high) + " and " + std::to_string(ranges[i].low) +
                    "," + std::to_string(ranges[i].high);
            return false;
        }
    }
    ranges_ = std::move(ranges);
    return true;
}

bool CGeoTable::LoadFile(const std::string& path, std::string& error) {
    std::error_code ignored;
    std::ifstream in(path, std::ios::binary);
    // Opening a directory as a stream can succeed on Linux, hence the separate test.
    if (!in || std::filesystem::is_directory(path, ignored)) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    // Loading into a temporary lets the check for an empty result come before this table is
    // touched; Load itself accepts text without ranges.
    CGeoTable loaded;
    if (!loaded.Load(contents.str(), error)) {
        error = path + ": " + error;
        return false;
    }
    if (loaded.ranges_.empty()) {
        // Most likely the IPv6 file, or the wrong file altogether.
        error = path + ": no IPv4 ranges";
        return false;
    }
    ranges_ = std::move(loaded.ranges_);
    return true;
}

std::string_view CGeoTable::Lookup(std::uint32_t address) const {
    // The last range that starts at or below the address is the only one that can hold it.
    const auto after =
        std::upper_bound(ranges_.begin(), ranges_.end(), address,
                         [](std::uint32_t value, const Range& range) { return value < range.low; });
    if (after == ranges_.begin())
        return kUnknownCountryCode;
    const Range& range = *(after - 1);
    if (address > range.high)
        return kUnknownCountryCode;
    // The view points into the table, so it must not be used after a later successful load.
    return std::string_view(range.code.data(), range.code.size());
}

}  // namespace judge
