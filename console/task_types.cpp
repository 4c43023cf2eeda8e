/*
 * Edits the parameters of the control centre's own tasks, collects the task types of the module
 * panels, and gets parameter edits and display texts from plug-ins and the kernel service.
 * ListTaskTypes numbers the types of a panel from 0 and asks QueryTaskType until it fails; the
 * module and index found this way later identify the task in the other calls. Replies arrive in
 * buffers whose offsets and lengths are checked here before use. Failures come back as 0 or as
 * empty texts, without a message to the user.
 */
#include "console/task_types.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/common_settings.h"
#include "common/message_doc.h"
#include "common/settings_table.h"
#include "common/strings.h"
#include "console/dialog_hooks.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "platform/text.h"

namespace orvex::console {

namespace {

constexpr std::uint32_t kDocumentChars = 260;
constexpr std::uint32_t kDisplayRequestSize = 2048;
constexpr DWORD kPluginBufferMinimum = 4096;

// The start-up scan's two parameters.
struct StartupScanParams {
  DWORD thread_priority;
  DWORD scan_level;
};
// Ties each member to its XML name and default. The defaults equal kDefaultBootScanPriority and
// kDefaultBootScanLevel, the entries the dialog falls back to, so the places have to change
// together.
const SettingsTableEntry kStartupScanTable[] = {
    SettingDword(offsetof(StartupScanParams, thread_priority), u"thread_priority", static_cast<DWORD>(-2)),
    SettingDword(offsetof(StartupScanParams, scan_level), u"scan_level", 0x8000001E),
    SettingsTableEnd(),
};

std::u16string ReadString(XmlDoc* doc, XmlNode* data, const char16_t* name) {
  char16_t text[kDocumentChars] = {};
  std::uint32_t capacity = kDocumentChars;
  // A missing node and any result other than 1 both read as an empty string, so the dialog opens
  // with a blank field.
  if (!data || NodeGetString(doc, data, name, text, &capacity) != 1) return {};
  return text;
}

// A STRING value of any length, empty when missing.
std::u16string ReadLongString(XmlDoc* doc, XmlNode* node, const char16_t* name) {
  std::uint32_t capacity = 0;
  // The first call has no buffer and asks for the size; the second fetches the text. The resize
  // below cuts at the first zero character, so the terminator does not stay inside the string.
  NodeGetString(doc, node, name, nullptr, &capacity);
  if (!capacity) return {};
  std::u16string text(capacity, u'\0');
  if (NodeGetString(doc, node, name, text.data(), &capacity) != 1) return {};
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

}  // namespace

// The values are written after the dialog returns IDOK, so a cancel keeps the stored ones. Actions
// other than the two handled here give 0.
DWORD CConsoleTaskType::EditTaskParams(DWORD action, XmlDoc* task) {
  XmlNode* data = TaskDocGetData(task, kXmlFindOrCreate);
  if (action == kRunApplicationAction) {
    std::u16string file = ReadString(task, data, u"FILENAME");
    std::u16string folder = ReadString(task, data, u"DIRECTORY");
    std::u16string command_line = ReadString(task, data, u"CMDLINE");
    // A dialog function that was not installed counts as a cancel.
    const auto& dialog = Dialogs().run_application;
    if (!dialog || dialog(main_window(), &file, &folder, &command_line) != win::IDOK) return 0;
    NodeWrite(task, data, u"FILENAME", NODE_STRING, file.c_str(), 0);
    NodeWrite(task, data, u"DIRECTORY", NODE_STRING, folder.c_str(), 0);
    NodeWrite(task, data, u"CMDLINE", NODE_STRING, command_line.c_str(), 0);
    const std::size_t slash = file.rfind(u'\\');
    // The description is the file name alone: C:\Tools\backup.exe becomes backup.exe, and a name
    // without a backslash is used whole.
    TaskDocSetDescription(task, slash == std::u16string::npos ? file.c_str() : file.c_str() + slash + 1);
    return 1;
  }
  if (action == kStartupScanAction) {
    StartupScanParams params{};
    // Defaults go in first, so the dialog has usable values even when the task has no data node.
    SettingsDefaults(&params, kStartupScanTable, kAllGroups);
    if (data) SettingsFromXml(task, data, &params, kStartupScanTable, kAllGroups);
    std::u16string description;
    const auto& dialog = Dialogs().startup_scan;
    if (!dialog || dialog(main_window(), &params.thread_priority, &params.scan_level, &description) != win::IDOK)
      return 0;
    SettingsToXml(task, data, &params, kStartupScanTable, kAllGroups);
    TaskDocSetDescription(task, description.c_str());
    return 1;
  }
  return 0;
}

// A result of 0 also serves as the end mark for ListTaskTypes, and the entry's name and flags are
// then left as they were.
int QueryTaskType(CMainWnd& window, TaskTypeEntry* entry) {
  std::uint8_t reply[kTaskTypeReplySize] = {};
  DWORD length = sizeof(reply);
  const std::uint32_t index = entry->task_index;
  if (window.ModuleRequest(entry->module_id, MODULE_TASK_TYPE, &index, 4, reply, &length, nullptr) != 0) return 0;
  const auto head = DecodeLinkRecord<TaskTypeReplyHead>(reply);
  if (head.name_offset >= kTaskTypeNameLimit) return 0;
  // The reply is cut at byte 554: the name ends there at the latest.
  reply[kTaskTypeNameLimit] = reply[kTaskTypeNameLimit + 1] = 0;
  std::u16string name;
  // The offset comes from the module and may be odd, hence the memcpy. From 553 the loop reads
  // bytes 553 and 554, then stops at 555, so it does not pass the two zeroed bytes at 554 and 555.
  for (std::uint32_t at = head.name_offset; at + 1 < kTaskTypeNameLimit + 2; at += 2) {
    char16_t c;
    std::memcpy(&c, reply + at, 2);
    if (!c) break;
    name.push_back(c);
  }
  std::fill(std::begin(entry->name), std::end(entry->name), 0);
  CopyString(entry->name, name.c_str(), kTaskTypeNameChars);
  entry->flags = head.flags;
  return 1;
}

int ListTaskTypes(CMainWnd& window, std::vector<TaskTypeEntry>* list) {
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupScanners, 1);
  list->clear();
  for (const PanelRecord& record : window.panels()) {
    if (record.kind != kModuleInTree && record.kind != kModuleOutOfTree) continue;
    auto* panel = static_cast<CModulePanel*>(record.panel);
    // The numbers must run without a gap, because the first one that fails ends the module's list.
    for (std::uint32_t index = 0;; ++index) {
      TaskTypeEntry entry{};
      entry.module_id = panel->module_id();
      entry.task_index = index;
      if (!QueryTaskType(window, &entry)) break;
      // A hidden type is skipped but still uses up its index. If type 1 is hidden, the list holds
      // task_index 0 and 2, and these, not list positions, go into the task.
      if ((entry.flags & kSystemTaskType) && !kernel.ShowSystemTasks) continue;
      // Built as a separate string because entry.name is both a source and the target; it is
      // cleared only afterwards.
      const std::u16string name = panel->DisplayName() + u" - " + entry.name;
      std::fill(std::begin(entry.name), std::end(entry.name), 0);
      CopyString(entry.name, name.c_str(), kTaskTypeNameChars);
      list->push_back(entry);
    }
  }
  return static_cast<int>(list->size());
}

int SendTaskParamsRequest(CMainWnd& window, TaskParamsRequest* request) {
  CModulePanel* panel = window.FindPanel(request->module_id);
  if (!panel) return 0;
  const DWORD size = static_cast<DWORD>(request->document.size());
  // Even an empty document gets 4096 bytes of room for the answer.
  DWORD capacity = std::max(size, kPluginBufferMinimum);
  // The second attempt uses the size the plug-in asked for. A 100-byte document starts with 4096
  // bytes; if the plug-in reports 6000, the call is repeated once with 6000.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::uint8_t> input(sizeof(EditTaskInput) + capacity, 0);
    EditTaskInput head{sizeof(EditTaskInput), request->action, sizeof(EditTaskInput), size};
    std::memcpy(input.data(), &head, sizeof(head));
    std::memcpy(input.data() + sizeof(head), request->document.data(), size);
    std::vector<std::uint8_t> output(capacity, 0);
    DWORD length = capacity;
    DWORD result = 0;
    const DWORD status = panel->CallPluginIoctl(UI_EDIT_TASK_PARAMS, input.data(),
                                                static_cast<DWORD>(sizeof(head) + size), output.data(), &length,
                                                &result);
    if (status == kStatusBufferTooSmall && attempt == 0) {
      // A plug-in that never has enough is not followed past the limit.
      if (length == 0 || length > kLinkGrowthLimit) return 0;
      capacity = length;
      continue;
    }
    // A good status with a zero result also means no edit, and the request keeps its old text.
    if (status != kStatusOk || !result) return 0;
    // The reported length is held to the buffer's size, so a larger figure cannot cause a read
    // past the end.
    request->document.assign(reinterpret_cast<const char*>(output.data()), std::min(length, capacity));
    return 1;
  }
  return 0;
}

void QueryTaskDisplay(CMainWnd& window, const SchedulerTask& task, TaskDisplay* display) {
  QueryTaskDisplay(window.link(), task, display);
}

void QueryTaskDisplay(KernelLink& link, const SchedulerTask& task, TaskDisplay* display) {
  *display = TaskDisplay{};
  CommDoc* request = nullptr;
  // A registered task is asked for by its id alone. With RegId 0 the whole record is sent, which
  // lets the service describe a task that has not been saved.
  if (task.RegId) {
    request = CommDocCreate(u"GET_SCHEDULED_TASKS", 0);
    const std::uint32_t one = 1;
    if (request) {
      NodeWrite(request->doc, request->data, u"DISPLAY", NODE_DWORD, &one, 4);
      NodeWrite(request->doc, request->data, u"REGID", NODE_DWORD, &task.RegId, 4);
    }
  } else {
    request = CommDocCreate(u"GET_NEW_SCHEDULED_TASK_DISPLAY", 0);
    // The task's stored values, as the service reads them.
    if (request) SettingsToXml(request->doc, request->data, &task, kSchedulerTaskTable, kAllGroups);
  }
  if (!request) return;
  std::string text(kDisplayRequestSize, '\0');
  std::uint32_t size = kDisplayRequestSize;
  const int written = CommDocWrite(request, text.data(), &size);
  // Freed before the result is tested, so the failure path does not leak it. The text has already
  // been copied out.
  CommDocFree(request);
  if (!written) return;
  // The size is taken to include the closing zero, which is not sent.
  text.resize(size - 1);
  std::string reply;
  if (!link.MessageDocument(text, &reply)) return;
  // The reply need not contain a zero character; strnlen then stops at its size.
  CommDoc* answer = CommDocParse(reply.data(), static_cast<std::int32_t>(strnlen(reply.data(), reply.size())), nullptr,
                                 nullptr, 0);
  if (!answer) return;
  XmlNode* node = NodeGetSubnode(answer->doc, answer->data, u"TASK", kXmlFind);
  node = node ? NodeGetSubnode(answer->doc, node, u"DISPLAY", kXmlFind) : nullptr;
  if (node) {
    display->module_name = ReadLongString(answer->doc, node, u"MODULE_NAME");
    display->task_name = ReadLongString(answer->doc, node, u"TASK_NAME");
    display->scheduled = ReadLongString(answer->doc, node, u"SCHEDULED");
    display->not_started = ReadLongString(answer->doc, node, u"NOTSTART");
    display->params = ReadLongString(answer->doc, node, u"PARAMS");
    NodeGetDword(answer->doc, node, u"FLAGS", &display->flags);
  }
  CommDocFree(answer);
}

void NotifyTasksChanged(CMainWnd& window) {
  // The result is not looked at, so the window is refreshed even when the service did not take the
  // request.
  window.KernelRequest(KERNEL_TASKS_CHANGED, nullptr, 0, nullptr, 0);
  window.RefreshStatus(1);
}

}  // namespace orvex::console
