// The parameters panel: an overview of the product-wide settings, filled
// again whenever the service counts the settings up while the panel shows,
// and the button that edits them.
#pragma once

#include "console/win_names.h"
#include <cstdint>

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
