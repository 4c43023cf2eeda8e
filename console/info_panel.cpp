/*
 * Shows the system information reported by the control centre's kernel module as a two-column list
 * that can be copied as text. When the panel is shown, OnRefresh calls Fill at most about once a
 * minute; Fill requests the text, ParseInfoText splits it into rows and SizeColumns fits them to
 * the window. The time of the last successful fill is what holds back the next one. SetGraphicMode
 * switches the list between its skinned and plain looks.
 */
#include "console/info_panel.h"

#include <algorithm>

#include "common/kernel_link.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/skin_controls.h"
#include "platform/timeapi.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

constexpr UINT kListId = 1005;
constexpr UINT kCopyId = 1006;
constexpr UINT kSystemLabelId = 1028;
constexpr int kFirstColumnWidth = 200;
constexpr int kSecondColumnWidth = 130;
constexpr DWORD kRefillSpacing = 60000;
constexpr std::size_t kCopyCellChars = 1023;
constexpr DWORD kSkinnedListStyle = 11;
constexpr DWORD kPlainListStyle = 9;
constexpr char16_t kEscape = 27;
constexpr char16_t kCarriageReturn = 13;
constexpr char16_t kTab = 9;

std::u16string Cut(std::u16string_view text, std::size_t chars) {
  return std::u16string(text.substr(0, std::min(text.size(), chars)));
}

}  // namespace

// Rows end with a carriage return and columns are split at the first tab. A leading escape and the
// character after it are removed, and B there means bold. So escape, B, CPU, return, Speed, tab,
// 3, return gives a bold row CPU and a row Speed with 3. A final return adds no empty row, but two
// in a row do.
std::vector<InfoRow> ParseInfoText(const char16_t* text, std::size_t chars) {
  std::vector<InfoRow> rows;
  if (!text) return rows;
  std::size_t length = 0;
  while (length < chars && text[length]) ++length;
  const std::u16string_view all(text, length);
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find(kCarriageReturn, at);
    if (end == std::u16string_view::npos) end = all.size();
    std::u16string_view line = all.substr(at, end - at);
    at = end + 1;
    bool bold = false;
    if (line.size() >= 2 && line[0] == kEscape) {
      bold = line[1] == u'B';
      line.remove_prefix(2);
    } else if (line.size() == 1 && line[0] == kEscape) {
      line.remove_prefix(1);
    }
    InfoRow row;
    const std::size_t tab = line.find(kTab);
    row.first = Cut(line.substr(0, tab), kInfoColumnChars);
    if (tab != std::u16string_view::npos) row.second = Cut(line.substr(tab + 1), kInfoColumnChars);
    // Bold wins over the column test; a plain line without a tab gets kColorListNormal, and one
    // with a tab gets 0.
    row.data = bold ? kColorListBold : tab == std::u16string_view::npos ? kColorListNormal : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

CInfoPanel::CInfoPanel() : CPanelBase(154) {}

CInfoPanel::~CInfoPanel() {
  // The window goes while this class is still whole; in a base destructor, virtual calls would no
  // longer reach the overrides here.
  if (m_hWnd) DestroyWindow();
  if (brush_) win::DeleteObject(brush_);
}

BOOL CInfoPanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  list_.InsertColumn(0, u"", win::LVCFMT_LEFT, kFirstColumnWidth);
  list_.InsertColumn(1, u"", win::LVCFMT_LEFT, kSecondColumnWidth);
  list_.SetStyle(kPlainListStyle);
  SizeColumns();
  return TRUE;
}

void CInfoPanel::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  CPanelBase::SetGraphicMode(skinned, bitmaps);
  if (!m_hWnd) return;
  // The old brush is released on each switch, and the member cleared, so the plain look holds none
  // and the destructor cannot delete it twice.
  if (brush_) win::DeleteObject(brush_);
  brush_ = 0;
  CWnd* label = GetDlgItem(static_cast<int>(kSystemLabelId));
  if (skinned) {
    win::COLORREF colours[kSkinColourCount];
    for (int i = 0; i < kSkinColourCount; ++i)
      colours[i] = static_cast<win::COLORREF>(SendMessage(WM_SKIN_COLOUR, static_cast<win::WPARAM>(i)));
    list_.SetColors(colours[0], colours[1], colours[2], colours[3], colours[4], colours[5], colours[6]);
    list_.SetStyle(kSkinnedListStyle);
    brush_ = win::CreateSolidBrush(colours[kSkinBackground] & 0xFFFFFF);
    if (label) label->ShowWindow(win::SW_SHOW);
  } else {
    list_.SetStyle(kPlainListStyle);
    if (label) label->ShowWindow(win::SW_HIDE);
  }
  list_.Invalidate();
}

void CInfoPanel::OnRefresh(win::WPARAM on_show) {
  if (!on_show) return;
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 it is
  // 512 ms.
  if (win::GetTickCount() - last_fill_ <= kRefillSpacing) return;
  if (link_)
    Fill(*link_);
  else if (CMainWnd* main = MainWindow())
    Fill(main->link());
}

// The list is emptied before the request, so a failure leaves it empty. last_fill_ moves only on
// success, so a failed fill does not delay the next attempt.
bool CInfoPanel::Fill(KernelLink& link) {
  list_.DeleteAllItems();
  std::vector<char16_t> reply(kInfoReplyBytes / sizeof(char16_t) + 1, 0);
  DWORD length = kInfoReplyBytes;
  if (link.ModuleRequest(kControlCentreModuleId, CCPL_SYSTEM_INFO, nullptr, 0, reply.data(), &length, nullptr) !=
      kStatusOk)
    return false;
  // Only what the reply holds, whatever length it claims.
  const std::size_t chars = std::min<DWORD>(length, kInfoReplyBytes) / sizeof(char16_t);
  for (const InfoRow& row : ParseInfoText(reply.data(), chars)) {
    const int index = list_.InsertItem(list_.GetItemCount(), row.first, static_cast<win::LPARAM>(row.data));
    if (index >= 0 && !row.second.empty()) list_.SetItemText(index, 1, row.second);
  }
  SizeColumns();
  last_fill_ = win::GetTickCount();
  return true;
}

void CInfoPanel::SizeColumns() {
  // WM_SIZE can arrive before OnInitDialog has attached the list.
  if (!list_.m_hWnd) return;
  win::RECT client{};
  list_.GetClientRect(&client);
  const int first = static_cast<int>(list_.SendMessage(win::LVM_GETCOLUMNWIDTH, 0));
  // The second column takes what the first leaves: a client width of 500 with a first column of
  // 200 gives 300. A first column wider than the client gives 0, never a negative width.
  list_.SetColumnWidth(1, std::max<int>(static_cast<int>(client.right) - first, 0));
}

void CInfoPanel::CopyToClipboard() {
  std::u16string text;
  const int rows = list_.GetItemCount();
  for (int row = 0; row < rows; ++row) {
    text += Cut(list_.GetItemText(row, 0), kCopyCellChars);
    const std::u16string second = list_.GetItemText(row, 1);
    // A row without a second column is written without a tab, so it pastes as a single cell.
    if (!second.empty()) {
      text += u"\t";
      text += second;
    }
    text += u"\r\n";
  }
  PutTextOnClipboard(m_hWnd, text);
}

BOOL CInfoPanel::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  if (win::LOWORD(static_cast<DWORD>(wparam)) == kCopyId && win::HIWORD(static_cast<DWORD>(wparam)) == win::BN_CLICKED) {
    CopyToClipboard();
    return TRUE;
  }
  return CPanelBase::OnCommand(wparam, lparam);
}

LRESULT CInfoPanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  const LRESULT result = CPanelBase::WindowProc(message, wparam, lparam);
  // Done after the base class has handled the new size, so the list is measured as that handling
  // left it.
  if (message == win::WM_SIZE) SizeColumns();
  return result;
}

}  // namespace orvex::console
