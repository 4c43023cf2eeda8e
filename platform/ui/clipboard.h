// The clipboard: OpenClipboard and friends over Qt's clipboard.
//
// One window (or, with no window, one thread) has it open at a time; only
// the opener may empty it and set data. SetClipboardData hands the global
// memory block to the clipboard, which frees it when the data is replaced
// or emptied. Texts go to Qt's clipboard as well, so other programs see
// them, and a text another program put there reads as CF_UNICODETEXT and
// CF_TEXT. CF_TEXT is in the system code page (CP1251); either text format
// is made from the other on request.
#pragma once

#include "platform/global_memory.h"
#include "platform/ui/winuser.h"

namespace win {

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_OEMTEXT = 7;
constexpr UINT CF_UNICODETEXT = 13;

constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

// FALSE with ERROR_ACCESS_DENIED while another window or thread has it open.
BOOL OpenClipboard(HWND owner);
// FALSE with ERROR_CLIPBOARD_NOT_OPEN unless this thread opened it.
BOOL CloseClipboard();
// Frees what it held; the opener becomes the owner.
BOOL EmptyClipboard();
// The block as the clipboard now holds it, 0 on failure (not opened by
// this thread: ERROR_CLIPBOARD_NOT_OPEN; no block: ERROR_INVALID_PARAMETER,
// since data rendered later is not offered). The caller must not free or
// use the block afterwards.
HANDLE SetClipboardData(UINT format, HANDLE memory);
// A block owned by the clipboard (read it, do not free it); 0 when the
// clipboard is not open or holds no such format.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
HWND GetClipboardOwner();
HWND GetOpenClipboardWindow();
int CountClipboardFormats();

}  // namespace win
