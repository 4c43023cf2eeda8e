/*
 * Moves profiles between a module's profile store and a document tree, while the caller's callback
 * converts what lies in each part. Export goes from ExportProfilesToDoc through ExportProfileToDoc
 * to ExportPart, which pairs a SUBNODE with an open key and calls the callback. Import runs the
 * other way, counting up from "Config000" until a number is missing. One failed profile does not
 * stop the rest; it only turns the final result to 0.
 */
#include "plugins/framework/profile_image.h"

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_key.h"
#include "platform/text.h"

namespace orvex {

namespace {

constexpr DWORD kProfileListChars = 2048;
constexpr const WCHAR* kSettingsPart = u"Settings";
constexpr const WCHAR* kScannerPart = u"Scanner";

// One part of a profile going out: its SUBNODE (found or made) and its key,
// opened for reading. False when either is missing or the callback fails.
bool ExportPart(const WCHAR* module, const WCHAR* name, const WCHAR* part, DWORD kind, XmlDoc* doc,
                XmlNode* config, ProfileImageCallback callback, void* user) {
  // The SUBNODE is made before the key is opened, so a part whose key is missing leaves its
  // SUBNODE in the document although the export reports failure.
  XmlNode* element = NodeGetSubnode(doc, config, part, kXmlFindOrCreate);
  RegistryKey key(ProfileOpenExisting(module, name, part));
  return element && key && callback(name, key.get(), doc, element, kind, user);
}

}  // namespace

int ExportProfileToDoc(const WCHAR* module, const WCHAR* name, DWORD flags, XmlDoc* doc,
                       XmlNode* parent, int number, ProfileImageCallback callback, void* user) {
  if (!doc || !parent || !callback) return 0;
  XmlNode* config = NodeGetSubnode(doc, parent, ProfileKeyName(number).c_str(), kXmlFindOrCreate);
  if (!config) return 0;
  bool ok = true;
  // The call stands before `&& ok` so that each asked part is tried even after an earlier one
  // failed.
  if (flags & kImageSettingsPart)
    ok = ExportPart(module, name, kSettingsPart, kImageExportSettings, doc, config, callback, user) && ok;
  if (flags & kImageScannerPart)
    ok = ExportPart(module, name, kScannerPart, kImageExportScanner, doc, config, callback, user) && ok;
  // A null or empty name writes no PROFILE_NAME, and an import then takes the parts for the
  // current profile.
  if (name && name[0] && !NodeWrite(doc, config, PROFILE_NAME, NODE_STRING, name, 0)) ok = false;
  return ok ? 1 : 0;
}

int ExportProfilesToDoc(const WCHAR* module, const WCHAR* profile, DWORD flags, XmlDoc* doc,
                        XmlNode* data, ProfileImageCallback callback, void* user) {
  if (!(flags & kImageAllProfiles))
    return ExportProfileToDoc(module, profile, flags, doc, data, 0, callback, user);
  WCHAR names[kProfileListChars] = {};
  DWORD size = kProfileListChars;
  if (!ProfileList(module, names, &size)) return 0;
  int all = 1;
  int number = 0;
  // The names lie end to end, each with its terminator, and an empty name ends the list. For "A",
  // "Bc" the pointer moves on by 2 and then by 3, giving Config000 and Config001. A failed profile
  // still uses up its number, so numbers match list positions.
  for (const WCHAR* name = names; *name; name += win::lstrlenW(name) + 1, ++number)
    if (!ExportProfileToDoc(module, name, flags, doc, data, number, callback, user)) all = 0;
  XmlNode* stored = NodeFind(doc, data, PROFILE_CURRENTPROFILE);
  const bool has_current = stored && NodeGetType(doc, stored) == NODE_STRING;
  // A node of that name which is not a STRING does not count as a current name and is written over
  // even with the keep flag.
  if (!(flags & kImageKeepCurrentProfile) || !has_current) {
    WCHAR current[kProfileNameCapacity] = {};
    ProfileGetCurrent(module, current, kProfileNameCapacity);
    if (!NodeWrite(doc, data, PROFILE_CURRENTPROFILE, NODE_STRING, current, 0)) all = 0;
  }
  return all;
}

int ImportProfileFromDoc(const WCHAR* module, DWORD flags, XmlDoc* doc, XmlNode* parent, int number,
                         ProfileImageCallback callback, void* user) {
  const std::u16string key_name = ProfileKeyName(number);
  XmlNode* config = NodeGetSubnode(doc, parent, key_name.c_str(), kXmlFind);
  if (!config) return 2;
  // Without a name the parts go to the current profile (the first, made
  // when the store is empty), as the store opens an empty name.
  WCHAR name[kProfileNameCapacity] = {};
  std::uint32_t capacity = kProfileNameCapacity;
  if (!NodeGetString(doc, config, PROFILE_NAME, name, &capacity)) name[0] = 0;
  // The scanner part comes first because the settings part can return early. Its outcome does not
  // change the result.
  if (flags & kImageScannerPart) {
    XmlNode* element = NodeGetSubnode(doc, config, kScannerPart, kXmlFind);
    RegistryKey key(ProfileOpen(module, name, 1, kScannerPart, 1));
    if (element && key) callback(name, key.get(), doc, element, kImageImportScanner, user);
  }
  if (flags & kImageSettingsPart) {
    XmlNode* element = NodeGetSubnode(doc, config, kSettingsPart, kXmlFind);
    if (!element) return 1;
    RegistryKey key(ProfileOpen(module, name, 1, kSettingsPart, 1));
    if (!key || !callback(name, key.get(), doc, element, kImageImportSettings, user)) return 1;
  }
  return 0;
}

int ImportProfilesFromDoc(const WCHAR* module, DWORD flags, XmlDoc* doc, XmlNode* data,
                          ProfileImageCallback callback, void* user) {
  if (!doc || !data || !callback) return 0;
  int all = 1;
  // The first gap ends the import: with Config000, Config001 and Config003 only the first two are
  // read.
  for (int number = 0;; ++number) {
    const int result = ImportProfileFromDoc(module, flags, doc, data, number, callback, user);
    if (result == 2) break;
    if (result != 0) all = 0;
  }
  // This runs after the loop, so that the profile named here has already been imported if the
  // document holds it. An empty name changes nothing.
  if (!(flags & kImageLeaveCurrentProfile)) {
    WCHAR current[kProfileNameCapacity] = {};
    std::uint32_t capacity = kProfileNameCapacity;
    if (NodeGetString(doc, data, PROFILE_CURRENTPROFILE, current, &capacity) && current[0])
      ProfileMakeCurrent(module, current);
  }
  return all;
}

}  // namespace orvex
