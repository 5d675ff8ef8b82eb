/*
 * Turns the command line into one command run and its exit status. Parsing comes first, so bad
 * usage (status 2) and --help (status 0) finish before StartCli is called. After a successful
 * start, one signal descriptor is made and handed to the commands that search, check or run.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/search_monitor.h"
#include "cli/startup.h"
#include "cli/usage.h"

int main(int argc, char* argv[]) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    CliArguments parsed;
    std::string error;
    if (!ParseArguments(args, parsed, error)) {
        // With "find" and a bad value, the hint reads 'veilstrand-cli find --help'. For kUsage,
        // front() is not evaluated, as args may be empty.
        const std::string command = parsed.command == CliCommand::kUsage ? "" : " " + args.front();
        std::fprintf(stderr, "veilstrand-cli: %s\nTry 'veilstrand-cli%s --help'.\n", error.c_str(),
                     command.c_str());
        return 2;
    }
    if (parsed.help) {
        std::fputs(UsageText(parsed.command).c_str(), stdout);
        return 0;
    }

    if (!StartCli(parsed))
        return 2;
    const int signalFd = WatchTerminationSignals();
    int status = 0;
    switch (parsed.command) {
        case CliCommand::kFind:
            status = RunFindCommand(parsed.find, signalFd);
            break;
        case CliCommand::kCheck:
            status = RunCheckCommand(parsed.check, signalFd);
            break;
        case CliCommand::kRun:
            status = RunRunCommand(parsed.run, signalFd);
            break;
        case CliCommand::kConfig:
            status = RunConfigCommand(parsed.config);
            break;
        case CliCommand::kUsage:
            break;
    }
    // Commands return their status instead of exiting, so this call is reached after each of them.
    StopCli();
    return status;
}
