/*
 * Splits one settings line into an optional protocol and a URL: the first word is compared with
 * three known names, and a line where none matches is kept as the URL with type 0.
 */
#include "engine/listing_source.h"

#include <strings.h>

#include <algorithm>

#include "engine/proxy_entry.h"

ListingSource ParseListingSource(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    line.remove_prefix(first);
    const size_t blank = line.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        const std::string word(line.substr(0, blank));
        const struct {
            const char* name;
            int type;
        } protocols[] = {
            {"socks5", PROXY_TYPE_SOCKS5},
            {"socks4", PROXY_TYPE_SOCKS4},
            {"http", PROXY_TYPE_HTTP},
        };
        for (const auto& protocol : protocols) {
            if (::strcasecmp(word.c_str(), protocol.name) != 0)
                continue;
            std::string_view url = line.substr(blank);
            // When only blanks follow the protocol word, the search returns npos; std::min turns
            // that into the full length, so the URL comes out empty.
            url.remove_prefix(std::min(url.size(), url.find_first_not_of(" \t")));
            return {protocol.type, std::string(url)};
        }
    }
    return {PROXY_TYPE_UNKNOWN, std::string(line)};
}
