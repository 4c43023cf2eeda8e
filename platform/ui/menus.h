// Menus: 32-bit HMENU handles of item lists (strings, separators, popups)
// kept by the layer, menus from MENU and MENUEX resources, and popup menus
// tracked through a Qt menu.
#pragma once

#include <string>

#include "platform/ui/controls.h"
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
constexpr UINT MF_MOUSESELECT = 0x8000;

// MENUITEMINFOW: the MFT_ type and MFS_ state bits share the MF_ values.
constexpr UINT MIIM_STATE = 0x0001;
constexpr UINT MIIM_ID = 0x0002;
constexpr UINT MIIM_SUBMENU = 0x0004;
constexpr UINT MIIM_CHECKMARKS = 0x0008;
constexpr UINT MIIM_TYPE = 0x0010;
constexpr UINT MIIM_DATA = 0x0020;
constexpr UINT MIIM_STRING = 0x0040;
constexpr UINT MIIM_BITMAP = 0x0080;
constexpr UINT MIIM_FTYPE = 0x0100;
constexpr UINT MFT_STRING = MF_STRING;
constexpr UINT MFT_BITMAP = MF_BITMAP;
constexpr UINT MFT_MENUBARBREAK = MF_MENUBARBREAK;
constexpr UINT MFT_MENUBREAK = MF_MENUBREAK;
constexpr UINT MFT_OWNERDRAW = MF_OWNERDRAW;
constexpr UINT MFT_SEPARATOR = MF_SEPARATOR;
constexpr UINT MFT_RIGHTORDER = 0x2000;
constexpr UINT MFT_RIGHTJUSTIFY = MF_RIGHTJUSTIFY;
constexpr UINT MFS_ENABLED = 0x0000;
constexpr UINT MFS_GRAYED = 0x0003;
constexpr UINT MFS_DISABLED = MFS_GRAYED;
constexpr UINT MFS_CHECKED = MF_CHECKED;
constexpr UINT MFS_HILITE = MF_HILITE;
constexpr UINT MFS_DEFAULT = MF_DEFAULT;

// Stays inside the process: the item data and text pointer are
// pointer-wide, the handles 32-bit.
struct MENUITEMINFOW {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  UINT_PTR dwItemData;
  LPWSTR dwTypeData;
  UINT cch;
  HBITMAP hbmpItem;
};
static_assert(sizeof(void*) != 8 || sizeof(MENUITEMINFOW) == 56);
static_assert(sizeof(void*) != 4 || sizeof(MENUITEMINFOW) == 48);
using LPMENUITEMINFOW = MENUITEMINFOW*;

// WM_MEASUREITEM's record; stays inside the process.
struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  UINT_PTR itemData;
};
static_assert(sizeof(void*) != 8 || sizeof(MEASUREITEMSTRUCT) == 32);
static_assert(sizeof(void*) != 4 || sizeof(MEASUREITEMSTRUCT) == 24);

HMENU CreateMenu();
HMENU CreatePopupMenu();
// Its popups go with it.
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);
// `item` is the command id, or with MF_POPUP the popup's HMENU. With
// MF_OWNERDRAW `text` is the item's data, with MF_BITMAP its HBITMAP.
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

// cbSize must be sizeof(MENUITEMINFOW) (or the older size without
// hbmpItem). A text is copied into dwTypeData up to cch-1 characters and
// terminated, cch then holding the number copied; with dwTypeData null, cch
// gets the text's length.
BOOL GetMenuItemInfoW(HMENU menu, UINT item, BOOL by_position, MENUITEMINFOW* info);
BOOL SetMenuItemInfoW(HMENU menu, UINT item, BOOL by_position, const MENUITEMINFOW* info);
// Before the item named (by position, past the end appends).
BOOL InsertMenuItemW(HMENU menu, UINT item, BOOL by_position, const MENUITEMINFOW* info);

// A MENU or MENUEX template; 0 when malformed.
HMENU LoadMenuIndirectW(const void* menu_template, SIZE_T size);
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);

// Sends WM_ENTERMENULOOP, WM_INITMENU and WM_INITMENUPOPUP to `owner`,
// WM_MEASUREITEM for its owner-draw items, shows the menu at (x, y) in
// screen coordinates and waits for a choice. Once it shows: WM_ENTERIDLE
// (MSGF_MENU, no window). While it shows: WM_DRAWITEM
// for owner-draw items, WM_MENUSELECT as the highlight moves,
// WM_INITMENUPOPUP / WM_UNINITMENUPOPUP for popups that open and close, and
// WM_HELP (HELPINFO_MENUITEM) for F1. At the end WM_UNINITMENUPOPUP,
// WM_MENUSELECT with 0xFFFF and WM_EXITMENULOOP. With TPM_RETURNCMD the
// chosen id (0 for none); otherwise WM_COMMAND is posted to `owner` and the
// result is nonzero when an item was chosen.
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
