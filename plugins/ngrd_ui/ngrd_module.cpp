/*
 * Connects the plug-in to its host. Status changes bring in a state block, which selects the panel
 * record and, when its generation moves, reloads the settings head that drives the download popup.
 * Download notices arrive through ControlEx and go to the same popup, whose parent is a hidden
 * window made in SetWindows and removed by DestroyWindows. The application object sets up the
 * resource chain, and the free functions at the end serve ioctl calls and the F1 key.
 */
#include "plugins/ngrd_ui/ngrd_module.h"

#include <cstring>

#include "common/resource_chain.h"
#include "common/system_helpers.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/settings_dialog.h"
#include "platform/modules.h"
#include "platform/ui/afx.h"
#include "platform/ui/winuser.h"

namespace orvex::ngrd {

namespace {

constexpr WCHAR kHelpFile[] = u"ui_ngrd.chm";
constexpr WCHAR kHiddenClass[] = u"OrvexNgrdHidden";
constexpr WCHAR kHiddenName[] = u"NHW2";
constexpr WCHAR kResourceLibrary[] = u"res_ngrd.dll";
// The class library's help command.
constexpr win::WPARAM kIdHelp = 0xE146;

constexpr std::uint32_t kHidden = 1;
constexpr std::uint32_t kUnlockFirst = 2;
constexpr std::uint32_t kNoText = static_cast<std::uint32_t>(-2);

// Button 0 alone is visible and asks for unlocking; the others are hidden, and their captions and
// all second texts are marked as having no text.
constexpr PanelSourceRecord MakePanel() {
  PanelSourceRecord panel{};
  panel.caption_ids[0] = kIdsPanelSettings;
  panel.button_flags[0] = kUnlockFirst;
  for (int i = 1; i < kPanelButtons; ++i) {
    panel.caption_ids[i] = kNoText;
    panel.button_flags[i] = kHidden;
  }
  for (std::uint32_t& id : panel.second_text_ids) id = kNoText;
  return panel;
}

win::LRESULT HiddenWindowProc(HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  return win::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// The two states show the same buttons; the host tells them apart by the
// record it is handed.
const PanelSourceRecord kRunningPanel = MakePanel();
const PanelSourceRecord kStoppedPanel = MakePanel();

CNgrdUiModule::CNgrdUiModule()
    : CUiModule(kNgrdModuleId, kHelpFile, &kStoppedPanel) {}

CNgrdUiModule::~CNgrdUiModule() { DestroyWindows(); }

DWORD CNgrdUiModule::Init(ModuleCallback callback) {
  // Done before the base class initialises, so NgrdCallHost already has its callback during that
  // step.
  SetNgrdHost(callback, module_id_);
  return CUiModule::Init(callback);
}

void CNgrdUiModule::Release() { DestroyWindows(); }

// Runs from both Release and the destructor. The popup closes before its parent window goes, and
// the cleared handle makes a second run stop early. The window must be destroyed before
// UnregisterClassW, which fails while a window of the class exists.
void CNgrdUiModule::DestroyWindows() {
  popup_.ClosePopup();
  if (!hidden_window_) return;
  win::DestroyWindow(hidden_window_);
  hidden_window_ = 0;
  // The class names a procedure of this library, which may be unloaded
  // next: a later load registers it anew.
  win::UnregisterClassW(kHiddenClass, module_instance_);
}

// Hands the popup its new values but leaves ApplyAlpha to the callers. The buffer holds just the
// head of NgrdSettings, so settings_head() may be used only for fields within it.
void CNgrdUiModule::LoadSettingsHead() {
  LoadNgrdSettings(reinterpret_cast<NgrdSettings*>(settings_), true, kGroupGeneral);
  popup_.SetShow(settings_head().ui_auto_show_progress != 0);
  popup_.SetAlpha(static_cast<int>(settings_head().ui_progress_alpha));
}

void CNgrdUiModule::SetWindows(HWND panel, HWND main) {
  OnStatusChanged();
  CUiModule::SetWindows(panel, main);
  SetNgrdMainWindow(main);
  // A repeated call keeps the existing window and class.
  if (!hidden_window_) {
    win::WNDCLASSW window_class{};
    window_class.lpfnWndProc = &HiddenWindowProc;
    window_class.hInstance = module_instance_;
    window_class.lpszClassName = kHiddenClass;
    win::RegisterClassW(&window_class);
    hidden_window_ = win::CreateWindowExW(0, kHiddenClass, kHiddenName, 0, -10, -10, 5, 5, win::GetDesktopWindow(),
                                          0, module_instance_, nullptr);
    if (hidden_window_)
      win::SetWindowLongW(hidden_window_, win::GWL_STYLE,
                          static_cast<win::LONG>(win::GetWindowLongW(hidden_window_, win::GWL_STYLE) | win::WS_POPUP));
  }
  if (hidden_window_ && popup_.CreatePopup(hidden_window_)) {
    static const int kTrayIcons[] = {1008, 1007, 1011, 1013, 1012, 1040, 1041, 1042, 1043, 1044, 1045, 1046, 0};
    popup_.SetIcons(afx::AfxGetResourceHandle(), kTrayIcons, NgrdString(kIdsTrayTitle).c_str());
  }
  // Loaded here whatever the generation says: OnStatusChanged skips the load when the host call
  // fails or the generation is still 0, and the popup needs its values now that it has been
  // created.
  LoadSettingsHead();
  popup_.ApplyAlpha();
}

DWORD CNgrdUiModule::OnButton(DWORD button) {
  if (button == 1) return 0;  // the panel sends it on to the kernel-side module
  if (button != 0) return 1;
  // The kernel-side module is told to reread its settings only after OK; the dialog's other
  // outcomes send nothing.
  if (RunNgrdSettingsDialog(this) == win::IDOK) {
    DWORD result = 0;
    CallHost(kRequestSettingsChanged, 0, nullptr, 0, nullptr, nullptr, &result);
  }
  return 1;
}

void CNgrdUiModule::OnStatusChanged() {
  // The answer lands in a copy, so a failed or short reply leaves state_ whole.
  NgrdStateBlock block = state_;
  DWORD length = sizeof(block);
  DWORD result = 0;
  if (CallHost(kHostModuleState, 0, nullptr, 0, &block, &length, &result) != kStatusOk ||
      length < sizeof(block))
    return;
  // Compared before state_ is overwritten. A move from 1 to 2 still refreshes the panel, though
  // both use the running record.
  const bool state_changed = block.state != state_.state;
  state_ = block;
  if (state_changed) {
    // The record is switched before the host is told to refresh, so the new one is in place when
    // it looks.
    panel_source_ = state_.state ? &kRunningPanel : &kStoppedPanel;
    const DWORD flags = 4;
    CallHost(kHostPanelChanged, 0, &flags, sizeof(flags), nullptr, nullptr, nullptr);
  }
  // Independent of the state test: a new generation reloads the settings even if the module's
  // state stayed the same, and a mere state change does not reload them.
  if (state_.generation != applied_generation_) {
    LoadSettingsHead();
    popup_.ApplyAlpha();
    applied_generation_ = state_.generation;
  }
}

DWORD CNgrdUiModule::ControlEx(DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void* out,
                               DWORD* out_length, DWORD*) {
  if (code != kDownloadNotice) return kStatusNotHandled;
  if (!in || in_length < kDownloadNoticeSize) return kStatusBadArgument;
  // out_length carries the buffer's capacity in and the reply's size out.
  if (!out || !out_length || *out_length < kDownloadReplySize) return kStatusBufferTooSmall;
  // The sender's buffers may sit anywhere: the notice and the answer go
  // through copies of their own.
  DownloadNotice notice;
  // The checks above use the size constants while the copies use sizeof, so the structures and
  // constants must stay equal in size.
  std::memcpy(&notice, in, sizeof(notice));
  DownloadReply reply;
  popup_.Update(notice, &reply);
  std::memcpy(out, &reply, sizeof(reply));
  *out_length = sizeof(reply);
  return kStatusOk;
}

// ---- The application -----------------------------------------------------------

void CNgrdUiApp::InitInstance(HMODULE module, win::ModuleState* state) {
  state->module = module;
  PushResourceModule(module);
  resource_library_ = LoadLibraryFromModuleDir(module, kResourceLibrary);
  if (!resource_library_) return;
  PushResourceModule(resource_library_);
  afx::AfxSetResourceHandle(resource_library_);
}

void CNgrdUiApp::ExitInstance() {
  if (resource_library_) win::FreeLibrary(resource_library_);
  // Clearing the handle keeps a second call from freeing the library twice.
  resource_library_ = 0;
}

void CNgrdUiApp::WinHelp(DWORD context, CUiModule* module) {
  if (!module) return;
  // Context 0x2000A is passed on as 0x000A. The host gets a pointer to this local, valid only
  // during the call.
  const DWORD low = context & 0xFFFF;
  module->Control(module->module_id(), 0, 0, UI_HELP, &low, sizeof(low), nullptr, nullptr, nullptr);
}

DWORD NgrdIoctl(CUiModule* module, DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code,
                const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
  if (!module) return kStatusNotInitialised;
  return module->Control(module_id, process_id, thread_id, code, in, in_length, out, out_length, result);
}

bool HandleHelpKey(const win::MSG* msg, HWND main_window) {
  if (msg->message != win::WM_KEYDOWN || msg->wParam != static_cast<win::WPARAM>(win::VK_F1)) return false;
  // GetKeyState is negative while a key is down, so any held modifier leaves F1 to others.
  if (win::GetKeyState(win::VK_SHIFT) < 0 || win::GetKeyState(win::VK_CONTROL) < 0 ||
      win::GetKeyState(win::VK_MENU) < 0)
    return false;
  // Posted, so the dialog does not wait for the help to open. Without a main window the key is
  // still taken.
  if (main_window) win::PostMessageW(main_window, win::WM_COMMAND, kIdHelp, 0);
  return true;
}

}  // namespace orvex::ngrd
