#include "app/anonymizer_app.h"

#include <unistd.h>

#include <ctime>

#include "launch/socks_runner.h"
#include "shell/default_configuration.h"
#include "shell/installation.h"
#include "shell/module_paths.h"
#include "shell/pseudo_random.h"
#include "shell/settings.h"
#include "shell/single_instance.h"
#include "shell/system_info.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"
#include "ui/main_dialog.h"
#include "verify/country_list.h"

namespace {

constexpr int kStartupFailed = 1;

}  // namespace

bool CAnonymizerApp::Fail() {
    exitCode_ = kStartupFailed;
    return false;
}

bool CAnonymizerApp::InitInstance() {
    if (!countryList.LoadCountryList(nullptr)) {
        Trace(TRACE_ERROR, "Error in country list init");
        return Fail();
    }
    if (!CheckOperatingSystem())
        return Fail();

    if (GetProfileInt(kSettingsSection, "Log", 0) != 0) {
        const int threshold = GetProfileInt(kSettingsSection, "DetailedLog", 20);
        tracer.OpenTrace(TRACE_TO_FILE, threshold, GetModuleFilePath(kTraceFileName).c_str());
    } else {
        tracer.OpenTrace(0, 0, nullptr);
    }

    LogSystemInfo();
    DumpConfiguration();
    SeedPseudoRandom(static_cast<uint32_t>(std::time(nullptr)));

    if (!CheckSingleInstance())
        return false;

    Trace(TRACE_INFO, "Initializing default configuration");
    InitDefaultConfiguration();
    Trace(TRACE_INFO, "Initializing application data");

    Trace(TRACE_INFO, "Initializing socksifiers");
    if (!socksRunner.CreateInstance()) {
        Trace(TRACE_ERROR, "Failed to initialize socksifiers, exiting");
        ShowInternalError(nullptr, 15, 0);
        return Fail();
    }

    Trace(TRACE_INFO, "Invoking main dialog box");
    {
        CMainDialog dialog(deleter_);
        dialog.exec();
        Trace(TRACE_INFO, "Closing socks runner");
        socksRunner.TerminateSocksRunner();
        Trace(TRACE_INFO, "Closing application");
    }
    return false;
}

void CAnonymizerApp::WinHelp() {
    OpenURL(nullptr, VendorPageURL("/docs.html"));
}

void CAnonymizerApp::ExitProcess() {
    tracer.CloseTrace();
    ::_exit(exitCode_);
}
