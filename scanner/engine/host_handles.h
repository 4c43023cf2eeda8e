// The handle pool of the engine host's file layer. A session holds its first
// block; further blocks are chained after it when every slot is in use.
// The engine sees a slot by its 32-bit id, never by its host address.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

constexpr std::uint32_t kHandleBlockSlots = 10;
constexpr std::uint32_t kHostTagChars = 10;
// OS-handle value that marks the current attachment stream.
constexpr std::uint32_t kMemoryStreamMark = 0x7FFFFFFFu;

struct HandleBlock;

struct HostHandle {
  std::uint8_t in_use;
  win::HANDLE os_handle;  // or kMemoryStreamMark
  win::WCHAR tag[kHostTagChars + 1];
  std::uint8_t scrambled;
  std::uint8_t native;
  HandleBlock* block;
  std::uint32_t engine_id;  // what the engine is given; unique within the session
};

struct HandleBlock {
  std::uint32_t count;
  HostHandle slots[kHandleBlockSlots];
  HandleBlock* previous;
  HandleBlock* next;
};

}  // namespace orvex
