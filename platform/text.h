// UTF-16 text: lengths, ordinal and case-insensitive comparison, upper and
// lower case, the system code page (CP1251) and the UTF-8 edge conversions.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace win {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;
constexpr UINT kSystemCodePage = 1251;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

UINT GetACP();

int lstrlenW(LPCWSTR text);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int lstrlenA(LPCSTR text);

// Case mapping of one character (Latin, Greek and Cyrillic ranges, as the
// system's invariant tables do).
WCHAR CharToUpper(WCHAR c);
WCHAR CharToLower(WCHAR c);
LPWSTR CharUpperW(LPWSTR text);
LPWSTR CharLowerW(LPWSTR text);
DWORD CharUpperBuffW(LPWSTR text, DWORD length);

// Ordinal comparison ignoring case; <0, 0 or >0.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
bool EqualIgnoreCase(std::u16string_view a, std::u16string_view b);
std::u16string ToUpper(std::u16string_view text);

// As documented: a source length of -1 includes the terminator; a
// destination size of 0 asks for the size needed.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length,
                        LPWSTR destination, int destination_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_length,
                        LPSTR destination, int destination_size, LPCSTR default_char,
                        BOOL* used_default_char);

// Edge conversions (file names, terminal, Qt). Invalid sequences become
// U+FFFD.
std::string Utf8FromWide(std::u16string_view text);
std::u16string WideFromUtf8(std::string_view text);
std::u16string WideFromAnsi(std::string_view text);  // CP1251
std::string AnsiFromWide(std::u16string_view text);  // CP1251, '?' when unmapped

// Linux names. A Linux file name is any run of bytes but '/' and NUL; a
// Windows name is UTF-16 without '\\', ':', '*', '?', '"', '<', '>', '|' and
// control characters. Each byte that is not valid UTF-8 or that a Windows
// name cannot hold becomes the private-use character U+F000 + byte, and the
// UTF-8 form of such a character itself is escaped byte by byte, so every
// Linux name has one Windows name and comes back to its exact bytes.
std::u16string WideFromLinuxName(std::string_view name);
// The same for a text that is not one name (a command-line word, a whole
// Linux path): only invalid bytes and the escape characters are escaped.
std::u16string WideFromLinuxBytes(std::string_view text);
// The escape character that stands for `byte` (a byte that no Windows name
// holds as itself, or one of 0x80 to 0xFF).
char16_t EscapeOfLinuxByte(unsigned char byte);
// The Linux bytes of a name or of a text holding names: escapes back to
// their bytes, the rest as UTF-8.
std::string LinuxBytesFromWide(std::u16string_view text);
// CP1251 as AnsiFromWide, with escapes back to their bytes, so that a
// report shows a Linux name as the bytes it is.
std::string AnsiBytesFromWide(std::u16string_view text);

}  // namespace win
