// The plug-in's side of the host callback: the callback and module id kept
// at MOD_INIT, and the wrappers around the host codes that several modules
// send (plugins/framework/plugin_interface.h has the codes and records).
// A failed host call never stops a plug-in: each wrapper falls back to the
// answer the caller relies on. No call is retried.
#pragma once

#include <cstdint>

#include "plugins/framework/plugin_interface.h"

namespace orvex {

using win::HKEY;

// Kept by CServiceModule::Init; every wrapper passes this module id first.
void SetHostCallback(DWORD module_id, ServiceHostCallback callback);
ServiceHostCallback HostCallback();
DWORD HostModuleId();

// Sends one host code with the module's id, in the program's module state
// (the host is the program); 14 before MOD_INIT gave a callback.
DWORD CallHost(DWORD code, DWORD process_id, DWORD thread_id, const void* in, DWORD in_length,
               void* out, DWORD* out_length, DWORD* result);

// HOST_MESSAGE with {text, style, assumed answer, kind}: the host's answer,
// or the assumed answer when the call fails.
DWORD HostShowMessage(const WCHAR* text, DWORD style, DWORD kind, DWORD assumed_answer,
                      DWORD process_id);
// The same with the text first copied into a heap buffer of its own length;
// the assumed answer also when the copy cannot be made.
DWORD HostShowMessageCopy(const WCHAR* text, DWORD style, DWORD kind, DWORD assumed_answer,
                          DWORD process_id);
// HOST_REPORT_RESULTS: res when the status is 0; 1 when the call fails.
DWORD HostReportResults(DWORD process_id, const ResultItem* items, DWORD count, DWORD report_kind,
                        DWORD word3, DWORD word4);
// HOST_RELAY: the host's status.
DWORD HostRelay(const void* data, DWORD length, void* reply, DWORD reply_capacity);
// HOST_TO_CONTROL_CENTRE with the data behind the 20-byte head: the host's
// status; 13 when the buffer cannot be allocated.
DWORD HostToControlCentre(DWORD module_id, DWORD command, DWORD process_id, DWORD thread_id,
                          const void* data, DWORD length, void* out, DWORD* out_length,
                          DWORD* result);
// HOST_OPTION: gets (with `out`) or sets (with `data`) one of the host's
// option values. res when the status is 0; 0 when the data is 513 bytes or
// more or the call fails.
DWORD HostOption(DWORD option_id, void* out, DWORD* out_length, const void* data, DWORD length,
                 const WCHAR* name);
// HOST_OPEN_PROFILE_KEY: the open key (the caller closes it), or 0.
HKEY HostOpenProfileKey(const WCHAR* name, DWORD word1, DWORD word2);
// HOST_BALLOON: the host's status.
DWORD HostBalloon(DWORD kind, DWORD display_ms, const WCHAR* text);
// HOST_ENGINE_INFO: the answer with its text terminated; zeros when the
// call fails.
EngineInfo HostEngineInfo();
// HOST_COUNTERS: zeros when the call fails.
HostCounters HostCountsOf();
// A monitor's status text: the module's template `template_id` (its "%d"
// take the counts as texts) filled through `tags` ("<TOTAL><INFECTED>
// <CLEANED>" and, when `fourth` is given, one tag more) with the counts and
// `fourth`, and the database version text appended; at most `capacity` - 1
// characters.
void FormatCountsStatusText(WCHAR* text, int capacity, int template_id, const WCHAR* tags, std::uint32_t scanned,
                            std::uint32_t infected, std::uint32_t cleaned, const WCHAR* fourth);
// Sends HOST_STATUS_TEXT with the text and its terminator.
void HostStatusText(const WCHAR* text);

// HOST_NAMED_VALUE: res, or 0 when the call fails.
DWORD HostNamedValue(const char* name, DWORD value);

}  // namespace orvex
