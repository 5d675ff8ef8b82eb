#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/config_command.h"
#include "launch/launch_isolation.h"

// The command line of veilstrand-cli, parsed without side effects so that every rule can be
// tested as a table.

enum class CliCommand { kUsage, kFind, kCheck, kRun, kConfig };

struct FindArguments {
    int count = 0;      // stop after this many proxies; 0: until the search ends
    int timeLimit = 0;  // seconds; 0: none
    bool json = false;  // one JSON object per proxy instead of the line
};

// Type codes as the engine uses them: 1 HTTP, 4 SOCKS4, 5 SOCKS5; 0 in CheckArguments means
// "SOCKS4, then SOCKS5", the order the checker threads try a SOCKS candidate in.
struct CheckArguments {
    std::string address;
    int port = 0;
    int type = 0;
    bool json = false;
};

struct RunArguments {
    bool proxyGiven = false;
    std::string address;
    int port = 0;
    int type = 5;                      // SOCKS5 unless --type says otherwise
    std::vector<std::string> program;  // the program and its arguments
    // --sealed or --hook; none: the stored LaunchIsolation.
    std::optional<IsolationSetting> isolation;
};

struct CliArguments {
    CliCommand command = CliCommand::kUsage;
    bool help = false;  // --help given: print the command's usage and stop
    FindArguments find;
    CheckArguments check;
    RunArguments run;
    ConfigArguments config;
};

// Parses `args` (without the program name). False with `error` naming the bad value.
bool ParseArguments(const std::vector<std::string>& args, CliArguments& out, std::string& error);

// "ADDRESS:PORT": an IPv4 address or a host name, and a port 1-65535.
bool ParseEndpoint(const std::string& text, std::string& address, int& port, std::string& error);

// The proxy of run: "A.B.C.D:PORT" or "[IPv6]:PORT", numeric as the socksifier needs it.
bool ParseProxyEndpoint(const std::string& text, std::string& address, int& port,
                        std::string& error);

// "http", "socks4" or "socks5" (any case) to its type code; 0 for anything else.
int ParseProxyType(const std::string& text);

// A whole number from `minimum` to `maximum`, digits only.
bool ParseNumber(const std::string& text, int minimum, int maximum, int& value);
