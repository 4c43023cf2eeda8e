// An independent reader of record logs for tests, written from the file
// layout alone (52-byte file header, 40-byte record headers, little-endian)
// and sharing nothing with the writer, so that a fault in one is not hidden
// by the same fault in the other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testing {

struct ReadRecord {
  std::uint32_t offset = 0;
  std::uint32_t magic = 0;
  std::uint32_t total_length = 0;
  std::uint32_t header_size = 0;
  std::uint32_t type = 0;
  std::uint32_t sequence = 0;
  std::uint64_t time = 0;
  std::uint32_t module_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t serial = 0;
  std::string data;
};

struct ReadLog {
  bool ok = false;  // the magic was there and every record parsed within the end of data
  std::uint32_t magic = 0;
  std::uint32_t header_size = 0;
  std::uint32_t record_count = 0;
  std::uint32_t end_of_data = 0;
  std::uint64_t created = 0, changed = 0, started = 0;
  std::uint32_t next_serial = 0;
  std::uint32_t deleted_count = 0;
  std::uint32_t extra = 0;
  std::vector<ReadRecord> records;
};

inline std::uint32_t LogU32(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}
inline std::uint64_t LogU64(const std::string& bytes, std::size_t at) {
  return LogU32(bytes, at) | static_cast<std::uint64_t>(LogU32(bytes, at + 4)) << 32;
}

// Parses a whole file's bytes. A header shorter than 52 bytes reads as zero
// beyond its size; records are walked from the header size up to the end of
// data, never past the file.
inline ReadLog ParseRecordLog(const std::string& bytes) {
  ReadLog log;
  log.magic = LogU32(bytes, 0);
  if (log.magic != 0xCF9BF377u) return log;
  log.header_size = LogU32(bytes, 4);
  std::string header = bytes.substr(0, 52);
  header.resize(52, '\0');
  if (log.header_size < 52) std::fill(header.begin() + log.header_size, header.end(), '\0');
  log.record_count = LogU32(header, 8);
  log.end_of_data = LogU32(header, 12);
  log.created = LogU64(header, 16);
  log.changed = LogU64(header, 24);
  log.started = LogU64(header, 32);
  log.next_serial = LogU32(header, 40);
  log.deleted_count = LogU32(header, 44);
  log.extra = LogU32(header, 48);
  if (log.end_of_data > bytes.size() || log.end_of_data < log.header_size) return log;
  std::size_t at = log.header_size;
  while (at < log.end_of_data) {
    ReadRecord record;
    record.offset = static_cast<std::uint32_t>(at);
    record.magic = LogU32(bytes, at);
    record.total_length = LogU32(bytes, at + 4);
    record.header_size = LogU32(bytes, at + 8);
    record.type = LogU32(bytes, at + 12);
    record.sequence = LogU32(bytes, at + 16);
    record.time = LogU64(bytes, at + 20);
    record.module_id = LogU32(bytes, at + 28);
    record.flags = LogU32(bytes, at + 32);
    record.serial = LogU32(bytes, at + 36);
    if (record.magic != 0x638BCFDBu || record.total_length < record.header_size ||
        record.header_size < 40 || at + record.total_length > log.end_of_data)
      return log;
    record.data = bytes.substr(at + record.header_size, record.total_length - record.header_size);
    log.records.push_back(record);
    at += record.total_length;
  }
  log.ok = true;
  return log;
}

}  // namespace orvex::testing
