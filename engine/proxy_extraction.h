#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy_entry.h"

// Finding address and port pairs in proxy listings of any layout: HTML tables, plain text
// lists, vendor lists with a score and an SSL mark behind the port. One pass over the text
// with bounded look-ahead; pure functions apart from a detail trace record per entry.

// Appends every pair found in `text` (up to its first NUL) to `entries`, in text order, and
// returns how many it appended. With `parseExtras` the vendor fields ":score:ssl" behind a
// port are read; with `isHttp` every entry gets type 1.
size_t ExtractProxyEntries(std::string_view text, std::vector<ProxyEntry>& entries,
                           bool parseExtras, bool isHttp);

// Reads the digits at `position` (advancing it), stopping after the fourth; false when a
// fourth digit was read. No digits at all is fine.
bool ReadOctet(std::string_view text, size_t& position);

// A dotted quad at `start`: a digit, then four octets of up to three digits joined by dots
// (octets after a dot may be empty, values are not checked). Stores the address text and the
// position after it.
bool ParseDottedQuad(std::string_view text, size_t start, std::string& address, size_t& end);

// The first position at or after `position` that is neither whitespace nor inside a "<…>" tag.
size_t SkipSpaceAndTags(std::string_view text, size_t position);

// Reads ":score[:ssl]" at the start of `tail` into the entry.
void ParseExtras(ProxyEntry& entry, std::string_view tail);
