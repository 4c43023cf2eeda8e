// The control centre's answer to its UI plug-ins' calls (host codes,
// common/ui/host_codes.h), and to the same calls relayed by the kernel
// service for its kernel-side modules (kernel message 5).
#pragma once

#include "console/win_names.h"

#include "common/module_object.h"

namespace orvex::console {

// Where a call comes from. A relayed call comes from another process: its
// texts are offsets inside its input, and it may not free memory, open help
// files outside the program's folder or skip the task wizard.
enum class HostCallOrigin { kPlugin, kRelayed };

// The entry handed to every plug-in with UI_INIT.
DWORD ORVEX_STDCALL HostCallback(DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code, const void* in,
                                 DWORD in_length, void* out, DWORD* out_length, DWORD* result);
DWORD HostCall(HostCallOrigin origin, DWORD module_id, DWORD process_id, DWORD code, const void* in,
               DWORD in_length, void* out, DWORD* out_length, DWORD* result);

}  // namespace orvex::console
