#include "verify/check_settings.h"

#include "shell/settings.h"

namespace {

thread_local const CheckSettings* currentSettings = nullptr;

}  // namespace

CheckSettings CheckSettings::FromStore() {
    return {GetProfileInt(kSettingsSection, "NetworkTimeout", 0),
            GetSettingString("ContentHost", ""), GetProfileInt(kSettingsSection, "ContentPort", 0),
            GetSettingString("ShowIPRequestURL", "")};
}

CCheckSettingsScope::CCheckSettingsScope(const CheckSettings* settings) : outer_(currentSettings) {
    currentSettings = settings;
}

CCheckSettingsScope::~CCheckSettingsScope() {
    currentSettings = outer_;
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
