// Record logs, the writing side: an append-only file of typed, time-stamped
// records behind a fixed header (common/record_log_format.h), written by the
// scan module (scan logs) and the kernel service (threat and event logs) and
// read by the control centre.
//
// A writer handle owns a lock: appends, flushes and rewrites of one log may
// come from several threads. With the cache (flag 4) records reach the file
// at the next flush; the header in the file always describes what is there.
#pragma once

#include <cstdint>

#include "common/record_log_format.h"
#include "platform/wintypes.h"

namespace orvex {

inline constexpr std::uint32_t kRecordLogCacheSize = 65536;

// Open flags.
inline constexpr std::uint32_t RECORD_LOG_CREATE = 1;  // create or start anew; read and write
inline constexpr std::uint32_t RECORD_LOG_CACHE = 4;

inline constexpr std::uint32_t kNoSerial = 0xFFFFFFFFu;
inline constexpr std::uint32_t kAnySequence = 0xFFFFFFFFu;
inline constexpr std::uint32_t kAppendFailed = 0xFFFFFFFFu;

struct RecordLogFile;

// Null when the file cannot be opened, its magic is wrong without
// RECORD_LOG_CREATE, or a new header cannot be written.
RecordLogFile* OpenRecordLogForWrite(const char16_t* path, std::uint32_t flags);
// The record's sequence number, or kAppendFailed. `time` null: now; serial
// kNoSerial: the header's next serial. *offset (may be null) gets the file
// offset where the record starts, also when it is only cached yet.
std::uint32_t AppendRecord(RecordLogFile* log, std::uint32_t module_id, std::uint32_t type,
                           const void* data, std::uint32_t length, const win::FILETIME* time,
                           std::uint32_t serial, std::uint32_t* offset);
// Writes the cache and the header (the header also without cached bytes when
// forced). 1, or 0 when a write failed; the cache is then kept.
int FlushRecordLog(RecordLogFile* log, int force);
// Writes data over the start of the data of the record at `offset`, which
// must carry `sequence` (kAnySequence: any) and hold at least `length`
// bytes. 1 when written.
int RewriteRecord(RecordLogFile* log, std::uint32_t sequence, std::uint32_t offset,
                  const void* data, std::uint32_t length);
// Marks the record at `offset` (whose 40-byte header must lie inside the
// data and carry `sequence`) as deleted, counts it in the header and gives
// the header new change and start times, so that readers index anew.
// 1 when marked (also when it was already).
int MarkRecordDeleted(RecordLogFile* log, std::uint32_t sequence, std::uint32_t offset);
// Drops the records marked deleted: the others move up behind the header in
// their order, keeping their sequence and serial numbers, the file is cut
// after them and the header gets a new start time, so that readers build
// their index again. A damaged record and everything behind it is kept as it
// is. 1 when done (also when nothing was deleted), 0 when a write failed.
int CompactRecordLog(RecordLogFile* log);
// Starts the log anew in its own file: no records, a new header with new
// times (readers with the file open see the change), the file cut after
// it. Cached records are dropped. 1 when done.
int RestartRecordLog(RecordLogFile* log);
// Flushes, frees the cache and closes; null is ignored.
void CloseRecordLog(RecordLogFile* log);

// The header copy the writer holds, for its owner's checks.
RecordLogHeader RecordLogCurrentHeader(RecordLogFile* log);

}  // namespace orvex
