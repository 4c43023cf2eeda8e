/*
 * Translates between the monitor's settings record and named values in request and answer
 * documents, in both directions. Tables pair each plain word with an accessor to its field, so
 * reading and writing walk the same lists; the actions, packed into one word, and the exclusions,
 * spread over numbered pairs, have code of their own. On a read the request serves as a list of
 * names and the values go to the answer. On a write the values go into the record, the exclusions
 * by way of MergeExclusions. Saving the record and telling the driver are left to the caller.
 */
#include "plugins/fgrd/fgrd_items.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "plugins/fgrd/fgrd_docs.h"

namespace orvex::fgrd {
namespace {

constexpr std::uint32_t kActionQuarantine = 0x10000;
constexpr int kRequestNameChars = 260;

using NamedWord = FgrdNamedWord;
#define FGRD_WORD FGRD_NAMED_WORD

// The switches, the methods and the other words, group by group.
const NamedWord kSwitches[] = {
    FGRD_WORD(u"SCANONOPEN", check_on_open),
    FGRD_WORD(u"SCANONEXEC", check_on_execute),
    FGRD_WORD(u"SCANONCREATE", check_on_create),
    FGRD_WORD(u"QUARANTINEONCREATE", quarantine_on_create),
    FGRD_WORD(u"AHQUARANTINEONCREATE", ah_quarantine_on_create),
    FGRD_WORD(u"CACHEENABLE", cache_enable),
    FGRD_WORD(u"SCANONRENAME", check_on_rename),
    FGRD_WORD(u"SCANBONACCESS", boot_on_access),
    FGRD_WORD(u"SCANBONSHUTD", boot_on_shutdown),
    FGRD_WORD(u"MEDIAFLOPPY", media_floppies),
    FGRD_WORD(u"MEDIANETWORK", media_network),
    FGRD_WORD(u"MEDIALOCAL", media_local),
    {nullptr, nullptr},
};
const NamedWord kMethods[] = {
    FGRD_WORD(u"METHSIG", scan.signatures_enable),
    FGRD_WORD(u"METHHEUR", scan.heuristics_enable),
    FGRD_WORD(u"METHHSENS", scan.heur_sensitivity),
    {nullptr, nullptr},
};
const NamedWord kOthers[] = {
    FGRD_WORD(u"ENABLEBUTTONCLEAN", sec_clean),
    FGRD_WORD(u"ENABLEBUTTONDELETE", sec_delete),
    FGRD_WORD(u"ENABLEBUTTONRENAME", sec_rename),
    FGRD_WORD(u"ENABLEBUTTONEXCLUDE", sec_exclude),
    FGRD_WORD(u"ENABLEBUTTONREPLACE", sec_replace),
    FGRD_WORD(u"MANUALSTOPENABLED", manualstop_enabled),
    FGRD_WORD(u"AUTORUNDYNAMIC", autorun_dynamic),
    FGRD_WORD(u"AUTOUPDATENOTIFY", autoupd_notify),
    {nullptr, nullptr},
};
// Each group ends at an entry with a null name. The loops have no other bound, so a new table
// needs that entry too.
const NamedWord* const kWordGroups[] = {kSwitches, kMethods, kOthers};

#undef FGRD_WORD

bool Holds(CommDoc* request, const WCHAR* name) { return NodeFind(request->doc, request->data, name) != nullptr; }

// Appends the index in decimal without padding: "EXCLNAME" and 3 give "EXCLNAME3". An index has at
// most ten digits, so the eight-letter stems used here need no more than 19 of the 32 places.
void IndexedName(const char* stem, std::uint32_t index, WCHAR* out) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%u", stem, index);
  // The assignment comes before the test, so the terminator is copied too.
  for (int i = 0;; ++i)
    if (!(out[i] = static_cast<WCHAR>(text[i]))) break;
}

// Writes what the request names; false when a write failed.
bool WriteWords(const NamedWord* group, FgrdSettings* s, CommDoc* request, CommDoc* answer) {
  for (const NamedWord* w = group; w->name; ++w)
    if (Holds(request, w->name) && !NodeWrite(answer->doc, answer->data, w->name, NODE_DWORD, w->field(s), 4))
      return false;
  return true;
}

// Reads the action of the file target alone. The bits are tested one by one, so prompt and
// quarantine can both be answered as 1.
bool WriteActions(const FgrdSettings* s, CommDoc* request, CommDoc* answer) {
  const std::uint32_t action = s->scan.targets[kTargetFile].action;
  const std::pair<const WCHAR*, std::uint32_t> words[] = {
      {u"ACTIONPROMPT", (action & kActionBitPrompt) ? 1u : 0u},
      {u"ACTIONNONE", 0u},
      {u"ACTIONCLEAN", (action & kActionBitClean) ? 1u : 0u},
      {u"ACTIONQUARANTINE", (action & kActionQuarantine) ? 1u : 0u},
  };
  for (const auto& [name, value] : words)
    if (Holds(request, name) && !NodeWrite(answer->doc, answer->data, name, NODE_DWORD, &value, 4)) return false;
  return true;
}

bool WriteExclusions(const FgrdSettings* s, CommDoc* request, CommDoc* answer) {
  if (Holds(request, u"EXCLCOUNT") &&
      !NodeWrite(answer->doc, answer->data, u"EXCLCOUNT", NODE_DWORD, &s->exclusion_count, 4))
    return false;
  for (std::uint32_t i = 0; i < s->exclusion_count && i < kExclusionsMax; ++i) {
    const FgrdExclusion& e = s->exclusions[i];
    WCHAR name[32];
    IndexedName("EXCLNAME", i, name);
    if (Holds(request, name) && !NodeWrite(answer->doc, answer->data, name, NODE_STRING, e.path, 0)) return false;
    IndexedName("EXCLTYPE", i, name);
    // One byte per part: type 1 with subfolders 1 and temporary 1 gives 0x10101. SetPluginSettings
    // takes the word apart in the same way, so both must change together.
    const std::uint32_t type = (e.type & 0xFF) | static_cast<std::uint32_t>(e.subfolders) << 8 |
                               static_cast<std::uint32_t>(e.temporary) << 16;
    if (Holds(request, name) && !NodeWrite(answer->doc, answer->data, name, NODE_DWORD, &type, 4)) return false;
  }
  return true;
}

}  // namespace

int GetPluginSettings(const FgrdSettings* settings, CommDoc* request, CommDoc* answer) {
  // The accessors take the record as writable; nothing is written here.
  auto* s = const_cast<FgrdSettings*>(settings);
  // A failed write ends its own group only. The later groups are still tried, and the return value
  // depends on the subnode alone.
  WriteWords(kSwitches, s, request, answer);
  WriteWords(kMethods, s, request, answer);
  WriteActions(s, request, answer);
  WriteExclusions(s, request, answer);
  WriteWords(kOthers, s, request, answer);
  XmlNode* scanner = NodeAddSubnode(answer->doc, answer->data, u"SCANNER");
  if (!scanner) return 0;
  FgrdScannerToDoc(answer->doc, scanner, &s->scan);
  return 1;
}

void SetPluginSettings(CommDoc* request, FgrdSettings* s) {
  for (const NamedWord* group : kWordGroups)
    for (const NamedWord* w = group; w->name; ++w) NodeGetDword(request->doc, request->data, w->name, w->field(s));

  ScanTargetSettings& file = s->scan.targets[kTargetFile];
  ScanTargetSettings& boot = s->scan.targets[kTargetBoot];
  const std::pair<const WCHAR*, std::uint32_t> actions[] = {
      {u"ACTIONPROMPT", kActionBitPrompt}, {u"ACTIONNONE", 0u}, {u"ACTIONCLEAN", kActionBitClean}};
  // Each word that is set replaces the whole action, so the last one wins: prompt and clean both
  // at 1 leave kActionBitClean. A word at 0 changes nothing.
  for (const auto& [name, action] : actions) {
    std::uint32_t on = 0;
    if (NodeGetDword(request->doc, request->data, name, &on) && on) file.action = boot.action = action;
  }
  // Must follow the loop above, whose assignments would wipe the quarantine bit. Here only that
  // bit changes, so file and boot keep their other bits.
  std::uint32_t quarantine = 0;
  if (NodeGetDword(request->doc, request->data, u"ACTIONQUARANTINE", &quarantine)) {
    for (ScanTargetSettings* t : {&file, &boot})
      t->action = quarantine ? t->action | kActionQuarantine : t->action & ~kActionQuarantine;
  }

  std::uint32_t count = 0;
  // Without a count the stored exclusions stay untouched, whatever pairs the request holds.
  if (!NodeGetDword(request->doc, request->data, u"EXCLCOUNT", &count)) return;
  std::vector<FgrdExclusion> entries;
  // The count says how many numbers are tried, not how many entries are accepted. A pair that
  // lacks a half or has another type is skipped and takes no place.
  for (std::uint32_t i = 0; i < count && entries.size() < kExclusionsMax; ++i) {
    WCHAR name[32];
    FgrdExclusion e{};
    WCHAR path[kRequestNameChars + 1] = {};
    // Passed by pointer, so it is set anew for every name.
    std::uint32_t capacity = kRequestNameChars + 1;
    IndexedName("EXCLNAME", i, name);
    if (!NodeGetString(request->doc, request->data, name, path, &capacity)) continue;
    std::uint32_t type = 0;
    IndexedName("EXCLTYPE", i, name);
    if (!NodeGetDword(request->doc, request->data, name, &type)) continue;
    e.type = type & 0xFF;
    if (e.type != kExclusionFolder && e.type != kExclusionFile) continue;
    std::memcpy(e.path, path, sizeof(path));
    e.subfolders = static_cast<std::uint8_t>(type >> 8);
    e.temporary = static_cast<std::uint8_t>(type >> 16);
    entries.push_back(e);
  }
  MergeExclusions(entries.data(), static_cast<std::uint32_t>(entries.size()), s, false);
}

}  // namespace orvex::fgrd
