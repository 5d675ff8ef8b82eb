#include "judging/geo_table.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

namespace judging {
namespace {

// The real files are 10 and 16 MB; a path that names something endless (/dev/zero) or huge
// must not fill the memory.
constexpr std::uintmax_t kMaxFileBytes = 256u << 20;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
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

// Big-endian bytes into the two halves, so that values compare as the addresses do.
template <typename Value6>
void FillValue6(const std::array<std::uint8_t, 16>& bytes, Value6& value) {
    value = {};
    for (std::size_t i = 0; i < 8; ++i) {
        value.high = value.high << 8 | bytes[i];
        value.low = value.low << 8 | bytes[i + 8];
    }
}

bool ParseValue(std::string_view text, std::uint32_t& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

template <typename Value6>
bool ParseValue(std::string_view text, Value6& value) {
    // Colons make it IPv6 text; a zone has no place in a table.
    if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos)
        return false;
    const auto address = ParseIpAddress(text);
    if (!address)
        return false;
    std::array<std::uint8_t, 16> bytes = address->bytes;
    if (!address->v6) {
        // ::ffff:a.b.c.d, which IpAddress holds as IPv4; looked up in the IPv4 ranges, but a
        // table may still name it.
        bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::copy_n(address->bytes.begin(), 4, bytes.begin() + 12);
    }
    FillValue6(bytes, value);
    return true;
}

bool IsDecimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One range of a table, with where it was written.
template <typename Range>
struct Parsed {
    Range range;
    std::size_t lineNumber;
    std::string_view line;
};

// Calls `take(parsed)` for each "low,high,CC" line of one family in `text`, in order, while it
// returns true; `otherFamily` tells the first field of a line that belongs to the other file,
// which is skipped. False, with `error` naming the line, for a malformed one.
template <typename Range, typename Skip, typename Take>
bool ForEachRange(std::string_view text, Skip otherFamily, std::string& error, Take take) {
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
        if (second != std::string_view::npos && otherFamily(Trim(line.substr(0, first))))
            continue;
        Range range{};
        if (second == std::string_view::npos ||
            !ParseValue(Trim(line.substr(0, first)), range.low) ||
            !ParseValue(Trim(line.substr(first + 1, second - first - 1)), range.high) ||
            !ParseCode(Trim(line.substr(second + 1)), range.code) || range.high < range.low) {
            error = "line " + std::to_string(lineNumber) +
                    ": not \"low,high,CC\": " + std::string(line.substr(0, 80));
            return false;
        }
        if (!take(Parsed<Range>{range, lineNumber, line}))
            return false;
    }
    return true;
}

template <typename Range>
std::string OverlapError(const Parsed<Range>& one, const Parsed<Range>& other) {
    const auto& [earlier, later] =
        one.lineNumber < other.lineNumber ? std::tie(one, other) : std::tie(other, one);
    return "line " + std::to_string(later.lineNumber) + ": range overlaps that of line " +
           std::to_string(earlier.lineNumber) + ": " + std::string(later.line.substr(0, 80)) +
           " and " + std::string(earlier.line.substr(0, 80));
}

// Reads the ranges of one family in `text` into `ranges`, sorted and without overlaps;
// `ranges` is left as it was on failure.
template <typename Range, typename Skip>
bool ParseRanges(std::string_view text, Skip otherFamily, std::vector<Range>& ranges,
                 std::string& error) {
    // Each range keeps its line, so that an overlap is named by the lines that hold it. The
    // files are sorted; any other order is sorted first.
    std::vector<Parsed<Range>> all;
    all.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    if (!ForEachRange<Range>(text, otherFamily, error, [&](const Parsed<Range>& one) {
            all.push_back(one);
            return true;
        }))
        return false;
    const auto byLow = [](const Parsed<Range>& a, const Parsed<Range>& b) {
        return a.range.low < b.range.low;
    };
    if (!std::is_sorted(all.begin(), all.end(), byLow))
        std::stable_sort(all.begin(), all.end(), byLow);
    for (std::size_t i = 1; i < all.size(); ++i) {
        if (!(all[i - 1].range.high < all[i].range.low)) {
            error = OverlapError(all[i - 1], all[i]);
            return false;
        }
    }
    std::vector<Range> sorted;
    sorted.reserve(all.size());
    for (const Parsed<Range>& one : all)
        sorted.push_back(one.range);
    ranges = std::move(sorted);
    return true;
}

bool ReadFile(const std::string& path, std::string& contents, std::string& error) {
    std::error_code failed;
    const auto status = std::filesystem::status(path, failed);
    if (failed || !std::filesystem::is_regular_file(status)) {
        error = "cannot read " + path + (failed ? "" : ": not a regular file");
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    std::ifstream in(path, std::ios::binary);
    if (failed || !in) {
        error = "cannot read " + path;
        return false;
    }
    const auto tooLarge = [&] {
        error = path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        return false;
    };
    if (size > kMaxFileBytes)
        return tooLarge();
    // Straight into the string, then whatever a file that grew meanwhile has more.
    contents.resize(static_cast<std::size_t>(size));
    in.read(contents.data(), static_cast<std::streamsize>(size));
    contents.resize(static_cast<std::size_t>(in.gcount()));
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        contents.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (contents.size() > kMaxFileBytes)
            return tooLarge();
    }
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

template <typename Range>
std::string_view Find(const std::vector<Range>& ranges, const decltype(Range::low)& address) {
    // The last range that starts at or below the address is the only one that can hold it.
    const auto after = std::upper_bound(
        ranges.begin(), ranges.end(), address,
        [](const decltype(Range::low)& value, const Range& range) { return value < range.low; });
    if (after == ranges.begin())
        return kUnknownCountryCode;
    const Range& range = *(after - 1);
    if (range.high < address)
        return kUnknownCountryCode;
    return std::string_view(range.code.data(), range.code.size());
}

}  // namespace

bool CGeoTable::Load(std::string_view text, std::string& error) {
    // The IPv6 file has the same shape with addresses in place of numbers.
    const auto isV6 = [](std::string_view field) {
        return field.find(':') != std::string_view::npos;
    };
    return ParseRanges(text, isV6, ranges_, error);
}

bool CGeoTable::LoadV6(std::string_view text, std::string& error) {
    return ParseRanges(text, IsDecimal, ranges6_, error);
}

bool CGeoTable::LoadFile(const std::string& path, std::string& error) {
    std::string contents;
    if (!ReadFile(path, contents, error))
        return false;
    CGeoTable loaded;
    if (!loaded.Load(contents, error)) {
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

bool CGeoTable::LoadFileV6(const std::string& path, std::string& error) {
    std::string contents;
    if (!ReadFile(path, contents, error))
        return false;
    CGeoTable loaded;
    if (!loaded.LoadV6(contents, error)) {
        error = path + ": " + error;
        return false;
    }
    if (loaded.ranges6_.empty()) {
        error = path + ": no IPv6 ranges";
        return false;
    }
    ranges6_ = std::move(loaded.ranges6_);
    return true;
}

std::string_view CGeoTable::Lookup(std::uint32_t address) const {
    return Find(ranges_, address);
}

std::string_view CGeoTable::Lookup(const IpAddress& address) const {
    if (!address.v6)
        return Lookup(address.V4());
    Value6 value{};
    FillValue6(address.bytes, value);
    return Find(ranges6_, value);
}

}  // namespace judging
