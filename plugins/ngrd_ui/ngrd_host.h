// The host callback and module id that UI_INIT hands the plug-in, for the
// code that has no module object at hand.
#pragma once

#include "common/module_object.h"
#include "common/ui/host_codes.h"
#include "plugins/framework/plugin_interface.h"

namespace orvex::ngrd {

// The host codes the plug-in calls, by the names it uses them for.
constexpr DWORD kHostPanelChanged = HOSTUI_REFRESH_PANEL;      // in {u32 4}
constexpr DWORD kHostScanSettings = HOSTUI_EDIT_SCAN_SETTINGS;  // process id in the second argument
constexpr DWORD kHostModuleKey = HOSTUI_OPEN_MODULE_KEY;        // in {u32 write}; result = key
constexpr DWORD kHostModuleState = HOSTUI_MODULE_DESCRIPTION;   // out the published state block
constexpr DWORD kHostProfileKey = HOSTUI_PROFILE_OPEN;          // in HostUiProfileOpen; result = key
// Requests to the kernel-side module.
constexpr DWORD kRequestState = MOD_GET_STATE;                  // result = state
constexpr DWORD kRequestSettingsChanged = MOD_SETTINGS_CHANGED;
constexpr DWORD kRequestRepair = 0x30001;  // result nonzero: the network set-up changed

void SetNgrdHost(ModuleCallback callback, DWORD module_id);
// The control centre's main window, which takes the help command.
void SetNgrdMainWindow(win::HWND window);
win::HWND NgrdMainWindow();
// The call with the stored module id and no thread; 12 without a callback.
DWORD NgrdCallHost(DWORD code, DWORD process_id, const void* in, DWORD in_length, void* out,
                   DWORD* out_length, DWORD* result);

}  // namespace orvex::ngrd
