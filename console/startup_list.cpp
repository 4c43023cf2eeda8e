#include "console/startup_list.h"

#include <cstring>

namespace orvex::console {

namespace {

// The first list of strings at `at`: true when its empty string ends it
// before `end`; `strings` (may be null) takes the strings, `list_end` the
// byte after the empty string.
bool ReadStringList(const std::uint8_t* block, std::size_t at, std::size_t end,
                    std::vector<std::u16string>* strings, std::size_t* list_end) {
  std::u16string current;
  for (std::size_t i = at; i + 2 <= end; i += 2) {
    char16_t c;
    std::memcpy(&c, block + i, 2);
    if (c) {
      current.push_back(c);
      continue;
    }
    if (current.empty()) {
      *list_end = i + 2;
      return true;
    }
    if (strings) strings->push_back(current);
    current.clear();
  }
  return false;
}

}  // namespace

bool ParseStartupInfections(const void* block, DWORD size, StartupInfections* out) {
  *out = StartupInfections{};
  if (!block || size < 12) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  std::uint32_t payload_at, display_at;
  std::memcpy(&payload_at, bytes + 4, 4);
  std::memcpy(&display_at, bytes + 8, 4);
  if (payload_at < 12 || payload_at >= size || display_at < 12 || display_at >= size) return false;
  std::size_t payload_end = 0, display_end = 0;
  StartupInfections parsed;
  if (!ReadStringList(bytes, payload_at, size, nullptr, &payload_end)) return false;
  if (!ReadStringList(bytes, display_at, size, &parsed.display, &display_end)) return false;
  parsed.payload.assign(bytes + payload_at, bytes + payload_end);
  *out = std::move(parsed);
  return true;
}

}  // namespace orvex::console
