// The service's own record logs: the threat log logs\virlog.dat and the
// event log logs\warnlog.dat, written through (no cache), one record each.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/registry_access.h"
#include "common/string_blocks.h"
#include "outside/kernel/kernel_service.h"
#include "platform/files.h"
#include "plugins/framework/record_log.h"

namespace orvex::kernel {

namespace {

constexpr DWORD kThreatRecordType = 1;
constexpr DWORD kEventRecordType = 2;
// Event record flags: the panel's error and warning images.
constexpr std::uint32_t kEventError = 0x8;
constexpr std::uint32_t kEventWarning = 0x10;

// Opens the log for appending. A damaged log is kept beside as
// "<name>.bad" before a new one is started in its place.
RecordLogFile* OpenServiceLog(const char16_t* name) {
  WCHAR install[win::MAX_PATH];
  if (!ReadInstallDir(install, win::MAX_PATH)) return nullptr;
  const std::u16string folder = std::u16string(install) + u"logs";
  win::CreateDirectoryW(folder.c_str(), nullptr);
  const std::u16string path = folder + u"\\" + name;
  if (win::GetFileAttributesW(path.c_str()) != win::INVALID_FILE_ATTRIBUTES) {
    RecordLogFile* existing = OpenRecordLogForWrite(path.c_str(), 0);
    if (existing) {
      CloseRecordLog(existing);
    } else {
      const std::u16string bad = path + u".bad";
      win::MoveFileExW(path.c_str(), bad.c_str(), win::MOVEFILE_REPLACE_EXISTING);
    }
  }
  return OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
}

}  // namespace

std::mutex& ServiceLogLock() {
  static std::mutex lock;
  return lock;
}

bool IsLoggedMessageKind(DWORD kind) {
  return kind == kMessageInformation || kind == kMessageWarning || kind == kMessageError ||
         kind == kMessageScannerNotice || kind == kMessageScheduledScanEnd;
}

bool WriteEventRecord(DWORD module_id, DWORD kind, const std::u16string& text) {
  // {text offset, flags, user-name offset}, the text, an empty user name.
  std::string data(12, '\0');
  const std::uint32_t flags = kind == kMessageError ? kEventError : kind == kMessageWarning ? kEventWarning : 0;
  const std::uint32_t text_offset = 12;
  const std::uint32_t user_offset = text_offset + static_cast<std::uint32_t>((text.size() + 1) * 2);
  std::memcpy(data.data(), &text_offset, 4);
  std::memcpy(data.data() + 4, &flags, 4);
  std::memcpy(data.data() + 8, &user_offset, 4);
  data.append(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  data.append(2, '\0');
  std::lock_guard<std::mutex> hold(ServiceLogLock());
  RecordLogFile* log = OpenServiceLog(u"warnlog.dat");
  if (!log) return false;
  const bool written = AppendRecord(log, module_id, kEventRecordType, data.data(),
                                    static_cast<std::uint32_t>(data.size()), nullptr, kNoSerial,
                                    nullptr) != kAppendFailed;
  CloseRecordLog(log);
  return written;
}

bool WriteThreatRecord(DWORD module_id, const ResultItem* items, DWORD count) {
  if (!items || count == 0) return false;
  ResultBlock* block = PackResultBlock(items, count, nullptr, 0, 0, 2);
  if (!block) return false;
  bool written = false;
  {
    std::lock_guard<std::mutex> hold(ServiceLogLock());
    if (RecordLogFile* log = OpenServiceLog(u"virlog.dat")) {
      written = AppendRecord(log, module_id, kThreatRecordType, block, block->total_size, nullptr, kNoSerial,
                             nullptr) != kAppendFailed;
      CloseRecordLog(log);
    }
  }
  std::free(block);
  return written;
}

}  // namespace orvex::kernel
