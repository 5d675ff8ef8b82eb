#include "launch/socks_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "launch/browser_instance.h"
#include "launch/early_exit.h"
#include "launch/installed_launcher.h"
#include "launch/sealed_check.h"
#include "launch/sockscap_launch.h"
#include "launch/socksifier_config.h"
#include "platform/command_line.h"
#include "platform/exec_report.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "resources/string_table.h"
#include "shell/desktop.h"
#include "shell/embedded_files.h"
#include "shell/module_paths.h"
#include "shell/settings.h"
#include "shell/string_format.h"
#include "shell/temp_files.h"
#include "shell/tracer.h"
#include "shell/user_messages.h"
#include "socksifier/common/launch_report.h"

CSocksRunner socksRunner;

namespace {

constexpr int kHookResource = 142;
constexpr int kProxyLibraryResource = 143;
constexpr int kLauncherResource = 144;
constexpr int kLaunchSettleMs = 2000;
// vss decides within milliseconds; a launcher that says nothing for this long is taken as
// started rather than holding the window.
constexpr int kLaunchVerdictMs = 10000;

uint32_t MillisecondTicks() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

int SettingInt(const char* key) {
    return GetProfileInt(kSettingsSection, key, 0);
}

}  // namespace

platform::SpawnExtras LauncherReportExtras(const platform::CExecReport& report) {
    return {report.ChildEnd(),
            {std::string(VS_REPORT_VARIABLE) + "=" + std::to_string(report.ChildEnd())}};
}

IsolationSetting CSocksRunner::StoredIsolation() {
    constexpr const char kMissing[] = "\x01missing";
    const std::string value = GetSettingString(kLaunchIsolationKey, kMissing);
    return EffectiveIsolation(value != kMissing, value);
}

LaunchPlan CSocksRunner::PlanNextLaunch(const std::optional<IsolationSetting>& requested,
                                        bool& tell) {
    tell = false;
    const IsolationSetting setting = requested ? *requested : StoredIsolation();
    if (setting == IsolationSetting::kAuto && !sealedCheck_) {
        sealedCheck_ = AskLauncherForSealed(launcherPath_);
        Trace(
            TRACE_INFO, "Sealed launch %s%s",
            sealedCheck_->available ? "available" : "unavailable: ", sealedCheck_->reason.c_str());
    }
    const LaunchPlan plan =
        PlanLaunch(setting, setting == IsolationSetting::kAuto ? &*sealedCheck_ : nullptr);
    if (plan.fellBack && !fallbackTold_) {
        fallbackTold_ = true;
        tell = true;
        Trace(TRACE_WARNING, "%s", FallbackNotice(plan.reason).c_str());
    }
    Trace(TRACE_DETAIL, "Launch isolation %s: %s launch", IsolationSettingText(setting),
          plan.mode == LaunchMode::kSealed ? "sealed" : "hooked");
    return plan;
}

bool CSocksRunner::ExtractFCR() {
    // A directory of our own: another process of ours closing must not take our files away.
    if (!CreateRunDirectory(directory_, ownerLock_)) {
        Trace(TRACE_ERROR, "EFCR: NH1 failure");
        return false;
    }
    std::string unused;
    hookPath_ = directory_ + "hooks.dll";
    if (!CRIF(kHookResource, "BINARY", hookPath_.c_str(), unused, true, nullptr)) {
        Trace(TRACE_ERROR, "EFCR: NH1 failure");
        return false;
    }
    const std::string proxyLibrary = directory_ + "proxy32.dll";
    if (!CRIF(kProxyLibraryResource, "BINARY", proxyLibrary.c_str(), unused, true, nullptr)) {
        Trace(TRACE_ERROR, "EFCR: NH2 failure");
        return false;
    }
    launcherPath_ = directory_ + "vss";
    if (!CRIF(kLauncherResource, "BINARY", launcherPath_.c_str(), unused, true, nullptr)) {
        Trace(TRACE_ERROR, "EFCR: NH3 failure");
        return false;
    }
    // The package's own copy, where there is one: AppArmor lets only that path make the user
    // namespaces of a sealed launch, and only root can replace it.
    if (const std::string installed = InstalledLauncher(GetModuleDirectory()); !installed.empty()) {
        launcherPath_ = installed;
        Trace(TRACE_DETAIL, "EFCR: launcher %s", installed.c_str());
    }
    return true;
}

bool CSocksRunner::ResetEnvironment(const std::string& directory) {
    const char* old = std::getenv("PATH");
    // An empty PATH entry would mean the current directory: add no separator before nothing.
    const std::string path = old && *old ? directory + ":" + old : directory;
    if (::setenv("PATH", path.c_str(), 1) != 0) {
        Trace(TRACE_ERROR, "SetEnvironmentVariable failed %d", errno);
        return false;
    }
    return true;
}

bool CSocksRunner::CreateInstance() {
    // The answer and the notice belong to the launcher written now.
    sealedCheck_.reset();
    fallbackTold_ = false;
    lastLaunch_.reset();
    if (!ExtractFCR()) {
        Trace(TRACE_ERROR, "ExtractFCR failure");
        return false;
    }
    if (!ResetEnvironment(directory_)) {
        Trace(TRACE_ERROR, "ResetEnvironment failure");
        return false;
    }
    // Runs that ended while a program still ran from their files left them behind.
    SweepRunDirectories();
    int32_t result = kResultOk;
    proxyApp_ = CreateProxyAppInstance(kProxyAppClassId, kProxyAppInterfaceId, result);
    if (!proxyApp_) {
        Trace(TRACE_ERROR, "CreateInstance(proxy_app) failure (%d)", result);
        return false;
    }
    return true;
}

bool CSocksRunner::TerminateSocksRunner() {
    proxyApp_.reset();
    if (directory_.empty())
        return true;
    // Deleting the files under a running program would let its next child start without the
    // hook: the directory stays while anything still runs from it, and a later sweep removes
    // it once nothing does.
    const bool deleted =
        !platform::IsAnythingMappedUnder(directory_) && DeleteTree(directory_.c_str());
    ownerLock_.reset();
    SweepRunDirectories();
    if (!deleted) {
        Trace(TRACE_ERROR, "TerminateSocksRunner failure");
        return false;
    }
    return true;
}

std::string CSocksRunner::GenerateXMLConfig(QWidget* owner, const std::string& server, int port,
                                            int version, const std::string& directory) {
    Trace(TRACE_DETAIL, "GenerateXMLConfig");
    SocksifierSettings settings;
    settings.logTraffic = SettingInt("LogTraffic");
    settings.logLevel = SettingInt("SocksifierLogLevel");
    settings.logFile = GetSettingString("SocksifierLogFile", "");
    settings.logEnabled = SettingInt("SocksifierLogEnabled");
    // Unset, names go to the proxy, as a new profile has it.
    settings.resolveDns = GetProfileInt(kSettingsSection, "ResolveDNS", 1);
    const std::string text = BuildSocksifierConfig(settings, server, port, version);

    const std::string path = SocksifierConfigPath(directory, MillisecondTicks());
    platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) {
        const int error = errno;
        Trace(TRACE_ERROR, "GenerateXMLConfig: Cannot open XML config file - %d", error);
        ShowInternalError(owner, 9, error);
        return {};
    }
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0 || static_cast<size_t>(written) != text.size()) {
        const int error = written < 0 ? errno : EIO;
        Trace(TRACE_ERROR, "GenerateXMLConfig: Cannot update XML config file - %d", error);
        ShowInternalError(owner, 10, error);
        return {};
    }
    file.reset();
    Trace(TRACE_DETAIL, "GenerateXMLConfig: sucecss");
    return path;
}

bool CSocksRunner::Run(const std::string& server, int port, int version,
                       const std::string& application, const std::string& parameters,
                       QWidget* owner) {
    const std::string config = GenerateXMLConfig(owner, server, port, version, directory_);
    if (config.empty()) {
        if (owner)
            ShowInternalError(owner, 1, 0);
        Trace(TRACE_DETAIL, "Error generating XML config file");
        return false;
    }
    Trace(TRACE_DETAIL, "Run: xml file path: %s\n", config.c_str());
    Trace(TRACE_DETAIL, "Run: stub.exe path: %s\n", launcherPath_.c_str());
    Trace(TRACE_DETAIL, "Run: hooks.dll path: %s\n", hookPath_.c_str());
    const std::string commandLine =
        BuildLauncherCommandLine(launcherPath_, config, hookPath_, application, parameters);
    Trace(TRACE_DETAIL, "Run: command line: %s\n", commandLine.c_str());
    Trace(TRACE_DETAIL, "Run: path name for new process cur dir: %s\n", directory_.c_str());

    // The launcher gets the command line split into its arguments. A path that the split
    // cannot give back unchanged (one holding a double quote, say) would start something else.
    const std::vector<std::string> split = platform::SplitCommandLine(commandLine);
    const bool alreadyQuoted =
        application.size() >= 2 && application.front() == '"' && application.back() == '"';
    const std::string unquoted =
        alreadyQuoted ? application.substr(1, application.size() - 2) : application;
    const bool intact = split.size() >= 6 && split[0] == launcherPath_ && split[2] == config &&
                        split[4] == hookPath_ && split[5] == unquoted;
    // The parameters are split on their own: the letters glued to the text would otherwise
    // lose an empty first or last argument ("" at the end), or make one of a leading blank.
    std::vector<std::string> arguments = platform::SplitArguments(parameters);
    bool tell = false;
    const LaunchPlan plan = PlanNextLaunch(std::nullopt, tell);
    int error = 0;
    platform::CExecReport report;
    // The launcher's status is the program's: it ends when the program does.
    std::shared_future<int> ended;
    const auto started = std::chrono::steady_clock::now();
    // A browser starts as an instance of its own or not at all: it could hand the page to one
    // running without the proxy.
    if (!intact)
        error = EINVAL;
    else if (!IsolateBrowserLaunch(unquoted, arguments))
        error = errno;
    else if (report.Open(error) &&
             platform::SpawnDetached(BuildLauncherArgv(launcherPath_, config, hookPath_, unquoted,
                                                       arguments, plan.mode),
                                     directory_, error, ended, LauncherReportExtras(report))) {
        report.CloseChildEnd();
        std::string refusal;
        const platform::CExecReport::Verdict verdict = report.Wait(kLaunchVerdictMs, refusal);
        if (verdict == platform::CExecReport::Verdict::kRefused) {
            const std::string message =
                FormatResourceString(IDS_LAUNCHER_REFUSED, application.c_str(), refusal.c_str());
            if (owner)
                ShowMessage(owner, message, MessageIcon::Error);
            Trace(TRACE_ERROR, "%s", message.c_str());
            return false;
        }
        if (verdict == platform::CExecReport::Verdict::kPending)
            Trace(TRACE_WARNING, "Run: no word from the launcher within %d ms", kLaunchVerdictMs);
        Trace(TRACE_DETAIL, "Run: success");
        RecordLaunch(
            {plan.mode == LaunchMode::kSealed ? LaunchRoute::kSealed : LaunchRoute::kHooked,
             unquoted, server, port, version, plan.fellBack ? plan.reason : ""});
        Desktop().WaitBusy(started + std::chrono::milliseconds(kLaunchSettleMs));
        // Launched all the same: the launch went as asked, the program itself failed.
        TellIfEndedWithError(owner, unquoted, ended);
        return true;
    }
    const std::string message = FormatResourceString(IDS_CANNOT_RUN_PROCESS, application.c_str(),
                                                     error, ContactPageURL().c_str());
    if (owner)
        ShowMessage(owner, message, MessageIcon::Error);
    Trace(TRACE_ERROR, "%s", message.c_str());
    return false;
}

bool CSocksRunner::RunSocksified(const std::string& server, int port, int version,
                                 const std::string& application, const std::string& parameters,
                                 QWidget* owner) {
    // SocksCap's launch is hooked by SocksCap's own means: never sealed.
    if (GetProfileInt(kSettingsSection, "SocksifierSelection", 0) != 0) {
        if (!RunSocksifiedSC(server, port, version, application, parameters, owner))
            return false;
        RecordLaunch({LaunchRoute::kSocksCap, application, server, port, version, ""});
        return true;
    }
    return Run(server, port, version, application, parameters, owner);
}
