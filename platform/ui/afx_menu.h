// CMenu of the class library over the layer's menus: an object per HMENU,
// with temporary wrappers (per thread) for menus that have none.
#pragma once

#include "platform/ui/afx.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/menus.h"

namespace afx {

class CMenu {
 public:
  CMenu() = default;
  // Destroys the menu it holds (Detach first to keep it).
  virtual ~CMenu();
  CMenu(const CMenu&) = delete;
  CMenu& operator=(const CMenu&) = delete;

  HMENU m_hMenu = 0;
  operator HMENU() const { return m_hMenu; }  // NOLINT
  HMENU GetSafeHmenu() const { return this ? m_hMenu : 0; }

  // The object attached to the menu, else a temporary wrapper of this
  // thread that lives while the menu does; null for 0.
  static CMenu* FromHandle(HMENU menu);
  static CMenu* FromHandlePermanent(HMENU menu);

  BOOL Attach(HMENU menu);
  HMENU Detach();
  BOOL CreateMenu();
  BOOL CreatePopupMenu();
  // Through the resource chain (newest first), else the resource handle.
  BOOL LoadMenu(UINT id);
  BOOL LoadMenu(LPCWSTR name);
  BOOL DestroyMenu();

  // Owned by the wrapper map (or the popup's own object); null when the
  // item is not a popup.
  CMenu* GetSubMenu(int position) const;
  BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCWSTR text = nullptr);
  BOOL InsertMenu(UINT position, UINT flags, UINT_PTR id = 0, LPCWSTR text = nullptr);
  BOOL ModifyMenu(UINT position, UINT flags, UINT_PTR id = 0, LPCWSTR text = nullptr);
  BOOL RemoveMenu(UINT position, UINT flags);
  BOOL DeleteMenu(UINT position, UINT flags);
  // The previous state, or 0xFFFFFFFF when there is no such item.
  UINT EnableMenuItem(UINT id, UINT enable);
  UINT CheckMenuItem(UINT id, UINT check);
  BOOL CheckMenuRadioItem(UINT first, UINT last, UINT item, UINT flags);
  UINT GetMenuItemCount() const;
  UINT GetMenuItemID(int position) const;
  UINT GetMenuState(UINT id, UINT flags) const;
  int GetMenuString(UINT id, LPWSTR buffer, int capacity, UINT flags) const;
  int GetMenuString(UINT id, CString& text, UINT flags) const;
  BOOL SetDefaultItem(UINT item, BOOL by_position = FALSE);
  UINT GetDefaultItem(UINT flags, BOOL by_position = FALSE) const;
  // With TPM_RETURNCMD the chosen id (0 for none); otherwise WM_COMMAND
  // goes to `owner` and the result says whether an item was chosen.
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, const RECT* rect = nullptr);

 private:
  bool temporary_ = false;
};

}  // namespace afx
