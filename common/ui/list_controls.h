// The shared list controls. CColorListCtrl draws a report list in the
// skin's colours and lets item data pick bold rows or text colours.
#pragma once

#include <cstdint>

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
};

}  // namespace orvex
