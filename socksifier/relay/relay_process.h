#pragma once

// What the hooked and the sealed relay share: their own process beside the application, and
// the pieces of their event loops that are the same.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "socksifier/common/hook_log.h"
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

// Closes a TCP socket with a reset (SO_LINGER 0) rather than an orderly end.
void ResetAndClose(int fd);

// At most one log line per `intervalMs`; what it holds back is counted for the next line.
// Pure but for the clock it is given.
class LogBudget {
public:
    explicit LogBudget(int64_t intervalMs) : intervalMs_(intervalMs) {}
    // True when a line may go now; `heldBack` is then the number of lines held back since
    // the last one.
    bool Take(int64_t nowMs, uint64_t& heldBack);

private:
    int64_t intervalMs_;
    int64_t lastMs_ = 0;
    bool any_ = false;
    uint64_t heldBack_ = 0;
};

// Accepts from the relay's listeners (level-triggered epoll, input) so that running out of
// descriptors never spins the loop and never leaves connections waiting without an answer.
// It keeps one descriptor in reserve (/dev/null); when accept fails with EMFILE or ENFILE it
// lets the reserve go, accepts the waiting connection, resets it and takes the reserve back,
// until the backlog is empty. A listener it cannot drain so (the reserve lost to another
// process's ENFILE) is taken out of the loop for a moment. Single-threaded, like the loop.
class Acceptor {
public:
    Acceptor(int epoll, const vs_log_target* log);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // The next connection waiting on `listener` (non-blocking, close-on-exec) and its peer
    // address when `peer` is given; -1 once none is left that can be served now.
    int Accept(Watch& listener, sockaddr_storage* peer = nullptr, socklen_t* length = nullptr);
    // Connections reset for want of a descriptor so far.
    uint64_t Shed() const { return shed_; }

    // Watches paused listeners again once their pause has passed; forgets all of them when
    // `forget` (the listeners are closed).
    void Resume(int64_t nowMs, bool forget = false);
    // When the next paused listener resumes; 0 for none.
    int64_t Deadline() const;

private:
    void Pause(Watch& listener);

    int epoll_;
    const vs_log_target* log_;
    int reserve_ = -1;
    uint64_t shed_ = 0;
    LogBudget budget_{1000};
    std::vector<std::pair<Watch*, int64_t>> paused_;
};

}  // namespace vss
