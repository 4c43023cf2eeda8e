#include "scanner/engine/memory_scan.h"

#include <cstring>
#include <vector>

#include "common/scan_settings.h"
#include "common/system_helpers.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using win::WCHAR;

LoadedModulesQuery g_query = nullptr;

constexpr std::uint32_t kMemoryBlockOptions = 0x28;

// Engine command 4: the level of what the engine can scan; -1 when it fails.
std::int64_t EngineCapability(ScanSession* session) {
  enginecpu::GuestSpace& space = enginecpu::GuestSpace::Instance();
  const GuestAddress out = space.Allocate(sizeof(std::uint32_t), enginecpu::GuestProtection::kReadWrite);
  if (!out) return -1;
  std::int64_t level = -1;
  if (EngineCommandLocked(session, kCmdCapability, 0, out) != -1) {
    std::uint32_t value = 0;
    std::memcpy(&value, space.HostPointer(out, sizeof(value)), sizeof(value));
    level = value;
  }
  space.Release(out);
  return level;
}

// The session's result callback is off while one object of the memory
// scan is scanned: the memory object's line tells the outcome.
class ResultCallbackOff {
 public:
  explicit ResultCallbackOff(ScanSession* session) : session_(session), saved_(session->result_callback) {
    session->result_callback = nullptr;
  }
  ~ResultCallbackOff() { session_->result_callback = saved_; }
  ResultCallbackOff(const ResultCallbackOff&) = delete;
  ResultCallbackOff& operator=(const ResultCallbackOff&) = delete;

 private:
  ScanSession* session_;
  ResultLineCallback saved_;
};

}  // namespace

void SetLoadedModulesQuery(LoadedModulesQuery query) { g_query = query; }

int ScanModuleFile(ScanSession* session, ObjectRecord* object, const WCHAR* path) {
  if (!session || !object || !path) return 0;
  const GuestAddress text = NewGuestText(path);
  if (!text) return 0;
  int infected = 0;
  {
    ResultCallbackOff off(session);
    object->kind = kKindMemory;
    object->memory_flag = 0;
    object->options = 0;
    object->parent = 0;
    object->container_type_text = 0;
    const GuestAddress previous = object->path;
    object->path = text;
    ScanObject(object, kScannerModuleId);
    object->path = previous;
    infected = (object->state & (kStateInfected | kStateContainsInfected)) != 0 ? 1 : 0;
  }
  FreeGuestBlock(text);
  return infected;
}

int ScanMemoryBlock(ScanSession* session, ObjectRecord* object, GuestAddress address, std::uint32_t size) {
  if (!session || !object) return 0;
  {
    ResultCallbackOff off(session);
    object->state = 0;
    object->options = kMemoryBlockOptions;
    object->extension[0] = 0;
    object->memory_flag = 1;
    object->memory_address = address;
    object->memory_size = size;
    ScanObject(object, kScannerModuleId);
  }
  session->settings.log_all = 0;
  return (object->state & kStateInfected) != 0 ? 1 : 0;
}

int ScanLoadedModules(ScanSession* session, ObjectRecord* object) {
  if (!session || !object || !g_query) return kMemoryNotScannable;
  std::vector<char16_t> list;
  win::DWORD status = kModuleListTooSmall;
  for (std::size_t bytes = kModuleListStep; status == kModuleListTooSmall; bytes += kModuleListStep) {
    // A module that never finds the buffer big enough is a failure.
    if (bytes > kModuleListLimit) return kMemoryNotScannable;
    try {
      list.assign(bytes / sizeof(char16_t), u'\0');
    } catch (const std::bad_alloc&) {
      return kMemoryNotScannable;
    }
    status = g_query(list.data(), static_cast<win::DWORD>(list.size() * sizeof(char16_t)));
  }
  if (status != 0) return kMemoryNotScannable;
  // A list the module did not end is ended here.
  list.back() = u'\0';
  int result = kMemoryClean;
  for (std::size_t at = 0; at < list.size() && list[at] != 0;) {
    std::size_t end = at;
    while (end < list.size() && list[end] != 0) ++end;
    WCHAR path[kModulePathChars + 1];
    const std::size_t n = end - at < kModulePathChars ? end - at : kModulePathChars;
    std::memcpy(path, list.data() + at, n * sizeof(char16_t));
    path[n] = 0;
    if (ScanModuleFile(session, object, path)) {
      result = kMemoryModuleInfected;
      break;
    }
    at = end + 1;
  }
  FreeGuestBlock(object->path);
  object->path = 0;
  return result;
}

int ScanMemory9x(ScanSession* session, ObjectRecord* object) {
  if (!session || !object) return kMemoryNotScannable;
  // The memory driver; without it memory cannot be scanned.
  win::HANDLE driver = win::CreateFileW(u"\\\\.\\orvexm1.vxd", 0, 0, nullptr, win::OPEN_EXISTING,
                                        win::FILE_FLAG_DELETE_ON_CLOSE, 0);
  if (driver == win::INVALID_HANDLE_VALUE) return kMemoryNotScannable;
  win::CloseHandle(driver);
  return kMemoryNotScannable;
}

int ScanMemory(ScanSession* session, ObjectRecord* object) {
  const std::int64_t level = EngineCapability(session);
  if (level < kMemoryCapabilityLevel) return kMemoryEngineCannot;
  return IsWindowsNT() ? ScanLoadedModules(session, object) : ScanMemory9x(session, object);
}

bool ScanSystemMemory(ScanSession* session, ObjectRecord* object) {
  if (!session || !object || !session->settings.targets[kTargetMem].enable) return false;
  ScanSettings& settings = session->settings;
  const std::uint32_t saved_option = settings.unsaved_option2;
  const std::uint32_t saved_log_all = settings.log_all;
  const std::uint32_t saved_acting = session->acting;
  settings.unsaved_option2 = 0;
  settings.log_all = 0;
  session->acting = 1;
  ApplySessionSettings(session);

  bool found = false;
  const int result = ScanMemory(session, object);
  if (result >= kMemoryNotScannable) {
    // No module file was scanned: the report names none.
    FreeGuestBlock(object->path);
    object->path = 0;
  }
  switch (result) {
    case kMemoryClean:
      if (object->result_index < 0) ReportObjectAs(object, kReportClean, 0, 0);
      break;
    case kMemoryBlockInfected:
    case kMemoryDriverBlockInfected:
    case kMemoryModuleInfected:
      if (session->result_callback) session->result_callback(session, object->result_index);
      found = true;
      break;
    case kMemoryNotScannable:
      ReportObjectAs(object, kReportError, kReportMemoryNotScannable, 0);
      break;
    case kMemoryEngineCannot:
      ReportObjectAs(object, kReportError, kReportEngineCannotScanMemory, 0);
      break;
    default: break;
  }

  settings.unsaved_option2 = saved_option;
  settings.log_all = saved_log_all;
  session->acting = saved_acting;
  // Applying the settings starts the counters afresh: what the memory scan
  // counted stays counted.
  std::uint32_t counters[sizeof session->counters / sizeof session->counters[0]];
  std::memcpy(counters, session->counters, sizeof counters);
  ApplySessionSettings(session);
  std::memcpy(session->counters, counters, sizeof counters);
  return found;
}

}  // namespace orvex
