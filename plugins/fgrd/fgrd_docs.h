// The file monitor's settings in documents: the monitor's own words, the
// exclusion list as text and the scan block with its extension lists.
#pragma once

#include <string>

#include "common/settings_table.h"
#include "common/xml_tree.h"
#include "plugins/fgrd/fgrd_settings.h"

namespace orvex::fgrd {

// The monitor's DWORD rows (id -1, all groups), in document order.
extern const SettingsTableEntry kFgrdSettingsTable[];

// The scan table's groups in documents: all but the self-extractor group.
constexpr std::uint32_t kFgrdScannerMask = ~kScanGroupSelfExtract;
// Longest exclusion text and "Extensions" text, in characters.
constexpr int kExclusionTextChars = 27100;
constexpr int kExtensionsTextChars = 19802;

// "|path|" then "D" or "F", "S" or "-", "|" for every folder and file
// entry; boot sectors have no text form. Cut at kExclusionTextChars.
std::u16string ExclusionText(const FgrdSettings* settings);
// Replaces the folder and file entries with those of the text (temporary
// 0), keeping the boot-sector entries held and the temporary byte of every
// entry the text keeps; 50 entries at most, boot sectors first. A folder
// gains its final "\", a file loses it; a piece of an unknown type adds
// nothing. 0 with the list unchanged when a piece is not closed.
int ExclusionsFromText(const WCHAR* text, FgrdSettings* settings);
// The entries as given, merged into the list held as ExclusionsFromText
// does; entries of type 2 are not taken. Without `keep_temporary` the
// entries' own temporary bytes hold.
void MergeExclusions(const FgrdExclusion* entries, std::uint32_t count, FgrdSettings* settings,
                     bool keep_temporary);

// The table rows, "exclusions", "autorun_enabled" and "enabled"; 1 when
// every write succeeded.
int FgrdSettingsToDoc(XmlDoc* doc, XmlNode* element, const FgrdSettings* settings);
// Defaults first when asked; then what the element holds. 0 when an
// exclusion text was present but broken.
int FgrdSettingsFromDoc(XmlDoc* doc, XmlNode* element, FgrdSettings* settings, int defaults);

// The scan table (kFgrdScannerMask) and "Extensions":
// "ADD:" list "EXCLUDE:" list "REMOVE:" list.
int FgrdScannerToDoc(XmlDoc* doc, XmlNode* element, const ScanSettings* scan);
// Defaults (zeroed block, then the table's) when asked; a list whose
// marker is missing stays as it was.
void FgrdScannerFromDoc(XmlDoc* doc, XmlNode* element, ScanSettings* scan, int defaults);

}  // namespace orvex::fgrd
