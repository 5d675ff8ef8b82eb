// The launcher's XML configuration, and the settings it hands on: whatever the launcher accepts
// must reach the hook library through the environment unchanged.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/settings_equal.h"
#include "socksifier/launcher/launcher_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vs_settings settings;
    std::string error;
    if (!vss::ParseLauncherConfig(text, settings, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    char why[160];
    FUZZ_CHECK(vs_settings_valid(&settings, why, sizeof why));
    FUZZ_CHECK(settings.log_enabled == 0 || settings.log_enabled == 1);
    FUZZ_CHECK(settings.resolve_dns == 0 || settings.resolve_dns == 1);
    fuzz::CheckSettingsTravel(settings);
    return 0;
}
