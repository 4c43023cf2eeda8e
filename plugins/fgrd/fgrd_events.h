// What becomes of the monitor's findings: the port's scan requests, the
// driver's fetched events, the per-session queues that merge them, and
// the reports to the host with their texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/work_pool.h"
#include "plugins/fgrd/fgrd_records.h"
#include "plugins/fgrd/fgrd_settings.h"

namespace orvex::fgrd {

using win::HANDLE;

struct FgrdEventQueue {
  std::uint32_t key;
  std::vector<FgrdEvent> events;
};

// The monitor's module-wide state that the detection paths share.
struct FgrdState {
  FgrdSettings settings;
  std::atomic<std::uint32_t> own_infected{0};
  std::atomic<std::uint32_t> own_cleaned{0};
  std::atomic<HANDLE> device{0};
  WorkPool* pool = nullptr;
  std::mutex event_lock;  // the queue array and every queue
  std::vector<FgrdEventQueue> queues;
  // Sends the status text; set by the module.
  void (*status_text)() = nullptr;
};
FgrdState& Fgrd();

// A port request as a worker took it.
struct ScanRequest {
  std::uint32_t process_id = 0;
  std::uint8_t kind = 0;
  std::uint16_t volume_offset = 0;
  std::uint8_t path_flags = 0;
  WCHAR name[kDevicePathChars] = {};
};

// The scan result; *deny when the file is infected and was not cleaned.
DWORD ScanFileRequest(const ScanRequest& request, bool* deny);
// 1 when an event was fetched, 0 when none waited or the call failed.
int FetchDriverEvent();
// The work-pool job of one queue key.
DWORD ProcessEventQueue(void* key);
// 0 when the host's answer ends the matter, else 1.
int ReportEvent(std::uint32_t report_kind, const FgrdDriverEvent& event, const WCHAR* image_path, const char* name);

// Queues a record under its process's key; false when it was not added.
bool QueueEvent(const FgrdEvent& record);
// Frees the records of every queue; the entries stay.
void ClearEventQueues();
bool IsDuplicateEvent(std::vector<FgrdEvent>& queue, const FgrdEvent& record);
// After a report: the walk that removes later opens of the same path.
void RemoveReportedDuplicates(std::vector<FgrdEvent>& queue, const FgrdEvent& reported);
// The growth of the queue arrays: count / 8, at least 4, at most 1024.
std::size_t GrownCapacity(std::size_t capacity, std::size_t needed);

// The texts of a report.
struct DetectionTexts {
  WCHAR object[2048];
  WCHAR infection[512];
  WCHAR status[1024];
  WCHAR display[260];
  bool cleanable;
  bool finished_report;
  std::uint32_t result_flags;
};
void FormatDetection(const FgrdDriverEvent& event, bool exists, const WCHAR* image_path, DetectionTexts* texts,
                     std::uint32_t report_kind);
void VirusKindText(std::uint32_t flags, WCHAR* out, int capacity);
void InfectionInfoText(std::uint8_t finding_flags, const WCHAR* name, const WCHAR* type_text, WCHAR* out,
                       int capacity);
// Appends "%KEY=value%" (quoted and escaped with `quote`); nothing when the
// field does not fit whole. 1 when appended.
int AppendRecordField(const WCHAR* key, const WCHAR* value, WCHAR* text, int capacity, bool quote);
// 1 for a drive-letter or UNC form, 0 when copied unchanged.
int ResolveEventPath(const WCHAR* path, std::uint32_t volume_offset, std::uint8_t path_flags,
                     std::uint32_t process_id, WCHAR* out);
int GetProcessImagePath(std::uint32_t process_id, WCHAR* out, int capacity);
bool NativeFileExists(const WCHAR* path);
// On system version 5.1: true when the file lies in the restore store and
// was deleted.
bool SystemRestoreDrops(const FgrdDriverEvent& event);

}  // namespace orvex::fgrd
