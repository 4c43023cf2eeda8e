/*
 * Gives each thread a message queue that other threads post to and its owner reads, and lets one
 * wait cover the queue and other objects together. A post finds the queue by thread id, appends
 * under WaitLock(), wakes waiters and then calls the wake hook; GetMessageW peeks, and sleeps when
 * nothing matches. Translation and dispatch are left to the installed hooks. The queue map, the
 * queue contents and the hooks have separate locks, taken here one at a time, and hooks run with
 * none of them held.
 */
#include "platform/messages.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"

namespace win {

namespace {

// As a window argument it selects the messages that carry no window.
constexpr HWND kThreadMessagesOnly = 0xFFFFFFFFu;

// The bits serve both to end waits and to rank messages in PeekMessageW. WM_MOUSEMOVE is tested
// first, so the rest of the mouse range counts as buttons.
DWORD QueueBitsFor(UINT message) {
  if (message >= WM_KEYFIRST && message <= WM_KEYLAST) return QS_KEY;
  if (message == WM_MOUSEMOVE) return QS_MOUSEMOVE;
  if (message > WM_MOUSEMOVE && message <= WM_MOUSELAST) return QS_MOUSEBUTTON;
  if (message == WM_TIMER) return QS_TIMER;
  if (message == WM_PAINT) return QS_PAINT;
  return QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

// A thread's queue. Its state is under WaitLock(), so a wait can include it
// with the thread's other objects.
class MessageQueue : public WaitableObject {
 public:
  struct Entry {
    MSG msg;
    DWORD bits;
  };

  // Takes nothing from the queue: the wait merely ends, and the thread must peek to get the
  // message. With any_input_ set, messages already seen but left in the queue count as well;
  // otherwise only arrivals since the last peek do.
  Take TryTake() override {
    DWORD bits = any_input_ ? StatusBits() : new_bits_;
    return (bits & wake_mask_) ? Take::kYes : Take::kNo;
  }

  // Worked out afresh from the entries, so a bit lasts as long as some message of its kind is
  // queued.
  DWORD StatusBits() const {
    DWORD bits = quit_pending_ ? QS_POSTMESSAGE | QS_ALLPOSTMESSAGE : 0;
    for (const Entry& entry : entries_) bits |= entry.bits;
    return bits;
  }

  // Set by the owning thread before it waits on its queue.
  void SetWaitMode(DWORD wake_mask, bool any_input) {
    wake_mask_ = wake_mask;
    any_input_ = any_input;
  }

  std::deque<Entry> entries_;
  // Gathered by posts and cleared by every PeekMessageW that has a valid msg, even one that finds
  // no match.
  DWORD new_bits_ = 0;
  // A flag instead of an entry: quitting is not subject to the queue limit, and a repeated request
  // just replaces the exit code.
  bool quit_pending_ = false;
  int quit_code_ = 0;

 private:
  DWORD wake_mask_ = QS_ALLINPUT;
  bool any_input_ = false;
};

std::mutex g_queues_mutex;
// The map is never destroyed, so a QueueHolder that runs late in the process's exit still finds it
// alive.
std::map<DWORD, std::shared_ptr<MessageQueue>>& Queues() {
  static auto* queues = new std::map<DWORD, std::shared_ptr<MessageQueue>>;
  return *queues;
}

// Ties the registration to the thread's life: when the thread ends, the destructor takes its queue
// out of the map, and later posts to that id fail.
struct QueueHolder {
  ~QueueHolder() { Drop(); }
  void Drop() {
    if (!queue) return;
    std::lock_guard<std::mutex> lock(g_queues_mutex);
    auto it = Queues().find(thread_id);
    // Erases the entry only if it is still this queue, so another queue registered under the same
    // id survives.
    if (it != Queues().end() && it->second == queue) Queues().erase(it);
    queue.reset();
  }
  std::shared_ptr<MessageQueue> queue;
  DWORD thread_id = 0;
};

thread_local QueueHolder t_queue;

// GetMessagePos and GetMessageTime of the thread, and the cursor as the
// last input anywhere left it (posted messages carry it).
thread_local POINT t_message_pos{0, 0};
thread_local DWORD t_message_time = 0;
std::atomic<std::uint64_t> g_cursor_pos{0};

// Both coordinates travel in one atomic value, x in the low half and y in the high, so a reader
// never mixes two positions. The cast through int32_t restores the sign: -5 is stored as
// 0xFFFFFFFB and comes back as -5.
POINT LastCursorPos() {
  std::uint64_t packed = g_cursor_pos.load(std::memory_order_relaxed);
  return POINT{static_cast<LONG>(static_cast<std::int32_t>(packed & 0xFFFFFFFFu)),
               static_cast<LONG>(static_cast<std::int32_t>(packed >> 32))};
}

MessageQueue* CurrentQueue() {
  EnsureThreadMessageQueue();
  return t_queue.queue.get();
}

std::mutex g_hooks_mutex;
MessageHooks g_hooks;

// Hands out a copy, so the caller runs a hook after the lock is released and the hook may itself
// change the hooks.
MessageHooks Hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

bool Matches(const MSG& msg, HWND window, UINT filter_min, UINT filter_max) {
  if (window == kThreadMessagesOnly) {
    if (msg.hwnd != 0) return false;
  } else if (window != 0 && msg.hwnd != window) {
    return false;
  }
  // Two zeros mean no filter; otherwise both ends of the range are included.
  if (filter_min == 0 && filter_max == 0) return true;
  return msg.message >= filter_min && msg.message <= filter_max;
}

}  // namespace

// Until a thread has called this, directly or through a call that reads its queue, posts to it
// fail with ERROR_INVALID_THREAD_ID. The first test needs no lock because t_queue belongs to the
// calling thread.
void EnsureThreadMessageQueue() {
  if (t_queue.queue) return;
  auto queue = std::make_shared<MessageQueue>();
  DWORD thread_id = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(g_queues_mutex);
  Queues()[thread_id] = queue;
  t_queue.queue = std::move(queue);
  t_queue.thread_id = thread_id;
}

void ReleaseThreadMessageQueue() { t_queue.Drop(); }

void SetMessageHooks(const MessageHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = hooks;
}

void SetMessageHooksIfNone(const MessageHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  // Only dispatch is tested: a set installed without it counts as none and is replaced whole.
  if (!g_hooks.dispatch) g_hooks = hooks;
}

BOOL PostQueueMessage(DWORD thread_id, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The shared pointer keeps the queue alive once the map is unlocked. If its owner ends
  // meanwhile, the message goes into a queue nobody reads and the call still returns TRUE.
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard<std::mutex> lock(g_queues_mutex);
    auto it = Queues().find(thread_id);
    if (it != Queues().end()) queue = it->second;
  }
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    if (queue->entries_.size() >= kMessageQueueLimit) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    MSG msg{window, message, wparam, lparam, GetTickCount(), LastCursorPos()};
    DWORD bits = QueueBitsFor(message);
    queue->entries_.push_back({msg, bits});
    queue->new_bits_ |= bits;
    queue->WakeWaiters();
  }
  if (auto wake = Hooks().wake) wake(thread_id);
  return TRUE;
}

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  return PostQueueMessage(thread_id, 0, message, wparam, lparam);
}

void PostQuitMessage(int exit_code) {
  MessageQueue* queue = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    queue->quit_pending_ = true;
    queue->quit_code_ = exit_code;
    queue->new_bits_ |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    queue->WakeWaiters();
  }
  if (auto wake = Hooks().wake) wake(GetCurrentThreadId());
}

// With WM_TIMER and then WM_KEYDOWN queued and a quit pending, removing calls without a filter
// give WM_KEYDOWN, WM_QUIT, WM_TIMER. Without PM_REMOVE the same message is found again next time.
BOOL PeekMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MessageQueue* queue = CurrentQueue();
  std::lock_guard<std::mutex> lock(WaitLock());
  // The thread has looked: input that arrived so far no longer counts as new.
  queue->new_bits_ = 0;
  auto& entries = queue->entries_;
  auto take = [&](std::deque<MessageQueue::Entry>::iterator it) {
    *msg = it->msg;
    // Only a removed message sets what GetMessagePos and GetMessageTime report; a mere look leaves
    // them alone.
    if (remove & PM_REMOVE) {
      t_message_pos = msg->pt;
      t_message_time = msg->time;
      entries.erase(it);
    }
    return TRUE;
  };
  // Posted messages in order; then WM_QUIT; paint and timer messages only
  // when nothing else is waiting, as on Windows.
  constexpr DWORD kLowPriority = QS_PAINT | QS_TIMER;
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (!(it->bits & kLowPriority) && Matches(it->msg, window, filter_min, filter_max)) return take(it);
  if (queue->quit_pending_) {
    MSG quit{0, WM_QUIT, static_cast<WPARAM>(queue->quit_code_), 0, GetTickCount(), POINT{0, 0}};
    // The quit message has no window, so a call for one particular window, or for a range without
    // WM_QUIT, leaves it pending.
    if (Matches(quit, window == kThreadMessagesOnly ? 0 : window, filter_min, filter_max) &&
        (window == 0 || window == kThreadMessagesOnly)) {
      *msg = quit;
      if (remove & PM_REMOVE) queue->quit_pending_ = false;
      return TRUE;
    }
  }
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if ((it->bits & kLowPriority) && Matches(it->msg, window, filter_min, filter_max)) return take(it);
  return FALSE;
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  MessageQueue* queue = CurrentQueue();
  for (;;) {
    if (PeekMessageW(msg, window, filter_min, filter_max, PM_REMOVE))
      return msg->message == WM_QUIT ? 0 : TRUE;
    {
      std::lock_guard<std::mutex> lock(WaitLock());
      // Only new input may end this wait. Messages the filter passed over are still queued and
      // would otherwise wake the loop at once, again and again. One posted between the peek and
      // the wait is not lost, since it sets new_bits_. The call also replaces any narrower mask
      // left by an earlier MsgWait.
      queue->SetWaitMode(QS_ALLINPUT, false);
    }
    WaitForObjects({}, false, INFINITE, queue, InputWait::kAny);
  }
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg) return FALSE;
  if (auto translate = Hooks().translate) return translate(msg);
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  if (auto dispatch = Hooks().dispatch) return dispatch(msg);
  return 0;
}

namespace {

DWORD MsgWait(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wake_mask, bool wait_all,
              bool any_input, InputWait mode) {
  // One place fewer than the maximum, because the queue takes part in the wait as well.
  if (count > MAXIMUM_WAIT_OBJECTS - 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Holds a reference to the objects until the wait is over.
  std::vector<std::shared_ptr<WaitableObject>> owned;
  std::vector<WaitableObject*> objects;
  if (!ResolveWaitObjects(count, handles, wait_all, &owned, &objects)) return WAIT_FAILED;
  MessageQueue* queue = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    queue->SetWaitMode(wake_mask, any_input);
  }
  return WaitForObjects(objects, wait_all, milliseconds, queue, mode);
}

}  // namespace

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wake_mask, DWORD flags) {
  return MsgWait(count, handles, milliseconds, wake_mask, (flags & MWMO_WAITALL) != 0,
                 (flags & MWMO_INPUTAVAILABLE) != 0, InputWait::kTogetherWithAll);
}

// Only new input counts here: a message already peeked at and left in the queue does not end the
// wait.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask,
                                     wait_all ? MWMO_WAITALL : 0);
}

DWORD WaitForAllObjectsOrInput(DWORD count, const HANDLE* handles, DWORD milliseconds,
                               DWORD wake_mask) {
  return MsgWait(count, handles, milliseconds, wake_mask, true, false, InputWait::kOrAll);
}

// Names match without regard to case throughout the process. If "Foo" comes first it gets 0xC000,
// "FOO" gets the same, and "Bar" then gets 0xC001. Numbers are never given back.
UINT RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  static std::mutex mutex;
  static auto* names = new std::map<std::u16string, UINT>;
  static UINT next = 0xC000;
  std::u16string key = ToUpper(name);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = names->find(key);
  if (it != names->end()) return it->second;
  // The lookup comes first, so known names still get their number after the range has run out.
  if (next > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  UINT value = next++;
  names->emplace(std::move(key), value);
  return value;
}

}  // namespace win

namespace win {

// Each coordinate is cut to 16 bits, x in the low word: (-5, 10) gives 0x000AFFFB, and a reader
// must extend the sign of each half.
DWORD GetMessagePos() {
  return static_cast<DWORD>(static_cast<WORD>(t_message_pos.x)) |
         (static_cast<DWORD>(static_cast<WORD>(t_message_pos.y)) << 16);
}

LONG GetMessageTime() { return static_cast<LONG>(t_message_time); }

// The position and time are the calling thread's own, while the cursor is shared and goes into
// messages posted by any thread from then on.
void SetMessagePos(POINT screen, DWORD time) {
  t_message_pos = screen;
  t_message_time = time;
  g_cursor_pos.store(static_cast<std::uint64_t>(static_cast<std::uint32_t>(screen.x)) |
                         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(screen.y)) << 32),
                     std::memory_order_relaxed);
}

}  // namespace win
