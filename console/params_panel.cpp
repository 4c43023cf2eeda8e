#include "console/params_panel.h"

#include <cstddef>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/skin_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

constexpr UINT kListId = 1005;
constexpr UINT kLabelId = 1028;
constexpr int kFirstColumnWidth = 200;
constexpr int kSecondColumnWidth = 130;
constexpr DWORD kSkinnedListStyle = 7;
constexpr DWORD kPlainListStyle = 0;
constexpr int kLabelBackColour = 4;
constexpr int kLabelTextColour = 5;
constexpr std::uint32_t kAllGroups = 0xFFFFFFFF;

struct OverviewRow {
  int name;
  int on_text;
  int off_text;
  bool on;
};

}  // namespace

CParamsPanel::CParamsPanel() : CPanelBase(155) {}

CParamsPanel::~CParamsPanel() {
  if (m_hWnd) DestroyWindow();
  if (brush_) win::DeleteObject(brush_);
}

KernelLink* CParamsPanel::Link() {
  if (link_) return link_;
  CMainWnd* main = MainWindow();
  return main ? &main->link() : nullptr;
}

BOOL CParamsPanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  list_.InsertColumn(0, u"", win::LVCFMT_LEFT, kFirstColumnWidth);
  list_.InsertColumn(1, u"", win::LVCFMT_LEFT, kSecondColumnWidth);
  Fill();
  return TRUE;
}

void CParamsPanel::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  CPanelBase::SetGraphicMode(skinned, bitmaps);
  if (!m_hWnd) return;
  CWnd* label = GetDlgItem(static_cast<int>(kLabelId));
  if (skinned) {
    win::COLORREF colours[kSkinColourCount];
    for (int i = 0; i < kSkinColourCount; ++i)
      colours[i] = static_cast<win::COLORREF>(SendMessage(WM_SKIN_COLOUR, static_cast<win::WPARAM>(i)));
    list_.SetColors(colours[0], colours[1], colours[2], colours[3], colours[4], colours[5], colours[6]);
    list_.SetStyle(kSkinnedListStyle);
    if (brush_) win::DeleteObject(brush_);
    brush_ = win::CreateSolidBrush(colours[kLabelBackColour] & 0xFFFFFF);
  } else {
    list_.SetStyle(kPlainListStyle);
  }
  if (label) label->ShowWindow(skinned ? win::SW_SHOW : win::SW_HIDE);
  list_.Invalidate();
}

void CParamsPanel::OnRefresh(win::WPARAM on_show) {
  if (!on_show) return;
  KernelLink* link = Link();
  DWORD counter = 0;
  if (!link || !link->ReadCounter(offsetof(KernelSharedArea, settings_counter), &counter)) return;
  if (counter == last_counter_) return;
  last_counter_ = counter;
  Fill();
}

void CParamsPanel::Fill() {
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kAllGroups, 1);
  const OverviewRow rows[] = {
      {121, 122, 123, common.GraphicMode != 0},
      {127, 125, 126, common.LockSettings != 0},
      {128, 122, 123, common.Use_SMTP != 0},
      {130, 122, 123, common.Use_Winpopup != 0},
      {129, 125, 126, common.SilentMode != 0},
      {471, 122, 123, kernel.ShowSystemTasks != 0},
      {137, 122, 123, kernel.SampleEnable != 0 || kernel.StatisticsEnabled != 0},
  };
  list_.DeleteAllItems();
  for (const OverviewRow& row : rows) {
    const int index = list_.InsertItem(list_.GetItemCount(), ConsoleString(row.name),
                                       static_cast<win::LPARAM>(ParamsValueData(row.on)));
    if (index >= 0) list_.SetItemText(index, 1, ConsoleString(row.on ? row.on_text : row.off_text));
  }
  list_.SetColumnWidth(0, win::LVSCW_AUTOSIZE);
  list_.SetColumnWidth(1, win::LVSCW_AUTOSIZE);
}

BOOL CParamsPanel::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  return CPanelBase::OnCommand(wparam, lparam);
}

LRESULT CParamsPanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  CWnd* label = message == win::WM_CTLCOLORSTATIC ? GetDlgItem(static_cast<int>(kLabelId)) : nullptr;
  if (label && skinned() && brush_ && static_cast<HWND>(lparam) == label->m_hWnd) {
    const auto dc = static_cast<win::HDC>(wparam);
    win::SetTextColor(dc, static_cast<win::COLORREF>(SendMessage(WM_SKIN_COLOUR, kLabelTextColour)) & 0xFFFFFF);
    win::SetBkColor(dc, static_cast<win::COLORREF>(SendMessage(WM_SKIN_COLOUR, kLabelBackColour)) & 0xFFFFFF);
    return static_cast<LRESULT>(brush_);
  }
  return CPanelBase::WindowProc(message, wparam, lparam);
}

}  // namespace orvex::console
