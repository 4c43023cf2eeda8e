/*
 * Stores four function pointers in shared hooks and opens no dialog itself, so it has to run
 * before a window calls through those hooks.
 */
#include "console/settings_dialogs.h"

#include "console/dialog_hooks.h"
#include "console/legacy_pop3.h"
#include "console/module_panel.h"
#include "console/sample_dialogs.h"
#include "console/scanner_settings_dlg.h"

namespace orvex::console {

void InstallSettingsDialogs() {
  ScanSettingsDialog() = &RunScannerSettings;
  ConsoleDialogs& dialogs = Dialogs();
  dialogs.approve_samples = &RunSampleList;
  dialogs.run_application = &RunApplicationDialog;
  dialogs.pop3_cleanup = &RemoveLegacyPop3Filter;
}

}  // namespace orvex::console
