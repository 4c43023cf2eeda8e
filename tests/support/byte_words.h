// Little-endian u32 words of records that tests build and read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace orvex::testing {

inline std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string bytes;
  for (std::uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
  return bytes;
}

// The word at `at`, or 0xDEADBEEF when the bytes end before it.
inline std::uint32_t WordAt(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0xDEADBEEF;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// A UTF-16 text's bytes, with its terminator unless told otherwise.
inline std::string WideBytes(const std::u16string& text, bool terminated = true) {
  return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + (terminated ? 1 : 0)) * 2);
}

}  // namespace orvex::testing
