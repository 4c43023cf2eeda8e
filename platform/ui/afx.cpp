/*
 * Ties C++ objects to window handles and carries messages from the window procedure to them. A
 * process-wide map links a handle to its CWnd; AfxWndProc looks the object up there and hands it
 * the message, which goes through WindowProc and OnWndMsg to a handler, or falls through to the
 * procedure the window had before. Creation sets a hook first, so the object is attached while its
 * window is being made. Dialogs build on this with templates, a modal run and data exchange, where
 * a failed check unwinds by exception to UpdateData. The application object supplies the main
 * window used as default owner, and the module state supplies the handles for resources.
 */
#include "platform/ui/afx.h"

#include <QApplication>

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/resource_chain.h"
#include "platform/module_state.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/window_internal.h"

namespace afx {

namespace {

// Guards HandleMap, which windows of different threads share. It is not recursive, so code holding
// it must not call MapHandle or FromHandlePermanent.
std::mutex g_map_mutex;
// Allocated on first use and not freed, so the map still exists for CWnd destructors that run
// while static objects are being destroyed.
std::map<HWND, CWnd*>& HandleMap() {
  static auto* map = new std::map<HWND, CWnd*>;
  return *map;
}

// Wrappers for windows without an object of their own; they die with the
// window (WM_NCDESTROY).
thread_local std::map<HWND, std::unique_ptr<CWnd>>* t_temporary = nullptr;

// A null `wnd` removes the entry; erasing a handle that is not there does nothing, so teardown
// paths may both call this.
void MapHandle(HWND hwnd, CWnd* wnd) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  if (wnd) HandleMap()[hwnd] = wnd;
  else HandleMap().erase(hwnd);
}

// Thrown by CDataExchange::Fail and caught in UpdateData; it leaves DoDataExchange at the first
// failed value, so later exchanges do not run.
struct DataExchangeFailure {};

CWinApp* g_app = nullptr;

}  // namespace

// ---- CWnd ------------------------------------------------------------------

CWnd::~CWnd() {
  // The object owns its window, even one that was merely attached: call Detach first to keep the
  // window alive. Temporary wrappers are excluded because they stand for windows they do not own.
  // The derived part is already gone here, so messages sent by the destruction reach CWnd's own
  // virtuals; a class that needs its OnDestroy or PostNcDestroy must destroy the window earlier.
  if (m_hWnd && IsWindow(m_hWnd) && !temporary_) {
    HWND hwnd = m_hWnd;
    // The window outlives no object that handles its messages.
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
      // With AfxWndProc installed, WM_NCDESTROY comes back through Dispatch, which clears m_hWnd,
      // and the unmapping below is then skipped.
      win::DestroyWindow(hwnd);
    }
  }
  // Still set for a window of another thread, one already gone, or one whose procedure is not
  // AfxWndProc; the map must not keep a pointer to a dead object.
  if (m_hWnd) MapHandle(m_hWnd, nullptr);
}

// The lock covers the lookup and not the life of the object returned, which stays the caller's
// concern.
CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  auto it = HandleMap().find(hwnd);
  return it == HandleMap().end() ? nullptr : it->second;
}

// The permanent object wins over a wrapper. A wrapper has no handlers and is not in the shared
// map, so it serves for calls on the window and receives no messages. Do not store the pointer:
// once the window is gone, a later call on the same thread may free the wrapper.
CWnd* CWnd::FromHandle(HWND hwnd) {
  if (!hwnd || !IsWindow(hwnd)) return nullptr;
  if (CWnd* wnd = FromHandlePermanent(hwnd)) return wnd;
  if (!t_temporary) t_temporary = new std::map<HWND, std::unique_ptr<CWnd>>;
  // Wrappers of destroyed windows are swept here, when a lookup finds no permanent object, and not
  // at the moment the window dies.
  for (auto it = t_temporary->begin(); it != t_temporary->end();) {
    if (!IsWindow(it->first)) it = t_temporary->erase(it);
    else ++it;
  }
  auto& slot = (*t_temporary)[hwnd];
  if (!slot) {
    slot = std::make_unique<CWnd>();
    slot->m_hWnd = hwnd;
    // Must be set, or the wrapper's destructor would destroy a window it does not own.
    slot->temporary_ = true;
  }
  return slot.get();
}

// Records the link without touching the window procedure, so messages reach the object only if
// AfxWndProc is already installed; SubclassWindow does both. Refused for a null handle or while
// the object still holds a window.
BOOL CWnd::Attach(HWND hwnd) {
  if (!hwnd || m_hWnd) return FALSE;
  m_hWnd = hwnd;
  MapHandle(hwnd, this);
  return TRUE;
}

// Leaves the window and its procedure as they are. With no window it returns 0.
HWND CWnd::Detach() {
  HWND hwnd = m_hWnd;
  if (hwnd) MapHandle(hwnd, nullptr);
  m_hWnd = 0;
  return hwnd;
}

// Attaching comes first: once AfxWndProc is installed, a message for an unmapped window would go
// to DefWindowProcW and bypass the window's previous procedure.
BOOL CWnd::SubclassWindow(HWND hwnd) {
  if (!Attach(hwnd)) return FALSE;
  auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
  // A window already using AfxWndProc keeps m_pfnSuper null. Storing AfxWndProc there would make
  // DefWindowProc call back into this object without end.
  if (previous != &AfxWndProc) {
    m_pfnSuper = previous;
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc));
  }
  PreSubclassWindow();
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  if (!parent) return FALSE;
  HWND control = win::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
  return control ? SubclassWindow(control) : FALSE;
}

// Gives the window its previous procedure back before unmapping it, the reverse of SubclassWindow.
// With m_pfnSuper null there is nothing to restore and this is a plain Detach.
HWND CWnd::UnsubclassWindow() {
  if (m_pfnSuper) SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  return Detach();
}

void AttachOnCreate(HWND hwnd, void* context) { static_cast<CWnd*>(context)->SubclassWindow(hwnd); }

// The hook runs SubclassWindow on the new window during creation, so m_hWnd is set by the hook and
// not from the returned handle. The rectangle holds corners while the call takes a size: {10, 20,
// 110, 70} gives position 10, 20 and size 100 by 50.
BOOL CWnd::CreateEx(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id, LPVOID param) {
  SetNextWindowCreateHook(&AttachOnCreate, this);
  HWND hwnd = CreateWindowExW(ex_style, class_name, window_name, style, rect.left, rect.top, rect.right - rect.left,
                              rect.bottom - rect.top, parent ? parent->m_hWnd : 0, static_cast<HMENU>(id), 0, param);
  // Cleared whether or not creation worked, so a window made later cannot be attached to this
  // object by a leftover hook.
  SetNextWindowCreateHook(nullptr, nullptr);
  if (!hwnd) {
    // Creation can fail after the hook has attached the object; detaching leaves it free for
    // another attempt.
    if (m_hWnd) Detach();
    return FALSE;
  }
  return TRUE;
}

BOOL CWnd::Create(LPCWSTR class_name, LPCWSTR window_name, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, class_name, window_name, style | WS_CHILD, rect, parent, id);
}

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  return win::DestroyWindow(m_hWnd);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) const {
  return SendMessageW(m_hWnd, message, wparam, lparam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) const {
  return PostMessageW(m_hWnd, message, wparam, lparam);
}
void CWnd::SetWindowText(const std::u16string& text) { SetWindowTextW(m_hWnd, text.c_str()); }
std::u16string CWnd::GetWindowText() const { return GetWindowTextString(m_hWnd); }
// Like GetParent and SetFocus, this may return a temporary wrapper, so the rules of FromHandle
// apply to the pointer.
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(win::GetDlgItem(m_hWnd, id)); }
int CWnd::GetDlgCtrlID() const { return win::GetDlgCtrlID(m_hWnd); }
CWnd* CWnd::GetParent() const { return FromHandle(win::GetParent(m_hWnd)); }
BOOL CWnd::EnableWindow(BOOL enable) { return win::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return win::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int command) { return win::ShowWindow(m_hWnd, command); }
void CWnd::ShowScrollBar(UINT bar, BOOL show) { win::ShowScrollBar(m_hWnd, static_cast<int>(bar), show); }
BOOL CWnd::IsWindowVisible() const { return win::IsWindowVisible(m_hWnd); }
DWORD CWnd::GetStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_STYLE)); }
DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }

// FALSE means the style was already as asked, and nothing is written. Bits in both masks end up
// set, since `add` is applied last: style 0x5 with remove 0x1 and add 0x3 gives 0x7.
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
  DWORD style = GetStyle();
  DWORD now = (style & ~remove) | add;
  if (now == style) return FALSE;
  SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(now));
  // Nonzero flags (such as SWP_FRAMECHANGED) ask for a SetWindowPos that leaves size, position,
  // order and activation alone, so just the extra flags take effect.
  if (flags) SetWindowPos(m_hWnd, 0, 0, 0, 0, 0, flags | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
  DWORD style = GetExStyle();
  DWORD now = (style & ~remove) | add;
  if (now == style) return FALSE;
  SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(now));
  if (flags) SetWindowPos(m_hWnd, 0, 0, 0, 0, 0, flags | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT milliseconds, TIMERPROC proc) {
  return win::SetTimer(m_hWnd, id, milliseconds, proc);
}
BOOL CWnd::KillTimer(UINT_PTR id) { return win::KillTimer(m_hWnd, id); }
void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
  win::MoveWindow(m_hWnd, x, y, width, height, repaint);
}
void CWnd::MoveWindow(const RECT& r, BOOL repaint) { MoveWindow(r.left, r.top, r.right - r.left, r.bottom - r.top, repaint); }
void CWnd::GetClientRect(RECT* rect) const { win::GetClientRect(m_hWnd, rect); }
void CWnd::GetWindowRect(RECT* rect) const { win::GetWindowRect(m_hWnd, rect); }
CWnd* CWnd::SetFocus() { return FromHandle(win::SetFocus(m_hWnd)); }
void CWnd::Invalidate(BOOL erase) { InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::UpdateWindow() { win::UpdateWindow(m_hWnd); }
void CWnd::SetFont(HFONT font, BOOL redraw) { SendMessage(WM_SETFONT, font, redraw); }
HFONT CWnd::GetFont() const { return static_cast<HFONT>(SendMessage(WM_GETFONT)); }
void CWnd::CheckDlgButton(int id, UINT check) { win::CheckDlgButton(m_hWnd, id, check); }
UINT CWnd::IsDlgButtonChecked(int id) const { return win::IsDlgButtonChecked(m_hWnd, id); }
void CWnd::SetDlgItemText(int id, const std::u16string& text) { SetDlgItemTextW(m_hWnd, id, text.c_str()); }
std::u16string CWnd::GetDlgItemText(int id) const { return GetWindowTextString(win::GetDlgItem(m_hWnd, id)); }

// Runs the virtual DoDataExchange in one direction: TRUE from controls to members, FALSE from
// members to controls. Members stored before a failing one keep their new values. Exceptions of
// other types pass through to the caller.
BOOL CWnd::UpdateData(BOOL save_and_validate) {
  CDataExchange dx(this, save_and_validate);
  try {
    DoDataExchange(&dx);
  } catch (const DataExchangeFailure&) {
    return FALSE;
  }
  return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

// One handler per message number: mapping it again replaces the earlier one. It runs before the
// built-in cases of OnWndMsg, so a handler for WM_COMMAND or WM_NOTIFY takes the place of
// OnCommand or OnNotify.
void CWnd::MapMessage(UINT message, MessageHandler handler) { messages_[message] = std::move(handler); }
// Stored as a range of one id. Entries are appended and OnCommand takes the first match, so an
// earlier mapping wins over a later one that overlaps it.
void CWnd::MapCommand(UINT id, WORD code, CommandHandler handler) {
  commands_.push_back({id, id, code, [h = std::move(handler)](UINT) { h(); }});
}
// Both ends belong to the range, and the handler receives the id that matched.
void CWnd::MapCommandRange(UINT first, UINT last, WORD code, std::function<void(UINT)> handler) {
  commands_.push_back({first, last, code, std::move(handler)});
}
void CWnd::MapNotify(UINT id, UINT code, NotifyHandler handler) { notifies_.push_back({id, code, std::move(handler)}); }
void CWnd::MapReflectedNotify(UINT code, std::function<BOOL(NMHDR*, LRESULT*)> handler) {
  reflected_notifies_[code] = std::move(handler);
}
void CWnd::MapReflectedCommand(WORD code, std::function<BOOL()> handler) { reflected_commands_[code] = std::move(handler); }

// `result` starts at 0, so a handler that reports the message as handled without setting a result
// answers 0.
LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wparam, lparam, &result)) result = DefWindowProc(message, wparam, lparam);
  return result;
}

// Finds the control a parent's message is about and offers it to that control's own object first.
// The handle's place depends on the message: inside the structure for WM_NOTIFY and WM_DRAWITEM,
// in lparam itself for WM_COMMAND and the colour messages. Controls without a permanent object are
// passed over.
bool CWnd::ReflectToChild(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  HWND child = 0;
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lparam);
    if (header) child = header->hwndFrom;
  } else if (message == WM_COMMAND) {
    child = static_cast<HWND>(lparam);
  } else if (message == WM_DRAWITEM) {
    auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
    if (item) child = item->hwndItem;
  } else if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
    child = static_cast<HWND>(lparam);
  }
  // No control means a menu or accelerator command, for instance. A message naming this window
  // itself is not reflected, as it is already here.
  if (!child || child == m_hWnd) return false;
  CWnd* wnd = FromHandlePermanent(child);
  return wnd && wnd->OnChildNotify(message, wparam, lparam, result);
}

// Draw and colour messages fall through to FALSE here, so a control that wants them overrides this
// method. A reflected command handler gets no result pointer, so the sender sees whatever value
// the caller started with.
BOOL CWnd::OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lparam);
    auto it = reflected_notifies_.find(header->code);
    if (it != reflected_notifies_.end()) return it->second(header, result);
  } else if (message == WM_COMMAND) {
    auto it = reflected_commands_.find(HIWORD(static_cast<DWORD>(wparam)));
    if (it != reflected_commands_.end()) return it->second();
  }
  return FALSE;
}

// The order sets priority: the child control's object, then the mapped handler, then the virtuals.
// FALSE lets WindowProc pass the message on to DefWindowProc.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (ReflectToChild(message, wparam, lparam, result)) return TRUE;
  if (auto it = messages_.find(message); it != messages_.end()) {
    *result = it->second(wparam, lparam);
    return TRUE;
  }
  switch (message) {
    case WM_COMMAND:
      if (OnCommand(wparam, lparam)) {
        *result = 0;
        return TRUE;
      }
      return FALSE;
    case WM_NOTIFY:
      return OnNotify(wparam, lparam, result);
    case WM_TIMER:
      // Reset before the call because the flag from an earlier timer message may still be set. An
      // OnTimer override that does not call the base version consumes the timer; one that does
      // also lets the window's own procedure see it.
      timer_passed_on_ = false;
      OnTimer(wparam);
      if (timer_passed_on_) return FALSE;
      *result = 0;
      return TRUE;
    case WM_DESTROY:
      OnDestroy();
      // Reported as unhandled on purpose, so the window's previous procedure can do its own
      // cleanup after OnDestroy.
      return FALSE;
    default:
      return FALSE;
  }
}

void CWnd::OnTimer(UINT_PTR) { timer_passed_on_ = true; }

// The low word of wparam is the id and the high word the notification code: 0x00010064 is id 100
// with code 1. An id that matches with a different code is not handled, and the message goes on.
BOOL CWnd::OnCommand(WPARAM wparam, LPARAM) {
  UINT id = LOWORD(static_cast<DWORD>(wparam));
  WORD code = HIWORD(static_cast<DWORD>(wparam));
  for (auto& entry : commands_) {
    if (id >= entry.first && id <= entry.last && entry.code == code) {
      entry.handler(id);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lparam, LRESULT* result) {
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  if (!header) return FALSE;
  for (auto& entry : notifies_) {
    if (entry.id == header->idFrom && entry.code == header->code) {
      *result = 0;
      // *result is zeroed first, so the handler writes to it only when the sender expects another
      // answer.
      entry.handler(header, result);
      return TRUE;
    }
  }
  return FALSE;
}

// With no saved procedure the window belongs to AfxWndProc alone, and the system default answers.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (m_pfnSuper) return CallWindowProcW(m_pfnSuper, m_hWnd, message, wparam, lparam);
  return DefWindowProcW(m_hWnd, message, wparam, lparam);
}

// The handle is copied first because a handler may clear m_hWnd. PostNcDestroy may delete the
// object, so it has to stay the last use of `this`; the result returned after it is a local.
LRESULT CWnd::Dispatch(UINT message, WPARAM wparam, LPARAM lparam) {
  HWND hwnd = m_hWnd;
  LRESULT result = WindowProc(message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // The window is gone: the object lets go of it, then may go itself.
    WNDPROC super = m_pfnSuper;
    (void)super;
    MapHandle(hwnd, nullptr);
    m_hWnd = 0;
    m_pfnSuper = nullptr;
    PostNcDestroy();
  }
  return result;
}

// A window with this procedure but no mapped object, such as after a Detach, still gets default
// handling.
LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
  if (!wnd) return DefWindowProcW(hwnd, message, wparam, lparam);
  return wnd->Dispatch(message, wparam, lparam);
}

// ---- Data exchange -----------------------------------------------------------

HWND CDataExchange::PrepareCtrl(int id) {
  // The id is remembered even when the control is missing; Fail then finds nothing to focus and
  // just throws. The edit flag is reset so that a selection is not sent to a control that is not
  // an edit.
  HWND control = win::GetDlgItem(m_pDlgWnd->m_hWnd, id);
  m_idLastControl = id;
  m_bEditLastControl = FALSE;
  return control;
}

HWND CDataExchange::PrepareEditCtrl(int id) {
  HWND control = PrepareCtrl(id);
  // Has to follow PrepareCtrl, which clears the flag.
  m_bEditLastControl = TRUE;
  return control;
}

// When filling controls, nobody typed a wrong value, so focus is left alone. When saving, the
// focus moves to the last prepared control, which is why a check must come straight after the
// exchange of its value.
void CDataExchange::Fail() {
  if (!m_bSaveAndValidate) throw DataExchangeFailure{};
  HWND control = win::GetDlgItem(m_pDlgWnd->m_hWnd, m_idLastControl);
  if (control) {
    win::SetFocus(control);
    if (m_bEditLastControl) SendMessageW(control, EM_SETSEL, 0, -1);
  }
  throw DataExchangeFailure{};
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  HWND control = dx->PrepareCtrl(id);
  if (!control) return;
  if (dx->m_bSaveAndValidate) {
    value = static_cast<int>(SendMessageW(control, BM_GETCHECK, 0, 0));
  } else {
    // Values other than 0, 1 and 2 (unchecked, checked, indeterminate) show as unchecked; the
    // member itself is not changed.
    int check = (value >= 0 && value <= 2) ? value : 0;
    SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(check), 0);
  }
}

namespace {
// Asks the window layer for class and style and compares the type bits as a whole, since button
// types are numbers within BS_TYPEMASK and not separate flags.
bool IsRadio(HWND hwnd) {
  auto window = win::ui::GetWindow(hwnd);
  if (!window || window->window_class->name != WC_BUTTON) return false;
  DWORD type = window->style & BS_TYPEMASK;
  return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}
}  // namespace

// Walks the siblings from the first button on. Other controls in between are skipped without using
// up an index: for radio, label, radio with the last one checked, the value is 1. When filling, an
// index matching no button, such as -1, leaves the whole group unchecked.
void DDX_Radio(CDataExchange* dx, int id, int& value) {
  HWND control = dx->PrepareCtrl(id);
  if (!control) return;
  if (dx->m_bSaveAndValidate) value = -1;
  int index = 0;
  for (HWND h = control; h; h = win::GetWindow(h, GW_HWNDNEXT)) {
    // The first control carries WS_GROUP itself, so the test starts with its next sibling; the
    // following WS_GROUP begins another group.
    if (h != control && (GetWindowLongW(h, GWL_STYLE) & WS_GROUP)) break;
    if (!IsRadio(h)) continue;
    if (dx->m_bSaveAndValidate) {
      if (SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    } else {
      SendMessageW(h, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    ++index;
  }
}

void DDX_Text(CDataExchange* dx, int id, std::u16string& value) {
  HWND control = dx->PrepareEditCtrl(id);
  if (!control) return;
  if (dx->m_bSaveAndValidate) value = GetWindowTextString(control);
  else SetWindowTextW(control, value.c_str());
}

namespace {
// Reads or writes a decimal number within minimum..maximum. Spaces and tabs around it and one
// leading sign are accepted, while empty text or other characters are refused. On failure Fail
// throws before *value is assigned, so the caller's member keeps its old value.
void TextNumber(CDataExchange* dx, int id, long long* value, bool is_signed, long long minimum, long long maximum) {
  HWND control = dx->PrepareEditCtrl(id);
  if (!control) return;
  if (!dx->m_bSaveAndValidate) {
    std::string digits = std::to_string(*value);
    std::u16string text(digits.begin(), digits.end());
    SetWindowTextW(control, text.c_str());
    return;
  }
  std::u16string text = GetWindowTextString(control);
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  // At least one digit must follow the sign. An unsigned field refuses any minus, even "-0".
  bool ok = i < text.size() && text[i] >= u'0' && text[i] <= u'9' && (is_signed || !negative);
  long long number = 0;
  for (; ok && i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    number = number * 10 + (text[i] - u'0');
    // One above the maximum is let through because the sign is applied later: for int, 2147483648
    // must survive to become -2147483648, and without a minus the range test below refuses it.
    // Stopping here also keeps long digit strings from overflowing `number`.
    if (number > maximum + 1) ok = false;
  }
  while (ok && i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  if (negative) number = -number;
  // `i` short of the end means leftover text: "12a" stops at index 2 of 3 and is refused. The
  // message box comes before Fail so that the focus set there is not taken by the box.
  if (!ok || i != text.size() || number < minimum || number > maximum) {
    AfxMessageBox(is_signed ? u"Введите целое число." : u"Введите положительное целое число.", MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
  }
  *value = number;
}
}  // namespace

void DDX_Text(CDataExchange* dx, int id, int& value) {
  // Starting from the current value matters when the control is missing: TextNumber then returns
  // without writing, and the member is assigned its own value again.
  long long v = value;
  TextNumber(dx, id, &v, true, INT32_MIN, INT32_MAX);
  value = static_cast<int>(v);
}

void DDX_Text(CDataExchange* dx, int id, UINT& value) {
  long long v = value;
  TextNumber(dx, id, &v, false, 0, UINT32_MAX);
  value = static_cast<UINT>(v);
}

// In Win32 terms -1 stands for no selection both ways: CB_GETCURSEL returns it and CB_SETCURSEL
// with it clears the choice.
void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
  HWND control = dx->PrepareCtrl(id);
  if (!control) return;
  if (dx->m_bSaveAndValidate) index = static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0));
  else SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// When filling, it limits typing in the last prepared control, so call it right after that
// control's DDX_Text. When saving, it counts UTF-16 units, so a character outside the basic plane
// counts as two.
void DDV_MaxChars(CDataExchange* dx, const std::u16string& value, int count) {
  if (!dx->m_bSaveAndValidate) {
    if (HWND control = win::GetDlgItem(dx->m_pDlgWnd->m_hWnd, dx->m_idLastControl))
      SendMessageW(control, EM_LIMITTEXT, static_cast<WPARAM>(count), 0);
    return;
  }
  if (static_cast<int>(value.size()) > count) {
    std::string n = std::to_string(count);
    std::u16string text = u"Введите не более " + std::u16string(n.begin(), n.end()) + u" символов.";
    AfxMessageBox(text.c_str(), MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
  }
}

// Both bounds are allowed values. The member has already been stored by DDX_Text when this runs,
// so a refused number stays in it although UpdateData returns FALSE.
void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum) {
  if (!dx->m_bSaveAndValidate || (value >= minimum && value <= maximum)) return;
  std::string a = std::to_string(minimum), b = std::to_string(maximum);
  std::u16string text = u"Введите целое число от " + std::u16string(a.begin(), a.end()) + u" до " +
                        std::u16string(b.begin(), b.end()) + u".";
  AfxMessageBox(text.c_str(), MB_OK | MB_ICONEXCLAMATION);
  dx->Fail();
}

// ---- CDialog ---------------------------------------------------------------------

CDialog::CDialog(UINT template_id, CWnd* parent)
    : m_nIDHelp(template_id), m_lpszTemplateName(MAKEINTRESOURCEW(static_cast<WORD>(template_id))), m_pParentWnd(parent) {}

CDialog::CDialog(LPCWSTR template_name, CWnd* parent) : m_lpszTemplateName(template_name), m_pParentWnd(parent) {}

// Keeps a copy, which from then on takes precedence over a resource name, including one given to
// Create later.
void CDialog::SetTemplate(const DialogTemplate& dialog_template) {
  template_ = dialog_template;
  has_template_ = true;
}

// A template set directly is paired with the current resource handle. Otherwise the module chain
// is searched, and if no module has the dialog, the resource handle is tried. `instance` is the
// module the template came from, for use when the window is created.
bool CDialog::LoadTemplate(DialogTemplate* out, HINSTANCE* instance) const {
  if (has_template_) {
    *out = template_;
    *instance = AfxGetResourceHandle();
    return true;
  }
  if (!m_lpszTemplateName) return false;
  HINSTANCE module = orvex::FindResourceModule(m_lpszTemplateName, RT_DIALOG);
  if (!module) module = AfxGetResourceHandle();
  *instance = module;
  return LoadDialogTemplate(module, m_lpszTemplateName, out);
}

BOOL CDialog::CreateFromTemplate(CWnd* parent) {
  DialogTemplate tmpl;
  HINSTANCE instance = 0;
  if (!LoadTemplate(&tmpl, &instance)) return FALSE;
  HWND parent_hwnd = parent ? parent->m_hWnd : (m_pParentWnd ? m_pParentWnd->m_hWnd : 0);
  // Without a parent of its own the dialog is owned by the main window. The main window's own
  // dialog must not own itself, and a WS_CHILD template needs a real parent, so neither takes this
  // default.
  if (!parent_hwnd && AfxGetMainWnd() && AfxGetMainWnd() != this && !(tmpl.style & WS_CHILD))
    parent_hwnd = AfxGetMainWnd()->m_hWnd;
  // Attached before the first message, so OnInitDialog and the rest reach
  // this object.
  SetNextWindowCreateHook(&AttachOnCreate, this);
  HWND hwnd = CreateDialogFromTemplate(instance, tmpl, parent_hwnd, nullptr, 0);
  SetNextWindowCreateHook(nullptr, nullptr);
  return hwnd != 0;
}

// The window is made first, still hidden, and `show` is passed to the loop that runs it. The null
// parent makes CreateFromTemplate use m_pParentWnd and then the main window.
std::intptr_t CDialog::RunModal(bool show) {
  modal_ = true;
  if (!CreateFromTemplate(nullptr)) {
    modal_ = false;
    return -1;
  }
  std::intptr_t result = RunModalDialog(m_hWnd, show);
  modal_ = false;
  return result;
}

std::intptr_t CDialog::DoModal() { return RunModal(true); }
std::intptr_t CDialog::DoModalHidden() { return RunModal(false); }

BOOL CDialog::Create(UINT template_id, CWnd* parent) {
  m_lpszTemplateName = MAKEINTRESOURCEW(static_cast<WORD>(template_id));
  m_nIDHelp = template_id;
  if (parent) m_pParentWnd = parent;
  return CreateFromTemplate(parent);
}

BOOL CDialog::CreateIndirect(const DialogTemplate& dialog_template, CWnd* parent) {
  SetTemplate(dialog_template);
  if (parent) m_pParentWnd = parent;
  return CreateFromTemplate(parent);
}

void CDialog::EndDialog(int result) {
  if (m_hWnd) win::EndDialog(m_hWnd, result);
}

// Fills the controls from the members; an override that skips this must do so itself. By Win32
// convention TRUE lets the dialog set the default focus.
BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

// A failed exchange leaves the dialog open with the offending control focused. Overrides should
// call this last, since it ends the dialog.
void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// The answer of WM_INITDIALOG is what OnInitDialog returns, so the message does not go on to
// DefWindowProc. A handler mapped for it replaces OnInitDialog, and with it the initial filling of
// controls.
LRESULT CDialog::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    LRESULT handled = 0;
    if (CWnd::OnWndMsg(message, wparam, lparam, &handled)) return handled;
    return OnInitDialog();
  }
  return CWnd::WindowProc(message, wparam, lparam);
}

BOOL CDialog::OnCommand(WPARAM wparam, LPARAM lparam) {
  // Mapped handlers come first, so mapping IDOK or IDCANCEL replaces OnOK or OnCancel.
  if (CWnd::OnCommand(wparam, lparam)) return TRUE;
  WORD code = HIWORD(static_cast<DWORD>(wparam));
  if (code != BN_CLICKED) return FALSE;
  switch (LOWORD(static_cast<DWORD>(wparam))) {
    case IDOK: OnOK(); return TRUE;
    case IDCANCEL: OnCancel(); return TRUE;
    default: return FALSE;
  }
}

// ---- The application -----------------------------------------------------------------

void EnsureUiApplication() {
  // QApplication keeps a reference to argc and uses argv for its whole life, so both are static
  // here. An existing Qt application is left as it is.
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char name[] = "orvex";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  InitWindowLayer();
  InstallKeyMessageFilter();
}

// The object constructed last becomes the one AfxGetApp returns; the destructor clears the pointer
// only if it is still its own.
CWinApp::CWinApp() { g_app = this; }
CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

int CWinApp::Run() {
  EnsureUiApplication();
  exit_code_ = QApplication::exec();
  return exit_code_;
}

int CWinApp::RunApplication(int argc, char** argv) {
  if (!QCoreApplication::instance()) {
    // Qt holds argc by reference, so a parameter of this function would not live long enough.
    static int stored_argc = 0;
    stored_argc = argc;
    new QApplication(stored_argc, argv);
  }
  EnsureUiApplication();
  if (!m_hInstance) m_hInstance = GetModuleHandleW(nullptr);
  // Refusing to start skips the loop but still runs ExitInstance, whose default then returns 0
  // because no exit code was stored.
  if (!InitInstance()) return ExitInstance();
  Run();
  return ExitInstance();
}

CWinApp* AfxGetApp() { return g_app; }
CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

// Both handles are the current deliverable's (platform/module_state.h).
HINSTANCE AfxGetInstanceHandle() {
  // An instance set explicitly comes first, then the deliverable's own module, then the program's.
  win::ModuleState* state = win::CurrentModuleState();
  if (state->instance) return state->instance;
  return state->module ? state->module : GetModuleHandleW(nullptr);
}
void AfxSetInstanceHandle(HINSTANCE module) { win::CurrentModuleState()->instance = module; }

HINSTANCE AfxGetResourceHandle() {
  if (HINSTANCE resource = win::CurrentModuleState()->resource) return resource;
  if (HINSTANCE instance = orvex::GetResourceInstance()) return instance;
  return AfxGetInstanceHandle();
}
void AfxSetResourceHandle(HINSTANCE module) { win::CurrentModuleState()->resource = module; }

int AfxMessageBox(LPCWSTR text, UINT type, UINT) {
  CWnd* main = AfxGetMainWnd();
  std::u16string caption = u"ORVEX";
  return MessageBoxW(main ? main->m_hWnd : GetActiveWindow(), text, caption.c_str(), type);
}

// With a buffer size of 0, LoadStringW stores a pointer to the resource text in place of copying
// it. That text need not end in a zero, so the string is built from the returned length. A missing
// string shows an empty message.
int AfxMessageBox(UINT string_id, UINT type, UINT help_id) {
  const WCHAR* text = nullptr;
  int length = LoadStringW(AfxGetResourceHandle(), string_id, reinterpret_cast<LPWSTR>(&text), 0);
  std::u16string message = length > 0 ? std::u16string(text, static_cast<std::size_t>(length)) : std::u16string();
  return AfxMessageBox(message.c_str(), type, help_id == UINT(-1) ? string_id : help_id);
}

}  // namespace afx
