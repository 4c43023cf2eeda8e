#include "platform/crt.h"

namespace win {

namespace {
thread_local unsigned int t_rand_state = 1;
}

void srand(unsigned int seed) { t_rand_state = seed; }

int rand() {
  t_rand_state = t_rand_state * 214013u + 2531011u;
  return static_cast<int>((t_rand_state >> 16) & 0x7FFF);
}

}  // namespace win
