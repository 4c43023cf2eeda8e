/*
 * Checks the string class by comparing what its formatting, slicing, searching, editing,
 * comparison and resource calls return with expected text. Number formats have no stored answers:
 * Fmt runs the wide format, Narrow runs the matching narrow one through snprintf, and Widen brings
 * the two to one type. The other tests hold literal results. Strings are built inside each test,
 * so the tests do not depend on each other's order, but the resource test needs strings 600 and
 * 601 in the test program.
 */
#include "platform/ui/afx_string.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <string>

#include "platform/resources.h"

namespace afx {
// Readable failures.
void PrintTo(const CString& s, std::ostream* out) { *out << '"' << s.ToUtf8() << '"'; }
}  // namespace afx

namespace {

using afx::CString;

// Each char becomes one UTF-16 unit with no decoding, so the input has to be ASCII. The digits,
// signs and spaces that snprintf gives for these formats are.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A new string for each call, so no earlier content can hide a conversion that writes nothing.
template <typename... Args>
std::u16string Fmt(const char16_t* format, const Args&... args) {
  CString s;
  s.Format(format, args...);
  return s.str();
}

// The type of value has to match the format, as snprintf reads it blindly: callers pass int for %d
// and long long for %lld. Output over 255 characters would be cut and then compare unequal.
template <typename T>
std::string Narrow(const char* format, T value) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Integer and floating conversions whose narrow form snprintf shares.
TEST(AfxString, FormatNumbersAsTheCRunTimeDoes) {
  struct IntCase {
    const char16_t* wide;
    const char* narrow;
    long long value;
  };
  // Values are held as long long so that one table fits all, and cut to int in the loop.
  // 4000000000 becomes -294967296 there, which %u prints as 4000000000 again on both sides.
  const IntCase ints[] = {
      {u"%d", "%d", -42},          {u"%5d", "%5d", 42},        {u"%-5d|", "%-5d|", 42},   {u"%05d", "%05d", -42},
      {u"%+d", "%+d", 7},          {u"% d", "% d", 7},         {u"%.3d", "%.3d", 5},      {u"%8.3d", "%8.3d", -5},
      {u"%x", "%x", 255},          {u"%X", "%X", 0xBEEF},      {u"%#x", "%#x", 255},      {u"%#X", "%#X", 255},
      {u"%#o", "%#o", 8},          {u"%o", "%o", 8},           {u"%u", "%u", 4000000000}, {u"%.0d", "%.0d", 0},
      {u"%i", "%i", 123456},       {u"%08X", "%08X", 0x1A2B},  {u"%#08x", "%#08x", 0x1A}, {u"%-+6d|", "%-+6d|", 3},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(Fmt(c.wide, static_cast<int>(c.value)), Widen(Narrow(c.narrow, static_cast<int>(c.value)))) << c.narrow;
  }
  // I64 is the Windows spelling of the 64-bit length, so the narrow column asks for the same
  // conversion with ll.
  const IntCase longs[] = {
      {u"%I64d", "%lld", -9000000000000LL}, {u"%lld", "%lld", 9000000000000LL}, {u"%llu", "%llu", -1},
      {u"%I64x", "%llx", 0x123456789ALL},  {u"%20lld|", "%20lld|", -5},
  };
  for (const auto& c : longs) EXPECT_EQ(Fmt(c.wide, c.value), Widen(Narrow(c.narrow, c.value))) << c.narrow;

  struct DoubleCase {
    const char16_t* wide;
    const char* narrow;
    double value;
  };
  // Asking snprintf avoids hard-coded rounding: 2.675 has no exact binary form and 1.25 is a tie
  // at one digit, so the expected text is whatever the C library makes of them.
  const DoubleCase doubles[] = {
      {u"%f", "%f", 3.14159},     {u"%.2f", "%.2f", 2.675},    {u"%10.3f|", "%10.3f|", -1.5}, {u"%-10.1f|", "%-10.1f|", 1.25},
      {u"%e", "%e", 12345.678},   {u"%E", "%E", 0.000123},     {u"%g", "%g", 0.0001},         {u"%G", "%G", 1e20},
      {u"%+.1f", "%+.1f", 2.0},   {u"%010.2f", "%010.2f", -3.5}, {u"%#.0f", "%#.0f", 3.0},    {u"%g", "%g", 100000.0},
  };
  for (const auto& c : doubles) EXPECT_EQ(Fmt(c.wide, c.value), Widen(Narrow(c.narrow, c.value))) << c.narrow;
}

TEST(AfxString, FormatTextsCharactersAndWindowsSizes) {
  const CString name(u"Отчёт");
  const std::u16string path = u"C:\\logs";
  struct Case {
    std::u16string got;
    std::u16string want;
  };
  // Sizes cut the value as on Windows: %hd keeps 16 bits of 70000, and 70000 - 65536 = 4464. A
  // star takes its width or precision from the argument before the value. 2.25 at one digit is an
  // exact tie and goes to the even 2.2.
  const Case cases[] = {
      {Fmt(u"%s", u"текст"), u"текст"},
      {Fmt(u"[%s]", name), u"[Отчёт]"},  // a CString passes as itself
      {Fmt(u"%ls\\%s", path, u"a.txt"), u"C:\\logs\\a.txt"},
      {Fmt(u"%S", "\xCF\xF0\xE8"), u"При"},  // 8-bit, system code page
      {Fmt(u"%hs", "abc"), u"abc"},
      {Fmt(u"%8s|", u"ab"), u"      ab|"},
      {Fmt(u"%-8s|", u"ab"), u"ab      |"},
      {Fmt(u"%.3s", u"abcdef"), u"abc"},
      {Fmt(u"%*s|", 4, u"x"), u"   x|"},
      {Fmt(u"%-*d|", 4, 1), u"1   |"},
      {Fmt(u"%.*f", 1, 2.25), u"2.2"},
      {Fmt(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {Fmt(u"%c%c", u'Ж', u'!'), u"Ж!"},
      {Fmt(u"%C", 'A'), u"A"},
      {Fmt(u"%3c|", u'z'), u"  z|"},
      {Fmt(u"100%%"), u"100%"},
      // long is 32 bits on Windows: %lu of -1 is 4294967295, %ld of a
      // 64-bit -1 still -1.
      {Fmt(u"%lu", -1), u"4294967295"},
      {Fmt(u"%ld", static_cast<long long>(-1)), u"-1"},
      {Fmt(u"%d", 0xFFFFFFFFu), u"-1"},
      {Fmt(u"%hd", 70000), u"4464"},
      {Fmt(u"%d %d", 1), u"1 0"},  // a missing argument reads as 0
      {Fmt(u"%n|%y|"), u"%n|%y|"},  // unknown and unsafe specifiers are copied, not run
      {Fmt(u"%p", reinterpret_cast<void*>(0x1234)), u"0000000000001234"},
      {Fmt(u"%02u:%02u", 7u, 5u), u"07:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AfxString, FormatGrowsWithoutLimit) {
  std::u16string big(100000, u'я');
  CString s;
  // 100000 letters plus '<', '>' and '5' make 100003. The check of the last two characters shows
  // that the text after the long insert is not lost.
  s.Format(u"<%s>%d", big, 5);
  EXPECT_EQ(s.GetLength(), 100003);
  EXPECT_EQ(s.Right(2), CString(u">5"));
  s.Format(u"%1000d", 1);
  EXPECT_EQ(s.GetLength(), 1000);
  // AppendFormat keeps what is there; a format that is the string itself works.
  CString t(u"a%d");
  // Here the format is the target's own text, so the result has to be complete before the old text
  // is overwritten or freed.
  t.Format(t, 9);
  EXPECT_EQ(t, u"a9");
  t.AppendFormat(u"-%s", u"b");
  EXPECT_EQ(t, u"a9-b");
}

// FormatV takes a va_list, which has to come from a C-style variadic function, hence this wrapper.
void ViaList(CString* out, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  out->FormatV(format, args);
  va_end(args);
}

TEST(AfxString, FormatVReadsWindowsSizes) {
  CString s;
  // FormatV can tell the argument types only from the format, so each must match its specifier
  // exactly. A 32-bit value for %I64u could also spoil what is read after it.
  ViaList(&s, u"%s=%d,%I64u,%S,%c,%.1f", u"ключ", -3, 12345678901ULL, "ok", static_cast<int>(u'Щ'), 0.25);
  EXPECT_EQ(s, u"ключ=-3,12345678901,ok,Щ,0.2");
}

TEST(AfxString, FormatMessageInserts) {
  CString s;
  // A bare %1 inserts a string, while the part between exclamation marks gives a printf format:
  // !d! reads the int 10 and !5s! pads "ab" to five characters. %n becomes a CR LF pair.
  s.FormatMessage(u"%1 из %2!d!%n%3!5s!%%", u"Файл", 10, u"ab");
  EXPECT_EQ(s, u"Файл из 10\r\n   ab%");
  // Inserts go by number, not by place, so the second argument comes out first. %0 ends the
  // message, and the text behind it is dropped.
  s.FormatMessage(u"%2 %1%0хвост", u"b", u"a");
  EXPECT_EQ(s, u"a b");
}

TEST(AfxString, MidLeftRightClampAsTheLibraryDoes) {
  const CString s(u"abcdef");
  struct Case {
    CString got;
    const char16_t* want;
  };
  // A negative start counts as 0 and leaves the count alone, so Mid(-3, 2) is "ab". A count past
  // the end is cut, and a start at or past the end gives an empty string. The two Span calls stop
  // at 'd': one because it is not in the set, the other because it is.
  const Case cases[] = {
      {s.Mid(2), u"cdef"},   {s.Mid(2, 2), u"cd"},  {s.Mid(-3, 2), u"ab"}, {s.Mid(4, 10), u"ef"},
      {s.Mid(6), u""},       {s.Mid(10, 2), u""},   {s.Mid(1, -1), u""},   {s.Left(3), u"abc"},
      {s.Left(-1), u""},     {s.Left(99), u"abcdef"}, {s.Right(2), u"ef"}, {s.Right(-2), u""},
      {s.Right(99), u"abcdef"}, {s.SpanIncluding(u"cba"), u"abc"}, {s.SpanExcluding(u"dx"), u"abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AfxString, FindAndItsEdges) {
  const CString s(u"a.b.c");
  struct Case {
    int got;
    int want;
  };
  // The dots are at 1 and 3. A start equal to the length, 5, is still valid, so the empty string
  // is found there, while 6 and negative starts give -1 instead of being clamped. FindOneOf
  // returns the first place in the string, whatever the order of the set.
  const Case cases[] = {
      {s.Find(u'.'), 1},       {s.Find(u'.', 2), 3},    {s.Find(u'.', 4), -1},   {s.Find(u'.', 5), -1},
      {s.Find(u'.', -1), -1},  {s.Find(u"b.c"), 2},     {s.Find(u"", 5), 5},     {s.Find(u"a", 6), -1},
      {s.Find(u"x"), -1},      {s.ReverseFind(u'.'), 3}, {s.ReverseFind(u'x'), -1}, {s.FindOneOf(u"cb"), 2},
      {s.FindOneOf(u""), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AfxString, EditingCalls) {
  CString s(u"один два один");
  EXPECT_EQ(s.Replace(u"один", u"1"), 2);
  EXPECT_EQ(s, u"1 два 1");
  // An empty search text matches nothing.
  EXPECT_EQ(s.Replace(u"", u"x"), 0);
  EXPECT_EQ(s.Replace(u' ', u'_'), 2);
  EXPECT_EQ(s.Remove(u'_'), 2);
  EXPECT_EQ(s, u"1два1");
  // Insert and Delete return the new length: five characters plus one is 6. An index past the end
  // appends, and a negative one inserts at the front.
  EXPECT_EQ(s.Insert(1, u'-'), 6);
  EXPECT_EQ(s.Insert(99, u"!"), 7);
  EXPECT_EQ(s.Insert(-5, u"<"), 8);
  EXPECT_EQ(s, u"<1-два1!");
  EXPECT_EQ(s.Delete(0), 7);
  // Seven characters are left, so only the two from index 5 go, whatever the count says. A start
  // past the end changes nothing.
  EXPECT_EQ(s.Delete(5, 99), 5);
  EXPECT_EQ(s.Delete(10, 2), 5);
  EXPECT_EQ(s, u"1-два");
  CString t(u" \t  текст \r\n");
  EXPECT_EQ(t.Trim(), u"текст");
  CString u(u"xxabcxx");
  EXPECT_EQ(u.TrimLeft(u'x'), u"abcxx");
  // The argument is a set of characters, not a suffix: both x and then the c are stripped.
  EXPECT_EQ(u.TrimRight(u"xc"), u"ab");
  CString r(u"абв");
  EXPECT_EQ(r.MakeReverse(), u"вба");
  CString buf;
  win::WCHAR* p = buf.GetBuffer(10);
  p[0] = u'h';
  p[1] = u'i';
  p[2] = 0;
  // Without a length the string ends at the first zero, so the terminator written above is needed.
  buf.ReleaseBuffer();
  EXPECT_EQ(buf, u"hi");
  p = buf.GetBufferSetLength(4);
  p[2] = u'!';
  p[3] = u'?';
  // With a length given no terminator is looked for: the first three characters stay and the '?'
  // is dropped.
  buf.ReleaseBuffer(3);
  EXPECT_EQ(buf, u"hi!");
  EXPECT_EQ(buf.GetAt(1), u'i');
  buf.SetAt(0, u'H');
  EXPECT_EQ(buf[0], u'H');
}

TEST(AfxString, CaseAndComparisons) {
  CString s(u"Проверка Файлов ёЁ abc");
  // MakeUpper and MakeLower change the string in place, so they work on copies and s stays mixed
  // for CompareNoCase. The letter ё lies outside the а-я range in Unicode, so a fixed offset
  // between cases would miss it.
  EXPECT_EQ(CString(s).MakeUpper(), u"ПРОВЕРКА ФАЙЛОВ ЁЁ ABC");
  EXPECT_EQ(CString(s).MakeLower(), u"проверка файлов ёё abc");
  EXPECT_EQ(s.CompareNoCase(u"ПРОВЕРКА файлов ЁЁ ABC"), 0);
  EXPECT_LT(CString(u"Альфа").CompareNoCase(u"бета"), 0);
  EXPECT_GT(CString(u"b").Compare(u"B"), 0);
  EXPECT_EQ(CString(u"a").Compare(u"a"), 0);
  EXPECT_LT(CString(u"a").Collate(u"b"), 0);
  EXPECT_TRUE(CString(u"a") < CString(u"b"));
  EXPECT_TRUE(CString(u"a") == u"a");
  EXPECT_TRUE(u"a" == CString(u"a"));  // by value, never by address
  EXPECT_TRUE(CString(u"b") != u"a");
  EXPECT_TRUE(CString(u"a") < u"b");
  EXPECT_TRUE(u"a" < CString(u"b"));
  CString joined = CString(u"а") + u"б" + u'в';
  joined += u'г';
  joined += CString(u"д");
  EXPECT_EQ(joined, u"абвгд");
  EXPECT_EQ(CString(u'-', 3), u"---");
  EXPECT_EQ(CString(u"abc", 2), u"ab");
  EXPECT_EQ(CString::FromUtf8("Привет").ToUtf8(), "Привет");
}

TEST(AfxString, Tokenize) {
  CString s(u";;один;два;;три;");
  std::vector<std::u16string> tokens;
  int at = 0;
  // The end is told by the position turning -1, not by an empty token. Runs of separators, also at
  // the start and end, give no empty tokens.
  for (CString token = s.Tokenize(u";", at); at != -1; token = s.Tokenize(u";", at)) tokens.push_back(token.str());
  EXPECT_EQ(tokens, (std::vector<std::u16string>{u"один", u"два", u"три"}));
  int bad = -2;
  EXPECT_TRUE(s.Tokenize(u";", bad).IsEmpty());
  EXPECT_EQ(bad, -1);
}

TEST(AfxString, LoadsStringsFromTheResources) {
  CString s;
  ASSERT_TRUE(s.LoadString(601));
  EXPECT_EQ(s, u"Угроза");
  EXPECT_FALSE(s.LoadString(9999));
  EXPECT_EQ(s, u"Угроза");  // unchanged
  CString formatted;
  // The unsigned suffix selects the overload that takes a resource id for its format.
  formatted.Format(600u, 12);
  EXPECT_EQ(formatted, u"Проверено файлов: 12");
  // The id travels inside a pointer value, so the constructor has to recognise it and load the
  // string, not read memory there.
  EXPECT_EQ(CString(win::MAKEINTRESOURCEW(601)), u"Угроза");
}

}  // namespace
