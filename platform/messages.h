// Per-thread message queues: posting, peeking, getting and dispatching
// messages, and the waits that also wake on input.
//
// A thread gets its queue on its first message call (PeekMessageW,
// GetMessageW, MsgWaitForMultipleObjects); threads made by CreateThread get
// one at once, so a creator can post to them without a hand-shake. Windows
// do not exist here yet: DispatchMessageW hands each message to the dispatch
// hook the UI layer installs, and drops it while there is none (thread
// messages are not dispatched on Windows either). The UI layer joins these
// queues with its own event loop through the wake hook, called after every
// message posted to a thread's queue.
#pragma once

#include "platform/wintypes.h"

namespace win {

struct POINT {
  LONG x;
  LONG y;
};

// Stays inside one process: wParam and lParam are pointer-wide.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
static_assert(sizeof(void*) != 8 || sizeof(MSG) == 40);
static_assert(sizeof(void*) != 4 || sizeof(MSG) == 28);
using LPMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_KEYFIRST = 0x0100;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_DEADCHAR = 0x0103;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_SYSCHAR = 0x0106;
constexpr UINT WM_KEYLAST = 0x0109;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_MOUSEFIRST = 0x0200;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_MOUSELAST = 0x020E;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// Most messages a queue holds; a post beyond fails with
// ERROR_NOT_ENOUGH_QUOTA, as on Windows.
constexpr DWORD kMessageQueueLimit = 10000;

// From any thread. ERROR_INVALID_THREAD_ID when the thread has no queue.
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
// >0 for a message, 0 for WM_QUIT, -1 on failure.
BOOL GetMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max);
BOOL PeekMessageW(MSG* msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);

// WAIT_OBJECT_0 + count when input of a kind in `wake_mask` arrived (since
// the thread last looked at its queue; with MWMO_INPUTAVAILABLE, any such
// input already there).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wake_mask, DWORD flags);
// Our own: a wait-all that also ends on input alone (MsgWait's wait-all
// needs the objects and input at once). WAIT_OBJECT_0 + count for input.
DWORD WaitForAllObjectsOrInput(DWORD count, const HANDLE* handles, DWORD milliseconds,
                               DWORD wake_mask);

// The screen position and time of the last message the thread took from
// its queue or of the last input the UI layer handed it (a click, a key):
// a handler of a click asks where it happened. The position packs x in the
// low word and y in the high word, as signed 16-bit values.
DWORD GetMessagePos();
LONG GetMessageTime();
// Ours, for the UI layer: input arrived at `screen` on the calling thread;
// messages posted from now on carry this cursor position.
void SetMessagePos(POINT screen, DWORD time);

// Process-wide; the same name (compared without regard to case) gives the
// same value, in 0xC000..0xFFFF; 0 on failure.
UINT RegisterWindowMessageW(LPCWSTR name);

// ---- Joining the UI layer ------------------------------------------------

struct MessageHooks {
  // Delivers a message to its window procedure (or timer callback).
  LRESULT (*dispatch)(const MSG* msg) = nullptr;
  // Turns key messages into character messages; FALSE when it did nothing.
  BOOL (*translate)(const MSG* msg) = nullptr;
  // Called after a message was posted to `thread_id`'s queue, from the
  // posting thread, so a loop blocked elsewhere (Qt's) can wake up.
  void (*wake)(DWORD thread_id) = nullptr;
};
void SetMessageHooks(const MessageHooks& hooks);
// The same unless a dispatch hook is there already: what a thread without
// the UI layer's event loop needs to dispatch its timers.
void SetMessageHooksIfNone(const MessageHooks& hooks);

// Posts a message for a window (or for the thread when `window` is 0) to a
// thread's queue; the UI layer's PostMessageW calls this with the window's
// thread.
BOOL PostQueueMessage(DWORD thread_id, HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Makes the calling thread's queue now; drops it (and what it holds).
void EnsureThreadMessageQueue();
void ReleaseThreadMessageQueue();

}  // namespace win
