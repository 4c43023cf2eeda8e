// Which files are scanned by extension: the engine's table of default
// extensions, overlaid with the user's added and removed lists, gives the
// effective list (upper case, sorted, no duplicates). When it holds "*" all
// files are scanned and the excluded list is what matters instead. Used by
// the scanner's filter and by the extension editor; no user interface here.
#pragma once

#include <cstdint>

#include "common/scan_settings.h"
#include "platform/wintypes.h"

namespace orvex {

using win::WCHAR;

// Group bits of a default extension.
constexpr std::uint32_t kExtensionGroupAlways = 1;
constexpr std::uint32_t kExtensionGroupArchive = 2;  // with target_arch_enable
constexpr std::uint32_t kExtensionGroupMailbox = 4;  // with target_mbx_enable

// One default extension as the engine gives it: system-code-page text (not
// necessarily terminated) and its group bits.
#pragma pack(push, 1)
struct DefaultExtensionEntry {
  char extension[12];
  std::uint32_t groups;
};
#pragma pack(pop)
static_assert(sizeof(DefaultExtensionEntry) == 16);

// The caller owns the entries.
struct DefaultExtensionTable {
  std::uint32_t count;
  DefaultExtensionEntry* entries;
};

// An effective list handed over to its user (the scanner's filter). Arrays
// come from AllocateExtensionEntries.
struct ExtensionFilter {
  ExtensionEntry* entries;
  std::uint32_t count;
  std::uint32_t all_files;
};

// Gets every entry of the effective list but the empty one.
using ExtensionCallback = void (*)(void* context, const WCHAR* extension);

// Null when the memory is not there; free with FreeExtensionEntries.
ExtensionEntry* AllocateExtensionEntries(std::uint32_t count);
void FreeExtensionEntries(ExtensionEntry* entries);
// Frees the filter's array and clears it.
void FreeExtensionFilter(ExtensionFilter* filter);

// Builds the effective list into a new array (*out, *out_count): default
// extensions of the active groups (1; 2 with archive scanning; 4 with
// mailbox scanning) not in the removed list, plus the added list, upper
// case, without duplicates, sorted. With `all_files`: set to 1 when the list
// holds "*", and the array then holds the excluded list instead. 1, or 0
// when the array cannot be allocated.
int BuildExtensionList(const DefaultExtensionTable* table, const ScanSettings* settings,
                       ExtensionEntry** out, std::uint32_t* out_count,
                       const ExtensionEntry* added, std::uint32_t added_count,
                       const ExtensionEntry* removed, std::uint32_t removed_count,
                       const ExtensionEntry* excluded, std::uint32_t excluded_count,
                       int* all_files);

// Builds the list; sets *no_extension when an entry is empty and passes
// every other entry to the callback (when given). Then frees the array, or
// with free_flag 0 hands it to `filter`, freeing the array the filter held.
int EnumExtensionList(const DefaultExtensionTable* table, const ScanSettings* settings,
                      const ExtensionEntry* added, std::uint32_t added_count,
                      const ExtensionEntry* removed, std::uint32_t removed_count,
                      const ExtensionEntry* excluded, std::uint32_t excluded_count,
                      ExtensionCallback callback, void* context, int* no_extension,
                      int* all_files, int free_flag, ExtensionFilter* filter);

// Ascending, ignoring case.
void SortExtensionEntries(ExtensionEntry* entries, std::uint32_t count);

// Appends the extension cut to 10 characters and upper-cased unless the
// list holds it (ignoring case). The caller sizes the array.
void AddExtensionUnique(const WCHAR* extension, ExtensionEntry* entries, std::uint32_t* count);
void AddExtensionEntries(const ExtensionEntry* extensions, std::uint32_t extension_count,
                         ExtensionEntry* entries, std::uint32_t* count);

// Appends the extension as it is (at most 10 characters) unless the list
// holds it or has `maximum` entries; 1 when appended.
int AppendExtension(ExtensionEntry* entries, std::uint32_t* count, const WCHAR* extension,
                    std::uint32_t maximum);
// Removes it (ignoring case), closing the gap; 1 when it was there.
int DropExtension(ExtensionEntry* entries, std::uint32_t* count, const WCHAR* extension);

// AppendExtension and DropExtension, extension first.
int AddExtensionEntry(const WCHAR* extension, ExtensionEntry* entries, std::uint32_t* count,
                      std::uint32_t maximum);
int RemoveExtensionEntry(const WCHAR* extension, ExtensionEntry* entries, std::uint32_t* count);

// Out of the removed list; into the added list unless the table holds it in
// group 1. Neither list grows past its 300 entries, whatever the maximum.
void AddExtensionToLists(const DefaultExtensionTable* table, const WCHAR* extension,
                         ExtensionList* added, ExtensionList* removed, std::uint32_t maximum);
// Out of the added list; into the removed list when the table holds it in
// any group.
void RemoveExtensionFromLists(const DefaultExtensionTable* table, const WCHAR* extension,
                              ExtensionList* added, ExtensionList* removed,
                              std::uint32_t maximum);

// 1 when an entry of the groups in `mask` equals the extension, ignoring case.
int DefaultExtensionTableHas(const DefaultExtensionTable* table, const WCHAR* extension,
                             std::uint32_t mask);

// The next entry of the groups from *index on: its text (kExtensionChars
// characters) and *index past it; 0 at the end.
int NextDefaultExtension(const DefaultExtensionTable* table, std::uint32_t mask,
                         std::uint32_t* index, WCHAR* extension);
std::uint32_t CountDefaultExtensions(const DefaultExtensionTable* table, std::uint32_t mask);
// AddExtensionUnique of every entry of the groups that the removed list does
// not hold.
void AddDefaultExtensions(const DefaultExtensionTable* table, std::uint32_t mask,
                          ExtensionEntry* entries, std::uint32_t* count,
                          const ExtensionEntry* removed, std::uint32_t removed_count);

void CopyExtensionEntries(std::uint32_t count, const ExtensionEntry* source,
                          std::uint32_t* out_count, ExtensionEntry* destination);

}  // namespace orvex
