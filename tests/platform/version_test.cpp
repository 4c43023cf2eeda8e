/*
 * Exercises the win version-resource calls against prebuilt ELF fixtures and small files written
 * by the tests. A path goes through LinuxToWindowsPath, ReadBlock asks for the size and then fills
 * a buffer of that size, and VerQueryValueW looks values up in the buffer. The last two tests
 * cover files that give no block and blocks whose bytes were altered after reading.
 */
#include "platform/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;

class VersionInfoTest : public RootedTest {
 protected:
  static std::u16string Fixture() {
    return LinuxToWindowsPath(std::string(ORVEX_TEST_FIXTURE_DIR) + "/version_probe.so");
  }
  static std::vector<BYTE> ReadBlock(const std::u16string& file) {
    // Starts non-zero so that the check below proves the size call wrote 0. On a size of 0 the
    // second call is skipped and the result is empty, which callers test for.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> block(size);
    if (size) EXPECT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
    return block;
  }
  static std::u16string Text(const std::vector<BYTE>& block, const char16_t* path) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path, &value, &length)) return u"<none>";
    // The length counts UTF-16 units with the terminator, so "Service Pack 2" reports 15 and 14
    // are copied.
    const auto* text = static_cast<const char16_t*>(value);
    EXPECT_EQ(text[length - 1], u'\0');
    return std::u16string(text, length - 1);
  }
};

TEST_F(VersionInfoTest, ReadsFixedVersionFromTheFileWithoutLoadingIt) {
  const std::vector<BYTE> block = ReadBlock(Fixture());
  ASSERT_FALSE(block.empty());
  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, value, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
  // Each DWORD packs two 16-bit parts, high part first: together these read 6.5.7638.2.
  EXPECT_EQ(fixed.dwFileVersionMS, (6u << 16) | 5u);
  EXPECT_EQ(fixed.dwFileVersionLS, (7638u << 16) | 2u);
}

TEST_F(VersionInfoTest, ReadsTranslationsAndTextsOfEachLanguage) {
  const std::vector<BYTE> block = ReadBlock(Fixture());
  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
  // Two pairs of language and code page, four WORDs in all. In hex they name the string tables
  // below: 0x419 with 1251 (0x4E3) gives 041904e3, and 0x409 with 1200 (0x4B0) gives 040904b0.
  ASSERT_EQ(length, 8u);
  WORD words[4];
  std::memcpy(words, value, sizeof words);
  EXPECT_EQ(words[0], 0x419);
  EXPECT_EQ(words[1], 1251);
  EXPECT_EQ(words[2], 0x409);
  EXPECT_EQ(words[3], 1200);

  // Keys match whatever their case. A string missing from one table is not borrowed from another:
  // Comments exists under 040904b0 but not under 041904e3.
  struct Case {
    const char16_t* path;
    std::u16string text;
  } cases[] = {
      {u"\\StringFileInfo\\040904b0\\Comments", u"Service Pack 2"},
      {u"\\stringfileinfo\\040904B0\\COMMENTS", u"Service Pack 2"},
      {u"\\StringFileInfo\\041904e3\\FileDescription", u"Проба версии"},
      {u"\\StringFileInfo\\041904e3\\Comments", u"<none>"},
      {u"\\StringFileInfo\\04090000\\Comments", u"<none>"},
      {u"\\NoSuchBlock", u"<none>"},
  };
  // The failure message copies ten characters of the path, so a new row needs a path at least that
  // long.
  for (const Case& c : cases) EXPECT_EQ(Text(block, c.path), c.text) << std::string(c.path, c.path + 10);
}

TEST_F(VersionInfoTest, FilesWithoutVersionsAnswerWithTheirError) {
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("plain.txt"), "not an ELF file at all"));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("short.so"), "\x7f" "ELF"));
  struct Case {
    std::u16string file;
    DWORD error;
  } cases[] = {
      {LinuxToWindowsPath(Path("missing.so")), ERROR_FILE_NOT_FOUND},
      {LinuxToWindowsPath(Path("plain.txt")), ERROR_BAD_FORMAT},
      {LinuxToWindowsPath(Path("short.so")), ERROR_BAD_FORMAT},
      // An ELF file with resources but no version among them.
      {LinuxToWindowsPath(std::string(ORVEX_TEST_FIXTURE_DIR) + "/version_none.so"), ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Two neighbouring rows expect the same error, so a value left from the row before could pass
    // unnoticed.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(c.file.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    BYTE block[64];
    EXPECT_FALSE(GetFileVersionInfoW(c.file.c_str(), 0, sizeof block, block));
  }
}

TEST_F(VersionInfoTest, DamagedBlocksGiveNoValue) {
  std::vector<BYTE> block = ReadBlock(Fixture());
  ASSERT_GT(block.size(), 200u);
  // The root claims fewer bytes than its key needs.
  std::vector<BYTE> cut = block;
  // The first WORD is the block's length, low byte first. Eight bytes leave two after the six-byte
  // header, room for a single key character.
  cut[0] = 8;
  cut[1] = 0;
  LPVOID value = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(cut.data(), u"\\", &value, &length));
  EXPECT_FALSE(VerQueryValueW(cut.data(), u"\\StringFileInfo\\040904b0\\Comments", &value, &length));
  // A root that reaches past its children stops the walk at the real end.
  std::vector<BYTE> zeroed(block.size(), 0);
  // Keeps just the three header WORDs, so the length still claims the full size while the key and
  // children are zeros.
  std::memcpy(zeroed.data(), block.data(), 6);
  EXPECT_FALSE(VerQueryValueW(zeroed.data(), u"\\StringFileInfo", &value, &length));
}

}  // namespace
