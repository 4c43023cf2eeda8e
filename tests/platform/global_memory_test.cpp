/*
 * Exercises the GlobalAlloc family through its public calls: a test allocates a block, reads back
 * its size, flags, contents or lock count, and frees it. The handle names the block and GlobalLock
 * gives its address; a successful GlobalReAlloc must return the same handle even where the memory
 * may move. Where an error code matters, GetLastError is read straight after the failing call,
 * before another call can replace it.
 */
#include "platform/global_memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/errors.h"

namespace {

using namespace win;

TEST(GlobalMemory, MovableBlockCountsItsLocks) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 40);
  ASSERT_NE(block, 0u);
  void* first = GlobalLock(block);
  void* second = GlobalLock(block);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 2u);
  EXPECT_NE(GlobalUnlock(block), FALSE);  // still locked once
  // A marker value, so that NO_ERROR below can only have been written by the unlock itself. The
  // unlock that brings the count from 1 to 0 returns FALSE just as a failed one does; the last
  // error is what tells them apart.
  SetLastError(1234);
  EXPECT_EQ(GlobalUnlock(block), FALSE);
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_EQ(GlobalUnlock(block), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_EQ(GlobalFree(block), 0u);
}

TEST(GlobalMemory, FixedBlockHasNoLockCount) {
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, 8);
  ASSERT_NE(block, 0u);
  ASSERT_NE(GlobalLock(block), nullptr);
  EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);
  // A fixed block keeps no count, so its unlock answers TRUE however often it was locked, unlike
  // the FALSE a movable block gives at zero.
  EXPECT_EQ(GlobalUnlock(block), TRUE);
  EXPECT_EQ(GlobalFree(block), 0u);
}

TEST(GlobalMemory, SizesAndZeroInit) {
  struct Case {
    UINT flags;
    SIZE_T bytes;
  };
  // Odd sizes such as 1 and 17 show that GlobalSize reports the bytes asked for, not a rounded-up
  // figure.
  const Case cases[] = {{GHND, 1}, {GHND, 300}, {GPTR, 17}, {GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HGLOBAL block = GlobalAlloc(c.flags, c.bytes);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(GlobalSize(block), c.bytes);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    for (SIZE_T i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::memset(bytes, 0xAB, c.bytes);  // the whole size is writable
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), 0u);
  }
}

TEST(GlobalMemory, EmptyMovableBlockIsDiscarded) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(GlobalLock(block), nullptr);
  EXPECT_EQ(GlobalSize(block), 0u);
  EXPECT_NE(GlobalFlags(block) & GMEM_DISCARDED, 0u);
  // Reallocating brings it back.
  ASSERT_EQ(GlobalReAlloc(block, 10, GMEM_MOVEABLE), block);
  EXPECT_EQ(GlobalSize(block), 10u);
  EXPECT_NE(GlobalLock(block), nullptr);
  GlobalUnlock(block);
  GlobalFree(block);
}

TEST(GlobalMemory, ReAllocKeepsContentsAndZeroesTheGrowth) {
  HGLOBAL block = GlobalAlloc(GHND, 5);
  std::memcpy(GlobalLock(block), "abcde", 5);
  GlobalUnlock(block);
  // Growing from 5 to 1000 bytes with GMEM_ZEROINIT must clear offsets 5 to 999 and leave the
  // first five alone.
  ASSERT_EQ(GlobalReAlloc(block, 1000, GMEM_ZEROINIT), block);
  EXPECT_EQ(GlobalSize(block), 1000u);
  auto* bytes = static_cast<const char*>(GlobalLock(block));
  EXPECT_EQ(std::memcmp(bytes, "abcde", 5), 0);
  for (int i = 5; i < 1000; ++i) ASSERT_EQ(bytes[i], 0) << i;
  GlobalUnlock(block);
  ASSERT_EQ(GlobalReAlloc(block, 3, 0), block);
  EXPECT_EQ(GlobalSize(block), 3u);
  GlobalFree(block);
}

TEST(GlobalMemory, LockedOrFixedBlockGrowsOnlyInPlaceUnlessMovableIsAsked) {
  for (UINT kind : {GMEM_FIXED, GMEM_MOVEABLE}) {
    SCOPED_TRACE(kind);
    HGLOBAL block = GlobalAlloc(kind, 16);
    void* address = GlobalLock(block);
    // A locked (or fixed) block keeps its address: no move without the flag.
    EXPECT_EQ(GlobalReAlloc(block, 1 << 20, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // The refused growth must leave the block as it was, still 16 bytes.
    EXPECT_EQ(GlobalSize(block), 16u);
    // Shrinking stays in place.
    EXPECT_EQ(GlobalReAlloc(block, 8, 0), block);
    EXPECT_EQ(GlobalSize(block), 8u);
    // Finding the block by the address taken before both calls proves that neither the failed
    // growth nor the shrink moved it.
    EXPECT_EQ(GlobalHandle(address), block);
    // GMEM_MOVEABLE permits a move even while locked, so the old address is not used after this.
    EXPECT_EQ(GlobalReAlloc(block, 1 << 20, GMEM_MOVEABLE), block);
    EXPECT_EQ(GlobalSize(block), SIZE_T{1} << 20);
    GlobalUnlock(block);
    GlobalFree(block);
  }
}

TEST(GlobalMemory, ModifyMakesAFixedBlockMovable) {
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, 4);
  // With GMEM_MODIFY the size argument is ignored: 0 is passed and the block keeps its 4 bytes.
  ASSERT_EQ(GlobalReAlloc(block, 0, GMEM_MODIFY | GMEM_MOVEABLE), block);
  EXPECT_EQ(GlobalSize(block), 4u);
  GlobalLock(block);
  EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 1u);
  GlobalUnlock(block);
  GlobalFree(block);
}

TEST(GlobalMemory, FreeingALockedBlockFreesIt) {
  HGLOBAL block = GlobalAlloc(GHND, 64);
  void* address = GlobalLock(block);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(GlobalFree(block), 0u);
  EXPECT_EQ(GlobalHandle(address), 0u);
  EXPECT_EQ(GlobalLock(block), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GlobalSize(block), 0u);
  EXPECT_EQ(GlobalFlags(block), GMEM_INVALID_HANDLE);
  // A second free names no block: the handle comes back.
  EXPECT_EQ(GlobalFree(block), block);
  EXPECT_EQ(GlobalFree(0), 0u);
}

TEST(GlobalMemory, HandlesAreNotKernelHandles) {
  HGLOBAL block = GlobalAlloc(GHND, 1);
  EXPECT_EQ(GlobalSize(4), 0u);
  EXPECT_NE(block, 0u);
  EXPECT_EQ(block % 4, 0u);
  // The address of a local variable lies in no block, so it maps to no handle.
  EXPECT_EQ(GlobalHandle(reinterpret_cast<LPCVOID>(&block)), 0u);
  GlobalFree(block);
}

}  // namespace
