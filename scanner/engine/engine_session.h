// Operations on the one engine session the scanner scans through: opening
// and closing it, pushing its settings to the engine, its extension filter,
// and the engine call for one object (EngineScanObject).
#pragma once

#include <cstdint>

#include "common/extension_model.h"
#include "common/scan_settings.h"
#include "platform/wintypes.h"
#include "scanner/engine/session.h"

namespace orvex {

struct ObjectRecord;

constexpr win::WCHAR kEngineFileName[] = u"orvex.000";
constexpr win::WCHAR kEngineCompanionName[] = u"orvexupd.000";

// ClearSession, load folder + "orvex.000" (with folder + "orvexupd.000" as
// companion when asked), InitSessionState, bind the session to the block
// (fields 107 and 115) and let the engine validate itself (command 15).
// 0, a load result, or 7 when the engine refuses (it is unloaded again).
// The folder ends with "\".
int OpenEngineSession(ScanSession* session, const win::WCHAR* folder, int use_companion);
// Unloads a loaded engine and frees the extension filter.
void CloseEngineSession(ScanSession* session);
// Zeroes the whole record (and drops its token).
void ClearSession(ScanSession* session);
// Engine-loaded flag 1; filter and result-text mode 0; first handle block ready.
void InitSessionState(ScanSession* session);

// Build, packed date, end of validity and the version text (UTF-16, cut to
// *capacity characters and terminated; *capacity becomes its length). 1.
int GetEngineVersion(ScanSession* session, std::uint32_t* build, std::uint32_t* date,
                     std::uint32_t* valid_until, win::WCHAR* text, std::uint32_t* capacity);

// One engine command under the engine lock; its result (-1 on failure).
std::int32_t EngineCommandLocked(ScanSession* session, std::uint32_t command, GuestAddress in,
                                 GuestAddress out);

// A new filter from the engine's defaults and the session's settings (or
// the shared prepared filter); the four counters cleared. The build result.
int RebuildSessionExtensions(ScanSession* session);
// Builds the effective list: each empty entry sets *no_extension, others go
// to the callback when given. With `keep` the list is freed, else it becomes
// the session's filter (the previous one freed). 0 when it cannot be built.
int BuildSessionExtensionList(const DefaultExtensionTable* table, const ScanSettings* settings,
                              const ExtensionEntry* added, std::uint32_t added_count,
                              const ExtensionEntry* removed, std::uint32_t removed_count,
                              const ExtensionEntry* excluded, std::uint32_t excluded_count,
                              ExtensionCallback callback, void* context, ScanSession* session,
                              int* no_extension, int* all_files, int keep);
// AddExtensionUnique unless the list holds 300 entries; 0 when full.
int AddExtensionBounded(ExtensionEntry* list, const win::WCHAR* extension, std::uint32_t* count);
// Frees a table made by QueryDefaultExtensions and clears it.
void FreeDefaultExtensionTable(DefaultExtensionTable* table);
// The engine's default extensions (command 1) into a new table, names cut to
// 10 characters. 0 when the engine is not loaded or memory runs out, else 1.
int QueryDefaultExtensions(ScanSession* session, DefaultExtensionTable* table);

// Interface fields 51-54, then commands 10 and 18, from the session's settings.
void PushSessionOptions(ScanSession* session);
// RebuildSessionExtensions, then PushSessionOptions; the first's result.
int ApplySessionSettings(ScanSession* session);
// Outcome flags and stop flag := 0.
void ClearSessionHooks(ScanSession* session);

// Bracket every use of the engine's entry points and every container scan.
// Without an instance pool they succeed at once and change nothing.
int AcquireEngine(ScanSession* session);
void ReleaseEngine(ScanSession* session);
int AcquireArchiveModule(ScanSession* session);
void ReleaseArchiveModule(ScanSession* session);

// Hands one object to the engine; non-zero for a detection. A fault inside
// the engine's scan entry runs its recovery entry, marks the object with
// state 0x200 and gives 0. Sample data blocks are guest blocks
// (FreeGuestBlock).
std::uint32_t EngineScanObject(ObjectRecord* object, int clean);

}  // namespace orvex
