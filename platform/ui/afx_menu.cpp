/*
 * Wraps menu handles in objects and keeps the handle-to-object lookup consistent. Attached menus
 * sit in one process-wide map behind a mutex, while borrowed handles get per-thread temporary
 * wrappers from FromHandle. Creating and loading go through Attach and destroying goes through
 * Detach, so the map follows what each object holds. The remaining methods pass the handle
 * straight to the menu layer.
 */
#include "platform/ui/afx_menu.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/resource_chain.h"

namespace afx {

namespace {

std::mutex g_menu_mutex;
// The map is allocated once and not freed, so a CMenu destroyed during static teardown can still
// remove its entry.
std::map<HMENU, CMenu*>& PermanentMenus() {
  static auto* map = new std::map<HMENU, CMenu*>;
  return *map;
}

// Wrappers of menus without an object; dropped once their menu is gone.
thread_local std::map<HMENU, std::unique_ptr<CMenu>>* t_temporary_menus = nullptr;

void MapMenu(HMENU menu, CMenu* object) {
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  if (object) PermanentMenus()[menu] = object;
  else PermanentMenus().erase(menu);
}

}  // namespace

// A temporary wrapper only borrows its handle, so dropping it must leave the menu alive.
CMenu::~CMenu() {
  if (temporary_) {
    m_hMenu = 0;
    return;
  }
  DestroyMenu();
}

// The lock covers the lookup alone; nothing keeps the returned object alive afterwards.
CMenu* CMenu::FromHandlePermanent(HMENU menu) {
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  auto it = PermanentMenus().find(menu);
  return it == PermanentMenus().end() ? nullptr : it->second;
}

// An attached object wins over a temporary wrapper. Before a wrapper is found or made, those whose
// menus are gone are deleted, so a pointer from an earlier call must not be kept beyond its menu's
// life.
CMenu* CMenu::FromHandle(HMENU menu) {
  if (!menu) return nullptr;
  if (CMenu* object = FromHandlePermanent(menu)) return object;
  if (!t_temporary_menus) t_temporary_menus = new std::map<HMENU, std::unique_ptr<CMenu>>;
  for (auto it = t_temporary_menus->begin(); it != t_temporary_menus->end();) {
    if (!IsMenu(it->first)) it = t_temporary_menus->erase(it);
    else ++it;
  }
  auto& slot = (*t_temporary_menus)[menu];
  if (!slot) {
    // The handle is set directly and not through Attach, which would enter the wrapper in the
    // permanent map.
    slot = std::make_unique<CMenu>();
    slot->temporary_ = true;
    slot->m_hMenu = menu;
  }
  return slot.get();
}

// One object holds one menu: a second handle is refused, and so is 0, which is how a failed create
// or load ends in FALSE.
BOOL CMenu::Attach(HMENU menu) {
  if (m_hMenu || !menu) return FALSE;
  m_hMenu = menu;
  MapMenu(menu, this);
  return TRUE;
}

HMENU CMenu::Detach() {
  HMENU menu = m_hMenu;
  if (menu && !temporary_) MapMenu(menu, nullptr);
  m_hMenu = 0;
  return menu;
}

BOOL CMenu::CreateMenu() { return Attach(win::CreateMenu()); }
BOOL CMenu::CreatePopupMenu() { return Attach(win::CreatePopupMenu()); }

BOOL CMenu::LoadMenu(UINT id) { return LoadMenu(MAKEINTRESOURCEW(static_cast<WORD>(id))); }

BOOL CMenu::LoadMenu(LPCWSTR name) {
  // Checked before loading, because Attach would refuse the new menu and leave it without an
  // owner.
  if (m_hMenu) return FALSE;
  HINSTANCE module = orvex::FindResourceModule(name, RT_MENU);
  if (!module) module = AfxGetResourceHandle();
  return Attach(LoadMenuW(module, name));
}

// Detach runs first, so the map entry is gone before the handle is destroyed and its value can be
// used again.
BOOL CMenu::DestroyMenu() {
  if (!m_hMenu) return FALSE;
  return win::DestroyMenu(Detach());
}

CMenu* CMenu::GetSubMenu(int position) const { return FromHandle(win::GetSubMenu(m_hMenu, position)); }

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCWSTR text) { return AppendMenuW(m_hMenu, flags, id, text); }
BOOL CMenu::InsertMenu(UINT position, UINT flags, UINT_PTR id, LPCWSTR text) {
  return InsertMenuW(m_hMenu, position, flags, id, text);
}
BOOL CMenu::ModifyMenu(UINT position, UINT flags, UINT_PTR id, LPCWSTR text) {
  return ModifyMenuW(m_hMenu, position, flags, id, text);
}
BOOL CMenu::RemoveMenu(UINT position, UINT flags) { return win::RemoveMenu(m_hMenu, position, flags); }
BOOL CMenu::DeleteMenu(UINT position, UINT flags) { return win::DeleteMenu(m_hMenu, position, flags); }
UINT CMenu::EnableMenuItem(UINT id, UINT enable) {
  return static_cast<UINT>(win::EnableMenuItem(m_hMenu, id, enable));
}
UINT CMenu::CheckMenuItem(UINT id, UINT check) { return static_cast<UINT>(win::CheckMenuItem(m_hMenu, id, check)); }
BOOL CMenu::CheckMenuRadioItem(UINT first, UINT last, UINT item, UINT flags) {
  return win::CheckMenuRadioItem(m_hMenu, first, last, item, flags);
}
UINT CMenu::GetMenuItemCount() const { return static_cast<UINT>(win::GetMenuItemCount(m_hMenu)); }
UINT CMenu::GetMenuItemID(int position) const { return win::GetMenuItemID(m_hMenu, position); }
UINT CMenu::GetMenuState(UINT id, UINT flags) const { return win::GetMenuState(m_hMenu, id, flags); }
int CMenu::GetMenuString(UINT id, LPWSTR buffer, int capacity, UINT flags) const {
  return GetMenuStringW(m_hMenu, id, buffer, capacity, flags);
}
int CMenu::GetMenuString(UINT id, CString& text, UINT flags) const {
  // The first call, with no buffer, asks for the length alone; the second passes length + 1 to
  // make room for the terminator.
  int length = GetMenuStringW(m_hMenu, id, nullptr, 0, flags);
  if (length <= 0) {
    text.Empty();
    return 0;
  }
  GetMenuStringW(m_hMenu, id, text.GetBuffer(length), length + 1, flags);
  text.ReleaseBuffer();
  return text.GetLength();
}
BOOL CMenu::SetDefaultItem(UINT item, BOOL by_position) { return SetMenuDefaultItem(m_hMenu, item, by_position); }
UINT CMenu::GetDefaultItem(UINT flags, BOOL by_position) const {
  return GetMenuDefaultItem(m_hMenu, by_position, flags);
}
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, const RECT* rect) {
  return win::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner ? owner->m_hWnd : 0, rect);
}

}  // namespace afx
