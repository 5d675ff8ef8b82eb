#include "launch/http_launch.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "launch/proxy_app.h"
#include "platform/suspended_process.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"

namespace {

constexpr int kLaunchSettleMs = 2000;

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
    const std::string commandLine =
        BuildBrowserCommandLine(application, GetSettingString("AppCmdLine", ""));
    platform::CSuspendedProcess process;
    int error = 0;
    if (!process.Create(commandLine, error)) {
        const std::string message = FormatResourceString(
            IDS_CANNOT_RUN_PROCESS, application.c_str(), error, ContactPageURL().c_str());
        ShowMessage(owner, message, MessageIcon::Error);
        Trace(TRACE_ERROR, "%s", message.c_str());
        return false;
    }
    Trace(TRACE_DETAIL, "Run: success");

    const int32_t result =
        proxyApp ? proxyApp->SetProcessProxy(proxy, static_cast<uint32_t>(process.Pid()))
                 : kResultNoInterface;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(kLaunchSettleMs));
    return true;
}
