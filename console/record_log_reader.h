// Record logs, the reading side: a log opened read-only while its writer
// (another process) keeps appending, an index for reading by record number,
// sequential reading, and the catalogue of scan logs with the statistics
// found in their first records. The file layout is common/record_log_format.h.
//
// Every call takes the log's own lock, which the same thread may take
// again; callers that combine calls (a change check and a refresh) hold it
// with LockRecordLog. Lengths read from the file are checked before they
// are used: the reader never reads outside the header's end of data and
// never walks backwards or in place.
#pragma once

#include <cstdint>
#include <vector>

#include "common/message_doc.h"
#include "common/record_log_format.h"
#include "platform/wintypes.h"

namespace orvex {

// Open flags of the reading side (the writer's own are 1 and 4).
inline constexpr std::uint32_t RECORD_LOG_INDEX = 2;

// Reading statuses: ERROR_SUCCESS, ERROR_NOT_READY (no index),
// ERROR_HANDLE_EOF (no such position, or every record passed),
// ERROR_INSUFFICIENT_BUFFER (*length set to the data's length; the reader
// stays), ERROR_READ_FAULT (the data cannot be read whole) and
// ERROR_FILE_CORRUPT (a bad record header or file position).

inline constexpr std::uint32_t kAnyRecordSequence = 0xFFFFFFFFu;
// ReadNextRecord's buffer value that skips the record.
inline void* const kSkipRecordBuffer = reinterpret_cast<void*>(std::uintptr_t{0xFFFFFFFFu});

struct RecordIndexEntry {
  std::uint32_t sequence;
  std::uint32_t offset;  // of the record header
  std::uint32_t type;
};
static_assert(sizeof(RecordIndexEntry) == 12);

struct RecordLog;

// Null when the file is missing or unreadable, its magic is wrong, or (flag
// RECORD_LOG_INDEX) the index cannot be built.
RecordLog* OpenRecordLog(const char16_t* path, std::uint32_t flags);
// Null is accepted. A read-only log never writes.
void CloseRecordLog(RecordLog* log);

void LockRecordLog(RecordLog* log);
void UnlockRecordLog(RecordLog* log);

// 1 when the file's header (read into `header`, not into the cache) has
// another last-change time than the cached one; *rewritten (may be null)
// then tells whether the rewrite time changed too. 0 unchanged or unreadable.
int CheckRecordLogChanged(RecordLog* log, std::uint32_t* rewritten, RecordLogHeader* header);
// 1 when the index was rebuilt from the start, else 0.
int RefreshRecordLog(RecordLog* log);
// Rebuilds the index from the first record; 1 when every header read.
int RebuildRecordIndex(RecordLog* log);

// Refresh, then every record ever appended, deleted ones included.
std::uint32_t GetRecordCount(RecordLog* log);
// Refresh, then the records in the index; 0 without an index.
std::uint32_t GetIndexedRecordCount(RecordLog* log);
// From the cached header, without refreshing.
std::uint32_t GetDeletedRecordCount(RecordLog* log);
void GetRecordLogTimes(RecordLog* log, win::FILETIME* created, win::FILETIME* changed,
                       win::FILETIME* rewritten);
// 1 when the header is long enough to hold the word.
int GetRecordLogExtra(RecordLog* log, std::uint32_t* value);

// 1 when the position is inside the index. Out pointers may be null.
int GetIndexEntry(RecordLog* log, std::uint32_t position, std::uint32_t* offset, std::uint32_t* type,
                  std::uint32_t* sequence);
// 1 when a whole, well-formed record header carrying `sequence` (or any
// with kAnyRecordSequence) lies at `offset` inside the data.
int ReadRecordHeader(RecordLog* log, std::uint32_t offset, std::uint32_t sequence,
                     RecordLogRecordHeader* header);

// The record at index position `position` (0 the oldest not deleted).
// *length is the buffer's size in, the data's length out. Out pointers may
// be null. A status above.
std::uint32_t ReadRecordAt(RecordLog* log, std::uint32_t position, std::uint32_t* module_id,
                           std::uint32_t* type, void* buffer, std::uint32_t* length, win::FILETIME* time,
                           std::uint32_t* serial);
// The next record in file order, deleted ones included. A null buffer
// only peeks; kSkipRecordBuffer skips; any other buffer reads and moves on.
std::uint32_t ReadNextRecord(RecordLog* log, std::uint32_t reserved, std::uint32_t* module_id,
                             std::uint32_t* type, void* buffer, std::uint32_t* length, win::FILETIME* time,
                             std::uint32_t* serial);
std::uint32_t SkipRecord(RecordLog* log);

// ---- Scan-log catalogue ------------------------------------------------------

inline constexpr std::uint32_t kScanStatisticRecord = 4;
inline constexpr std::uint32_t kScanDescriptionRecord = 5;
inline constexpr std::uint32_t kStatisticsUnknown = 0xFFFFFFFFu;

// Flags of the catalogue's reading.
inline constexpr std::uint32_t SCAN_LOG_KEEP_DOCUMENT = 1;
inline constexpr std::uint32_t SCAN_LOG_STATISTICS = 2;

struct ScanStatistics {
  std::uint32_t TOTAL;
  std::uint32_t INFECTED;
  std::uint32_t CLEANED;
  std::uint32_t ERRORS;
  std::uint32_t ACTIONERRORS;
  char16_t STATUS[64];
};
static_assert(sizeof(ScanStatistics) == 148);

struct ScanLogInfo {
  win::FILETIME created;
  win::FILETIME changed;
  std::uint32_t records_seen;  // kStatisticsUnknown: never read
  ScanStatistics statistics;
  CommDoc* document;  // the statistics document, when kept
  char16_t description[64];
  std::uint32_t extra_present;
  std::uint32_t extra;
};

struct ScanLogEntry {
  win::FILETIME write_time;
  char16_t name[14];  // the key: the file's name, at most 13 characters
  std::uint32_t present;
  std::uint32_t changed;
  ScanLogInfo info;
};

// Owns the documents its entries keep.
struct ScanLogCatalogue {
  ScanLogCatalogue() = default;
  ScanLogCatalogue(const ScanLogCatalogue&) = delete;
  ScanLogCatalogue& operator=(const ScanLogCatalogue&) = delete;
  ~ScanLogCatalogue();
  std::vector<ScanLogEntry> entries;
};

// 1 when an entry was read again or removed. Lists InstallDir +
// "logs\orvex\*.dat"; `now` (null: the clock) decides which unchanged
// files were written too recently to trust their write time.
int RefreshScanLogCatalogue(ScanLogCatalogue* catalogue, std::uint32_t flags,
                            const win::FILETIME* now = nullptr);
// 1 when read, 0 when unchanged.
int ReadScanStatistics(RecordLog* log, ScanLogInfo* info, std::uint32_t flags);
void LoadScanStatistics(CommDoc* document, ScanStatistics* statistics);
// Newest creation time first.
void SortScanLogCatalogue(ScanLogCatalogue* catalogue);
// Frees what an entry keeps (its statistics document).
void FreeScanLogInfo(ScanLogInfo* info);

}  // namespace orvex
