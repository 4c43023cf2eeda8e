// A signature database file as the update writes it, for tests that read
// its header. Users link orvex_module_writer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"

namespace orvex::testing {

// One small chunk; the version text is cut at the header's 96 bytes.
inline void WriteSignatureDatabase(const std::string& path, std::uint32_t build, const char* version = "1.0") {
  ModuleHeader header{};
  std::memcpy(header.version_text, version, std::min(std::strlen(version), sizeof(header.version_text)));
  header.build = build;
  ModuleChunkData chunk;
  chunk.tag = 1;
  chunk.bytes.assign(64, 0x90);
  const win::HANDLE out = win::CreateFileW(win::LinuxToWindowsPath(path).c_str(), win::GENERIC_WRITE, 0, nullptr,
                                           win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_NE(out, win::INVALID_HANDLE_VALUE);
  ASSERT_EQ(WriteModuleFile(0, header, {chunk}, 1, out), 0);
  win::CloseHandle(out);
}

}  // namespace orvex::testing
