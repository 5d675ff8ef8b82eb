// vss: starts an application so that its TCP connections go through the SOCKS proxy of the
// configuration: with the hook library preloaded, or sealed in namespaces of its own whose
// only way out is the relay.
//
//   vss -f <configuration> -u <hook library> [-i sealed|hook] <application> [t<parameters>t]
//   vss --check-sealed
//
// It checks everything it can before it starts anything, and refuses rather than start an
// application that would connect around the proxy. Exit status on refusal: 2 bad command
// line, 3 bad configuration, hook library or VEILSTRAND_DIRECT, 4 application missing or one
// the hook cannot enter, 5 the start itself failed, 6 a sealed launch cannot be made here.
// The refusal is one "vss: ..." line on standard error, or on the caller's report pipe
// (socksifier/launch_report.h). --check-sealed exits 0 when a sealed launch can be made, else
// 1 with the reason on standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socksifier/common/direct_set.h"
#include "socksifier/common/hook_log.h"
#include "socksifier/common/hook_settings.h"
#include "socksifier/common/launch_report.h"
#include "socksifier/launcher/launcher_args.h"
#include "socksifier/launcher/launcher_config.h"
#include "socksifier/hook/name_table.h"
#include "socksifier/launcher/program_check.h"
#include "socksifier/relay/relay_server.h"
#include "socksifier/relay/sealed_relay.h"
#include "socksifier/sealed/sealed_check.h"
#include "socksifier/sealed/sealed_namespace.h"
#include "socksifier/sealed/sealed_rules.h"

extern char** environ;

namespace {

constexpr int kBadCommandLine = 2;
constexpr int kBadSetup = 3;
constexpr int kBadApplication = 4;
constexpr int kStartFailed = 5;
constexpr int kSealedUnavailable = 6;

constexpr char kProxyLibrary[] = "proxy32.dll";

// The caller's report pipe, or -1: refusals go to standard error.
int g_report = -1;

// Takes the report pipe that VS_REPORT_VARIABLE names, when it names the write end of a pipe
// we hold; it becomes close-on-exec, so that the application's start closes it. The variable
// is removed in any case: it must reach neither the application nor what that starts.
void TakeReportPipe() {
    const char* text = std::getenv(VS_REPORT_VARIABLE);
    if (!text)
        return;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(text, &end, 10);
    struct stat info {};
    const bool valid = errno == 0 && end != text && *end == '\0' && fd > STDERR_FILENO &&
                       fd < INT_MAX && ::fstat(static_cast<int>(fd), &info) == 0 &&
                       S_ISFIFO(info.st_mode) &&
                       (::fcntl(static_cast<int>(fd), F_GETFL) & O_ACCMODE) == O_WRONLY &&
                       ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0;
    g_report = valid ? static_cast<int>(fd) : -1;
    ::unsetenv(VS_REPORT_VARIABLE);
}

int Refuse(int status, const std::string& message) {
    const std::string line = "vss: " + message + "\n";
    // One write, so that the reader gets the whole line before the end of the pipe; a reader
    // that has gone must not kill us with SIGPIPE (we end right after this anyway).
    if (g_report >= 0)
        ::signal(SIGPIPE, SIG_IGN);
    if (g_report < 0 || ::write(g_report, line.data(), line.size()) < 0)
        std::fputs(line.c_str(), stderr);
    return status;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char directory[PATH_MAX];
    if (!::getcwd(directory, sizeof directory))
        return path;
    return std::string(directory) + "/" + path;
}

// The environment of the application: ours, with the hook appended to LD_PRELOAD and the
// settings in VEILSTRAND_SOCKS.
std::vector<std::string> ApplicationEnvironment(const std::string& hook,
                                                const std::string& settings) {
    std::vector<std::string> environment;
    std::string preload;
    const std::string preloadKey = "LD_PRELOAD=";
    const std::string settingsKey = std::string(VS_SETTINGS_VARIABLE) + "=";
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        if (text.rfind(preloadKey, 0) == 0)
            preload = text.substr(preloadKey.size());
        else if (text.rfind(settingsKey, 0) != 0)
            environment.push_back(text);
    }
    // Once is enough when the application was started through us already.
    bool present = false;
    std::size_t at = 0;
    while (at <= preload.size()) {
        const std::size_t end = preload.find_first_of(" :", at);
        const std::size_t stop = end == std::string::npos ? preload.size() : end;
        present = present || preload.compare(at, stop - at, hook) == 0;
        at = stop + 1;
    }
    if (!present)
        preload =
            preload.find_first_not_of(" :") == std::string::npos ? hook : preload + ":" + hook;
    environment.push_back(preloadKey + preload);
    environment.push_back(settingsKey + settings);
    return environment;
}

// The environment of a sealed application: ours, without settings meant for a hook (an
// application started through a hooked launch passes them on), since nothing is preloaded.
std::vector<std::string> SealedEnvironment() {
    std::vector<std::string> environment;
    const std::string settingsKey = std::string(VS_SETTINGS_VARIABLE) + "=";
    for (char** entry = environ; *entry; ++entry)
        if (std::string text(*entry); text.rfind(settingsKey, 0) != 0)
            environment.push_back(text);
    return environment;
}

// The name table that every process of the application maps, beside the configuration:
// "<configuration>.names", sparse until names arrive. Without it each process started by exec
// would keep a table of its own, and a fake address resolved in one process would mean
// nothing in another. Not fatal: the hook then falls back to a table per process tree.
void CreateNameTable(const std::string& config, vs_settings& settings, const vs_log_target& log) {
    const std::string path = Absolute(config) + ".names";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, sizeof(vs_name_table)) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (made && path.size() < sizeof settings.names_file) {
        std::memcpy(settings.names_file, path.c_str(), path.size() + 1);
        return;
    }
    vs_log(&log, VS_LOG_ERROR, "cannot create the name table %s: %s", path.c_str(),
           std::strerror(error));
}

// The relay makes the application's proxied connections, so that none of its threads waits
// for a proxy. Not fatal: without it, each connect is made inside the call.
void StartRelayFor(vs_settings& settings, const vs_log_target& log) {
    vss::RelayListeners listeners;
    std::string error;
    if (vss::OpenRelayListeners(listeners, error)) {
        vss::AdvertiseRelay(listeners, settings);
        if (vss::StartRelay(listeners, settings, log, error))
            return;
        settings.relay[0] = '\0';
        settings.relay_port4 = settings.relay_port6 = 0;
    }
    vs_log(&log, VS_LOG_ERROR, "no relay (%s): connects are made inside the call", error.c_str());
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int Exec(const std::string& program, const std::vector<std::string>& parameters,
         std::vector<std::string> environment, const vs_log_target& log) {
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), parameters.begin(), parameters.end());
    std::vector<char*> argvOut = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);
    std::fflush(nullptr);
    ::execve(program.c_str(), argvOut.data(), envp.data());
    const int failure = errno;
    vs_log(&log, VS_LOG_ERROR, "cannot start %s: %s", program.c_str(), std::strerror(failure));
    return Refuse(kStartFailed, "cannot start " + program + ": " + std::strerror(failure));
}

// The sealed launch: the relay first, in our own namespaces, then the namespaces, the
// listeners handed over, and the application. Every program may be started this way (static,
// Go, set-ID: the namespace holds whatever makes its own system calls), and none is started
// when a step fails.
int RunSealed(const vss::LauncherArgs& args, vs_settings& settings, const vs_log_target& log,
              const vs_direct_set& direct) {
    std::string error;
    const std::string program = vss::FindProgram(args.application, std::getenv("PATH"), error);
    if (program.empty())
        return Refuse(kBadApplication, "application " + args.application + " " + error);
    auto unavailable = [&](const std::string& why) {
        vs_log(&log, VS_LOG_ERROR, "sealed launch of %s unavailable: %s", program.c_str(),
               why.c_str());
        return Refuse(kSealedUnavailable, "sealed launch unavailable: " + why);
    };
    // The relay's own DNS answers every name with a fake address: the proxy resolves them.
    settings.resolve_dns = true;
    int channel = -1;
    if (!vss::StartSealedRelay(channel, settings, log, error))
        return unavailable("no relay: " + error);
    vss::SealedOptions options;
    const std::string config = Absolute(args.config);
    const size_t slash = config.rfind('/');
    options.runDirectory = slash == 0 ? "/" : config.substr(0, slash);
    options.loopbackExempt = vss::LoopbackExemptions(direct);
    vss::SealedListeners listeners;
    if (!vss::EnterSealedNamespace(options, listeners, error)) {
        ::close(channel);
        return unavailable(error);
    }
    const bool handed = vss::SendSealedListeners(channel, listeners, error);
    vss::CloseSealedListeners(listeners);
    ::close(channel);
    if (!handed)
        return unavailable(error);
    if (!vss::DropSealedPrivileges(error))
        return unavailable(error);
    vs_log(&log, VS_LOG_INFO,
           "starting %s sealed: its only way out is SOCKS%d %s:%u, names resolved by the proxy",
           program.c_str(), settings.version, settings.server, unsigned{settings.port});
    return Exec(program, args.parameters, SealedEnvironment(), log);
}

int CheckSealedHere() {
    std::string reason;
    if (vss::CheckSealed(P_tmpdir, reason))
        return 0;
    std::fputs(("vss: " + reason + "\n").c_str(), stderr);
    return 1;
}

int Run(int argc, char** argv) {
    vss::LauncherArgs args;
    std::string error;
    if (!vss::ParseLauncherArgs(std::vector<std::string>(argv + 1, argv + argc), args, error)) {
        return Refuse(kBadCommandLine,
                      error +
                          "\nusage: vss -f <configuration> -u <hook library> [-i sealed|hook] "
                          "<application> [t<parameters>t]\n       vss --check-sealed");
    }
    if (args.checkSealed)
        return CheckSealedHere();

    vs_settings settings{};
    if (!vss::LoadLauncherConfig(args.config, settings, error))
        return Refuse(kBadSetup, "configuration " + args.config + ": " + error);
    const vs_log_target log{settings.log_enabled, settings.log_level, settings.log_traffic,
                            settings.log_file, "vss"};

    vs_direct_set direct{};
    vs_direct_default(&direct);
    if (const char* text = std::getenv(VS_DIRECT_VARIABLE)) {
        char why[160];
        if (!vs_direct_parse(text, &direct, why, sizeof why))
            return Refuse(kBadSetup, std::string(VS_DIRECT_VARIABLE) + ": " + why);
    }
    if (args.isolation == vss::Isolation::Sealed)
        return RunSealed(args, settings, log, direct);

    // LD_PRELOAD splits at blanks and colons, and the application may change directory.
    const std::string hook = Absolute(args.hook);
    if (hook.find_first_of(" :\t\n") != std::string::npos)
        return Refuse(kBadSetup, "hook library " + hook +
                                     ": LD_PRELOAD cannot name a path with blanks or colons");
    vss::ElfIdentity hookIdentity;
    if (!vss::ReadSharedObjectIdentity(hook, hookIdentity, error))
        return Refuse(kBadSetup, "hook library " + hook + ": " + error);
    const std::string proxyLibrary = hook.substr(0, hook.rfind('/') + 1) + kProxyLibrary;
    if (::access(proxyLibrary.c_str(), R_OK) != 0)
        return Refuse(kBadSetup, "proxy library " + proxyLibrary + " is missing beside the hook");

    const std::string program = vss::FindProgram(args.application, std::getenv("PATH"), error);
    if (program.empty())
        return Refuse(kBadApplication, "application " + args.application + " " + error);
    if (const std::string why = vss::CheckProgram(program, hookIdentity); !why.empty()) {
        vs_log(&log, VS_LOG_ERROR, "refused to start %s: it %s", program.c_str(), why.c_str());
        return Refuse(kBadApplication, "refusing to start " + program + ": it " + why +
                                           "; its connections would not go through the proxy");
    }

    if (settings.resolve_dns)
        CreateNameTable(args.config, settings, log);
    StartRelayFor(settings, log);

    char encoded[VS_SETTINGS_TEXT_MAX];
    if (vs_settings_encode(&settings, encoded, sizeof encoded) == 0)
        return Refuse(kBadSetup, "the settings do not fit into the environment");
    vs_log(&log, VS_LOG_INFO, "starting %s through SOCKS%d %s:%u, names resolved %s",
           program.c_str(), settings.version, settings.server, unsigned{settings.port},
           settings.resolve_dns ? "by the proxy" : "locally");
    return Exec(program, args.parameters, ApplicationEnvironment(hook, encoded), log);
}

}  // namespace

int main(int argc, char** argv) {
    TakeReportPipe();
    try {
        return Run(argc, argv);
    } catch (const std::exception& exception) {
        return Refuse(kStartFailed, exception.what());
    }
}
