#pragma once

#include "cli/arguments.h"

// The commands of veilstrand-cli, each returning the process's exit status. `signalFd` is
// the descriptor of WatchTerminationSignals(): a signal cancels a search or check in progress.

int RunFindCommand(const FindArguments& arguments, int signalFd);
int RunCheckCommand(const CheckArguments& arguments, int signalFd);
int RunRunCommand(const RunArguments& arguments, int signalFd);
