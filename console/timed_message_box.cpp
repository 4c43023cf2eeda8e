#include "console/timed_message_box.h"

#include <atomic>
#include <memory>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/threads.h"
#include "platform/timeapi.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr int kCountdownSeconds = 5;
constexpr int kShortestTimeout = 6;
constexpr std::size_t kCaptionChars = 256;

// The box's end, shared with the thread that counts down.
struct BoxCall {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;

  // Waits until the box ended or `milliseconds` passed; true when it ended.
  bool WaitForEnd(int milliseconds) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return ended; });
  }
  void End() {
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    changed.notify_all();
  }
};

// Steps 4 to 7: find the box, wait, count down, answer it.
void CountDown(BoxCall& call, win::DWORD box_thread, std::u16string caption, UINT style, int default_answer,
               int timeout_seconds, std::u16string countdown_format) {
  if (call.WaitForEnd(1000)) return;
  const HWND window = win::MessageBoxOfThread(box_thread);
  if (!window) return;
  const int t = std::max(timeout_seconds, kShortestTimeout);
  const bool counting = !countdown_format.empty();
  if (call.WaitForEnd((counting ? t - kCountdownSeconds : t) * 1000)) return;
  if (counting) {
    for (int n = kCountdownSeconds; n >= 1; --n) {
      afx::CString tail;
      tail.Format(countdown_format.c_str(), n);
      std::u16string shown = caption;
      const std::size_t tail_length = std::min<std::size_t>(tail.GetLength(), kCaptionChars - 1);
      if (shown.size() > kCaptionChars - 1 - tail_length) shown.resize(kCaptionChars - 1 - tail_length);
      shown += tail.GetString();
      win::SendMessageW(window, win::WM_SETTEXT, 0, reinterpret_cast<win::LPARAM>(shown.c_str()));
      if (call.WaitForEnd(1000)) return;
    }
  }
  // WM_CLOSE answers Cancel where there is one: only a lone OK button is
  // closed so.
  if (default_answer == win::IDOK && (style & win::MB_TYPEMASK) == win::MB_OK)
    win::PostMessageW(window, win::WM_CLOSE, 0, 0);
  else
    win::PostMessageW(window, win::WM_COMMAND, static_cast<win::WPARAM>(default_answer), 0);
}

}  // namespace

UINT DefaultButtonStyle(UINT style, int answer) {
  if (style & win::MB_DEFMASK) return 0;
  switch (style & win::MB_TYPEMASK) {
    case win::MB_OKCANCEL:
    case win::MB_RETRYCANCEL:
      return answer == win::IDCANCEL ? win::MB_DEFBUTTON2 : 0;
    case win::MB_ABORTRETRYIGNORE:
      return answer == win::IDRETRY ? win::MB_DEFBUTTON2 : answer == win::IDIGNORE ? win::MB_DEFBUTTON3 : 0;
    case win::MB_YESNOCANCEL:
      return answer == win::IDCANCEL ? win::MB_DEFBUTTON3 : answer == win::IDNO ? win::MB_DEFBUTTON2 : 0;
    case win::MB_YESNO:
      return answer == win::IDNO ? win::MB_DEFBUTTON2 : 0;
    default:
      return 0;
  }
}

// Every box runs on the GUI thread, so the box stays with this thread (whose
// call dispatches the GUI thread's messages or waits for it) and a thread of
// its own counts down and answers it.
int TimedMessageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT style, int default_answer,
                    int timeout_seconds, const char16_t* countdown_format) {
  style |= DefaultButtonStyle(style, default_answer);
  if (timeout_seconds <= 0) return win::MessageBoxW(owner, text, caption, style);
  auto call = std::make_shared<BoxCall>();
  std::thread counter;
  try {
    counter = std::thread(CountDown, std::ref(*call), win::GetCurrentThreadId(), std::u16string(caption ? caption : u""),
                          style, default_answer, timeout_seconds,
                          std::u16string(countdown_format ? countdown_format : u""));
  } catch (...) {
    return win::MessageBoxW(owner, text, caption, style);
  }
  const int answer = win::MessageBoxW(owner, text, caption, style);
  call->End();
  counter.join();
  return answer ? answer : default_answer;
}

}  // namespace orvex::console
