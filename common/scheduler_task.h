// Scheduled tasks: one registry key per task below HKEY_LOCAL_MACHINE
// "Software\Trelane\Orx\CurrentVersion\Scheduler":
//
//   Scheduler            Timestamp  REG_DWORD  low 32 bits of the UTC FILETIME
//                                              of the last change to any task
//     <RegId>            the group-1 values of the record below, and
//                        Params     REG_BINARY the task's document (may be empty)
//
// Every save, enable and delete changes Timestamp, which is how the kernel
// service and the scheduler panel learn that the task set changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings_table.h"
#include "common/xml_tree.h"
#include "platform/wintypes.h"

namespace orvex {

inline constexpr const char16_t* kSchedulerKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Scheduler";
inline constexpr const char16_t* kSchedulerTimestamp = u"Timestamp";

// Not set, for the trigger fields; never run, for LastExec.
inline constexpr std::uint32_t kTaskUnset = 0xFFFFFFFFu;
// Numbers of new tasks start at or above this step and move on by it.
inline constexpr std::uint32_t kTaskIdStep = 1009;
inline constexpr int kTaskNameCapacity = 64;

// The groups of the table: only the first is stored.
inline constexpr std::uint32_t kTaskStored = 1;
inline constexpr std::uint32_t kTaskRegId = 2;
inline constexpr std::uint32_t kTaskDeleteMark = 4;

// Stays inside a process; Params is a host pointer, so the record is 172
// bytes at 32 bits and 184 at 64.
struct SchedulerTask {
  std::uint32_t ModuleID;
  std::uint32_t ActionCode;
  std::uint32_t TriggerType;
  std::uint32_t TriggerSettings;
  std::uint32_t StartFailSettings;
  std::uint8_t* Params;  // owned; the text of a scheduled-task document
  std::uint32_t ParamsSize;
  std::uint32_t LastExec;  // seconds since 1970; kTaskUnset never
  std::uint32_t Enabled;
  std::uint32_t RegId;  // 0 for a task not yet stored
  char16_t Name[kTaskNameCapacity];
  std::uint32_t DeleteThis;
};
static_assert(sizeof(SchedulerTask) == (sizeof(void*) == 8 ? 184 : 172));
static_assert(offsetof(SchedulerTask, Name) == (sizeof(void*) == 8 ? 48 : 40));

extern const SettingsTableEntry kSchedulerTaskTable[];

// Zeroes the record (without freeing Params) and applies every default.
void SetTaskDefaults(SchedulerTask* task);
// Frees the record's Params; the record keeps its other values.
void SchedulerTaskFreeParams(SchedulerTask* task);

// Defaults, then the stored values of an open task key; with `with_params`
// also Params into a new buffer (an empty value gives none and size 0; a
// missing or non-binary one leaves the record without). Returns 1.
int SchedulerTaskLoad(win::HKEY key, SchedulerTask* task, int with_params);
// Loads task `number` with its Params and sets RegId; 0 when its key does
// not open.
int SchedulerTaskLoadById(std::uint32_t number, SchedulerTask* task);
// Stores the task, giving a new task its number first; the settings
// table's result, 0 when the key cannot be made or Params not written.
int SchedulerTaskSave(SchedulerTask* task);
// Writes Enabled into task `number` (creating its key when missing); 1, or 0
// when a key cannot be opened for writing.
int SchedulerTaskSetEnabled(std::uint32_t number, std::uint32_t enabled);
// Deletes task `number`'s key tree; 0 when that fails, else 1.
int SchedulerTaskDelete(std::uint32_t number);
// Sets the task's LastExec in the registry (and the record); the Timestamp
// changes so that every reader sees the run. 1 on success.
int SchedulerTaskSetLastExec(SchedulerTask* task, std::uint32_t last_exec);
// The record's values as NODEs below `node`; Params that parse as a
// scheduled-task document are copied below as PARAMS. 1, or 0 on failure.
int SchedulerTaskToXml(const SchedulerTask* task, XmlDoc* doc, XmlNode* node);

// Sets Timestamp to the low half of the current UTC FILETIME; 1 on success.
int SchedulerBumpTimestamp();
// Reads Timestamp; 0 when it is missing.
int SchedulerReadTimestamp(std::uint32_t* value);

}  // namespace orvex
