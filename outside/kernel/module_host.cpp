// Loading and running the plug-ins, and their host callback.
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "outside/kernel/kernel_service.h"
#include "outside/samples/relay_protocol.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/services.h"
#include "platform/text.h"
#include "scanner/engine/module_file.h"

namespace orvex::kernel {

namespace {

// Gives a temporary: a c_str() taken from it lasts only to the end of the statement that makes the
// call.
std::string Text(const std::u16string& text) { return win::Utf8FromWide(text); }

// Argument of one QueryStateJob. It is allocated when the job is queued and freed by the job, or
// by the queueing side when the pool does not take it.
struct StateQuery {
  KernelService* service;
  LoadedModule* module;
};

// How long a sample request may wait for the sample service.
constexpr int kSampleServiceMs = 5000;

// HOST_RELAY: the request goes to the sample service of the installation
// root; without an answer the reply says "failed" (its result word 1), so
// that no relay can take silence for success.
DWORD RelayToSampleService(const void* in, DWORD in_length, void* out, DWORD* out_length) {
  if (!out || !out_length) return kStatusBadArgument;
  // *out_length brings the capacity in and takes the reply's length out. Zeroed at once, it
  // reports no reply bytes after a failure, even where the failure word is written into the buffer
  // below.
  const DWORD capacity = *out_length;
  *out_length = 0;
  if (!in || in_length == 0) return kStatusBadArgument;
  std::uint16_t port = 0;
  std::uint32_t got = 0;
  // The port file is read again for each request, so a sample service that came back on another
  // port is found without restarting this one.
  if (samples::ReadServicePort(samples::SampleServicePortFile(), &port) &&
      samples::ExchangeWithService(port, in, in_length, out, capacity, &got, kSampleServiceMs)) {
    *out_length = got;
    return kStatusOk;
  }
  // The result word sits in bytes 4 to 7. A buffer under 8 bytes cannot hold it, and the module
  // then has only the returned status to go by.
  if (capacity >= 8) {
    const std::uint32_t failed = 1;
    std::memcpy(static_cast<std::uint8_t*>(out) + 4, &failed, 4);
  }
  return kStatusFailed;
}

}  // namespace

void Journal(const char* format, ...) {
  // A longer line is cut at 2047 characters; vsnprintf ends it with a zero in either case.
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // One write per line, so that lines of several threads do not mix.
  std::string text = std::string("orvexsvc: ") + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

KernelService& KernelService::Instance() {
  static KernelService service;
  return service;
}

// Fills modules_ from the subkeys of Modules without loading anything. Without that key the list
// stays empty and the service runs with no plug-ins. The order of the subkeys becomes the load
// order, which Stop walks backwards.
void KernelService::ReadModuleKeys() {
  RegistryKey modules;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, ProfileStore::kModulesKey, 0, win::KEY_READ,
                         modules.out()) != win::ERROR_SUCCESS)
    return;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    // The call takes the buffer's size here and overwrites it with the name's length, so it must
    // be set anew for each subkey.
    DWORD length = 256;
    if (win::RegEnumKeyExW(modules.get(), index, name, &length, nullptr, nullptr, nullptr,
                           nullptr) != win::ERROR_SUCCESS)
      break;
    RegistryKey key;
    if (win::RegOpenKeyExW(modules.get(), name, 0, win::KEY_READ, key.out()) != win::ERROR_SUCCESS)
      continue;
    DWORD id = 0;
    WCHAR file[win::MAX_PATH];
    // Keys without both values are not plug-ins (the control centre's own, say).
    if (!ReadRegistryDword(key.get(), u"ID", &id) ||
        !ReadRegistryString(key.get(), u"Filename", file, win::MAX_PATH))
      continue;
    // Checked only after both values were read, so keys that are not plug-ins use up no place.
    // With 32 modules held, the 33rd is journaled and left out, and the loop goes on to name the
    // rest.
    if (modules_.size() == kMaxModules) {
      Journal("module %s: not loaded, no slot is left", Text(name).c_str());
      continue;
    }
    // Held by pointer: the mutexes and atomics in a LoadedModule cannot be moved, and other
    // threads keep its address while the list grows.
    auto module = std::make_unique<LoadedModule>();
    module->key = name;
    module->id = id;
    module->file = file;
    modules_.push_back(std::move(module));
  }
}

// The plug-in's entry point must be set, so this may be used only between the export lookup in
// LoadAndInit and Unload. Because an exception turns into an error status, a module that throws in
// MOD_QUERY or MOD_INIT is unloaded like one that refuses.
DWORD KernelService::Call(LoadedModule& module, DWORD code, const void* in, DWORD in_length,
                          void* out, DWORD* out_length, DWORD* result, DWORD process_id,
                          DWORD thread_id) {
  // No exception may leave a plug-in; one that does is the plug-in's fault
  // and answers as a bad argument would.
  try {
    return module.ioctl(module.id, process_id, thread_id, code, in, in_length, out, out_length,
                        result);
  } catch (...) {
    Journal("module %s: code 0x%X raised an exception", Text(module.key).c_str(), code);
    return kStatusBadArgument;
  }
}

// Takes one module through load, export lookup, MOD_QUERY and MOD_INIT. A failure after the load
// unloads the library again and leaves initialised false, so Stop makes no call into it.
bool KernelService::LoadAndInit(LoadedModule& module) {
  const std::string key = Text(module.key);
  module.library = win::LoadLibraryW(module.file.c_str());
  if (!module.library) {
    Journal("module %s: %s does not load (error %u)", key.c_str(), Text(module.file).c_str(),
            win::GetLastError());
    return false;
  }
  module.ioctl = reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(module.library, kOrvexIoctlExport));
  if (!module.ioctl) {
    Journal("module %s: %s has no %s", key.c_str(), Text(module.file).c_str(), kOrvexIoctlExport);
    Unload(module);
    return false;
  }
  // Starts at 0 so that a module which reports success without writing a result does not pass;
  // only a result of 1 does.
  DWORD answer = 0;
  DWORD status = Call(module, MOD_QUERY, nullptr, 0, nullptr, nullptr, &answer);
  if (status != kStatusOk || answer != 1) {
    Journal("module %s: MOD_QUERY answered status %u, result %u", key.c_str(), status, answer);
    Unload(module);
    return false;
  }
  InitReply reply{};
  DWORD reply_length = sizeof(reply);
  ServiceHostCallback callback = &KernelService::HostCallback;
  // The input pointer is the callback itself, not the address of a variable that holds it; the
  // length merely states a pointer's size.
  status = Call(module, MOD_INIT, reinterpret_cast<const void*>(callback), sizeof(callback), &reply,
                &reply_length, nullptr);
  if (status != kStatusOk) {
    Journal("module %s: MOD_INIT answered status %u", key.c_str(), status);
    Unload(module);
    return false;
  }
  // A shorter reply counts as size 0, and HOST_PUBLISH_STATUS then takes nothing but an empty
  // block from this module.
  module.status_block_size = reply_length >= sizeof(reply) ? reply.status_block_size : 0;
  module.initialised = true;
  return true;
}

// Does nothing to a module that never loaded or is unloaded already, since library is 0 then. The
// caller must make sure that no thread is still inside the module's code.
void KernelService::Unload(LoadedModule& module) {
  if (module.library) win::FreeLibrary(module.library);
  module.library = 0;
  module.ioctl = nullptr;
}

// Null stands for an unknown id, a module that failed to load and, during Stop, one whose
// MOD_UNINIT has begun, because running is cleared before that call.
LoadedModule* KernelService::FindRunning(DWORD module_id) {
  for (auto& module : modules_)
    if (module->id == module_id && module->running) return module.get();
  return nullptr;
}

// The settings, the state pool and the link come before the modules, which may call the host as
// early as MOD_INIT and need the shared area for their slots. When this returns false, no module
// has been loaded.
bool KernelService::Start() {
  ReloadSettings();
  state_pool_ = WorkPoolCreate(kTransportIdleTimeout);
  if (!state_pool_ || !OpenLink()) return false;
  // Drivers and other automatic services come first, as at a system start:
  // the modules expect theirs to run.
  std::vector<std::pair<std::u16string, DWORD>> failed;
  int services = win::StartAutomaticServices(&failed);
  for (const auto& [name, error] : failed) Journal("service %s did not start: %u", Text(name).c_str(), error);
  if (services) Journal("%d automatic services started", services);
  // Without an engine the modules still run; their scans fail.
  OpenEngines();
  ReadModuleKeys();
  std::vector<LoadedModule*> started;
  for (auto& module : modules_) {
    if (!LoadAndInit(*module)) continue;
    // The slot comes before running: once FindRunning can find the module, its state and texts
    // have a place to go.
    AssignSlot(*module);
    module->running = true;
    started.push_back(module.get());
  }
  // The modules start side by side, so a slow one holds up the return of Start but not the others.
  // Each thread then fetches the first state itself, whatever MOD_START answered.
  std::vector<std::thread> starts;
  for (LoadedModule* module : started) {
    starts.emplace_back([this, module] {
      Call(*module, MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
      DWORD state = 0;
      if (Call(*module, MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state) == kStatusOk)
        WriteSlotState(*module, state);
    });
  }
  for (auto& thread : starts) thread.join();
  Journal("%zu of %zu modules running", started.size(), modules_.size());
  // Only after the joins, so that no task reaches a module whose MOD_START has not returned.
  StartScheduler();
  return true;
}

// Owns its argument and frees it on each way out. It looks at stopping_ and running again, since
// both may have changed while the job waited. The slot gets the state at the time of the job, not
// at the time of the notification.
DWORD KernelService::QueryStateJob(void* argument) {
  std::unique_ptr<StateQuery> query(static_cast<StateQuery*>(argument));
  LoadedModule& module = *query->module;
  if (query->service->stopping_ || !module.running) return 0;
  DWORD state = 0;
  if (query->service->Call(module, MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state) == kStatusOk)
    query->service->WriteSlotState(module, state);
  return 0;
}

// Shuts off the sources of new calls first, then ends the modules, and frees last what they use.
// Engines, string lists and the message link outlive the modules, which may still call the host
// from MOD_REQUEST_STOP and MOD_UNINIT.
bool KernelService::Stop() {
  stopping_ = true;
  StopScheduler();
  // No state query may run into a module that is ending. The pool is taken
  // out first: a query running now may call back and queue another.
  WorkPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> hold(pool_lock_);
    pool = state_pool_;
    state_pool_ = nullptr;
  }
  // Outside pool_lock_: a running query whose module reports another change needs that lock, and
  // would wait for Stop while Stop waits for it.
  if (pool) WorkPoolDestroy(pool, kUninitTimeout);
  StopSampleAnnouncer();
  CloseLinkServer();
  {
    // A test notification still talking to its mail server ends first.
    std::lock_guard<std::mutex> hold(notice_thread_lock_);
    if (notice_thread_.joinable()) notice_thread_.join();
  }
  // Every initialised module hears of the stop before the first is ended, so all can wind down
  // together while MOD_UNINIT takes them one by one.
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
    if ((*it)->initialised) Call(**it, MOD_REQUEST_STOP, nullptr, 0, nullptr, nullptr, nullptr);
  bool all_ended = true;
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    LoadedModule& module = **it;
    if (!module.initialised) continue;
    // From here FindRunning and QueryStateJob pass the module by. Its library stays set, so the
    // host calls it makes during MOD_UNINIT are still answered.
    module.running = false;
    // The call runs on a thread of its own so that a module that never
    // returns cannot keep the service from reporting it.
    auto done = std::make_shared<std::promise<void>>();
    // The thread shares ownership of the promise because this loop may move on after the time-out;
    // a late MOD_UNINIT then still has a live promise to set.
    std::future<void> ended = done->get_future();
    std::thread([this, &module, done] {
      DWORD timeout = kUninitTimeout;
      Call(module, MOD_UNINIT, &timeout, sizeof(timeout), nullptr, nullptr, nullptr);
      done->set_value();
    }).detach();
    // The module is told 10000 ms but given 15000, so one that uses its whole time-out can still
    // return in time.
    if (ended.wait_for(std::chrono::milliseconds(kUninitTimeout + kUninitGrace)) !=
        std::future_status::ready) {
      Journal("module %s: MOD_UNINIT did not return within %u ms", Text(module.key).c_str(),
              kUninitTimeout + kUninitGrace);
      // Its code may still run: it stays loaded.
      all_ended = false;
      continue;
    }
    module.initialised = false;
  }
  // One module that did not end keeps everything in place, the other libraries, the engines and
  // the lists included, since its thread may still use them.
  if (!all_ended) return false;
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) Unload(**it);
  engines_open_ = false;
  engines_.Close();
  {
    // These are the lists that modules got through code 5 and did not give back through code 7.
    std::lock_guard<std::mutex> hold(lists_lock_);
    for (void* list : lists_) std::free(list);
    lists_.clear();
  }
  CloseLink();
  return true;
}

// ---- Host callback --------------------------------------------------------------------

DWORD ORVEX_STDCALL KernelService::HostCallback(DWORD module_id, DWORD process_id, DWORD thread_id,
                                                DWORD code, const void* in, DWORD in_length,
                                                void* out, DWORD* out_length, DWORD* result) {
  KernelService& service = Instance();
  LoadedModule* module = nullptr;
  // Asks for library and not for running, because modules also call from MOD_INIT, before they
  // run, and from MOD_UNINIT, after running was cleared.
  for (auto& candidate : service.modules_)
    if (candidate->id == module_id && candidate->library) module = candidate.get();
  if (!module) return kStatusWrongModule;
  try {
    return service.OnHostCall(*module, process_id, thread_id, code, in, in_length, out, out_length,
                              result);
  } catch (...) {
    // Whatever was thrown gets this one answer, so that no exception crosses into the plug-in's
    // code.
    return kStatusOutOfMemory;
  }
}

// Runs on the module's own thread, possibly several at once. For the fixed-size replies,
// *out_length is the capacity on entry; when it is too small, it gets the needed size with
// kStatusBufferTooSmall, so the module can ask again with enough room.
DWORD KernelService::OnHostCall(LoadedModule& module, DWORD process_id, DWORD thread_id, DWORD code, const void* in,
                                DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
  switch (code) {
    case HOST_STATE_CHANGED: {
      // The module may hold its own locks here: its state is asked later.
      std::lock_guard<std::mutex> hold(pool_lock_);
      // Stop takes the pool away under this same lock, so a query goes to a live pool or is not
      // made at all. The module gets OK either way.
      if (!state_pool_ || stopping_) return kStatusOk;
      auto* query = new StateQuery{this, &module};
      if (!WorkPoolQueue(state_pool_, &KernelService::QueryStateJob, query)) delete query;
      return kStatusOk;
    }
    case HOST_MESSAGE:
      return HostMessage(module, in, in_length, result);
    case HOST_STATUS_TEXT:
      return HostStatusText(module, in, in_length);
    case HOST_REPORT_RESULTS: {
      if (!in || in_length < sizeof(HostReportBlock)) return kStatusBadArgument;
      // Copied because the input is a bare pointer that need not be aligned for the struct; the
      // other codes do the same.
      HostReportBlock block;
      std::memcpy(&block, in, sizeof(block));
      // Written before the user is asked, so the finding is on record even if no control centre
      // answers.
      if (!WriteThreatRecord(module.id, block.items, block.count)) return kStatusFailed;
      // Offered actions: the user is asked through the control centre.
      if (block.word4) return AskControlCentre(module, block, result);
      if (result) *result = 0;
      return kStatusOk;
    }
    case HOST_ENGINE_INFO: {
      if (!out || !out_length) return kStatusBadArgument;
      if (*out_length < sizeof(EngineInfo)) {
        *out_length = sizeof(EngineInfo);
        return kStatusBufferTooSmall;
      }
      EngineInfo info{};
      if (!ReadEngineInfo(&info)) return kStatusFailed;
      std::memcpy(out, &info, sizeof(info));
      *out_length = sizeof(info);
      return kStatusOk;
    }
    case HOST_SCAN_OBJECT:
      return HostScanObject(module, process_id, thread_id, in, in_length, result);
    case HOST_RELEASE:
      return HostRelease(in, in_length);
    case HOST_OPTION:
      return HostOption(module, in, in_length, out, out_length, result);
    case HOST_BALLOON:
      return HostBalloon(module, in, in_length);
    case HOST_STATISTICS: {
      if (!in || in_length < sizeof(HostStatistics)) return Refuse(module, code, kStatusBadArgument, "no counts");
      HostStatistics statistics;
      std::memcpy(&statistics, in, sizeof(statistics));
      module.scanned += statistics.scanned;
      return kStatusOk;
    }
    case HOST_EVENT_RECORDS:
    case HOST_NAMED_RECORDS:
    case HOST_NAMED_VALUE:
      return HostEventRecords(module, code, in, in_length, out, out_length, result);
    case HOST_COUNTERS: {
      if (!out || !out_length) return kStatusBadArgument;
      if (*out_length < sizeof(HostCounters)) {
        *out_length = sizeof(HostCounters);
        return kStatusBufferTooSmall;
      }
      // The order is infected, scanned, cleaned: after 120 scanned, 3 infected and 2 cleaned the
      // reply is 3, 120, 2, 0. Each value is read atomically, but the three together are no
      // snapshot.
      HostCounters counters{module.infected.load(), module.scanned.load(), module.cleaned.load(), 0};
      std::memcpy(out, &counters, sizeof(counters));
      *out_length = sizeof(counters);
      return kStatusOk;
    }
    case HOST_PUBLISH_STATUS:
      // The length must be exactly what the module announced in its MOD_INIT reply. A null pointer
      // passes only with length 0.
      if (in_length != module.status_block_size || (in_length && !in)) return kStatusBadArgument;
      return WriteDescription(module, in, in_length) ? kStatusOk : kStatusFailed;
    case HOST_MODULE_LIST: {
      if (!out_length || (*out_length && !out)) return kStatusBadArgument;
      // Every process's module files the service may read, not only its own.
      DWORD needed = 0;
      // Clearing the lowest bit keeps the capacity even, so 101 is passed on as 100.
      if (win::ListLoadedModuleFiles(out, *out_length & ~1u, &needed) != win::ERROR_SUCCESS) {
        *out_length = needed;
        return kStatusBufferTooSmall;
      }
      *out_length = needed;
      return kStatusOk;
    }
    case HOST_OPEN_PROFILE_KEY: {
      if (!in || in_length < sizeof(HostProfileKeyRequest) || !result) return kStatusBadArgument;
      HostProfileKeyRequest request;
      std::memcpy(&request, in, sizeof(request));
      // The name may come without its end; this zero bounds every later read of it.
      request.name[kProfileNameChars - 1] = 0;
      win::HKEY key = ProfileOpen(module.key.c_str(), request.name[0] ? request.name : nullptr,
                                  request.word1 ? 1 : 0, ProfileStore::kSettingsKey,
                                  request.word2 ? 1 : 0);
      *result = key;
      return key ? kStatusOk : kStatusFailed;
    }
    case HOST_RELAY:
      return RelayToSampleService(in, in_length, out, out_length);
    case HOST_TO_CONTROL_CENTRE:
      return HostToControlCentre(in, in_length, out, out_length, result);
    case HOST_MODAL_BEGIN:
      // A count rather than a flag, so that modal stretches may overlap: two begins and one end
      // leave 1.
      ++modal_count_;
      return kStatusOk;
    case HOST_MODAL_END:
      --modal_count_;
      return kStatusOk;
    case HOST_UPDATE_DONE:
      return HostUpdateDone(module, in, in_length);
    case kHostCredentialPrompt:
    case kHostModuleKey:
    case kHostModuleState:
    case kHostImmediateProfile:
    case kHostNetwork:
    case kHostAskUpdate:
    case kHostConfigFile:
      return HostUpdateCode(module, code, in, in_length, out, out_length, result);
    default:
      return kStatusNotHandled;
  }
}

// A failed log write is only journaled and does not change the status. The answer starts as the
// one the module assumes and changes only when the control centre replied, so a question asked
// with nobody connected still gets an answer.
DWORD KernelService::HostMessage(LoadedModule& module, const void* in, DWORD in_length,
                                 DWORD* result) {
  if (!in || in_length < sizeof(HostMessageBlock)) return kStatusBadArgument;
  HostMessageBlock block;
  std::memcpy(&block, in, sizeof(block));
  // Takes at most 1023 characters, as many as the record of SendModuleMessage holds beside its
  // closing zero. A null text counts as empty.
  std::u16string text;
  if (block.text)
    for (const WCHAR* c = block.text; *c && text.size() < 1023; ++c) text.push_back(*c);
  Journal("module %s: message kind 0x%X: %s", Text(module.key).c_str(), block.kind,
          Text(text).c_str());
  if (IsLoggedMessageKind(block.kind) && !WriteEventRecord(module.id, block.kind, text))
    Journal("module %s: the event log could not be written", Text(module.key).c_str());
  DWORD answer = block.assumed_answer;
  if (block.kind == kMessageAskUser) {
    std::uint32_t reply = 0;
    if (SendModuleMessage(module, block.style, block.assumed_answer, 0, text, &reply) == kStatusOk)
      answer = reply;
  }
  if (result) *result = answer;
  return kStatusOk;
}

DWORD KernelService::SendModuleMessage(LoadedModule& module, DWORD style, DWORD default_answer,
                                       DWORD flags, const std::u16string& text, std::uint32_t* reply) {
  // Message 6's record: {text offset 20, module id, style, default answer, flags, text}.
  struct {
    std::uint32_t text_offset;
    std::uint32_t module_id;
    std::uint32_t style;
    std::uint32_t default_answer;
    std::uint32_t flags;
    WCHAR text[1024];
  } message{};
  // Five words of 4 bytes make 20, and 1024 characters of 2 bytes make 2048. The text therefore
  // begins at 20, the offset stored below; a field added before it changes both numbers.
  static_assert(sizeof(message) == 2068);
  message.text_offset = 20;
  message.module_id = module.id;
  message.style = style;
  message.default_answer = default_answer;
  message.flags = flags;
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 1023), message.text);
  return SendToControlCentre(KERNEL_MSG_MODULE_MESSAGE, &message, sizeof(message), reply, sizeof(*reply));
}

DWORD KernelService::HostToControlCentre(const void* in, DWORD in_length, void* out,
                                         DWORD* out_length, DWORD* result) {
  if (!in || in_length < sizeof(HostControlCentreHead)) return kStatusBadArgument;
  HostControlCentreHead head;
  std::memcpy(&head, in, sizeof(head));
  // The head's size was checked above, so the subtraction cannot wrap, whereas adding the module's
  // own data_length to the head's size could. With the head alone the difference is 0 and only an
  // empty payload passes.
  if (head.data_length > in_length - sizeof(head)) return kStatusBadArgument;
  return CallControlCentre(head.module_id, head.command, static_cast<const std::uint8_t*>(in) + sizeof(head),
                           head.data_length, out, out_length, result);
}

DWORD KernelService::CallControlCentre(DWORD module_id, DWORD command, const void* data, DWORD length, void* out,
                                       DWORD* out_length, DWORD* result) {
  // When either pointer is missing the capacity is 0: the reply's data is dropped, but its status
  // and value still arrive.
  DWORD capacity = out && out_length ? *out_length : 0;
  std::vector<std::uint8_t> request(kModuleHeaderSize + length);
  EncodeLinkRecord(ModuleRequestHeader{kModuleHeaderSize, module_id, command, length}, request.data());
  if (length) std::memcpy(request.data() + kModuleHeaderSize, data, length);
  std::vector<std::uint8_t> reply(kModuleHeaderSize + capacity);
  // Prepared as a failure, so a reply header that comes back untouched is not taken for success.
  EncodeLinkRecord(ModuleReplyHeader{kModuleHeaderSize, 0, kStatusFailed, capacity}, reply.data());
  DWORD status = SendToControlCentre(KERNEL_MSG_CALL, request.data(), static_cast<DWORD>(request.size()),
                                     reply.data(), static_cast<DWORD>(reply.size()));
  // What went through may hold a password.
  std::fill(request.begin(), request.end(), 0);
  // This is the status of the delivery; the control centre's own status is returned at the end.
  // When the message did not get through, the caller's output is left untouched.
  if (status != kStatusOk) return status;
  ModuleReplyHeader answer = DecodeLinkRecord<ModuleReplyHeader>(reply.data());
  if (answer.header_size == kModuleHeaderSize && capacity) {
    // Copies what fits, while *out_length later gets the full length: with room for 16 bytes and
    // 40 in the reply, 16 are copied and 40 reported, which shows the caller the cut.
    std::memcpy(out, reply.data() + kModuleHeaderSize, std::min(capacity, answer.data_length));
  }
  std::fill(reply.begin(), reply.end(), 0);
  if (out_length) *out_length = answer.data_length;
  if (result) *result = answer.value;
  return answer.status;
}

DWORD KernelService::HostStatusText(LoadedModule& module, const void* in, DWORD in_length) {
  if (!in) return kStatusBadArgument;
  // Without a slot there is nowhere to show the text, as during MOD_INIT. It is dropped without an
  // error and not journaled either.
  if (module.slot < 0) return kStatusOk;
  std::u16string text;
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  // Puts each character together from two bytes, low byte first, so alignment does not matter. An
  // odd last byte is ignored: with a length of 5 the loop reads at 0 and 2 and ends at 4.
  for (DWORD at = 0; at + 1 < in_length && text.size() < kModuleStatusTextChars - 1; at += 2) {
    char16_t c = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
    if (!c) break;
    text.push_back(c);
  }
  WriteSlotText(module, text);
  // The journal follows the module's state: the first line, without its
  // formatting codes (ESC and a letter), each time it changes.
  std::u16string line;
  for (std::size_t at = 0; at < text.size() && text[at] != u'\r' && text[at] != u'\n'; ++at) {
    if (text[at] == u'\x1B') {
      // Steps onto the letter, and the loop's own step then passes it: ESC, 'b', "Scan" gives
      // "Scan".
      ++at;
      continue;
    }
    line.push_back(text[at]);
  }
  // Held over both the comparison and the store, so two threads that report the same new line
  // journal it once.
  std::lock_guard<std::mutex> hold(module.status_lock);
  if (line != module.status_line) {
    module.status_line = line;
    Journal("module 0x%08X: status text: %s", module.id, Text(line).c_str());
  }
  return kStatusOk;
}

// ---- What the host reads for its modules ----------------------------------------------

bool ReadEngineInfo(EngineInfo* info) {
  // The file is read at each call, so the answer follows the engine file on disk.
  return ReadEngineInfoFrom(win::LinuxToWindowsPath(win::ProgramFolder() + "/orvex.000"), info);
}

}  // namespace orvex::kernel
