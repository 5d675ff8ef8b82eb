#pragma once

// One wait for a descriptor under an absolute deadline, shared by the hook and the proxy
// library (header-only: each library keeps its own copy and exports nothing for it).

#include <errno.h>
#include <poll.h>
#include <stdint.h>

#include "socksifier/common/monotonic_clock.h"

// Waits until `fd` reports any of `events` (or an error or hang-up, which the caller's next
// call shows) or `deadline_ms` passes; signals do not end it. 0, ETIMEDOUT, or poll's error.
static inline int vs_wait_until(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        const int64_t left = deadline_ms - vs_monotonic_ms();
        if (left <= 0)
            return ETIMEDOUT;
        struct pollfd entry = {fd, events, 0};
        const int ready = poll(&entry, 1, left > 60000 ? 60000 : (int)left);
        if (ready > 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return errno;
    }
}
