// A small ZIP writer for test fixtures: stored and DEFLATE entries (zlib),
// data descriptors, and the flag bits the reader must refuse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;       // 0 stored, 8 DEFLATE, anything else as given
  bool descriptor = false;        // sizes and CRC after the data (flag bit 3)
  bool encrypted = false;         // flag bit 0 (the data is written as it is)
  int level = 9;                  // zlib's level (0 packs into stored blocks) and strategy for DEFLATE
  int strategy = 0;
};

// The archive's bytes, with `prefix` (a program) in front; the central
// directory's offsets count from the start of the file.
std::string MakeZip(const std::vector<ZipEntry>& entries, const std::string& prefix = "");
// Raw DEFLATE of the bytes (the body of our test packer's files).
std::string DeflateRaw(const std::string& data);
// The entries' names and contents as a reader sees them (stored or DEFLATE
// only; empty when the archive cannot be read).
std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& bytes);

}  // namespace orvex::testing
