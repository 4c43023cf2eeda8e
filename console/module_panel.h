// One module's right-hand panel: the module's UI plug-in (its own library,
// the built-in default, or the control centre's own task module), a copy of
// the module's slot of the service's shared area, its texts, its buttons and
// switch, its alerts and their suppression, and its scan settings and
// extensions.
#pragma once

#include "console/win_names.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/extension_model.h"
#include "common/kernel_link.h"
#include "common/scan_settings.h"
#include "common/string_blocks.h"
#include "common/ui/ui_module.h"
#include "console/gui_utilities.h"
#include "console/panels.h"
#include "console/skin_controls.h"
#include "platform/ui/imagelist.h"

namespace orvex::console {

constexpr UINT WM_RUN_MODAL = win::WM_USER + 18;  // lParam a dialog object; its result
constexpr UINT WM_EDIT_SCAN_SETTINGS = win::WM_USER + 21;
constexpr UINT WM_EDIT_EXTENSIONS = win::WM_USER + 22;

// Controls of dialog 131.
constexpr int kPanelButtonFirst = 1002;  // to 1005
constexpr int kPanelSwitch = 1006;
constexpr int kPanelHelp = 1007;
constexpr int kPanelHide = 1001;
constexpr int kPanelName = 1009;
constexpr int kPanelStatus = 1016;
constexpr int kPanelDescriptionText = 1028;
constexpr int kPanelSuppressedIcon = 1106;

// A module's alert answer while its alerts are switched off.
constexpr std::uint32_t kAutomaticAnswer = 0x1000000;
// The until-time meaning "until the control centre ends".
constexpr std::uint32_t kSuppressUntilRestart = 0xFFFFFFFF;

class CModulePanel;
class CMainWnd;
class CAlertDlg;
class KernelLink;

// What the scanner-settings dialog (206) is given and gives back; IDOK
// when the user saved. Unset: Cancel.
struct ScanSettingsEdit {
  CModulePanel* panel;
  ScanSettings* settings;
  const ScanSettings* allowed;
  const win::WCHAR* cleaning_names[4];
  bool has_extensions;
  // The module's defaults (the dialog's default button) and the engine's
  // extension table (null without a list).
  const ScanSettings* defaults;
  const DefaultExtensionTable* extensions;
};
std::function<int(HWND owner, ScanSettingsEdit* edit)>& ScanSettingsDialog();

// The user name and password prompt (149) on the three texts; IDOK with the
// two edited. Unset: Cancel.
std::function<int(HWND owner, const std::u16string& prompt, std::u16string* user, std::u16string* password)>&
CredentialsDialog();

// The pictures of one skin button: an icon set and its masks (five "GIF"
// ids each, 0 none) from `module`.
struct ButtonImages {
  win::HMODULE module = 0;
  std::uint32_t images[kStateCount] = {};
  std::uint32_t masks[kStateCount] = {};
};
// A set of the skin's own pictures (ids without the "GIF" bit, which the
// set gets), from the module of the chain that holds the first one.
ButtonImages SkinImageSet(const std::uint32_t images[kStateCount], const std::uint32_t masks[kStateCount]);
// The built-in action icons of action style 0x20000.
constexpr std::uint32_t kBuiltInActionStyle = 0x20000;
// Panel button styles 0x10000 to 0x10004 choose a built-in icon set.
constexpr std::uint32_t kBuiltInButtonStyle = 0x10000;
constexpr std::uint32_t kBuiltInButtonStyles = 5;

// The icons of panel button `index` (0-3): a built-in style's set, else the
// default set when the skin library is loaded or the plug-in names no
// image for the button, else the plug-in's own from its module.
ButtonImages PanelButtonImages(const PanelDescription& description, int index, bool skin_loaded);
// The icons of custom alert action `kind` (0-3 for 0x100 to 0x800): the
// built-in set for action style 0x20000, else the plug-in's own (none when
// its first id is 0).
ButtonImages ActionImages(const PanelDescription& description, int kind);

class CModulePanel : public CPanelBase {
 public:
  CModulePanel(DWORD module_id, std::u16string key_name, DWORD group);
  ~CModulePanel() override;

  // 0, or 1 when the library or its entry is missing, or UI_INIT's
  // non-zero status. With neither file nor own task module: the built-in
  // default. `image_list` is the tree's.
  DWORD BindUiPlugin(const char16_t* ui_file, CUiModule* own_task_module, win::HIMAGELIST image_list);
  BOOL OnInitDialog() override;
  void OnRefresh(win::WPARAM on_show) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) override;

  // A call into the plug-in under the exception guard (8 when it throws).
  DWORD CallPluginIoctl(DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length,
                        DWORD* result);

  // ---- The slot -------------------------------------------------------------------
  // Reads the slot again; the state it holds (0 when the module has none).
  DWORD ReadState(KernelLink& link);
  DWORD state() const { return slot_.state; }
  const ModuleSlot& slot() const { return slot_; }
  // The tree image of the state.
  int StateImage() const;
  void RefreshModuleStatus();
  // The next refresh reads the slot whatever its change counter says.
  void ForgetSlot() {
    slot_.change_counter = 0xFFFFFFFF;
    slot_index_ = -1;
  }

  // ---- The description and texts --------------------------------------------------
  DWORD module_id() const { return module_id_; }
  DWORD group() const { return group_; }
  const std::u16string& key_name() const { return key_name_; }
  const PanelDescription& description() const { return description_; }
  // Entry 0 of the module's texts, else the key name (at most 64 characters).
  std::u16string DisplayName();
  // The module's texts, fetched once (request 14); null while the service
  // gives none. The block stays until the panel ends.
  const ModuleInfoBlock* GetModuleInfo();
  // A text of the module's block, empty when missing.
  std::u16string ModuleText(int slot);
  // Flags: bit 0 the switch, bit 2 the description again.
  void UpdateModulePanel(DWORD flags);
  // The skinned look of the four buttons and the switch (graphic mode).
  void SkinPanelButtons();
  ButtonImages GetActionImages(int kind) const { return ActionImages(description_, kind); }
  // The switch's partner that draws its ticked look.
  const CSkinButton& switch_ticked() const { return switch_ticked_; }
  // Short or long text of an action; false when none.
  bool GetActionText(std::uint32_t action, win::WCHAR* buffer, int capacity, bool long_form);

  // ---- Commands ---------------------------------------------------------------------
  void OnModuleSwitch();
  void OnPanelButton(int index);
  // 1 when saved.
  int EditModuleScanSettings();
  int EditModuleExtensions();
  // The module's Settings key (0 when it does not open).
  win::HKEY OpenModuleRegKey(bool write);
  int ModuleScanSettingValue(const win::WCHAR* profile, std::uint32_t id, void* out, std::uint32_t* size,
                             const void* new_value, std::uint32_t new_size, bool write);
  // ReadModuleDescription's slot cache.
  int* description_slot() { return &description_slot_; }

  // ---- Alerts ---------------------------------------------------------------------------
  // Kernel message 4 (on a transport worker): 7 when the block does not
  // read, else 0 with the alert's answer.
  DWORD ShowModuleEvent(const std::uint8_t* message, DWORD length, const ModuleEventDescriptor& descriptor,
                        std::uint32_t* answer);
  // True with *answer the automatic answer while alerts are off.
  bool AlertSuppressed(std::uint32_t event_flags, std::uint32_t* answer);
  void SetSuppression(std::uint32_t until, std::uint32_t answer);
  void SuppressionPair(std::uint32_t* until, std::uint32_t* answer);
  // The clock of the suppression, seconds since 1970 (tests pin it).
  static std::function<std::uint32_t()>& Clock();
  // Runs a dialog modally on the panel's thread (WM_USER+18).
  std::intptr_t RunModalOnGuiThread(afx::CDialog* dialog);

  int tree_icon(int which) const { return tree_icons_[which]; }

 private:
  static DWORD DefaultEntry(DWORD code, void* out, DWORD* out_length, DWORD* result);
  void FetchPanelDescription();
  void ApplyPanelDescription();
  int EditSettings(bool extensions);

  DWORD module_id_;
  std::u16string key_name_;
  DWORD group_;
  ModuleSlot slot_{};
  int slot_index_ = -1;
  int description_slot_ = -1;
  CUiModule* own_task_module_ = nullptr;
  win::HMODULE library_ = 0;
  OrvexIoctlFn library_ioctl_ = nullptr;
  bool bound_ = false;  // an entry that gets UI_RELEASE
  PanelDescription description_{};
  int tree_icons_[3] = {2, 1, 0};  // any other state, state 1, state 2

  // Shared with the transport's workers.
  std::mutex info_lock_;
  ModuleInfoBlock* info_ = nullptr;
  std::mutex suppression_lock_;
  std::uint32_t suppressed_until_ = 0;
  std::uint32_t suppressed_answer_ = 0;
  bool shown_suppressed_ = false;

  void CheckSwitch(bool ticked);
  void EnableSwitch(bool enable);
  void SkinSuppressedIcon();
  void PlainPanelButtons();

  CSkinButton switch_ticked_;
  afx::CStatic suppressed_icon_;
  win::HBRUSH background_ = 0;
  CLinkLabel status_;
  CPaintLabel description_label_;
  bool skinned_ = false;
};

}  // namespace orvex::console
