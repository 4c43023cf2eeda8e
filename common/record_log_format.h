// The record-log file layout, shared by its writers (the scan module and
// the kernel service) and its reader (the control centre):
//
//   RecordLogHeader  52 bytes at offset 0; records start at its header_size
//   RecordLogRecordHeader + data, one after another up to end_of_data
//
// A header shorter than 52 bytes on disk reads as zero beyond its size.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

inline constexpr std::uint32_t kRecordLogMagic = 0xCF9BF377u;
inline constexpr std::uint32_t kRecordMagic = 0x638BCFDBu;

// Record flag: the record was deleted; indexes and panels leave it out.
inline constexpr std::uint32_t RECORD_DELETED = 1;

struct RecordLogHeader {
  std::uint32_t magic;
  std::uint32_t header_size;
  std::uint32_t record_count;  // also the next record's sequence number
  std::uint32_t end_of_data;
  win::FILETIME created;
  win::FILETIME changed;  // last append or rewrite
  win::FILETIME started;  // a new value means records may have moved
  std::uint32_t next_serial;
  std::uint32_t deleted_count;
  std::uint32_t extra;  // only in headers longer than 48 bytes
};
static_assert(sizeof(RecordLogHeader) == 52);

struct RecordLogRecordHeader {
  std::uint32_t magic;
  std::uint32_t total_length;  // header_size + data length
  std::uint32_t header_size;   // 40 when written
  std::uint32_t type;
  std::uint32_t sequence;
  win::FILETIME time;
  std::uint32_t module_id;
  std::uint32_t flags;
  std::uint32_t serial;
};
static_assert(sizeof(RecordLogRecordHeader) == 40);

}  // namespace orvex
