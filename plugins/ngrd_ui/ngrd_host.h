// The host callback and module id that UI_INIT hands the plug-in, for the
// code that has no module object at hand.
#pragma once

#include "common/module_object.h"

namespace orvex::ngrd {

// Host codes of the control centre that the plug-in calls.
constexpr DWORD kHostPanelChanged = 1;     // in {u32 4}
constexpr DWORD kHostScanSettings = 9;     // process id in the second argument; result
constexpr DWORD kHostModuleKey = 11;       // in {u32 write}; result = key
constexpr DWORD kHostModuleState = 14;     // out the module's published state; result
constexpr DWORD kHostProfileKey = 25;      // in a profile-key request; result = key
// Module requests to the kernel-side module.
constexpr DWORD kRequestState = 0x10008;            // result = state
constexpr DWORD kRequestSettingsChanged = 0x10014;  // the settings were written
constexpr DWORD kRequestRepair = 0x30001;           // result nonzero: the network set-up changed

void SetNgrdHost(ModuleCallback callback, DWORD module_id);
// The control centre's main window, which takes the help command.
void SetNgrdMainWindow(win::HWND window);
win::HWND NgrdMainWindow();
// The call with the stored module id and no thread; 12 without a callback.
DWORD NgrdCallHost(DWORD code, DWORD process_id, const void* in, DWORD in_length, void* out,
                   DWORD* out_length, DWORD* result);

}  // namespace orvex::ngrd
