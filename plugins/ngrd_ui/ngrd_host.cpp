/*
 * Keeps the host callback, module id and main window in process-wide atomics, so that code without
 * a module object can call the host.
 */
#include "plugins/ngrd_ui/ngrd_host.h"

#include <atomic>

namespace orvex::ngrd {

namespace {
std::atomic<ModuleCallback> g_callback{nullptr};
std::atomic<DWORD> g_module_id{0};
std::atomic<win::HWND> g_main_window{0};
}  // namespace

void SetNgrdHost(ModuleCallback callback, DWORD module_id) {
  // The id is stored before the callback, so a thread that sees the callback also sees its id.
  g_module_id = module_id;
  g_callback = callback;
}

void SetNgrdMainWindow(win::HWND window) { g_main_window = window; }
win::HWND NgrdMainWindow() { return g_main_window; }

DWORD NgrdCallHost(DWORD code, DWORD process_id, const void* in, DWORD in_length, void* out,
                   DWORD* out_length, DWORD* result) {
  // One read, so the pointer tested is the pointer called.
  const ModuleCallback callback = g_callback;
  if (!callback) return kStatusTransportFailed;
  return callback(g_module_id, process_id, 0, code, in, in_length, out, out_length, result);
}

}  // namespace orvex::ngrd
