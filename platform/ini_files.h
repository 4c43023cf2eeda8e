// Initialisation files (8-bit texts in the system code page) and the
// Windows folder that holds WIN.INI, SYSTEM.INI and WININIT.INI; short and
// long path forms.
//
// The Windows folder is the installation root's "windows" folder, made on
// first use. A profile file named without a folder lives there. Sections
// and keys match without regard to case; blanks around keys and values are
// dropped; a value in double quotes loses them on reading.
#pragma once

#include "platform/wintypes.h"

namespace win {

// The Windows folder without a trailing backslash; its length, or the size
// needed (terminator included) when the buffer is too small.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// The Windows folder and "\system32", as GetWindowsDirectoryW answers.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
// Every program here is native: 0 and ERROR_CALL_NOT_IMPLEMENTED, as a
// system without a 32-bit subsystem answers.
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);

// The value, or `default_value` when the section or key is missing; with a
// null key, every key of the section, each terminated, and a final
// terminator. The characters copied without the terminator; a value cut to
// fit gives size - 1 (size - 2 for a list).
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR buffer,
                               DWORD size, LPCWSTR file_name);
// Every line of the section, each terminated, and a final terminator; the
// characters copied without the final terminator, size - 2 when cut.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR file_name);
// The value read as a number: blanks skipped, an optional sign, then
// decimal digits, or hexadecimal after "0x", octal after "0o", binary after
// "0b", up to the first other character, with 32-bit wrap-around (so
// "3000000000" and "-1" both come back whole); 0 when no digit follows.
// `default_value` when the key is missing or its value empty.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value, LPCWSTR file_name);
// The names of every section, each terminated, and a final terminator; as
// GetPrivateProfileStringW with a null section.
DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR file_name);
// Writes key=value, adding the section and the key at their ends when
// missing. A null value deletes the key, a null key the whole section.
// Section, key and value all null flush the profile cache: every read here
// reads the file, so there is nothing to flush, and the answer is FALSE,
// as documented for the flush.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file_name);
// Replaces the section's lines with `lines` (each terminated, a final
// terminator after the last); the section is added at the end when
// missing. Keys may repeat, as WININIT.INI needs.
BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR lines, LPCWSTR file_name);
// The same on WIN.INI.
DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR buffer, DWORD size);
BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value);

// There are no 8.3 names here, so the short form of an existing path is
// its full path as Windows gives it on a volume without short names, and
// the long form is the full path with every component in its on-disk
// spelling. A missing path: 0 and ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND. The length, or the size needed (terminator
// included) when the buffer is too small.
DWORD GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD size);
DWORD GetLongPathNameW(LPCWSTR short_path, LPWSTR long_path, DWORD size);

}  // namespace win
