/*
 * Gives a report list its colours and style for the current look, and turns a right click over the
 * list into a hit test, a prepared popup menu and a result telling what was hit.
 */
#include "console/panel_lists.h"

#include "console/skin_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

void ApplyListLook(afx::CWnd& window, CColorListCtrl& list, bool skinned, DWORD skinned_style, DWORD plain_style) {
  if (skinned) {
    win::COLORREF colours[kSkinColourCount];
    for (int i = 0; i < kSkinColourCount; ++i)
      colours[i] = static_cast<win::COLORREF>(window.SendMessage(WM_SKIN_COLOUR, static_cast<win::WPARAM>(i)));
    list.SetColors(colours[0], colours[1], colours[2], colours[3], colours[4], colours[5], colours[6]);
    list.SetStyle(skinned_style);
  } else {
    list.SetStyle(plain_style);
  }
  list.Invalidate();
}

int ShowListMenu(afx::CWnd* owner, CColorListCtrl& list, win::LPARAM lparam, UINT menu_id,
                 const std::function<void(afx::CMenu* menu, int item)>& prepare) {
  win::POINT point{win::GET_X_LPARAM(lparam), win::GET_Y_LPARAM(lparam)};
  win::POINT client = point;
  win::ScreenToClient(list.m_hWnd, &client);
  UINT flags = 0;
  const int item = list.HitTest(client, &flags);
  // Off the items, only the empty area still gets a menu; a point on the header or outside the
  // list gives -2.
  if (item < 0 && !(flags & win::LVHT_NOWHERE)) return -2;
  afx::CMenu menu;
  if (!menu.LoadMenu(menu_id)) return -2;
  afx::CMenu* popup = menu.GetSubMenu(0);
  if (!popup) return -2;
  // The callback runs before the menu is shown, so what it greys or ticks is already in place when
  // the user sees it.
  if (prepare) prepare(popup, item < 0 ? -1 : item);
  popup->TrackPopupMenu(win::TPM_RIGHTBUTTON, point.x, point.y, owner);
  return item < 0 ? -1 : item;
}

}  // namespace orvex::console
