// Date and time texts of the locale, and environment expansion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/text.h"

namespace {

using namespace win;

// Formats into a fixed buffer and returns UTF-8. The count includes the terminator, so n - 1
// characters are kept; 0 means failure and becomes "<fail>", a text the expected values can name.
std::string Date(DWORD flags, const SYSTEMTIME& t, const char16_t* format = nullptr) {
  WCHAR buffer[80];
  int n = GetDateFormatW(LOCALE_USER_DEFAULT, flags, &t, format, buffer, 80);
  return n > 0 ? Utf8FromWide(std::u16string(buffer, n - 1)) : "<fail>";
}

// The same for times, with the same rule for the terminator and for failure.
std::string Time(DWORD flags, const SYSTEMTIME& t, const char16_t* format = nullptr) {
  WCHAR buffer[80];
  int n = GetTimeFormatW(LOCALE_USER_DEFAULT, flags, &t, format, buffer, 80);
  return n > 0 ? Utf8FromWide(std::u16string(buffer, n - 1)) : "<fail>";
}

TEST(LocaleTest, DatesInTheLocalesForms) {
  // The third field, the day of the week, is left at 0 (Sunday), yet the text must say Thursday:
  // the weekday is worked out from the date.
  SYSTEMTIME t{2026, 3, 0, 5, 7, 4, 9, 0};
  EXPECT_EQ(Date(DATE_SHORTDATE, t), "05.03.2026");
  EXPECT_EQ(Date(DATE_LONGDATE, t), "5 марта 2026 г.");
  // Without a day number the month stands in the nominative, "Март"; the long date above needs the
  // genitive, "марта".
  EXPECT_EQ(Date(0, t, u"dddd, MMMM yy"), "четверг, Март 26");
  // Inside quotes a doubled quote is a literal one, so 'd''M' yields d'M and only the last d is
  // the day.
  EXPECT_EQ(Date(0, t, u"'d''M' d"), "d'M 5");
  SYSTEMTIME bad{2026, 2, 0, 30, 0, 0, 0, 0};
  EXPECT_EQ(Date(DATE_SHORTDATE, bad), "<fail>");
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LocaleTest, TimesInTwentyFourHours) {
  SYSTEMTIME t{2026, 3, 0, 5, 17, 4, 9, 0};
  EXPECT_EQ(Time(0, t), "17:04:09");
  EXPECT_EQ(Time(TIME_NOSECONDS, t), "17:04");
  // hh turns 17 into 05, and tt is empty in this locale, which leaves the trailing blank. The
  // 24-hour flag makes even h print 17.
  EXPECT_EQ(Time(0, t, u"hh:mm tt"), "05:04 ");
  EXPECT_EQ(Time(TIME_FORCE24HOURFORMAT, t, u"h:mm"), "17:04");
}

TEST(LocaleTest, SizesAskedAndTooSmall) {
  SYSTEMTIME t{2026, 12, 0, 31, 0, 0, 0, 0};
  // "31.12.2026" is 10 characters and a terminator. Too small a buffer gives 0, not the needed
  // size.
  EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, nullptr, 0), 11);
  WCHAR small[4];
  EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, small, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(EnvironmentTest, ExpandsDefinedNamesAndKeepsOthers) {
  // The environment belongs to the whole process, so the tests remove what they set before they
  // end.
  setenv("ORVEX_TEST_DEVICE", "/srv/device", 1);
  unsetenv("ORVEX_TEST_NOTHING");
  struct Case {
    const char16_t* in;
    // Names match in any case. In "50% off %..." the text between the first two signs names no
    // variable, so the first sign is plain text and the second opens the real name.
    const char* out;
  } cases[] = {{u"%ORVEX_TEST_DEVICE%\\net.ini", "/srv/device\\net.ini"},
               {u"%orvex_test_device%", "/srv/device"},
               {u"%ORVEX_TEST_NOTHING%\\x", "%ORVEX_TEST_NOTHING%\\x"},
               {u"50% off %ORVEX_TEST_DEVICE%", "50% off /srv/device"},
               {u"100%", "100%"}};
  for (const auto& c : cases) {
    WCHAR buffer[128];
    DWORD n = ExpandEnvironmentStringsW(c.in, buffer, 128);
    EXPECT_EQ(Utf8FromWide(buffer), c.out);
    EXPECT_EQ(n, lstrlenW(buffer) + 1u);
  }
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%ORVEX_TEST_DEVICE%", nullptr, 0), 12u);
  unsetenv("ORVEX_TEST_DEVICE");
}

TEST(EnvironmentTest, ExpansionEdgesAreThoseOfWindows) {
  setenv("ORVEX_TEST_TOOLS", "C:\\tools", 1);
  setenv("ORVEX_TEST_PERCENT", "%ORVEX_TEST_TOOLS%", 1);
  unsetenv("ORVEX_TEST_NOTHING");
  struct Case {
    const char16_t* in;
    const char* out;
  } const cases[] = {
      {u"", ""},
      {u"%%", "%%"},
      {u"%", "%"},
      // An undefined name keeps its signs; its closing one opens the next.
      {u"%ORVEX_TEST_NOTHING%ORVEX_TEST_TOOLS%", "%ORVEX_TEST_NOTHING" "C:\\tools"},
      {u"%ORVEX_TEST_TOOLS%%ORVEX_TEST_TOOLS%", "C:\\toolsC:\\tools"},
      // A value is not expanded again.
      {u"%ORVEX_TEST_PERCENT%\\x", "%ORVEX_TEST_TOOLS%\\x"},
      {u"a %ORVEX_TEST_TOOLS", "a %ORVEX_TEST_TOOLS"},
  };
  for (const Case& c : cases) {
    WCHAR buffer[128];
    const DWORD n = ExpandEnvironmentStringsW(c.in, buffer, 128);
    EXPECT_EQ(Utf8FromWide(buffer), c.out) << Utf8FromWide(c.in);
    EXPECT_EQ(n, lstrlenW(buffer) + 1u) << Utf8FromWide(c.in);
  }
  // The needed size, terminator counted; a buffer one short is left as it was.
  const DWORD needed = ExpandEnvironmentStringsW(u"%ORVEX_TEST_TOOLS%\\a.exe", nullptr, 0);
  // "C:\tools" is 8 characters and "\a.exe" 6, with the terminator 15.
  EXPECT_EQ(needed, 15u);
  WCHAR exact[15];
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%ORVEX_TEST_TOOLS%\\a.exe", exact, 15), 15u);
  EXPECT_EQ(Utf8FromWide(exact), "C:\\tools\\a.exe");
  // Holds a known text, so an untouched buffer can be told from a partly written one.
  WCHAR short_buffer[14] = {u'k', 0};
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%ORVEX_TEST_TOOLS%\\a.exe", short_buffer, 14), 15u);
  EXPECT_EQ(Utf8FromWide(short_buffer), "k");
  unsetenv("ORVEX_TEST_TOOLS");
  unsetenv("ORVEX_TEST_PERCENT");
}

}  // namespace
