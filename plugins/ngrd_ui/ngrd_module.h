// The internet monitor's UI plug-in: its module object, with the module's
// state as the host publishes it, the settings head the popup needs, and
// the hidden window; the application object that puts the plug-in's
// resources on the chain; and the dispatch behind the `OrvexIoctl` export.
#pragma once

#include <cstdint>

#include "common/ui/ui_module.h"
#include "platform/module_state.h"
#include "platform/ui/winuser.h"
#include "plugins/ngrd_ui/download_popup.h"
#include "plugins/ngrd_ui/ngrd_settings.h"

namespace orvex::ngrd {

constexpr DWORD kNgrdModuleId = ModuleId("NGRD");
// The download notice relayed from the traffic component.
constexpr DWORD kDownloadNotice = 0x40000;
constexpr DWORD kDownloadNoticeSize = 1136;
constexpr DWORD kDownloadReplySize = 12;
// String ids of the panel and the captions.
constexpr int kIdsModuleName = 2;        // "NGRD"
constexpr int kIdsPanelSettings = 100;   // "Настройка"
constexpr int kIdsTrayTitle = 71;        // "NGRD: Файлы загружены"

// The module's state block as host code 14 hands it out.
struct NgrdStateBlock {
  std::uint32_t size;
  std::uint32_t state;
  std::uint32_t generation;
};
static_assert(sizeof(NgrdStateBlock) == 12);

// The panel records: one for a running module (state nonzero), one for a
// stopped one. Button 0 opens the settings after the host unlocks them.
extern const PanelSourceRecord kRunningPanel;
extern const PanelSourceRecord kStoppedPanel;

class CNgrdUiModule : public CUiModule {
 public:
  CNgrdUiModule();
  ~CNgrdUiModule() override;

  DWORD Init(ModuleCallback callback) override;
  void Release() override;
  void SetWindows(HWND panel, HWND main) override;
  DWORD OnButton(DWORD button) override;
  void OnStatusChanged() override;
  DWORD ControlEx(DWORD process_id, DWORD thread_id, DWORD code, const void* in, DWORD in_length,
                  void* out, DWORD* out_length, DWORD* result) override;

  const NgrdStateBlock& state_block() const { return state_; }
  const PanelSourceRecord* panel_source() const { return panel_source_; }
  const NgrdSettings& settings_head() const { return *reinterpret_cast<const NgrdSettings*>(settings_); }
  std::uint32_t applied_generation() const { return applied_generation_; }
  HWND hidden_window() const { return hidden_window_; }
  CDownloadPopup& popup() { return popup_; }

 private:
  void LoadSettingsHead();
  void DestroyWindows();

  NgrdStateBlock state_{sizeof(NgrdStateBlock), 0, 0};
  // The first 332 bytes of NgrdSettings, loaded with group 1.
  alignas(NgrdSettings) std::uint8_t settings_[kNgrdSettingsHead] = {};
  std::uint32_t applied_generation_ = 0;
  HWND hidden_window_ = 0;
  CDownloadPopup popup_;
};

// The plug-in's application object: pushes the plug-in's own module and
// then its resource library "res_ngrd.dll" from its folder onto the
// resource chain and makes the library the class library's resource
// handle; a missing library leaves the plug-in's own resources in use.
class CNgrdUiApp {
 public:
  // `module` is the plug-in's file; `state` its module state.
  void InitInstance(HMODULE module, win::ModuleState* state);
  void ExitInstance();
  // A help-context command: UI_HELP with the context's low 16 bits.
  void WinHelp(DWORD context, CUiModule* module);
  HMODULE resource_library() const { return resource_library_; }

 private:
  HMODULE resource_library_ = 0;
};

// OrvexIoctl's work: the call to the module object, 14 without one.
DWORD NgrdIoctl(CUiModule* module, DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code,
                const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result);

// F1 without Shift, Ctrl or Alt in the plug-in's dialogs: ID_HELP to the
// module's main window. True when the key was taken.
bool HandleHelpKey(const win::MSG* msg, HWND main_window);

}  // namespace orvex::ngrd
