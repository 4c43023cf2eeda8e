/*
 * Carries out the monitor's set-up steps, chosen by an action code. The settings travel in the
 * set-up document: gathering puts them in, and installing, cleanup and rollback read them from
 * there. Installing registers the extension and the module but leaves storing the settings to the
 * cleanup step. Steps that change the extension's registration answer with a restart result when
 * they succeed while the mail client is running.
 */
#include "plugins/mgrd/mgrd_setup.h"

#include <string>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/settings_table.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/mgrd/mgrd_extension.h"
#include "plugins/mgrd/mgrd_settings.h"

namespace orvex::mgrd {
namespace {

constexpr DWORD kMgrdModuleId = 'M' << 24 | 'G' << 16 | 'R' << 8 | 'D';

void FromDocument(SetupDoc* doc, MgrdSettings* s) { SetupRecordFromDocument(doc, s, kMgrdSettingsTable); }

void ToDocument(SetupDoc* doc, const MgrdSettings* s) { SetupRecordToDocument(doc, s, kMgrdSettingsTable); }

DWORD Gather(SetupDoc* doc) {
  MgrdSettings s;
  LoadMgrdSettings(&s);
  GatherSetupRecord(doc, &s, kMgrdSettingsTable, kMgrdModuleName);
  ToDocument(doc, &s);
  return 0;
}

DWORD Install(SetupDoc* doc) {
  UnregisterModule(u"OMS");
  // The result is not used, so an old service that cannot be examined does not stop the install.
  RemoveOldMailService();
  MgrdSettings s;
  FromDocument(doc, &s);
  bool client_running = false;
  std::u16string folder;
  if (s.enabled) {
    bool running = false;
    UnregisterClientExtension(&running);
    client_running |= running;
    // The file name is joined without a separator, so the folder must end in a backslash.
    if (!SetupInstallFolder(doc, &folder)) return kSetupResultExtension;
    if (!RegisterClientExtension((folder + kExtensionFile).c_str(), &running)) return kSetupResultExtension;
    client_running |= running;
  }
  // Asked again because a disabled monitor skips the block above and still needs the folder for
  // its module files.
  if (!SetupInstallFolder(doc, &folder)) return kSetupResultNoInstallPath;
  if (!RegisterModule(kMgrdModuleId, kMgrdModuleName, (folder + u"svc_mgrd.dll").c_str(),
                      (folder + u"ui_mgrd.dll").c_str(), nullptr, 0, 0))
    return kSetupResultRegistration;
  return client_running ? kSetupResultRestart : 0;
}

DWORD Cleanup(SetupDoc* doc) {
  MgrdSettings s;
  FromDocument(doc, &s);
  SaveMgrdSettings(&s);
  return 0;
}

DWORD Rollback(SetupDoc* doc) {
  MgrdSettings s;
  FromDocument(doc, &s);
  // With an earlier install the module and the extension stay registered; only the enabled state
  // is put back, and the other values come from the document.
  if (s.previous_install_found) {
    s.enabled = s.previous_enabled;
    ToDocument(doc, &s);
    SaveMgrdSettings(&s);
    return 0;
  }
  UnregisterModule(kMgrdModuleName);
  bool client_running = false;
  UnregisterClientExtension(&client_running);
  return client_running ? kSetupResultRestart : 0;
}

DWORD Uninstall() {
  UnregisterModule(kMgrdModuleName);
  bool client_running = false;
  // The module is already unregistered when this fails.
  if (!UnregisterClientExtension(&client_running)) return kSetupResultUnregistration;
  return client_running ? kSetupResultRestart : 0;
}

}  // namespace

DWORD MgrdSetupAction(DWORD action, SetupDoc* doc) {
  switch (action) {
    case SETUP_MIGRATE:
    case SETUP_NONE: return 0;
    case SETUP_GATHER: return Gather(doc);
    case SETUP_INSTALL: return Install(doc);
    case SETUP_CLEANUP: return Cleanup(doc);
    case SETUP_ROLLBACK: return Rollback(doc);
    case SETUP_UNINSTALL: return Uninstall();
    default: return kSetupResultNotHandled;
  }
}

}  // namespace orvex::mgrd
