// Scans for the modules (host code 5), the string lists it hands out (7),
// the modules' scan options (16), balloons (33), statistics (42) and the
// event-record codes (44 to 46).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/profiles.h"
#include "common/registry_key.h"
#include "common/result_records.h"
#include "common/string_blocks.h"
#include "common/strings.h"
#include "outside/kernel/kernel_service.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"
#include "scanner/engine/actions.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/file_actions.h"
#include "scanner/engine/object_scan.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/quarantine.h"
#include "scanner/engine/result_list.h"

namespace orvex::kernel {

namespace {

// Option words of a scan request (offset 20).
constexpr std::uint32_t kScanOptionReportOnly = 0;
constexpr std::uint32_t kScanOptionClean = 2;
// Accepted only when parameter word A also carries kParamReport. Without that bit the request
// falls through to the refusal for an unknown option word.
constexpr std::uint32_t kScanOptionReport = 4;
// Still a scan, unlike kQuarantineRequest: only objects with a finding are acted on, by the
// quarantine-and-delete action set in HostScanObject.
constexpr std::uint32_t kScanOptionQuarantine = 0x10010;
// A quarantine request: kind word A and the option word both 0x10000,
// answered 0x10000 once the copy exists.
constexpr std::uint32_t kQuarantineRequest = 0x10000;
// Bit of parameter word A that makes a request a report to the user.
constexpr std::uint32_t kParamReport = 0x4;
// The largest result block a report may carry.
constexpr std::uint32_t kReportBlockLimit = 1024 * 1024;


constexpr WCHAR kScannerSubkey[] = u"Scanner";
// The file monitor's scans follow its profile "Default", not the current one.
constexpr DWORD kFileMonitorId = ModuleId("FGRD");
constexpr WCHAR kFileMonitorProfile[] = u"Default";
// An id every filled "Scanner" key holds (signatures_enable).
constexpr std::uint32_t kProbeOptionId = 1;
constexpr std::uint32_t kSavedScanGroups = kScanGroupMethods | kScanGroupTargets | kScanGroupLists;

// ModuleScanSettings and HostOption both choose the profile through this function, so an option
// written by a module lands in the same key its scans are read from.
const WCHAR* ScanProfileOf(const LoadedModule& module) {
  return module.id == kFileMonitorId ? kFileMonitorProfile : nullptr;
}

// The result block of a thread's last scan: the caller reads it until the
// same thread asks again.
// Freed when the thread ends, too.
struct ThreadResultBlock {
  // Must come from malloc, since both the destructor and KeepResultBlock release it with free.
  ResultBlock* block = nullptr;
  ~ThreadResultBlock() { std::free(block); }
};
thread_local ThreadResultBlock t_result_block;

// Takes ownership and frees the block held before, so passing the block already held would leave a
// dangling pointer. Null just drops the old one.
void KeepResultBlock(ResultBlock* block) {
  std::free(t_result_block.block);
  t_result_block.block = block;
}

// Length of a name the caller claims is terminated, or -1 when it is not
// within the limit.
long TerminatedLength(const WCHAR* text, DWORD limit) {
  // The limit includes the terminator: with a limit of 4, "abc" gives 3 and "abcd" gives -1.
  // Nothing at or beyond the limit is read.
  for (DWORD i = 0; i < limit; ++i)
    if (text[i] == 0) return static_cast<long>(i);
  return -1;
}

// A host-owned list of 8-bit names ended by an empty one.
char* NewNameList(const std::vector<std::string>& names) {
  // Starts at 1 for the closing empty name. The names "ab" and "c" need 1 + 3 + 2 = 6 bytes, and
  // no names at all still give a valid list of one zero byte.
  std::size_t bytes = 1;
  for (const std::string& name : names) bytes += name.size() + 1;
  char* list = static_cast<char*>(std::malloc(bytes));
  // The caller then hands out a null list and does not register it in lists_.
  if (!list) return nullptr;
  char* at = list;
  for (const std::string& name : names) {
    std::memcpy(at, name.c_str(), name.size() + 1);
    at += name.size() + 1;
  }
  *at = 0;
  return list;
}

std::string Narrow(const WCHAR* text) {
  if (!text) return std::string();
  const int length = win::lstrlenW(text);
  // Room for two bytes per character plus the terminator, so 5 characters get 11 bytes. The string
  // is cut back to the converted text afterwards.
  std::string out(static_cast<std::size_t>(length) * 2 + 1, '\0');
  WideToAnsi(text, out.data(), static_cast<int>(out.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The finding's name ("@NAME=" of its infection value), else the value.
std::u16string FindingName(const WCHAR* infection) {
  if (!infection) return std::u16string();
  WCHAR name[kInfectionTextChars] = {};
  // A name field that exists but is empty counts as missing, and the whole infection value is used
  // instead.
  if (GetInfectionField(infection, kSubName, name, kInfectionTextChars) && name[0]) return name;
  return infection;
}

}  // namespace

// engines_open_ is set only on success. After a failure the service carries on, HostScanObject
// refuses scans, and ReloadEngines tries this again after an engine update.
bool KernelService::OpenEngines() {
  std::u16string folder = win::LinuxToWindowsPath(win::ProgramFolder());
  // The journal line below joins the folder and the file name directly, so the folder has to end
  // in a backslash.
  if (folder.empty() || folder.back() != u'\\') folder.push_back(u'\\');
  const int loaded = engines_.Open(folder.c_str(), kEngineSessions);
  if (loaded != 0) {
    Journal("engine: %sorvex.000 does not load (result %d): scans fail", win::Utf8FromWide(folder).c_str(), loaded);
    return false;
  }
  engines_open_ = true;
  return true;
}

void KernelService::ReloadEngines() {
  // Keeps two update reports from opening or reloading the engine at once. stopping_ is read under
  // the same lock.
  std::lock_guard<std::mutex> hold(reload_lock_);
  if (stopping_) return;
  if (!engines_open_) {
    // None loaded at the start: the new file may be the first that does.
    if (OpenEngines()) Journal("engine: the installed orvex.000 is loaded");
    return;
  }
  // engines_open_ stays true even when this fails, so the next update comes back here and not to
  // OpenEngines.
  const int loaded = engines_.Reload();
  if (loaded != 0)
    Journal("engine: the installed orvex.000 does not load (result %d): its sessions stay out", loaded);
  else
    Journal("engine: the installed orvex.000 is loaded");
}

namespace {

// One job for one module, allocated by RefreshModules and freed by RefreshJob. The module pointer
// is not owned, so its entry in modules_ must outlive the queued job.
struct ModuleRefresh {
  KernelService* service;
  LoadedModule* module;
  DWORD version;
};

}  // namespace

DWORD KernelService::RefreshJob(void* argument) {
  // Ownership is taken first, so the job is freed on the early return too. It also has to live
  // until Call returns, because the version is passed by its address inside the job.
  std::unique_ptr<ModuleRefresh> job(static_cast<ModuleRefresh*>(argument));
  // Checked again here because the service or the module may have stopped between queueing and
  // running.
  if (job->service->stopping_ || !job->module->running) return 0;
  job->service->Call(*job->module, MOD_REFRESH, &job->version, sizeof(job->version), nullptr, nullptr, nullptr);
  return 0;
}

void KernelService::RefreshModules() {
  EngineInfo info{};
  ReadEngineInfo(&info);
  // On the work pool: the module that announced the update may hold its
  // own locks while it waits for this call to return.
  std::lock_guard<std::mutex> hold(pool_lock_);
  // With the pool gone or the service stopping, the refresh is dropped without an error.
  if (!state_pool_ || stopping_) return;
  for (auto& module : modules_) {
    if (!module->running) continue;
    // The version is copied into the job because info is gone by the time the job may run.
    auto* job = new ModuleRefresh{this, module.get(), info.version};
    // A job the pool did not take still belongs to this function. One it took must not be touched
    // again, since the worker may already have freed it.
    if (!WorkPoolQueue(state_pool_, &KernelService::RefreshJob, job)) delete job;
  }
}

DWORD KernelService::HostUpdateDone(LoadedModule& module, const void* in, DWORD in_length) {
  if (!in || in_length < sizeof(DWORD)) return Refuse(module, HOST_UPDATE_DONE, kStatusBadArgument, "no done-word");
  const DWORD done = InputWord(in, 0);
  Journal("module %s: the update run ended (done-word 0x%X)", win::Utf8FromWide(module.key).c_str(), done);
  // Only this bit leads to action; the rest of the done-word is just journalled.
  if (done & kUpdateEnginesInstalled) {
    // Scans running now end on the engine they began with.
    ReloadEngines();
    // Has to follow the reload, so that modules told to refresh are told after the new engine has
    // been put in place.
    RefreshModules();
  }
  return kStatusOk;
}

// Hands the status back so that a caller can journal and return in one statement.
DWORD KernelService::Refuse(LoadedModule& module, DWORD code, DWORD status, const char* why) {
  Journal("module %s: code %u refused with status %u: %s", win::Utf8FromWide(module.key).c_str(), code, status, why);
  return status;
}

// Builds the module's settings on first use and keeps them in module.settings until HostOption
// writes a value and resets them. The caller gets its own copy and may change it freely.
void KernelService::ModuleScanSettings(LoadedModule& module, ScanSettings* settings) {
  std::lock_guard<std::mutex> hold(module.settings_lock);
  if (!module.settings) {
    module.settings = std::make_unique<ScanSettings>();
    DefaultScanSettings(module.settings.get(), nullptr, 0, 0);
    // Opens the key only if it exists. When it does not, the defaults set just above stand;
    // creating the key is left to HostOption.
    RegistryKey key(ProfileOpenExisting(module.key.c_str(), ScanProfileOf(module), kScannerSubkey));
    if (key.get()) LoadScanSettings(key.get(), module.settings.get());
  }
  // Copied while the lock is held, because HostOption on another thread may discard the cached
  // settings.
  CopyScanSettings(settings, module.settings.get());
}

// Serves three kinds of request: a report for the user, a plain copy to quarantine, and a scan
// with an optional action. The status tells whether the request was carried out; what came of it
// is in *result and in the output pointers of the request.
DWORD KernelService::HostScanObject(LoadedModule& module, DWORD process_id, DWORD thread_id,
                                    const void* in, DWORD in_length, DWORD* result) {
  // The previous block of this thread is the caller's no longer.
  KeepResultBlock(nullptr);
  if (!in || in_length < sizeof(ScanObjectRequest))
    return Refuse(module, HOST_SCAN_OBJECT, kStatusBadArgument, "no request");
  ScanObjectRequest request;
  // The copy covers only the request itself. The names and output pointers in it still refer to
  // the caller's memory.
  std::memcpy(&request, in, sizeof(request));
  if (!request.object_name) return Refuse(module, HOST_SCAN_OBJECT, kStatusBadArgument, "no object name");
  // The name is used as a terminated string from here on, so the end must be found within the
  // limit first.
  if (TerminatedLength(request.object_name, kScanNameChars) < 0)
    return Refuse(module, HOST_SCAN_OBJECT, kStatusBadArgument, "object name not terminated");
  if (request.display_name && TerminatedLength(request.display_name, kScanNameChars) < 0)
    return Refuse(module, HOST_SCAN_OBJECT, kStatusBadArgument, "display name not terminated");
  const bool quarantine_request = request.kind_a == kQuarantineRequest;
  const bool report = !quarantine_request && (request.param_a & kParamReport) && request.options == kScanOptionReport;
  // Branches off before the engine check, so a report gets through even when no engine is loaded.
  if (report) return ReportToControlCentre(module, request, result);
  // A quarantine request skips this check because its option word 0x10000 is none of the three
  // scan options.
  if (!quarantine_request && request.options != kScanOptionReportOnly && request.options != kScanOptionClean &&
      request.options != kScanOptionQuarantine)
    return Refuse(module, HOST_SCAN_OBJECT, kStatusBadArgument, "unknown option word");
  if (!engines_open_) return Refuse(module, HOST_SCAN_OBJECT, kStatusFailed, "no engine");

  PooledSession pooled(engines_);
  ScanSession* session = pooled.get();
  if (!session) return Refuse(module, HOST_SCAN_OBJECT, kStatusFailed, "the engine is closing");

  // The module's own settings, with the request's action on every kind.
  ModuleScanSettings(module, &session->settings);
  std::uint32_t action = kActionNone;
  std::uint32_t uncleanable = kActionNone;
  if (request.options == kScanOptionClean) action = kActionClean;
  // Sets both actions, so a finding that cannot be cleaned is treated the same way. Option 2 sets
  // only the clean action and leaves uncleanable findings alone; option 0 sets neither.
  if (request.options == kScanOptionQuarantine) {
    action = kActionQuarantine | kActionDelete;
    uncleanable = kActionQuarantine | kActionDelete;
  }
  for (ScanTargetSettings& target : session->settings.targets) {
    target.action = action;
    target.uncl_action = uncleanable;
  }
  session->settings.log_all = 1;
  session->acting = action != kActionNone ? 1 : 0;
  session->result_text_mode = 2;
  session->client_process_id = process_id;
  session->client_thread_id = thread_id;
  session->ui_callback = nullptr;
  session->entry_hook = nullptr;
  session->result_callback = nullptr;
  ClearSessionHooks(session);
  // Comes after the settings and hooks are in place, since it works from what the session holds
  // now.
  ApplySessionSettings(session);

  if (quarantine_request) {
    // The object is copied as it is, whatever a scan would find; the
    // caller removes it once the copy exists.
    RootObject root(session, request.object_name, request.display_name, 0xFFFFFFFFu);
    if (!root.ok()) return kStatusOutOfMemory;
    WCHAR folder[kQuarantineFolderChars];
    // Without a quarantine folder the second half is not evaluated and nothing is copied.
    const bool stored = GetQuarantineFolder(folder, kQuarantineFolderChars) &&
                        QuarantineFile(root.get(), folder) == kFileDone;
    session->client_process_id = 0;
    session->client_thread_id = 0;
    if (!stored) Journal("module %s: %s not copied to quarantine", win::Utf8FromWide(module.key).c_str(),
                         win::Utf8FromWide(request.object_name).c_str());
    // The call returns kStatusOk whether or not the copy exists, so the caller must see 0x10000
    // here before it removes the object.
    if (result) *result = stored ? kQuarantineRequest : 0;
    return kStatusOk;
  }

  // Declared outside the inner block because the findings are read from the list after the root
  // object is gone.
  ScopedResultList scoped;
  ScanOutcome outcome;
  {
    RootObject root(session, request.object_name, request.display_name, 0xFFFFFFFFu);
    if (!root.ok()) return kStatusOutOfMemory;
    ScanTarget(root.get(), &scoped.list, module.id);
    // Needs the root object alive, so the outcome is taken before the block closes.
    outcome = ReadOutcome(session, root.get(), scoped.list);
  }
  session->client_process_id = 0;
  session->client_thread_id = 0;

  // Counts each completed scan, including one whose object could not be read.
  module.scanned += 1;
  if (outcome.found) module.infected += 1;
  if (outcome.cleaned) module.cleaned += 1;

  std::uint32_t flags = 0;
  if (outcome.found) flags |= kScanFound;
  if (outcome.cleaned) flags |= kScanCleaned;
  if (outcome.cleanable) flags |= kScanCanClean;

  // The finding: its item packed for the caller, its name in both texts,
  // the names of infected objects and of their findings as lists.
  if (outcome.found && outcome.first_finding >= 0) {
    const ResultItem& finding = scoped.list.items[outcome.first_finding];
    if (request.result_block) {
      // Packs just the first finding. The thread keeps the block, so the caller must not free it
      // and has to copy what it needs before its next scan request on this thread.
      ResultBlock* block = PackResultBlock(&finding, 1, nullptr, 0, 0, kResultCollectStrings);
      KeepResultBlock(block);
      *request.result_block = block;
    }
    const std::u16string name = FindingName(finding.infection);
    if (request.wide_text) CopyString(request.wide_text, name.c_str(), kScanWideTextChars);
    if (request.narrow_text) WideToAnsi(name.c_str(), request.narrow_text, kScanNarrowTextBytes);
  } else {
    // Without a finding the outputs are still written, so the caller does not mistake leftovers of
    // an earlier call for a result.
    if (request.result_block) *request.result_block = nullptr;
    if (request.wide_text) request.wide_text[0] = 0;
    if (request.narrow_text) request.narrow_text[0] = 0;
  }
  if (request.string_list || request.string_list2) {
    // Filled in step: entry i of both lists belongs to the same finding.
    std::vector<std::string> objects, findings;
    for (std::uint32_t i = 0; i < scoped.list.count; ++i) {
      const ResultItem& item = scoped.list.items[i];
      if (!IsFinding(item)) continue;
      WCHAR object_name[kObjectTextChars] = {};
      ScanRecordField(item.object, kKeyName, object_name, kObjectTextChars, nullptr);
      objects.push_back(Narrow(object_name));
      findings.push_back(Narrow(FindingName(item.infection).c_str()));
    }
    // lists_ is shared by all threads that scan or release, so lists are registered under the lock
    // that HostRelease takes.
    std::lock_guard<std::mutex> hold(lists_lock_);
    if (request.string_list) {
      char* list = NewNameList(objects);
      // Registered before the caller sees the pointer; HostRelease frees only what it finds in
      // this set.
      if (list) lists_.insert(list);
      *request.string_list = list;
    }
    if (request.string_list2) {
      char* list = NewNameList(findings);
      if (list) lists_.insert(list);
      *request.string_list2 = list;
    }
  }
  if (request.result_flags) *request.result_flags = flags;

  DWORD answer = flags;
  // An object that was not read answers 1 in place of the flags, while *request.result_flags keeps
  // the flags themselves.
  if (!outcome.read) answer = 1;
  if (result) *result = answer;
  return kStatusOk;
}

DWORD KernelService::ReportToControlCentre(LoadedModule& module, const ScanObjectRequest& request,
                                           DWORD* result) {
  // Here result_block is an input: it points to the block the module wants shown, whereas a scan
  // uses it to return one.
  const ResultBlock* block = request.result_block ? static_cast<const ResultBlock*>(*request.result_block) : nullptr;
  if (!block) return Refuse(module, HOST_SCAN_OBJECT, kStatusBadArgument, "a report without its block");
  const std::uint32_t length = block->total_size;
  std::vector<ResultItem> items;
  // The size is the caller's own figure, so it is held between the header size and 1 MiB before
  // the block is walked. The unpacked items serve only as proof that it reads; the original block
  // is what gets sent.
  if (length < sizeof(ResultBlock) || length > kReportBlockLimit || !RebaseResultBlock(block, length, &items) ||
      items.empty())
    return Refuse(module, HOST_SCAN_OBJECT, kStatusBadArgument, "a report block that does not read");
  const ModuleEventDescriptor descriptor{module.id, 0, request.param_a, request.kind_b,
                                         request.result_flags ? *request.result_flags : 0, 0};
  return SendModuleEvent(block, descriptor, result);
}

DWORD KernelService::AskControlCentre(LoadedModule& module, const HostReportBlock& report, DWORD* result) {
  if (!report.items || !report.count) return kStatusBadArgument;
  ResultBlock* block = PackResultBlock(report.items, report.count, nullptr, 0, 0, 2);
  if (!block) return kStatusOutOfMemory;
  // Item 0 with the event flags and the offered actions.
  const ModuleEventDescriptor descriptor{module.id, 0, report.word3, report.word4, 0, 0};
  const DWORD status = SendModuleEvent(block, descriptor, result);
  // SendModuleEvent has copied the block into its message and keeps no pointer to it.
  std::free(block);
  return status;
}

DWORD KernelService::SendModuleEvent(const ResultBlock* block, const ModuleEventDescriptor& descriptor,
                                     DWORD* result) {
  const std::uint32_t length = block->total_size;
  // The block comes first and the descriptor directly behind it: with a total_size of 200, the
  // descriptor starts at byte 200. Callers must pass a block whose total_size is true, as that
  // many bytes are copied.
  std::vector<std::uint8_t> message(length + sizeof(ModuleEventDescriptor));
  std::memcpy(message.data(), block, length);
  std::memcpy(message.data() + length, &descriptor, sizeof(descriptor));
  std::uint32_t answer = 0;
  // The worker waits here while the user decides.
  const DWORD status = SendToControlCentre(KERNEL_MSG_MODULE_EVENT, message.data(),
                                           static_cast<DWORD>(message.size()), &answer, sizeof(answer));
  // Without a control centre nobody can answer: the call fails.
  if (status != kStatusOk) return status;
  // Written only after a successful send, so on failure the caller's word keeps its old value.
  if (result) *result = answer;
  return kStatusOk;
}

// Reads an option, writes it, or does both in one call, depending on whether an out buffer and
// data are given. A write also makes the next scan load the settings afresh.
DWORD KernelService::HostOption(LoadedModule& module, const void* in, DWORD in_length, void* out,
                                DWORD* out_length, DWORD* result) {
  if (!in || in_length < sizeof(HostOptionHead)) return Refuse(module, HOST_OPTION, kStatusBadArgument, "no head");
  HostOptionHead head;
  std::memcpy(&head, in, sizeof(head));
  // The data must start right behind the head. The subtraction cannot wrap, because the input was
  // already found to be at least one head long.
  if (head.size != sizeof(HostOptionHead) || head.data_offset != sizeof(HostOptionHead) ||
      head.data_length > kHostOptionMaxData || head.data_length > in_length - sizeof(HostOptionHead))
    return Refuse(module, HOST_OPTION, kStatusBadArgument, "bad head");
  const void* data = head.data_length ? static_cast<const std::uint8_t*>(in) + head.data_offset : nullptr;
  const bool reading = out && out_length && *out_length;
  if (!data && !reading) return Refuse(module, HOST_OPTION, kStatusBadArgument, "neither data nor an out buffer");

  // The key is filled with the module's settings the first time, so that
  // every id reads back.
  ScanSettings current;
  // Must run before the lock below is taken: it locks settings_lock itself, and a std::mutex
  // cannot be locked twice by one thread.
  ModuleScanSettings(module, &current);
  std::lock_guard<std::mutex> hold(module.settings_lock);
  RegistryKey key(ProfileOpen(module.key.c_str(), ScanProfileOf(module), 1, kScannerSubkey, 1));
  if (!key.get()) return kStatusFailed;
  std::uint32_t probe = 0, probe_size = sizeof(probe);
  // If the probe id does not read, the key counts as unfilled and the current settings are saved
  // into it before the requested option is touched.
  if (!ScanSettingValue(key.get(), kProbeOptionId, &probe, &probe_size, nullptr, 0) &&
      !SaveScanSettings(key.get(), &current, kSavedScanGroups))
    return kStatusFailed;
  // Carries the buffer size in and the value's size out; *out_length is changed only after
  // success.
  std::uint32_t size = reading ? *out_length : 0;
  if (!ScanSettingValue(key.get(), head.option_id, reading ? out : nullptr, reading ? &size : nullptr, data,
                        head.data_length)) {
    if (result) *result = 0;
    return Refuse(module, HOST_OPTION, kStatusFailed, "no such option or value");
  }
  if (reading) *out_length = size;
  // The next scan reads the profile again.
  if (data) module.settings.reset();
  if (result) *result = 1;
  return kStatusOk;
}

DWORD KernelService::HostBalloon(LoadedModule& module, const void* in, DWORD in_length) {
  if (!in || in_length < sizeof(HostBalloonRequest)) return Refuse(module, HOST_BALLOON, kStatusBadArgument, "short");
  HostBalloonRequest request;
  std::memcpy(&request, in, sizeof(request));
  // Ends the text within its buffer even if the module sent it without a terminator.
  request.text[127] = 0;
  std::uint32_t reply = 0;
  // Dropped when no control centre is connected.
  SendModuleMessage(module, 0, 0, kMessageBalloonEnough, request.text, &reply);
  return kStatusOk;
}

// Checks the input of the three record codes, each with its own head. Only HOST_EVENT_RECORDS has
// a reply, a zeroed HostEventReply.
DWORD KernelService::HostEventRecords(LoadedModule& module, DWORD code, const void* in, DWORD in_length,
                                      void* out, DWORD* out_length, DWORD* result) {
  // The tag table must lie inside the input, and each record's data too.
  std::uint32_t count = 0, table = 0;
  if (code == HOST_EVENT_RECORDS) {
    if (!in || in_length < 4) return Refuse(module, code, kStatusBadArgument, "no tag table");
    std::memcpy(&count, in, 4);
    table = 4;
  } else if (code == HOST_NAMED_RECORDS) {
    if (!in || in_length < sizeof(HostNamedRecordsHead)) return Refuse(module, code, kStatusBadArgument, "no head");
    std::memcpy(&count, static_cast<const std::uint8_t*>(in) + offsetof(HostNamedRecordsHead, count), 4);
    table = sizeof(HostNamedRecordsHead);
  } else if (!in || in_length < sizeof(HostNamedValueRequest)) {
    return Refuse(module, code, kStatusBadArgument, "short");
  }
  // Dividing avoids the overflow that multiplying a huge count by the tag size could cause. For
  // the third code count stays 0, so neither this check nor the loop refuses anything.
  if (count > (in_length - table) / sizeof(HostRecordTag))
    return Refuse(module, code, kStatusBadArgument, "tag table past the input");
  for (std::uint32_t i = 0; i < count; ++i) {
    HostRecordTag tag;
    std::memcpy(&tag, static_cast<const std::uint8_t*>(in) + table + i * sizeof(tag), sizeof(tag));
    // Compared by subtraction so that a large offset plus length cannot wrap. With 100 bytes of
    // input, offset 90 and length 20 fail because only 10 bytes remain.
    if (tag.offset > in_length || tag.length > in_length - tag.offset)
      return Refuse(module, code, kStatusBadArgument, "record past the input");
  }
  if (code == HOST_EVENT_RECORDS && out && out_length) {
    // Reports the size needed, so the caller can repeat the call with a large enough buffer.
    if (*out_length < sizeof(HostEventReply)) {
      *out_length = sizeof(HostEventReply);
      return kStatusBufferTooSmall;
    }
    const HostEventReply empty{};
    std::memcpy(out, &empty, sizeof(empty));
    *out_length = sizeof(empty);
  }
  if (result) *result = 0;
  return kStatusOk;
}

DWORD KernelService::HostRelease(const void* in, DWORD in_length) {
  if (!in || in_length < sizeof(void*)) return kStatusBadArgument;
  void* list = nullptr;
  std::memcpy(&list, in, sizeof(list));
  std::lock_guard<std::mutex> hold(lists_lock_);
  // Only what code 5 handed out, and only once.
  if (lists_.erase(list)) std::free(list);
  return kStatusOk;
}

}  // namespace orvex::kernel
