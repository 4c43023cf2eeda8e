/*
 * Turns malware findings into queued records and reports them to the host program. Findings come
 * in two ways, either from a scan that ScanFileRequest asks of the host or from the driver through
 * FetchDriverEvent, and both end in QueueEvent. It keeps one queue per session key and starts one
 * pool job for each new queue; that job, ProcessEventQueue, hands the records to ReportEvent,
 * which builds the texts with FormatDetection and calls the host. Settings, counters, device, pool
 * and queues are shared through Fgrd(). The pool must be set before anything can be queued, and
 * event_lock is not recursive, so QueueEvent must be called without holding it.
 */
#include "plugins/fgrd/fgrd_events.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/resource_chain.h"
#include "common/result_records.h"
#include "common/string_blocks.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/ntapi.h"
#include "platform/processes.h"
#include "platform/psapi.h"
#include "platform/system.h"
#include "platform/text.h"
#include "plugins/fgrd/fgrd_driver.h"
#include "plugins/framework/host_services.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/result_list.h"

namespace orvex::fgrd {
namespace {

constexpr std::uint64_t kMergeWindow = 2500000;  // 0.25 s in 100 ns units
constexpr std::uint32_t kQuarantineRequest = 0x10000;
constexpr std::uint32_t kAnswerEnds = 0x1000000;
constexpr std::uint32_t kAnswerDone = 0xFFF;
constexpr std::uint32_t kAnswerCleaned = 0x1A;
constexpr int kMessageChars = 1024;
constexpr WCHAR kRestoreStore[] = u"\\System Volume Information\\_restore";

struct VirusKind {
  const WCHAR* name;
  std::uint32_t bit;
};
// The table order is the order of the names in the text, not the order of the bits. Each name
// carries its own trailing dot, which VirusKindText relies on as the separator.
const VirusKind kVirusKinds[] = {
    {u"STEALTH.", 0x80},  {u"POLY.", 0x40},     {u"CRYPT.", 0x20},     {u"TUNNEL.", 0x10},  {u"TSR.", 0x08},
    {u"COM.", 0x02},      {u"EXE.", 0x04},      {u"SYS.", 0x100},      {u"WINDOWS.", 0x800}, {u"WIN32.", 0x2000},
    {u"COMPANION.", 0x400}, {u"DRIVER.", 0x200}, {u"BOOT.", 0x01},     {u"MACRO.", 0x1000}, {u"SCRIPT.", 0x4000},
};

bool IsBoot(const FgrdDriverEvent& event, std::uint32_t report_kind) {
  return event.kind == kEventFloppyBoot || report_kind == kReportFloppyAtShutdown;
}

bool QuarantinesOnCreate(std::uint32_t report_kind) {
  const FgrdSettings& s = Fgrd().settings;
  return (report_kind == kReportCreated && s.quarantine_on_create) ||
         (report_kind == kReportCreatedOther && s.ah_quarantine_on_create);
}

std::u16string ModuleString(int id) {
  WCHAR text[kMessageChars] = {};
  LoadModuleString(id, text, kMessageChars);
  return text;
}

// Folds ASCII letters only and stops at a common terminator or after `size` bytes, so a field that
// fills its whole width without a terminator can still be compared.
bool SameNarrowIgnoringCase(const char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    if (x == 0) return true;
  }
  return true;
}

// The buffers are zeroed and one character longer than the event's field, so a path that fills the
// field still ends in a terminator before lstrcmpiW reads it.
bool SamePath(const FgrdDriverEvent& a, const FgrdDriverEvent& b) {
  WCHAR left[kDevicePathChars + 1] = {}, right[kDevicePathChars + 1] = {};
  std::memcpy(left, a.path, sizeof(a.path));
  std::memcpy(right, b.path, sizeof(b.path));
  return win::lstrcmpiW(left, right) == 0;
}

void StatusText() {
  if (Fgrd().status_text) Fgrd().status_text();
}

// The records of host codes 44 and 45: a head, the tag table, the data.
class RecordInput {
 public:
  // Copies the bytes, so the caller's buffer need not live until Build.
  void Add(std::uint32_t tag, const void* data, std::size_t length) {
    tags_.push_back(tag);
    data_.emplace_back(static_cast<const char*>(data), length);
  }
  // The length is in bytes and leaves out the terminator: a text of 5 characters is stored as 10
  // bytes.
  void AddWide(std::uint32_t tag, const WCHAR* text) { Add(tag, text, static_cast<std::size_t>(win::lstrlenW(text)) * 2); }
  void AddNarrow(std::uint32_t tag, const char* text) { Add(tag, text, std::strlen(text)); }
  // Writes the tag count into the head at `count_offset`, then appends the tag table and all data
  // in the same order. The head must already reach 4 bytes past that offset.
  std::string Build(const std::string& head, std::uint32_t count_offset) const {
    std::string input = head;
    const std::uint32_t count = static_cast<std::uint32_t>(tags_.size());
    std::memcpy(input.data() + count_offset, &count, 4);
    // Offsets in the tags count from the start of the whole input, so the first data begins after
    // the head and the complete table. With data of 10 and 1 bytes, the second offset is the first
    // plus 10.
    std::size_t at = input.size() + tags_.size() * sizeof(HostRecordTag);
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      const HostRecordTag tag{tags_[i], static_cast<std::uint32_t>(data_[i].size()), static_cast<std::uint32_t>(at)};
      input.append(reinterpret_cast<const char*>(&tag), sizeof(tag));
      at += data_[i].size();
    }
    for (const std::string& d : data_) input += d;
    return input;
  }

 private:
  std::vector<std::uint32_t> tags_;
  std::vector<std::string> data_;
};

DWORD SendNamedRecords(const char* name, const RecordInput& records) {
  std::string head(sizeof(HostNamedRecordsHead), '\0');
  // The head is zero-filled and the copy stops one byte short of the field, so a name that is too
  // long is cut but stays terminated.
  std::strncpy(head.data(), name, sizeof(HostNamedRecordsHead::name) - 1);
  const std::string input = records.Build(head, offsetof(HostNamedRecordsHead, count));
  DWORD result = 0;
  return CallHost(HOST_NAMED_RECORDS, 0, 0, input.data(), static_cast<DWORD>(input.size()), nullptr, nullptr,
                  &result);
}

// A null block gives an empty list, which is why ScanFileRequest checks for emptiness before it
// reads the first item.
void FindItems(void* block, std::vector<ResultItem>* items) {
  items->clear();
  if (!block) return;
  auto* head = static_cast<const ResultBlock*>(block);
  RebaseResultBlock(head, head->total_size, items);
}

}  // namespace

FgrdState& Fgrd() {
  static FgrdState state;
  return state;
}

// ---- Texts ----------------------------------------------------------------------

void VirusKindText(std::uint32_t flags, WCHAR* out, int capacity) {
  // The names are appended, so the buffer has to start as an empty string. Flags 0x06 give
  // "COM.EXE." and, once the last dot is cut, "COM.EXE".
  out[0] = 0;
  for (const VirusKind& kind : kVirusKinds)
    if (flags & kind.bit) AppendString(out, kind.name, capacity);
  const int length = win::lstrlenW(out);
  if (length > 0 && out[length - 1] == u'.') out[length - 1] = 0;
}

// The low three bits of `finding_flags` mean a named finding; bits 0x18 alone mean an unnamed
// heuristic one. Flags 1 with the name "@Worm.Abc" and an empty type text give
// "@INFECT=inf@TYPE=Worm@NAME=Abc". `type_text` must not be null when its value is used as the
// heuristic.
void InfectionInfoText(std::uint8_t finding_flags, const WCHAR* name, const WCHAR* type_text, WCHAR* out,
                       int capacity) {
  std::u16string type = u"Virus", kind, heuristic, finding;
  bool has_name = false;
  if (finding_flags & 7) {
    std::u16string text = name ? name : u"";
    // A leading "@" marks a name that brings its own type, up to the first dot. Without a dot only
    // the "@" is dropped and the type stays "Virus".
    if (!text.empty() && text[0] == u'@') {
      text.erase(0, 1);
      const std::size_t dot = text.find(u'.');
      if (dot != std::u16string::npos) {
        type = text.substr(0, dot);
        text.erase(0, dot + 1);
      }
    }
    finding = text;
    has_name = true;
    // The lowest set bit wins, so flags 3 still read as "inf", and a definite infection takes no
    // heuristic text.
    kind = (finding_flags & 1) ? u"inf" : (finding_flags & 2) ? u"mod" : u"susp";
    if (kind != u"inf" && (finding_flags & 0x18)) heuristic = type_text;
  } else if (finding_flags & 0x18) {
    kind = u"unk";
    heuristic = type_text;
  }
  std::u16string text;
  if (!kind.empty()) text += u"@INFECT=" + kind;
  text += u"@TYPE=" + type;
  if (type_text && type_text[0]) text += u"@HEUR=" + heuristic;
  if (has_name) text += u"@NAME=" + finding;
  CopyString(out, text.c_str(), capacity);
}

int AppendRecordField(const WCHAR* key, const WCHAR* value, WCHAR* text, int capacity, bool quote) {
  const int key_length = win::lstrlenW(key);
  if (key_length == 0) return 0;
  // Turns the field down early when not even the key and its punctuation have room. With a
  // capacity of 1024 and the key "UINFO", this happens once the text is longer than 1013
  // characters. The room for the value is left to ScanRecordAppendField, whose 0 means success and
  // becomes 1 here.
  if (capacity - 2 - win::lstrlenW(text) < key_length + 4) return 0;
  return ScanRecordAppendField(key, value, text, capacity, quote) == 0 ? 1 : 0;
}

// Tries the DOS form first; failing that, a local path is copied as it is and a network path is
// rebuilt as UNC. With "\Device\X\server\share\a.txt" and a `volume_offset` of 9, the rest starts
// at "server" and the result is "\\server\share\a.txt". `out` must hold 260 characters.
int ResolveEventPath(const WCHAR* path, std::uint32_t volume_offset, std::uint8_t path_flags,
                     std::uint32_t process_id, WCHAR* out) {
  if (DevicePathToDosPathAs(path, out, 260, process_id)) return 1;
  if (!(path_flags & kPathNetwork)) {
    CopyString(out, path, 260);
    return 0;
  }
  const int length = win::lstrlenW(path);
  // The offset comes with the event, so it is capped at the path's length; the worst case points
  // at the terminator and not beyond it.
  const WCHAR* rest = path + std::min<int>(static_cast<int>(volume_offset) + 1, length);
  if ((path_flags & kPathRedirectorPrefix) && *rest == u';') {
    const WCHAR* slash = rest;
    while (*slash && *slash != u'\\') ++slash;
    // Skips a leading part such as ";Z:0\" in front of the server name. If no backslash follows,
    // the rest is empty and only the two slashes are written.
    rest = *slash ? slash + 1 : slash;
  }
  CopyString(out, u"\\\\", 260);
  AppendString(out, rest, 260);
  return 1;
}

int GetProcessImagePath(std::uint32_t process_id, WCHAR* out, int capacity) {
  out[0] = 0;
  win::HMODULE psapi = win::LoadLibraryW(u"PSAPI.DLL");
  if (!psapi) return 0;
  auto enumerate = reinterpret_cast<decltype(&win::EnumProcessModules)>(win::GetProcAddress(psapi, "EnumProcessModules"));
  auto file_name =
      reinterpret_cast<decltype(&win::GetModuleFileNameExW)>(win::GetProcAddress(psapi, "GetModuleFileNameExW"));
  int found = 0;
  if (enumerate && file_name) {
    HANDLE process = win::OpenProcess(0x410, 0, process_id);
    if (process) {
      // Room for one module handle is enough: EnumProcessModules lists the executable first and
      // still succeeds when there are more modules than fit.
      win::HMODULE first = 0;
      DWORD needed = 0;
      if (enumerate(process, &first, sizeof(first), &needed) &&
          file_name(process, first, out, static_cast<DWORD>(capacity)) > 0)
        found = 1;
      win::CloseHandle(process);
    }
  }
  win::FreeLibrary(psapi);
  // A failed lookup may have left part of a path behind; callers take an empty string to mean that
  // no image is known.
  if (!found) out[0] = 0;
  return found;
}

bool NativeFileExists(const WCHAR* path) {
  // Asks for attributes only and shares read, write and delete, so the test does not disturb other
  // users of the file.
  HANDLE file = NativeCreateFile(path, win::FILE_READ_ATTRIBUTES, 7, win::OPEN_EXISTING);
  if (file != win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(file);
    return true;
  }
  // Both errors mean that something is there but may not be opened now, so the file counts as
  // existing. Any other error counts as missing.
  const DWORD error = win::GetLastError();
  return error == win::ERROR_ACCESS_DENIED || error == win::ERROR_SHARING_VIOLATION;
}

// This test has a side effect: it deletes the file it matches. If the deletion fails it returns
// false, and the caller goes on to treat the finding like any other.
bool SystemRestoreDrops(const FgrdDriverEvent& event) {
  win::OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!win::GetVersionExW(&version) || version.dwMajorVersion != 5 || version.dwMinorVersion != 1) return false;
  WCHAR path[kDevicePathChars + 1] = {};
  std::memcpy(path, event.path, sizeof(event.path));
  const int length = win::lstrlenW(path);
  const int prefix = win::lstrlenW(kRestoreStore);
  // The store name is looked for right after the volume part. This check keeps the copy below
  // inside the path. Only the beginning is compared, so folders whose names merely start with
  // "_restore" match as well.
  if (static_cast<int>(event.volume_offset) + prefix > length) return false;
  WCHAR head[64] = {};
  std::memcpy(head, path + event.volume_offset, static_cast<std::size_t>(prefix) * 2);
  if (win::lstrcmpiW(head, kRestoreStore) != 0) return false;
  return DeleteFileNative(path) != 0;
}

void FormatDetection(const FgrdDriverEvent& event, bool exists, const WCHAR* image_path, DetectionTexts* t,
                     std::uint32_t report_kind) {
  t->object[0] = t->infection[0] = t->status[0] = t->display[0] = 0;
  t->cleanable = false;
  t->finished_report = false;
  t->result_flags = 0;
  const FgrdSettings& s = Fgrd().settings;
  const WCHAR* type = u"FILE";
  std::u16string message;
  const bool with_image = image_path && image_path[0];
  if (IsBoot(event, report_kind)) {
    // For boot findings the path field holds a drive number in its first 4 bytes instead of a
    // text: 0 gives "?BOOT:A:" and 1 gives "?BOOT:B:".
    std::uint32_t drive = 0;
    std::memcpy(&drive, event.path, 4);
    const WCHAR display[] = {u'?', u'B', u'O', u'O', u'T', u':', static_cast<WCHAR>(u'A' + (drive & 0xFF)), u':', 0};
    CopyString(t->display, display, 260);
    type = u"BOOT";
    message = ModuleString(report_kind == kReportFloppyAtShutdown ? 28 : 27);
  } else {
    WCHAR path[kDevicePathChars + 1] = {};
    std::memcpy(path, event.path, sizeof(event.path));
    ResolveEventPath(path, event.volume_offset, event.path_flags, event.process_id, t->display);
    int id = 0;
    switch (event.kind) {
      case kEventOpen: id = 23; break;
      case kEventExecute: id = 24; break;
      case kEventRename: id = 25; break;
      case kEventCreate:
      case kEventCreateOther: id = 26; break;
      default: break;
    }
    if (id) {
      // The messages that name the process image lie 61 above the plain ones, so 23 to 26 become
      // 84 to 87. The two ranges in the string table must keep the same order.
      if (with_image) message = ModuleString(id + 61) + u" " + image_path + u".";
      else message = ModuleString(id);
    }
  }
  AppendRecordField(u"NAME", t->display, t->object, 2048, true);
  AppendRecordField(u"ITYPE", type, t->object, 2048, false);
  if (!message.empty()) {
    // The quarantine remark takes precedence; the remark for a missing file is added only when no
    // quarantine applies.
    if ((event.kind == kEventCreate && s.quarantine_on_create) ||
        (event.kind == kEventCreateOther && s.ah_quarantine_on_create))
      message += u" " + ModuleString(83);
    else if (!exists)
      message += u" " + ModuleString(88);
    AppendRecordField(u"UINFO", message.c_str(), t->status, 1024, true);
  }
  WCHAR name[201] = {}, kinds[256] = {};
  char narrow[201] = {};
  std::memcpy(narrow, event.infiltration, 200);
  AnsiToWide(narrow, name, 201);
  VirusKindText(event.virus_type_flags, kinds, 256);
  InfectionInfoText(event.finding_flags, name, kinds, t->infection, 512);
  // Four codes set kScanCanClean further down, but only 23 sets `cleanable`, which ReportEvent
  // uses to choose the request kind. ScanFileRequest itself writes 23 for a cleanable file and 16,
  // which lands in the default, for others.
  switch (event.cleaning_code) {
    case 17: AppendString(t->infection, u"@CLN=CAA", 512); break;
    case 18:
    case 19: AppendString(t->infection, u"@CLN=CAC", 512); break;
    case 23:
      AppendString(t->infection, u"@CLN=AAA", 512);
      t->cleanable = true;
      break;
    default: AppendString(t->infection, u"@CLN=BAA", 512); break;
  }
  if (event.cleaning_code == 17 || event.cleaning_code == 18 || event.cleaning_code == 19 ||
      event.cleaning_code == 23)
    t->result_flags |= kScanCanClean;
  AppendString(t->status, u"%INFECTED=", 1024);
  if (event.finished_report == 1) {
    t->finished_report = true;
    AppendString(t->status, u"%ACTION=AC", 1024);
  }
  if (QuarantinesOnCreate(report_kind)) AppendString(t->status, u"%ACTION=AQ%ACTION=AD", 1024);
  if (event.check_key_flags) {
    // One character more than the event's field, for the same reason as with the path: a key of
    // full width must still end in a zero.
    WCHAR key[81] = {};
    std::memcpy(key, event.check_key, sizeof(event.check_key));
    AppendRecordField(u"CHKEY", key, t->status, 1024, false);
    t->result_flags |= event.check_key_flags;
  }
}

// ---- Queues ---------------------------------------------------------------------

std::size_t GrownCapacity(std::size_t capacity, std::size_t needed) {
  // Grows by an eighth of the needed count within fixed limits: capacity 0 needing 1 gives 4, 80
  // needing 81 gives 90, and 10000 needing 10001 gives 11024.
  if (needed <= capacity) return capacity;
  const std::size_t step = std::clamp<std::size_t>(needed / 8, 4, 1024);
  return std::max(capacity + step, needed);
}

template <typename T>
void Append(std::vector<T>& array, const T& value) {
  // Reserving first makes the growth rule above decide the capacity instead of the vector's own.
  // It may move the elements, so iterators taken earlier must not be used afterwards.
  array.reserve(GrownCapacity(array.capacity(), array.size() + 1));
  array.push_back(value);
}

// Besides answering, this can change the queue: an open and a create of the same finding that lie
// close together become one queued create. Boot events are never merged, since their path field
// holds no path. The caller must hold event_lock.
bool IsDuplicateEvent(std::vector<FgrdEvent>& queue, const FgrdEvent& record) {
  const FgrdDriverEvent& fresh = record.event;
  if (fresh.kind == kEventFloppyBoot) return false;
  for (FgrdEvent& queued : queue) {
    const FgrdDriverEvent& old = queued.event;
    if (!SamePath(old, fresh) || !SameNarrowIgnoringCase(old.infiltration, fresh.infiltration, 200) ||
        old.cleaning_code != fresh.cleaning_code || old.finding_flags != fresh.finding_flags ||
        old.virus_type_flags != fresh.virus_type_flags)
      continue;
    if (old.kind == fresh.kind) return true;
    // The times are unsigned, so the smaller is taken from the larger to avoid wrapping. Events
    // 2000000 units apart merge, while those 3000000 apart stay separate.
    const std::uint64_t apart = old.time > fresh.time ? old.time - fresh.time : fresh.time - old.time;
    const bool open_then_create = fresh.kind == kEventOpen && old.kind == kEventCreate;
    const bool create_then_open =
        (fresh.kind == kEventCreate || fresh.kind == kEventCreateOther) && old.kind == kEventOpen;
    if ((open_then_create || create_then_open) && apart <= kMergeWindow) {
      queued.event.kind = kEventCreate;
      return true;
    }
  }
  return false;
}

void RemoveReportedDuplicates(std::vector<FgrdEvent>& queue, const FgrdEvent& reported) {
  // Stops at the first record of the same path that is neither an open nor an execute, so opens
  // that follow a new create keep their own report. After a report on A, the queue open A, open B,
  // create A, open A becomes open B, create A, open A.
  for (auto it = queue.begin(); it != queue.end();) {
    if (!SamePath(it->event, reported.event)) {
      ++it;
    } else if (it->event.kind == kEventOpen || it->event.kind == kEventExecute) {
      it = queue.erase(it);
    } else {
      break;
    }
  }
}

bool QueueEvent(const FgrdEvent& record) {
  const std::uint32_t key = EventQueueKey(record.event.process_id);
  FgrdState& state = Fgrd();
  std::lock_guard<std::mutex> hold(state.event_lock);
  auto entry = std::find_if(state.queues.begin(), state.queues.end(),
                            [&](const FgrdEventQueue& q) { return q.key == key; });
  if (entry == state.queues.end()) {
    // The job is queued before its entry exists, but it cannot look for the entry until event_lock
    // is released, and by then both entry and record are in place. If the pool refuses, no entry
    // is left behind that would block a later job for this key.
    if (!state.pool ||
        !WorkPoolQueue(state.pool, &ProcessEventQueue, reinterpret_cast<void*>(static_cast<std::uintptr_t>(key))))
      return false;
    Append(state.queues, FgrdEventQueue{key, {}});
    entry = state.queues.end() - 1;
  }
  if (IsDuplicateEvent(entry->events, record)) return false;
  Append(entry->events, record);
  return true;
}

void ClearEventQueues() {
  FgrdState& state = Fgrd();
  std::lock_guard<std::mutex> hold(state.event_lock);
  // Swapping with an empty vector frees the memory, which clear() would not do. The entry stays
  // for the job that serves it; the job removes it on finding it empty.
  for (FgrdEventQueue& queue : state.queues) std::vector<FgrdEvent>().swap(queue.events);
}

DWORD ProcessEventQueue(void* argument) {
  const auto key = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
  FgrdState& state = Fgrd();
  auto find = [&] {
    return std::find_if(state.queues.begin(), state.queues.end(), [&](const FgrdEventQueue& q) { return q.key == key; });
  };
  std::unique_lock<std::mutex> hold(state.event_lock);
  for (;;) {
    // The job ends and removes its entry under one hold of the lock. A record arriving later thus
    // finds no entry and starts a new job, so none is stranded.
    auto entry = find();
    if (entry == state.queues.end()) return 0;
    if (entry->events.empty()) {
      state.queues.erase(entry);
      return 0;
    }
    // Works on a copy, because the queue may change while the lock is open. The original stays at
    // the front during the report, so repeats that arrive meanwhile are still recognised as
    // duplicates.
    const auto record = std::make_unique<FgrdEvent>(entry->events.front());
    hold.unlock();
    ReportEvent(record->report_kind, record->event, record->image_path[0] ? record->image_path : nullptr,
                record->name);
    hold.lock();
    // The old iterator may be invalid, since other threads can add or remove queues while the lock
    // is open. The front record is removed only if it is unchanged: an open that was merged into a
    // create during the report stays and is reported again as a create.
    entry = find();
    if (entry == state.queues.end()) return 0;
    // An unload may have emptied the queue meanwhile.
    if (!entry->events.empty() && std::memcmp(&entry->events.front(), record.get(), sizeof(FgrdEvent)) == 0)
      entry->events.erase(entry->events.begin());
    if (record->event.kind != kEventFloppyBoot) RemoveReportedDuplicates(entry->events, *record);
  }
}

// ---- Reports --------------------------------------------------------------------

int ReportEvent(std::uint32_t report_kind, const FgrdDriverEvent& event, const WCHAR* image_path, const char* name) {
  const FgrdSettings& s = Fgrd().settings;
  const bool boot = IsBoot(event, report_kind);
  bool exists = true;
  if (event.kind != kEventFloppyBoot) {
    WCHAR path[kDevicePathChars + 1] = {};
    std::memcpy(path, event.path, sizeof(event.path));
    // A network path is tested with the rights of the process that caused the event, as this
    // service's own account may not reach the share. The thread must return to its own identity
    // before going on.
    const bool impersonated = (event.path_flags & kPathNetwork) && ImpersonateClient(event.process_id, 0);
    exists = NativeFileExists(path);
    if (impersonated) win::RevertToSelf();
  }
  // An opened or executed file that is gone by now needs no report. Created and renamed files are
  // still reported, with `exists` false changing the text and the request kind.
  if (!exists && (event.kind == kEventOpen || event.kind == kEventExecute)) return 1;
  auto texts = std::make_unique<DetectionTexts>();
  FormatDetection(event, exists, image_path, texts.get(), report_kind);
  // For this report kind the event's own text replaces the tagged infection fields built by
  // FormatDetection.
  if (report_kind == kReportCreatedOther) {
    char narrow[201] = {};
    std::memcpy(narrow, event.infiltration, 200);
    AnsiToWide(narrow, texts->infection, 512);
  }
  // The item and the request below hold pointers into `texts`, so it has to live until the host
  // call returns.
  const ResultItem item{texts->object, texts->infection, texts->status, -1, {0, 0, 0, 0}};
  ResultBlock* block = PackResultBlock(&item, 1, nullptr, 0, 0, 2);
  if (!block) return 1;
  void* block_pointer = block;
  std::uint32_t context = 0;
  ScanObjectRequest request{};
  request.object_name = boot ? u"noname" : texts->display;
  request.display_name = request.object_name;
  request.kind_a = boot ? (texts->cleanable ? 2u : 0u) : (texts->cleanable ? 0x1001Au : 0x10018u);
  // Overrides the choice above: a file that is missing, or is quarantined on creation, gets kind 1
  // whether or not it is cleanable.
  if (!exists || QuarantinesOnCreate(report_kind)) request.kind_a = 1;
  request.kind_b = s.sec_clean ? 3 : 1;
  if (!boot) {
    if (s.sec_rename) request.kind_b |= 0x100;
    if (s.sec_delete) request.kind_b |= 0x10;
  }
  request.word16 = boot ? 1 : 0;
  request.options = 4;
  if (!boot) {
    // The place of the extension in the display name, as a character
    // offset: this record keeps 32 bits there.
    const int length = win::lstrlenW(texts->display);
    int dot = -1, slash = -1;
    for (int i = 0; i < length; ++i) {
      if (texts->display[i] == u'.') dot = i;
      if (texts->display[i] == u'\\') slash = i;
    }
    // A dot counts only after the last backslash. "C:\x.exe" gives 5, the place of "exe";
    // "C:\a.b\file" has no extension and gives its length, 11.
    request.word28 = static_cast<std::uint32_t>(dot > slash ? dot + 1 : length);
  }
  request.param_a = boot ? 0x60004 : 0x6000C;
  request.param_b = 4;
  request.result_block = &block_pointer;
  request.context = &context;
  request.result_flags = &texts->result_flags;
  int result = 1;
  // A finished finding is only passed on for the record; no answer is awaited and the result stays
  // 1.
  if (texts->finished_report) {
    std::vector<ResultItem> items;
    FindItems(block, &items);
    HostReportResults(event.process_id, items.data(), static_cast<DWORD>(items.size()), 14, 0, 0);
  } else {
    request.param_a |= 4;
    request.options = 4;
    request.param_b = 4;
    DWORD answer = 1;
    if (CallHost(HOST_SCAN_OBJECT, event.process_id, 0, &request, sizeof(request), nullptr, nullptr, &answer) !=
        kStatusOk) {
      answer = 1;
      result = 0;
    }
    // The matter ends when bit 0x1000000 is set or the low 12 bits are all clear: 1 leaves the
    // result at 1, while 0x1000001 and 0 both make it 0.
    if ((answer & kAnswerEnds) || !(answer & kAnswerDone)) result = 0;
    // Any one of the bits in 0x1A is enough, so an answer of 0x10 counts as cleaned and an answer
    // of 1 does not.
    if (answer & kAnswerCleaned) {
      Fgrd().own_cleaned += 1;
      StatusText();
    }
    // Passes on bit 25 of the answer as the lowest bit, with 2 always set: the value is 3 when the
    // bit is there and 2 otherwise, also after a failed call.
    if (name && name[0]) HostNamedValue(name, ((answer >> 25) & 1) | 2);
  }
  std::free(block);
  return result;
}

// Has the host scan the file while the requester waits, and sets `deny` from the result flags. A
// finding is also turned into the same kind of record the driver delivers, so the queue and the
// report treat both alike.
DWORD ScanFileRequest(const ScanRequest& r, bool* deny) {
  *deny = false;
  FgrdState& state = Fgrd();
  const FgrdSettings& s = state.settings;
  std::u16string object = u"?K?";
  object += r.name;
  // Quarantine on creation goes before cleaning; with neither the option stays 0, which also
  // selects the other pair of parameters below.
  std::uint32_t option = 0;
  if ((r.kind == kEventCreate && s.quarantine_on_create) || (r.kind == kEventCreateOther && s.ah_quarantine_on_create))
    option = 0x10010;
  else if (s.scan.targets[kTargetFile].action & kActionBitClean)
    option = 2;
  void* block = nullptr;
  std::uint32_t context = 0, flags = 0;
  ScanObjectRequest request{};
  request.object_name = object.c_str();
  request.display_name = object.c_str();
  request.kind_a = 0x1001A;
  request.word16 = 0xFFFFFFFFu;
  request.options = option;
  request.param_a = option ? 0x24 : 0x20;
  request.param_b = option ? 0x13 : 0x813;
  request.result_block = &block;
  request.context = &context;
  request.result_flags = &flags;
  DWORD result = 1;
  if (CallHost(HOST_SCAN_OBJECT, r.process_id, 0, &request, sizeof(request), nullptr, nullptr, &result) != kStatusOk)
    result = 1;
  if (flags & kScanFound) {
    std::vector<ResultItem> items;
    FindItems(block, &items);
    auto record = std::make_unique<FgrdEvent>();
    // Fields not set below, such as the time, must read as zero, and the texts must be terminated
    // even when nothing is copied into them.
    std::memset(record.get(), 0, sizeof(FgrdEvent));
    FgrdDriverEvent& e = record->event;
    record->report_kind = r.kind == kEventCreateOther ? kReportCreatedOther
                          : r.kind == kEventCreate    ? kReportCreated
                                                      : kReportEvent;
    e.kind = r.kind;
    e.infected = 1;
    CopyString(e.path, r.name, kDevicePathChars);
    if (!items.empty() && items[0].infection) WideToAnsi(items[0].infection, e.infiltration, 200);
    e.process_id = r.process_id;
    e.cleaning_code = (flags & kScanCanClean) ? 23 : 16;
    // With none of the low three bits set, InfectionInfoText describes this finding as "unk" and
    // gives it no name field.
    e.finding_flags = 0x18;
    e.passed_value = 1;
    e.volume_offset = r.volume_offset;
    e.path_flags = r.path_flags;
    if (flags & kScanCheckKey) e.check_key_flags = flags & kScanKeptFlags;
    char key[81] = {};
    if ((flags & kScanCheckKey) && !items.empty() && items[0].status) {
      WCHAR chkey[81] = {};
      ScanRecordField(items[0].status, u"CHKEY", chkey, 81, nullptr);
      CopyString(e.check_key, chkey, 80);
      WideToAnsi(chkey, key, 81);
      RecordInput named;
      named.Add(0x8200F, &e.kind, 1);
      SendNamedRecords(key, named);
    }
    const bool found_image = GetProcessImagePath(r.process_id, record->image_path, kImagePathChars) != 0;
    if (found_image && (flags & kScanCheckKey)) {
      WCHAR dos_path[260] = {};
      if (!DevicePathToDosPathAs(r.name, dos_path, 260, r.process_id)) dos_path[0] = 0;
      const std::uint8_t fifteen = 15, one = 1;
      RecordInput records;
      records.AddWide(0x49007, record->image_path);
      records.AddWide(0x89001, record->image_path);
      records.Add(0x42004, &fifteen, 1);
      records.Add(0x42006, &one, 1);
      records.AddNarrow(0x88012, key);
      records.AddWide(0x89013, dos_path);
      // This record kind has a head of just the 4-byte count, hence offset 0.
      const std::string input = records.Build(std::string(4, '\0'), 0);
      HostEventReply reply{};
      DWORD reply_length = sizeof(reply), answer = 1;
      if (CallHost(HOST_EVENT_RECORDS, r.process_id, 0, input.data(), static_cast<DWORD>(input.size()), &reply,
                   &reply_length, &answer) == kStatusOk &&
          (answer == 0 || answer == 6)) {
        RecordInput named;
        // The reply is ended by force before it is read as a string, since the host may have
        // filled the whole field.
        reply.text[sizeof(reply.text) - 1] = 0;
        if (reply.text[0]) {
          std::strncpy(record->name, reply.text, 80);
          named.AddNarrow(0x88010, reply.text);
        }
        named.AddWide(0x89011, record->image_path);
        SendNamedRecords(key, named);
      }
    }
    // The order matters: a file in the restore store is deleted even when the prompt action is
    // off, and only then does that setting decide whether the finding is queued. Boot events skip
    // the test because they carry no path.
    if ((e.kind == kEventFloppyBoot || !SystemRestoreDrops(e)) && (s.scan.targets[kTargetFile].action & kActionBitPrompt))
      QueueEvent(*record);
  }
  // Counting and denial depend on these flags alone, not on whether a record was queued; a cleaned
  // file is counted but not denied.
  if (flags & kScanCountedFlags) {
    state.own_infected += 1;
    if (flags & kScanCleaned) state.own_cleaned += 1;
    else *deny = true;
    StatusText();
  }
  return result;
}

int FetchDriverEvent() {
  FgrdState& state = Fgrd();
  auto reply = std::make_unique<FgrdFetchReply>();
  std::memset(reply.get(), 0, sizeof(FgrdFetchReply));
  // A key of 0 means that no event was waiting. Any other key has to be handed back at the end to
  // acknowledge the event.
  if (!DriverControl(state.device, FGRD_IOCTL_FETCH_EVENT, nullptr, 0, reply.get(), sizeof(FgrdFetchReply)) ||
      reply->key == 0)
    return 0;
  auto record = std::make_unique<FgrdEvent>();
  std::memset(record.get(), 0, sizeof(FgrdEvent));
  const FgrdDriverEvent& e = reply->event;
  // The second creation kind goes as its scan requests do, under its own
  // quarantine switch.
  record->report_kind = e.kind == kEventCreate ? kReportCreated : e.kind == kEventCreateOther ? kReportCreatedOther
                                                                                              : kReportEvent;
  record->event = e;
  // The result can be ignored: on failure the image path is empty, and ProcessEventQueue then
  // passes null.
  GetProcessImagePath(e.process_id, record->image_path, kImagePathChars);
  if (e.kind == kEventFloppyBoot || !SystemRestoreDrops(e)) {
    // Must come before the lock, which QueueEvent takes itself. The lock is then held across the
    // host call, so for that time no worker can take another record and no other thread can queue
    // one.
    QueueEvent(*record);
    std::lock_guard<std::mutex> hold(state.event_lock);
    if (e.kind != kEventFloppyBoot && QuarantinesOnCreate(record->report_kind)) {
      auto texts = std::make_unique<DetectionTexts>();
      FormatDetection(e, true, nullptr, texts.get(), record->report_kind);
      const ResultItem item{texts->object, texts->infection, texts->status, -1, {0, 0, 0, 0}};
      ResultBlock* block = PackResultBlock(&item, 1, nullptr, 0, 0, 2);
      if (block) {
        void* block_pointer = block;
        std::uint32_t context = 0;
        ScanObjectRequest request{};
        request.object_name = texts->display;
        request.display_name = texts->display;
        request.kind_a = kQuarantineRequest;
        request.options = kQuarantineRequest;
        request.param_a = 4;
        request.param_b = 20;
        request.result_block = &block_pointer;
        request.context = &context;
        DWORD result = 0;
        // Only an answer equal to the requested action confirms the quarantine; the file is not
        // deleted on any other answer or on a failed call.
        if (CallHost(HOST_SCAN_OBJECT, e.process_id, 0, &request, sizeof(request), nullptr, nullptr, &result) ==
                kStatusOk &&
            result == kQuarantineRequest) {
          // Deleted with the rights of the process that made the file.
          if (ImpersonateClient(e.process_id, 0)) {
            win::DeleteFileW(texts->display);
            win::RevertToSelf();
          }
          state.own_cleaned += 1;
          StatusText();
        }
        std::free(block);
      }
    }
  }
  // Reached for every fetched event, including duplicates that were not queued and files already
  // deleted from the restore store.
  DriverControl(state.device, FGRD_IOCTL_ACK_EVENT, &reply->key, sizeof(reply->key), nullptr, 0);
  return 1;
}

}  // namespace orvex::fgrd
