// The update module's set-up behind exeProc: registration, the settings of
// earlier generations carried over, the profiles through the setup
// document, the scheduled update tasks and the default-server list.
#pragma once

#include "common/scheduler_task.h"
#include "common/settings_table.h"
#include "plugins/fetch/updater_settings.h"
#include "plugins/framework/setup_doc.h"

namespace orvex::fetch {

using win::HKEY;

constexpr DWORD kUpdateModuleId = 0x31647055;  // 'Upd1'
inline constexpr const WCHAR* kUpdateModuleName = u"Update";
inline constexpr const WCHAR* kUpdateModuleKeyPath =
    u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Modules\\Update\\Settings";

struct UpdaterSetupState {
  DWORD Configured;
  WCHAR IeProxy[256];
  DWORD IeProxyPort;
  DWORD Auto;
  DWORD Later;
};
extern const SettingsTableEntry kUpdaterSetupStateTable[];

// The former control centre's values over the record.
void MigrateControlCenterSettings(UpdaterSettings* settings);
// A scrambled ANSI value (REG_BINARY, at most 512 bytes and `capacity`
// bytes) into UTF-16; false when any check fails.
bool ReadScrambledAnsiValue(HKEY key, const WCHAR* name, WCHAR* buffer, int capacity);

// With a RegId its key, else a new number from the name's CRC-32 in steps
// of 1009; Params, the values and the scheduler's Timestamp. The result of
// writing the values.
int RegisterUpdateTask(SchedulerTask* task);
// Tasks 100 to 102 for the current profile's settings.
void RegisterUpdateTasks(const UpdaterSettings& settings);

bool ProfileValuesCallback(const WCHAR* name, HKEY key, XmlDoc* doc, XmlNode* element, DWORD kind, void* user);

// True when the selection begins with one of the former default servers
// (the module key's `FormerServer0` to `FormerServer2`; none by default).
bool IsFormerDefaultServer(const WCHAR* selection);

// exeProc's actions 0 to 6; 110 for another.
DWORD RunUpdaterSetupAction(DWORD action, SetupDoc* doc);

}  // namespace orvex::fetch
