/*
 * One table ties each field of MgrdSettings to its stored name, default and group, and setting
 * defaults, loading and saving all work from it. Loading fills in the defaults first and lays the
 * stored values over them; saving writes the record back and makes the subkey when missing. No
 * lock is taken here, so callers that share a record must hold their own.
 */
#include "plugins/mgrd/mgrd_settings.h"

#include "common/profiles.h"
#include "common/registry_key.h"

namespace orvex::mgrd {

#define MGRD_DWORD(member, name, value, group) \
  SettingDword(offsetof(MgrdSettings, member), name, value, 0, group)
// The size passed is in bytes: 256 characters of 2 bytes make 512.
#define MGRD_TEXT(member, name, value) \
  SettingText(SETTING_STRING, offsetof(MgrdSettings, member), sizeof(MgrdSettings::member), name, value, 0, \
              kGroupMonitor)

// A new field needs a row here, or neither the defaults nor the load would set it. The end row
// must stay last, since the table is passed without a count. The names are those the values are
// stored under; after a change of name the old value is no longer found.
const SettingsTableEntry kMgrdSettingsTable[] = {
    MGRD_DWORD(enabled, u"Enabled", 1, kGroupMonitor),
    MGRD_DWORD(previous_install_found, u"Previous Install Found", 1, kGroupInstall),
    MGRD_DWORD(previous_enabled, u"Previous Enabled", 1, kGroupInstall),
    MGRD_DWORD(reload, u"Reload", 0, kGroupMonitor),
    MGRD_DWORD(delivery_scan, u"Delivery Scan", 1, kGroupMonitor),
    MGRD_DWORD(send_scan, u"Send Scan", 1, kGroupMonitor),
    MGRD_DWORD(read_scan, u"Read Scan", 1, kGroupMonitor),
    MGRD_DWORD(scan_plain_text, u"Scan Plain Text", 0, kGroupMonitor),
    MGRD_DWORD(scan_rtf, u"Scan RTF", 0, kGroupMonitor),
    MGRD_DWORD(convert_to_plain_text, u"Convert to Plain Text", 0, kGroupMonitor),
    MGRD_DWORD(scan_marked, u"Scan Marked", 1, kGroupMonitor),
    MGRD_DWORD(build_rescan, u"Build Rescan", 1, kGroupMonitor),
    MGRD_DWORD(rescan_status, u"Rescan Status", 0, kGroupMonitor),
    MGRD_DWORD(delivery_notification, u"Delivery Notification", 1, kGroupMonitor),
    MGRD_DWORD(send_notification, u"Send Notification", 1, kGroupMonitor),
    MGRD_DWORD(modify_delivery_subject, u"Modify Delivery Subject", 1, kGroupMonitor),
    MGRD_DWORD(modify_send_subject, u"Modify Send Subject", 1, kGroupMonitor),
    MGRD_TEXT(subject_prefix, u"Subject Prefix", u"[virus %VIRUSNAME%]"),
    MGRD_DWORD(add_menu, u"Add Menu", 1, kGroupMonitor),
    MGRD_DWORD(add_toolbar, u"Add Toolbar", 1, kGroupMonitor),
    MGRD_DWORD(move_message_method, u"Move Message Method", 3, kGroupMonitor),
    MGRD_TEXT(move_folder, u"Move Folder", u"Infected Items"),
    MGRD_DWORD(log_level, u"Log Level", 1, kGroupMonitor),
    MGRD_DWORD(log_synchro, u"Log Synchro", 0, kGroupMonitor),
    SettingsTableEnd(),
};

#undef MGRD_TEXT
#undef MGRD_DWORD

void MgrdSettingsDefaults(MgrdSettings* settings) { SettingsDefaults(settings, kMgrdSettingsTable, kAllGroups); }

int LoadMgrdSettings(MgrdSettings* settings) {
  MgrdSettingsDefaults(settings);
  RegistryKey key(ProfileOpenExisting(kMgrdModuleName, nullptr, u"Settings"));
  // Without the subkey the defaults stay, so the record is usable although the answer is 0.
  if (!key) return 0;
  return SettingsLoad(key.get(), settings, kMgrdSettingsTable, kAllGroups);
}

int SaveMgrdSettings(const MgrdSettings* settings) {
  RegistryKey key(ProfileOpen(kMgrdModuleName, nullptr, 1, u"Settings", 1));
  if (!key) return 0;
  return SettingsSave(key.get(), settings, kMgrdSettingsTable, kAllGroups);
}

}  // namespace orvex::mgrd
