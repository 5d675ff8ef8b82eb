#pragma once

// What the hooked and the sealed relay share: their own process beside the application, and
// the pieces of their event loops that are the same.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "socksifier/relay/relay_tunnel.h"

namespace vss {

// Runs `serve` in the relay's own process: forked twice, so that it is nobody's child in the
// application, in a session of its own (terminal signals are the application's), detached from
// the launcher but for `keep` (DetachFromLauncher). `serve` is given a pidfd of this process,
// which becomes the application: readable once it has ended. This process keeps nothing of
// it. False with `error` when the pidfd or the fork failed.
bool ForkRelayProcess(const std::vector<int>& keep, bool logToStandardError,
                      const std::function<void(int program)>& serve, std::string& error);

// In the relay's own process: keeps only the descriptors `keep` (standard input and output
// become /dev/null, standard error too unless the log goes there), ignores terminal signals
// and SIGPIPE, raises the descriptor limit and names the process vss-relay.
void DetachFromLauncher(const std::vector<int>& keep, bool logToStandardError);

// Adds `fd` (when there is one) to `epoll` for input, as `watch`.
void WatchInput(int epoll, Watch& watch, int fd);

// The earliest of `next` (0: none) and the tunnels' deadlines.
int64_t EarliestDeadline(const std::list<std::unique_ptr<Tunnel>>& tunnels, int64_t next);

// epoll_wait's time-out for a deadline (0: none, wait without one).
int WaitMsUntil(int64_t deadlineMs);

}  // namespace vss
