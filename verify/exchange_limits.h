#pragma once

#include <chrono>

namespace platform {
class CCancelSignal;
}

// Limits of one whole network exchange (a proxy check: connect, handshake, request, reply),
// beyond the per-byte time-out of each receive: a peer that drips one byte just inside that
// time-out must not hold a thread, and cancelling a run must reach a wait already in progress.
//
// A scope sets the limits for the socket primitives of its thread; it costs nothing where no
// scope is open, and the primitives then behave as plain blocking calls.

using ExchangeClock = std::chrono::steady_clock;

// How long one whole check may take for a `NetworkTimeout` of `networkTimeoutMs`: four times
// it (the connect and up to three waits for a reply), or kUnboundedTimeoutCheckLimit when the
// setting is 0 or less (the system's own connect wait, about 127 s on Linux, fits inside).
inline constexpr std::chrono::milliseconds kUnboundedTimeoutCheckLimit{180000};
inline constexpr int kCheckLimitInTimeouts = 4;
std::chrono::milliseconds CheckTimeLimit(int networkTimeoutMs);

// How long the start of a search may ask the judges directly, all at once: a connect, a TLS
// handshake and an answer, so twice `NetworkTimeout`, at least kShortestProbeLimit; 60 s when
// the setting is 0 or less.
inline constexpr std::chrono::milliseconds kShortestProbeLimit{2000};
inline constexpr std::chrono::milliseconds kUnboundedTimeoutProbeLimit{60000};
std::chrono::milliseconds ProbeTimeLimit(int networkTimeoutMs);

// While it lives, every wait of the socket primitives on the creating thread ends at
// `deadline` (errno ETIMEDOUT) and as soon as `cancel` is raised (errno ECANCELED), besides the
// primitives' own time-outs. `cancel` may be null. Scopes nest: the inner one rules.
class CExchangeScope {
public:
    CExchangeScope(ExchangeClock::time_point deadline, const platform::CCancelSignal* cancel);
    CExchangeScope(const CExchangeScope&) = delete;
    CExchangeScope& operator=(const CExchangeScope&) = delete;
    ~CExchangeScope();

    // The scope open on this thread, or null.
    static const CExchangeScope* Current();

    ExchangeClock::time_point Deadline() const { return deadline_; }
    const platform::CCancelSignal* Cancel() const { return cancel_; }

    // ETIMEDOUT past the deadline, ECANCELED once cancelled, else 0. Does not wait.
    int Verdict() const;
    // Waits until `fd` is ready for `events` (POLLIN or POLLOUT), for at most `waitMs`
    // milliseconds (negative: no limit of its own). 0 when ready; EAGAIN when `waitMs` passed;
    // ETIMEDOUT at the deadline; ECANCELED when cancelled; another errno if poll fails.
    int Wait(int fd, short events, int waitMs) const;

private:
    ExchangeClock::time_point deadline_;
    const platform::CCancelSignal* cancel_;
    const CExchangeScope* outer_;
};
