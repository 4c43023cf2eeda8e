/*
 * Stores scheduler tasks in the registry, one key per task below kSchedulerKey, named by the
 * task's number. Plain fields pass through kSchedulerTaskTable, while the variable-length Params
 * block is read and written separately and belongs to the SchedulerTask that loaded it. Functions
 * that change a stored task finish by changing a shared timestamp, so a reader can compare
 * SchedulerReadTimestamp with the value it saw before to learn that something changed. A task can
 * also be turned into XML.
 */
#include "common/scheduler_task.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/codecs.h"
#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/timeapi.h"

namespace orvex {

using win::ERROR_SUCCESS;
using win::HKEY_LOCAL_MACHINE;

// RegId and DeleteThis sit in groups of their own because the number is already the key's name.
// Load and save ask for kTaskStored, while the XML form asks for all groups and so includes both.
const SettingsTableEntry kSchedulerTaskTable[] = {
    SettingText(SETTING_STRING, offsetof(SchedulerTask, Name), 128, u"Name", nullptr, 0, kTaskStored),
    SettingDword(offsetof(SchedulerTask, ActionCode), u"ActionCode", 0, 0, kTaskStored),
    SettingDword(offsetof(SchedulerTask, ModuleID), u"ModuleID", 0, 0, kTaskStored),
    SettingDword(offsetof(SchedulerTask, TriggerType), u"TriggerType", kTaskUnset, 0, kTaskStored),
    SettingDword(offsetof(SchedulerTask, TriggerSettings), u"TriggerSettings", kTaskUnset, 0,
                 kTaskStored),
    SettingDword(offsetof(SchedulerTask, StartFailSettings), u"StartFailSettings", kTaskUnset, 0,
                 kTaskStored),
    SettingDword(offsetof(SchedulerTask, Enabled), u"Enabled", 1, 0, kTaskStored),
    SettingDword(offsetof(SchedulerTask, LastExec), u"LastExec", kTaskUnset, 0, kTaskStored),
    SettingDword(offsetof(SchedulerTask, RegId), u"RegId", 0, 0, kTaskRegId),
    SettingDword(offsetof(SchedulerTask, DeleteThis), u"DeleteThis", 0, 0, kTaskDeleteMark),
    SettingsTableEnd(),
};

namespace {

// The number is written in plain decimal, so 4660 becomes the subkey "4660". Every function must
// build the path here, or it would miss keys made by the others.
std::u16string TaskKeyPath(std::uint32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%u", number);
  std::u16string path = kSchedulerKey;
  path += u'\\';
  for (const char* c = digits; *c; ++c) path += static_cast<char16_t>(*c);
  return path;
}

// Creates the task key of the number; *created tells whether it is new.
bool CreateTaskKey(std::uint32_t number, RegistryKey* key, bool* created) {
  win::DWORD disposition = 0;
  // This call opens the key when it exists and creates it otherwise; only the disposition tells
  // the two apart, and SchedulerTaskSave relies on that to detect a taken number.
  if (win::RegCreateKeyExW(HKEY_LOCAL_MACHINE, TaskKeyPath(number).c_str(), 0, nullptr, 0,
                           win::KEY_ALL_ACCESS, nullptr, key->out(), &disposition) != ERROR_SUCCESS)
    return false;
  if (created) *created = disposition == win::REG_CREATED_NEW_KEY;
  return true;
}

}  // namespace

void SetTaskDefaults(SchedulerTask* task) {
  // Overwrites Params without freeing it. A task that owns a block must go through
  // SchedulerTaskFreeParams before it is reset or loaded again.
  std::memset(task, 0, sizeof(*task));
  SettingsDefaults(task, kSchedulerTaskTable, kAllGroups);
}

void SchedulerTaskFreeParams(SchedulerTask* task) {
  std::free(task->Params);
  // Clearing the pointer and size makes a second call harmless and stops a later save from using
  // the freed block.
  task->Params = nullptr;
  task->ParamsSize = 0;
}

int SchedulerTaskLoad(win::HKEY key, SchedulerTask* task, int with_params) {
  SetTaskDefaults(task);
  // The result is not checked: values that cannot be read keep the defaults set just before, and
  // the function returns 1 in every case.
  SettingsLoad(key, task, kSchedulerTaskTable, kTaskStored);
  if (!with_params) return 1;
  win::DWORD type = 0;
  win::DWORD size = 0;
  // The first query asks only for type and size. A missing, empty or non-binary value means a task
  // without parameters, not a failed load.
  if (win::RegQueryValueExW(key, u"Params", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != win::REG_BINARY || size == 0)
    return 1;
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(size));
  if (!buffer) return 1;
  // The value may change between the two queries. If it grew, the read fails and the block is
  // dropped; if it shrank, size now holds the smaller length.
  if (win::RegQueryValueExW(key, u"Params", nullptr, &type, buffer, &size) != ERROR_SUCCESS ||
      type != win::REG_BINARY) {
    std::free(buffer);
    return 1;
  }
  task->Params = buffer;
  task->ParamsSize = size;
  return 1;
}

int SchedulerTaskLoadById(std::uint32_t number, SchedulerTask* task) {
  RegistryKey key;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, TaskKeyPath(number).c_str(), 0, win::KEY_READ,
                         key.out()) != ERROR_SUCCESS)
    return 0;
  SchedulerTaskLoad(key.get(), task, 1);
  // The stored group does not carry the number, and loading has just reset the field, so it must
  // be set after the load for later saves to reach this key.
  task->RegId = number;
  return 1;
}

int SchedulerTaskSave(SchedulerTask* task) {
  RegistryKey key;
  std::uint32_t number = task->RegId;
  // RegId 0 marks a task that has no key yet; its number is derived from the name.
  if (number == 0) {
    int length = win::lstrlenW(task->Name);
    if (length >= kTaskNameCapacity) length = kTaskNameCapacity - 1;
    // The CRC covers the terminator, which an over-long name lacks in the
    // record: hash the text cut to the capacity and a zero.
    char16_t name[kTaskNameCapacity] = {};
    std::memcpy(name, task->Name, static_cast<std::size_t>(length) * 2);
    // The hash is only a starting point. It is raised to at least kTaskIdStep, which also rules
    // out 0, the mark of an unsaved task.
    number = Crc32Update(name, static_cast<std::size_t>(length + 1) * 2, 0);
    while (number < kTaskIdStep) number += kTaskIdStep;
    // An existing key belongs to another task, perhaps one with the same name, so the number moves
    // on by kTaskIdStep until a key is really new. This keeps a new task from overwriting a stored
    // one.
    for (;;) {
      bool created = false;
      if (!CreateTaskKey(number, &key, &created)) return 0;
      if (created) break;
      key.reset();
      number += kTaskIdStep;
      if (number < kTaskIdStep) number += kTaskIdStep;  // wrapped past zero
    }
  } else if (!CreateTaskKey(number, &key, nullptr)) {
    return 0;
  }
  // Recorded before the values are written, so a retry after a failed write goes to the same key
  // instead of making a second one.
  task->RegId = number;
  const int params_written =
      WriteRegistryBinary(key.get(), u"Params", task->Params, task->Params ? task->ParamsSize : 0);
  const int saved = SettingsSave(key.get(), task, kSchedulerTaskTable, kTaskStored);
  key.reset();
  // Runs even if a write failed, since part of the task may have changed by then. Its own result
  // does not affect the return value.
  SchedulerBumpTimestamp();
  return saved && params_written;
}

int SchedulerTaskSetEnabled(std::uint32_t number, std::uint32_t enabled) {
  RegistryKey key;
  if (!CreateTaskKey(number, &key, nullptr)) return 0;
  const int written = WriteRegistryDword(key.get(), u"Enabled", enabled);
  key.reset();
  if (!SchedulerBumpTimestamp()) return 0;
  return written;
}

int SchedulerTaskDelete(std::uint32_t number) {
  if (DeleteRegistryTree(HKEY_LOCAL_MACHINE, TaskKeyPath(number).c_str()) != ERROR_SUCCESS) return 0;
  SchedulerBumpTimestamp();
  return 1;
}

int SchedulerTaskSetLastExec(SchedulerTask* task, std::uint32_t last_exec) {
  RegistryKey key;
  if (task->RegId == 0 ||
      win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, TaskKeyPath(task->RegId).c_str(), 0,
                         win::KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS)
    return 0;
  // The record takes the new time before the write, so it keeps it even when the registry does
  // not.
  task->LastExec = last_exec;
  const int written = WriteRegistryDword(key.get(), u"LastExec", last_exec);
  key.reset();
  // The timestamp call stands first so that a failed write cannot short-circuit it.
  return SchedulerBumpTimestamp() && written;
}

int SchedulerTaskToXml(const SchedulerTask* task, XmlDoc* doc, XmlNode* node) {
  if (!SettingsToXml(doc, node, task, kSchedulerTaskTable, kAllGroups)) return 0;
  if (!task->Params || task->ParamsSize == 0) return 1;
  std::uint32_t module_id = 0;
  std::uint32_t action = 0;
  XmlNode* data = nullptr;
  XmlDoc* params = TaskDocParse(reinterpret_cast<const char*>(task->Params),
                                static_cast<std::int32_t>(task->ParamsSize), &module_id, &action,
                                &data);
  // Parameters that do not parse as a task document are left out, and the conversion still
  // succeeds.
  if (!params) return 1;
  const bool copied = XmlAddCopy(doc, node, u"PARAMS", params, XmlDocRoot(params),
                                 kXmlFindOrCreate) != nullptr;
  XmlDocFree(params);
  return copied ? 1 : 0;
}

int SchedulerBumpTimestamp() {
  RegistryKey key;
  if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, kSchedulerKey, key.out(), win::KEY_ALL_ACCESS) !=
      ERROR_SUCCESS)
    return 0;
  win::FILETIME now;
  win::GetSystemTimeAsFileTime(&now);
  // Only the low half of the time is kept, and it wraps about every 429 seconds. The stamp can be
  // tested for being different, not for being later.
  std::uint32_t stamp = now.dwLowDateTime;
  // Two changes within one clock tick must still differ.
  win::DWORD old = 0;
  if (ReadRegistryDword(key.get(), kSchedulerTimestamp, &old) && old == stamp) ++stamp;
  return WriteRegistryDword(key.get(), kSchedulerTimestamp, stamp);
}

int SchedulerReadTimestamp(std::uint32_t* value) {
  RegistryKey key;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSchedulerKey, 0, win::KEY_READ, key.out()) !=
      ERROR_SUCCESS)
    return 0;
  return ReadRegistryDword(key.get(), kSchedulerTimestamp, value);
}

}  // namespace orvex
