// The C runtime's pseudo-random numbers as the Windows runtime makes them:
// 15-bit results from a per-thread linear congruential state that starts
// at 1, so arithmetic built on them gives the same values here.
#pragma once

namespace win {

// The runtime's RAND_MAX (the host C library's macro differs).
constexpr int kCrtRandMax = 0x7FFF;

void srand(unsigned int seed);
int rand();

// From now on, in this process, a thread that draws before any srand starts
// from the tick count, as a library that seeds every thread as it attaches
// would have it; there is no thread attach here. False turns it off again.
void SeedRandOnFirstDraw(bool on = true);

}  // namespace win
