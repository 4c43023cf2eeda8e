// Autostart clean-up and work at the next restart, with a few registry
// helpers of the scanner: the edition word, the mail-client flags kept
// around the mailbox scan, and the restart itself.
//
// Scheduling results continue the file-action results: 102 scheduled; 50
// the scheduling failed; 51 no administrator rights; 52 a file not on a
// local fixed disk; and, for a rename that needed a copy and found no free
// copy name, 1, 2 or 0 by the session's last open status.
#pragma once

#include <cstdint>

#include "platform/registry.h"
#include "platform/wintypes.h"

namespace orvex {

struct ScanSession;

constexpr int kRestartScheduled = 102;
constexpr int kRestartSchedulingFailed = 50;
constexpr int kRestartNotAdmin = 51;
constexpr int kRestartNotLocalFixed = 52;

// The places that start programs and that RemoveAutostartRefs cleans.
inline constexpr const win::WCHAR* kRunKeys[] = {
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce",
};
inline constexpr const win::WCHAR* kExeOpenCommandKey = u"exefile\\shell\\open\\command";
inline constexpr const win::WCHAR* kExeOpenCommand = u"\"%1\" %*";
inline constexpr const win::WCHAR* kServicesKeyPath = u"System\\CurrentControlSet\\Services";

// Windows 9x files (8-bit texts).
inline constexpr const win::WCHAR* kWininitName = u"WININIT.INI";
inline constexpr const win::WCHAR* kWininitSection = u"Rename";
inline constexpr const win::WCHAR* kRegListPath = u"C:\\REGLIST.ORX";
inline constexpr const win::WCHAR* kBootCleanerPath = u"C:\\ORXUTILS.EXE";
inline constexpr const win::WCHAR* kConfigSysPath = u"C:\\CONFIG.SYS";
inline constexpr const char* kConfigSysInstallLine = "INSTALL=C:\\ORXUTILS.EXE processlist C:\\REGLIST.ORX";
constexpr win::DWORD kWininitSectionLimit = 65534;

// The long form of `path` (at most 259 characters); the path unchanged, cut
// to 259 characters, when it has none. 1 when a long form was found.
int ResolveLongPath(const win::WCHAR* path, win::WCHAR* out, int capacity);
// A quoted head, else the shortest part up to a blank that names an
// existing file, else the whole text.
void ExtractProgramPath(const win::WCHAR* text, win::WCHAR* out, int capacity);
// 1 when the path's drive is a local fixed disk.
int IsLocalFixedDrive(const win::WCHAR* path);

// Removes the file's autostart references: the Run keys, the "run" and
// "load" entries of win.ini, the handler of executable files and, on NT,
// the services whose image it is. Never fails: what cannot be opened is
// skipped. 1.
int RemoveAutostartRefs(ScanSession* session, const win::WCHAR* path);
// The steps of RemoveAutostartRefs; each returns how many references it
// removed. `target` is the long form of the file.
int RemoveRunValues(win::HKEY root, const win::WCHAR* key_name, const win::WCHAR* target);
int RemoveWinIniRefs(const win::WCHAR* target);
int RevertExeOpenCommand(const win::WCHAR* target);
int RemoveServicesWithImage(const win::WCHAR* path);

// Schedules the rename of `source` to `target` (null: its deletion) for the
// next restart; `client` is the process under whose token "?K?" paths are
// turned into drive-letter paths.
int ScheduleAtReboot(ScanSession* session, const win::WCHAR* source, const win::WCHAR* target,
                     std::uint32_t client);
// Windows 9x only (50 on NT): adds target=source to WININIT.INI's section
// "Rename" ("NUL" as the target when null). 102 or 50.
int ScheduleWininitRename(ScanSession* session, const win::WCHAR* source, const win::WCHAR* target);
// Windows 9x, at most once per process: the boot cleaner and its CONFIG.SYS
// line. 1 done or already done, 0 failed.
int InstallBootCleaner(ScanSession* session);

// The work left for the restart (nothing restarts the system here), done
// once per process when its first scan starts; each entry not done is said
// on standard error.
void CarryOutRestartWork();

int IsRestartPending();
void ClearRestartPending();

// Restarts the system (with force on NT, after enabling the shutdown
// privilege). Nonzero when the request was accepted.
int RebootSystem();

// 1 when the product's "SpecialVersion" equals `name` without regard to case.
int IsSpecialEdition(const win::WCHAR* name);
int IsHalvardEdition();

// Reads and then deletes "NoMailClient" and "PreFirstRun" of HKLM
// "Software\Clients\Mail"; the buffers are emptied first. 1 when the key
// could be opened.
int SaveMailClientFlags(win::WCHAR* no_mail_client, int no_mail_client_capacity, win::WCHAR* pre_first_run,
                        int pre_first_run_capacity);
// Writes back each saved value that is not empty.
void RestoreMailClientFlags(const win::WCHAR* no_mail_client, const win::WCHAR* pre_first_run);

// Tests: where the boot cleaner is copied from (the program folder, with a
// trailing backslash), and forgetting that it was installed.
void SetProgramFolderForTesting(const win::WCHAR* folder);
void ResetBootCleanerForTesting();

}  // namespace orvex
