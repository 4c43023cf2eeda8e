// The kernel service: loads the kernel-side plug-ins registered below
// Modules, runs them, answers their host callbacks and serves the control
// centre's link ('CSrv' for 'CcUi', messages back from 'CcSs').
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/string_blocks.h"
#include "common/scheduler_task.h"
#include "common/transport.h"
#include "common/work_pool.h"
#include "outside/kernel/engine_info.h"
#include "common/scan_settings.h"
#include "plugins/framework/plugin_interface.h"
#include "platform/wintypes.h"
#include "scanner/engine/engine_pool.h"

namespace orvex::kernel {

using win::DWORD;

// Slots of the shared area, and so modules that can run at once.
constexpr DWORD kMaxModules = 32;
// Behind the slots: the modules' descriptions, the status blocks they
// publish (HOST_PUBLISH_STATUS), each at the offset its slot names.
constexpr DWORD kDescriptionAreaOffset = 40 + 2072 * kMaxModules;
constexpr DWORD kDescriptionAreaSize = 64 * 1024;
constexpr DWORD kSharedAreaSize = kDescriptionAreaOffset + kDescriptionAreaSize;
// MOD_UNINIT's time-out, and how much longer the service waits for it.
constexpr DWORD kUninitTimeout = 10000;
constexpr DWORD kUninitGrace = 5000;

// A host call or a message that failed for want of a peer or a file.
constexpr DWORD kStatusFailed = 1;

// Engine sessions the modules' scans share; more requests at once wait.
constexpr int kEngineSessions = 4;
// The longest object name a scan request may carry, in characters.
constexpr DWORD kScanNameChars = 32767;
// The texts a scan fills: UTF-16 characters and 8-bit bytes.
constexpr DWORD kScanWideTextChars = 256;
constexpr DWORD kScanNarrowTextBytes = 512;

struct LoadedModule {
  std::u16string key;   // its subkey of Modules
  DWORD id = 0;
  std::u16string file;  // Filename
  std::atomic<win::HMODULE> library{0};
  OrvexIoctlFn ioctl = nullptr;
  DWORD status_block_size = 0;
  std::atomic<bool> initialised{false};  // MOD_INIT succeeded: MOD_UNINIT is owed
  std::atomic<bool> running{false};      // has a slot and takes requests
  std::atomic<int> slot{-1};

  // What code 5 counted (answered by code 12; code 42 adds scans).
  std::atomic<DWORD> scanned{0};
  std::atomic<DWORD> infected{0};
  std::atomic<DWORD> cleaned{0};
  // The first line of its last status text, as journaled.
  std::mutex status_lock;
  std::u16string status_line;
  // The scan settings of its scans, read from its profile once.
  std::mutex settings_lock;
  std::unique_ptr<ScanSettings> settings;
};

class KernelService {
 public:
  // The one service of the process: the host callback has no context.
  static KernelService& Instance();

  // Reads the Modules key, loads every module, initialises each and starts
  // them each on a thread of its own; returns when every start returned.
  // False when the control-centre endpoint cannot be made.
  bool Start();
  // Requests the stop of every module, ends them in reverse order and
  // unloads them. False when a module did not return from MOD_UNINIT.
  bool Stop();

  // The host callback handed to every module.
  static DWORD ORVEX_STDCALL HostCallback(DWORD module_id, DWORD process_id, DWORD thread_id,
                                          DWORD code, const void* in, DWORD in_length, void* out,
                                          DWORD* out_length, DWORD* result);

 private:
  KernelService() = default;

  // The scheduler: reads the tasks at its start and whenever Timestamp
  // changes (looked at each second and on request), runs the due ones.
  void StartScheduler();
  void StopScheduler();
  void SchedulerLoop();
  void LoadTasks();
  // Stores the run and sends MOD_RUN_TASK on a thread of its own; false when
  // the task's module is not running.
  bool RunTask(SchedulerTask& task);
  // A control centre's run-application task (action 0): starts FILENAME
  // with CMDLINE in DIRECTORY. Its start-up scans (action 2) are not run here.
  bool RunOwnTask(const SchedulerTask& task);
  // Joins the runs that ended; the caller holds scheduler_lock_.
  void JoinEndedTaskRuns();
  // Request 11: the task of that number at once.
  DWORD RunTaskNow(const void* data, DWORD length);
  void TasksChanged();

  // Loading and the module calls.
  void ReadModuleKeys();
  bool LoadAndInit(LoadedModule& module);
  void Unload(LoadedModule& module);
  DWORD Call(LoadedModule& module, DWORD code, const void* in, DWORD in_length, void* out,
             DWORD* out_length, DWORD* result, DWORD process_id = 0, DWORD thread_id = 0);
  LoadedModule* FindRunning(DWORD module_id);
  static DWORD QueryStateJob(void* argument);

  // Host codes.
  DWORD OnHostCall(LoadedModule& module, DWORD process_id, DWORD thread_id, DWORD code,
                   const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result);
  DWORD HostMessage(LoadedModule& module, const void* in, DWORD in_length, DWORD* result);
  DWORD HostStatusText(LoadedModule& module, const void* in, DWORD in_length);
  DWORD HostToControlCentre(const void* in, DWORD in_length, void* out, DWORD* out_length,
                            DWORD* result);
  // Message 5: a call into the control centre for the module; its reply's
  // status, the data copied within *out_length (which gets the data's
  // length) and its out value as *result.
  DWORD CallControlCentre(DWORD module_id, DWORD command, const void* data, DWORD length, void* out,
                          DWORD* out_length, DWORD* result);

  // Scans for the modules (monitor_scan.cpp).
  bool OpenEngines();
  // The end of an update run: with new engines, the pool opens them and
  // every module hears of them (MOD_REFRESH).
  DWORD HostUpdateDone(LoadedModule& module, const void* in, DWORD in_length);
  // The update module's other codes (update_codes.cpp).
  static constexpr DWORD kHostCredentialPrompt = 10;
  static constexpr DWORD kHostModuleKey = 11;
  static constexpr DWORD kHostModuleState = 15;
  static constexpr DWORD kHostImmediateProfile = 27;
  static constexpr DWORD kHostNetwork = 41;
  static constexpr DWORD kHostAskUpdate = 0x40001;
  static constexpr DWORD kHostConfigFile = 0xF001;
  DWORD HostUpdateCode(LoadedModule& module, DWORD code, const void* in, DWORD in_length, void* out,
                       DWORD* out_length, DWORD* result);
  void ReloadEngines();
  void RefreshModules();
  static DWORD RefreshJob(void* argument);
  DWORD HostScanObject(LoadedModule& module, DWORD process_id, DWORD thread_id, const void* in,
                       DWORD in_length, DWORD* result);
  DWORD HostRelease(const void* in, DWORD in_length);
  // A finding put before the user as message 4; the control centre's answer.
  DWORD ReportToControlCentre(LoadedModule& module, const ScanObjectRequest& request, DWORD* result);
  // Host code 3 offering actions: message 4 with item 0, the answer as res.
  DWORD AskControlCentre(LoadedModule& module, const HostReportBlock& report, DWORD* result);
  DWORD SendModuleEvent(const ResultBlock* block, const ModuleEventDescriptor& descriptor, DWORD* result);
  DWORD HostOption(LoadedModule& module, const void* in, DWORD in_length, void* out, DWORD* out_length,
                   DWORD* result);
  // The module's scan settings, copied; read from its profile the first time.
  void ModuleScanSettings(LoadedModule& module, ScanSettings* settings);
  DWORD HostBalloon(LoadedModule& module, const void* in, DWORD in_length);
  // Codes 44, 45 and 46: checked, answered 0, nothing kept.
  DWORD HostEventRecords(LoadedModule& module, DWORD code, const void* in, DWORD in_length, void* out,
                         DWORD* out_length, DWORD* result);
  // Message 6 to the control centre; 1 when none is connected.
  DWORD SendModuleMessage(LoadedModule& module, DWORD style, DWORD default_answer, DWORD flags,
                          const std::u16string& text, std::uint32_t* reply);
  // Logs a refused request and gives its status back.
  DWORD Refuse(LoadedModule& module, DWORD code, DWORD status, const char* why);

  // The control centre's link.
  bool OpenLink();
  void CloseLinkServer();  // 'CSrv': no more requests
  void CloseLink();        // 'CcSs': no more messages
  void AssignSlot(LoadedModule& module);
  void WriteSlotState(LoadedModule& module, DWORD state);
  void WriteSlotText(LoadedModule& module, const std::u16string& text);
  // Copies a published status block to the module's description; false
  // when the module has no room for one that size.
  bool WriteDescription(LoadedModule& module, const void* block, DWORD length);
  void BumpStatusCounter();
  static DWORD OnRequest(DWORD code, DWORD process_id, DWORD thread_id, const void* data,
                         DWORD length, void* reply, DWORD reply_capacity);
  DWORD ModuleRequest(DWORD process_id, DWORD thread_id, const void* data, DWORD length,
                      void* reply, DWORD reply_capacity);
  DWORD ModuleInformation(const void* data, DWORD length, void* reply, DWORD reply_capacity);
  // The other requests of the control centre (control_requests.cpp).
  DWORD ControlRequest(DWORD code, DWORD process_id, const void* data, DWORD length, void* reply,
                       DWORD reply_capacity);
  DWORD ScanSettingLimits(const void* data, DWORD length, void* reply, DWORD reply_capacity);
  DWORD DeleteLogRecords(const void* data, DWORD length);
  DWORD CompactLogs();
  // Request 23: the queue of suspicious files on disk (sample_queue.cpp).
  DWORD SuspiciousFiles(const void* data, DWORD length, void* reply, DWORD reply_capacity);
  // Request 15 (quarantine_requests.cpp).
  DWORD QuarantineRequest(DWORD process_id, const void* data, DWORD length, void* reply, DWORD reply_capacity);
  // Puts a scrambled copy of the open file into the queue (`scrambled`:
  // its bytes are scrambled already) with `shown_path` as its name: 1, -1
  // above the size limit, 0 when it could not be queued.
  DWORD QueueSample(win::HANDLE source, const std::u16string& shown_path, bool scrambled,
                    const std::u16string& comment);
  // Tells the control centre (message 22) that files wait for its
  // approval, on a thread of its own: when a file starts waiting and when
  // a control centre connects while files wait. A control centre still
  // starting refuses the message; it is sent again a little later.
  void AnnounceWaitingSamples();
  void StopSampleAnnouncer();
  bool SamplesWaiting();
  // Requests 9 and 16 (settings_requests.cpp): both product-wide records
  // read again; the test notification, sent on a thread of its own.
  void ReloadSettings();
  DWORD SampleEnableSetting();
  DWORD StartTestNotification();
  void DeliverTestNotification(const CommonSettings& settings, const std::vector<std::u16string>& mail_to);
  // Commands of 'CCPl' other than the version; *out_length in: capacity.
  DWORD OwnModuleCommand(DWORD command, const void* in, DWORD in_length, void* out, DWORD* out_length);
  DWORD TaskDisplay(const void* in, DWORD in_length, void* out, DWORD* out_length);
  // The flags of the task's type as its module gives them (0 when unknown).
  DWORD TaskTypeFlags(DWORD module_id, DWORD action);
  void BumpSharedCounter(DWORD offset);
  void ControlCentreHello(DWORD process_id);
  void ControlCentreGoodbye(DWORD process_id);
  // A message to the connected control centre; 1 when there is none.
  DWORD SendToControlCentre(DWORD code, const void* data, DWORD length, void* reply,
                            DWORD reply_capacity);

  std::vector<std::unique_ptr<LoadedModule>> modules_;  // made once; never resized after

  std::mutex scheduler_lock_;  // guards the fields below
  std::condition_variable scheduler_wake_;
  bool scheduler_stop_ = false;
  bool tasks_changed_ = true;
  std::thread scheduler_;
  std::vector<SchedulerTask> tasks_;  // without Params; loaded again to run
  // A task's run on a thread of its own, joined once it says it is done.
  struct TaskRun {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<TaskRun> task_runs_;
  std::atomic<bool> stopping_{false};
  std::mutex pool_lock_;
  WorkPool* state_pool_ = nullptr;  // MOD_GET_STATE after HOST_STATE_CHANGED
  std::atomic<int> modal_count_{0};

  EnginePool engines_;
  std::atomic<bool> engines_open_{false};
  std::mutex reload_lock_;  // one reload at a time
  std::mutex lists_lock_;
  std::set<void*> lists_;  // string lists handed out by code 5, until code 7

  TransportEndpoint* server_ = nullptr;  // 'CSrv' for 'CcUi', publishes the area
  std::mutex slot_lock_;
  DWORD slot_count_ = 0;
  DWORD description_end_ = kDescriptionAreaOffset;  // the next free description byte
  std::shared_mutex control_centre_lock_;
  DWORD control_centre_pid_ = 0;
  TransportEndpoint* control_centre_ = nullptr;  // 'CcSs' to the control centre's pid

  std::mutex notice_lock_;  // guards the text
  std::u16string notification_;
  std::mutex notice_thread_lock_;  // guards the thread
  std::thread notice_thread_;
  std::atomic<bool> notice_running_{false};
  std::mutex samples_lock_;  // one change to the sample queue at a time
  std::mutex announce_lock_;  // guards the fields below
  std::condition_variable announce_wake_;
  std::thread announce_thread_;
  bool announce_running_ = false;
  bool announce_again_ = false;  // asked again while the thread runs
  bool announce_stop_ = false;

  std::mutex settings_lock_;  // guards the two records
  std::unique_ptr<CommonSettings> common_settings_;
  std::unique_ptr<KernelSettings> kernel_settings_;
};

// Whether a module message of that kind goes into the event log.
bool IsLoggedMessageKind(DWORD kind);
// Appends an event record to logs\warnlog.dat (a damaged log is kept as
// "warnlog.dat.bad" and started anew); false when it could not be written.
bool WriteEventRecord(DWORD module_id, DWORD kind, const std::u16string& text);

// Appends the reported objects as one threat record to logs\virlog.dat.
bool WriteThreatRecord(DWORD module_id, const ResultItem* items, DWORD count);

// Held by whatever opens the threat or event log for writing: an append
// must not start from a header that a clearing or compaction is changing.
std::mutex& ServiceLogLock();

// Writes one line to the service's journal (standard error).
void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The engine module's version as HOST_ENGINE_INFO gives it; false when
// orvex.000 beside the program does not read.
bool ReadEngineInfo(EngineInfo* info);

}  // namespace orvex::kernel
