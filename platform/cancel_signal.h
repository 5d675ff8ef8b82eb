#pragma once

#include <atomic>

#include "platform/unique_fd.h"

namespace platform {

// A flag that wakes waiters: once raised, its descriptor polls readable until it is lowered, so
// a thread blocked in poll() on a socket and this descriptor returns at once. Used to cancel
// network exchanges in flight.
//
// Threading: Raise(), Lower() and Raised() from any thread; the descriptor lives as long as the
// object.
class CCancelSignal {
public:
    CCancelSignal();
    CCancelSignal(const CCancelSignal&) = delete;
    CCancelSignal& operator=(const CCancelSignal&) = delete;

    void Raise();
    void Lower();
    bool Raised() const { return raised_.load(); }
    // Readable while raised; -1 if the system refused the descriptor (then waits cannot be
    // woken, but Raised() still tells).
    int Fd() const { return fd_.get(); }

private:
    std::atomic<bool> raised_{false};
    UniqueFd fd_;
};

}  // namespace platform
