#pragma once

#include <string>

// 1 when no other instance of the program runs for this user; the process then holds the
// instance lock until it ends and answers other instances' requests to raise its main window.
// 0 when another instance runs: that instance is asked to show, raise and activate its main
// window, one line on stderr says so, and start-up must stop; only when the request cannot be
// delivered is the user told in a box that the program already runs.
//
// The lock is an exclusive flock on "<instance name>.lock" and the request goes over the local
// socket "veilstrand.socket", both in $XDG_RUNTIME_DIR (else the settings directory). The socket
// is open to our user alone (its mode), and requests from a peer of another user are dropped
// (its credentials). Called once, on the user-interface thread, with a Qt event loop to come.
int CheckSingleInstance();

// Directory holding the lock and the socket.
std::string SingleInstanceDirectory();
