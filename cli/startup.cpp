#include "cli/startup.h"

#include <cstdio>
#include <ctime>

#include "shell/default_configuration.h"
#include "shell/installation.h"
#include "shell/module_paths.h"
#include "shell/pseudo_random.h"
#include "shell/settings.h"
#include "shell/system_info.h"
#include "shell/tracer.h"
#include "verify/country_list.h"

bool StartCli() {
    // The trace goes where the settings say from the first record on: before that it would
    // go to standard error, which belongs to the command's output here.
    if (GetProfileInt(kSettingsSection, "Log", 0) != 0) {
        const int threshold = GetProfileInt(kSettingsSection, "DetailedLog", 20);
        tracer.OpenTrace(TRACE_TO_FILE, threshold, GetModuleFilePath(kTraceFileName).c_str());
    } else {
        tracer.OpenTrace(0, 0, nullptr);
    }
    if (!countryList.LoadCountryList(nullptr)) {
        Trace(TRACE_ERROR, "Error in country list init");
        std::fputs("veilstrand-cli: the country list cannot be loaded\n", stderr);
        return false;
    }
    if (!CheckOperatingSystem())
        return false;

    LogSystemInfo();
    DumpConfiguration();
    SeedPseudoRandom(static_cast<uint32_t>(std::time(nullptr)));

    Trace(TRACE_INFO, "Initializing default configuration");
    InitDefaultConfiguration();
    return true;
}

void StopCli() {
    Trace(TRACE_INFO, "Closing command line");
    tracer.CloseTrace();
}
