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

// The defaults-and-upgrade pass, run once per start: creates every missing key with its
// install default and, on an upgrade, replaces the keys whose defaults changed with the release.
void InitDefaultConfiguration();

// Writes the stored configuration to the trace log, one line per key.
void DumpConfiguration();
