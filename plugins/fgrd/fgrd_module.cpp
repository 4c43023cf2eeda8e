// svc_fgrd, the on-access file monitor ('FGRD'): ties the file-system
// driver "FGRD" to the host's scans. The driver asks over the port
// "\Device\FgrdPort" for single files and waits for the verdict; the module
// also fetches the driver's own events and reads its counters.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/fgrd/fgrd_driver.h"
#include "plugins/fgrd/fgrd_docs.h"
#include "plugins/fgrd/fgrd_events.h"
#include "plugins/fgrd/fgrd_items.h"
#include "plugins/fgrd/fgrd_records.h"
#include "plugins/fgrd/fgrd_settings.h"
#include "plugins/fgrd/fgrd_setup.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/restart_work.h"

namespace orvex::fgrd {
namespace {

constexpr DWORD kFgrdModuleId = ModuleId("FGRD");
constexpr DWORD kPollIntervalMs = 200;
constexpr DWORD kWorkPoolIdleMs = 60000;
constexpr DWORD kPortMaxPool = 9088;
// Room behind the port message header for the data that comes with a connection request.
constexpr DWORD kConnectDataBytes = 260;
// How long a load waits for the driver to connect to its port.
constexpr DWORD kListenBoundMs = 10000;
// Threads end on their own quickly; an unload never waits less than this.
constexpr DWORD kMinimumThreadWaitMs = 2000;
// In characters, with the terminator included.
constexpr int kStatusTextChars = 1024;

// The state starts as not loaded. A load ends in loaded or stopped, and a later load on request is
// accepted only from stopped.
constexpr DWORD kDriverNotLoaded = 0;
constexpr DWORD kDriverLoaded = 1;
constexpr DWORD kDriverStopped = 2;

const ModuleInfoEntry kFgrdInfo[] = {
    {0, 1u, 2u},     {1, 16u, 16u},   {16, 144u, 144u}, {17, 144u, 144u}, {18, 145u, 145u},
    {19, 147u, 147u}, {20, 148u, 148u}, {32, 160u, 160u}, {33, 160u, 160u}, {34, 161u, 161u},
    {35, 163u, 163u}, {36, 164u, 164u}, {3, 12u, 12u},    {kModuleInfoEnd, {}, {}},
};

// A thread of the module that ends when asked; a join that times out
// leaves it running detached, with the module's state still there.
class ModuleThread {
 public:
  // The thread holds its own reference to the Done record, so after a detach it can still report
  // its end, even when this object has started another thread. Call it only when no thread is
  // attached: assigning over a joinable std::thread terminates the process.
  void Start(std::function<void()> body) {
    auto done = std::make_shared<Done>();
    done_ = done;
    thread_ = std::thread([body = std::move(body), done] {
      ServiceModuleStateScope scope;
      body();
      // The flag is set under the lock, so a waiter can't miss the notification between its test
      // and its sleep.
      std::lock_guard<std::mutex> hold(done->lock);
      done->ended = true;
      done->changed.notify_all();
    });
  }
  // True when it ended within the time.
  bool Join(DWORD timeout_ms) {
    // Nothing to wait for, as with the port workers when the driver never connected.
    if (!thread_.joinable()) return true;
    bool ended;
    {
      std::unique_lock<std::mutex> hold(done_->lock);
      ended = done_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return done_->ended; });
    }
    // Once the flag is up, the join waits only for the last few instructions of the thread. In the
    // other case the detach is needed because a joinable std::thread must not be destroyed or
    // assigned over.
    if (ended) thread_.join();
    else thread_.detach();
    return ended;
  }
  // Tells whether a thread is attached, not whether its body still runs: it stays true after the
  // body has ended, until Join.
  bool running() const { return thread_.joinable(); }

 private:
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
  };
  std::thread thread_;
  std::shared_ptr<Done> done_;
};

struct FgrdStatistics {
  std::uint32_t total = 0, infected = 0, cleaned = 0, changes = 0;
  // Fifty characters and the terminator; longer names are cut.
  WCHAR file_name[51] = {};
  WCHAR version[97] = {};
};

// Module-wide state beside what the detection paths share. It lives as
// long as the plug-in's code: a thread that outlived its unload's wait
// still finds it.
struct ModuleState {
  std::atomic<DWORD> driver_state{kDriverNotLoaded};
  // Can be read without the lock, but is written through SetStop, which also wakes the sleepers.
  std::atomic<bool> stop{false};
  // Holds back status texts until the first load attempt is over.
  std::atomic<bool> started{false};
  std::mutex stop_lock;
  std::condition_variable stop_changed;
  std::mutex statistics_lock;
  FgrdStatistics statistics;
  // The values last passed to the host. 0xFFFFFFFF means that nothing has been passed yet. Guarded
  // by statistics_lock.
  std::uint32_t reported_total = 0xFFFFFFFFu, reported_changes = 0xFFFFFFFFu;
  ModuleThread poll, counters, wait, workers[2];
  // Taken out with exchange(0) before closing, so that only one caller gets the handle.
  std::atomic<HANDLE> port{0}, connection{0};
  // Kept so that a request which neither sets nor reads the start type can still be answered.
  DWORD last_auto_start_result = 0;
};
ModuleState& M() {
  static ModuleState state;
  return state;
}

// Sleeps up to `ms`; false when the stop flag is set.
bool SleepUnlessStopped(DWORD ms) {
  std::unique_lock<std::mutex> hold(M().stop_lock);
  // wait_for returns the value of the predicate, so a flag that is already set gives false at once
  // and a full sleep gives true.
  return !M().stop_changed.wait_for(hold, std::chrono::milliseconds(ms), [] { return M().stop.load(); });
}

void SetStop(bool on) {
  // Changing the flag under the lock keeps a thread that is about to sleep from missing the
  // wake-up.
  std::lock_guard<std::mutex> hold(M().stop_lock);
  M().stop = on;
  M().stop_changed.notify_all();
}

HANDLE Device() { return Fgrd().device.load(); }

// The buffer has four bytes, so `out_size` must be 0 or at most 4. Neither the answer nor a
// failure reaches the caller.
void DeviceCall(DWORD code, DWORD out_size = 0) {
  std::uint8_t out[4] = {};
  DriverControl(Device(), code, nullptr, 0, out_size ? out : nullptr, out_size);
}

void ApplySettings() {
  if (M().driver_state == kDriverLoaded) DeviceCall(FGRD_IOCTL_APPLY_SETTINGS);
}

// Starts from the defaults rather than from the values of the previous load.
void ReloadSettings() {
  FgrdSettingsDefaults(&Fgrd().settings);
  LoadFgrdProfile(&Fgrd().settings);
}

void PublishStatus() {
  // Copied into a plain word because the host gets its address; the size matches the status block
  // announced in Init.
  const std::uint32_t state = M().driver_state;
  CallHost(HOST_PUBLISH_STATUS, 0, 0, &state, sizeof(state), nullptr, nullptr, nullptr);
}

void StateChanged(DWORD process_id, std::uint32_t word = 1) {
  CallHost(HOST_STATE_CHANGED, process_id, 0, &word, sizeof(word), nullptr, nullptr, nullptr);
}

// 4 stands for a driver that is not loaded or is stopped, 1 for active, 2 for loaded but switched
// off. The driver is tested first, so the enabled setting doesn't show while it is away.
DWORD GetStateOf() {
  if (M().driver_state != kDriverLoaded) return 4;
  return Fgrd().settings.enabled ? 1 : 2;
}

// Loads a template and writes "%d" as "%s": the values come as texts.
void SendStatusText() {
  if (!M().started) return;
  WCHAR text[kStatusTextChars] = {};
  if (GetStateOf() == 4) {
    LoadModuleString(5, text, kStatusTextChars);
  } else {
    WCHAR templ[kStatusTextChars] = {};
    LoadModuleString(3, templ, kStatusTextChars);
    // Both forms have two characters, so the change is made in place. The test of the following
    // character keeps the loop inside the text.
    for (int i = 0; templ[i] && templ[i + 1]; ++i)
      if (templ[i] == u'%' && templ[i + 1] == u'd') templ[i + 1] = u's';
    // Copied under the lock, so that formatting and the host call run without it.
    FgrdStatistics statistics;
    {
      std::lock_guard<std::mutex> hold(M().statistics_lock);
      statistics = M().statistics;
    }
    auto number = [](std::uint32_t value) { return win::WideFromUtf8(std::to_string(value)); };
    const std::u16string total = number(statistics.total);
    // Adds the module's own finds to those of the driver: 3 and 2 are shown as 5.
    const std::u16string infected = number(statistics.infected + Fgrd().own_infected);
    const std::u16string cleaned = number(statistics.cleaned + Fgrd().own_cleaned);
    FormatTemplate(text, kStatusTextChars, templ, u"<TOTAL><INFECTED><CLEANED><FILENAME><VERSION>", total.c_str(),
                   infected.c_str(), cleaned.c_str(), statistics.file_name, statistics.version);
  }
  // The length is in bytes and counts the terminator: ten characters give 22.
  CallHost(HOST_STATUS_TEXT, 0, 0, text, static_cast<DWORD>((win::lstrlenW(text) + 1) * sizeof(WCHAR)), nullptr,
           nullptr, nullptr);
}

// Speaks up only when protection is absent or off; state 1 passes silently.
void StateBalloon() {
  const DWORD state = GetStateOf();
  if (state != 4 && state != 2) return;
  WCHAR text[256] = {};
  LoadModuleString(state == 4 ? 177 : 176, text, 256);
  HostBalloon(1, 2000, text);
}

// ---- Threads ---------------------------------------------------------------------

void PollEvents() {
  while (!M().stop) {
    // Takes events without a pause until none is left, so a burst doesn't wait a poll interval per
    // event. The stop flag is tested between events.
    while (!M().stop && FetchDriverEvent()) {
    }
    if (!SleepUnlessStopped(kPollIntervalMs)) return;
  }
}

void ReadStatistics() {
  // Sleeps first, so the earliest reading comes one interval after the start. A failed reading is
  // skipped and tried again after the next sleep.
  while (SleepUnlessStopped(kPollIntervalMs)) {
    auto raw = std::make_unique<FgrdDriverStatistics>();
    std::memset(raw.get(), 0, sizeof(FgrdDriverStatistics));
    if (!DriverControl(Device(), FGRD_IOCTL_STATISTICS, nullptr, 0, raw.get(), sizeof(FgrdDriverStatistics))) continue;
    std::uint32_t delta;
    bool changed;
    {
      std::lock_guard<std::mutex> hold(M().statistics_lock);
      FgrdStatistics& s = M().statistics;
      s.total = raw->scanned;
      s.infected = raw->infected;
      s.cleaned = raw->cleaned;
      s.changes = raw->changes;
      // One byte more than is copied, so a version that fills all 96 bytes still ends in a zero.
      char version[97] = {};
      std::memcpy(version, raw->version, 96);
      AnsiToWide(version, s.version, 97);
      WCHAR path[kDevicePathChars + 1] = {};
      std::memcpy(path, raw->last_path, sizeof(raw->last_path));
      const WCHAR* name = path;
      // Leaves `name` behind the last backslash: "\Device\X\a.exe" gives "a.exe". A path without
      // one is kept whole.
      for (const WCHAR* c = path; *c; ++c)
        if (*c == u'\\') name = c + 1;
      CopyString(s.file_name, name, 51);
      // Either counter triggers a report, so a change without a new scan sends a delta of 0. With
      // 100 reported before, a total of 130 gives 30, while a total of 5 gives 5.
      changed = s.total != M().reported_total || s.changes != M().reported_changes;
      // Nothing reported yet, or a restarted driver counting anew: the
      // total itself.
      delta = M().reported_total == 0xFFFFFFFFu || s.total < M().reported_total ? s.total
                                                                                 : s.total - M().reported_total;
      if (changed) {
        M().reported_total = s.total;
        M().reported_changes = s.changes;
      }
    }
    // The lock must be released by now: SendStatusText takes the same mutex, which can't be locked
    // twice by one thread.
    if (!changed) continue;
    const HostStatistics statistics{delta, 0};
    CallHost(HOST_STATISTICS, 0, 0, &statistics, sizeof(statistics), nullptr, nullptr, nullptr);
    SendStatusText();
  }
}

// Answers one request at a time. The verdict isn't sent at once but together with the next
// receive, so `message` has to survive until then. The loop ends on the stop flag, a stop command
// or a failed receive.
void PortWorker() {
  auto message = std::make_unique<FgrdPortRequest>();
  bool reply_pending = false;
  std::vector<std::uint8_t> name_buffer(kNameBufferSize);
  while (!M().stop) {
    const HANDLE connection = M().connection;
    std::memset(name_buffer.data(), 0, name_buffer.size());
    // The reply uses the header of the request it answers, because the port finds the waiting
    // caller by it.
    win::PORT_MESSAGE* reply = reply_pending ? &message->head : nullptr;
    // A buffer of its own, as the previous one is still being sent as the reply during the same
    // call.
    auto received = std::make_unique<FgrdPortRequest>();
    std::memset(received.get(), 0, sizeof(FgrdPortRequest));
    // Also the way out when the connection handle is closed under a waiting worker.
    if (BoundNtReplyWaitReceivePort(connection, nullptr, reply, &received->head) != win::STATUS_SUCCESS) return;
    *message = *received;
    reply_pending = false;
    // The top bit of the type is masked off before the comparison. Messages of other types or with
    // other commands get no reply, as nothing is pending when the loop goes round.
    if ((message->head.Type & 0x7FFF) != win::LPC_REQUEST ||
        (message->command != kPortCommandScan && message->command != kPortCommandStop))
      continue;
    if (message->command == kPortCommandStop) {
      message->command = 0;
      // Replied to directly, since this worker makes no further receive that could carry the
      // answer.
      BoundZwReplyPort(connection, &message->head);
      return;
    }
    ScanRequest request;
    request.process_id = message->process_id;
    request.kind = message->kind;
    request.volume_offset = message->volume_offset;
    request.path_flags = message->path_flags;
    const bool packed = (message->name_flags & kNamePacked) != 0;
    if (message->name_flags & kNameInline) {
      // The end of the data is the smaller of what the header claims and what the buffer holds.
      const std::size_t end = std::min<std::size_t>(sizeof(win::PORT_MESSAGE) + message->head.DataLength,
                                                    sizeof(FgrdPortRequest));
      // Tested before subtracting: for a message that ends before the name, the unsigned
      // difference would wrap to a huge length instead of 0.
      const std::size_t room = end > kPortNameOffset ? end - kPortNameOffset : 0;
      DecodePortName(message->name, room, message->name_length, packed, request.name, kDevicePathChars);
    } else {
      // The name didn't come with the message. The first four bytes of its field go back to the
      // driver, which returns the name in the larger buffer.
      DriverControl(Device(), FGRD_IOCTL_GET_NAME, message->name, 4, name_buffer.data(),
                    static_cast<DWORD>(name_buffer.size()));
      DecodePortName(name_buffer.data(), name_buffer.size(), message->name_length, packed, request.name,
                     kDevicePathChars);
    }
    // Only network paths are scanned as the client who opened them. This needs the header of the
    // request, and so comes before its reply.
    const bool impersonated = (request.path_flags & kPathNetwork) &&
                              BoundZwImpersonateClientOfPort(connection, &message->head) == win::STATUS_SUCCESS;
    // Access is denied only when the scan says so.
    bool deny = false;
    ScanFileRequest(request, &deny);
    message->command = deny ? 1 : 0;
    reply_pending = true;
    // Must happen before the next request, or the thread would serve it under this client's token.
    if (impersonated) win::RevertToSelf();
  }
}

// May be called again, or after a worker's connection was already closed: a handle that was taken
// out reads as 0 and is passed over.
void ClosePort() {
  if (HANDLE connection = M().connection.exchange(0)) win::CloseHandle(connection);
  if (HANDLE port = M().port.exchange(0)) win::CloseHandle(port);
}

// Creates the port, waits for the driver to connect and only then starts the workers. Each failure
// on the way simply returns, and the driver still counts as loaded.
void PortServer() {
  win::UNICODE_STRING name;
  win::RtlInitUnicodeString(&name, u"\\Device\\FgrdPort");
  win::OBJECT_ATTRIBUTES attributes;
  win::InitializeObjectAttributes(&attributes, &name, 0, 0, nullptr);
  HANDLE port = 0;
  if (BoundNtCreatePort(&port, &attributes, 0, kPortMessageSize, kPortMaxPool) != win::STATUS_SUCCESS) return;
  M().port = port;
  // Runs on its own thread, so that the load can go on to the listen while the call is
  // outstanding. DriverChannelUnload joins it after the detach call.
  M().wait.Start([] {
    std::uint8_t out[4] = {};
    DriverControl(Device(), FGRD_IOCTL_WAIT, nullptr, 0, out, sizeof(out));
  });
  // The listen is bounded: a driver that never connects leaves the module
  // running without port workers rather than holding the load for ever.
  struct Listen {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    HANDLE connection = 0;
  };
  // Shared by this function and the listener, which hands over its result through it.
  auto listen = std::make_shared<Listen>();
  std::thread listener([listen, port] {
    std::uint8_t request[sizeof(win::PORT_MESSAGE) + kConnectDataBytes] = {};
    auto* head = reinterpret_cast<win::PORT_MESSAGE*>(request);
    head->TotalLength = sizeof(request);
    HANDLE connection = 0;
    if (BoundNtListenPort(port, head) == win::STATUS_SUCCESS) {
      static const char kGreeting[] = "FGRD Service";
      // The terminator is sent too, so the data length is 13. It overwrites the data that came
      // with the connection request.
      std::memcpy(request + sizeof(win::PORT_MESSAGE), kGreeting, sizeof(kGreeting));
      head->DataLength = sizeof(kGreeting);
      head->TotalLength = static_cast<win::USHORT>(sizeof(win::PORT_MESSAGE) + sizeof(kGreeting));
      if (BoundNtAcceptConnectPort(&connection, nullptr, head, 1, nullptr, nullptr) != win::STATUS_SUCCESS ||
          BoundNtCompleteConnectPort(connection) != win::STATUS_SUCCESS) {
        if (connection) win::CloseHandle(connection);
        connection = 0;
      }
    }
    std::lock_guard<std::mutex> hold(listen->lock);
    listen->connection = connection;
    listen->finished = true;
    listen->done.notify_all();
  });
  bool finished;
  {
    std::unique_lock<std::mutex> hold(listen->lock);
    finished = listen->done.wait_for(hold, std::chrono::milliseconds(kListenBoundMs), [&] { return listen->finished; });
  }
  if (!finished) {
    // Closing the port ends the listen.
    M().port = 0;
    win::CloseHandle(port);
  }
  // After the join the connection can be read without the lock.
  listener.join();
  if (!listen->connection) return;
  // Has to be stored before the workers start, because they fetch it from here.
  M().connection = listen->connection;
  for (ModuleThread& worker : M().workers) worker.Start(PortWorker);
}

int DriverChannelLoad(bool start, bool report, DWORD client_process_id) {
  // Undoes the flag of an earlier unload; otherwise the new threads would end at once.
  SetStop(false);
  HANDLE device = 0;
  if (DriverOpen(kDriverName, &device, start)) {
    // Set before the threads start, as they take the device from here. PortServer comes last
    // because it can block for up to kListenBoundMs.
    Fgrd().device = device;
    M().driver_state = kDriverLoaded;
    M().poll.Start(PollEvents);
    M().counters.Start(ReadStatistics);
    PortServer();
    return 1;
  }
  DWORD automatic = 0;
  // A failed query counts as not automatic. The user hears of a failed load only when it was asked
  // for or the driver is set to start by itself.
  if (!DriverAutoStart(kDriverName, false, &automatic)) automatic = 0;
  if (start || automatic) {
    WCHAR text[256] = {};
    LoadModuleString(129, text, 256);
    HostShowMessageCopy(text, 0, kMessageError, 1, client_process_id);
    if (report) HostShowMessageCopy(text, 0, kMessageAskUser, 1, client_process_id);
  }
  M().driver_state = kDriverStopped;
  return 0;
}

// The order matters: the stop flag ends the polling threads, the release and detach calls need the
// device still open, and the driver service is stopped only after the handles are closed.
void DriverChannelUnload(DWORD timeout_ms, bool stop_driver) {
  SetStop(true);
  ClearEventQueues();
  // A timeout of 0 or 1000 becomes 2000, while 10000 stays.
  const DWORD wait = std::max(timeout_ms, kMinimumThreadWaitMs);
  M().poll.Join(std::max(timeout_ms / 2, wait));
  M().counters.Join(std::max(timeout_ms / 3, wait));
  DeviceCall(FGRD_IOCTL_RELEASE, 4);
  DeviceCall(FGRD_IOCTL_RELEASE, 4);
  for (ModuleThread& worker : M().workers) {
    if (worker.Join(std::max(timeout_ms / 3, wait))) continue;
    // A worker the driver sent no stop message: its wait fails once the
    // connection goes.
    if (HANDLE connection = M().connection.exchange(0)) win::CloseHandle(connection);
    worker.Join(wait);
  }
  DeviceCall(FGRD_IOCTL_DETACH, 4);
  M().wait.Join(wait);
  // Goes through the device handle, so it must come before the close below.
  if (stop_driver) DeviceCall(FGRD_IOCTL_PREPARE_STOP);
  if (HANDLE device = Fgrd().device.exchange(0)) win::CloseHandle(device);
  // The port goes in every unload: with nobody left to answer, the
  // driver must see it gone and let opens through.
  ClosePort();
  if (stop_driver) {
    DriverServiceStop(kDriverName);
    M().driver_state = kDriverStopped;
  }
}

bool FloppyMediaPresent(DWORD drive) {
  if (!IsWindowsNT()) return true;
  // The error mode belongs to the whole process, so the old one is kept and put back after the
  // probe.
  const win::UINT mode = win::SetErrorMode(0x8001);
  // Drive 0 gives "\\.\A:", which opens the drive itself and not a folder on it.
  const WCHAR path[] = {u'\\', u'\\', u'.', u'\\', static_cast<WCHAR>(u'A' + drive), u':', 0};
  HANDLE disk = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                 win::OPEN_EXISTING, 0, 0);
  bool present = false;
  if (disk != win::INVALID_HANDLE_VALUE) {
    present = DriverControl(disk, 0x74800, nullptr, 0, nullptr, 0);
    win::CloseHandle(disk);
  }
  win::SetErrorMode(mode);
  return present;
}

// Repeats the check for as long as the driver finds an infection and the report returns something
// other than 0, so a changed disk is looked at again. A failed call ends it as well.
void CheckFloppyBoot(DWORD drive) {
  for (;;) {
    auto request = std::make_unique<FgrdFloppyRequest>();
    std::memset(request.get(), 0, sizeof(FgrdFloppyRequest));
    request->drive = drive;
    auto answer = std::make_unique<FgrdDriverEvent>();
    std::memset(answer.get(), 0, sizeof(FgrdDriverEvent));
    if (!DriverControl(Device(), FGRD_IOCTL_CHECK_FLOPPY, request.get(), sizeof(FgrdFloppyRequest), answer.get(),
                       sizeof(FgrdDriverEvent)))
      return;
    answer->check_key_flags = 0;
    answer->check_key[0] = 0;
    if (answer->infected == 0) return;
    if (ReportEvent(kReportFloppyAtShutdown, *answer, nullptr, nullptr) == 0) return;
  }
}

void FloppyCheckAtShutdown() {
  if (!Fgrd().settings.boot_on_shutdown) return;
  // Bit 0 is drive A and bit 1 is drive B. A mask of 5, for A and C, checks A alone.
  const DWORD drives = win::GetLogicalDrives();
  for (DWORD drive = 0; drive < 2; ++drive)
    if ((drives & (1u << drive)) && FloppyMediaPresent(drive)) CheckFloppyBoot(drive);
}

class CFgrdModule : public CServiceModule {
 public:
  // Runs for the global object below, before Init. The defaults give the shared settings defined
  // values until Start loads the profile.
  CFgrdModule() : CServiceModule(kFgrdModuleId, u"fgrd", kFgrdInfo, &FgrdSetupAction) {
    WCHAR name[kBootSectorNameChars + 1] = {};
    if (LoadModuleString(55, name, kBootSectorNameChars + 1)) SetBootSectorName(name);
    FgrdSettingsDefaults(&Fgrd().settings);
  }

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    CServiceModule::Init(callback, reply);
    reply->size = 8;
    reply->status_block_size = 4;
    Fgrd().pool = WorkPoolCreate(kWorkPoolIdleMs);
    // Lets code that knows only the shared state refresh the status text.
    Fgrd().status_text = [] { SendStatusText(); };
    return 0;
  }

  // Only raises the flag; joining the threads and closing the handles is left to Uninit.
  void RequestStop() override { SetStop(true); }

  void Uninit(DWORD timeout_ms) override {
    // The channel first: its threads queue jobs on the pool.
    DriverChannelUnload(timeout_ms, false);
    if (Fgrd().pool) WorkPoolDestroy(Fgrd().pool, timeout_ms);
    Fgrd().pool = nullptr;
  }

  void Start() override {
    ReloadSettings();
    // The autorun setting overrides a saved "off", and the result is saved again, so the profile
    // agrees with the running state.
    if (Fgrd().settings.autorun_enabled && !Fgrd().settings.enabled) {
      Fgrd().settings.enabled = 1;
      SaveFgrdProfile(&Fgrd().settings);
    }
    // Published before the load, which can take several seconds, and again with its outcome.
    PublishStatus();
    if (!IsSpecialEdition(u"Corvid")) RemoveTemporaryExclusions();
    DriverChannelLoad(false, false, 0);
    PublishStatus();
    // Must precede UpdateStatusText, which would otherwise send nothing.
    M().started = true;
    ApplySettings();
    UpdateStatusText();
    StateBalloon();
  }

  void Refresh(DWORD) override {
    if (Fgrd().settings.autoupd_notify) DeviceCall(FGRD_IOCTL_UPDATE_NOTICE, 4);
    StateChanged(0);
  }

  // Changes the setting only with a loaded driver and while acting as the client. The balloon
  // comes in every case, so a refused request also shows the current state.
  void Enable(DWORD on, DWORD ask, DWORD process_id, DWORD thread_id) override {
    if (M().driver_state == kDriverLoaded) {
      ClientImpersonation client(process_id, thread_id);
      if (client.on()) {
        // Only switching off with `ask` set brings up the question; any answer but yes leaves the
        // setting as it was.
        if (on || !ask) {
          Fgrd().settings.enabled = on != 0;
        } else {
          WCHAR text[512] = {};
          LoadModuleString(128, text, 512);
          if (HostShowMessageCopy(text, 0x34, kMessageAskUser, 7, process_id) == kAnswerYes)
            Fgrd().settings.enabled = 0;
        }
        SaveFgrdProfile(&Fgrd().settings);
        ApplySettings();
      }
    }
    StateBalloon();
  }

  bool QueryOption(DWORD query, void* out, DWORD* out_length, DWORD* result) override {
    DWORD answer, word;
    switch (query) {
      case 4: case 0x4000: answer = 0; word = 0; break;
      case 6: case 0x4001: answer = 1; word = 0; break;
      case 0x310000: case 0x410000: answer = 1; word = 1; break;
      default: return false;
    }
    // On an unknown query or a short buffer nothing is written, neither the answer nor the result.
    if (!out || !out_length || *out_length < 4) return false;
    std::memcpy(out, &answer, 4);
    *out_length = 4;
    if (result) *result = word;
    return true;
  }

  DWORD GetState() override { return GetStateOf(); }

  DWORD QueryShutdown(DWORD argument) override {
    // Comes before the unload, since the check needs the open device.
    FloppyCheckAtShutdown();
    // A set top bit makes the signed value negative, and the channel then stays up: 0x80000000
    // keeps it, 0 unloads it.
    if (static_cast<std::int32_t>(argument) >= 0) DriverChannelUnload(1000, false);
    return 1;
  }

  // The whole item runs as the client. False is returned for a failed impersonation, an unknown
  // item, and a load or unload that doesn't fit the driver's state.
  bool HandleCommItem(const WCHAR* item, CommDoc* request, CommDoc* answer, DWORD process_id,
                      DWORD thread_id) override {
    ClientImpersonation client(process_id, thread_id);
    if (!client.on()) return false;
    if (win::lstrcmpiW(item, u"GET_PLUGIN_SETTINGS") == 0) {
      GetPluginSettings(&Fgrd().settings, request, answer);
      return true;
    }
    // The values go into the live record first, which is then saved and announced to the driver.
    if (win::lstrcmpiW(item, u"SET_PLUGIN_SETTINGS") == 0) {
      SetPluginSettings(request, &Fgrd().settings);
      SaveFgrdProfile(&Fgrd().settings);
      ApplySettings();
      return true;
    }
    if (win::lstrcmpiW(item, u"FGRD_UNLOAD") == 0 && M().driver_state == kDriverLoaded) {
      DriverChannelUnload(0, true);
    } else if (win::lstrcmpiW(item, u"FGRD_LOAD") == 0 && M().driver_state == kDriverStopped) {
      DriverChannelLoad(true, true, process_id);
    } else {
      return false;
    }
    // Reached after a failed load too, so the host learns the real state.
    PublishStatus();
    StateChanged(process_id);
    UpdateStatusText();
    return true;
  }

  DWORD ModuleIoctl(DWORD process_id, DWORD thread_id, DWORD code, const void* in, DWORD in_length, void* out,
                    DWORD* out_length, DWORD* result) override {
    auto set_result = [&](DWORD value) {
      if (result) *result = value;
    };
    switch (code) {
      // Both codes reload the profile, but only 0x30000 tells the driver. The answer is 1 or 2 by
      // the setting alone, even when GetState would give 4.
      case 0x30000:
      case 0x30001: {
        ReloadSettings();
        if (code == 0x30000) ApplySettings();
        const DWORD word = Fgrd().settings.enabled ? 1 : 2;
        StateChanged(0, word);
        set_result(word);
        return kStatusOk;
      }
      case 0x30002:
        if (!result) return kStatusBadArgument;
        *result = M().driver_state;
        return kStatusOk;
      case 0x30003:
        if (!in || in_length < 4 || !result) return kStatusBadArgument;
        *result = 0;
        return kStatusOk;
      // Works as a switch: a loaded driver is unloaded, a stopped one is loaded. The inner block
      // ends the impersonation before the host is told, which happens even if nothing was
      // switched.
      case 0x30004: {
        {
          ClientImpersonation client(process_id, thread_id);
          if (client.on()) {
            if (M().driver_state == kDriverLoaded) {
              DriverChannelUnload(10000, true);
            } else if (M().driver_state == kDriverStopped) {
              // The module's own counts start again with the freshly loaded driver.
              Fgrd().own_infected = 0;
              Fgrd().own_cleaned = 0;
              DriverChannelLoad(true, true, process_id);
            }
          }
        }
        PublishStatus();
        StateChanged(process_id);
        UpdateStatusText();
        StateBalloon();
        return kStatusOk;
      }
      case 0x30005: {
        // Under the client's token: only a client who may change the
        // driver's service changes its start type.
        ClientImpersonation client(process_id, thread_id);
        DWORD value = 0;
        // With valid input and the client's token the start type is set. Failing that, a four-byte
        // output buffer turns the request into a query, and input alone gives the result 0.
        if (in && in_length == 4 && client.on()) {
          std::memcpy(&value, in, 4);
          M().last_auto_start_result = DriverAutoStart(kDriverName, true, &value);
        } else if (out && out_length && *out_length == 4) {
          M().last_auto_start_result = DriverAutoStart(kDriverName, false, &value);
          std::memcpy(out, &value, 4);
        } else if (in && in_length == 4) {
          M().last_auto_start_result = 0;
        }
        set_result(M().last_auto_start_result);
        return kStatusOk;
      }
      default:
        return kStatusNotHandled;
    }
  }

  void SettingsChanged() override {
    HKEY key = HostOpenProfileKey(nullptr, 0, 0);
    // Stays 1 when the profile key or the value is missing or has another type.
    DWORD floppies = 1;
    if (key) {
      DWORD size = sizeof(floppies), type = 0, value = 0;
      if (win::RegQueryValueExW(key, u"media_floppies", nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &size) ==
              win::ERROR_SUCCESS &&
          type == win::REG_DWORD)
        floppies = value;
      win::RegCloseKey(key);
    }
    HostOption(0x110000, nullptr, nullptr, &floppies, 4, nullptr);
    // Copies two host options to their counterparts; a source that can't be read leaves its target
    // unchanged.
    for (auto [from, to] : {std::pair<DWORD, DWORD>{0x20000, 0x120000}, {0x30000, 0x130000}}) {
      std::uint32_t value = 0;
      DWORD length = 4;
      if (HostOption(from, &value, &length, nullptr, 0, nullptr)) HostOption(to, nullptr, nullptr, &value, 4, nullptr);
    }
    ApplySettings();
  }

  bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    // A record of its own, so that reading any profile leaves the live settings alone.
    auto record = std::make_unique<FgrdSettings>();
    FgrdSettingsDefaults(record.get());
    LoadFgrdSettings(key, record.get());
    FgrdSettingsToDoc(doc, root, record.get());
    return true;
  }

  bool SetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    auto record = std::make_unique<FgrdSettings>();
    FgrdSettingsDefaults(record.get());
    // The stored values are loaded before the document is applied, so that the save builds on them
    // and not on bare defaults.
    LoadFgrdSettings(key, record.get());
    FgrdSettingsFromDoc(doc, root, record.get(), 0);
    SaveFgrdSettings(key, record.get());
    // The live settings are refreshed through the profile, not copied from the record, as the
    // given key may belong to another profile.
    ReloadFgrdProfile(&Fgrd().settings);
    return true;
  }

  void UpdateStatusText() override { SendStatusText(); }
};

CFgrdModule g_fgrd_module;

}  // namespace
}  // namespace orvex::fgrd
