// The window menu of a top-level window, the minimised state, and the
// program's activation notice. Window managers take no items into their own
// window menu, so the layer shows the window's menu as a popup at Alt+Space;
// its items send WM_SYSCOMMAND to the window.
#pragma once

#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

namespace win {

constexpr UINT WM_ACTIVATEAPP = 0x001C;

// The window's menu, made on first use with Close (SC_CLOSE); `revert`
// drops the window's copy (answering 0). Items appended go into the popup.
HMENU GetSystemMenu(HWND window, BOOL revert);
// TRUE while the top-level window is minimised.
BOOL IsIconic(HWND window);

namespace ui {
// Shows the window menu of the top-level window at its top left corner and
// sends the chosen item as WM_SYSCOMMAND.
void TrackSystemMenu(HWND window);
// Every top-level window of the GUI thread gets WM_ACTIVATEAPP when the
// program becomes active or inactive (Qt's application state).
void InstallActivateAppNotice();
}  // namespace ui

}  // namespace win
