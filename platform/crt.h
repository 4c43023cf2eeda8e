// The C runtime's pseudo-random numbers as the Windows runtime makes them:
// 15-bit results from a per-thread linear congruential state that starts
// at 1, so arithmetic built on them gives the same values here.
#pragma once

namespace win {

// The runtime's RAND_MAX (the host C library's macro differs).
constexpr int kCrtRandMax = 0x7FFF;

void srand(unsigned int seed);
int rand();

}  // namespace win
