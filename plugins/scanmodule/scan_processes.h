// The scanner processes the on-demand scan module knows: a table of 1000
// slots, each with the scanner's scan log "logs\ORVEX\ODL<n>.DAT" below the
// installation folder, filled from the scanner's report channel.
//
// One lock guards the table (slots 0 to count-1 are searched); each log's
// own lock guards its appends, which run after the table lock is released.
#pragma once

#include <cstdint>

#include "common/scan_channel.h"
#include "platform/wintypes.h"
#include "plugins/framework/record_log.h"

namespace orvex {

using win::DWORD;
using win::WCHAR;

inline constexpr DWORD kScanProcessSlots = 1000;
inline constexpr DWORD kStatisticsPlaceholder = 2048;
inline constexpr int kLogPathCapacity = 260;

// Scan-log record types.
inline constexpr DWORD kScanLogResult = 1;
inline constexpr DWORD kScanLogLine = 3;
inline constexpr DWORD kScanLogStatistics = 4;
inline constexpr DWORD kScanLogDescription = 5;

// Slot flags.
inline constexpr DWORD kSlotUsed = 1;
inline constexpr DWORD kSlotByHello = 2;  // registered by the scanner itself; may be replaced
inline constexpr DWORD kSlotKeepLog = 4;  // a result or text arrived

struct ScanProcessSlot {
  DWORD flags;
  RecordLogFile* log;
  DWORD process_id;
  DWORD log_number;
  DWORD statistics_sequence;  // 0xFFFFFFFF when none
  DWORD statistics_offset;
  win::HANDLE process;  // ours, to see the scanner end; 0 when none
};

// Creates the lock and empties the table.
void ScanProcessTableInit();
// Closes every log (deleting those not kept) and deletes the lock.
void CloseAllScanProcesses();
void ScanProcessTableDestroy();

// 1 registered (or already registered), 0 failed. `log_path` (260
// characters, may be null) receives the scan log's path. `process` (may
// be 0) is a handle the table takes over to notice the end of the scanner.
int RegisterScanProcess(DWORD process_id, WCHAR* log_path, int replace, win::HANDLE process = 0);
void UnregisterScanProcess(DWORD process_id);
// The slot's log or null; the caller holds the lock.
RecordLogFile* FindScanProcess(DWORD process_id, DWORD* slot_index);
void MarkScanLogKept(DWORD slot_index);
// The high-water count of the table, for checks.
DWORD ScanProcessCount();
// Unregisters every scanner whose process has ended; the module's watcher
// calls it.
void ReapEndedScanProcesses();

// The transport callback of the 'ORXP' endpoint.
DWORD ScannerRequestHandler(DWORD code, DWORD process_id, DWORD thread_id, const void* data,
                            DWORD length, void* reply, DWORD reply_capacity);

}  // namespace orvex
