// Work at the next restart, and the restart itself.
//
// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT adds to the pending list
// that Windows keeps in HKLM "SYSTEM\CurrentControlSet\Control\Session
// Manager" value "PendingFileRenameOperations" (REG_MULTI_SZ): pairs of
// "\??\<source>" and "\??\<target>", "!" in front of a target that may be
// replaced, an empty target for a deletion. There is no restart here:
// CarryOutPendingFileOperations is what the service or the scanner calls at
// its start-up in its place. ExitWindowsEx never ends anything; it records
// the request for tests to read.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace win {

inline constexpr const WCHAR* kSessionManagerKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const WCHAR* kPendingRenameValue = u"PendingFileRenameOperations";

// The delayed part of MoveFileExW: `target` null deletes the source.
// ERROR_SUCCESS or the status: ERROR_ACCESS_DENIED without administrator
// rights, ERROR_CALL_NOT_IMPLEMENTED on the 9x family, ERROR_INVALID_PARAMETER
// with MOVEFILE_COPY_ALLOWED.
DWORD ScheduleFileOperationAtRestart(LPCWSTR source, LPCWSTR target, DWORD flags);

struct PendingFileOperation {
  std::u16string source;  // drive-letter form
  std::u16string target;  // empty: delete the source
  bool replace = false;
};
// The pending list as it stands, in order.
std::vector<PendingFileOperation> PendingFileOperations();

// The start-up step: takes the pending list and carries out each entry in
// order; a rename never overwrites an existing target unless it was asked
// with MOVEFILE_REPLACE_EXISTING, and a failed entry leaves its files as
// they are. An entry whose file another process still holds (sharing
// violation) stays on the list for the next start-up; other failures are
// dropped, as the system drops them. Returns how many entries were carried
// out.
int CarryOutPendingFileOperations();

// ExitWindowsEx.
constexpr UINT EWX_LOGOFF = 0x00000000;
constexpr UINT EWX_SHUTDOWN = 0x00000001;
constexpr UINT EWX_REBOOT = 0x00000002;
constexpr UINT EWX_FORCE = 0x00000004;
constexpr UINT EWX_POWEROFF = 0x00000008;
constexpr UINT EWX_FORCEIFHUNG = 0x00000010;
inline constexpr const WCHAR* SE_SHUTDOWN_NAME = u"SeShutdownPrivilege";

// On NT a shutdown, restart or power-off needs SeShutdownPrivilege enabled
// on the process token (else ERROR_PRIVILEGE_NOT_HELD). The request is
// recorded, never carried out.
BOOL ExitWindowsEx(UINT flags, DWORD reason);

struct RestartRequest {
  UINT flags;
  DWORD reason;
};
// Every accepted request of this process, oldest first.
std::vector<RestartRequest> RecordedRestartRequests();
void ClearRecordedRestartRequests();

}  // namespace win
