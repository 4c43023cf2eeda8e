/*
 * Runs the profile (INI) calls, the Windows folder lookup and the short and long path calls
 * against a temporary root, comparing both returned text and the exact bytes left on disk. Files
 * are written directly through Linux paths and then read through the Windows calls, or the other
 * way round, so parsing and writing are checked apart. Bare file names resolve to the windows
 * folder of the root, while the later tests pass full paths converted with LinuxToWindowsPath.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

// Adds a fresh drive table to the rooted fixture. The reset follows the base set-up and precedes
// its tear-down, so a drive defined by one test, such as C in the path test, does not reach the
// next.
class IniFilesTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetDriveTable();
  }
  void TearDown() override {
    ResetDriveTable();
    RootedTest::TearDown();
  }
  std::string WindowsFile(const std::string& name) { return Path("windows/" + name); }
};

TEST_F(IniFilesTest, WindowsFolderIsInTheRoot) {
  WCHAR folder[MAX_PATH];
  UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(WindowsToLinuxPath(std::u16string(folder, n)), Path("windows"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("windows")));
  WCHAR small[2];
  // Success returns the length without the terminator, but a buffer that is too small gets the
  // size needed with it, hence n + 1.
  EXPECT_EQ(GetWindowsDirectoryW(small, 2), n + 1);
}

TEST_F(IniFilesTest, ReadsValuesSectionsAndKeys) {
  // Called for its effect, as the result is dropped: the first test finds the windows folder in
  // place after such a call, and win.ini is written into it next.
  GetWindowsDirectoryW(nullptr, 0);
  ASSERT_TRUE(WriteFileBytes(WindowsFile("win.ini"),
                             "[windows]\r\nrun = a.exe b.exe\r\nload=\"q.exe\"\r\n\r\n[Other]\r\nx=1\r\n"));
  WCHAR buffer[64];
  // Section and key match in any case, and the blanks around the equals sign are dropped: "a.exe
  // b.exe" is 5 + 1 + 5 = 11 characters. The quotes around the load value are stripped too.
  EXPECT_EQ(GetProfileStringW(u"Windows", u"RUN", u"", buffer, 64), 11u);
  EXPECT_EQ(std::u16string(buffer), u"a.exe b.exe");
  GetProfileStringW(u"windows", u"load", u"", buffer, 64);
  EXPECT_EQ(std::u16string(buffer), u"q.exe");
  GetProfileStringW(u"windows", u"none", u"dflt", buffer, 64);
  EXPECT_EQ(std::u16string(buffer), u"dflt");
  // Cut to fit.
  EXPECT_EQ(GetProfileStringW(u"windows", u"run", u"", buffer, 4), 3u);
  EXPECT_EQ(std::u16string(buffer), u"a.e");
  // Key list.
  DWORD n = GetProfileStringW(u"windows", nullptr, u"", buffer, 64);
  // Key names come back each with its own terminator, 3 + 1 + 4 + 1 = 9; the explicit lengths keep
  // the embedded nulls in the comparison.
  EXPECT_EQ(std::u16string(buffer, n), std::u16string(u"run\0load\0", 9));
}

TEST_F(IniFilesTest, WritesKeepOtherLinesAndDelete) {
  GetWindowsDirectoryW(nullptr, 0);
  ASSERT_TRUE(WriteFileBytes(WindowsFile("win.ini"), "; top\r\n[windows]\r\nrun=a.exe\r\nload=\r\n[x]\r\ny=2\r\n"));
  // An existing key is replaced in place, a new key goes to the end of its section, and a new
  // section to the end of the file. A null value deletes the key's line but leaves the [x] header
  // standing.
  ASSERT_TRUE(WriteProfileStringW(u"Windows", u"run", u"b.exe"));
  ASSERT_TRUE(WriteProfileStringW(u"windows", u"new", u"1"));
  ASSERT_TRUE(WriteProfileStringW(u"added", u"k", u"v"));
  ASSERT_TRUE(WriteProfileStringW(u"x", u"y", nullptr));
  EXPECT_EQ(ReadFileBytes(WindowsFile("win.ini")),
            "; top\r\n[windows]\r\nrun=b.exe\r\nload=\r\nnew=1\r\n[x]\r\n[added]\r\nk=v\r\n");
  // A null key removes the whole section, header included.
  ASSERT_TRUE(WritePrivateProfileStringW(u"x", nullptr, nullptr, u"win.ini"));
  EXPECT_EQ(ReadFileBytes(WindowsFile("win.ini")),
            "; top\r\n[windows]\r\nrun=b.exe\r\nload=\r\nnew=1\r\n[added]\r\nk=v\r\n");
}

TEST_F(IniFilesTest, SectionsWithRepeatedKeys) {
  GetWindowsDirectoryW(nullptr, 0);
  // The written \0 plus the literal's own terminator make the double null that ends the list.
  const char16_t lines[] = u"NUL=C:\\A.EXE\0NUL=C:\\B.EXE\0";
  ASSERT_TRUE(WritePrivateProfileSectionW(u"Rename", lines, u"WININIT.INI"));
  EXPECT_EQ(ReadFileBytes(WindowsFile("WININIT.INI")), "[Rename]\r\nNUL=C:\\A.EXE\r\nNUL=C:\\B.EXE\r\n");
  WCHAR buffer[64];
  DWORD n = GetPrivateProfileSectionW(u"rename", buffer, 64, u"wininit.ini");
  // Each entry is 12 characters and a terminator, so two make 26. Both survive although their keys
  // are equal, and the lower-case file name finds WININIT.INI.
  EXPECT_EQ(std::u16string(buffer, n), std::u16string(u"NUL=C:\\A.EXE\0NUL=C:\\B.EXE\0", 26));
  // A buffer too small for the section: size - 2 and two terminators.
  n = GetPrivateProfileSectionW(u"rename", buffer, 16, u"wininit.ini");
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(buffer[14], 0);
  EXPECT_EQ(buffer[15], 0);
}

TEST_F(IniFilesTest, EightBitTextInTheSystemCodePage) {
  GetWindowsDirectoryW(nullptr, 0);
  ASSERT_TRUE(WritePrivateProfileStringW(u"s", u"k", u"Привет", u"t.ini"));
  // One byte for each Cyrillic letter, where UTF-8 would take two.
  EXPECT_EQ(ReadFileBytes(WindowsFile("t.ini")), "[s]\r\nk=\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
}

TEST_F(IniFilesTest, ShortAndLongPathForms) {
  std::filesystem::create_directories(Path("c/Program Files"));
  ASSERT_TRUE(WriteFileBytes(Path("c/Program Files/Tool.Exe"), "x"));
  DefineDosDrive(u'C', Path("c"));
  WCHAR out[MAX_PATH];
  // The answer takes its spelling from the names on disk, not from the lower-case argument.
  DWORD n = GetLongPathNameW(u"c:\\program files\\tool.exe", out, MAX_PATH);
  EXPECT_EQ(std::u16string(out, n), u"C:\\Program Files\\Tool.Exe");
  n = GetShortPathNameW(u"C:\\Program Files\\.\\Tool.Exe", out, MAX_PATH);
  EXPECT_EQ(std::u16string(out, n), u"C:\\Program Files\\Tool.Exe");
  // The full path has 25 characters, so the size asked for is 26. The short form is the long one
  // here, with the "." step removed.
  EXPECT_EQ(GetShortPathNameW(u"C:\\Program Files\\Tool.Exe", out, 4), n + 1);
  // A missing last name and a missing folder on the way to it give different errors.
  EXPECT_EQ(GetLongPathNameW(u"C:\\Program Files\\missing.exe", out, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetShortPathNameW(u"C:\\nowhere\\missing.exe", out, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace

namespace {

TEST_F(IniFilesTest, IntegersComeBackWithTheirFullThirtyTwoBits) {
  ASSERT_TRUE(WriteFileBytes(Path("nums.ini"),
                             "[update_info]\r\ncrc=3735928559\r\nminus=-1\r\nhex=0x1F\r\nlead=  42abc\r\n"
                             "empty=\r\nword=abc\r\n"));
  // The default is 7, which an empty value gives as well as a missing key, while a value without
  // digits gives 0. Parsing skips leading blanks and stops at the first other character (42abc is
  // 42); -1 wraps to 0xFFFFFFFF, and 3735928559 must not be clipped to the signed range.
  std::u16string file = LinuxToWindowsPath(Path("nums.ini"));
  struct Case {
    const char16_t* key;
    UINT value;
  } cases[] = {{u"crc", 3735928559u}, {u"minus", 0xFFFFFFFFu}, {u"hex", 31}, {u"lead", 42},
               {u"empty", 7},         {u"word", 0},            {u"missing", 7}};
  for (const auto& c : cases)
    EXPECT_EQ(GetPrivateProfileIntW(u"UPDATE_INFO", c.key, 7, file.c_str()), c.value) << Utf8FromWide(c.key);
}

TEST_F(IniFilesTest, SectionNamesAreListedAndTheAllNullFlushAnswersFalse) {
  ASSERT_TRUE(WriteFileBytes(Path("v.ini"), "[SETUP]\r\na=1\r\n[base0]\r\n[HOSTS]\r\n"));
  std::u16string file = LinuxToWindowsPath(Path("v.ini"));
  WCHAR names[64];
  DWORD n = GetPrivateProfileSectionNamesW(names, 64, file.c_str());
  // Three names of five characters with their terminators make 18; base0 is listed although it has
  // no keys.
  EXPECT_EQ(std::u16string(names, n), std::u16string(u"SETUP\0base0\0HOSTS\0", 18));
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str()));
  // The file is replaced behind the profile calls, so the next read must show the new content and
  // not a remembered one.
  ASSERT_TRUE(WriteFileBytes(Path("v.ini"), "[other]\r\n"));
  n = GetPrivateProfileSectionNamesW(names, 64, file.c_str());
  EXPECT_EQ(std::u16string(names, n), std::u16string(u"other\0", 6));
}

}  // namespace
