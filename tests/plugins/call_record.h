// The test plug-ins' record of their calls: one line each, appended to
// "<ORVEX_ROOT>/calls-<module id in hex>.txt" (nothing without ORVEX_ROOT),
// which the tests read back in call order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orvex::testing {

// One line appended to "<ORVEX_ROOT>/<file>".
inline void AppendRootLine(const std::string& file_name, const std::string& line) {
  static std::mutex lock;
  const char* root = std::getenv("ORVEX_ROOT");
  if (!root) return;
  std::lock_guard<std::mutex> hold(lock);
  if (FILE* file = std::fopen((std::string(root) + "/" + file_name).c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

inline void RecordCall(std::uint32_t module_id, const std::string& line) {
  char name[32];
  std::snprintf(name, sizeof(name), "calls-%08X.txt", module_id);
  AppendRootLine(name, line);
}

}  // namespace orvex::testing
