#include "platform/ui/menus.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/resources.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

struct MenuItem {
  UINT flags = 0;     // MF_ type and state bits
  UINT_PTR id = 0;    // the command id, or the popup's HMENU
  std::u16string text;
};

struct Menu {
  bool popup = false;
  std::vector<MenuItem> items;
  UINT default_id = static_cast<UINT>(-1);
};

// Menus are shared by every thread, as on Windows.
std::mutex g_mutex;
std::map<HMENU, std::shared_ptr<Menu>> g_menus;
HMENU g_next_menu = 0x00A0'0001;

std::shared_ptr<Menu> Find(HMENU handle) {
  std::lock_guard lock(g_mutex);
  auto it = g_menus.find(handle);
  return it == g_menus.end() ? nullptr : it->second;
}

HMENU Make(bool popup) {
  std::lock_guard lock(g_mutex);
  HMENU handle = g_next_menu++;
  auto menu = std::make_shared<Menu>();
  menu->popup = popup;
  g_menus[handle] = menu;
  return handle;
}

bool IsPopupItem(const MenuItem& item) { return (item.flags & MF_POPUP) != 0; }

// The item named by position or by command (searching popups too); the
// menu holding it and its index.
bool Locate(HMENU handle, UINT item, UINT flags, std::shared_ptr<Menu>* holder, std::size_t* index, int depth = 0) {
  auto menu = Find(handle);
  if (!menu || depth > 16) return false;
  if (flags & MF_BYPOSITION) {
    if (item >= menu->items.size()) return false;
    *holder = menu;
    *index = item;
    return true;
  }
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    const MenuItem& entry = menu->items[i];
    if (!IsPopupItem(entry) && entry.id == item && !(entry.flags & MF_SEPARATOR)) {
      *holder = menu;
      *index = i;
      return true;
    }
  }
  for (const MenuItem& entry : menu->items)
    if (IsPopupItem(entry) && Locate(static_cast<HMENU>(entry.id), item, flags, holder, index, depth + 1)) return true;
  return false;
}

MenuItem MakeItem(UINT flags, UINT_PTR item, LPCWSTR text) {
  MenuItem entry;
  entry.flags = flags & ~(MF_BYPOSITION | MF_CHANGE | MF_APPEND | MF_DELETE | MF_REMOVE);
  entry.id = item;
  // A string item without text is a separator, as Windows makes it.
  if (!(flags & (MF_BITMAP | MF_OWNERDRAW | MF_SEPARATOR)) && (!text || !*text)) entry.flags |= MF_SEPARATOR;
  if (text && !(flags & (MF_BITMAP | MF_OWNERDRAW))) entry.text = text;
  if (entry.flags & MF_SEPARATOR) entry.id = IsPopupItem(entry) ? entry.id : 0;
  return entry;
}

void DestroyTree(HMENU handle, int depth = 0) {
  std::shared_ptr<Menu> menu;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_menus.find(handle);
    if (it == g_menus.end()) return;
    menu = it->second;
    g_menus.erase(it);
  }
  if (depth > 16) return;
  for (const MenuItem& item : menu->items)
    if (IsPopupItem(item)) DestroyTree(static_cast<HMENU>(item.id), depth + 1);
}

// ---- Resources ------------------------------------------------------------------

class Reader {
 public:
  Reader(const BYTE* data, SIZE_T size) : data_(data), size_(size) {}
  bool Word(WORD* out) {
    if (at_ + 2 > size_) return false;
    std::memcpy(out, data_ + at_, 2);
    at_ += 2;
    return true;
  }
  bool Dword(DWORD* out) {
    if (at_ + 4 > size_) return false;
    std::memcpy(out, data_ + at_, 4);
    at_ += 4;
    return true;
  }
  bool String(std::u16string* out) {
    out->clear();
    for (;;) {
      WORD c;
      if (!Word(&c)) return false;
      if (!c) return true;
      out->push_back(static_cast<char16_t>(c));
    }
  }
  // The last item's padding may be cut off at the resource's end.
  bool AlignDword() {
    at_ = std::min((at_ + 3) & ~static_cast<SIZE_T>(3), size_);
    return true;
  }
  bool Skip(SIZE_T n) {
    if (at_ + n > size_) return false;
    at_ += n;
    return true;
  }

 private:
  const BYTE* data_;
  SIZE_T size_;
  SIZE_T at_ = 0;
};

bool ParseItems(Reader* reader, HMENU menu, int depth) {
  if (depth > 16) return false;
  for (;;) {
    WORD flags;
    if (!reader->Word(&flags)) return false;
    std::u16string text;
    if (flags & MF_POPUP) {
      if (!reader->String(&text)) return false;
      HMENU sub = Make(true);
      if (!ParseItems(reader, sub, depth + 1)) {
        DestroyTree(sub);
        return false;
      }
      AppendMenuW(menu, (flags & ~MF_END) | MF_POPUP, sub, text.c_str());
    } else {
      WORD id;
      if (!reader->Word(&id) || !reader->String(&text)) return false;
      AppendMenuW(menu, flags & ~MF_END, id, text.c_str());
    }
    if (flags & MF_END) return true;
  }
}

bool ParseExItems(Reader* reader, HMENU menu, int depth) {
  if (depth > 16) return false;
  for (;;) {
    DWORD type, state, id;
    WORD info;
    std::u16string text;
    if (!reader->Dword(&type) || !reader->Dword(&state) || !reader->Dword(&id) || !reader->Word(&info) ||
        !reader->String(&text) || !reader->AlignDword())
      return false;
    // MFT_ and MFS_ bits share their values with the MF_ ones.
    UINT flags = (type & (MF_SEPARATOR | MF_MENUBARBREAK | MF_MENUBREAK | MFT_RADIOCHECK | MF_RIGHTJUSTIFY)) |
                 (state & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_HILITE | MF_DEFAULT));
    if (info & 0x01) {
      DWORD help_id;
      if (!reader->Dword(&help_id)) return false;
      HMENU sub = Make(true);
      if (!ParseExItems(reader, sub, depth + 1)) {
        DestroyTree(sub);
        return false;
      }
      AppendMenuW(menu, flags | MF_POPUP, sub, text.c_str());
    } else {
      AppendMenuW(menu, flags, id, text.c_str());
    }
    if (info & MF_END) return true;
  }
}

// ---- Tracking ----------------------------------------------------------------------

PopupMenuShownHook g_hook = nullptr;
struct Tracking {
  QPointer<QMenu> menu;
  HMENU handle = 0;
  UINT chosen = 0;
  bool ended = false;  // chosen or closed: later calls do nothing
};
Tracking* g_tracking = nullptr;  // the menu being tracked, on the GUI thread

void Fill(QMenu* widget, HMENU handle, int depth) {
  auto menu = Find(handle);
  if (!menu || depth > 16) return;
  for (const MenuItem& item : menu->items) {
    if (item.flags & MF_SEPARATOR) {
      widget->addSeparator();
      continue;
    }
    QString text = ui::ToQString(item.text);
    if (IsPopupItem(item)) {
      QMenu* sub = widget->addMenu(text);
      sub->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
      Fill(sub, static_cast<HMENU>(item.id), depth + 1);
      continue;
    }
    QAction* action = widget->addAction(text);
    action->setData(QVariant::fromValue<uint>(static_cast<UINT>(item.id)));
    action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
    if (item.flags & MF_CHECKED) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    if ((item.flags & MF_DEFAULT) || menu->default_id == item.id) widget->setDefaultAction(action);
  }
}

struct TrackRequest {
  HMENU menu;
  UINT flags;
  int x, y;
  HWND owner;
  UINT chosen = 0;
};

// The hook answers once the menu runs its loop (see the choosers).
void CallHookWhenShown(QMenu* menu, HMENU handle) {
  QTimer::singleShot(0, menu, [menu, handle] {
    if (!menu->isVisible()) {
      CallHookWhenShown(menu, handle);
      return;
    }
    if (g_hook) g_hook(handle);
  });
}

void TrackOnGui(void* context) {
  auto* request = static_cast<TrackRequest*>(context);
  if (request->owner) {
    SendMessageW(request->owner, WM_INITMENUPOPUP, request->menu, MAKELPARAM(0, FALSE));
  }
  if (!Find(request->menu)) return;
  QMenu widget;
  Fill(&widget, request->menu, 0);
  Tracking tracking;
  tracking.menu = &widget;
  tracking.handle = request->menu;
  Tracking* outer = g_tracking;
  g_tracking = &tracking;
  if (g_hook) CallHookWhenShown(&widget, request->menu);
  QAction* action = widget.exec(QPoint(request->x, request->y));
  g_tracking = outer;
  request->chosen = action && action->data().isValid() ? action->data().toUInt() : tracking.chosen;
}

}  // namespace

HMENU CreateMenu() { return Make(false); }
HMENU CreatePopupMenu() { return Make(true); }

BOOL DestroyMenu(HMENU menu) {
  if (!Find(menu)) return FALSE;
  DestroyTree(menu);
  return TRUE;
}

BOOL IsMenu(HMENU menu) { return Find(menu) ? TRUE : FALSE; }

BOOL AppendMenuW(HMENU handle, UINT flags, UINT_PTR item, LPCWSTR text) {
  auto menu = Find(handle);
  if (!menu) return FALSE;
  if ((flags & MF_POPUP) && !Find(static_cast<HMENU>(item))) return FALSE;
  std::lock_guard lock(g_mutex);
  menu->items.push_back(MakeItem(flags, item, text));
  return TRUE;
}

BOOL InsertMenuW(HMENU handle, UINT position, UINT flags, UINT_PTR item, LPCWSTR text) {
  auto menu = Find(handle);
  if (!menu) return FALSE;
  if ((flags & MF_POPUP) && !Find(static_cast<HMENU>(item))) return FALSE;
  if (flags & MF_BYPOSITION) {
    std::lock_guard lock(g_mutex);
    std::size_t at = std::min<std::size_t>(position, menu->items.size());  // -1 appends
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), MakeItem(flags, item, text));
    return TRUE;
  }
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, position, MF_BYCOMMAND, &holder, &index)) return FALSE;
  std::lock_guard lock(g_mutex);
  holder->items.insert(holder->items.begin() + static_cast<std::ptrdiff_t>(index), MakeItem(flags, item, text));
  return TRUE;
}

BOOL ModifyMenuW(HMENU handle, UINT position, UINT flags, UINT_PTR item, LPCWSTR text) {
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, position, flags & MF_BYPOSITION, &holder, &index)) return FALSE;
  std::lock_guard lock(g_mutex);
  holder->items[index] = MakeItem(flags, item, text);
  return TRUE;
}

BOOL RemoveMenu(HMENU handle, UINT position, UINT flags) {
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, position, flags & MF_BYPOSITION, &holder, &index)) return FALSE;
  std::lock_guard lock(g_mutex);
  holder->items.erase(holder->items.begin() + static_cast<std::ptrdiff_t>(index));
  return TRUE;
}

BOOL DeleteMenu(HMENU handle, UINT position, UINT flags) {
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, position, flags & MF_BYPOSITION, &holder, &index)) return FALSE;
  MenuItem item = holder->items[index];
  RemoveMenu(handle, position, flags);
  if (IsPopupItem(item)) DestroyTree(static_cast<HMENU>(item.id));
  return TRUE;
}

DWORD CheckMenuItem(HMENU handle, UINT item, UINT flags) {
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, item, flags & MF_BYPOSITION, &holder, &index)) return 0xFFFFFFFFu;
  std::lock_guard lock(g_mutex);
  UINT& bits = holder->items[index].flags;
  DWORD previous = bits & MF_CHECKED;
  bits = (bits & ~MF_CHECKED) | (flags & MF_CHECKED);
  return previous;
}

BOOL EnableMenuItem(HMENU handle, UINT item, UINT flags) {
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, item, flags & MF_BYPOSITION, &holder, &index)) return -1;
  std::lock_guard lock(g_mutex);
  UINT& bits = holder->items[index].flags;
  BOOL previous = static_cast<BOOL>(bits & (MF_GRAYED | MF_DISABLED));
  bits = (bits & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return previous;
}

BOOL CheckMenuRadioItem(HMENU handle, UINT first, UINT last, UINT check, UINT flags) {
  auto menu = Find(handle);
  if (!menu) return FALSE;
  bool found = false;
  std::lock_guard lock(g_mutex);
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    MenuItem& item = menu->items[i];
    UINT key = (flags & MF_BYPOSITION) ? static_cast<UINT>(i) : static_cast<UINT>(item.id);
    if (IsPopupItem(item) || key < first || key > last) continue;
    if (key == check) {
      item.flags |= MF_CHECKED | MFT_RADIOCHECK;
      found = true;
    } else {
      item.flags &= ~MF_CHECKED;
    }
  }
  return found ? TRUE : FALSE;
}

int GetMenuItemCount(HMENU handle) {
  auto menu = Find(handle);
  if (!menu) return -1;
  std::lock_guard lock(g_mutex);
  return static_cast<int>(menu->items.size());
}

UINT GetMenuItemID(HMENU handle, int position) {
  auto menu = Find(handle);
  if (!menu) return static_cast<UINT>(-1);
  std::lock_guard lock(g_mutex);
  if (position < 0 || position >= static_cast<int>(menu->items.size())) return static_cast<UINT>(-1);
  const MenuItem& item = menu->items[position];
  return IsPopupItem(item) ? static_cast<UINT>(-1) : static_cast<UINT>(item.id);
}

HMENU GetSubMenu(HMENU handle, int position) {
  auto menu = Find(handle);
  if (!menu) return 0;
  std::lock_guard lock(g_mutex);
  if (position < 0 || position >= static_cast<int>(menu->items.size())) return 0;
  const MenuItem& item = menu->items[position];
  return IsPopupItem(item) ? static_cast<HMENU>(item.id) : 0;
}

UINT GetMenuState(HMENU handle, UINT item, UINT flags) {
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, item, flags & MF_BYPOSITION, &holder, &index)) return static_cast<UINT>(-1);
  MenuItem entry = holder->items[index];
  UINT state = entry.flags & ~MF_POPUP;
  if (IsPopupItem(entry)) {
    int count = std::max(GetMenuItemCount(static_cast<HMENU>(entry.id)), 0);
    state = (state & 0xFF) | MF_POPUP | (static_cast<UINT>(count) << 8);
  }
  return state;
}

int GetMenuStringW(HMENU handle, UINT item, LPWSTR buffer, int capacity, UINT flags) {
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, item, flags & MF_BYPOSITION, &holder, &index)) return 0;
  std::u16string text = holder->items[index].text;
  if (!buffer || capacity <= 0) return static_cast<int>(text.size());
  int n = std::min<int>(capacity - 1, static_cast<int>(text.size()));
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

BOOL SetMenuDefaultItem(HMENU handle, UINT item, UINT by_position) {
  auto menu = Find(handle);
  if (!menu) return FALSE;
  std::lock_guard lock(g_mutex);
  for (auto& entry : menu->items) entry.flags &= ~MF_DEFAULT;
  if (item == static_cast<UINT>(-1)) {
    menu->default_id = item;
    return TRUE;
  }
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    MenuItem& entry = menu->items[i];
    if (by_position ? i == item : (!IsPopupItem(entry) && entry.id == item)) {
      entry.flags |= MF_DEFAULT;
      menu->default_id = IsPopupItem(entry) ? static_cast<UINT>(-1) : static_cast<UINT>(entry.id);
      return TRUE;
    }
  }
  return FALSE;
}

UINT GetMenuDefaultItem(HMENU handle, UINT by_position, UINT) {
  auto menu = Find(handle);
  if (!menu) return static_cast<UINT>(-1);
  std::lock_guard lock(g_mutex);
  for (std::size_t i = 0; i < menu->items.size(); ++i)
    if (menu->items[i].flags & MF_DEFAULT)
      return by_position ? static_cast<UINT>(i) : static_cast<UINT>(menu->items[i].id);
  return static_cast<UINT>(-1);
}

HMENU LoadMenuIndirectW(const void* menu_template, SIZE_T size) {
  if (!menu_template) return 0;
  Reader reader(static_cast<const BYTE*>(menu_template), size);
  WORD version, offset;
  if (!reader.Word(&version) || !reader.Word(&offset)) return 0;
  HMENU menu = Make(false);
  bool parsed = false;
  if (version == 0) {
    parsed = reader.Skip(offset) && ParseItems(&reader, menu, 0);
  } else if (version == 1) {
    // The offset counts from the end of its own field (past the help id).
    parsed = reader.Skip(offset) && ParseExItems(&reader, menu, 0);
  }
  if (!parsed) {
    DestroyTree(menu);
    return 0;
  }
  return menu;
}

HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name) {
  HRSRC found = FindResourceW(instance, name, RT_MENU);
  if (!found) return 0;
  HGLOBAL loaded = LoadResource(instance, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  return data ? LoadMenuIndirectW(data, SizeofResource(instance, found)) : 0;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (!Find(menu)) return FALSE;
  TrackRequest request{menu, flags, x, y, owner};
  RunOnGuiThread(TrackOnGui, &request);
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(request.chosen);
  if (!request.chosen) return FALSE;
  if (owner) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(request.chosen), 0), 0);
  return TRUE;
}

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, const void*) {
  return TrackPopupMenu(menu, flags, x, y, 0, owner, nullptr);
}

BOOL EndMenu() {
  if (!g_tracking || !g_tracking->menu || g_tracking->ended) return FALSE;
  g_tracking->ended = true;
  g_tracking->chosen = 0;
  g_tracking->menu->close();
  return TRUE;
}

PopupMenuShownHook SetPopupMenuShownHook(PopupMenuShownHook hook) {
  PopupMenuShownHook previous = g_hook;
  g_hook = hook;
  return previous;
}

bool ChoosePopupMenuItem(UINT id) {
  if (!g_tracking || !g_tracking->menu || g_tracking->ended) return false;
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(g_tracking->handle, id, MF_BYCOMMAND, &holder, &index)) return false;
  if (holder->items[index].flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)) return false;
  g_tracking->chosen = id;
  g_tracking->ended = true;
  g_tracking->menu->close();
  return true;
}

}  // namespace win
