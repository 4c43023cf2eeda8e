// Keyboard accelerator tables: from ACCELERATORS resources or built from
// ACCEL arrays, kept as 32-bit handles of the process, and matched against
// key messages by TranslateAcceleratorW.
#pragma once

#include <cstddef>

#include "platform/ui/winuser.h"

namespace win {

using HACCEL = std::uint32_t;

constexpr WORD kRtAccelerator = 9;
inline const LPCWSTR RT_ACCELERATOR = MAKEINTRESOURCEW(kRtAccelerator);

// fVirt bits.
constexpr BYTE FVIRTKEY = 0x01;
constexpr BYTE FNOINVERT = 0x02;
constexpr BYTE FSHIFT = 0x04;
constexpr BYTE FCONTROL = 0x08;
constexpr BYTE FALT = 0x10;

// One entry of a table as callers pass and receive it: the byte of flags
// is followed by a pad byte, so `key` sits at offset 2.
struct ACCEL {
  BYTE fVirt;
  WORD key;
  WORD cmd;
};
static_assert(sizeof(ACCEL) == 6);
static_assert(offsetof(ACCEL, key) == 2 && offsetof(ACCEL, cmd) == 4);
using LPACCEL = ACCEL*;

// One entry of an RT_ACCELERATOR resource; the last one has kAccelLastEntry
// in its flags.
struct AcceleratorResourceEntry {
  WORD fFlags;
  WORD wAnsi;
  WORD wId;
  WORD padding;
};
static_assert(sizeof(AcceleratorResourceEntry) == 8);
constexpr WORD kAccelLastEntry = 0x80;

// The table of the ACCELERATORS resource `name` (or MAKEINTRESOURCEW id);
// loading the same resource again gives the same handle. 0 when missing or
// empty.
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);
// 0 (ERROR_INVALID_PARAMETER) for no entries.
HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count);
// With `out` null, the table's entry count; otherwise the number copied
// (at most `capacity`). 0 for an unknown handle.
int CopyAcceleratorTableW(HACCEL table, ACCEL* out, int capacity);
BOOL DestroyAcceleratorTable(HACCEL table);

// For WM_KEYDOWN / WM_SYSKEYDOWN (virtual-key entries, with the Shift,
// Ctrl and Alt state of GetKeyState matching exactly) and WM_CHAR /
// WM_SYSCHAR (character entries; Alt ones match WM_SYSCHAR without regard
// to case): the first matching entry sends WM_COMMAND (WM_SYSCOMMAND for a
// system-menu command of a window with WS_SYSMENU) with HIWORD(wParam) 1
// to `window` and answers TRUE. A matching key of a disabled window, or
// while the mouse is captured, is eaten (TRUE) without a message.
int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg);

}  // namespace win
