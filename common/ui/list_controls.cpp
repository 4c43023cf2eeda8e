#include "common/ui/list_controls.h"

namespace orvex {

using namespace win;

CColorListCtrl::CColorListCtrl() {
  MapReflectedNotify(NM_CUSTOMDRAW, [this](NMHDR* header, LRESULT* result) -> BOOL {
    if (!(m_style & kColorListCustomDraw)) return FALSE;
    *result = CustomDraw(reinterpret_cast<NMLVCUSTOMDRAW*>(header));
    return TRUE;
  });
}

void CColorListCtrl::SetColors(COLORREF list_back, COLORREF list_text, COLORREF selected_back,
                               COLORREF selected_text, COLORREF header_back, COLORREF header_text,
                               COLORREF header_frame) {
  m_listBack = list_back;
  m_listText = list_text;
  m_selectedBack = selected_back;
  m_selectedText = selected_text;
  m_headerBack = header_back;
  m_headerText = header_text;
  m_headerFrame = header_frame;
}

DWORD CColorListCtrl::SetStyle(DWORD flags) {
  DWORD previous = m_style;
  m_style = flags;
  if (!m_hWnd) return previous;
  bool own = (flags & (kColorListCustomDraw | kColorListSelectedColors)) ==
             (kColorListCustomDraw | kColorListSelectedColors);
  SetBkColor(own ? m_listBack : GetSysColor(COLOR_WINDOW));
  SetTextBkColor(own ? m_listBack : GetSysColor(COLOR_WINDOW));
  SetTextColor(own ? m_listText : GetSysColor(COLOR_WINDOWTEXT));
  SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_LABELTIP, LVS_EX_LABELTIP);
  Invalidate();
  return previous;
}

void CColorListCtrl::PreSubclassWindow() { SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_LABELTIP, LVS_EX_LABELTIP); }

LRESULT CColorListCtrl::CustomDraw(NMLVCUSTOMDRAW* draw) {
  NMCUSTOMDRAW& cd = draw->nmcd;
  const auto data = static_cast<std::uint32_t>(cd.lItemlParam);
  const bool selected = (cd.uItemState & CDIS_SELECTED) != 0;
  switch (cd.dwDrawStage) {
    case CDDS_PREPAINT:
      return IsRectEmpty(&cd.rc) ? CDRF_DODEFAULT : CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: {
      LRESULT answer = CDRF_DODEFAULT;
      if ((m_style & kColorListSelectedColors) && selected) {
        draw->clrText = m_selectedText;
        draw->clrTextBk = m_selectedBack;
        // Drawn as not selected, so the highlight does not cover the colours;
        // the item's state itself is left alone.
        cd.uItemState &= ~CDIS_SELECTED;
        answer |= CDRF_NOTIFYPOSTPAINT;
      }
      if ((m_style & kColorListMarkers) && (data == kColorListBold || data == kColorListNormal)) {
        HFONT base = GetFont();
        LOGFONTW logfont{};
        if (!base || !GetObjectW(base, sizeof(logfont), &logfont)) GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(logfont), &logfont);
        logfont.lfWeight = data == kColorListBold ? FW_BOLD : FW_NORMAL;
        HFONT font = CreateFontIndirectW(&logfont);
        HGDIOBJ old = SelectObject(cd.hdc, font);
        RECT label = cd.rc;
        if (draw->clrTextBk != CLR_DEFAULT) {
          HBRUSH back = CreateSolidBrush(draw->clrTextBk);
          FillRect(cd.hdc, &label, back);
          DeleteObject(back);
        }
        label.left += 2;
        SetBkMode(cd.hdc, TRANSPARENT);
        ::win::SetTextColor(cd.hdc, draw->clrText != CLR_DEFAULT ? draw->clrText : GetSysColor(COLOR_WINDOWTEXT));
        std::u16string text = GetItemText(static_cast<int>(cd.dwItemSpec), 0);
        DrawTextW(cd.hdc, text.c_str(), static_cast<int>(text.size()), &label,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        SelectObject(cd.hdc, old);
        DeleteObject(font);
        return CDRF_SKIPDEFAULT;
      }
      if ((m_style & kColorListItemColors) && !selected) {
        if ((data >> 24) == kColorListItemColour) draw->clrText = data & 0x00FFFFFFu;
        if ((data >> 24) == kColorListSecondColour) answer |= CDRF_NOTIFYSUBITEMDRAW;
      }
      if (m_style & kColorListParentDraw) {
        cd.hdr.code = COLORLIST_PARENT_DRAW;
        if (HWND parent = ::win::GetParent(m_hWnd))
          SendMessageW(parent, WM_NOTIFY, cd.hdr.idFrom, reinterpret_cast<LPARAM>(draw));
        cd.hdr.code = NM_CUSTOMDRAW;
        answer |= CDRF_NOTIFYSUBITEMDRAW | CDRF_NOTIFYPOSTPAINT;
      }
      return answer;
    }
    case CDDS_ITEMPOSTPAINT:
      return CDRF_DODEFAULT;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      if ((m_style & kColorListItemColors) && draw->iSubItem == 1 && (data >> 24) == kColorListSecondColour)
        draw->clrText = data & 0x00FFFFFFu;
      if (m_style & kColorListParentDraw) {
        cd.hdr.code = COLORLIST_PARENT_DRAW;
        if (HWND parent = ::win::GetParent(m_hWnd))
          SendMessageW(parent, WM_NOTIFY, cd.hdr.idFrom, reinterpret_cast<LPARAM>(draw));
        cd.hdr.code = NM_CUSTOMDRAW;
      }
      return CDRF_DODEFAULT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

}  // namespace orvex
