#pragma once

#include <string>

// 1 when no other instance of the program runs for this user; the process then holds the
// instance lock until it ends and answers other instances' requests to raise its main window.
// 0 when another instance runs: the user is told so, that instance is asked to bring its main
// window forward, and start-up must stop.
//
// The lock is an exclusive flock on "<instance name>.lock" and the request goes over the local
// socket "veilstrand.socket", both in $XDG_RUNTIME_DIR (else the settings directory). Called once,
// on the user-interface thread, with a Qt event loop to come.
int CheckSingleInstance();

// Directory holding the lock and the socket.
std::string SingleInstanceDirectory();
