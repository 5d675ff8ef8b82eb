#pragma once

// Configures the tracer from the stored settings: `Log` non-zero opens the trace file
// ("veilstrand.log" in the program's WritableDirectory()) at the `DetailedLog` threshold; `Log`
// 0 switches tracing off, standard error included. Runs first at start, so nothing traced
// during start-up reaches the terminal.
void OpenTraceFromSettings();
