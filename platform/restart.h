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

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace win {

inline constexpr const WCHAR* kSessionManagerKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const WCHAR* kPendingRenameValue = u"PendingFileRenameOperations";

inline constexpr const WCHAR* kPendingIdentityValue = u"PendingFileRenameIdentities";

// The delayed part of MoveFileExW: `target` null deletes the source.
// ERROR_SUCCESS or the status: ERROR_ACCESS_DENIED without administrator
// rights, ERROR_CALL_NOT_IMPLEMENTED on the 9x family, ERROR_INVALID_PARAMETER
// with MOVEFILE_COPY_ALLOWED. Beside the list it keeps what each entry acts
// on as it stands now (see PendingIdentityRecord); `source_is_copy` says
// the source is a copy made for this rename alone, removed again when the
// rename cannot be done.
DWORD ScheduleFileOperationAtRestart(LPCWSTR source, LPCWSTR target, DWORD flags, bool source_is_copy = false);

struct PendingFileOperation {
  std::u16string source;  // drive-letter form
  std::u16string target;  // empty: delete the source
  bool replace = false;
};
// The pending list as it stands, in order.
std::vector<PendingFileOperation> PendingFileOperations();

// What an entry acted on, as it stood when it was scheduled: the folder
// (device, inode) and the object in it (device, inode, size, last write),
// found by its folder's real path and its name there.
//
// The value kPendingIdentityValue (REG_BINARY) beside the list: the
// version word 1, then one record per entry, each this fixed part
// (little-endian) followed by its texts: the list's own two strings of the
// entry (UTF-16, as stored, so that a record finds its entry however the
// list was edited), then the source's folder and name and the target's
// folder and name (Linux bytes).
struct PendingObjectIdentity {
  std::uint64_t folder_dev;
  std::uint64_t folder_ino;
  std::uint64_t dev;
  std::uint64_t ino;
  std::uint64_t size;
  std::int64_t write_ns;  // last write, nanoseconds since 1970
  std::uint32_t mode;     // 0: nothing stood there
  std::uint32_t reserved;
};
static_assert(sizeof(PendingObjectIdentity) == 56);
struct PendingIdentityRecord {
  std::uint32_t record_bytes;  // this part and the texts
  std::uint32_t flags;         // kPendingRename, kPendingSourceIsCopy
  PendingObjectIdentity source;
  PendingObjectIdentity target;
  std::uint32_t source_key_chars;
  std::uint32_t target_key_chars;
  std::uint32_t source_folder_bytes;
  std::uint32_t source_name_bytes;
  std::uint32_t target_folder_bytes;
  std::uint32_t target_name_bytes;
};
static_assert(sizeof(PendingIdentityRecord) == 144);
constexpr std::uint32_t kPendingIdentityVersion = 1;
constexpr std::uint32_t kPendingRename = 0x1;
constexpr std::uint32_t kPendingSourceIsCopy = 0x2;

// One entry that start-up did not carry out, and why.
struct PendingFileNote {
  PendingFileOperation operation;
  std::u16string reason;
};

// The start-up step: takes the pending list and carries out each entry in
// order, and only on what it was scheduled for: each folder is opened from
// the root one component at a time without following a link, must be the
// folder it was, and the object in it must be the same one, unchanged (a
// file to delete may also have been emptied, as the delete action empties
// what it cannot delete); a rename's target must be the one that stood
// there (or one an earlier entry put there), and is replaced only when
// asked with MOVEFILE_REPLACE_EXISTING. Anything else drops the entry, and
// the copy a dropped rename made goes with it. An entry whose file another
// process still holds (sharing violation) stays on the list for the next
// start-up; other failures are dropped. Entries without a record of what
// they act on are dropped. Each entry not carried out gets a note when
// `notes` is given. Returns how many entries were carried out.
int CarryOutPendingFileOperations(std::vector<PendingFileNote>* notes = nullptr);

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
