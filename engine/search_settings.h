#pragma once

#include <string>

#include "verify/check_settings.h"

// Every setting one search reads, taken from the store once, when the search starts: the
// loader, the checker threads and the checks they run all share this copy (the checks through
// a CCheckSettingsScope), so the search follows the values it started with and does not reopen
// the store thousands of times. Immutable once made; any thread may read it.
struct SearchSettings {
    CheckSettings check;

    // Checker threads.
    int maxThreads = 0;       // Maxt
    int socksTypeFilter = 0;  // SocksTypeFilter: 4 or 5 tries that type only
    int successChecks = 0;    // NumSuccessChecks
    bool countryFilterEnabled = false;
    std::string countryCodes;  // CountryFilterAdvanced, as stored

    // List loader.
    bool useVendorProxies = true;
    bool useCustomProxies = true;
    bool randomize = true;  // ProxyRandomization
    std::string vendorHttpListRequest;
    std::string vendorSocksListRequest;
    std::string listingUrls;  // ProxyListingURLs, as stored
    bool port1080Only = false;
    bool httpPortFilterEnabled = false;  // FastHttpProxyPortFilterEnabled
    std::string httpPortFilter;          // FastHttpProxyPortFilter
    bool requireHttpSsl = false;         // RequireHttpSslProxy

    // The values in the settings store now.
    static SearchSettings FromStore();
};
