// The shared list controls. CColorListCtrl draws a report list in the
// skin's colours and lets item data pick bold rows or text colours;
// CCheckListCtrl is an owner-drawn full-row list whose items carry a mark
// (overlay image 1) that space or a double click toggles.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ui/afx_controls.h"

namespace orvex {

using win::COLORREF;
using win::DWORD;

// Style flags of CColorListCtrl.
constexpr DWORD kColorListCustomDraw = 0x01;
constexpr DWORD kColorListSelectedColors = 0x02;
constexpr DWORD kColorListItemColors = 0x04;
constexpr DWORD kColorListMarkers = 0x08;
constexpr DWORD kColorListParentDraw = 0x10;
// Item data with a meaning.
constexpr std::uint32_t kColorListBold = 0xDEADBEEF;
constexpr std::uint32_t kColorListNormal = 0xBEEFDEAD;
constexpr std::uint32_t kColorListItemColour = 0x64;    // 0x64BBGGRR: the whole item
constexpr std::uint32_t kColorListSecondColour = 0x65;  // 0x65BBGGRR: the second column
// The notify code of a record forwarded to the parent (flag 0x10).
constexpr win::UINT COLORLIST_PARENT_DRAW = 0x5445;
constexpr int kColorListHeaderId = 1150;

class CColorListCtrl : public afx::CListCtrl {
 public:
  CColorListCtrl();
  void SetColors(COLORREF list_back, COLORREF list_text, COLORREF selected_back, COLORREF selected_text,
                 COLORREF header_back, COLORREF header_text, COLORREF header_frame);
  // The previous flags.
  DWORD SetStyle(DWORD flags);
  void PreSubclassWindow() override;

  DWORD m_style = 0;
  COLORREF m_listBack = 0, m_listText = 0, m_selectedBack = 0, m_selectedText = 0;
  COLORREF m_headerBack = 0, m_headerText = 0, m_headerFrame = 0;

 private:
  win::LRESULT CustomDraw(win::NMLVCUSTOMDRAW* draw);
  win::LRESULT HeaderDraw(win::NMCUSTOMDRAW* draw);
};

// Create it with LVS_REPORT | LVS_OWNERDRAWFIXED; the parent's WM_DRAWITEM
// comes back to DrawItem.
class CCheckListCtrl : public afx::CListCtrl {
 public:
  CCheckListCtrl();

  virtual void DrawItem(win::DRAWITEMSTRUCT* item);
  // Only while deleting is allowed: the delete callback when set, else
  // every selected item goes (the per-item callback hearing of each, with
  // its index before any was deleted) and the item at the first deleted
  // position (the one before it at the end) is selected.
  void DeleteSelected();
  // The mark of every selected item: set on one without an overlay, any
  // overlay cleared otherwise.
  void ToggleSelectedMarks();
  bool IsMarked(int row) const { return (GetItemState(row, win::LVIS_OVERLAYMASK) & win::LVIS_OVERLAYMASK) != 0; }
  // The width of the widest first-column text, measured in the list's font.
  void RecalcWidestText();

  win::BOOL OnChildNotify(win::UINT message, win::WPARAM wparam, win::LPARAM lparam, win::LRESULT* result) override;

  DWORD m_clientWidth = 0;  // kept by drawing
  DWORD m_useOwnTextColor = 0;
  COLORREF m_back = 0, m_itemBack = 0, m_text = 0, m_selectedText = 0, m_selectedBack = 0;
  DWORD m_widestText = 0;
  DWORD m_deleteAllowed = 0;
  std::function<void(int row)> m_onDeleteItem;
  std::function<void(win::POINT screen)> m_onContextMenu;
  std::function<void()> m_onDoubleClick;
  std::function<void()> m_onDelete;
};

}  // namespace orvex
