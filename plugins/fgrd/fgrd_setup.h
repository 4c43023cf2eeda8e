// The file monitor's set-up: its install state in the setup document, the
// settings of the first product generation, the profile parts of the
// profile image and the steps behind exeProc.
#pragma once

#include "common/scan_settings.h"
#include "common/settings_table.h"
#include "common/xml_tree.h"
#include "plugins/fgrd/fgrd_settings.h"
#include "plugins/framework/setup_doc.h"

namespace orvex::fgrd {

// Kept in the setup document's SETTINGS.
struct FgrdInstallState {
  DWORD IsInstalled;
  DWORD IsNT;
  DWORD IsNT4;
  DWORD DriverIsRegistered;
  DWORD Version1xInstalled;
};
extern const SettingsTableEntry kFgrdInstallStateTable[];

// Builds below this one scanned self-extractors and packed files and used
// the advanced heuristics without asking.
constexpr DWORD kFirstBuildWithScanSwitches = 0x1107DD07;

// Adds the extension (cut at 10 characters, upper case) unless the list is
// full or holds it already, ignoring case; 1 when added.
int AddExtension(ExtensionList* list, const WCHAR* extension);
// The first generation's values below the driver's service key into the
// record.
void MigrateOldDriverSettings(FgrdSettings* settings);
// The per-profile part callback of the profile image (kinds 0 to 3).
bool FgrdProfileDocCallback(const WCHAR* name, HKEY key, XmlDoc* doc, XmlNode* element, DWORD kind, void* user);
// Result 0 done, 110 action not handled, 111 no install path or system
// folder, 114 no ROLLBACK or UNINSTALL element, 120 driver service, 121
// module registration.
DWORD FgrdSetupAction(DWORD action, SetupDoc* doc);

}  // namespace orvex::fgrd
