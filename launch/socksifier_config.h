#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launch/launch_isolation.h"

// What the socksifier is told for one launch, and how: its XML configuration and the launcher's
// command line. Pure functions.

struct SocksifierSettings {
    int logEnabled = 0;   // SocksifierLogEnabled
    std::string logFile;  // SocksifierLogFile
    int logLevel = 0;     // SocksifierLogLevel
    int logTraffic = 0;   // LogTraffic
    int resolveDns = 0;   // ResolveDNS
    // BrowserProfiles: where the hook puts a browser that any launched program starts; empty,
    // the launcher takes the user's data directory (AnonymousProfilesBase).
    std::string browserProfiles;
};

// The configuration text: one proxy (server 0 of the chain), CR LF line ends. Values are
// XML-escaped, so that no setting can break the file's structure.
std::string BuildSocksifierConfig(const SocksifierSettings& settings, const std::string& server,
                                  int port, int version);

// "<directory><tick>": the configuration file name for a millisecond tick count, written as a
// signed 32-bit number (it turns negative after 2^31 ms).
std::string SocksifierConfigPath(const std::string& directory, uint32_t tick);

// The launcher's arguments: launcher, -f, config, -u, hook, for a sealed launch -i sealed,
// application, then `parameters` with the letter t before the first and after the last, which
// the launcher takes off again. Built from the arguments themselves, not from the command
// line's text, so that an empty argument survives also at either end.
std::vector<std::string> BuildLauncherArgv(const std::string& launcher, const std::string& config,
                                           const std::string& hook, const std::string& application,
                                           const std::vector<std::string>& parameters,
                                           LaunchMode mode = LaunchMode::kHook);

// "<launcher>" -f "<config>" -u "<hook>" "<application>"[ t<parameters>t]
std::string BuildLauncherCommandLine(const std::string& launcher, const std::string& config,
                                     const std::string& hook, const std::string& application,
                                     const std::string& parameters);
