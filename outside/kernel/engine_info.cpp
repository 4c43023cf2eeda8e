#include "outside/kernel/engine_info.h"

#include <cstdint>
#include <cstring>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "scanner/engine/module_file.h"

namespace orvex::kernel {

bool ReadEngineInfoFrom(const std::u16string& path, EngineInfo* info) {
  win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                      win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE || file == 0) return false;
  std::uint32_t position = 0;
  ModuleFileHeader file_header{};
  ModuleHeader header{};
  bool ok = ReadModuleFileHeader(file, &position, &file_header) == 0 &&
            ReadModuleHeader(file, &position, file_header, &header) == 0;
  win::CloseHandle(file);
  if (!ok) return false;
  *info = EngineInfo{};
  info->version = header.build;
  info->word1 = header.date;
  info->word2 = header.valid_until;
  char version[sizeof(header.version_text) + 1] = {};
  std::memcpy(version, header.version_text, sizeof(header.version_text));
  AnsiToWide(version, info->version_text, 64);
  return true;
}

}  // namespace orvex::kernel
