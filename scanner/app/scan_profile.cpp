/*
 * Moves scan profiles between the registry and a ScanProfileRecord in memory, and keeps the state
 * of the profile in use (record, name, lock flag, checksum) in the one object CurrentProfile()
 * returns. A name is first turned into a profile number, and the settings and scanner subkeys of
 * that number are then opened together. Four pairs of section functions read or write them, mostly
 * driven by setting tables that also supply the defaults. A load as current ends by taking the
 * lock state and the checksum, which must come after the sections have filled the record. A save
 * asks for the unlock first, writes the sections, and moves the checksum and the current name only
 * when each write succeeded.
 */
#include "scanner/app/scan_profile.h"

#include <cstring>
#include <string>

#include "common/codecs.h"
#include "common/common_settings.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/app/command_line.h"

namespace orvex {

using win::ERROR_SUCCESS;

namespace {

constexpr std::uint32_t kAnyId = 0xFFFFFFFFu;
constexpr const WCHAR* kConfigInvalid = u"ConfigInvalid";
constexpr const WCHAR* kConfigTemporary = u"ConfigTemporary";
constexpr const WCHAR* kShextProfile = u"ShextProfile";
constexpr int kCcProfileCount = 4;
// Ample for the drive list: 26 roots such as "C:\" take 4 characters each with their terminator,
// and one more ends the list, 105 in total.
constexpr int kDriveStringChars = 1000;
constexpr int kProfileListChars = 10000;

using Key = RegistryKey;

constexpr SettingsTableEntry Dword(std::size_t offset, const WCHAR* name, std::uint32_t value) {
  return SettingDword(static_cast<std::uint32_t>(offset), name, value, kAnyId, kAllGroups);
}

std::u16string Numbered(const WCHAR* prefix, std::uint32_t number) {
  return ProfileTargetValueName(prefix, number);
}

// Builds a single digit, so the number has to stay within 0 to 9; the callers pass index + 1,
// which makes index 0 "CcProfile1" and index 3 "CcProfile4".
std::u16string CcValueName(int number) {
  return u"CcProfile" + std::u16string(1, static_cast<WCHAR>(u'0' + number));
}

// The number of the profile of that name (empty: the stored current one),
// or -1. With `first_otherwise` an unknown name means the first profile, as
// the store's own opening does; a save never falls back, so that it cannot
// land in another profile.
int ProfileNumber(const WCHAR* name, bool first_otherwise) {
  // Filled by ProfileOpenRoot and needed further down to decide whether a number other than 0 may
  // be used.
  int enabled = 0;
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ, &enabled));
  if (!root) return -1;
  WCHAR wanted[kProfileNameCapacity];
  CopyString(wanted, name, kProfileNameCapacity);
  if (!wanted[0]) ProfileGetCurrent(kScanProfileModule, wanted, kProfileNameCapacity);
  int number = wanted[0] ? ProfileFind(kScanProfileModule, wanted, nullptr) : -1;
  // Only a name that was found is moved to 0 here. With profiles off, a name found as number 2
  // becomes 0, while an unknown one stays -1 unless first_otherwise allows the fallback on the
  // next line.
  if (number >= 0 && !enabled) number = 0;  // with profiles off only the first exists
  if (number < 0 && first_otherwise) number = 0;
  return number;
}

// A record subkey of profile `number`; nothing is created.
HKEY OpenProfileSubkey(int number, const WCHAR* sub_key, win::REGSAM access) {
  // Lets the callers pass on the -1 of ProfileNumber unchecked and test just the handle they get
  // back.
  if (number < 0) return 0;
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ, nullptr));
  if (!root) return 0;
  std::u16string path = ProfileKeyName(number) + u"\\" + sub_key;
  HKEY key = 0;
  if (win::RegOpenKeyExW(root.get(), path.c_str(), 0, access, &key) != ERROR_SUCCESS) return 0;
  // The caller owns this handle and has to close it, which the callers do by wrapping it in a Key.
  // It stays valid after the root key closes on return.
  return key;
}

// The name profile `number` goes by in the store.
void StoredProfileName(int number, WCHAR* buffer) {
  buffer[0] = 0;
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ, nullptr));
  Key profile;
  if (root && win::RegOpenKeyExW(root.get(), ProfileKeyName(number).c_str(), 0, win::KEY_READ,
                                 profile.out()) == ERROR_SUCCESS &&
      ReadRegistryString(profile.get(), PROFILE_NAME, buffer, kProfileNameCapacity) && buffer[0])
    return;
  // Reached when the profile key does not open or holds no usable name; the key name then stands
  // in, so that the profile can still be addressed.
  CopyString(buffer, ProfileKeyName(number).c_str(), kProfileNameCapacity);
}

// The first name of the list the store gives, or empty.
void FirstListedProfile(WCHAR* buffer) {
  // Going through ListScanProfiles means that profiles marked invalid or temporary are passed
  // over. The buffer must hold kProfileNameCapacity characters.
  buffer[0] = 0;
  ProfileNameArray names;
  ListScanProfiles(&names);
  if (!names.empty()) CopyString(buffer, names[0].text, kProfileNameCapacity);
}

// The settings lock as stored. A "Common" value that fails to read does not
// unlock: the lock is read from its own value whatever else loaded.
int CommonLockOn() {
  static CommonSettings common;  // 9 KB: kept off the stack
  LoadCommonSettings(&common, 1);
  return common.LockSettings != 0;
}

// Compares addresses, not contents: a copy of the current record with equal values does not count
// as the current one.
int IsCurrentRecord(const ScanProfileRecord* record) { return record == &CurrentProfile().record; }

}  // namespace

// Each table ties a record field to its registry value name and default. Defaults, loading and
// saving of a section all walk the same table, so a field added to a table is covered by the three
// at once. The end entry must stay last, since no count is passed along.
const SettingsTableEntry kProfileViewTable[] = {
    Dword(offsetof(ScanProfileRecord, Scroll), u"Scroll", 0),
    SettingsTableEnd(),
};

const SettingsTableEntry kProfileScannerTable[] = {
    Dword(offsetof(ScanProfileRecord, beep), u"beep", 1),
    Dword(offsetof(ScanProfileRecord, mapi_enable), u"mapi_enable", 1),
    Dword(offsetof(ScanProfileRecord, ntfs_ads_enable), u"ntfs_ads_enable", 0),
    Dword(offsetof(ScanProfileRecord, clean_mode), u"clean_mode", 0),
    Dword(offsetof(ScanProfileRecord, logfile), u"logfile", 1),
    Dword(offsetof(ScanProfileRecord, logfile_w), u"logfile_w", 0),
    Dword(offsetof(ScanProfileRecord, logfile_s), u"logfile_s", 0),
    Dword(offsetof(ScanProfileRecord, logfile_m), u"logfile_m", 100),
    SettingText(SETTING_STRING, offsetof(ScanProfileRecord, logfile_n),
                kLogFileNameChars * sizeof(WCHAR), u"logfile_n", u"orvex.log", kAnyId, kAllGroups),
    SettingsTableEnd(),
};

// pass_prot is one half of the profile lock; the other is LockSettings of the common settings, and
// only both together lock a profile.
const SettingsTableEntry kProfileNoticeTable[] = {
    Dword(offsetof(ScanProfileRecord, pass_prot), u"pass_prot", 0),
    Dword(offsetof(ScanProfileRecord, sendmail), u"sendmail", 1),
    Dword(offsetof(ScanProfileRecord, sendmailerr), u"sendmailerr", 1),
    SettingsTableEnd(),
};

// Four digits with leading zeros: "Target" with 37 gives "Target0037". Higher digits are dropped,
// so 10037 would give the same name, and numbers must stay below 10000 to be distinct.
std::u16string ProfileTargetValueName(const WCHAR* prefix, std::uint32_t number) {
  WCHAR digits[5] = {static_cast<WCHAR>(u'0' + number / 1000 % 10),
                     static_cast<WCHAR>(u'0' + number / 100 % 10),
                     static_cast<WCHAR>(u'0' + number / 10 % 10),
                     static_cast<WCHAR>(u'0' + number % 10), 0};
  return std::u16string(prefix) + digits;
}

// Zero until something is loaded: empty name, not locked, checksum 0. Callers get a reference to
// the shared object, so changes made through it are seen everywhere.
CurrentScanProfile& CurrentProfile() {
  static CurrentScanProfile current{};
  return current;
}

// ---- Drive selection ---------------------------------------------------------

namespace {

// Writes `mark` only to the entries of drives that are of the given type; the rest of the
// selection keeps its state, so calls for several types add up.
void MarkDrivesOfType(ScanProfileRecord* record, UINT type, std::uint8_t mark) {
  DWORD present = win::GetLogicalDrives();
  WCHAR strings[kDriveStringChars] = {};
  DWORD length = win::GetLogicalDriveStringsW(kDriveStringChars, strings);
  // 0 is a failure, and a length of the buffer size or more means the list did not fit. In both
  // cases the selection stays as it was.
  if (length == 0 || length >= static_cast<DWORD>(kDriveStringChars)) return;
  // The list is a row of terminated strings closed by an empty one; from "C:\" the step is 3 + 1
  // characters to the next root.
  for (const WCHAR* root = strings; *root; root += win::lstrlenW(root) + 1) {
    WCHAR letter = win::CharToUpper(root[0]);
    // Keeps the index within 0 to 25, which both the shift below and the Drives array rely on.
    // Drive D gives index 3 and is tested with bit value 8.
    if (letter < u'A' || letter > u'Z') continue;
    int index = letter - u'A';
    if (!(present & (1u << index))) continue;
    if (win::GetDriveTypeW(root) == type) record->Drives[index] = mark;
  }
}

}  // namespace

void SelectDrivesOfType(ScanProfileRecord* record, UINT type) { MarkDrivesOfType(record, type, 1); }

void ClearDrivesOfType(ScanProfileRecord* record, UINT type) { MarkDrivesOfType(record, type, 0); }

void SelectFixedDrives(ScanProfileRecord* record) { SelectDrivesOfType(record, win::DRIVE_FIXED); }

// The target entries themselves stay in the array; target_count alone tells a save how many of
// them to write.
void ClearProfileTargets(ScanProfileRecord* record) {
  std::memset(record->Drives, 0, sizeof(record->Drives));
  record->target_count = 0;
}

// ---- Defaults ----------------------------------------------------------------

void SetDefaultTargetActions(ScanSettings* settings) {
  // Disabled target types get their actions too, so one that is enabled later already has them.
  // ScanProfileCrc also copies the mailbox or archive actions to the mime target.
  for (ScanTargetSettings& target : settings->targets) {
    target.action = 4;
    target.uncl_action = 4;
  }
}

void DefaultProfileViewOptions(ScanProfileRecord* record) {
  SettingsDefaults(record, kProfileViewTable, kAllGroups);
}
void DefaultProfileScanOptions(ScanProfileRecord* record) {
  SettingsDefaults(record, kProfileScannerTable, kAllGroups);
}
void DefaultProfileNoticeOptions(ScanProfileRecord* record) {
  SettingsDefaults(record, kProfileNoticeTable, kAllGroups);
}

void SetScanProfileDefaults(ScanProfileRecord* record) {
  // Must come first: fields not set below start at 0, and the bytes between and behind the fields
  // get a fixed value, which matters because the checksum runs over the raw record.
  std::memset(record, 0, sizeof(*record));
  ScanSettings& s = record->settings;
  s.targets[kTargetFile].enable = 1;
  s.targets[kTargetBoot].enable = 1;
  s.targets[kTargetMem].enable = 1;
  s.targets[kTargetArch].enable = 0;
  s.targets[kTargetSfx].enable = 0;
  s.targets[kTargetRtp].enable = 0;
  s.targets[kTargetMbx].enable = 0;
  s.targets[kTargetMime].enable = 0;
  SetDefaultTargetActions(&s);
  s.signatures_enable = 1;
  s.heuristics_enable = 1;
  s.heur_sensitivity = 1;
  record->subdir = 1;
  record->expire = 1;
  record->break_ = 1;
  record->period = 0;
  record->pass_prot = 0;
  // The result depends on the machine, since the fixed drives present at this moment are selected.
  SelectFixedDrives(record);
  // The tables run last, so for a field that is both set above and named in a table, such as
  // pass_prot, the table's default is what remains.
  DefaultProfileViewOptions(record);
  DefaultProfileScanOptions(record);
  DefaultProfileNoticeOptions(record);
}

void DefaultCurrentScanProfile(ScanProfileRecord* record, int as_current) {
  SetScanProfileDefaults(record);
  // The checksum is taken from the fresh defaults, so an untouched record counts as unchanged. The
  // current name is not altered here.
  if (as_current) {
    CurrentProfile().locked = 0;  // pass_prot is 0
    CurrentProfile().crc = ScanProfileCrc(record);
  }
}

// ---- Loading and saving --------------------------------------------------------

int LoadProfileTargets(HKEY settings_key, HKEY, ScanProfileRecord* record) {
  // A failed read only lowers the result; the targets are still read, so that as much as possible
  // of a damaged profile is recovered.
  int all = ReadRegistryBinary(settings_key, u"Drives", record->Drives, kProfileDriveCount);
  record->target_count = 0;
  DWORD count = 0;
  if (!ReadRegistryDword(settings_key, u"TargetCount", &count)) return 0;
  WCHAR path[kStoredTargetChars];
  // `i` counts stored numbers and target_count the entries accepted, so gaps close up. With three
  // stored targets of which number 1 is unreadable, numbers 0 and 2 land in slots 0 and 1. The
  // second condition keeps a large stored count from running past the array.
  for (DWORD i = 0; i < count && record->target_count < kMaxProfileTargets; ++i) {
    DWORD flags = 0;
    if (!ReadRegistryString(settings_key, Numbered(u"Target", i).c_str(), path, kStoredTargetChars) ||
        !ReadRegistryDword(settings_key, Numbered(u"TargetFlags", i).c_str(), &flags)) {
      all = 0;
      continue;
    }
    ProfileTarget& target = record->targets[record->target_count++];
    CopyString(target.path, path, kTargetPathChars);
    target.flags = flags;
  }
  return all;
}

int SaveProfileTargets(HKEY settings_key, HKEY, const ScanProfileRecord* record) {
  int all = WriteRegistryBinary(settings_key, u"Drives", record->Drives, kProfileDriveCount);
  // Read before the new count replaces it, because the clean-up at the end needs to know how far
  // the old entries reached.
  DWORD old_count = 0;
  if (!ReadRegistryDword(settings_key, u"TargetCount", &old_count)) old_count = 0;
  std::uint32_t count = record->target_count;
  // A count beyond the array is cut, so that the loop below cannot read past the record's targets.
  if (count > kMaxProfileTargets) count = kMaxProfileTargets;
  if (!WriteRegistryDword(settings_key, u"TargetCount", count)) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    WCHAR path[kTargetPathChars];
    CopyString(path, record->targets[i].path, kTargetPathChars);  // a lost terminator is cut
    if (!WriteRegistryString(settings_key, Numbered(u"Target", i).c_str(), path) ||
        !WriteRegistryDword(settings_key, Numbered(u"TargetFlags", i).c_str(),
                            record->targets[i].flags))
      all = 0;
  }
  // Removes the entries a longer earlier list left behind: with 5 stored and 2 now, numbers 2, 3
  // and 4 go. Failures are not counted, as a load stops at TargetCount and does not look at them.
  for (DWORD i = count; i < old_count; ++i) {
    win::RegDeleteValueW(settings_key, Numbered(u"Target", i).c_str());
    win::RegDeleteValueW(settings_key, Numbered(u"TargetFlags", i).c_str());
  }
  return all;
}

// The section functions share one signature with both subkeys; the scanner key has no name where a
// section lives wholly under the settings subkey.
int LoadProfileViewOptions(HKEY settings_key, HKEY, ScanProfileRecord* record) {
  return SettingsLoad(settings_key, record, kProfileViewTable, kAllGroups);
}
int SaveProfileViewOptions(HKEY settings_key, HKEY, const ScanProfileRecord* record) {
  return SettingsSave(settings_key, record, kProfileViewTable, kAllGroups);
}

int LoadProfileScanOptions(HKEY settings_key, HKEY scanner_key, ScanProfileRecord* record) {
  // Both results are taken before they are combined. Joining the two calls directly with && would
  // skip the scan settings whenever the table failed.
  int table = SettingsLoad(settings_key, record, kProfileScannerTable, kAllGroups);
  int settings = LoadScanSettings(scanner_key, &record->settings);
  return table && settings;
}
int SaveProfileScanOptions(HKEY settings_key, HKEY scanner_key, const ScanProfileRecord* record) {
  int table = SettingsSave(settings_key, record, kProfileScannerTable, kAllGroups);
  // The mask selects every group except kScanGroupSelfExtract, so the values of that group are not
  // written from here.
  int settings = SaveScanSettings(scanner_key, &record->settings, ~kScanGroupSelfExtract);
  return table && settings;
}

int LoadProfileNoticeOptions(HKEY settings_key, HKEY, ScanProfileRecord* record) {
  return SettingsLoad(settings_key, record, kProfileNoticeTable, kAllGroups);
}
int SaveProfileNoticeOptions(HKEY settings_key, HKEY, const ScanProfileRecord* record) {
  return SettingsSave(settings_key, record, kProfileNoticeTable, kAllGroups);
}

// Returns 0 for a null name or when a subkey does not open. Single values that fail to read do not
// make the load fail, since the results of the four section loads are not looked at.
int LoadScanProfile(const WCHAR* name, ScanProfileRecord* record, int defaults_first,
                    int as_current, int make_current) {
  if (!name) return 0;
  // Both subkeys from one profile, so that a profile missing one of them is
  // never mixed with another.
  int number = ProfileNumber(name, true);
  Key settings(OpenProfileSubkey(number, kProfileSettingsSubkey, win::KEY_READ));
  Key scanner(OpenProfileSubkey(number, kProfileScannerSubkey, win::KEY_READ));
  // Checked before the record is touched, so a failed load leaves the caller's record as it was.
  if (!settings || !scanner) return 0;
  if (defaults_first) SetScanProfileDefaults(record);
  LoadProfileTargets(settings.get(), scanner.get(), record);
  LoadProfileViewOptions(settings.get(), scanner.get(), record);
  LoadProfileScanOptions(settings.get(), scanner.get(), record);
  LoadProfileNoticeOptions(settings.get(), scanner.get(), record);
  DWORD temporary = 0;
  ReadRegistryDword(settings.get(), kConfigTemporary, &temporary);
  CurrentScanProfile& current = CurrentProfile();
  if (as_current) {
    current.locked = CommonLockOn() && record->pass_prot != 0;
    // Taken after the sections are loaded, as the baseline that later changes are measured
    // against. The call also normalises the record.
    current.crc = ScanProfileCrc(record);
  }
  if (temporary) {
    // Used once: gone as soon as it is loaded.
    WCHAR stored[kProfileNameCapacity];
    // The name is looked up by number because `name` may be empty, meaning the stored current
    // profile. It is read here, while the profile still exists.
    StoredProfileName(number, stored);
    // Both handles are closed before the delete; a registry key that is still open elsewhere would
    // only be marked for deletion until its last handle closes.
    settings.reset();
    scanner.reset();
    ProfileDelete(kScanProfileModule, stored);
  }
  if (make_current) ProfileMakeCurrent(kScanProfileModule, name);
  // An empty name is kept as given. A later save without a name then goes through ProfileNumber,
  // which resolves it to the stored current profile.
  if (as_current) CopyString(current.name, name, kProfileNameCapacity);
  return 1;
}

int SaveScanProfile(const WCHAR* name, const ScanProfileRecord* record) {
  // With nocfg set nothing is written, and the unlock is not asked for either.
  if (RunOptions().nocfg) return 0;
  CurrentScanProfile& current = CurrentProfile();
  WCHAR profile[kProfileNameCapacity];
  CopyString(profile, name ? name : current.name, kProfileNameCapacity);

  // A null name means the current profile, whose lock flag is already in memory; for an explicit
  // name the lock is read from the store.
  int locked = name ? IsProfileLocked(profile) : current.locked;
  if (locked) {
    if (!UnlockSettings()) return 0;
    // Once unlocked, the current profile stays so until it is loaded or reset again, so that the
    // next save without a name does not ask a second time.
    if (!name || win::EqualIgnoreCase(profile, current.name)) current.locked = 0;
  }

  // The profile must already exist: an unknown name gives -1, neither subkey opens, and the save
  // returns 0.
  int number = ProfileNumber(profile, false);
  Key settings(OpenProfileSubkey(number, kProfileSettingsSubkey, win::KEY_READ | win::KEY_WRITE));
  Key scanner(OpenProfileSubkey(number, kProfileScannerSubkey, win::KEY_READ | win::KEY_WRITE));
  if (!settings || !scanner) return 0;
  int all = SaveProfileTargets(settings.get(), scanner.get(), record);
  // With &= each section is written even after an earlier one failed, where && would stop. The
  // results combine bit by bit, so the section functions need to return exactly 0 or 1.
  all &= SaveProfileViewOptions(settings.get(), scanner.get(), record);
  all &= SaveProfileScanOptions(settings.get(), scanner.get(), record);
  all &= SaveProfileNoticeOptions(settings.get(), scanner.get(), record);
  // A failed write is not reported as saved, and the stored CRC is left as
  // it was, so that the window still offers to save.
  if (!all) return 0;
  if (IsCurrentRecord(record)) {
    // The CRC normalises the record; the current record is ours to change.
    current.crc = ScanProfileCrc(const_cast<ScanProfileRecord*>(record));
  }
  // Only a complete save gets here, and it makes the saved profile the current one both in the
  // store and in memory, even when it was saved under another name.
  ProfileMakeCurrent(kScanProfileModule, profile);
  CopyString(current.name, profile, kProfileNameCapacity);
  return 1;
}

// Loading and saving need both subkeys, so success is reported only when both opened. The handles
// close on return.
int CreateProfileKeys(const WCHAR* name) {
  Key settings(ProfileOpen(kScanProfileModule, name, 1, kProfileSettingsSubkey, 1));
  Key scanner(ProfileOpen(kScanProfileModule, name, 1, kProfileScannerSubkey, 1));
  return settings && scanner ? 1 : 0;
}

int DeleteScanProfile(const WCHAR* name) { return ProfileDelete(kScanProfileModule, name); }

int IsProfileLocked(const WCHAR* name) {
  static ScanProfileRecord scratch;  // 73 KB: kept off the stack
  // The zeros for as_current and make_current keep this query from changing the current profile.
  // Defaults come first because the scratch record still holds the previous call's values. A
  // profile that does not load counts as not locked.
  if (!LoadScanProfile(name, &scratch, 1, 0, 0)) return 0;
  return scratch.pass_prot != 0 && CommonLockOn();
}

void ListScanProfiles(ProfileNameArray* array) {
  array->clear();
  std::u16string list(kProfileListChars, u'\0');
  DWORD size = kProfileListChars;
  // A size of 1 is just the closing terminator, an empty list. The array was cleared first, so
  // each early return leaves it empty.
  if (!ProfileList(kScanProfileModule, list.data(), &size) || size <= 1) return;
  int enabled = 0;
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ, &enabled));
  if (!root) return;
  int number = 0;
  // The number advances in the loop header, so that a skipped profile still counts. With three
  // names of which the second is temporary, the first is looked up as 0 and the third as 2.
  for (const WCHAR* name = list.c_str(); *name; name += win::lstrlenW(name) + 1, ++number) {
    // ProfileList gives the names in key order, so the number is known.
    std::u16string path = ProfileKeyName(number) + u"\\" + kProfileSettingsSubkey;
    Key settings;
    if (win::RegOpenKeyExW(root.get(), path.c_str(), 0, win::KEY_READ, settings.out()) !=
        ERROR_SUCCESS)
      continue;
    // Both flags start at 0, as an ordinary profile need not carry these values.
    DWORD invalid = 0, temporary = 0;
    ReadRegistryDword(settings.get(), kConfigInvalid, &invalid);
    ReadRegistryDword(settings.get(), kConfigTemporary, &temporary);
    if (invalid || temporary) continue;
    ProfileName entry;
    CopyString(entry.text, name, kProfileNameCapacity);
    array->push_back(entry);
  }
}

// ---- Named profiles for other starters -----------------------------------------

void GetCurrentProfileName(WCHAR* buffer) {
  if (ProfileGetCurrent(kScanProfileModule, buffer, kProfileNameCapacity)) return;
  FirstListedProfile(buffer);
}

// With `strict` a missing value gives 0 and an empty buffer. Without it the result is always 1, so
// the caller has to look at the buffer itself, which stays empty when no profile is listed.
int ReadShextProfile(WCHAR* buffer, int strict) {
  buffer[0] = 0;
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ, nullptr));
  if (root && ReadRegistryString(root.get(), kShextProfile, buffer, kProfileNameCapacity)) return 1;
  // Drops whatever a failed read may have left in the buffer.
  buffer[0] = 0;
  if (strict) return 0;
  FirstListedProfile(buffer);
  return 1;
}

int WriteShextProfile(const WCHAR* name) {
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ | win::KEY_WRITE, nullptr));
  return root && WriteRegistryString(root.get(), kShextProfile, name) ? 1 : 0;
}

// `index` runs from 0 to 3, and one outside that range gives 0 even without `strict`. Otherwise
// the rules are those of ReadShextProfile.
int ReadCcProfile(WCHAR* buffer, int index, int strict) {
  buffer[0] = 0;
  if (index < 0 || index >= kCcProfileCount) return 0;
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ, nullptr));
  if (root && ReadRegistryString(root.get(), CcValueName(index + 1).c_str(), buffer,
                                 kProfileNameCapacity))
    return 1;
  buffer[0] = 0;
  if (strict) return 0;
  FirstListedProfile(buffer);
  return 1;
}

// Keeps a profile name in at most one slot: if "Quick" is in CcProfile1 and is written with index
// 2, CcProfile3 receives it and CcProfile1 is emptied.
int WriteCcProfile(const WCHAR* name, int index) {
  if (index < 0 || index >= kCcProfileCount) return 0;
  Key root(ProfileOpenRoot(kScanProfileModule, win::KEY_READ | win::KEY_WRITE, nullptr));
  // The new slot is written before the others are cleared, so a failed write leaves the name where
  // it was.
  if (!root || !WriteRegistryString(root.get(), CcValueName(index + 1).c_str(), name)) return 0;
  for (int other = 0; other < kCcProfileCount; ++other) {
    if (other == index) continue;
    WCHAR held[kProfileNameCapacity];
    // A null name is compared as an empty one, so a slot that is already empty is merely written
    // empty again.
    if (ReadRegistryString(root.get(), CcValueName(other + 1).c_str(), held, kProfileNameCapacity) &&
        win::EqualIgnoreCase(held, name ? name : u""))
      WriteRegistryString(root.get(), CcValueName(other + 1).c_str(), u"");
  }
  return 1;
}

// ---- Checksum ------------------------------------------------------------------

std::uint32_t ScanProfileCrc(ScanProfileRecord* record) {
  // The checksum covers raw bytes, so equal texts must have equal bytes behind their terminators
  // too. "C:\Temp" copied over "C:\Windows" leaves "ws" behind; clearing the entry and copying the
  // text back removes it. The loop covers the whole array, not just the first target_count
  // entries.
  for (ProfileTarget& target : record->targets) {
    WCHAR path[kTargetPathChars];
    CopyString(path, target.path, kTargetPathChars);
    std::uint32_t flags = target.flags;
    std::memset(&target, 0, sizeof(target));
    CopyString(target.path, path, kTargetPathChars);
    target.flags = flags;
  }
  // The same treatment for the log file name, which may also carry the tail of a longer earlier
  // one.
  WCHAR log_name[kLogFileNameChars];
  CopyString(log_name, record->logfile_n, kLogFileNameChars);
  std::memset(record->logfile_n, 0, sizeof(record->logfile_n));
  CopyString(record->logfile_n, log_name, kLogFileNameChars);
  std::memset(record->padding, 0, sizeof(record->padding));

  ScanSettings& s = record->settings;
  ScanTargetSettings& mime = s.targets[kTargetMime];
  const ScanTargetSettings& arch = s.targets[kTargetArch];
  const ScanTargetSettings& mbx = s.targets[kTargetMbx];
  // The mime target is derived, not chosen: it is on when archives or mailboxes are. This is
  // written into the record and remains there after the call.
  mime.enable = (arch.enable || mbx.enable) ? 1 : 0;
  // Mailbox actions win whenever mailboxes are on; archive actions are used only when archives
  // alone are on. With both off the mailbox actions are copied, and mime stays disabled.
  const ScanTargetSettings& source = (mbx.enable || !arch.enable) ? mbx : arch;
  mime.action = source.action;
  mime.uncl_action = source.uncl_action;

  // The option words without a registry value are never saved, so they can
  // be no change to save: the settings page sets the first on every store
  // while a loaded profile has it clear. They count as 0 and keep their
  // values, which the engine is given.
  std::uint32_t* unsaved[] = {&s.unsaved_option1, &s.unsaved_option2, &s.unsaved_option3, &s.unsaved_option4};
  std::uint32_t kept[4];
  for (int i = 0; i < 4; ++i) {
    kept[i] = *unsaved[i];
    *unsaved[i] = 0;
  }
  const std::uint32_t crc = Crc32Update(record, sizeof(*record), 0);
  // Only these four words are put back. The cleaned texts and the mime settings stay changed,
  // which is why the record is not const.
  for (int i = 0; i < 4; ++i) *unsaved[i] = kept[i];
  return crc;
}

}  // namespace orvex
