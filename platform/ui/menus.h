// Menus: 32-bit HMENU handles of item lists (strings, separators, popups)
// kept by the layer, menus from MENU and MENUEX resources, and popup menus
// tracked through a Qt menu.
#pragma once

#include <string>

#include "platform/ui/winuser.h"

namespace win {

constexpr UINT MF_INSERT = 0x0000;
constexpr UINT MF_CHANGE = 0x0080;
constexpr UINT MF_APPEND = 0x0100;
constexpr UINT MF_DELETE = 0x0200;
constexpr UINT MF_REMOVE = 0x1000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_BITMAP = 0x0004;
constexpr UINT MF_OWNERDRAW = 0x0100;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_MENUBARBREAK = 0x0020;
constexpr UINT MF_MENUBREAK = 0x0040;
constexpr UINT MF_HILITE = 0x0080;
constexpr UINT MF_DEFAULT = 0x1000;
constexpr UINT MF_RIGHTJUSTIFY = 0x4000;
constexpr UINT MFT_RADIOCHECK = 0x0200;
constexpr UINT MF_END = 0x0080;  // the last item of a level in a MENU resource

constexpr UINT TPM_LEFTBUTTON = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_CENTERALIGN = 0x0004;
constexpr UINT TPM_RIGHTALIGN = 0x0008;
constexpr UINT TPM_TOPALIGN = 0x0000;
constexpr UINT TPM_VCENTERALIGN = 0x0010;
constexpr UINT TPM_BOTTOMALIGN = 0x0020;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

constexpr UINT WM_INITMENUPOPUP = 0x0117;
constexpr UINT WM_MENUSELECT = 0x011F;

HMENU CreateMenu();
HMENU CreatePopupMenu();
// Its popups go with it.
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);
// `item` is the command id, or with MF_POPUP the popup's HMENU.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR item, LPCWSTR text);
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR item, LPCWSTR text);
BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR item, LPCWSTR text);
// RemoveMenu keeps a popup alive; DeleteMenu destroys it.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
// The previous MF_CHECKED / MF_GRAYED|MF_DISABLED state, or -1 (as a DWORD
// 0xFFFFFFFF, or BOOL -1) when there is no such item. By command, popups
// are searched too.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags);
BOOL CheckMenuRadioItem(HMENU menu, UINT first, UINT last, UINT check, UINT flags);
int GetMenuItemCount(HMENU menu);
// -1 for a popup or a missing item.
UINT GetMenuItemID(HMENU menu, int position);
HMENU GetSubMenu(HMENU menu, int position);
// The item's flags; for a popup, its item count in the high byte.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int capacity, UINT flags);
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT by_position);
UINT GetMenuDefaultItem(HMENU menu, UINT by_position, UINT flags);

// A MENU or MENUEX template; 0 when malformed.
HMENU LoadMenuIndirectW(const void* menu_template, SIZE_T size);
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);

// Sends WM_INITMENUPOPUP to `owner`, shows the menu at (x, y) in screen
// coordinates and waits for a choice. With TPM_RETURNCMD the chosen id (0
// for none); otherwise WM_COMMAND is posted to `owner` and the result is
// nonzero when an item was chosen.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, const void* params);
// Closes the menu being tracked without a choice.
BOOL EndMenu();

// Ours, in the manner of a CBT hook: called on the GUI thread once a
// tracked popup menu shows, so that tests can answer it with
// ChoosePopupMenuItem or EndMenu. Returns the previous hook.
using PopupMenuShownHook = void (*)(HMENU menu);
PopupMenuShownHook SetPopupMenuShownHook(PopupMenuShownHook hook);
// Chooses the item with that command id (in the menu or its popups) of the
// menu being tracked, as a click would; false when there is no menu, no
// such item, or the item is disabled or a separator.
bool ChoosePopupMenuItem(UINT id);

}  // namespace win
