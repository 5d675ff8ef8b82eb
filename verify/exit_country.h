#pragma once

#include <string>

// The country of a proxy's exit address when its judge does not say: looked up in the range
// files of GeoIPFile (IPv4) and GeoIP6File (IPv6), Debian's tor-geoipdb by default.
//
// Each file is read once per process and kept (a search asks thousands of times); a path that
// changes is read anew. A file that cannot be read is traced once, and its addresses then have
// no country. Threading: any thread.

// The two-letter code of `exitAddress` (IPv4 or IPv6 text), or empty when none is known.
std::string ExitCountryCode(const std::string& exitAddress, const std::string& geoipFile,
                            const std::string& geoip6File);

// Reads the files now, so that the first check does not wait for them (the start of a search).
void PreloadCountryRanges(const std::string& geoipFile, const std::string& geoip6File);
