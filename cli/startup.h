#pragma once

#include "cli/arguments.h"

// Start-up as the window program does it, where it applies to a terminal: the country list,
// the trace log beside the program, the configuration dump, the random seed and the settings'
// defaults. There is no single-instance check: the window program may run meanwhile. False
// (after saying why on standard error) when the program cannot go on.
bool StartCli(const CliArguments& arguments);

// Whether the command shows the browser setting, the one default that takes the desktop's
// tools to work out: no command starts the browser, so only `config list` and
// `config get WebBrowserPath` need it.
bool NeedsBrowserDefault(const CliArguments& arguments);

// Closes the trace log.
void StopCli();
