/*
 * Carries out the setup steps of the update module, with RunUpdaterSetupAction choosing the step.
 * The steps share the setup document: Gather puts existing settings, the state record and the
 * detected proxy into it, and Install reads them back, registers the module, imports the profiles
 * and writes tasks and servers. Migrate copies profiles from an older registry key that the
 * clean-up step deletes, so it must run first. Rollback and uninstall undo the registration only
 * if its flag is found in the document. Settings pass between registry, document and structs
 * through tables of field offsets and value names.
 */
#include "plugins/fetch/update_setup.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "common/codecs.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/fetch/fetch_host.h"
#include "plugins/fetch/http_client.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/profile_image.h"

namespace orvex::fetch {

namespace {

constexpr WCHAR kOldControlCenterKey[] = u"Software\\Trelane\\Orx\\CurrentVersion\\ControlCenter";
constexpr WCHAR kOldUpdateKey[] = u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Update\\Settings";

constexpr DWORD kResultNoPath = 111;
constexpr DWORD kResultNoElement = 114;
constexpr DWORD kResultRegister = 121;
constexpr DWORD kResultUnknownAction = 110;

struct OldUpdaterSettings {
  DWORD UpdateType;
  DWORD ConnectionType;
  WCHAR Username[256];
  DWORD UseProxy;
  WCHAR ProxyServer[256];
  DWORD ProxyPort;
  WCHAR ProxyUsername[256];
};

// The field's name is also the name of the registry value, so renaming a field changes which value
// is read.
#define OLD_DWORD(field, value) SettingDword(offsetof(OldUpdaterSettings, field), u## #field, value)
#define OLD_TEXT(field)                                                                                  \
  SettingText(SETTING_STRING, offsetof(OldUpdaterSettings, field), sizeof(OldUpdaterSettings::field), \
              u## #field, nullptr)
// The passwords and the selected server have no entry because MigrateControlCenterSettings reads
// them separately, from values of another form.
const SettingsTableEntry kOldUpdaterSettingsTable[] = {
    OLD_DWORD(UpdateType, 6),  OLD_DWORD(ConnectionType, 0), OLD_TEXT(Username),      OLD_DWORD(UseProxy, 0),
    OLD_TEXT(ProxyServer),     OLD_DWORD(ProxyPort, 3128),   OLD_TEXT(ProxyUsername), SettingsTableEnd(),
};

// `capacity` is a copy, so a length written back through its address does not reach the caller.
bool DocString(XmlDoc* doc, XmlNode* parent, const WCHAR* name, WCHAR* buffer, std::uint32_t capacity) {
  return NodeGetString(doc, parent, name, buffer, &capacity) != 0;
}

void LoadString(int id, WCHAR* out, int capacity) {
  // Leaves an empty string if the load writes nothing.
  out[0] = 0;
  LoadModuleString(id, out, capacity);
}

void ReadSetupState(SetupDoc* doc, UpdaterSetupState* state) {
  // The defaults come first, so a document without a settings node still gives a complete state.
  SettingsDefaults(state, kUpdaterSetupStateTable, kAllGroups);
  if (doc->settings) SettingsFromXml(doc->doc, doc->settings, state, kUpdaterSetupStateTable, kAllGroups);
}

void WriteSetupState(SetupDoc* doc, const UpdaterSetupState& state) {
  if (doc->settings) SettingsToXml(doc->doc, doc->settings, &state, kUpdaterSetupStateTable, kAllGroups);
}

// The current profile's record (defaults first).
UpdaterSettings CurrentProfileSettings() {
  UpdaterSettings settings = DefaultUpdaterSettings();
  RegistryKey key(ProfileOpenExisting(kUpdateModuleName, nullptr, u"Settings"));
  if (key) SettingsLoad(key.get(), &settings, kUpdaterSettingsTable, kAllGroups);
  return settings;
}

// A former profile key's values into a profile of the module.
void CopyOldProfile(HKEY old_key, const WCHAR* profile) {
  // Starting from the defaults gives the new profile a usable value also where the old key has
  // none.
  UpdaterSettings settings = DefaultUpdaterSettings();
  SettingsLoad(old_key, &settings, kUpdaterSettingsTable, kAllGroups);
  RegistryKey key(ProfileOpen(kUpdateModuleName, profile, 1, u"Settings", 1));
  if (key) SettingsSave(key.get(), &settings, kUpdaterSettingsTable, kAllGroups);
}

DWORD Migrate() {
  RegistryKey old_key;
  // No old key means there is nothing to migrate, which counts as success.
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kOldUpdateKey, 0, win::KEY_READ, old_key.out()) != 0) return 0;
  {
    RegistryKey settings;
    if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kUpdateModuleKeyPath, settings.out(),
                        win::KEY_READ | win::KEY_WRITE) == 0)
      WriteRegistryDword(settings.get(), u"PROFILES_ENABLED", 1);
  }
  CopyOldProfile(old_key.get(), u"Default");
  RegistryKey profiles;
  if (win::RegOpenKeyExW(old_key.get(), u"Profiles", 0, win::KEY_READ, profiles.out()) == 0) {
    for (DWORD index = 0;; ++index) {
      WCHAR name[256];
      // RegEnumKeyExW replaces `length` with the length of the name it found, so the full capacity
      // must be set again before each call.
      DWORD length = 256;
      // Any error ends the enumeration, not just the end of the subkeys, whereas a profile that
      // cannot be opened is merely passed over.
      if (win::RegEnumKeyExW(profiles.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
      RegistryKey profile;
      if (win::RegOpenKeyExW(profiles.get(), name, 0, win::KEY_READ, profile.out()) == 0)
        CopyOldProfile(profile.get(), name);
    }
  }
  // Comes after the copies, so that a selected profile from the old key already exists in the
  // module when it is made current.
  WCHAR selected[256];
  if (ReadRegistryString(old_key.get(), u"SelectedProfile", selected, 256))
    ProfileMakeCurrent(kUpdateModuleName, selected);
  return 0;
}

DWORD Gather(SetupDoc* doc) {
  UpdaterSetupState state;
  ReadSetupState(doc, &state);
  WCHAR install_dir[kSetupPathCapacity];
  if (ReadInstallDir(install_dir, kSetupPathCapacity)) {
    state.Configured = 1;
    // An old version keeps its settings in the control center key, so they are converted into the
    // document; otherwise the module's own profiles are exported as they are.
    if (IsOldVersionInstalled()) {
      UpdaterSettings settings = DefaultUpdaterSettings();
      MigrateControlCenterSettings(&settings);
      if (doc->settings) SettingsToXml(doc->doc, doc->settings, &settings, kUpdaterSettingsTable, kAllGroups);
    } else {
      ExportProfilesToDoc(kUpdateModuleName, nullptr, kImageAllProfiles | kImageKeepCurrentProfile | kImageSettingsPart,
                          doc->doc, doc->data, &ProfileValuesCallback, nullptr);
      RegistryKey key;
      if (doc->settings &&
          win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kUpdateModuleKeyPath, 0, win::KEY_READ, key.out()) == 0) {
        WCHAR selection[256] = {};
        // A selection that begins with a former default server becomes the automatic choice, so
        // the installation does not stay bound to that server.
        if (DocString(doc->doc, doc->settings, u"SelectedServer", selection, 256) &&
            IsFormerDefaultServer(selection))
          NodeWrite(doc->doc, doc->settings, u"SelectedServer", NODE_STRING, u"AUTOSELECT", 0);
      }
      // Makes Install skip RegisterUpdateTasks, which leaves the tasks of an existing installation
      // alone. After an old version Auto keeps its value, 1 by default, and the tasks are
      // registered.
      state.Auto = 0;
    }
  }
  DWORD port = 0;
  DetectSetupProxy(state.IeProxy, 256, &port);
  state.IeProxyPort = port;
  // `state` is a local copy, so it is written back only here, once Configured, Auto and the proxy
  // are settled.
  WriteSetupState(doc, state);
  return 0;
}

DWORD Install(SetupDoc* doc) {
  WCHAR install_path[kSetupPathCapacity];
  DWORD capacity = kSetupPathCapacity;
  // Checked before the first change, so a missing path leaves nothing to undo.
  if (!SetupDocGetInstallPath(doc, install_path, &capacity)) return kResultNoPath;
  UpdaterSetupState state;
  ReadSetupState(doc, &state);
  const std::u16string install = install_path;
  DWORD key_was_new = 0;
  // The file names are joined to the path without a separator, so the path must end in a
  // backslash.
  if (!RegisterModule(kUpdateModuleId, kUpdateModuleName, (install + u"svc_fetch.dll").c_str(),
                      (install + u"ui_fetch.dll").c_str(), &key_was_new, 1, 1))
    return kResultRegister;
  // Only a key created by this run gets the flag that Undo looks for; a module registered earlier
  // is not marked.
  if (key_was_new) SetRollbackFlag(doc, u"UpdPluginRegistered", 1);
  SetupDocAddUninstallEntry(doc, (install + u"updfiles").c_str(), UNINSTALL_DIR_AND_CONTENTS);
  ImportProfilesFromDoc(kUpdateModuleName, kImageSettingsPart, doc->doc, doc->data, &ProfileValuesCallback, nullptr);
  // Read after the import, so the tasks follow the connection type that was just imported.
  const UpdaterSettings settings = CurrentProfileSettings();
  if (state.Auto) RegisterUpdateTasks(settings);
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kUpdateModuleKeyPath, key.out(), win::KEY_READ | win::KEY_WRITE) == 0) {
    std::uint32_t count = 0;
    if (NodeGetDword(doc->doc, doc->data, u"DefaultServerCount", &count)) {
      WriteRegistryDword(key.get(), u"DefaultServerCount", count);
      // A missing URL leaves its number out and later ones keep theirs. No weights are written
      // here; ReadDefaultServers takes 1 for a server without one.
      for (std::uint32_t i = 0; i < count && i < 1000; ++i) {
        const std::u16string name = u"DefaultServer" + win::WideFromUtf8(std::to_string(i));
        WCHAR url[260];
        if (DocString(doc->doc, doc->data, name.c_str(), url, 260)) WriteRegistryString(key.get(), name.c_str(), url);
      }
    }
    WCHAR text[260];
    // Written only when the document has the value; otherwise what the registry already holds
    // stays. The same goes for the group below.
    if (DocString(doc->doc, doc->data, u"FailSafeServer", text, 260))
      WriteRegistryString(key.get(), u"FailSafeServer", text);
    if (DocString(doc->doc, doc->data, u"UpdateServerGroup", text, 260))
      WriteRegistryString(key.get(), u"UpdateServerGroup", text);
  }
  return 0;
}

DWORD Undo(SetupDoc* doc, const WCHAR* element) {
  // A document without the element is an error, while an element without the flag is a success
  // with nothing to undo.
  if (!XmlPathFind(doc->doc, doc->root, element, kXmlFind)) return kResultNoElement;
  if (GetRollbackFlag(doc, element, u"UpdPluginRegistered", nullptr)) UnregisterModule(kUpdateModuleName);
  return 0;
}

}  // namespace

#define STATE_DWORD(field, value) SettingDword(offsetof(UpdaterSetupState, field), u## #field, value)
// These names link the steps: Gather writes the values into the document and Install reads them
// from it. Auto defaults to 1, so the tasks are registered unless something clears it.
const SettingsTableEntry kUpdaterSetupStateTable[] = {
    STATE_DWORD(Configured, 0),
    SettingText(SETTING_STRING, offsetof(UpdaterSetupState, IeProxy), sizeof(UpdaterSetupState::IeProxy), u"IeProxy",
                nullptr),
    STATE_DWORD(IeProxyPort, 0),
    STATE_DWORD(Auto, 1),
    STATE_DWORD(Later, 0),
    SettingsTableEnd(),
};

// On failure `buffer` is not touched, so a value the caller put there before stays in force.
bool ReadScrambledAnsiValue(HKEY key, const WCHAR* name, WCHAR* buffer, int capacity) {
  // One byte more than the 512 offered to the query, for the terminator set below.
  std::uint8_t bytes[513] = {};
  DWORD type = 0, size = 512;
  // A value too large for the caller is refused, not cut: 300 bytes fail for a capacity of 256.
  if (win::RegQueryValueExW(key, name, nullptr, &type, bytes, &size) != 0 || type != win::REG_BINARY || size > 512 ||
      static_cast<int>(size) > capacity)
    return false;
  // Works on the stored bytes, so it has to come before the terminator and the conversion to wide
  // text.
  ScrambleBuffer(bytes, 0, size);
  bytes[size] = 0;
  const std::u16string text = win::WideFromAnsi(reinterpret_cast<const char*>(bytes));
  CopyString(buffer, text.c_str(), capacity);
  return true;
}

void MigrateControlCenterSettings(UpdaterSettings* settings) {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kOldControlCenterKey, 0, win::KEY_READ, key.out()) != 0) return;
  OldUpdaterSettings old{};
  // The present settings are carried into the old layout, the old key is loaded over them, and the
  // result is carried back field by field. A field added to the old record needs a line in both
  // halves and in its table.
  old.UpdateType = settings->UpdateType;
  old.ConnectionType = settings->ConnectionType;
  CopyString(old.Username, settings->Username, 256);
  old.UseProxy = settings->UseProxy;
  CopyString(old.ProxyServer, settings->Proxy, 256);
  old.ProxyPort = settings->ProxyPort;
  CopyString(old.ProxyUsername, settings->ProxyUsername, 256);
  SettingsLoad(key.get(), &old, kOldUpdaterSettingsTable, kAllGroups);
  // Old types 1 and 2 become 10 and 5; the others, the old default 6 among them, become 2.
  settings->UpdateType = old.UpdateType == 1 ? 10 : old.UpdateType == 2 ? 5 : 2;
  settings->ConnectionType = old.ConnectionType;
  CopyString(settings->Username, old.Username, 256);
  settings->UseProxy = old.UseProxy;
  CopyString(settings->Proxy, old.ProxyServer, 256);
  settings->ProxyPort = old.ProxyPort;
  CopyString(settings->ProxyUsername, old.ProxyUsername, 256);
  DWORD current = 0;
  // Numbers 100 to 109 denote UserServer0 to UserServer9, so 103 reads UserServer3. For other
  // numbers SelectedServer stays as it was.
  if (ReadRegistryDword(key.get(), u"CurrentServer", &current) && current >= 100 && current <= 109) {
    const std::u16string name = u"UserServer" + win::WideFromUtf8(std::to_string(current - 100));
    WCHAR server[256];
    if (ReadRegistryString(key.get(), name.c_str(), server, 256)) CopyString(settings->SelectedServer, server, 256);
  }
  ReadScrambledAnsiValue(key.get(), u"Password", settings->Password, 256);
  ReadScrambledAnsiValue(key.get(), u"ProxyPassword", settings->ProxyPassword, 256);
  DWORD offer = 0;
  // Only a stored value changes Restart, and any non-zero number becomes 1.
  if (ReadRegistryDword(key.get(), u"OfferRestart", &offer)) settings->Restart = offer ? 1 : 0;
}

int RegisterUpdateTask(SchedulerTask* task) { return SchedulerTaskSave(task); }

void RegisterUpdateTasks(const UpdaterSettings& settings) {
  struct Row {
    std::uint32_t id, trigger, trigger_settings, enabled;
    int name;
  };
  // The second task is enabled only for connection type 2, the third only when the system is not
  // Windows NT. Disabled tasks are saved too, so all three ids are registered either way. The last
  // column is the string number of the task's name.
  const Row rows[] = {
      {100, 1, 1, 1, 368},
      {101, 4, 0x20001, settings.ConnectionType == 2 ? 1u : 0u, 369},
      {102, 4, 0x50001, IsWindowsNT() ? 0u : 1u, 402},
  };
  for (const Row& row : rows) {
    SchedulerTask task;
    // A fresh task with defaults for each row keeps values of one row out of the next and fills
    // the fields the rows do not give.
    SetTaskDefaults(&task);
    task.ModuleID = kUpdateModuleId;
    task.ActionCode = 0;
    task.RegId = row.id;
    task.TriggerType = row.trigger;
    task.TriggerSettings = row.trigger_settings;
    task.Enabled = row.enabled;
    LoadString(row.name, task.Name, kTaskNameCapacity);
    RegisterUpdateTask(&task);
  }
}

bool ProfileValuesCallback(const WCHAR*, HKEY key, XmlDoc* doc, XmlNode* element, DWORD kind, void*) {
  if (kind == kImageExportSettings) {
    // The source applied last wins. On export the registry values go over those already in the
    // element, and the merged record is written back.
    UpdaterSettings settings = DefaultUpdaterSettings();
    SettingsFromXml(doc, element, &settings, kUpdaterSettingsTable, kAllGroups);
    SettingsLoad(key, &settings, kUpdaterSettingsTable, kAllGroups);
    SettingsToXml(doc, element, &settings, kUpdaterSettingsTable, kAllGroups);
  } else if (kind == kImageImportSettings) {
    // On import the order is reversed: the element's values go over the profile's own, and the
    // result is saved. Swapping the two calls would let the old registry values override the
    // imported ones.
    UpdaterSettings settings = DefaultUpdaterSettings();
    SettingsLoad(key, &settings, kUpdaterSettingsTable, kAllGroups);
    SettingsFromXml(doc, element, &settings, kUpdaterSettingsTable, kAllGroups);
    SettingsSave(key, &settings, kUpdaterSettingsTable, kAllGroups);
  }
  return true;
}

bool IsFormerDefaultServer(const WCHAR* selection) {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kUpdateModuleKeyPath, 0, win::KEY_READ, key.out()) != 0) return false;
  const std::u16string text = selection;
  for (int i = 0; i < 3; ++i) {
    const std::u16string name = u"FormerServer" + win::WideFromUtf8(std::to_string(i));
    WCHAR prefix[256];
    // An empty prefix would match every selection, so it is passed over like a missing one.
    if (!ReadRegistryString(key.get(), name.c_str(), prefix, 256) || !prefix[0]) continue;
    const std::size_t n = static_cast<std::size_t>(win::lstrlenW(prefix));
    // Only the first n characters are compared, without regard to case: a prefix of 20 characters
    // matches a selection that starts with them, whatever path follows. A selection shorter than
    // the prefix cannot match.
    if (text.size() >= n && win::lstrcmpiW(text.substr(0, n).c_str(), prefix) == 0) return true;
  }
  return false;
}

DWORD RunUpdaterSetupAction(DWORD action, SetupDoc* doc) {
  switch (action) {
    case SETUP_MIGRATE:
      return Migrate();
    case SETUP_NONE:
      return 0;
    case SETUP_GATHER:
      return Gather(doc);
    case SETUP_INSTALL:
      return Install(doc);
    case SETUP_CLEANUP:
      // Removes the key that Migrate reads. The result is not checked, so a key that is already
      // gone does not fail the step.
      DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kOldUpdateKey);
      return 0;
    case SETUP_ROLLBACK:
      return Undo(doc, u"ROLLBACK");
    case SETUP_UNINSTALL:
      return Undo(doc, u"UNINSTALL");
    default:
      return kResultUnknownAction;
  }
}

}  // namespace orvex::fetch
