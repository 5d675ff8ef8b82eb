/*
 * Runs a command with its connections hooked and returns the result, either through the launcher
 * or with the hook preloaded directly. Launch chooses between the two: with a relay it writes the
 * values to an XML configuration for the launcher, without one it encodes them into an environment
 * variable beside LD_PRELOAD. Both ways start through env, so variables change for the started
 * program while the test's own environment stays as it was. The reporting variant also lets the
 * launcher inherit a pipe and reads its report after the run.
 */
#include "tests/socksifier/socksifier_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/exec_report.h"
#include "socksifier/common/hook_settings.h"
#include "socksifier/common/launch_report.h"
#include "tests/support/temp_home.h"

namespace socks_test {

// This path and the four below are macros fixed when the tests are compiled, not looked up at run
// time.
std::string LauncherPath() {
    return VEILSTRAND_TEST_VSS;
}
std::string HookPath() {
    return VEILSTRAND_TEST_HOOKS;
}
std::string ProbePath() {
    return VEILSTRAND_TEST_PROBE;
}
std::string MarkerPath() {
    return VEILSTRAND_TEST_MARKER;
}
std::string StaticMarkerPath() {
    return VEILSTRAND_TEST_STATIC_MARKER;
}

namespace {

// Writes one indented line with a CRLF ending. The value goes in as it is, so it must not contain
// an apostrophe, an ampersand or a less-than sign.
std::string Param(const std::string& name, const std::string& value) {
    return std::string(11, ' ') + "<param name='" + name + "' value='" + value + "'/>\r\n";
}

// A literal 0 selects this overload and "0" the one above; both give the same line.
std::string Param(const std::string& name, int value) {
    return Param(name, std::to_string(value));
}

}  // namespace

// Only the logging, name resolution and server entries follow the values. The rest are constants
// that complete the file, with empty logins and authentication set to 0.
std::string ConfigText(const ConfigValues& values) {
    std::string text = "<?xml version='1.0' encoding='ISO-8859-1' ?>\r\n";
    text += "   <freecap>\r\n";
    text += "       <Main>\r\n";
    text += Param("Log", values.log);
    text += Param("LogFile", values.logFile);
    text += Param("LogLevel", values.logLevel);
    text += Param("LogTraffic", values.logTraffic);
    text += Param("OneInstance", "0");
    text += Param("SysStartup", "0");
    text += Param("RunTray", "0");
    text += Param("MinimizeToTray", "0");
    text += Param("ResolveDNS", values.resolveDns);
    text += Param("AddToCaptionText", 0);
    text += Param("ShowMessages", 0);
    text += Param("ViewStyle", "0");
    text += Param("Width", "589");
    text += Param("Height", "449");
    text += Param("Left", "396");
    text += Param("Top", "149");
    text += "       </Main>\r\n";
    text += "   <sockschain>\r\n";
    text += "       <server name='0'>\r\n";
    text += Param("Server", values.server);
    text += Param("Port", values.port);
    text += Param("Version", values.version);
    text += Param("Login", "");
    text += Param("Socks4Ident", "");
    text += Param("Password", "");
    text += Param("Auth", "0");
    text += Param("HttpUser", "");
    text += Param("HttpPass", "");
    text += Param("HttpAuth", "0");
    text += Param("InUse", "1");
    text += "       </server>\r\n";
    text += "   </sockschain>\r\n";
    text += "</freecap>\r\n";
    return text;
}

// Creates a fresh directory that lives as long as the object, so the object must outlast any
// program that still uses its files.
TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vs-socksifier-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
    // the path is taken from it afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    path_ = pattern;
}

// Runs only for a fully built object; if the constructor threw, there is no directory to remove.
TempDir::~TempDir() {
    test::RemoveTree(path_);
}

// Returns the full path, ready to be put on a command line.
std::string TempDir::Write(const std::string& name, const std::string& contents) const {
    const std::string file = path_ + "/" + name;
    test::WriteFile(file, contents);
    return file;
}

namespace {

// vss run to its end, with `assignments` added to its environment.
test::ProgramResult RunLauncher(const std::string& config, const std::vector<std::string>& command,
                                const LaunchOptions& options,
                                const std::vector<std::string>& assignments) {
    // env sets or clears VEILSTRAND_DIRECT for the launch alone, without touching ours.
    std::vector<std::string> argv = {"env", "-u", "VEILSTRAND_DIRECT", "-u", "VEILSTRAND_SOCKS"};
    // An unset option leaves the variable cleared, while an empty string sets it to an empty
    // value; the two are different inputs for the program.
    if (options.direct)
        argv.push_back("VEILSTRAND_DIRECT=" + *options.direct);
    // Assignments must precede the launcher's path, because env takes the first word that is not
    // one as the program to run.
    argv.insert(argv.end(), assignments.begin(), assignments.end());
    argv.insert(argv.end(), {LauncherPath(), "-f", config, "-u", options.hook});
    if (!command.empty()) {
        argv.push_back(command[0]);
        // Marks the ends of the argument list: the first argument gets a leading t and the last a
        // trailing t. The arguments a and b become ta and bt, and a alone becomes tat. A command
        // without arguments skips the loop.
        for (std::size_t i = 1; i < command.size(); ++i) {
            std::string parameter = command[i];
            if (i == 1)
                parameter = "t" + parameter;
            if (i + 1 == command.size())
                parameter += "t";
            argv.push_back(parameter);
        }
    }
    return test::RunProgram(argv, 60000);
}

}  // namespace

test::ProgramResult RunThroughLauncher(const std::string& config,
                                       const std::vector<std::string>& command,
                                       const LaunchOptions& options) {
    return RunLauncher(config, command, options, {});
}

// Like the plain launch, but also returns what came through the report pipe and the pipe's own
// name.
ReportedLaunch RunThroughLauncherReporting(const std::string& config,
                                           const std::vector<std::string>& command,
                                           const LaunchOptions& options) {
    platform::CExecReport report;
    int error = 0;
    if (!report.Open(error))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
    // Inherited by env and vss alone: the test starts nothing else meanwhile.
    ::fcntl(report.ChildEnd(), F_SETFD, 0);
    ReportedLaunch launch;
    // Gives the pipe's identity in the form "pipe:[number]". It has to be read before the child
    // end is closed, when the link still exists.
    launch.pipe =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(report.ChildEnd()));
    // Descriptor numbers survive exec, so the number alone in the variable is enough for the
    // launcher to find the pipe.
    launch.result =
        RunLauncher(config, command, options,
                    {std::string(VS_REPORT_VARIABLE) + "=" + std::to_string(report.ChildEnd())});
    // As long as this process holds the write end, the reading side cannot see end of file, so it
    // is closed before the wait.
    report.CloseChildEnd();
    report.Wait(10000, launch.report);
    return launch;
}

namespace {

// What vss hands to the hook, without a relay.
test::ProgramResult RunPreloaded(const ConfigValues& values,
                                 const std::vector<std::string>& command,
                                 const LaunchOptions& options) {
    vs_settings settings{};
    settings.version = values.version;
    // snprintf cuts a name that is too long and always terminates it, so the field stays a valid
    // string.
    std::snprintf(settings.server, sizeof settings.server, "%s", values.server.c_str());
    settings.port = static_cast<uint16_t>(values.port);
    settings.resolve_dns = values.resolveDns;
    settings.log_enabled = values.log;
    settings.log_level = values.logLevel;
    settings.log_traffic = values.logTraffic;
    std::snprintf(settings.log_file, sizeof settings.log_file, "%s", values.logFile.c_str());
    char encoded[VS_SETTINGS_TEXT_MAX];
    vs_settings_encode(&settings, encoded, sizeof encoded);
    // env sets these variables and then executes the command, so the hook is loaded into the
    // command and not into env.
    std::vector<std::string> argv = {"env", "-u", "VEILSTRAND_DIRECT", "LD_PRELOAD=" + options.hook,
                                     std::string(VS_SETTINGS_VARIABLE) + "=" + encoded};
    if (options.direct)
        argv.push_back("VEILSTRAND_DIRECT=" + *options.direct);
    // The arguments pass unchanged here, without the t marks that the launcher route adds.
    argv.insert(argv.end(), command.begin(), command.end());
    return test::RunProgram(argv, 60000);
}

}  // namespace

// The directory is used only with a relay, since the preloaded route needs no configuration file.
test::ProgramResult Launch(const TempDir& dir, const ConfigValues& values,
                           const std::vector<std::string>& command, const LaunchOptions& options) {
    if (!options.relay)
        return RunPreloaded(values, command, options);
    return RunThroughLauncher(dir.Write("launch.xml", ConfigText(values)), command, options);
}

// Lets tests find out whether ::1 can be used on this machine. It opens and binds a socket but
// does not listen.
bool HaveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The port stays 0, so the kernel picks a free one and the bind cannot fail because a port is
    // taken.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace socks_test
