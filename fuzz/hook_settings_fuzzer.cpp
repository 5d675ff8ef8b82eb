// The hook library's settings variable, as any process of the application may find it.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/settings_equal.h"
#include "socksifier/common/hook_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL, as getenv
    vs_settings settings;
    char error[160] = "";
    if (!vs_settings_decode(text.c_str(), &settings, error, sizeof error)) {
        FUZZ_CHECK(error[0] != '\0');
        return 0;
    }
    FUZZ_CHECK(vs_settings_valid(&settings, error, sizeof error));
    FUZZ_CHECK(settings.version == 4 || settings.version == 5);
    // What decodes is encoded back the same, and a small buffer is refused, not overrun.
    fuzz::CheckSettingsTravel(settings);
    char small[32];
    const size_t length = vs_settings_encode(&settings, small, sizeof small);
    FUZZ_CHECK(length == 0 && small[0] == '\0');
    return 0;
}
