#pragma once

// Start-up as the window program does it, where it applies to a terminal: the country list,
// the trace log beside the program, the configuration dump, the random seed and the settings'
// defaults. There is no single-instance check: the window program may run meanwhile. False
// (after saying why on standard error) when the program cannot go on.
bool StartCli();

// Closes the trace log.
void StopCli();
