#pragma once

#include <string>

// The settings generation of this build; a stored `Version` that is missing, 0 or lower marks
// an installation to upgrade.
inline constexpr int kSettingsGeneration = 51;

// Install defaults that are longer than a number.
std::string DefaultProxyListingURLs();
std::string DefaultAppCmdLine();
std::string DefaultShowIPRequestURL();
std::string DefaultVendorHTTPListRequest();
std::string DefaultVendorSOCKSListRequest();
// The judges and lists of resources/public_sources.txt, one a line.
std::string DefaultValidationURLs();

// Debian's tor-geoipdb: country ranges of IPv4 and IPv6 addresses.
inline constexpr const char kDefaultGeoIPFile[] = "/usr/share/tor/geoip";
inline constexpr const char kDefaultGeoIP6File[] = "/usr/share/tor/geoip6";

// Whether the defaults pass creates a missing `WebBrowserPath`: working out the system's
// browser runs the desktop's tools, which a start that has no use for the browser can skip.
// A skipped key stays missing, so the next pass that needs it creates it.
enum class BrowserDefault { kWhenMissing, kSkip };

// The defaults-and-upgrade pass, run once per start: creates every missing key with its
// install default and, on an upgrade, replaces the keys whose defaults changed with the release.
// The settings file is rewritten once, and only when a value changed.
void InitDefaultConfiguration(BrowserDefault browser = BrowserDefault::kWhenMissing);

// Gives `key` the value a new profile has (`Version` and `InstallPath` are the pass's own and
// cannot be reset).
enum class ResetResult { kDone, kUnknownKey, kNotSaved };
ResetResult ResetSettingToDefault(const std::string& key);

// Writes the stored configuration to the trace log, one line per key.
void DumpConfiguration();
