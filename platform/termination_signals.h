#pragma once

namespace platform {

// Catches SIGTERM, SIGINT and SIGHUP and returns a descriptor that becomes readable (one byte
// per signal) when one arrives, so that an event loop can end the program in order. Returns
// -1 when the handlers cannot be installed.
int TerminationSignalFd();

// Whether one of those signals has arrived since TerminationSignalFd() installed the handlers.
bool TerminationRequested();

}  // namespace platform
