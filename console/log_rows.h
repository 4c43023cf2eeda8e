// The rows of the threat and event log panels, without windows: one record
// read by index position (newest first), its texts taken apart with every
// offset checked against the record's data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result_messages.h"
#include "common/string_blocks.h"
#include "console/record_log_reader.h"

namespace orvex::console {

inline constexpr std::uint32_t kThreatRecordType = 1;
inline constexpr std::uint32_t kEventRecordType = 2;
// Event flags: the warning and the error image.
inline constexpr std::uint32_t kEventWarningFlag = 0x10;
inline constexpr std::uint32_t kEventErrorFlag = 0x08;
inline constexpr std::size_t kEventTextChars = 1024;
inline constexpr std::size_t kEventUserChars = 256;

struct LogRecord {
  std::uint32_t module_id = 0;
  std::uint32_t type = 0;
  win::FILETIME time{};
  std::vector<std::uint8_t> data;
};

// Index position of list row `row` of `rows` (the newest record on top).
inline std::uint32_t PositionOfRow(std::uint32_t rows, std::uint32_t row) { return rows - 1 - row; }

// Reads the record at an index position into a 2048-byte buffer, and again
// into one of the size reported when that is too small. False for any
// status but 0.
bool ReadLogRecord(RecordLog* log, std::uint32_t position, LogRecord* record);

// An event record: {u32 text offset, u32 flags, u32 user-name offset (only
// when the text offset is above 11)} and UTF-16 texts at those offsets of
// the data. A text that starts outside the data is empty; one without a
// terminator is cut at the data's end; the user name is read only when
// its offset is below the data length less 2.
struct EventRow {
  std::u16string text;
  std::u16string user;
  std::uint32_t flags = 0;
};
EventRow ParseEventRecord(const std::vector<std::uint8_t>& data);
// Image 0, 2 for a warning, 1 for an error (which wins).
int EventImage(std::uint32_t flags);

// A threat record's block taken apart: false (no items) when the block's
// offsets reach outside the record.
bool ThreatItems(const std::vector<std::uint8_t>& data, std::vector<ResultItem>* items);

// The counts the logs settings page shows: 1 when the log is open.
int GetLogCounts(RecordLog* log, win::DWORD* records, win::DWORD* deleted);

}  // namespace orvex::console
