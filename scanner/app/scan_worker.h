// The scan worker: one thread that classifies the targets, walks folders and
// hands every file, stream, boot sector and memory object to the engine
// host's pipeline; the engine host's callbacks for result lines, prompts and
// progress, pause and stop; and the preparation of the engine instances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/scan_settings.h"
#include "platform/streams.h"
#include "platform/wintypes.h"

namespace orvex {

struct ObjectRecord;
struct ScanSession;
class ScannerUi;

using win::WCHAR;

// Names of one folder walk, chained in large blocks. Each entry is a u16
// kind (1 folder, 0 file) followed by the terminated name.
constexpr std::uint32_t kNameBlockChars = 52200;
constexpr WCHAR kNameKindFile = 0;
constexpr WCHAR kNameKindFolder = 1;
// A FIFO, socket or device node: named in the report, never read.
constexpr WCHAR kNameKindDevice = 2;
struct NameBlock {
  WCHAR names[kNameBlockChars];
  std::uint32_t used;
  NameBlock* next;
};

#pragma pack(push, 1)
struct SuspiciousFileEntry {
  char chkey[81];          // system code page, terminated
  WCHAR name[261];
  std::uint8_t submit_mode_one;  // the relay client's submission mode for the object is 1
  std::uint32_t choice;    // 1 when added; 2 unticked, 3 ticked by the dialog
};
#pragma pack(pop)
static_assert(sizeof(SuspiciousFileEntry) == 608);
constexpr std::size_t kMaxSuspiciousFiles = 50;

// Owned by whoever starts scans (the main dialog or the console run).
struct ScanWorkerParams {
  std::vector<std::u16string> targets;  // drive roots, folders, files, patterns
  std::vector<int> mailboxes;           // mail stores: indexes into the mail library's store list
  ScannerUi* ui;                        // told when a scan ends; may be null
  win::HANDLE start_event;              // manual reset: set while scanning
  win::HANDLE quit_event;               // manual reset
};

// Scan states shared between the controller and the worker.
constexpr int kProgressRange = 100000000;
constexpr std::uint32_t kResultFormScan = 0x100001;
constexpr std::uint32_t kResultFormHeader = 0x100002;

// --- The engine instances the worker scans through (one in the scanner). ---
std::vector<ScanSession*>& EngineInstances();
ScanSession* WorkerSession();

// --- The worker. ---
win::DWORD ScanWorkerThread(void* params);
// Starts the thread once; the handle.
win::HANDLE StartScanWorker(ScanWorkerParams* params);

// Pause, stop and resume. StopScan does nothing when the profile's `break`
// is off; ForceStopScan always stops (closing the program).
void StopScan();
void ForceStopScan();
void PauseScan();
void ResumeScan();
bool ScanPaused();
// 0 when the scan is to stop; waits while paused.
int CheckPauseStop(ObjectRecord* object);
// Clears the stop flag and the pause before a scan starts.
void ResetPauseStop();

// Result form of the scan's reports (kFormLine/kFormSentence and flags).
std::uint32_t ResultForm();
void SetResultForm(std::uint32_t form);

// 0 unknown, 1 folder, 2 file, 3 drive root, 4 share root, 5 pattern,
// 6 pattern in a share root (target_class.h).
int WildcardMatch(const WCHAR* text, const WCHAR* pattern);
int IsExcluded(const WCHAR* name, const WCHAR* exclusion);

// Progress weight of one entry: a folder counts fifteen files. An empty
// folder has no entries and gives 0.
std::uint32_t ProgressPerEntry(std::uint32_t range, std::uint32_t files, std::uint32_t folders);

// Scans one file (stream flag 1 skips the extension filter), then its named
// streams when the engine host found some. `line` is the results line to
// rewrite, -1 for a new one.
void ScanFile(ScanSession* session, const WCHAR* path, int stream_flag, int line);
void ScanFileObject(ScanSession* session, const WCHAR* path, int stream_flag, int line);
void ScanFileStreams(ScanSession* session, const WCHAR* path, int line);

// The walk of one target: 1 done, 0 stopped.
int WalkTarget(const WCHAR* folder, const WCHAR* mask);
int WalkFolder(const WCHAR* folder, const WCHAR* mask, NameBlock** chain, std::uint32_t start,
               std::uint32_t range);

// Boot sectors and memory. The sector and memory scans of the engine host
// are installed as routines; without them these objects are left out.
struct SystemObjectScanners {
  // Scans the boot sector of one drive root ("A:\") through the object.
  void (*drive_boot)(ScanSession* session, const WCHAR* root, ObjectRecord* object);
  // All master boot records and boot sectors.
  void (*boot_records)(ScanSession* session, ObjectRecord* object);
  void (*memory)(ScanSession* session, ObjectRecord* object);
  // Rewrites an infected floppy boot sector: a file-action result.
  int (*clean_floppy_boot)(ObjectRecord* object);
};
void SetSystemObjectScanners(const SystemObjectScanners* scanners);
// Whether the memory scan and the scan of all boot records are installed:
// without them the log says that these scans were not performed.
bool MemoryScanInstalled();
bool BootScanInstalled();
void ScanDriveBootSector(ScanSession* session, const WCHAR* root);
void ScanBootRecords(ScanSession* session);
void ScanMemoryObject(ScanSession* session, int line);
// A mail attachment: `data` is the current attachment stream while the
// pipeline scans it as ":" + its name, shown as `display_name`.
void ScanMailObject(ScanSession* session, win::IStream* data, const std::u16string& display_name,
                    const std::u16string& attachment_name);

// The engine host's callbacks.
void ReportResultLine(ScanSession* session, std::int32_t item_index);
std::uint32_t ScanUiCallback(void* context, std::uint32_t kind, ObjectRecord* object,
                             std::uintptr_t argument);

// The allowed actions per object kind (ScanSettings layout).
const ScanSettings& AllowedActions();
void FillAllowedActions();
void PrepareScanSettings(int mode);
void PrepareSession(ScanSession* session, int mode);
void ClearAllSessionHooks();

// At most 50 candidates for submission, collected during a scan.
std::vector<SuspiciousFileEntry>& SuspiciousFiles();

// Whether suspicious objects may be sampled ("SampleEnable").
int SampleEnableFlag();
void SetSampleEnableFlag(int on);

// Files off: line 344 once per scan.
void ResetWorkerScanState();

}  // namespace orvex
