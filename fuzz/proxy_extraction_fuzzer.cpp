// Listing pages as the engine reads them: address and port pairs in any layout.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/proxy_extraction.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_trace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The extraction stops at the first NUL; nothing behind it may come out.
    const std::string_view read = text.substr(0, text.find('\0'));
    for (const bool vendor : {false, true}) {
        std::vector<ProxyEntry> entries(1);  // appends, leaving what is there alone
        const size_t added = ExtractProxyEntries(text, entries, vendor, vendor);
        FUZZ_CHECK(added == entries.size() - 1);
        size_t from = 0;
        for (size_t i = 1; i < entries.size(); ++i) {
            const ProxyEntry& entry = entries[i];
            const size_t length = strnlen(entry.address, sizeof entry.address);
            // A digit and three dots, at most three digits an octet ("1..." counts), found in
            // the text in text order.
            FUZZ_CHECK(length >= 4 && length <= 15);
            const size_t at = read.find(std::string_view(entry.address, length), from);
            FUZZ_CHECK(at != std::string_view::npos);
            from = at + 1;
            FUZZ_CHECK(entry.port >= 0 && entry.port <= 65535);
            FUZZ_CHECK(entry.type == (vendor ? PROXY_TYPE_HTTP : PROXY_TYPE_UNKNOWN));
            FUZZ_CHECK(entry.country[0] == '\0');
            if (!vendor)
                FUZZ_CHECK(entry.score == 0 && !entry.sslCapable);
        }
    }
    return 0;
}
