/*
 * Checks resource lookup at two levels. Byte images built by hand go straight into
 * ParseResourceImage, both well formed and damaged. The Win32-style calls then run against module
 * 0, the test program itself, and against a library loaded at run time: a find call gives a
 * handle, LoadResource and LockResource turn it into bytes, and SizeofResource gives their length.
 * LoadStringW is tested on the same modules, so the expected texts and ids must agree with the
 * resources built into them.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/text.h"

namespace {

using namespace win;
using namespace std::string_literals;

// Little-endian .res writer for hand-made images.
struct ResWriter {
  // The image so far. Pad counts from its start, so each record has to begin at a multiple of
  // four.
  std::string bytes;
  // Copies the value as the host keeps it in memory, so the output is little-endian only on a
  // little-endian host.
  void U16(std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); }
  void U32(std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
  // Fills with zeros up to the next multiple of four: 35 bytes become 36, and 36 stay 36.
  void Pad() {
    while (bytes.size() % 4) bytes.push_back('\0');
  }
  // The empty record that opens a .res image: no data, a 32-byte header, ordinal 0 as type and
  // name, and a 16-byte tail of zeros. The parser accepts it but lists no entry for it.
  void NullRecord() {
    U32(0);
    U32(32);
    U16(0xFFFF);
    U16(0);
    U16(0xFFFF);
    U16(0);
    for (int i = 0; i < 4; ++i) U32(0);
  }
  // One record with ordinal type and name.
  void Record(std::uint16_t type, std::uint16_t name, const std::string& data,
              std::uint16_t language = 0x0419) {
    // The size leaves out the padding: "abc" is stored as 3 although Pad makes it take 4 bytes.
    U32(static_cast<std::uint32_t>(data.size()));
    // Fixed, because both names are ordinals: 8 for the sizes, 4 for the type, 4 for the name and
    // 16 for the tail.
    U32(32);
    // 0xFFFF announces an ordinal in the next word; any other value would be the first character
    // of a string name.
    U16(0xFFFF);
    U16(type);
    U16(0xFFFF);
    U16(name);
    U32(0);
    U16(0x1030);
    U16(language);
    U32(0);
    U32(0);
    bytes += data;
    Pad();
  }
  // Points into bytes, so take it after the last write: appending may move the buffer.
  const BYTE* data() const { return reinterpret_cast<const BYTE*>(bytes.data()); }
};

// Overwrites four bytes in place without a bounds check; at + 4 must not exceed the size.
void Patch32(std::string* s, std::size_t at, std::uint32_t v) { std::memcpy(&(*s)[at], &v, 4); }

TEST(ResourceImage, ParsesRecordsWithOrdinalAndStringNames) {
  ResWriter w;
  w.NullRecord();
  w.Record(10, 7, "abc");
  // A string type "GIF" and name "X1".
  w.U32(2);
  w.U32(8 + 8 + 6 + 2 + 16);  // sizes, "GIF\0", "X1\0", alignment, tail
  for (char16_t c : std::u16string(u"GIF")) w.U16(c);
  w.U16(0);
  for (char16_t c : std::u16string(u"X1")) w.U16(c);
  w.U16(0);
  // The record starts at 32 + 36 = 68 and its names end at 90, so two zeros bring the tail to 92,
  // a multiple of four.
  w.Pad();
  w.U32(0);
  w.U16(0);
  w.U16(0x0409);
  w.U32(0);
  w.U32(0);
  w.bytes += "zz";
  w.Pad();

  std::vector<ResourceEntry> entries;
  ASSERT_TRUE(ParseResourceImage(w.data(), w.bytes.size(), &entries));
  // Three records were written, but the null record is not reported.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].type.is_id);
  EXPECT_EQ(entries[0].type.id, 10);
  EXPECT_EQ(entries[0].name.id, 7);
  EXPECT_EQ(entries[0].language, 0x0419);
  // The data has no terminator, so the string is built from pointer and size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].data), entries[0].size), "abc");
  EXPECT_FALSE(entries[1].type.is_id);
  EXPECT_EQ(entries[1].type.text, u"GIF");
  EXPECT_EQ(entries[1].name.text, u"X1");
  EXPECT_EQ(entries[1].language, 0x0409);
  EXPECT_EQ(entries[1].size, 2u);
}

TEST(ResourceImage, RefusesMalformedImages) {
  ResWriter good;
  good.NullRecord();
  good.Record(10, 1, "abcd");
  const std::size_t second = 32;  // where the real record starts
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Keeps 20 of the second record's 32 header bytes.
  cases.push_back({"truncated header", good.bytes.substr(0, second + 20)});
  // Six bytes hold the data size and the first half of the header size.
  cases.push_back({"only the size words", good.bytes.substr(0, second + 6)});
  {
    std::string s = good.bytes;
    Patch32(&s, second, 1000);  // data size past the end
    cases.push_back({"data size past end", s});
  }
  {
    std::string s = good.bytes;
    Patch32(&s, second + 4, 4000);  // header size past the end
    cases.push_back({"header size past end", s});
  }
  {
    std::string s = good.bytes;
    Patch32(&s, second + 4, 12);  // too small to hold names and tail
    cases.push_back({"header size too small", s});
  }
  {
    std::string s = good.bytes;
    // In 32-bit arithmetic 32 + 0xFFFFFFF0 gives 0x10, which would pass for a place inside the
    // image.
    Patch32(&s, second, 0xFFFFFFF0u);  // sums that would wrap
    Patch32(&s, second + 4, 0xFFFFFFF0u);
    cases.push_back({"wrapping sizes", s});
  }
  {
    // A string name without its terminator inside the header.
    ResWriter w;
    // The sizes agree with the 8 + 24 = 32 bytes present, so only the search for the end of the
    // name can refuse this image.
    w.U32(0);
    w.U32(32);
    for (int i = 0; i < 12; ++i) w.U16(u'A');
    cases.push_back({"unterminated name", w.bytes});
  }
  for (const Case& c : cases) {
    std::vector<ResourceEntry> entries;
    // Copied to a buffer of exactly its size, so any read past it shows.
    std::vector<BYTE> exact(c.bytes.begin(), c.bytes.end());
    EXPECT_FALSE(ParseResourceImage(exact.data(), exact.size(), &entries)) << c.what;
    EXPECT_TRUE(entries.empty()) << c.what;
  }
  std::vector<ResourceEntry> entries;
  // The undamaged image parses, so the refusals above come from the damage and not from the
  // writer.
  EXPECT_TRUE(ParseResourceImage(good.data(), good.bytes.size(), &entries));
  EXPECT_EQ(entries.size(), 1u);
}

TEST(ResourceIds, OrdinalsAreSixteenBit) {
  // An ordinal travels in the pointer itself, with nothing above the low 16 bits; 0xFFFF is the
  // largest that fits.
  EXPECT_TRUE(IS_INTRESOURCE(MAKEINTRESOURCEW(0xFFFF)));
  EXPECT_TRUE(IS_INTRESOURCE(RT_STRING));
  EXPECT_FALSE(IS_INTRESOURCE(u"GIF"));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(RT_STRING), 6u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(RT_DIALOG), 5u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(RT_BITMAP), 2u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(RT_ICON), 3u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(RT_GROUP_ICON), 14u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(RT_MENU), 4u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(RT_RCDATA), 10u);
}

std::string Bytes(HMODULE module, HRSRC found) {
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = LockResource(loaded);
  // A marker text keeps a failed lookup apart from a resource of zero length.
  if (!data) return "<none>";
  return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

TEST(FindResource, FindsTheProgramsOwnResourcesByEveryKindOfName) {
  struct Case {
    LPCWSTR name;
    LPCWSTR type;
    // Data with zero bytes needs an explicit length or the s suffix, since a plain literal would
    // be cut at its first zero.
    std::string data;
  } cases[] = {
      {MAKEINTRESOURCEW(1), u"LAYOUT", std::string("\1\0\2\0\3\0", 6)},
      {u"skin", u"buttons", "\xD0\xBA\xD0\xBD\xD0\xBE\xD0\xBF\xD0\xBA\xD0\xB8\0"s},
      {MAKEINTRESOURCEW(3), u"Avi", std::string("\x52\x49\0\0", 4)},
      {u"BANNER", u"GIF", "GIF89a"},
      {u"#200", RT_RCDATA, "rc"},
      {MAKEINTRESOURCEW(200), u"#10", "rc"},
  };
  // "#200" and "#10" are the text forms of ordinals 200 and 10, so the last two cases must reach
  // the same resource.
  for (const Case& c : cases) {
    HRSRC found = FindResourceW(0, c.name, c.type);
    ASSERT_NE(found, 0u);
    EXPECT_EQ(Bytes(0, found), c.data);
    EXPECT_EQ(FindResourceW(0, c.name, c.type), found) << "one handle per resource";
  }
  // FreeResource returns FALSE for success, as in Win32.
  EXPECT_FALSE(FreeResource(LoadResource(0, FindResourceW(0, u"BANNER", u"GIF"))));
}

TEST(FindResource, ReportsWhatIsMissing) {
  struct Case {
    LPCWSTR name;
    LPCWSTR type;
    DWORD error;
  } cases[] = {
      {MAKEINTRESOURCEW(1), u"NOSUCHTYPE", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEW(99), u"LAYOUT", ERROR_RESOURCE_NAME_NOT_FOUND},
      {u"#x1", u"LAYOUT", ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Cleared so that a code left by an earlier call cannot satisfy the check.
    SetLastError(0);
    // The error tells which step failed: the type is reported first, then the name. "#x1" has no
    // number after the sign and simply counts as a name that is not there.
    EXPECT_EQ(FindResourceW(0, c.name, c.type), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  // This call takes the type before the name, the reverse of FindResourceW. Resource 201 exists in
  // other languages, so only the language is missing.
  EXPECT_EQ(FindResourceExW(0, RT_RCDATA, MAKEINTRESOURCEW(201), MAKELANGID(0x07, 1)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
  EXPECT_EQ(LockResource(0), nullptr);
  EXPECT_EQ(SizeofResource(0, 12345), 0u);
  EXPECT_EQ(LoadResource(0, 12345), 0u);
}

TEST(FindResource, ChoosesTheLanguage) {
  HRSRC english = FindResourceExW(0, RT_RCDATA, MAKEINTRESOURCEW(201), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT));
  HRSRC russian = FindResourceExW(0, RT_RCDATA, MAKEINTRESOURCEW(201), MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT));
  ASSERT_NE(english, 0u);
  ASSERT_NE(russian, 0u);
  EXPECT_EQ(Bytes(0, english), "en");
  EXPECT_EQ(Bytes(0, russian), "ru");
  // With no language given, or the neutral 0, the Russian copy is chosen.
  EXPECT_EQ(Bytes(0, FindResourceW(0, MAKEINTRESOURCEW(201), RT_RCDATA)), "ru");
  EXPECT_EQ(Bytes(0, FindResourceExW(0, RT_RCDATA, MAKEINTRESOURCEW(201), 0)), "ru");
}

TEST(LoadString, ReadsBlocksOfSixteen) {
  struct Case {
    UINT id;
    std::u16string text;
  } cases[] = {
      {1, u"один"},         {2, u""},
      {15, u"пятнадцать"},  {16, u"шестнадцать"},
      {4095, u"последний в блоке"}, {65535, u"самый последний"},
      // From the second script, in blocks the first one has too.
      {3, u"три"},          {4094, u"предпоследний в блоке"},
      {0x10001, u"один"},  // ids are 16-bit
      {5000, u""},
  };
  // Id n sits in block n / 16 + 1 at slot n % 16: 15 is the last of block 1, 16 the first of block
  // 2, and 4095 the last of block 256. Of 0x10001 only the low 16 bits count, which gives id 1.
  for (const Case& c : cases) {
    WCHAR buffer[64];
    // Preset so that a missing string shows that the buffer was really made empty.
    buffer[0] = u'?';
    int n = LoadStringW(0, c.id, buffer, 64);
    EXPECT_EQ(n, static_cast<int>(c.text.size())) << c.id;
    EXPECT_EQ(std::u16string(buffer), c.text) << c.id;
  }
}

TEST(LoadString, CutsToTheBufferAndTerminates) {
  WCHAR buffer[5];
  // Five units hold four characters and the terminator; the result counts only the characters.
  EXPECT_EQ(LoadStringW(0, 15, buffer, 5), 4);
  EXPECT_EQ(std::u16string(buffer), u"пятн");
  WCHAR one[1] = {u'x'};
  // With room for the terminator alone, nothing is copied and the result is 0.
  EXPECT_EQ(LoadStringW(0, 15, one, 1), 0);
  EXPECT_EQ(one[0], 0);
}

TEST(LoadString, CapacityZeroGivesAReadOnlyPointer) {
  const WCHAR* pointer = nullptr;
  // With capacity 0 the buffer argument is taken as the address of a pointer, which receives the
  // place of the text inside the resource.
  int n = LoadStringW(0, 16, reinterpret_cast<LPWSTR>(&pointer), 0);
  ASSERT_EQ(n, 11);
  ASSERT_NE(pointer, nullptr);
  // Built with its length, because strings in a block are not zero-terminated.
  EXPECT_EQ(std::u16string(pointer, n), u"шестнадцать");
}

TEST(ResourceLibrary, LoadsAResourceOnlyLibrary) {
  // The Linux folder as a path on drive C:, which maps to "/".
  std::u16string path = u"C:" + WideFromUtf8(ORVEX_TEST_BIN_DIR "/orvexlang.dll");
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  HMODULE lang = LoadLibraryW(path.c_str());
  ASSERT_NE(lang, 0u) << GetLastError();
  WCHAR buffer[64];
  EXPECT_GT(LoadStringW(lang, 3520, buffer, 64), 0);
  EXPECT_EQ(std::u16string(buffer), u"Файл ORVEX.000 отсутствует.");
  // The program's own strings are not the library's.
  EXPECT_EQ(LoadStringW(lang, 1, buffer, 64), 0);
  EXPECT_EQ(FindResourceW(lang, MAKEINTRESOURCEW(1), u"LAYOUT"), 0u);
  // Strings are stored under their block number: 3520 / 16 + 1 = 221.
  HRSRC block = FindResourceW(lang, MAKEINTRESOURCEW(3520 / 16 + 1), RT_STRING);
  ASSERT_NE(block, 0u);
  EXPECT_NE(LockResource(LoadResource(lang, block)), nullptr);
  EXPECT_TRUE(FreeLibrary(lang));
  // Unloaded with its library: the handle no longer reaches its bytes.
  EXPECT_EQ(LockResource(block), nullptr);
  EXPECT_EQ(SizeofResource(lang, block), 0u);
}

}  // namespace
