/*
 * Bounds the waits of one network exchange by a deadline and an optional cancel signal. A
 * thread-local pointer names the innermost scope; the constructor swaps it in and the destructor
 * puts the former one back, so scopes must end in reverse order on the thread that opened them.
 * Wait polls the caller's descriptor together with the signal's and asks Verdict before each poll,
 * where a cancel goes ahead of a time-out.
 */
#include "verify/exchange_limits.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/cancel_signal.h"

namespace {

thread_local const CExchangeScope* currentScope = nullptr;

}  // namespace

std::chrono::milliseconds CheckTimeLimit(int networkTimeoutMs) {
    if (networkTimeoutMs <= 0)
        return kUnboundedTimeoutCheckLimit;
    // 5000 ms gives the whole check 20 s.
    return std::chrono::milliseconds(networkTimeoutMs) * kCheckLimitInTimeouts;
}

std::chrono::milliseconds ProbeTimeLimit(int networkTimeoutMs) {
    if (networkTimeoutMs <= 0)
        return kUnboundedTimeoutProbeLimit;
    // 800 ms doubled is 1600, so the floor of 2000 rules; 5000 ms gives 10 s.
    return std::max(kShortestProbeLimit, std::chrono::milliseconds(networkTimeoutMs) * 2);
}

CExchangeScope::CExchangeScope(ExchangeClock::time_point deadline,
                               const platform::CCancelSignal* cancel)
    : deadline_(deadline), cancel_(cancel), outer_(currentScope) {
    currentScope = this;
}

CExchangeScope::~CExchangeScope() {
    currentScope = outer_;
}

const CExchangeScope* CExchangeScope::Current() {
    return currentScope;
}

int CExchangeScope::Verdict() const {
    if (cancel_ && cancel_->Raised())
        return ECANCELED;
    return ExchangeClock::now() >= deadline_ ? ETIMEDOUT : 0;
}

int CExchangeScope::Wait(int fd, short events, int waitMs) const {
    const auto ownEnd = waitMs < 0 ? ExchangeClock::time_point::max()
                                   : ExchangeClock::now() + std::chrono::milliseconds(waitMs);
    const auto end = std::min(ownEnd, deadline_);
    // poll skips a negative descriptor, so the second slot stays idle when there is no signal.
    pollfd watched[2] = {{fd, events, 0}, {cancel_ ? cancel_->Fd() : -1, POLLIN, 0}};
    for (;;) {
        if (const int verdict = Verdict(); verdict != 0)
            return verdict;
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning on a time-out
        // of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - ExchangeClock::now());
        if (left.count() <= 0)
            return end == deadline_ ? ETIMEDOUT : EAGAIN;
        // Without a descriptor to wake us, look at the flag a few times a second.
        const long long slice = cancel_ && cancel_->Fd() < 0 ? 250 : 60000;
        const int ready =
            ::poll(watched, 2, static_cast<int>(std::min<long long>(left.count(), slice)));
        // An interrupted poll, or one woken by the signal alone, goes round again to Verdict.
        if (ready < 0 && errno != EINTR)
            return errno;
        // Readable, writable, closed or failed: the caller's next call tells which.
        if (ready > 0 && watched[0].revents != 0)
            return 0;
    }
}
