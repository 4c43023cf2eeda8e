/*
 * Tests file moves and deletes put off until the next start, and requests to restart. Scheduling
 * writes two registry values under one key: a list of source and target pairs, and identity
 * records that describe the files each pair was meant for. CarryOutPendingFileOperations plays the
 * start-up: it compares each entry with its record, acts or refuses, and gives the reasons for
 * refusals as notes. Tests that change the list need administrator rights and skip without them.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

using orvex::testing::EnsureAdmin;
using orvex::testing::ScopedNonAdmin;

// Gives each test a drive C: mapped to a folder under the test root. The drive table, the emulated
// platform and the recorded restart requests outlive a single test, so they are reset here. The
// base class is set up first and torn down last, which keeps its root available to the steps in
// between.
class RestartTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetDriveTable();
    ResetEmulatedPlatformForTesting();
    // Tests compare the exact number of requests, so those of earlier tests must go.
    ClearRecordedRestartRequests();
    std::filesystem::create_directories(Path("c"));
    DefineDosDrive(u'C', Path("c"));
  }
  void TearDown() override {
    ResetDriveTable();
    ResetEmulatedPlatformForTesting();
    RootedTest::TearDown();
  }
  // The path as the Win32 calls take it. Slashes are not converted, so a subfolder must be written
  // with a backslash, as in "dir\\x.exe".
  std::u16string Win(const std::string& relative) { return u"C:\\" + WideFromUtf8(relative); }
  // The same file as the host sees it: Win("a.txt") is C:\a.txt and Disk("a.txt") is c/a.txt under
  // the root. Subfolders take a forward slash here.
  std::string Disk(const std::string& relative) { return Path("c/" + relative); }
};

TEST_F(RestartTest, DelayedMoveIsStoredAsWindowsKeepsIt) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("a.txt"), "A"));
  ASSERT_TRUE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(),
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  // A null target means delete. The file does not exist, and scheduling succeeds all the same.
  ASSERT_TRUE(MoveFileExW(Win("old.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Nothing moves now.
  EXPECT_EQ(ReadFileBytes(Disk("a.txt")), "A");

  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  char16_t data[256] = {};
  // Goes in as the capacity in bytes and comes back as the bytes used, hence size / 2 characters
  // below.
  size = sizeof(data);
  ASSERT_EQ(RegQueryValueExW(key, kPendingRenameValue, nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_MULTI_SZ);
  std::u16string expected = u"\\??\\C:\\a.txt";
  expected.push_back(0);
  expected += u"!\\??\\C:\\b.txt";
  expected.push_back(0);
  expected += u"\\??\\C:\\old.txt";
  expected.push_back(0);
  expected.push_back(0);  // empty target: delete
  expected.push_back(0);  // end of the list
  // The length is given so that the zeros between and after the strings are compared too.
  EXPECT_EQ(std::u16string(data, size / 2), expected);

  auto list = PendingFileOperations();
  ASSERT_EQ(list.size(), 2u);
  // Reading the list back removes the prefix and turns the "!" into the replace member.
  EXPECT_EQ(list[0].source, u"C:\\a.txt");
  EXPECT_EQ(list[0].target, u"C:\\b.txt");
  EXPECT_TRUE(list[0].replace);
  EXPECT_EQ(list[1].source, u"C:\\old.txt");
  EXPECT_TRUE(list[1].target.empty());
}

TEST_F(RestartTest, StartUpCarriesOutTheListInOrder) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("gone.exe"), "G"));
  ASSERT_TRUE(WriteFileBytes(Disk("new.exe"), "N"));
  ASSERT_TRUE(WriteFileBytes(Disk("old.exe"), "O"));
  ASSERT_TRUE(WriteFileBytes(Disk("keep.src"), "S"));
  ASSERT_TRUE(WriteFileBytes(Disk("keep.dst"), "D"));
  ASSERT_TRUE(MoveFileExW(Win("gone.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(Win("new.exe").c_str(), Win("old.exe").c_str(),
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  // Without the replace flag the existing target must survive.
  ASSERT_TRUE(MoveFileExW(Win("keep.src").c_str(), Win("keep.dst").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));

  // Two of three: the delete and the replacing move succeed, while keep.dst exists and its entry
  // has no replace flag. That entry is still taken off the list.
  EXPECT_EQ(CarryOutPendingFileOperations(), 2);
  EXPECT_FALSE(std::filesystem::exists(Disk("gone.exe")));
  EXPECT_FALSE(std::filesystem::exists(Disk("new.exe")));
  EXPECT_EQ(ReadFileBytes(Disk("old.exe")), "N");
  EXPECT_EQ(ReadFileBytes(Disk("keep.src")), "S");
  EXPECT_EQ(ReadFileBytes(Disk("keep.dst")), "D");
  // Each entry is tried once.
  EXPECT_TRUE(PendingFileOperations().empty());
  EXPECT_EQ(CarryOutPendingFileOperations(), 0);
}

TEST_F(RestartTest, AnEntryWhoseFileIsInUseWaitsForTheNextStartUp) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("busy.exe"), "B"));
  ASSERT_TRUE(WriteFileBytes(Disk("free.exe"), "F"));
  ASSERT_TRUE(MoveFileExW(Win("busy.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(Win("free.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // The handle shares reading but not deleting, so the file cannot be removed while it is open.
  HANDLE held = CreateFileW(Win("busy.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The busy entry comes first, and the one behind it is carried out all the same.
  EXPECT_EQ(CarryOutPendingFileOperations(), 1);
  EXPECT_FALSE(std::filesystem::exists(Disk("free.exe")));
  EXPECT_TRUE(std::filesystem::exists(Disk("busy.exe")));
  auto list = PendingFileOperations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, u"C:\\busy.exe");
  CloseHandle(held);
  // The kept entry works once the handle is closed, so its identity record must have been kept
  // with it; an entry without one would be refused.
  EXPECT_EQ(CarryOutPendingFileOperations(), 1);
  EXPECT_FALSE(std::filesystem::exists(Disk("busy.exe")));
  EXPECT_TRUE(PendingFileOperations().empty());
}

// --- What each entry acts on ---

std::string IdentityValue() {
  HKEY key = 0;
  // A missing key, a missing value and a value of another type all give an empty string, which the
  // tests read as no records.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0, size = 0;
  std::string data;
  // The first query passes no buffer and only learns type and size; the second fetches the bytes.
  if (RegQueryValueExW(key, kPendingIdentityValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_BINARY) {
    data.resize(size);
    RegQueryValueExW(key, kPendingIdentityValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  }
  RegCloseKey(key);
  return data;
}

// Writes raw bytes past the scheduling code, so the caller supplies all terminators of a list. A
// failed ASSERT leaves only this helper; the calling test goes on.
void SetValue(const WCHAR* name, DWORD type, const std::string& bytes) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Reads width bytes, lowest first: 05 01 gives 5 + 1 * 256 = 261. The cast to unsigned char keeps
// bytes of 0x80 and up from being sign-extended over the higher ones. The caller must make sure
// that at + width lies within the string.
std::uint64_t Fixed(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// The reverse of Fixed: 261 with width 2 becomes 05 01. Bits above the width are dropped.
void Put(std::string* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// Adds no terminator; callers append the zeros that the list needs.
std::string Utf16Bytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) Put(&out, c, 2);
  return out;
}

// As the records keep folders: without links.
std::string RealPath(const std::string& path) {
  // With an error code, canonical returns an empty path for a folder it cannot resolve instead of
  // throwing.
  std::error_code error;
  return std::filesystem::canonical(path, error).string();
}

// Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2000000005.
std::int64_t WriteNs(const struct stat& st) { return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec; }

// Walks the identity value byte by byte, because its layout is a stored format that others may
// write as well. A version word comes first, then one record per entry: length, flags, 56 bytes on
// the source, 56 on the target, six text lengths, and the texts themselves.
TEST_F(RestartTest, EachEntryKeepsWhatItActsOnBesideTheList) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("a.txt"), "AAAA"));
  ASSERT_TRUE(WriteFileBytes(Disk("b.txt"), "BB"));
  ASSERT_TRUE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(),
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExW(Win("missing.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Taken before the start-up runs, while both files still stand as they were scheduled.
  struct stat folder, a, b;
  ASSERT_EQ(stat(Disk("").c_str(), &folder), 0);
  ASSERT_EQ(stat(Disk("a.txt").c_str(), &a), 0);
  ASSERT_EQ(stat(Disk("b.txt").c_str(), &b), 0);
  const std::string folder_path = RealPath(Disk(""));

  const std::string v = IdentityValue();
  // Room for the version and two records without texts, checked before fixed offsets are read.
  ASSERT_GE(v.size(), 4 + 2 * sizeof(PendingIdentityRecord));
  EXPECT_EQ(Fixed(v, 0, 4), kPendingIdentityVersion);
  // The rename.
  std::size_t at = 4;
  const std::size_t first_bytes = Fixed(v, at, 4);
  EXPECT_EQ(Fixed(v, at + 4, 4), kPendingRename);
  // The source part starts after the length and flags words; the target part follows 56 bytes
  // later, at 8 + 56 = 64.
  const std::size_t source = at + 8, target = at + 64;
  // Each part holds device and inode of the folder, device and inode of the file, then size, write
  // time and mode.
  EXPECT_EQ(Fixed(v, source + 0, 8), folder.st_dev);
  EXPECT_EQ(Fixed(v, source + 8, 8), folder.st_ino);
  EXPECT_EQ(Fixed(v, source + 16, 8), a.st_dev);
  EXPECT_EQ(Fixed(v, source + 24, 8), a.st_ino);
  EXPECT_EQ(Fixed(v, source + 32, 8), 4u);
  EXPECT_EQ(static_cast<std::int64_t>(Fixed(v, source + 40, 8)), WriteNs(a));
  EXPECT_EQ(Fixed(v, source + 48, 4), a.st_mode);
  EXPECT_EQ(Fixed(v, target + 24, 8), b.st_ino);
  EXPECT_EQ(Fixed(v, target + 32, 8), 2u);
  const std::u16string source_key = u"\\??\\" + Win("a.txt"), target_key = u"!\\??\\" + Win("b.txt");
  // The lengths follow both parts, at 64 + 56 = 120. The two keys are counted in UTF-16 units,
  // folders and names in bytes.
  const std::size_t lengths = at + 120;
  EXPECT_EQ(Fixed(v, lengths + 0, 4), source_key.size());
  EXPECT_EQ(Fixed(v, lengths + 4, 4), target_key.size());
  EXPECT_EQ(Fixed(v, lengths + 8, 4), folder_path.size());
  EXPECT_EQ(Fixed(v, lengths + 12, 4), 5u);
  // Same order as the lengths: both keys exactly as they stand in the list, then folder and name
  // of the source, then of the target.
  const std::string texts = Utf16Bytes(source_key) + Utf16Bytes(target_key) + folder_path + "a.txt" + folder_path +
                            "b.txt";
  EXPECT_EQ(v.substr(at + sizeof(PendingIdentityRecord), texts.size()), texts);
  // The length covers the fixed part and the texts, so adding it to the offset leads to the next
  // record.
  EXPECT_EQ(first_bytes, sizeof(PendingIdentityRecord) + texts.size());
  // The delete of a file that was not there: no object, no target.
  at += first_bytes;
  EXPECT_EQ(Fixed(v, at + 4, 4), 0u);
  // A mode of 0 records that no file was there when the delete was scheduled.
  EXPECT_EQ(Fixed(v, at + 8 + 48, 4), 0u);
  // The second record ends exactly where the value does.
  EXPECT_EQ(at + Fixed(v, at, 4), v.size());

  std::vector<PendingFileNote> notes;
  // Only the rename counts as done; the delete of the missing file comes back as a note.
  EXPECT_EQ(CarryOutPendingFileOperations(&notes), 1);
  EXPECT_EQ(ReadFileBytes(Disk("b.txt")), "AAAA");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].operation.source, Win("missing.txt"));
  // The records go together with the list they belong to.
  EXPECT_TRUE(IdentityValue().empty());
}

TEST_F(RestartTest, AHandMadeRecordActsOnlyOnTheObjectItNames) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("x.exe"), "infected"));
  ASSERT_TRUE(WriteFileBytes(Disk("y.exe"), "infected"));
  struct stat folder, x, y;
  ASSERT_EQ(stat(Disk("").c_str(), &folder), 0);
  ASSERT_EQ(stat(Disk("x.exe").c_str(), &x), 0);
  ASSERT_EQ(stat(Disk("y.exe").c_str(), &y), 0);
  const std::string folder_path = RealPath(Disk(""));
  // Two deletes as a peer would write them; y's record names another inode.
  std::string list, records;
  Put(&records, kPendingIdentityVersion, 4);
  // The inode is the only thing wrong in y's record; size, write time and mode are true. A refusal
  // therefore shows that the inode itself is compared.
  for (const auto& [name, st, inode] : {std::tuple{"x.exe", x, x.st_ino}, std::tuple{"y.exe", y, y.st_ino + 1}}) {
    const std::u16string key = u"\\??\\" + Win(name);
    list += Utf16Bytes(key) + std::string(4, '\0');  // the source, then an empty target
    const std::string texts = Utf16Bytes(key) + folder_path + name;
    // The length word counts itself along with the rest of the fixed part and the texts.
    Put(&records, sizeof(PendingIdentityRecord) + texts.size(), 4);
    Put(&records, 0, 4);  // a delete
    // The order must be that of the source part: folder device and inode, file device and inode,
    // size, write time.
    for (std::uint64_t field : {static_cast<std::uint64_t>(folder.st_dev), static_cast<std::uint64_t>(folder.st_ino),
                                static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(inode),
                                static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(WriteNs(st))})
      Put(&records, field, 8);
    Put(&records, st.st_mode, 4);
    // Fills the source part up to 6 * 8 + 4 + 4 = 56 bytes.
    Put(&records, 0, 4);
    records += std::string(56, '\0');  // no target
    // The zeros stand for the target's key, folder and name, which a delete does not have.
    for (std::size_t n : {key.size(), std::size_t{0}, folder_path.size(), std::strlen(name), std::size_t{0},
                          std::size_t{0}})
      Put(&records, n, 4);
    records += texts;
  }
  // One more empty string closes the list.
  list += std::string(2, '\0');
  SetValue(kPendingRenameValue, REG_MULTI_SZ, list);
  SetValue(kPendingIdentityValue, REG_BINARY, records);
  ASSERT_EQ(PendingFileOperations().size(), 2u);

  std::vector<PendingFileNote> notes;
  EXPECT_EQ(CarryOutPendingFileOperations(&notes), 1);
  EXPECT_FALSE(std::filesystem::exists(Disk("x.exe")));
  // y.exe keeps its content although the list names its path: the record decides, not the path.
  EXPECT_EQ(ReadFileBytes(Disk("y.exe")), "infected");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].operation.source, Win("y.exe"));
  EXPECT_EQ(notes[0].reason, u"another object or new content stands there");
}

TEST_F(RestartTest, AnEntryWithoutARecordIsNotCarriedOut) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("old.exe"), "O"));
  // The list alone, as an earlier version or a peer left it.
  SetValue(kPendingRenameValue, REG_MULTI_SZ, Utf16Bytes(u"\\??\\" + Win("old.exe")) + std::string(6, '\0'));
  std::vector<PendingFileNote> notes;
  // An entry with no record is refused, noted and taken off the list, unlike one whose file is in
  // use, which waits.
  EXPECT_EQ(CarryOutPendingFileOperations(&notes), 0);
  EXPECT_EQ(ReadFileBytes(Disk("old.exe")), "O");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].reason, u"no record of what it acts on");
  EXPECT_TRUE(PendingFileOperations().empty());
}

TEST_F(RestartTest, RecordsWithoutAnEntryGoWhenWorkIsScheduled) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("a.exe"), "A"));
  ASSERT_TRUE(WriteFileBytes(Disk("b.exe"), "B"));
  ASSERT_TRUE(MoveFileExW(Win("a.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // A start-up that stopped after taking the list left a's record behind.
  SetValue(kPendingRenameValue, REG_MULTI_SZ, std::string());
  // Scheduling b also drops records that match no entry in the list. Otherwise a's stale record
  // would stay in the value.
  ASSERT_TRUE(MoveFileExW(Win("b.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  const std::string v = IdentityValue();
  // Makes sure that the version and the first length word are there to be read.
  ASSERT_GT(v.size(), 8u);
  EXPECT_EQ(4 + Fixed(v, 4, 4), v.size());  // one record: b's
  // Only b is deleted; a has lost both its entry and its record.
  EXPECT_EQ(CarryOutPendingFileOperations(), 1);
  EXPECT_TRUE(std::filesystem::exists(Disk("a.exe")));
  EXPECT_FALSE(std::filesystem::exists(Disk("b.exe")));
}

TEST_F(RestartTest, AFileToDeleteMayBeEmptiedButNotRewritten) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  struct Case {
    const char* name;
    const char* after;  // what is written after the scheduling
    bool deleted;
  };
  // For a delete, a file cut to nothing still counts as the scheduled one, while one with other
  // content is left alone.
  const Case cases[] = {{"emptied.exe", "", true}, {"rewritten.exe", "clean content", false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileBytes(Disk(c.name), "infected"));
    ASSERT_TRUE(MoveFileExW(Win(c.name).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(WriteFileBytes(Disk(c.name), c.after));
  }
  EXPECT_EQ(CarryOutPendingFileOperations(), 1);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(Disk(c.name)), !c.deleted) << c.name;
  EXPECT_EQ(ReadFileBytes(Disk("rewritten.exe")), "clean content");
}

TEST_F(RestartTest, ACopyMadeForARenameThatCannotBeDoneGoes) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  std::filesystem::create_directories(Disk("dir"));
  ASSERT_TRUE(WriteFileBytes(Disk("dir/x.exe"), "infected"));
  ASSERT_TRUE(WriteFileBytes(Disk("dir/x.exe.000"), "cleaned"));
  ASSERT_TRUE(WriteFileBytes(Disk("dir/y.exe"), "infected"));
  ASSERT_TRUE(WriteFileBytes(Disk("dir/y.exe.000"), "cleaned"));
  const DWORD flags = MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING;
  // The last argument marks the source as a copy made just for this rename, so it may be removed
  // if the rename cannot be done.
  ASSERT_EQ(ScheduleFileOperationAtRestart(Win("dir\\x.exe.000").c_str(), Win("dir\\x.exe").c_str(), flags, true),
            ERROR_SUCCESS);
  // Not a copy of ours: it stays whatever happens.
  ASSERT_TRUE(MoveFileExW(Win("dir\\y.exe.000").c_str(), Win("dir\\y.exe").c_str(), flags));
  // Both targets change after scheduling, from 8 bytes to 9, so neither rename may overwrite them.
  ASSERT_TRUE(WriteFileBytes(Disk("dir/x.exe"), "version 2"));
  ASSERT_TRUE(WriteFileBytes(Disk("dir/y.exe"), "version 2"));
  std::vector<PendingFileNote> notes;
  EXPECT_EQ(CarryOutPendingFileOperations(&notes), 0);
  EXPECT_EQ(ReadFileBytes(Disk("dir/x.exe")), "version 2");
  EXPECT_EQ(ReadFileBytes(Disk("dir/y.exe")), "version 2");
  // The marked copy is gone, while y.exe.000, scheduled through MoveFileExW without the mark,
  // stays.
  EXPECT_FALSE(std::filesystem::exists(Disk("dir/x.exe.000")));
  EXPECT_EQ(ReadFileBytes(Disk("dir/y.exe.000")), "cleaned");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].reason, u"the target changed since it was scheduled");
}

TEST_F(RestartTest, DelayedMoveFailures) {
  ASSERT_TRUE(WriteFileBytes(Disk("a.txt"), "A"));
  // A delayed move cannot be combined with permission to copy; the call is refused before anything
  // is stored.
  EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(),
                           MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EmulatedPlatform nine;
  nine.platform_id = VER_PLATFORM_WIN32_WINDOWS;
  nine.major = 4;
  nine.minor = 10;
  SetEmulatedPlatformForTesting(nine);
  // The emulated 9x platform has no delayed moves, and the call says so with its own error.
  EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  // Back to the default platform, so that the next refusal comes from the missing rights and not
  // from the platform.
  ResetEmulatedPlatformForTesting();
  {
    // Another user may not change the list.
    ScopedNonAdmin user;
    // Skipping returns from the test, so the last check below does not run in that case.
    if (!user.ok()) GTEST_SKIP() << "administrator rights cannot be dropped in this process";
    EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // None of the refused calls left an entry behind.
  EXPECT_TRUE(PendingFileOperations().empty());
}

TEST_F(RestartTest, ExitWindowsExNeedsTheShutdownPrivilegeAndOnlyRecords) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &luid));
  HANDLE token = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES off{};
  off.PrivilegeCount = 1;
  off.Privileges[0].Luid = luid;
  off.Privileges[0].Attributes = 0;
  // Switched off explicitly, so the refusal below does not depend on how the process started.
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &off, 0, nullptr, nullptr));
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  // A refused call is not recorded.
  EXPECT_TRUE(RecordedRestartRequests().empty());

  // Keeps the count and the privilege id, so only the attribute differs.
  TOKEN_PRIVILEGES on = off;
  on.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &on, 0, nullptr, nullptr));
  // The handle is no longer needed: the privilege was changed in the process's token, not in the
  // handle.
  CloseHandle(token);
  // Success only adds a request to the record; flags and reason must arrive there unchanged.
  EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 7));
  auto requests = RecordedRestartRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, EWX_REBOOT | EWX_FORCE);
  EXPECT_EQ(requests[0].reason, 7u);
}

TEST_F(RestartTest, NinetyFiveRestartsWithoutPrivileges) {
  EmulatedPlatform nine;
  nine.platform_id = VER_PLATFORM_WIN32_WINDOWS;
  nine.major = 4;
  nine.minor = 10;
  // The 9x platform knows no privileges, so the call below succeeds without any token work.
  // TearDown restores the platform.
  SetEmulatedPlatformForTesting(nine);
  EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT, 0));
  ASSERT_EQ(RecordedRestartRequests().size(), 1u);
  EXPECT_EQ(RecordedRestartRequests()[0].flags, EWX_REBOOT);
}

}  // namespace
