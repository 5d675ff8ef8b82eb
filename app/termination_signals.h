#pragma once

// On SIGTERM, SIGINT or SIGHUP, closes every window, so that the program ends as if the user
// had closed the main window: the trace log gets its closing line and nothing is half-written.
// Needs the QApplication.
void CloseWindowsOnTerminationSignals();
