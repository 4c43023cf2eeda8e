/*
 * Moves a scan profile between registry keys, a ScanProfileRecord in memory and the NODE values of
 * an XML element. The record is the meeting point, so no profile data goes from a key to the
 * document directly. To change a stored profile, load the record from its key, read the document
 * over it with defaults off, then save it. NodeGetValue stands apart and reads a single NODE into
 * a raw buffer.
 */
#include "plugins/scanmodule/profile_doc.h"

#include <cstring>
#include <vector>

#include "common/message_doc.h"
#include "common/settings_table.h"
#include "common/strings.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace orvex {

namespace {

constexpr int kDriveStringChars = 1000;

// Writer and reader both walk this list, so a table added here goes into the document and comes
// back out.
const SettingsTableEntry* const kDocumentTables[] = {kProfileViewTable, kProfileScannerTable,
                                                     kProfileNoticeTable};

}  // namespace

void LoadScanProfileFromKey(HKEY key, ScanProfileRecord* record, int defaults) {
  if (defaults) SetScanProfileDefaults(record);
  LoadProfileTargets(key, 0, record);
  LoadProfileViewOptions(key, 0, record);
  SettingsLoad(key, record, kProfileScannerTable, kAllGroups);
  LoadProfileNoticeOptions(key, 0, record);
}

int SaveScanProfileToKeys(HKEY settings_key, HKEY scanner_key, const ScanProfileRecord* record) {
  int all = SaveProfileTargets(settings_key, scanner_key, record);
  // From here on the save call stands left of the && so that it still runs after an earlier
  // failure; swapped round, the first failure would skip the sections after it.
  all = SaveProfileViewOptions(settings_key, scanner_key, record) && all;
  if (scanner_key)
    all = SaveProfileScanOptions(settings_key, scanner_key, record) && all;
  else
    all = SettingsSave(settings_key, record, kProfileScannerTable, kAllGroups) && all;
  all = SaveProfileNoticeOptions(settings_key, scanner_key, record) && all;
  return all ? 1 : 0;
}

void LoadOldScanProfile(HKEY key, ScanProfileRecord* record) {
  SetScanProfileDefaults(record);
  LoadProfileTargets(key, key, record);
  LoadProfileViewOptions(key, key, record);
  LoadProfileScanOptions(key, key, record);
  LoadProfileNoticeOptions(key, key, record);
}

int WriteScanProfileToDoc(XmlDoc* doc, XmlNode* element, const ScanProfileRecord* record) {
  int all = NodeWrite(doc, element, u"Drives", NODE_BINARY, record->Drives, kProfileDriveCount);
  std::uint32_t count = record->target_count;
  // The clamp keeps the loop inside the targets array, and TargetCount gets the clamped number, so
  // it matches the entries that follow.
  if (count > kMaxProfileTargets) count = kMaxProfileTargets;
  all = NodeWrite(doc, element, u"TargetCount", NODE_DWORD, &count, sizeof(count)) && all;
  for (std::uint32_t i = 0; i < count; ++i) {
    WCHAR path[kTargetPathChars];
    CopyString(path, record->targets[i].path, kTargetPathChars);
    const std::uint32_t flags = record->targets[i].flags;
    all = NodeWrite(doc, element, ProfileTargetValueName(u"Target", i).c_str(), NODE_STRING, path, 0) && all;
    all = NodeWrite(doc, element, ProfileTargetValueName(u"TargetFlags", i).c_str(), NODE_DWORD, &flags,
                    sizeof(flags)) &&
          all;
  }
  for (const SettingsTableEntry* table : kDocumentTables)
    all = SettingsToXml(doc, element, record, table, kAllGroups) && all;
  // The reader turns a 1 into every fixed drive of its own machine, whichever letters Drives
  // names.
  const std::uint32_t local = AllFixedDrivesSelected(record) ? 1 : 0;
  all = NodeWrite(doc, element, u"local_drives", NODE_DWORD, &local, sizeof(local)) && all;
  return all ? 1 : 0;
}

void ReadScanProfileFromDoc(XmlDoc* doc, XmlNode* element, ScanProfileRecord* record, int defaults) {
  if (defaults) SetScanProfileDefaults(record);
  // Read into a local copy first, so a block of another length leaves the record's selection
  // untouched.
  std::uint8_t drives[kProfileDriveCount];
  std::uint32_t size = kProfileDriveCount;
  if (NodeGetBinary(doc, element, u"Drives", drives, &size) && size == kProfileDriveCount)
    std::memcpy(record->Drives, drives, kProfileDriveCount);
  std::uint32_t count = 0;
  if (NodeGetDword(doc, element, u"TargetCount", &count)) {
    // A document with a TargetCount replaces the whole target list, and 0 empties it; without one
    // the record keeps its targets.
    record->target_count = 0;
    for (std::uint32_t i = 0; i < count && record->target_count < kMaxProfileTargets; ++i) {
      WCHAR path[kTargetPathChars];
      std::uint32_t capacity = kTargetPathChars;
      std::uint32_t flags = 0;
      // Entries that lack a path or flags are passed over and the gap closes: with a count of 3
      // and no Target0001, Target0000 and Target0002 land in slots 0 and 1.
      if (!NodeGetString(doc, element, ProfileTargetValueName(u"Target", i).c_str(), path, &capacity) ||
          !NodeGetDword(doc, element, ProfileTargetValueName(u"TargetFlags", i).c_str(), &flags))
        continue;
      ProfileTarget& target = record->targets[record->target_count++];
      std::memset(&target, 0, sizeof(target));
      CopyString(target.path, path, kTargetPathChars);
      target.flags = flags;
    }
  }
  for (const SettingsTableEntry* table : kDocumentTables) SettingsFromXml(doc, element, record, table, kAllGroups);
  // Must come after the Drives copy, which would otherwise overwrite the letters selected here; 0
  // or no value changes nothing.
  std::uint32_t local = 0;
  if (NodeGetDword(doc, element, u"local_drives", &local) && local != 0)
    SelectDrivesOfType(record, win::DRIVE_FIXED);
}

bool AllFixedDrivesSelected(const ScanProfileRecord* record) {
  const DWORD present = win::GetLogicalDrives();
  WCHAR strings[kDriveStringChars] = {};
  const DWORD length = win::GetLogicalDriveStringsW(kDriveStringChars, strings);
  // 0 means the call failed, and a result above the buffer size is the size it would need.
  if (length == 0 || length >= static_cast<DWORD>(kDriveStringChars)) return false;
  for (const WCHAR* root = strings; *root; root += win::lstrlenW(root) + 1) {
    const WCHAR letter = win::CharToUpper(root[0]);
    // Bit 0 stands for A, so D is tested with 1 << 3.
    if (letter < u'A' || letter > u'Z' || !(present & (1u << (letter - u'A')))) continue;
    if (win::GetDriveTypeW(root) == win::DRIVE_FIXED && record->Drives[letter - u'A'] == 0) return false;
  }
  return true;
}

int NodeGetValue(XmlDoc* doc, XmlNode* element, const WCHAR* name, DWORD* type, void* buffer, DWORD* size) {
  XmlNode* node = NodeFind(doc, element, name);
  const int kind = node ? NodeGetType(doc, node) : NODE_EMPTY;
  if (type) *type = static_cast<DWORD>(kind);
  switch (kind) {
    case NODE_DWORD: {
      std::uint32_t value = 0;
      if (*size < sizeof(value)) {
        *size = sizeof(value);
        return 0;
      }
      *size = sizeof(value);
      if (NodeReadDword(doc, node, u"VALUE", &value) != 0) return 0;
      std::memcpy(buffer, &value, sizeof(value));
      return 1;
    }
    case NODE_STRING: {
      // Bytes become characters and back: 11 bytes give a capacity of 5, and 8 characters are
      // reported as 16 bytes.
      std::uint32_t capacity = *size / sizeof(WCHAR);
      if (NodeGetString(doc, element, name, static_cast<WCHAR*>(buffer), &capacity)) {
        *size = capacity * sizeof(WCHAR);
        return 1;
      }
      *size = capacity * sizeof(WCHAR);
      return 0;
    }
    case NODE_BINARY:
    case NODE_PASS: {
      std::uint32_t bytes = *size;
      const int read = NodeReadBinary(doc, node, u"VALUE", buffer, &bytes) == 0;
      *size = bytes;
      return read ? 1 : 0;
    }
    default:
      *size = 0;
      return 0;
  }
}

}  // namespace orvex
