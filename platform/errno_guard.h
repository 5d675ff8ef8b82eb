#pragma once

#include <cerrno>

namespace platform {

// Restores errno on scope exit, so that diagnostics never change the caller's error code.
class ErrnoGuard {
public:
    ErrnoGuard() : saved_(errno) {}
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;
    ~ErrnoGuard() { errno = saved_; }

private:
    int saved_;
};

}  // namespace platform
