/*
 * Runs the restart-time half of file removal against an emulated Windows: deleting or replacing
 * files that can't be changed now, removing autostart references, and the reboot request itself.
 * The fixture maps C: to a temporary root, so a call made with a Windows path can be checked by
 * reading plain files, registry values or the list of pending operations. On the NT side,
 * ScheduleAtReboot fills a pending list that CarryOutPendingFileOperations plays back. After
 * SwitchToNinetyFive the same call goes through WININIT.INI and a boot cleaner started from
 * CONFIG.SYS. Drive table, emulated platform, pending flag and boot cleaner state outlive a single
 * test, so SetUp has to reset them before a test touches anything.
 */
#include "scanner/engine/restart_work.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/system_helpers.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/system.h"
#include "platform/text.h"
#include "scanner/engine/session.h"
#include "tests/platform/admin_rights.h"
#include "tests/scanner/ninety_five.h"
#include "tests/support/test_root.h"

namespace {

using namespace orvex;
using orvex::testing::EnsureAdmin;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::ScopedNonAdmin;
using orvex::testing::WriteFileBytes;
using win::HKEY;
using win::WCHAR;

using orvex::testing::SwitchToNinetyFive;

// Opens the key or creates it, and hands the open handle to the caller, who must close it. The
// check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
HKEY CreateKey(HKEY root, const std::u16string& path) {
  HKEY key = 0;
  EXPECT_EQ(RegOpenOrCreate(root, path.c_str(), &key, win::KEY_ALL_ACCESS), 0) << win::Utf8FromWide(path);
  return key;
}

// Creates the key on the way if needed and replaces a value already there. A null name writes the
// key's default value, which is how the exe open command is set below.
void SetString(HKEY root, const std::u16string& path, const WCHAR* name, const std::u16string& value,
               win::DWORD type = win::REG_SZ) {
  HKEY key = CreateKey(root, path);
  // The size is counted in bytes and includes the terminating null: u"1" is one character plus the
  // null, so 2 * sizeof(WCHAR).
  win::RegSetValueExW(key, name, 0, type, reinterpret_cast<const win::BYTE*>(value.c_str()),
                      static_cast<win::DWORD>((value.size() + 1) * sizeof(WCHAR)));
  win::RegCloseKey(key);
}

// A key that can't be opened counts as a value that isn't there, so tests can ask without knowing
// whether the key itself survived.
bool HasValue(HKEY root, const std::u16string& path, const WCHAR* name) {
  HKEY key = 0;
  if (win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, &key) != 0) return false;
  // With no type, data or size pointer the query copies nothing and answers just whether the value
  // exists.
  bool found = win::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == 0;
  win::RegCloseKey(key);
  return found;
}

// Gives "<no key>" when the key can't be opened and an empty string when the value can't be read,
// so a failed comparison shows which of the two happened.
std::u16string GetString(HKEY root, const std::u16string& path, const WCHAR* name) {
  HKEY key = 0;
  if (win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, &key) != 0) return u"<no key>";
  WCHAR text[512] = {};
  if (!ReadRegistryString(key, name, text, 512)) text[0] = 0;
  win::RegCloseKey(key);
  return text;
}

// The handle is opened just for the answer and closed again at once, so the check leaves nothing
// open that could get in the way of a later delete of the key.
bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY key = 0;
  if (win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, &key) != 0) return false;
  win::RegCloseKey(key);
  return true;
}

// C: is the test's root, so the Windows folder and the 9x files stay in it.
class RestartWorkTest : public RootedTest {
 protected:
  // The base class goes first because root() and Path() come from it. The drive table is emptied
  // before C: is defined, otherwise a drive left by an earlier test could remain. The session is
  // made last, when drives, platform and program folder are in place.
  void SetUp() override {
    RootedTest::SetUp();
    win::ResetDriveTable();
    win::DefineDosDrive(u'C', root());
    win::ResetEmulatedPlatformForTesting();
    win::ClearRecordedRestartRequests();
    ResetSystemHelpersForTesting();
    ClearRestartPending();
    ResetBootCleanerForTesting();
    std::filesystem::create_directories(Path("program"));
    SetProgramFolderForTesting(u"C:\\program\\");
    session_ = std::make_unique<ScanSession>();
  }
  // Puts the process-wide state back before the base class is torn down, since C: still points
  // into its root until then. The session stays alive a little longer: it goes with the fixture
  // object, after TearDown.
  void TearDown() override {
    SetProgramFolderForTesting(nullptr);
    win::ResetDriveTable();
    win::ResetEmulatedPlatformForTesting();
    ResetSystemHelpersForTesting();
    RootedTest::TearDown();
  }
  // Takes a path relative to the root, with forward slashes, and makes the parent folders first.
  // An existing file gets the new bytes, which the boot cleaner test uses to swap CONFIG.SYS. A
  // failed ASSERT here leaves this helper and not the calling test.
  void MakeFile(const std::string& relative, const std::string& bytes = "x") {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    ASSERT_TRUE(WriteFileBytes(Path(relative), bytes));
  }
  bool Exists(const std::string& relative) { return std::filesystem::exists(Path(relative)); }
  std::unique_ptr<ScanSession> session_;
};

TEST_F(RestartWorkTest, ProgramPathsAndLongForms) {
  MakeFile("Program Files/Bad Tool/bad.exe");
  MakeFile("plain.exe");
  struct Case {
    std::u16string text;
    std::u16string program;
  };
  const Case cases[] = {
      {u"\"C:\\Program Files\\Bad Tool\\bad.exe\" -run", u"C:\\Program Files\\Bad Tool\\bad.exe"},
      {u"\"C:\\unterminated", u"C:\\unterminated"},
      {u"C:\\Program Files\\Bad Tool\\bad.exe /silent", u"C:\\Program Files\\Bad Tool\\bad.exe"},
      {u"C:\\plain.exe -a -b", u"C:\\plain.exe"},
      {u"C:\\missing.exe -a", u"C:\\missing.exe -a"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    WCHAR out[260];
    ExtractProgramPath(c.text.c_str(), out, 260);
    EXPECT_EQ(std::u16string(out), c.program) << win::Utf8FromWide(c.text);
  }
  WCHAR out[260];
  // A hit takes the spelling stored on disk, so the lower and upper case mix of the input is
  // corrected. Without a hit the result is 0 and the input is copied as it stands, so the buffer
  // holds a usable path either way.
  EXPECT_EQ(ResolveLongPath(u"c:\\PROGRAM FILES\\bad tool\\BAD.EXE", out, 260), 1);
  EXPECT_EQ(std::u16string(out), u"C:\\Program Files\\Bad Tool\\bad.exe");
  EXPECT_EQ(ResolveLongPath(u"C:\\nothing\\here.exe", out, 260), 0);
  EXPECT_EQ(std::u16string(out), u"C:\\nothing\\here.exe");
  // 400 characters into a buffer of 260 must be cut to 259 plus the terminating null.
  std::u16string long_text(400, u'a');
  ResolveLongPath(long_text.c_str(), out, 260);
  EXPECT_EQ(std::u16string(out).size(), 259u);
}

// No x.exe is created anywhere, so the answer has to come from the drive alone. A removable drive,
// a network share and a letter that was never defined are all refused, and the case of the letter
// makes no difference.
TEST_F(RestartWorkTest, OnlyLocalFixedDrivesTakeRestartWork) {
  std::filesystem::create_directories(Path("floppy"));
  std::filesystem::create_directories(Path("net"));
  win::DefineDosDrive(u'A', Path("floppy"), win::DRIVE_REMOVABLE);
  win::DefineUncShare(u"\\\\srv\\share", Path("net"));
  EXPECT_EQ(IsLocalFixedDrive(u"C:\\x.exe"), 1);
  EXPECT_EQ(IsLocalFixedDrive(u"c:\\x.exe"), 1);
  EXPECT_EQ(IsLocalFixedDrive(u"A:\\x.exe"), 0);
  EXPECT_EQ(IsLocalFixedDrive(u"\\\\srv\\share\\x.exe"), 0);
  EXPECT_EQ(IsLocalFixedDrive(u"Q:\\x.exe"), 0);
}

TEST_F(RestartWorkTest, AutostartReferencesToTheFileGoAndOthersStay) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  MakeFile("Program Files/Bad Tool/bad.exe");
  MakeFile("good.exe");
  const std::u16string bad = u"C:\\Program Files\\Bad Tool\\bad.exe";
  const std::u16string run = kRunKeys[0];
  struct Place {
    HKEY root;
    std::u16string key;
    const WCHAR* name;
    std::u16string value;
    win::DWORD type;
    bool removed;
  };
  // A row marked true must be gone afterwards and a row marked false must still be there. The
  // three removable values in the first key are split by one that stays, so a loop that skips an
  // entry after deleting one would show. The REG_EXPAND_SZ row holds the same path as its
  // neighbour and differs in type alone.
  const std::vector<Place> places = {
      {win::HKEY_LOCAL_MACHINE, kRunKeys[0], u"first", u"\"" + bad + u"\" -q", win::REG_SZ, true},
      // Right after a removed value: examined too.
      {win::HKEY_LOCAL_MACHINE, kRunKeys[0], u"second", u"c:\\program files\\bad tool\\BAD.EXE /x", win::REG_SZ,
       true},
      {win::HKEY_LOCAL_MACHINE, kRunKeys[0], u"good", u"C:\\good.exe", win::REG_SZ, false},
      {win::HKEY_LOCAL_MACHINE, kRunKeys[0], u"third", bad, win::REG_SZ, true},
      {win::HKEY_LOCAL_MACHINE, kRunKeys[0], u"expand", bad, win::REG_EXPAND_SZ, false},
      {win::HKEY_LOCAL_MACHINE, kRunKeys[1], u"once", bad, win::REG_SZ, true},
      {win::HKEY_LOCAL_MACHINE, kRunKeys[1], u"other", u"C:\\good.exe bad.exe", win::REG_SZ, false},
      {win::HKEY_LOCAL_MACHINE, kRunKeys[2], u"svc", u"\"" + bad + u"\"", win::REG_SZ, true},
      {win::HKEY_LOCAL_MACHINE, kRunKeys[3], u"svconce", bad, win::REG_SZ, true},
      // Places that are not cleaned.
      {win::HKEY_CURRENT_USER, kRunKeys[0], u"user", bad, win::REG_SZ, false},
      {win::HKEY_LOCAL_MACHINE, u"Software\\Elsewhere", u"value", bad, win::REG_SZ, false},
  };
  for (const auto& p : places) SetString(p.root, p.key, p.name, p.value, p.type);

  // The handler is written without ".exe" and must still be recognised as the target. It is put
  // back to the standard command rather than deleted, since Windows needs a handler here to start
  // programs.
  SetString(win::HKEY_CLASSES_ROOT, kExeOpenCommandKey, nullptr, u"\"C:\\Program Files\\Bad Tool\\bad\" \"%1\" %*");
  // For a service the whole key has to go, not just its ImagePath value. GoodSvc shows that
  // neighbouring services are left alone.
  SetString(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\BadSvc", u"ImagePath", bad);
  SetString(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\GoodSvc", u"ImagePath",
            u"C:\\good.exe");
  // Both lists name BAD.exe in the root of C:, a different file from the one in Bad Tool with the
  // same name. The first call must therefore leave them as they are. One list is parted by a comma
  // and the other by blanks, to cover both separators.
  ASSERT_TRUE(win::WriteProfileStringW(u"Windows", u"run", u"C:\\good.exe,C:\\BAD.exe"));
  ASSERT_TRUE(win::WriteProfileStringW(u"Windows", u"load", u"C:\\a.exe C:\\BAD.exe   C:\\c.exe"));
  MakeFile("BAD.exe");

  EXPECT_EQ(RemoveAutostartRefs(session_.get(), bad.c_str()), 1);
  for (const auto& p : places)
    EXPECT_EQ(HasValue(p.root, p.key, p.name), !p.removed) << win::Utf8FromWide(p.name);
  EXPECT_EQ(GetString(win::HKEY_CLASSES_ROOT, kExeOpenCommandKey, nullptr), kExeOpenCommand);
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\BadSvc"));
  EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\GoodSvc"));
  // Not the target: win.ini stays.
  WCHAR text[256];
  win::GetProfileStringW(u"Windows", u"load", u"", text, 256);
  EXPECT_EQ(std::u16string(text), u"C:\\a.exe C:\\BAD.exe   C:\\c.exe");
  // The item goes with the blanks after it; a comma stays.
  RemoveAutostartRefs(session_.get(), u"c:\\bad.EXE");
  // The call just above names the file in another case and still matches. In "C:\a.exe C:\BAD.exe
  // C:\c.exe" the blank before the item stays and the three after it go, which leaves exactly one
  // blank between the two remaining programs.
  win::GetProfileStringW(u"Windows", u"load", u"", text, 256);
  EXPECT_EQ(std::u16string(text), u"C:\\a.exe C:\\c.exe");
  win::GetProfileStringW(u"Windows", u"run", u"", text, 256);
  EXPECT_EQ(std::u16string(text), u"C:\\good.exe,");
}

TEST_F(RestartWorkTest, ExeHandlerIsRevertedOnlyForTheFile) {
  struct Case {
    std::u16string command;
    std::u16string target;
    bool reverted;
  };
  const Case cases[] = {
      {u"\"C:\\x\\bad.exe\" \"%1\" %*", u"C:\\y\\BAD.EXE", true},
      {u"C:\\x\\bad \"%1\" %*", u"C:\\y\\bad.exe", true},
      {u"C:\\x\\bad.com \"%1\" %*", u"C:\\y\\bad.exe", false},
      {u"\"C:\\x\\good.exe\" \"%1\" %*", u"C:\\y\\bad.exe", false},
  };
  for (const auto& c : cases) {
    // The default value is overwritten for each case, so a handler reverted by the case before has
    // no effect on the next.
    SetString(win::HKEY_CLASSES_ROOT, kExeOpenCommandKey, nullptr, c.command);
    EXPECT_EQ(RevertExeOpenCommand(c.target.c_str()), c.reverted ? 1 : 0) << win::Utf8FromWide(c.command);
    EXPECT_EQ(GetString(win::HKEY_CLASSES_ROOT, kExeOpenCommandKey, nullptr),
              c.reverted ? std::u16string(kExeOpenCommand) : c.command);
  }
}

// Schedules one delete and three replacements, checks that the originals are untouched, then plays
// the restart. The list is carried out in the order it was filled, and the last part of the test
// depends on that.
TEST_F(RestartWorkTest, ScheduledDeleteAndRenamesHappenAtStartUp) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  MakeFile("work/locked.exe", "infected");
  MakeFile("work/clean.tmp", "clean");
  MakeFile("work/target.exe", "infected target");
  MakeFile("dir1/cleaned.tmp", "cleaned copy");
  MakeFile("dir2/orig.exe", "infected orig");

  // A null target asks for a delete; with a target the first file is to take the second one's
  // place.
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\work\\locked.exe", nullptr, 0), kRestartScheduled);
  EXPECT_EQ(IsRestartPending(), 1);
  // Same folder: the source itself is moved at the restart and stays until then.
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\work\\clean.tmp", u"C:\\work\\target.exe", 0), kRestartScheduled);
  EXPECT_EQ(ReadFileBytes(Path("work/clean.tmp")), "clean");
  // Another folder: a copy beside the target is moved, the source goes now.
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir1\\cleaned.tmp", u"C:\\dir2\\orig.exe", 0), kRestartScheduled);
  // The copy is named after the target with a three-digit number added, starting at 000. The
  // second replacement of the same target finds 000 taken and gets 001, so an earlier copy still
  // waiting in the list isn't overwritten.
  EXPECT_EQ(ReadFileBytes(Path("dir2/orig.exe.000")), "cleaned copy");
  EXPECT_FALSE(Exists("dir1/cleaned.tmp"));
  MakeFile("dir1/second.tmp", "second copy");
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir1\\second.tmp", u"C:\\dir2\\orig.exe", 0), kRestartScheduled);
  EXPECT_EQ(ReadFileBytes(Path("dir2/orig.exe.001")), "second copy");
  // Nothing has happened to the files yet.
  EXPECT_EQ(ReadFileBytes(Path("work/locked.exe")), "infected");
  EXPECT_EQ(ReadFileBytes(Path("dir2/orig.exe")), "infected orig");

  // Four entries in call order: the delete, the move inside work, then the copies 000 and 001. An
  // empty target marks a delete, and the replace flag lets a move overwrite the file that is
  // already there.
  auto pending = win::PendingFileOperations();
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0].source, u"C:\\work\\locked.exe");
  EXPECT_TRUE(pending[0].target.empty());
  EXPECT_TRUE(pending[1].replace);

  EXPECT_EQ(win::CarryOutPendingFileOperations(), 4);
  EXPECT_FALSE(Exists("work/locked.exe"));
  EXPECT_FALSE(Exists("work/clean.tmp"));
  EXPECT_EQ(ReadFileBytes(Path("work/target.exe")), "clean");
  // Both copies are moved onto orig.exe, 000 first and 001 after it, so the later request wins and
  // neither numbered copy is left behind.
  EXPECT_EQ(ReadFileBytes(Path("dir2/orig.exe")), "second copy");
  EXPECT_FALSE(Exists("dir2/orig.exe.000"));
  EXPECT_FALSE(Exists("dir2/orig.exe.001"));
}

// The list must hold the drive letter form, not the device form that was passed in: the part up to
// the volume becomes C: and "\work\k.exe" is kept.
TEST_F(RestartWorkTest, NativePathsAreScheduledByTheirDriveLetter) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  MakeFile("work/k.exe", "k");
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"?K?\\Device\\HarddiskVolume3\\work\\k.exe", nullptr, 0),
            kRestartScheduled);
  auto pending = win::PendingFileOperations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source, u"C:\\work\\k.exe");
}

// A source in another folder is normally deleted as soon as its copy is made. When that delete
// fails, the call still succeeds: the source is cut to zero bytes and its delete is added to the
// pending list.
TEST_F(RestartWorkTest, AFileInUseIsEmptiedAndDeletedAtTheRestart) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  MakeFile("dir1/busy.tmp", "content");
  MakeFile("dir2/orig.exe", "infected");
  // Held open without delete sharing: it cannot go now.
  win::HANDLE busy = win::CreateFileW(u"C:\\dir1\\busy.tmp", win::GENERIC_READ,
                                      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING, 0, 0);
  ASSERT_NE(busy, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir1\\busy.tmp", u"C:\\dir2\\orig.exe", 0), kRestartScheduled);
  // The content checks and the played restart come after the close, because a handle without
  // delete sharing would still block the delete of busy.tmp.
  win::CloseHandle(busy);
  EXPECT_EQ(ReadFileBytes(Path("dir2/orig.exe.000")), "content");
  EXPECT_EQ(ReadFileBytes(Path("dir1/busy.tmp")), "");
  // Two operations: the copy moved onto orig.exe, and the postponed delete of the emptied source.
  EXPECT_EQ(win::CarryOutPendingFileOperations(), 2);
  EXPECT_FALSE(Exists("dir1/busy.tmp"));
  EXPECT_EQ(ReadFileBytes(Path("dir2/orig.exe")), "content");
}

// Covers the two ways the copy beside the target can fail. In both, the pending flag, the list and
// the source must be as they were before the call.
TEST_F(RestartWorkTest, NoFreeCopyNameGivesTheOpenStatus) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  MakeFile("dir1/locked.tmp", "content");
  MakeFile("dir2/orig.exe", "infected");
  // Share mode 0 keeps others from opening the file at all, so unlike the busy file above it can't
  // even be read for the copy.
  win::HANDLE locked = win::CreateFileW(u"C:\\dir1\\locked.tmp", win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING,
                                        0, 0);
  ASSERT_NE(locked, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir1\\locked.tmp", u"C:\\dir2\\orig.exe", 0), 1);
  // Closed before the next call, so that the target folder is then the one thing wrong.
  win::CloseHandle(locked);
  // A target folder that does not exist: no copy name works, status 0.
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir1\\locked.tmp", u"C:\\nowhere\\orig.exe", 0), 0);
  EXPECT_EQ(IsRestartPending(), 0);
  EXPECT_TRUE(win::PendingFileOperations().empty());
  EXPECT_EQ(ReadFileBytes(Path("dir1/locked.tmp")), "content");
}

// Tries both a delete and a replacement from another folder. The refusal has to come before any
// file work: no orig.exe.000 may appear and the source must keep its content.
TEST_F(RestartWorkTest, WithoutAdministratorRightsNothingIsScheduled) {
  MakeFile("dir1/a.tmp", "a");
  MakeFile("dir2/orig.exe", "o");
  {
    // The inner block limits how long the rights are dropped; the checks after it run with the
    // rights the test began with.
    ScopedNonAdmin user;
    if (!user.ok()) GTEST_SKIP() << "administrator rights cannot be dropped in this process";
    EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir1\\a.tmp", nullptr, 0), kRestartNotAdmin);
    EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir1\\a.tmp", u"C:\\dir2\\orig.exe", 0), kRestartNotAdmin);
  }
  EXPECT_EQ(IsRestartPending(), 0);
  EXPECT_TRUE(win::PendingFileOperations().empty());
  EXPECT_FALSE(Exists("dir2/orig.exe.000"));
  EXPECT_EQ(ReadFileBytes(Path("dir1/a.tmp")), "a");
}

// Both ends are checked: the call is refused when the source is on A:, when the target is, and for
// a plain delete there.
TEST_F(RestartWorkTest, FilesNotOnALocalFixedDiskAreRefused) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  std::filesystem::create_directories(Path("floppy"));
  win::DefineDosDrive(u'A', Path("floppy"), win::DRIVE_REMOVABLE);
  // The folder floppy is the root of A:, so this file is also A:\a.exe.
  MakeFile("floppy/a.exe", "a");
  MakeFile("dir/b.exe", "b");
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"A:\\a.exe", nullptr, 0), kRestartNotLocalFixed);
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"A:\\a.exe", u"C:\\dir\\b.exe", 0), kRestartNotLocalFixed);
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\dir\\b.exe", u"A:\\a.exe", 0), kRestartNotLocalFixed);
  EXPECT_EQ(IsRestartPending(), 0);
  EXPECT_TRUE(win::PendingFileOperations().empty());
}

// Follows the flag through its life: clear after SetUp, set by a successful schedule, clear again
// on request. It goes by way of the 9x branch, which the tests here use without asking for
// administrator rights.
TEST_F(RestartWorkTest, RestartPendingFlag) {
  EXPECT_EQ(IsRestartPending(), 0);
  SwitchToNinetyFive();
  MakeFile("x.exe");
  ASSERT_EQ(ScheduleWininitRename(session_.get(), u"C:\\x.exe", nullptr), kRestartScheduled);
  EXPECT_EQ(IsRestartPending(), 1);
  ClearRestartPending();
  EXPECT_EQ(IsRestartPending(), 0);
}

// x.exe exists, so the refusal can't be blamed on the file. The emulated platform is still the one
// SetUp left, and no WININIT.INI may be created on it.
TEST_F(RestartWorkTest, WininitIsNinetyFiveOnly) {
  MakeFile("x.exe");
  EXPECT_EQ(ScheduleWininitRename(session_.get(), u"C:\\x.exe", nullptr), kRestartSchedulingFailed);
  EXPECT_FALSE(Exists("windows/WININIT.INI"));
}

// On 9x a delete becomes a line in WININIT.INI, while a replacement goes into REGLIST.ORX for the
// boot cleaner. The first replacement installs the cleaner: the utility is copied to the root,
// CONFIG.SYS is backed up and gets an INSTALL line. The utility and CONFIG.SYS must exist
// beforehand, since the installation fails without either.
TEST_F(RestartWorkTest, NinetyFiveDeletesAndRenamesThroughWininitAndTheBootCleaner) {
  SwitchToNinetyFive();
  MakeFile("program/orxutils.exe", "utility");
  MakeFile("CONFIG.SYS", "DEVICE=HIMEM.SYS\r\n");
  MakeFile("work/locked.exe", "infected");
  MakeFile("work/a.tmp", "a");
  MakeFile("work/a.exe", "infected a");
  MakeFile("work/b.tmp", "b");
  MakeFile("work/b.exe", "infected b");

  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\work\\locked.exe", nullptr, 0), kRestartScheduled);
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\work\\a.tmp", u"C:\\work\\a.exe", 0), kRestartScheduled);
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\work\\b.tmp", u"C:\\work\\b.exe", 0), kRestartScheduled);
  // A target that does not exist has no short path.
  EXPECT_EQ(ScheduleAtReboot(session_.get(), u"C:\\work\\b.tmp", u"C:\\work\\new.exe", 0), kRestartSchedulingFailed);
  // The failed call doesn't take back the flag set by the three before it, and it adds no line to
  // REGLIST.ORX, which holds two renames below.
  EXPECT_EQ(IsRestartPending(), 1);

  EXPECT_EQ(ReadFileBytes(Path("REGLIST.ORX")),
            "rename C:\\work\\a.tmp C:\\work\\a.exe\nrename C:\\work\\b.tmp C:\\work\\b.exe\n");
  EXPECT_EQ(ReadFileBytes(Path("ORXUTILS.EXE")), "utility");
  // The backup is taken before the INSTALL line is added, so it has the original bytes. A second
  // backup would hold the changed file, hence the check that CONFIG01.ORX doesn't exist.
  EXPECT_EQ(ReadFileBytes(Path("CONFIG00.ORX")), "DEVICE=HIMEM.SYS\r\n");
  EXPECT_FALSE(Exists("CONFIG01.ORX"));
  // The INSTALL line once, however many renames.
  EXPECT_EQ(ReadFileBytes(Path("CONFIG.SYS")),
            "DEVICE=HIMEM.SYS\r\n\r\nINSTALL=C:\\ORXUTILS.EXE processlist C:\\REGLIST.ORX\r\n");
  // WININIT.INI lines read destination=source, and NUL as destination means delete. Besides the
  // requested delete, the installation adds its own tidying up: CONFIG.SYS is put back from the
  // backup and the copied utility is deleted.
  EXPECT_EQ(ReadFileBytes(Path("windows/WININIT.INI")),
            "[Rename]\r\nNUL=C:\\work\\locked.exe\r\nC:\\CONFIG.SYS=C:\\CONFIG00.ORX\r\nNUL=C:\\ORXUTILS.EXE\r\n");
  // Nothing is scheduled through the NT list.
  win::ResetEmulatedPlatformForTesting();
  EXPECT_TRUE(win::PendingFileOperations().empty());
}

// Four installs, each with a different starting state. The first finds the INSTALL line already in
// CONFIG.SYS, so it reports success without taking a backup or writing to WININIT.INI.
TEST_F(RestartWorkTest, BootCleanerKeepsAnExistingLineAndNeedsItsFiles) {
  SwitchToNinetyFive();
  MakeFile("program/orxutils.exe", "utility");
  MakeFile("CONFIG.SYS", "FILES=40\r\nINSTALL=C:\\ORXUTILS.EXE processlist C:\\REGLIST.ORX\r\n");
  MakeFile("CONFIG00.ORX", "older backup");
  EXPECT_EQ(InstallBootCleaner(session_.get()), 1);
  EXPECT_FALSE(Exists("CONFIG01.ORX"));
  EXPECT_EQ(ReadFileBytes(Path("CONFIG00.ORX")), "older backup");
  EXPECT_FALSE(Exists("windows/WININIT.INI"));

  // The reset between the parts makes the next call start over instead of relying on what an
  // earlier one did.
  ResetBootCleanerForTesting();
  MakeFile("CONFIG.SYS", "FILES=40\r\n");
  EXPECT_EQ(InstallBootCleaner(session_.get()), 1);
  // CONFIG00.ORX is still there from above, so the backup takes the next number and the older one
  // is kept.
  EXPECT_EQ(ReadFileBytes(Path("CONFIG01.ORX")), "FILES=40\r\n");

  ResetBootCleanerForTesting();
  std::filesystem::remove(Path("program/orxutils.exe"));
  EXPECT_EQ(InstallBootCleaner(session_.get()), 0);
  ResetBootCleanerForTesting();
  // The utility is put back so that this time CONFIG.SYS alone is absent.
  MakeFile("program/orxutils.exe", "utility");
  std::filesystem::remove(Path("CONFIG.SYS"));
  EXPECT_EQ(InstallBootCleaner(session_.get()), 0);
}

TEST_F(RestartWorkTest, AFullRenameSectionRefusesMore) {
  SwitchToNinetyFive();
  MakeFile("x.exe");
  std::string section = "[Rename]\r\n";
  while (section.size() < 70000) section += "NUL=C:\\SOME\\LONGER\\PATH\\FILE0000.EXE\r\n";
  MakeFile("windows/WININIT.INI", section);
  EXPECT_EQ(ScheduleWininitRename(session_.get(), u"C:\\x.exe", nullptr), kRestartSchedulingFailed);
  EXPECT_EQ(ReadFileBytes(Path("windows/WININIT.INI")), section);
  EXPECT_EQ(ScheduleWininitRename(session_.get(), u"C:\\missing.exe", nullptr), kRestartSchedulingFailed);
}

// The emulated platform keeps the request in a list, so the flags can be read. On NT the restart
// is forced; on 9x EWX_FORCE is left out.
TEST_F(RestartWorkTest, RebootIsRecordedNeverCarriedOut) {
  EXPECT_NE(RebootSystem(), 0);
  auto requests = win::RecordedRestartRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, win::EWX_REBOOT | win::EWX_FORCE);
  // Without this the second list would hold two requests and the size check would fail.
  win::ClearRecordedRestartRequests();
  SwitchToNinetyFive();
  EXPECT_NE(RebootSystem(), 0);
  requests = win::RecordedRestartRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, win::EWX_REBOOT);
}

// With no value stored the answer is 0. The comparison ignores case, as "HALVARD" matches
// "halvard". A stored value of 65 characters isn't accepted even when compared with the very same
// text.
TEST_F(RestartWorkTest, SpecialEditions) {
  EXPECT_EQ(IsHalvardEdition(), 0);
  SetString(win::HKEY_LOCAL_MACHINE, kProductInfoKey, u"SpecialVersion", u"HALVARD");
  EXPECT_EQ(IsHalvardEdition(), 1);
  EXPECT_EQ(IsSpecialEdition(u"halvard"), 1);
  EXPECT_EQ(IsSpecialEdition(u"Other"), 0);
  SetString(win::HKEY_LOCAL_MACHINE, kProductInfoKey, u"SpecialVersion", std::u16string(65, u'h'));
  EXPECT_EQ(IsSpecialEdition(std::u16string(65, u'h').c_str()), 0);
}

// Saving moves the two values out of the registry: they are read into the buffers and then
// deleted. Restoring writes back just the texts that aren't empty, so the two can be put back one
// at a time.
TEST_F(RestartWorkTest, MailClientFlagsAreSavedAndRestored) {
  const std::u16string mail = u"Software\\Clients\\Mail";
  SetString(win::HKEY_LOCAL_MACHINE, mail, u"NoMailClient", u"1");
  SetString(win::HKEY_LOCAL_MACHINE, mail, u"PreFirstRun", u"setup");
  // Filled with junk so that a buffer left unwritten would be noticed.
  WCHAR no_client[32] = u"junk", first_run[32] = u"junk";
  EXPECT_EQ(SaveMailClientFlags(no_client, 32, first_run, 32), 1);
  EXPECT_EQ(std::u16string(no_client), u"1");
  EXPECT_EQ(std::u16string(first_run), u"setup");
  EXPECT_FALSE(HasValue(win::HKEY_LOCAL_MACHINE, mail, u"NoMailClient"));
  EXPECT_FALSE(HasValue(win::HKEY_LOCAL_MACHINE, mail, u"PreFirstRun"));
  RestoreMailClientFlags(no_client, u"");
  EXPECT_EQ(GetString(win::HKEY_LOCAL_MACHINE, mail, u"NoMailClient"), u"1");
  EXPECT_FALSE(HasValue(win::HKEY_LOCAL_MACHINE, mail, u"PreFirstRun"));
  RestoreMailClientFlags(u"", first_run);
  EXPECT_EQ(GetString(win::HKEY_LOCAL_MACHINE, mail, u"PreFirstRun"), u"setup");
  // Both empty: nothing, not even the key.
  DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, u"Software\\Clients");
  RestoreMailClientFlags(u"", u"");
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, mail));
  // With the key gone, saving returns 0 and still empties the buffer, which held "1" until now. A
  // later restore from it then writes nothing.
  EXPECT_EQ(SaveMailClientFlags(no_client, 32, first_run, 32), 0);
  EXPECT_EQ(std::u16string(no_client), u"");
}

}  // namespace
