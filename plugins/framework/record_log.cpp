/*
 * Keeps a log of records in one file: a header, then the records end to end, with the header's
 * `end_of_data` marking where the next one goes. Appends gather in an optional memory cache or go
 * straight to the file, and FlushLocked writes the cached bytes and then the header. Operations
 * that read or move records in the file flush first, because the newest ones may exist only in
 * memory. The operations on an open log run under its lock, and deleted records are only marked
 * until CompactRecordLog closes the gaps.
 */
#include "plugins/framework/record_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/timeapi.h"

namespace orvex {

// The header in memory runs ahead of the file: `end_of_data` already counts the `cached` bytes, so
// the file itself holds data only up to `end_of_data - cached`.
struct RecordLogFile {
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  std::uint32_t flags = 0;
  win::FILETIME last_write{};
  win::CRITICAL_SECTION lock;
  RecordLogHeader header{};
  std::uint32_t first_record = 0;
  std::uint32_t read_cursor = 0;
  std::uint8_t* cache = nullptr;
  std::uint32_t cache_capacity = 0;
  std::uint32_t cached = 0;
};

namespace {

// Holds the log's lock for a scope, so that every early return gives it back. It must be destroyed
// before Free deletes the lock.
class Locked {
 public:
  explicit Locked(RecordLogFile* log) : log_(log) { win::EnterCriticalSection(&log_->lock); }
  ~Locked() { win::LeaveCriticalSection(&log_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  RecordLogFile* log_;
};

win::FILETIME Now() {
  win::FILETIME now;
  win::GetSystemTimeAsFileTime(&now);
  return now;
}

// A time after `before`: readers compare these words for equality, and two
// changes within one clock tick must still differ.
win::FILETIME After(const win::FILETIME& before) {
  const win::FILETIME now = Now();
  const std::uint64_t old = (std::uint64_t{before.dwHighDateTime} << 32) | before.dwLowDateTime;
  const std::uint64_t value = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  // With an old value of 500, a clock at 500 or set back to 300 gives 501 and a clock at 700 gives
  // 700, so the result always moves forward.
  const std::uint64_t later = value > old ? value : old + 1;
  return {static_cast<win::DWORD>(later), static_cast<win::DWORD>(later >> 32)};
}

bool Seek(win::HANDLE file, std::uint32_t offset) {
  win::LARGE_INTEGER position{};
  position.QuadPart = offset;
  return win::SetFilePointerEx(file, position, nullptr, win::FILE_BEGIN) != 0;
}

// A short write counts as a failure, as a short read does in ReadAt.
bool WriteAt(win::HANDLE file, std::uint32_t offset, const void* data, std::uint32_t length) {
  if (!Seek(file, offset)) return false;
  win::DWORD written = 0;
  return win::WriteFile(file, data, length, &written, nullptr) && written == length;
}

bool ReadAt(win::HANDLE file, std::uint32_t offset, void* data, std::uint32_t length) {
  if (!Seek(file, offset)) return false;
  win::DWORD read = 0;
  return win::ReadFile(file, data, length, &read, nullptr) && read == length;
}

// Also serves a half-opened log, without a file or cache. Nothing is flushed here; CloseRecordLog
// does that beforehand.
void Free(RecordLogFile* log) {
  if (log->file != win::INVALID_HANDLE_VALUE) win::CloseHandle(log->file);
  std::free(log->cache);
  win::DeleteCriticalSection(&log->lock);
  delete log;
}

// Caller holds the lock.
int FlushLocked(RecordLogFile* log, int force) {
  // Without `force` an empty cache means no write at all; with it the header is written even when
  // no record is waiting.
  if (log->cached == 0 && !force) return 1;
  if (log->cached != 0) {
    // The cached bytes are the tail of the data: with `end_of_data` 1000 and 200 cached they go to
    // offset 800. They are written before the header, so the header in the file does not describe
    // records that are not there yet.
    if (!WriteAt(log->file, log->header.end_of_data - log->cached, log->cache, log->cached)) return 0;
    log->cached = 0;
  }
  // A log made with a shorter header keeps it: its records begin there.
  const std::uint32_t header_bytes =
      log->header.header_size < sizeof(log->header) ? log->header.header_size : sizeof(log->header);
  if (!WriteAt(log->file, 0, &log->header, header_bytes)) return 0;
  win::FlushFileBuffers(log->file);
  return 1;
}

}  // namespace

RecordLogFile* OpenRecordLogForWrite(const char16_t* path, std::uint32_t flags) {
  auto* log = new (std::nothrow) RecordLogFile;
  if (!log) return nullptr;
  win::InitializeCriticalSection(&log->lock);
  log->flags = flags;
  const bool writable = (flags & RECORD_LOG_CREATE) != 0;
  const bool caching = (flags & RECORD_LOG_CACHE) != 0;
  win::DWORD attributes = win::FILE_ATTRIBUTE_NORMAL;
  if (!caching) attributes |= win::FILE_FLAG_WRITE_THROUGH;
  // A writer shares the file for reading only, which keeps a second writer out. A reader must also
  // share writing, or its open would fail while a writer has the file.
  if (writable)
    log->file = win::CreateFileW(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ,
                                 nullptr, win::OPEN_ALWAYS, attributes, 0);
  else
    log->file = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                 nullptr, win::OPEN_EXISTING, attributes, 0);
  if (log->file == win::INVALID_HANDLE_VALUE) {
    Free(log);
    return nullptr;
  }
  if (caching) {
    // Without the memory the log still works, written straight through.
    log->cache = static_cast<std::uint8_t*>(std::malloc(kRecordLogCacheSize));
    if (log->cache) log->cache_capacity = kRecordLogCacheSize;
  }

  RecordLogHeader stored{};
  win::DWORD read = 0;
  win::ReadFile(log->file, &stored, sizeof(stored), &read, nullptr);
  win::DWORD size_high = 0;
  const std::uint64_t file_size = win::GetFileSize(log->file, &size_high) |
                                  (static_cast<std::uint64_t>(size_high) << 32);
  // A header whose end of data lies outside its own end and the file's is
  // damaged: nothing may be read or written past it.
  // So is one too short to hold its own record count and end of data.
  const bool intact = read >= 16 && stored.magic == kRecordLogMagic && stored.header_size >= 16 &&
                      read >= std::min<std::uint32_t>(stored.header_size, sizeof(stored)) &&
                      stored.end_of_data >= stored.header_size && stored.end_of_data <= file_size;
  // A header longer than ours passes too; only the part we know is kept in memory.
  if (intact) {
    // A shorter header than ours reads as zero beyond its end.
    if (stored.header_size < sizeof(stored))
      std::memset(reinterpret_cast<std::uint8_t*>(&stored) + stored.header_size, 0,
                  sizeof(stored) - stored.header_size);
    log->header = stored;
    win::GetFileTime(log->file, nullptr, nullptr, &log->last_write);
    // Records begin where the stored header ends, not at the size of ours, so logs with a shorter
    // or longer header stay readable.
    log->first_record = stored.header_size;
    return log;
  }
  // A read-only log cannot be given a new header, so a damaged or empty file is refused.
  if (!writable) {
    Free(log);
    return nullptr;
  }
  // Writing the header leaves the file pointer just behind it, so SetEndOfFile cuts off whatever
  // the file held after that.
  const win::FILETIME now = Now();
  log->header = RecordLogHeader{};
  log->header.magic = kRecordLogMagic;
  log->header.header_size = sizeof(RecordLogHeader);
  log->header.end_of_data = sizeof(RecordLogHeader);
  log->header.created = log->header.changed = log->header.started = now;
  // An old file with a wrong magic loses its contents.
  if (!WriteAt(log->file, 0, &log->header, sizeof(log->header)) || !win::SetEndOfFile(log->file)) {
    Free(log);
    return nullptr;
  }
  win::FlushFileBuffers(log->file);
  log->first_record = sizeof(RecordLogHeader);
  return log;
}

std::uint32_t AppendRecord(RecordLogFile* log, std::uint32_t module_id, std::uint32_t type,
                           const void* data, std::uint32_t length, const win::FILETIME* time,
                           std::uint32_t serial, std::uint32_t* offset) {
  if (!log || !(log->flags & RECORD_LOG_CREATE)) return kAppendFailed;
  // `total_length` is 32 bits wide and includes the record header, so a longer payload would wrap
  // it.
  if (length > 0xFFFFFFFFu - sizeof(RecordLogRecordHeader)) return kAppendFailed;
  Locked locked(log);
  RecordLogRecordHeader record{};
  record.magic = kRecordMagic;
  record.total_length = static_cast<std::uint32_t>(sizeof(record)) + length;
  record.header_size = sizeof(record);
  record.type = type;
  // The number of records appended before this one, so the first record of a fresh log gets 0.
  record.sequence = log->header.record_count;
  record.time = time ? *time : Now();
  record.module_id = module_id;
  record.flags = 0;
  record.serial = serial != kNoSerial ? serial : log->header.next_serial;

  bool direct = true;
  if (log->cache) {
    // A record that does not fit the free space empties the cache first. If it still does not fit,
    // it is larger than the whole cache and goes straight to the file. By then nothing is cached,
    // so `end_of_data` is also where the file's own data ends and the order of records is kept.
    if (log->cache_capacity - log->cached < record.total_length && !FlushLocked(log, 0))
      return kAppendFailed;
    if (record.total_length <= log->cache_capacity - log->cached) {
      std::memcpy(log->cache + log->cached, &record, sizeof(record));
      if (length) std::memcpy(log->cache + log->cached + sizeof(record), data, length);
      log->cached += record.total_length;
      direct = false;
    }
  }
  // This is the record's place in the file even while it is only cached, so the offset handed out
  // stays right after the flush.
  const std::uint32_t start = log->header.end_of_data;
  if (direct) {
    // A record that fails half-way is overwritten by the next one: the
    // header has not moved.
    if (!WriteAt(log->file, start, &record, sizeof(record))) return kAppendFailed;
    if (length && !WriteAt(log->file, start + sizeof(record), data, length)) return kAppendFailed;
  }
  if (offset) *offset = start;
  log->header.changed = Now();
  log->header.record_count += 1;
  log->header.end_of_data += record.total_length;
  // A serial given by the caller moves the counter as well: after a record with 50 the next
  // automatic one is 51.
  log->header.next_serial = record.serial + 1;
  if (direct && !FlushLocked(log, 1)) return kAppendFailed;
  // For a cached record success means only that it is in memory; it reaches the file with a later
  // flush.
  return record.sequence;
}

int FlushRecordLog(RecordLogFile* log, int force) {
  if (!log) return 0;
  Locked locked(log);
  return FlushLocked(log, force);
}

int RewriteRecord(RecordLogFile* log, std::uint32_t sequence, std::uint32_t offset,
                  const void* data, std::uint32_t length) {
  if (!log) return 0;
  Locked locked(log);
  // The record may still be in the cache, while ReadAt sees only the file.
  if (!FlushLocked(log, 0)) return 0;
  RecordLogRecordHeader record{};
  if (!ReadAt(log->file, offset, &record, sizeof(record))) return 0;
  if (record.magic != kRecordMagic) return 0;
  if (sequence != kAnySequence && record.sequence != sequence) return 0;
  // The new data must fit the old payload: with a total length of 100 and a header of 40, at most
  // 60 bytes. The first test keeps the subtraction from wrapping. Shorter data leaves the record's
  // length and the rest of its old payload as they were.
  if (record.header_size > record.total_length || length > record.total_length - record.header_size)
    return 0;
  if (length && !WriteAt(log->file, offset + record.header_size, data, length)) return 0;
  log->header.changed = Now();
  FlushLocked(log, 1);
  return 1;
}

int MarkRecordDeleted(RecordLogFile* log, std::uint32_t sequence, std::uint32_t offset) {
  if (!log) return 0;
  Locked locked(log);
  if (!FlushLocked(log, 0)) return 0;
  // A whole record header must fit between the offset and the end of the data. The subtraction
  // comes last, when the offset is known to lie below the end.
  if (offset < log->header.header_size || offset >= log->header.end_of_data ||
      log->header.end_of_data - offset < sizeof(RecordLogRecordHeader))
    return 0;
  RecordLogRecordHeader record{};
  if (!ReadAt(log->file, offset, &record, sizeof(record))) return 0;
  // The sequence number guards against an offset that went stale when CompactRecordLog moved the
  // records.
  if (record.magic != kRecordMagic || record.sequence != sequence) return 0;
  // Marking twice succeeds without counting again, so `deleted_count` grows once per record.
  if (record.flags & RECORD_DELETED) return 1;
  record.flags |= RECORD_DELETED;
  if (!WriteAt(log->file, offset, &record, sizeof(record))) return 0;
  ++log->header.deleted_count;
  // Readers drop the record from their index only when they build it anew.
  log->header.changed = After(log->header.changed);
  log->header.started = After(log->header.started);
  FlushLocked(log, 1);
  return 1;
}

int CompactRecordLog(RecordLogFile* log) {
  if (!log || !(log->flags & RECORD_LOG_CREATE)) return 0;
  Locked locked(log);
  // Emptying the cache puts all records into the file, and `end_of_data` can then be lowered
  // without misplacing cached bytes.
  if (!FlushLocked(log, 0)) return 0;
  const std::uint32_t end = log->header.end_of_data;
  std::uint32_t source = log->first_record;
  std::uint32_t target = source;
  std::uint32_t dropped = 0;
  // Records only move towards the start, so each piece is read before
  // anything is written over it.
  std::uint8_t chunk[16384];
  auto move = [&](std::uint32_t from, std::uint32_t length) {
    // A record of 40000 bytes moves in pieces of 16384, 16384 and 7232.
    for (std::uint32_t done = 0; done < length;) {
      const std::uint32_t piece = std::min<std::uint32_t>(length - done, sizeof(chunk));
      if (!ReadAt(log->file, from + done, chunk, piece) || !WriteAt(log->file, target + done, chunk, piece))
        return false;
      done += piece;
    }
    target += length;
    return true;
  };
  // `source` walks all records while `target` marks where the next kept one goes. With A at 100
  // (50 bytes), B at 150 (30, deleted) and C at 180 (40), A stays, B moves only `source`, and C is
  // copied to 150, so the data ends at 190.
  while (source < end) {
    RecordLogRecordHeader record{};
    // The lower bound on `total_length` also makes each step advance; a length of 0 would keep the
    // walk on one spot.
    const bool whole = end - source >= sizeof(record) && ReadAt(log->file, source, &record, sizeof(record)) &&
                       record.magic == kRecordMagic && record.total_length >= sizeof(record) &&
                       record.total_length <= end - source;
    // A damaged record ends the walk: it and its tail are kept unread.
    const std::uint32_t length = whole ? record.total_length : end - source;
    if (whole && (record.flags & RECORD_DELETED)) {
      ++dropped;
    } else if (source == target) {
      target += length;
    } else if (!move(source, length)) {
      return 0;
    }
    source += length;
  }
  // The count is not trusted to find the records: a log whose count was
  // lost still loses every record marked deleted.
  if (dropped == 0 && log->header.deleted_count == 0) return 1;
  log->header.end_of_data = target;
  // `record_count` is left alone because it supplies the next sequence number; lowering it would
  // give new records numbers that kept ones already have.
  log->header.deleted_count = 0;
  log->header.changed = After(log->header.changed);
  log->header.started = After(log->header.started);
  if (!FlushLocked(log, 1)) return 0;
  // The cut comes after the header. Bytes left behind the end of data do no harm, whereas a header
  // pointing past the end of the file would count as damaged at the next open.
  if (!Seek(log->file, target) || !win::SetEndOfFile(log->file)) return 0;
  return 1;
}

int RestartRecordLog(RecordLogFile* log) {
  if (!log || !(log->flags & RECORD_LOG_CREATE)) return 0;
  Locked locked(log);
  // Cached records are dropped unwritten, since the restart discards them anyway.
  log->cached = 0;
  RecordLogHeader fresh{};
  fresh.magic = kRecordLogMagic;
  fresh.header_size = sizeof(RecordLogHeader);
  fresh.end_of_data = sizeof(RecordLogHeader);
  // The times continue from the old header's, so they differ from what readers last saw even if
  // the clock was set back.
  fresh.created = After(log->header.created);
  fresh.changed = After(log->header.changed);
  fresh.started = After(log->header.started);
  log->header = fresh;
  log->first_record = sizeof(RecordLogHeader);
  // The header goes first: a reader that looks between the two steps sees
  // an empty log, never records the header does not describe.
  if (!FlushLocked(log, 1)) return 0;
  return Seek(log->file, sizeof(RecordLogHeader)) && win::SetEndOfFile(log->file) ? 1 : 0;
}

void CloseRecordLog(RecordLogFile* log) {
  if (!log) return;
  {
    Locked locked(log);
    FlushLocked(log, 0);
  }
  Free(log);
}

RecordLogHeader RecordLogCurrentHeader(RecordLogFile* log) {
  // The copy is made before the lock is released, so its fields belong together. It counts cached
  // records that the file does not hold yet. The log must not be null here.
  Locked locked(log);
  return log->header;
}

}  // namespace orvex
