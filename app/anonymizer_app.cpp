#include "app/anonymizer_app.h"

#include <unistd.h>

#include <ctime>

#include "launch/socks_runner.h"
#include "platform/termination_signals.h"
#include "shell/default_configuration.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/pseudo_random.h"
#include "shell/settings.h"
#include "shell/single_instance.h"
#include "shell/system_info.h"
#include "shell/temp_files.h"
#include "shell/trace_setup.h"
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
    // The trace goes where the settings say from the first record on; before that it would go
    // to standard error, a few hundred lines at every start from a terminal.
    OpenTraceFromSettings();
    if (!countryList.LoadCountryList(nullptr)) {
        Trace(TRACE_ERROR, "Error in country list init");
        return Fail();
    }
    if (!CheckOperatingSystem())
        return Fail();

    LogSystemInfo();
    DumpConfiguration();
    SeedPseudoRandom(static_cast<uint32_t>(std::time(nullptr)));

    if (!CheckSingleInstance())
        return false;

    Trace(TRACE_INFO, "Initializing default configuration");
    InitDefaultConfiguration();
    ReportSettingsWriteFailure(nullptr);
    Trace(TRACE_INFO, "Initializing application data");

    Trace(TRACE_INFO, "Initializing socksifiers");
    if (!socksRunner.CreateInstance()) {
        Trace(TRACE_ERROR, "Failed to initialize socksifiers, exiting");
        const std::string refusal = TempDirectoryRefusal();
        if (refusal.empty())
            ShowInternalError(nullptr, 15, 0);
        else
            ShowMessage(nullptr, refusal, MessageIcon::Error);
        return Fail();
    }

    Trace(TRACE_INFO, "Invoking main dialog box");
    {
        CMainDialog dialog(deleter_);
        // A signal that came while a start-up message was open closed only that message.
        if (!platform::TerminationRequested())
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
