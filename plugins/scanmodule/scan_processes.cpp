/*
 * Keeps a table of running scanner processes, each with its own scan log, and answers the messages
 * they send. A hello claims a slot and a log file with a random number; later results and text
 * lines are found their log by process id, and the statistics record written first is overwritten
 * in place. Releasing a slot deletes its log unless a result or text was stored in it. One
 * critical section guards the table, so ScanProcessTableInit has to run before the other functions
 * and ScanProcessTableDestroy after them.
 */
#include "plugins/scanmodule/scan_processes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/module_object.h"
#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "common/string_blocks.h"
#include "platform/crt.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/plugin_interface.h"

namespace orvex {

namespace {

constexpr DWORD kStatusUnknownMessage = 3;
constexpr DWORD kNoStatistics = 0xFFFFFFFFu;
constexpr int kUniqueNameTries = 32;
constexpr int kScanEndTextId = 280;
constexpr DWORD kReportKindScanModule = 10;

// A slot at or above count is unused, but free slots may also lie below it, so count is a
// high-water mark and not the number of scanners.
struct ScanProcessTable {
  ScanProcessSlot slots[kScanProcessSlots];
  DWORD count;
  win::CRITICAL_SECTION lock;
};
ScanProcessTable g_table;

// Holds the table's lock for a scope, so that early returns give it back too.
class TableLock {
 public:
  TableLock() { win::EnterCriticalSection(&g_table.lock); }
  ~TableLock() { win::LeaveCriticalSection(&g_table.lock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// The index counts 32-bit words: index 1 reads bytes 4 to 7. The copy allows data of any
// alignment. No length is checked here, so the caller tests it first.
DWORD Word(const void* data, DWORD index) {
  DWORD value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(data) + 4 * index, 4);
  return value;
}

// InstallDir + "logs\ORVEX\ODL<n>.DAT"; false without InstallDir.
bool ScanLogPath(DWORD number, WCHAR* path, int capacity) {
  WCHAR install[kLogPathCapacity];
  if (!ReadInstallDir(install, kLogPathCapacity)) return false;
  char name[32];
  std::snprintf(name, sizeof(name), "logs\\ORVEX\\ODL%u.DAT", number);
  std::u16string full = install;
  full += win::WideFromUtf8(name);
  // The comparison leaves room for the terminator: with a capacity of 260, the longest path that
  // passes has 259 characters.
  if (static_cast<int>(full.size()) >= capacity) return false;
  std::memcpy(path, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
  return true;
}

// The log folder is made on demand: a fresh installation has none yet.
void MakeLogFolder() {
  WCHAR install[kLogPathCapacity];
  if (!ReadInstallDir(install, kLogPathCapacity)) return;
  // CreateDirectoryW makes one level at a time, so "logs" comes before "ORVEX". The results are
  // ignored because an existing folder also counts as a failure; a folder that is really missing
  // shows up when CreateUniqueFile fails.
  std::u16string folder = std::u16string(install) + u"logs";
  win::CreateDirectoryW(folder.c_str(), nullptr);
  folder += u"\\ORVEX";
  win::CreateDirectoryW(folder.c_str(), nullptr);
}

// Up to 32 random names made exclusively; the number and path of the first
// that could be made.
bool CreateUniqueFile(DWORD* number, WCHAR* path) {
  for (int i = 0; i < kUniqueNameTries; ++i) {
    // The number lies between 0 and 65535. It is all a slot stores about the file name;
    // ScanLogPath builds the path from it again.
    const DWORD n = static_cast<DWORD>(win::rand()) & 0xFFFF;
    if (!ScanLogPath(n, path, kLogPathCapacity)) return false;
    // CREATE_NEW fails on a name that exists, so an older log is not taken over. The handle can be
    // closed at once, since the empty file itself keeps the name reserved until the record log is
    // opened on it.
    win::HANDLE file = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                        nullptr, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, 0);
    if (file != win::INVALID_HANDLE_VALUE) {
      win::CloseHandle(file);
      *number = n;
      return true;
    }
  }
  return false;
}

// Closes the slot's log and, unless it is kept, deletes its file; the
// caller holds the lock.
void ReleaseSlot(ScanProcessSlot& slot) {
  // The log is closed first, because Windows refuses to delete a file that is open without delete
  // sharing.
  CloseRecordLog(slot.log);
  slot.log = nullptr;
  if (!(slot.flags & kSlotKeepLog)) {
    WCHAR path[kLogPathCapacity];
    if (ScanLogPath(slot.log_number, path, kLogPathCapacity)) win::DeleteFileW(path);
  }
  if (slot.process) win::CloseHandle(slot.process);
  slot.process = 0;
}

// Appends one record to the registered sender's log and keeps the log.
DWORD AppendForSender(DWORD process_id, DWORD type, const void* data, DWORD length) {
  // The lock is held through the append, so the slot cannot be released and its log closed in the
  // middle of it.
  TableLock hold;
  DWORD index = 0;
  RecordLogFile* log = FindScanProcess(process_id, &index);
  // A message from a process without a slot is dropped, and the sender still gets kStatusOk.
  if (!log) return kStatusOk;
  AppendRecord(log, kScanModuleId, type, data, length, nullptr, kNoSerial, nullptr);
  MarkScanLogKept(index);
  return kStatusOk;
}

// The gate for requests that only registered scanners may make. It takes the lock itself.
bool Registered(DWORD process_id) {
  TableLock hold;
  DWORD index = 0;
  return FindScanProcess(process_id, &index) != nullptr;
}

// Unpacks the sender's block, packs it anew and unpacks that copy, so the host is given items that
// point into memory owned here. The block is therefore freed only after HostReportResults has
// returned.
DWORD ShowSample(DWORD process_id, const void* data, DWORD length) {
  std::vector<ResultItem> items;
  if (!RebaseResultBlock(static_cast<const ResultBlock*>(data), length, &items))
    return kStatusNotHandled;
  ResultBlock* block =
      PackResultBlock(items.data(), static_cast<std::uint32_t>(items.size()), nullptr, 0, 0, 2);
  if (!block) return kStatusOk;
  // The host takes items with addresses: the repacked block's own texts.
  std::vector<ResultItem> packed;
  if (RebaseResultBlock(block, block->total_size, &packed))
    HostReportResults(process_id, packed.data(), static_cast<DWORD>(packed.size()),
                      kReportKindScanModule, 0, 0);
  std::free(block);
  return kStatusOk;
}

}  // namespace

void ScanProcessTableInit() {
  win::InitializeCriticalSection(&g_table.lock);
  std::memset(g_table.slots, 0, sizeof(g_table.slots));
  g_table.count = 0;
}

// Releases each used slot under the lock, so it has to run before ScanProcessTableDestroy deletes
// that lock.
void CloseAllScanProcesses() {
  TableLock hold;
  for (DWORD i = 0; i < g_table.count; ++i) {
    ScanProcessSlot& slot = g_table.slots[i];
    if (!(slot.flags & kSlotUsed)) continue;
    ReleaseSlot(slot);
    slot.flags = 0;
  }
  g_table.count = 0;
}

void ScanProcessTableDestroy() { win::DeleteCriticalSection(&g_table.lock); }

// Looks for a slot in three steps: the one this process already has, then a free one below count,
// then the one at count. The slot is filled only once the log is open.
int RegisterScanProcess(DWORD process_id, WCHAR* log_path, int replace, win::HANDLE process) {
  TableLock hold;
  ScanProcessSlot* slot = nullptr;
  for (DWORD i = 0; i < g_table.count; ++i) {
    ScanProcessSlot& s = g_table.slots[i];
    if ((s.flags & kSlotUsed) && s.process_id == process_id) {
      // Only a slot made by a hello gives way, and only to another hello. Otherwise the existing
      // registration stands: the answer is 1, log_path is not written and the new process handle
      // is closed.
      if (!(replace && (s.flags & kSlotByHello))) {
        if (process) win::CloseHandle(process);
        return 1;
      }
      // A new run of a scanner that registered itself: its old log stays.
      CloseRecordLog(s.log);
      s.log = nullptr;
      if (s.process) win::CloseHandle(s.process);
      s.process = 0;
      slot = &s;
      break;
    }
  }
  if (!slot) {
    for (DWORD i = 0; i < g_table.count && !slot; ++i)
      if (!(g_table.slots[i].flags & kSlotUsed)) slot = &g_table.slots[i];
  }
  bool at_count = false;
  if (!slot) {
    if (g_table.count >= kScanProcessSlots) return 0;
    slot = &g_table.slots[g_table.count];
    at_count = true;
  }
  // A slot at count or a free one below it has not been changed yet, so only a replaced slot needs
  // undoing.
  auto fail = [&] {
    if (!at_count && slot->log == nullptr && (slot->flags & kSlotUsed)) {
      // The replaced slot lost its log: it is free now.
      slot->flags = 0;
    }
    if (process) win::CloseHandle(process);
    return 0;
  };
  MakeLogFolder();
  WCHAR path[kLogPathCapacity];
  DWORD number = 0;
  if (!CreateUniqueFile(&number, path)) return fail();
  RecordLogFile* log = OpenRecordLogForWrite(path, RECORD_LOG_CREATE | RECORD_LOG_CACHE);
  if (!log) {
    win::DeleteFileW(path);
    return fail();
  }
  // The flags are set afresh, so a replaced slot loses kSlotKeepLog and the new log has to earn it
  // again.
  slot->flags = replace ? (kSlotUsed | kSlotByHello) : kSlotUsed;
  slot->log = log;
  slot->process_id = process_id;
  slot->log_number = number;
  slot->process = process;
  // Raised only after the slot is filled, so a failure before this point leaves the searched range
  // as it was.
  if (at_count) ++g_table.count;
  static const std::uint8_t kZeros[kStatisticsPlaceholder] = {};
  DWORD offset = 0;
  // Reserves 2048 zero bytes as the log's first record. Its sequence and offset are remembered so
  // that SCAN_MSG_STATISTICS can rewrite it in place.
  slot->statistics_sequence = AppendRecord(log, kScanModuleId, kScanLogStatistics, kZeros,
                                           kStatisticsPlaceholder, nullptr, kNoSerial, &offset);
  slot->statistics_offset = offset;
  // Copies all 260 characters whatever the path's length, so the caller's buffer must have that
  // size.
  if (log_path) std::memcpy(log_path, path, sizeof(path));
  return 1;
}

void UnregisterScanProcess(DWORD process_id) {
  TableLock hold;
  for (DWORD i = 0; i < g_table.count; ++i) {
    ScanProcessSlot& slot = g_table.slots[i];
    if (!(slot.flags & kSlotUsed) || slot.process_id != process_id) continue;
    ReleaseSlot(slot);
    slot.flags = 0;
    // Count drops only when the last slot goes. With slots 0 to 2 in use, removing slot 1 leaves
    // count at 3; removing slot 2 then makes it 2, and slot 1 stays free for reuse.
    if (i + 1 == g_table.count) --g_table.count;
    return;
  }
}

// Takes no lock itself, and slot_index is written only on a match. The log is valid only while the
// caller keeps holding the lock.
RecordLogFile* FindScanProcess(DWORD process_id, DWORD* slot_index) {
  for (DWORD i = 0; i < g_table.count; ++i) {
    const ScanProcessSlot& slot = g_table.slots[i];
    if ((slot.flags & kSlotUsed) && slot.process_id == process_id) {
      *slot_index = i;
      return slot.log;
    }
  }
  return nullptr;
}

// Needs the lock held since FindScanProcess gave the index; otherwise the slot could belong to
// another scanner by now.
void MarkScanLogKept(DWORD slot_index) { g_table.slots[slot_index].flags |= kSlotKeepLog; }

DWORD ScanProcessCount() {
  TableLock hold;
  return g_table.count;
}

// Collects the ended processes under one lock, then unregisters them one by one, each call taking
// the lock itself.
void ReapEndedScanProcesses() {
  std::vector<DWORD> ended;
  {
    TableLock hold;
    for (DWORD i = 0; i < g_table.count; ++i) {
      const ScanProcessSlot& slot = g_table.slots[i];
      // A timeout of 0 only asks whether the process has ended. Slots without a process handle are
      // skipped and go by SCAN_MSG_BYE or CloseAllScanProcesses.
      if ((slot.flags & kSlotUsed) && slot.process &&
          win::WaitForSingleObject(slot.process, 0) == win::WAIT_OBJECT_0)
        ended.push_back(slot.process_id);
    }
  }
  for (DWORD pid : ended) UnregisterScanProcess(pid);
}

DWORD ScannerRequestHandler(DWORD code, DWORD process_id, DWORD, const void* data, DWORD length,
                            void* reply, DWORD reply_capacity) {
  switch (code) {
    case RELAY_REQUEST:
      // Samples leave the machine: only scanners this module knows may ask.
      if (Registered(process_id)) HostRelay(data, length, reply, reply_capacity);
      return kStatusOk;
    case SCAN_MSG_HELLO: {
      if (!reply || reply_capacity < 4) return kStatusNotHandled;
      // SYNCHRONIZE is the right that the wait in ReapEndedScanProcesses needs. If the process
      // cannot be opened, the handle is 0 and the scanner is registered without being watched.
      win::HANDLE process = win::OpenProcess(win::SYNCHRONIZE, 0, process_id);
      const DWORD registered = static_cast<DWORD>(RegisterScanProcess(process_id, nullptr, 1, process));
      std::memcpy(reply, &registered, 4);
      return kStatusOk;
    }
    case SCAN_MSG_BYE:
      UnregisterScanProcess(process_id);
      return kStatusOk;
    case SCAN_MSG_RESULT: {
      if (!data || length < sizeof(ResultBlock)) return kStatusNotHandled;
      const DWORD claimed = Word(data, 0);
      // Never read past the message, whatever its size word says.
      if (claimed > length) return kStatusNotHandled;
      // Only the claimed bytes are stored: of a 500-byte message that claims 480, the last 20 are
      // left out.
      return AppendForSender(process_id, kScanLogResult, data, claimed);
    }
    case SCAN_MSG_STATISTICS: {
      TableLock hold;
      DWORD index = 0;
      RecordLogFile* log = FindScanProcess(process_id, &index);
      // Index stays 0 when the sender is unknown; the slot is read only after log has proved
      // non-null.
      const ScanProcessSlot& slot = g_table.slots[index];
      if (log && slot.statistics_sequence != kNoStatistics)
        RewriteRecord(log, slot.statistics_sequence, slot.statistics_offset, data, length);
      return kStatusOk;
    }
    case SCAN_MSG_LOG_LINE:
      return AppendForSender(process_id, kScanLogLine, data, length);
    case SCAN_MSG_COMMAND_LINE:
      return AppendForSender(process_id, kScanLogDescription, data, length);
    case SCAN_MSG_FLUSH: {
      TableLock hold;
      DWORD index = 0;
      if (RecordLogFile* log = FindScanProcess(process_id, &index)) FlushRecordLog(log, 0);
      return kStatusOk;
    }
    case SCAN_MSG_NOTICE: {
      if (!data || length < 2) return kStatusNotHandled;
      // The text need not be terminated within the message.
      std::u16string text(static_cast<const WCHAR*>(data), length / 2);
      // Cuts at the first null character: 8 bytes holding "ab", a null and "x" become the two
      // characters "ab".
      text.resize(win::lstrlenW(text.c_str()));
      HostShowMessage(text.c_str(), 0, kMessageScannerNotice, 1, process_id);
      return kStatusOk;
    }
    case SCAN_MSG_SAMPLE:
      if (!data || length < sizeof(ResultBlock)) return kStatusNotHandled;
      return ShowSample(process_id, data, length);
    case SCAN_MSG_MODULE_LIST: {
      // Rounds down to whole characters, so 101 bytes count as 100.
      DWORD capacity = reply_capacity & ~1u;
      const DWORD status = CallHost(HOST_MODULE_LIST, 0, 0, nullptr, 0, reply, &capacity, nullptr);
      if (status == kStatusOk) return kStatusOk;
      return status == kStatusBufferTooSmall ? kStatusNotHandled : kStatusBadArgument;
    }
    case SCAN_MSG_CC_REQUEST: {
      if (!data || length < 4) return kStatusNotHandled;
      // It changes the service's settings: only scanners this module knows.
      if (!Registered(process_id)) return kStatusOk;
      KernelSettings settings;
      // The group is loaded first so that its other settings go back unchanged when it is saved.
      // The notice to the control centre follows the save, so the new value is already stored by
      // then.
      LoadKernelSettings(&settings, kKernelGroupSamples, 1);
      settings.SampleEnable = Word(data, 0);
      SaveKernelSettings(&settings, kKernelGroupSamples);
      HostToControlCentre(ModuleId("CCPl"), MOD_SETTINGS_CHANGED, 0, 0, nullptr, 0, nullptr,
                          nullptr, nullptr);
      return kStatusOk;
    }
    case SCAN_MSG_MODAL: {
      if (!data || length < 4) return kStatusNotHandled;
      const DWORD value = Word(data, 0);
      // Values other than 0 and 1 do nothing and are still answered with kStatusOk.
      if (value == 0) CallHost(HOST_MODAL_END, 0, 0, nullptr, 0, nullptr, nullptr, nullptr);
      if (value == 1) CallHost(HOST_MODAL_BEGIN, 0, 0, nullptr, 0, nullptr, nullptr, nullptr);
      return kStatusOk;
    }
    case SCAN_MSG_EXIT_CODE: {
      if (!data || length < 4) return kStatusNotHandled;
      const DWORD exit_code = Word(data, 0);
      // Other exit codes are accepted without a message.
      if (exit_code == 1 || exit_code == 2 || exit_code == 3 || exit_code == 6) {
        WCHAR text[256] = {};
        LoadModuleString(kScanEndTextId, text, 256);
        HostShowMessage(text, 0, kMessageScheduledScanEnd, 1, process_id);
      }
      return kStatusOk;
    }
    default:
      return kStatusUnknownMessage;
  }
}

}  // namespace orvex
