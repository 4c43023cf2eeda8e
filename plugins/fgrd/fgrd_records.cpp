/*
 * Turns a port request's name bytes into a terminated UTF-16 string, stopping early when the bytes
 * run out.
 */
#include "plugins/fgrd/fgrd_records.h"

namespace orvex::fgrd {

int DecodePortName(const std::uint8_t* bytes, std::size_t room, std::size_t length, bool packed, WCHAR* out,
                   int capacity) {
  if (capacity <= 0) return 0;
  int n = 0;
  std::size_t at = 0;
  while (static_cast<std::size_t>(n) < length && n + 1 < capacity) {
    if (!packed) {
      // The read position never passes room, so the unsigned difference cannot wrap, and a half
      // character ends the name.
      if (room - at < 2) break;
      out[n++] = static_cast<WCHAR>(bytes[at] | bytes[at + 1] << 8);
      at += 2;
    } else if (at < room && bytes[at] != 0) {
      out[n++] = bytes[at++];
    } else {
      if (room - at < 3) break;
      out[n++] = static_cast<WCHAR>(bytes[at + 1] | bytes[at + 2] << 8);
      at += 3;
    }
  }
  out[n] = 0;
  return n;
}

}  // namespace orvex::fgrd
