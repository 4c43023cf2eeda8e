/*
 * Implements the Win32 window model on top of Qt: window classes, handles, messages, timers,
 * default handling, geometry and focus. Each window keeps its own style, rectangle, text and
 * procedure, and on the GUI thread it may also have a Qt widget that mirrors them, so most
 * functions update the window record first and the widget second. A message runs directly when the
 * window belongs to the calling thread; otherwise it goes through the owner thread's inbox while
 * the sender waits and serves its own inbox. Posted messages and timer ticks go to thread queues,
 * which a Qt event drains on the GUI thread. InitWindowLayer has to run on the GUI thread before
 * windows can get widgets.
 */
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "platform/ui/imagelist_internal.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/system_menu.h"

namespace win {

namespace ui {

// The length is passed explicitly, so the text needs no terminator and embedded nulls survive the
// conversion in both directions.
QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string FromQString(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// ---- Classes ---------------------------------------------------------------

namespace {

// Guards the class map. It is not recursive, so FindWindowClass, AddBuiltinClass and
// AliasBuiltinClass must not be called while it is held.
std::mutex g_class_mutex;
// Maps the upper-cased class name to the class. The map is allocated once and not destroyed, so
// threads still running during process exit can go on using it.
std::map<std::u16string, std::shared_ptr<const WindowClass>>& Classes() {
  static auto* classes = new std::map<std::u16string, std::shared_ptr<const WindowClass>>;
  return *classes;
}

// Turns a class name or a small integer atom into a map key. Atom 0x80 becomes "#128", while
// "Button" and "BUTTON" both become "BUTTON", which makes class lookup case-insensitive.
std::u16string ClassKey(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) {
    // Atoms of the built-in dialog-template classes.
    auto atom = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
    std::u16string text = u"#";
    for (char c : std::to_string(atom)) text += static_cast<char16_t>(c);
    return text;
  }
  return ToUpper(name);
}

std::once_flag g_builtin_once;

}  // namespace

// Registers a built-in control class, replacing an entry of the same name. The builtin flag is
// what makes UnregisterClassW refuse to remove it.
void AddBuiltinClass(const char16_t* name, WNDPROC proc, WidgetFactory factory, int wnd_extra) {
  auto window_class = std::make_shared<WindowClass>();
  window_class->name = name;
  window_class->info.lpfnWndProc = proc;
  window_class->info.cbWndExtra = wnd_extra;
  window_class->factory = factory;
  window_class->builtin = true;
  std::lock_guard<std::mutex> lock(g_class_mutex);
  Classes()[ToUpper(name)] = std::move(window_class);
}

// Makes a second key point at the same class object, so GetClassNameW on a window created through
// the alias reports the original name. An unknown name leaves the map unchanged.
void AliasBuiltinClass(const char16_t* alias, const char16_t* name) {
  std::lock_guard<std::mutex> lock(g_class_mutex);
  auto it = Classes().find(ToUpper(name));
  if (it != Classes().end()) Classes()[ToUpper(alias)] = it->second;
}

// Looks a class up by name or atom and returns shared ownership, so the result stays valid even if
// the class is unregistered afterwards. A null or unknown name gives null.
std::shared_ptr<const WindowClass> FindWindowClass(LPCWSTR name) {
  // The built-ins are registered on the first lookup. This has to happen before the lock below,
  // because AddBuiltinClass and AliasBuiltinClass take the same mutex.
  std::call_once(g_builtin_once, RegisterBuiltinControls);
  if (!name) return nullptr;
  std::u16string key = ClassKey(name);
  std::lock_guard<std::mutex> lock(g_class_mutex);
  auto it = Classes().find(key);
  return it == Classes().end() ? nullptr : it->second;
}

// ---- Window objects --------------------------------------------------------

void Window::OnEnable(bool enabled) {
  // The style bit changes before the widget and before WM_ENABLE, so a handler that reads the
  // style already sees the new state.
  if (enabled) style &= ~WS_DISABLED;
  else style |= WS_DISABLED;
  if (widget) {
    widget->setEnabled(enabled);
    // Qt disables a widget's child windows with it; the windows this one
    // owns (a modal dialog over it, say) keep their own state, as on Windows.
    if (!enabled)
      for (QObject* object : widget->children()) {
        auto* owned = qobject_cast<QWidget*>(object);
        if (!owned || !owned->isWindow()) continue;
        // An owned widget with no handle of its own resolves to this window through its Qt parent.
        // This window has just been marked WS_DISABLED, so the test below then leaves that widget
        // disabled.
        const HWND hwnd_of = ui::HwndFromWidget(owned);
        auto owned_window = hwnd_of ? GetWindow(hwnd_of) : nullptr;
        if (owned_window && !(owned_window->style & WS_DISABLED)) owned->setEnabled(true);
      }
  }
  SendMessageW(hwnd, WM_ENABLE, enabled ? TRUE : FALSE, 0);
}

std::shared_ptr<Window> GetWindow(HWND hwnd) {
  if (hwnd == 0) return nullptr;
  return std::dynamic_pointer_cast<Window>(WindowFromHandle(hwnd));
}

// Returns the window for a handle only if `part` is its widget or lies somewhere beneath it. This
// catches a handle that has come to mean another window than the one the Qt object belongs to.
std::shared_ptr<Window> OwnWindow(HWND hwnd, const QObject* part) {
  auto window = GetWindow(hwnd);
  if (!window || !window->widget) return nullptr;
  for (const QObject* object = part; object; object = object->parent())
    if (object == window->widget.data()) return window;
  return nullptr;
}

// Climbs the Qt parents to the nearest object carrying a handle, so an inner part of a composite
// control resolves to the control itself.
HWND HwndFromWidget(const QObject* object) {
  for (; object; object = object->parent()) {
    // A stored 0 is still a valid value and ends the climb with "no window". DestroyWindow relies
    // on this to cut dying widgets off from a parent that lives on.
    QVariant value = object->property("orvex_hwnd");
    if (value.isValid()) return value.toUInt();
  }
  return 0;
}

// Links both directions: the window to its widget, and the widget back to its handle. The window's
// hwnd must be set before this call, because its value is copied into the property.
void BindWidget(Window& window, QWidget* widget) {
  window.widget = widget;
  if (widget) widget->setProperty("orvex_hwnd", static_cast<uint>(window.hwnd));
}

// Places the widget directly beneath that of the next sibling in z-order. With the z-order A, B,
// C, a call for A puts it under B, so A is painted first and B covers it where they overlap. When
// no later sibling has a widget under the same Qt parent, the widget goes on top.
void StackInPaintOrder(HWND hwnd) {
  QWidget* widget = WidgetOf(hwnd);
  if (!widget) return;
  // The qualification is needed: inside this namespace the one-argument GetWindow hides the
  // Win32-style function that takes a command.
  for (HWND next = ::win::GetWindow(hwnd, GW_HWNDNEXT); next; next = ::win::GetWindow(next, GW_HWNDNEXT)) {
    QWidget* next_widget = WidgetOf(next);
    if (next_widget && next_widget->parentWidget() == widget->parentWidget()) {
      widget->stackUnder(next_widget);
      return;
    }
  }
  widget->raise();
}

QWidget* WidgetOf(HWND hwnd) {
  auto window = GetWindow(hwnd);
  return window ? window->widget.data() : nullptr;
}

// Pushes the stored rectangle to Qt, which wants a width and height rather than right and bottom
// edges. A rectangle of 10, 20, 110, 70 becomes position 10, 20 and size 100 by 50.
void ApplyGeometry(Window& window) {
  if (!window.widget) return;
  window.widget->setGeometry(window.rect.left, window.rect.top, window.rect.right - window.rect.left,
                             window.rect.bottom - window.rect.top);
}

// Reports a control event to the parent as WM_COMMAND, with the control id in the low word and the
// code in the high word: id 5 with code 1 arrives as 0x00010005. It is sent, not posted, so the
// parent has finished handling it when this returns. A control without a parent reports nothing.
void NotifyParent(HWND control, WORD code) {
  HWND parent = ::win::GetParent(control);
  if (!parent) return;
  SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
               static_cast<LPARAM>(control));
}

// ---- The GUI thread and Qt -------------------------------------------------

namespace {

// Zero until InitWindowLayer runs. Comparing it with the current thread id decides whether Qt
// widgets may be used.
std::atomic<DWORD> g_gui_thread{0};
constexpr UINT kSentMessagesPending = 0x03FE;  // private: "serve the sends waiting for you"
const QEvent::Type kPumpEvent = static_cast<QEvent::Type>(QEvent::User + 0x4F52);

// Receives one Qt event for any number of queued messages and drains the thread's message queue in
// response.
class Pump : public QObject {
 public:
  bool event(QEvent* event) override;
  // True while a pump event is on its way, so a burst of posted messages costs one Qt event
  // instead of one each.
  std::atomic<bool> pending{false};
};
// Non-null also means that the window layer is up: InitWindowLayer returns early on it and
// WakeHook does nothing without it.
Pump* g_pump = nullptr;

}  // namespace

}  // namespace ui

using ui::Window;

// ---- Cross-thread SendMessage --------------------------------------------

namespace {

// One cross-thread send, shared by the sender and the target so that it outlives whichever lets go
// first. The request fields are filled in before it is queued and not changed afterwards.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  // `result` and `done` are written and read under the mutex of the sender's inbox, not the
  // target's.
  LRESULT result = 0;
  bool done = false;
  DWORD sender;
};

// A thread's mailbox for cross-thread sends. `changed` is signalled both when a send arrives and
// when a reply to this thread's own send is ready, so one wait covers both.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<SentMessage>> incoming;
};

std::mutex g_inbox_mutex;
std::map<DWORD, std::shared_ptr<Inbox>>& Inboxes() {
  static auto* inboxes = new std::map<DWORD, std::shared_ptr<Inbox>>;
  return *inboxes;
}

// Creates the inbox on first use by either side, so a sender can queue work for a thread that has
// not yet looked at its own inbox. The global mutex covers only the map; each inbox has its own.
std::shared_ptr<Inbox> InboxOf(DWORD thread_id) {
  std::lock_guard<std::mutex> lock(g_inbox_mutex);
  auto& slot = Inboxes()[thread_id];
  if (!slot) slot = std::make_shared<Inbox>();
  return slot;
}

// Depth of cross-thread sends being handled on this thread. It is a counter because a handler that
// itself sends across threads can start serving another send before it returns.
thread_local int t_in_send = 0;

// Runs the window procedure on the calling thread. The local reference keeps the window object
// alive even if the procedure destroys the window while handling the message.
LRESULT CallOwnProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = ui::GetWindow(hwnd);
  if (!window || !window->proc) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return window->proc(hwnd, message, wparam, lparam);
}

// Runs what other threads sent to this one, replying to each.
void ServeIncomingSends() {
  auto inbox = InboxOf(GetCurrentThreadId());
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    {
      // The lock is held only to take one entry. The window procedure runs without it, since it
      // may send messages itself and come back into this function.
      std::lock_guard<std::mutex> lock(inbox->mutex);
      if (inbox->incoming.empty()) return;
      sent = inbox->incoming.front();
      inbox->incoming.pop_front();
    }
    ++t_in_send;
    LRESULT result = CallOwnProc(sent->hwnd, sent->message, sent->wparam, sent->lparam);
    --t_in_send;
    auto reply_to = InboxOf(sent->sender);
    {
      // The result is stored under the sender's mutex, the one it holds while testing `done`. The
      // sender therefore cannot miss the reply between its test and its wait.
      std::lock_guard<std::mutex> lock(reply_to->mutex);
      sent->result = result;
      sent->done = true;
    }
    reply_to->changed.notify_all();
  }
}

// How long a send waits for its target thread to take it. A thread that
// has not looked at its messages for five seconds is not responding (the
// same mark Windows uses): its senders are given up, not hung with it.
std::atomic<DWORD> g_send_take_limit{ui::testing::kDefaultSendTakeLimit};

// Takes `sent` back from the target's inbox; false when the target has
// taken it already (it runs or ran, and its reply will come).
bool Withdraw(Inbox& inbox, const std::shared_ptr<SentMessage>& sent) {
  std::lock_guard<std::mutex> lock(inbox.mutex);
  auto& queue = inbox.incoming;
  auto it = std::find(queue.begin(), queue.end(), sent);
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

// Queues the message in the target's inbox, wakes the target and blocks until the reply comes.
// While it waits, this thread goes on serving sends addressed to itself, so window procedures can
// run on it before this returns.
LRESULT SendAcrossThreads(DWORD target, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hwnd;
  sent->message = message;
  sent->wparam = wparam;
  sent->lparam = lparam;
  sent->sender = GetCurrentThreadId();
  auto target_inbox = InboxOf(target);
  {
    std::lock_guard<std::mutex> lock(target_inbox->mutex);
    target_inbox->incoming.push_back(sent);
  }
  target_inbox->changed.notify_all();
  // The marker wakes the target wherever it waits: GetMessageW, a pumping
  // wait or Qt's loop.
  if (!PostQueueMessage(target, 0, ui::kSentMessagesPending, 0, 0)) {
    EnsureThreadMessageQueue();
  }
  // The target may never look again (it waits for this thread, or it
  // ended): a send it has not taken by the limit is withdrawn and fails.
  // One it has taken is waited for however long its window takes.
  const auto give_up_at =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_send_take_limit.load());
  // Becomes true once a withdrawal has failed, meaning that the target has started on the message.
  // From then on neither the time limit nor a vanished window ends the wait.
  bool taken = false;
  auto own = InboxOf(sent->sender);
  for (;;) {
    // Sends to this thread are served while it waits, so two threads that
    // send to each other do not deadlock.
    ServeIncomingSends();
    std::unique_lock<std::mutex> lock(own->mutex);
    if (sent->done) return sent->result;
    // A send may have arrived after ServeIncomingSends returned and before the lock was taken. Its
    // notification is already past, so it has to be served now rather than waited for.
    if (!own->incoming.empty()) continue;
    // Replies and new sends end this wait at once. The 50 ms cap exists for the checks below,
    // which nothing signals: the time limit and whether the window still exists.
    own->changed.wait_for(lock, std::chrono::milliseconds(50));
    if (sent->done) return sent->result;
    // Withdraw locks the target's inbox. Holding this thread's lock as well could deadlock two
    // threads that give up on each other at the same moment.
    lock.unlock();
    if (taken) continue;
    const bool window_gone = !IsWindow(hwnd);
    if (!window_gone && std::chrono::steady_clock::now() < give_up_at) continue;
    // Removing the entry under the target's lock settles the race. Either it was still queued and
    // will not run, so failure can be reported, or the target has it and the reply must be
    // awaited.
    if (Withdraw(*target_inbox, sent)) {
      SetLastError(window_gone ? ERROR_INVALID_WINDOW_HANDLE : ERROR_TIMEOUT);
      return 0;
    }
    taken = true;
  }
}

}  // namespace

namespace ui::testing {

void SetSendTakeLimit(DWORD milliseconds) { g_send_take_limit.store(milliseconds); }

}  // namespace ui::testing

// Runs the procedure directly for a window of the calling thread, otherwise hands over to
// SendAcrossThreads. A result of 0 can be a genuine answer as well as a failure; only the last
// error tells them apart.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  if (thread == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (thread == GetCurrentThreadId()) return CallOwnProc(hwnd, message, wparam, lparam);
  return SendAcrossThreads(thread, hwnd, message, wparam, lparam);
}

// Queues the message on the thread that owns the window and returns without waiting. With a zero
// handle it becomes a message to the calling thread's own queue.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (hwnd == 0) return PostThreadMessageW(GetCurrentThreadId(), message, wparam, lparam);
  DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
  if (thread == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostQueueMessage(thread, hwnd, message, wparam, lparam);
}

// True only while this thread handles a message sent from another thread; a direct same-thread
// send does not count.
BOOL InSendMessage() { return t_in_send > 0 ? TRUE : FALSE; }

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return proc ? proc(hwnd, message, wparam, lparam) : 0;
}

// ---- Timers ----------------------------------------------------------------

namespace {

// A timer belongs either to a window, identified by handle and id, or to a thread when `hwnd` is
// 0, identified by thread and id.
struct Timer {
  HWND hwnd;
  UINT_PTR id;
  DWORD thread;
  UINT period;
  TIMERPROC proc;
  std::chrono::steady_clock::time_point due;
  bool posted = false;  // a WM_TIMER waits in the queue: no second one
};

// Keeps all timers in one list, watched by a single background thread that only posts WM_TIMER.
// The callbacks and window procedures run later on the owning thread, when it dispatches the
// message. mutex_ guards every field.
class TimerService {
 public:
  // Creates a timer, or resets the period, callback and due time of an existing one with the same
  // identity. A window timer can be set only by the thread that owns the window.
  UINT_PTR Set(HWND hwnd, UINT_PTR id, UINT period, TIMERPROC proc) {
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
      DWORD owner = GetWindowThreadProcessId(hwnd, nullptr);
      if (owner == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      if (owner != thread) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
      }
    }
    EnsureThreadMessageQueue();
    // Windows raises periods below 10 ms to 10 ms.
    if (period < 10) period = 10;
    std::lock_guard<std::mutex> lock(mutex_);
    StartLocked();
    if (!hwnd) {
      // For a thread timer the given id counts only if it names a timer this thread already has;
      // otherwise a fresh one is assigned. The first call with an unknown id returns 0x7F00 and
      // the next 0x7F01. Passing 0x7F00 again resets that timer instead of adding another.
      auto it = Find(0, id, thread);
      if (it == timers_.end()) id = next_thread_id_++;
    }
    auto it = Find(hwnd, id, thread);
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(period);
    if (it != timers_.end()) {
      // `posted` is left as it is: if a WM_TIMER from before the reset is still queued, the timer
      // must not add a second one.
      it->period = period;
      it->proc = proc;
      it->due = due;
    } else {
      timers_.push_back(Timer{hwnd, id, thread, period, proc, due});
    }
    // The background thread may be sleeping until a later due time, so it has to wake and take the
    // new one into account.
    changed_.notify_all();
    return hwnd ? (id ? id : 1) : id;
  }

  // Removes the timer but not a WM_TIMER already in the queue. Take finds no timer for such a
  // message, and DispatchHook then drops it.
  BOOL Kill(HWND hwnd, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = Find(hwnd, id, hwnd ? 0 : GetCurrentThreadId());
    if (it == timers_.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    timers_.erase(it);
    return TRUE;
  }

  // Drops every timer of a window that is being destroyed. Having none is not an error here,
  // unlike in Kill.
  void KillWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                  timers_.end());
  }

  // On the owner's thread, as its WM_TIMER is dispatched: false when the
  // timer is gone (a message left behind by KillTimer).
  bool Take(HWND hwnd, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = Find(hwnd, id, hwnd ? 0 : GetCurrentThreadId());
    if (it == timers_.end()) return false;
    // Clearing the flag lets the background thread post the next tick. Ticks that came due while
    // this message was waiting were not queued.
    it->posted = false;
    return true;
  }

 private:
  // The thread matters only for timers without a window. That is why Kill and Take can pass 0 as
  // the thread when they have a handle.
  std::vector<Timer>::iterator Find(HWND hwnd, UINT_PTR id, DWORD thread) {
    return std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
      return t.hwnd == hwnd && t.id == id && (hwnd != 0 || t.thread == thread);
    });
  }

  // Starts the background thread with the first timer; the mutex must be held. The thread is
  // detached and uses `this` from then on, so the service must not be destroyed.
  void StartLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      // Upper bound on the sleep when no timer is due sooner. With no timers the thread wakes once
      // an hour and goes back to sleep.
      auto next = now + std::chrono::hours(1);
      std::vector<Timer> fire;
      for (auto& t : timers_) {
        if (t.due <= now) {
          // Counted from now and not from the missed due time, so a late timer does not fire in a
          // burst to catch up. With a period of 50, a timer due at 100 but seen at 180 is next due
          // at 230.
          t.due = now + std::chrono::milliseconds(t.period);
          if (!t.posted) {
            t.posted = true;
            fire.push_back(t);
          }
        }
        next = std::min(next, t.due);
      }
      if (!fire.empty()) {
        // Posting is done from copies without the lock, so other threads can set and kill timers
        // meanwhile. A timer killed in this gap still gets its message posted, and Take rejects it
        // on dispatch.
        lock.unlock();
        for (const Timer& t : fire)
          PostQueueMessage(t.thread, t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc));
        lock.lock();
        // The list may have changed while the lock was released, so the due times are computed
        // afresh before sleeping.
        continue;
      }
      changed_.wait_until(lock, next);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Timer> timers_;
  // Ids for thread timers come from one counter shared by all threads, so a generated id is not
  // repeated between them.
  UINT_PTR next_thread_id_ = 0x7F00;
  bool started_ = false;
};

TimerService& Timers() {
  // Allocated and never freed, because the detached background thread uses it until the process
  // ends.
  static auto* service = new TimerService;
  return *service;
}

}  // namespace

namespace {
// Declared ahead because SetTimer installs it as the dispatch hook, while its body needs the timer
// service and the send machinery.
LRESULT DispatchHook(const MSG* msg);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT milliseconds, TIMERPROC proc) {
  // A thread that pumps its own queue (no UI event loop in the process)
  // dispatches its timers through the same hook.
  MessageHooks hooks;
  hooks.dispatch = DispatchHook;
  SetMessageHooksIfNone(hooks);
  return Timers().Set(hwnd, id, milliseconds, proc);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) { return Timers().Kill(hwnd, id); }

// ---- Dispatching -----------------------------------------------------------

namespace {

// Decides what happens to each dispatched message: the private marker serves waiting sends, a live
// timer's tick goes to its callback or window, and the rest goes to the window procedure.
LRESULT DispatchHook(const MSG* msg) {
  if (msg->message == ui::kSentMessagesPending && msg->hwnd == 0) {
    // The marker carries no data. If the sends were already served during a wait, the inbox is
    // empty and this does nothing.
    ServeIncomingSends();
    return 0;
  }
  if (msg->message == WM_TIMER) {
    // Take also permits the next tick, so it must run before the callback. A WM_TIMER that matches
    // no current timer goes no further.
    if (!Timers().Take(msg->hwnd, msg->wParam)) return 0;
    if (msg->lParam) {
      reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
      return 0;
    }
  }
  if (msg->hwnd == 0) return 0;
  // A window procedure must run on its own thread. The test also drops messages whose window was
  // destroyed while they were queued.
  if (GetWindowThreadProcessId(msg->hwnd, nullptr) != GetCurrentThreadId()) return 0;
  return CallOwnProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Runs on whichever thread posted the message. QCoreApplication::postEvent may be called from any
// thread, and the event is delivered on the thread the pump object lives in. Threads other than
// the GUI thread need no Qt event.
void WakeHook(DWORD thread_id) {
  if (thread_id != ui::g_gui_thread.load() || !ui::g_pump) return;
  // Only the caller that turns the flag from false to true posts an event; for the others one is
  // already under way.
  if (ui::g_pump->pending.exchange(true)) return;
  QCoreApplication::postEvent(ui::g_pump, new QEvent(ui::kPumpEvent));
}

// Nested message loops on the GUI thread; WM_QUIT ends the innermost one.
struct LoopFrame {
  QEventLoop* loop;
  bool quit = false;
  int quit_code = 0;
};
// The innermost loop is at the back. The list has no lock, because only the GUI thread uses it.
std::vector<LoopFrame*>& Loops() {
  static std::vector<LoopFrame*> loops;
  return loops;
}

// Ends the innermost nested loop, which then posts the quit again for the loop around it. With no
// nested loop left, the application's own event loop exits with the code.
void HandleQuit(int code) {
  if (!Loops().empty()) {
    LoopFrame* frame = Loops().back();
    frame->quit = true;
    frame->quit_code = code;
    frame->loop->exit(0);
    return;
  }
  QCoreApplication::exit(code);
}

}  // namespace

namespace ui {

bool Pump::event(QEvent* event) {
  if (event->type() != kPumpEvent) return QObject::event(event);
  // Cleared before pumping, not after. A message posted just as the pump finds the queue empty
  // then raises a new event; clearing the flag afterwards would lose that wake-up.
  pending.store(false);
  PumpPendingMessages();
  return true;
}

}  // namespace ui

// Serves waiting sends, then dispatches up to 500 queued messages without blocking. It returns
// early when the queue is empty or a quit message turns up.
void PumpPendingMessages() {
  ServeIncomingSends();
  MSG msg;
  // A bounded batch, so Qt's own events keep flowing under a flood.
  for (int i = 0; i < 500; ++i) {
    if (!PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) return;
    if (msg.message == WM_QUIT) {
      // Only the GUI thread has nested Qt loops to end. On another thread the quit is put back, so
      // that the thread's own message loop can see it.
      if (GetCurrentThreadId() == ui::g_gui_thread.load()) HandleQuit(static_cast<int>(msg.wParam));
      else PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Reached only after a full batch, when more messages may remain. Their wake-ups may be used up
  // already, so a new one is requested to continue after Qt's other events.
  if (GetCurrentThreadId() == ui::g_gui_thread.load()) WakeHook(ui::g_gui_thread.load());
}

namespace {
constexpr UINT kRunOnGui = WM_USER + 0x4F52;
HWND g_marshal_window = 0;
// Procedure of the hidden window that carries calls to the GUI thread: the function travels in
// wparam and its context in lparam. It returns 1 so that a completed call differs from a failed
// send, which gives 0.
LRESULT MarshalProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunOnGui) {
    reinterpret_cast<void (*)(void*)>(wparam)(reinterpret_cast<void*>(lparam));
    return 1;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}
}  // namespace

// Runs the function on the GUI thread and waits for it to finish, so the context may live on the
// caller's stack. FALSE means the call was not carried out.
BOOL RunOnGuiThread(void (*function)(void* context), void* context) {
  // On the GUI thread itself, or before the layer has its hidden window, the function runs
  // directly on the calling thread.
  if (GetCurrentThreadId() == ui::g_gui_thread.load() || !g_marshal_window) {
    function(context);
    return TRUE;
  }
  // 1 from the marshalling window: the function ran; 0: the send failed.
  return SendMessageW(g_marshal_window, kRunOnGui, reinterpret_cast<WPARAM>(function),
                      reinterpret_cast<LPARAM>(context)) != 0
             ? TRUE
             : FALSE;
}

// Makes the calling thread the GUI thread and sets up message pumping between the Win32 queue and
// Qt. Later calls do nothing.
void InitWindowLayer() {
  if (ui::g_pump) return;
  // Must be set before the hidden window is created below, since both CreateWindowExW and WakeHook
  // compare against it.
  ui::g_gui_thread.store(GetCurrentThreadId());
  EnsureThreadMessageQueue();
  // A QObject belongs to the thread that creates it, so creating the pump here is what makes its
  // events arrive on the GUI thread.
  ui::g_pump = new ui::Pump;
  MessageHooks hooks;
  hooks.dispatch = DispatchHook;
  hooks.wake = WakeHook;
  SetMessageHooks(hooks);
  ui::FindWindowClass(u"BUTTON");
  WNDCLASSW marshal{};
  marshal.lpfnWndProc = MarshalProc;
  marshal.lpszClassName = u"OrvexGuiThread";
  RegisterClassW(&marshal);
  g_marshal_window = CreateWindowExW(0, u"OrvexGuiThread", u"", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, nullptr);
  ui::InstallDialogNavigation();
  ui::InstallMouseTracking();
  ui::InstallActivateAppNotice();
  // Messages posted before the layer was up.
  WakeHook(ui::g_gui_thread.load());
}

DWORD GetGuiThreadId() { return ui::g_gui_thread.load(); }

// Dispatches messages until `done` returns true. FALSE means that a quit message or a failed read
// ended the loop first. The GUI thread takes the Qt branch so that widgets keep working; other
// threads use a plain message loop.
BOOL RunMessageLoopUntil(bool (*done)(void* context), void* context) {
  if (GetCurrentThreadId() == ui::g_gui_thread.load() && QCoreApplication::instance()) {
    QEventLoop loop;
    LoopFrame frame{&loop};
    Loops().push_back(&frame);
    while (!done(context) && !frame.quit) {
      PumpPendingMessages();
      // Checked again because the pump may just have met the condition. Without this the wait
      // below could block with nothing left to wake it.
      if (done(context) || frame.quit) break;
      loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    Loops().pop_back();
    if (frame.quit) {
      // The quit ended only this loop. Posting it again lets an enclosing loop, or the
      // application, see it with the same exit code.
      PostQuitMessage(frame.quit_code);
      return FALSE;
    }
    return TRUE;
  }
  MSG msg;
  while (!done(context)) {
    BOOL got = GetMessageW(&msg, 0, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return FALSE;
    }
    if (got < 0) return FALSE;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return TRUE;
}

// ---- Creating and destroying -------------------------------------------------

ATOM RegisterClassW(const WNDCLASSW* info) {
  if (!info || !info->lpszClassName || IS_INTRESOURCE(info->lpszClassName) || !info->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ui::FindWindowClass(u"BUTTON");  // the built-ins first, so they are not shadowed by accident
  auto window_class = std::make_shared<ui::WindowClass>();
  window_class->name = info->lpszClassName;
  window_class->info = *info;
  // The caller's string may not outlive the call. The name was copied above, and GetClassInfoW
  // hands back its caller's own pointer instead.
  window_class->info.lpszClassName = nullptr;
  // Windows of registered classes get a general host widget; the built-in controls bring their own
  // factories.
  window_class->factory = ui::MakeHostWidget;
  std::lock_guard<std::mutex> lock(ui::g_class_mutex);
  // Looking up with [] creates an empty slot for a new name, so the test and the insertion happen
  // under one lock and two threads cannot both register the name.
  auto& slot = ui::Classes()[ToUpper(info->lpszClassName)];
  if (slot) {
    SetLastError(1410);  // ERROR_CLASS_ALREADY_EXISTS
    return 0;
  }
  slot = std::move(window_class);
  static std::atomic<ATOM> next_atom{0xC100};
  return next_atom++;
}

// Removes only the map entry. Windows already created hold their own reference to the class and
// keep working. Built-in classes and atoms are refused.
BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
  if (!name || IS_INTRESOURCE(name)) return FALSE;
  std::lock_guard<std::mutex> lock(ui::g_class_mutex);
  auto it = ui::Classes().find(ToUpper(name));
  if (it == ui::Classes().end() || it->second->builtin) return FALSE;
  ui::Classes().erase(it);
  return TRUE;
}

BOOL GetClassInfoW(HINSTANCE, LPCWSTR name, WNDCLASSW* info) {
  auto window_class = ui::FindWindowClass(name);
  if (!window_class || !info) return FALSE;
  *info = window_class->info;
  info->lpszClassName = name;
  return TRUE;
}

namespace {
// The hook is per thread, so it cannot catch a window that another thread creates in the meantime.
thread_local WindowCreateHook t_create_hook = nullptr;
thread_local void* t_create_context = nullptr;
}  // namespace

// Arms a hook for the next window this thread creates. CreateWindowExW calls it once the handle
// and any widget exist but before WM_NCCREATE, so the hook can act before the window handles its
// first creation message.
void SetNextWindowCreateHook(WindowCreateHook hook, void* context) {
  t_create_hook = hook;
  t_create_context = context;
}

// Moves a window under a new parent and returns the former parent or owner. Without WS_CHILD the
// window stays top-level, and `parent` only decides which window owns it.
HWND SetParent(HWND hwnd, HWND parent) {
  auto window = ui::GetWindow(hwnd);
  std::shared_ptr<Window> parent_window = parent ? ui::GetWindow(parent) : nullptr;
  if (!window || (parent && !parent_window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const bool child = parent && (window->style & WS_CHILD);
  const HWND before = ::win::GetParent(hwnd) ? ::win::GetParent(hwnd) : window->owner;
  if (!SetWindowObjectParent(hwnd, child ? parent : 0)) return 0;
  // Owners are kept as top-level windows, so a child passed here is replaced by its root. A zero
  // parent leaves the window without an owner.
  window->owner = child ? 0 : GetAncestor(parent, GA_ROOT);
  if (QWidget* widget = window->widget.data()) {
    // Qt hides a widget when it is reparented and also resets its position. The visibility is
    // therefore remembered, and flags and geometry are applied again afterwards.
    const bool visible = widget->isVisible();
    QWidget* parent_widget = parent_window ? parent_window->widget.data() : nullptr;
    if (child)
      widget->setParent(parent_widget, (widget->windowFlags() & ~Qt::WindowFlags(Qt::WindowType_Mask)) | Qt::Widget);
    else if (parent_widget)
      widget->setParent(parent_widget->window(), widget->windowFlags() | Qt::Window);
    else
      widget->setParent(nullptr, widget->windowFlags() | Qt::Window);
    ui::ApplyFrameFlags(*window);
    ui::ApplyGeometry(*window);
    if (visible) widget->show();
  }
  return before;
}

// Builds the window in a fixed order: record, handle, widget, hook, WM_NCCREATE, WM_CREATE and
// finally showing. The procedure can therefore use its handle and widget from the first message
// on. It returns 0 if the class or parent is unknown, if a child has no parent, or if the
// procedure refuses creation.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  auto window_class = ui::FindWindowClass(class_name);
  if (!window_class) {
    SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
    return 0;
  }
  const bool child = (style & WS_CHILD) != 0;
  std::shared_ptr<Window> parent_window;
  if (parent) {
    parent_window = ui::GetWindow(parent);
    if (!parent_window) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  } else if (child) {
    SetLastError(1406);  // ERROR_TLW_WITH_WSCHILD
    return 0;
  }
  auto window = std::make_shared<Window>();
  window->proc = window_class->info.lpfnWndProc;
  window->window_class = window_class;
  // WS_VISIBLE is left out until the end. ShowWindow compares against it, and would otherwise take
  // the window as already shown and send no WM_SHOWWINDOW.
  window->style = style & ~WS_VISIBLE;
  window->ex_style = ex_style;
  // For a child window the menu argument carries the control id that GetDlgItem searches for.
  window->id = child ? static_cast<LONG_PTR>(menu) : 0;
  window->instance = instance;
  // Only a top-level window owns: a child given as the owner stands for
  // the top-level window it lies in.
  window->owner = child ? 0 : GetAncestor(parent, GA_ROOT);
  if (x == CW_USEDEFAULT) x = y = 0;
  if (width == CW_USEDEFAULT) width = height = 0;
  // Negative sizes count as zero: x = 10 with width = -5 gives a left and right edge of 10.
  window->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
  HWND hwnd = RegisterWindowObject(window, child ? parent : 0);
  if (!hwnd) return 0;
  window->hwnd = hwnd;
  window->thread_id = GetCurrentThreadId();
  EnsureThreadMessageQueue();
  if (style & WS_DISABLED) EnableWindow(hwnd, FALSE);
  // Widgets may be created only on the GUI thread with a Qt application present. Anywhere else the
  // window still handles messages but has no widget, which is why code using `widget` tests it
  // first.
  if (GetCurrentThreadId() == ui::g_gui_thread.load() && QCoreApplication::instance() && window_class->factory) {
    QWidget* parent_widget = nullptr;
    if (parent_window) parent_widget = parent_window->widget.data();
    QWidget* widget = window_class->factory(*window, child ? parent_widget : nullptr);
    if (widget) {
      if (!child && parent_widget) {
        // An owned window stays above its owner.
        widget->setParent(parent_widget->window(), widget->windowFlags() | Qt::Window);
      }
      ui::BindWidget(*window, widget);
      ui::ApplyFrameFlags(*window);
      ui::ApplyGeometry(*window);
      // EnableWindow ran above while there was no widget yet, so the disabled state has to be
      // passed on here.
      widget->setEnabled(!(style & WS_DISABLED));
      widget->hide();
    }
  }
  if (WindowCreateHook hook = t_create_hook) {
    // Cleared before the call so that windows created inside the hook do not trigger it again.
    t_create_hook = nullptr;
    hook(hwnd, t_create_context);
  }
  CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                       window_name, class_name, ex_style};
  // A procedure must answer WM_NCCREATE with nonzero, which DefWindowProcW does. Zero here, or -1
  // from WM_CREATE below, cancels the creation.
  if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
    DestroyWindow(hwnd);
    // Set after DestroyWindow, because the messages sent during destruction may change the last
    // error.
    SetLastError(1400);
    return 0;
  }
  if (SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(1400);
    return 0;
  }
  // A creation handler may have destroyed the window while still reporting success; the stale
  // handle must not be returned.
  if (!IsWindow(hwnd)) return 0;
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

namespace {
// Puts the window itself first and its descendants after it. DestroyWindow walks the list forwards
// for WM_DESTROY and backwards for WM_NCDESTROY, so the window hears the first message before its
// children and the second after them.
void CollectTree(HWND hwnd, std::vector<HWND>* out) {
  out->push_back(hwnd);
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM lp) {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(out));
}
}  // namespace

// Destroys the windows this one owns, then the window with its whole child tree. Only the thread
// that created the window may do this, and the desktop window is refused.
BOOL DestroyWindow(HWND hwnd) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (window->thread_id != GetCurrentThreadId() || ui::IsDesktopWindow(hwnd)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A handler for one of the messages below may call DestroyWindow again. The outer call is
  // already doing the work, so the inner one just reports success.
  if (window->destroying) return TRUE;
  // Owned windows go first, as on Windows.
  std::pair<HWND, std::vector<HWND>> owned{hwnd, {}};
  EnumChildWindows(
      0,
      [](HWND candidate, LPARAM lp) {
        auto* pair = reinterpret_cast<std::pair<HWND, std::vector<HWND>>*>(lp);
        auto w = ui::GetWindow(candidate);
        // Owned windows are not in the child tree and have to be found by their owner field among
        // all windows.
        if (w && w->owner == pair->first && !(w->style & WS_CHILD)) pair->second.push_back(candidate);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&owned));
  for (HWND o : owned.second) DestroyWindow(o);
  std::vector<HWND> tree;
  CollectTree(hwnd, &tree);
  // Shared references keep the window objects usable after their handles have been unregistered.
  std::vector<std::shared_ptr<Window>> objects;
  for (HWND h : tree)
    if (auto w = ui::GetWindow(h)) {
      w->destroying = true;
      objects.push_back(w);
    }
  if (window->style & WS_VISIBLE) ShowWindow(hwnd, SW_HIDE);
  for (auto& w : objects) SendMessageW(w->hwnd, WM_DESTROY, 0, 0);
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    // Timers stop before the last message, so none can fire for a handle that is about to become
    // invalid.
    Timers().KillWindow((*it)->hwnd);
    SendMessageW((*it)->hwnd, WM_NCDESTROY, 0, 0);
    // The capture, mouse tracking and the region end with the window.
    ui::ForgetMouseWindow((*it)->hwnd);
    ui::ForgetWindowRegion(**it);
    ui::ForgetTrayIcons((*it)->hwnd);
  }
  UnregisterWindowObject(hwnd);
  // Child widgets go with the top one later; their handles may be reused
  // before that, so none of them may answer for a handle any more, nor
  // pass for the live parent they still sit in.
  for (auto& w : objects)
    if (w->widget) w->widget->setProperty("orvex_hwnd", 0u);
  if (window->widget) {
    QWidget* widget = window->widget.data();
    // Hidden at once, but deleted only when control returns to the event loop: this call may come
    // from inside one of the widget's own event handlers.
    widget->hide();
    widget->deleteLater();
  }
  return TRUE;
}

// ---- Default handling --------------------------------------------------------

namespace {
// System commands (WM_SYSCOMMAND) that DefWindowProcW carries out.
constexpr WPARAM kScSize = 0xF000;
constexpr WPARAM kScMove = 0xF010;
constexpr WPARAM kScClose = 0xF060;
constexpr WPARAM kScKeyMenu = 0xF100;
}  // namespace

// Supplies the standard answer to messages a window procedure does not handle. Further steps such
// as closing, moving or sizing are sent as new messages to the same window, so its procedure can
// still intercept them.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = ui::GetWindow(hwnd);
  if (!window) return 0;
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      // The window takes its initial text here, so a procedure that answers WM_NCCREATE itself
      // without passing it on starts with an empty title.
      if (create && create->lpszName && !IS_INTRESOURCE(create->lpszName)) {
        window->text = create->lpszName;
        if (window->widget && window->widget->isWindow()) window->widget->setWindowTitle(ui::ToQString(window->text));
      }
      return TRUE;
    }
    case WM_SETTEXT: {
      auto* text = reinterpret_cast<LPCWSTR>(lparam);
      window->text = text ? text : u"";
      if (window->widget && window->widget->isWindow()) window->widget->setWindowTitle(ui::ToQString(window->text));
      if (window->widget) window->widget->update();
      return TRUE;
    }
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<LPWSTR>(lparam);
      int capacity = static_cast<int>(wparam);
      if (!buffer || capacity <= 0) return 0;
      // The capacity includes the terminator. For "Hello" and a capacity of 4, three characters
      // and a null are written and 3 is returned.
      int n = std::min<int>(capacity - 1, static_cast<int>(window->text.size()));
      std::copy_n(window->text.data(), n, buffer);
      buffer[n] = 0;
      return n;
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(window->text.size());
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SETFONT:
      window->font = static_cast<HFONT>(wparam);
      if (lparam && window->widget) window->widget->update();
      return 0;
    case WM_GETFONT:
      return window->font;
    case WM_SETICON: {
      HICON& slot = window->icons[wparam == ICON_BIG ? 1 : 0];
      const HICON previous = slot;
      slot = static_cast<HICON>(lparam);
      if (window->widget && window->widget->isWindow()) {
        // The big icon is preferred and the small one used only when no big one is set, because Qt
        // takes a single window icon.
        const HICON shown = window->icons[1] ? window->icons[1] : window->icons[0];
        const QImage image = shown ? ui::IconImage(shown) : QImage();
        window->widget->setWindowIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
      }
      return static_cast<LRESULT>(previous);
    }
    case WM_GETICON:
      return static_cast<LRESULT>(window->icons[wparam == ICON_BIG ? 1 : 0]);
    case WM_HELP:
      return ui::DefaultHelp(hwnd, wparam, lparam);
    case WM_CONTEXTMENU:
      // An unhandled context menu request climbs from child to parent, so a dialog can answer for
      // its controls.
      if ((window->style & WS_CHILD) && GetParent(hwnd))
        return SendMessageW(GetParent(hwnd), WM_CONTEXTMENU, wparam, lparam);
      return 0;
    case WM_PAINT:
      return ui::DefaultPaint(hwnd);
    case WM_ERASEBKGND:
      return ui::DefaultEraseBackground(hwnd, static_cast<HDC>(wparam));
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      return ui::DefaultControlColor(message, static_cast<HDC>(wparam));
    case WM_GETDLGCODE:
      return 0;
    case WM_NCHITTEST:
      return ui::DefaultHitTest(hwnd, lparam);
    case WM_SETCURSOR:
      return ui::DefaultSetCursor(hwnd, wparam, lparam);
    case WM_WINDOWPOSCHANGING:
      ui::DefaultWindowPosChanging(hwnd, reinterpret_cast<WINDOWPOS*>(lparam));
      return 0;
    case WM_WINDOWPOSCHANGED: {
      // The placement's own news: a window that takes this message without
      // passing it on gets no WM_MOVE or WM_SIZE, as on Windows.
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam);
      if (!pos) return 0;
      if (!(pos->flags & SWP_NOMOVE))
        SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(pos->x), static_cast<WORD>(pos->y)));
      if (!(pos->flags & SWP_NOSIZE))
        SendMessageW(hwnd, WM_SIZE, IsZoomed(hwnd) ? SIZE_MAXIMIZED : SIZE_RESTORED,
                     MAKELPARAM(static_cast<WORD>(pos->cx), static_cast<WORD>(pos->cy)));
      return 0;
    }
    case WM_NCLBUTTONDOWN:
      // The caption moves the window and the borders size it, through the
      // system commands as on Windows (a window can refuse them there).
      if (wparam == static_cast<WPARAM>(HTCAPTION))
        return SendMessageW(hwnd, WM_SYSCOMMAND, kScMove + static_cast<WPARAM>(HTCAPTION), lparam);
      // The border codes HTLEFT to HTBOTTOMRIGHT (10 to 17) become the edge codes 1 to 8 in the
      // low bits of the command. The right border, 11, gives 0xF002.
      if (static_cast<LRESULT>(wparam) >= HTLEFT && static_cast<LRESULT>(wparam) <= HTBOTTOMRIGHT)
        return SendMessageW(hwnd, WM_SYSCOMMAND, kScSize + (wparam - HTLEFT + WMSZ_LEFT), lparam);
      return 0;
    case WM_SYSCHAR:
      // Alt+Space in a control must open the menu of its top-level window, so the child chain is
      // climbed first.
      if (wparam == u' ') {
        HWND top = hwnd;
        while ((GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD) && GetParent(top)) top = GetParent(top);
        SendMessageW(top, WM_SYSCOMMAND, kScKeyMenu, u' ');
      }
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits hold a detail such as the edge or hit code and are masked off: 0xF012
      // from a caption press still matches kScMove.
      switch (wparam & 0xFFF0) {
        case kScMove:
          ui::StartSizeMove(hwnd, HTCAPTION);
          return 0;
        case kScSize:
          // Converts the edge back to a border code: 0xF002 carries 2, and 2 - 1 + 10 is 11, the
          // right border. A size command without an edge does nothing.
          if ((wparam & 0x0F) >= WMSZ_LEFT && (wparam & 0x0F) <= WMSZ_BOTTOMRIGHT)
            ui::StartSizeMove(hwnd, static_cast<LRESULT>((wparam & 0x0F) - WMSZ_LEFT) + HTLEFT);
          return 0;
        case kScClose:
          return SendMessageW(hwnd, WM_CLOSE, 0, 0);
        case kScKeyMenu:
          // Alt+Space: the window's menu as a popup.
          if (lparam == u' ') ui::TrackSystemMenu(hwnd);
          return 0;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

// ---- Window data -------------------------------------------------------------

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(window->proc);
    case GWL_HINSTANCE: return window->instance;
    case GWL_ID: return window->id;
    // The cast through LONG keeps the sign, so a style with the top bit set comes back negative,
    // as it does from the Win32 call.
    case GWL_STYLE: return static_cast<LONG>(window->style);
    case GWL_EXSTYLE: return static_cast<LONG>(window->ex_style);
    case GWLP_USERDATA: return window->user_data;
    case DWLP_MSGRESULT: return window->dialog_words[0];
    case DWLP_DLGPROC: return window->dialog_words[1];
    case DWLP_USER: return window->dialog_words[2];
    default:
      SetLastError(1413);  // ERROR_INVALID_INDEX
      return 0;
  }
}

// Changes one stored value and returns the previous one. A return of 0 may mean failure or a
// previous value of 0; the last error is not cleared on success.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // For an unknown index this call also sets the last error, which the default case below relies
  // on.
  LONG_PTR previous = GetWindowLongPtrW(hwnd, index);
  switch (index) {
    case GWLP_WNDPROC: window->proc = reinterpret_cast<WNDPROC>(value); break;
    case GWL_HINSTANCE: window->instance = static_cast<HINSTANCE>(value); break;
    case GWL_ID: window->id = value; break;
    case GWL_STYLE:
    case GWL_EXSTYLE: {
      struct { DWORD old_style; DWORD new_style; } change{static_cast<DWORD>(previous), static_cast<DWORD>(value)};
      WPARAM which = index == GWL_STYLE ? static_cast<WPARAM>(GWL_STYLE) : static_cast<WPARAM>(GWL_EXSTYLE);
      // The window may rewrite `new_style` while handling this message, so the code below uses
      // that field and not the `value` argument.
      SendMessageW(hwnd, WM_STYLECHANGING, which, reinterpret_cast<LPARAM>(&change));
      if (index == GWL_STYLE) {
        DWORD old_style = window->style;
        window->style = change.new_style;
        if ((old_style ^ change.new_style) & WS_DISABLED) {
          window->style ^= WS_DISABLED;  // EnableWindow flips it back and tells the widget
          EnableWindow(hwnd, (change.new_style & WS_DISABLED) ? FALSE : TRUE);
        }
        ui::ApplyFrameFlags(*window);
        if (window->widget) window->widget->setVisible((change.new_style & WS_VISIBLE) != 0);
      } else {
        window->ex_style = change.new_style;
        ui::ApplyFrameFlags(*window);
      }
      // The handler could have changed this field too. It is restored so that WM_STYLECHANGED
      // reports the true former style.
      change.old_style = static_cast<DWORD>(previous);
      SendMessageW(hwnd, WM_STYLECHANGED, which, reinterpret_cast<LPARAM>(&change));
      if (window->widget) window->widget->update();
      break;
    }
    case GWLP_USERDATA: window->user_data = value; break;
    case DWLP_MSGRESULT: window->dialog_words[0] = value; break;
    case DWLP_DLGPROC: window->dialog_words[1] = value; break;
    case DWLP_USER: window->dialog_words[2] = value; break;
    default: return 0;
  }
  return previous;
}

LONG GetWindowLongW(HWND hwnd, int index) { return static_cast<LONG>(GetWindowLongPtrW(hwnd, index)); }
LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
  return static_cast<LONG>(SetWindowLongPtrW(hwnd, index, value));
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? TRUE : FALSE;
}

int GetWindowTextLengthW(HWND hwnd) { return static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  // Leaves an empty string in the buffer in case the message fails or the window does not answer
  // it.
  buffer[0] = 0;
  return static_cast<int>(SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(capacity), reinterpret_cast<LPARAM>(buffer)));
}

// Asks for the length, then fetches the text into a buffer with one extra place for the
// terminator. The final size comes from the second answer, because the text may have become
// shorter between the two messages.
std::u16string GetWindowTextString(HWND hwnd) {
  int length = GetWindowTextLengthW(hwnd);
  std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
  int n = GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(n, 0)));
  return text;
}

// Returns the name in the spelling used at registration, not the upper-cased lookup key, cut to
// fit the buffer including its terminator.
int GetClassNameW(HWND hwnd, LPWSTR buffer, int capacity) {
  auto window = ui::GetWindow(hwnd);
  if (!window || !buffer || capacity <= 0) return 0;
  const std::u16string& name = window->window_class->name;
  int n = std::min<int>(capacity - 1, static_cast<int>(name.size()));
  std::copy_n(name.data(), n, buffer);
  buffer[n] = 0;
  return n;
}

// ---- Showing and placing -------------------------------------------------------

BOOL ShowWindow(HWND hwnd, int command) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Top-level windows maximise to the place and size their WM_GETMINMAXINFO
  // answer gives, and come back to where they were.
  if (!(window->style & WS_CHILD)) {
    if (command == SW_SHOWMAXIMIZED && !(window->style & WS_MAXIMIZE)) {
      window->normal_rect = window->rect;
      const MINMAXINFO info = ui::AskMinMaxInfo(hwnd);
      // The style changes before the window is moved, because the WM_SIZE that follows asks
      // IsZoomed whether to report SIZE_MAXIMIZED. The restore branch clears it first for the same
      // reason.
      window->style |= WS_MAXIMIZE;
      SetWindowPos(hwnd, 0, info.ptMaxPosition.x, info.ptMaxPosition.y, info.ptMaxSize.x, info.ptMaxSize.y,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    } else if ((command == SW_RESTORE || command == SW_SHOWNORMAL) && (window->style & WS_MAXIMIZE)) {
      window->style &= ~WS_MAXIMIZE;
      const RECT normal = window->normal_rect;
      SetWindowPos(hwnd, 0, normal.left, normal.top, normal.right - normal.left, normal.bottom - normal.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The move sends messages that may destroy the window, so it is looked up again before going
    // on.
    window = ui::GetWindow(hwnd);
    if (!window) return FALSE;
  }
  bool was_visible = (window->style & WS_VISIBLE) != 0;
  bool show = command != SW_HIDE;
  // WM_SHOWWINDOW is sent only when the visibility really changes, and before the style bit flips.
  if (show != was_visible) {
    SendMessageW(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    if (show) window->style |= WS_VISIBLE;
    else window->style &= ~WS_VISIBLE;
  }
  const bool quiet = command == SW_SHOWNA || command == SW_SHOWNOACTIVATE || command == SW_SHOWMINNOACTIVE;
  if (window->widget) {
    // Shown without taking the focus from the active window.
    if (show && window->widget->isWindow()) window->widget->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
    if (window->widget->isWindow()) {
      const bool minimise = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_SHOWMINNOACTIVE;
      if (minimise) window->widget->setWindowState(window->widget->windowState() | Qt::WindowMinimized);
      else if (command == SW_RESTORE) window->widget->setWindowState(window->widget->windowState() & ~Qt::WindowMinimized);
    }
    window->widget->setVisible(show);
    // Qt's offscreen platform has no window system to activate a window in, so raising and
    // activating are skipped there.
    if (show && window->widget->isWindow() && !quiet &&
        QGuiApplication::platformName() != QLatin1String("offscreen")) {
      window->widget->raise();
      window->widget->activateWindow();
    }
  }
  // Reports whether the window was visible before the call, not whether the call succeeded.
  return was_visible ? TRUE : FALSE;
}

BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (bar == SB_CTL) {
    ShowWindow(hwnd, show ? SW_SHOW : SW_HIDE);
    return TRUE;
  }
  if (bar != SB_HORZ && bar != SB_VERT && bar != SB_BOTH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // SB_BOTH satisfies both tests, while SB_VERT makes only `vertical` true and SB_HORZ only
  // `horizontal`.
  const bool horizontal = bar != SB_VERT, vertical = bar != SB_HORZ;
  const DWORD bits = (horizontal ? WS_HSCROLL : 0) | (vertical ? WS_VSCROLL : 0);
  if (show) window->style |= bits;
  else window->style &= ~bits;
  // Scrolling controls keep their bars through Qt's policy: shown as the
  // content needs them, or never.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(window->widget)) {
    const Qt::ScrollBarPolicy policy = show ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    if (horizontal) area->setHorizontalScrollBarPolicy(policy);
    if (vertical) area->setVerticalScrollBarPolicy(policy);
  }
  return TRUE;
}

BOOL IsZoomed(HWND hwnd) {
  auto window = ui::GetWindow(hwnd);
  return window && (window->style & WS_MAXIMIZE) ? TRUE : FALSE;
}

// The window and all its ancestors must carry WS_VISIBLE: a shown button in a hidden dialog is not
// visible. The answer comes from the styles, not from Qt.
BOOL IsWindowVisible(HWND hwnd) {
  for (HWND h = hwnd; h; h = TreeParent(h)) {
    auto window = ui::GetWindow(h);
    if (!window || !(window->style & WS_VISIBLE)) return FALSE;
  }
  return hwnd ? TRUE : FALSE;
}

// Settles the final placement with the window, stores it, brings Qt into line and then reports
// what changed. Moving, sizing and showing of windows go through here or end up here, so the
// stored rectangle and the widget stay in step.
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int width, int height, UINT flags) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  RECT old = window->rect;
  WINDOWPOS pos{hwnd, insert_after, x, y, width, height, flags};
  // Ignored arguments are replaced by the current values, so a WM_WINDOWPOSCHANGING handler sees
  // the real placement.
  if (flags & SWP_NOMOVE) {
    pos.x = old.left;
    pos.y = old.top;
  }
  if (flags & SWP_NOSIZE) {
    pos.cx = old.right - old.left;
    pos.cy = old.bottom - old.top;
  }
  // The window may rewrite the placement; DefWindowProcW applies the
  // WM_GETMINMAXINFO limits there.
  if (!(flags & SWP_NOSENDCHANGING)) {
    SendMessageW(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    window = ui::GetWindow(hwnd);
    if (!window) return FALSE;
  }
  // The handler may have changed the flags and the z-order position as well, so the values it left
  // behind count from here on.
  flags = pos.flags;
  insert_after = pos.hwndInsertAfter;
  RECT now = old;
  if (!(flags & SWP_NOMOVE)) {
    // A move keeps the size: 10, 10, 110, 60 moved to 200, 20 becomes 200, 20, 300, 70. A new size
    // is then measured from the new top-left corner.
    now.right = pos.x + (old.right - old.left);
    now.bottom = pos.y + (old.bottom - old.top);
    now.left = pos.x;
    now.top = pos.y;
  }
  if (!(flags & SWP_NOSIZE)) {
    now.right = now.left + std::max(pos.cx, 0);
    now.bottom = now.top + std::max(pos.cy, 0);
  }
  window->rect = now;
  ui::ApplyGeometry(*window);
  // HWND_NOTOPMOST only clears the topmost style further down; it does not move the window among
  // its siblings.
  if (!(flags & SWP_NOZORDER) && insert_after != HWND_NOTOPMOST) {
    const HWND order_after = insert_after == HWND_TOPMOST ? HWND_TOP : insert_after;
    MoveInSiblingOrder(hwnd, order_after);
    if (window->widget) {
      if ((window->style & WS_CHILD) && !(window->style & WS_CLIPSIBLINGS)) {
        // Children that do not clip their siblings paint in z-order, the
        // first one first: the top of the z-order ends up below the rest.
        ui::StackInPaintOrder(hwnd);
      } else if (insert_after == HWND_BOTTOM) {
        window->widget->lower();
      } else if (insert_after == HWND_TOP || insert_after == HWND_TOPMOST) {
        window->widget->raise();
      } else if (QWidget* after = ui::WidgetOf(insert_after)) {
        // `insert_after` names the window that ends up directly above this one, hence stackUnder.
        window->widget->stackUnder(after);
      }
    }
  }
  if (!(flags & SWP_NOZORDER) && !(window->style & WS_CHILD) &&
      (insert_after == HWND_TOPMOST || insert_after == HWND_NOTOPMOST)) {
    if (insert_after == HWND_TOPMOST) window->ex_style |= WS_EX_TOPMOST;
    else window->ex_style &= ~WS_EX_TOPMOST;
    ui::ApplyFrameFlags(*window);
  }
  if ((flags & SWP_FRAMECHANGED) && !(flags & SWP_NOSENDCHANGING)) ui::ApplyFrameFlags(*window);
  // What did not change is flagged as not done, so the default answer to
  // WM_WINDOWPOSCHANGED reports only real moves and sizes.
  const bool moved = old.left != now.left || old.top != now.top;
  const bool sized = old.right - old.left != now.right - now.left || old.bottom - old.top != now.bottom - now.top;
  // Setting the same placement again sends no WM_WINDOWPOSCHANGED, and so no WM_MOVE or WM_SIZE
  // either.
  if (moved || sized) {
    WINDOWPOS changed{hwnd, insert_after, now.left, now.top, now.right - now.left, now.bottom - now.top,
                      flags | (moved ? 0u : SWP_NOMOVE) | (sized ? 0u : SWP_NOSIZE)};
    SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&changed));
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The stored rectangle has no separate frame, so the client area is the same size as the window.
// ClientOrigin can therefore use its top-left corner directly.
BOOL GetClientRect(HWND hwnd, RECT* rect) {
  auto window = ui::GetWindow(hwnd);
  if (!window || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *rect = RECT{0, 0, window->rect.right - window->rect.left, window->rect.bottom - window->rect.top};
  return TRUE;
}

namespace {
// The screen position of a window's client origin.
POINT ClientOrigin(HWND hwnd) {
  POINT origin{0, 0};
  for (HWND h = hwnd; h;) {
    auto window = ui::GetWindow(h);
    if (!window) break;
    origin.x += window->rect.left;
    origin.y += window->rect.top;
    // A top-level rectangle is already in screen coordinates, so an owner's position must not be
    // added to it.
    if (!(window->style & WS_CHILD)) break;
    h = GetParent(h);
  }
  return origin;
}
}  // namespace

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  auto window = ui::GetWindow(hwnd);
  if (!window || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  POINT origin = ClientOrigin(hwnd);
  *rect = RECT{origin.x, origin.y, origin.x + window->rect.right - window->rect.left,
               origin.y + window->rect.bottom - window->rect.top};
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  if (!IsWindow(hwnd) || !point) return FALSE;
  POINT origin = ClientOrigin(hwnd);
  point->x -= origin.x;
  point->y -= origin.y;
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  if (!IsWindow(hwnd) || !point) return FALSE;
  POINT origin = ClientOrigin(hwnd);
  point->x += origin.x;
  point->y += origin.y;
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL) {
  QWidget* widget = ui::WidgetOf(hwnd);
  if (!IsWindow(hwnd)) return FALSE;
  if (widget) {
    // Only schedules a repaint, which Qt may merge with others. UpdateWindow paints immediately
    // instead.
    if (rect) widget->update(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    else widget->update();
  }
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  QWidget* widget = ui::WidgetOf(hwnd);
  if (!IsWindow(hwnd)) return FALSE;
  if (widget) widget->repaint();
  return TRUE;
}

namespace {
// Focus as this thread last set it. It is the answer for threads and windows without Qt widgets.
thread_local HWND t_focus = 0;
}

// Records the new focus, then tells the old window and afterwards the new one, so handlers on both
// sides already find the new value stored. Setting the focus where it already is sends nothing,
// and a zero handle just takes it away.
HWND SetFocus(HWND hwnd) {
  HWND previous = GetFocus();
  if (hwnd && !IsWindow(hwnd)) return 0;
  if (previous == hwnd) return previous;
  t_focus = hwnd;
  if (previous && IsWindow(previous)) SendMessageW(previous, WM_KILLFOCUS, hwnd, 0);
  if (hwnd) {
    if (QWidget* widget = ui::WidgetOf(hwnd)) widget->setFocus(Qt::OtherFocusReason);
    SendMessageW(hwnd, WM_SETFOCUS, previous, 0);
  }
  return previous;
}

// On the GUI thread Qt's answer comes first, because the user can move the focus without SetFocus
// being called. The focused widget may be an inner part of a control and is resolved to the
// control's handle.
HWND GetFocus() {
  if (t_focus && !IsWindow(t_focus)) t_focus = 0;
  if (GetCurrentThreadId() == ui::g_gui_thread.load() && QApplication::instance()) {
    if (QWidget* focused = QApplication::focusWidget()) {
      if (HWND h = ui::HwndFromWidget(focused)) return h;
    }
  }
  return t_focus;
}

BOOL SetForegroundWindow(HWND hwnd) {
  QWidget* widget = ui::WidgetOf(hwnd);
  if (!IsWindow(hwnd)) return FALSE;
  if (widget && QGuiApplication::platformName() != QLatin1String("offscreen")) {
    widget->window()->raise();
    widget->window()->activateWindow();
  }
  return TRUE;
}

HWND GetActiveWindow() {
  if (GetCurrentThreadId() == ui::g_gui_thread.load() && QApplication::instance())
    if (QWidget* active = QApplication::activeWindow()) return ui::HwndFromWidget(active);
  return 0;
}

namespace {
// EnumChildWindows also reports deeper descendants, so only those whose immediate parent matches
// are kept, in the order they were reported. A parent of 0 selects the top-level windows, which
// GetWindow uses to find their siblings.
std::vector<HWND> DirectChildren(HWND parent) {
  std::vector<HWND> all;
  std::vector<HWND> direct;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM lp) {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  for (HWND h : all)
    if (TreeParent(h) == parent) direct.push_back(h);
  return direct;
}
}  // namespace

// Finds a related window. The sibling commands take the first entry as the front of the list, and
// stepping past either end gives 0.
HWND GetWindow(HWND hwnd, UINT command) {
  auto window = ui::GetWindow(hwnd);
  if (!window) return 0;
  if (command == GW_CHILD) {
    auto children = DirectChildren(hwnd);
    return children.empty() ? 0 : children.front();
  }
  if (command == GW_OWNER) return window->owner;
  auto siblings = DirectChildren(TreeParent(hwnd));
  auto it = std::find(siblings.begin(), siblings.end(), hwnd);
  if (it == siblings.end()) return 0;
  switch (command) {
    case GW_HWNDFIRST: return siblings.front();
    case GW_HWNDLAST: return siblings.back();
    case GW_HWNDNEXT: return (it + 1 == siblings.end()) ? 0 : *(it + 1);
    case GW_HWNDPREV: return it == siblings.begin() ? 0 : *(it - 1);
    default: return 0;
  }
}

// GA_ROOT follows only the parent chain of child windows, while GA_ROOTOWNER goes by GetParent,
// which can also lead to owners. An invalid handle or the desktop gives 0, so callers may pass a
// zero parent.
HWND GetAncestor(HWND hwnd, UINT flags) {
  if (!IsWindow(hwnd) || ui::IsDesktopWindow(hwnd)) return 0;
  switch (flags) {
    case GA_PARENT:
      if (HWND parent = TreeParent(hwnd)) return parent;
      return GetDesktopWindow();
    case GA_ROOT:
      while (HWND parent = TreeParent(hwnd)) hwnd = parent;
      return hwnd;
    case GA_ROOTOWNER:
      // Owners are top-level windows; the bound only guards against a
      // loop that SetParent could make.
      for (int depth = 0; depth < 256; ++depth) {
        HWND up = GetParent(hwnd);
        if (!up) break;
        hwnd = up;
      }
      return hwnd;
    default: return 0;
  }
}

// Searches direct children only, so a control nested inside another control is not found. If
// several share the id, the first in order wins.
HWND GetDlgItem(HWND dialog, int id) {
  for (HWND child : DirectChildren(dialog))
    if (auto window = ui::GetWindow(child); window && static_cast<int>(window->id) == id) return child;
  SetLastError(1421);  // ERROR_CONTROL_ID_NOT_FOUND
  return 0;
}

// Windows created without WS_CHILD start with id 0, so a result of 0 does not show whether the
// handle was valid.
int GetDlgCtrlID(HWND hwnd) {
  auto window = ui::GetWindow(hwnd);
  return window ? static_cast<int>(window->id) : 0;
}


}  // namespace win
