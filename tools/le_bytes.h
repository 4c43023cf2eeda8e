// Little-endian words appended to a byte buffer, for the build's file
// writers (icons, bitmaps).
#pragma once

#include <cstdint>
#include <vector>

namespace orvex::tools {

inline void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(value & 0xFF);
  out.push_back((value >> 8) & 0xFF);
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

}  // namespace orvex::tools
