/*
 * Runs the scans: a worker thread waits for a start event, classifies each target text, and scans
 * a single file, a drive's boot sector or a whole folder tree. Each object becomes a root record
 * that goes through the engine with a result list of its own, and the engine reports back through
 * ReportResultLine and ScanUiCallback. Pause and stop are flags set from outside and polled
 * between objects and in the engine's entry hook. PrepareScanSettings has to run before a scan,
 * because it fills the table from which root records copy their allowed actions and the settings
 * each session works with.
 */
#include "scanner/app/scan_worker.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/result_messages.h"
#include "common/result_records.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "scanner/app/command_line.h"
#include "scanner/app/mailbox_scan.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_ui.h"
#include "scanner/app/target_class.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"

namespace orvex {

namespace {

constexpr int kTargetCopyChars = 270;
// Paths the walk builds are bounded: a deeper folder is reported and not
// entered, so that no buffer below overruns and the walk always ends.
constexpr std::size_t kWalkPathChars = 2048;
constexpr win::DWORD kErrorFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr int kFolderAccessDeniedId = 390;
constexpr int kLinkNotFollowedId = 397;
constexpr int kFilesOffId = 344;
constexpr int kBootOffId = 345;
constexpr int kMemoryFileId = 501;
constexpr int kSkippedObjectId = 520;

std::vector<ScanSession*> g_instances;
// The widest set of actions per target kind. Root records copy allowed_actions from here and not
// from the profile, so FillAllowedActions must have run before the first record is built.
ScanSettings g_allowed;
// ReportResultLine adds entries up to kMaxSuspiciousFiles. ResetWorkerScanState leaves the list
// alone, so entries of an earlier run stay until a caller clears them through SuspiciousFiles().
std::vector<SuspiciousFileEntry> g_candidates;
// A null function pointer means that this system scan is not installed; the scan functions below
// then return without a report.
SystemObjectScanners g_system{};

std::atomic<std::uint8_t> g_paused{0};
win::HANDLE g_resume_event = 0;
std::atomic<std::uint32_t> g_result_form{kResultFormScan};
std::atomic<int> g_sample_enable{1};
bool g_files_off_logged = false;
bool g_alarm_given = false;
// Ticks of the last shown object name and percentage. ScanUiCallback compares against them to
// limit each display to one update in 100 ms.
std::uint32_t g_last_object_tick = 0;
std::uint32_t g_last_percent_tick = 0;

win::HANDLE ResumeEvent() {
  // Automatic reset: it clears itself when it releases the waiting worker.
  if (g_resume_event == 0) g_resume_event = win::CreateEventW(nullptr, win::FALSE, win::FALSE, nullptr);
  return g_resume_event;
}

std::size_t Len(const WCHAR* text) {
  std::size_t n = 0;
  while (text && text[n]) ++n;
  return n;
}

// Identity of a folder on the Linux side, so that a mount that leads back
// into the walk is not walked again.
struct FolderId {
  dev_t device;
  ino_t inode;
  // Also set when the path could not be resolved because of a link. Device and inode are then not
  // filled in, so they may be compared only when IdentifyFolder returned true.
  bool is_link;
};

// The folder itself, not what it may lead to: a link is never walked.
bool IdentifyFolder(const std::u16string& folder, FolderId* id) {
  // The last error is read directly after the conversion, before another call can replace it. This
  // case returns false with is_link set, so a caller has to test is_link separately from the
  // return value.
  std::string linux_path = win::WindowsToLinuxPath(folder);
  if (linux_path.empty() && win::GetLastError() == win::ERROR_CANT_RESOLVE_FILENAME) {
    id->is_link = true;  // a link below the walk's target
    return false;
  }
  while (linux_path.size() > 1 && linux_path.back() == '/') linux_path.pop_back();
  // The trailing slashes had to be removed first: with one at the end, lstat resolves the link and
  // describes the folder behind it, and is_link would stay false. The root "/" keeps its only
  // slash.
  struct stat st;
  if (linux_path.empty() || lstat(linux_path.c_str(), &st) != 0) return false;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->is_link = S_ISLNK(st.st_mode);
  return true;
}

// The folders from the walk's target down to the current one, pushed and popped by WalkFolder. It
// holds ancestors only, so it stops a walk from looping but does not detect a folder that is
// reachable twice side by side.
thread_local std::vector<FolderId> t_walk_ancestors;

// A link is reported and never followed: it may lead out of the target, and
// what it leads to is not the user's to have scanned or acted on here.
void ReportLink(const std::u16string& path) {
  const TemplateValue value{u"PATH", 0, path.c_str()};
  LogEntry(kLogErrorText, -1, FormatStringValues(kLinkNotFollowedId, &value, 1).c_str(), 0);
}

// The chain of name blocks of one walk.
struct ChainPos {
  // A position is a block plus the count of characters used in it. Two positions enclose the
  // entries of one folder level, which may extend over several blocks.
  NameBlock* block;
  std::uint32_t used;
};

// The name area stays uninitialised; only the characters below `used` are valid. Returns null when
// memory runs out.
NameBlock* NewNameBlock() {
  auto* block = static_cast<NameBlock*>(std::malloc(sizeof(NameBlock)));
  if (block) {
    block->used = 0;
    block->next = nullptr;
  }
  return block;
}

NameBlock* LastBlock(NameBlock* first) {
  while (first->next) first = first->next;
  return first;
}

// An entry is the kind character, the name and its terminator, so "ab" needs 2 + 2 = 4 characters.
// An entry is never split: if it does not fit, a new block is appended and the rest of the old one
// stays unused. False means that the name exceeds a whole block or memory ran out; the walk then
// does not count the entry.
bool AddName(NameBlock* first, WCHAR kind, const WCHAR* name) {
  const std::uint32_t need = static_cast<std::uint32_t>(Len(name)) + 2;
  if (need > kNameBlockChars) return false;
  NameBlock* last = LastBlock(first);
  if (last->used + need > kNameBlockChars) {
    NameBlock* next = NewNameBlock();
    if (!next) return false;
    last->next = next;
    last = next;
  }
  last->names[last->used] = kind;
  std::memcpy(last->names + last->used + 1, name, (need - 1) * sizeof(WCHAR));
  last->used += need;
  return true;
}

// Back to a level's start: later blocks freed, the used count restored.
void CutChain(const ChainPos& start) {
  // The start block itself is kept, since it may hold entries of the levels above. Any name
  // pointer into the levels being cut is invalid afterwards.
  NameBlock* next = start.block->next;
  while (next) {
    NameBlock* after = next->next;
    std::free(next);
    next = after;
  }
  start.block->next = nullptr;
  start.block->used = start.used;
}

struct NameEntry {
  WCHAR kind;
  const WCHAR* name;
};

// Entries from `from` up to `to`.
template <typename Visit>
bool ForEachName(ChainPos from, ChainPos to, Visit visit) {
  // The end is fixed by `to`, so a visit may append entries behind it, as the recursion into
  // subfolders does. Blocks are linked and never moved, which keeps entry.name valid while the
  // chain grows. Returns false only when a visit asked to end.
  NameBlock* block = from.block;
  std::uint32_t at = from.used;
  for (;;) {
    const std::uint32_t end = block == to.block ? to.used : block->used;
    while (at < end) {
      NameEntry entry{block->names[at], block->names + at + 1};
      // Steps over the kind character, the name and the terminator, the same length AddName
      // reserved.
      at += static_cast<std::uint32_t>(Len(entry.name)) + 2;
      if (!visit(entry)) return false;
    }
    if (block == to.block || !block->next) return true;
    block = block->next;
    at = 0;
  }
}

bool Stopped() {
  // Looks at the first session only, which is enough because ForceStopScan sets the flag in all of
  // them. Without a session nothing counts as stopped.
  ScanSession* session = WorkerSession();
  return session && session->stop != 0;
}

const WCHAR* Exclusion() { return RunOptions().exclude; }

// Only files and their streams are read as objects.
WCHAR FileEntryKind(const win::WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & win::FILE_ATTRIBUTE_DEVICE) ? kNameKindDevice : kNameKindFile;
}

void ReportSkippedObject(const WCHAR* path) {
  const TemplateValue value{u"OBJECT", 0, path};
  LogEntry(kLogErrorText, -1, FormatStringValues(kSkippedObjectId, &value, 1).c_str(), 0);
}

// Line 390: the folder cannot be read, with the error.
void ReportFolderDenied(const WCHAR* folder, win::DWORD error) {
  const TemplateValue values[2] = {{u"DIRECTORY", 0, folder}, {u"ERRORNUMBER", static_cast<long>(error), nullptr}};
  LogEntry(kLogErrorText, -1, FormatStringValues(kFolderAccessDeniedId, values, 2).c_str(), 0);
}

void ShowProgress(std::uint64_t position) {
  // Positions are kept a million times finer than the logged value, so that small shares in deep
  // folders still add up: 37,500,000 is logged as 37.
  LogEntry(kLogProgress, -1, nullptr, static_cast<std::uintptr_t>(position / 1000000));
}

// Fills a root record of the scanner's own objects.
ObjectRecord* NewRootRecord(ScanSession* session, const WCHAR* path, std::uint32_t options,
                            std::int32_t kind, std::uint32_t allowed, int line) {
  ObjectRecord* object = NewObjectRecord();
  if (!object) return nullptr;
  object->session = SessionToken(session);
  // No result line belongs to the object yet; ScanUiCallback tests for a negative index before it
  // uses one.
  object->result_index = -1;
  object->path = NewGuestText(path);
  object->display_name = NewGuestText(path);
  object->parent = 0;
  object->options = options;
  object->kind = kind;
  object->allowed_actions = allowed;
  object->location[0] = object->location[1] = object->location[2] = -1;
  object->item_word = static_cast<std::uint32_t>(line + 1);
  if (!object->path || !object->display_name) {
    FreeGuestBlock(object->path);
    FreeGuestBlock(object->display_name);
    FreeObjectRecord(object);
    return nullptr;
  }
  return object;
}

void FreeRootRecord(ObjectRecord* object) {
  FreeGuestBlock(object->path);
  FreeGuestBlock(object->display_name);
  FreeObjectRecord(object);
}

void EntryHook(void* /*context*/, ObjectRecord* object) { CheckPauseStop(object); }

void InstallCallbacks(ScanSession* session) {
  // Set again for every root object, because preparing a session clears its hooks. The context can
  // stay null since both callbacks that receive one ignore it.
  session->ui_callback = ScanUiCallback;
  session->entry_hook = EntryHook;
  session->ui_context = nullptr;
  session->result_callback = ReportResultLine;
}

// Runs one prepared root record through the pipeline and reports it.
void ScanRoot(ScanSession* session, ObjectRecord* object, const WCHAR* trace_name) {
  // The record stays the caller's and is not freed here, also when a stop ends the call early. The
  // pause is waited out before the result list is set up.
  InstallCallbacks(session);
  if (!CheckPauseStop(object)) return;
  const bool trace = RunOptions().crashlog != 0;
  if (trace) TraceEnter(trace_name);
  ResultList list;
  InitResultList(&list);
  ScanTarget(object, &list, kScannerModuleId);
  if (trace) TraceLeave(trace_name);
  // Has to come before the list is freed, as it works on the results the scan has just collected.
  ChannelFoundObject(&list);
  FreeResultList(&list);
}

}  // namespace

std::vector<ScanSession*>& EngineInstances() { return g_instances; }
ScanSession* WorkerSession() { return g_instances.empty() ? nullptr : g_instances.front(); }

std::vector<SuspiciousFileEntry>& SuspiciousFiles() { return g_candidates; }
int SampleEnableFlag() { return g_sample_enable.load(); }
// Reduced to 0 or 1, because ReportResultLine compares the flag with exactly 1.
void SetSampleEnableFlag(int on) { g_sample_enable.store(on ? 1 : 0); }
std::uint32_t ResultForm() { return g_result_form.load(); }
void SetResultForm(std::uint32_t form) { g_result_form.store(form); }

void ResetWorkerScanState() {
  // Resets only what is reported once per run. The stop and pause flags belong to ResetPauseStop,
  // which must not run here: a pause or stop requested just after the start would be lost.
  g_files_off_logged = false;
  g_alarm_given = false;
}

// --- Pause and stop ---

void StopScan() {
  // A profile may forbid the user to break off a scan. Callers that must end it regardless use
  // ForceStopScan.
  if (CurrentProfile().record.break_ == 0) return;
  ForceStopScan();
}

void ForceStopScan() {
  // The stop flags are set before the worker is woken. In the other order a paused worker could
  // leave CheckPauseStop with the stop not yet visible and scan one more object.
  for (ScanSession* session : g_instances) session->stop = 1;
  if (g_paused.exchange(0)) win::SetEvent(ResumeEvent());
}

void PauseScan() {
  // Creates the event before the flag becomes visible. Later the worker and the resuming thread
  // both ask for it, and each could create one of its own.
  ResumeEvent();
  g_paused.store(1);
}

void ResumeScan() {
  // The exchange lets just one of several callers clear the pause and set the event; without a
  // pause the event is left untouched.
  if (g_paused.exchange(0)) win::SetEvent(ResumeEvent());
}

bool ScanPaused() { return g_paused.load() != 0; }

void ResetPauseStop() {
  for (ScanSession* session : g_instances) session->stop = 0;
  g_paused.store(0);
  // A resume given while the worker did not wait must not release the next pause.
  if (g_resume_event) win::ResetEvent(g_resume_event);
}

// Blocks the calling thread while the scan is paused, then returns 0 if it was stopped and 1 to go
// on. The wait is limited to 200 ms, so a missed wake-up delays the worker by no more than about
// that long.
int CheckPauseStop(ObjectRecord* /*object*/) {
  // The flag decides; the event only wakes. A resume given while nobody
  // waited leaves the event set, and must not release the next pause.
  while (g_paused.load()) win::WaitForSingleObject(ResumeEvent(), 200);
  return Stopped() ? 0 : 1;
}

// --- Patterns ---

int WildcardMatch(const WCHAR* text, const WCHAR* pattern) {
  // Compares case-sensitively, and an empty text or pattern matches nothing. "aab" against "*ab":
  // "*" is noted at the first a, which matches, but the second a fails against b; the star then
  // takes over one character and "ab" matches the rest. "*.*" needs a real dot here, so it does
  // not match "readme".
  if (!text || !pattern || !*text || !*pattern) return 0;
  // Greedy match with one back-track point for the last "*".
  const WCHAR* star = nullptr;
  const WCHAR* resume = nullptr;
  while (*text) {
    if (*pattern == u'*') {
      star = pattern++;
      resume = text;
    } else if (*pattern == u'?' || *pattern == *text) {
      ++pattern;
      ++text;
    } else if (star) {
      // Lets the last "*" swallow one more character and tries the rest of the pattern again.
      // Earlier stars need no second try, since the later one can absorb whatever they would.
      pattern = star + 1;
      text = ++resume;
    } else {
      return 0;
    }
  }
  while (*pattern == u'*') ++pattern;
  // The text is used up, so the pattern must be too, apart from stars, which may stand for
  // nothing.
  return *pattern == 0 ? 1 : 0;
}

int IsExcluded(const WCHAR* name, const WCHAR* exclusion) {
  if (!name || !exclusion || !*exclusion) return 0;
  // Only the name is lowered, so the patterns must already be in lower case. They are separated by
  // semicolons, as in "*.tmp;*.bak"; an empty part between two semicolons matches nothing.
  WCHAR lower[win::MAX_PATH + 1];
  CopyString(lower, name, win::MAX_PATH + 1);
  win::CharLowerW(lower);
  const WCHAR* p = exclusion;
  for (;;) {
    const WCHAR* end = p;
    while (*end && *end != u';') ++end;
    WCHAR pattern[262];
    // Leaves room for the terminator in the 262-character buffer; a longer pattern is cut.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), 261);
    std::memcpy(pattern, p, n * sizeof(WCHAR));
    pattern[n] = 0;
    if (WildcardMatch(lower, pattern)) return 1;
    if (!*end) return 0;
    p = end + 1;
  }
}

std::uint32_t ProgressPerEntry(std::uint32_t range, std::uint32_t files, std::uint32_t folders) {
  // A folder weighs as much as 15 files. With a range of 100,000,000, 10 files and 2 folders the
  // weight is 10 + 30 = 40, so one entry is worth 2,500,000. WalkFolder gives each of the two
  // subfolders 15/40 of the range, 37,500,000, and 25,000,000 + 2 * 37,500,000 fills it exactly.
  const std::uint64_t weight = static_cast<std::uint64_t>(files) + 15ull * folders;
  // An empty folder has nothing to share the range among.
  if (weight == 0) return 0;
  return static_cast<std::uint32_t>(range / weight);
}

// --- Objects ---

void ScanFileObject(ScanSession* session, const WCHAR* path, int stream_flag, int line) {
  if (!session) return;
  LogEntry(kLogSpinner, -1, nullptr, 0);
  std::uint32_t options = 1024;
  // Set for named streams and for files given directly as a target. Files found by a walk come
  // with 0 and stay subject to the filter.
  if (stream_flag) options |= kObjectSkipFilter;
  if (SampleEnableFlag() == 0) options |= kObjectNoSample;
  ObjectRecord* object =
      NewRootRecord(session, path, options, kKindUnknown, g_allowed.targets[kTargetFile].action, line);
  if (!object) return;
  ScanRoot(session, object, path);
  FreeRootRecord(object);
}

void ScanFileStreams(ScanSession* session, const WCHAR* path, int line) {
  // Backup semantics are needed to open a folder, whose streams the walk also asks for. Full
  // sharing lets the query work on files that others have open.
  win::HANDLE file = win::CreateFileW(path, win::GENERIC_READ,
                                      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                      nullptr, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, 0);
  if (file == win::INVALID_HANDLE_VALUE) return;
  std::vector<unsigned char> buffer;
  win::NTSTATUS status;
  win::ULONG size = 16 * 1024;
  win::IO_STATUS_BLOCK io{};
  // The query does not tell the size it needs, so the buffer grows by 16 KB until the list fits.
  // Past 16 MB the loop gives up; the status is then still a failure and the function returns
  // below.
  for (;;) {
    buffer.assign(size, 0);
    io = win::IO_STATUS_BLOCK{};
    status = NativeNtQueryInformationFile(file, &io, buffer.data(), size, win::FileStreamInformation);
    if (status != win::STATUS_BUFFER_OVERFLOW && status != win::STATUS_INFO_LENGTH_MISMATCH) break;
    if (size > 16u * 1024 * 1024) break;
    size += 16 * 1024;
  }
  win::CloseHandle(file);
  if (!win::NT_SUCCESS(status)) return;
  // Only the bytes the query filled hold entries: a folder without named
  // streams fills none.
  buffer.resize(std::min<std::size_t>(buffer.size(), io.Information));
  // All names are collected first and scanned after the handle is closed, so no action on a stream
  // meets this function's own open handle.
  std::vector<std::u16string> streams;
  std::size_t at = 0;
  for (;;) {
    // Each entry's fixed part and then its name are checked against the bytes really filled, so a
    // wrong offset or length ends the loop instead of reading past the buffer. The header is
    // copied out rather than read in place.
    if (at + offsetof(win::FILE_STREAM_INFORMATION, StreamName) > buffer.size()) break;
    win::FILE_STREAM_INFORMATION info;
    std::memcpy(&info, buffer.data() + at, offsetof(win::FILE_STREAM_INFORMATION, StreamName));
    const std::size_t name_at = at + offsetof(win::FILE_STREAM_INFORMATION, StreamName);
    if (name_at + info.StreamNameLength > buffer.size()) break;
    // StreamNameLength counts bytes, not characters.
    std::u16string name(info.StreamNameLength / 2, 0);
    std::memcpy(name.data(), buffer.data() + name_at, info.StreamNameLength & ~1u);
    // The unnamed stream is the file's own content and was scanned as the file. For others the
    // type suffix is dropped: ":info:$DATA" on C:\a.txt becomes "C:\a.txt:info".
    if (name != u"::$DATA") {
      if (name.size() >= 6 && name.compare(name.size() - 6, 6, u":$DATA") == 0) name.resize(name.size() - 6);
      streams.push_back(std::u16string(path) + name);
    }
    if (info.NextEntryOffset == 0) break;
    // The offset is relative to the current entry; 0 marks the last one.
    at += info.NextEntryOffset;
  }
  for (const std::u16string& stream : streams) {
    if (Stopped()) return;
    ScanFileObject(session, stream.c_str(), 1, line);
  }
}

void ScanFile(ScanSession* session, const WCHAR* path, int stream_flag, int line) {
  if (!session) return;
  const bool streams = CurrentProfile().record.ntfs_ads_enable != 0;
  // Asks the engine to note, while it scans the file, whether named streams exist; the separate
  // stream query then runs only for files that have some. The answer is read and the word cleared
  // before ScanFileStreams, so that scanning the streams does not ask again.
  session->stream_check = streams ? kStreamCheckAsk : 0;
  ScanFileObject(session, path, stream_flag, line);
  const bool found = (session->stream_check & kStreamCheckFound) != 0;
  session->stream_check = 0;
  if (streams && found && !Stopped()) ScanFileStreams(session, path, line);
}

void SetSystemObjectScanners(const SystemObjectScanners* scanners) {
  // The table is copied, so the caller's need not live on. Null uninstalls all system scans.
  g_system = scanners ? *scanners : SystemObjectScanners{};
}

bool MemoryScanInstalled() { return g_system.memory != nullptr; }
bool BootScanInstalled() { return g_system.boot_records != nullptr; }

namespace {

// Runs one of the system object scans on its root record with a result
// list of its own, as for a file target, so that its objects are reported.
template <class Scan>
void RunSystemScan(ScanSession* session, ObjectRecord* object, const WCHAR* trace_name, Scan&& scan) {
  // Takes over the record and frees it on every path, unlike ScanRoot, whose caller frees it. The
  // list is attached and finished by hand around the scan, because these objects do not pass
  // through ScanTarget.
  InstallCallbacks(session);
  if (CheckPauseStop(object)) {
    const bool trace = RunOptions().crashlog != 0;
    if (trace) TraceEnter(trace_name);
    ResultList list;
    InitResultList(&list);
    AttachResultList(object, &list);
    scan(object);
    FinishResultList(&list);
    if (trace) TraceLeave(trace_name);
    ChannelFoundObject(&list);
    FreeResultList(&list);
  }
  FreeRootRecord(object);
}

}  // namespace

void ScanDriveBootSector(ScanSession* session, const WCHAR* root) {
  if (!session || !g_system.drive_boot) return;
  ObjectRecord* object = NewRootRecord(session, u"?MBRBOOT:", 1024, kKindBoot,
                                       g_allowed.targets[kTargetBoot].action, -1);
  if (!object) return;
  // The lambda may capture by reference, since RunSystemScan calls it before it returns.
  RunSystemScan(session, object, u"[BOOT]", [&](ObjectRecord* o) { g_system.drive_boot(session, root, o); });
}

void ScanBootRecords(ScanSession* session) {
  if (!session || !g_system.boot_records) return;
  // The master boot records may not be replaced.
  ObjectRecord* object = NewRootRecord(session, u"?MBRBOOT:", 1024, kKindBoot,
                                       g_allowed.targets[kTargetBoot].action & ~kActionMethod1, -1);
  if (!object) return;
  RunSystemScan(session, object, u"[MBR]", [&](ObjectRecord* o) { g_system.boot_records(session, o); });
}

void ScanMemoryObject(ScanSession* session, int line) {
  if (!session || !g_system.memory) return;
  ObjectRecord* object =
      NewRootRecord(session, u"?MEM", 1024, kKindMemory, g_allowed.targets[kTargetMem].action, line);
  if (!object) return;
  RunSystemScan(session, object, u"[MEM]", [&](ObjectRecord* o) { g_system.memory(session, o); });
}

void ScanMailObject(ScanSession* session, win::IStream* data, const std::u16string& display_name,
                    const std::u16string& attachment_name) {
  if (!session || !data) return;
  LogEntry(kLogSpinner, -1, nullptr, 0);
  std::uint32_t options = 1024;
  if (SampleEnableFlag() == 0) options |= kObjectNoSample;
  const std::u16string path = u":" + attachment_name;
  // To the actions an attachment is a file: it may be cleaned, renamed,
  // deleted or kept in quarantine through the current attachment.
  ObjectRecord* object =
      NewRootRecord(session, path.c_str(), options, kKindUnknown, g_allowed.targets[kTargetFile].action, -1);
  if (!object) return;
  // The record was built with the attachment's path in both fields; reports should name where the
  // mail lies instead. If the new text cannot be allocated, the attachment is not scanned.
  FreeGuestBlock(object->display_name);
  object->display_name = NewGuestText(display_name.c_str());
  if (object->display_name) {
    // Publishes the stream for the duration of the scan and withdraws it afterwards, so that
    // nothing reaches a stream the caller may have released.
    win::SetCurrentAttachmentStream(data);
    ScanRoot(session, object, display_name.c_str());
    win::SetCurrentAttachmentStream(nullptr);
  }
  FreeRootRecord(object);
}

// --- The walk ---

int WalkFolder(const WCHAR* folder_text, const WCHAR* mask, NameBlock** chain, std::uint32_t start,
               std::uint32_t range) {
  // Expects a folder text ending in a backslash, since names and mask are appended directly. The
  // entries are listed completely before the first one is scanned, so actions on files cannot
  // disturb the listing. Returns 0 only when the scan was stopped; an unreadable folder is
  // reported and returns 1, so the walk goes on with its siblings.
  ScanSession* session = WorkerSession();
  const ScanProfileRecord& record = CurrentProfile().record;
  const std::u16string folder = folder_text;

  if (!*chain) {
    *chain = NewNameBlock();
    if (!*chain) {
      ReportFolderDenied(folder_text, 1);
      return 1;
    }
  }
  NameBlock* last = LastBlock(*chain);
  // Everything appended after this point belongs to this folder and those below it. CutOnReturn
  // removes it on each way out, so the chain holds only the levels still being walked.
  const ChainPos level{last, last->used};
  struct CutOnReturn {
    ChainPos at;
    ~CutOnReturn() { CutChain(at); }
  } cut{level};

  LogEntry(kLogCurrentFolder, -1, folder_text, 0);

  std::uint32_t files = 0, folders = 0;
  win::WIN32_FIND_DATAW data;
  const std::u16string all = folder + u"*.*";
  win::HANDLE find = win::FindFirstFileW(all.c_str(), &data);
  if (find == win::INVALID_HANDLE_VALUE) {
    // A folder that cannot be listed is not passed over in silence.
    const win::DWORD error = win::GetLastError();
    // These two errors just mean that nothing is in the folder, which is no reason for a report.
    if (error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_NO_MORE_FILES) {
      ReportFolderDenied(folder_text, error);
      return 1;
    }
  } else {
    do {
      if (Stopped()) break;
      const WCHAR* name = data.cFileName;
      // Applies to folders too: a pattern that matches a folder's name leaves out everything below
      // it.
      if (IsExcluded(name, Exclusion())) continue;
      const bool is_folder = (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (data.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
        // With a mask this pass collects only folders, and the second pass reports links to files
        // itself; the condition keeps such a link from being reported twice.
        if (is_folder || !mask) ReportLink(folder + name);
        continue;
      }
      if (is_folder) {
        if ((name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0)) continue;
        if (AddName(*chain, kNameKindFolder, name)) ++folders;
      } else if (!mask) {
        if (AddName(*chain, FileEntryKind(data), name)) ++files;
      }
    } while (win::FindNextFileW(find, &data));
    win::FindClose(find);
  }
  if (Stopped()) return 0;
  if (mask) {
    // The mask selects files only. Subfolders were collected above without it, so "*.doc" also
    // searches folders whose names do not match.
    const std::u16string masked = folder + mask;
    find = win::FindFirstFileW(masked.c_str(), &data);
    if (find != win::INVALID_HANDLE_VALUE) {
      do {
        if (Stopped()) break;
        // Already taken by the first pass; adding it here would list the folder twice.
        if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
        if (IsExcluded(data.cFileName, Exclusion())) continue;
        if (data.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) {
          ReportLink(folder + data.cFileName);
          continue;
        }
        if (AddName(*chain, FileEntryKind(data), data.cFileName)) ++files;
      } while (win::FindNextFileW(find, &data));
      win::FindClose(find);
    }
    if (Stopped()) return 0;
  }
  NameBlock* end_block = LastBlock(*chain);
  // Fixed before any recursion, because subfolders append their own names behind this point.
  const ChainPos level_end{end_block, end_block->used};

  const std::uint32_t b = ProgressPerEntry(range, files, folders);
  std::uint64_t position = start;
  const bool streams = record.ntfs_ads_enable != 0;
  // First round: files are scanned, while folders are only checked for streams of their own. The
  // subfolders follow in a second round, after all the files of this level.
  ForEachName(level, level_end, [&](const NameEntry& entry) {
    if (Stopped()) return false;
    const std::u16string path = folder + entry.name;
    if (entry.kind == kNameKindFolder) {
      if (!streams) return true;
      ScanFileStreams(session, path.c_str(), -1);
    } else if (entry.kind == kNameKindDevice) {
      ReportSkippedObject(path.c_str());
    } else {
      ScanFile(session, path.c_str(), 0, -1);
    }
    position += b;
    ShowProgress(position);
    return true;
  });
  if (Stopped()) return 0;
  if (!record.subdir) return 1;

  const std::uint64_t weight = static_cast<std::uint64_t>(files) + 15ull * folders;
  // Divided only after multiplying, in 64 bits, because 15 times the rounded entry value would
  // lose too much: a range of 100 over 7 folders gives 100 / 105 = 0 per entry, but 1500 / 105 =
  // 14 per folder.
  const std::uint32_t share = weight ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(range) * 15 / weight) : 0;
  std::uint64_t sub_start = static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(b) * files;
  int result = 1;
  FolderId self{};
  // If the folder cannot be identified, it is not pushed, and the file system test below is
  // skipped as there is no device to compare with.
  const bool identified = IdentifyFolder(folder, &self);
  if (identified) t_walk_ancestors.push_back(self);
  ForEachName(level, level_end, [&](const NameEntry& entry) {
    if (entry.kind != kNameKindFolder) return true;
    const std::u16string sub = folder + entry.name + u"\\";
    FolderId id{};
    bool loops = false, other_system = false;
    if (IdentifyFolder(sub, &id)) {
      for (const FolderId& seen : t_walk_ancestors)
        if (seen.device == id.device && seen.inode == id.inode) loops = true;
      // Local drives are disk file systems: the walk does not cross into
      // proc, sysfs, devtmpfs and their kind.
      other_system = identified && id.device != self.device && win::IsPseudoFileSystem(id.device);
    }
    if (id.is_link) {
      // Turned into a link since it was listed.
      ReportLink(folder + entry.name);
    } else if (loops || other_system) {
      // A mount back into the walk is walked already; a pseudo file system
      // is not walked at all.
    } else if (sub.size() >= kWalkPathChars) {
      const std::u16string number = u"206";
      std::u16string text = FormatStringValues(
          kFolderAccessDeniedId,
          std::initializer_list<TemplateValue>{{u"DIRECTORY", 0, sub.c_str()},
                                               {u"ERRORNUMBER", static_cast<long>(kErrorFilenameTooLong), nullptr}}
              .begin(),
          2);
      LogEntry(kLogErrorText, -1, text.c_str(), 0);
    } else if (!WalkFolder(sub.c_str(), mask, chain, static_cast<std::uint32_t>(sub_start), share)) {
      result = 0;
      return false;
    }
    // Also added for subfolders that were skipped or could not be read, so that the later ones
    // keep their place in the range.
    sub_start += share;
    ShowProgress(sub_start);
    return true;
  });
  // Popped before the returns below, so a stopped walk leaves no stale ancestors for the next
  // target on this thread.
  if (identified) t_walk_ancestors.pop_back();
  if (result == 0) return 0;
  if (Stopped()) return 0;
  // Ends exactly at the end of the range, making up for what the divisions rounded off.
  ShowProgress(static_cast<std::uint64_t>(start) + range);
  return 1;
}

int WalkTarget(const WCHAR* folder, const WCHAR* mask) {
  // Below the target, no path passes a link: what the walk listed is what
  // the engine host opens and acts on, even when an entry is swapped for a
  // link after it was listed.
  struct LinkFreeWalk {
    explicit LinkFreeWalk(const std::string& linux_folder) { win::SetLinkFreeFolder(linux_folder); }
    ~LinkFreeWalk() { win::SetLinkFreeFolder({}); }
  } link_free(win::WindowsToLinuxPath(folder));
  NameBlock* chain = nullptr;
  const int result = WalkFolder(folder, mask, &chain, 0, kProgressRange);
  // The outermost WalkFolder has cut the chain back to its first block, so a single free is
  // enough. If no block could be allocated, chain is still null, which free accepts.
  std::free(chain);
  LogEntry(kLogProgress, -1, nullptr, 0);
  return result;
}

// --- The worker thread ---

namespace {

int ScanOneTarget(ScanSession* session, const std::u16string& target_text) {
  // Returns 0 only when a plain folder walk was stopped. The results of files and patterns are not
  // passed on; the worker therefore checks session->stop itself after each target.
  WCHAR target[kTargetCopyChars];
  CopyString(target, target_text.c_str(), kTargetCopyChars);
  const int kind = ClassifyTarget(target);
  const ScanSettings& settings = session->settings;

  // Comes before the test for file scanning, so a removable drive's boot sector is scanned even
  // when files are switched off.
  if (kind == kTargetIsDriveRoot) {
    AddTrailingBackslash(target, kTargetCopyChars);
    if (win::GetDriveTypeW(target) == win::DRIVE_REMOVABLE) {
      if (settings.targets[kTargetBoot].enable) {
        ScanDriveBootSector(session, target);
      } else {
        std::u16string text = LoadScannerString(kBootOffId);
        LogEntry(kLogErrorText, -1, text.c_str(), 0);
      }
    }
  }
  if (settings.targets[kTargetFile].enable == 0) {
    // Said once per run, as it would otherwise be repeated for every target.
    if (!g_files_off_logged) {
      g_files_off_logged = true;
      std::u16string text = LoadScannerString(kFilesOffId);
      LogEntry(kLogErrorText, -1, text.c_str(), 0);
    }
    return 1;
  }
  if (kind == kTargetIsFile) {
    // The patterns are compared with the whole target text here, while the walk compares bare
    // names.
    if (IsExcluded(target, Exclusion())) return 1;
    const win::DWORD attributes = win::GetFileAttributesW(target);
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass for a device, so it is ruled out
    // first. A file whose attributes cannot be read still goes to the scan.
    if (attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DEVICE)) {
      ReportSkippedObject(target);
    } else {
      ScanFile(session, target, 1, -1);
    }
    return 1;
  }
  if (kind == kTargetIsPattern || kind == kTargetIsSharePattern) {
    std::u16string text = target;
    const std::size_t slash = text.rfind(u'\\');
    // Split after the last backslash: "C:\docs\*.doc" gives the folder "C:\docs\" and the mask
    // "*.doc".
    const std::u16string folder = slash == std::u16string::npos ? std::u16string() : text.substr(0, slash + 1);
    const std::u16string mask = slash == std::u16string::npos ? text : text.substr(slash + 1);
    WalkTarget(folder.c_str(), mask.c_str());
    return 1;
  }
  AddTrailingBackslash(target, kTargetCopyChars);
  WCHAR previous[win::MAX_PATH * 4];
  win::GetCurrentDirectoryW(win::MAX_PATH * 4, previous);
  // Changing into the folder serves only as a test that it exists and can be entered. The current
  // directory belongs to the whole process, so it is restored before the walk.
  if (win::SetCurrentDirectoryW(target)) {
    win::SetCurrentDirectoryW(previous);
    if (!WalkTarget(target, nullptr)) return 0;
  } else {
    LogEntry(kLogFolderWrong, -1, target, 0);
  }
  return 1;
}

}  // namespace

win::DWORD ScanWorkerThread(void* raw) {
  auto* params = static_cast<ScanWorkerParams*>(raw);
  for (;;) {
    win::HANDLE events[2] = {params->start_event, params->quit_event};
    const win::DWORD waited = win::WaitForMultipleObjects(2, events, win::FALSE, win::INFINITE);
    // Any result other than the start event ends the thread, a failed wait included. If both
    // events are set, the lower index wins and the scan runs before the quit is seen.
    if (waited != win::WAIT_OBJECT_0) break;

    // The pause was cleared by whoever set the start event: a pause asked
    // for right after the start holds.
    SetResultForm(kResultFormScan);
    ResetWorkerScanState();
    int ok = 1;
    ScanSession* session = WorkerSession();
    if (session) {
      // Read without a lock, so the parameters must not change between setting the start event and
      // ScanEnded.
      for (const std::u16string& target : params->targets) {
        if (!ScanOneTarget(session, target)) ok = 0;
        if (session->stop) ok = 0;
        if (!ok) break;
      }
      // Then the mail stores, unless stopped or files are not scanned.
      if (ok && session->settings.targets[kTargetFile].enable) {
        for (const int store : params->mailboxes) {
          ScanMailStores(session, store);
          if (session->stop) {
            ok = 0;
            break;
          }
        }
      }
    }
    // Reset before ScanEnded is called, so a new start given from there is not lost. A start set
    // while the scan was still running is cleared here.
    win::ResetEvent(params->start_event);
    if (params->ui) params->ui->ScanEnded(ok);
  }
  return 0;
}

win::HANDLE StartScanWorker(ScanWorkerParams* params) {
  // The thread keeps using params until it quits, so the structure must outlive it.
  return win::CreateThread(nullptr, 0, ScanWorkerThread, params, 0, nullptr);
}

// --- Callbacks ---

void ReportResultLine(ScanSession* session, std::int32_t index) {
  auto* list = static_cast<ResultList*>(session->report_context);
  if (!list || index < 0 || static_cast<std::uint32_t>(index) >= list->count) return;
  static thread_local WCHAR type_text[64], object_text[2048], infection_text[512], action_text[1024],
      error_text[1024];
  ResultTextOut out{{type_text, 64}, {object_text, 2048}, {infection_text, 512}, {action_text, 1024},
                    {error_text, 1024}};
  const int status = FormatResultItem(index, list->items, static_cast<int>(list->count), ScannerActionTexts(),
                                      ResultForm(), &out);
  ResultItem& item = list->items[index];

  std::u16string line = object_text;
  if (status != kResultNothingFound) {
    WCHAR memfile[win::MAX_PATH + 1];
    // The object's own record is asked first, then the status record; the field's text is appended
    // to the logged line.
    if ((item.object && ScanRecordField(item.object, u"MEMFILE", memfile, win::MAX_PATH + 1, nullptr)) ||
        (item.status && ScanRecordField(item.status, u"MEMFILE", memfile, win::MAX_PATH + 1, nullptr))) {
      line += u" ";
      line += LoadScannerString(kMemoryFileId);
      line += memfile;
      line += u".";
    }
  }

  int kind;
  switch (status) {
    case kResultNothingFound: kind = kLogClean; break;
    case kResultInfected: kind = kLogInfected; break;
    case kResultActionDone: kind = kLogActionDone; break;
    case kResultActionFailed: kind = kLogActionFailed; break;
    case kResultNotScannedInside: kind = kLogNotScannedInside; break;
    default: kind = kLogError; break;
  }
  WCHAR name[win::MAX_PATH + 1];
  std::uintptr_t name_length = 0;
  if (item.object && ScanRecordField(item.object, kKeyName, name, win::MAX_PATH + 1, nullptr))
    name_length = Len(name);
  // The word holds a log line number plus one, 0 meaning none: 0 passes -1, 5 passes 4. The number
  // LogEntry returns is stored the same way, so a later report of this item refers to that line.
  const std::uint32_t owner = item.words[kItemActionBits];
  const int written = LogEntry(kind, owner ? static_cast<int>(owner) - 1 : -1, line.c_str(), name_length);
  item.words[kItemActionBits] = static_cast<std::uint32_t>(written + 1);

  // Submission candidates.
  ObjectRecord* current = session->current_object;
  if (current && (current->state & kStateSampleSent) && !(current->state & kStateNoMoreSubmission) &&
      SampleEnableFlag() == 1 && g_candidates.size() < kMaxSuspiciousFiles && item.infection) {
    WCHAR chkey[81];
    // The key comes from the status record or else from the infection text; without one the object
    // is not listed.
    if (ScanRecordField(item.status ? item.status : u"", u"CHKEY", chkey, 81, nullptr) ||
        GetInfectionField(item.infection, u"@CHKEY=", chkey, 81)) {
      SuspiciousFileEntry entry{};
      WideToAnsi(chkey, entry.chkey, sizeof(entry.chkey));
      // The packed entry's name is not aligned for WCHAR: it is made here.
      WCHAR name[261];
      // The current result form may leave the object text empty. The row form is then formatted
      // once more to get a name.
      if (object_text[0] == 0) {
        WCHAR again[2048];
        ResultTextOut row{{nullptr, 0}, {again, 2048}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
        FormatResultItem(index, list->items, static_cast<int>(list->count), ScannerActionTexts(), kFormRow, &row);
        CopyString(name, again, 261);
      } else {
        CopyString(name, object_text, 261);
      }
      std::memcpy(entry.name, name, sizeof(name));
      entry.submit_mode_one = QuerySubmitModeOne(name) ? 1 : 0;
      entry.choice = 1;
      g_candidates.push_back(entry);
    }
  }

  if (RunOptions().testlangversion) {
    const std::uint32_t forms[2] = {kFormLine, kFormSentence};
    for (std::uint32_t form : forms) {
      WCHAR o[2048];
      ResultTextOut one{{nullptr, 0}, {o, 2048}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
      FormatResultItem(index, list->items, static_cast<int>(list->count), ScannerActionTexts(), form, &one);
      AddLogLine(o, kLineClean, 0);
    }
    WCHAR t[64], o[2048], i[512], a[1024], e[1024];
    ResultTextOut row{{t, 64}, {o, 2048}, {i, 512}, {a, 1024}, {e, 1024}};
    FormatResultItem(index, list->items, static_cast<int>(list->count), ScannerActionTexts(), kFormRow, &row);
    std::u16string joined = std::u16string(t) + u" | " + o + u" | " + i + u" | " + a + u" | " + e;
    AddLogLine(joined.c_str(), kLineClean, 0);
    AddLogLine(u"", kLineClean, 0);
  }
}

std::uint32_t ScanUiCallback(void* /*context*/, std::uint32_t kind, ObjectRecord* object, std::uintptr_t) {
  ScannerUi* ui = CurrentUi();
  switch (kind) {
    case 1:
    case 2:
      // With no questions allowed or no interface, the prompt is skipped and 0 returned at once.
      if (RunOptions().noquestion || !ui) return 0;
      return ui->PromptObject(object);
    case 3: {
      std::u16string text;
      ScanSession* session = object ? SessionFromToken(object->session) : nullptr;
      auto* list = session ? static_cast<ResultList*>(session->report_context) : nullptr;
      // Without a list or a valid index the message appears with an empty text, but the user's
      // answer is still returned.
      if (list && object->result_index >= 0 && static_cast<std::uint32_t>(object->result_index) < list->count) {
        WCHAR o[2048];
        ResultTextOut out{{nullptr, 0}, {o, 2048}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
        FormatResultItem(object->result_index, list->items, static_cast<int>(list->count), ScannerActionTexts(),
                         0x20002, &out);
        text = o;
      }
      if (object && object->report_type == 1) {
        const int answer = ScannerMessageWithCaptionId(0, text.c_str(), kCaptionErrorId, kMbRetryCancel, kIdCancel, 0);
        return answer == kIdRetry ? 2 : 1;
      }
      ScannerMessageWithCaptionId(0, text.c_str(), kCaptionErrorId, kMbOk, kIdOk, 0);
      return 3;
    }
    case 4: {
      if (!object || !ui) return 0;
      const std::uint32_t now = win::GetTickCount();
      if (object->report_type == 1) {
        const WCHAR* name = GuestText(object->report_value);
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x60 it
        // gives 0x70, 112 ms. Names that arrive within 100 ms of the last shown one are dropped,
        // not queued.
        if (name && *name && now - g_last_object_tick >= 100) {
          g_last_object_tick = now;
          ui->SetControlText(kControlCurrentObject, name);
        }
      } else if (object->report_type == 3 && now - g_last_percent_tick >= 100) {
        g_last_percent_tick = now;
        WCHAR text[16];
        // The longest text is ten digits, the percent sign and the terminator, 12 characters, so
        // both buffers are large enough.
        char ascii[16];
        std::snprintf(ascii, sizeof(ascii), "%u%%", object->report_value);
        int i = 0;
        for (; ascii[i]; ++i) text[i] = static_cast<WCHAR>(ascii[i]);
        text[i] = 0;
        ui->SetControlText(kControlPercentage, text);
      }
      return 0;
    }
    case 5: {
      if (!object || !(object->options & kObjectInheritActions) || !g_system.clean_floppy_boot) return 0;
      const int r = g_system.clean_floppy_boot(object);
      // The result is kept in the low bits beneath the flag bits: 3 gives 0xD0003. Above 100 one
      // more bit is set, so 101 gives 0xF0065.
      std::uint32_t answer = static_cast<std::uint32_t>(r) | 0xD0000;
      if (r > 100) answer |= 0x20000;
      return answer;
    }
    case 6:
      // One sound per run, however many findings follow; ResetWorkerScanState arms it again.
      if (!g_alarm_given && CurrentProfile().record.beep) {
        g_alarm_given = true;
        if (ui) ui->Beep(kMbIconExclamation);
      }
      return 0;
    default:
      return 0;
  }
}

// --- Preparing the engine instances ---

const ScanSettings& AllowedActions() { return g_allowed; }

void FillAllowedActions() {
  std::memset(&g_allowed, 0, sizeof(g_allowed));
  auto set = [](int target, std::uint32_t action, std::uint32_t uncl) {
    // The order is enable, action, uncl_action. In the masks below, uncl_action is the action mask
    // without bit 0x2; for memory that bit is missing from both.
    g_allowed.targets[target] = ScanTargetSettings{1, action, uncl};
  };
  set(kTargetFile, 0x1001F, 0x1001D);
  set(kTargetArch, 0x1001F, 0x1001D);
  set(kTargetSfx, 0x1001F, 0x1001D);
  set(kTargetRtp, 0x1001F, 0x1001D);
  set(kTargetBoot, 0x107, 0x105);
  set(kTargetMime, 0x10007, 0x10005);
  set(kTargetMbx, 0x10007, 0x10005);
  set(kTargetMem, 5, 5);
}

void PrepareSession(ScanSession* session, int mode) {
  if (!session) return;
  ScanSettings& s = session->settings;
  // Works on the session's copy, so the MIME adjustments below never reach the profile and its
  // checksum.
  CopyScanSettings(&s, &CurrentProfile().record.settings);
  ScanTargetSettings& mime = s.targets[kTargetMime];
  const ScanTargetSettings& arch = s.targets[kTargetArch];
  const ScanTargetSettings& mbx = s.targets[kTargetMbx];
  if (!mime.enable) mime.enable = (arch.enable || mbx.enable) ? 1 : 0;
  // The MIME actions are always replaced, by the mailbox ones if mailboxes are on or archives are
  // off, otherwise by the archive ones. With both on, the mailbox settings win.
  const ScanTargetSettings& source = (mbx.enable || !arch.enable) ? mbx : arch;
  mime.action = source.action;
  mime.uncl_action = source.uncl_action;
  session->acting = static_cast<std::uint32_t>(mode);
  // Applied only after the copy, the MIME values and the mode are in place, since it works from
  // the session as it stands.
  ApplySessionSettings(session);
  ClearSessionHooks(session);
}

void PrepareScanSettings(int mode) {
  FillAllowedActions();
  for (ScanSession* session : g_instances) PrepareSession(session, mode);
}

void ClearAllSessionHooks() {
  for (ScanSession* session : g_instances) ClearSessionHooks(session);
}

}  // namespace orvex
