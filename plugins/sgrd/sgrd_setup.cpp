/*
 * Carries out the set-up steps of the store monitor, chosen by an action number. The settings
 * travel between steps in the set-up document: gathering writes the stored ones into it, clean-up
 * saves them to the profile, and rollback uses them to restore or remove the module.
 */
#include "plugins/sgrd/sgrd_setup.h"

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/settings_table.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/sgrd/sgrd_exchange.h"
#include "plugins/sgrd/sgrd_settings.h"

namespace orvex::sgrd {
namespace {

constexpr DWORD kSgrdModuleId = 'S' << 24 | 'G' << 16 | 'R' << 8 | 'D';

// Defaults, then the document's SETTINGS over them.
void FromDocument(SetupDoc* doc, SgrdSettings* s) { SetupRecordFromDocument(doc, s, kSgrdSettingsTable); }

void ToDocument(SetupDoc* doc, const SgrdSettings* s) { SetupRecordToDocument(doc, s, kSgrdSettingsTable); }

// Shared by uninstall and by a rollback that finds no previous install.
void RemoveRegistration() {
  UnregisterModule(kSgrdModuleName);
  DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kVirusScanKey);
}

DWORD Gather(SetupDoc* doc) {
  SgrdSettings s;
  LoadSgrdSettings(&s);
  GatherSetupRecord(doc, &s, kSgrdSettingsTable, kSgrdModuleName);
  ToDocument(doc, &s);
  return 0;
}

DWORD Install(SetupDoc* doc) {
  MigrateRules();
  WCHAR path[kSetupPathCapacity] = {};
  DWORD capacity = kSetupPathCapacity;
  // The file names are appended directly to this path, so it has to end with a separator.
  if (!SetupDocGetInstallPath(doc, path, &capacity)) return kSetupResultRegistration;
  const std::u16string folder = path;
  if (!RegisterModule(kSgrdModuleId, kSgrdModuleName, (folder + u"svc_sgrd.dll").c_str(),
                      (folder + u"ui_sgrd.dll").c_str(), nullptr, 0, 0))
    return kSetupResultRegistration;
  return 0;
}

DWORD Cleanup(SetupDoc* doc) {
  SgrdSettings s;
  FromDocument(doc, &s);
  SaveSgrdSettings(&s);
  return 0;
}

DWORD Rollback(SetupDoc* doc) {
  SgrdSettings s;
  FromDocument(doc, &s);
  // The table's default for this value is 1, so a document that lacks it leads to restoring the
  // settings, not to removing the registration.
  if (s.previous_install_found) {
    // Puts the earlier on/off state back into both the document and the profile.
    s.enabled = s.previous_enabled;
    ToDocument(doc, &s);
    SaveSgrdSettings(&s);
  } else {
    RemoveRegistration();
  }
  return 0;
}

}  // namespace

DWORD SgrdSetupAction(DWORD action, SetupDoc* doc) {
  switch (action) {
    case SETUP_MIGRATE:
    case SETUP_NONE: return 0;
    case SETUP_GATHER: return Gather(doc);
    case SETUP_INSTALL: return Install(doc);
    case SETUP_CLEANUP: return Cleanup(doc);
    case SETUP_ROLLBACK: return Rollback(doc);
    case SETUP_UNINSTALL: RemoveRegistration(); return 0;
    default: return kSetupResultNotHandled;
  }
}

}  // namespace orvex::sgrd
