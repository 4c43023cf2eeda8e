/*
 * Turns raw log records into the values the log panels show. ReadLogRecord fetches a record's
 * bytes, and ParseEventRecord or ThreatItems then takes them apart by the record's type. The
 * offsets inside a record come from the file, so the event reader checks them against the data's
 * length before each access and yields empty or shortened texts where they do not fit.
 */
#include "console/log_rows.h"

#include <cstring>

#include "platform/errors.h"

namespace orvex::console {

namespace {

constexpr std::uint32_t kFirstBuffer = 2048;

// Gives 0 when fewer than four bytes remain. memcpy is used because the offset need not be
// aligned.
std::uint32_t WordAt(const std::vector<std::uint8_t>& data, std::size_t at) {
  std::uint32_t value = 0;
  if (at + 4 <= data.size()) std::memcpy(&value, data.data() + at, 4);
  return value;
}

// The text at `offset`, up to its terminator or the data's end, at most
// `chars` characters.
std::u16string TextAt(const std::vector<std::uint8_t>& data, std::uint32_t offset, std::size_t chars) {
  std::u16string text;
  // Both bytes of a character must lie inside the data: with 11 bytes and offset 8 one character
  // is read, and the odd last byte is left out.
  for (std::size_t at = offset; at + 2 <= data.size() && text.size() < chars; at += 2) {
    char16_t c;
    std::memcpy(&c, data.data() + at, 2);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

bool ReadLogRecord(RecordLog* log, std::uint32_t position, LogRecord* record) {
  record->data.resize(kFirstBuffer);
  std::uint32_t length = kFirstBuffer;
  std::uint32_t status = ReadRecordAt(log, position, &record->module_id, &record->type, record->data.data(), &length,
                                      &record->time, nullptr);
  if (status == win::ERROR_INSUFFICIENT_BUFFER) {
    // The failed call has put the needed size into `length`, so the second one gets a buffer that
    // fits.
    record->data.resize(length);
    status = ReadRecordAt(log, position, &record->module_id, &record->type, record->data.data(), &length,
                          &record->time, nullptr);
  }
  if (status != win::ERROR_SUCCESS) {
    record->data.clear();
    return false;
  }
  // Cut to the record's real length, since the parsers take data.size() as the limit for offsets.
  record->data.resize(length);
  return true;
}

EventRow ParseEventRecord(const std::vector<std::uint8_t>& data) {
  EventRow row;
  if (data.size() < 8) return row;
  const std::uint32_t text_offset = WordAt(data, 0);
  row.flags = WordAt(data, 4);
  row.text = TextAt(data, text_offset, kEventTextChars);
  // The third header word exists only if the texts start behind it. With text offset 12 it holds
  // the user name's offset; with 8 those bytes are already text.
  if (text_offset > 11 && data.size() >= 12) {
    const std::uint32_t user_offset = WordAt(data, 8);
    if (data.size() >= 2 && user_offset < data.size() - 2) row.user = TextAt(data, user_offset, kEventUserChars);
  }
  return row;
}

int EventImage(std::uint32_t flags) {
  if (flags & kEventErrorFlag) return 1;
  if (flags & kEventWarningFlag) return 2;
  return 0;
}

bool ThreatItems(const std::vector<std::uint8_t>& data, std::vector<ResultItem>* items) {
  items->clear();
  // The fixed head must be complete before the data may be viewed as a ResultBlock.
  if (data.size() < sizeof(ResultBlock)) return false;
  return RebaseResultBlock(reinterpret_cast<const ResultBlock*>(data.data()),
                           static_cast<std::uint32_t>(data.size()), items) &&
         !items->empty();
}

int GetLogCounts(RecordLog* log, win::DWORD* records, win::DWORD* deleted) {
  *records = *deleted = 0;
  if (!log) return 0;
  *records = GetRecordCount(log);
  *deleted = GetDeletedRecordCount(log);
  return 1;
}

}  // namespace orvex::console
