// The service's answers to the control centre's requests beyond the module
// calls: settings and task notices, the logs, the notification text, the
// suspicious files, and the commands of the control centre's own module
// 'CCPl' (display texts of tasks, system information, notice formats and
// its task types).
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/scheduler_task.h"
#include "common/xml_tree.h"
#include "outside/kernel/kernel_service.h"
#include "platform/files.h"
#include "platform/text.h"
#include "plugins/framework/record_log.h"

namespace orvex::kernel {

namespace {

// The one module for which ScanSettingLimits gives a list of items.
constexpr DWORD kFileMonitorModuleId = ModuleId("FGRD");

// The index counts words, not bytes: index 1 reads bytes 4 to 7, which is why callers ask for a
// length of at least 8 first. The copy allows data at an address not aligned to 4.
std::uint32_t Word(const void* data, DWORD index) {
  std::uint32_t value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(data) + 4 * index, 4);
  return value;
}

// An unknown kind gives null, which LogPath turns into an empty path and the log requests into
// kStatusBadArgument.
const char16_t* LogName(std::uint32_t kind) {
  return kind == kThreatLog ? u"virlog.dat" : kind == kEventLog ? u"warnlog.dat" : nullptr;
}

// The log's path, or empty when the installation folder is not known.
std::u16string LogPath(std::uint32_t kind) {
  WCHAR install[win::MAX_PATH];
  const char16_t* name = LogName(kind);
  if (!name || !ReadInstallDir(install, win::MAX_PATH)) return {};
  // No separator is put between the folder and "logs", so the installation folder has to come with
  // its closing backslash.
  return std::u16string(install) + u"logs\\" + name;
}

// A text with its terminator into a reply: 5 with the needed size when it
// does not fit.
DWORD PutText(const std::u16string& text, void* out, DWORD* out_length) {
  // Counted in bytes with the terminator: a text of 3 characters needs 8. A null buffer is
  // answered like one that is too small, so a caller can ask for the size first.
  const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
  if (*out_length < needed || !out) {
    *out_length = needed;
    return kStatusBufferTooSmall;
  }
  std::memcpy(out, text.c_str(), needed);
  *out_length = needed;
  return kStatusOk;
}

// The control centre's own task types: running an application (its action
// 0), compacting the logs (a system task) and the start-up scan (action 2).
struct OwnTaskType {
  DWORD flags;
  const char16_t* name;
};
// The position in this table is the action code that tasks carry and the index that
// MODULE_TASK_TYPE takes. Moving an entry would give stored tasks another type's flags and name.
constexpr OwnTaskType kOwnTaskTypes[] = {
    {0, u"Запуск приложения"},
    {kSystemTaskType, u"Сжатие логов"},
    {0, u"Проверка при загрузке Windows"},
};

std::u16string DwordText(DWORD value) { return win::WideFromUtf8(std::to_string(value)); }

}  // namespace

// Adds one to a 32-bit counter at a byte offset in the shared area. It needs slot_lock_ although
// no slot is touched: AssignSlot and ChangeSlot rewrite the whole head under that lock, and a step
// made between their read and write would be lost. The counter wraps from 0xFFFFFFFF to 0, so only
// a difference from the last value seen has a meaning.
void KernelService::BumpSharedCounter(DWORD offset) {
  std::lock_guard<std::mutex> hold(slot_lock_);
  DWORD size = 0;
  std::uint8_t* area = server_ ? TransportSharedArea(server_, &size) : nullptr;
  if (!area || offset + 4 > size) return;
  TransportLockShared(server_);
  std::uint32_t value;
  std::memcpy(&value, area + offset, 4);
  ++value;
  std::memcpy(area + offset, &value, 4);
  TransportUnlockShared(server_);
}

// Takes the codes OnRequest does not handle itself. The small ones are answered in place, the
// others go to a method of their own; the shared counters are raised only after the work has
// succeeded.
DWORD KernelService::ControlRequest(DWORD code, DWORD process_id, const void* data, DWORD length,
                                    void* reply, DWORD reply_capacity) {
  switch (code) {
    case KERNEL_MODULE_SETTINGS_CHANGED:
      if (!data || length < 8) return kStatusBadArgument;
      // The service itself reloads nothing here; it logs the module's id, the second word, and
      // raises the counter.
      Journal("module 0x%08X: settings changed by process %u", Word(data, 1), process_id);
      BumpSharedCounter(offsetof(KernelSharedArea, settings_counter));
      return kStatusOk;
    case KERNEL_SETTINGS_CHANGED:
      // Reloading comes before the counter, so whoever sees the new count finds the service
      // already working with the new settings.
      ReloadSettings();
      BumpSharedCounter(offsetof(KernelSharedArea, settings_counter));
      return kStatusOk;
    case KERNEL_MODULE_MESSAGE: {
      if (!data || length < kModuleMessageHeaderSize) return kStatusBadArgument;
      ModuleMessageRequest message{};
      // A request may be shorter than the full record, since its text can end early; the copy
      // takes what is there and the rest keeps its initial value. A longer one is cut at the
      // record's size.
      std::memcpy(&message, data, std::min<DWORD>(length, sizeof(message)));
      // The text has to follow the header directly, because it is read from the record's own field
      // and not through this offset.
      if (message.text_offset != kModuleMessageHeaderSize) return kStatusBadArgument;
      // The sender's text may fill the whole field without a terminator, and the conversion for
      // the journal reads up to one.
      message.text[kModuleMessageChars - 1] = 0;
      Journal("module 0x%08X: message style 0x%X default %u flags 0x%X: %s", message.module_id, message.style,
              message.default_answer, message.flags, win::Utf8FromWide(message.text).c_str());
      return kStatusOk;
    }
    case KERNEL_SCAN_SETTING_LIMITS:
      return ScanSettingLimits(data, length, reply, reply_capacity);
    case KERNEL_CLEAR_LOG: {
      if (!data || length < 8) return kStatusBadArgument;
      const std::u16string path = LogPath(Word(data, 1));
      if (path.empty()) return kStatusBadArgument;
      // The same lock as in DeleteLogRecords and CompactLogs, so these three never rewrite a log
      // at the same time.
      std::lock_guard<std::mutex> hold(ServiceLogLock());
      // In place: a reader that holds the file open sees the new header.
      RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
      if (!log) return kStatusFailed;
      // The result is kept so that the log is closed before a failure is returned.
      const int restarted = RestartRecordLog(log);
      CloseRecordLog(log);
      if (!restarted) return kStatusFailed;
      // Raised after the close, when the new header is in place for readers that reload on the
      // change.
      BumpSharedCounter(offsetof(KernelSharedArea, status_counter));
      return kStatusOk;
    }
    case KERNEL_TEST_NOTIFICATION:
      return StartTestNotification();
    case KERNEL_DELETE_LOG_RECORDS:
      return DeleteLogRecords(data, length);
    case KERNEL_COMPACT_LOGS:
      return CompactLogs();
    case KERNEL_NOTIFICATION_TEXT: {
      std::u16string text;
      {
        // The text is copied under its lock and sent after the release, so writers of the
        // notification do not wait for the reply to be filled.
        std::lock_guard<std::mutex> hold(notice_lock_);
        text = notification_;
      }
      // The needed size that PutText stores stays in this local variable; the caller learns only
      // that its buffer was too small.
      DWORD out_length = reply_capacity;
      // The control centre grows its buffer while the answer is 7.
      return PutText(text, reply, &out_length) == kStatusOk ? kStatusOk : kStatusNotHandled;
    }
    case KERNEL_SUSPICIOUS_FILES:
      return SuspiciousFiles(data, length, reply, reply_capacity);
    case KERNEL_QUARANTINE:
      return QuarantineRequest(process_id, data, length, reply, reply_capacity);
    default:
      return kStatusNotHandled;
  }
}

// The reply is one block: the head, the items, then the text of removed extensions, found through
// the offsets in the head. A module that is not running is refused, even where the answer would be
// the empty list.
DWORD KernelService::ScanSettingLimits(const void* data, DWORD length, void* reply, DWORD reply_capacity) {
  if (!data || length < 8 || !reply || reply_capacity < sizeof(ScanLimitsReply)) return kStatusBadArgument;
  const DWORD module_id = Word(data, 1);
  if (!FindRunning(module_id)) return kStatusBadArgument;
  ScanLimitsReply head{};
  // Set for the empty list as well, where it points just behind the head and the item count keeps
  // its initial value.
  head.items_offset = sizeof(ScanLimitsReply);
  if (module_id != kFileMonitorModuleId) {
    // Every other module scans with the whole block: no limits of its own.
    EncodeLinkRecord(head, reply);
    return kStatusOk;
  }
  // The file monitor scans files as they are opened and boot sectors as they
  // are read: it uses the methods, the file, boot, self-extractor and packer
  // targets and the extension lists, and starts with files without an
  // extension removed. Logging every object and the other targets it cannot
  // serve stay fixed at off.
  constexpr auto Target = [](std::uint32_t index, std::uint32_t kind) { return index << 20 | kind << 16; };
  // Target puts the index from bit 20 and the kind from bit 16: Target(0, 1) is 0x10000 and
  // Target(7, 1) is 0x710000. These ids therefore cannot meet the plain ones, 1 to 6.
  const ScanLimitItem items[] = {
      {1, 1, 1},           {2, 1, 1},           {3, 1, 1},           {6, 0, 1},
      {4, 0, 0},           {Target(0, 1), 1, 0}, {Target(1, 1), 1, 1}, {Target(2, 1), 0, 0},
      {Target(3, 1), 0, 1}, {Target(4, 1), 0, 1}, {Target(5, 1), 0, 0}, {Target(6, 1), 0, 0},
      {Target(7, 1), 0, 0},
  };
  static constexpr char16_t kRemoved[] = u"||";
  // The text starts right behind the last item, and its size in the next check includes the
  // terminator: 3 characters, 6 bytes. The check at the top covered the head alone; this one
  // covers the whole reply before anything is written.
  const DWORD texts_at = sizeof(head) + sizeof(items);
  if (reply_capacity < texts_at + sizeof(kRemoved)) return kStatusBufferTooSmall;
  auto* out = static_cast<std::uint8_t*>(reply);
  head.item_count = static_cast<std::uint32_t>(std::size(items));
  head.removed_offset = texts_at;
  EncodeLinkRecord(head, out);
  for (std::size_t i = 0; i < std::size(items); ++i)
    EncodeLinkRecord(items[i], out + sizeof(head) + i * sizeof(ScanLimitItem));
  std::memcpy(out + texts_at, kRemoved, sizeof(kRemoved));
  return kStatusOk;
}

// The request carries two arrays of equal count, each at its own offset: entry i of the one is a
// record's sequence number, entry i of the other its offset in the log. Both are needed to mark
// the record.
DWORD KernelService::DeleteLogRecords(const void* data, DWORD length) {
  if (!data || length < sizeof(LogRecordsRequest)) return kStatusBadArgument;
  const LogRecordsRequest request = DecodeLinkRecord<LogRecordsRequest>(data);
  // The ends are computed in 64 bits. A count of 0x40000000 makes 4 * count equal to 2^32, which
  // would be 0 in 32 bits and pass the length check.
  const std::uint64_t sequences_end = std::uint64_t{request.sequences_offset} + 4ull * request.count;
  const std::uint64_t offsets_end = std::uint64_t{request.offsets_offset} + 4ull * request.count;
  if (request.header_size != sizeof(LogRecordsRequest) || sequences_end > length || offsets_end > length)
    return kStatusBadArgument;
  const std::u16string path = LogPath(request.log_kind);
  if (path.empty()) return kStatusBadArgument;
  std::lock_guard<std::mutex> hold(ServiceLogLock());
  // The open below would create a missing log; deleting records from one that does not exist is to
  // fail instead of leaving an empty file.
  if (win::GetFileAttributesW(path.c_str()) == win::INVALID_FILE_ATTRIBUTES) return kStatusFailed;
  RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  if (!log) return kStatusFailed;
  DWORD marked = 0;
  for (std::uint32_t i = 0; i < request.count; ++i) {
    const std::uint32_t sequence = Word(static_cast<const std::uint8_t*>(data) + request.sequences_offset, i);
    const std::uint32_t offset = Word(static_cast<const std::uint8_t*>(data) + request.offsets_offset, i);
    // Adds up the results of the marking calls. Fewer marks than requested is no error: the
    // journal shows both numbers, and the counter is raised only if something was marked.
    marked += MarkRecordDeleted(log, sequence, offset);
  }
  CloseRecordLog(log);
  Journal("log %u: %u of %u records deleted", request.log_kind, marked, request.count);
  if (marked) BumpSharedCounter(offsetof(KernelSharedArea, status_counter));
  return kStatusOk;
}

// Both logs lose the records the user deleted; a log that is not there yet
// has nothing to compact.
DWORD KernelService::CompactLogs() {
  // Held over both logs. A failure with one is remembered in status and the other is still
  // compacted.
  std::lock_guard<std::mutex> hold(ServiceLogLock());
  DWORD status = kStatusOk;
  bool compacted = false;
  for (const std::uint32_t kind : {kThreatLog, kEventLog}) {
    const std::u16string path = LogPath(kind);
    if (path.empty()) return kStatusBadArgument;
    if (win::GetFileAttributesW(path.c_str()) == win::INVALID_FILE_ATTRIBUTES) continue;
    // In place, under the writer's lock: a reader keeps its handle and
    // sees the new start time.
    RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
    // Taken before compacting, since the count of deleted records and the old end of data are
    // needed for the journal afterwards.
    const RecordLogHeader before = log ? RecordLogCurrentHeader(log) : RecordLogHeader{};
    if (!log || !CompactRecordLog(log)) {
      // The start time tells whether anything was done: if it is the same before and after, the
      // log is passed over without a journal line and without a signal to readers.
      status = kStatusFailed;
    } else if (const RecordLogHeader after = RecordLogCurrentHeader(log);
               std::memcmp(&after.started, &before.started, sizeof(after.started)) != 0) {
      compacted = true;
      Journal("log %u: %u deleted records dropped, %u bytes freed", kind, before.deleted_count,
              before.end_of_data - after.end_of_data);
    }
    CloseRecordLog(log);
  }
  // One step is enough for both logs, and none is made when neither changed.
  if (compacted) BumpSharedCounter(offsetof(KernelSharedArea, status_counter));
  return status;
}

// Answers the commands addressed to the control centre's own module, which is not a loaded one.
// out_length goes in as the room in bytes and comes out as the size written or needed;
// ModuleRequest copies it into the reply header.
DWORD KernelService::OwnModuleCommand(DWORD command, const void* in, DWORD in_length, void* out,
                                      DWORD* out_length) {
  switch (command) {
    case CCPL_MESSAGE_DOCUMENT:
      return TaskDisplay(in, in_length, out, out_length);
    case CCPL_SYSTEM_INFO: {
      utsname name{};
      // The record starts zeroed, so if the call fails the values below are empty texts.
      uname(&name);
      // Lines end with a carriage return alone; ESC B starts a bold
      // heading and a tab splits a line into its two columns.
      const std::string text = std::string("\x1B" "BСистема\rЯдро\t") + name.sysname + " " + name.release +
                               "\rАрхитектура\t" + name.machine + "\rУзел\t" + name.nodename;
      // The escape and its letter B are two literals above because B is a hex digit: written
      // together they would be read as one longer escape.
      return PutText(win::WideFromUtf8(text), out, out_length);
    }
    case CCPL_NOTICE_FORMAT: {
      if (!in || in_length < 4) return kStatusBadArgument;
      const std::uint32_t kind = Word(in, 0);
      // The names between percent signs go out as they are; nothing is filled in here.
      if (kind == kNoticeVirus)
        return PutText(u"Обнаружен вирус %VIRUSNAME% в объекте %OBJECT% (%MODULE%, %DATE% %TIME%)", out,
                       out_length);
      if (kind == kNoticeError)
        return PutText(u"Ошибка модуля %MODULE%: %MESSAGE% (%DATE% %TIME%)", out, out_length);
      return kStatusBadArgument;
    }
    case MODULE_TASK_TYPE: {
      if (!in || in_length < 4) return kStatusBadArgument;
      const std::uint32_t index = Word(in, 0);
      // Valid are 0 to 2, the positions in kOwnTaskTypes.
      if (index >= std::size(kOwnTaskTypes)) return kStatusBadArgument;
      const std::u16string name = kOwnTaskTypes[index].name;
      const DWORD needed = sizeof(TaskTypeReplyHead) + static_cast<DWORD>((name.size() + 1) * 2);
      if (!out || *out_length < needed) {
        *out_length = needed;
        return kStatusBufferTooSmall;
      }
      // The last field is the offset of the name, which follows the head directly with its
      // terminator.
      EncodeLinkRecord(TaskTypeReplyHead{0, kOwnTaskTypes[index].flags, sizeof(TaskTypeReplyHead)}, out);
      std::memcpy(static_cast<std::uint8_t*>(out) + sizeof(TaskTypeReplyHead), name.c_str(),
                  (name.size() + 1) * 2);
      *out_length = needed;
      return kStatusOk;
    }
    default:
      *out_length = 0;
      return kStatusNotHandled;
  }
}

// The display texts of one task: a stored one by its number, a new one from
// the task's values in the request.
DWORD KernelService::TaskTypeFlags(DWORD module_id, DWORD action) {
  if (module_id == kControlCentreModuleId) return action < std::size(kOwnTaskTypes) ? kOwnTaskTypes[action].flags : 0;
  LoadedModule* module = FindRunning(module_id);
  if (!module) return 0;
  // Room for the fixed part and 512 more bytes for the text that comes with the flags. The text is
  // not used, only the second word of the answer.
  std::uint8_t reply[kGetTextMinOutput + 2 * 256] = {};
  DWORD length = sizeof(reply);
  if (Call(*module, MOD_GET_TEXT, &action, 4, reply, &length, nullptr) != kStatusOk || length < 8) return 0;
  return Word(reply, 1);
}

// Parses the request document, fills a task from the store or from the request, turns it into
// texts and writes those as a new document. All of this runs again when the caller comes back with
// a larger buffer, so the needed size can differ between two calls.
DWORD KernelService::TaskDisplay(const void* in, DWORD in_length, void* out, DWORD* out_length) {
  if (!in || in_length == 0) return kStatusBadArgument;
  const char* text = static_cast<const char*>(in);
  // The input need not end with a terminator, so the search for one stops at in_length.
  const DWORD text_length = static_cast<DWORD>(strnlen(text, in_length));
  char16_t item[64];
  std::uint32_t item_capacity = 64;
  CommDoc* request = CommDocParse(text, static_cast<std::int32_t>(text_length), item, &item_capacity, 0);
  if (!request) return kStatusBadArgument;
  SchedulerTask task{};
  // Defaults go in first, because a new task's request may leave values out; the results of the
  // reads below are not checked for that reason.
  SetTaskDefaults(&task);
  bool known = false;
  if (win::lstrcmpiW(item, u"GET_SCHEDULED_TASKS") == 0) {
    std::uint32_t id = 0;
    // A stored task is known only if the number is in the request and the task can be loaded.
    known = NodeGetDword(request->doc, request->data, u"REGID", &id) && SchedulerTaskLoadById(id, &task);
  } else if (win::lstrcmpiW(item, u"GET_NEW_SCHEDULED_TASK_DISPLAY") == 0) {
    NodeGetDword(request->doc, request->data, u"ModuleID", &task.ModuleID);
    NodeGetDword(request->doc, request->data, u"ActionCode", &task.ActionCode);
    NodeGetDword(request->doc, request->data, u"TriggerType", &task.TriggerType);
    NodeGetDword(request->doc, request->data, u"Enabled", &task.Enabled);
    std::uint32_t capacity = kTaskNameCapacity;
    NodeGetString(request->doc, request->data, u"Name", task.Name, &capacity);
    known = true;
  }
  // What is needed now lies in task, so the request can go before either way out.
  CommDocFree(request);
  if (!known) {
    SchedulerTaskFreeParams(&task);
    return kStatusBadArgument;
  }
  // The parameters shown are the task document's description.
  std::u16string params;
  if (task.Params && task.ParamsSize) {
    std::uint32_t module = 0, action = 0;
    XmlNode* data = nullptr;
    if (XmlDoc* doc = TaskDocParse(reinterpret_cast<const char*>(task.Params),
                                   static_cast<std::int32_t>(task.ParamsSize), &module, &action, &data)) {
      if (XmlNode* root = XmlPathFind(doc, nullptr, u"SCHEDULED_TASK", kXmlFind)) {
        std::uint32_t capacity = 0;
        // The first call asks only for the size. That size is taken to include the terminator,
        // which the string must not keep: a description of 5 characters gives 6, and the text is
        // cut back to 5 after the second call.
        if (XmlNodeGetAttr(doc, root, u"DESCRIPTION", nullptr, &capacity) == 0 && capacity) {
          params.resize(capacity);
          if (XmlNodeGetAttr(doc, root, u"DESCRIPTION", params.data(), &capacity) == 0)
            params.resize(capacity - 1);
          else
            params.clear();
        }
      }
      XmlDocFree(doc);
    }
  }
  // The number is the fallback for a module that is not loaded; the key of a loaded module
  // replaces it, and the control centre's own id gets a fixed name.
  std::u16string module_name = DwordText(task.ModuleID);
  for (const auto& module : modules_)
    if (module->id == task.ModuleID) module_name = module->key;
  if (task.ModuleID == kControlCentreModuleId) module_name = u"Центр управления";
  const std::u16string scheduled = task.TriggerType == kTaskUnset ? u"" : u"Тип " + DwordText(task.TriggerType);
  const std::u16string not_started = task.LastExec == kTaskUnset ? u"Не запускалась" : u"";
  // The description has been copied into params by now. task.Params must not be read after this,
  // only the task's plain fields.
  SchedulerTaskFreeParams(&task);

  // Both kinds of request get an answer under this one item name, also the one for a new task.
  CommDoc* answer = CommDocCreate(u"GET_SCHEDULED_TASKS", kControlCentreModuleId);
  if (!answer) return kStatusOutOfMemory;
  XmlNode* node = NodeAddSubnode(answer->doc, answer->data, u"TASK");
  node = node ? NodeAddSubnode(answer->doc, node, u"DISPLAY") : nullptr;
  const std::u16string name(task.Name);
  const DWORD flags = TaskTypeFlags(task.ModuleID, task.ActionCode);
  // The chain stops at the first part that fails, and a missing node stops it before the first
  // write.
  bool built = node && NodeWrite(answer->doc, node, u"MODULE_NAME", NODE_STRING, module_name.c_str(), 0) &&
               NodeWrite(answer->doc, node, u"TASK_NAME", NODE_STRING, name.c_str(), 0) &&
               NodeWrite(answer->doc, node, u"SCHEDULED", NODE_STRING, scheduled.c_str(), 0) &&
               NodeWrite(answer->doc, node, u"NOTSTART", NODE_STRING, not_started.c_str(), 0) &&
               NodeWrite(answer->doc, node, u"PARAMS", NODE_STRING, params.c_str(), 0) &&
               NodeWrite(answer->doc, node, u"FLAGS", NODE_DWORD, &flags, 4);
  std::uint32_t size = 0;
  // Called without a buffer to learn the size; the real write follows only if the caller's room is
  // large enough.
  if (built) CommDocWrite(answer, nullptr, &size);
  DWORD status = kStatusOutOfMemory;
  if (built && size) {
    if (!out || *out_length < size) {
      *out_length = size;
      status = kStatusBufferTooSmall;
    } else {
      std::uint32_t written = *out_length;
      // written goes in as the room and comes back as the length, which is then handed to the
      // caller.
      status = CommDocWrite(answer, static_cast<char*>(out), &written) ? kStatusOk : kStatusOutOfMemory;
      *out_length = written;
    }
  }
  CommDocFree(answer);
  return status;
}

}  // namespace orvex::kernel
