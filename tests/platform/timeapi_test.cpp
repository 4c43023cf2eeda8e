/*
 * Checks the conversions between FILETIME counts, SYSTEMTIME fields and Unix nanoseconds, and the
 * clock calls that hand out such values. One table of known instants is run in both directions, so
 * the two conversions are held to the same fixed values and not merely to each other. Further
 * tests cover refused dates, clamping, ordering and the tick count. The fake clock outlasts the
 * call that sets it, so its test also has to turn it off.
 */
#include "platform/timeapi.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

using namespace win;

struct Instant {
  std::uint64_t file_time;
  SYSTEMTIME system_time;  // year, month, day of week, day, h, m, s, ms
};

// A count is in 100 ns ticks since 1601, so 125963012967890000 ends in 7890000 ticks, or 789 ms.
// The counts are whole milliseconds, which lets the reverse test ask for exact equality.
const Instant kInstants[] = {
    {0ull, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {125963012967890000ull, {2000, 2, 2, 29, 12, 34, 56, 789}},
    {137919572470000000ull, {2038, 1, 2, 19, 3, 14, 7, 0}},
    {9223149887999990000ull, {30827, 12, 5, 31, 23, 59, 59, 999}},
};

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek &&
         a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
         a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

TEST(TimeApi, FileTimeToSystemTimeAtKnownInstants) {
  for (const Instant& c : kInstants) {
    FILETIME ft = FileTimeFromU64(c.file_time);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.file_time;
    EXPECT_TRUE(SameTime(st, c.system_time))
        << c.file_time << " -> " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow "
        << st.wDayOfWeek << " " << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "."
        << st.wMilliseconds;
  }
}

TEST(TimeApi, SystemTimeToFileTimeAtKnownInstantsIgnoresDayOfWeek) {
  for (const Instant& c : kInstants) {
    SYSTEMTIME st = c.system_time;
    // None of the instants falls on a Saturday, so 6 is wrong for each of them and would show if
    // it were used.
    st.wDayOfWeek = 6;  // not consulted
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft)) << c.file_time;
    EXPECT_EQ(FileTimeToU64(ft), c.file_time);
  }
}

TEST(TimeApi, RejectsImpossibleDates) {
  // The rows without a note step just outside one field: month 13, 31 April, day 0, hour 24,
  // minute 60, second 60 and millisecond 1000.
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0},  // before 1601
      {30828, 1, 0, 1, 0, 0, 0, 0},   // after the last year
      {2001, 2, 0, 29, 0, 0, 0, 0},   // not a leap year
      {1900, 2, 0, 29, 0, 0, 0, 0},   // century, not a leap year
      {2000, 13, 0, 1, 0, 0, 0, 0},   {2000, 4, 0, 31, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0, 0},    {2000, 1, 0, 1, 24, 0, 0, 0},
      {2000, 1, 0, 1, 0, 60, 0, 0},   {2000, 1, 0, 1, 0, 0, 60, 0},
      {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& st : bad) {
    FILETIME ft{};
    // Cleared so that the code checked below comes from this call and not from the row before.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The top bit makes this count negative when read as a signed 64-bit number.
  FILETIME negative = FileTimeFromU64(0x8000000000000000ull);
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
}

TEST(TimeApi, RoundTripsEveryMonthEdge) {
  // 1900 and 2100 are centuries without a leap day, while 2000 has one.
  for (WORD year : {1601, 1900, 1999, 2000, 2024, 2100, 9999}) {
    for (WORD month = 1; month <= 12; ++month) {
      SYSTEMTIME st{year, month, 0, 1, 23, 59, 59, 999};
      FILETIME ft;
      ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
      SYSTEMTIME back;
      ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
      EXPECT_EQ(back.wYear, year);
      EXPECT_EQ(back.wMonth, month);
      EXPECT_EQ(back.wDay, 1);
      EXPECT_EQ(back.wMilliseconds, 999);
    }
  }
}

TEST(TimeApi, UnixNanosAtTheEpochsAndClamped) {
  EXPECT_EQ(FileTimeToU64(FileTimeFromUnixNanos(0)), kFileTimeUnixEpoch);
  EXPECT_EQ(UnixNanosFromFileTime(FileTimeFromU64(kFileTimeUnixEpoch)), 0);
  // 1234567800 ns divided by 100 gives 12345678 ticks.
  EXPECT_EQ(FileTimeToU64(FileTimeFromUnixNanos(1234567800)), kFileTimeUnixEpoch + 12345678);
  // The earliest nanosecond count lies in 1677, well after 1601.
  EXPECT_EQ(FileTimeToU64(FileTimeFromUnixNanos(INT64_MIN)), kFileTimeUnixEpoch - 92233720368547758ull);
  // Before what nanoseconds since 1970 can hold (year 1677): clamped.
  EXPECT_EQ(UnixNanosFromFileTime(FileTimeFromU64(0)), INT64_MIN);
  EXPECT_EQ(UnixNanosFromFileTime(FileTimeFromU64(kFileTimeUnixEpoch - 10)), -1000);
  // Past what nanoseconds since 1970 can hold (year 2262): clamped.
  EXPECT_EQ(UnixNanosFromFileTime(FileTimeFromU64(0x7FFFFFFFFFFFFFFFull)), INT64_MAX);
}

TEST(TimeApi, FakeClockAnswersEverySystemTimeCall) {
  SetFakeSystemTimeForTesting(125963012967890000ull);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2000);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(FileTimeToU64(ft), 125963012967890000ull);
  // The local value itself is not checked, so the result does not hang on the machine's time zone.
  FILETIME local, utc;
  ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
  EXPECT_EQ(FileTimeToU64(utc), FileTimeToU64(ft));
  // Zero turns the fake off; the year check then reads the machine's own clock.
  SetFakeSystemTimeForTesting(0);
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
}

TEST(TimeApi, CompareFileTimeOrders) {
  // b has the larger high word but the smaller low word, so comparing low words first would give
  // the wrong order.
  FILETIME a = FileTimeFromU64(1), b = FileTimeFromU64(0x100000000ull);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST(TimeApi, TickCountsDoNotGoBack) {
  ULONGLONG first = GetTickCount64();
  ULONGLONG second = GetTickCount64();
  EXPECT_LE(first, second);
}

}  // namespace
