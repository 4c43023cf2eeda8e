/*
 * Builds an EngineInfo from an engine file's headers and touches the caller's record only once
 * they were read.
 */
#include "outside/kernel/engine_info.h"

#include <cstdint>
#include <cstring>

#include "common/strings.h"
#include "scanner/engine/module_file.h"

namespace orvex::kernel {

bool ReadEngineInfoFrom(const std::u16string& path, EngineInfo* info) {
  ModuleFileHeader file_header{};
  ModuleHeader header{};
  if (ReadModuleHeadersOf(path.c_str(), &file_header, &header) != kModuleLoaded) return false;
  *info = EngineInfo{};
  info->version = header.build;
  info->word1 = header.date;
  info->word2 = header.valid_until;
  // One byte longer than the header's field and zeroed, so a text that fills the field still ends.
  char version[sizeof(header.version_text) + 1] = {};
  std::memcpy(version, header.version_text, sizeof(header.version_text));
  AnsiToWide(version, info->version_text, 64);
  return true;
}

}  // namespace orvex::kernel
