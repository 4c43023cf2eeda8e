// The scan profile: one flat record holds everything a scan needs (drives,
// targets, the scanner's own options and a ScanSettings block). Records are
// stored as named profiles of the module "ORVEX", each split over the
// subkeys "Settings" (drives, targets, view, scanner and notice options) and
// "Scanner" (the ScanSettings block). The process keeps one current record;
// its CRC-32 over the normalised record tells whether it changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/profiles.h"
#include "common/scan_settings.h"
#include "common/settings_table.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::HKEY;
using win::UINT;
using win::WCHAR;

inline constexpr const WCHAR* kScanProfileModule = u"ORVEX";
inline constexpr const WCHAR* kProfileSettingsSubkey = u"Settings";
inline constexpr const WCHAR* kProfileScannerSubkey = u"Scanner";

inline constexpr int kProfileDriveCount = 26;
inline constexpr std::uint32_t kMaxProfileTargets = 100;
inline constexpr int kTargetPathChars = 260;
inline constexpr int kLogFileNameChars = 270;
// Stored target texts are read up to this many characters, then cut.
inline constexpr int kStoredTargetChars = 1001;
// String id of the name of a record built from the command line alone.
inline constexpr int kCommandLineProfileNameId = 428;

// Target flags.
inline constexpr std::uint32_t kTargetFolder = 0x1;        // the path ends with a backslash
inline constexpr std::uint32_t kTargetMailStore = 0x2;     // inserted by the mailbox scan
inline constexpr std::uint32_t kTargetSelected = 0x80000000u;

struct ProfileTarget {
  WCHAR path[kTargetPathChars];  // terminated; zero after the terminator once normalised
  std::uint32_t flags;
};
static_assert(sizeof(ProfileTarget) == 524);

struct ScanProfileRecord {
  std::uint8_t Drives[kProfileDriveCount];  // A..Z, 1 selects the drive
  // The targets are 4-aligned; these bytes are zeroed by ScanProfileCrc so
  // that they never change the checksum.
  std::uint8_t padding[2];
  ProfileTarget targets[kMaxProfileTargets];
  std::uint32_t target_count;  // 0-100
  std::uint32_t logfile;       // write the report file
  std::uint32_t period;        // days between periodic runs, 0 none
  std::uint32_t expire;        // warn when the signature database is out of date
  std::uint32_t Scroll;        // keep the newest result line in view
  std::uint32_t subdir;        // walk subfolders
  std::uint32_t beep;          // sound at a finding and at the end
  std::uint32_t break_;        // the user may stop a running scan ("break")
  std::uint32_t logfile_w;     // wrap report lines
  std::uint32_t logfile_s;     // 1 rewrite the report file, 0 append
  std::uint32_t logfile_m;     // report size limit in kilobytes
  std::uint32_t mapi_enable;   // scan the default MAPI profile's mail stores
  std::uint32_t ntfs_ads_enable;
  std::uint32_t clean_mode;    // an automatic start cleans instead of only scanning
  std::uint32_t pass_prot;     // changes need the settings password
  std::uint32_t sendmail;      // notices at a finding: 0 none, 1 summary, 2 each
  std::uint32_t sendmailerr;   // notices of errors
  WCHAR logfile_n[kLogFileNameChars];
  ScanSettings settings;
};
static_assert(offsetof(ScanProfileRecord, targets) == 28);
static_assert(offsetof(ScanProfileRecord, target_count) == 52428);
static_assert(offsetof(ScanProfileRecord, logfile) == 52432);
static_assert(offsetof(ScanProfileRecord, sendmailerr) == 52492);
static_assert(offsetof(ScanProfileRecord, logfile_n) == 52496);
static_assert(offsetof(ScanProfileRecord, settings) == 53036);
static_assert(sizeof(ScanProfileRecord) == 73000);

// The process-wide current record with its name, the CRC stored when it was
// loaded or saved, and the lock flag.
struct CurrentScanProfile {
  ScanProfileRecord record;
  WCHAR name[kProfileNameCapacity];
  std::uint32_t crc;
  int locked;
};

// The one instance.
CurrentScanProfile& CurrentProfile();

struct ProfileName {
  WCHAR text[kProfileNameCapacity];
};
using ProfileNameArray = std::vector<ProfileName>;

// The three option tables on the "Settings" subkey.
extern const SettingsTableEntry kProfileViewTable[];
extern const SettingsTableEntry kProfileScannerTable[];
extern const SettingsTableEntry kProfileNoticeTable[];

// Value names of the targets, numbered from 0000: "Target%04d",
// "TargetFlags%04d".
std::u16string ProfileTargetValueName(const WCHAR* prefix, std::uint32_t number);

// --- Drive selection ---

// Sets (clears) the byte of every present drive whose GetDriveTypeW is `type`.
void SelectDrivesOfType(ScanProfileRecord* record, UINT type);
void ClearDrivesOfType(ScanProfileRecord* record, UINT type);
void SelectFixedDrives(ScanProfileRecord* record);
// Clears the drive selection and the target count.
void ClearProfileTargets(ScanProfileRecord* record);

// --- Defaults ---

// Both action words of all eight object kinds := 4.
void SetDefaultTargetActions(ScanSettings* settings);
void DefaultProfileViewOptions(ScanProfileRecord* record);
void DefaultProfileScanOptions(ScanProfileRecord* record);
void DefaultProfileNoticeOptions(ScanProfileRecord* record);
// The whole record zeroed, then the scanner's defaults (fixed drives
// selected, file, boot and memory targets on, the table defaults).
void SetScanProfileDefaults(ScanProfileRecord* record);
// SetScanProfileDefaults; as current, also the lock flag (off) and the
// stored CRC.
void DefaultCurrentScanProfile(ScanProfileRecord* record, int as_current);

// --- Loading and saving ---

// Missing values keep what the record holds. Each returns 1 only when every
// value was read (written).
int LoadProfileTargets(HKEY settings_key, HKEY scanner_key, ScanProfileRecord* record);
int SaveProfileTargets(HKEY settings_key, HKEY scanner_key, const ScanProfileRecord* record);
int LoadProfileViewOptions(HKEY settings_key, HKEY scanner_key, ScanProfileRecord* record);
int SaveProfileViewOptions(HKEY settings_key, HKEY scanner_key, const ScanProfileRecord* record);
// Also the ScanSettings block on the "Scanner" key (saved without the
// self-extractor group).
int LoadProfileScanOptions(HKEY settings_key, HKEY scanner_key, ScanProfileRecord* record);
int SaveProfileScanOptions(HKEY settings_key, HKEY scanner_key, const ScanProfileRecord* record);
int LoadProfileNoticeOptions(HKEY settings_key, HKEY scanner_key, ScanProfileRecord* record);
int SaveProfileNoticeOptions(HKEY settings_key, HKEY scanner_key, const ScanProfileRecord* record);

// 1 when loaded; 0 when the name is null or either subkey does not open
// (nothing is created; an empty or unknown name reads the current profile,
// else the first). A profile marked "ConfigTemporary" is deleted once
// loaded. `as_current` sets the lock flag, the stored CRC and the current
// name; `make_current` stores the profile as the current one.
int LoadScanProfile(const WCHAR* name, ScanProfileRecord* record, int defaults_first,
                    int as_current, int make_current);

// Saves into an existing profile (null: the current one). 0 when `nocfg` is
// set, when the profile is locked and not unlocked, when it does not exist
// or when a value could not be written. On success the profile becomes the
// stored current one and the current name; for the current record the CRC
// is stored.
int SaveScanProfile(const WCHAR* name, const ScanProfileRecord* record);

// Both subkeys of the profile, created with the profile when missing. 1 when
// both opened.
int CreateProfileKeys(const WCHAR* name);
int DeleteScanProfile(const WCHAR* name);
// 1 when the stored profile has `pass_prot` and the settings lock is on.
int IsProfileLocked(const WCHAR* name);
// The profiles not marked "ConfigInvalid" or "ConfigTemporary".
void ListScanProfiles(ProfileNameArray* array);

// --- Named profiles for other starters ---

// The stored current profile, else the first listed one, else empty.
void GetCurrentProfileName(WCHAR* buffer /* kProfileNameCapacity */);
// "ShextProfile" at the module's profile key. Not found: 0 when strict,
// else the first listed profile (or empty) and 1.
int ReadShextProfile(WCHAR* buffer /* kProfileNameCapacity */, int strict);
int WriteShextProfile(const WCHAR* name);
// "CcProfile1".."CcProfile4" for index 0..3, as ReadShextProfile.
int ReadCcProfile(WCHAR* buffer /* kProfileNameCapacity */, int index, int strict);
// Writes the value for the index and empties every other of the four that
// holds the same name (ignoring case). 0 when the write failed.
int WriteCcProfile(const WCHAR* name, int index);

// --- Checksum ---

// Normalises the record in place (text tails and padding zeroed, the MIME
// target derived from the archive and mailbox targets) and returns the
// CRC-32 of the whole record.
std::uint32_t ScanProfileCrc(ScanProfileRecord* record);

}  // namespace orvex
