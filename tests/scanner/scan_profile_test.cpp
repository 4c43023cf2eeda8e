/*
 * Checks how scan profiles are given defaults, checksummed, saved, loaded, listed and locked,
 * using a registry store set up anew for each test. A test usually creates the profile keys first,
 * because saving refuses an unknown name, then changes a record or raw registry values and looks
 * at the result from the other side. One current profile is shared by the whole process; loading
 * or saving its record also updates its name and CRC. Computing the CRC normalises the record in
 * place, so tests that must leave the current record alone compute it on a copy.
 */
#include "scanner/app/scan_profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/codecs.h"
#include "common/common_settings.h"
#include "common/registry_access.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/app/command_line.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::Exists;
using orvex::testing::Key;
using orvex::testing::ReadText;
using orvex::testing::RootedTest;
using orvex::testing::WriteDword;
using orvex::testing::WriteText;
using win::ERROR_SUCCESS;
using win::HKEY_LOCAL_MACHINE;

const std::u16string kStoreRoot =
    u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\ORVEX\\Settings";

// Handles a single digit only, so numbers run from 0 to 9. In these tests the first profile
// created in an empty store gets number 0, the next one number 1.
std::u16string ConfigPath(int number, const char16_t* sub = nullptr) {
  std::u16string path = kStoreRoot + u"\\Config00" + std::u16string(1, u'0' + number);
  if (sub) path += std::u16string(u"\\") + sub;
  return path;
}

bool HasValue(const std::u16string& path, const char16_t* name) {
  Key key;
  // A missing key and a missing value both give false, so a negative check alone doesn't prove
  // that the key exists.
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()) !=
      ERROR_SUCCESS)
    return false;
  // With null buffers the query only asks whether the value exists, whatever its type or size.
  return win::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The record takes 73000 bytes, so it is kept on the heap rather than in a test's stack frame.
std::unique_ptr<ScanProfileRecord> NewRecord() {
  auto record = std::make_unique<ScanProfileRecord>();
  SetScanProfileDefaults(record.get());
  return record;
}

void AddTarget(ScanProfileRecord* record, const char16_t* path, std::uint32_t flags) {
  // Nothing checks the array bound here; the caller must leave a free slot.
  ProfileTarget& target = record->targets[record->target_count++];
  CopyString(target.path, path, kTargetPathChars);
  target.flags = flags;
}

// Makes a string of the array so that comparisons look at the text and not at the pointers.
std::u16string Name(const WCHAR* text) { return text; }

// Besides the registry, the drive table, run options, current profile and lock prompt live for the
// whole process, so they are reset before the test. The drive table and prompt are reset again
// afterwards.
class ScanProfileTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    win::ResetDriveTable();
    ClearScannerRunOptions();
    // Switches profiles on in the fresh store before a test uses it.
    WriteDword(kStoreRoot, PROFILES_ENABLED, 1);
    DefaultCurrentScanProfile(&CurrentProfile().record, 1);
    CurrentProfile().name[0] = 0;
    InitSettingsLock();
    SetSettingsLockPrompt(nullptr);
  }
  void TearDown() override {
    win::ResetDriveTable();
    SetSettingsLockPrompt(nullptr);
    RootedTest::TearDown();
  }
};

// ---- Record layout and defaults ----------------------------------------------

TEST_F(ScanProfileTest, RecordKeepsItsLayout) {
  // The CRC runs over the raw bytes of the whole record, so a moved or resized field changes it
  // even when the values are the same.
  EXPECT_EQ(sizeof(ScanProfileRecord), 73000u);
  EXPECT_EQ(offsetof(ScanProfileRecord, targets), 28u);
  EXPECT_EQ(offsetof(ScanProfileRecord, logfile_n), 52496u);
  EXPECT_EQ(offsetof(ScanProfileRecord, settings), 53036u);
}

TEST_F(ScanProfileTest, DefaultsSelectFixedDrivesAndTheTableValues) {
  ASSERT_TRUE(win::DefineDosDrive(u'E', root(), win::DRIVE_FIXED));
  ASSERT_TRUE(win::DefineDosDrive(u'N', root(), win::DRIVE_REMOTE));
  auto r = std::make_unique<ScanProfileRecord>();
  // Filling the record with a pattern first exposes a field that the defaults leave unset.
  std::memset(r.get(), 0x5A, sizeof(*r));
  SetScanProfileDefaults(r.get());

  for (int i = 0; i < kProfileDriveCount; ++i) {
    // C is a fixed drive in the freshly reset table and E was added above. N is remote and must
    // stay off.
    bool fixed = i == 'C' - 'A' || i == 'E' - 'A';
    EXPECT_EQ(r->Drives[i], fixed ? 1 : 0) << "drive " << char('A' + i);
  }
  // The padding is part of the bytes the CRC covers, so it needs a defined value.
  EXPECT_EQ(r->padding[0], 0);
  EXPECT_EQ(r->target_count, 0u);
  struct Word {
    const char* name;
    std::uint32_t value;
    std::uint32_t expected;
  } words[] = {
      {"logfile", r->logfile, 1},       {"period", r->period, 0},
      {"expire", r->expire, 1},         {"Scroll", r->Scroll, 0},
      {"subdir", r->subdir, 1},         {"beep", r->beep, 1},
      {"break", r->break_, 1},          {"logfile_w", r->logfile_w, 0},
      {"logfile_s", r->logfile_s, 0},   {"logfile_m", r->logfile_m, 100},
      {"mapi_enable", r->mapi_enable, 1}, {"ntfs_ads_enable", r->ntfs_ads_enable, 0},
      {"clean_mode", r->clean_mode, 0}, {"pass_prot", r->pass_prot, 0},
      {"sendmail", r->sendmail, 1},     {"sendmailerr", r->sendmailerr, 1},
      {"signatures_enable", r->settings.signatures_enable, 1},
      {"heuristics_enable", r->settings.heuristics_enable, 1},
      {"heur_sensitivity", r->settings.heur_sensitivity, 1},
      {"adv_heur_enable", r->settings.adv_heur_enable, 0},
      {"scan_app_adware", r->settings.scan_app_adware, 0},
      {"log_all", r->settings.log_all, 0},
      {"added.count", r->settings.added.count, 0},
      {"selfextract_size_limit", r->settings.selfextract_size_limit, 0},
  };
  for (const auto& w : words) EXPECT_EQ(w.value, w.expected) << w.name;
  EXPECT_EQ(Name(r->logfile_n), u"orvex.log");
  const std::uint32_t enabled[kScanTargetCount] = {1, 1, 0, 0, 0, 0, 0, 1};
  for (int k = 0; k < kScanTargetCount; ++k) {
    EXPECT_EQ(r->settings.targets[k].enable, enabled[k]) << "kind " << k;
    EXPECT_EQ(r->settings.targets[k].action, 4u) << "kind " << k;
    EXPECT_EQ(r->settings.targets[k].uncl_action, 4u) << "kind " << k;
  }
}

TEST_F(ScanProfileTest, DefaultCurrentProfileStoresItsCrcUnlocked) {
  CurrentScanProfile& current = CurrentProfile();
  // Both fields are spoiled first, so the call has to set them itself.
  current.locked = 1;
  current.crc = 0;
  DefaultCurrentScanProfile(&current.record, 1);
  EXPECT_EQ(current.locked, 0);
  // ScanProfileCrc may change the record it is given; working on a copy keeps the check from
  // altering the current profile.
  auto copy = std::make_unique<ScanProfileRecord>(current.record);
  EXPECT_EQ(current.crc, ScanProfileCrc(copy.get()));
  EXPECT_NE(current.crc, 0u);
}

TEST_F(ScanProfileTest, DriveSelectionFollowsTheDriveTypes) {
  ASSERT_TRUE(win::DefineDosDrive(u'N', root(), win::DRIVE_REMOTE));
  ASSERT_TRUE(win::DefineDosDrive(u'M', root(), win::DRIVE_REMOTE));
  auto r = NewRecord();
  // Selecting adds to the drives already chosen, so C stays on from the defaults. Clearing a type
  // touches only the drives of that type.
  SelectDrivesOfType(r.get(), win::DRIVE_REMOTE);
  EXPECT_EQ(r->Drives['C' - 'A'], 1);
  EXPECT_EQ(r->Drives['M' - 'A'], 1);
  EXPECT_EQ(r->Drives['N' - 'A'], 1);
  ClearDrivesOfType(r.get(), win::DRIVE_FIXED);
  EXPECT_EQ(r->Drives['C' - 'A'], 0);
  EXPECT_EQ(r->Drives['N' - 'A'], 1);
  AddTarget(r.get(), u"C:\\x\\", kTargetFolder);
  // Clears the drive selection as well as the list of targets.
  ClearProfileTargets(r.get());
  EXPECT_EQ(r->target_count, 0u);
  for (std::uint8_t d : r->Drives) EXPECT_EQ(d, 0);
}

// ---- CRC ---------------------------------------------------------------------

TEST_F(ScanProfileTest, CrcIgnoresTextTailsAndPadding) {
  auto a = NewRecord();
  AddTarget(a.get(), u"C:\\data\\", kTargetFolder | kTargetSelected);
  auto b = std::make_unique<ScanProfileRecord>(*a);
  // Bytes after the terminators and in the padding differ.
  b->targets[0].path[20] = u'Q';
  b->targets[57].path[3] = u'Z';
  b->logfile_n[200] = u'W';
  b->padding[0] = 0xAB;
  b->padding[1] = 0xCD;
  EXPECT_EQ(ScanProfileCrc(a.get()), ScanProfileCrc(b.get()));
  EXPECT_EQ(0, std::memcmp(a.get(), b.get(), sizeof(ScanProfileRecord)));  // normalised in place

  // The CRC is the plain CRC-32 of the normalised record.
  EXPECT_EQ(ScanProfileCrc(a.get()), Crc32Update(a.get(), sizeof(ScanProfileRecord), 0));

  // Index 1 is inside the path, so this change has to count.
  b->targets[0].path[1] = u'D';
  EXPECT_NE(ScanProfileCrc(a.get()), ScanProfileCrc(b.get()));
}

TEST_F(ScanProfileTest, CrcLeavesOutTheOptionWordsThatAreNeverSaved) {
  auto a = NewRecord();
  auto b = std::make_unique<ScanProfileRecord>(*a);
  b->settings.unsaved_option1 = 1;
  b->settings.unsaved_option2 = 2;
  b->settings.unsaved_option3 = 3;
  b->settings.unsaved_option4 = 4;
  EXPECT_EQ(ScanProfileCrc(a.get()), ScanProfileCrc(b.get()));
  // Kept as they were: the engine is given them.
  EXPECT_EQ(b->settings.unsaved_option1, 1u);
  EXPECT_EQ(b->settings.unsaved_option4, 4u);
  b->settings.log_all ^= 1;  // a saved word between them still counts
  EXPECT_NE(ScanProfileCrc(a.get()), ScanProfileCrc(b.get()));
}

TEST_F(ScanProfileTest, CrcDerivesTheMimeTargetFromArchiveAndMailbox) {
  // The MIME target has no setting of its own here: it is on when archive or mailbox is on. Its
  // actions come from the archive only when that is on and the mailbox is off; in the other three
  // cases, including both off, they come from the mailbox.
  struct Case {
    std::uint32_t arch, mbx;
    std::uint32_t mime_enable;
    std::uint32_t mime_action;  // 0x10 archive actions, 0x20 mailbox actions
  } cases[] = {
      {0, 0, 0, 0x20},
      {1, 0, 1, 0x10},
      {0, 1, 1, 0x20},
      {1, 1, 1, 0x20},
  };
  for (const auto& c : cases) {
    auto r = NewRecord();
    ScanSettings& s = r->settings;
    s.targets[kTargetArch] = {c.arch, 0x10, 0x11};
    s.targets[kTargetMbx] = {c.mbx, 0x20, 0x21};
    // Values that must be overwritten; a 7 left in place would fail the checks.
    s.targets[kTargetMime] = {7, 7, 7};
    // Called for its effect on the record, so the result isn't used.
    ScanProfileCrc(r.get());
    EXPECT_EQ(s.targets[kTargetMime].enable, c.mime_enable) << c.arch << c.mbx;
    EXPECT_EQ(s.targets[kTargetMime].action, c.mime_action) << c.arch << c.mbx;
    EXPECT_EQ(s.targets[kTargetMime].uncl_action, c.mime_action + 1) << c.arch << c.mbx;
  }
}

// ---- Store ---------------------------------------------------------------------

TEST_F(ScanProfileTest, SaveAndLoadRoundTripThroughTheRegistry) {
  ASSERT_EQ(CreateProfileKeys(u"Alpha"), 1);
  auto saved = NewRecord();
  std::memset(saved->Drives, 0, sizeof(saved->Drives));
  // Indexes count from A, so 3 is D and 25 is Z.
  saved->Drives[3] = 1;
  saved->Drives[25] = 1;
  AddTarget(saved.get(), u"C:\\data\\", kTargetFolder | kTargetSelected);
  AddTarget(saved.get(), u"C:\\data\\one.exe", kTargetSelected);
  AddTarget(saved.get(), u"Почта", kTargetMailStore);
  saved->Scroll = 1;
  saved->beep = 0;
  saved->mapi_enable = 0;
  saved->ntfs_ads_enable = 1;
  saved->clean_mode = 1;
  saved->logfile = 0;
  saved->logfile_w = 1;
  saved->logfile_s = 1;
  saved->logfile_m = 512;
  CopyString(saved->logfile_n, u"C:\\logs\\отчёт.log", kLogFileNameChars);
  saved->sendmail = 2;
  saved->sendmailerr = 0;
  saved->settings.heur_sensitivity = 2;
  saved->settings.targets[kTargetArch] = {1, 0x10002, 8};
  SplitExtensionList(u"|COM|TMP|", saved->settings.added.entries, &saved->settings.added.count);
  ASSERT_EQ(SaveScanProfile(u"Alpha", saved.get()), 1);

  // The stored form.
  std::u16string settings = ConfigPath(0, u"Settings");
  // Stored targets are numbered from 0000, so the second one added is Target0001.
  EXPECT_EQ(ReadText(settings, u"Target0001"), u"C:\\data\\one.exe");
  EXPECT_EQ(ReadText(settings, u"Target0002"), u"Почта");
  EXPECT_EQ(ReadText(settings, u"logfile_n"), u"C:\\logs\\отчёт.log");
  EXPECT_TRUE(HasValue(settings, u"TargetFlags0002"));
  EXPECT_TRUE(HasValue(settings, u"Drives"));
  EXPECT_FALSE(HasValue(settings, u"period"));  // never stored
  EXPECT_FALSE(HasValue(settings, u"subdir"));
  EXPECT_TRUE(HasValue(ConfigPath(0, u"Scanner"), u"target_arch_action"));
  EXPECT_EQ(ReadText(ConfigPath(0, u"Scanner"), u"scan_extensions_add"), u"|COM|TMP|");
  EXPECT_FALSE(HasValue(ConfigPath(0, u"Scanner"), u"selfextract_size_limit"));

  auto loaded = std::make_unique<ScanProfileRecord>();
  // The junk must not survive the load. Fields such as period have no stored value and can match
  // the saved record only if the load sets defaults first.
  std::memset(loaded.get(), 0x77, sizeof(*loaded));
  // The third argument puts the defaults in the record before reading. The fourth treats it as the
  // current profile, and the fifth also writes the name to the store as the current one.
  ASSERT_EQ(LoadScanProfile(u"Alpha", loaded.get(), 1, 0, 0), 1);
  EXPECT_EQ(ScanProfileCrc(loaded.get()), ScanProfileCrc(saved.get()));
  EXPECT_EQ(loaded->target_count, 3u);
  EXPECT_EQ(loaded->targets[2].flags, kTargetMailStore);
  EXPECT_EQ(loaded->Drives[25], 1);
  EXPECT_EQ(loaded->Drives[2], 0);
  EXPECT_EQ(loaded->settings.added.count, 2u);
  EXPECT_EQ(Name(loaded->logfile_n), u"C:\\logs\\отчёт.log");
}

TEST_F(ScanProfileTest, LoadAsCurrentSetsNameCrcAndOptionallyTheStoredCurrent) {
  ASSERT_EQ(CreateProfileKeys(u"First"), 1);
  ASSERT_EQ(CreateProfileKeys(u"Second"), 1);
  WriteDword(ConfigPath(1, u"Settings"), u"logfile_m", 77);
  CurrentScanProfile& current = CurrentProfile();

  // The lookup ignores case, so "second" finds "Second", but the current name keeps the caller's
  // spelling.
  ASSERT_EQ(LoadScanProfile(u"second", &current.record, 1, 1, 0), 1);
  EXPECT_EQ(Name(current.name), u"second");
  EXPECT_EQ(current.record.logfile_m, 77u);
  auto copy = std::make_unique<ScanProfileRecord>(current.record);
  EXPECT_EQ(current.crc, ScanProfileCrc(copy.get()));
  // With the last argument at 0 the stored current name isn't touched.
  EXPECT_EQ(ReadText(kStoreRoot, PROFILE_CURRENTPROFILE), u"<none>");

  ASSERT_EQ(LoadScanProfile(u"Second", &current.record, 1, 1, 1), 1);
  EXPECT_EQ(ReadText(kStoreRoot, PROFILE_CURRENTPROFILE), u"Second");
  WCHAR name[kProfileNameCapacity];
  GetCurrentProfileName(name);
  EXPECT_EQ(Name(name), u"Second");
}

TEST_F(ScanProfileTest, LoadFailsForANullNameOrAnEmptyStoreAndCreatesNothing) {
  auto r = NewRecord();
  EXPECT_EQ(LoadScanProfile(nullptr, r.get(), 1, 0, 0), 0);
  // The store has no profiles at all, and a failed load must not leave keys behind.
  EXPECT_EQ(LoadScanProfile(u"Nobody", r.get(), 1, 0, 0), 0);
  EXPECT_FALSE(Exists(ConfigPath(0)));
  // A profile without its "Scanner" subkey does not load either.
  WriteText(ConfigPath(0), PROFILE_NAME, u"Half");
  WriteDword(ConfigPath(0, u"Settings"), u"beep", 0);
  EXPECT_EQ(LoadScanProfile(u"Half", r.get(), 1, 0, 0), 0);
  EXPECT_FALSE(Exists(ConfigPath(0, u"Scanner")));
}

TEST_F(ScanProfileTest, MissingValuesKeepTheRecordAndAMissingFlagDropsItsTarget) {
  ASSERT_EQ(CreateProfileKeys(u"P"), 1);
  std::u16string settings = ConfigPath(0, u"Settings");
  // Target 1 has no flags and is dropped, and target 2 moves up into its slot, giving a count of
  // 2. The path of 400 characters is cut to 259, which leaves room for the terminator.
  WriteDword(settings, u"TargetCount", 3);
  WriteText(settings, u"Target0000", u"C:\\a\\");
  WriteDword(settings, u"TargetFlags0000", 1);
  WriteText(settings, u"Target0001", u"C:\\b\\");  // no flags
  WriteText(settings, u"Target0002", std::u16string(400, u'x').c_str());
  WriteDword(settings, u"TargetFlags0002", 0x80000000u);

  auto r = NewRecord();
  r->logfile_m = 4321;
  // The third argument is 0, so no defaults are set and the value 4321 survives.
  ASSERT_EQ(LoadScanProfile(u"P", r.get(), 0, 0, 0), 1);
  EXPECT_EQ(r->target_count, 2u);
  EXPECT_EQ(Name(r->targets[0].path), u"C:\\a\\");
  EXPECT_EQ(Name(r->targets[1].path), std::u16string(259, u'x'));  // cut
  EXPECT_EQ(r->targets[1].flags, 0x80000000u);
  EXPECT_EQ(r->logfile_m, 4321u);  // no value: kept
  EXPECT_EQ(r->Drives['C' - 'A'], 1);  // no "Drives": kept
}

TEST_F(ScanProfileTest, SavingFewerTargetsDeletesTheOldNumbers) {
  ASSERT_EQ(CreateProfileKeys(u"P"), 1);
  auto r = NewRecord();
  for (int i = 0; i < 5; ++i) AddTarget(r.get(), (u"C:\\t" + std::u16string(1, u'0' + i)).c_str(), 1);
  ASSERT_EQ(SaveScanProfile(u"P", r.get()), 1);
  std::u16string settings = ConfigPath(0, u"Settings");
  EXPECT_TRUE(HasValue(settings, u"Target0004"));
  // Saving two targets must remove numbers 2 to 4 from the store, text and flags alike; otherwise
  // old entries would stay beside the new count.
  r->target_count = 2;
  ASSERT_EQ(SaveScanProfile(u"P", r.get()), 1);
  for (const char16_t* gone : {u"Target0002", u"TargetFlags0002", u"Target0003", u"TargetFlags0003",
                               u"Target0004", u"TargetFlags0004"})
    EXPECT_FALSE(HasValue(settings, gone)) << win::Utf8FromWide(gone);
  EXPECT_TRUE(HasValue(settings, u"TargetFlags0001"));
}

TEST_F(ScanProfileTest, MoreThanAHundredStoredTargetsAreCut) {
  ASSERT_EQ(CreateProfileKeys(u"P"), 1);
  std::u16string settings = ConfigPath(0, u"Settings");
  WriteDword(settings, u"TargetCount", 120);
  for (int i = 0; i < 120; ++i) {
    char16_t name[32], flags[32];
    // Pads the number to four digits: 7 gives Target0007, 42 gives Target0042 and 105 gives
    // Target0105.
    std::u16string n = std::u16string(u"Target") + (i < 10 ? u"000" : i < 100 ? u"00" : u"0") +
                       win::WideFromUtf8(std::to_string(i));
    // Skips the six letters of "Target" and reuses the padded number.
    std::u16string f = std::u16string(u"TargetFlags") + n.substr(6);
    CopyString(name, n.c_str(), 32);
    CopyString(flags, f.c_str(), 32);
    WriteText(settings, name, u"C:\\x\\");
    WriteDword(settings, flags, 1);
  }
  auto r = NewRecord();
  ASSERT_EQ(LoadScanProfile(u"P", r.get(), 1, 0, 0), 1);
  // The record has a fixed target array, so the stored count of 120 can't be taken as it is.
  EXPECT_EQ(r->target_count, 100u);
}

TEST_F(ScanProfileTest, SaveRefusesNocfgAndUnknownProfiles) {
  auto r = NewRecord();
  EXPECT_EQ(SaveScanProfile(u"Ghost", r.get()), 0);
  EXPECT_FALSE(Exists(ConfigPath(0)));
  ASSERT_EQ(CreateProfileKeys(u"Real"), 1);
  EXPECT_EQ(SaveScanProfile(u"Ghost", r.get()), 0);  // no fall-back onto "Real"
  EXPECT_FALSE(HasValue(ConfigPath(0, u"Settings"), u"TargetCount"));
  // The run option blocks saving even for a profile that exists, and clearing it is enough to make
  // the same call succeed.
  RunOptions().nocfg = 1;
  EXPECT_EQ(SaveScanProfile(u"Real", r.get()), 0);
  RunOptions().nocfg = 0;
  EXPECT_EQ(SaveScanProfile(u"Real", r.get()), 1);
}

TEST_F(ScanProfileTest, SavingTheCurrentRecordStoresItsCrcAndName) {
  ASSERT_EQ(CreateProfileKeys(u"Mine"), 1);
  CurrentScanProfile& current = CurrentProfile();
  ASSERT_EQ(LoadScanProfile(u"Mine", &current.record, 1, 1, 0), 1);
  current.record.beep = 0;
  current.record.targets[0].path[100] = u'J';  // tail: cleared by the CRC
  // A null name saves the record under the name of the current profile.
  ASSERT_EQ(SaveScanProfile(nullptr, &current.record), 1);
  EXPECT_EQ(current.record.targets[0].path[100], 0);
  auto copy = std::make_unique<ScanProfileRecord>(current.record);
  EXPECT_EQ(current.crc, ScanProfileCrc(copy.get()));
  EXPECT_EQ(Name(current.name), u"Mine");
  // The load above left the stored current name alone, so it was the save that wrote this one.
  EXPECT_EQ(ReadText(kStoreRoot, PROFILE_CURRENTPROFILE), u"Mine");
}

// The settings lock: PackageID holds the CRC-16 of the password.
void LockSettingsWith(const char16_t* password) {
  // The tag in the high word marks the lock as set; the low word holds the check value for the
  // password.
  WriteDword(kProductInfoKey, kLockValue,
             (static_cast<DWORD>(LOCK_TAG) << 16) | SettingsLockCheck(password));
  WriteDword(kCommonSettingsKey, u"SilentMode", 0);  // "Common" must open
}

// Stands in for the password dialog: it fills the buffer within the given capacity and returns 1
// for an answer, where Cancel returns 0.
int AnswerSecret(std::uint32_t, WCHAR* password, int capacity) {
  CopyString(password, u"secret", capacity);
  return 1;
}
int Cancel(std::uint32_t, WCHAR*, int) { return 0; }

TEST_F(ScanProfileTest, ALockedProfileIsSavedOnlyAfterUnlocking) {
  ASSERT_EQ(CreateProfileKeys(u"Guarded"), 1);
  WriteDword(ConfigPath(0, u"Settings"), u"pass_prot", 1);
  ASSERT_EQ(CreateProfileKeys(u"Open"), 1);
  LockSettingsWith(u"secret");
  EXPECT_EQ(IsProfileLocked(u"Guarded"), 1);
  EXPECT_EQ(IsProfileLocked(u"Open"), 0);

  CurrentScanProfile& current = CurrentProfile();
  ASSERT_EQ(LoadScanProfile(u"Guarded", &current.record, 1, 1, 0), 1);
  EXPECT_EQ(current.locked, 1);
  auto r = NewRecord();
  // The open profile saves with no prompt set, so the lock applies only to profiles marked with
  // pass_prot.
  EXPECT_EQ(SaveScanProfile(u"Open", r.get()), 1);
  SetSettingsLockPrompt(Cancel);
  EXPECT_EQ(SaveScanProfile(nullptr, &current.record), 0);
  // The record being saved has pass_prot at 0, yet the save is refused: the mark on the stored
  // profile decides.
  EXPECT_EQ(SaveScanProfile(u"Guarded", r.get()), 0);
  EXPECT_EQ(current.locked, 1);
  SetSettingsLockPrompt(AnswerSecret);
  // The right password lets the save through and also clears the locked state of the current
  // profile.
  EXPECT_EQ(SaveScanProfile(nullptr, &current.record), 1);
  EXPECT_EQ(current.locked, 0);
}

TEST_F(ScanProfileTest, ATemporaryProfileIsUsedOnce) {
  ASSERT_EQ(CreateProfileKeys(u"Keep"), 1);
  ASSERT_EQ(CreateProfileKeys(u"Once"), 1);
  WriteDword(ConfigPath(1, u"Settings"), u"ConfigTemporary", 1);
  WriteDword(ConfigPath(1, u"Settings"), u"logfile_m", 9);
  ProfileNameArray names;
  // The temporary profile is left out of the list but can still be loaded by name.
  ListScanProfiles(&names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Name(names[0].text), u"Keep");

  auto r = NewRecord();
  ASSERT_EQ(LoadScanProfile(u"Once", r.get(), 1, 0, 0), 1);
  EXPECT_EQ(r->logfile_m, 9u);
  // The load itself deleted the profile with its keys, while "Keep" holds on to its number.
  EXPECT_EQ(ProfileFind(kScanProfileModule, u"Once", nullptr), -1);
  EXPECT_FALSE(Exists(ConfigPath(1)));
  EXPECT_EQ(ProfileFind(kScanProfileModule, u"Keep", nullptr), 0);
}

TEST_F(ScanProfileTest, ListingSkipsInvalidAndTemporaryProfiles) {
  for (const char16_t* name : {u"A", u"B", u"C", u"D"}) ASSERT_EQ(CreateProfileKeys(name), 1);
  // B is marked invalid. C has the temporary value but set to 0, so it stays in the list, while
  // the 5 on D counts as set.
  WriteDword(ConfigPath(1, u"Settings"), u"ConfigInvalid", 1);
  WriteDword(ConfigPath(2, u"Settings"), u"ConfigTemporary", 0);
  WriteDword(ConfigPath(3, u"Settings"), u"ConfigTemporary", 5);
  ProfileNameArray names;
  // The list is replaced, not added to, so the stale entry must disappear.
  names.push_back(ProfileName{u"stale"});
  ListScanProfiles(&names);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Name(names[0].text), u"A");
  EXPECT_EQ(Name(names[1].text), u"C");
  EXPECT_EQ(DeleteScanProfile(u"A"), 1);
  ListScanProfiles(&names);
  EXPECT_EQ(names.size(), 1u);
}

TEST_F(ScanProfileTest, CurrentProfileNameFallsBackToTheFirstListed) {
  WCHAR name[kProfileNameCapacity] = u"junk";
  // With no profiles the buffer is set to an empty string instead of keeping its old content.
  GetCurrentProfileName(name);
  EXPECT_EQ(Name(name), u"");
  ASSERT_EQ(CreateProfileKeys(u"Alpha"), 1);
  ASSERT_EQ(CreateProfileKeys(u"Beta"), 1);
  GetCurrentProfileName(name);
  EXPECT_EQ(Name(name), u"Alpha");
  // Once a current name is stored, it wins over the first profile in the list.
  ASSERT_EQ(ProfileMakeCurrent(kScanProfileModule, u"Beta"), 1);
  GetCurrentProfileName(name);
  EXPECT_EQ(Name(name), u"Beta");
}

TEST_F(ScanProfileTest, ShellExtensionProfileStrictAndNot) {
  WCHAR name[kProfileNameCapacity];
  // In strict mode a missing value is a failure. Otherwise the read falls back to the first
  // profile and reports success, even when there is none and the name is empty.
  EXPECT_EQ(ReadShextProfile(name, 1), 0);
  EXPECT_EQ(ReadShextProfile(name, 0), 1);
  EXPECT_EQ(Name(name), u"");
  ASSERT_EQ(CreateProfileKeys(u"Alpha"), 1);
  EXPECT_EQ(ReadShextProfile(name, 0), 1);
  EXPECT_EQ(Name(name), u"Alpha");
  // No profile called "Context" exists, so neither writing nor strict reading checks the name
  // against the store.
  ASSERT_EQ(WriteShextProfile(u"Context"), 1);
  EXPECT_EQ(ReadText(kStoreRoot, u"ShextProfile"), u"Context");
  EXPECT_EQ(ReadShextProfile(name, 1), 1);
  EXPECT_EQ(Name(name), u"Context");
}

TEST_F(ScanProfileTest, ControlCentreProfilesKeepEachNameOnce) {
  WCHAR name[kProfileNameCapacity] = u"junk";
  EXPECT_EQ(ReadCcProfile(name, 1, 1), 0);
  EXPECT_EQ(Name(name), u"");
  // The slot argument counts from 0 and the value name from 1, so slot 2 is CcProfile3.
  ASSERT_EQ(WriteCcProfile(u"a", 2), 1);
  ASSERT_EQ(WriteCcProfile(u"b", 1), 1);
  EXPECT_EQ(ReadText(kStoreRoot, u"CcProfile3"), u"a");
  // Names are compared without regard to case: writing "A" to slot 0 empties slot 2, which held
  // "a", and leaves "b" alone.
  ASSERT_EQ(WriteCcProfile(u"A", 0), 1);
  EXPECT_EQ(ReadText(kStoreRoot, u"CcProfile1"), u"A");
  EXPECT_EQ(ReadText(kStoreRoot, u"CcProfile3"), u"");
  EXPECT_EQ(ReadText(kStoreRoot, u"CcProfile2"), u"b");
  EXPECT_EQ(ReadCcProfile(name, 1, 1), 1);
  EXPECT_EQ(Name(name), u"b");
  // Slot 3 was never written. The strict read fails, and the other one falls back to the first
  // listed profile once there is one.
  EXPECT_EQ(ReadCcProfile(name, 3, 1), 0);
  ASSERT_EQ(CreateProfileKeys(u"Alpha"), 1);
  EXPECT_EQ(ReadCcProfile(name, 3, 0), 1);
  EXPECT_EQ(Name(name), u"Alpha");
}

}  // namespace
}  // namespace orvex
