/*
 * Runs a program through the launcher in the foreground and boils the outcome down to one return
 * value. The config comes first because the launcher's argument vector carries it, and the plan
 * comes next because it fixes the mode in that vector. The launcher's report is read after the
 * spawn has returned, and a launch is recorded once no refusal was found.
 */
#include "launch/attached_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launch/browser_instance.h"
#include "launch/socks_runner.h"
#include "launch/socksifier_config.h"
#include "platform/exec_report.h"
#include "platform/process.h"
#include "shell/tracer.h"

namespace {

constexpr int kReportReadMs = 1000;

}  // namespace

int RunSocksifiedAndWait(CSocksRunner& runner, const std::string& server, int port, int version,
                         const std::string& application, const std::vector<std::string>& arguments,
                         const std::optional<IsolationSetting>& isolation) {
    const std::string config =
        runner.GenerateXMLConfig(nullptr, server, port, version, runner.Directory());
    if (config.empty()) {
        Trace(TRACE_DETAIL, "Error generating XML config file");
        return -1;
    }
    bool tell = false;
    const LaunchPlan plan = runner.PlanNextLaunch(isolation, tell);
    if (tell)
        std::fprintf(stderr, "veilstrand-cli: %s\n", FallbackNotice(plan.reason).c_str());
    std::vector<std::string> launched = arguments;
    int error = 0;
    // Stays -1 unless SpawnAndWait runs, so a failed profile or report skips the refusal check and
    // the recording and reaches the last branch with its cause in `error`.
    int status = -1;
    platform::CExecReport report;
    if (!IsolateBrowserLaunch(application, launched)) {
        // Taken at once, since a later library call may overwrite errno.
        error = errno;
    } else if (report.Open(error)) {
        const std::vector<std::string> argv = BuildLauncherArgv(
            runner.LauncherPath(), config, runner.HookPath(), application, launched, plan.mode);
        // In the caller's working directory: relative paths and output files are the user's.
        status = platform::SpawnAndWait(argv, "", error, LauncherReportExtras(report));
        report.CloseChildEnd();
    }
    std::string refusal;
    // The launcher has ended by now, so its report is complete; the bound only guards
    // against a descriptor held elsewhere.
    if (status >= 0 &&
        report.Wait(kReportReadMs, refusal) == platform::CExecReport::Verdict::kRefused) {
        Trace(TRACE_ERROR, "Cannot run process %s: %s", application.c_str(), refusal.c_str());
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return -1;
    }
    // A non-zero exit status is recorded too: here only a negative status means that the program
    // did not start. The reason is kept only for a plan that fell back.
    if (status >= 0)
        runner.RecordLaunch(
            {plan.mode == LaunchMode::kSealed ? LaunchRoute::kSealed : LaunchRoute::kHooked,
             application, server, port, version, plan.fellBack ? plan.reason : ""});
    if (status < 0) {
        Trace(TRACE_ERROR, "Cannot run process %s (%d)", application.c_str(), error);
        std::fprintf(stderr, "veilstrand-cli: cannot start %s: %s\n", application.c_str(),
                     std::strerror(error));
    }
    return status;
}
