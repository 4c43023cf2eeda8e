// Message blocks of infected start-up files as the kernel service sends
// them: three words (the header's size, the payload list's offset, the
// display list's offset), then the two lists of strings each ended by an
// empty string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvex::console::testing {

inline std::string StringList(const std::vector<std::u16string>& strings) {
  std::u16string text;
  for (const std::u16string& s : strings) text += s + u'\0';
  text += u'\0';
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

inline std::string StartupBlock(const std::vector<std::u16string>& payload, const std::vector<std::u16string>& shown) {
  const std::string first = StringList(payload);
  const std::string second = StringList(shown);
  const std::uint32_t words[3] = {12, 12, static_cast<std::uint32_t>(12 + first.size())};
  std::string block(reinterpret_cast<const char*>(words), sizeof(words));
  return block + first + second;
}

}  // namespace orvex::console::testing
