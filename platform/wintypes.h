// Basic Windows types, as the rest of the system sees them. Handles are
// 32-bit values from the layer's handle tables (see handles.h), so records
// that hold them keep their documented sizes on a 64-bit host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = std::int32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using BOOLEAN = std::uint8_t;
using CHAR = char;
using UCHAR = unsigned char;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using DWORD_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using SIZE_T = std::size_t;
using REGSAM = DWORD;
using ACCESS_MASK = DWORD;

using HANDLE = std::uint32_t;
using HKEY = std::uint32_t;
using HMODULE = std::uint32_t;
using HINSTANCE = std::uint32_t;
using HWND = std::uint32_t;
using HICON = std::uint32_t;
using HBITMAP = std::uint32_t;
using HRSRC = std::uint32_t;
using HGLOBAL = std::uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// This failure value is not zero, so a handle holding it passes a plain truth test; compare with
// the constant itself.
constexpr HANDLE INVALID_HANDLE_VALUE = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD MAX_PATH = 260;

// Generic access rights.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD DELETE = 0x00010000u;
constexpr DWORD READ_CONTROL = 0x00020000u;
constexpr DWORD WRITE_DAC = 0x00040000u;
constexpr DWORD WRITE_OWNER = 0x00080000u;
constexpr DWORD SYNCHRONIZE = 0x00100000u;
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER together: 0x10000 + 0x20000 + 0x40000 + 0x80000
// = 0xF0000. SYNCHRONIZE is not among them; STANDARD_RIGHTS_ALL adds it and so gives 0x1F0000.
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000u;
constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr DWORD STANDARD_RIGHTS_ALL = 0x001F0000u;

// A 64-bit count of 100-nanosecond ticks in two halves. The record is only 4-byte aligned, so join
// the halves with a shift instead of reading it through a 64-bit pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// The weekday sits between month and day, which a positional initialiser must allow for.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// The halves overlay QuadPart correctly only on a little-endian host. HighPart carries the sign:
// -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// Holds a real pointer, not a 32-bit handle, so its size follows the host; take nLength from
// sizeof.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

constexpr WORD LOWORD(DWORD v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(DWORD v) { return static_cast<WORD>(v >> 16); }
// Both words are widened before the shift, so a high word of 0x8000 or more never reaches a sign
// bit: MAKELONG(0x1234, 0xABCD) is 0xABCD1234.
constexpr DWORD MAKELONG(WORD lo, WORD hi) { return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16); }

}  // namespace win
