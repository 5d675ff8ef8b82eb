/*
 * Advances one atomic state with a compare-and-swap loop, so concurrent callers each take a
 * separate step; from seed 1 the first value is 41.
 */
#include "shell/pseudo_random.h"

#include <atomic>

namespace {

std::atomic<uint32_t> state{1};

}  // namespace

void SeedPseudoRandom(uint32_t seed) {
    state.store(seed);
}

int NextPseudoRandom() {
    uint32_t current = state.load();
    uint32_t next;
    do {
        next = current * 214013u + 2531011u;
    } while (!state.compare_exchange_weak(current, next));
    return static_cast<int>((next >> 16) & 0x7FFF);
}
