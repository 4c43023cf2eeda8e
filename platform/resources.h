// Resources of a module: the standard .res image that the build embeds in
// every program and shared library (cmake/OrvexResources.cmake), read with
// the Win32 calls. Types and names are 16-bit ordinals (MAKEINTRESOURCEW)
// or strings compared without regard to case; "#123" stands for ordinal
// 123. A null module means the running program.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace win {

inline LPWSTR MAKEINTRESOURCEW(WORD id) {
  return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(LPCWSTR p) {
  return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0;
}

constexpr WORD kRtBitmap = 2;
constexpr WORD kRtIcon = 3;
constexpr WORD kRtMenu = 4;
constexpr WORD kRtDialog = 5;
constexpr WORD kRtString = 6;
constexpr WORD kRtRcdata = 10;
constexpr WORD kRtGroupIcon = 14;
constexpr WORD kRtVersion = 16;

inline const LPCWSTR RT_BITMAP = MAKEINTRESOURCEW(kRtBitmap);
inline const LPCWSTR RT_ICON = MAKEINTRESOURCEW(kRtIcon);
inline const LPCWSTR RT_MENU = MAKEINTRESOURCEW(kRtMenu);
inline const LPCWSTR RT_DIALOG = MAKEINTRESOURCEW(kRtDialog);
inline const LPCWSTR RT_STRING = MAKEINTRESOURCEW(kRtString);
inline const LPCWSTR RT_RCDATA = MAKEINTRESOURCEW(kRtRcdata);
inline const LPCWSTR RT_GROUP_ICON = MAKEINTRESOURCEW(kRtGroupIcon);
inline const LPCWSTR RT_VERSION = MAKEINTRESOURCEW(kRtVersion);

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD LANG_ENGLISH = 0x09;
constexpr WORD LANG_RUSSIAN = 0x19;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(WORD lang) { return lang & 0x3FF; }
constexpr WORD SUBLANGID(WORD lang) { return lang >> 10; }

// FindResourceW: LANG_NEUTRAL first, then Russian (the product's language),
// then English, then whichever language the module has. FindResourceExW:
// the exact language, then its primary language with SUBLANG_NEUTRAL; a
// neutral language asks for the FindResourceW order.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// The resource's bytes (read-only), valid while its module stays loaded.
LPVOID LockResource(HGLOBAL resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Resources need no freeing; returns FALSE as on Win32.
BOOL FreeResource(HGLOBAL resource);

// String tables: block id/16+1 of RT_STRING, sixteen length-prefixed texts.
// Copies at most capacity-1 characters, terminates, and returns the number
// copied (0 for a missing or empty string, the buffer then holding "").
// Capacity 0: stores a read-only pointer to the text (not terminated) in
// the buffer, which must then be a `const WCHAR*` object, and returns the
// text's length.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int capacity);

// One record of a .res image.
struct ResourceName {
  bool is_id = false;
  WORD id = 0;
  std::u16string text;  // upper case, as the resource compiler stores it
};
struct ResourceEntry {
  ResourceName type;
  ResourceName name;
  WORD language = 0;
  const BYTE* data = nullptr;
  DWORD size = 0;
};

// Parses a .res image (RESOURCEHEADER records, DWORD-aligned). False, with
// nothing added, when any record is truncated or reaches past the end.
bool ParseResourceImage(const BYTE* image, SIZE_T size, std::vector<ResourceEntry>* entries);

// Adds the .res images of the build's notes ("Orvex") found in an ELF note
// area of `size` bytes whose entries are aligned to `align` (4 or 8).
void ParseResourceNotes(const BYTE* notes, SIZE_T size, SIZE_T align, std::vector<ResourceEntry>* entries);

}  // namespace win
