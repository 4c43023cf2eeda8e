// ui_ngrd.so's own part: its module state, the application object and the
// module object made at load, the export every call comes through, and the
// set-up program's pages.
#include <new>

#include "common/module_object.h"
#include "common/resource_chain.h"
#include "platform/module_state.h"
#include "platform/modules.h"
#include "plugins/ngrd_ui/ngrd_module.h"
#include "plugins/ngrd_ui/setup_pages.h"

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

// The set-up program's pages: a page set over the setup document, freed by
// disconnectVis with its list.
extern "C" __attribute__((visibility("default"))) orvex::VisPageList* ORVEX_STDCALL
connectVis(const orvex::WCHAR* document) {
  win::ModuleStateScope scope(orvex::ngrd::PluginState());
  // The pages' texts come from the plug-in's resources, as after UI_INIT.
  orvex::SetResourceInstance(afx::AfxGetResourceHandle());
  auto* group = new (std::nothrow) orvex::ngrd::CNgrdPageGroup(document);
  return group ? group->PageList() : nullptr;
}

extern "C" __attribute__((visibility("default"))) void ORVEX_STDCALL disconnectVis(orvex::VisPageList* list) {
  win::ModuleStateScope scope(orvex::ngrd::PluginState());
  if (list && list->owner) delete list->owner;
}
