/*
 * Carries an update run from the version file to the installed result. StartUpdateThread hands its
 * parameters under worker_lock to a worker, which goes through RunWithProfile to RunUpdate;
 * run_mutex admits one run at a time. RunUpdate fetches the version file, builds the item list,
 * asks the user where the update type says so, downloads the chosen packages and installs them,
 * telling the host of each change of state. Runner() and Owner() are shared between the worker and
 * the host's calls, and a run is broken off from outside through the transfer session.
 * StopUpdateThread must come before the plug-in unloads.
 */
#include "plugins/fetch/update_run.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/settings_table.h"
#include "common/strings.h"
#include "platform/crt.h"
#include "platform/files.h"
#include "platform/ini_files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "plugins/fetch/update_install.h"
#include "plugins/fetch/update_servers.h"
#include "scanner/engine/restart_work.h"

namespace orvex::fetch {

namespace {

constexpr DWORD kHostStateChanged = 1;
constexpr DWORD kHostEngineInfo = 8;
constexpr DWORD kHostRunState = 13;
constexpr DWORD kHostModuleState = 15;
constexpr DWORD kHostImmediateProfile = 27;
constexpr DWORD kHostAskUpdate = 0x40001;
constexpr DWORD kHostUpdateDone = 0xF000;
constexpr DWORD kHostConfigFile = 0xF001;
constexpr std::uint32_t kFourDays = 345600;
// Bounds the downloads when version files keep naming further ones, for instance each other.
constexpr int kMaxVersionReferences = 16;

// 0 stands for the real clock; another value is returned by Now() as the time.
std::atomic<std::uint32_t> g_clock{0};

std::uint32_t Now() {
  const std::uint32_t fixed = g_clock.load();
  return fixed ? fixed : static_cast<std::uint32_t>(std::time(nullptr));
}

// The process the current or latest run reports to. RunUpdate sets it once it holds run_mutex, so
// the helpers need no parameter for it.
DWORD Client() { return Owner().client_process_id.load(); }

// printf's %s, %d, %i and %0Nd over texts given in order.
std::u16string FormatText(const WCHAR* format, std::initializer_list<std::u16string> args) {
  std::u16string out;
  auto next = args.begin();
  for (const WCHAR* p = format; *p; ++p) {
    if (*p != u'%') {
      out += *p;
      continue;
    }
    if (p[1] == u'%') {
      out += u'%';
      ++p;
      continue;
    }
    const WCHAR* q = p + 1;
    while (*q && ((*q >= u'0' && *q <= u'9') || *q == u'-')) ++q;
    // An unknown conversion is kept as text: the percent sign is copied and the characters after
    // it follow in the next rounds.
    if (*q != u's' && *q != u'd' && *q != u'i') {
      out += *p;
      continue;
    }
    // A width in the format is skipped, not applied, so numbers must come padded: "%d.%03d" with
    // "4" and "007" gives "4.007". A conversion with no argument left yields nothing.
    if (next != args.end()) out += *next++;
    p = q;
  }
  return out;
}

// Pads with zeros up to the width: 7 with width 3 gives "007", and width 0 adds none.
std::u16string Number(long long value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*lld", width, value);
  return win::WideFromUtf8(text);
}

std::u16string FetchString(int id) {
  WCHAR text[2048];
  LoadFetchString(id, text, 2048);
  return text;
}

bool IsAutoselect(const WCHAR* server) { return win::lstrcmpiW(server, u"AUTOSELECT") == 0; }

// Everything a run made that must not outlive it.
struct RunFiles {
  std::u16string folder;        // InstallDir\updfiles\ .
  std::u16string download;      // upd%04X.ver
  std::u16string version_file;  // upd.ver
  // Removes the download on whichever way the run ends. The name is empty until the file was
  // created, and upd.ver is left in place.
  ~RunFiles() {
    if (!download.empty()) DeleteFileRetry(download.c_str());
  }
};

void SendLogLine(const std::u16string& text, DWORD event_class) {
  ShowMessageText(text.c_str(), 0, event_class, 1, Client());
}

// The error step's messages for result `r`.
void ReportRunError(DWORD r, std::uint32_t automatic, const UpdaterSettings& settings, bool alternative_follows) {
  const std::u16string message = FetchString(RunResultStringId(r));
  const std::int32_t last = Owner().last_update.load();
  // A manual run shows its error. An automatic one does so only if the last update is known and
  // more than 345600 seconds old, the connection type is neither 2 nor 3, and no second profile is
  // still to be tried. The log line below is sent in either case.
  const bool show = !automatic || (last != -1 && Now() - static_cast<std::uint32_t>(last) > kFourDays &&
                                   settings.ConnectionType != 2 && settings.ConnectionType != 3 &&
                                   !alternative_follows);
  if (show) ShowMessageText(message.c_str(), 16, 2, 1, Client());
  SendLogLine(FormatText(FetchString(335).c_str(), {message}), 13);
  // For these two results the last error code says more than the message, so it gets a log line of
  // its own.
  if (r == kRunServerAuthFailed || r == kRunLookupFailed) {
    const std::u16string function = r == kRunServerAuthFailed ? u"DownloadAuthorization" : u"gethostbyname";
    const std::u16string code = Number(static_cast<std::int32_t>(Owner().last_error_code.load()));
    SendLogLine(FormatText(FetchString(336).c_str(), {function, u"", code}), 17);
  }
}

// The version file's URL cut after its last '/', backslashes made '/'.
std::u16string BaseUrlOf(const std::u16string& url) {
  std::u16string base = url;
  // The slashes are made alike first, so that the cut finds the last separator of either kind:
  // "dir\sub/update.ver" gives "dir/sub/". Text without a separator stays whole.
  for (WCHAR& c : base)
    if (c == u'\\') c = u'/';
  const std::size_t slash = base.find_last_of(u'/');
  if (slash != std::u16string::npos) base.resize(slash + 1);
  return base;
}

// A file that fails is skipped and the others go on; nothing here changes the result of the run.
void DownloadConfigFiles(CTransferSession* session, const WCHAR* version_file, const std::u16string& base) {
  std::vector<ConfigFileEntry> files;
  if (!ListChangedConfigFiles(version_file, &files)) return;
  WCHAR folder[600], root[600];
  CopyString(folder, base.c_str(), 600);
  MakeFolderUrl(folder, 600, root, 600);
  for (const ConfigFileEntry& entry : files) {
    WCHAR url[260];
    if (!MakeAbsolutePath(entry.file, folder, root, url, 260)) continue;
    WCHAR temp[260];
    if (!FetchTempFile(u"ocf", temp, 260)) continue;
    const DWORD result = DownloadUrl(session, url, temp, session->user_name, session->password, -1, 0);
    // The new time stamp only once the host took the file: a file that
    // did not arrive is fetched again by the next run.
    if (result == kRunDone &&
        CallHost(Client(), 0, kHostConfigFile, temp, static_cast<DWORD>(2 * (win::lstrlenW(temp) + 1)), nullptr,
                 nullptr, nullptr) == 0)
      StoreConfigTimestamp(entry);
    // Deleted whether or not the host took it, so the host has to be finished with the file when
    // the call returns.
    DeleteFileRetry(temp);
  }
}

// Sections of further version files named by "ver".
void LoadVersionReferences(CTransferSession* session, const UpdaterSettings& settings, RunFiles& files,
                           Items* items) {
  for (int round = 0; round < kMaxVersionReferences; ++round) {
    const int index = FirstUnresolvedReference(*items);
    if (index < 0) return;
    // A copy, because resolving the reference changes the item list while the URL is still needed
    // for the base.
    const std::u16string url = (*items)[index].file;
    if (url.empty()) {
      // A refused path resolves to nothing.
      (*items)[index].flags &= ~kItemReference;
      continue;
    }
    // The main version file is already unpacked and its download deleted, so the same name serves
    // again; RunFiles removes it at the end. A failure ends the resolving but not the run.
    if (DownloadUrl(session, url.c_str(), files.download.c_str(), settings.Username, settings.Password, -1, 0) !=
        kRunDone)
      return;
    // With all names null this call flushes the system's cached copy of the INI file, so that the
    // reads after the extraction see the new contents.
    win::WritePrivateProfileStringW(nullptr, nullptr, nullptr, files.version_file.c_str());
    if (!ExtractPackageMember(files.download.c_str(), files.version_file.c_str(), nullptr, true)) return;
    ResolveVerReferences(files.version_file.c_str(), url.c_str(), items);
    // The items just added are relative to the version file they came from, so its own URL is the
    // base here and not that of the first file.
    MakeItemPathsAbsolute(BaseUrlOf(url).c_str(), items);
  }
}

// Step 11's throttle for the version file's SETUP values.
bool Throttled(const WCHAR* version_file, std::uint32_t now) {
  return ThrottleStops(win::GetPrivateProfileIntW(u"SETUP", u"UpdateProb", 0, version_file),
                       win::GetPrivateProfileIntW(u"SETUP", u"UpdateMaxDelay", 0, version_file), now,
                       Runner().last_update_attempt.load(), [] { return static_cast<std::uint32_t>(win::rand()); });
}

// Counts what is still to be downloaded: chosen items without a local package. A size of -1 means
// unknown and adds nothing.
std::int32_t ProgressTotal(const Items& items) {
  std::int64_t total = 0;
  for (const VersionItem& item : items)
    if ((item.flags & kItemChosen) && !(item.flags & kItemPresent) && item.size != -1) total += item.size;
  return static_cast<std::int32_t>(total);
}

// Step 13.11's restart handling after exit code 3010.
void HandleRestart(const UpdaterSettings& settings) {
  UpdateRunner& runner = Runner();
  // Set before any question and whatever the answer is, so a further run ends at its first step
  // instead of installing over a pending restart.
  runner.restart_pending = 1;
  bool restart = false;
  DWORD event_class = 4;
  // 1 asks and restarts on Yes, 2 restarts without asking, and any other value just shows the
  // message.
  if (settings.Restart == 1) {
    restart = ShowResourceMessage(373, 36, 2, kAnswerNo, Client()) == kAnswerYes;
    event_class = 5;
  } else if (settings.Restart == 2) {
    restart = true;
  }
  ShowResourceMessage(400, 64, event_class, 1, Client());
  if (restart) RebootSystem();
}

}  // namespace

// True stops an automatic run, so that clients spread their downloads over time. With update_prob
// 24 and a last attempt three hours ago e is 8: a draw of 4000 gives 31999 / 32767 = 0 and the run
// goes on, a draw of 5000 gives 39999 / 32767 = 1 and it stops. About one draw in e passes.
bool ThrottleStops(std::uint32_t update_prob, std::uint32_t max_delay, std::uint32_t now,
                   std::int32_t last_update_attempt, const std::function<std::uint32_t()>& draw) {
  // Whole hours since the last attempt; 0 when there was none, when it is not in the past, or when
  // it is less than an hour ago. The probability is then used undivided.
  const std::uint32_t hours = last_update_attempt != -1 && static_cast<std::uint32_t>(last_update_attempt) < now
                                  ? (now - static_cast<std::uint32_t>(last_update_attempt)) / 3600
                                  : 0;
  std::uint32_t e = update_prob;
  if (hours > 0) e /= hours;
  // max_delay is compared with the clock itself, so it is the moment from which nobody is held
  // back any more.
  if (e == 0 || max_delay <= now) return false;
  // The arithmetic is unsigned: a draw of 0 wraps to 0xFFFFFFFF and stops the run.
  return (draw() * e - 1u) / 32767u != 0;
}

UpdateRunner::~UpdateRunner() {
  // A worker still running at unload was aborted and left on its own.
  if (worker.joinable()) {
    // A joinable std::thread must not be destroyed, as that ends the process. Joining is for a
    // finished worker, where it does not block for long; the other is detached.
    if (worker_done) worker.join();
    else worker.detach();
  }
}

UpdateRunner& Runner() {
  // Ends with the plug-in: its threads are joined or stopped by then.
  static UpdateRunner runner;
  return runner;
}

void SetRunClockForTesting(std::uint32_t now) { g_clock = now; }

void PublishRunState() {
  CallHost(Client(), 0, kHostRunState, Runner().run_state, sizeof(Runner().run_state), nullptr, nullptr, nullptr);
}

void QueryEngineInfo() {
  UpdateRunner& runner = Runner();
  // Filled apart from the stored copy, so a failed call keeps the last known engine info.
  EngineInfo info{};
  DWORD length = sizeof(info);
  if (fetch::CallHost(Client(), 0, kHostEngineInfo, nullptr, 0, &info, &length, nullptr) == 0)
    runner.engine_info = info;
  Owner().database_version = runner.engine_info.version;
}

// Sends the version text already stored; call QueryEngineInfo first where it may have changed.
void NotifyStateChanged() {
  const std::uint32_t one = 1;
  CallHost(Client(), 0, kHostStateChanged, &one, sizeof(one), nullptr, nullptr, nullptr);
  SendStatusText(-1, nullptr, -1, Runner().engine_info.version_text, nullptr, nullptr, nullptr, nullptr);
}

void RefreshIdleStatus() {
  UpdateRunner& runner = Runner();
  // During a run the status belongs to RunUpdate, which clears the flag before it calls here.
  if (runner.running) return;
  UpdaterSettings settings;
  LoadSettingsOfProfile(u"", &settings);
  SendStatusText(runner.restart_pending ? 5 : 1, settings.SelectedServer,
                 static_cast<std::int32_t>(settings.UpdateType), runner.engine_info.version_text, nullptr, nullptr,
                 nullptr, nullptr);
}

// 0 once a stop was requested, until the next run clears the flag; 1 when the host answers with a
// value other than 0; 2 otherwise, a failed call included.
DWORD QueryModuleState() {
  if (Runner().stop) return 0;
  std::uint32_t answer = 0;
  DWORD length = sizeof(answer);
  if (CallHost(Client(), 0, kHostModuleState, nullptr, 0, &answer, &length, nullptr) == 0 && answer != 0) return 1;
  return 2;
}

// The defaults are set before the key is opened, so the settings are usable even when this returns
// false.
bool LoadSettingsOfProfile(const WCHAR* profile, UpdaterSettings* settings) {
  *settings = DefaultUpdaterSettings();
  const HKEY key = HostOpenProfileKey(profile ? profile : u"", 0, 0);
  if (!key) return false;
  SettingsLoad(key, settings, kUpdaterSettingsTable, kAllGroups);
  win::RegCloseKey(key);
  return true;
}

namespace {

void UpdateWorker() {
  UpdateRunner& runner = Runner();
  std::uint32_t automatic;
  WCHAR profile[256], alternative[256];
  DWORD client;
  {
    // Copied under the lock that StartUpdateThread held while it wrote them; the run itself then
    // works without the lock.
    std::lock_guard<std::mutex> hold(runner.worker_lock);
    automatic = runner.worker_automatic;
    CopyString(profile, runner.worker_profile, 256);
    CopyString(alternative, runner.worker_alternative, 256);
    client = runner.worker_client;
  }
  const DWORD result = RunWithProfile(automatic, profile, client, alternative[0] != 0);
  // The second profile is tried only after a result other than 0. An early return with 0, such as
  // for a pending restart, does not lead to it.
  if (result != 0 && alternative[0]) RunWithProfile(automatic, alternative, client, false);
  // The thread is joined by the next start or by StopUpdateThread, under
  // the lock, once: then none of the plug-in's code runs on it any more.
  std::lock_guard<std::mutex> hold(runner.worker_lock);
  runner.worker_done = true;
  runner.worker_ended.notify_all();
}

}  // namespace

bool StartUpdateThread(std::uint32_t automatic, const WCHAR* profile, const WCHAR* alternative,
                       DWORD client_process_id) {
  UpdateRunner& runner = Runner();
  // A quick refusal that is not enough alone: the flag is set only inside RunUpdate, and a worker
  // on its way there is caught by the worker_done test below.
  if (runner.running) return false;
  std::lock_guard<std::mutex> hold(runner.worker_lock);
  if (runner.worker.joinable()) {
    if (!runner.worker_done) return false;
    // A finished thread stays joinable until it is joined, and assigning a new thread over a
    // joinable one would end the process.
    runner.worker.join();
  }
  // Reset before the thread exists, so the end of the new worker cannot be overwritten.
  runner.worker_done = false;
  runner.worker_automatic = automatic;
  CopyString(runner.worker_profile, profile ? profile : u"", 256);
  CopyString(runner.worker_alternative, alternative ? alternative : u"", 256);
  runner.worker_client = client_process_id;
  try {
    runner.worker = std::thread([] {
      ServiceModuleStateScope scope;
      UpdateWorker();
    });
  } catch (const std::system_error&) {
    // No thread was stored, so the worker is not joinable and the next start is not blocked.
    return false;
  }
  return true;
}

void StopUpdateThread(DWORD timeout_ms) {
  UpdateRunner& runner = Runner();
  std::unique_lock<std::mutex> hold(runner.worker_lock);
  if (!runner.worker.joinable()) return;
  // The wait gives up the lock, which the worker needs to report its end. The predicate also
  // covers a worker that finished before the wait began.
  if (runner.worker_ended.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return runner.worker_done; })) {
    // Joining with the lock held cannot deadlock: worker_done is set in the worker's last locked
    // section, so it will not ask for the lock again.
    runner.worker.join();
    return;
  }
  // Still running: stopped where it stands and left to end on its own.
  AbortTransfer();
  runner.worker.detach();
}

// Meant for a stop of the module: besides breaking off the transfer it sets the flag that makes
// QueryModuleState answer 0. RunNowOrAbort breaks off the session alone and leaves the flag as it
// is.
void AbortTransfer() {
  Runner().stop = 1;
  AbortTransferSession(&Runner().session);
}

void RunNowOrAbort(DWORD client_process_id, DWORD button) {
  // The one button handled is 0: it starts a manual run when idle and offers to break off the one
  // in progress otherwise.
  if (button != 0) return;
  if (!Runner().running) {
    WCHAR profile[256] = {};
    // In bytes, 512 for 256 characters. The last character is set to 0 after the call, so the text
    // ends even if the host filled the whole buffer.
    DWORD length = sizeof(profile);
    DWORD result = 0;
    if (CallHost(client_process_id, 0, kHostImmediateProfile, nullptr, 0, profile, &length, &result) != 0)
      profile[0] = 0;
    profile[255] = 0;
    StartUpdateThread(0, profile, nullptr, client_process_id);
    return;
  }
  if (ShowResourceMessage(5, 52, 2, kAnswerNo, client_process_id) == kAnswerYes)
    AbortTransferSession(&Runner().session);
}

DWORD RunWithProfile(std::uint32_t automatic, const WCHAR* profile, DWORD client_process_id,
                     bool alternative_follows) {
  // A profile whose key does not open runs with the defaults.
  UpdaterSettings settings;
  LoadSettingsOfProfile(profile, &settings);
  return RunUpdate(automatic, settings, client_process_id, alternative_follows);
}

std::u16string ComponentListText(const Items& items) {
  std::u16string list;
  const std::u16string version_format = FetchString(342);
  for (const VersionItem& item : items) {
    if (item.category != kCategoryComponent || !(item.flags & kItemChosen)) continue;
    // A component whose package is at hand is listed only if the installed one is older; without a
    // package, being chosen is enough.
    if ((item.flags & kItemPresent) && !(item.flags & kItemOlderInstalled)) continue;
    // The low 24 bits hold the version: 0x0FA70C splits into 0x0FA7 = 4007, which gives 4 and 007,
    // and 0x0C = 12.
    const std::uint32_t build = item.build & 0xFFFFFF;
    list += item.display_name;
    list += FormatText(version_format.c_str(),
                       {Number((build >> 8) / 1000), Number((build >> 8) % 1000, 3), Number(build & 0xFF)});
  }
  if (list.size() > 1792) list.resize(1792);
  return list;
}

// Returns what may be installed: 0x2 for engines, 0x8 for components, 0 to end the run. In `t` 0x1
// and 0x4 mean asking about engines and components, 0x2 and 0x8 grant them unasked. With t = 5,
// both kinds on offer and no new generation, Yes and then No gives 0x2.
DWORD AskUpdateChoice(std::uint32_t g, const Items& items, DWORD client_process_id, std::uint32_t t) {
  std::uint32_t engines = 0, components = 0;
  WCHAR version[32];
  SumItemSizes(items, &engines, &components, version, 32);
  const std::u16string list = ComponentListText(items);
  const auto ask = [&](std::uint32_t kind, std::uint32_t size, DWORD* answer) {
    const std::size_t version_bytes = 2 * (win::lstrlenW(version) + 1);
    // Five 32-bit words, then the two texts; the last two words are the offsets of the texts. A
    // version "1.2" takes 8 bytes with its terminator, so the list starts at 28. The zero fill
    // terminates the list.
    std::vector<std::uint8_t> record(20 + version_bytes + 2 * (list.size() + 1), 0);
    const std::uint32_t head[5] = {20, kind, size, 20, static_cast<std::uint32_t>(20 + version_bytes)};
    std::memcpy(record.data(), head, sizeof(head));
    std::memcpy(record.data() + 20, version, version_bytes);
    std::memcpy(record.data() + 20 + version_bytes, list.c_str(), 2 * list.size());
    *answer = 0;
    return CallHost(client_process_id, 0, kHostAskUpdate, record.data(), static_cast<DWORD>(record.size()), nullptr,
                    nullptr, answer) == 0;
  };
  std::uint32_t r = t & 0xA;
  bool component_asked = false;
  if (g & kChoiceEngine) {
    if (t & 0x1) {
      DWORD answer = 0;
      const bool both = g & kChoiceNewGeneration;
      // Refusing this question ends the run, components included, whereas refusing the component
      // question below merely leaves them out. For a new generation one question covers both
      // kinds, with the sizes added up.
      if (!ask(both ? 0x3 : 0x1, both ? engines + components : engines, &answer) || answer == 0) return 0;
      // Accepting adds to what the update type grants without asking.
      r |= both ? 0xA : 0x2;
      component_asked = both;
    } else {
      r |= 0x2;
    }
  }
  if ((t & 0x4) && (g & kChoiceComponent) && !component_asked) {
    DWORD answer = 0;
    if (!ask(0x2, components, &answer)) return 0;
    if (answer != 0) r |= 0x8;
  }
  return r;
}

void ShowInstallError(DWORD result, DWORD exit_code, DWORD client_process_id) {
  const std::u16string reason =
      result == kInstallSetupFailed
          ? FormatText(FetchString(372).c_str(), {Number(static_cast<std::int32_t>(exit_code))})
          : FetchString(InstallResultStringId(result));
  const std::u16string text = FetchString(388) + u" (" + reason + u")";
  ShowMessageText(text.c_str(), 48, 12, 1, client_process_id);
}

// Returns the result of the fetching part. A failed install leaves it at kRunDone and is kept in
// install_failed instead, and 0 also comes back when no run took place.
DWORD RunUpdate(std::uint32_t automatic, const UpdaterSettings& settings, DWORD client_process_id,
                bool alternative_follows) {
  UpdateRunner& runner = Runner();
  UpdateOwner& owner = Owner();
  // 1. A restart is still owed.
  if (runner.restart_pending) {
    if (!automatic) ShowResourceMessage(396, 64, 2, 1, client_process_id);
    return 0;
  }
  // 2. The generator and the User-Agent's tail.
  win::srand(static_cast<unsigned>(Now()));
  {
    struct {
      std::uint32_t sub_code;
      char* tail;
    } in{kNetworkUserAgentTail, owner.user_agent_tail};
    CallHost(client_process_id, 0, kHostNetwork, &in, sizeof(in), nullptr, nullptr, nullptr);
    // The host writes through the pointer it was given, so the end of the text is made certain
    // here.
    owner.user_agent_tail[sizeof(owner.user_agent_tail) - 1] = 0;
  }
  // 3. One run at a time.
  std::unique_lock<std::mutex> run(runner.run_mutex, std::try_to_lock);
  // A second run gives up instead of waiting, and does so before the client id is changed, so the
  // first run's messages keep going to its own client.
  if (!run.owns_lock()) return 0;
  owner.client_process_id = client_process_id;
  runner.stop = 0;
  // 4.
  runner.running = 1;
  runner.run_state[1] = 1;
  PublishRunState();

  DWORD result = kRunDone;
  std::uint32_t done = 0;
  bool attempt = false;
  bool nothing_to_do = false;
  bool install_failed = false;
  Items local, items;
  Installed installed;
  RunFiles files;
  CTransferSession* session = &runner.session;

  // Steps 5 to 14; a return from here goes on at step 15.
  [&] {
    // 5.
    files.folder = runner.install_dir;
    if (!files.folder.empty() && files.folder.back() != u'\\') files.folder += u'\\';
    files.folder += u"updfiles\\";
    files.version_file = files.folder + u"upd.ver";
    const std::u16string last_version = files.folder + u"lastupd.ver";
    WCHAR name[260];
    if (!CreateUniqueFile((files.folder + u"upd%04X.ver").c_str(), name, 260)) {
      result = kRunWriteFailed;
      ReportRunError(result, automatic, settings, alternative_follows);
      return;
    }
    files.download = name;
    // 6. and 7.
    ScanLocalPackages(files.folder.c_str(), &local);
    CopySettingsToSession(session, settings);
    ClearTransferSession(session);

    // 8. The version file.
    std::u16string version_url;
    if (!IsAutoselect(settings.SelectedServer)) {
      WCHAR url[600];
      CopyString(url, settings.SelectedServer, 600);
      MakeFolderUrl(url, 600, nullptr, 0);
      AppendString(url, u"update.ver", 600);
      version_url = url;
      DWORD kind = 0;
      WCHAR host[256], folder[260], file[256];
      if (!ClassifyUrl(url, &kind, host, 256, folder, 260, file, 256)) {
        // Shown here once for either kind of run; the run did fail.
        ShowResourceMessage(135, 16, 12, 1, client_process_id);
        result = kRunBadUrl;
        return;
      }
      SetProgressTotal(session, -1);
      result = DownloadUrl(session, url, files.download.c_str(), settings.Username, settings.Password, -1, 0);
    } else {
      WCHAR served[600] = {};
      result = FetchFromDefaultServers(session, u"update.ver", files.download.c_str(), settings.Username,
                                       settings.Password, served, 600);
      // Nothing is reported for an abort; RunFiles deletes the download.
      if (result == kRunAborted) return;
      version_url = served;
    }
    if (result != kRunDone) {
      DeleteFileRetry(files.download.c_str());
      if (result != kRunAborted && result != kRunNoNetwork)
        ReportRunError(result, automatic, settings, alternative_follows);
      return;
    }
    // 9.
    win::WritePrivateProfileStringW(nullptr, nullptr, nullptr, files.version_file.c_str());
    // The last argument lets a server deliver the version file unpacked as well as in an archive.
    const bool unpacked = ExtractPackageMember(files.download.c_str(), files.version_file.c_str(), nullptr, true);
    DeleteFileRetry(files.download.c_str());
    if (!unpacked) {
      result = kRunBadVersionFile;
      return;
    }
    // 10.
    attempt = true;
    // Saved now because resolving references later puts other version files in the place of
    // upd.ver.
    CopyFileRetry(files.version_file.c_str(), last_version.c_str());
    if (IsAutoselect(settings.SelectedServer)) UpdateServersFromHosts(files.version_file.c_str());
    ApplyVersionSettings(files.version_file.c_str());
    // 11.
    if (automatic && !IsMirrorEnabled() && Throttled(files.version_file.c_str(), Now())) return;
    // 12.
    ListInstalledBuilds(&installed, files.version_file.c_str());
    CollectItems(files.version_file.c_str(), &items, installed, runner.last_update_attempt.load(), automatic != 0);
    const std::u16string base = BaseUrlOf(version_url);
    // Has to read upd.ver before LoadVersionReferences replaces it.
    DownloadConfigFiles(session, files.version_file.c_str(), base);
    // Comes before the references, whose item path is used directly as the download URL.
    MakeItemPathsAbsolute(base.c_str(), &items);
    LoadVersionReferences(session, settings, files, &items);
    MatchLocalPackages(&items, &local);
    // The flags computed next rest on these marks and on the matched local packages, so this order
    // has to stay.
    MarkInstalledState(&installed, &items);
    std::uint32_t g = ComputeChoiceFlags(items, installed);

    // 13.
    if ((g >> 16) == 0x8001) {
      ShowResourceMessage(343, 16, 12, 1, client_process_id);
      return;
    }
    // With neither 0x4 nor 0x8 in the update type the bits outside 0x8F are dropped, the upper
    // half among them; 0x8001 is therefore tested before this and 0x8002 after it.
    if (!(settings.UpdateType & 0xC)) g &= 0x8F;
    if (g == 0) {
      nothing_to_do = true;
      return;
    }
    // An update type without 0x1 and 0x4 asks nothing and serves as the answer itself.
    const DWORD a = (settings.UpdateType & 0x5) ? AskUpdateChoice(g, items, client_process_id, settings.UpdateType)
                                                 : settings.UpdateType;
    if (a == 0) return;
    // Engines of a new generation are not installed without the components, so leaving out the
    // components ends the run here.
    if ((a & 0x2) && !(a & 0x8) && (g & kChoiceNewGeneration)) {
      ShowResourceMessage(338, 48, 4, 1, client_process_id);
      return;
    }
    if (a & 0x8) {
      if ((g >> 16) == 0x8002) {
        ShowResourceMessage(340, 16, 12, 1, client_process_id);
        return;
      }
    } else {
      // Items and flags are cut together: the items decide what is downloaded, the flags whether
      // the set-up program runs.
      DropComponentItems(&items);
      g &= ~(kChoiceComponent | kChoiceComponentNewer);
    }
    // Taken after the components were dropped, so the progress covers just what the loop below
    // fetches.
    SetProgressTotal(session, ProgressTotal(items));
    DeleteUnusedPackages(local);
    // 13.8 Downloads.
    for (int i; (i = FirstItemToFetch(items)) >= 0;) {
      VersionItem& item = items[i];
      UnmarkLocalPackages(&local, item.name);
      WCHAR package[260];
      if (!CreateUniqueFile((files.folder + u"orx%04X.oup").c_str(), package, 260)) {
        ShowResourceMessage(337, 16, 12, 1, client_process_id);
        result = kRunWriteFailed;
        return;
      }
      // The URL is copied out first, because the item's file field is about to take the local
      // package path.
      const std::u16string url = item.file;
      // Marks the item as at hand so that the search moves on to the next one. If the transfer
      // fails the run ends, so the mark does no harm.
      item.flags |= kItemPresent;
      CopyString(item.file, package, 260);
      result = DownloadUrl(session, url.c_str(), package, settings.Username, settings.Password, item.size, 1);
      if (result != kRunDone) {
        DeleteFileRetry(package);
        if (result != kRunAborted && result != kRunNoNetwork)
          ReportRunError(result, automatic, settings, alternative_follows);
        return;
      }
      done |= kUpdatePackageDownloaded;
    }
    // 13.9
    SendStatusText(4, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Done a second time because the downloads unmarked local packages in the meantime.
    DeleteUnusedPackages(local);
    // 13.10 Engines.
    if ((g & 0x3) == kChoiceEngine) {
      DWORD installed_result = InstallEngines(items, false, installed);
      if (installed_result == kInstallSignature) {
        // A signature failure is the one result put to the user: Yes repeats the whole
        // installation with the check skipped, any other answer is reported as a failed install.
        if (ShowResourceMessage(349, 36, 2, kAnswerNo, client_process_id) != kAnswerYes) {
          ShowInstallError(kInstallSignature, 0, client_process_id);
          install_failed = true;
          return;
        }
        installed_result = InstallEngines(items, true, installed);
      }
      if (installed_result != 0) {
        ShowInstallError(installed_result, 0, client_process_id);
        install_failed = true;
        return;
      }
      done |= kUpdateEnginesInstalled;
    }
    // 13.11 Components.
    if (g & kChoiceComponentNewer) {
      DWORD exit_code = 0;
      // For a new generation the engines are handed to the set-up program together with the
      // components.
      const DWORD setup = RunComponentSetup(items, (g & kChoiceNewGeneration) != 0, &exit_code);
      if (setup != 0) {
        ShowInstallError(setup, exit_code, client_process_id);
        install_failed = true;
      } else if (exit_code == 3010) {
        HandleRestart(settings);
      } else {
        ShowResourceMessage(374, 64, 0, 1, client_process_id);
      }
    }
  }();

  // 15.
  runner.running = 0;
  if (attempt) {
    const std::uint32_t now = Now();
    RegistryKey key(OpenModuleKey(true));
    if (key) {
      // Written once the version file was unpacked, even if the run was then throttled, declined
      // or failed, as the throttle counts its hours from this time.
      WriteRegistryDword(key.get(), u"LastUpdateAttempt", now);
      runner.last_update_attempt = static_cast<std::int32_t>(now);
      // A failed install is no update.
      if (done != 0 && result == kRunDone && !install_failed) {
        WriteRegistryDword(key.get(), u"LastUpdate", now);
        owner.last_update = static_cast<std::int32_t>(now);
      }
    }
  }
  // Works only because the running flag was cleared above; otherwise it would return without
  // sending.
  RefreshIdleStatus();
  runner.run_state[1] = 0;
  PublishRunState();
  // Released before the closing message, so the mutex is not held while that is on screen.
  run.unlock();
  if (result == kRunDone) {
    // The bits say what was achieved, and 0 is sent too: a run that found nothing to do still
    // reports its end.
    const std::uint32_t word = done;
    CallHost(client_process_id, 0, kHostUpdateDone, &word, sizeof(word), nullptr, nullptr, nullptr);
  }
  if (nothing_to_do && !automatic) ShowResourceMessage(341, 64, 2, 1, client_process_id);
  return result;
}

}  // namespace orvex::fetch
