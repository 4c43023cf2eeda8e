// The kernel service's list of infected start-up files (message 21), read
// within its size before anything is shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/win_names.h"

namespace orvex::console {

// The message block of the infected start-up files: three 32-bit words,
// the second and third the byte offsets (from the block's start) of the
// payload list and the display list; each list is strings ended by a zero
// character, the list by an empty string.
struct StartupInfections {
  std::vector<std::uint8_t> payload;        // the payload list, its end included
  std::vector<std::u16string> display;      // the display strings
};
// False when an offset lies outside the block or a list does not end
// inside it.
bool ParseStartupInfections(const void* block, DWORD size, StartupInfections* out);

}  // namespace orvex::console
