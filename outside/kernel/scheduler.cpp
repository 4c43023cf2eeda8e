// The scheduler: runs the stored tasks through their modules' RunTask.
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/registry_key.h"
#include "common/message_doc.h"
#include "common/registry_access.h"
#include "outside/kernel/kernel_service.h"
#include "outside/kernel/system_events.h"
#include "outside/kernel/task_trigger.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

namespace orvex::kernel {

namespace {

// Runs stored tasks when they fall due, on one thread that looks at the task list about once a
// second. A round reloads the list if it changed, compares two system snapshots to find events,
// and hands the due tasks to RunTask. Module tasks then run on threads of their own, kept in
// task_runs_ until joined, while tasks of the control centre id start a program directly.
// scheduler_lock_ guards the flags and task_runs_; the loop releases it while loading tasks and
// taking snapshots. StopScheduler has to join the loop before it collects the runs the loop may
// have added.
constexpr auto kSchedulerTick = std::chrono::seconds(1);
// FILENAME, CMDLINE and DIRECTORY of a run-application task.
constexpr std::uint32_t kRunApplicationChars = 260;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Boot time is the wall clock minus the uptime, so setting the clock shifts the result. A failed
// sysinfo gives 0, which FirstStartAfterBoot treats like a missing stored time.
std::int64_t BootTime() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return Now() - info.uptime;
}

// Whether this is the service's first start since the computer's: the boot
// time of the last start is kept in the installation root.
bool FirstStartAfterBoot(std::int64_t boot_time) {
  std::error_code ignored;
  std::filesystem::create_directories(win::InstallRoot() + "/logs", ignored);
  const std::string path = win::InstallRoot() + "/logs/.last-boot";
  std::int64_t stored = 0;
  {
    // The inner scope closes the file before it is opened again for writing. A missing or
    // unreadable file leaves stored at 0, which counts as a first start.
    std::ifstream in(path);
    in >> stored;
  }
  // Boot times read from uptime wander by a second or two.
  const bool first = stored == 0 || std::llabs(stored - boot_time) > 5;
  // The file is rewritten only on a first start, so later starts compare with that same value:
  // stored 1000000 against 1000003 differs by 3 and leaves the file alone, while 1000900 replaces
  // it.
  if (first) {
    std::ofstream out(path, std::ios::trunc);
    out << boot_time << "\n";
  }
  return first;
}

// The installation's Linux folder: InstallDir, else the root.
std::string InstallFolder() {
  WCHAR folder[win::MAX_PATH * 4];
  if (!ReadInstallDir(folder, win::MAX_PATH * 4)) return win::InstallRoot();
  std::string linux_folder = win::WindowsToLinuxPath(folder);
  while (linux_folder.size() > 1 && linux_folder.back() == '/') linux_folder.pop_back();
  return linux_folder;
}

}  // namespace

// The raised tasks_changed_ makes the first round load the list. An earlier scheduler thread must
// have been joined already, since assigning over a joinable std::thread ends the process.
void KernelService::StartScheduler() {
  {
    std::lock_guard<std::mutex> hold(scheduler_lock_);
    scheduler_stop_ = false;
    tasks_changed_ = true;
  }
  scheduler_ = std::thread([this] { SchedulerLoop(); });
}

void KernelService::StopScheduler() {
  {
    std::lock_guard<std::mutex> hold(scheduler_lock_);
    scheduler_stop_ = true;
  }
  scheduler_wake_.notify_all();
  // Once the loop is joined it can add no more runs. The runs are then swapped out and joined
  // without the lock, because a join lasts as long as the module's call.
  if (scheduler_.joinable()) scheduler_.join();
  std::vector<TaskRun> runs;
  {
    std::lock_guard<std::mutex> hold(scheduler_lock_);
    runs.swap(task_runs_);
  }
  for (auto& run : runs) run.thread.join();
}

// Needs scheduler_lock_ held. Unfinished runs are moved to the front, and the finished rest is
// joined before being erased, since destroying a joinable std::thread ends the process. The joins
// are short because done is the last thing a run sets.
void KernelService::JoinEndedTaskRuns() {
  auto ended = std::partition(task_runs_.begin(), task_runs_.end(), [](const TaskRun& run) { return !*run.done; });
  for (auto run = ended; run != task_runs_.end(); ++run) run->thread.join();
  task_runs_.erase(ended, task_runs_.end());
}

void KernelService::TasksChanged() {
  {
    // Setting the flag under the lock keeps the loop from missing it between testing its wait
    // condition and going to sleep.
    std::lock_guard<std::mutex> hold(scheduler_lock_);
    tasks_changed_ = true;
  }
  scheduler_wake_.notify_all();
}

// Builds the new list aside and swaps it in at the end; if the key cannot be opened, the list
// becomes empty. The loop calls this with scheduler_lock_ released, on the same thread that walks
// tasks_.
void KernelService::LoadTasks() {
  std::vector<SchedulerTask> tasks;
  RegistryKey scheduler;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSchedulerKey, 0, win::KEY_READ, scheduler.out()) ==
      win::ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      WCHAR name[32];
      // The length is both input and output of RegEnumKeyExW, so it is set back to the full
      // capacity for each name.
      DWORD length = 32;
      if (win::RegEnumKeyExW(scheduler.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          win::ERROR_SUCCESS)
        break;
      char* end = nullptr;
      const std::string digits = win::Utf8FromWide(name);
      const unsigned long number = std::strtoul(digits.c_str(), &end, 10);
      // Only subkeys named by a non-zero 32-bit number are tasks: "12" gives 12, while "12a" stops
      // at the 'a' and is skipped, as is "0".
      if (digits.empty() || *end || number == 0 || number > 0xFFFFFFFFul) continue;
      SchedulerTask task;
      if (!SchedulerTaskLoadById(static_cast<std::uint32_t>(number), &task)) continue;
      // The list does without the parameters; RunTask loads the task again by RegId and takes them
      // from there.
      SchedulerTaskFreeParams(&task);
      tasks.push_back(task);
    }
  }
  tasks_.swap(tasks);
}

void KernelService::SchedulerLoop() {
  const std::int64_t boot_time = BootTime();
  const bool first_after_boot = FirstStartAfterBoot(boot_time);
  bool service_start = true;
  std::uint32_t seen_stamp = 0;
  bool stamp_known = false;
  // This first snapshot is the baseline, so conditions that already held when the thread started
  // do not show up as changes.
  SystemSnapshot seen = TakeSystemSnapshot(InstallFolder());
  std::unique_lock<std::mutex> hold(scheduler_lock_);
  while (!scheduler_stop_) {
    std::uint32_t stamp = 0;
    const bool have_stamp = SchedulerReadTimestamp(&stamp) != 0;
    // A timestamp that becomes readable or stops being readable counts as a change too, not just a
    // new value.
    if (tasks_changed_ || have_stamp != stamp_known || stamp != seen_stamp) {
      // Cleared before the lock is released: a TasksChanged call arriving during LoadTasks raises
      // it again, and the next round reloads.
      tasks_changed_ = false;
      seen_stamp = stamp;
      stamp_known = have_stamp;
      hold.unlock();
      LoadTasks();
      hold.lock();
    }
    hold.unlock();
    SystemSnapshot look = TakeSystemSnapshot(InstallFolder());
    // A database held open by its update reads as nothing for a moment;
    // the build seen before stands until it reads again.
    if (look.signature_build == 0) look.signature_build = seen.signature_build;
    hold.lock();
    const std::uint32_t events = SystemEventsBetween(seen, look);
    seen = std::move(look);
    for (std::uint32_t event = kEventConnection; event <= kEventLogon; ++event)
      if (events & (1u << event)) Journal("scheduler: event %u", event);
    // service_start holds for the first round only, whereas first_after_boot stays the same as
    // long as this thread runs. The events are those found between the last two snapshots.
    const TriggerContext context{Now(), boot_time, first_after_boot, service_start, events};
    service_start = false;
    JoinEndedTaskRuns();
    for (SchedulerTask& task : tasks_) {
      if (!TaskDue(task, context)) continue;
      RunTask(task);
    }
    // Waiting releases the lock, which lets RunTaskNow and TasksChanged in. A stop or a changed
    // list ends the wait before the second is over.
    scheduler_wake_.wait_for(hold, kSchedulerTick, [this] { return scheduler_stop_ || tasks_changed_; });
  }
}

// The caller holds scheduler_lock_.
bool KernelService::RunTask(SchedulerTask& listed) {
  if (listed.ModuleID == 0) return false;
  if (listed.ModuleID == kControlCentreModuleId) {
    // The start-up scan waits for the next start; nothing runs, and no run
    // is recorded.
    if (listed.ActionCode != 0) return false;
    SchedulerTask task;
    if (!SchedulerTaskLoadById(listed.RegId, &task)) return false;
    // The run is recorded before the program is started, so a failed start still counts as the
    // last execution.
    const std::uint32_t now = static_cast<std::uint32_t>(Now());
    SchedulerTaskSetLastExec(&task, now);
    listed.LastExec = now;
    const bool started = RunOwnTask(task);
    SchedulerTaskFreeParams(&task);
    return started;
  }
  // Without a running module the task is left unrecorded, and LastExec keeps its old value.
  LoadedModule* module = FindRunning(listed.ModuleID);
  if (!module) return false;
  SchedulerTask task;
  if (!SchedulerTaskLoadById(listed.RegId, &task)) return false;
  // The run is stored first: every reader sees it, and a slow module is
  // not asked twice.
  const std::uint32_t now = static_cast<std::uint32_t>(Now());
  SchedulerTaskSetLastExec(&task, now);
  listed.LastExec = now;
  // The message is the fixed header followed directly by the parameters, so their offset is
  // sizeof(RunTaskInput); 10 parameter bytes make a message of sizeof(RunTaskInput) + 10.
  std::string input(sizeof(RunTaskInput), '\0');
  const RunTaskInput head{0, task.ActionCode, 0, sizeof(RunTaskInput), task.ParamsSize, 0};
  std::memcpy(input.data(), &head, sizeof(head));
  if (task.Params) input.append(reinterpret_cast<const char*>(task.Params), task.ParamsSize);
  SchedulerTaskFreeParams(&task);
  Journal("task %u: running through module %08X", task.RegId, task.ModuleID);
  JoinEndedTaskRuns();
  // The flag is shared by the thread and its TaskRun entry, so it lives until both have let go of
  // it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, module, done, input = std::move(input)] {
    // Checked again here because the service or the module may have begun stopping after
    // FindRunning. The done flag is set even when the call is skipped, otherwise the run would
    // never be collected.
    if (!stopping_ && module->running)
      Call(*module, MOD_RUN_TASK, input.data(), static_cast<DWORD>(input.size()), nullptr, nullptr, nullptr);
    *done = true;
  });
  task_runs_.push_back(TaskRun{std::move(thread), std::move(done)});
  return true;
}

// Reads the program, its arguments and its folder from the task document and starts it. True means
// the program was started; its exit code is not awaited.
bool KernelService::RunOwnTask(const SchedulerTask& task) {
  if (!task.Params || !task.ParamsSize) return false;
  std::uint32_t module = 0, action = 0;
  XmlNode* data = nullptr;
  XmlDoc* doc = TaskDocParse(reinterpret_cast<const char*>(task.Params), static_cast<std::int32_t>(task.ParamsSize),
                             &module, &action, &data);
  if (!doc) return false;
  // Copies a field out of the document, so the strings outlive XmlDocFree. A field that is absent
  // or cannot be read comes back empty, and only FILENAME is required.
  auto text = [&](const char16_t* name) {
    char16_t value[kRunApplicationChars] = {};
    std::uint32_t capacity = kRunApplicationChars;
    if (!data || NodeGetString(doc, data, name, value, &capacity) != 1) value[0] = 0;
    return std::u16string(value);
  };
  const std::u16string file = text(u"FILENAME");
  const std::u16string arguments = text(u"CMDLINE");
  const std::u16string folder = text(u"DIRECTORY");
  XmlDocFree(doc);
  if (file.empty()) return false;
  // The program is named apart from its arguments, so that a path with
  // spaces never runs a different file.
  std::u16string line = u"\"" + file + u"\"";
  if (!arguments.empty()) line += u" " + arguments;
  win::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  win::PROCESS_INFORMATION process{};
  if (!win::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, win::FALSE, 0, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    Journal("task %u: cannot start %s (error %u)", task.RegId, win::Utf8FromWide(file).c_str(), win::GetLastError());
    return false;
  }
  Journal("task %u: started %s", task.RegId, win::Utf8FromWide(file).c_str());
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
  return true;
}

// Starts a task by the number in the first four bytes, without asking TaskDue. kStatusOk means the
// run was started, not that it finished.
DWORD KernelService::RunTaskNow(const void* data, DWORD length) {
  if (!data || length < 4) return kStatusBadArgument;
  std::uint32_t number = 0;
  std::memcpy(&number, data, 4);
  std::lock_guard<std::mutex> hold(scheduler_lock_);
  SchedulerTask task;
  if (!SchedulerTaskLoadById(number, &task)) return kStatusFailed;
  // RunTask loads its own copy with the parameters, so these are released first.
  SchedulerTaskFreeParams(&task);
  return RunTask(task) ? kStatusOk : kStatusFailed;
}

}  // namespace orvex::kernel
