/*
 * Makes a static control look like a link. Subclassing gives it an underlined copy of its own
 * font, the reflected colour message sets its text colour, and the cursor message shows the hand.
 * The object owns the font and deletes it at its end.
 */
#include "console/hyperlink.h"

#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

CHyperLink::CHyperLink() = default;

CHyperLink::~CHyperLink() {
  if (m_hWnd) UnsubclassWindow();
  if (font_) win::DeleteObject(font_);
}

void CHyperLink::PreSubclassWindow() {
  // Without the notify style a static lets clicks and the cursor through.
  ModifyStyle(0, win::SS_NOTIFY);
  if (!font_) {
    // If the control has no font of its own, the zeroed description lets GDI choose a default,
    // still underlined.
    win::LOGFONTW look{};
    if (win::HFONT own = GetFont()) win::GetObjectW(own, sizeof(look), &look);
    look.lfUnderline = TRUE;
    font_ = win::CreateFontIndirectW(&look);
  }
  if (font_) SetFont(font_, FALSE);
}

BOOL CHyperLink::OnChildNotify(UINT message, win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) {
  if (message == win::WM_CTLCOLORSTATIC) {
    const auto dc = static_cast<win::HDC>(wparam);
    win::SetTextColor(dc, kHyperLinkColour);
    win::SetBkMode(dc, win::TRANSPARENT);
    *result = static_cast<LRESULT>(win::GetStockObject(win::NULL_BRUSH));
    // TRUE makes the null brush the answer, so the parent's background stays visible behind the
    // text.
    return TRUE;
  }
  return afx::CStatic::OnChildNotify(message, wparam, lparam, result);
}

LRESULT CHyperLink::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == win::WM_SETCURSOR) {
    win::HCURSOR hand = win::LoadCursorW(0, win::IDC_HAND);
    win::SetCursor(hand ? hand : win::LoadCursorW(0, win::IDC_ARROW));
    // Returning without the base class keeps the default handling from resetting the cursor.
    return TRUE;
  }
  return afx::CStatic::WindowProc(message, wparam, lparam);
}

}  // namespace orvex::console
