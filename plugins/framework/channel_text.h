// The texts an outside component names inside a channel message by their
// offsets from the start of the data.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

namespace orvex {

// The UTF-16 text at `offset`, which must lie behind the message's head
// (`head_size` bytes) and inside the data, its terminator included; false
// otherwise.
bool ChannelTextAt(const void* data, win::DWORD length, std::uint32_t offset, std::uint32_t head_size,
                   std::u16string* text);

}  // namespace orvex
