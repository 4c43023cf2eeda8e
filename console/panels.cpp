#include "console/panels.h"

#include <algorithm>

#include "common/resource_chain.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "platform/modules.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace orvex::console {

namespace {

constexpr int kDockGap = 7;

}  // namespace

bool CSkinDlg::HasLayout(UINT id) {
  return FindResourceModule(win::MAKEINTRESOURCEW(static_cast<win::WORD>(id)), u"LAYOUT") != 0;
}

bool CSkinDlg::LoadSkinLayout(UINT id, SkinLayoutRecord* layout) {
  const std::vector<std::uint8_t> bytes = LoadResourceCopy(id, u"LAYOUT");
  return ParseSkinLayout(bytes.data(), bytes.size(), layout);
}

win::HBITMAP CSkinDlg::PlainBackground(const win::RECT& rect) {
  const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return 0;
  const win::COLORREF face = win::GetSysColor(win::COLOR_BTNFACE);
  const std::uint32_t pixel = static_cast<std::uint32_t>(win::GetRValue(face)) << 16 |
                              static_cast<std::uint32_t>(win::GetGValue(face)) << 8 | win::GetBValue(face);
  const std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), pixel);
  return win::CreateBitmapFromPixels(width, height, pixels.data());
}

// The skinned look itself is not part of the program yet: without its
// layout it is refused, as it would be then, and with one too.
bool CSkinDlg::ApplySkinLayout(UINT id) {
  (void)id;
  return false;
}

void CDockDlg::ShowPanel(CPanelBase* panel) {
  if (shown_ == panel) return;
  if (shown_ && shown_->m_hWnd) shown_->ShowWindow(win::SW_HIDE);
  shown_ = panel;
  if (shown_ && shown_->m_hWnd) {
    DockPanel();
    shown_->ShowWindow(win::SW_SHOW);
    shown_->SendMessage(WM_PANEL_REFRESH, 1, 0);
  }
}

void CDockDlg::DockPanel() {
  if (!shown_ || !shown_->m_hWnd || !m_hWnd) return;
  win::RECT client{};
  GetClientRect(&client);
  LONG left = kDockGap;
  if (CWnd* anchor = GetDlgItem(static_cast<int>(dock_anchor_id_))) {
    win::RECT anchor_rect{};
    anchor->GetWindowRect(&anchor_rect);
    win::RECT own{};
    GetWindowRect(&own);
    left = anchor_rect.right - own.left + kDockGap;
  }
  shown_->MoveWindow(left, kDockGap, std::max<LONG>(client.right - left - kDockGap, 0),
                     std::max<LONG>(client.bottom - 2 * kDockGap, 0));
}

LRESULT CPanelBase::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == WM_PANEL_REFRESH) {
    OnRefresh(wparam);
    return 0;
  }
  return CSkinDlg::WindowProc(message, wparam, lparam);
}

}  // namespace orvex::console
