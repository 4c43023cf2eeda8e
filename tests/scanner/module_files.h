// Helpers for tests that write engine-module files with the system's own
// writer and compare what reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"

namespace orvex::testing {

// Packed fields are compared by value: the test macros bind references.
template <class T>
T Val(T value) {
  return value;
}

// Writes a whole module file at the Linux path.
inline void WriteModuleAt(const std::string& path, std::uint32_t options, const ModuleHeader& header,
                          const std::vector<ModuleChunkData>& chunks, std::uint32_t key) {
  const win::HANDLE out = win::CreateFileW(win::LinuxToWindowsPath(path).c_str(), win::GENERIC_WRITE, 0, nullptr,
                                           win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  EXPECT_NE(out, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteModuleFile(options, header, chunks, key, out), 0);
  win::CloseHandle(out);
}

}  // namespace orvex::testing
