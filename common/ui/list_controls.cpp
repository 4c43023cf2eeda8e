/*
 * Paints two kinds of list view from notifications that the parent receives and passes back. The
 * first answers custom draw stage by stage: it asks for the item stages, then either changes
 * colours in the draw record for the control to use, or paints the row and skips the default. Its
 * header is painted from the same set of stored colours. The second paints whole rows from the
 * control's own item state, where its marks also live as overlay bits, so toggling, deleting and
 * drawing need no separate table of marks.
 */
#include "common/ui/list_controls.h"

#include <algorithm>
#include <vector>

#include "platform/ui/imagelist.h"

namespace orvex {

using namespace win;

CColorListCtrl::CColorListCtrl() {
  MapReflectedNotify(NM_CUSTOMDRAW, [this](NMHDR* header, LRESULT* result) -> BOOL {
    // FALSE reports the notification as not handled here and leaves the result untouched, so the
    // control draws normally.
    if (!(m_style & kColorListCustomDraw)) return FALSE;
    *result = CustomDraw(reinterpret_cast<NMLVCUSTOMDRAW*>(header));
    return TRUE;
  });
  // The header's custom draw comes to the list, the header's parent.
  MapNotify(kColorListHeaderId, NM_CUSTOMDRAW, [this](NMHDR* header, LRESULT* result) {
    *result = HeaderDraw(reinterpret_cast<NMCUSTOMDRAW*>(header));
  });
}

// Only stores the colours. Selection and header colours are read while drawing, but the list's own
// background and text colour reach the control through SetStyle, which has to run again after a
// change.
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

// Replaces the whole flag set, so to change one flag combine it with the returned value. Before
// the window exists only the flags are kept, and the colours and the header id need another call
// afterwards.
DWORD CColorListCtrl::SetStyle(DWORD flags) {
  DWORD previous = m_style;
  m_style = flags;
  if (!m_hWnd) return previous;
  // Both flags are needed: 0x03 gives the stored colours, while 0x05 has only one of the two and
  // falls back to the system colours.
  bool own = (flags & (kColorListCustomDraw | kColorListSelectedColors)) ==
             (kColorListCustomDraw | kColorListSelectedColors);
  // The first colour fills the area without items and the second lies behind item text; they must
  // agree or the rows would stand out from the rest.
  SetBkColor(own ? m_listBack : GetSysColor(COLOR_WINDOW));
  SetTextBkColor(own ? m_listBack : GetSysColor(COLOR_WINDOW));
  SetTextColor(own ? m_listText : GetSysColor(COLOR_WINDOWTEXT));
  // The constructor maps the header's custom draw by this id, so without it HeaderDraw is not
  // reached. The id is not taken back when the flags are cleared, which is why HeaderDraw tests
  // them again.
  if (own)
    if (HWND header = static_cast<HWND>(SendMessage(LVM_GETHEADER))) SetWindowLongW(header, GWL_ID, kColorListHeaderId);
  SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_LABELTIP, LVS_EX_LABELTIP);
  Invalidate();
  return previous;
}

// Sets the tip style even when SetStyle ran before there was a window and returned early. The mask
// argument limits the change to this one bit.
void CColorListCtrl::PreSubclassWindow() { SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_LABELTIP, LVS_EX_LABELTIP); }

LRESULT CColorListCtrl::CustomDraw(NMLVCUSTOMDRAW* draw) {
  NMCUSTOMDRAW& cd = draw->nmcd;
  // Item data is either a marker value or a tag in the top byte with a colour below it: 0x640000FF
  // has tag 0x64 and colour 0x0000FF, red. The markers' top bytes, 0xDE and 0xBE, match neither
  // tag.
  const auto data = static_cast<std::uint32_t>(cd.lItemlParam);
  const bool selected = (cd.uItemState & CDIS_SELECTED) != 0;
  switch (cd.dwDrawStage) {
    case CDDS_PREPAINT:
      // Item stages arrive only when requested here, and an empty rectangle has nothing to paint.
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
      // A marker row is painted completely here: the first column's text runs over the whole item
      // rectangle, and the return below bypasses the item colours and the parent's turn.
      if ((m_style & kColorListMarkers) && (data == kColorListBold || data == kColorListNormal)) {
        HFONT base = GetFont();
        LOGFONTW logfont{};
        // Starts from the list's font so that only the weight differs; without a usable one the
        // stock GUI font stands in.
        if (!base || !GetObjectW(base, sizeof(logfont), &logfont)) GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(logfont), &logfont);
        logfont.lfWeight = data == kColorListBold ? FW_BOLD : FW_NORMAL;
        HFONT font = CreateFontIndirectW(&logfont);
        HGDIOBJ old = SelectObject(cd.hdc, font);
        RECT label = cd.rc;
        // CLR_DEFAULT is not a real colour, so no brush is made from it. A selected row has had
        // its colour set above and is filled with that.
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
        // The font must leave the device context before it is deleted, as a selected font cannot
        // be deleted properly.
        SelectObject(cd.hdc, old);
        DeleteObject(font);
        return CDRF_SKIPDEFAULT;
      }
      // Selected rows are left out so that the selection's text colour stays. The second-column
      // tag only requests the subitem stage, because a colour set here would apply to the whole
      // row.
      if ((m_style & kColorListItemColors) && !selected) {
        if ((data >> 24) == kColorListItemColour) draw->clrText = data & 0x00FFFFFFu;
        if ((data >> 24) == kColorListSecondColour) answer |= CDRF_NOTIFYSUBITEMDRAW;
      }
      // The parent gets the same record after the colours above are set, so it can see and
      // override them. It is sent, not posted, because the record belongs to the running
      // notification. The code is restored afterwards, and the parent's return value is not used.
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

// The return value tells the header which stages to report and whether to paint by itself.
// Anything short of both flags leaves the header to its default look.
LRESULT CColorListCtrl::HeaderDraw(NMCUSTOMDRAW* draw) {
  const DWORD both = kColorListCustomDraw | kColorListSelectedColors;
  if ((m_style & both) != both) return CDRF_DODEFAULT;
  switch (draw->dwDrawStage) {
    case CDDS_PREPAINT:
      // Items cover only the columns, so the stage after them is requested too, to paint what
      // remains on the right.
      return CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT;
    case CDDS_ITEMPREPAINT: {
      HBRUSH back = CreateSolidBrush(m_headerBack);
      FillRect(draw->hdc, &draw->rc, back);
      DeleteObject(back);
      // Starts zeroed, so a failed query draws an empty caption; the drawing call below relies on
      // the terminator.
      WCHAR text[260] = {};
      LVCOLUMNW column{};
      column.mask = LVCF_TEXT;
      column.pszText = text;
      column.cchTextMax = 260;
      SendMessage(LVM_GETCOLUMNW, static_cast<WPARAM>(draw->dwItemSpec), reinterpret_cast<LPARAM>(&column));
      SetBkMode(draw->hdc, TRANSPARENT);
      ::win::SetTextColor(draw->hdc, m_headerText);
      RECT label = draw->rc;
      label.left += 5;
      label.top += 2;
      DrawTextW(draw->hdc, text, -1, &label, DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
      // The frame comes last because the fill covers the same rectangle and would erase it.
      HBRUSH frame = CreateSolidBrush(m_headerFrame);
      FrameRect(draw->hdc, &draw->rc, frame);
      DeleteObject(frame);
      return CDRF_SKIPDEFAULT;
    }
    case CDDS_POSTPAINT: {
      // The strip right of the last header item.
      int right = 0;
      // Adds up widths until the first index without a column. Widths of 100 and 150 in a header
      // 400 wide leave 250 to 400 to fill; columns reaching the right edge leave nothing.
      for (int index = 0;; ++index) {
        LVCOLUMNW column{};
        column.mask = LVCF_WIDTH;
        if (!SendMessage(LVM_GETCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column))) break;
        right += column.cx;
      }
      RECT rest = draw->rc;
      rest.left = std::max<LONG>(rest.left, right);
      if (rest.left < rest.right) {
        HBRUSH back = CreateSolidBrush(m_headerBack);
        FillRect(draw->hdc, &rest, back);
        DeleteObject(back);
      }
      return CDRF_DODEFAULT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

// ---- CCheckListCtrl ---------------------------------------------------------

namespace {
// Virtual key codes, as WM_KEYDOWN carries them, not characters.
constexpr WPARAM kKeySpace = 0x20;
constexpr WPARAM kKeyDelete = 0x2E;
}  // namespace

CCheckListCtrl::CCheckListCtrl()
    : m_back(GetSysColor(COLOR_WINDOW)),
      m_itemBack(GetSysColor(COLOR_WINDOW)),
      m_text(GetSysColor(COLOR_WINDOWTEXT)),
      m_selectedText(GetSysColor(COLOR_HIGHLIGHTTEXT)),
      m_selectedBack(GetSysColor(COLOR_HIGHLIGHT)) {
  // Default handling goes first so the control has processed the focus change, and the window is
  // tested afterwards. Background erasing is not needed because DrawItem fills the full row.
  auto redraw = [this](UINT message) {
    return [this, message](WPARAM wparam, LPARAM lparam) -> LRESULT {
      LRESULT result = DefWindowProc(message, wparam, lparam);
      // The focused and selected rows look different with and without focus.
      if (m_hWnd) Invalidate(FALSE);
      return result;
    };
  };
  MapMessage(WM_SETFOCUS, redraw(WM_SETFOCUS));
  MapMessage(WM_KILLFOCUS, redraw(WM_KILLFOCUS));
  // The toggle works on the selection as default handling left it, and the callback runs last, so
  // it sees the new marks.
  MapMessage(WM_LBUTTONDBLCLK, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    LRESULT result = DefWindowProc(WM_LBUTTONDBLCLK, wparam, lparam);
    ToggleSelectedMarks();
    if (m_onDoubleClick) m_onDoubleClick();
    return result;
  });
  // Both keys are consumed, so the list view's own reaction to them does not run.
  MapMessage(WM_KEYDOWN, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (wparam == kKeySpace) {
      ToggleSelectedMarks();
      return 0;
    }
    if (wparam == kKeyDelete) {
      DeleteSelected();
      return 0;
    }
    return DefWindowProc(WM_KEYDOWN, wparam, lparam);
  });
  MapMessage(WM_CONTEXTMENU, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (!m_onContextMenu) return DefWindowProc(WM_CONTEXTMENU, wparam, lparam);
    // Screen coordinates are extracted as signed values, since monitors left of or above the
    // primary one have negative ones. A menu opened from the keyboard gives (-1, -1), which the
    // callback has to expect.
    m_onContextMenu(POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
    return 0;
  });
}

BOOL CCheckListCtrl::OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_DRAWITEM) {
    DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lparam));
    *result = TRUE;
    return TRUE;
  }
  return CListCtrl::OnChildNotify(message, wparam, lparam, result);
}

// Each row flips by itself: with row 2 marked and row 5 not, row 2 is cleared and row 5 gets the
// mark. Only overlay bits change, so the selection being walked stays intact.
void CCheckListCtrl::ToggleSelectedMarks() {
  for (int row = GetNextItem(-1, LVNI_SELECTED); row >= 0; row = GetNextItem(row, LVNI_SELECTED))
    SetItemState(row, IsMarked(row) ? 0 : INDEXTOOVERLAYMASK(1), LVIS_OVERLAYMASK);
}

void CCheckListCtrl::DeleteSelected() {
  if (!m_deleteAllowed) return;
  // This callback takes over completely: no item is removed here, and neither the selection nor
  // the widest text is updated.
  if (m_onDelete) {
    m_onDelete();
    return;
  }
  // Collected before anything is deleted, because deletion shifts the indexes and changes the
  // selection that the search follows.
  std::vector<int> rows;
  for (int row = GetNextItem(-1, LVNI_SELECTED); row >= 0; row = GetNextItem(row, LVNI_SELECTED)) rows.push_back(row);
  if (rows.empty()) return;
  for (int row : rows)
    if (m_onDeleteItem) m_onDeleteItem(row);
  // From the end, so the indexes still to go stay right.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) DeleteItem(*it);
  int count = GetItemCount();
  // Deleting rows 2 and 5 of six leaves four, and min(2, 3) selects row 2. Deleting rows 4 and 5
  // gives min(4, 3), the new last row. An emptied list gives -1 and selects nothing.
  int next = std::min(rows.front(), count - 1);
  if (next >= 0) SetItemState(next, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  RecalcWidestText();
}

void CCheckListCtrl::RecalcWidestText() {
  // Measures all rows afresh, since the row that set the old maximum may be gone.
  m_widestText = 0;
  if (!m_hWnd) return;
  HDC dc = ::win::GetDC(m_hWnd);
  HGDIOBJ old = 0;
  // A new device context starts with the system font, whose widths would not match the list's
  // text.
  if (HFONT font = GetFont()) old = SelectObject(dc, font);
  for (int row = 0, count = GetItemCount(); row < count; ++row) {
    std::u16string text = GetItemText(row, 0);
    SIZE size{0, 0};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    m_widestText = std::max<DWORD>(m_widestText, static_cast<DWORD>(size.cx));
  }
  if (old) SelectObject(dc, old);
  ::win::ReleaseDC(m_hWnd, dc);
}

void CCheckListCtrl::DrawItem(DRAWITEMSTRUCT* item) {
  if (!item || !item->hDC) return;
  HDC dc = item->hDC;
  const int row = static_cast<int>(item->itemID);
  RECT client;
  GetClientRect(&client);
  m_clientWidth = static_cast<DWORD>(client.right - client.left);
  const bool enabled = IsWindowEnabled() != FALSE;
  COLORREF back = GetSysColor(COLOR_WINDOW);
  COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
  COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
  COLORREF highlight_text = GetSysColor(COLOR_HIGHLIGHTTEXT);
  // The disabled look takes precedence over an own text colour; a highlight, chosen below,
  // overrides both.
  if (!enabled) {
    back = GetSysColor(COLOR_INACTIVEBORDER);
    text = GetSysColor(COLOR_GRAYTEXT);
  } else if (m_useOwnTextColor) {
    text = m_text;
  }
  const UINT state = GetItemState(row, LVIS_SELECTED | LVIS_FOCUSED | LVIS_DROPHILITED | LVIS_OVERLAYMASK |
                                           LVIS_STATEIMAGEMASK | LVIS_CUT);
  const bool focused_control = ::win::GetFocus() == m_hWnd;
  // A selection shows only with focus or LVS_SHOWSELALWAYS, whereas a drop target is highlighted
  // regardless.
  const bool highlighted = ((state & LVIS_SELECTED) && (focused_control || (GetStyle() & LVS_SHOWSELALWAYS))) ||
                           (state & LVIS_DROPHILITED);
  // The full row from the label's left edge.
  RECT row_rect = item->rcItem;
  HBRUSH brush = CreateSolidBrush(highlighted ? highlight : back);
  FillRect(dc, &row_rect, brush);
  DeleteObject(brush);
  SetBkMode(dc, TRANSPARENT);
  ::win::SetTextColor(dc, highlighted ? highlight_text : text);
  const UINT format = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
  std::vector<LVCOLUMNW> columns;
  for (int column = 0;; ++column) {
    LVCOLUMNW info{};
    info.mask = LVCF_WIDTH | LVCF_FMT;
    if (!SendMessage(LVM_GETCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&info))) break;
    columns.push_back(info);
  }
  // Without columns one of full row width stands in, so the item's text still appears.
  if (columns.empty()) columns.push_back(LVCOLUMNW{LVCF_WIDTH, LVCFMT_LEFT, row_rect.right - row_rect.left, nullptr, 0, 0});
  int left = row_rect.left;
  // The small image list's picture of the item leads the first column, with
  // the mark (overlay 1) drawn over it.
  int image_width = 0;
  if (auto images = static_cast<HIMAGELIST>(SendMessage(LVM_GETIMAGELIST, LVSIL_SMALL, 0))) {
    int cx = 0, cy = 0;
    ImageList_GetIconSize(images, &cx, &cy);
    LVITEMW info{};
    info.mask = LVIF_IMAGE;
    info.iItem = row;
    // Stays -1 if the query fails, which means no picture.
    info.iImage = -1;
    SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&info));
    // Centred vertically: a 16-pixel image in a 20-pixel row starts 2 pixels down.
    const int x = left + 2, y = row_rect.top + (row_rect.bottom - row_rect.top - cy) / 2;
    if (info.iImage >= 0) ImageList_Draw(images, info.iImage, dc, x, y, ILD_TRANSPARENT | (state & LVIS_OVERLAYMASK));
    // The state holds the overlay number in bits 8 to 11, so 0x100 becomes 1, which the image list
    // turns into a picture index. This shows the mark on items that have no picture of their own.
    const int overlay = ImageList_GetOverlayIndex(images, static_cast<int>((state & LVIS_OVERLAYMASK) >> 8));
    if (info.iImage < 0 && overlay >= 0) ImageList_Draw(images, overlay, dc, x, y, ILD_TRANSPARENT);
    // Reserved even for items without a picture, so that the texts line up.
    image_width = cx + 2;
  }
  for (int column = 0; column < static_cast<int>(columns.size()); ++column) {
    const LVCOLUMNW& info = columns[column];
    // With a 16-pixel image, a first column from 0 to 100 puts its text between 20 and 98.
    RECT cell{left + 2 + (column == 0 ? image_width : 0), row_rect.top, left + info.cx - 2, row_rect.bottom};
    std::u16string cell_text = GetItemText(row, column);
    // The low two bits hold the alignment; the first column ignores them and is left-aligned.
    const int fmt = info.fmt & 3;
    UINT align = column == 0 || fmt == LVCFMT_LEFT ? DT_LEFT : fmt == LVCFMT_RIGHT ? DT_RIGHT : DT_CENTER;
    if (cell.right > cell.left)
      DrawTextW(dc, cell_text.c_str(), static_cast<int>(cell_text.size()), &cell, format | align);
    // Advances even when the column was too narrow for text, or later columns would shift.
    left += info.cx;
  }
  if ((state & LVIS_FOCUSED) && focused_control) DrawFocusRect(dc, &row_rect);
}

}  // namespace orvex
