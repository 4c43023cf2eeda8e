/* The three memory functions a freestanding module must bring along: the
 * compiler may emit calls to them for copies. Included once by each
 * module's source. */
#ifndef ORVEX_OUTSIDE_ENGINES_FREESTANDING_H_
#define ORVEX_OUTSIDE_ENGINES_FREESTANDING_H_

#include <stdint.h>

void* memcpy(void* dst, const void* src, unsigned n) {
  uint8_t* d = (uint8_t*)dst;
  const uint8_t* s = (const uint8_t*)src;
  while (n--) *d++ = *s++;
  return dst;
}
void* memset(void* dst, int c, unsigned n) {
  uint8_t* d = (uint8_t*)dst;
  while (n--) *d++ = (uint8_t)c;
  return dst;
}
int memcmp(const void* a, const void* b, unsigned n) {
  const uint8_t* x = (const uint8_t*)a;
  const uint8_t* y = (const uint8_t*)b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

#endif /* ORVEX_OUTSIDE_ENGINES_FREESTANDING_H_ */
