/*
 * Reads a terminated UTF-16 text out of a raw message, unit by unit, refusing offsets outside the
 * data.
 */
#include "plugins/framework/channel_text.h"

#include <cstring>

namespace orvex {

bool ChannelTextAt(const void* data, win::DWORD length, std::uint32_t offset, std::uint32_t head_size,
                   std::u16string* text) {
  if (!data || !text || offset < head_size || offset >= length) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  text->clear();
  // The 64-bit position keeps at + 2 from wrapping when the offset is close to 0xFFFFFFFF.
  for (std::uint64_t at = offset; at + 2 <= length; at += 2) {
    char16_t c;
    std::memcpy(&c, bytes + at, 2);
    if (c == 0) return true;
    text->push_back(c);
  }
  return false;
}

}  // namespace orvex
