// The animation control: plays a silent AVI clip (resource of type "AVI" or
// file) frame by frame on a timer of the GUI thread, at the clip's rate.
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui/avi_reader.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win::ui {

namespace {

constexpr UINT_PTR kFrameTimer = 1;
inline constexpr char16_t kAviType[] = u"AVI";

// ShowFrame loads this on every frame it shows while SetAnimateFrameHook may exchange it, so the
// pointer is atomic and the call goes through a local copy tested for null.
std::atomic<AnimateFrameHook> g_frame_hook{nullptr};

struct AnimateState : ControlState {
  AviReader clip;
  // True from a successful Play of more than one frame until StopPlaying. The frame timer belongs
  // to the same span, and from, to and passes matter only within it.
  bool playing = false;
  int from = 0;
  int to = 0;
  // Passes still to play, the current one included; -1 for ever.
  long long passes = 0;
  // The upper-left pixel of the first frame: the colour ACS_TRANSPARENT
  // replaces by the parent's background.
  std::uint32_t key = 0;
};

// Creates the state on first use, so no message handler needs a separate set-up step. The cast is
// unchecked: window.control must hold an AnimateState or nothing.
AnimateState* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<AnimateState>();
  return static_cast<AnimateState*>(window.control.get());
}

class AnimateWidget : public QWidget {
 public:
  AnimateWidget(HWND hwnd, QWidget* parent) : QWidget(parent), hwnd_(hwnd) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  HWND hwnd_;
};

void AnimateWidget::paintEvent(QPaintEvent*) {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  auto* state = StateOf(*window);
  QPainter painter(this);
  // The parent's WM_CTLCOLORSTATIC answer paints what the frame leaves.
  ControlColors colors = AskControlColors(hwnd_, WM_CTLCOLORSTATIC, &painter, GetSysColor(COLOR_WINDOWTEXT),
                                          GetSysColor(COLOR_BTNFACE));
  if (!colors.transparent) painter.fillRect(rect(), colors.background);
  const AviReader& clip = state->clip;
  if (!clip.is_open() || clip.current_frame() < 0) return;
  // Wraps the clip's pixels without copying them, so the image must not outlive this paint or a
  // seek.
  QImage frame(reinterpret_cast<const uchar*>(clip.pixels().data()), clip.width(), clip.height(),
               QImage::Format_ARGB32);
  QImage shown = frame;
  if (window->style & ACS_TRANSPARENT) {
    // The key colour is cleared in a deep copy, which leaves the clip's own pixels as decoded.
    // Only exact 32-bit matches become 0, fully transparent; near shades stay opaque.
    shown = frame.copy();
    const QRgb key = state->key;
    for (int y = 0; y < shown.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(shown.scanLine(y));
      for (int x = 0; x < shown.width(); ++x)
        if (row[x] == key) row[x] = 0;
    }
  }
  QPoint at(0, 0);
  // A clip larger than the control gets a negative offset and is cropped on both sides: width 100
  // with a 140-pixel clip gives x = -20.
  if (window->style & ACS_CENTER) at = QPoint((width() - clip.width()) / 2, (height() - clip.height()) / 2);
  painter.drawImage(at, shown);
}

QWidget* MakeAnimate(Window& window, QWidget* parent) { return new AnimateWidget(window.hwnd, parent); }

void ShowFrame(Window& window, int frame) {
  auto* state = StateOf(window);
  state->clip.SeekFrame(frame);
  if (window.widget) window.widget->update();
  // The hook gets the frame the clip reports after the seek, not the one asked for.
  if (AnimateFrameHook hook = g_frame_hook.load()) hook(window.hwnd, state->clip.current_frame());
}

void StopPlaying(Window& window, bool notify) {
  auto* state = StateOf(window);
  if (!state->playing) return;
  // Cleared before the timer and the notification, so a second call does nothing and ACN_STOP goes
  // out once per playback.
  state->playing = false;
  KillTimer(window.hwnd, kFrameTimer);
  if (notify) NotifyParent(window.hwnd, ACN_STOP);
}

UINT FramePeriod(const AviReader& clip) {
  // Rounds to the nearest millisecond: 66667 gives 67, and 400 gives 0, which the next line raises
  // to 1.
  DWORD ms = (clip.micro_seconds_per_frame() + 500) / 1000;
  return std::max<DWORD>(ms, 1);
}

// One timer tick. With frames 0 to 2 and two passes, Play shows 0, the ticks show 1, 2, 0, 1, 2,
// and the next one takes passes to 0 and stops with frame 2 still on display.
void Advance(Window& window) {
  auto* state = StateOf(window);
  if (!state->playing) return;
  int current = state->clip.current_frame();
  if (current < state->to) {
    ShowFrame(window, current + 1);
    return;
  }
  // An endless playback holds -1 here, fails the first test and is never counted down.
  if (state->passes > 0 && --state->passes == 0) {
    StopPlaying(window, true);
    return;
  }
  ShowFrame(window, state->from);
}

// A timer procedure, not WM_TIMER: a subclass of the control (a class
// library's window object) must not be able to swallow the frames.
void FrameTimerProc(HWND hwnd, UINT, UINT_PTR, DWORD) {
  if (auto window = GetWindow(hwnd)) Advance(*window);
}

BOOL Play(Window& window, long long repeat, WORD from, WORD to) {
  auto* state = StateOf(window);
  const AviReader& clip = state->clip;
  if (!clip.is_open()) return FALSE;
  const int last = clip.frame_count() - 1;
  const int first = from;
  // 0xFFFF stands for the last frame of the clip.
  const int end = to == 0xFFFF ? last : to;
  // Checked before StopPlaying, so a bad range returns FALSE and leaves a running playback alone.
  // A clip without frames has last = -1 and fails here too.
  if (first > last || end > last || first > end) return FALSE;
  StopPlaying(window, true);
  // One frame, or no pass at all, is a seek: nothing plays.
  if (first == end || repeat == 0) {
    ShowFrame(window, first);
    return TRUE;
  }
  state->from = first;
  state->to = end;
  state->passes = repeat < 0 ? -1 : repeat;
  state->playing = true;
  ShowFrame(window, first);
  // Started after the first frame is shown, so that frame also stays for about one period.
  SetTimer(window.hwnd, kFrameTimer, FramePeriod(clip), FrameTimerProc);
  NotifyParent(window.hwnd, ACN_START);
  return TRUE;
}

// The clip's bytes: a resource of the module, else a file of that name.
bool ReadClip(Window& window, HINSTANCE module, LPCWSTR name, std::vector<BYTE>* file, const void** data,
              std::size_t* size) {
  if (!module) module = window.instance;
  // On success data points either into the loaded resource or into the caller's file vector, so
  // that vector must live as long as data is used.
  if (HRSRC resource = FindResourceW(module, name, kAviType)) {
    HGLOBAL loaded = LoadResource(module, resource);
    *data = LockResource(loaded);
    *size = SizeofResource(module, resource);
    return *data != nullptr;
  }
  // An integer id is not a readable string and cannot serve as a path.
  if (IS_INTRESOURCE(name)) return false;
  HANDLE handle = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER length{};
  // The size is checked against the limit before the buffer is allocated.
  bool ok = GetFileSizeEx(handle, &length) && length.QuadPart >= 0 &&
            static_cast<unsigned long long>(length.QuadPart) <= kMaxAviBytes;
  if (ok) {
    file->resize(static_cast<std::size_t>(length.QuadPart));
    std::size_t done = 0;
    while (ok && done < file->size()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(file->size() - done, 1u << 20)), got = 0;
      // A read of zero bytes before the expected size counts as failure; otherwise a file that
      // shrank meanwhile would keep the loop running for ever.
      ok = ReadFile(handle, file->data() + done, chunk, &got, nullptr) && got > 0;
      done += got;
    }
  }
  CloseHandle(handle);
  *data = file->data();
  *size = file->size();
  return ok;
}

BOOL Open(Window& window, HINSTANCE module, LPCWSTR name) {
  auto* state = StateOf(window);
  StopPlaying(window, true);
  // The old clip goes first, so a failed open leaves the control empty. A null name stops here and
  // counts as success.
  state->clip.Close();
  if (window.widget) window.widget->update();
  if (!name) return TRUE;
  std::vector<BYTE> file;
  const void* data = nullptr;
  std::size_t size = 0;
  if (!ReadClip(window, module, name, &file, &data, &size)) return FALSE;
  if (state->clip.Open(data, size) != AviStatus::kOk) return FALSE;
  // The first frame must be decoded before its upper-left pixel can be taken as the key.
  state->clip.SeekFrame(0);
  state->key = state->clip.pixels().empty() ? 0 : state->clip.pixels()[0];
  if (!(window.style & ACS_CENTER))
    SetWindowPos(window.hwnd, 0, 0, 0, state->clip.width(), state->clip.height(),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowFrame(window, 0);
  if (window.style & ACS_AUTOPLAY) Play(window, -1, 0, 0xFFFF);
  return TRUE;
}

LRESULT AnimateProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  switch (message) {
    case ACM_OPENW:
      return Open(*window, static_cast<HINSTANCE>(wparam), reinterpret_cast<LPCWSTR>(lparam));
    case ACM_OPENA: {
      auto* name = reinterpret_cast<LPCSTR>(lparam);
      // Null and integer ids are not text, so they pass through unconverted.
      if (!name || IS_INTRESOURCE(reinterpret_cast<LPCWSTR>(name)))
        return Open(*window, static_cast<HINSTANCE>(wparam), reinterpret_cast<LPCWSTR>(name));
      std::u16string wide = WideFromAnsi(name);
      return Open(*window, static_cast<HINSTANCE>(wparam), wide.c_str());
    }
    case ACM_PLAY: {
      // The repeat count is a UINT on the wire; -1 plays for ever.
      const auto count = static_cast<UINT>(wparam);
      // Widened to 64 bits so that large counts stay positive: 0x80000000 means 2147483648 passes,
      // not an endless playback.
      const long long repeat = count == 0xFFFFFFFFu ? -1 : static_cast<long long>(count);
      const auto range = static_cast<DWORD>(lparam);
      // The low word is the first frame and the high word the last: 0xFFFF0005 plays from frame 5
      // to the end.
      return Play(*window, repeat, LOWORD(range), HIWORD(range));
    }
    case ACM_STOP:
      StopPlaying(*window, true);
      return TRUE;
    case ACM_ISPLAYING:
      return StateOf(*window)->playing ? TRUE : FALSE;
    case WM_STYLECHANGED:
      // ACS_CENTER and ACS_TRANSPARENT are read at paint time, so a repaint is enough to apply
      // them.
      if (window->widget) window->widget->update();
      return 0;
    case WM_DESTROY:
      // Ends the timer with the window, without sending ACN_STOP.
      StopPlaying(*window, false);
      return DefWindowProcW(hwnd, message, wparam, lparam);
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterAnimate() { AddBuiltinClass(ANIMATE_CLASSW, AnimateProc, MakeAnimate); }

}  // namespace win::ui

namespace win {

int AnimateCurrentFrame(HWND animate) {
  auto window = ui::GetWindow(animate);
  if (!window || !window->control) return -1;
  // The caller may pass any window, so the type is checked here, and unlike StateOf no state is
  // created. Another control or a closed clip gives -1.
  auto* state = dynamic_cast<ui::AnimateState*>(window->control.get());
  if (!state || !state->clip.is_open()) return -1;
  return state->clip.current_frame();
}

// Returns the previous hook so that the caller can restore it; null turns the hook off.
AnimateFrameHook SetAnimateFrameHook(AnimateFrameHook hook) { return ui::g_frame_hook.exchange(hook); }

}  // namespace win
