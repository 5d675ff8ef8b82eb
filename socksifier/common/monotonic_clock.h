#pragma once

// Milliseconds of CLOCK_MONOTONIC, for deadlines that clock changes cannot move.

#include <stdint.h>
#include <time.h>

static inline int64_t vs_monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
