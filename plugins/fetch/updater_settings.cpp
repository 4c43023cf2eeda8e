/*
 * One table gives each stored setting its name, type, place in the record and default, and the
 * default record is built by running that table over a zeroed structure.
 */
#include "plugins/fetch/updater_settings.h"

#include <cstddef>

namespace orvex::fetch {

// The stored name is the field's own identifier turned into text, so renaming a field also renames
// its value.
#define UPD_DWORD(field, value) SettingDword(offsetof(UpdaterSettings, field), u## #field, value)
#define UPD_TEXT(type, field, text) \
  SettingText(type, offsetof(UpdaterSettings, field), sizeof(UpdaterSettings::field), u## #field, text)

const SettingsTableEntry kUpdaterSettingsTable[] = {
    UPD_DWORD(UpdateType, 6),
    UPD_DWORD(ConnectionType, 0),
    UPD_TEXT(SETTING_STRING, SelectedServer, u"AUTOSELECT"),
    UPD_TEXT(SETTING_STRING, Username, nullptr),
    UPD_TEXT(SETTING_SCRAMBLED, Password, nullptr),
    UPD_DWORD(UseProxy, 0),
    UPD_TEXT(SETTING_STRING, Proxy, nullptr),
    UPD_DWORD(ProxyPort, 3128),
    UPD_TEXT(SETTING_STRING, ProxyUsername, nullptr),
    UPD_TEXT(SETTING_SCRAMBLED, ProxyPassword, nullptr),
    UPD_DWORD(LanUserType, 0),
    UPD_TEXT(SETTING_STRING, LanUsername, nullptr),
    UPD_TEXT(SETTING_SCRAMBLED, LanPassword, nullptr),
    UPD_DWORD(DisconnectLan, 0),
    UPD_DWORD(Restart, 1),
    SettingsTableEnd(),
};

UpdaterSettings DefaultUpdaterSettings() {
  // Zeroed first because profile_name has no row in the table.
  UpdaterSettings settings{};
  SettingsDefaults(&settings, kUpdaterSettingsTable, kAllGroups);
  return settings;
}

}  // namespace orvex::fetch
