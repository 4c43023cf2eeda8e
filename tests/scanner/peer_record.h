// A recording peer's file of the messages it received, each as
// {code, length, bytes}: written by the peer process, read by the test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_root.h"

namespace orvex::testing {

inline void AppendPeerRecord(const std::string& path, std::uint32_t code, const void* data, std::uint32_t length) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (FILE* file = std::fopen(path.c_str(), "ab")) {
    std::fwrite(&code, 4, 1, file);
    std::fwrite(&length, 4, 1, file);
    if (length) std::fwrite(data, 1, length, file);
    std::fclose(file);
  }
}

struct PeerRecord {
  std::uint32_t code;
  std::string data;
};

inline std::vector<PeerRecord> ReadPeerRecords(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  std::vector<PeerRecord> out;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    PeerRecord m;
    std::uint32_t length = 0;
    std::memcpy(&m.code, bytes.data() + at, 4);
    std::memcpy(&length, bytes.data() + at + 4, 4);
    at += 8;
    if (at + length > bytes.size()) break;
    m.data = bytes.substr(at, length);
    at += length;
    out.push_back(m);
  }
  return out;
}

}  // namespace orvex::testing
