/*
 * Takes a snapshot of the settings store in one pass, so that a search can work from plain values
 * afterwards. FromStore() fills the check settings through their own reader, then reads numbers
 * and switches through two small helpers and keeps texts as stored, unparsed.
 */
#include "engine/search_settings.h"

#include "shell/settings.h"

namespace {

int Int(const char* key, int fallback) {
    return GetProfileInt(kSettingsSection, key, fallback);
}

// Any nonzero number counts as on, so a stored -1 reads as true just as 1 does.
bool Flag(const char* key, int fallback) {
    return Int(key, fallback) != 0;
}

}  // namespace

SearchSettings SearchSettings::FromStore() {
    // One open store for all the reads, not one per value.
    const SettingsBatch reads;
    SearchSettings settings;
    settings.check = CheckSettings::FromStore();
    settings.maxThreads = Int("Maxt", 0);
    settings.socksTypeFilter = Int("SocksTypeFilter", 0);
    settings.successChecks = Int("NumSuccessChecks", 0);
    settings.countryFilterEnabled = Flag("CountryFilterEnabled", 0);
    settings.countryCodes = GetSettingString("CountryFilterAdvanced", "");
    // These three fall back to 1, matching the struct's initialisers; the other switches fall back
    // to 0.
    settings.useVendorProxies = Flag("UseVendorProxies", 1);
    settings.useCustomProxies = Flag("UseCustomProxies", 1);
    settings.randomize = Flag("ProxyRandomization", 1);
    settings.vendorHttpListRequest = GetSettingString("VendorHTTPListRequest", "");
    settings.vendorSocksListRequest = GetSettingString("VendorSOCKSListRequest", "");
    settings.listingUrls = GetSettingString("ProxyListingURLs", "");
    settings.port1080Only = Flag("Port1080Only", 0);
    settings.httpPortFilterEnabled = Flag("FastHttpProxyPortFilterEnabled", 0);
    settings.httpPortFilter = GetSettingString("FastHttpProxyPortFilter", "");
    settings.requireHttpSsl = Flag("RequireHttpSslProxy", 0);
    return settings;
}
