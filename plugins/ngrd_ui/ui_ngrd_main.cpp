// ui_ngrd.so's own part: its module state, the application object and the
// module object made at load, and the export every call comes through.
#include "common/module_object.h"
#include "platform/module_state.h"
#include "platform/modules.h"
#include "plugins/ngrd_ui/ngrd_module.h"

namespace orvex::ngrd {
namespace {

win::ModuleState* PluginState() {
  // Constant-initialised, so it is ready before any constructor asks.
  static win::ModuleState state;
  return &state;
}

// Loading the library: the application's start, then the module object,
// each inside the plug-in's module state.
struct Plugin {
  Plugin() {
    win::ModuleStateScope scope(PluginState());
    app.InitInstance(win::ModuleFromAddress(PluginState()), PluginState());
    module = new CNgrdUiModule;
  }
  ~Plugin() {
    win::ModuleStateScope scope(PluginState());
    delete module;
    module = nullptr;
    app.ExitInstance();
  }
  CNgrdUiApp app;
  CNgrdUiModule* module = nullptr;
};

Plugin g_plugin;

}  // namespace
}  // namespace orvex::ngrd

extern "C" __attribute__((visibility("default"))) orvex::DWORD ORVEX_STDCALL
OrvexIoctl(orvex::DWORD module_id, orvex::DWORD process_id, orvex::DWORD thread_id, orvex::DWORD code,
           const void* in, orvex::DWORD in_length, void* out, orvex::DWORD* out_length, orvex::DWORD* result) {
  win::ModuleStateScope scope(orvex::ngrd::PluginState());
  return orvex::ngrd::NgrdIoctl(orvex::ngrd::g_plugin.module, module_id, process_id, thread_id, code, in, in_length,
                                out, out_length, result);
}
