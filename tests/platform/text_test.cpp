#include "platform/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "platform/errors.h"

namespace win {
namespace {

// glibc's CP1251 agrees with the system's table on every byte it defines.
TEST(Cp1251, AgreesWithIconvOnEveryDefinedByte) {
  iconv_t cd = iconv_open("UTF-16LE", "CP1251");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 1; b < 256; ++b) {
    if (b == 0x98) continue;
    char in[1] = {static_cast<char>(b)};
    char16_t out[2] = {};
    char* pin = in;
    char* pout = reinterpret_cast<char*>(out);
    size_t in_left = 1, out_left = sizeof(out);
    ASSERT_NE(iconv(cd, &pin, &in_left, &pout, &out_left), static_cast<size_t>(-1)) << b;
    std::u16string wide = WideFromAnsi(std::string(1, static_cast<char>(b)));
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0], out[0]) << "byte " << b;
    EXPECT_EQ(AnsiFromWide(wide), std::string(1, static_cast<char>(b))) << "byte " << b;
  }
  iconv_close(cd);
}

TEST(Cp1251, UnmappedCharacterBecomesDefault) {
  const char16_t text[] = u"a\u4e2db";
  char out[8] = {};
  BOOL used = FALSE;
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof(out), nullptr, &used);
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(out, "a?b");
  EXPECT_TRUE(used);
}

TEST(MultiByteToWideChar, SizeProbingAndShortBuffer) {
  const char text[] = "\xcf\xf0\xe8\xe2\xe5\xf2";  // "Привет" in CP1251
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 7);
  char16_t out[7];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 7), 7);
  EXPECT_EQ(std::u16string(out), u"Привет");
  char16_t small[3];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(Utf8, RoundTripsAllPlanesAndReplacesBadSequences) {
  std::u16string text = u"C:\\Проверка\\файл €\U0001F600.txt";
  EXPECT_EQ(WideFromUtf8(Utf8FromWide(text)), text);
  EXPECT_EQ(WideFromUtf8("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(WideFromUtf8("\xc0\x80"), u"\uFFFD\uFFFD");  // overlong
}

TEST(LinuxNames, EveryNameComesBackToItsExactBytes) {
  const std::string names[] = {
      "plain.exe", "Файл.txt", "evil\\x.com", "..\\o3", "why?.exe", "star*.com", "q\"uote", "a<b>c",
      "pipe|x", "c:olon", "tab\tnew\nline\x01", "\xff.com", "\x80.com", "\xc0\x80", "cut\xe2\x82",
      "trail. ", "\xef\x81\x9c", "\xef\x80\xaf", "\xf0\x9f\x98\x80", "\xed\xa0\x80"};
  for (const std::string& name : names) {
    const std::u16string wide = WideFromLinuxName(name);
    EXPECT_EQ(LinuxBytesFromWide(wide), name) << name;
    EXPECT_EQ(LinuxBytesFromWide(WideFromLinuxBytes(name)), name) << name;
    // Nothing a Windows name cannot hold is left as itself.
    for (char16_t c : wide) {
      EXPECT_FALSE(c < 0x20 || std::u16string_view(u"\\:*?\"<>|/").find(c) != std::u16string_view::npos) << name;
    }
  }
  EXPECT_EQ(WideFromLinuxName("evil\\x.com"), u"evil\uF05Cx.com");
  EXPECT_EQ(WideFromLinuxName("\xff.com"), u"\uF0FF.com");
  EXPECT_NE(WideFromLinuxName("\xff.com"), WideFromLinuxName("\x80.com"));
  // A name that holds an escape character itself is escaped byte by byte.
  EXPECT_EQ(WideFromLinuxName("\xef\x81\x9c"), u"\uF0EF\uF081\uF09C");
  EXPECT_EQ(WideFromLinuxName("Файл"), u"Файл");
  // A command-line word keeps its separators and wildcards.
  EXPECT_EQ(WideFromLinuxBytes("/d/*.com \\x\xff"), u"/d/*.com \\x\uF0FF");
  // No Windows name turns into a '/' or a NUL byte.
  EXPECT_EQ(LinuxBytesFromWide(u"a\uF02Fb\uF000"), "a\xef\x80\xaf" "b\xef\x80\x80");
  // The report's code page shows escaped names as their bytes.
  EXPECT_EQ(AnsiBytesFromWide(u"Я\\" + WideFromLinuxName("e\\v?\xff")), "\xdf\\e\\v?\xff");
}

TEST(CaseMapping, CyrillicLatinAndGreekFold) {
  struct Case {
    std::u16string lower, upper;
  } cases[] = {
      {u"software\\trelane\\orx", u"SOFTWARE\\TRELANE\\ORX"},
      {u"профиль ёжик", u"ПРОФИЛЬ ЁЖИК"},
      {u"ђѓєѕіїјљњћќўџ", u"ЂЃЄЅІЇЈЉЊЋЌЎЏ"},
      {u"àéîõü", u"ÀÉÎÕÜ"},
      {u"αβγ", u"ΑΒΓ"},
      {u"ґ", u"Ґ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.lower), c.upper);
    EXPECT_TRUE(EqualIgnoreCase(c.lower, c.upper));
    std::u16string lowered = c.upper;
    CharLowerW(lowered.data());
    EXPECT_EQ(lowered, c.lower);
  }
  EXPECT_LT(CompareIgnoreCase(u"abc", u"ABD"), 0);
  EXPECT_GT(CompareIgnoreCase(u"abcd", u"ABC"), 0);
  EXPECT_FALSE(EqualIgnoreCase(u"ß", u"SS"));
}

}  // namespace
}  // namespace win

#include <thread>

#include "platform/crt.h"
#include "platform/timeapi.h"

namespace win {
namespace {

// The first values of the Windows runtime from its initial seed and from
// seed 42; each thread starts from seed 1.
TEST(Crt, RandFollowsTheRuntimeSequencePerThread) {
  srand(1);
  int first[5];
  for (int& v : first) v = rand();
  EXPECT_EQ(first[0], 41);
  EXPECT_EQ(first[1], 18467);
  EXPECT_EQ(first[2], 6334);
  EXPECT_EQ(first[3], 26500);
  EXPECT_EQ(first[4], 19169);
  srand(42);
  EXPECT_EQ(rand(), 175);
  int other_thread_first = -1;
  std::thread([&] { other_thread_first = rand(); }).join();
  EXPECT_EQ(other_thread_first, 41);
  for (int i = 0; i < 1000; ++i) {
    int v = rand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, kCrtRandMax);
  }
}

// Once asked, a thread that draws before seeding starts from the tick
// count; one that seeds keeps its seed.
TEST(Crt, ThreadsSeedThemselvesFromTheTickCountOnceAsked) {
  SeedRandOnFirstDraw();
  auto first_from = [](unsigned seed) {
    return static_cast<int>(((seed * 214013u + 2531011u) >> 16) & 0x7FFF);
  };
  DWORD before = 0, after = 0;
  int drawn = -1;
  std::thread([&] {
    before = GetTickCount();
    drawn = rand();
    after = GetTickCount();
  }).join();
  bool from_tick = false;
  for (DWORD tick = before; tick <= after; ++tick) from_tick = from_tick || drawn == first_from(tick);
  EXPECT_TRUE(from_tick) << drawn;
  int seeded = -1;
  std::thread([&] {
    srand(1);
    seeded = rand();
  }).join();
  EXPECT_EQ(seeded, 41);
  SeedRandOnFirstDraw(false);
  std::thread([&] { seeded = rand(); }).join();
  EXPECT_EQ(seeded, 41);
}

}  // namespace
}  // namespace win
