#include "console/timed_message_box.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/system_helpers.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr int kCountdownSeconds = 5;
constexpr int kShortestTimeout = 6;
constexpr std::size_t kCaptionChars = 256;

// The box's call, shared with the thread that makes it.
struct BoxCall {
  HWND owner;
  std::u16string text;
  std::u16string caption;
  UINT style;
  std::atomic<int> answer;
  std::atomic<win::DWORD> thread_id{0};
  std::atomic<bool> ended{false};
};

// Dispatches messages until the box ended or `milliseconds` passed; true
// when it ended.
bool WaitForBox(const BoxCall& call, win::DWORD milliseconds) {
  const win::DWORD start = win::GetTickCount();
  while (!call.ended) {
    if (win::GetTickCount() - start >= milliseconds) return false;
    SleepWithMessages(10);
  }
  return true;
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

int TimedMessageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT style, int default_answer,
                    int timeout_seconds, const char16_t* countdown_format) {
  style |= DefaultButtonStyle(style, default_answer);
  if (timeout_seconds <= 0) return win::MessageBoxW(owner, text, caption, style);
  auto call = std::make_shared<BoxCall>();
  call->owner = owner;
  call->text = text ? text : u"";
  call->caption = caption ? caption : u"";
  call->style = style;
  call->answer = default_answer;
  std::thread box;
  try {
    box = std::thread([call] {
      call->thread_id = win::GetCurrentThreadId();
      const int answer = win::MessageBoxW(call->owner, call->text.c_str(), call->caption.c_str(), call->style);
      if (answer) call->answer = answer;
      call->ended = true;
    });
  } catch (...) {
    return win::MessageBoxW(owner, text, caption, style);
  }
  if (!WaitForBox(*call, 1000)) {
    const HWND window = win::MessageBoxOfThread(call->thread_id);
    if (window) {
      const int t = std::max(timeout_seconds, kShortestTimeout);
      const int first_wait = countdown_format ? t - kCountdownSeconds : t;
      if (!WaitForBox(*call, static_cast<win::DWORD>(first_wait) * 1000)) {
        if (countdown_format) {
          for (int n = kCountdownSeconds; n >= 1 && !call->ended; --n) {
            afx::CString tail;
            tail.Format(countdown_format, n);
            std::u16string shown = call->caption;
            const std::size_t room = kCaptionChars - 1 - std::min<std::size_t>(tail.GetLength(), kCaptionChars - 1);
            if (shown.size() > room) shown.resize(room);
            shown += tail.GetString();
            win::SetWindowTextW(window, shown.c_str());
            WaitForBox(*call, 1000);
          }
        }
        if (!call->ended) {
          // WM_CLOSE answers Cancel where there is one: only a lone OK
          // button is closed so.
          if (default_answer == win::IDOK && (style & win::MB_TYPEMASK) == win::MB_OK)
            win::PostMessageW(window, win::WM_CLOSE, 0, 0);
          else
            win::PostMessageW(window, win::WM_COMMAND, static_cast<win::WPARAM>(default_answer), 0);
        }
      }
    }
  }
  while (!WaitForBox(*call, 1000)) {
  }
  box.join();
  return call->answer;
}

}  // namespace orvex::console
