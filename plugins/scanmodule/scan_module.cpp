// svc_orvex, the on-demand scan module ('ORXP'): starts the scanner for
// scheduled tasks and for scan requests, and keeps each scanner's scan log
// from its report channel ('ORVX' to 'ORXP').
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/strings.h"
#include "common/transport.h"
#include "platform/crt.h"
#include "platform/handles.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "plugins/scanmodule/module_setup.h"
#include "plugins/scanmodule/profile_doc.h"
#include "plugins/scanmodule/registry_nodes.h"
#include "plugins/scanmodule/scan_processes.h"
#include "scanner/app/scan_profile.h"

namespace orvex {
namespace {

constexpr int kScanningTextId = 3;
constexpr int kDescriptionTextId = 4;
constexpr int kLongTextCapacity = 1024;
constexpr int kProfileNameMax = 64;

// How often the watcher looks for scanners that ended without a goodbye.
constexpr DWORD kReapIntervalMs = 200;

// StartScanner's error codes, answered as ERRORNUM.
constexpr DWORD kErrNoTempProfile = 1;
constexpr DWORD kErrSettingsKey = 2;
constexpr DWORD kErrScannerKey = 3;
constexpr DWORD kErrSettingsWrite = 4;
// Preset by StartScanner before its first step and left there on success, so a request that worked
// is answered with ERROR 0 and ERRORNUM 10.
constexpr DWORD kErrStarted = 10;
constexpr DWORD kErrNoInstallDir = 11;
constexpr DWORD kErrNotRegistered = 13;
constexpr DWORD kErrNotStarted = 14;

const ModuleInfoEntry kScanModuleInfo[] = {
    {0, 1u, 2u},
    {3, 5u, 5u},
    {kModuleInfoEnd, {}, {}},
};

// Serves the host's calls and runs one thread of its own, the watcher, between Init and Uninit.
// Scheduled tasks and scan requests take different ways to a command line but meet in
// StartScanner, which enters the new process in the scan process table that the watcher reaps.
class CScanModule : public CServiceModule {
 public:
  CScanModule() : CServiceModule(kScanModuleId, u"orvex", kScanModuleInfo, &ScanModuleInstallStep) {}
  ~CScanModule() override = default;

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    CServiceModule::Init(callback, reply);
    // The table has to exist before the watcher starts, since its loop reaps from it.
    ScanProcessTableInit();
    endpoint_ = TransportCreate(kScanModuleId, kScanClientId, 0, kScanChannelInline, &ScannerRequestHandler,
                                kScanChannelAckTimeout, TRANSPORT_RECEIVER);
    // Cleared before the thread starts; a true left by an earlier Uninit would end the new watcher
    // at once.
    stop_ = false;
    watcher_ = std::thread([this] { Watch(); });
    // Without the endpoint scanners still run, only unlogged.
    return 0;
  }

  void Uninit(DWORD) override {
    endpoint_ = TransportClose(endpoint_);
    // The watcher is joined before the table is emptied and destroyed, so no reap can run on a
    // dead table. The join can wait for a whole sleep interval and the reap after it.
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    CloseAllScanProcesses();
    ScanProcessTableDestroy();
  }

  void Start() override {
    // Set first, because UpdateStatusText does nothing until the flag is true.
    started_ = true;
    UpdateStatusText();
  }

  DWORD GetState() override { return 1; }

  bool GetText(DWORD kind, DWORD* value, WCHAR* text, DWORD capacity) override {
    if (kind != 0) return false;
    *value = 2;
    WCHAR loaded[kLongTextCapacity] = {};
    LoadModuleString(kScanningTextId, loaded, kLongTextCapacity);
    CopyString(text, loaded, static_cast<int>(capacity));
    return true;
  }

  void UpdateStatusText() override {
    if (!started_) return;
    WCHAR text[kLongTextCapacity] = {};
    LoadModuleString(kDescriptionTextId, text, kLongTextCapacity);
    // The size is in bytes and includes the terminator: a text of 10 characters is passed as 22.
    CallHost(HOST_STATUS_TEXT, 0, 0, text,
             static_cast<DWORD>((win::lstrlenW(text) + 1) * sizeof(WCHAR)), nullptr, nullptr, nullptr);
  }

  bool HandleCommItem(const WCHAR* item_name, CommDoc* request, CommDoc* answer, DWORD, DWORD) override {
    return RunScanRequest(item_name, request, answer);
  }

  // The host hands over the open "Settings" key of the profile.
  bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY settings_key) override {
    // Kept on the heap for its size: 100 target paths of 260 characters alone take 52,000 bytes.
    auto record = std::make_unique<ScanProfileRecord>();
    LoadScanProfileFromKey(settings_key, record.get(), 1);
    WriteScanProfileToDoc(doc, root, record.get());
    return true;
  }

  bool SetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY settings_key) override {
    auto record = std::make_unique<ScanProfileRecord>();
    // The stored profile is loaded first and the document read over it without defaults, so values
    // the document leaves out keep their stored state when the whole record is saved.
    LoadScanProfileFromKey(settings_key, record.get(), 1);
    ReadScanProfileFromDoc(doc, root, record.get(), 0);
    // With no Scanner key the scanner options table goes to the Settings key and the ScanSettings
    // block is not written.
    SaveScanProfileToKeys(settings_key, 0, record.get());
    return true;
  }

  bool ExportSettings(XmlDoc* doc, XmlNode* root, DWORD) override {
    ExportModuleProfileNames(doc, root);
    return true;
  }

  bool ImportSettings(XmlDoc* doc, XmlNode* root, DWORD) override {
    ImportModuleProfileNames(doc, root);
    return true;
  }

  void RunTask(DWORD action, DWORD, DWORD, XmlDoc* task) override {
    // Looks the data up without creating it; a task without data, or with an action other than 0,
    // is ignored.
    XmlNode* data = TaskDocGetData(task, kXmlFind);
    if (action == 0 && data) RunScheduledScan(task, data);
  }

 private:
  void Watch() {
    ServiceModuleStateScope scope;
    while (!stop_) {
      win::Sleep(kReapIntervalMs);
      ReapEndedScanProcesses();
    }
  }

  // Returns 1 when the scanner was started. A missing PROFILE ends quietly with 0, while a quote
  // in the name or a failed start is also shown through the host.
  int RunScheduledScan(XmlDoc* task, XmlNode* data) {
    WCHAR profile[kProfileNameMax] = {};
    std::uint32_t capacity = kProfileNameMax;
    if (!NodeGetString(task, data, u"PROFILE", profile, &capacity)) return 0;
    // A quote would end the option and let the name add options of its own.
    if (std::u16string_view(profile).find(u'"') != std::u16string_view::npos) {
      HostShowMessage(u"Запланированная проверка не запущена: кавычка в имени профиля", 0,
                      kMessageError, 1, 0);
      return 0;
    }
    // The quotes enclose the whole option, so a name with spaces stays one argument: the profile
    // Every Day gives "/config=Every Day" //scheduled.
    std::u16string arguments = u"\"/config=";
    arguments += profile;
    arguments += u"\" //scheduled";
    DWORD error = 0;
    if (StartScanner(arguments, nullptr, 0, &error)) return 1;
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%u", error);
    std::u16string message = u"Запланированная проверка не запущена, ошибка ";
    message += win::WideFromUtf8(digits);
    HostShowMessage(message.c_str(), 0, kMessageError, 1, 0);
    return 0;
  }

 public:
  // 1 when the scanner started and was registered; else 0 and *error.
  static int StartScanner(const std::u16string& arguments, WCHAR* log_path, int log_capacity,
                          DWORD* error) {
    *error = kErrStarted;
    WCHAR install[kLogPathCapacity];
    if (!ReadInstallDir(install, kLogPathCapacity)) {
      *error = kErrNoInstallDir;
      return 0;
    }
    const std::u16string program = std::u16string(install) + u"orvex.exe";
    // Quoted because the path may contain spaces, and held in a string that can be written to, as
    // CreateProcessW may change the command line in place.
    std::u16string command_line = u"\"" + program + u"\"";
    if (!arguments.empty()) command_line += u" " + arguments;
    win::STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = win::STARTF_USESHOWWINDOW;
    startup.wShowWindow = win::SW_HIDE;
    win::PROCESS_INFORMATION process{};
    // Created suspended so that the scanner cannot run, or end, before its process id is in the
    // table; ResumeThread follows only after registration.
    if (!win::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, 0,
                             win::CREATE_SUSPENDED | win::NORMAL_PRIORITY_CLASS, nullptr, install,
                             &startup, &process)) {
      *error = kErrNotStarted;
      return 0;
    }
    WCHAR path[kLogPathCapacity] = {};
    // The table keeps a handle of its own to see the scanner end.
    win::HANDLE watch = 0;
    win::DuplicateHandle(win::GetCurrentProcess(), process.hProcess, win::GetCurrentProcess(), &watch, 0,
                         0, win::DUPLICATE_SAME_ACCESS);
    const int registered = RegisterScanProcess(process.dwProcessId, path, 0, watch);
    if (registered) {
      if (log_path) CopyString(log_path, path, log_capacity);
      win::ResumeThread(process.hThread);
    } else {
      // An unlogged scan the caller is told failed must not run.
      *error = kErrNotRegistered;
      win::TerminateProcess(process.hProcess, 1);
    }
    // Closing these handles does not end the scanner; the table goes on watching it through the
    // duplicate.
    win::CloseHandle(process.hThread);
    win::CloseHandle(process.hProcess);
    return registered;
  }

 private:
  bool RunScanRequest(const WCHAR* item_name, CommDoc* request, CommDoc* answer);

  TransportEndpoint* endpoint_ = nullptr;
  std::atomic<bool> started_{false};
  // Written by Uninit and read by the watcher thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Two requests must never share a temporary profile: a name already in the
// store is drawn again.
std::mutex g_temp_profile_lock;
constexpr int kTempProfileTries = 32;

// Draws a name from TempConfig0 to TempConfig65535 and opens both subkeys under it. The lock
// covers the search as well as the opening, or two requests could find the same name free. False
// when 32 draws were all taken or a key did not open.
bool CreateTempProfile(std::u16string* name) {
  std::lock_guard<std::mutex> hold(g_temp_profile_lock);
  for (int i = 0; i < kTempProfileTries; ++i) {
    char text[32];
    std::snprintf(text, sizeof(text), "TempConfig%u", static_cast<unsigned>(win::rand() & 0xFFFF));
    *name = win::WideFromUtf8(text);
    // A result of 0 or more means the name exists, so another is drawn.
    if (ProfileFind(kScanProfileModule, name->c_str(), nullptr) >= 0) continue;
    RegistryKey settings(ProfileOpen(kScanProfileModule, name->c_str(), 1, kProfileSettingsSubkey, 1));
    RegistryKey scanner(ProfileOpen(kScanProfileModule, name->c_str(), 1, kProfileScannerSubkey, 1));
    // Only a taken name is drawn again; a key that fails to open ends the search.
    return settings && scanner;
  }
  return false;
}

// Writes the request's "Config000\<sub_key>" values into the profile's
// subkey; nothing to write counts as done. 0 the key did not open, -1 a
// write failed, 1 done.
int WriteRequestSettings(const std::u16string& profile, const WCHAR* sub_key, CommDoc* request,
                         bool temporary_mark) {
  RegistryKey key(ProfileOpen(kScanProfileModule, profile.c_str(), 1, sub_key, 0));
  if (!key) return 0;
  int written = 1;
  // A failed mark is remembered, but the request's values are still written.
  if (temporary_mark && !WriteRegistryDword(key.get(), u"ConfigTemporary", 1)) written = -1;
  XmlNode* config = request ? NodeGetSubnode(request->doc, request->data, u"Config000", kXmlFind) : nullptr;
  XmlNode* values = config ? NodeGetSubnode(request->doc, config, sub_key, kXmlFind) : nullptr;
  // Called without subkeys, so only the values directly below the sub-node are stored and nested
  // SUBNODEs are passed over.
  if (values && !WriteNodesToRegistry(request->doc, values, key.get(), 0)) written = -1;
  return written;
}

// Stores the request's settings in a new temporary profile, starts the scanner on it and fills the
// answer. False means either an item name that is not handled, with the answer untouched, or a
// failed scan, with ERROR 1 and the reason in ERRORNUM.
bool CScanModule::RunScanRequest(const WCHAR* item_name, CommDoc* request, CommDoc* answer) {
  const bool scan = win::lstrcmpiW(item_name, u"ORVEXSCAN") == 0;
  const bool clean = win::lstrcmpiW(item_name, u"ORVEXCLEAN") == 0;
  if (!scan && !clean) return false;
  DWORD error = 1, error_number = 0;
  WCHAR log_path[kLogPathCapacity] = {};
  std::u16string profile;
  if (!CreateTempProfile(&profile)) {
    error_number = kErrNoTempProfile;
  } else {
    const int settings = WriteRequestSettings(profile, kProfileSettingsSubkey, request, true);
    // The Scanner part is tried only after the Settings part succeeded; the 1 used otherwise
    // leaves the verdict to the first. Settings 0 gives ERRORNUM 2, and settings 1 with scanner -1
    // gives 4.
    const int scanner = settings == 1 ? WriteRequestSettings(profile, kProfileScannerSubkey, request, false) : 1;
    if (settings == 0) error_number = kErrSettingsKey;
    else if (scanner == 0) error_number = kErrScannerKey;
    else if (settings < 0 || scanner < 0) error_number = kErrSettingsWrite;
    if (error_number) {
      // No scanner will use the profile now, so it is removed here, as it is after a failed start.
      // After a successful start it must stay, because the scanner is given only its name.
      ProfileDelete(kScanProfileModule, profile.c_str());
    } else {
      // The request's own report-file options are not taken: the scanner
      // runs with the service's rights.
      std::u16string arguments = u"\"//config=" + profile + u"\" //noquestion";
      // With the profile TempConfig517 the arguments become "//config=TempConfig517" //noquestion
      // //cleanmode.
      if (clean) arguments += u" //cleanmode";
      if (StartScanner(arguments, log_path, kLogPathCapacity, &error_number)) {
        error = 0;
      } else {
        ProfileDelete(kScanProfileModule, profile.c_str());
      }
    }
  }
  NodeWrite(answer->doc, answer->data, u"ERROR", NODE_DWORD, &error, sizeof(error));
  NodeWrite(answer->doc, answer->data, u"ERRORNUM", NODE_DWORD, &error_number, sizeof(error_number));
  // Left out on failure, when log_path is still empty.
  if (error == 0) NodeWrite(answer->doc, answer->data, u"LOGFILE", NODE_STRING, log_path, 0);
  return error == 0;
}

// The watcher thread holds a pointer to this object, and destroying a std::thread that is still
// joinable ends the process, so Uninit must have run before the object goes away.
CScanModule g_scan_module;

}  // namespace
}  // namespace orvex
