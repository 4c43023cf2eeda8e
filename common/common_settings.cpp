/*
 * Moves the two settings records between memory and the registry. A table per record gives each
 * field's registry value name, place, default and group, and the default, load and save functions
 * pass that table with a group mask instead of naming fields one by one. The lock takes its own
 * path: its group is masked out of the "Common" traffic and packed into one DWORD of the Info key.
 * The two installation questions read single values straight from the registry, so they need no
 * loaded record. The notice defaults are shared state and have to be set before a record is filled
 * with defaults.
 */
#include "common/common_settings.h"

#include <cstring>
#include <string_view>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {

using win::ERROR_SUCCESS;
using win::HKEY;
using win::HKEY_LOCAL_MACHINE;

namespace {

using Key = RegistryKey;

// Read, create-subkey and set-value rights: all of KEY_WRITE, so
// RegOpenOrCreate creates the key when it is missing.
constexpr win::REGSAM kSaveAccess = win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE;

constexpr const WCHAR* kDefaultQuarantine = u"c:\\Program Files\\Trelane\\infected";
constexpr const WCHAR* kDefaultMessageAccount = u"Administrator";
constexpr const WCHAR* kDefaultSampleExclude = u"*.doc|*.rtf|*.xl?|*.dbf|*.mdb|*.sxw|*.sxc";

// Maximum characters of SelectedServer that are read.
constexpr int kServerCapacity = 256;

// The notice formats' defaults: the kernel service's own, once the control
// centre has asked for them.
constexpr int kNoticeDefaultChars = 257;
// The table entries refer to these two arrays, so new contents change the defaults while the table
// itself stays constant. The size is 256 characters plus the terminator.
char16_t g_virus_format_default[kNoticeDefaultChars] = u"";
char16_t g_error_format_default[kNoticeDefaultChars] = u"";

// The field name is also turned into the registry value name, so renaming a struct field would cut
// it off from the values already stored.
#define COMMON_DWORD(field, value, group) \
  SettingDword(offsetof(CommonSettings, field), u## #field, value, 0, group)
// The size passed on is in bytes, not characters: SMTP_Server[256] gives 512.
#define COMMON_TEXT(type, field, text, group)                                           \
  SettingText(type, offsetof(CommonSettings, field), sizeof(CommonSettings::field), \
              u## #field, text, 0, group)
#define KERNEL_DWORD(field, value, group) \
  SettingDword(offsetof(KernelSettings, field), u## #field, value, 0, group)
#define KERNEL_TEXT(field, text, group)                                                          \
  SettingText(SETTING_STRING, offsetof(KernelSettings, field), sizeof(KernelSettings::field), \
              u## #field, text, 0, group)

}  // namespace

// The lock fields are listed so that they get their defaults from here; loading and saving mask
// their group out. A secret must keep SETTING_SCRAMBLED, or its stored form changes.
const SettingsTableEntry kCommonSettingsTable[] = {
    COMMON_DWORD(LockSettings, 0, kCommonGroupLock),
    COMMON_DWORD(LockPassword, kNoLockPassword, kCommonGroupLock),
    COMMON_DWORD(CfgTimeStamp, 0, kCommonGroupTimeStamp),
    COMMON_DWORD(Use_SMTP, 0, kCommonGroupNotify),
    COMMON_DWORD(SMTP_Flags, 0, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, SMTP_Server, nullptr, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, SMTP_Address_Sender, nullptr, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, SMTP_Address_Virus, nullptr, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, SMTP_Address_Error, nullptr, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, SMTP_Username, nullptr, kCommonGroupNotify),
    COMMON_TEXT(SETTING_SCRAMBLED, SMTP_Password, nullptr, kCommonGroupNotify),
    COMMON_DWORD(Use_Winpopup, 0, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, Winpopup_Address, nullptr, kCommonGroupNotify),
    COMMON_DWORD(Winpopup_Timeout, 60, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, Msg_Format_Virus, g_virus_format_default, kCommonGroupNotify),
    COMMON_TEXT(SETTING_STRING, Msg_Format_Error, g_error_format_default, kCommonGroupNotify),
    COMMON_DWORD(SilentMode, 0, kCommonGroupInterface),
    COMMON_DWORD(GraphicMode, 1, kCommonGroupInterface),
    COMMON_DWORD(DontShowSplash, 0, kCommonGroupInterface),
    COMMON_TEXT(SETTING_STRING, QuarantineDirectory, kDefaultQuarantine, kCommonGroupInterface),
    COMMON_DWORD(CorporateInstallation, kInstallUndecided, kCommonGroupInstall),
    COMMON_DWORD(ServerInstallation, kInstallUndecided, kCommonGroupInstall),
    COMMON_TEXT(SETTING_SCRAMBLED, InitData, nullptr, kCommonGroupInstall),
    SettingsTableEnd(),
};

const SettingsTableEntry kKernelSettingsTable[] = {
    KERNEL_DWORD(ScannerCnt, 1, kKernelGroupScanners),
    KERNEL_DWORD(ShowSystemTasks, 0, kKernelGroupScanners),
    KERNEL_DWORD(AutoDeleteLogs, 1, kKernelGroupLogs),
    KERNEL_DWORD(LogsLifetime, 30, kKernelGroupLogs),
    KERNEL_DWORD(AutoDeleteOrxLogs, 1, kKernelGroupLogs),
    KERNEL_DWORD(OrxLogsLifetime, 30, kKernelGroupLogs),
    KERNEL_DWORD(AutoOptimizeLogs, 1, kKernelGroupLogs),
    KERNEL_DWORD(LogsOptimizePercent, 25, kKernelGroupLogs),
    KERNEL_TEXT(PlainTextLog, nullptr, kKernelGroupLogs),
    KERNEL_DWORD(MessageBoxTimeout, 300, kKernelGroupMessages),
    KERNEL_TEXT(DefaultMessageAccount, kDefaultMessageAccount, kKernelGroupMessages),
    KERNEL_DWORD(StatisticsEnabled, 0, kKernelGroupMessages),
    KERNEL_DWORD(FirstRelaySetting, 0, kKernelGroupMessages),
    KERNEL_DWORD(HubClientEnabled, 0, kKernelGroupHub),
    KERNEL_DWORD(HubClientInterval, 5, kKernelGroupHub),
    KERNEL_TEXT(HubClientServer, nullptr, kKernelGroupHub),
    KERNEL_DWORD(HubClientPort, 2222, kKernelGroupHub),
    KERNEL_DWORD(SampleEnable, 1, kKernelGroupSamples),
    KERNEL_DWORD(SampleSendType, 0xFFFFFFFFu, kKernelGroupSamples),
    KERNEL_DWORD(StatisticSendType, 1, kKernelGroupSamples),
    KERNEL_DWORD(SampleLog, 1, kKernelGroupSamples),
    KERNEL_TEXT(SampleExclude, kDefaultSampleExclude, kKernelGroupSamples),
    KERNEL_TEXT(SampleMail, nullptr, kKernelGroupSamples),
    SettingsTableEnd(),
};

#undef COMMON_DWORD
#undef COMMON_TEXT
#undef KERNEL_DWORD
#undef KERNEL_TEXT

void CommonSettingsDefaults(CommonSettings* record) {
  // Clears whatever the table does not describe, such as the tail of a text field behind its
  // terminator.
  std::memset(record, 0, sizeof(*record));
  SettingsDefaults(record, kCommonSettingsTable, kAllGroups);
}

int LoadCommonSettings(CommonSettings* record, int defaults) {
  // The defaults come before the product key check, so a caller who asked for them gets a filled
  // record even when nothing can be read.
  if (defaults) CommonSettingsDefaults(record);
  if (!ProductKeyExists()) return 1;

  // Stays 0 unless "Common" opens. Reading the lock below does not change it, so the return value
  // tells nothing about the lock.
  int result = 0;
  {
    Key common;
    if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCommonSettingsKey, 0, win::KEY_READ, common.out()) ==
        ERROR_SUCCESS)
      result = SettingsLoad(common.get(), record, kCommonSettingsTable, ~kCommonGroupLock);
  }
  // The lock is read whatever happened above: a missing or unreadable
  // "Common" must not make locked settings read as unlocked.
  Key info;
  DWORD lock = 0;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, info.out()) ==
          ERROR_SUCCESS &&
      ReadRegistryDword(info.get(), kLockValue, &lock)) {
    // 0x554E4C4B reads as unlocked. 0x4C4B1234 reads as locked with password CRC 0x1234. The high
    // half is not compared with LOCK_TAG, so a stored 0 also means locked, with CRC 0.
    if (lock == UNLOCKED_MARKER) {
      record->LockSettings = 0;
      record->LockPassword = kNoLockPassword;
    } else {
      record->LockSettings = 1;
      record->LockPassword = lock & 0xFFFFu;
    }
  }
  return result;
}

int SaveCommonSettings(const CommonSettings* record, std::uint32_t mask) {
  // A missing product key counts as success here but as failure in SaveKernelSettings, so callers
  // cannot treat the two results alike.
  if (!ProductKeyExists()) return 1;

  int result = 0;
  {
    // "Common" is opened or created even when the mask holds nothing but the lock group. The save
    // then runs with an empty mask, and its result still decides what is returned.
    Key common;
    if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, kCommonSettingsKey, common.out(), kSaveAccess) ==
        ERROR_SUCCESS)
      result = SettingsSave(common.get(), record, kCommonSettingsTable, mask & ~kCommonGroupLock);
  }
  // Runs even if "Common" failed. A stored lock does not repair an earlier 0.
  if (mask & kCommonGroupLock) {
    // CRC 0x1234 is stored as 0x4C4B1234. The mask keeps a wider LockPassword out of the tag:
    // kNoLockPassword in a locked record gives 0x4C4BFFFF, where an unmasked OR would give
    // 0xFFFFFFFF.
    DWORD lock = record->LockSettings
                     ? (static_cast<DWORD>(LOCK_TAG) << 16) | (record->LockPassword & 0xFFFFu)
                     : UNLOCKED_MARKER;
    Key info;
    // A lock that was not stored must not be reported as saved.
    if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, kProductInfoKey, info.out(), kSaveAccess) !=
            ERROR_SUCCESS ||
        !WriteRegistryDword(info.get(), kLockValue, lock))
      result = 0;
  }
  return result;
}

// Unlike CommonSettingsDefaults this does not clear the record first, so anything the table code
// leaves alone keeps its old content.
void KernelSettingsDefaults(KernelSettings* record) {
  SettingsDefaults(record, kKernelSettingsTable, kAllGroups);
}

int LoadKernelSettings(KernelSettings* record, std::uint32_t mask, int defaults) {
  // The defaults cover every group whatever the mask says; the mask limits just the load. When
  // "Kernel" does not open, the record therefore holds the defaults although 0 is returned.
  if (defaults) KernelSettingsDefaults(record);
  Key kernel;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKernelSettingsKey, 0, win::KEY_READ, kernel.out()) !=
      ERROR_SUCCESS)
    return 0;
  return SettingsLoad(kernel.get(), record, kKernelSettingsTable, mask);
}

int SaveKernelSettings(const KernelSettings* record, std::uint32_t mask) {
  // Has to come before RegOpenOrCreate, which would otherwise create "Kernel" where the product
  // key does not exist.
  if (!ProductKeyExists()) return 0;
  Key kernel;
  if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, kKernelSettingsKey, kernel.out(), kSaveAccess) !=
      ERROR_SUCCESS)
    return 0;
  return SettingsSave(kernel.get(), record, kKernelSettingsTable, mask);
}

// Asks three sources in order and stops at the first that decides: the explicit setting, the
// remote-administration client, then the update server.
int IsManagedInstallation() {
  // Undecided is the starting value because the read's result is not checked: a key that does not
  // open has to lead on to the other two sources.
  DWORD corporate = kInstallUndecided;
  {
    Key common;
    if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCommonSettingsKey, 0, win::KEY_READ, common.out()) ==
        ERROR_SUCCESS)
      ReadRegistryDword(common.get(), u"CorporateInstallation", &corporate);
  }
  // An explicit 0 wins even when HubClientEnabled is on. Any value other than 0 and 1 counts as
  // undecided.
  if (corporate == kInstallNo) return 0;
  if (corporate == kInstallYes) return 1;

  {
    Key kernel;
    DWORD hub = 0;
    if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKernelSettingsKey, 0, win::KEY_READ, kernel.out()) ==
            ERROR_SUCCESS &&
        ReadRegistryDword(kernel.get(), u"HubClientEnabled", &hub) && hub != 0)
      return 1;
  }

  // A question must not create profiles: the update module's store is only
  // read.
  Key settings;
  *settings.out() = ProfileOpenExisting(u"Update", u"", u"Settings");
  // Without an existing update profile there is no sign of central management, so the answer is
  // no.
  if (!settings.get()) return 0;
  WCHAR server[kServerCapacity] = {};
  if (!ReadRegistryString(settings.get(), u"SelectedServer", server, kServerCapacity) || !server[0])
    return 0;
  std::u16string_view text(server);
  constexpr std::u16string_view kHttp = u"http://";
  if (win::EqualIgnoreCase(text, u"AUTOSELECT")) return 0;
  if (text.size() >= kHttp.size() && win::EqualIgnoreCase(text.substr(0, kHttp.size()), kHttp)) return 0;
  return 1;
}

int IsServerInstallation() {
  // A missing value stays undecided (2) and so answers 0; there are no further sources as in
  // IsManagedInstallation.
  DWORD server = kInstallUndecided;
  Key common;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCommonSettingsKey, 0, win::KEY_READ, common.out()) ==
      ERROR_SUCCESS)
    ReadRegistryDword(common.get(), u"ServerInstallation", &server);
  return server == kInstallYes ? 1 : 0;
}

// Null stands for an empty text. Records that already got their defaults are not touched; the new
// texts show up the next time defaults are applied.
void SetNoticeFormatDefaults(const WCHAR* virus_format, const WCHAR* error_format) {
  CopyString(g_virus_format_default, virus_format ? virus_format : u"", kNoticeDefaultChars);
  CopyString(g_error_format_default, error_format ? error_format : u"", kNoticeDefaultChars);
}

}  // namespace orvex
