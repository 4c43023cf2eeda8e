// The parameters panel: an overview of the product-wide settings, filled
// again whenever the service counts the settings up while the panel shows,
// and the button that edits them.
#pragma once

#include "console/win_names.h"
#include <cstdint>
#include <functional>

#include "common/common_settings.h"

#include "common/ui/list_controls.h"
#include "console/panels.h"

namespace orvex::console {

class KernelLink;

// The item data of a value: bold, the second column in the colour.
constexpr std::uint32_t kParamsOnColour = 0x595E00;
constexpr std::uint32_t kParamsOffColour = 0x1414B4;
constexpr std::uint32_t ParamsValueData(bool on) {
  return kColorListSecondColour << 24 | (on ? kParamsOnColour : kParamsOffColour);
}

// What the settings sheet edits: both records as its pages hold them, and
// what the pages hold beyond the records.
struct SettingsSheetEdit {
  CommonSettings common{};
  KernelSettings kernel{};
  bool timeout_ticked = true;   // unticked: the record holds the 30 seconds shown
  bool early_warning = false;   // the early-warning master switch
  double suspicious_statistics = 0;
  KernelLink* link = nullptr;   // the service, for the pages' own requests
  // Set by the sheet.
  bool notifications_opened = false;
  bool test_message = false;
};

// A never-set sample send type from the update module's current
// connection: 2 or 3 send during an update (1), anything else at once (0).
DWORD UpdateSendType();

// The sheet the set-up button runs: IDOK or IDCANCEL.
std::function<int(HWND owner, SettingsSheetEdit* edit)>& SettingsSheet();

// The sheet's starting values from the loaded records: the message-box
// timeout's box, the master switch, a never-set sample send type from the
// update module's connection, and the service's suspicious-file figure.
void PrepareSettingsSheet(KernelLink* link, SettingsSheetEdit* edit);
// Takes the sheet's values back into the loaded records: the notification
// values only when their page was opened.
void TakeBackSettings(const SettingsSheetEdit& edit, CommonSettings* common, KernelSettings* kernel);

class CParamsPanel : public CPanelBase {
 public:
  CParamsPanel();
  ~CParamsPanel() override;

  BOOL OnInitDialog() override;
  // On show only: fills again when the service's settings counter changed.
  void OnRefresh(win::WPARAM on_show) override;
  void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  // The set-up button: unlock, load, the sheet, then both records saved,
  // the service told and the overview filled again.
  void RunSettingsSheet();
  // The seven rows from the registry as it is now.
  void Fill();
  // The link refreshes use: the main window's unless one is given.
  void set_link(KernelLink* link) { link_ = link; }
  CColorListCtrl& list() { return list_; }
  DWORD last_counter() const { return last_counter_; }

 private:
  KernelLink* Link();

  CColorListCtrl list_;
  win::HBRUSH brush_ = 0;
  DWORD last_counter_ = 0;
  KernelLink* link_ = nullptr;
};

}  // namespace orvex::console
