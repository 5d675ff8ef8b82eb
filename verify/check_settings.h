#pragma once

#include <string>

// The settings a proxy check reads: the network time-out, the validation service and its
// request. A search reads them once at its start and its threads share that copy (a
// CCheckSettingsScope on each), so a search is judged by one set of values and does not reopen
// the settings store for every check. Outside a scope each accessor reads the store, as any
// other setting is read.
//
// Threading: a snapshot is immutable once made; a scope belongs to the thread that opens it.

struct CheckSettings {
    int networkTimeoutMs = 0;   // NetworkTimeout
    std::string contentHost;    // ContentHost
    int contentPort = 0;        // ContentPort
    std::string requestFormat;  // ShowIPRequestURL, with one "%s" for the check's token
    std::string validationUrls;  // ValidationURLs: the judges, one URL a line
    std::string judgePublicKey;  // JudgePublicKey: the own judge's Ed25519 key, base64
    int minimumLevel = 1;        // MinimumAnonymity as a CheckLevel: anonymous 1, elite 2
    bool refuseUnverified = false;  // RefuseUnverified
    std::string geoipFile;       // GeoIPFile: IPv4 country ranges
    std::string geoip6File;      // GeoIP6File: IPv6 country ranges

    // The values in the settings store now.
    static CheckSettings FromStore();
};

// While it lives, the accessors below answer from `settings` on the creating thread. A null
// `settings` leaves the thread reading the store. Scopes nest: the inner one rules.
class CCheckSettingsScope {
public:
    explicit CCheckSettingsScope(const CheckSettings* settings);
    CCheckSettingsScope(const CCheckSettingsScope&) = delete;
    CCheckSettingsScope& operator=(const CCheckSettingsScope&) = delete;
    ~CCheckSettingsScope();

private:
    const CheckSettings* outer_;
};

// MinimumAnonymity's text as a CheckLevel: "elite" is elite; anything else anonymous, the
// least a proxy must hide.
int MinimumLevelOf(const std::string& text);

// The snapshot of the scope open on this thread, not copied; outside a scope, the store's values
// now, read into this thread's own copy (which the next call outside a scope replaces).
const CheckSettings& CurrentCheckSettings();

int CheckNetworkTimeoutMs();
std::string CheckContentHost();
int CheckContentPort();
std::string CheckRequestFormat();
