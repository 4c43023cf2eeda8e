// The keyboard of the layer's windows: every key Qt delivers to one of them
// passes an application event filter on the GUI thread, which makes the
// key and character messages for the class library's pre-translate step
// (accelerators), sends WM_CONTEXTMENU for Shift+F10 and the Menu key and
// WM_HELP for F1, and runs the dialog keys: tab stops and groups (Qt's own
// focus chain knows nothing of WS_TABSTOP) and mnemonics. IsDialogMessageW
// runs the same dialog keys for messages of a message loop.
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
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
  for (HWND at = TreeParent(control); at; at = TreeParent(at)) {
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
  for (HWND at = hwnd; at; at = TreeParent(at))
    if (at == ancestor) return true;
  return false;
}

// ---- Mnemonics ------------------------------------------------------------------

// The character after the first single '&' ('&&' stands for '&'); 0 for none.
char16_t MnemonicOf(std::u16string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] == u'&') {
      ++i;
      continue;
    }
    return text[i + 1];
  }
  return 0;
}

char16_t UpperChar(char16_t c) { return static_cast<char16_t>(QChar(c).toUpper().unicode()); }

constexpr LRESULT kMnemonicCodes =
    DLGC_STATIC | DLGC_BUTTON | DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON | DLGC_RADIOBUTTON;

// The upper-case mnemonic of a button, group box or text static.
char16_t ControlMnemonic(HWND control) {
  LRESULT code = SendMessageW(control, WM_GETDLGCODE, 0, 0);
  if (!(code & kMnemonicCodes)) return 0;
  auto window = ui::GetWindow(control);
  if (!window) return 0;
  if (window->window_class && window->window_class->name == WC_STATIC) {
    if (window->style & SS_NOPREFIX) return 0;
    switch (window->style & SS_TYPEMASK) {
      case SS_LEFT: case SS_CENTER: case SS_RIGHT: case SS_SIMPLE: case SS_LEFTNOWORDWRAP: break;
      default: return 0;
    }
  }
  return UpperChar(MnemonicOf(window->text));
}

// What a mnemonic does to its control: a push button is clicked, a check
// box or radio button is focused and clicked, a static or group box sends
// the focus on to the next tab stop after it. With `click` false (more
// controls share the mnemonic) the focus only moves.
void ActivateMnemonic(HWND dialog, HWND control, bool click) {
  LRESULT code = SendMessageW(control, WM_GETDLGCODE, 0, 0);
  if (code & DLGC_STATIC) {
    HWND next = GetNextDlgTabItem(dialog, control, FALSE);
    if (next) Focus(dialog, CheckedInGroup(dialog, next));
    return;
  }
  if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
    if (click) SendMessageW(control, BM_CLICK, 0, 0);
    else Focus(dialog, control);
    return;
  }
  Focus(dialog, control);
  if (click) SendMessageW(control, BM_CLICK, 0, 0);
}

// The dialog's controls with mnemonic `c`, in order from the one after
// `from`; the first is acted on, several move the focus in turn.
bool DoMnemonic(HWND dialog, HWND from, char16_t c) {
  if (!c) return false;
  c = UpperChar(c);
  std::vector<HWND> all;
  Controls(dialog, &all);
  if (all.empty()) return false;
  auto place = std::find(all.begin(), all.end(), from);
  const std::size_t start = place == all.end() ? all.size() - 1 : static_cast<std::size_t>(place - all.begin());
  std::vector<HWND> matches;
  for (std::size_t step = 1; step <= all.size(); ++step) {
    HWND control = all[(start + step) % all.size()];
    if (Usable(control) && ControlMnemonic(control) == c) matches.push_back(control);
  }
  if (matches.empty()) return false;
  ActivateMnemonic(dialog, matches.front(), matches.size() == 1);
  return true;
}

// A character goes to a mnemonic: always with Alt (WM_SYSCHAR), and as a
// plain character when the focused control does not take characters.
bool CharacterIsMnemonic(UINT message, HWND control, char16_t c) {
  if (c < 0x20) return false;
  if (message == WM_SYSCHAR) return true;
  if (message != WM_CHAR) return false;
  LRESULT code = control ? SendMessageW(control, WM_GETDLGCODE, 0, 0) : 0;
  return !(code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS));
}

// ---- Key state and messages -------------------------------------------------------

// The key event being turned into messages, for GetKeyState.
struct KeyEventState {
  bool active = false;
  Qt::KeyboardModifiers modifiers;
  UINT virtual_key = 0;
};
thread_local KeyEventState t_key;

class KeyStateScope {
 public:
  KeyStateScope(Qt::KeyboardModifiers modifiers, UINT virtual_key) : saved_(t_key) {
    t_key.active = true;
    t_key.modifiers = modifiers;
    t_key.virtual_key = virtual_key;
  }
  ~KeyStateScope() { t_key = saved_; }

 private:
  KeyEventState saved_;
};

std::atomic<KeyMessageFilter> g_key_filter{nullptr};

UINT VirtualKeyFromQt(const QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Pause: return VK_PAUSE;
    case Qt::Key_CapsLock: return VK_CAPITAL;
    default: return ui::VirtualKeyOf(key);
  }
}

bool IsExtendedKey(UINT vk) {
  return (vk >= VK_PRIOR && vk <= VK_DOWN) || vk == VK_INSERT || vk == VK_DELETE || vk == VK_APPS;
}

LPARAM KeyLParam(const QKeyEvent* key, UINT vk, bool alt) {
  DWORD bits = 1 | ((key->nativeScanCode() & 0xFF) << 16);
  if (IsExtendedKey(vk)) bits |= 1u << 24;
  if (alt) bits |= 1u << 29;
  if (key->isAutoRepeat()) bits |= 1u << 30;
  return static_cast<LPARAM>(bits);
}

// The character Windows' TranslateMessage would make of the key.
char16_t CharacterOf(const QKeyEvent* key, UINT vk) {
  const Qt::KeyboardModifiers modifiers = key->modifiers();
  const bool ctrl = modifiers & Qt::ControlModifier;
  const QString text = key->text();
  if (!text.isEmpty()) return static_cast<char16_t>(text.at(0).unicode());
  // Events made without a text (by a program) still have their character.
  if (vk >= 'A' && vk <= 'Z') {
    if (ctrl) return static_cast<char16_t>(vk - 'A' + 1);
    return static_cast<char16_t>((modifiers & Qt::ShiftModifier) ? vk : vk + 0x20);
  }
  if (ctrl) return 0;
  if (vk >= '0' && vk <= '9') return static_cast<char16_t>(vk);
  switch (vk) {
    case VK_SPACE: return u' ';
    case VK_RETURN: return u'\r';
    case VK_ESCAPE: return 0x1B;
    case VK_BACK: return 0x08;
    case VK_TAB: return u'\t';
    default: return 0;
  }
}

MSG MakeMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  MSG msg{};
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  msg.time = GetTickCount();
  QPoint cursor = QCursor::pos();
  msg.pt = POINT{cursor.x(), cursor.y()};
  return msg;
}

bool RunKeyFilter(MSG* msg) {
  KeyMessageFilter filter = g_key_filter.load();
  return filter && filter(msg);
}

// ---- Context help ----------------------------------------------------------------

struct HelpId {
  std::weak_ptr<ui::Window> window;
  DWORD id = 0;
};
std::mutex g_help_mutex;
std::map<HWND, HelpId> g_help_ids;

// The window's id, else the nearest parent's or owner's.
DWORD InheritedHelpId(HWND hwnd) {
  for (int depth = 0; hwnd && depth < 64; ++depth) {
    if (DWORD id = GetWindowContextHelpId(hwnd)) return id;
    HWND up = GetParent(hwnd);
    if (!up) up = GetWindow(hwnd, GW_OWNER);
    hwnd = up;
  }
  return 0;
}

void SendHelp(HWND target) {
  HELPINFO info{};
  info.cbSize = sizeof(info);
  info.iContextType = HELPINFO_WINDOW;
  info.iCtrlId = GetDlgCtrlID(target);
  info.hItemHandle = target;
  info.dwContextId = InheritedHelpId(target);
  QPoint cursor = QCursor::pos();
  info.MousePos = POINT{cursor.x(), cursor.y()};
  SendMessageW(target, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
}

// ---- The filter --------------------------------------------------------------------

// The dialog whose keys a window takes part in, and the control within it
// (0 when the dialog itself has the keys).
HWND KeyDialog(HWND hwnd, HWND* control) {
  *control = hwnd;
  if (HWND dialog = NavigatingDialog(hwnd)) return dialog;
  if (IsDialogWindow(hwnd) && !IsControlParent(hwnd)) {
    *control = 0;
    return hwnd;
  }
  return 0;
}

// One key pressed in `focus`; true when it was taken.
bool HandleKey(HWND focus, const QKeyEvent* key) {
  const UINT vk = VirtualKeyFromQt(key);
  const Qt::KeyboardModifiers modifiers = key->modifiers();
  const bool shift = modifiers & Qt::ShiftModifier;
  const bool ctrl = modifiers & Qt::ControlModifier;
  const bool alt = modifiers & Qt::AltModifier;
  KeyStateScope scope(modifiers, vk);

  if (vk) {
    MSG down = MakeMessage(focus, (alt || vk == VK_F10) ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, KeyLParam(key, vk, alt));
    if (RunKeyFilter(&down)) return true;
    if (!IsWindow(focus)) return true;
  }
  const char16_t c = CharacterOf(key, vk);
  const UINT char_message = (alt && !ctrl) ? WM_SYSCHAR : WM_CHAR;
  if (c) {
    MSG character = MakeMessage(focus, char_message, c, KeyLParam(key, vk, alt));
    if (RunKeyFilter(&character)) return true;
    if (!IsWindow(focus)) return true;
  }

  if ((vk == VK_F10 && shift && !ctrl && !alt) || (vk == VK_APPS && !ctrl && !alt)) {
    // lParam -1: from the keyboard, the receiver picks the place.
    SendMessageW(focus, WM_CONTEXTMENU, focus, static_cast<LPARAM>(static_cast<DWORD>(0xFFFFFFFFu)));
    return true;
  }
  if (vk == VK_F1 && !shift && !ctrl && !alt) {
    SendHelp(focus);
    return true;
  }
  // Alt+Space: the character goes to the window, whose default handling
  // opens the top-level window's menu.
  if (c == u' ' && alt && !ctrl) {
    SendMessageW(focus, WM_SYSCHAR, c, KeyLParam(key, vk, alt));
    return true;
  }

  HWND control = 0;
  HWND dialog = KeyDialog(focus, &control);
  if (!dialog) return false;
  if (c && (!ctrl || alt) && CharacterIsMnemonic(char_message, control, c) && DoMnemonic(dialog, control, c))
    return true;
  if (ctrl || alt) return false;
  switch (vk) {
    case kVkTab:
    case kVkLeft:
    case kVkRight:
    case kVkUp:
    case kVkDown:
      return Navigate(dialog, control, vk, shift);
    default:
      return false;
  }
}

// The window a widget's keys belong to: its own, or the control it is part
// of (an editable combo box's line). Widgets of another top-level window
// (a chooser or a combo box's drop-down list parented to a control) keep
// their keys.
HWND WindowOf(QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  HWND hwnd = widget ? ui::HwndFromWidget(widget) : 0;
  QWidget* own = hwnd ? ui::WidgetOf(hwnd) : nullptr;
  return own && own->window() == widget->window() ? hwnd : 0;
}

class KeyFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyRelease) {
      last_event_ = nullptr;
      return false;
    }
    // The platform's own context-menu event for the Menu key comes after
    // the key, which already sent WM_CONTEXTMENU.
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard && WindowOf(watched))
      return true;
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    // Qt offers a key the focused widget ignored to its parents, each time
    // through this filter: the key is handled once, at the first one.
    if (event == last_event_ && last_receiver_ && last_receiver_ != widget && widget->isAncestorOf(last_receiver_))
      return false;
    last_event_ = event;
    last_receiver_ = widget;
    HWND focus = WindowOf(widget);
    if (!focus) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!HandleKey(focus, key)) return false;
    key->accept();
    return true;
  }

 private:
  const QEvent* last_event_ = nullptr;
  QPointer<QWidget> last_receiver_;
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
  HWND control = msg->hwnd == dialog ? GetFocus() : msg->hwnd;
  if (msg->message == WM_KEYDOWN) {
    bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    if (Navigate(dialog, control, msg->wParam, shift)) return TRUE;
  }
  if (msg->message == WM_CHAR || msg->message == WM_SYSCHAR) {
    const auto c = static_cast<char16_t>(msg->wParam);
    if (CharacterIsMnemonic(msg->message, control, c) && DoMnemonic(dialog, control, c)) return TRUE;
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
  qApp->installEventFilter(new KeyFilter(qApp));
}

LRESULT DefaultHelp(HWND hwnd, WPARAM wparam, LPARAM lparam) {
  // Up to the parent of a child, to the owner of a top-level window.
  const bool child = (static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)) & WS_CHILD) != 0;
  HWND up = child ? GetParent(hwnd) : ::win::GetWindow(hwnd, GW_OWNER);
  if (up && up != hwnd) return SendMessageW(up, WM_HELP, wparam, lparam);
  return TRUE;
}

}  // namespace ui

SHORT GetKeyState(int virtual_key) {
  Qt::KeyboardModifiers modifiers;
  UINT current = 0;
  const bool gui = QCoreApplication::instance() && GetCurrentThreadId() == GetGuiThreadId();
  if (t_key.active) {
    modifiers = t_key.modifiers;
    current = t_key.virtual_key;
  } else if (gui) {
    modifiers = QGuiApplication::keyboardModifiers();
  }
  bool down = false;
  switch (virtual_key) {
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT: down = modifiers & Qt::ShiftModifier; break;
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL: down = modifiers & Qt::ControlModifier; break;
    case VK_MENU: case VK_LMENU: case VK_RMENU: down = modifiers & Qt::AltModifier; break;
    case VK_LBUTTON: down = gui && (QGuiApplication::mouseButtons() & Qt::LeftButton); break;
    case VK_RBUTTON: down = gui && (QGuiApplication::mouseButtons() & Qt::RightButton); break;
    case VK_MBUTTON: down = gui && (QGuiApplication::mouseButtons() & Qt::MiddleButton); break;
    default: down = current != 0 && static_cast<UINT>(virtual_key) == current; break;
  }
  return down ? static_cast<SHORT>(-0x8000) : static_cast<SHORT>(0);
}

KeyMessageFilter SetKeyMessageFilter(KeyMessageFilter filter) { return g_key_filter.exchange(filter); }

BOOL SetWindowContextHelpId(HWND hwnd, DWORD context_id) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard lock(g_help_mutex);
  for (auto it = g_help_ids.begin(); it != g_help_ids.end();)
    it = it->second.window.expired() ? g_help_ids.erase(it) : std::next(it);
  if (context_id) g_help_ids[hwnd] = HelpId{window, context_id};
  else g_help_ids.erase(hwnd);
  return TRUE;
}

DWORD GetWindowContextHelpId(HWND hwnd) {
  auto window = ui::GetWindow(hwnd);
  if (!window) return 0;
  std::lock_guard lock(g_help_mutex);
  auto it = g_help_ids.find(hwnd);
  // A handle whose window is gone keeps nothing of it.
  if (it == g_help_ids.end() || it->second.window.lock() != window) return 0;
  return it->second.id;
}

}  // namespace win
