/*
 * Answers which settings a check runs under, from a snapshot named by a thread-local pointer or,
 * when that is null, from the settings store. A scope swaps the pointer in and its destructor puts
 * the former one back, so the scopes of a thread must end in the reverse order of their opening.
 * The snapshot is not owned and must outlive each scope that names it.
 */
#include "verify/check_settings.h"

#include "shell/settings.h"
#include "verify/check_verdict.h"

namespace {

thread_local const CheckSettings* currentSettings = nullptr;

}  // namespace

CheckSettings CheckSettings::FromStore() {
    const SettingsBatch reads;
    CheckSettings settings;
    settings.networkTimeoutMs = GetProfileInt(kSettingsSection, "NetworkTimeout", 0);
    settings.contentHost = GetSettingString("ContentHost", "");
    settings.contentPort = GetProfileInt(kSettingsSection, "ContentPort", 0);
    settings.requestFormat = GetSettingString("ShowIPRequestURL", "");
    settings.validationUrls = GetSettingString("ValidationURLs", "");
    settings.judgePublicKey = GetSettingString("JudgePublicKey", "");
    settings.minimumLevel = MinimumLevelOf(GetSettingString("MinimumAnonymity", "anonymous"));
    settings.refuseUnverified = GetProfileInt(kSettingsSection, "RefuseUnverified", 0) != 0;
    settings.geoipFile = GetSettingString("GeoIPFile", "");
    settings.geoip6File = GetSettingString("GeoIP6File", "");
    return settings;
}

int MinimumLevelOf(const std::string& text) {
    // The match is exact: "Elite" gives the anonymous level.
    return text == "elite" ? CHECK_LEVEL_ELITE : CHECK_LEVEL_ANONYMOUS;
}

// A null pointer is stored like any other, so an inner scope opened with null hides the outer
// snapshot until it ends.
CCheckSettingsScope::CCheckSettingsScope(const CheckSettings* settings) : outer_(currentSettings) {
    currentSettings = settings;
}

CCheckSettingsScope::~CCheckSettingsScope() {
    currentSettings = outer_;
}

const CheckSettings& CurrentCheckSettings() {
    if (currentSettings)
        return *currentSettings;
    // One copy for each thread, so that a refresh on another thread cannot change the strings
    // while this one reads them.
    thread_local CheckSettings fromStore;
    fromStore = CheckSettings::FromStore();
    return fromStore;
}

int CheckNetworkTimeoutMs() {
    return currentSettings ? currentSettings->networkTimeoutMs
                           : GetProfileInt(kSettingsSection, "NetworkTimeout", 0);
}

std::string CheckContentHost() {
    return currentSettings ? currentSettings->contentHost : GetSettingString("ContentHost", "");
}

int CheckContentPort() {
    return currentSettings ? currentSettings->contentPort
                           : GetProfileInt(kSettingsSection, "ContentPort", 0);
}

std::string CheckRequestFormat() {
    return currentSettings ? currentSettings->requestFormat
                           : GetSettingString("ShowIPRequestURL", "");
}
