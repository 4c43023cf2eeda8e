// The object pipeline: extension filter, engine call, report, container
// recursion, actions and sample hand-over for one object.
#pragma once

#include <cstdint>

#include "common/scan_settings.h"
#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

struct ScanSession;
struct ResultList;

// The module id the scan drivers pass through ('ORXP').
constexpr std::uint32_t kScannerModuleId = 0x4F525850u;
constexpr std::uint32_t kMaxContainerDepth = 10;
constexpr int kDecoratedNameChars = 300;

// UI callback kinds the pipeline uses.
constexpr std::uint32_t kUiCurrentObject = 4;
constexpr std::uint32_t kUiAlarm = 6;

// AttachResultList, ScanObject, FinishResultList.
void ScanTarget(ObjectRecord* root, ResultList* list, std::uintptr_t argument);
void ScanObject(ObjectRecord* object, std::uintptr_t argument);
void ScanContainer(ObjectRecord* object, std::uintptr_t argument);
void ScanContainerEntries(ObjectRecord* object, std::uintptr_t argument);

// Sets the record's report fields and hands it to the session's report
// callback; the item's index, or -1 (no callback, nothing reported).
int ReportObjectAs(ObjectRecord* object, std::uint32_t type, std::uint32_t code, std::uint32_t value);
// Report type 3, code 1, value = the archive's error number.
void ReportArchiveError(ObjectRecord* object, std::uint32_t error);

// The extension after the last "." that follows the last "\"; empty when none.
const win::WCHAR* FindExtension(const win::WCHAR* path);
bool MatchExtensionPattern(const win::WCHAR* extension, const win::WCHAR* pattern);
// Whether the session's filter skips an object with this extension.
bool IsExtensionFiltered(const ScanSession* session, const win::WCHAR* extension);
// Memory objects: scanned only when the extension is an engine default of
// group bits exactly 1.
bool IsEngineDefaultExtension(ScanSession* session, const win::WCHAR* extension);
// 1 when an object named `name` passes the session's filter, else 0.
int LocateAndFilterExtension(const ScanSession* session, const win::WCHAR* name);
// 1 for "partNNN.txt", 3 for "partNNN.htm" (any case), else 0.
int IsMailBodyPart(const char* name);

// An engine container name decorated for records ("#A..", "#M..", "#S.." →
// "#" + name with the part up to ":" lower-cased; "#R.." → "#rtp:" + name);
// empty for a name that does not start with "#".
void DecorateContainerName(const char* engine_name, win::WCHAR* text, int capacity);

}  // namespace orvex
