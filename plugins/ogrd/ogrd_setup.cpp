/*
 * Runs the monitor's part of each set-up action, with the settings record carried from step to
 * step inside the set-up document. Gathering notes whether the system can register component
 * categories, and installing and cleaning up do nothing when that note is 0. Rollback either
 * restores the earlier enabled state or removes the module and the COM server, as uninstalling
 * does.
 */
#include "plugins/ogrd/ogrd_setup.h"

#include <string>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/settings_table.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/ogrd/ogrd_registration.h"
#include "plugins/ogrd/ogrd_settings.h"

namespace orvex::ogrd {
namespace {

constexpr DWORD kOgrdModuleId = 'O' << 24 | 'G' << 16 | 'R' << 8 | 'D';

void FromDocument(SetupDoc* doc, OgrdSettings* s) { SetupRecordFromDocument(doc, s, kOgrdSettingsTable); }

void ToDocument(SetupDoc* doc, const OgrdSettings* s) { SetupRecordToDocument(doc, s, kOgrdSettingsTable); }

DWORD Gather(SetupDoc* doc) {
  OgrdSettings s;
  LoadOgrdSettings(&s);
  GatherSetupRecord(doc, &s, kOgrdSettingsTable, kOgrdModuleName);
  // Set after the stored settings are gathered, so that the present state of the system replaces
  // any saved answer.
  s.able_to_install = CanRegisterCategories() ? 1 : 0;
  ToDocument(doc, &s);
  return 0;
}

DWORD Install(SetupDoc* doc) {
  OgrdSettings s;
  FromDocument(doc, &s);
  if (!s.able_to_install) return 0;
  std::u16string folder;
  // The folder is joined directly to the file names below, so it has to end in a backslash.
  if (!SetupInstallFolder(doc, &folder)) return kSetupResultNoInstallPath;
  RegisterOfficeScanner(folder.c_str());
  if (!SetupInstallFolder(doc, &folder)) return kSetupResultRegistration;
  if (!RegisterModule(kOgrdModuleId, kOgrdModuleName, (folder + u"svc_ogrd.dll").c_str(),
                      (folder + u"ui_ogrd.dll").c_str(), nullptr, 0, 0))
    return kSetupResultRegistration;
  return 0;
}

DWORD Cleanup(SetupDoc* doc) {
  OgrdSettings s;
  FromDocument(doc, &s);
  // The settings reach the registry in this step; Install only reads them from the document.
  if (s.able_to_install) SaveOgrdSettings(&s);
  return 0;
}

DWORD Rollback(SetupDoc* doc) {
  OgrdSettings s;
  FromDocument(doc, &s);
  // With an earlier installation the module stays registered and only its former enabled value
  // comes back, in the document as well as in the registry. Otherwise everything goes.
  if (s.previous_install_found) {
    s.enabled = s.previous_enabled;
    ToDocument(doc, &s);
    SaveOgrdSettings(&s);
  } else {
    UnregisterModule(kOgrdModuleName);
    UnregisterOfficeScanner();
  }
  return 0;
}

}  // namespace

DWORD OgrdSetupAction(DWORD action, SetupDoc* doc) {
  switch (action) {
    case SETUP_MIGRATE:
    case SETUP_NONE: return 0;
    case SETUP_GATHER: return Gather(doc);
    case SETUP_INSTALL: return Install(doc);
    case SETUP_CLEANUP: return Cleanup(doc);
    case SETUP_ROLLBACK: return Rollback(doc);
    case SETUP_UNINSTALL:
      UnregisterModule(kOgrdModuleName);
      UnregisterOfficeScanner();
      return 0;
    default: return kSetupResultNotHandled;
  }
}

}  // namespace orvex::ogrd
