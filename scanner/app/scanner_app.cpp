/*
 * Brings the scanner process up and takes it down, and supplies the shared state and message boxes
 * used in between. InitInstance works through a fixed sequence: globals and texts, command line
 * and profile, scan period, engine, optional modules, then the main window it was given. Steps
 * that refuse to go on record why in the exit state, which ExitInstance hands back after closing
 * things in an order that respects their dependencies. One set of static objects holds the
 * session, modules and relay client, and other code reaches them through the accessors here.
 * Messages end in ScannerMessageBox, except the platform refusal, which is shown directly.
 */
#include "scanner/app/scanner_app.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "scanner/app/command_line.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/mailbox_scan.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_ui.h"
#include "scanner/engine/archive_module.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/relay_module.h"
#include "scanner/engine/restart_work.h"
#include "scanner/engine/session.h"

namespace orvex {

namespace {

constexpr const WCHAR* kVersionKey = u"Software\\Trelane\\Orx\\CurrentVersion";
constexpr const WCHAR* kKernelKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Kernel";
constexpr const WCHAR* kLastScanValue = u"orvex_last";
constexpr int kNotNtId = 282;
constexpr int kStartupErrorCaptionId = 169;
constexpr int kNotDueId = 311;
constexpr int kNotDueCaptionId = 312;
constexpr int kSpinnerId = 240;
constexpr int kCommandLineProfileId = 428;
constexpr int kRestartQuestionId = 4032;
constexpr int kProductCaptionId = 146;

ScannerGlobals g_globals;
// The single engine session. Its address is given out by ScannerSession and placed in
// EngineInstances, so it needs static lifetime.
ScanSession g_session;
ArchiveModule g_archive;
ExtensionModule g_extension;
RelayModule g_relay;
CRelayClient g_relay_client;
// Null until SetScannerUi is called. Without a window, messages go to standard error.
ScannerUi* g_ui = nullptr;

// The scanner's action texts: loaded strings that the block points at.
ActionTextBlock g_action_block{};
// Owns the characters that g_action_block points at. A string changed here without going through
// SetActionSlot can leave its slot pointing at freed text.
std::u16string g_action_strings[160];

// Stores the text first and takes its pointer afterwards, because the assignment may move the
// buffer. The slot must be below 160, the size of the string array.
void SetActionSlot(int slot, int id) {
  g_action_strings[slot] = LoadScannerString(id);
  g_action_block.slots[slot] = g_action_strings[slot].c_str();
}

// Empties every slot before filling the few that get a text of their own, so a null slot means no
// override. The string loads need the resource modules, hence InitScannerGlobals has to run
// earlier.
void InstallResultTextOverrides() {
  for (auto& slot : g_action_block.slots) slot = nullptr;
  SetActionSlot(0, kTitleId);
  SetActionSlot(80, kTitleId);
  // Cleaning method 1: the three forms of "replace with standard code".
  SetActionSlot(18, 400);
  SetActionSlot(19, 402);
  SetActionSlot(20, 401);
  SetActionSlot(98, 403);
  SetActionSlot(99, 405);
  SetActionSlot(100, 404);
  // The result texts are dropped and built again only once the slots are complete.
  FreeResultTexts();
  InitResultTexts();
}

// A string that can't be loaded leaves an empty, terminated caption instead of old buffer
// contents.
void LoadCaption(int id, WCHAR* buffer, int capacity) {
  if (!LoadModuleString(id, buffer, capacity)) buffer[0] = 0;
}

void InitScannerGlobals() {
  ClearScannerRunOptions();
  ScannerGlobals& g = g_globals;
  g.database_age = 0;
  g.special_edition = IsHalvardEdition();
  win::GetModuleFileNameW(0, g.program_path, 260);
  CopyString(g.program_folder, g.program_path, 290);
  WCHAR* cut = nullptr;
  for (WCHAR* p = g.program_folder; *p; ++p)
    if (*p == u'\\') cut = p;
  // Cuts behind the last backslash and keeps it: "C:\Tools\scan.exe" becomes "C:\Tools\". A path
  // with no backslash stays whole.
  if (cut) cut[1] = 0;
  win::SetCurrentDirectoryW(g.program_folder);

  const win::HMODULE program = win::GetModuleHandleW(nullptr);
  // The program's own resources go in first and the language library, when present, second.
  // Without that library the program serves as the resource instance. All of this comes before the
  // captions and spinner texts below, which are read from resources.
  PushResourceModule(program);
  const win::HMODULE language = win::LoadLibraryW(u"orvexres.dll");
  if (language) {
    PushResourceModule(language);
    SetResourceInstance(language);
  } else {
    SetResourceInstance(program);
  }

  win::OSVERSIONINFOW version{};
  // GetVersionExW requires the structure size to be set beforehand. If the call fails, the
  // platform remains kPlatformOther and InitInstance refuses to start.
  version.dwOSVersionInfoSize = sizeof(version);
  g.platform = kPlatformOther;
  if (win::GetVersionExW(&version)) {
    if (version.dwPlatformId == win::VER_PLATFORM_WIN32_NT) g.platform = kPlatformNt;
    else if (version.dwPlatformId == win::VER_PLATFORM_WIN32_WINDOWS) g.platform = kPlatformWin9x;
  }
  // No display to measure: banners get their 16-colour form.
  g.display_colours = 16;
  LoadCaption(kCaptionErrorId, g.caption_error, 128);
  LoadCaption(kCaptionWarningId, g.caption_warning, 128);
  LoadCaption(kTitleId, g.title, 128);

  std::vector<std::u16string> spinner;
  const std::u16string texts = LoadScannerString(kSpinnerId);
  std::size_t at = 0;
  // Splits at commas: "a,b" pushes "a", moves to position 2, finds no further comma, pushes "b"
  // and stops. An empty text still yields one empty entry, and so does a trailing comma.
  for (;;) {
    const std::size_t comma = texts.find(u',', at);
    spinner.push_back(texts.substr(at, comma == std::u16string::npos ? std::u16string::npos : comma - at));
    if (comma == std::u16string::npos) break;
    at = comma + 1;
  }
  SetSpinnerTexts(spinner);
}

// Adapts the message box to the callback form the command line parser takes. Flags are 0, so these
// messages are not sent over the channel as notices.
int CommandLineBox(const WCHAR* text, int caption_id, win::UINT style, int default_answer) {
  return ScannerMessageWithCaptionId(0, text, caption_id, style, default_answer, 0);
}

// Writes by byte count with no format string, so percent signs in a text come out unchanged.
void WriteUtf8(std::FILE* stream, const std::u16string& text) {
  const std::string bytes = win::LinuxBytesFromWide(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

}  // namespace

ScannerGlobals& Globals() { return g_globals; }
ScanSession* ScannerSession() { return &g_session; }
const ActionTextBlock* ScannerActionTexts() { return &g_action_block; }

ScannerUi* CurrentUi() { return g_ui; }
void SetScannerUi(ScannerUi* ui) { g_ui = ui; }

int ScannerMessageBox(win::HWND /*owner*/, const WCHAR* text, const WCHAR* caption, win::UINT style,
                      int default_answer, win::UINT flags) {
  // The notice is sent before the silent return below, so an unattended run still reports it when
  // the profile's sendmailerr is on.
  if ((flags & kMessageNotice) && CurrentProfile().record.sendmailerr) ChannelNotice(text);
  // A scheduled run asks nobody, also before the command line's end turns
  // `noquestion` on: a box there would wait for no one.
  if (RunOptions().noquestion || RunOptions().scheduled) return default_answer;
  if (g_ui) return g_ui->ShowMessage(text, caption, style | kMbTaskModal | kMbSetForeground, default_answer);
  // No window: the text goes to standard error and the default answers.
  std::u16string line;
  if (caption && *caption) line = std::u16string(caption) + u": ";
  line += text ? text : u"";
  line += u"\n";
  WriteUtf8(stderr, line);
  return default_answer;
}

int ScannerMessageById(win::HWND owner, int text_id, int caption_id, win::UINT style, int default_answer,
                       win::UINT flags) {
  const std::u16string text = LoadScannerString(text_id);
  return ScannerMessageWithCaptionId(owner, text.c_str(), caption_id, style, default_answer, flags);
}

int ScannerMessageWithCaptionId(win::HWND owner, const WCHAR* text, int caption_id, win::UINT style,
                                int default_answer, win::UINT flags) {
  const std::u16string caption = LoadScannerString(caption_id);
  return ScannerMessageBox(owner, text, caption.c_str(), style, default_answer, flags);
}

// The default answer is No, so a run that can't ask never restarts the machine. Any answer but Yes
// also drops the pending mark.
void PromptReboot() {
  if (!IsRestartPending()) return;
  const int answer = ScannerMessageById(0, kRestartQuestionId, kProductCaptionId, kMbYesNo | kMbTaskModal, kIdNo, 0);
  if (answer == kIdYes) {
    RebootSystem();
  } else {
    ClearRestartPending();
  }
}

// Unpacks the day from the top 8 bits, the month from the next 8 and the year from the low 16.
// With no key or value all three stay 0, which ScanPeriodDue takes as no earlier scan.
void ReadLastScanDate(int* day, int* month, int* year) {
  *day = *month = *year = 0;
  win::HKEY key = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kVersionKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) return;
  win::DWORD packed = 0;
  if (ReadRegistryDword(key, kLastScanValue, &packed)) {
    *day = static_cast<int>(packed >> 24);
    *month = static_cast<int>((packed >> 16) & 0xFF);
    *year = static_cast<int>(packed & 0xFFFF);
  }
  win::RegCloseKey(key);
}

void WriteLastScanDate(int day, int month, int year) {
  win::HKEY key = 0;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kVersionKey, &key, win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS) return;
  // Must match the unpacking in ReadLastScanDate. 15 March 2024 is 0x0F in the top byte, 0x03 in
  // the next and 0x07E8 below, giving 0x0F0307E8.
  const win::DWORD packed = (static_cast<win::DWORD>(day) << 24) | (static_cast<win::DWORD>(month) << 16) |
                            (static_cast<win::DWORD>(year) & 0xFFFF);
  WriteRegistryDword(key, kLastScanValue, packed);
  win::RegCloseKey(key);
}

// Compares `now`, in Unix seconds, with local midnight of the last scan day plus `period` days.
// The hour of the last scan doesn't count. A date that mktime can't convert makes the scan due.
int ScanPeriodDue(int day, int month, int year, std::uint32_t period, std::int64_t now) {
  if (day == 0 && month == 0 && year == 0) return 1;
  const std::time_t present = static_cast<std::time_t>(now);
  std::tm local_now{};
  localtime_r(&present, &local_now);
  std::tm last{};
  last.tm_mday = day;
  last.tm_mon = month - 1;
  last.tm_year = year - 1900;
  last.tm_isdst = local_now.tm_isdst;
  if (std::mktime(&last) == static_cast<std::time_t>(-1)) return 1;
  // The day may run past the month's end because mktime normalises it: 28 January plus 7 is day
  // 35, which becomes 4 February. The scan is then due once midnight of that day has passed.
  last.tm_mday += static_cast<int>(period);
  const std::time_t next = std::mktime(&last);
  if (next == static_cast<std::time_t>(-1)) return 1;
  return present > next ? 1 : 0;
}

int CheckScanPeriod() {
  int day, month, year;
  ReadLastScanDate(&day, &month, &year);
  win::FILETIME now_ft;
  win::GetSystemTimeAsFileTime(&now_ft);
  // ScanPeriodDue expects seconds, so the nanoseconds are divided down.
  const std::int64_t now = win::UnixNanosFromFileTime(now_ft) / 1000000000;
  return ScanPeriodDue(day, month, year, CurrentProfile().record.period, now);
}

// Sampling is on unless a stored value of 0 turns it off. A missing key or unreadable value counts
// as 1.
int ReadSampleEnable() {
  win::HKEY key = 0;
  win::DWORD value = 1;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kKernelKey, 0, win::KEY_READ, &key) == win::ERROR_SUCCESS) {
    if (!ReadRegistryDword(key, u"SampleEnable", &value)) value = 1;
    win::RegCloseKey(key);
  }
  return value ? 1 : 0;
}

int EnablePrivilege(const WCHAR* name) {
  win::HANDLE token = 0;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY, &token))
    return 0;
  win::TOKEN_PRIVILEGES privileges{};
  int ok = 0;
  // The token call takes a LUID, so the name is looked up first. An unknown name gives 0.
  if (win::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = win::SE_PRIVILEGE_ENABLED;
    ok = win::AdjustTokenPrivileges(token, win::FALSE, &privileges, 0, nullptr, nullptr) ? 1 : 0;
  }
  win::CloseHandle(token);
  return ok;
}

CRelayClient& ScannerRelayClient() { return g_relay_client; }

int QuerySubmitModeOne(const WCHAR* name) { return g_relay_client.QuerySubmitMode(name) == 1 ? 1 : 0; }

// Every path returns 0, so callers learn the outcome from the exit state. The main window runs
// inside this call, as its last step.
int InitInstance(const WCHAR* command_line, MainWindowRunner run_main_window) {
  ScannerGlobals& g = g_globals;
  // 1. No critical-error boxes: our layer shows none.
  g.old_error_mode = 0;
  // 2.
  InitScannerGlobals();
  // 3.
  ChannelOpen();
  ChannelHello();
  // 4.
  SetExitState(kExitClean);
  // 5.
  InstallResultTextOverrides();
  // 6. Before the command line is read: always shown.
  if (g.platform != kPlatformNt) {
    const std::u16string text = LoadScannerString(kNotNtId);
    const std::u16string caption = LoadScannerString(kStartupErrorCaptionId);
    if (g_ui) g_ui->ShowMessage(text.c_str(), caption.c_str(), kMbIconError, kIdOk);
    else WriteUtf8(stderr, caption + u": " + text + u"\n");
    SetExitState(kExitStartFailed);
    return 0;
  }
  // 7.
  EnablePrivilege(u"SeBackupPrivilege");
  // 8.
  CurrentScanProfile& current = CurrentProfile();
  DefaultCurrentScanProfile(&current.record, 1);
  // 9.
  SetCommandLineMessageBox(CommandLineBox);
  const int parsed = ParseCommandLine(command_line);
  // 10.
  if (!RunOptions().nocfg) ListScanProfiles(&g.profile_names);
  // 11.
  if (parsed == 0) {
    SetExitState(kExitInvalidArgument);
    return 0;
  }
  // Result 1 discards the record and loads the current profile over fresh defaults. Result 2 keeps
  // the record as it stands after parsing and only names it, from the config option or else a
  // resource text.
  if (parsed == 1) {
    WCHAR name[kProfileNameCapacity];
    GetCurrentProfileName(name);
    DefaultCurrentScanProfile(&current.record, 1);
    LoadScanProfile(name, &current.record, 1, 1, 1);
  } else if (parsed == 2) {
    if (RunOptions().config[0]) {
      CopyString(current.name, RunOptions().config, kProfileNameCapacity);
    } else {
      const std::u16string name = LoadScannerString(kCommandLineProfileId);
      CopyString(current.name, name.c_str(), kProfileNameCapacity);
    }
  }
  // 12.
  if (current.record.mapi_enable) {
    // Mail stores are added before step 13, so the checksum is taken over the record with them in
    // it.
    MapiStart();
    if (IsMapiLoggedOn()) AddMailStoreTargets(&current.record);
  }
  // 13.
  current.crc = ScanProfileCrc(&current.record);
  // 14.
  if (current.record.period != 0) {
    // A period of 0 skips this block, so such runs neither check nor update the stored date.
    if (!CheckScanPeriod()) {
      ScannerMessageById(0, kNotDueId, kNotDueCaptionId, kMbOk, kIdOk, 0);
      SetExitState(kExitNotDue);
      return 0;
    }
    win::SYSTEMTIME today;
    // Local time, to agree with ScanPeriodDue, which builds its dates through mktime.
    win::GetLocalTime(&today);
    WriteLastScanDate(today.wDay, today.wMonth, today.wYear);
  }
  // 15.
  const int loaded = OpenEngineSession(&g_session, g.program_folder, 0);
  if (loaded != kModuleLoaded) {
    // An id of -1 means there is no text for this result. The start fails either way.
    const int id = EngineLoadErrorText(loaded);
    if (id != -1) ScannerMessageById(0, id, kCaptionErrorId, kMbIconError, kIdOk, kMessageNotice);
    SetExitState(kExitStartFailed);
    return 0;
  }
  g.engine_open = 1;
  // 16. Without the archive module, containers are scanned as plain files.
  {
    const int result = LoadArchiveModule(&g_archive, g.program_folder);
    if (result != kModuleLoaded) {
      const int id = ArchiveLoadErrorText(result);
      if (id != -1) ScannerMessageById(0, id, kCaptionErrorId, kMbIconError, kIdOk, kMessageNotice);
    }
    // Needs both the loaded mark and an interface pointer. A failed load is reported, but the
    // start continues.
    g.archive_loaded = g_archive.loaded != 0 && g_archive.module.interface_ptr != 0 ? 1 : 0;
  }
  // 17. A missing or refused module is silent.
  g.extension_loaded = 0;
  if (LoadExtensionModule(&g_extension, g.program_folder) == kModuleLoaded) {
    RegisterExtensionModule(&g_session, &g_extension);
    g.extension_loaded = 1;
  }
  // 18.
  g_relay_client.SetTransport(ChannelEndpoint());
  // The client has its transport before the host starts, and the host starts before the module
  // loads. ExitInstance undoes these in reverse.
  RelayHostInit(&g_relay_client);
  g.relay_loaded = 0;
  if (LoadRelayModule(&g_relay, g.program_folder) == kModuleLoaded) {
    // Set only after a successful load, since ExitInstance decides by this pointer whether to
    // unload the module.
    g_session.relay = &g_relay;
    g.relay_loaded = 1;
  }
  // 19.
  SetSampleEnableFlag(ReadSampleEnable());
  // 20.
  g_session.archive = &g_archive;
  g_session.result_callback = ReportResultLine;
  // The list holds a pointer to the static session. ExitInstance closes exactly the sessions found
  // here.
  EngineInstances().assign(1, &g_session);
  g_session.result_text_mode = 2;
  // 21.
  std::uint32_t capacity = 96;
  GetEngineVersion(&g_session, &g.engine_build, &g.engine_date, &g.engine_valid_until, g.version_text, &capacity);
  AppendString(g.version_text, u" NT", 192);
  // 22.
  if (current.record.expire) {
    // An age result of 0 means nothing to report. Other results are kept in the globals and may
    // show a warning, but don't stop the run.
    const int age = DatabaseAgeCheck(g.engine_date, g.engine_valid_until);
    if (age != 0) {
      g.database_age = age;
      const int id = DatabaseAgeMessageId(age);
      if (id > 0) ScannerMessageById(0, id, kCaptionWarningId, kMbIconExclamation, kIdOk, kMessageNotice);
    }
  }
  // 23.
  if (run_main_window) run_main_window();
  return 0;
}

std::uint32_t ExitInstance() {
  MapiStop();
  FreeResultTexts();
  // Taken before the sessions are closed, so the unload below doesn't depend on what closing
  // leaves in the session. The archive pointer in the loop is saved for the same reason.
  RelayModule* relay = g_session.relay;
  for (ScanSession* session : EngineInstances()) {
    ArchiveModule* archive = session->archive;
    CloseEngineSession(session);
    UnloadArchiveModule(archive);
  }
  EngineInstances().clear();
  g_globals.engine_open = 0;
  // The extension was registered with the session, so it goes only after the sessions are closed.
  if (g_globals.extension_loaded) UnloadExtensionModule(&g_extension);
  g_globals.extension_loaded = 0;
  if (relay != nullptr) UnloadRelayModule(relay);
  g_globals.relay_loaded = 0;
  RelayHostShutdown();
  g_relay_client.SetTransport(nullptr);
  // Statistics, and for scheduled runs the exit code, have to be sent while the channel is still
  // open.
  ChannelStatistics(kStatsFinished);
  if (RunOptions().scheduled) ChannelExitCode(GetExitCode());
  ChannelClose();
  return GetExitCode();
}

}  // namespace orvex
