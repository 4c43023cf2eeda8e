/*
 * Converts between FILETIME ticks, calendar fields, Unix nanoseconds and local time, and answers
 * the clock and the tick counts. Arithmetic is done on plain 64-bit tick counts, and FILETIME
 * structures are split and joined only at the edges by FileTimeToU64 and FileTimeFromU64. The
 * system clock comes from NowFileTime, which a test may pin; tick counts come from the monotonic
 * clock plus a shift of their own, so neither affects the other. Conversions that answer FALSE set
 * ERROR_INVALID_PARAMETER and leave the output as it was.
 */
#include "platform/timeapi.h"

#include <time.h>

#include <atomic>

#include "platform/errors.h"

namespace win {

namespace {

std::atomic<std::uint64_t> g_fake_time{0};

std::uint64_t NowFileTime() {
  // One load serves both the test and the answer, so a pin cleared meanwhile by another thread
  // cannot make this return 0.
  std::uint64_t fake = g_fake_time.load();
  if (fake) return fake;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 31 for April
  // (month 1), 337 for February (month 11).
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, through the same March-based years and 400-year eras of 146097 days.
// Day 0 becomes 719468, so era 4, day 135080 of it, year 369, day 306 of that year and month 10,
// which is January 1; January then adds one to the year, 1600 + 369 + 1 = 1970.
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Offset of local time from UTC, in seconds, at a UTC instant.
std::int64_t LocalOffsetAt(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

std::uint64_t FileTimeToU64(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FileTimeFromU64(std::uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

FILETIME FileTimeFromUnixNanos(std::int64_t nanos) {
  // Division drops toward zero, so -150 ns becomes one tick before 1970, not two.
  std::int64_t ticks = nanos / 100;
  if (ticks < -static_cast<std::int64_t>(kFileTimeUnixEpoch)) return FileTimeFromU64(0);
  return FileTimeFromU64(static_cast<std::uint64_t>(static_cast<std::int64_t>(kFileTimeUnixEpoch) + ticks));
}

std::int64_t UnixNanosFromFileTime(const FILETIME& time) {
  // Both sides clamp: nanoseconds since 1970 end in 2262, FILETIMEs go on.
  std::int64_t ticks = static_cast<std::int64_t>(FileTimeToU64(time)) - static_cast<std::int64_t>(kFileTimeUnixEpoch);
  if (FileTimeToU64(time) >= 0x8000000000000000ull || ticks > INT64_MAX / 100) return INT64_MAX;
  // Nanoseconds reach back only to 1677: FILETIME 0 lies about 1.16e17 ticks before 1970, beyond
  // the limit of about 9.2e16, and gives INT64_MIN.
  if (ticks < INT64_MIN / 100) return INT64_MIN;
  return ticks * 100;
}

void SetFakeSystemTimeForTesting(std::uint64_t file_time) { g_fake_time.store(file_time); }

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time) *time = FileTimeFromU64(NowFileTime());
}

BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
  if (!file_time || !system_time) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint64_t v = FileTimeToU64(*file_time);
  if (v >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint64_t ms_total = v / 10000;
  std::uint64_t seconds = ms_total / 1000;
  std::int64_t days_since_1601 = static_cast<std::int64_t>(seconds / 86400);
  std::uint64_t sod = seconds % 86400;
  // 134774 days lie between 1601-01-01 and 1970-01-01. The weekday below counts Sunday as 0, so
  // day 134774 gives 134775 % 7 = 4, a Thursday.
  std::int64_t days_since_1970 = days_since_1601 - 134774;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days_since_1970, &y, &m, &d);
  system_time->wYear = static_cast<WORD>(y);
  system_time->wMonth = static_cast<WORD>(m);
  system_time->wDay = static_cast<WORD>(d);
  // 1601-01-01 was a Monday.
  system_time->wDayOfWeek = static_cast<WORD>((days_since_1601 + 1) % 7);
  system_time->wHour = static_cast<WORD>(sod / 3600);
  system_time->wMinute = static_cast<WORD>(sod % 3600 / 60);
  system_time->wSecond = static_cast<WORD>(sod % 60);
  system_time->wMilliseconds = static_cast<WORD>(ms_total % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* file_time) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays, and wDayOfWeek is not looked at. A leap second
  // (60) is refused.
  if (!st || !file_time || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > kDays[st->wMonth - 1] + (st->wMonth == 2 && IsLeap(st->wYear)) ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
  std::uint64_t ms = static_cast<std::uint64_t>(days) * 86400000ull + st->wHour * 3600000ull +
                     st->wMinute * 60000ull + st->wSecond * 1000ull + st->wMilliseconds;
  *file_time = FileTimeFromU64(ms * 10000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (!utc || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t v = static_cast<std::int64_t>(FileTimeToU64(*utc));
  std::int64_t unix_seconds = (v - static_cast<std::int64_t>(kFileTimeUnixEpoch)) / 10000000;
  *local = FileTimeFromU64(static_cast<std::uint64_t>(v + LocalOffsetAt(unix_seconds) * 10000000));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  if (!local || !utc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t v = static_cast<std::int64_t>(FileTimeToU64(*local));
  std::int64_t unix_seconds = (v - static_cast<std::int64_t>(kFileTimeUnixEpoch)) / 10000000;
  *utc = FileTimeFromU64(static_cast<std::uint64_t>(v - LocalOffsetAt(unix_seconds) * 10000000));
  return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  std::uint64_t x = FileTimeToU64(*a), y = FileTimeToU64(*b);
  return x < y ? -1 : x > y ? 1 : 0;
}

void GetSystemTime(SYSTEMTIME* time) {
  FILETIME now = FileTimeFromU64(NowFileTime());
  FileTimeToSystemTime(&now, time);
}

void GetLocalTime(SYSTEMTIME* time) {
  FILETIME now = FileTimeFromU64(NowFileTime()), local;
  FileTimeToLocalFileTime(&now, &local);
  FileTimeToSystemTime(&local, time);
}

namespace {
std::atomic<std::int64_t> g_tick_shift{0};
}  // namespace

void ShiftTickCountForTesting(std::int64_t milliseconds) { g_tick_shift += milliseconds; }

ULONGLONG GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A negative shift wraps when cast to unsigned, and the addition modulo 2^64 then subtracts it.
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000 +
         static_cast<ULONGLONG>(g_tick_shift.load());
}

// Keeps the low 32 bits, so the count starts again from 0 about every 49.7 days; take differences
// in unsigned DWORD arithmetic.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

}  // namespace win
