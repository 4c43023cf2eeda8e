// The scan settings block shared by the scanner, the on-demand scan module,
// the file monitor and the control centre: methods, per-object-kind enable
// flags and actions, three extension lists and the self-extractor limits.
// Its registry form is the scan table plus three "|A|B|" list texts under a
// profile's "Scanner" subkey.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings_table.h"
#include "platform/wintypes.h"

namespace orvex {

using win::WCHAR;

// One extension: at most 10 characters and a terminator, without the dot.
// The empty entry stands for files without an extension.
constexpr int kExtensionChars = 11;
constexpr int kExtensionMaxLength = kExtensionChars - 1;
constexpr std::uint32_t kExtensionListMax = 300;
// Capacity of a joined list text, in characters.
constexpr int kExtensionListTextChars = 6602;

struct ExtensionEntry {
  WCHAR text[kExtensionChars];
};
static_assert(sizeof(ExtensionEntry) == 22);

struct ExtensionList {
  std::uint32_t count;  // 0-300
  ExtensionEntry entries[kExtensionListMax];
};
static_assert(sizeof(ExtensionList) == 6604);

// One object kind: enable word and the action bits for a found infection
// and for one that cannot be cleaned.
struct ScanTargetSettings {
  std::uint32_t enable;
  std::uint32_t action;
  std::uint32_t uncl_action;
};
static_assert(sizeof(ScanTargetSettings) == 12);

// Object kinds, in the block's order.
enum ScanTargetIndex : int {
  kTargetFile = 0,
  kTargetBoot = 1,
  kTargetArch = 2,
  kTargetSfx = 3,
  kTargetRtp = 4,
  kTargetMime = 5,
  kTargetMbx = 6,
  kTargetMem = 7,
  kScanTargetCount = 8,
};

struct ScanSettings {
  std::uint32_t signatures_enable;
  std::uint32_t heuristics_enable;
  std::uint32_t heur_sensitivity;
  std::uint32_t adv_heur_enable;
  std::uint32_t scan_app_adware;
  std::uint32_t scan_app_unsafe;
  // Words the tables neither load nor save; the first two reach the engine
  // as option bits 0 and 1.
  std::uint32_t unsaved_option1;
  std::uint32_t unsaved_option2;
  std::uint32_t unsaved_option3;
  std::uint32_t log_all;
  std::uint32_t unsaved_option4;
  ScanTargetSettings targets[kScanTargetCount];
  ExtensionList added;     // extensions scanned besides the defaults
  ExtensionList removed;   // default extensions not scanned
  ExtensionList excluded;  // skipped when all files are scanned
  std::uint32_t disable_selfextract_detection;
  std::uint32_t enable_selfextract_size_limit;
  std::uint32_t selfextract_size_limit;
};
static_assert(sizeof(ScanSettings) == 19964);
static_assert(offsetof(ScanSettings, log_all) == 36);
static_assert(offsetof(ScanSettings, unsaved_option4) == 40);
static_assert(offsetof(ScanSettings, targets) == 44);
static_assert(offsetof(ScanSettings, added) == 140);
static_assert(offsetof(ScanSettings, removed) == 6744);
static_assert(offsetof(ScanSettings, excluded) == 13348);
static_assert(offsetof(ScanSettings, disable_selfextract_detection) == 19952);
static_assert(offsetof(ScanSettings, selfextract_size_limit) == 19960);

// Group bits of the scan table.
constexpr std::uint32_t kScanGroupMethods = 1;
constexpr std::uint32_t kScanGroupTargets = 2;
constexpr std::uint32_t kScanGroupLists = 4;  // SaveScanSettings: also the three lists
constexpr std::uint32_t kScanGroupSelfExtract = 0x10000000;

// Ids of the list texts in ScanSettingValue.
constexpr std::uint32_t kScanIdExtensionsAdd = 7;
constexpr std::uint32_t kScanIdExtensionsRemove = 8;
constexpr std::uint32_t kScanIdExtensionsExclude = 9;

// Id of a target row: (index << 20) | (kind << 16), kind 1 enable, 2 action,
// 3 uncleanable action.
constexpr std::uint32_t ScanTargetId(int index, int kind) {
  return (static_cast<std::uint32_t>(index) << 20) | (static_cast<std::uint32_t>(kind) << 16);
}

// The scratch record the list table describes: the three joined texts.
struct ScanListTexts {
  WCHAR add[kExtensionListTextChars];
  WCHAR remove[kExtensionListTextChars];
  WCHAR exclude[kExtensionListTextChars];
};
static_assert(sizeof(ScanListTexts) == 3 * 13204);

extern const SettingsTableEntry kScanSettingsTable[];
extern const SettingsTableEntry kScanListTable[];

// The built-in default record and the record of allowed values.
extern const ScanSettings kBuiltinScanDefaults;
extern const ScanSettings kBuiltinScanAllowed;

// Scan table with the mask minus the self-extractor group; with group 4 in
// the mask also the three list texts. 1 only when every write succeeded.
int SaveScanSettings(win::HKEY key, const ScanSettings* record, std::uint32_t mask);

// Scan table for every group but the self-extractor group, then the three
// lists (missing texts read as empty). The caller fills defaults first.
// Returns the result of the table load only.
int LoadScanSettings(win::HKEY key, ScanSettings* record);

// SettingsValueById: ids 7-9 are the raw list texts, every other id a row of
// the scan table outside the self-extractor group.
int ScanSettingValue(win::HKEY key, std::uint32_t id, void* out, std::uint32_t* size,
                     const void* new_value, std::uint32_t new_size);

// "|" followed by each entry and "|", cut at the capacity (characters);
// count 0 gives the empty text.
void JoinExtensionList(const ExtensionEntry* entries, std::uint32_t count, WCHAR* destination,
                       int capacity);

// Adds the pieces of a "|"-separated text to a list of 300 entries: each
// piece cut to 10 characters, duplicates (ignoring case) dropped, "||"
// giving an empty entry, nothing after the final "|".
void SplitExtensionList(const WCHAR* text, ExtensionEntry* entries, std::uint32_t* count);

// 1 when an entry equals the first `length` characters of the extension,
// ignoring case; a length of 0 or less looks for an empty entry.
int ExtensionListHas(const WCHAR* extension, int length, const ExtensionEntry* entries,
                     std::uint32_t count);

// Puts the default's word back wherever the allowed record forbids the
// value. An action word is kept only when it lies wholly within its
// allowed mask and is not 0.
void MergeScanSettings(ScanSettings* record, const ScanSettings* defaults,
                       const ScanSettings* allowed);

void CopyScanSettings(ScanSettings* destination, const ScanSettings* source);

// The built-in defaults into the record and the built-in allowed values into
// `allowed` (when given); a non-zero action or uncleanable action is set on
// all eight targets and then merged against the built-in records.
void DefaultScanSettings(ScanSettings* record, ScanSettings* allowed, std::uint32_t action,
                         std::uint32_t uncl_action);

}  // namespace orvex
