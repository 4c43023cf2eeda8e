#include "platform/ui/commctrl.h"

#include <QMouseEvent>
#include <QTabBar>

#include <string>
#include <vector>

#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"

namespace win::ui {

namespace {

template <class T>
T* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<T>();
  return static_cast<T*>(window.control.get());
}

LRESULT Notify(HWND control, UINT code) {
  HWND parent = ::win::GetParent(control);
  if (!parent) return 0;
  NMHDR header{control, static_cast<UINT_PTR>(GetDlgCtrlID(control)), code};
  return SendMessageW(parent, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
}

// ---- Tab control -----------------------------------------------------------

struct TabState : ControlState {
  struct Item {
    std::u16string text;
    LPARAM param = 0;
    int image = -1;
  };
  std::vector<Item> items;
  int current = -1;
};

class TabWidget : public QTabBar {
 public:
  TabWidget(HWND hwnd, QWidget* parent) : QTabBar(parent), hwnd_(hwnd) {
    setFocusPolicy(Qt::TabFocus);
    setDrawBase(true);
    setExpanding(false);
  }
  void Sync(const TabState& state) {
    syncing_ = true;
    while (count() > 0) removeTab(0);
    for (const auto& item : state.items) addTab(ToQString(item.text));
    setCurrentIndex(state.current);
    syncing_ = false;
  }

 protected:
  // The parent may refuse the change (TCN_SELCHANGING answering nonzero).
  void mousePressEvent(QMouseEvent* event) override {
    int index = tabAt(event->position().toPoint());
    auto window = GetWindow(hwnd_);
    if (!window || index < 0 || event->button() != Qt::LeftButton) return;
    auto* state = StateOf<TabState>(*window);
    if (index == state->current) return;
    if (Notify(hwnd_, TCN_SELCHANGING)) return;
    state->current = index;
    Sync(*state);
    Notify(hwnd_, TCN_SELCHANGE);
  }

 private:
  HWND hwnd_;
  bool syncing_ = false;
};

QWidget* MakeTab(Window& window, QWidget* parent) { return new TabWidget(window.hwnd, parent); }

LRESULT TabProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<TabState>(*window);
  auto& items = state->items;
  const int count = static_cast<int>(items.size());
  const int index = static_cast<int>(static_cast<LONG>(wparam));
  auto sync = [&] {
    if (auto* tab = dynamic_cast<TabWidget*>(window->widget.data())) tab->Sync(*state);
  };
  switch (message) {
    case TCM_INSERTITEMW: {
      auto* item = reinterpret_cast<const TCITEMW*>(lparam);
      if (!item || index < 0) return -1;
      int at = std::min(index, count);
      TabState::Item entry;
      if ((item->mask & TCIF_TEXT) && item->pszText) entry.text = item->pszText;
      if (item->mask & TCIF_PARAM) entry.param = item->lParam;
      if (item->mask & TCIF_IMAGE) entry.image = item->iImage;
      items.insert(items.begin() + at, entry);
      if (state->current < 0) state->current = 0;
      else if (state->current >= at && count > 0) ++state->current;
      sync();
      return at;
    }
    case TCM_SETITEMW:
    case TCM_GETITEMW: {
      auto* item = reinterpret_cast<TCITEMW*>(lparam);
      if (!item || index < 0 || index >= count) return FALSE;
      if (message == TCM_SETITEMW) {
        if ((item->mask & TCIF_TEXT) && item->pszText) items[index].text = item->pszText;
        if (item->mask & TCIF_PARAM) items[index].param = item->lParam;
        if (item->mask & TCIF_IMAGE) items[index].image = item->iImage;
        sync();
      } else {
        if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0) {
          int n = std::min<int>(item->cchTextMax - 1, static_cast<int>(items[index].text.size()));
          std::copy_n(items[index].text.data(), n, item->pszText);
          item->pszText[n] = 0;
        }
        if (item->mask & TCIF_PARAM) item->lParam = items[index].param;
        if (item->mask & TCIF_IMAGE) item->iImage = items[index].image;
      }
      return TRUE;
    }
    case TCM_DELETEITEM:
      if (index < 0 || index >= count) return FALSE;
      items.erase(items.begin() + index);
      if (state->current >= static_cast<int>(items.size())) state->current = static_cast<int>(items.size()) - 1;
      sync();
      return TRUE;
    case TCM_DELETEALLITEMS:
      items.clear();
      state->current = -1;
      sync();
      return TRUE;
    case TCM_GETITEMCOUNT:
      return count;
    case TCM_GETCURSEL:
      return state->current;
    case TCM_SETCURSEL: {
      // No notifications for a change the program makes.
      if (index < 0 || index >= count) return -1;
      int previous = state->current;
      state->current = index;
      sync();
      return previous;
    }
    case TCM_ADJUSTRECT: {
      auto* rect = reinterpret_cast<RECT*>(lparam);
      if (!rect) return 0;
      int bar = window->widget ? window->widget->sizeHint().height() : 24;
      if (wparam) {
        rect->top -= bar;
        InflateRect(rect, 2, 2);
      } else {
        rect->top += bar;
        InflateRect(rect, -2, -2);
      }
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterCommonControls() { AddBuiltinClass(WC_TABCONTROL, TabProc, MakeTab); }

}  // namespace win::ui
