/*
 * Turns the file monitor's settings and its scan block into document elements and reads them back.
 * Plain DWORD values go through settings tables, while the exclusion list and the three extension
 * lists are each packed into a string, so the writer and the parser of each string must agree on
 * its format. Reading works on top of the struct passed in: when an exclusion or extension string
 * is absent, the lists held stay as they are. Exclusions parsed from text end in MergeExclusions,
 * which rebuilds the list in place.
 */
#include "plugins/fgrd/fgrd_docs.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/strings.h"
#include "platform/text.h"

namespace orvex::fgrd {
namespace {

constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

// Ties the offset of a field to its name in documents, so that name is part of the stored format
// and cannot be changed freely.
constexpr SettingsTableEntry Row(std::uint32_t offset, const WCHAR* name, std::uint32_t value) {
  return SettingDword(offset, name, value, kNoId, kAllGroups);
}

// The order is shared with MarkerList and with `lists` in FgrdScannerToDoc: 0 is added, 1
// excluded, 2 removed. Changing one alone would store or load a list under the wrong marker.
constexpr const WCHAR* kMarkers[] = {u"ADD:", u"EXCLUDE:", u"REMOVE:"};

ExtensionList* MarkerList(ScanSettings* scan, int marker) {
  return marker == 0 ? &scan->added : marker == 1 ? &scan->excluded : &scan->removed;
}

}  // namespace

// The table is passed on without a length, so the end row must stay last. `autorun_enabled` and
// `enabled` are not rows; the two document functions below handle them by hand.
const SettingsTableEntry kFgrdSettingsTable[] = {
    Row(offsetof(FgrdSettings, check_on_open), u"check_on_open", 1),
    Row(offsetof(FgrdSettings, check_on_create), u"check_on_create", 1),
    Row(offsetof(FgrdSettings, quarantine_on_create), u"quarantine_on_create", 1),
    Row(offsetof(FgrdSettings, ah_quarantine_on_create), u"ah_quarantine_on_create", 1),
    Row(offsetof(FgrdSettings, cache_enable), u"cache_enable", 1),
    Row(offsetof(FgrdSettings, check_on_execute), u"check_on_execute", 1),
    Row(offsetof(FgrdSettings, check_on_rename), u"check_on_rename", 1),
    Row(offsetof(FgrdSettings, media_floppies), u"media_floppies", 1),
    Row(offsetof(FgrdSettings, media_local), u"media_local", 1),
    Row(offsetof(FgrdSettings, media_network), u"media_network", 1),
    Row(offsetof(FgrdSettings, boot_on_access), u"boot_on_access", 1),
    Row(offsetof(FgrdSettings, boot_on_shutdown), u"boot_on_shutdown", 1),
    Row(offsetof(FgrdSettings, sec_clean), u"sec_clean", 1),
    Row(offsetof(FgrdSettings, sec_delete), u"sec_delete", 1),
    Row(offsetof(FgrdSettings, sec_rename), u"sec_rename", 1),
    Row(offsetof(FgrdSettings, sec_exclude), u"sec_exclude", 1),
    Row(offsetof(FgrdSettings, sec_replace), u"sec_replace", 1),
    Row(offsetof(FgrdSettings, manualstop_enabled), u"manualstop_enabled", 0),
    Row(offsetof(FgrdSettings, autorun_dynamic), u"autorun_dynamic", 0),
    Row(offsetof(FgrdSettings, autoupd_notify), u"autoupd_notify", 1),
    SettingsTableEnd(),
};

std::u16string ExclusionText(const FgrdSettings* s) {
  std::u16string text;
  for (std::uint32_t i = 0; i < s->exclusion_count && i < kExclusionsMax; ++i) {
    const FgrdExclusion& e = s->exclusions[i];
    if (e.type == kExclusionBootSector) continue;
    text += u'|';
    text += e.path;
    text += e.type == kExclusionFolder ? u"|D" : u"|F";
    text += e.subfolders ? u"S|" : u"-|";
  }
  if (text.size() > kExclusionTextChars) text.resize(kExclusionTextChars);
  return text;
}

void MergeExclusions(const FgrdExclusion* entries, std::uint32_t count, FgrdSettings* s, bool keep_temporary) {
  // The held entries are copied out first, because the new list is built over the same array and
  // the old temporary bytes are still needed for comparison.
  auto held = std::make_unique<FgrdExclusion[]>(kExclusionsMax);
  const std::uint32_t held_count = std::min<std::uint32_t>(s->exclusion_count, kExclusionsMax);
  std::memcpy(held.get(), s->exclusions, held_count * sizeof(FgrdExclusion));
  s->exclusion_count = 0;
  // The text cannot carry boot sectors: those held stay.
  for (std::uint32_t i = 0; i < held_count; ++i)
    if (held[i].type == kExclusionBootSector) s->exclusions[s->exclusion_count++] = held[i];
  for (std::uint32_t i = 0; i < count; ++i) {
    const FgrdExclusion& e = entries[i];
    if (e.type == kExclusionBootSector) continue;
    // A refused entry ends the merge: the entries after it are dropped, those already added stay.
    if (!AddExclusion(s, e.path, e.type, e.subfolders != 0, e.temporary != 0)) break;
    // An entry kept stays as temporary as it was.
    for (std::uint32_t j = 0; keep_temporary && j < held_count; ++j)
      if (held[j].type == e.type && win::lstrcmpiW(held[j].path, e.path) == 0 && held[j].temporary) {
        // The last entry is the one just added. Type and path, compared without case, decide that
        // it was held before; a different `subfolders` value does not make it a new entry.
        s->exclusions[s->exclusion_count - 1].temporary = 1;
        break;
      }
  }
}

// Parses everything into `parsed` before touching the settings, which is what leaves the list
// unchanged on an error. For "|C:\A|DS|" the path ends at index 5, the kind is at 6, the subfolder
// letter at 7 and the closing bar at 8; `at` then becomes 9, where the next entry must start with
// its own bar.
int ExclusionsFromText(const WCHAR* text, FgrdSettings* s) {
  std::vector<FgrdExclusion> parsed;
  std::size_t at = 0;
  while (text[at] == u'|') {
    std::size_t end = at + 1;
    while (text[end] && text[end] != u'|') ++end;
    // The tests run left to right and stop at the terminator, so a text cut short is never read
    // past its end.
    if (!text[end] || !text[end + 1] || !text[end + 2] || text[end + 3] != u'|') return 0;
    const WCHAR kind = text[end + 1];
    const bool subfolders = text[end + 2] == u'S';
    std::u16string path(text + at + 1, end - at - 1);
    at = end + 4;
    FgrdExclusion e{};
    if (kind == u'D') {
      if (path.empty() || path.back() != u'\\') path += u'\\';
      e.type = kExclusionFolder;
    } else if (kind == u'F') {
      if (!path.empty() && path.back() == u'\\') path.pop_back();
      e.type = kExclusionFile;
    } else {
      // `at` has already moved on, so skipping an unknown kind does not lose the place in the
      // text.
      continue;
    }
    CopyString(e.path, path.c_str(), kExclusionPathChars);
    e.subfolders = subfolders ? 1 : 0;
    parsed.push_back(e);
  }
  // Anything left that does not start with a bar makes the whole text invalid. An empty text is
  // valid and clears the folder and file entries.
  if (text[at]) return 0;
  // Parsed entries have `temporary` 0, since the text has no field for it; passing true lets the
  // merge take the byte over from the held entries.
  MergeExclusions(parsed.data(), static_cast<std::uint32_t>(parsed.size()), s, true);
  return 1;
}

int FgrdSettingsToDoc(XmlDoc* doc, XmlNode* element, const FgrdSettings* s) {
  // A failed write only clears `ok`; the remaining values are still written.
  int ok = SettingsToXml(doc, element, s, kFgrdSettingsTable, kAllGroups);
  const std::u16string text = ExclusionText(s);
  if (!NodeWrite(doc, element, u"exclusions", NODE_STRING, text.c_str(), 0)) ok = 0;
  if (!NodeWrite(doc, element, u"autorun_enabled", NODE_DWORD, &s->autorun_enabled, 4)) ok = 0;
  if (!NodeWrite(doc, element, u"enabled", NODE_DWORD, &s->enabled, 4)) ok = 0;
  return ok;
}

int FgrdSettingsFromDoc(XmlDoc* doc, XmlNode* element, FgrdSettings* s, int defaults) {
  if (defaults) FgrdSettingsDefaults(s);
  SettingsFromXml(doc, element, s, kFgrdSettingsTable, kAllGroups);
  int ok = 1;
  auto text = std::make_unique<WCHAR[]>(kExclusionTextChars + 1);
  std::uint32_t capacity = kExclusionTextChars + 1;
  // A broken exclusion text sets the result to 0 but does not stop the reading, so the two values
  // below are still taken from the element.
  if (NodeGetString(doc, element, u"exclusions", text.get(), &capacity)) ok = ExclusionsFromText(text.get(), s);
  NodeGetDword(doc, element, u"autorun_enabled", &s->autorun_enabled);
  NodeGetDword(doc, element, u"enabled", &s->enabled);
  return ok;
}

int FgrdScannerToDoc(XmlDoc* doc, XmlNode* element, const ScanSettings* scan) {
  int ok = SettingsToXml(doc, element, scan, kScanSettingsTable, kFgrdScannerMask);
  const ExtensionList* lists[] = {&scan->added, &scan->excluded, &scan->removed};
  auto joined = std::make_unique<WCHAR[]>(kExtensionListTextChars);
  std::u16string text;
  for (int i = 0; i < 3; ++i) {
    JoinExtensionList(lists[i]->entries, lists[i]->count, joined.get(), kExtensionListTextChars);
    text += kMarkers[i];
    text += joined.get();
  }
  if (text.size() > kExtensionsTextChars) text.resize(kExtensionsTextChars);
  if (!NodeWrite(doc, element, u"Extensions", NODE_STRING, text.c_str(), 0)) ok = 0;
  return ok;
}

void FgrdScannerFromDoc(XmlDoc* doc, XmlNode* element, ScanSettings* scan, int defaults) {
  if (defaults) {
    std::memset(scan, 0, sizeof(*scan));
    // Defaults cover all groups, but the read below leaves out the self-extractor group, so after
    // a load with defaults that group has its default values whatever the document says.
    SettingsDefaults(scan, kScanSettingsTable, kAllGroups);
  }
  SettingsFromXml(doc, element, scan, kScanSettingsTable, kFgrdScannerMask);
  auto text = std::make_unique<WCHAR[]>(kExtensionsTextChars + 1);
  std::uint32_t capacity = kExtensionsTextChars + 1;
  if (!NodeGetString(doc, element, u"Extensions", text.get(), &capacity)) return;
  const std::u16string all(text.get());
  std::size_t found[3];
  // All markers are located before any list is cut out, because the end of one list is the start
  // of the nearest marker after it. This also lets the markers come in any order.
  for (int i = 0; i < 3; ++i) found[i] = all.find(kMarkers[i]);
  for (int i = 0; i < 3; ++i) {
    if (found[i] == std::u16string::npos) continue;
    // In "ADD:AEXCLUDE:B" the first list begins at 4 and ends at 5, where "EXCLUDE:" starts; the
    // second begins at 13 and runs to the end of the text. Requiring `found[j] >= begin` rules out
    // the list's own marker and those before it.
    const std::size_t begin = found[i] + std::char_traits<char16_t>::length(kMarkers[i]);
    std::size_t end = all.size();
    for (int j = 0; j < 3; ++j)
      if (found[j] != std::u16string::npos && found[j] >= begin && found[j] < end) end = found[j];
    ExtensionList* list = MarkerList(scan, i);
    // The count is reset so that the text replaces the list instead of adding to it.
    list->count = 0;
    SplitExtensionList(all.substr(begin, end - begin).c_str(), list->entries, &list->count);
  }
}

}  // namespace orvex::fgrd
