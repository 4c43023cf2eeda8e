/*
 * Carries the scan module through set-up: it converts the profiles of an old version, gathers the
 * present state into the set-up document, installs from that document and takes the installation
 * back. Gather and Install are the two ends of one path, since the profiles that one exports are
 * imported by the other through the same callback. Install sets rollback flags only for what was
 * not there before, and Undo removes just what the flags name. The shell-extension, link and
 * folder functions further down do the work for these steps.
 */
#include "plugins/scanmodule/module_setup.h"

#include <cstddef>
#include <memory>
#include <string>

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/scan_channel.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/profile_image.h"
#include "plugins/scanmodule/profile_doc.h"
#include "scanner/app/scan_profile.h"

namespace orvex {

namespace {

constexpr DWORD kResultNotHandled = 110;
constexpr DWORD kResultNoInstallPath = 111;
constexpr DWORD kResultNoElement = 114;
constexpr DWORD kResultFailed = 121;

constexpr int kLinkNameId = 18;
constexpr int kLinkTargetId = 19;
constexpr int kLinkDescriptionId = 1;
constexpr int kResourceTextChars = 260;
constexpr int kDefaultValueChars = 1000;

constexpr const WCHAR* kOldProfilesKey = u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\ORVEX";
constexpr const WCHAR* kApprovedKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// Registering, unregistering and checking all walk this list. A type added here makes existing
// installations read as unregistered until they are registered again, because the check wants a
// handler under each type.
constexpr const WCHAR* kHandlerTypes[] = {u"*", u"Drive", u"Drives", u"Folder"};
// The index carries meaning: entry 0 is the shell-extension profile, and entries 1 to 4 stand for
// the numbers 0 to 3 passed to ReadCcProfile and WriteCcProfile.
constexpr const WCHAR* kModuleNames[] = {u"ShextProfile", u"CcProfile1", u"CcProfile2", u"CcProfile3",
                                         u"CcProfile4"};

std::u16string HandlersKey(const WCHAR* type) { return std::u16string(type) + u"\\Shellex\\ContextMenuHandlers"; }
std::u16string ClsidKey() { return std::u16string(u"CLSID\\") + kShellExtensionClsid; }

std::u16string ModuleText(int id) {
  WCHAR text[kResourceTextChars] = {};
  LoadModuleString(id, text, kResourceTextChars);
  return text;
}

// The Linux program the action starts: the scanner beside the extension.
std::string ScannerProgram(const WCHAR* extension_path) {
  std::u16string folder(extension_path);
  // Keeps everything up to and including the last backslash: "C:\App\orxshex.dll" becomes
  // "C:\App\". Without a backslash, npos + 1 wraps to 0 and the folder is empty.
  folder.resize(folder.find_last_of(u'\\') + 1);
  std::string program = win::ProgramFileOf(folder + ModuleText(kLinkTargetId));
  return program.empty() ? win::WindowsToLinuxPath(folder + u"orvex") : program;
}

// The folder must end in a backslash, as SpecialFolder leaves it.
std::u16string ActionEntryPath(const WCHAR* programs_folder) {
  return std::u16string(programs_folder) + kShellExtensionEntry;
}

// The defaults go in first, so entries that the document lacks still have a defined value.
int ReadState(SetupDoc* doc, ModuleInstallState* state) {
  SettingsDefaults(state, kModuleInstallStateTable, kAllGroups);
  return SettingsFromXml(doc->doc, doc->data, state, kModuleInstallStateTable, kAllGroups);
}

bool ProfileDocCallback(const WCHAR* name, HKEY key, XmlDoc* doc, XmlNode* element, DWORD kind, void*);

// Copies each usable profile below the old key into the current store. The old key is opened for
// reading only and stays in place, so the step can be repeated; Install or Cleanup deletes it
// later. Without an old key there is nothing to do, and that counts as success.
DWORD Migrate() {
  RegistryKey old_key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kOldProfilesKey, 0, win::KEY_READ, old_key.out()) !=
      win::ERROR_SUCCESS)
    return 0;
  {
    RegistryKey settings(ProfileOpenRoot(kScanProfileModule, win::KEY_ALL_ACCESS, nullptr));
    if (settings) WriteRegistryDword(settings.get(), PROFILES_ENABLED, 1);
  }
  auto record = std::make_unique<ScanProfileRecord>();
  WCHAR sub_name[256];
  for (DWORD index = 0;; ++index) {
    // Set again on each turn, because RegEnumKeyExW replaces it with the length of the name it
    // returned. A key name has at most 255 characters, so 256 units hold it with its terminator.
    DWORD length = 256;
    if (win::RegEnumKeyExW(old_key.get(), index, sub_name, &length, nullptr, nullptr, nullptr, nullptr) !=
        win::ERROR_SUCCESS)
      break;
    RegistryKey old_profile;
    if (win::RegOpenKeyExW(old_key.get(), sub_name, 0, win::KEY_READ, old_profile.out()) != win::ERROR_SUCCESS)
      continue;
    WCHAR name[kProfileNameCapacity] = {};
    // A profile without a name would land in the current one.
    if (!ReadRegistryString(old_profile.get(), nullptr, name, kProfileNameCapacity) || !name[0]) continue;
    RegistryKey settings(ProfileOpen(kScanProfileModule, name, 1, kProfileSettingsSubkey, 1));
    RegistryKey scanner(ProfileOpen(kScanProfileModule, name, 1, kProfileScannerSubkey, 1));
    // A profile without this value counts as valid; one where it is not 0 is left out.
    DWORD invalid = 0;
    ReadRegistryDword(old_profile.get(), u"ConfigInvalid", &invalid);
    if (!settings || !scanner || invalid != 0) continue;
    LoadOldScanProfile(old_profile.get(), record.get());
    SaveScanProfileToKeys(settings.get(), scanner.get(), record.get());
  }
  return 0;
}

DWORD Gather(SetupDoc* doc) {
  ModuleInstallState state;
  ReadState(doc, &state);
  // Without an install folder the state keeps what the document or the defaults gave. With one,
  // the two flags below are replaced by what is really found on the system.
  if (HasInstallDir()) {
    // Profiles are exported only when no old version is present.
    if (!IsOldVersionInstalled()) {
      ExportProfilesToDoc(kScanProfileModule, nullptr, kImageAllProfiles | kImageKeepCurrentProfile | kImageSettingsPart,
                          doc->doc, doc->data, &ProfileDocCallback, nullptr);
      ExportModuleProfileNames(doc->doc, doc->data);
    }
    state.ShellExtender = IsShellExtensionRegistered() ? 1 : 0;
    WCHAR desktop[win::MAX_PATH + 1];
    // GetDesktopFolder answers 0 on success. When it fails, the link path is empty, which counts
    // as no icon.
    const std::u16string link = GetDesktopFolder(desktop) == 0
                                    ? win::ShellLinkFilePath(std::u16string(desktop) + ModuleText(kLinkNameId))
                                    : std::u16string();
    state.OrvexDesktopIcon = !link.empty() && IsFilePresent(link.c_str()) ? 1 : 0;
  }
  state.IsInstalled = 1;
  SettingsToXml(doc->doc, doc->data, &state, kModuleInstallStateTable, kAllGroups);
  return 0;
}

// One link of the scanner; false with the failure logged.
bool MakeLink(SetupDoc* doc, const std::u16string& target, const std::u16string& link) {
  // The link is created under the name the caller gave, but the file behind it may have another
  // path. That real path is the one listed for removal and shown in the log.
  const std::u16string file = win::ShellLinkFilePath(link);
  if (CreateShellLink(target.c_str(), link.c_str(), nullptr, ModuleText(kLinkDescriptionId).c_str(), nullptr)) {
    SetupDocAddUninstallEntry(doc, file.c_str(), UNINSTALL_FILE);
    return true;
  }
  SetupLog(doc, u"ORVEXPLG Error: CreateLink - error creating link %s %s", target.c_str(), file.c_str());
  return false;
}

// The desktop and program-group links; false when one could not be made.
bool MakeLinks(SetupDoc* doc, const std::u16string& install, const ModuleInstallState& state) {
  bool ok = true;
  const std::u16string target = install + ModuleText(kLinkTargetId);
  const std::u16string link_name = ModuleText(kLinkNameId);
  WCHAR desktop[win::MAX_PATH + 1];
  if (GetDesktopFolder(desktop) != 0) {
    SetupLog(doc, u"ORVEXPLG Error: GetDesktopFolder");
    ok = false;
  } else if (state.OrvexDesktopIcon) {
    // The call stands before `&& ok`, so it runs whatever happened earlier, and a failure already
    // noted is not lost. The return at the end works the same way.
    ok = MakeLink(doc, target, desktop + link_name) && ok;
  } else {
    // When no icon is wanted, one left by an earlier installation is removed.
    win::DeleteFileW(win::ShellLinkFilePath(desktop + link_name).c_str());
  }
  WCHAR programs[win::MAX_PATH + 1];
  if (GetProgramsFolder(programs) != 0) {
    SetupLog(doc, u"ORVEXPLG Error: GetStartMenuProgramsFolder");
    return ok;
  }
  WCHAR group[kSetupPathCapacity];
  // The default goes in before the document is asked for its group name.
  CopyString(group, kDefaultStartMenuGroup, kSetupPathCapacity);
  DWORD capacity = kSetupPathCapacity;
  SetupDocGetStartMenuGroup(doc, group, &capacity);
  const std::u16string group_folder = std::u16string(programs) + group;
  // The group is the set-up's to make; a link cannot be saved without it.
  win::SHCreateDirectoryExW(0, group_folder.c_str(), nullptr);
  return MakeLink(doc, target, group_folder + u"\\" + link_name) && ok;
}

DWORD Install(SetupDoc* doc) {
  SetupLog(doc, u"ORVEXPLG Status: Install case begin");
  // Stays 1 unless the package entry in the document says otherwise; 0 leaves out all work on
  // links, so existing ones are neither replaced nor deleted.
  std::uint32_t reinstall = 1;
  XmlNode* settings = XmlPathFind(doc->doc, doc->root, u"SETUPINFO\\SETTINGS", kXmlFind);
  XmlNode* package = settings ? SetupDocFindPlugin(doc, settings, 0) : nullptr;
  if (package) NodeGetDword(doc->doc, package, u"Reinstall_Program_Group", &reinstall);

  WCHAR install_path[kSetupPathCapacity];
  DWORD capacity = kSetupPathCapacity;
  if (!SetupDocGetInstallPath(doc, install_path, &capacity)) {
    SetupLog(doc, u"ORVEXPLG Error: GetTargetDir1");
    return kResultNoInstallPath;
  }
  // File names are appended directly below, so the path has to end in a backslash.
  const std::u16string install = install_path;
  SetupDocAddUninstallEntry(doc, (install + u"orvex.log").c_str(), UNINSTALL_FILE);

  ModuleInstallState state;
  ReadState(doc, &state);
  if (state.ShellExtender) {
    // The flag is set before registering, so a registration that breaks off halfway can still be
    // undone. It is not set when the extension was already there, so a rollback leaves an earlier
    // registration in place.
    if (!IsShellExtensionRegistered()) SetRollbackFlag(doc, u"ShellExtenderRegistered", 1);
    if (!RegisterShellExtension(doc, (install + u"orxshex.dll").c_str())) {
      SetupLog(doc, u"ORVEXPLG Error: Shell Extension register");
      return kResultFailed;
    }
  } else {
    // The extension was not chosen, so one from an earlier installation is taken out.
    UnregisterShellExtension();
  }

  DWORD key_was_new = 0;
  if (!RegisterModule(kScanModuleId, kScanProfileModule, (install + u"svc_orvex.dll").c_str(),
                      (install + u"ui_orvex.dll").c_str(), &key_was_new, 0, 1)) {
    SetupLog(doc, u"ORVEXPLG Error: Register module");
    return kResultFailed;
  }
  // Only a module key that this run created is marked for removal; an upgrade keeps its key on
  // rollback.
  if (key_was_new) SetRollbackFlag(doc, u"OrxPluginRegistered", 1);

  if (reinstall) {
    // CreateShellLink creates a COM object and does not initialise COM itself, so it has to be
    // done around MakeLinks.
    win::CoInitialize(nullptr);
    const bool linked = MakeLinks(doc, install, state);
    win::CoUninitialize();
    if (!linked) {
      SetupLog(doc, u"ORVEXPLG Error: CreateLink");
      return kResultFailed;
    }
  } else {
    SetupLog(doc, u"ORVEXPLG: reinstall_program_group = 0");
  }

  // Profiles come in once the module is registered. The old version's tree is deleted only after
  // the import, so each error return above leaves the old profiles where they were.
  ImportProfilesFromDoc(kScanProfileModule, kImageSettingsPart, doc->doc, doc->data, &ProfileDocCallback, nullptr);
  ImportModuleProfileNames(doc->doc, doc->data);
  if (IsOldVersionInstalled()) DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kOldProfilesKey);
  SetupLog(doc, u"ORVEXPLG Status: Install case end");
  return 0;
}

// Results are not looked at: after a new installation neither the old profiles nor the value need
// exist, and their absence is no error.
DWORD Cleanup() {
  DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kOldProfilesKey);
  RegistryKey info;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_ALL_ACCESS, info.out()) ==
      win::ERROR_SUCCESS)
    win::RegDeleteValueW(info.get(), u"ORX_shext_installed");
  return 0;
}

// Takes back what the install's flags under `element` say it did.
DWORD Undo(SetupDoc* doc, const WCHAR* element) {
  // A missing element is created, and its flags then read as not set, so nothing is undone. The
  // error is returned only when the element cannot be made either.
  if (!XmlPathFind(doc->doc, doc->root, element, kXmlFindOrCreate)) return kResultNoElement;
  if (GetRollbackFlag(doc, element, u"ShellExtenderRegistered", nullptr)) UnregisterShellExtension();
  if (GetRollbackFlag(doc, element, u"OrxPluginRegistered", nullptr)) UnregisterModule(kScanProfileModule);
  return 0;
}

bool ProfileDocCallback(const WCHAR* name, HKEY key, XmlDoc* doc, XmlNode* element, DWORD kind, void*) {
  if (kind & kImageImportScanner) return true;  // the Scanner part has no document form
  // A profile the import made has no Scanner key yet, and the scanner
  // loads no profile without one: it gets an empty one, read as defaults.
  if (kind == kImageImportSettings) CreateProfileKeys(name);
  auto record = std::make_unique<ScanProfileRecord>();
  // Defaults fill whatever neither the document nor the registry supplies. After that the source
  // read last wins: the registry on export, the document on import. A setting present in both thus
  // leaves with the registry's value and comes back with the document's.
  SetScanProfileDefaults(record.get());
  if (kind == kImageExportSettings) {
    // What the document already holds is kept where the registry has nothing.
    ReadScanProfileFromDoc(doc, element, record.get(), 0);
    LoadScanProfileFromKey(key, record.get(), 0);
    WriteScanProfileToDoc(doc, element, record.get());
  } else {
    LoadScanProfileFromKey(key, record.get(), 0);
    ReadScanProfileFromDoc(doc, element, record.get(), 0);
    // Passes no scanner key, so only the settings part is written here.
    SaveScanProfileToKeys(key, 0, record.get());
  }
  return true;
}

// Opens (creating) the key; on failure the numbered text goes to the log.
bool OpenForRegistration(SetupDoc* doc, HKEY root, const WCHAR* path, RegistryKey* key, int step) {
  // The step number tells the log entries apart: 1 is the CLSID root, 2 the extension's class key,
  // 3 its server key and 4 the list of approved extensions.
  const win::LONG status = RegOpenOrCreate(root, path, key->out(), win::KEY_ALL_ACCESS);
  if (status == win::ERROR_SUCCESS) return true;
  SetupLog(doc, u"ORVEXPLG Error: Shell Extension register - open reg %d error %d", step, static_cast<int>(status));
  return false;
}

}  // namespace

void ExportModuleProfileNames(XmlDoc* doc, XmlNode* element) {
  WCHAR name[kProfileNameCapacity];
  for (int i = 0; i < 5; ++i) {
    const bool found = i == 0 ? ReadShextProfile(name, 1) : ReadCcProfile(name, i - 1, 1);
    // A name that is not found is not written, and the import skips missing names, so that profile
    // choice stays as it is on the target.
    if (found) NodeWrite(doc, element, kModuleNames[i], NODE_STRING, name, 0);
  }
}

void ImportModuleProfileNames(XmlDoc* doc, XmlNode* element) {
  for (int i = 0; i < 5; ++i) {
    WCHAR name[kProfileNameCapacity + 1];
    // Set on each turn, since NodeGetString takes its address and may change it.
    std::uint32_t capacity = kProfileNameCapacity + 1;
    if (!NodeGetString(doc, element, kModuleNames[i], name, &capacity)) continue;
    if (i == 0) WriteShextProfile(name);
    else WriteCcProfile(name, i - 1);
  }
}

const SettingsTableEntry kModuleInstallStateTable[] = {
    SettingDword(offsetof(ModuleInstallState, IsInstalled), u"IsInstalled", 1),
    SettingDword(offsetof(ModuleInstallState, OrvexDesktopIcon), u"OrvexDesktopIcon", 0),
    SettingDword(offsetof(ModuleInstallState, ShellExtender), u"ShellExtender", 1),
    SettingsTableEnd(),
};

// Rollback and uninstall run the same code and differ only in the document element whose flags
// they read.
DWORD ScanModuleInstallStep(DWORD action, SetupDoc* doc) {
  switch (action) {
    case SETUP_MIGRATE: return Migrate();
    case SETUP_NONE: return 0;
    case SETUP_GATHER: return Gather(doc);
    case SETUP_INSTALL: return Install(doc);
    case SETUP_CLEANUP: return Cleanup();
    case SETUP_ROLLBACK: return Undo(doc, u"ROLLBACK");
    case SETUP_UNINSTALL: return Undo(doc, u"UNINSTALL");
    default: return kResultNotHandled;
  }
}

// Returns 0 at once when one of the main keys cannot be opened. A failure in a single value or
// handler is only remembered in `ok`, so the rest is still registered and the result is 0 at the
// end. What was written before a failure is not taken back here; UnregisterShellExtension removes
// it.
int RegisterShellExtension(SetupDoc* doc, const WCHAR* extension_path) {
  RegistryKey clsid, server;
  if (!OpenForRegistration(doc, win::HKEY_CLASSES_ROOT, u"CLSID", &clsid, 1)) return 0;
  RegistryKey extension;
  if (!OpenForRegistration(doc, clsid.get(), kShellExtensionClsid, &extension, 2)) return 0;
  int ok = WriteRegistryString(extension.get(), nullptr, kShellExtensionName);
  if (!OpenForRegistration(doc, extension.get(), u"InProcServer32", &server, 3)) return 0;
  // The write comes before `&& ok`, so an earlier failure does not skip it.
  ok = WriteRegistryString(server.get(), nullptr, extension_path) && ok;
  ok = WriteRegistryString(server.get(), u"ThreadingModel", u"Apartment") && ok;
  for (const WCHAR* type : kHandlerTypes) {
    RegistryKey handlers, handler;
    if (RegOpenOrCreate(win::HKEY_CLASSES_ROOT, HandlersKey(type).c_str(), handlers.out(), win::KEY_ALL_ACCESS) !=
        win::ERROR_SUCCESS) {
      ok = 0;
      continue;
    }
    // An older form of the registration named the handler by its class id.
    DeleteRegistryTree(handlers.get(), kShellExtensionClsid);
    ok = RegOpenOrCreate(handlers.get(), kShellExtensionName, handler.out(), win::KEY_ALL_ACCESS) ==
                 win::ERROR_SUCCESS &&
         WriteRegistryString(handler.get(), nullptr, kShellExtensionClsid) && ok;
  }
  RegistryKey approved;
  if (!OpenForRegistration(doc, win::HKEY_LOCAL_MACHINE, kApprovedKey, &approved, 4)) return 0;
  // Windows keeps this list of approved shell extensions by class id, with the name as the value's
  // text.
  ok = WriteRegistryString(approved.get(), kShellExtensionClsid, kShellExtensionName) && ok;

  // The file manager's action: the scanner on the chosen files and folders.
  WCHAR programs[win::MAX_PATH + 1];
  if (GetProgramsFolder(programs) != 0) return 0;
  // SpecialFolder does not check that the user's own folder exists, so it is created before the
  // entry is written.
  win::SHCreateDirectoryExW(0, programs, nullptr);
  win::DesktopEntry entry;
  entry.name = win::Utf8FromWide(ModuleText(kLinkDescriptionId));
  entry.comment = win::Utf8FromWide(kShellExtensionName);
  // The program is turned into a single argument first, and the options follow outside it. In a
  // desktop entry, %F stands for the list of chosen files.
  entry.exec = win::DesktopExecArgument(ScannerProgram(extension_path), true) + " /shext %F";
  // The type inode/directory is what offers the action on folders.
  entry.mime_types = {"application/octet-stream", "text/plain", "inode/directory"};
  // Keeps the entry out of application menus, while it can still be offered for the types above.
  entry.no_display = true;
  if (!win::WriteDesktopEntry(win::WindowsToLinuxPath(ActionEntryPath(programs)), entry)) return 0;
  return ok;
}

// Deletes only the subkey with this extension's name below each handler key, so the handlers of
// other programs stay. Parts that are missing are passed over, and the result is 1 in every case,
// which allows calling it on a system where nothing is registered.
int UnregisterShellExtension() {
  DeleteRegistryTree(win::HKEY_CLASSES_ROOT, ClsidKey().c_str());
  for (const WCHAR* type : kHandlerTypes)
    DeleteRegistryTree(win::HKEY_CLASSES_ROOT, (HandlersKey(type) + u"\\" + kShellExtensionName).c_str());
  RegistryKey approved;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kApprovedKey, 0, win::KEY_ALL_ACCESS, approved.out()) ==
      win::ERROR_SUCCESS)
    win::RegDeleteValueW(approved.get(), kShellExtensionClsid);
  WCHAR programs[win::MAX_PATH + 1];
  if (GetProgramsFolder(programs) == 0) win::DeleteFileW(ActionEntryPath(programs).c_str());
  return 1;
}

// True only when the class key exists and each type in kHandlerTypes has a handler with a readable
// default value. The value itself is not compared, and neither the extension's file nor the
// desktop entry is checked.
bool IsShellExtensionRegistered() {
  RegistryKey extension;
  if (win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, ClsidKey().c_str(), 0, win::KEY_READ, extension.out()) !=
      win::ERROR_SUCCESS)
    return false;
  for (const WCHAR* type : kHandlerTypes) {
    RegistryKey handler;
    WCHAR value[kDefaultValueChars];
    if (win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, (HandlersKey(type) + u"\\" + kShellExtensionName).c_str(), 0,
                           win::KEY_READ, handler.out()) != win::ERROR_SUCCESS ||
        !ReadRegistryString(handler.get(), nullptr, value, kDefaultValueChars))
      return false;
  }
  return true;
}

namespace {

// Prefers the folder shared by all users, but only if it exists; otherwise it takes the user's
// own, which is not checked. Returns 0 on success and 1 on failure, when the buffer is left as it
// was. The buffer must hold MAX_PATH + 1 units, and the path in it ends in a backslash, which
// callers rely on when they append names.
int SpecialFolder(int common_id, int user_id, WCHAR* buffer) {
  WCHAR path[win::MAX_PATH + 1] = {};
  if (!(win::SHGetSpecialFolderPathW(0, path, common_id, 0) && IsFolder(path)) &&
      !win::SHGetSpecialFolderPathW(0, path, user_id, 0))
    return 1;
  AppendBackslash(path, win::MAX_PATH + 1);
  CopyString(buffer, path, win::MAX_PATH + 1);
  return 0;
}

}  // namespace

int GetDesktopFolder(WCHAR* buffer) {
  return SpecialFolder(win::CSIDL_COMMON_DESKTOPDIRECTORY, win::CSIDL_DESKTOPDIRECTORY, buffer);
}

int GetProgramsFolder(WCHAR* buffer) {
  return SpecialFolder(win::CSIDL_COMMON_PROGRAMS, win::CSIDL_PROGRAMS, buffer);
}

// COM must already be initialised on the calling thread. Arguments may be null and are then not
// set.
bool CreateShellLink(const WCHAR* target, const WCHAR* link_path, const WCHAR* arguments,
                     const WCHAR* description, const WCHAR* working_folder) {
  win::IShellLinkW* link = nullptr;
  if (win::CoCreateInstance(win::CLSID_ShellLink, nullptr, win::CLSCTX_INPROC_SERVER, win::IID_IShellLinkW,
                            reinterpret_cast<void**>(&link)) != win::S_OK)
    return false;
  std::u16string folder;
  if (working_folder) {
    folder = working_folder;
  } else {
    folder = target;
    // Without a given folder the link starts in the target's own: "C:\App\scan.exe" gives
    // "C:\App". A target without a backslash gives an empty folder.
    folder.resize(folder.find_last_of(u'\\') == std::u16string::npos ? 0 : folder.find_last_of(u'\\'));
  }
  link->SetPath(target);
  link->SetDescription(description);
  if (arguments) link->SetArguments(arguments);
  link->SetWorkingDirectory(folder.c_str());
  win::IPersistFile* file = nullptr;
  bool saved = false;
  // Saving goes through a second interface of the same object. Both references are released on
  // every path from here, also when the save fails.
  if (link->QueryInterface(win::IID_IPersistFile, reinterpret_cast<void**>(&file)) == win::S_OK) {
    saved = file->Save(link_path, 1) == win::S_OK;
    file->Release();
  }
  link->Release();
  return saved;
}


bool IsFolder(const WCHAR* path) {
  std::u16string folder(path);
  // One closing backslash is dropped, so "C:\App\" and "C:\App" get the same answer.
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  const DWORD attributes = win::GetFileAttributesW(folder.c_str());
  // The invalid value has all bits set, the directory bit among them, so it must be ruled out
  // first or a missing path would pass as a folder.
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY);
}

bool HasInstallDir() {
  WCHAR folder[kSetupPathCapacity];
  // Only the result 1 counts as an install folder that was found.
  return ReadInstallDir(folder, kSetupPathCapacity) == 1;
}

}  // namespace orvex
