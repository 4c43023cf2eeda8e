// The on-demand scan module's set-up: its install state in the setup
// document, the steps behind exeProc (migration, gathering, install,
// clean-up, rollback and uninstall), the context-menu shell extension's
// registration and the scanner's links, with the helpers they use.
#pragma once

#include "common/settings_table.h"
#include "common/xml_tree.h"
#include "platform/wintypes.h"
#include "plugins/framework/setup_doc.h"

namespace orvex {

// The module-wide profile names as STRING NODEs of the element:
// "ShextProfile" and "CcProfile1".."CcProfile4". Out: those the store
// holds; in: those present (64 characters at most) are stored.
void ExportModuleProfileNames(XmlDoc* doc, XmlNode* element);
void ImportModuleProfileNames(XmlDoc* doc, XmlNode* element);

// The extension's one class id, as its registry form.
inline constexpr const WCHAR* kShellExtensionClsid = u"{6F52A1C4-3D7E-4B59-9E21-0A5C7D3B8E16}";
inline constexpr const WCHAR* kShellExtensionName = u"ORVEX Context Menu Shell Extension";
// The file-manager action that stands for the extension, in the programs
// folder.
inline constexpr const WCHAR* kShellExtensionEntry = u"orxshex.desktop";

// Kept in the setup document's DATA.
struct ModuleInstallState {
  DWORD IsInstalled;
  DWORD OrvexDesktopIcon;  // create the desktop link
  DWORD ShellExtender;     // register the shell extension
};
extern const SettingsTableEntry kModuleInstallStateTable[];

// Result 0 done, 110 action not handled, 111 no INSTALLPATH, 114 no
// ROLLBACK or UNINSTALL element, 121 shell extension, module registration
// or link failed.
DWORD ScanModuleInstallStep(DWORD action, SetupDoc* doc);

// The registration keys (HKEY_CLASSES_ROOT and the Approved value below
// HKEY_LOCAL_MACHINE) and the action file, whose Exec starts the scanner
// beside `extension_path` with /shext. 0 with the failure in the install
// log; 1 when done.
int RegisterShellExtension(SetupDoc* doc, const WCHAR* extension_path);
// Removes the keys, the Approved value and the action file; 1.
int UnregisterShellExtension();
bool IsShellExtensionRegistered();

// The folder with a trailing backslash (MAX_PATH characters): the common
// one when it is an existing folder, else the user's. 0 found, 1 not.
int GetDesktopFolder(WCHAR* buffer);
int GetProgramsFolder(WCHAR* buffer);

// A shell link to `target` saved at `link_path` (a ".lnk" name is saved as
// its ".desktop" file), with the working folder given or else the target's
// own. Needs CoInitialize. True on success.
bool CreateShellLink(const WCHAR* target, const WCHAR* link_path, const WCHAR* arguments,
                     const WCHAR* description, const WCHAR* working_folder);

// True when the path, less a trailing backslash, is an existing folder.
bool IsFolder(const WCHAR* path);
bool HasInstallDir();

}  // namespace orvex
