/*
 * Runs the tab, trackbar and up-down common controls on Qt widgets. Each control pairs a window
 * procedure with a factory for its widget, and both reach the same state struct, which StateOf
 * keeps in the Window. Tab and trackbar messages change that struct first and then push it into
 * the widget, if there is one; user input goes the other way, into the struct and then to the
 * parent as WM_NOTIFY or scroll messages. An up-down also keeps its position in step with the text
 * of a buddy window.
 */
#include "platform/ui/commctrl.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QStyleOptionSpinBox>
#include <QTabBar>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"

namespace win::ui {

namespace {

// Creates the state on first use, so a window procedure or a widget handler may come first. The
// cast is unchecked: a window must be asked for one T throughout its life, because a second type
// would misread the first one's memory.
template <class T>
T* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<T>();
  return static_cast<T*>(window.control.get());
}

// The header lives on this stack frame, which is enough because SendMessageW returns only after
// the parent has answered. The answer is passed back for codes where it matters, such as
// TCN_SELCHANGING; without a parent it is 0, which counts as consent.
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
  // TCM_SETITEMSIZE: 0 keeps the style's own size.
  int item_width = 0, item_height = 0;
};

// Shows a TabState and holds no tab data beyond the copies Sync makes. It overrides the mouse
// press without calling the base class, so Qt does not switch tabs by itself and the parent can be
// asked first.
class TabWidget : public QTabBar {
 public:
  TabWidget(HWND hwnd, QWidget* parent) : QTabBar(parent), hwnd_(hwnd) {
    setFocusPolicy(Qt::TabFocus);
    setDrawBase(true);
    setExpanding(false);
  }
  // Rebuilds the whole bar from the state instead of patching it, so an insert or delete needs no
  // index bookkeeping here. The current index goes in last, since adding and removing tabs lets
  // QTabBar move it.
  void Sync(const TabState& state) {
    syncing_ = true;
    while (count() > 0) removeTab(0);
    for (const auto& item : state.items) addTab(ToQString(item.text));
    setCurrentIndex(state.current);
    syncing_ = false;
  }
  void SetItemSize(int width, int height) {
    width_ = width;
    height_ = height;
    updateGeometry();
    update();
  }

 protected:
  // The parent may refuse the change (TCN_SELCHANGING answering nonzero).
  void mousePressEvent(QMouseEvent* event) override {
    int index = tabAt(event->position().toPoint());
    auto window = OwnWindow(hwnd_, this);
    if (!window || index < 0 || event->button() != Qt::LeftButton) return;
    auto* state = StateOf<TabState>(*window);
    if (index == state->current) return;
    // The order is ask, change, tell: during TCN_SELCHANGING the parent can still read the old tab
    // with TCM_GETCURSEL, and during TCN_SELCHANGE it already reads the new one.
    if (Notify(hwnd_, TCN_SELCHANGING)) return;
    state->current = index;
    Sync(*state);
    Notify(hwnd_, TCN_SELCHANGE);
  }
  // The width only binds fixed-width tabs; the height binds every tab.
  QSize tabSizeHint(int index) const override {
    QSize size = QTabBar::tabSizeHint(index);
    auto window = OwnWindow(hwnd_, this);
    if (width_ > 0 && window && (window->style & TCS_FIXEDWIDTH)) size.setWidth(width_);
    if (height_ > 0) size.setHeight(height_);
    return size;
  }

 private:
  HWND hwnd_;
  bool syncing_ = false;
  int width_ = 0, height_ = 0;
};

QWidget* MakeTab(Window& window, QWidget* parent) { return new TabWidget(window.hwnd, parent); }

LRESULT TabProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<TabState>(*window);
  auto& items = state->items;
  // Taken on entry. After an insert or erase this is the old number, which is why the delete
  // branch asks items.size() again.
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
      // The first tab becomes current, without a notification. Later inserts at or before the
      // current tab push it along: with current 1, an insert at 0 makes it 2, so the same tab
      // stays selected.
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
          // One place is kept for the terminator, so the text is cut when needed: "Settings" into
          // a cchTextMax of 5 gives "Sett".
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
    case TCM_SETITEMSIZE: {
      const LRESULT previous = MAKELONG(state->item_width, state->item_height);
      state->item_width = LOWORD(lparam);
      state->item_height = HIWORD(lparam);
      if (auto* tab = dynamic_cast<TabWidget*>(window->widget.data()))
        tab->SetItemSize(state->item_width, state->item_height);
      return previous;
    }
    case WM_SETFONT:
      // The titles are the bar's own text: they take the font, and the
      // bar its height.
      DefWindowProcW(hwnd, message, wparam, lparam);
      if (auto* tab = dynamic_cast<TabWidget*>(window->widget.data())) {
        tab->setFont(WindowFont(hwnd));
        tab->updateGeometry();
        tab->update();
      }
      return 0;
    // A nonzero wparam turns a display area into the window around it, zero the reverse. With a
    // bar of 24, the window 0,0,100,100 gives the display area 2,26,98,98, and that area gives the
    // window back. Without a widget the bar counts as 24 high.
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

// ---- Trackbar ------------------------------------------------------------------

struct TrackState : ControlState {
  int low = 0, high = 100, position = 0, page = 20, line = 1;
};

// Signals are blocked so that a position set by the program does not come back through
// valueChanged and reach the parent as a scroll message. The range goes in before the value
// because QSlider clamps a value to the range it has at that moment.
void SyncTrack(Window& window) {
  auto* state = StateOf<TrackState>(window);
  if (auto* slider = dynamic_cast<QSlider*>(window.widget.data())) {
    QSignalBlocker block(slider);
    slider->setRange(state->low, state->high);
    slider->setValue(state->position);
    slider->setPageStep(state->page);
    slider->setSingleStep(state->line);
  }
}

QWidget* MakeTrack(Window& window, QWidget* parent) {
  auto* slider = new QSlider((window.style & TBS_VERT) ? Qt::Vertical : Qt::Horizontal, parent);
  HWND hwnd = window.hwnd;
  // Builds the scroll message from the stored position, so the state must be updated before this
  // runs. Only the low 16 bits of the position fit into wparam; a parent with a larger range has
  // to ask with TBM_GETPOS.
  auto tell = [hwnd, slider](WORD code) {
    auto w = OwnWindow(hwnd, slider);
    if (!w) return;
    auto* state = StateOf<TrackState>(*w);
    HWND parent_hwnd = ::win::GetParent(hwnd);
    if (!parent_hwnd) return;
    UINT message = (w->style & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
    SendMessageW(parent_hwnd, message, MAKEWPARAM(code, static_cast<WORD>(state->position)), static_cast<LPARAM>(hwnd));
  };
  // While the thumb is dragged each new value sends TB_THUMBTRACK, and sliderReleased sends the
  // closing TB_ENDTRACK. A change by key or page click has no release, so it sends
  // TB_THUMBPOSITION and TB_ENDTRACK at once.
  QObject::connect(slider, &QSlider::valueChanged, slider, [hwnd, slider, tell](int value) {
    auto w = OwnWindow(hwnd, slider);
    if (!w) return;
    StateOf<TrackState>(*w)->position = value;
    tell(slider->isSliderDown() ? TB_THUMBTRACK : TB_THUMBPOSITION);
    if (!slider->isSliderDown()) tell(TB_ENDTRACK);
  });
  QObject::connect(slider, &QSlider::sliderReleased, slider, [tell] { tell(TB_ENDTRACK); });
  // SyncTrack finds the slider through window.widget, so the assignment must come before the call.
  window.widget = slider;
  SyncTrack(window);
  return slider;
}

LRESULT TrackProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<TrackState>(*window);
  // std::clamp needs its lower bound not above the upper one, hence the inner max: with low 50 and
  // high 10, which can occur between TBM_SETRANGEMIN and TBM_SETRANGEMAX, any value becomes 50.
  auto clamp = [&](int v) { return std::clamp(v, state->low, std::max(state->low, state->high)); };
  switch (message) {
    case TBM_GETPOS: return state->position;
    case TBM_GETRANGEMIN: return state->low;
    case TBM_GETRANGEMAX: return state->high;
    case TBM_SETPOS: state->position = clamp(static_cast<int>(static_cast<LONG>(lparam))); break;
    case TBM_SETRANGE:
      // Both ends are signed 16-bit words, so 0xFFFF in the low word means -1. The position is
      // then pulled into the new range.
      state->low = static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam)));
      state->high = static_cast<SHORT>(HIWORD(static_cast<DWORD>(lparam)));
      state->position = clamp(state->position);
      break;
    case TBM_SETRANGEMIN: state->low = static_cast<int>(static_cast<LONG>(lparam)); state->position = clamp(state->position); break;
    case TBM_SETRANGEMAX: state->high = static_cast<int>(static_cast<LONG>(lparam)); state->position = clamp(state->position); break;
    case TBM_SETPAGESIZE: { int old = state->page; state->page = static_cast<int>(lparam); SyncTrack(*window); return old; }
    case TBM_SETLINESIZE: { int old = state->line; state->line = static_cast<int>(lparam); SyncTrack(*window); return old; }
    case TBM_SETTICFREQ: return 0;
    default: return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  SyncTrack(*window);
  return 0;
}

// ---- Up-down ------------------------------------------------------------------

struct UpDownState : ControlState {
  int lower = 100;  // Windows' default range runs from 100 down to 0
  int upper = 0;
  int position = 0;
  int base = 10;
  HWND buddy = 0;
};

// In base 16 the buddy shows the position unsigned, as "0x" and at least
// four hex digits.
std::u16string FormatHexPosition(int value) {
  // 26 gives "0x001A" and -1 gives "0xFFFFFFFF"; the longest result, ten characters and a
  // terminator, fits the buffer.
  char digits[16];
  std::snprintf(digits, sizeof digits, "0x%04X", static_cast<unsigned>(value));
  return std::u16string(digits, digits + std::strlen(digits));
}

std::u16string FormatPosition(int value, bool thousands) {
  // Widening before the negation keeps the lowest int from overflowing. A separator goes in where
  // the digits still to come are a multiple of three: 1234567 has 7 digits, so breaks fall before
  // digits 1 and 4, counted from 0, giving 1 234 567.
  std::string digits = std::to_string(value < 0 ? -static_cast<long long>(value) : value);
  std::u16string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    // The product's locale groups with a no-break space.
    if (thousands && i > 0 && (n - i) % 3 == 0) out += u'\u00A0';
    out += static_cast<char16_t>(digits[i]);
  }
  return value < 0 ? u"-" + out : out;
}

void UpdateBuddy(Window& window) {
  auto* state = StateOf<UpDownState>(window);
  if (state->buddy && (window.style & UDS_SETBUDDYINT)) {
    std::u16string text = state->base == 16 ? FormatHexPosition(state->position)
                                            : FormatPosition(state->position, !(window.style & UDS_NOTHOUSANDS));
    SetWindowTextW(state->buddy, text.c_str());
  }
}

// The buddy's number, separators allowed in base 10 and an optional "0x"
// in base 16; false when it is not one.
bool ReadBuddy(HWND buddy, int base, int* value) {
  // On failure *value stays untouched. An empty text is no number, and neither is "0x" alone.
  std::u16string text = GetWindowTextString(buddy);
  if (base == 16) {
    std::size_t i = text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X') ? 2 : 0;
    if (i == text.size()) return false;
    std::uint64_t number = 0;
    for (; i < text.size(); ++i) {
      char16_t c = text[i];
      int digit = c >= u'0' && c <= u'9' ? c - u'0'
                  : c >= u'a' && c <= u'f' ? c - u'a' + 10
                  : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                           : -1;
      if (digit < 0) return false;
      number = number * 16 + static_cast<unsigned>(digit);
      // Checked after each digit, so the 64-bit sum cannot overflow however long the text is. The
      // result is read back as a signed int: "0xFFFFFFFF" gives -1, the reverse of
      // FormatHexPosition.
      if (number > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<int>(static_cast<std::uint32_t>(number));
    return true;
  }
  long long number = 0;
  bool negative = false, any = false;
  // Separators are skipped wherever they stand, so "-1,234" gives -1234.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'-' && i == 0) negative = true;
    else if (c >= u'0' && c <= u'9') {
      number = number * 10 + (c - u'0');
      any = true;
      if (number > 0x7FFFFFFF) return false;
    } else if (c != u'\u00A0' && c != u' ' && c != u',') return false;
  }
  if (!any) return false;
  *value = static_cast<int>(negative ? -number : number);
  return true;
}

void AttachBuddy(Window& window, HWND buddy) {
  auto* state = StateOf<UpDownState>(window);
  state->buddy = buddy;
  if (!buddy) return;
  if (window.style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) {
    RECT r, own;
    GetWindowRect(buddy, &r);
    POINT origin{r.left, r.top};
    // GetWindowRect answers in screen coordinates, but MoveWindow places a child relative to its
    // parent.
    ScreenToClient(::win::GetParent(buddy), &origin);
    GetClientRect(window.hwnd, &own);
    // A client width of 0 falls back to 16. With right alignment and a width of 16, a buddy 100
    // wide at x 10 becomes 84 wide and the up-down sits at x 94.
    int width = own.right > 0 ? own.right : 16;
    int buddy_w = r.right - r.left, buddy_h = r.bottom - r.top;
    // The up-down takes the buddy's edge, the buddy gives up that width.
    if (window.style & UDS_ALIGNRIGHT) {
      MoveWindow(buddy, origin.x, origin.y, buddy_w - width, buddy_h, TRUE);
      MoveWindow(window.hwnd, origin.x + buddy_w - width, origin.y, width, buddy_h, TRUE);
    } else {
      MoveWindow(buddy, origin.x + width, origin.y, buddy_w - width, buddy_h, TRUE);
      MoveWindow(window.hwnd, origin.x, origin.y, width, buddy_h, TRUE);
    }
  }
  UpdateBuddy(window);
}

class UpDownWidget : public QWidget {
 public:
  UpDownWidget(HWND hwnd, QWidget* parent) : QWidget(parent), hwnd_(hwnd) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QStyleOptionSpinBox option;
    option.initFrom(this);
    option.rect = rect();
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    option.frame = false;
    style()->drawComplexControl(QStyle::CC_SpinBox, &option, &painter, this);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (!OwnWindow(hwnd_, this)) return;
    bool horizontal = GetWindowLongW(hwnd_, GWL_STYLE) & static_cast<LONG>(UDS_HORZ);
    bool first_half = horizontal ? event->position().x() >= width() / 2 : event->position().y() < height() / 2;
    PressUpDownArrow(hwnd_, first_half ? 1 : -1);
  }

 private:
  HWND hwnd_;
};

QWidget* MakeUpDown(Window& window, QWidget* parent) { return new UpDownWidget(window.hwnd, parent); }

LRESULT UpDownProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<UpDownState>(*window);
  // The range may run downwards, as the default does, so the bounds are put in order first.
  auto clamp = [&](int v) { return std::clamp(v, std::min(state->lower, state->upper), std::max(state->lower, state->upper)); };
  switch (message) {
    case WM_CREATE:
      if (window->style & UDS_AUTOBUDDY) AttachBuddy(*window, ::win::GetWindow(hwnd, GW_HWNDPREV));
      return 0;
    case UDM_SETRANGE:
      // The low word is the upper limit and the high word the lower one, both signed; UDM_GETRANGE
      // packs them in the same order.
      state->upper = static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam)));
      state->lower = static_cast<SHORT>(HIWORD(static_cast<DWORD>(lparam)));
      return 0;
    case UDM_SETRANGE32:
      state->lower = static_cast<int>(static_cast<LONG>(wparam));
      state->upper = static_cast<int>(static_cast<LONG>(lparam));
      return 0;
    case UDM_GETRANGE:
      return MAKELONG(static_cast<WORD>(state->upper), static_cast<WORD>(state->lower));
    case UDM_GETRANGE32:
      if (wparam) *reinterpret_cast<int*>(wparam) = state->lower;
      if (lparam) *reinterpret_cast<int*>(lparam) = state->upper;
      return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
      int previous = state->position;
      int value = message == UDM_SETPOS ? static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam)))
                                        : static_cast<int>(static_cast<LONG>(lparam));
      state->position = clamp(value);
      UpdateBuddy(*window);
      return previous;
    }
    case UDM_GETPOS:
    case UDM_GETPOS32: {
      // With an integer buddy the buddy's text is the position.
      bool error = false;
      // Text the user typed is taken over here, not while typing. When it is no number or lies
      // outside the range, the stored position stays and the error is reported: through the
      // pointer for UDM_GETPOS32, in the high word for UDM_GETPOS.
      if (state->buddy && (window->style & UDS_SETBUDDYINT)) {
        int value;
        if (ReadBuddy(state->buddy, state->base, &value) && value == clamp(value)) state->position = value;
        else error = true;
      }
      if (message == UDM_GETPOS32) {
        if (lparam) *reinterpret_cast<BOOL*>(lparam) = error ? TRUE : FALSE;
        return state->position;
      }
      return MAKELONG(static_cast<WORD>(state->position), error ? 1 : 0);
    }
    case UDM_SETBUDDY: {
      HWND previous = state->buddy;
      AttachBuddy(*window, static_cast<HWND>(wparam));
      return previous;
    }
    case UDM_GETBUDDY:
      return state->buddy;
    case UDM_SETBASE: {
      if (wparam != 10 && wparam != 16) return 0;
      int previous = state->base;
      state->base = static_cast<int>(wparam);
      UpdateBuddy(*window);
      return previous;
    }
    case UDM_GETBASE:
      return state->base;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterCommonControls() {
  AddBuiltinClass(WC_TABCONTROL, TabProc, MakeTab);
  AddBuiltinClass(TRACKBAR_CLASS, TrackProc, MakeTrack);
  AddBuiltinClass(UPDOWN_CLASS, UpDownProc, MakeUpDown);
  RegisterListView();
  RegisterTreeView();
  RegisterAnimate();
  RegisterPickersAndTips();
}

}  // namespace win::ui

namespace win {

// One arrow press: take over typed text, ask the parent, move within the range, show the result
// and report it. A direction above 0 is the up arrow, any other value the down arrow. The answer
// to UDM_GETPOS32 is dropped; the message is sent for its side effect of copying the buddy's
// number into the position.
void PressUpDownArrow(HWND hwnd, int direction) {
  auto window = ui::GetWindow(hwnd);
  if (!window || !IsWindowEnabled(hwnd)) return;
  auto* state = ui::StateOf<ui::UpDownState>(*window);
  // The up arrow moves toward the upper limit, whichever way the range runs.
  SendMessageW(hwnd, UDM_GETPOS32, 0, 0);
  // With the default range, lower 100 and upper 0, the up arrow gives -1: 50 goes to 49.
  int step = (state->upper >= state->lower ? 1 : -1) * (direction > 0 ? 1 : -1);
  NMUPDOWN notice{{hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), UDN_DELTAPOS}, state->position, step};
  HWND parent = GetParent(hwnd);
  // The parent may refuse with a nonzero answer or change iDelta in the notice, which is why the
  // step is read back from there below.
  if (parent && SendMessageW(parent, WM_NOTIFY, notice.hdr.idFrom, reinterpret_cast<LPARAM>(&notice))) return;
  int low = std::min(state->lower, state->upper), high = std::max(state->lower, state->upper);
  int next = state->position + notice.iDelta;
  // With UDS_WRAP, running past one end lands on the other, whatever the size of the step: in a
  // range of 0 to 100, 101 gives 0. Without it the position stops at the end.
  if (next < low || next > high) {
    if (!(window->style & UDS_WRAP)) next = std::clamp(next, low, high);
    else next = next < low ? high : low;
  }
  // A press at a limit that changes nothing sends no scroll message and leaves the buddy's text as
  // it is.
  if (next == state->position) return;
  state->position = next;
  ui::UpdateBuddy(*window);
  if (parent) {
    UINT message = (window->style & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
    SendMessageW(parent, message, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(next)), static_cast<LPARAM>(hwnd));
    SendMessageW(parent, message, MAKEWPARAM(SB_ENDSCROLL, static_cast<WORD>(next)), static_cast<LPARAM>(hwnd));
  }
}

}  // namespace win
