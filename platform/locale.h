// Date and time texts of the user's locale. The product's locale is
// Russian (0x0419): short dates "dd.MM.yyyy", long dates "d MMMM yyyy 'г.'"
// with the month's genitive name, times "H:mm:ss".
#pragma once

#include "platform/wintypes.h"

namespace win {

using LCID = DWORD;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID kRussianLocale = 0x0419;

constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000u;
constexpr DWORD LOCALE_SDECIMAL = 0x0E;
constexpr DWORD LOCALE_STHOUSAND = 0x0F;
constexpr DWORD DATE_SHORTDATE = 0x1;
constexpr DWORD DATE_LONGDATE = 0x2;
constexpr DWORD TIME_NOMINUTESORSECONDS = 0x1;
constexpr DWORD TIME_NOSECONDS = 0x2;
constexpr DWORD TIME_NOTIMEMARKER = 0x4;
constexpr DWORD TIME_FORCE24HOURFORMAT = 0x8;

// The date (null: today, local time) by `format`'s picture (d dd ddd dddd,
// M MM MMM MMMM, y yy yyyy, g, text in single quotes) or, without one, the
// locale's short or long form. The characters written with the
// terminator, or needed when `size` is 0; 0 with ERROR_INVALID_PARAMETER
// for an impossible date and ERROR_INSUFFICIENT_BUFFER when it does not fit.
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buffer, int size);
// The same for times (h hh H HH m mm s ss t tt); the locale's form is
// 24-hour already.
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int size);

// One text of the locale: LOCALE_SDECIMAL "," and LOCALE_STHOUSAND the
// no-break space U+00A0. The characters written with the terminator, or
// needed when `size` is 0; 0 with ERROR_INVALID_FLAGS for another type and
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
int GetLocaleInfoW(LCID locale, DWORD type, LPWSTR buffer, int size);

}  // namespace win
