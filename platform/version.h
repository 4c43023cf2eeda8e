// Version information of a file: the VERSIONINFO resource read from the
// file itself, without loading it. Our programs and libraries carry their
// resources in the build's ELF note (cmake/OrvexResources.cmake); the note
// is found through the file's program headers.
#pragma once

#include "platform/wintypes.h"

namespace win {

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// The bytes GetFileVersionInfoW needs; 0 with the last error
// ERROR_FILE_NOT_FOUND (no file), ERROR_BAD_FORMAT (not an ELF file) or
// ERROR_RESOURCE_TYPE_NOT_FOUND (no version resource). `handle` is
// ignored and set to 0 when given.
DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, DWORD* handle);
// Copies the version resource (at most `length` bytes).
BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD handle, DWORD length, LPVOID data);
// Looks a value up in a block that GetFileVersionInfoW filled: "\" gives the
// VS_FIXEDFILEINFO, "\VarFileInfo\Translation" the language and code-page
// words, "\StringFileInfo\<lang><cp>\<name>" a terminated text (its length
// in characters with the terminator; binary values in bytes). Names are
// compared without regard to case. The pointer points into `block`.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length);

}  // namespace win
