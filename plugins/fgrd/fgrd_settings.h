// The file monitor's settings record: its defaults, the registry values of
// the profile "Default" ("Settings" key, with the exclusion list "exc"),
// the host's option values of the scan block and the driver's start type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/scan_settings.h"
#include "platform/wintypes.h"

namespace orvex::fgrd {

using win::DWORD;
using win::HKEY;
using win::WCHAR;

constexpr int kExclusionPathChars = 262;
constexpr int kExclusionsMax = 50;
constexpr DWORD kExclusionFolder = 0;
constexpr DWORD kExclusionFile = 1;
constexpr DWORD kExclusionBootSector = 2;
// "exc" longer than this is not read.
constexpr DWORD kExclusionValueMax = 26600;
// XORed into the high half of a boot-sector id to give its check value.
constexpr std::uint16_t kBootCheckConstant = 0x5A3C;
constexpr int kBootSectorNameChars = 32;

#pragma pack(push, 1)
struct FgrdExclusion {
  WCHAR path[kExclusionPathChars];  // a boot sector: its display text
  std::uint32_t type;
  std::uint8_t subfolders;
  std::uint8_t temporary;
};
#pragma pack(pop)
static_assert(sizeof(FgrdExclusion) == 530);

struct FgrdSettings {
  ScanSettings scan;
  std::uint32_t enabled;
  std::uint32_t check_on_open;
  std::uint32_t check_on_execute;
  std::uint32_t check_on_create;
  std::uint32_t quarantine_on_create;
  std::uint32_t ah_quarantine_on_create;
  std::uint32_t cache_enable;
  std::uint32_t check_on_rename;
  std::uint32_t media_floppies;
  std::uint32_t media_local;
  std::uint32_t media_network;
  std::uint32_t boot_on_access;
  std::uint32_t boot_on_shutdown;
  std::uint32_t sec_clean;
  std::uint32_t sec_delete;
  std::uint32_t sec_rename;
  std::uint32_t sec_exclude;
  std::uint32_t sec_replace;
  std::uint32_t autoupd_notify;
  std::uint32_t exclusion_count;
  FgrdExclusion exclusions[kExclusionsMax];
  std::uint32_t autorun_enabled;
  std::uint32_t manualstop_enabled;
  std::uint32_t autorun_dynamic;
};
static_assert(offsetof(FgrdSettings, enabled) == 19964);
static_assert(offsetof(FgrdSettings, exclusions) == 19964 + 20 * 4);
static_assert(sizeof(FgrdSettings) == 19964 + 20 * 4 + 50 * 530 + 3 * 4);

// File action bits the monitor reads.
constexpr std::uint32_t kActionBitClean = 2;
constexpr std::uint32_t kActionBitPrompt = 4;

void FgrdSettingsDefaults(FgrdSettings* settings);

// A word of the record by a name of some outside form (items, old values).
struct FgrdNamedWord {
  const WCHAR* name;
  std::uint32_t* (*field)(FgrdSettings*);
};
#define FGRD_NAMED_WORD(name, member) \
  ::orvex::fgrd::FgrdNamedWord { name, [](::orvex::fgrd::FgrdSettings* s) { return &s->member; } }

// The bytes of a value of at most `limit` bytes; empty when it is missing
// or larger.
std::vector<std::uint8_t> ReadBinaryValue(HKEY key, const WCHAR* name, DWORD limit);

// The display name of boot-sector exclusions (string 55), set at load.
void SetBootSectorName(const WCHAR* name);
const WCHAR* BootSectorName();
// The display text of a boot-sector exclusion with that id (262
// characters).
void BootSectorExclusionText(std::uint32_t id, WCHAR* out);

// "exc": every entry as {u32 L, L bytes, u32 type, byte subfolders, byte
// temporary}, then u32 0xFFFFFFFF.
std::vector<std::uint8_t> EncodeExclusions(const FgrdExclusion* entries, std::uint32_t count);
// Entries in order until `count`, the end marker or 50; the number taken.
std::uint32_t DecodeExclusions(const std::uint8_t* bytes, std::size_t size, std::uint32_t count,
                               FgrdExclusion* entries);

// Reads the DWORDs, "exc_num" and "exc"; then the driver's start type.
void LoadFgrdSettings(HKEY key, FgrdSettings* settings);
// Writes them and sets the driver's start type; 1 when every write went.
int SaveFgrdSettings(HKEY key, const FgrdSettings* settings);
// The host options of the scan block when the "Scanner" key of "Default"
// opens, then the "Settings" key.
void LoadFgrdProfile(FgrdSettings* settings);
void SaveFgrdProfile(const FgrdSettings* settings);
// Without defaults: the scan fields the host options give, read straight
// from the "Scanner" key's values, then the "Settings" key.
void ReloadFgrdProfile(FgrdSettings* settings);
// 0 when 50 entries are there.
int AddExclusion(FgrdSettings* settings, const WCHAR* path, DWORD type, bool subfolders, bool temporary);
// Rewrites "exc" and "exc_num" of "Default" without the temporary entries.
void RemoveTemporaryExclusions();

}  // namespace orvex::fgrd
