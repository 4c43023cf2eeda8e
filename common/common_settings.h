// The two product-wide settings records shared by the control centre, the
// scanner and the kernel-side plug-ins: CommonSettings (key "Common") and
// KernelSettings (key "Kernel"), both below the product root in
// HKEY_LOCAL_MACHINE and described by settings tables.
//
// The settings lock is kept apart, as the REG_DWORD "PackageID" of the Info
// key: UNLOCKED_MARKER means unlocked; any other value means locked and its
// low 16 bits are the CRC-16 of the password (the writer puts LOCK_TAG in the
// high half). In the record the lock is LockSettings and LockPassword
// (group 1), which never go to the "Common" key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings_table.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::WCHAR;

inline constexpr DWORD UNLOCKED_MARKER = 0x554E4C4Bu;
inline constexpr std::uint16_t LOCK_TAG = 0x4C4B;
static_assert((UNLOCKED_MARKER >> 16) != LOCK_TAG, "a locked value must never read as the marker");

inline constexpr const WCHAR* kCommonSettingsKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Common";
inline constexpr const WCHAR* kKernelSettingsKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Kernel";
inline constexpr const WCHAR* kLockValue = u"PackageID";

// LockPassword while unlocked.
inline constexpr DWORD kNoLockPassword = 0xFFFFFFFFu;

// CommonSettings groups.
inline constexpr std::uint32_t kCommonGroupLock = 0x01;
inline constexpr std::uint32_t kCommonGroupNotify = 0x02;     // SMTP and pop-up messages
inline constexpr std::uint32_t kCommonGroupInterface = 0x04;  // and the quarantine folder
inline constexpr std::uint32_t kCommonGroupTimeStamp = 0x08;
inline constexpr std::uint32_t kCommonGroupInstall = 0x10;    // installation kind

// KernelSettings groups.
inline constexpr std::uint32_t kKernelGroupScanners = 0x01;  // and the task list
inline constexpr std::uint32_t kKernelGroupLogs = 0x02;
inline constexpr std::uint32_t kKernelGroupMessages = 0x04;  // and statistics
inline constexpr std::uint32_t kKernelGroupHub = 0x08;       // remote-administration client
inline constexpr std::uint32_t kKernelGroupSamples = 0x10;

// CorporateInstallation and ServerInstallation.
inline constexpr DWORD kInstallNo = 0;
inline constexpr DWORD kInstallYes = 1;
inline constexpr DWORD kInstallUndecided = 2;

struct CommonSettings {
  DWORD LockSettings;  // 1 locked
  DWORD LockPassword;  // CRC-16 of the password; kNoLockPassword when unlocked
  DWORD CfgTimeStamp;
  DWORD Use_SMTP;
  DWORD SMTP_Flags;
  WCHAR SMTP_Server[256];
  WCHAR SMTP_Address_Sender[256];
  WCHAR SMTP_Address_Virus[256];
  WCHAR SMTP_Address_Error[256];
  WCHAR SMTP_Username[64];
  WCHAR SMTP_Password[64];  // stored scrambled
  DWORD Use_Winpopup;
  WCHAR Winpopup_Address[1024];
  DWORD Winpopup_Timeout;
  WCHAR Msg_Format_Virus[1024];
  WCHAR Msg_Format_Error[1024];
  DWORD SilentMode;
  DWORD GraphicMode;
  DWORD DontShowSplash;
  WCHAR QuarantineDirectory[260];
  DWORD CorporateInstallation;
  DWORD ServerInstallation;
  WCHAR InitData[32];  // stored scrambled
};
static_assert(sizeof(CommonSettings) == 9080);
static_assert(offsetof(CommonSettings, QuarantineDirectory) == 8488);

struct KernelSettings {
  DWORD ScannerCnt;
  DWORD ShowSystemTasks;
  DWORD AutoDeleteLogs;
  DWORD LogsLifetime;
  DWORD AutoDeleteOrxLogs;
  DWORD OrxLogsLifetime;
  DWORD AutoOptimizeLogs;
  DWORD LogsOptimizePercent;
  WCHAR PlainTextLog[64];
  DWORD MessageBoxTimeout;
  WCHAR DefaultMessageAccount[128];
  DWORD StatisticsEnabled;
  DWORD FirstRelaySetting;
  DWORD HubClientEnabled;
  DWORD HubClientInterval;
  WCHAR HubClientServer[256];
  DWORD HubClientPort;
  DWORD SampleEnable;
  DWORD SampleSendType;
  DWORD StatisticSendType;
  DWORD SampleLog;
  WCHAR SampleExclude[2048];
  WCHAR SampleMail[80];
};
static_assert(sizeof(KernelSettings) == 5224);
static_assert(offsetof(KernelSettings, SampleExclude) == 968);

// The tables, in the order values are written.
extern const SettingsTableEntry kCommonSettingsTable[];
extern const SettingsTableEntry kKernelSettingsTable[];

// Zeroes the record and applies every default (unlocked).
void CommonSettingsDefaults(CommonSettings* record);

// With `defaults`, CommonSettingsDefaults first. Loads every group but the
// lock from "Common", then the lock from PackageID (also when "Common" does
// not open; a missing PackageID leaves the lock as it was). 1 when the
// product key is missing (nothing read), 0 when "Common" does not open,
// else the result of the load.
int LoadCommonSettings(CommonSettings* record, int defaults);

// Writes the groups of the mask other than the lock to "Common" (created
// when missing) and, when the mask holds the lock group, the lock to
// PackageID. 1 when the product key is missing (nothing written); else 1
// only when every write succeeded.
int SaveCommonSettings(const CommonSettings* record, std::uint32_t mask);

// The defaults of Msg_Format_Virus and Msg_Format_Error from now on (each
// cut to 256 characters); empty at first.
void SetNoticeFormatDefaults(const WCHAR* virus_format, const WCHAR* error_format);

// Applies every default.
void KernelSettingsDefaults(KernelSettings* record);

// With `defaults`, KernelSettingsDefaults first. 0 when "Kernel" does not
// open for reading, else the result of the load of the mask.
int LoadKernelSettings(KernelSettings* record, std::uint32_t mask, int defaults);

// 0 when the product key is missing or "Kernel" cannot be opened for writing
// (it is created when missing), else the result of the save of the mask.
int SaveKernelSettings(const KernelSettings* record, std::uint32_t mask);

// 1 when the installation is centrally managed: CorporateInstallation says
// so, or the remote-administration client is on, or the update module's
// current profile updates from a private location.
int IsManagedInstallation();

// 1 when ServerInstallation in "Common" is 1.
int IsServerInstallation();

}  // namespace orvex
