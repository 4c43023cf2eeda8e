/*
 * Scans what is loaded instead of what is stored: the files of loaded modules and, where Windows
 * is not NT, also memory blocks and addresses named by a driver. ScanSystemMemory changes the
 * session's settings, lets ScanMemory choose the way, turns the result code into a report and puts
 * the settings back. All modules and blocks pass through one ObjectRecord, whose fields are
 * refilled before each ScanObject call. Memory is first copied into a guest buffer, because the
 * object takes guest addresses. The module query has to be set beforehand, or the module scan
 * answers that memory is not scannable.
 */
#include "scanner/engine/memory_scan.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/scan_settings.h"
#include "common/system_helpers.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/devices.h"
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

// One query for the whole process, shared by its sessions.
LoadedModulesQuery g_query = nullptr;

constexpr std::uint32_t kMemoryBlockOptions = 0x28;
// Room behind the scanned bytes, filled with 1, 0, 0, 0 and not counted in the block's size.
constexpr std::uint32_t kMemoryMarkerBytes = 4;
// The second look of an address lies this far above it.
constexpr std::uint32_t kMemorySecondLook = 645120;

// Engine command 4: the level of what the engine can scan; -1 when it fails.
std::int64_t EngineCapability(ScanSession* session) {
  // The command writes its answer to a guest address, so a local variable cannot receive it.
  enginecpu::GuestSpace& space = enginecpu::GuestSpace::Instance();
  const GuestAddress out = space.Allocate(sizeof(std::uint32_t), enginecpu::GuestProtection::kReadWrite);
  if (!out) return -1;
  // Wider than the 32-bit answer, so that -1 stays apart from a level of 0xFFFFFFFF.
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
  // The destructor puts the callback back on every way out of the scope. ScanSystemMemory relies
  // on this when it calls the callback itself after the scan.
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

// Copies bytes of this process at a 32-bit address; false when any of
// them cannot be read (the kernel answers an unmapped page with a short
// count, never a fault).
bool ReadOwnMemory(std::uint64_t address, void* out, std::uint32_t size) {
  struct iovec local {out, size};
  struct iovec remote {reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
  // A partial copy counts as a failure, though the first bytes of the output may already be
  // overwritten.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Scans `size` bytes of this process from `address` as one memory block,
// in a guest buffer with the marker byte 1 after them. False when the
// bytes cannot be read: that block is then not scanned.
bool ScanHostMemory(ScanSession* session, ObjectRecord* object, std::uint32_t address, std::uint32_t size,
                    int* infected) {
  *infected = 0;
  enginecpu::GuestSpace& space = enginecpu::GuestSpace::Instance();
  const GuestAddress buffer = space.Allocate(size + kMemoryMarkerBytes, enginecpu::GuestProtection::kReadWrite);
  if (!buffer) return false;
  auto* bytes = static_cast<std::uint8_t*>(space.HostPointer(buffer, size + kMemoryMarkerBytes));
  std::memset(bytes + size, 0, kMemoryMarkerBytes);
  bytes[size] = 1;
  // The buffer is released whether or not the read worked; only a complete copy is scanned.
  const bool read = ReadOwnMemory(address, bytes, size);
  if (read) *infected = ScanMemoryBlock(session, object, buffer, size);
  space.Release(buffer);
  return read;
}

}  // namespace

void SetLoadedModulesQuery(LoadedModulesQuery query) { g_query = query; }

// Scans one module's file with the memory object. The path is copied to guest text because the
// object holds it as a guest address; when that copy fails, the module counts as not infected.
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
    // Put back before the text is freed, so the object does not keep the address of a released
    // block.
    object->path = previous;
    // An infected file inside the module's file counts as well, unlike in ScanMemoryBlock.
    infected = (object->state & (kStateInfected | kStateContainsInfected)) != 0 ? 1 : 0;
  }
  FreeGuestBlock(text);
  return infected;
}

int ScanMemoryBlock(ScanSession* session, ObjectRecord* object, GuestAddress address, std::uint32_t size) {
  if (!session || !object) return 0;
  {
    ResultCallbackOff off(session);
    // Cleared so that the verdict on an earlier block is not taken for this one.
    object->state = 0;
    object->options = kMemoryBlockOptions;
    object->extension[0] = 0;
    // Marks the object as memory at the address below; ScanModuleFile sets 0 to have the path
    // used.
    object->memory_flag = 1;
    object->memory_address = address;
    object->memory_size = size;
    ScanObject(object, kScannerModuleId);
  }
  // Still off after the call. ScanSystemMemory restores the saved value at its end.
  session->settings.log_all = 0;
  return (object->state & kStateInfected) != 0 ? 1 : 0;
}

int ScanLoadedModules(ScanSession* session, ObjectRecord* object) {
  if (!session || !object || !g_query) return kMemoryNotScannable;
  std::vector<char16_t> list;
  // Starts as too small so that the loop makes its first query.
  win::DWORD status = kModuleListTooSmall;
  // The buffer grows by one step after each refusal, and the whole list is asked for again.
  for (std::size_t bytes = kModuleListStep; status == kModuleListTooSmall; bytes += kModuleListStep) {
    // A module that never finds the buffer big enough is a failure.
    if (bytes > kModuleListLimit) return kMemoryNotScannable;
    try {
      list.assign(bytes / sizeof(char16_t), u'\0');
    } catch (const std::bad_alloc&) {
      return kMemoryNotScannable;
    }
    // The query is told the size in bytes, not in characters.
    status = g_query(list.data(), static_cast<win::DWORD>(list.size() * sizeof(char16_t)));
  }
  if (status != 0) return kMemoryNotScannable;
  // A list the module did not end is ended here.
  list.back() = u'\0';
  int result = kMemoryClean;
  // The list holds terminated paths with an empty one at its end. For "a", 0, "b", 0, 0 the starts
  // are 0 and 2, and the zero at 4 ends the loop.
  for (std::size_t at = 0; at < list.size() && list[at] != 0;) {
    std::size_t end = at;
    while (end < list.size() && list[end] != 0) ++end;
    WCHAR path[kModulePathChars + 1];
    // A longer path is cut, which keeps the last place for the terminator. The step to the next
    // path still uses its full length.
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
  // Cleared after the free, so a later free of the object's path does not release the same block
  // twice.
  object->path = 0;
  return result;
}

bool ScanMemoryAt(ScanSession* session, ObjectRecord* object, std::uint32_t address, int* infected) {
  return ScanHostMemory(session, object, address, kMemoryBlockBytes, infected);
}

bool ScanMemoryWindow(ScanSession* session, ObjectRecord* object, std::uint32_t address, int* infected) {
  // An address too low for the bytes below it cannot be read either.
  if (address < kMemoryBlockBytes) {
    *infected = 0;
    return false;
  }
  // The window reaches one block below the address and one above it, so twice the block size is
  // read or nothing at all.
  return ScanHostMemory(session, object, address - kMemoryBlockBytes, 2 * kMemoryBlockBytes, infected);
}

int ScanMemoryAddress(ScanSession* session, ObjectRecord* object, std::uint32_t address) {
  int infected = 0;
  // The return value is not needed: an unreadable place leaves the flag at 0, and the second look
  // is still taken.
  ScanMemoryAt(session, object, address, &infected);
  // Keeps the sum within 32 bits. Address 0x00100000 is looked at again at 0x0019D800; above
  // 0xFFF627FF there is no second look.
  if (!infected && address <= UINT32_MAX - kMemorySecondLook)
    ScanMemoryAt(session, object, address + kMemorySecondLook, &infected);
  return infected ? kMemoryBlockInfected : kMemoryClean;
}

// Works in a fixed order: the driver's blocks, the loaded modules, then the driver's addresses.
// The first infection ends the scan with the code of its step.
int ScanMemory9x(ScanSession* session, ObjectRecord* object) {
  if (!session || !object) return kMemoryNotScannable;
  win::HANDLE driver = win::CreateFileW(kMemoryDriverDevice, 0, 0, nullptr, win::OPEN_EXISTING,
                                        win::FILE_FLAG_DELETE_ON_CLOSE, 0);
  if (driver == win::INVALID_HANDLE_VALUE) return kMemoryNotScannable;
  // Closes the driver on every return below.
  struct DriverHandle {
    win::HANDLE handle;
    ~DriverHandle() { win::CloseHandle(handle); }
  } owner{driver};

  // The driver's blocks: the first, then the rest of its list.
  MemoryDriverBlocks blocks{};
  win::DWORD returned = 0;
  // An answer shorter than the structure is refused, since its last fields would not come from the
  // driver.
  if (!win::DeviceIoControl(driver, kMemoryDriverBlockList, nullptr, 0, &blocks, sizeof blocks, &returned, nullptr) ||
      returned < sizeof blocks)
    return kMemoryNotScannable;
  int infected = 0;
  // The rest of the list is walked only when the first window was readable and not infected.
  if (ScanMemoryWindow(session, object, blocks.first_block, &infected) && !infected) {
    for (std::uint32_t i = 0; i < blocks.count && !infected; ++i) {
      std::uint32_t block = 0;
      // The list is an array of 32-bit addresses in this process: entry 3 lies 12 bytes after its
      // start. The 64-bit factor keeps the sum from wrapping.
      if (!ReadOwnMemory(blocks.list + 4ull * i, &block, sizeof block)) break;
      if (block == blocks.first_block) continue;
      // An unreadable block ends the walk without an error, and the scan goes on with the modules.
      if (!ScanMemoryWindow(session, object, block, &infected)) break;
    }
  }
  // Comes before the infection test, so that both outcomes of the walk release the driver's
  // blocks.
  win::DeviceIoControl(driver, kMemoryDriverRelease, nullptr, 0, nullptr, 0, &returned, nullptr);
  if (infected) return kMemoryDriverBlockInfected;

  // Only an infection ends the scan here; when the modules cannot be listed, the addresses are
  // still scanned.
  if (ScanLoadedModules(session, object) == kMemoryModuleInfected) return kMemoryModuleInfected;

  std::uint32_t addresses[kMemoryDriverAddresses] = {};
  returned = 0;
  if (!win::DeviceIoControl(driver, kMemoryDriverAddressList, nullptr, 0, addresses, sizeof addresses, &returned,
                            nullptr))
    return kMemoryNotScannable;
  int result = kMemoryClean;
  // The driver's byte count decides how many entries are used: 40 bytes make 10 addresses, at most
  // as many as the array holds.
  for (std::uint32_t i = 0; i < returned / sizeof(std::uint32_t) && i < kMemoryDriverAddresses; ++i) {
    result = ScanMemoryAddress(session, object, addresses[i]);
    if (result == kMemoryBlockInfected) break;
  }
  return result;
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
  // The changed settings take effect only once applied, so this has to come before the scan.
  ApplySessionSettings(session);

  bool found = false;
  const int result = ScanMemory(session, object);
  // Relies on the numbering of the result codes: the codes from this one up are those of a scan
  // that could not be done.
  if (result >= kMemoryNotScannable) {
    // No module file was scanned: the report names none.
    FreeGuestBlock(object->path);
    object->path = 0;
  }
  switch (result) {
    case kMemoryClean:
      // A result index below 0 means that the object has no line yet; one that is already there is
      // kept.
      if (object->result_index < 0) ReportObjectAs(object, kReportClean, 0, 0);
      break;
    case kMemoryBlockInfected:
    case kMemoryDriverBlockInfected:
    case kMemoryModuleInfected:
      // The callback was off during the scans, so the infected line is announced here, once.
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

  // Put back before the settings are applied again, so that the session works with the caller's
  // values.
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
