// Global memory blocks: GlobalAlloc and friends, as the clipboard and the
// callers that fill it use them.
//
// Every block, fixed or movable, is reached through a 32-bit HGLOBAL from a
// table of its own (a fixed block's handle cannot be its address on a
// 64-bit host); GlobalLock gives the address. Movable blocks count their
// locks, fixed ones always have a lock count of 0. A locked movable block,
// or a fixed one, is only resized in place unless GMEM_MOVEABLE is passed
// to GlobalReAlloc. GlobalFree frees a block even when it is locked, as
// documented: addresses handed out for it are then invalid.
#pragma once

#include "platform/wintypes.h"

namespace win {

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_NOCOMPACT = 0x0010;
constexpr UINT GMEM_NODISCARD = 0x0020;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_MODIFY = 0x0080;
constexpr UINT GMEM_DISCARDABLE = 0x0100;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GMEM_INVALID_HANDLE = 0x8000;
constexpr UINT GMEM_DISCARDED = 0x4000;
constexpr UINT GMEM_LOCKCOUNT = 0x00FF;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

constexpr DWORD ERROR_NOT_LOCKED = 158;

// 0 with ERROR_NOT_ENOUGH_MEMORY or ERROR_INVALID_PARAMETER on failure. A
// movable block of 0 bytes is made discarded (GlobalLock gives null).
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// Null for a discarded block or a bad handle (ERROR_INVALID_HANDLE).
LPVOID GlobalLock(HGLOBAL memory);
// Nonzero while the block stays locked; 0 with NO_ERROR when the last lock
// went, 0 with ERROR_NOT_LOCKED when it was not locked. TRUE for fixed blocks.
BOOL GlobalUnlock(HGLOBAL memory);
// The size asked for; 0 for a discarded block or a bad handle.
SIZE_T GlobalSize(HGLOBAL memory);
// The same handle, or 0 when the block cannot be resized as asked (the old
// block is left as it was). GMEM_MODIFY with GMEM_MOVEABLE makes a fixed
// block movable and ignores `bytes`.
HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags);
// 0 when freed (or for 0); the handle itself when it is not a block's.
HGLOBAL GlobalFree(HGLOBAL memory);
// The block whose memory starts at `address`; 0 when none does.
HGLOBAL GlobalHandle(LPCVOID address);
// Lock count in the low byte, GMEM_DISCARDED; GMEM_INVALID_HANDLE for a bad handle.
UINT GlobalFlags(HGLOBAL memory);

}  // namespace win
