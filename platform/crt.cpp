/*
 * Keeps one generator state per thread, so draws in one thread do not move another's sequence; the
 * process-wide switch matters only at a thread's first draw without srand.
 */
#include "platform/crt.h"

#include <atomic>

#include "platform/timeapi.h"

namespace win {

namespace {
thread_local unsigned int t_rand_state = 1;
thread_local bool t_rand_seeded = false;
std::atomic<bool> g_seed_on_first_draw{false};
}  // namespace

void srand(unsigned int seed) {
  t_rand_state = seed;
  t_rand_seeded = true;
}

int rand() {
  if (!t_rand_seeded) {
    t_rand_seeded = true;
    if (g_seed_on_first_draw.load(std::memory_order_relaxed)) t_rand_state = GetTickCount();
  }
  // From state 1 this gives 214013 + 2531011 = 2745024, and bits 16 to 30 of that are 41.
  t_rand_state = t_rand_state * 214013u + 2531011u;
  return static_cast<int>((t_rand_state >> 16) & 0x7FFF);
}

void SeedRandOnFirstDraw(bool on) { g_seed_on_first_draw.store(on, std::memory_order_relaxed); }

}  // namespace win
