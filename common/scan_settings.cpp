/*
 * Moves the scan settings block between memory and the registry and holds its values to what may
 * be chosen. Two tables drive the registry side: one maps the plain words of ScanSettings, the
 * other maps three texts in a temporary ScanListTexts, because the extension lists are arrays in
 * memory but joined strings in the registry. Saving joins the arrays into that scratch record, and
 * loading splits the texts back into arrays. Loading expects a record already filled with defaults
 * and does not merge, so a caller that needs the limits applied has to run MergeScanSettings
 * afterwards.
 */
#include "common/scan_settings.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "common/strings.h"
#include "platform/text.h"

namespace orvex {

namespace {

// Load, save and single-value access all mask with this, so the three self-extractor rows stay in
// the scan table but are out of reach of those functions.
constexpr std::uint32_t kNotSelfExtract = ~kScanGroupSelfExtract;

// Byte offset of one word of a target, where word 0 is enable, 1 action and 2 uncl_action. For
// kTargetSfx and word 1 it gives 44 + 3 * 12 + 4 = 84.
constexpr std::uint32_t TargetOffset(int index, int word) {
  return static_cast<std::uint32_t>(offsetof(ScanSettings, targets) +
                                    index * sizeof(ScanTargetSettings) + word * 4);
}

constexpr SettingsTableEntry TargetRow(int index, int kind, const char16_t* name,
                                       std::uint32_t value) {
  // Kinds count from 1 and words from 0, hence the minus one. Index 3 with kind 2 describes offset
  // 84 under id 0x320000.
  return SettingDword(TargetOffset(index, kind - 1), name, value, ScanTargetId(index, kind),
                      kScanGroupTargets);
}

// Length of an entry that may have lost its terminator.
int EntryLength(const ExtensionEntry& entry) {
  // Stops after 10 characters without looking at the eleventh, so the result leaves room for a
  // separator and a terminator in the buffers sized from kExtensionChars.
  int n = 0;
  while (n < kExtensionMaxLength && entry.text[n] != 0) ++n;
  return n;
}

std::uint32_t ClampCount(std::uint32_t count) {
  return count > kExtensionListMax ? kExtensionListMax : count;
}

constexpr ScanSettings MakeRecord(const std::uint32_t (&words)[11],
                                  const ScanTargetSettings (&targets)[8]) {
  // Value initialisation leaves whatever is not set below at zero: the three lists are empty and
  // the self-extractor words are 0.
  ScanSettings s{};
  std::uint32_t* w[11] = {&s.signatures_enable, &s.heuristics_enable, &s.heur_sensitivity,
                          &s.adv_heur_enable,   &s.scan_app_adware,   &s.scan_app_unsafe,
                          &s.unsaved_option1,   &s.unsaved_option2,   &s.unsaved_option3,
                          &s.log_all,           &s.unsaved_option4};
  for (int i = 0; i < 11; ++i) *w[i] = words[i];
  for (int i = 0; i < kScanTargetCount; ++i) s.targets[i] = targets[i];
  return s;
}

// The eleven option words at the start of the block, in order.
std::uint32_t* OptionWords(ScanSettings* s, int i) {
  // The index must be 0 to 10 and is not checked. MergeScanSettings pairs words of three records
  // by this index, so one order has to serve them all.
  std::uint32_t* w[11] = {&s->signatures_enable, &s->heuristics_enable, &s->heur_sensitivity,
                          &s->adv_heur_enable,   &s->scan_app_adware,   &s->scan_app_unsafe,
                          &s->unsaved_option1,   &s->unsaved_option2,   &s->unsaved_option3,
                          &s->log_all,           &s->unsaved_option4};
  return w[i];
}
std::uint32_t OptionWord(const ScanSettings* s, int i) {
  // The cast only lets both accessors share one list. Nothing is written through it, which matters
  // because the built-in records are const.
  return *OptionWords(const_cast<ScanSettings*>(s), i);
}

// An action survives only when every one of its bits may be chosen; a word
// with a forbidden bit would carry that action out all the same.
std::uint32_t MergeAction(std::uint32_t value, std::uint32_t default_value, std::uint32_t mask) {
  // With mask 0x100FD a value of 4 is kept, 2 falls back because it shares no bit with the mask,
  // and 6 falls back because its bit 2 lies outside. Zero falls back for every mask.
  if ((value & mask) == 0 || (value & ~mask) != 0) return default_value;
  return value;
}

}  // namespace

// A word without a row here, such as unsaved_option1, is neither loaded nor saved. The row
// defaults are a separate set from kBuiltinScanDefaults: kTargetBoot and kTargetMem are enabled
// here but not there, kTargetSfx and kTargetRtp the other way round.
const SettingsTableEntry kScanSettingsTable[] = {
    SettingDword(offsetof(ScanSettings, signatures_enable), u"signatures_enable", 1, 1, 1),
    SettingDword(offsetof(ScanSettings, heuristics_enable), u"heuristics_enable", 1, 2, 1),
    SettingDword(offsetof(ScanSettings, heur_sensitivity), u"heur_sensitivity", 1, 3, 1),
    SettingDword(offsetof(ScanSettings, adv_heur_enable), u"adv_heur_enable", 0, 6, 1),
    SettingDword(offsetof(ScanSettings, scan_app_adware), u"scan_app_adware", 1, 10, 1),
    SettingDword(offsetof(ScanSettings, scan_app_unsafe), u"scan_app_unsafe", 0, 11, 1),
    SettingDword(offsetof(ScanSettings, log_all), u"log_all", 0, 4, 1),
    SettingDword(offsetof(ScanSettings, disable_selfextract_detection),
                 u"disable_selfextract_detection", 0, 16384, kScanGroupSelfExtract),
    SettingDword(offsetof(ScanSettings, enable_selfextract_size_limit),
                 u"enable_selfextract_size_limit", 0, 16385, kScanGroupSelfExtract),
    SettingDword(offsetof(ScanSettings, selfextract_size_limit), u"selfextract_size_limit", 0,
                 16386, kScanGroupSelfExtract),
    TargetRow(kTargetFile, 1, u"target_file_enable", 1),
    TargetRow(kTargetFile, 2, u"target_file_action", 4),
    TargetRow(kTargetFile, 3, u"target_file_uncl_action", 4),
    TargetRow(kTargetBoot, 1, u"target_boot_enable", 1),
    TargetRow(kTargetBoot, 2, u"target_boot_action", 4),
    TargetRow(kTargetBoot, 3, u"target_boot_uncl_action", 4),
    TargetRow(kTargetArch, 1, u"target_arch_enable", 0),
    TargetRow(kTargetArch, 2, u"target_arch_action", 4),
    TargetRow(kTargetArch, 3, u"target_arch_uncl_action", 4),
    TargetRow(kTargetSfx, 1, u"target_sfx_enable", 0),
    TargetRow(kTargetSfx, 2, u"target_sfx_action", 4),
    TargetRow(kTargetSfx, 3, u"target_sfx_uncl_action", 4),
    TargetRow(kTargetRtp, 1, u"target_rtp_enable", 0),
    TargetRow(kTargetRtp, 2, u"target_rtp_action", 4),
    TargetRow(kTargetRtp, 3, u"target_rtp_uncl_action", 4),
    TargetRow(kTargetMime, 1, u"target_mime_enable", 0),
    TargetRow(kTargetMime, 2, u"target_mime_action", 4),
    TargetRow(kTargetMime, 3, u"target_mime_uncl_action", 4),
    TargetRow(kTargetMbx, 1, u"target_mbx_enable", 0),
    TargetRow(kTargetMbx, 2, u"target_mbx_action", 4),
    TargetRow(kTargetMbx, 3, u"target_mbx_uncl_action", 4),
    TargetRow(kTargetMem, 1, u"target_mem_enable", 1),
    TargetRow(kTargetMem, 2, u"target_mem_action", 4),
    TargetRow(kTargetMem, 3, u"target_mem_uncl_action", 4),
    SettingsTableEnd(),
};

// Offsets refer to ScanListTexts, not ScanSettings, so this table must only be used with the
// scratch record. Sizes are in bytes (13204 each), whereas JoinExtensionList takes its capacity in
// characters (6602).
const SettingsTableEntry kScanListTable[] = {
    SettingText(SETTING_STRING, offsetof(ScanListTexts, add), sizeof(ScanListTexts::add),
                u"scan_extensions_add", nullptr, kScanIdExtensionsAdd, kAllGroups),
    SettingText(SETTING_STRING, offsetof(ScanListTexts, remove), sizeof(ScanListTexts::remove),
                u"scan_extensions_remove", nullptr, kScanIdExtensionsRemove, kAllGroups),
    SettingText(SETTING_STRING, offsetof(ScanListTexts, exclude), sizeof(ScanListTexts::exclude),
                u"scan_extensions_exclude", nullptr, kScanIdExtensionsExclude, kAllGroups),
    SettingsTableEnd(),
};

// The first row follows the field order of the block, so its last two numbers are log_all (0) and
// unsaved_option4 (1). constinit has the record ready before any dynamic initialiser runs.
constinit const ScanSettings kBuiltinScanDefaults = MakeRecord(
    {1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1},
    {{1, 4, 4}, {0, 4, 4}, {0, 4, 4}, {1, 4, 4}, {1, 4, 4}, {0, 4, 4}, {0, 4, 4}, {0, 4, 4}});

// For option and enable words, 0 pins the default and non-zero leaves the choice open; for actions
// the word is a mask of permitted bits. Merged against both built-in records, kTargetFile
// therefore stays enabled, and of the targets only kTargetArch, kTargetSfx and kTargetRtp can be
// switched.
constinit const ScanSettings kBuiltinScanAllowed = MakeRecord(
    {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1},
    {{0, 0x100FF, 0x100FD},
     {0, 0x10007, 0x10005},
     {1, 0x100FF, 0x100FD},
     {1, 0x100FF, 0x100FD},
     {1, 0x100FF, 0x100FD},
     {0, 0x100FF, 0x100FD},
     {0, 0x100FF, 0x100FD},
     {0, 0x10005, 0x10005}});

int SaveScanSettings(win::HKEY key, const ScanSettings* record, std::uint32_t mask) {
  int ok = SettingsSave(key, record, kScanSettingsTable, mask & kNotSelfExtract);
  if (mask & kScanGroupLists) {
    // The three texts take 39612 bytes together, so they live on the heap rather than the stack.
    std::unique_ptr<ScanListTexts> texts(new (std::nothrow) ScanListTexts);
    // The table rows have been written by now; 0 reports that the lists were not, and nothing is
    // rolled back.
    if (!texts) return 0;
    // A count past 300 (a damaged record) must not read past the list.
    JoinExtensionList(record->added.entries, ClampCount(record->added.count), texts->add,
                      kExtensionListTextChars);
    JoinExtensionList(record->removed.entries, ClampCount(record->removed.count), texts->remove,
                      kExtensionListTextChars);
    JoinExtensionList(record->excluded.entries, ClampCount(record->excluded.count),
                      texts->exclude, kExtensionListTextChars);
    // A failure here clears the result, but success does not hide an earlier failure of the table
    // save.
    if (!SettingsSave(key, texts.get(), kScanListTable, kAllGroups)) ok = 0;
  }
  return ok;
}

int LoadScanSettings(win::HKEY key, ScanSettings* record) {
  int ok = SettingsLoad(key, record, kScanSettingsTable, kNotSelfExtract);
  // SplitExtensionList appends at the current count, so without this reset the stored extensions
  // would be added to whatever the record held.
  record->added.count = 0;
  record->removed.count = 0;
  record->excluded.count = 0;
  std::unique_ptr<ScanListTexts> texts(new (std::nothrow) ScanListTexts);
  // Without memory for the texts the lists stay empty, and the return value still speaks for the
  // table alone.
  if (!texts) return ok;
  // No list row has a default: a missing text stays empty.
  SettingsDefaults(texts.get(), kScanListTable, kAllGroups);
  SettingsLoad(key, texts.get(), kScanListTable, kAllGroups);
  SplitExtensionList(texts->add, record->added.entries, &record->added.count);
  SplitExtensionList(texts->remove, record->removed.entries, &record->removed.count);
  SplitExtensionList(texts->exclude, record->excluded.entries, &record->excluded.count);
  return ok;
}

int ScanSettingValue(win::HKEY key, std::uint32_t id, void* out, std::uint32_t* size,
                     const void* new_value, std::uint32_t new_size) {
  // The list ids are consecutive and no scan table row uses 7 to 9, so a range test is enough to
  // pick the table. A list written this way is stored as raw text; cutting and removal of
  // duplicates happen when LoadScanSettings splits it.
  if (id >= kScanIdExtensionsAdd && id <= kScanIdExtensionsExclude)
    return SettingsValueById(key, id, out, size, new_value, new_size, kScanListTable, kAllGroups);
  return SettingsValueById(key, id, out, size, new_value, new_size, kScanSettingsTable,
                           kNotSelfExtract);
}

void JoinExtensionList(const ExtensionEntry* entries, std::uint32_t count, WCHAR* destination,
                       int capacity) {
  if (!destination || capacity <= 0) return;
  destination[0] = 0;
  if (count == 0 || !entries) return;
  // The opening bar makes an empty entry visible: "EXE" and an empty entry give "|EXE||", and a
  // single empty entry gives "||", which differs from the empty text of an empty list.
  CopyString(destination, u"|", capacity);
  // Twelve characters hold the longest piece exactly: 10 of text, the bar and the terminator. 300
  // such entries need 300 * 11 + 1 = 3301 characters, well inside kExtensionListTextChars.
  WCHAR piece[kExtensionChars + 1];
  for (std::uint32_t i = 0; i < count; ++i) {
    int n = EntryLength(entries[i]);
    std::memcpy(piece, entries[i].text, n * sizeof(WCHAR));
    piece[n] = u'|';
    piece[n + 1] = 0;
    AppendString(destination, piece, capacity);
  }
}

void SplitExtensionList(const WCHAR* text, ExtensionEntry* entries, std::uint32_t* count) {
  if (!text || !entries || !count) return;
  const WCHAR* p = text;
  // Only one leading bar is dropped, so "||EXE|" still yields an empty entry followed by "EXE".
  if (*p == u'|') ++p;
  // Pieces that come after the list has reached 300 entries are dropped silently.
  while (*p != 0 && *count < kExtensionListMax) {
    const WCHAR* end = p;
    while (*end != 0 && *end != u'|') ++end;
    int length = static_cast<int>(end - p);
    // The cut comes before the duplicate check, so two pieces that differ only after the tenth
    // character end up as one entry. It also keeps the terminator within the entry.
    if (length > kExtensionMaxLength) length = kExtensionMaxLength;
    if (!ExtensionListHas(p, length, entries, *count)) {
      ExtensionEntry& e = entries[*count];
      std::memcpy(e.text, p, length * sizeof(WCHAR));
      e.text[length] = 0;
      ++*count;
    }
    // After a closing bar this lands on the terminator and the loop ends, which is why "EXE|" does
    // not produce an extra empty entry.
    p = (*end == u'|') ? end + 1 : end;
  }
}

int ExtensionListHas(const WCHAR* extension, int length, const ExtensionEntry* entries,
                     std::uint32_t count) {
  if (!entries) return 0;
  if (length < 0 || !extension) length = 0;
  // The view takes the length on trust, so the caller must have that many readable characters. No
  // terminator is needed, which lets SplitExtensionList pass a piece from the middle of its text.
  std::u16string_view wanted(extension ? extension : u"", static_cast<std::size_t>(length));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::u16string_view entry(entries[i].text, static_cast<std::size_t>(EntryLength(entries[i])));
    // Whole entries must match: "HTM" does not find "HTML". Since entries stop at 10 characters, a
    // longer extension is not found unless the caller cuts it first.
    if (entry.size() == wanted.size() && win::EqualIgnoreCase(entry, wanted)) return 1;
  }
  return 0;
}

void MergeScanSettings(ScanSettings* record, const ScanSettings* defaults,
                       const ScanSettings* allowed) {
  // Only the option words and the targets are merged; the extension lists and the self-extractor
  // words keep the record's values.
  for (int i = 0; i < 11; ++i) {
    if (OptionWord(allowed, i) == 0) *OptionWords(record, i) = OptionWord(defaults, i);
  }
  for (int i = 0; i < kScanTargetCount; ++i) {
    ScanTargetSettings& t = record->targets[i];
    const ScanTargetSettings& d = defaults->targets[i];
    const ScanTargetSettings& a = allowed->targets[i];
    if (a.enable == 0) t.enable = d.enable;
    t.action = MergeAction(t.action, d.action, a.action);
    t.uncl_action = MergeAction(t.uncl_action, d.uncl_action, a.uncl_action);
  }
}

void CopyScanSettings(ScanSettings* destination, const ScanSettings* source) {
  // memcpy must not be given overlapping blocks, so copying a record onto itself is skipped.
  if (destination != source) std::memcpy(destination, source, sizeof(ScanSettings));
}

void DefaultScanSettings(ScanSettings* record, ScanSettings* allowed, std::uint32_t action,
                         std::uint32_t uncl_action) {
  CopyScanSettings(record, &kBuiltinScanDefaults);
  if (allowed) CopyScanSettings(allowed, &kBuiltinScanAllowed);
  // The built-in defaults already satisfy the built-in limits, as action 4 lies within every mask,
  // so a merge is needed only after an override.
  if (action == 0 && uncl_action == 0) return;
  for (ScanTargetSettings& t : record->targets) {
    if (action) t.action = action;
    if (uncl_action) t.uncl_action = uncl_action;
  }
  // One action may not suit every target. With 0x20, kTargetFile keeps it under mask 0x100FF,
  // while kTargetBoot (0x10007) and kTargetMem (0x10005) go back to 4.
  MergeScanSettings(record, &kBuiltinScanDefaults, &kBuiltinScanAllowed);
}

}  // namespace orvex
