#pragma once

#include <cstdint>

// The process's pseudo-random generator, seeded once at start-up: a linear congruential
// sequence (state = state * 214013 + 2531011 mod 2^32) whose values, 0 to 32767, are bits 16 to
// 30 of each new state. Shuffles made from one seed are therefore the same on every machine.
// Thread-safe.

void SeedPseudoRandom(uint32_t seed);

// The next value, 0 to 32767.
int NextPseudoRandom();
