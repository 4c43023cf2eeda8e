// Setup documents: the XML file the set-up program hands to each plug-in's
// exeProc while the product is installed, upgraded or removed, the routines
// that read and write its elements, the registration of a module in the
// registry and the install log.
//
//   <root>
//    <SETUPINFO><SETTINGS><PLUGIN ID="50585230"><DATA>NODE values</DATA>
//    <PACKAGE><SETUP INSTALLPATH="..." LOGPATH="..." SM_GROUP="..." />
//    <UNINSTALL><COMMON><FILE NAME="..." /> ... </COMMON> flags </UNINSTALL>
//    <ROLLBACK> DWORD NODE flags </ROLLBACK>
//
// Element paths count from the root element, whatever its name.
#pragma once

#include <cstdint>
#include <string>

#include "common/settings_table.h"
#include "common/strings.h"
#include "common/xml_tree.h"
#include "platform/ui/afx_string.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::WCHAR;

// Kinds of SetupDocAddUninstallEntry.
constexpr int UNINSTALL_FILE = 0;
constexpr int UNINSTALL_DIR = 1;
constexpr int UNINSTALL_DIR_AND_CONTENTS = 2;
constexpr int UNINSTALL_REGKEY = 3;
constexpr int UNINSTALL_REGVAL = 4;
constexpr int UNINSTALL_REGKEY_IF_EMPTY = 5;

// Paths in and from the document are cut to this many characters.
constexpr int kSetupPathCapacity = 260;
// Characters of one log message.
constexpr int kSetupLogMessageMax = 4091;
// Characters of an uninstall entry compared for a duplicate.
constexpr int kUninstallValueCapacity = 1024;

// The start-menu group when the document names none.
inline constexpr const WCHAR* kDefaultStartMenuGroup = u"Trelane";

// The open document of one exeProc call.
struct SetupDoc {
  XmlDoc* doc;
  XmlNode* root;
  XmlNode* data;      // the module's PLUGIN\DATA
  XmlNode* settings;  // SETTINGS of the current profile inside DATA, or null
};

// Loads and parses the file (the first 260 characters of the path) and finds
// or makes SETUPINFO\SETTINGS\PLUGIN(module id)\DATA; SETTINGS by the mode
// (kXmlFind or kXmlFindOrCreate). Null when the file is missing, cannot be
// read, does not parse or the elements cannot be made; the file is left as
// it was then.
SetupDoc* SetupDocOpen(const WCHAR* path, DWORD module_id, int mode);

// PACKAGE\USERINFO's ULEVEL read as a number (its leading digits, 0 for
// none), or -1 when the document, the element or the attribute is missing.
int SetupDocUserLevel(const WCHAR* path);

// Writes the document to the file and frees the handle (null is ignored).
// The text goes to a new file beside it that is then renamed over it, so a
// failed write leaves the old document whole. 1 when written.
int SetupDocSave(const WCHAR* path, SetupDoc* doc);

// Frees the handle without writing anything (null is ignored).
void SetupDocFree(SetupDoc* doc);

// PACKAGE\SETUP's INSTALLPATH, ending in a backslash. *capacity in
// characters; on success it becomes the length + 1. 0 when the element or
// the attribute is missing or does not fit.
int SetupDocGetInstallPath(SetupDoc* doc, WCHAR* buffer, DWORD* capacity);
// PACKAGE\SETUP's LOGPATH; as above without the backslash.
int SetupDocGetLogPath(SetupDoc* doc, WCHAR* buffer, DWORD* capacity);
// PACKAGE\SETUP's SM_GROUP: 1. Without the attribute: 0 with "Trelane"
// copied; without PACKAGE\SETUP: 0 and the buffer untouched.
int SetupDocGetStartMenuGroup(SetupDoc* doc, WCHAR* buffer, DWORD* capacity);

// The PLUGIN child of `parent` whose ID reads (hexadecimal, either case) as
// the module id, or null.
XmlNode* SetupDocFindPlugin(SetupDoc* doc, XmlNode* parent, DWORD module_id);
// PLUGIN by mode: kXmlFind, kXmlFindOrCreate, kXmlCreate and kXmlCreateNew
// (both make a new one); another mode: null. A new PLUGIN gets ID and an
// empty DATA child.
XmlNode* SetupDocGetPlugin(SetupDoc* doc, XmlNode* parent, DWORD module_id, int mode);

// Adds the path of the kind (UNINSTALL_*) under UNINSTALL\COMMON, both found
// or made; files and folders that exist are stored in their short form.
// 1 when the entry is there; 0 for a kind above 5 or a failure.
int SetupDocAddUninstallEntry(SetupDoc* doc, const WCHAR* path, int kind);
// 1 when a child `element` of `common` already has the attribute value
// (ignoring case, up to 1024 characters) or one was added with it.
int AddUninstallEntry(SetupDoc* doc, XmlNode* common, const WCHAR* element,
                      const WCHAR* attribute, const WCHAR* value);

// Writes the DWORD NODE under ROLLBACK (found or made); 1 on success.
int SetRollbackFlag(SetupDoc* doc, const WCHAR* name, DWORD value);
// True when the DWORD NODE under `element` (u"ROLLBACK" or u"UNINSTALL")
// exists and is not 0; *value (may be null) gets it when it exists.
bool GetRollbackFlag(SetupDoc* doc, const WCHAR* element, const WCHAR* name, DWORD* value);

// SETTINGS-like child `child` of the current profile in DATA: the ConfigNNN
// (from 001) whose PROFILE_NAME is PROFILE_CURRENTPROFILE, else Config000
// by the mode (kXmlFind or kXmlFindOrCreate); the child found or made.
XmlNode* FindCurrentProfileNode(SetupDoc* doc, XmlNode* data, const WCHAR* child, int mode);

// Writes the module's key below Modules: ID, Filename, StandardUI (deleted
// when `ui_file` is null), Group and Settings\PROFILES_ENABLED. *key_was_new
// (may be null) is 1 when this call made the key. True when ID, Filename
// and (when given) StandardUI were written.
bool RegisterModule(DWORD module_id, const WCHAR* key_name, const WCHAR* file, const WCHAR* ui_file,
                    DWORD* key_was_new, DWORD group, DWORD profiles_enabled);
// Deletes the module's key with its subtree; the Win32 status.
win::LONG UnregisterModule(const WCHAR* key_name);
// True when the module's key below Modules opens for reading.
bool IsModuleRegistered(const WCHAR* key_name);
// True when the file opens for reading, or fails only for want of access or
// by a sharing violation.
bool IsFilePresent(const WCHAR* path);

// True when the DWORD AppBuild of the Info key lies between 1 and 1999.
bool IsOldVersionInstalled();

inline void AppendBackslash(WCHAR* path, int capacity) { AddTrailingBackslash(path, capacity); }

// Appends "[yyyy-mm-dd hh:mm:ss.mmm] message" and CR LF, in the system code
// page, to the LOGPATH file. No LOGPATH or a file that does not open: the
// line is lost.
void SetupLogLine(SetupDoc* doc, const WCHAR* message);

// SetupLogLine of the formatted message (printf rules, %s wide).
template <typename... Args>
void SetupLog(SetupDoc* doc, const WCHAR* format, const Args&... args) {
  afx::CString message;
  message.Format(format, args...);
  SetupLogLine(doc, message.GetString());
}

// A monitor's settings record in the set-up: defaults, then the document's
// SETTINGS over them; and the record written into SETTINGS.
void SetupRecordFromDocument(SetupDoc* doc, void* record, const SettingsTableEntry* table);
void SetupRecordToDocument(SetupDoc* doc, const void* record, const SettingsTableEntry* table);
// INSTALLPATH as a folder text; false when the document has none.
bool SetupInstallFolder(SetupDoc* doc, std::u16string* folder);
// True when the module is registered; `enabled` then says whether the
// "Enabled" of its current profile's "Settings" is non-zero (0 when it
// cannot be read).
bool RegisteredModuleEnabled(const WCHAR* key_name, DWORD* enabled);

// A monitor's gathering over its loaded record: the document's SETTINGS
// over it, and the earlier installation's switch kept when the module is
// registered.
template <typename Record>
void GatherSetupRecord(SetupDoc* doc, Record* s, const SettingsTableEntry* table, const WCHAR* module_name) {
  if (doc->settings) SettingsFromXml(doc->doc, doc->settings, s, table, kAllGroups);
  DWORD enabled = 0;
  const bool registered = RegisteredModuleEnabled(module_name, &enabled);
  s->previous_install_found = registered ? 1 : 0;
  if (registered) s->enabled = s->previous_enabled = enabled;
}

}  // namespace orvex
