/*
 * Ties the settings record to its registry values through one table that drives defaults, loading
 * and saving. Loading fills in the defaults before it opens the profile key, so the record is
 * complete even when the key is missing. Saving writes the whole record, and both directions cover
 * all groups.
 */
#include "plugins/sgrd/sgrd_settings.h"

#include "common/profiles.h"
#include "common/registry_key.h"

namespace orvex::sgrd {

// Takes the field's position from offsetof, so reordering the struct does not disturb the stored
// names.
#define SGRD_DWORD(member, name, value, group) \
  SettingDword(offsetof(SgrdSettings, member), name, value, 0, group)

// A setting missing here would get no default and would be neither loaded nor saved. The closing
// entry ends the walk over the table and must stay last.
const SettingsTableEntry kSgrdSettingsTable[] = {
    SGRD_DWORD(enabled, u"Enabled", 1, kGroupMonitor),
    SGRD_DWORD(previous_install_found, u"Previous Install Found", 1, kGroupInstall),
    SGRD_DWORD(previous_enabled, u"Previous Enabled", 1, kGroupInstall),
    SGRD_DWORD(background_scanning, u"Background Scanning", 1, kGroupMonitor),
    SGRD_DWORD(proactive_scanning, u"Proactive Scanning", 1, kGroupMonitor),
    SGRD_DWORD(plain_text_scanning, u"Plain Text Message Scanning", 0, kGroupMonitor),
    SGRD_DWORD(rtf_scanning, u"RTF Message Scanning", 1, kGroupMonitor),
    SGRD_DWORD(transport_scanning, u"Transport Message Scanning", 0, kGroupMonitor),
    SGRD_DWORD(method_message_deletion, u"Method Message Deletion", 1, kGroupMonitor),
    SGRD_DWORD(method_attachment_deletion, u"Method Attachment Deletion", 1, kGroupMonitor),
    SGRD_DWORD(scanning_threads, u"Scanning Threads", 3, kGroupMonitor),
    SGRD_DWORD(scan_timeout, u"Scan Timeout", 180, kGroupMonitor),
    SGRD_DWORD(open_retry_delay, u"Open Retry Delay", 500, kGroupMonitor),
    SGRD_DWORD(rescan_status, u"Rescan Status", 0xFFFFFFFFu, kGroupMonitor),
    SGRD_DWORD(log_level, u"Log Level", 1, kGroupMonitor),
    SGRD_DWORD(log_exchange_version, u"Log Exchange Version", 0, kGroupMonitor),
    SGRD_DWORD(log_rules, u"Log Rules", 0, kGroupMonitor),
    SGRD_DWORD(log_properties, u"Log Properties", 0, kGroupMonitor),
    SGRD_DWORD(log_synchro, u"Log Synchro", 0, kGroupMonitor),
    SettingsTableEnd(),
};

#undef SGRD_DWORD

void SgrdSettingsDefaults(SgrdSettings* settings) { SettingsDefaults(settings, kSgrdSettingsTable, kAllGroups); }

int LoadSgrdSettings(SgrdSettings* settings) {
  SgrdSettingsDefaults(settings);
  RegistryKey key(ProfileOpenExisting(kSgrdModuleName, nullptr, u"Settings"));
  // Returns 0 with the defaults in place, so callers can use the record without checking the
  // result.
  if (!key) return 0;
  return SettingsLoad(key.get(), settings, kSgrdSettingsTable, kAllGroups);
}

int SaveSgrdSettings(const SgrdSettings* settings) {
  // Unlike loading, this creates the key when it is missing.
  RegistryKey key(ProfileOpen(kSgrdModuleName, nullptr, 1, u"Settings", 1));
  if (!key) return 0;
  return SettingsSave(key.get(), settings, kSgrdSettingsTable, kAllGroups);
}

}  // namespace orvex::sgrd
