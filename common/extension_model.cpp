/*
 * Works out which file extensions a scan covers and edits the user's lists of added and removed
 * ones. BuildExtensionList merges the default table's active groups, less the removed entries,
 * with the added ones and sorts the result; if "*" is among them and the caller asks for that
 * flag, the excluded list takes its place. EnumExtensionList reports that result through a
 * callback and can leave the array with a filter. Lookups ignore letter case, and an empty entry
 * stands for files without an extension. Arrays carry no capacity of their own, so room must be
 * ensured by the caller or through a maximum.
 */
#include "common/extension_model.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/strings.h"
#include "platform/text.h"

namespace orvex {

namespace {

// The view points into the entry, so it goes stale as soon as the entry is overwritten or moved.
// The scan is bounded and does not rely on a terminator.
std::u16string_view EntryText(const ExtensionEntry& entry) {
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(kExtensionMaxLength) && entry.text[n] != 0) ++n;
  return std::u16string_view(entry.text, n);
}

// The extension as an entry would hold it: at most 10 characters.
std::u16string_view Cut(const WCHAR* extension) {
  // Null becomes the empty extension, which is a valid entry and not an error.
  if (!extension) return {};
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(kExtensionMaxLength) && extension[n] != 0) ++n;
  return std::u16string_view(extension, n);
}

// Compares whole texts: "HTM" matches "htm" but not "html", and "*" matches just itself. With a
// count of 0 the array is not touched and may be null.
bool Holds(const ExtensionEntry* entries, std::uint32_t count, std::u16string_view text) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::u16string_view entry = EntryText(entries[i]);
    if (entry.size() == text.size() && win::EqualIgnoreCase(entry, text)) return true;
  }
  return false;
}

// The text must already be cut to 10 characters, or the copy and the terminator would run past the
// entry.
void Store(ExtensionEntry* entry, std::u16string_view text) {
  std::memcpy(entry->text, text.data(), text.size() * sizeof(WCHAR));
  entry->text[text.size()] = 0;
}

// The engine's text may fill all 12 bytes without a terminator.
std::u16string DefaultText(const DefaultExtensionEntry& entry) {
  // One byte more than the field, so a text filling all 12 bytes still gets a terminator. The wide
  // buffer has as many places, since a byte yields at most one wide character.
  char narrow[sizeof(entry.extension) + 1];
  std::memcpy(narrow, entry.extension, sizeof(entry.extension));
  narrow[sizeof(entry.extension)] = 0;
  WCHAR wide[sizeof(narrow)];
  AnsiToWide(narrow, wide, static_cast<int>(sizeof(narrow)));
  return std::u16string(wide);
}

// Without settings just the unconditional group is active. A table entry takes part when it shares
// at least one bit with the result.
std::uint32_t ActiveGroups(const ScanSettings* settings) {
  std::uint32_t groups = kExtensionGroupAlways;
  if (settings && settings->targets[kTargetArch].enable) groups |= kExtensionGroupArchive;
  if (settings && settings->targets[kTargetMbx].enable) groups |= kExtensionGroupMailbox;
  return groups;
}

std::uint32_t ListLimit(std::uint32_t maximum) {
  return maximum < kExtensionListMax ? maximum : kExtensionListMax;
}

}  // namespace

// A count of 0 still allocates one entry, so null means a failed allocation and not an empty list.
// Release the array with FreeExtensionEntries, which matches the new[] used here.
ExtensionEntry* AllocateExtensionEntries(std::uint32_t count) {
  return new (std::nothrow) ExtensionEntry[count ? count : 1];
}

void FreeExtensionEntries(ExtensionEntry* entries) { delete[] entries; }

void FreeExtensionFilter(ExtensionFilter* filter) {
  if (!filter) return;
  FreeExtensionEntries(filter->entries);
  // Resetting the fields leaves an empty filter that can be freed again or refilled. The filter
  // object itself stays with the caller.
  filter->entries = nullptr;
  filter->count = 0;
  filter->all_files = 0;
}

// On success the caller owns *out and frees it with FreeExtensionEntries, even when the count is
// 0. On failure *all_files is not written.
int BuildExtensionList(const DefaultExtensionTable* table, const ScanSettings* settings,
                       ExtensionEntry** out, std::uint32_t* out_count,
                       const ExtensionEntry* added, std::uint32_t added_count,
                       const ExtensionEntry* removed, std::uint32_t removed_count,
                       const ExtensionEntry* excluded, std::uint32_t excluded_count,
                       int* all_files) {
  if (!out || !out_count) return 0;
  *out = nullptr;
  *out_count = 0;
  // A null list counts as empty whatever count comes with it.
  if (!added) added_count = 0;
  if (!removed) removed_count = 0;
  if (!excluded) excluded_count = 0;
  const std::uint32_t groups = ActiveGroups(settings);

  // An upper bound, because the add functions used below do not check for room. With 40 active
  // defaults, 3 added and 60 excluded entries it is 60: the array holds either the merged list or
  // the excluded one, not both. Duplicates and removed entries are not subtracted. The sum is
  // 64-bit so that it cannot wrap.
  std::uint64_t size = std::uint64_t{CountDefaultExtensions(table, groups)} + added_count;
  if (size < excluded_count) size = excluded_count;
  if (size > 0xFFFFFFFFu) return 0;
  ExtensionEntry* entries = AllocateExtensionEntries(static_cast<std::uint32_t>(size));
  if (!entries) return 0;

  std::uint32_t count = 0;
  // The removed list filters the defaults alone; an extension that is also in the added list still
  // gets in on the next line.
  AddDefaultExtensions(table, groups, entries, &count, removed, removed_count);
  AddExtensionEntries(added, added_count, entries, &count);
  SortExtensionEntries(entries, count);

  // If the caller passes no flag, "*" stays an ordinary entry and the excluded list is ignored.
  if (all_files) {
    *all_files = Holds(entries, count, u"*") ? 1 : 0;
    if (*all_files) {
      // Starts the array over, so the result now names what to leave out. These entries follow the
      // sort and keep the order of the excluded list.
      count = 0;
      AddExtensionEntries(excluded, excluded_count, entries, &count);
    }
  }
  *out = entries;
  *out_count = count;
  return 1;
}

int EnumExtensionList(const DefaultExtensionTable* table, const ScanSettings* settings,
                      const ExtensionEntry* added, std::uint32_t added_count,
                      const ExtensionEntry* removed, std::uint32_t removed_count,
                      const ExtensionEntry* excluded, std::uint32_t excluded_count,
                      ExtensionCallback callback, void* context, int* no_extension,
                      int* all_files, int free_flag, ExtensionFilter* filter) {
  ExtensionEntry* entries = nullptr;
  std::uint32_t count = 0;
  // Set before building, so the flag is defined even when the function fails.
  if (no_extension) *no_extension = 0;
  if (!BuildExtensionList(table, settings, &entries, &count, added, added_count, removed,
                          removed_count, excluded, excluded_count, all_files))
    return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The empty entry is reported through the flag and not through the callback. When *all_files
    // is 1, the flag and the callbacks describe exclusions.
    if (entries[i].text[0] == 0) {
      if (no_extension) *no_extension = 1;
    } else if (callback) {
      callback(context, entries[i].text);
    }
  }
  // Without a filter to take the array it is freed here, so a callback must not keep the text
  // pointer it was given.
  if (free_flag || !filter) {
    FreeExtensionEntries(entries);
  } else {
    // The filter's previous array is released first, so its entries must be null or come from
    // AllocateExtensionEntries; an uninitialised filter must not be passed. From here on the
    // filter owns the new array.
    FreeExtensionEntries(filter->entries);
    filter->entries = entries;
    filter->count = count;
    filter->all_files = (all_files && *all_files) ? 1 : 0;
  }
  return 1;
}

void SortExtensionEntries(ExtensionEntry* entries, std::uint32_t count) {
  if (!entries || count < 2) return;
  bool exchanged = true;
  // Exchanges neighbours until a pass changes nothing, so a list already in order costs one pass.
  while (exchanged) {
    exchanged = false;
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
      // The comparison must stay strict: exchanging equal neighbours would set the flag on each
      // pass and the loop would not end.
      if (win::CompareIgnoreCase(EntryText(entries[i]), EntryText(entries[i + 1])) > 0) {
        ExtensionEntry t = entries[i];
        entries[i] = entries[i + 1];
        entries[i + 1] = t;
        exchanged = true;
      }
    }
  }
}

// Has no maximum, so the caller must provide room for one more entry. Texts are stored in upper
// case, unlike in AppendExtension, which keeps the case it is given.
void AddExtensionUnique(const WCHAR* extension, ExtensionEntry* entries, std::uint32_t* count) {
  if (!entries || !count) return;
  std::u16string upper = win::ToUpper(Cut(extension));
  if (Holds(entries, *count, upper)) return;
  Store(&entries[*count], upper);
  ++*count;
}

void AddExtensionEntries(const ExtensionEntry* extensions, std::uint32_t extension_count,
                         ExtensionEntry* entries, std::uint32_t* count) {
  if (!extensions) return;
  for (std::uint32_t i = 0; i < extension_count; ++i) {
    // The copy provides the terminator that AddExtensionUnique needs, as a view into the entry
    // does not promise one.
    std::u16string text(EntryText(extensions[i]));
    AddExtensionUnique(text.c_str(), entries, count);
  }
}

int AppendExtension(ExtensionEntry* entries, std::uint32_t* count, const WCHAR* extension,
                    std::uint32_t maximum) {
  if (!entries || !count) return 0;
  std::u16string_view text = Cut(extension);
  // A full list and a duplicate both give 0, so the caller cannot tell them apart.
  if (*count >= maximum || Holds(entries, *count, text)) return 0;
  Store(&entries[*count], text);
  ++*count;
  return 1;
}

int DropExtension(ExtensionEntry* entries, std::uint32_t* count, const WCHAR* extension) {
  if (!entries || !count) return 0;
  std::u16string_view text = Cut(extension);
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::u16string_view entry = EntryText(entries[i]);
    if (entry.size() == text.size() && win::EqualIgnoreCase(entry, text)) {
      // Closes the gap and keeps the order. Dropping index 1 of 4 moves 4 - 1 - 1 = 2 entries;
      // dropping the last moves none. The ranges overlap, hence memmove.
      std::memmove(&entries[i], &entries[i + 1], (*count - i - 1) * sizeof(ExtensionEntry));
      --*count;
      return 1;
    }
  }
  return 0;
}

int AddExtensionEntry(const WCHAR* extension, ExtensionEntry* entries, std::uint32_t* count,
                      std::uint32_t maximum) {
  // The maximum is passed on as it is, without the ListLimit cap that the two-list functions
  // apply.
  return AppendExtension(entries, count, extension, maximum);
}

int RemoveExtensionEntry(const WCHAR* extension, ExtensionEntry* entries, std::uint32_t* count) {
  return DropExtension(entries, count, extension);
}

void AddExtensionToLists(const DefaultExtensionTable* table, const WCHAR* extension,
                         ExtensionList* added, ExtensionList* removed, std::uint32_t maximum) {
  if (removed) DropExtension(removed->entries, &removed->count, extension);
  // An unconditional default comes back by leaving the removed list, so it needs no added entry.
  // One that belongs just to the archive or mailbox group is added, because otherwise it would
  // vanish when that target is off.
  if (added && !DefaultExtensionTableHas(table, extension, kExtensionGroupAlways))
    AppendExtension(added->entries, &added->count, extension, ListLimit(maximum));
}

void RemoveExtensionFromLists(const DefaultExtensionTable* table, const WCHAR* extension,
                              ExtensionList* added, ExtensionList* removed,
                              std::uint32_t maximum) {
  if (added) DropExtension(added->entries, &added->count, extension);
  // Checks all groups, unlike the add above, since a default of any group could bring the
  // extension back. One that is not in the table is gone once it leaves the added list.
  if (removed && DefaultExtensionTableHas(table, extension, kAllGroups))
    AppendExtension(removed->entries, &removed->count, extension, ListLimit(maximum));
}

int DefaultExtensionTableHas(const DefaultExtensionTable* table, const WCHAR* extension,
                             std::uint32_t mask) {
  if (!table || !table->entries) return 0;
  // Null is looked up as the empty extension. The text is compared at full length, not cut to 10
  // characters.
  std::u16string_view wanted(extension ? extension : u"");
  for (std::uint32_t i = 0; i < table->count; ++i) {
    const DefaultExtensionEntry& e = table->entries[i];
    if ((e.groups & mask) == 0) continue;
    std::u16string text = DefaultText(e);
    if (text.size() == wanted.size() && win::EqualIgnoreCase(text, wanted)) return 1;
  }
  return 0;
}

// Steps through the matching entries with the caller's index, which starts at 0. The output needs
// room for kExtensionChars characters and may be null when just counting.
int NextDefaultExtension(const DefaultExtensionTable* table, std::uint32_t mask,
                         std::uint32_t* index, WCHAR* extension) {
  if (!table || !table->entries || !index) return 0;
  while (*index < table->count) {
    // The index moves on before the group test, so the next call resumes behind this entry. If
    // entries 0 and 2 of three match, the calls leave it at 1 and then 3, and the third call
    // returns 0.
    const DefaultExtensionEntry& e = table->entries[(*index)++];
    if ((e.groups & mask) == 0) continue;
    if (extension) CopyString(extension, DefaultText(e).c_str(), kExtensionChars);
    return 1;
  }
  return 0;
}

// Counts duplicates as well, which makes it a sufficient size for AddDefaultExtensions as long as
// both get the same mask.
std::uint32_t CountDefaultExtensions(const DefaultExtensionTable* table, std::uint32_t mask) {
  std::uint32_t n = 0;
  std::uint32_t index = 0;
  while (NextDefaultExtension(table, mask, &index, nullptr)) ++n;
  return n;
}

// Appends behind the entries already counted in *count, which must therefore be set beforehand.
void AddDefaultExtensions(const DefaultExtensionTable* table, std::uint32_t mask,
                          ExtensionEntry* entries, std::uint32_t* count,
                          const ExtensionEntry* removed, std::uint32_t removed_count) {
  if (!removed) removed_count = 0;
  std::uint32_t index = 0;
  WCHAR text[kExtensionChars];
  while (NextDefaultExtension(table, mask, &index, text)) {
    if (Holds(removed, removed_count, Cut(text))) continue;
    AddExtensionUnique(text, entries, count);
  }
}

void CopyExtensionEntries(std::uint32_t count, const ExtensionEntry* source,
                          std::uint32_t* out_count, ExtensionEntry* destination) {
  // A null array turns the copy into an empty one, and *out_count reports 0. Otherwise the
  // destination needs room for count entries and must not overlap the source.
  if (!source || !destination) count = 0;
  if (count) std::memcpy(destination, source, count * sizeof(ExtensionEntry));
  if (out_count) *out_count = count;
}

}  // namespace orvex
