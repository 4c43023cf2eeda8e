/*
 * Keeps each block as a shared record in a handle table, and callers hold a 32-bit handle and get
 * the address from GlobalLock. GlobalLock, GlobalReAlloc and their like look the record up first
 * and only then take g_block_mutex for its fields, so the table's own mutex is already released.
 * GlobalHandle holds both, the block mutex first, so code running inside the table must not take
 * the block mutex. Capacity is kept apart from size so that small growth leaves the address
 * unchanged.
 */
#include "platform/global_memory.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/errors.h"
#include "platform/handles.h"

namespace win {

namespace {

struct GlobalBlock {
  std::unique_ptr<std::byte[]> data;  // null while discarded
  SIZE_T size = 0;
  SIZE_T capacity = 0;
  bool movable = false;
  // Stays 0 while the block is fixed, and stops rising at GMEM_LOCKCOUNT (255).
  unsigned locks = 0;
};

// Values apart from kernel handles, so a kernel handle is never taken for a block.
HandleTable<GlobalBlock>& Blocks() {
  // Never deleted, so calls made while statics are being destroyed still find the table.
  static auto* table = new HandleTable<GlobalBlock>(0x00B00004u, 0x3FFF0000u);
  return *table;
}

// Lock counts and resizing of one block against another thread's.
std::mutex g_block_mutex;

constexpr SIZE_T kGranule = 16;
// Sizes must stay below 2 GiB, which also keeps the rounding in CapacityFor from wrapping.
constexpr SIZE_T kLargest = SIZE_T{1} << 31;

// Rounds up to whole granules: 17 bytes take 32, and 0 bytes still take 16 so that the block has
// an address.
SIZE_T CapacityFor(SIZE_T bytes) { return bytes == 0 ? kGranule : (bytes + kGranule - 1) / kGranule * kGranule; }

// Zero-filled storage (a block never shows what its memory held before).
std::unique_ptr<std::byte[]> Storage(SIZE_T capacity) {
  // The trailing () does the zeroing; nothrow turns a failed allocation into null, which callers
  // report as an error code.
  return std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[capacity]());
}

std::shared_ptr<GlobalBlock> BlockOf(HGLOBAL memory) {
  auto block = Blocks().Get(memory);
  if (!block) SetLastError(ERROR_INVALID_HANDLE);
  return block;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (bytes >= kLargest) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto block = std::make_shared<GlobalBlock>();
  block->movable = (flags & GMEM_MOVEABLE) != 0;
  // Only a movable block of 0 bytes goes without storage, and null data is what marks it
  // discarded.
  if (!(block->movable && bytes == 0)) {
    block->capacity = CapacityFor(bytes);
    block->data = Storage(block->capacity);
    if (!block->data) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    block->size = bytes;
  }
  HGLOBAL handle = Blocks().Add(std::move(block));
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

LPVOID GlobalLock(HGLOBAL memory) {
  auto block = BlockOf(memory);
  if (!block) return nullptr;
  std::lock_guard<std::mutex> lock(g_block_mutex);
  if (!block->data) return nullptr;  // discarded
  // Because the count stops at 255, 300 locks are undone by 255 unlocks.
  if (block->movable && block->locks < GMEM_LOCKCOUNT) ++block->locks;
  return block->data.get();
}

BOOL GlobalUnlock(HGLOBAL memory) {
  auto block = BlockOf(memory);
  if (!block) return FALSE;
  std::lock_guard<std::mutex> lock(g_block_mutex);
  if (!block->movable) return TRUE;
  if (block->locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--block->locks > 0) return TRUE;
  SetLastError(NO_ERROR);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL memory) {
  auto block = BlockOf(memory);
  if (!block) return 0;
  std::lock_guard<std::mutex> lock(g_block_mutex);
  return block->data ? block->size : 0;
}

HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags) {
  auto block = BlockOf(memory);
  if (!block) return 0;
  std::lock_guard<std::mutex> lock(g_block_mutex);
  if (flags & GMEM_MODIFY) {
    if (flags & GMEM_MOVEABLE) block->movable = true;
    return memory;
  }
  if (bytes >= kLargest) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const bool may_move = (flags & GMEM_MOVEABLE) || (block->movable && block->locks == 0);
  // Discarding drops the storage but keeps the handle, so a later resize can fill it again. A
  // locked block falls through and shrinks in place to size 0.
  if (bytes == 0 && (flags & GMEM_MOVEABLE) && block->movable && block->locks == 0) {
    block->data.reset();
    block->size = block->capacity = 0;
    return memory;
  }
  // A 20-byte block has capacity 32, so it can grow to 32 bytes without moving. Shrinking leaves
  // the capacity alone.
  if (block->data && bytes <= block->capacity) {
    // In place: what the block grows by reads as zeros.
    if (bytes > block->size) std::memset(block->data.get() + block->size, 0, bytes - block->size);
    block->size = bytes;
    return memory;
  }
  if (!may_move) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The new storage is obtained before the old is touched, so a failure leaves the block intact.
  SIZE_T capacity = CapacityFor(bytes);
  auto data = Storage(capacity);
  if (!data) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (block->data) std::memcpy(data.get(), block->data.get(), block->size < bytes ? block->size : bytes);
  block->data = std::move(data);
  block->capacity = capacity;
  block->size = bytes;
  return memory;
}

// Only the table's reference is dropped here; a call still using the record keeps it alive until
// it returns.
HGLOBAL GlobalFree(HGLOBAL memory) {
  if (memory == 0) return 0;
  if (!Blocks().Remove(memory)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  return 0;
}

HGLOBAL GlobalHandle(LPCVOID address) {
  HGLOBAL found = 0;
  if (!address) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Held over the walk so that no resize replaces a block's data during the comparison. Only a
  // start address matches, not one inside a block.
  std::lock_guard<std::mutex> lock(g_block_mutex);
  Blocks().ForEach([&](std::uint32_t value, const std::shared_ptr<GlobalBlock>& block) {
    if (!found && block->data && block->data.get() == address) found = value;
  });
  if (!found) SetLastError(ERROR_INVALID_HANDLE);
  return found;
}

UINT GlobalFlags(HGLOBAL memory) {
  auto block = BlockOf(memory);
  if (!block) return GMEM_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(g_block_mutex);
  UINT flags = block->locks & GMEM_LOCKCOUNT;
  if (!block->data) flags |= GMEM_DISCARDED;
  return flags;
}

}  // namespace win
