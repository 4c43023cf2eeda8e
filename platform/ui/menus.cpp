/*
 * Implements the Win32 menu calls on a process-wide table of menu records, and shows a popup by
 * building Qt menus from those records. A popup item holds no pointer to its submenu, only the
 * handle, so each step down a menu tree looks the child up again. Building calls and resource
 * parsing fill the table; tracking moves to the GUI thread, lets the owner adjust the menu, copies
 * the items into QMenu actions and runs them modally. The choice travels back in a request record
 * and is returned or posted as WM_COMMAND. g_mutex is not recursive, and messages to the owner go
 * out with it released, because a handler may call these same functions.
 */
#include "platform/ui/menus.h"

#include <QAction>
#include <QCursor>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

struct MenuItem {
  UINT flags = 0;     // MF_ type and state bits
  UINT_PTR id = 0;    // the command id, or the popup's HMENU
  std::u16string text;
  UINT_PTR data = 0;  // the application's value (owner-draw items get it back)
  HBITMAP bitmap = 0;
  HBITMAP checked_bitmap = 0;
  HBITMAP unchecked_bitmap = 0;
};

// One menu's record. Its position in items is an item's position number, and separators count. A
// default_id of 0xFFFFFFFF means that no command is the default.
struct Menu {
  bool popup = false;
  std::vector<MenuItem> items;
  UINT default_id = static_cast<UINT>(-1);
};

// Menus are shared by every thread, as on Windows.
std::mutex g_mutex;
std::map<HMENU, std::shared_ptr<Menu>> g_menus;
// Handles are handed out by counting up from a nonzero start, so 0 stays free to mean failure and
// a destroyed handle is not soon given to another menu.
HMENU g_next_menu = 0x00A0'0001;

// Returns a shared reference, so a record in use stays alive even if another thread destroys the
// menu meanwhile. An unknown handle gives null. The lock covers only the lookup, not later use of
// the record.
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
  // The depth limit ends the search in a menu that contains itself. On failure the output
  // arguments keep their old values.
  if (!menu || depth > 16) return false;
  if (flags & MF_BYPOSITION) {
    if (item >= menu->items.size()) return false;
    *holder = menu;
    *index = item;
    return true;
  }
  // This menu's own commands are tried before those of its popups, so with a duplicate id the
  // outer item wins, and within one menu the first.
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    const MenuItem& entry = menu->items[i];
    // Separators store id 0 and would otherwise answer to command 0. A popup's id is a handle, so
    // it must not be compared with a command either.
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

// The MF_ verbs of the old ChangeMenu share their bits with MF_OWNERDRAW,
// MF_HILITE, MF_DEFAULT and MFT_RADIOCHECK, so only MF_BYPOSITION goes.
MenuItem MakeItem(UINT flags, UINT_PTR item, LPCWSTR text) {
  MenuItem entry;
  entry.flags = flags & ~MF_BYPOSITION;
  entry.id = item;
  // A string item without text is a separator, as Windows makes it.
  if (!(flags & (MF_BITMAP | MF_OWNERDRAW | MF_SEPARATOR)) && (!text || !*text)) entry.flags |= MF_SEPARATOR;
  // The text argument has three meanings: a plain value for owner-draw, a bitmap handle for
  // MF_BITMAP, otherwise a string. It is read as a string only in the last case, since the other
  // two need not be valid addresses.
  if (flags & MF_OWNERDRAW) entry.data = reinterpret_cast<UINT_PTR>(text);
  else if (flags & MF_BITMAP) entry.bitmap = static_cast<HBITMAP>(reinterpret_cast<UINT_PTR>(text));
  if (text && !(flags & (MF_BITMAP | MF_OWNERDRAW))) entry.text = text;
  // A separator has no command, so its id becomes 0: flags 0, id 5 and empty text give
  // MF_SEPARATOR with id 0. A popup keeps its id, because DestroyTree needs the handle to reach
  // the child.
  if (entry.flags & MF_SEPARATOR) entry.id = IsPopupItem(entry) ? entry.id : 0;
  return entry;
}

// Takes the menu out of the table first and only then visits its popups. A menu that contains
// itself is thus not found the second time, and the recursion ends.
void DestroyTree(HMENU handle, int depth = 0) {
  std::shared_ptr<Menu> menu;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_menus.find(handle);
    if (it == g_menus.end()) return;
    // The local reference keeps the items readable after the erase. The lock is released before
    // the loop below because each recursive call takes it again.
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
  // Reads a menu resource front to back without owning it, so the data must outlive the reader.
  // Word, Dword and Skip leave the position unchanged when too few bytes remain.
  Reader(const BYTE* data, SIZE_T size) : data_(data), size_(size) {}
  bool Word(WORD* out) {
    if (at_ + 2 > size_) return false;
    // Copied bytewise because nothing guarantees that the data is aligned for a direct load.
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
  // Reads up to and including the zero terminator. If the data ends first it returns false, and
  // the output then holds the part read so far.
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
    // Rounds up to a multiple of four counted from the start of the data, not from its memory
    // address: 6 becomes 8, and 8 stays 8. With only 7 bytes the result is 7, so the position does
    // not pass the end.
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
  // Stays at or below size_; the bounds checks rely on that.
  SIZE_T at_ = 0;
};

// Reads the items of one level of a version 0 template until one carries MF_END. A popup's
// children follow its text directly, so the recursive call consumes them and leaves the reader at
// the popup's next sibling.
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
        // The submenu is not attached to its parent yet, so the caller's cleanup would not reach
        // it. Submenus attached earlier are freed together with the top menu in LoadMenuIndirectW.
        DestroyTree(sub);
        return false;
      }
      // MF_END has the same value as MF_HILITE and must be removed, or the last item of each level
      // would be stored as highlighted.
      AppendMenuW(menu, (flags & ~MF_END) | MF_POPUP, sub, text.c_str());
    } else {
      // Only a command entry has an id word; a popup entry goes straight from flags to text.
      WORD id;
      if (!reader->Word(&id) || !reader->String(&text)) return false;
      AppendMenuW(menu, flags & ~MF_END, id, text.c_str());
    }
    if (flags & MF_END) return true;
  }
}

// Reads one level of a version 1 template, whose items are padded to four bytes: the fixed fields
// take 14 bytes, so the text "A" with its terminator ends at 18 and the next field starts at 20.
// The bitmap and owner-draw type bits are not taken over, since MakeItem would then store the text
// pointer as a value.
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
    // This bit announces a submenu. Its help id stands before the children and is read only to
    // move past it. The item's own id is dropped, as a popup stores the child's handle there.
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
    // Tested after the submenu has been read, because the last item of a level may itself be a
    // popup whose children come first.
    if (info & MF_END) return true;
  }
}

// ---- Tracking ----------------------------------------------------------------------

PopupMenuShownHook g_hook = nullptr;

// An owner-draw item of the menu being tracked, as measured by the owner.
struct OwnerDrawnItem {
  HMENU menu = 0;  // the menu holding it
  UINT id = 0;
  UINT flags = 0;
  UINT_PTR data = 0;
  int width = 0;
  int height = 0;
  int last_selected = -1;  // as last drawn; -1 before the first draw
};

// State of one tracking run, kept on TrackOnGui's stack. The style, the event filters and the
// signal handlers hold plain pointers to it, so it must outlive the widgets.
struct Tracking {
  // Becomes null by itself when the QMenu is destroyed; EndMenu and ChoosePopupMenuItem test it
  // before closing.
  QPointer<QMenu> menu;
  HMENU handle = 0;
  // 0 when the caller gave no valid window. The menu still works then, but no messages are sent.
  HWND owner = 0;
  UINT chosen = 0;
  bool ended = false;  // chosen or closed: later calls do nothing
  // An entry's index is the number written into its action's text. Refilling a popup appends new
  // entries and leaves the old ones, so numbers already given out stay valid.
  std::vector<OwnerDrawnItem> owner_drawn;
};
Tracking* g_tracking = nullptr;  // the menu being tracked, on the GUI thread

// Owner-draw actions carry this marker and their index as text; the menu
// style finds them by it.
constexpr char16_t kOwnerDrawMarker = 0x0001;

// A style option does not tell which action it belongs to, so the text is the link: the marker
// followed by "3" means owner_drawn[3], and anything after a tab is ignored. Null means an
// ordinary item. The pointer is good only until the next Fill, which may grow the vector.
OwnerDrawnItem* OwnerDrawnFor(Tracking* tracking, const QStyleOption* option) {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (!tracking || !item || item->text.size() < 2 || item->text.at(0).unicode() != kOwnerDrawMarker) return nullptr;
  bool ok = false;
  const int index = item->text.mid(1).section(u'\t', 0, 0).toInt(&ok);
  if (!ok || index < 0 || index >= static_cast<int>(tracking->owner_drawn.size())) return nullptr;
  return &tracking->owner_drawn[static_cast<std::size_t>(index)];
}

// Sizes and paints owner-draw items through WM_MEASUREITEM's answer and
// WM_DRAWITEM; everything else as the application style does.
class MenuStyle : public QProxyStyle {
 public:
  explicit MenuStyle(Tracking* tracking) : tracking_(tracking) {}

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    // The owner's measurements are used as they are, with no room added for a check mark or icon
    // column.
    if (type == CT_MenuItem)
      if (const OwnerDrawnItem* item = OwnerDrawnFor(tracking_, option)) return QSize(item->width, item->height);
    return QProxyStyle::sizeFromContents(type, option, size, widget);
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_MenuItem) {
      if (OwnerDrawnItem* item = OwnerDrawnFor(tracking_, option)) {
        Draw(item, option, painter);
        return;
      }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }

 private:
  void Draw(OwnerDrawnItem* item, const QStyleOption* option, QPainter* painter) const {
    if (!tracking_->owner) return;
    const bool selected = (option->state & QStyle::State_Selected) != 0;
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_MENU;
    draw.itemID = item->id;
    // ODA_SELECT is sent only when the highlight has changed since the last draw. The first draw
    // (-1) asks for everything; highlighting the item then turns 0 into 1 and gives ODA_SELECT;
    // repainting it while still highlighted asks for everything again.
    draw.itemAction = (item->last_selected >= 0 && item->last_selected != static_cast<int>(selected)) ? ODA_SELECT
                                                                                                     : ODA_DRAWENTIRE;
    item->last_selected = selected ? 1 : 0;
    if (selected) draw.itemState |= ODS_SELECTED;
    if (item->flags & MF_GRAYED) draw.itemState |= ODS_GRAYED;
    if (item->flags & MF_DISABLED) draw.itemState |= ODS_DISABLED;
    if (item->flags & MF_CHECKED) draw.itemState |= ODS_CHECKED;
    if (item->flags & MF_DEFAULT) draw.itemState |= ODS_DEFAULT;
    // For a menu the "control" is the menu holding the item.
    draw.hwndItem = static_cast<HWND>(item->menu);
    const QRect r = option->rect;
    // RECT's right and bottom edges are exclusive while QRect::right() is inclusive, so the edges
    // are computed from the size: left 2 and width 100 give 102, not 101.
    draw.rcItem = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    draw.itemData = item->data;
    // Whatever the owner changes through the DC is undone afterwards, so it does not affect the
    // items painted next.
    painter->save();
    draw.hDC = ui::MakePainterDC(painter, 0);
    // Sent, not posted: the structure is on this stack and the DC is released right after, so both
    // are valid only during the call.
    SendMessageW(tracking_->owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
    ui::ReleasePainterDC(draw.hDC);
    painter->restore();
  }

  Tracking* tracking_;
};

// Where an action stands: the menu holding its item and the item's place.
void Tag(QAction* action, HMENU menu, int position) {
  // The position is the one at the time of Fill. The menu may change while it is shown, which is
  // why ItemOf checks the position against the current size.
  action->setProperty("orvex_menu", QVariant::fromValue<uint>(menu));
  action->setProperty("orvex_position", position);
}

// Fetches the item's present record rather than the one copied at Fill. False for no action, an
// untagged one such as a separator, a destroyed menu or a position past the end.
bool ItemOf(const QAction* action, HMENU* menu, MenuItem* item) {
  if (!action) return false;
  QVariant held = action->property("orvex_menu");
  if (!held.isValid()) return false;
  *menu = static_cast<HMENU>(held.toUInt());
  // Looked up before the lock below is taken, because Find locks the same mutex.
  auto found = Find(*menu);
  const int position = action->property("orvex_position").toInt();
  if (!found) return false;
  std::lock_guard lock(g_mutex);
  if (position < 0 || position >= static_cast<int>(found->items.size())) return false;
  *item = found->items[static_cast<std::size_t>(position)];
  return true;
}

void Fill(QMenu* widget, HMENU handle, int depth, Tracking* tracking);

// A bitmap item's picture, or the picture beside a text.
QIcon BitmapIcon(HBITMAP bitmap) {
  auto object = bitmap ? GdiObjectFromHandle(bitmap) : nullptr;
  // An icon is made only if the pixel buffer covers the whole width times height; otherwise QImage
  // would read past its end. A bad or empty bitmap gives an item without a picture.
  if (!object || object->type != OBJ_BITMAP || object->width <= 0 || object->height <= 0 ||
      object->pixels.size() < static_cast<std::size_t>(object->width) * static_cast<std::size_t>(object->height))
    return QIcon();
  QImage image(reinterpret_cast<const uchar*>(object->pixels.data()), object->width, object->height,
               QImage::Format_RGB32);
  // The QImage above merely wraps the bitmap's buffer. The copy gives the icon its own pixels, so
  // it no longer depends on the bitmap.
  return QIcon(QPixmap::fromImage(image.copy()));
}

// Messages of one popup of the tracked menu (the top one or a submenu).
void WatchPopup(QMenu* widget, Tracking* tracking);

// F1 over a tracked menu asks the owner for help on the highlighted item.
class MenuHelpFilter : public QObject {
 public:
  // The watched widget is also the parent, so Qt deletes the filter along with the menu.
  MenuHelpFilter(QObject* parent, Tracking* tracking) : QObject(parent), tracking_(tracking) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_F1) return false;
    auto* menu = qobject_cast<QMenu*>(watched);
    if (!menu || !tracking_->owner) return false;
    HMENU holder = 0;
    MenuItem item;
    HELPINFO info{};
    info.cbSize = sizeof(info);
    info.iContextType = HELPINFO_MENUITEM;
    // With an item highlighted, the owner gets the menu holding it and its command id, or its
    // position if it is a popup. With none, it gets the tracked top menu and control id 0.
    if (ItemOf(menu->activeAction(), &holder, &item)) {
      info.iCtrlId = IsPopupItem(item) ? menu->activeAction()->property("orvex_position").toInt()
                                       : static_cast<int>(item.id);
      info.hItemHandle = holder;
    } else {
      info.hItemHandle = tracking_->handle;
    }
    const QPoint cursor = QCursor::pos();
    info.MousePos = POINT{cursor.x(), cursor.y()};
    SendMessageW(tracking_->owner, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
    // Consumes the key, so the QMenu does not process F1 as well.
    return true;
  }

 private:
  Tracking* tracking_;
};

void WatchPopup(QMenu* widget, Tracking* tracking) {
  widget->installEventFilter(new MenuHelpFilter(widget, tracking));
  QObject::connect(widget, &QMenu::hovered, widget, [tracking](QAction* action) {
    HMENU holder = 0;
    MenuItem item;
    if (!tracking->owner || !ItemOf(action, &holder, &item)) return;
    const bool popup = IsPopupItem(item);
    // WM_MENUSELECT names a popup by position and a command by id. The field has 16 bits, so an id
    // of 0x12345 arrives as 0x2345.
    WORD which = popup ? static_cast<WORD>(action->property("orvex_position").toInt()) : static_cast<WORD>(item.id);
    WORD flags = static_cast<WORD>((item.flags & 0xFFFF) | MF_HILITE);
    SendMessageW(tracking->owner, WM_MENUSELECT, MAKEWPARAM(which, flags), static_cast<LPARAM>(holder));
  });
}

void Fill(QMenu* widget, HMENU handle, int depth, Tracking* tracking) {
  auto menu = Find(handle);
  // Stops the nesting when a menu contains itself; a widget below the limit stays empty.
  if (!menu || depth > 16) return;
  std::vector<MenuItem> items;
  UINT default_id;
  {
    // Items are copied so the lock can be dropped before the loop, which sends WM_MEASUREITEM. A
    // handler that calls a menu function would otherwise block on the mutex.
    std::lock_guard lock(g_mutex);
    items = menu->items;
    default_id = menu->default_id;
  }
  for (std::size_t position = 0; position < items.size(); ++position) {
    const MenuItem& item = items[position];
    if (item.flags & MF_SEPARATOR) {
      // A separator gets no tag, so hovering or F1 on it finds no item. It still uses up a
      // position, which keeps the later tags in step with the record.
      widget->addSeparator();
      continue;
    }
    QString text = ui::ToQString(item.text);
    if (IsPopupItem(item)) {
      QMenu* sub = widget->addMenu(text);
      // Qt does not pass a widget's style on to its children, so without this the owner-draw items
      // of submenus would show their marker text.
      sub->setStyle(widget->style());
      sub->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
      // In the parent menu the popup is represented by its menuAction, so that is the action that
      // hover and help receive.
      Tag(sub->menuAction(), handle, static_cast<int>(position));
      const HMENU sub_handle = static_cast<HMENU>(item.id);
      WatchPopup(sub, tracking);
      Fill(sub, sub_handle, depth + 1, tracking);
      // The owner may change a popup when it opens: it is filled again then.
      QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, sub_handle, handle, position, depth, tracking] {
        // The message comes first and is sent synchronously, so the refill below picks up what the
        // owner's handler changed.
        if (tracking->owner)
          SendMessageW(tracking->owner, WM_INITMENUPOPUP, sub_handle, MAKELPARAM(static_cast<WORD>(position), FALSE));
        sub->clear();
        Fill(sub, sub_handle, depth + 1, tracking);
        (void)handle;
      });
      QObject::connect(sub, &QMenu::aboutToHide, sub, [sub_handle, tracking] {
        if (tracking->owner) SendMessageW(tracking->owner, WM_UNINITMENUPOPUP, sub_handle, 0);
      });
      continue;
    }
    if (item.flags & MF_OWNERDRAW) {
      OwnerDrawnItem drawn;
      drawn.menu = handle;
      drawn.id = static_cast<UINT>(item.id);
      drawn.flags = item.flags;
      drawn.data = item.data;
      MEASUREITEMSTRUCT measure{};
      measure.CtlType = ODT_MENU;
      measure.itemID = drawn.id;
      // The font height is the starting value, so an item whose owner does not answer still gets a
      // usable height; the width starts at 0.
      measure.itemHeight = static_cast<UINT>(QFontMetrics(widget->font()).height());
      measure.itemData = item.data;
      if (tracking->owner)
        SendMessageW(tracking->owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure));
      // Compared as unsigned, so a negative answer is capped too: -1 is 0xFFFFFFFF and becomes
      // 4096.
      drawn.width = static_cast<int>(std::min<UINT>(measure.itemWidth, 4096));
      drawn.height = static_cast<int>(std::min<UINT>(measure.itemHeight, 4096));
      // The number is taken before the entry is added: with two entries present the text carries
      // 2, and push_back then stores this one at index 2.
      text = QString(QChar(kOwnerDrawMarker)) + QString::number(tracking->owner_drawn.size());
      tracking->owner_drawn.push_back(drawn);
    }
    QAction* action = widget->addAction(text);
    if (item.bitmap) action->setIcon(BitmapIcon(item.bitmap));
    // TrackOnGui reads the command id back from here after exec returns.
    action->setData(QVariant::fromValue<uint>(static_cast<UINT>(item.id)));
    action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
    Tag(action, handle, static_cast<int>(position));
    if (item.flags & MF_CHECKED) {
      // Qt shows a check mark only on a checkable action.
      action->setCheckable(true);
      action->setChecked(true);
    }
    if ((item.flags & MF_DEFAULT) || default_id == item.id) widget->setDefaultAction(action);
  }
}

// Carries the arguments to the GUI thread and the chosen command back. A chosen value of 0 means
// that the menu was dismissed.
struct TrackRequest {
  HMENU menu;
  UINT flags;
  int x, y;
  HWND owner;
  UINT chosen = 0;
};

// The hook answers once the menu runs its loop (see the choosers).
void CallHookWhenShown(QMenu* menu, HMENU handle) {
  // Tries again on each pass of the event loop until the menu is visible. With the menu as context
  // object, a pending call is dropped when the menu is destroyed. The hook is read at that moment,
  // so it may have been replaced or cleared since.
  QTimer::singleShot(0, menu, [menu, handle] {
    if (!menu->isVisible()) {
      CallHookWhenShown(menu, handle);
      return;
    }
    if (g_hook) g_hook(handle);
  });
}

// The owner hears once that the shown menu waits for the user.
void EnterIdleWhenShown(QMenu* menu, Tracking* tracking) {
  QTimer::singleShot(0, menu, [menu, tracking] {
    if (!menu->isVisible()) {
      EnterIdleWhenShown(menu, tracking);
      return;
    }
    // Checked again because the owner window may have been destroyed since the timer was set.
    if (tracking->owner && IsWindow(tracking->owner))
      SendMessageW(tracking->owner, WM_ENTERIDLE, MSGF_MENU, 0);
  });
}

void TrackOnGui(void* context) {
  auto* request = static_cast<TrackRequest*>(context);
  const HWND owner = IsWindow(request->owner) ? request->owner : 0;
  if (owner) {
    SendMessageW(owner, WM_ENTERMENULOOP, TRUE, 0);
    SendMessageW(owner, WM_INITMENU, request->menu, 0);
    // The owner may rebuild the menu in answer to these messages, so they must be sent before Fill
    // reads the items.
    SendMessageW(owner, WM_INITMENUPOPUP, request->menu, MAKELPARAM(0, FALSE));
  }
  // A handler may have destroyed the menu in the meantime. The owner was already told that the
  // loop began, so it must also be told that it ended.
  if (!Find(request->menu)) {
    if (owner) SendMessageW(owner, WM_EXITMENULOOP, TRUE, 0);
    return;
  }
  Tracking tracking;
  tracking.handle = request->menu;
  tracking.owner = owner;
  // The style outlives the menus that use it.
  MenuStyle style(&tracking);
  // Declared after tracking and style so that it is destroyed before them; its handlers and
  // drawing use both.
  QMenu widget;
  widget.setStyle(&style);
  tracking.menu = &widget;
  WatchPopup(&widget, &tracking);
  Fill(&widget, request->menu, 0, &tracking);
  // A message handler may track another menu while this one is open. The outer one is put back
  // afterwards, so EndMenu acts on the innermost menu.
  Tracking* outer = g_tracking;
  g_tracking = &tracking;
  // Both timers are set before exec, which does not return until the menu has closed.
  if (owner) EnterIdleWhenShown(&widget, &tracking);
  if (g_hook) CallHookWhenShown(&widget, request->menu);
  QAction* action = widget.exec(QPoint(request->x, request->y));
  g_tracking = outer;
  // A user's click gives an action. After ChoosePopupMenuItem closes the menu there is none, and
  // the id it left in tracking is used. Dismissal leaves 0.
  request->chosen = action && action->data().isValid() ? action->data().toUInt() : tracking.chosen;
  // The owner may have been destroyed while the menu was open.
  if (owner && IsWindow(owner)) {
    SendMessageW(owner, WM_UNINITMENUPOPUP, request->menu, 0);
    // Flags of 0xFFFF with a null menu tell the owner that the menu has closed.
    SendMessageW(owner, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);
    SendMessageW(owner, WM_EXITMENULOOP, TRUE, 0);
  }
}

}  // namespace

HMENU CreateMenu() { return Make(false); }
HMENU CreatePopupMenu() { return Make(true); }

// Destroys the attached popups as well. A popup that should survive must be detached with
// RemoveMenu first.
BOOL DestroyMenu(HMENU menu) {
  if (!Find(menu)) return FALSE;
  DestroyTree(menu);
  return TRUE;
}

BOOL IsMenu(HMENU menu) { return Find(menu) ? TRUE : FALSE; }

BOOL AppendMenuW(HMENU handle, UINT flags, UINT_PTR item, LPCWSTR text) {
  auto menu = Find(handle);
  if (!menu) return FALSE;
  // A popup item must name an existing menu. This is checked before the lock below because Find
  // takes the same mutex.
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
  // The command may sit in a nested popup. The new item then goes into that popup, just before the
  // found one.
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
  // The item is built anew, so its check mark, data and bitmaps survive only if the arguments
  // supply them again.
  holder->items[index] = MakeItem(flags, item, text);
  return TRUE;
}

// Only detaches the item. A popup it refers to remains a valid menu that can be attached
// elsewhere; DeleteMenu is the call that destroys it too.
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
  // Copied before the removal, since the submenu's handle is lost with the erased item.
  MenuItem item = holder->items[index];
  RemoveMenu(handle, position, flags);
  if (IsPopupItem(item)) DestroyTree(static_cast<HMENU>(item.id));
  return TRUE;
}

// Returns the former MF_CHECKED bit, or 0xFFFFFFFF if there is no such item. The other flags keep
// their values.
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

// Returns the former grayed and disabled bits, so 0 means the item was enabled and -1 that it was
// not found. Both bits are replaced together; flags without either enable the item.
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

// Works on this menu only, not on its popups. With first 10, last 12 and check 11, item 11 gets
// the check and the radio style while 10 and 12 lose their checks. If check matches nothing, the
// range is still cleared and the result is FALSE.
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
  // A popup has no command id; the stored value is its handle, which GetSubMenu returns.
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
    // For a popup the bits from 8 up hold the submenu's item count, so only the low byte of the
    // flags is kept: three items and no other flags give 0x310. A submenu that no longer exists
    // counts as 0.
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
  // The capacity includes the terminator: "Open" with capacity 4 is cut to "Ope" and returns 3.
  // Without a buffer, the full length is returned instead.
  int n = std::min<int>(capacity - 1, static_cast<int>(text.size()));
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

BOOL SetMenuDefaultItem(HMENU handle, UINT item, UINT by_position) {
  auto menu = Find(handle);
  if (!menu) return FALSE;
  std::lock_guard lock(g_mutex);
  // Cleared everywhere first, so that at most one item of this menu carries the flag. Passing -1
  // stops there and leaves no default.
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

// Goes by the MF_DEFAULT flags of this menu's own items and does not search its popups. The last
// argument has no effect.
UINT GetMenuDefaultItem(HMENU handle, UINT by_position, UINT) {
  auto menu = Find(handle);
  if (!menu) return static_cast<UINT>(-1);
  std::lock_guard lock(g_mutex);
  for (std::size_t i = 0; i < menu->items.size(); ++i)
    if (menu->items[i].flags & MF_DEFAULT)
      return by_position ? static_cast<UINT>(i) : static_cast<UINT>(menu->items[i].id);
  return static_cast<UINT>(-1);
}

namespace {

// The item flags that a MENUITEMINFOW type field may read or replace. MF_POPUP is not among them,
// so changing the type does not detach a submenu.
constexpr UINT kTypeBits = MFT_BITMAP | MFT_MENUBARBREAK | MFT_MENUBREAK | MFT_OWNERDRAW | MFT_RADIOCHECK |
                           MFT_SEPARATOR | MFT_RIGHTORDER | MFT_RIGHTJUSTIFY;
// MFS_GRAYED covers both the grayed and the disabled bit, so the two change together here as in
// EnableMenuItem.
constexpr UINT kStateBits = MFS_GRAYED | MFS_CHECKED | MFS_HILITE | MFS_DEFAULT;

bool ValidInfo(const MENUITEMINFOW* info) {
  // The older record ends before hbmpItem.
  return info && (info->cbSize == sizeof(MENUITEMINFOW) || info->cbSize == offsetof(MENUITEMINFOW, hbmpItem));
}

bool HasText(const MenuItem& item) { return !(item.flags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW)); }

// The parts `info` names, written into `item`; false for a submenu that
// is no menu.
bool ApplyInfo(const MENUITEMINFOW& info, MenuItem* item) {
  const UINT mask = info.fMask;
  // Tested before anything is written, so a refused call leaves the item as it was.
  if ((mask & MIIM_SUBMENU) && info.hSubMenu && !Find(info.hSubMenu)) return false;
  // The whole set is replaced, so a type bit missing from fType is cleared.
  if (mask & (MIIM_FTYPE | MIIM_TYPE)) item->flags = (item->flags & ~kTypeBits) | (info.fType & kTypeBits);
  if (mask & MIIM_TYPE) {
    // The old form carries the text or the bitmap in dwTypeData.
    if (info.fType & MFT_BITMAP) item->bitmap = static_cast<HBITMAP>(reinterpret_cast<UINT_PTR>(info.dwTypeData));
    else if (!(info.fType & (MFT_SEPARATOR | MFT_OWNERDRAW))) item->text = info.dwTypeData ? info.dwTypeData : u"";
  }
  if (mask & MIIM_STRING) item->text = info.dwTypeData ? info.dwTypeData : u"";
  if (mask & MIIM_STATE) item->flags = (item->flags & ~kStateBits) | (info.fState & kStateBits);
  // A popup's id is its submenu handle, and overwriting it would lose the child.
  if ((mask & MIIM_ID) && !IsPopupItem(*item)) item->id = info.wID;
  if (mask & MIIM_SUBMENU) {
    if (info.hSubMenu) {
      item->flags |= MF_POPUP;
      item->id = info.hSubMenu;
    } else if (IsPopupItem(*item)) {
      item->flags &= ~MF_POPUP;
      // The id step above skipped this item while it was still a popup, so the new command id is
      // taken here. Without one it becomes 0, so the old handle is not mistaken for a command.
      item->id = (mask & MIIM_ID) ? info.wID : 0;
    }
  }
  if (mask & MIIM_DATA) item->data = info.dwItemData;
  if (mask & MIIM_BITMAP) item->bitmap = info.hbmpItem;
  if (mask & MIIM_CHECKMARKS) {
    item->checked_bitmap = info.hbmpChecked;
    item->unchecked_bitmap = info.hbmpUnchecked;
  }
  return true;
}

// Copies a newly set MF_DEFAULT into default_id, which Fill also consults. The callers hold
// g_mutex.
void NoteDefault(Menu* menu, const MenuItem& item) {
  if ((item.flags & MF_DEFAULT) && !IsPopupItem(item)) menu->default_id = static_cast<UINT>(item.id);
}

}  // namespace

BOOL GetMenuItemInfoW(HMENU handle, UINT item, BOOL by_position, MENUITEMINFOW* info) {
  if (!ValidInfo(info)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND, &holder, &index)) return FALSE;
  MenuItem entry;
  {
    std::lock_guard lock(g_mutex);
    entry = holder->items[index];
  }
  const UINT mask = info->fMask;
  if (mask & (MIIM_FTYPE | MIIM_TYPE)) info->fType = entry.flags & kTypeBits;
  if (mask & MIIM_STATE) info->fState = entry.flags & kStateBits;
  if (mask & MIIM_ID) info->wID = static_cast<UINT>(entry.id);
  if (mask & MIIM_SUBMENU) info->hSubMenu = IsPopupItem(entry) ? static_cast<HMENU>(entry.id) : 0;
  if (mask & MIIM_CHECKMARKS) {
    info->hbmpChecked = entry.checked_bitmap;
    info->hbmpUnchecked = entry.unchecked_bitmap;
  }
  if (mask & MIIM_DATA) info->dwItemData = entry.data;
  // The shorter record ends before this field, so writing it would run past the caller's
  // structure.
  if ((mask & MIIM_BITMAP) && info->cbSize == sizeof(MENUITEMINFOW)) info->hbmpItem = entry.bitmap;
  if ((mask & MIIM_TYPE) && (entry.flags & MF_BITMAP)) {
    info->dwTypeData = reinterpret_cast<LPWSTR>(static_cast<UINT_PTR>(entry.bitmap));
  } else if ((mask & MIIM_STRING) || ((mask & MIIM_TYPE) && HasText(entry))) {
    // An item that shows no string, such as a separator, reports an empty text.
    const std::u16string text = HasText(entry) ? entry.text : std::u16string();
    // Without a buffer only the length is reported, not counting the terminator. For "Open" the
    // first call gives cch 4; a second with room for 5 copies everything and sets cch to 4, while
    // room for 4 yields "Ope" and 3.
    if (!info->dwTypeData || info->cch == 0) {
      info->cch = static_cast<UINT>(text.size());
    } else {
      const std::size_t n = std::min<std::size_t>(info->cch - 1, text.size());
      std::copy_n(text.data(), n, info->dwTypeData);
      info->dwTypeData[n] = 0;
      info->cch = static_cast<UINT>(n);
    }
  }
  return TRUE;
}

BOOL SetMenuItemInfoW(HMENU handle, UINT item, BOOL by_position, const MENUITEMINFOW* info) {
  if (!ValidInfo(info)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(handle, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND, &holder, &index)) return FALSE;
  std::lock_guard lock(g_mutex);
  // The lock was free between Locate and here, so another thread may have shortened the menu.
  if (index >= holder->items.size()) return FALSE;
  // Changes are made on a copy and stored only once ApplyInfo accepts them all.
  MenuItem changed = holder->items[index];
  if (!ApplyInfo(*info, &changed)) return FALSE;
  holder->items[index] = changed;
  NoteDefault(holder.get(), changed);
  return TRUE;
}

BOOL InsertMenuItemW(HMENU handle, UINT item, BOOL by_position, const MENUITEMINFOW* info) {
  if (!ValidInfo(info)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MenuItem entry;
  // Starts from an empty item, so parts that the mask does not name keep their defaults. A bad
  // submenu handle is refused before the menu is touched.
  if (!ApplyInfo(*info, &entry)) return FALSE;
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (by_position) {
    holder = Find(handle);
    if (!holder) return FALSE;
    std::lock_guard lock(g_mutex);
    index = std::min<std::size_t>(item, holder->items.size());  // past the end appends
  } else if (!Locate(handle, item, MF_BYCOMMAND, &holder, &index)) {
    return FALSE;
  }
  std::lock_guard lock(g_mutex);
  // Clamped again because the menu may have shrunk since the index was computed under an earlier
  // lock.
  holder->items.insert(holder->items.begin() + static_cast<std::ptrdiff_t>(std::min(index, holder->items.size())), entry);
  NoteDefault(holder.get(), entry);
  return TRUE;
}

// Builds a menu from a template in memory: a version word and an offset word, then the items.
// Strings are copied, so the template is not needed afterwards. Any other version, or data that
// ends too early, gives 0.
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
    // Frees the top menu and every submenu attached to it before the error.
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
  // The command goes to the caller and nothing is posted; 0 means that nothing was chosen.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(request.chosen);
  if (!request.chosen) return FALSE;
  // Posted rather than sent, so the owner handles the command from its message loop, after the
  // closing messages sent during tracking. Only the low 16 bits of the id fit.
  if (owner) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(request.chosen), 0), 0);
  return TRUE;
}

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, const void*) {
  return TrackPopupMenu(menu, flags, x, y, 0, owner, nullptr);
}

// Closes the innermost tracked menu without a choice: exec returns no action, and the chosen value
// of 0 counts as dismissal. FALSE if no menu is tracked or it has already ended.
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

// Ends tracking as if the user had picked this command, which may be in a nested popup. Disabled
// items are refused, as a user could not pick them.
bool ChoosePopupMenuItem(UINT id) {
  if (!g_tracking || !g_tracking->menu || g_tracking->ended) return false;
  std::shared_ptr<Menu> holder;
  std::size_t index = 0;
  if (!Locate(g_tracking->handle, id, MF_BYCOMMAND, &holder, &index)) return false;
  if (holder->items[index].flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)) return false;
  // Both fields are set before close(), so that any handler run by it sees the tracking as ended
  // and TrackOnGui finds the id once exec returns.
  g_tracking->chosen = id;
  g_tracking->ended = true;
  g_tracking->menu->close();
  return true;
}

}  // namespace win
