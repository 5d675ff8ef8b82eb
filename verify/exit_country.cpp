/*
 * Turns an address into a country code through range tables loaded on demand, with one slot for
 * each address family. ExitCountryCode parses the text, picks the slot and gets the table from
 * RangesOf, which reads a file only when its path differs from the slot's. The lock covers the
 * slots and the reading but not the lookup, which works on the caller's own shared pointer.
 */
#include "verify/exit_country.h"

#include <memory>
#include <mutex>

#include "judging/geo_table.h"
#include "judging/ip_address.h"
#include "shell/tracer.h"

namespace {

// One loaded file of one family. A table is immutable once published, so lookups need no lock.
struct LoadedRanges {
    std::string path;
    std::shared_ptr<const judging::CGeoTable> table;  // null when the file could not be read
};

std::mutex loadLock;
LoadedRanges ipv4Ranges;
LoadedRanges ipv6Ranges;

std::shared_ptr<const judging::CGeoTable> RangesOf(LoadedRanges& loaded, const std::string& path,
                                                   bool v6) {
    // Held during the read as well, so threads that arrive together cause one read and the others
    // wait for its result.
    std::lock_guard lock(loadLock);
    if (loaded.path == path && (loaded.table || path.empty()))
        return loaded.table;
    if (loaded.path == path)
        return nullptr;  // failed before, and traced then
    // Recorded before the read: if that fails, this path with a null table is the mark that stops
    // further tries.
    loaded.path = path;
    // Lookups still running in the old table keep it alive through their own pointers.
    loaded.table.reset();
    if (path.empty())
        return nullptr;
    auto table = std::make_shared<judging::CGeoTable>();
    std::string error;
    const bool read = v6 ? table->LoadFileV6(path, error) : table->LoadFile(path, error);
    if (!read) {
        Trace(TRACE_WARNING, "Country ranges %s cannot be used: %s", path.c_str(), error.c_str());
        return nullptr;
    }
    Trace(TRACE_INFO, "Country ranges read from %s", path.c_str());
    loaded.table = std::move(table);
    return loaded.table;
}

}  // namespace

std::string ExitCountryCode(const std::string& exitAddress, const std::string& geoipFile,
                            const std::string& geoip6File) {
    const auto address = judging::ParseIpAddress(exitAddress);
    if (!address)
        return {};
    const auto table =
        address->v6 ? RangesOf(ipv6Ranges, geoip6File, true) : RangesOf(ipv4Ranges, geoipFile, false);
    if (!table)
        return {};
    const std::string_view code = table->Lookup(*address);
    return code == judging::kUnknownCountryCode ? std::string() : std::string(code);
}

void PreloadCountryRanges(const std::string& geoipFile, const std::string& geoip6File) {
    RangesOf(ipv4Ranges, geoipFile, false);
    RangesOf(ipv6Ranges, geoip6File, true);
}
