/*
 * Loads, saves and resets the monitor's settings through one table that ties each field of the
 * record to a named registry value.
 */
#include "plugins/ogrd/ogrd_settings.h"

#include <cstddef>

#include "common/profiles.h"
#include "common/registry_key.h"

namespace orvex::ogrd {

// A field added to the record needs an entry here, or it gets no default and is neither loaded nor
// saved.
const SettingsTableEntry kOgrdSettingsTable[] = {
    SettingDword(offsetof(OgrdSettings, able_to_install), u"Able to Install", 1, 0, kGroupInstall),
    SettingDword(offsetof(OgrdSettings, enabled), u"Enabled", 1, 0, kGroupMonitor),
    SettingDword(offsetof(OgrdSettings, previous_install_found), u"Previous Install Found", 1, 0, kGroupInstall),
    SettingDword(offsetof(OgrdSettings, previous_enabled), u"Previous Enabled", 1, 0, kGroupInstall),
    SettingsTableEnd(),
};

void OgrdSettingsDefaults(OgrdSettings* settings) { SettingsDefaults(settings, kOgrdSettingsTable, kAllGroups); }

// Defaults go in first, so the record is complete even when the key does not exist and the result
// is 0.
int LoadOgrdSettings(OgrdSettings* settings) {
  OgrdSettingsDefaults(settings);
  RegistryKey key(ProfileOpenExisting(kOgrdModuleName, nullptr, u"Settings"));
  if (!key) return 0;
  return SettingsLoad(key.get(), settings, kOgrdSettingsTable, kAllGroups);
}

int SaveOgrdSettings(const OgrdSettings* settings) {
  RegistryKey key(ProfileOpen(kOgrdModuleName, nullptr, 1, u"Settings", 1));
  if (!key) return 0;
  return SettingsSave(key.get(), settings, kOgrdSettingsTable, kAllGroups);
}

}  // namespace orvex::ogrd
