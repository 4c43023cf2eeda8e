// Keyboard navigation of dialogs by WS_TABSTOP and WS_GROUP, for
// IsDialogMessageW and for the keys Qt delivers to dialog controls (an
// application event filter on the GUI thread, so Qt's own focus chain,
// which knows nothing of tab stops, does not decide).
#include <QApplication>
#include <QKeyEvent>

#include <algorithm>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

constexpr WPARAM kVkTab = 0x09;
constexpr WPARAM kVkReturn = 0x0D;
constexpr WPARAM kVkEscape = 0x1B;
constexpr WPARAM kVkLeft = 0x25;
constexpr WPARAM kVkUp = 0x26;
constexpr WPARAM kVkRight = 0x27;
constexpr WPARAM kVkDown = 0x28;

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)); }

bool IsDialogWindow(HWND hwnd) {
  auto window = ui::GetWindow(hwnd);
  return window && window->window_class && window->window_class->name == u"#32770";
}

// A child whose controls navigate with its parent's.
bool IsControlParent(HWND hwnd) {
  if (static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)) & WS_EX_CONTROLPARENT) return true;
  return IsDialogWindow(hwnd) && (StyleOf(hwnd) & DS_CONTROL);
}

bool Usable(HWND hwnd) {
  DWORD style = StyleOf(hwnd);
  return (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

// The dialog's controls in navigation order, those of control parents
// taking their parent's place.
void Controls(HWND parent, std::vector<HWND>* out, int depth = 0) {
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (IsControlParent(child) && depth < 8) {
      if (Usable(child)) Controls(child, out, depth + 1);
      continue;
    }
    out->push_back(child);
  }
}

// The dialog whose navigation a control takes part in: the nearest
// dialog above it that is not itself a control parent.
HWND NavigatingDialog(HWND control) {
  for (HWND at = GetParent(control); at; at = GetParent(at)) {
    if (IsControlParent(at)) continue;
    if (IsDialogWindow(at)) return at;
    return 0;
  }
  return 0;
}

bool IsAutoRadio(HWND hwnd) {
  auto window = ui::GetWindow(hwnd);
  return window && window->window_class->name == WC_BUTTON && (window->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
}

// Tabbing into a radio group lands on its checked button.
HWND CheckedInGroup(HWND dialog, HWND radio) {
  if (!(SendMessageW(radio, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON)) return radio;
  if (SendMessageW(radio, BM_GETCHECK, 0, 0) == BST_CHECKED) return radio;
  HWND at = radio;
  for (int guard = 0; guard < 256; ++guard) {
    at = GetNextDlgGroupItem(dialog, at, FALSE);
    if (!at || at == radio) break;
    if ((SendMessageW(at, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) && SendMessageW(at, BM_GETCHECK, 0, 0) == BST_CHECKED)
      return at;
  }
  return radio;
}

void Focus(HWND dialog, HWND control) {
  if (!control) return;
  SetFocus(control);
  // An edit's text is selected when the keyboard brings the focus there.
  if (SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(control, EM_SETSEL, 0, -1);
  (void)dialog;
}

// The key's navigation; true when it was taken.
bool Navigate(HWND dialog, HWND control, WPARAM key, bool shift) {
  LRESULT code = control ? SendMessageW(control, WM_GETDLGCODE, key, 0) : 0;
  if (code & DLGC_WANTALLKEYS) return false;
  switch (key) {
    case kVkTab: {
      if (code & DLGC_WANTTAB) return false;
      HWND next = GetNextDlgTabItem(dialog, control, shift ? TRUE : FALSE);
      if (next) Focus(dialog, CheckedInGroup(dialog, next));
      return true;
    }
    case kVkLeft:
    case kVkUp:
    case kVkRight:
    case kVkDown: {
      if ((code & DLGC_WANTARROWS) || !control) return false;
      HWND next = GetNextDlgGroupItem(dialog, control, (key == kVkLeft || key == kVkUp) ? TRUE : FALSE);
      if (!next || next == control) return true;
      Focus(dialog, next);
      if (IsAutoRadio(next)) SendMessageW(next, BM_CLICK, 0, 0);
      return true;
    }
    case kVkReturn: {
      int id = IDOK;
      if (code & DLGC_DEFPUSHBUTTON || code & DLGC_UNDEFPUSHBUTTON) {
        id = GetDlgCtrlID(control);
      } else {
        LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        if (HIWORD(static_cast<DWORD>(def)) == DC_HASDEFID) id = LOWORD(static_cast<DWORD>(def));
      }
      HWND button = GetDlgItem(dialog, id);
      if (button && !IsWindowEnabled(button)) return true;
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), static_cast<LPARAM>(button));
      return true;
    }
    case kVkEscape: {
      HWND cancel = GetDlgItem(dialog, IDCANCEL);
      if (cancel && !IsWindowEnabled(cancel)) return true;
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), static_cast<LPARAM>(cancel));
      return true;
    }
    default:
      return false;
  }
}

bool IsSelfOrDescendant(HWND ancestor, HWND hwnd) {
  for (HWND at = hwnd; at; at = GetParent(at))
    if (at == ancestor) return true;
  return false;
}

// Tab, Shift+Tab and the arrows that reach a dialog's control through Qt.
class NavigationFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    WPARAM vk = 0;
    switch (key->key()) {
      case Qt::Key_Tab:
      case Qt::Key_Backtab: vk = kVkTab; break;
      case Qt::Key_Left: vk = kVkLeft; break;
      case Qt::Key_Right: vk = kVkRight; break;
      case Qt::Key_Up: vk = kVkUp; break;
      case Qt::Key_Down: vk = kVkDown; break;
      default: return false;
    }
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    HWND control = ui::HwndFromWidget(widget);
    HWND dialog = control ? NavigatingDialog(control) : 0;
    if (!dialog) return false;
    bool shift = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
    return Navigate(dialog, control, vk, shift);
  }
};

}  // namespace

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all;
  Controls(dialog, &all);
  std::vector<HWND> stops;
  for (HWND child : all)
    if ((StyleOf(child) & WS_TABSTOP) && Usable(child)) stops.push_back(child);
  if (stops.empty()) return 0;
  // From a control that is no tab stop, its place in the order counts.
  auto place = std::find(all.begin(), all.end(), control);
  if (place == all.end()) return previous ? stops.back() : stops.front();
  const std::size_t at = static_cast<std::size_t>(place - all.begin());
  if (previous) {
    for (std::size_t i = at; i-- > 0;)
      if ((StyleOf(all[i]) & WS_TABSTOP) && Usable(all[i])) return all[i];
    return stops.back();
  }
  for (std::size_t i = at + 1; i < all.size(); ++i)
    if ((StyleOf(all[i]) & WS_TABSTOP) && Usable(all[i])) return all[i];
  return stops.front();
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all;
  Controls(dialog, &all);
  auto place = std::find(all.begin(), all.end(), control);
  if (place == all.end()) return 0;
  std::size_t at = static_cast<std::size_t>(place - all.begin());
  // The group: from its WS_GROUP control up to the next one.
  std::size_t first = at;
  while (first > 0 && !(StyleOf(all[first]) & WS_GROUP)) --first;
  std::size_t end = at + 1;
  while (end < all.size() && !(StyleOf(all[end]) & WS_GROUP)) ++end;
  const std::size_t size = end - first;
  for (std::size_t step = 1; step < size; ++step) {
    std::size_t offset = at - first;
    std::size_t i = first + (previous ? (offset + size - step) % size : (offset + step) % size);
    if (Usable(all[i])) return all[i];
  }
  return control;
}

BOOL IsDialogMessageW(HWND dialog, MSG* msg) {
  if (!dialog || !msg || !IsSelfOrDescendant(dialog, msg->hwnd)) return FALSE;
  if (msg->message == WM_KEYDOWN) {
    bool shift = (QApplication::keyboardModifiers() & Qt::ShiftModifier) != 0;
    if (Navigate(dialog, msg->hwnd == dialog ? GetFocus() : msg->hwnd, msg->wParam, shift)) return TRUE;
  }
  TranslateMessage(msg);
  DispatchMessageW(msg);
  return TRUE;
}

namespace ui {

void InstallDialogNavigation() {
  static bool installed = false;
  if (installed || !qApp) return;
  installed = true;
  qApp->installEventFilter(new NavigationFilter(qApp));
}

}  // namespace ui

}  // namespace win
