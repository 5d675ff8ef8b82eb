/*
 * Brings up what the commands share, in a fixed order, and closes the trace at the end. The trace
 * is opened first so that later steps can log to it. A country list that does not load or a failed
 * operating system check ends the start before the settings' defaults are filled in. A failed
 * write of the settings is only printed, and the start still succeeds.
 */
#include "cli/startup.h"

#include <cstdio>
#include <ctime>

#include "shell/default_configuration.h"
#include "shell/installation.h"
#include "shell/pseudo_random.h"
#include "shell/settings.h"
#include "shell/system_info.h"
#include "shell/trace_setup.h"
#include "shell/tracer.h"
#include "verify/country_list.h"

bool NeedsBrowserDefault(const CliArguments& arguments) {
    using Action = ConfigArguments::Action;
    const ConfigArguments& config = arguments.config;
    // Reading the key counts only on an exact match; set and reset do not count, even for
    // WebBrowserPath.
    return arguments.command == CliCommand::kConfig &&
           (config.action == Action::kList ||
            (config.action == Action::kGet && config.key == "WebBrowserPath"));
}

bool StartCli(const CliArguments& arguments) {
    // The trace goes where the settings say from the first record on: before that it would
    // go to standard error, which belongs to the command's output here.
    OpenTraceFromSettings();
    if (!countryList.LoadCountryList(nullptr)) {
        Trace(TRACE_ERROR, "Error in country list init");
        std::fputs("veilstrand-cli: the country list cannot be loaded\n", stderr);
        return false;
    }
    if (!CheckOperatingSystem())
        return false;

    LogSystemInfo();
    // This runs before the defaults are filled in, so the dump cannot show values added further
    // down.
    DumpConfiguration();
    SeedPseudoRandom(static_cast<uint32_t>(std::time(nullptr)));

    Trace(TRACE_INFO, "Initializing default configuration");
    InitDefaultConfiguration(NeedsBrowserDefault(arguments) ? BrowserDefault::kWhenMissing
                                                            : BrowserDefault::kSkip);
    if (const auto failure = TakeSettingsWriteFailure())
        std::fprintf(stderr, "veilstrand-cli: %s\n", SettingsWriteFailureText(*failure).c_str());
    return true;
}

void StopCli() {
    Trace(TRACE_INFO, "Closing command line");
    tracer.CloseTrace();
}
