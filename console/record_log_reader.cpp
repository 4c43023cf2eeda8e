/*
 * Reads record logs that a writer may still be extending, and keeps a catalogue of scan logs built
 * from them. A RecordLog holds the open file, the last header taken and, on request, an index of
 * undeleted records. ReadRecordAt goes by index position, while ReadNextRecord walks the file with
 * an offset of its own. A refresh takes over a newer header and extends the index, or rebuilds it
 * if the file was rewritten. The catalogue marks the files it finds, reads the changed ones
 * through briefly opened logs and drops those that are gone.
 */
#include "console/record_log_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/registry_access.h"
#include "common/settings_table.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"

namespace orvex {

// The lock covers the file pointer as well as the fields, since each read first moves the pointer.
// A critical section can be entered again by its owner, and the functions here rely on that when
// they call each other.
struct RecordLog {
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  std::uint32_t flags = 0;
  win::CRITICAL_SECTION lock;
  // Bounds are checked against this copy, not against the file, so records added since the last
  // refresh stay out of reach until the next one.
  RecordLogHeader header{};
  std::vector<RecordIndexEntry> index;
  std::uint32_t indexed_to = 0;     // file offset the index was built up to
  bool have_last = false;           // a record was indexed since the last rebuild
  std::uint32_t last_sequence = 0;  // its sequence number
  std::uint32_t read_offset = 0;    // the sequential reader's position
  // Records read or skipped by the sequential reader; it reports the end when this reaches the
  // header's record count.
  std::uint32_t records_passed = 0;
  win::FILETIME last_write{};
};

namespace {

// The index grows at least this many entries at a time.
constexpr std::size_t kIndexGrowth = 510;
// Index building reads the file in windows of this size.
constexpr std::uint32_t kIndexWindow = 256 * 1024;
constexpr std::uint32_t kStatisticsCapacity = 2048;
// Room for 63 characters of two bytes each; the terminator is added separately after the copy.
constexpr std::uint32_t kDescriptionBytes = 126;
constexpr std::uint32_t kCatalogueRecords = 20;
constexpr std::uint64_t kRecentWrite = 100000000;  // 10 s in FILETIME units

// Holds the log's lock for a scope, so the early returns in the functions below release it too.
class Locked {
 public:
  explicit Locked(RecordLog* log) : log_(log) { win::EnterCriticalSection(&log_->lock); }
  ~Locked() { win::LeaveCriticalSection(&log_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  RecordLog* log_;
};

// A read that reaches the end of the file succeeds with a smaller *got, so callers must compare
// the length themselves or use ReadWhole. The offset is unsigned and widened to 64 bits, so
// offsets above 2 GB do not turn negative.
bool ReadAt(win::HANDLE file, std::uint32_t offset, void* data, std::uint32_t length, std::uint32_t* got) {
  win::LARGE_INTEGER position{};
  position.QuadPart = offset;
  *got = 0;
  if (!win::SetFilePointerEx(file, position, nullptr, win::FILE_BEGIN)) return false;
  win::DWORD read = 0;
  const bool ok = win::ReadFile(file, data, length, &read, nullptr) != 0;
  *got = read;
  return ok;
}

bool ReadWhole(win::HANDLE file, std::uint32_t offset, void* data, std::uint32_t length) {
  std::uint32_t got = 0;
  return ReadAt(file, offset, data, length, &got) && got == length;
}

// The file's header with the words a shorter one lacks as zero; false when
// it cannot be read or is not a record log.
bool ReadFileHeader(win::HANDLE file, RecordLogHeader* header) {
  RecordLogHeader stored{};
  std::uint32_t got = 0;
  if (!ReadAt(file, 0, &stored, sizeof(stored), &got) || got < 8 || stored.magic != kRecordLogMagic) return false;
  // Bytes past the stated header size belong to the first record and must not be taken for header
  // fields. If the file states 40 bytes and the structure is longer, everything from byte 40 on is
  // zeroed.
  const std::uint32_t valid = std::min<std::uint32_t>({got, stored.header_size, sizeof(stored)});
  std::memset(reinterpret_cast<std::uint8_t*>(&stored) + valid, 0, sizeof(stored) - valid);
  *header = stored;
  return true;
}

// The stated size is used even when it exceeds the structure known here, so a longer header is
// stepped over whole.
std::uint32_t FirstRecord(const RecordLogHeader& header) {
  // A header that claims fewer than its first two words still has them.
  return std::max<std::uint32_t>(header.header_size, 8);
}

// A record header read at `offset` describes a record that lies whole
// inside the data: lengths that lie cannot move a walk backwards, keep it
// in place or take it past the end of data.
bool WellFormed(const RecordLogHeader& log, std::uint32_t offset, const RecordLogRecordHeader& record) {
  // The order of the tests matters: the offset is compared with the end before the subtraction,
  // which would otherwise wrap. Since total_length is at least the size of a record header, a walk
  // that adds it always moves on.
  return record.magic == kRecordMagic && record.header_size >= sizeof(RecordLogRecordHeader) &&
         record.total_length >= record.header_size && offset <= log.end_of_data &&
         record.total_length <= log.end_of_data - offset;
}

// Caller holds the lock.
bool HeaderAt(RecordLog* log, std::uint32_t offset, std::uint32_t sequence, RecordLogRecordHeader* out) {
  if (offset < FirstRecord(log->header) || offset >= log->header.end_of_data ||
      log->header.end_of_data - offset < sizeof(RecordLogRecordHeader))
    return false;
  RecordLogRecordHeader record{};
  if (!ReadWhole(log->file, offset, &record, sizeof(record))) return false;
  if (!WellFormed(log->header, offset, record)) return false;
  // A valid record with another number means the offset now belongs to a different record.
  // kAnyRecordSequence turns this test off for walks that go by offset alone.
  if (sequence != kAnyRecordSequence && record.sequence != sequence) return false;
  *out = record;
  return true;
}

// Grows by 510 entries at first and later by the current capacity, so the steps are at least 510,
// 1020, 2040. That keeps copying rare for large logs and spares small ones a string of tiny
// allocations.
void Append(RecordLog* log, const RecordIndexEntry& entry) {
  if (log->index.size() == log->index.capacity())
    log->index.reserve(log->index.capacity() + std::max(kIndexGrowth, log->index.capacity()));
  log->index.push_back(entry);
}

// Indexes from log->indexed_to; false when a record header there cannot be
// read. Reads the file a window at a time: one read covers many records.
// Caller holds the lock.
bool IndexRecords(RecordLog* log) {
  const std::uint32_t end = log->header.end_of_data;
  std::vector<std::uint8_t> window;
  std::uint32_t window_at = 0, window_size = 0;
  std::uint32_t offset = log->indexed_to;
  bool ok = true;
  // Sequence numbers are compared with the record count: with 5 records, number 4 ends the loop
  // because 4 + 1 is not below 5. The data end alone is not enough, as the writer may be ahead of
  // its header.
  while (offset < end && (!log->have_last || log->last_sequence + 1 < log->header.record_count)) {
    if (end - offset < sizeof(RecordLogRecordHeader)) {
      ok = false;
      break;
    }
    // A new window starts at the current record if its header does not lie whole in the old one.
    // Only headers have to fit, so a record whose data is larger than the window is simply stepped
    // over.
    if (offset < window_at || offset - window_at + sizeof(RecordLogRecordHeader) > window_size) {
      if (window.empty()) window.resize(kIndexWindow);
      window_at = offset;
      window_size = 0;
      if (!ReadAt(log->file, offset, window.data(), std::min(kIndexWindow, end - offset), &window_size) ||
          window_size < sizeof(RecordLogRecordHeader)) {
        ok = false;
        break;
      }
    }
    RecordLogRecordHeader record;
    std::memcpy(&record, window.data() + (offset - window_at), sizeof(record));
    if (!WellFormed(log->header, offset, record)) {
      ok = false;
      break;
    }
    // A record the header does not count yet was written before its header.
    if (record.sequence >= log->header.record_count) break;
    // Deleted records get no entry but still advance last_sequence and the offset. An index
    // position is therefore not a sequence number.
    if (!(record.flags & RECORD_DELETED)) Append(log, {record.sequence, offset, record.type});
    log->have_last = true;
    log->last_sequence = record.sequence;
    offset += record.total_length;
  }
  // Also kept after a failure, together with the entries found so far; callers decide whether to
  // rebuild or give up.
  log->indexed_to = offset;
  return ok;
}

// All index state is reset together; a stale last_sequence could end the new walk before its first
// record.
bool RebuildLocked(RecordLog* log) {
  log->index.clear();
  log->indexed_to = FirstRecord(log->header);
  log->have_last = false;
  log->last_sequence = 0;
  return IndexRecords(log);
}

// Caller holds the lock.
int RefreshLocked(RecordLog* log) {
  RecordLogHeader fresh;
  std::uint32_t rewritten = 0;
  if (!CheckRecordLogChanged(log, &rewritten, &fresh)) return 0;
  // The new header must be in place before indexing, which takes the data end and the record count
  // from it. It must not be stored earlier, because the check above compares against the old one.
  log->header = fresh;
  if (!(log->flags & RECORD_LOG_INDEX)) return 0;
  if (rewritten) {
    RebuildLocked(log);
    return 1;
  }
  // If the appended part cannot be followed from the old end, the file is no longer what was
  // indexed, and the walk starts over from the first record.
  if (IndexRecords(log)) return 0;
  RebuildLocked(log);
  return 1;
}

// Hands out a record's values and reads its data as the two readers do.
// Caller holds the lock.
std::uint32_t ReadData(RecordLog* log, std::uint32_t offset, const RecordLogRecordHeader& record,
                       std::uint32_t* module_id, std::uint32_t* type, void* buffer, std::uint32_t* length,
                       win::FILETIME* time, std::uint32_t* serial) {
  if (module_id) *module_id = record.module_id;
  if (type) *type = record.type;
  if (time) *time = record.time;
  if (serial) *serial = record.serial;
  const std::uint32_t data_length = record.total_length - record.header_size;
  // *length is the room on entry and the data size on return, also when the room is too small.
  // With 126 given and 208 bytes of data, the call fails and leaves 208 for a second try. A null
  // length counts as no room, so only a record without data succeeds.
  const std::uint32_t capacity = length ? *length : 0;
  if (length) *length = data_length;
  if (capacity < data_length) return win::ERROR_INSUFFICIENT_BUFFER;
  if (data_length && !ReadWhole(log->file, offset + record.header_size, buffer, data_length))
    return win::ERROR_READ_FAULT;
  return win::ERROR_SUCCESS;
}

}  // namespace

RecordLog* OpenRecordLog(const char16_t* path, std::uint32_t flags) {
  if (!path || (flags & ~RECORD_LOG_INDEX) != 0) return nullptr;
  auto* log = new (std::nothrow) RecordLog;
  if (!log) return nullptr;
  // Done before anything can fail, because the failure path goes through CloseRecordLog, which
  // deletes the critical section.
  win::InitializeCriticalSection(&log->lock);
  log->flags = flags;
  // Write sharing lets the log be opened while its writer has it open, and keeps the writer from
  // being shut out afterwards.
  log->file = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                               win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  bool ok = log->file != win::INVALID_HANDLE_VALUE && ReadFileHeader(log->file, &log->header);
  if (ok) {
    win::GetFileTime(log->file, nullptr, nullptr, &log->last_write);
    log->read_offset = FirstRecord(log->header);
    log->indexed_to = FirstRecord(log->header);
    // With RECORD_LOG_INDEX, a record that cannot be followed makes the whole open fail. Without
    // the flag, such a record is not noticed until it is read.
    if (flags & RECORD_LOG_INDEX) ok = RebuildLocked(log);
  }
  if (!ok) {
    CloseRecordLog(log);
    return nullptr;
  }
  return log;
}

// No other thread may hold or wait for the lock at this point, since the critical section and the
// log are destroyed. Null is accepted.
void CloseRecordLog(RecordLog* log) {
  if (!log) return;
  if (log->file != win::INVALID_HANDLE_VALUE) win::CloseHandle(log->file);
  win::DeleteCriticalSection(&log->lock);
  delete log;
}

// Lets a caller keep the log unchanged across several calls, for example between a count and the
// reads by position. Each call needs a matching UnlockRecordLog.
void LockRecordLog(RecordLog* log) { win::EnterCriticalSection(&log->lock); }
void UnlockRecordLog(RecordLog* log) { win::LeaveCriticalSection(&log->lock); }

// Compares the file's header with the stored one but does not store it, so the answer stays the
// same until a refresh. An unreadable header counts as unchanged. *rewritten is set only when the
// result is 1.
int CheckRecordLogChanged(RecordLog* log, std::uint32_t* rewritten, RecordLogHeader* header) {
  if (!log || !header) return 0;
  Locked locked(log);
  if (!ReadFileHeader(log->file, header)) return 0;
  if (win::CompareFileTime(&header->changed, &log->header.changed) == 0) return 0;
  if (rewritten) *rewritten = win::CompareFileTime(&header->started, &log->header.started) != 0 ? 1 : 0;
  return 1;
}

int RefreshRecordLog(RecordLog* log) {
  if (!log) return 0;
  Locked locked(log);
  return RefreshLocked(log);
}

int RebuildRecordIndex(RecordLog* log) {
  if (!log) return 0;
  Locked locked(log);
  return RebuildLocked(log) ? 1 : 0;
}

std::uint32_t GetRecordCount(RecordLog* log) {
  if (!log) return 0;
  Locked locked(log);
  RefreshLocked(log);
  return log->header.record_count;
}

// Deleted records are left out, so this can be lower than GetRecordCount. It is the limit for
// positions in GetIndexEntry and ReadRecordAt, and it is 0 if no index was built.
std::uint32_t GetIndexedRecordCount(RecordLog* log) {
  if (!log) return 0;
  Locked locked(log);
  RefreshLocked(log);
  return static_cast<std::uint32_t>(log->index.size());
}

// Unlike the two counts above, this does not refresh; the number dates from the last header taken
// over.
std::uint32_t GetDeletedRecordCount(RecordLog* log) {
  if (!log) return 0;
  Locked locked(log);
  return log->header.deleted_count;
}

void GetRecordLogTimes(RecordLog* log, win::FILETIME* created, win::FILETIME* changed, win::FILETIME* rewritten) {
  if (!log) return;
  Locked locked(log);
  if (created) *created = log->header.created;
  if (changed) *changed = log->header.changed;
  if (rewritten) *rewritten = log->header.started;
}

int GetRecordLogExtra(RecordLog* log, std::uint32_t* value) {
  if (!log) return 0;
  Locked locked(log);
  // Words missing from a short header read as zero, so only the header size can tell an absent
  // value from a stored 0.
  const bool present = log->header.header_size > offsetof(RecordLogHeader, extra);
  if (value) *value = present ? log->header.extra : 0;
  return present ? 1 : 0;
}

int GetIndexEntry(RecordLog* log, std::uint32_t position, std::uint32_t* offset, std::uint32_t* type,
                  std::uint32_t* sequence) {
  if (!log) return 0;
  Locked locked(log);
  if (position >= log->index.size()) return 0;
  const RecordIndexEntry& entry = log->index[position];
  if (offset) *offset = entry.offset;
  if (type) *type = entry.type;
  if (sequence) *sequence = entry.sequence;
  return 1;
}

// Takes an offset and sequence as GetIndexEntry returns them. It fails if another record has since
// come to lie at that offset.
int ReadRecordHeader(RecordLog* log, std::uint32_t offset, std::uint32_t sequence, RecordLogRecordHeader* header) {
  if (!log || !header) return 0;
  Locked locked(log);
  return HeaderAt(log, offset, sequence, header) ? 1 : 0;
}

std::uint32_t ReadRecordAt(RecordLog* log, std::uint32_t position, std::uint32_t* module_id, std::uint32_t* type,
                           void* buffer, std::uint32_t* length, win::FILETIME* time, std::uint32_t* serial) {
  if (!log) return win::ERROR_NOT_READY;
  Locked locked(log);
  if (!(log->flags & RECORD_LOG_INDEX)) return win::ERROR_NOT_READY;
  if (position >= log->index.size()) return win::ERROR_HANDLE_EOF;
  // A copy, not a reference, because the rebuild below replaces the contents of the vector.
  RecordIndexEntry entry = log->index[position];
  RecordLogRecordHeader record;
  if (!HeaderAt(log, entry.offset, entry.sequence, &record)) {
    // The record moved: look once more in an index built anew.
    RebuildLocked(log);
    // The new index may be shorter, so the position is tested again. It may also name a different
    // record than before.
    if (position >= log->index.size()) return win::ERROR_HANDLE_EOF;
    entry = log->index[position];
    if (!HeaderAt(log, entry.offset, entry.sequence, &record)) return win::ERROR_FILE_CORRUPT;
  }
  return ReadData(log, entry.offset, record, module_id, type, buffer, length, time, serial);
}

std::uint32_t ReadNextRecord(RecordLog* log, std::uint32_t reserved, std::uint32_t* module_id, std::uint32_t* type,
                             void* buffer, std::uint32_t* length, win::FILETIME* time, std::uint32_t* serial) {
  (void)reserved;
  if (!log) return win::ERROR_HANDLE_EOF;
  Locked locked(log);
  if (log->records_passed >= log->header.record_count) return win::ERROR_HANDLE_EOF;
  RecordLogRecordHeader record;
  if (!HeaderAt(log, log->read_offset, kAnyRecordSequence, &record)) return win::ERROR_FILE_CORRUPT;
  std::uint32_t status = win::ERROR_SUCCESS;
  // A null buffer only looks: the values and the data length are handed out, but the position
  // stays, so the next call sees the same record.
  if (buffer == nullptr) {
    if (module_id) *module_id = record.module_id;
    if (type) *type = record.type;
    if (time) *time = record.time;
    if (serial) *serial = record.serial;
    if (length) *length = record.total_length - record.header_size;
    return win::ERROR_SUCCESS;
  }
  // The skip marker moves on without reading data or filling the outputs. A real buffer moves on
  // only after a full read, so a caller told that its buffer is too small can repeat the call with
  // a larger one.
  if (buffer != kSkipRecordBuffer) {
    status = ReadData(log, log->read_offset, record, module_id, type, buffer, length, time, serial);
    if (status != win::ERROR_SUCCESS) return status;
  }
  log->records_passed += 1;
  log->read_offset += record.total_length;
  return status;
}

std::uint32_t SkipRecord(RecordLog* log) {
  return ReadNextRecord(log, 0, nullptr, nullptr, kSkipRecordBuffer, nullptr, nullptr, nullptr);
}

// ---- Scan-log catalogue ------------------------------------------------------

namespace {

// The defaults and the values from XML are both written through this table, by field offset. A new
// counter needs a row here, and the end mark must stay last.
const SettingsTableEntry kScanStatisticsTable[] = {
    SettingDword(offsetof(ScanStatistics, TOTAL), u"TOTAL", kStatisticsUnknown),
    SettingDword(offsetof(ScanStatistics, INFECTED), u"INFECTED", kStatisticsUnknown),
    SettingDword(offsetof(ScanStatistics, CLEANED), u"CLEANED", kStatisticsUnknown),
    SettingDword(offsetof(ScanStatistics, ERRORS), u"ERRORS", kStatisticsUnknown),
    SettingDword(offsetof(ScanStatistics, ACTIONERRORS), u"ACTIONERRORS", kStatisticsUnknown),
    SettingText(SETTING_STRING, offsetof(ScanStatistics, STATUS), sizeof(ScanStatistics::STATUS), u"STATUS",
                nullptr),
    SettingsTableEnd(),
};

// Joins the halves into one number of 100 ns units, so that times can be subtracted; a high part
// of 1 and a low part of 0 give 4294967296.
std::uint64_t Ticks(const win::FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

std::u16string ScanLogFolder() {
  WCHAR install[win::MAX_PATH];
  if (!ReadInstallDir(install, win::MAX_PATH)) return {};
  std::u16string folder = install;
  if (folder.back() != u'\\') folder += u'\\';
  return folder + u"logs\\orvex\\";
}

void UnknownStatistics(ScanStatistics* statistics) {
  *statistics = ScanStatistics{};
  SettingsDefaults(statistics, kScanStatisticsTable, kAllGroups);
}

}  // namespace

// Clearing the pointer makes a second call do nothing. The document has one owner, so a copied
// info must not be freed as well.
void FreeScanLogInfo(ScanLogInfo* info) {
  if (info->document) CommDocFree(info->document);
  info->document = nullptr;
}

ScanLogCatalogue::~ScanLogCatalogue() {
  for (ScanLogEntry& entry : entries) FreeScanLogInfo(&entry.info);
}

// The defaults go in first, so a null document leaves the counters unknown instead of zero.
void LoadScanStatistics(CommDoc* document, ScanStatistics* statistics) {
  UnknownStatistics(statistics);
  if (document) SettingsFromXml(document->doc, document->data, statistics, kScanStatisticsTable, kAllGroups);
}

// Starts where the sequential reader stands and does not rewind it, so the log should be freshly
// opened. Returns 1 once the header values are taken, even if no statistics were found.
int ReadScanStatistics(RecordLog* log, ScanLogInfo* info, std::uint32_t flags) {
  if (!log || !info) return 0;
  Locked locked(log);
  // A log that was read before and is now empty keeps its earlier values. One never read is filled
  // in even when it has no records.
  if (info->records_seen != kStatisticsUnknown && log->header.record_count == 0) return 0;
  // Must come before the assignment, which would otherwise lose the pointer to the old document.
  FreeScanLogInfo(info);
  *info = ScanLogInfo{};
  // With no statistics record every counter is unknown, not only TOTAL.
  UnknownStatistics(&info->statistics);
  info->created = log->header.created;
  info->changed = log->header.changed;
  info->records_seen = log->header.record_count;
  info->extra_present = GetRecordLogExtra(log, &info->extra);

  const bool statistics_wanted = (flags & (SCAN_LOG_KEEP_DOCUMENT | SCAN_LOG_STATISTICS)) != 0;
  char text[kStatisticsCapacity];
  std::uint32_t text_length = 0;
  const std::uint32_t walk = std::min(kCatalogueRecords, log->header.record_count);
  for (std::uint32_t i = 0; i < walk; ++i) {
    std::uint32_t type = 0;
    // This call only looks at the type. The rest of the pass then reads or skips that record, so
    // each pass moves on by one or leaves the loop.
    if (ReadNextRecord(log, 0, nullptr, &type, nullptr, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS) break;
    bool skip = true;
    if (type == kScanStatisticRecord && statistics_wanted) {
      std::uint32_t length = sizeof(text);
      if (ReadNextRecord(log, 0, nullptr, nullptr, text, &length, nullptr, nullptr) == win::ERROR_SUCCESS) {
        text_length = length;
        skip = false;
      } else {
        // A failed read may have overwritten part of an earlier text, so that text is given up
        // too. When several statistics records are readable, the last one counts.
        text_length = 0;
      }
    } else if (type == kScanDescriptionRecord) {
      std::uint32_t length = kDescriptionBytes;
      char16_t description[kDescriptionBytes / 2] = {};
      // A description of more than 126 bytes is not cut but skipped, as the reader refuses a
      // buffer that is too small.
      if (ReadNextRecord(log, 0, nullptr, nullptr, description, &length, nullptr, nullptr) == win::ERROR_SUCCESS) {
        std::memcpy(info->description, description, sizeof(description));
        info->description[63] = 0;
        skip = false;
      }
    }
    if (skip && SkipRecord(log) != win::ERROR_SUCCESS) break;
  }

  // The document refers to the text unless it is kept.
  while (text_length && text[text_length - 1] == 0) --text_length;
  if (text_length) {
    const bool keep = (flags & SCAN_LOG_KEEP_DOCUMENT) != 0;
    char16_t item[64];
    std::uint32_t capacity = 64;
    // The text is a local buffer, so a document that is to outlive this function must be parsed
    // with the keep argument set. It then belongs to info and is released by FreeScanLogInfo.
    CommDoc* document = CommDocParse(text, static_cast<std::int32_t>(text_length), item, &capacity, keep ? 1 : 0);
    if (document) {
      if ((flags & SCAN_LOG_STATISTICS) && win::lstrcmpiW(item, u"ORVEXSCANSTATISTIC") == 0)
        LoadScanStatistics(document, &info->statistics);
      if (keep)
        info->document = document;
      else
        CommDocFree(document);
    }
  }
  return 1;
}

int RefreshScanLogCatalogue(ScanLogCatalogue* catalogue, std::uint32_t flags, const win::FILETIME* now) {
  if (!catalogue) return 0;
  // Entries not marked present again by the search below are removed at the end. If the folder is
  // unknown, that is all of them.
  for (ScanLogEntry& entry : catalogue->entries) entry.present = entry.changed = 0;
  win::FILETIME clock;
  if (!now) {
    win::GetSystemTimeAsFileTime(&clock);
    now = &clock;
  }
  const std::u16string folder = ScanLogFolder();
  if (!folder.empty()) {
    win::WIN32_FIND_DATAW found;
    const win::HANDLE find = win::FindFirstFileW((folder + u"*.dat").c_str(), &found);
    if (find != win::INVALID_HANDLE_VALUE) {
      do {
        if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
        // No short names here: the name itself is the key, and one too long
        // to be kept whole is not listed rather than cut to another's.
        const char16_t* key = found.cAlternateFileName[0] ? found.cAlternateFileName : found.cFileName;
        const std::size_t key_length = win::lstrlenW(key);
        // An alternate name has at most 13 characters. Without one, "scan_2.dat" is taken with 10
        // characters, while "weekly_full.dat" with 15 is not listed.
        if (key_length == 0 || key_length > 13) continue;
        auto entry = std::find_if(catalogue->entries.begin(), catalogue->entries.end(),
                                  [&](const ScanLogEntry& e) { return win::lstrcmpiW(e.name, key) == 0; });
        if (entry == catalogue->entries.end()) {
          ScanLogEntry fresh{};
          std::copy(key, key + key_length, fresh.name);
          fresh.info.records_seen = kStatisticsUnknown;
          UnknownStatistics(&fresh.info.statistics);
          catalogue->entries.push_back(fresh);
          // The iterator is taken anew because push_back may have moved the entries.
          entry = catalogue->entries.end() - 1;
        }
        entry->present = 1;
        // A fresh entry has a write time of zero, so it differs here and is read in this same
        // pass.
        if (win::CompareFileTime(&entry->write_time, &found.ftLastWriteTime) != 0) {
          entry->write_time = found.ftLastWriteTime;
          entry->changed = 1;
        } else if (Ticks(*now) >= Ticks(found.ftLastWriteTime) &&
                   Ticks(*now) - Ticks(found.ftLastWriteTime) < kRecentWrite) {
          entry->changed = 1;
        }
      } while (win::FindNextFileW(find, &found));
      win::FindClose(find);
    }
  }
  int any = 0;
  for (ScanLogEntry& entry : catalogue->entries) {
    if (!entry.present || !entry.changed) continue;
    RecordLog* log = OpenRecordLog((folder + entry.name).c_str(), 0);
    if (!log) {
      // Unmarking the entry has it removed below; if the file can be opened later, it comes back
      // as a new entry.
      entry.present = 0;
      continue;
    }
    if (ReadScanStatistics(log, &entry.info, flags)) any = 1;
    CloseRecordLog(log);
  }
  auto& entries = catalogue->entries;
  // A partition keeps the leaving entries intact behind the others, so their documents can still
  // be freed. std::remove_if would leave unspecified values there.
  const auto gone = std::stable_partition(entries.begin(), entries.end(),
                                          [](const ScanLogEntry& e) { return e.present != 0; });
  if (gone != entries.end()) {
    any = 1;
    for (auto it = gone; it != entries.end(); ++it) FreeScanLogInfo(&it->info);
    entries.erase(gone, entries.end());
  }
  return any;
}

// Newest first, with equal times left in their order. RefreshScanLogCatalogue appends new entries
// at the end, so the list has to be sorted again after it.
void SortScanLogCatalogue(ScanLogCatalogue* catalogue) {
  if (!catalogue) return;
  std::stable_sort(catalogue->entries.begin(), catalogue->entries.end(),
                   [](const ScanLogEntry& a, const ScanLogEntry& b) {
                     return win::CompareFileTime(&a.info.created, &b.info.created) > 0;
                   });
}

}  // namespace orvex
