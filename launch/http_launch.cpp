/*
 * Starts a browser held back before it runs, gives that process its HTTP proxy, and only then lets
 * it go. The arguments are built first, from the settings, the isolated profile and the family's
 * proxy options, and joined into one command line. Each failing step reports to the user and
 * returns false, and the proxy must be set between Create and Resume, or the browser could send
 * traffic without it.
 */
#include "launch/http_launch.h"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "launch/browser_instance.h"
#include "launch/proxy_app.h"
#include "launch/start_page.h"
#include "platform/command_line.h"
#include "platform/suspended_process.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"

namespace {

// Upper limit of the settling wait after a successful resume, in milliseconds.
constexpr int kLaunchSettleMs = 2000;

void ReportCannotRun(QWidget* owner, const std::string& application, int error) {
    const std::string message = FormatResourceString(IDS_CANNOT_RUN_PROCESS, application.c_str(),
                                                     error, ContactPageURL().c_str());
    ShowMessage(owner, message, MessageIcon::Error);
    Trace(TRACE_ERROR, "%s", message.c_str());
}

// Serves both a failed proxy setting and a failed resume, so `code` may be a result code or an
// error number.
void ReportProxyFailure(QWidget* owner, int32_t code) {
    const std::string message =
        FormatResourceString(IDS_PROXY_SETTINGS_FAILED, code, ContactPageURL().c_str());
    Trace(TRACE_ERROR, "%s", message.c_str());
    if (owner)
        ShowMessage(owner, message, MessageIcon::Error);
}

}  // namespace

std::string BuildBrowserCommandLine(const std::string& application, const std::string& parameters) {
    return application + " " + parameters;
}

bool RunWithHttpProxyLaunch(QWidget* owner, const std::string& application,
                            const std::string& proxy, IProxyApp* proxyApp) {
    // A browser of its own on the anonymous profile, told its proxy on the command line where
    // the desktop's proxy settings would otherwise win over the environment.
    std::vector<std::string> arguments = platform::SplitArguments(StartPageParameters(
        GetSettingString("AppCmdLine", ""), GetSettingString("ValidationURLs", "")));
    // Stops before any process exists. errno is read directly in the report call, ahead of
    // anything that could change it.
    if (!IsolateBrowserLaunch(application, arguments)) {
        ReportCannotRun(owner, application, errno);
        return false;
    }
    const std::vector<std::string> proxyArguments =
        HttpProxyArguments(DetectBrowserFamily(application), proxy);
    // Put in front of the list that isolation has already extended, so the final order is proxy
    // options, profile options, then the configured parameters.
    arguments.insert(arguments.begin(), proxyArguments.begin(), proxyArguments.end());
    const std::string commandLine =
        BuildBrowserCommandLine(application, platform::JoinArguments(arguments));
    platform::CSuspendedProcess process;
    int error = 0;
    if (!process.Create(commandLine, error)) {
        ReportCannotRun(owner, application, error);
        return false;
    }
    Trace(TRACE_DETAIL, "Run: success");

    // The process id is valid already, as the child exists but is still waiting. Without a
    // `proxyApp` a result code stands in for the call and goes through the same check below.
    const int32_t result =
        proxyApp ? proxyApp->SetProcessProxy(proxy, static_cast<uint32_t>(process.Pid()))
                 : kResultNoInterface;
    // Only negative results are failures; zero and positive ones go on to Resume.
    if (result < 0) {
        // Not released: the waiting child exits without running the browser.
        ReportProxyFailure(owner, result);
        return false;
    }
    if (!process.Resume(error)) {
        Trace(TRACE_ERROR, "failed to resume IE thread - %d", error);
        ReportProxyFailure(owner, error);
        return false;
    }
    // The wait takes an absolute deadline on the steady clock, which changes to the system time do
    // not move.
    Desktop().WaitBusy(std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(kLaunchSettleMs));
    return true;
}
