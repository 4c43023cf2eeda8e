// Record logs: an append-only file of typed, time-stamped records behind a
// fixed header, written by the scan module (scan logs) and the kernel service
// (threat and event logs) and read by the control centre.
//
//   RecordLogHeader  52 bytes at offset 0; records start at its header_size
//   RecordLogRecordHeader + data, one after another up to end_of_data
//
// A writer handle owns a lock: appends, flushes and rewrites of one log may
// come from several threads. With the cache (flag 4) records reach the file
// at the next flush; the header in the file always describes what is there.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

inline constexpr std::uint32_t kRecordLogMagic = 0xCF9BF377u;
inline constexpr std::uint32_t kRecordMagic = 0x638BCFDBu;
inline constexpr std::uint32_t kRecordLogCacheSize = 65536;

// Open flags.
inline constexpr std::uint32_t RECORD_LOG_CREATE = 1;  // create or start anew; read and write
inline constexpr std::uint32_t RECORD_LOG_CACHE = 4;

// Record flag: readers skip the record.
inline constexpr std::uint32_t RECORD_DELETED = 1;
inline constexpr std::uint32_t kNoSerial = 0xFFFFFFFFu;
inline constexpr std::uint32_t kAnySequence = 0xFFFFFFFFu;
inline constexpr std::uint32_t kAppendFailed = 0xFFFFFFFFu;

struct RecordLogHeader {
  std::uint32_t magic;
  std::uint32_t header_size;
  std::uint32_t record_count;  // also the next record's sequence number
  std::uint32_t end_of_data;
  win::FILETIME created;
  win::FILETIME changed;  // last append or rewrite
  win::FILETIME started;  // a new value means the log was started anew
  std::uint32_t next_serial;
  std::uint32_t deleted_count;
  std::uint32_t extra;
};
static_assert(sizeof(RecordLogHeader) == 52);

struct RecordLogRecordHeader {
  std::uint32_t magic;
  std::uint32_t total_length;  // 40 + data length
  std::uint32_t header_size;   // 40
  std::uint32_t type;
  std::uint32_t sequence;
  win::FILETIME time;
  std::uint32_t module_id;
  std::uint32_t flags;
  std::uint32_t serial;
};
static_assert(sizeof(RecordLogRecordHeader) == 40);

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
// Marks the record at `offset`, which must carry `sequence`, as deleted
// and counts it in the header. 1 when marked (also when it was already).
int MarkRecordDeleted(RecordLogFile* log, std::uint32_t sequence, std::uint32_t offset);
// Drops the records marked deleted: the others move up behind the header in
// their order, keeping their sequence and serial numbers, the file is cut
// after them and the header gets a new start time, so that readers build
// their index again. A damaged record and everything behind it is kept as it
// is. 1 when done (also when nothing was deleted), 0 when a write failed.
int CompactRecordLog(RecordLogFile* log);
// Flushes, frees the cache and closes; null is ignored.
void CloseRecordLog(RecordLogFile* log);

// The header copy the writer holds, for its owner's checks.
RecordLogHeader RecordLogCurrentHeader(RecordLogFile* log);

}  // namespace orvex
