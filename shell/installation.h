#pragma once

#include <string>

// Constants of this installation: names, version, and the hosts of the vendor's services.
// Hosts use the reserved ".example" domain; the lab profile points the settings at local
// services instead.

inline constexpr const char kProductName[] = "Veilstrand Anonymizer";
inline constexpr const char kCompanyKey[] = "Veilstrand Anonymizer";
inline constexpr const char kCompanyName[] = "Veilstrand, Inc.";
// Fixed name of the settings application below the company key, so that stored settings are
// found again whatever the executable is called.
inline constexpr const char kSettingsApplicationName[] = "veilstrand";

inline constexpr int kVersionMajor = 4;
inline constexpr int kVersionMinor = 6;
inline constexpr int kVersionBuild = 51;  // also the settings generation
inline constexpr int kVersionRevision = 2;

inline constexpr const char kTraceFileName[] = "veilstrand.log";
inline constexpr const char kTraceFallbackDirName[] = "Veilstrand";
inline constexpr const char kSingleInstanceName[] =
    "Veilstrand AnonymizerVSA_C25F95D0086348c0B68FB74F0F4C23C7";
inline constexpr const char kPrivateTempDirName[] = "85156627-DFFE-4e11-90D2-17C71D483CC0";

// Shared with the validation service: the start of its answer line.
inline constexpr const char kValidationGuid[] = "5EC7A1D3";

inline constexpr const char kCheckHost[] = "check.veilstrand.example";
inline constexpr const char kValidationHost[] = "judge.veilstrand.example";
inline constexpr const char kSingleProxyHost[] = "fastproxy.veilstrand.example";
inline constexpr const char kListingSiteA[] = "proxylist-a.example";
inline constexpr const char kListingSiteB[] = "proxylist-b.example";
inline constexpr const char kListingSiteC[] = "proxylist-c.example";
inline constexpr const char kListingSiteD[] = "proxylist-d.example";

// The vendor's web site, "http://www.veilstrand.example", without a trailing slash. The
// environment variable VEILSTRAND_VENDOR_SITE replaces it; tests use this to reach a local
// server, and it is the only host that can be changed this way.
std::string VendorSite();

// VendorSite() followed by `path` ("/contact.html").
std::string VendorPageURL(const char* path);
