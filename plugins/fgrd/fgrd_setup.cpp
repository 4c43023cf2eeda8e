/*
 * Carries the monitor through the stages of a setup run, which hand state to each other through
 * the setup document. Gathering fills it from existing profiles or an old driver's values;
 * installing registers the module and driver service, flags what it newly created and imports the
 * document's settings; cleanup deletes old keys; rollback and uninstall undo just what the flags
 * name. One profile callback moves settings both ways between registry and document, and the order
 * in which it reads the two decides which wins.
 */
#include "plugins/fgrd/fgrd_setup.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/module_object.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/ini_files.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "plugins/fgrd/fgrd_docs.h"
#include "plugins/fgrd/fgrd_driver.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/profile_image.h"

namespace orvex::fgrd {
namespace {

constexpr DWORD kResultNotHandled = 110;
constexpr DWORD kResultNoPath = 111;
constexpr DWORD kResultNoElement = 114;
constexpr DWORD kResultDriver = 120;
constexpr DWORD kResultRegister = 121;

constexpr DWORD kFgrdModuleId = ModuleId("FGRD");
constexpr WCHAR kModule[] = u"FGRD";
constexpr WCHAR kOldSettingsKey[] = u"System\\CurrentControlSet\\Services\\FGRD\\Settings\\FGRD";
constexpr WCHAR kModuleKey[] = u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\FGRD";
constexpr WCHAR kOldScannerKey[] = u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\FGRD\\Scanner";
constexpr WCHAR kOldServiceSettingsKey[] = u"SYSTEM\\CurrentControlSet\\Services\\FGRD\\Settings";
// "ext" of the first generation is not read beyond this.
constexpr DWORD kOldExtensionBytes = 2200;
constexpr DWORD kOldListBytes = 8192;

#define OLD_WORD FGRD_NAMED_WORD
// Old value names with the fields they feed; a name that is not stored leaves its field at what
// the record held, here the defaults Gather sets.
const FgrdNamedWord kOldWords[] = {
    OLD_WORD(u"tat", enabled),
    OLD_WORD(u"check_on_open", check_on_open),
    OLD_WORD(u"check_on_rename", check_on_rename),
    OLD_WORD(u"check_on_execute", check_on_execute),
    OLD_WORD(u"check_on_create", check_on_create),
    OLD_WORD(u"quarantine_on_create", quarantine_on_create),
    OLD_WORD(u"ah_quarantine_on_create", ah_quarantine_on_create),
    OLD_WORD(u"cache_enable", cache_enable),
    OLD_WORD(u"media_floppies", media_floppies),
    OLD_WORD(u"media_network", media_network),
    OLD_WORD(u"media_local", media_local),
    OLD_WORD(u"boot_on_access", boot_on_access),
    OLD_WORD(u"boot_on_shutdown", boot_on_shutdown),
    OLD_WORD(u"met_str", scan.signatures_enable),
    OLD_WORD(u"met_heur", scan.heuristics_enable),
    OLD_WORD(u"actf_clean", sec_clean),
    OLD_WORD(u"actf_rename", sec_rename),
    OLD_WORD(u"actf_delete", sec_delete),
    OLD_WORD(u"actf_exclude", sec_exclude),
    OLD_WORD(u"actb_replace", sec_replace),
};
#undef OLD_WORD

// `count` terminated UTF-16 texts, each followed by `gap` more characters.
void AddOldTexts(const std::vector<std::uint8_t>& bytes, DWORD count, std::size_t gap, ExtensionList* list) {
  std::vector<WCHAR> chars(bytes.size() / 2 + 1, 0);
  std::memcpy(chars.data(), bytes.data(), bytes.size() / 2 * 2);
  const std::size_t end = bytes.size() / 2;
  std::size_t at = 0;
  for (DWORD i = 0; i < count && at < end; ++i) {
    std::size_t length = 0;
    while (at + length < end && chars[at + length]) ++length;
    const std::u16string text(chars.data() + at, length);
    AddExtension(list, text.c_str());
    // With a gap of 2, "COM" moves the position from 0 to 3 + 1 + 2 = 6; with no gap it moves to
    // 4.
    at += length + 1 + gap;
  }
}

// The defaults go in first, so the state is complete even when the document has no settings
// element.
int ReadState(SetupDoc* doc, FgrdInstallState* state) {
  SettingsDefaults(state, kFgrdInstallStateTable, kAllGroups);
  return doc->settings ? SettingsFromXml(doc->doc, doc->settings, state, kFgrdInstallStateTable, kAllGroups) : 0;
}

bool DriverServiceExists() {
  DWORD automatic = 0;
  return DriverAutoStart(kDriverName, false, &automatic) != 0;
}

// Copies the module's settings and scanner keys to a Config000 profile. The result is 0 whether or
// not there was anything to copy.
DWORD Migrate() {
  RegistryKey scanner, module;
  const std::u16string module_key = kModuleKey;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (module_key + u"\\Scanner").c_str(), 0, win::KEY_READ,
                         scanner.out()) != win::ERROR_SUCCESS ||
      win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kModuleKey, 0, win::KEY_READ, module.out()) != win::ERROR_SUCCESS)
    return 0;
  const std::u16string config = module_key + u"\\Settings\\Config000";
  RegistryKey target;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, config.c_str(), target.out(), win::KEY_WRITE) != win::ERROR_SUCCESS)
    return 0;
  CopyRegistryKey(win::HKEY_LOCAL_MACHINE, (module_key + u"\\Settings").c_str(), win::HKEY_LOCAL_MACHINE,
                  (config + u"\\Settings").c_str(), 0);
  CopyRegistryKey(win::HKEY_LOCAL_MACHINE, (module_key + u"\\Scanner").c_str(), win::HKEY_LOCAL_MACHINE,
                  (config + u"\\Scanner").c_str(), 0);
  return 0;
}

// A failed query gives 0 and leaves platform as it was, so the caller sets it beforehand.
DWORD MajorVersion(DWORD* platform) {
  win::OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!win::GetVersionExW(&info)) return 0;
  if (platform) *platform = info.dwPlatformId;
  return info.dwMajorVersion;
}

// Tells three cases apart: no install folder means a first installation, then an old version is
// converted, and otherwise the current profiles are exported. All of them end in the document,
// where the later stages read them.
DWORD Gather(SetupDoc* doc) {
  FgrdInstallState state;
  ReadState(doc, &state);
  if (DriverServiceExists()) state.DriverIsRegistered = 1;
  auto record = std::make_unique<FgrdSettings>();
  WCHAR install_dir[win::MAX_PATH + 1];
  if (!ReadInstallDir(install_dir, win::MAX_PATH + 1)) {
    // A first installation: the driver starts with the system from now on.
    if (doc->settings) {
      FgrdSettingsFromDoc(doc->doc, doc->settings, record.get(), 1);
      DWORD platform = 0;
      const DWORD major = MajorVersion(&platform);
      // NT 4 keeps its setting; NT with major version 5 or later, and any other platform, gets the
      // automatic start. A failed version query counts as another platform.
      if (!record->autorun_enabled && (platform != win::VER_PLATFORM_WIN32_NT || major > 4)) {
        record->autorun_enabled = 1;
        FgrdSettingsToDoc(doc->doc, doc->settings, record.get());
      }
    }
  } else if (IsOldVersionInstalled()) {
    state.Version1xInstalled = 1;
    FgrdSettingsDefaults(record.get());
    MigrateOldDriverSettings(record.get());
    if (doc->settings) {
      FgrdSettingsToDoc(doc->doc, doc->settings, record.get());
      if (XmlNode* scanner = NodeGetSubnode(doc->doc, doc->settings, u"SCANNER", kXmlFindOrCreate))
        FgrdScannerToDoc(doc->doc, scanner, &record->scan);
    }
  } else {
    ExportProfilesToDoc(kModule, nullptr, kImageAllProfiles | kImageKeepCurrentProfile | kImageSettingsPart |
                                              kImageScannerPart,
                        doc->doc, doc->data, &FgrdProfileDocCallback, nullptr);
  }
  state.IsInstalled = 1;
  state.IsNT = IsWindowsNT() ? 1 : 0;
  // True for every major version from 4 up, so 5 and later count as well.
  state.IsNT4 = MajorVersion(nullptr) > 3 ? 1 : 0;
  if (doc->settings) SettingsToXml(doc->doc, doc->settings, &state, kFgrdInstallStateTable, kAllGroups);
  return 0;
}

// The folder the driver goes to: the 32-bit system folder under WOW64.
bool SystemFolder(WCHAR* folder, win::UINT capacity) {
  win::BOOL wow64 = 0;
  const bool under_wow64 = win::IsWow64Process(win::GetCurrentProcess(), &wow64) && wow64;
  // Both calls return the length needed when the buffer is too small and 0 on failure, so either
  // case fails the test below.
  const win::UINT length =
      under_wow64 ? win::GetSystemWow64DirectoryW(folder, capacity) : win::GetSystemDirectoryW(folder, capacity);
  return length != 0 && length < capacity;
}

// The module and the driver service are flagged as soon as they are in place, and only when new,
// so a later failure still leaves Undo a true record of what to take back.
DWORD Install(SetupDoc* doc) {
  SetupLog(doc, u"FGRDPLG Status: Install case begin");
  FgrdInstallState state;
  ReadState(doc, &state);
  WCHAR install_path[kSetupPathCapacity];
  DWORD capacity = kSetupPathCapacity;
  if (!SetupDocGetInstallPath(doc, install_path, &capacity)) {
    SetupLog(doc, u"FGRDPLG Status: GetTargetDir1");
    return kResultNoPath;
  }
  const std::u16string install = install_path;
  DWORD key_was_new = 0;
  // Profiles stay off, so that "Default" is always the first profile key.
  if (!RegisterModule(kFgrdModuleId, kModule, (install + u"svc_fgrd.dll").c_str(), (install + u"ui_fgrd.dll").c_str(),
                      &key_was_new, 0, 0)) {
    SetupLog(doc, u"FGRDPLG Status: Register module");
    return kResultRegister;
  }
  if (key_was_new) SetRollbackFlag(doc, u"FgrdPluginRegistered", 1);

  WCHAR folder[win::MAX_PATH + 1];
  if (!SystemFolder(folder, win::MAX_PATH + 1)) {
    SetupLog(doc, u"FGRDPLG Status: GetSystemDirectory1");
    return kResultNoPath;
  }
  const std::u16string driver = std::u16string(folder) + u"\\drivers\\fgrd.sys";
  // A service that was there before is not the rollback's to delete.
  const bool service_was_there = DriverServiceExists();
  if (!DriverServiceInstall(doc, kDriverName, driver.c_str(), false)) {
    SetupLog(doc, u"FGRDPLG Status: InstallDriver %s", driver.c_str());
    return kResultDriver;
  }
  if (!service_was_there) SetRollbackFlag(doc, u"FgrdDriverInstalled", 1);

  {
    RegistryKey settings(ProfileOpen(kModule, u"Default", 1, u"Settings", 1));
    WCHAR sp[kSetupPathCapacity];
    // An install path already stored under "SP" is kept; only a missing one is written.
    if (settings && !ReadRegistryString(settings.get(), u"SP", sp, kSetupPathCapacity))
      WriteRegistryString(settings.get(), u"SP", install_path);
    RegistryKey scanner(ProfileOpen(kModule, u"Default", 1, u"Scanner", 1));
  }
  // Has to follow the driver's installation: the import ends in SaveFgrdSettings, which sets the
  // start type of the service.
  ImportProfilesFromDoc(kModule, kImageSettingsPart, doc->doc, doc->data, &FgrdProfileDocCallback, nullptr);
  SetupLog(doc, u"FGRDPLG Status: Install case end");
  return 0;
}

// Must run after gathering, since the tree deleted last holds the very key
// MigrateOldDriverSettings reads. Version1xInstalled comes from the document, where Gather put it.
DWORD Cleanup(SetupDoc* doc) {
  FgrdInstallState state;
  ReadState(doc, &state);
  DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kOldScannerKey);
  if (state.Version1xInstalled) DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kOldServiceSettingsKey);
  return 0;
}

// Takes back what the install's flags under `element` say it did.
DWORD Undo(SetupDoc* doc, const WCHAR* element) {
  // Without the element there is no record of the install, so nothing is touched.
  if (!XmlPathFind(doc->doc, doc->root, element, kXmlFind)) return kResultNoElement;
  if (GetRollbackFlag(doc, element, u"FgrdDriverInstalled", nullptr)) DriverServiceDelete(kDriverName);
  if (GetRollbackFlag(doc, element, u"FgrdPluginRegistered", nullptr)) UnregisterModule(kModule);
  return 0;
}

}  // namespace

const SettingsTableEntry kFgrdInstallStateTable[] = {
    SettingDword(offsetof(FgrdInstallState, IsInstalled), u"IsInstalled", 1),
    SettingDword(offsetof(FgrdInstallState, IsNT), u"IsNT", 0),
    SettingDword(offsetof(FgrdInstallState, IsNT4), u"IsNT4", 0),
    SettingDword(offsetof(FgrdInstallState, DriverIsRegistered), u"DriverIsRegistered", 0),
    SettingDword(offsetof(FgrdInstallState, Version1xInstalled), u"Version1xInstalled", 0),
    SettingsTableEnd(),
};

// Upper case makes "exe" and "EXE" one entry. A result of 0 means the list is full or has the text
// already.
int AddExtension(ExtensionList* list, const WCHAR* extension) {
  if (list->count >= kExtensionListMax) return 0;
  WCHAR text[kExtensionChars] = {};
  CopyString(text, extension, kExtensionChars);
  win::CharUpperW(text);
  if (ExtensionListHas(text, win::lstrlenW(text), list->entries, list->count)) return 0;
  // The whole array is copied, and as text began as zeros, nothing of an earlier entry stays
  // behind the terminator.
  std::memcpy(list->entries[list->count++].text, text, sizeof(text));
  return 1;
}

// Lays an old driver's values over the record. The start type is taken from the service, so it is
// set even when the old key does not open.
void MigrateOldDriverSettings(FgrdSettings* s) {
  DWORD automatic = 0;
  s->autorun_enabled = DriverAutoStart(kDriverName, false, &automatic) ? automatic : 0;
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kOldSettingsKey, 0, win::KEY_READ, key.out()) != win::ERROR_SUCCESS)
    return;
  for (const FgrdNamedWord& w : kOldWords) {
    DWORD value = 0;
    if (ReadRegistryDword(key.get(), w.name, &value)) *w.field(s) = value;
  }
  DWORD heur_type = 0;
  // Old types 1 to 3 become 0 to 2; another number leaves the sensitivity as it is.
  if (ReadRegistryDword(key.get(), u"met_heurtype", &heur_type) && heur_type >= 1 && heur_type <= 3)
    s->scan.heur_sensitivity = heur_type - 1;

  ScanTargetSettings& file = s->scan.targets[kTargetFile];
  ScanTargetSettings& boot = s->scan.targets[kTargetBoot];
  // A missing value counts as a wanted warning, which gives action 4, the prompt bit; an explicit
  // 0 gives no action bits.
  DWORD warning = 1;
  ReadRegistryDword(key.get(), u"act_display_warning", &warning);
  file.action = file.uncl_action = boot.action = boot.uncl_action = warning ? 4 : 0;
  DWORD autoclean = 0;
  ReadRegistryDword(key.get(), u"act_autoclean", &autoclean);
  // Comes second so that it overrides the warning: action becomes 2, the clean bit, and the
  // uncl_action fields drop to 0.
  if (autoclean) {
    file.action = boot.action = 2;
    file.uncl_action = boot.uncl_action = 0;
  }

  DWORD all_files = 0;
  if (ReadRegistryDword(key.get(), u"scan_all_files", &all_files) && all_files) AddExtension(&s->scan.added, u"*");
  DWORD count = 0;
  // The form is told by its count value: texts under "ext" have two more characters after each
  // terminator, those under "ext_add" none. "ext" wins when both counts are there.
  if (ReadRegistryDword(key.get(), u"ext_num", &count)) {
    AddOldTexts(ReadBinaryValue(key.get(), u"ext", kOldExtensionBytes), count, 2, &s->scan.added);
  } else if (ReadRegistryDword(key.get(), u"ext_num_add", &count)) {
    AddOldTexts(ReadBinaryValue(key.get(), u"ext_add", kOldListBytes), count, 0, &s->scan.added);
  }
  if (ReadRegistryDword(key.get(), u"ext_num_remove", &count))
    AddOldTexts(ReadBinaryValue(key.get(), u"ext_remove", kOldListBytes), count, 0, &s->scan.removed);

  if (ReadRegistryDword(key.get(), u"exc_num", &count)) {
    const std::vector<std::uint8_t> bytes = ReadBinaryValue(key.get(), u"exc", kExclusionValueMax);
    // Decoding fills from place 0, so it needs its own buffer; AddExclusion then appends behind
    // entries the record already has.
    std::vector<FgrdExclusion> entries(kExclusionsMax);
    const std::uint32_t taken =
        bytes.empty() ? 0 : DecodeExclusions(bytes.data(), bytes.size(), count, entries.data());
    // Boot-sector entries are not carried over, and the kept ones are all entered as permanent.
    for (std::uint32_t i = 0; i < taken; ++i)
      if (entries[i].type == kExclusionFolder || entries[i].type == kExclusionFile)
        AddExclusion(s, entries[i].path, entries[i].type, entries[i].subfolders != 0, false);
  }
}

// key is one side and element the other. Each case reads both into a fresh record, the second read
// winning, and writes the result to the side being filled.
bool FgrdProfileDocCallback(const WCHAR*, HKEY key, XmlDoc* doc, XmlNode* element, DWORD kind, void*) {
  switch (kind) {
    case kImageExportSettings: {
      auto record = std::make_unique<FgrdSettings>();
      FgrdSettingsFromDoc(doc, element, record.get(), 1);
      LoadFgrdSettings(key, record.get());  // the registry wins
      FgrdSettingsToDoc(doc, element, record.get());
      break;
    }
    case kImageImportSettings: {
      auto record = std::make_unique<FgrdSettings>();
      // Three layers: defaults, then the registry, then the document, whose values win. Saving
      // also sets the driver's start type.
      FgrdSettingsDefaults(record.get());
      LoadFgrdSettings(key, record.get());
      FgrdSettingsFromDoc(doc, element, record.get(), 0);
      SaveFgrdSettings(key, record.get());
      break;
    }
    case kImageExportScanner: {
      const DWORD build = GetInstalledBuild(u"STANDARD");
      auto scan = std::make_unique<ScanSettings>();
      FgrdScannerFromDoc(doc, element, scan.get(), 1);
      LoadScanSettings(key, scan.get());
      // Runs after the load so that it overrides it: for an older build the three switches go out
      // as 1 whatever the key gave. A build of 0 changes nothing.
      if (build != 0 && build < kFirstBuildWithScanSwitches) {
        scan->targets[kTargetSfx].enable = 1;
        scan->targets[kTargetRtp].enable = 1;
        scan->adv_heur_enable = 1;
      }
      FgrdScannerToDoc(doc, element, scan.get());
      break;
    }
    case kImageImportScanner: {
      auto scan = std::make_unique<ScanSettings>();
      std::memset(scan.get(), 0, sizeof(ScanSettings));
      SettingsDefaults(scan.get(), kScanSettingsTable, kAllGroups);
      LoadScanSettings(key, scan.get());
      FgrdScannerFromDoc(doc, element, scan.get(), 0);
      SaveScanSettings(key, scan.get(), kFgrdScannerMask);
      break;
    }
    default:
      break;
  }
  return true;
}

// SETUP_NONE succeeds with nothing done, while an unknown action gets a result of its own, so the
// caller can tell the two apart. Rollback and uninstall differ only in the element their flags are
// read from.
DWORD FgrdSetupAction(DWORD action, SetupDoc* doc) {
  switch (action) {
    case SETUP_MIGRATE: return Migrate();
    case SETUP_NONE: return 0;
    case SETUP_GATHER: return Gather(doc);
    case SETUP_INSTALL: return Install(doc);
    case SETUP_CLEANUP: return Cleanup(doc);
    case SETUP_ROLLBACK: return Undo(doc, u"ROLLBACK");
    case SETUP_UNINSTALL: return Undo(doc, u"UNINSTALL");
    default: return kResultNotHandled;
  }
}

}  // namespace orvex::fgrd
