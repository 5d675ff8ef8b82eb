#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/lab_peers.h"

// Running programs through the built socksifier, as the program does: a configuration file in
// the program's own format, the launcher with -f and -u, the parameters wrapped in letters t.

namespace socks_test {

// The built files.
std::string LauncherPath();
std::string HookPath();
std::string ProbePath();
std::string MarkerPath();        // dynamically linked
std::string StaticMarkerPath();  // statically linked

struct ConfigValues {
    std::string server{};
    int port = 0;
    int version = 5;
    int resolveDns = 0;
    int log = 0;
    std::string logFile{};
    int logLevel = 0;
    int logTraffic = 0;
};

// The configuration text line by line as the program writes it (CR LF line ends).
std::string ConfigText(const ConfigValues& values);

// A private directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    std::string Write(const std::string& name, const std::string& contents) const;

private:
    std::string path_;
};

struct LaunchOptions {
    // VEILSTRAND_DIRECT for the launch; unset when empty.
    std::optional<std::string> direct;
    std::string hook = HookPath();
    // False: the hook alone, preloaded with its settings and without the launcher, so that
    // there is no relay and every proxied connect is made inside the call.
    bool relay = true;
};

// A launch with a report pipe: what the launcher wrote there, besides the usual result.
struct ReportedLaunch {
    test::ProgramResult result;
    std::string report;
    std::string pipe;  // the pipe as /proc names it: "pipe:[inode]"
};

// vss -f <config> -u <hook> <application> t<p1> ... <pn>t, run to its end. `command` is the
// application and its parameters.
test::ProgramResult RunThroughLauncher(const std::string& config,
                                       const std::vector<std::string>& command,
                                       const LaunchOptions& options = {});

// RunThroughLauncher with the write end of a pipe named in VS_REPORT_VARIABLE.
ReportedLaunch RunThroughLauncherReporting(const std::string& config,
                                           const std::vector<std::string>& command,
                                           const LaunchOptions& options = {});

// The configuration written to `dir` and the launch in one.
test::ProgramResult Launch(const TempDir& dir, const ConfigValues& values,
                           const std::vector<std::string>& command,
                           const LaunchOptions& options = {});

// "127.0.0.1/32": a direct set that covers none of the random lab addresses.
inline const std::string kOnlyHostLoopback = "127.0.0.1/32";

// True when this machine can listen on ::1.
bool HaveIpv6Loopback();

}  // namespace socks_test
