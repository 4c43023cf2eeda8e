// Time: FILETIME (100 ns since 1601, UTC), SYSTEMTIME, local time and tick
// counts.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace win {

void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// Our own helpers at the layer's edge.
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 as FILETIME
std::uint64_t FileTimeToU64(const FILETIME& time);
FILETIME FileTimeFromU64(std::uint64_t value);
// Unix time in nanoseconds to FILETIME and back (clamped at the epochs).
FILETIME FileTimeFromUnixNanos(std::int64_t nanos);
std::int64_t UnixNanosFromFileTime(const FILETIME& time);

// Tests can pin the clock: every call above then answers from this value
// (UTC, as a FILETIME) until it is cleared with 0. Tick counts keep running.
void SetFakeSystemTimeForTesting(std::uint64_t file_time);
// Tests can move the tick counts on (or back) by that many milliseconds,
// added to every shift before; the clock keeps running.
void ShiftTickCountForTesting(std::int64_t milliseconds);

}  // namespace win
