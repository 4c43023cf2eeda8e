// ui_orvex.so's own part: its module state, the module object made at
// load with the plug-in's resources on the chain, and the export every
// call comes through.
#include "common/module_object.h"
#include "common/resource_chain.h"
#include "outside/ui_orvex/orvex_ui_module.h"
#include "platform/module_state.h"
#include "platform/modules.h"

namespace orvex::orvexui {
namespace {

win::ModuleState* PluginState() {
  // Constant-initialised, so it is ready before any constructor asks.
  static win::ModuleState state;
  return &state;
}

struct Plugin {
  Plugin() {
    win::ModuleStateScope scope(PluginState());
    const win::HMODULE own = win::ModuleFromAddress(PluginState());
    PluginState()->module = own;
    PushResourceModule(own);
    module = new COrvexUiModule;
  }
  ~Plugin() {
    win::ModuleStateScope scope(PluginState());
    delete module;
    module = nullptr;
  }
  COrvexUiModule* module = nullptr;
};

Plugin g_plugin;

}  // namespace
}  // namespace orvex::orvexui

extern "C" __attribute__((visibility("default"))) orvex::DWORD ORVEX_STDCALL
OrvexIoctl(orvex::DWORD module_id, orvex::DWORD process_id, orvex::DWORD thread_id, orvex::DWORD code,
           const void* in, orvex::DWORD in_length, void* out, orvex::DWORD* out_length, orvex::DWORD* result) {
  win::ModuleStateScope scope(orvex::orvexui::PluginState());
  if (!orvex::orvexui::g_plugin.module) return orvex::kStatusNotInitialised;
  return orvex::orvexui::g_plugin.module->Control(module_id, process_id, thread_id, code, in, in_length, out,
                                                   out_length, result);
}
