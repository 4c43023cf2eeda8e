// Cursors, the mouse capture and mouse tracking. The cursor shown is the
// Qt cursor of the window under the mouse (or the capture window); the
// hourglass and a hidden cursor are Qt's application-wide override.
// Everything here that touches widgets runs on the GUI thread.
#include <QCursor>
#include <QEnterEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QObject>
#include <QTimerEvent>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <mutex>

#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace ui {

namespace {

// Pairs a predefined cursor id with the Qt shape that stands for it.
struct SystemCursor {
  WORD id;
  Qt::CursorShape shape;
};
// A row's position is part of the handle given out for it, so reordering rows changes the handle
// values. The lookups go by id and need no sorted order.
constexpr SystemCursor kSystemCursors[] = {
    {32512, Qt::ArrowCursor},        {32513, Qt::IBeamCursor},       {32514, Qt::WaitCursor},
    {32515, Qt::CrossCursor},        {32516, Qt::UpArrowCursor},     {32642, Qt::SizeFDiagCursor},
    {32643, Qt::SizeBDiagCursor},    {32644, Qt::SizeHorCursor},     {32645, Qt::SizeVerCursor},
    {32646, Qt::SizeAllCursor},      {32648, Qt::ForbiddenCursor},   {32649, Qt::PointingHandCursor},
    {32650, Qt::BusyCursor},         {32651, Qt::WhatsThisCursor},
};
constexpr std::size_t kCursorCount = sizeof(kSystemCursors) / sizeof(kSystemCursors[0]);
// Above every other handle table's range.
constexpr HCURSOR kCursorBase = 0x40010000u;

// Turns a row index into a handle in steps of 4. Id 32514 is row 2, so its handle is 0x40010000 +
// 8 = 0x40010008. An unknown id gives 0, which can't clash with a real handle.
HCURSOR SystemCursorHandle(WORD id) {
  for (std::size_t i = 0; i < kCursorCount; ++i)
    if (kSystemCursors[i].id == id) return kCursorBase + static_cast<HCURSOR>(4 * i);
  return 0;
}

// The reverse of SystemCursorHandle: 0x40010008 - 0x40010000 = 8, and 8 / 4 = row 2. Values below
// the base, between two steps or past the last row are refused, and *shape is then left untouched.
bool ShapeOf(HCURSOR cursor, Qt::CursorShape* shape) {
  if (cursor < kCursorBase || (cursor - kCursorBase) % 4 != 0) return false;
  std::size_t index = (cursor - kCursorBase) / 4;
  if (index >= kCursorCount) return false;
  *shape = kSystemCursors[index].shape;
  return true;
}

// Also false while no Qt application exists, so callers skip their Qt calls then instead of making
// them too early.
bool IsGuiThread() { return GetCurrentThreadId() == GetGuiThreadId() && QGuiApplication::instance(); }

// Guards the cursor, the counts, the capture pair, the last position and the buttons. It isn't
// recursive: SetCursor, GetCursor, GetCapture and LastMousePosition lock it themselves, so none of
// them may be called while it is held.
std::mutex g_mouse_mutex;
HCURSOR g_cursor = 0;
// Changed by ShowCursor; the cursor is hidden while this is below zero.
int g_show_count = 0;
int g_wait_count = 0;
HCURSOR g_before_wait = 0;
// Tells whether our one entry is on Qt's override stack. Used only in UpdateOverride on the GUI
// thread, hence outside the mutex.
bool g_override_on = false;
Qt::CursorShape g_override_shape = Qt::ArrowCursor;
HWND g_capture = 0;
// The capture belongs to a thread; GetCapture compares this with its caller. Both capture fields
// are written under one lock so that they always match.
DWORD g_capture_thread = 0;
// The window under the mouse, or 0. Atomic so it can be read without the mutex.
std::atomic<HWND> g_mouse_window{0};
QPoint g_last_global;
Qt::MouseButtons g_buttons;

// The application-wide override: hidden wins over the hourglass.
void UpdateOverride() {
  if (!IsGuiThread()) return;
  bool wanted;
  Qt::CursorShape shape = Qt::ArrowCursor;
  {
    // The lock covers only the reading of the counts; the Qt calls follow after it is released.
    std::lock_guard<std::mutex> lock(g_mouse_mutex);
    wanted = g_show_count < 0 || g_wait_count > 0;
    shape = g_show_count < 0 ? Qt::BlankCursor : Qt::WaitCursor;
  }
  // Qt stacks its overrides, so one entry is pushed, then changed in place, then popped. Hiding
  // pushes the blank shape; starting a wait changes nothing; showing again brings the hourglass;
  // ending the wait pops the entry. Pushing on each change would leave old entries behind.
  if (wanted && !g_override_on) {
    QGuiApplication::setOverrideCursor(QCursor(shape));
  } else if (wanted && g_override_shape != shape) {
    QGuiApplication::changeOverrideCursor(QCursor(shape));
  } else if (!wanted && g_override_on) {
    QGuiApplication::restoreOverrideCursor();
  }
  g_override_on = wanted;
  g_override_shape = shape;
}

void ShowOnWindow(HCURSOR cursor) {
  if (!IsGuiThread()) return;
  // The capture window comes first, as it gets the mouse wherever the pointer is.
  HWND target = GetCapture();
  if (!target) target = g_mouse_window.load();
  QWidget* widget = WidgetOf(target);
  if (!widget) return;
  // A zero cursor means no cursor at all, so it shows as blank. A handle outside the table leaves
  // the widget's cursor as it was.
  Qt::CursorShape shape = Qt::BlankCursor;
  if (cursor && !ShapeOf(cursor, &shape)) return;
  // A widget without a cursor of its own reports its parent's. The attribute test catches that
  // case: the shapes may be equal now, yet the widget would follow the parent's next change.
  if (widget->cursor().shape() != shape || !widget->testAttribute(Qt::WA_SetCursor)) widget->setCursor(shape);
}

// ---- Tracking ------------------------------------------------------------------

struct Tracking {
  // One pending request. A zero hwnd means nothing is tracked, and a zero timer that no hover is
  // being timed.
  HWND hwnd = 0;
  DWORD flags = 0;  // TME_HOVER | TME_LEAVE | TME_NONCLIENT still pending
  DWORD hover_time = 400;
  QPoint hover_origin;
  int timer = 0;
};

// Watches the mouse events of the whole application and keeps a single request at a time. Leave
// and hover messages are posted from here, and the flags of a finished request are cleared so that
// each is reported once.
class MouseTracker : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void Track(const TRACKMOUSEEVENT& request);
  void Cancel(HWND hwnd, DWORD flags);
  // Drops the request without posting anything, since the window is going away.
  void Forget(HWND hwnd) {
    if (tracking_.hwnd == hwnd) Reset();
  }
  const Tracking& current() const { return tracking_; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void Reset() {
    // The timer has to be stopped before the fields are cleared, because its id is lost with them.
    if (tracking_.timer) killTimer(tracking_.timer);
    tracking_ = Tracking{};
  }
  // Starts the rest period anew from the given point, replacing a timer that is still running.
  void StartHover(QPoint origin) {
    tracking_.hover_origin = origin;
    if (tracking_.timer) killTimer(tracking_.timer);
    tracking_.timer = startTimer(static_cast<int>(tracking_.hover_time));
  }
  void Leave() {
    // Window and message are worked out first, since Reset wipes the fields they come from.
    HWND hwnd = tracking_.hwnd;
    UINT message = (tracking_.flags & TME_NONCLIENT) ? WM_NCMOUSELEAVE : WM_MOUSELEAVE;
    // Leaving ends every kind of tracking of the window.
    Reset();
    // Posted, not sent, so the window procedure doesn't run in the middle of the event filter.
    PostMessageW(hwnd, message, 0, 0);
  }
  void SawMouse(HWND hwnd, QPoint global) {
    if (!tracking_.hwnd) return;
    // Seeing the mouse over another window counts as leaving. A request for hover alone stays
    // pending.
    if (hwnd != tracking_.hwnd) {
      if (tracking_.flags & TME_LEAVE) Leave();
      return;
    }
    // The hover rectangle is 4 by 4 pixels around where the rest began.
    const QPoint moved = global - tracking_.hover_origin;
    // Small jitter doesn't restart the wait. With the rest begun at (100, 100), a move to (102,
    // 98) keeps the timer, while (103, 100) restarts it with the full time and the new origin.
    if ((tracking_.flags & TME_HOVER) && (std::abs(moved.x()) > 2 || std::abs(moved.y()) > 2)) StartHover(global);
  }

  Tracking tracking_;
};

MouseTracker* g_tracker = nullptr;

bool MouseTracker::eventFilter(QObject* watched, QEvent* event) {
  // An application-wide filter is given the events of objects that are not widgets too.
  if (!watched->isWidgetType()) return false;
  switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      QPoint global = mouse->globalPosition().toPoint();
      {
        // Stored under the lock because LastMousePosition and MouseButtonsDown may be called from
        // other threads.
        std::lock_guard<std::mutex> lock(g_mouse_mutex);
        g_last_global = global;
        g_buttons = mouse->buttons();
      }
      HWND hwnd = HwndFromWidget(watched);
      // During a capture the events go to the capturing window, which says nothing about what lies
      // under the pointer, so the stored window is kept.
      if (hwnd && !GetCapture()) g_mouse_window.store(hwnd);
      if (hwnd) SawMouse(hwnd, global);
      break;
    }
    case QEvent::Enter: {
      HWND hwnd = HwndFromWidget(watched);
      if (!hwnd || GetCapture()) break;
      g_mouse_window.store(hwnd);
      // Over another window (a child control too) is off the tracked one.
      if (tracking_.hwnd && hwnd != tracking_.hwnd && (tracking_.flags & TME_LEAVE)) Leave();
      break;
    }
    case QEvent::Leave: {
      // Only the window's own widget, not the parts inside a control.
      HWND hwnd = HwndFromWidget(watched);
      // Widgets inside a control can map to the control's handle. Moving between them must not
      // count as leaving the control.
      if (!hwnd || WidgetOf(hwnd) != watched) break;
      if (g_mouse_window.load() == hwnd) g_mouse_window.store(0);
      if (tracking_.hwnd == hwnd && (tracking_.flags & TME_LEAVE)) Leave();
      break;
    }
    default:
      break;
  }
  // False lets the event go on to its widget; the tracker only watches.
  return false;
}

void MouseTracker::Track(const TRACKMOUSEEVENT& request) {
  // A request for another window replaces the old one without a leave message; one for the same
  // window adds its flags to those pending.
  if (tracking_.hwnd != request.hwndTrack) Reset();
  tracking_.hwnd = request.hwndTrack;
  tracking_.flags |= request.dwFlags & (TME_HOVER | TME_LEAVE | TME_NONCLIENT);
  if (request.dwFlags & TME_HOVER) {
    // Qt tells a control of moves without a button only when it asks.
    if (QWidget* widget = WidgetOf(request.hwndTrack)) widget->setMouseTracking(true);
    // Preset so that a failed query still leaves a usable time.
    UINT system_time = 400;
    SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &system_time, 0);
    // A time of 0 is raised to 1 ms, as a zero Qt timer would fire on each pass of the event loop.
    tracking_.hover_time = request.dwHoverTime == HOVER_DEFAULT ? system_time : std::max<DWORD>(request.dwHoverTime, 1);
    StartHover(LastMousePosition());
  }
  // Not over the window: the leave comes at once, as documented.
  if ((request.dwFlags & TME_LEAVE) && g_mouse_window.load() != request.hwndTrack) Leave();
}

void MouseTracker::Cancel(HWND hwnd, DWORD flags) {
  if (tracking_.hwnd != hwnd) return;
  // Removes just the kinds named. Canceling TME_HOVER from a request with TME_HOVER | TME_LEAVE
  // stops the timer below but keeps the leave pending.
  tracking_.flags &= ~(flags & (TME_HOVER | TME_LEAVE | TME_NONCLIENT));
  if (!(tracking_.flags & TME_HOVER) && tracking_.timer) {
    killTimer(tracking_.timer);
    tracking_.timer = 0;
  }
  // TME_NONCLIENT only modifies the other two, so alone it leaves nothing to wait for.
  if (!(tracking_.flags & (TME_HOVER | TME_LEAVE))) Reset();
}

void MouseTracker::timerEvent(QTimerEvent* event) {
  if (event->timerId() != tracking_.timer) return;
  // Qt timers repeat until killed, while a hover is timed once.
  killTimer(tracking_.timer);
  tracking_.timer = 0;
  HWND hwnd = tracking_.hwnd;
  if (!(tracking_.flags & TME_HOVER) || !IsWindow(hwnd)) return;
  if (g_mouse_window.load() != hwnd) return;
  // The hover is used up here; the window must call TrackMouseEvent again to get another.
  tracking_.flags &= ~TME_HOVER;
  // Reports the point where the rest began, which can be up to 2 pixels off the present position
  // on each axis.
  POINT point{tracking_.hover_origin.x(), tracking_.hover_origin.y()};
  ScreenToClient(hwnd, &point);
  WPARAM keys = 0;
  Qt::MouseButtons buttons = MouseButtonsDown();
  if (buttons & Qt::LeftButton) keys |= MK_LBUTTON;
  if (buttons & Qt::RightButton) keys |= MK_RBUTTON;
  if (buttons & Qt::MiddleButton) keys |= MK_MBUTTON;
  // Coordinates are packed as 16-bit words. An x of -3 travels as 0xFFFD, so the receiver must
  // read each word as signed.
  PostMessageW(hwnd, (tracking_.flags & TME_NONCLIENT) ? WM_NCMOUSEHOVER : WM_MOUSEHOVER, keys,
               MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(point.x)), static_cast<WORD>(static_cast<SHORT>(point.y))));
  // A pending leave outlives the hover; otherwise the request is finished.
  if (!(tracking_.flags & TME_LEAVE)) Reset();
}

}  // namespace

void InstallMouseTracking() {
  // May be called repeatedly: one tracker is made, and none before the Qt application exists.
  if (g_tracker || !QCoreApplication::instance()) return;
  g_tracker = new MouseTracker;
  QCoreApplication::instance()->installEventFilter(g_tracker);
}

void NoteMousePosition(QPoint global) {
  std::lock_guard<std::mutex> lock(g_mouse_mutex);
  g_last_global = global;
}

QPoint LastMousePosition() {
  std::lock_guard<std::mutex> lock(g_mouse_mutex);
  return g_last_global;
}

Qt::MouseButtons MouseButtonsDown() {
  std::lock_guard<std::mutex> lock(g_mouse_mutex);
  return g_buttons;
}

// Clears each reference to a window that is going away, so that its handle isn't used afterwards.
// No WM_CAPTURECHANGED is sent for a capture lost this way.
void ForgetMouseWindow(HWND hwnd) {
  {
    std::lock_guard<std::mutex> lock(g_mouse_mutex);
    if (g_capture == hwnd) {
      g_capture = 0;
      g_capture_thread = 0;
    }
  }
  HWND expected = hwnd;
  // Clears the entry only if it still names this window. On a mismatch the call overwrites
  // expected, hence the copy.
  g_mouse_window.compare_exchange_strong(expected, 0);
  // The tracker's timer can be killed only from the thread that owns it.
  if (g_tracker && IsGuiThread()) g_tracker->Forget(hwnd);
  ForgetSizeMove(hwnd);
}

LRESULT DefaultSetCursor(HWND hwnd, WPARAM under, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return FALSE;
  // The parent has the first word.
  if ((window->style & WS_CHILD) && GetParent(hwnd)) {
    // The parent may pass the question on to its own parent in the same way. TRUE from it ends the
    // matter here.
    if (SendMessageW(GetParent(hwnd), WM_SETCURSOR, under, lparam)) return TRUE;
  }
  // Hit codes can be negative, so the low word must be read as signed to match constants such as
  // HTERROR.
  const auto hit = static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam)));
  switch (hit) {
    case HTCLIENT: {
      // Uses the class cursor of the window under the mouse, which may be a child of this one, and
      // falls back to this window if that handle is unknown.
      auto target = GetWindow(static_cast<HWND>(under));
      if (!target) target = window;
      HCURSOR cursor = target->window_class->info.hCursor;
      // A class without a cursor leaves the choice to the window, so whatever it set itself stays.
      if (!cursor) return FALSE;
      SetCursor(cursor);
      return TRUE;
    }
    case HTLEFT:
    case HTRIGHT: SetCursor(LoadCursorW(0, IDC_SIZEWE)); return TRUE;
    case HTTOP:
    case HTBOTTOM: SetCursor(LoadCursorW(0, IDC_SIZENS)); return TRUE;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT: SetCursor(LoadCursorW(0, IDC_SIZENWSE)); return TRUE;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT: SetCursor(LoadCursorW(0, IDC_SIZENESW)); return TRUE;
    case HTERROR: return FALSE;
    default: SetCursor(LoadCursorW(0, IDC_ARROW)); return TRUE;
  }
}

}  // namespace ui

// ---- Cursors ------------------------------------------------------------------------

HCURSOR LoadCursorW(HINSTANCE module, LPCWSTR name) {
  if (module == 0 && IS_INTRESOURCE(name)) {
    // For a predefined cursor the name is a number in pointer form and must not be read as text.
    // Names that are real strings, and cursors from a module, end in the error below.
    auto id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
    if (HCURSOR cursor = ui::SystemCursorHandle(id)) return cursor;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}

BOOL DestroyCursor(HCURSOR cursor) {
  Qt::CursorShape shape;
  // The system cursors are table entries with nothing to free, so destroying one just succeeds.
  if (ui::ShapeOf(cursor, &shape)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR previous;
  {
    std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
    previous = ui::g_cursor;
    ui::g_cursor = cursor;
  }
  // Called after the lock is released, since ShowOnWindow calls GetCapture, which takes the same
  // mutex.
  ui::ShowOnWindow(cursor);
  return previous;
}

HCURSOR GetCursor() {
  std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
  return ui::g_cursor;
}

int ShowCursor(BOOL show) {
  int count;
  {
    std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
    // Calls nest: two hides bring the count from 0 to -2, and two shows are needed before it is
    // back at 0 and the cursor appears. The new count is returned.
    count = show ? ++ui::g_show_count : --ui::g_show_count;
  }
  ui::UpdateOverride();
  return count;
}

BOOL GetCursorPos(POINT* point) {
  if (!point) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Qt is asked only on the GUI thread; other threads get the last position seen by the event
  // filter or set through SetCursorPos.
  QPoint where = ui::IsGuiThread() ? QCursor::pos() : ui::LastMousePosition();
  *point = POINT{where.x(), where.y()};
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  if (ui::IsGuiThread()) QCursor::setPos(x, y);
  // Stored at once, so other threads see the new position without waiting for a mouse event.
  ui::NoteMousePosition(QPoint(x, y));
  return TRUE;
}

void BeginWaitCursor() {
  bool first;
  {
    std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
    // Waits nest, and only the first saves and replaces the cursor. A later one would save the
    // hourglass itself as the cursor to restore.
    first = ui::g_wait_count++ == 0;
  }
  if (first) {
    HCURSOR before = SetCursor(LoadCursorW(0, IDC_WAIT));
    std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
    ui::g_before_wait = before;
  }
  ui::UpdateOverride();
}

void EndWaitCursor() {
  bool last = false;
  HCURSOR before = 0;
  {
    std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
    // An end without a begin is ignored, which keeps the count from going negative.
    if (ui::g_wait_count == 0) return;
    last = --ui::g_wait_count == 0;
    before = ui::g_before_wait;
  }
  // Two begins followed by two ends count 1, 2, 1, 0, so the old cursor returns at the second end
  // only.
  if (last) SetCursor(before);
  ui::UpdateOverride();
}

// ---- Capture -------------------------------------------------------------------------

HWND SetCapture(HWND hwnd) {
  // A thread can capture the mouse only for a window of its own.
  if (!IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Read before the fields are overwritten, because the old window still has to be released and
  // told.
  HWND previous = GetCapture();
  {
    std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
    ui::g_capture = hwnd;
    ui::g_capture_thread = GetCurrentThreadId();
  }
  // Qt's grab brings the mouse outside the window too; the host widgets
  // route what reaches other windows themselves. The offscreen platform
  // has no grab.
  if (ui::IsGuiThread() && QGuiApplication::platformName() != QLatin1String("offscreen")) {
    if (QWidget* old = ui::WidgetOf(previous); old && previous != hwnd) old->releaseMouse();
    // Qt can grab the mouse only for a visible widget.
    if (QWidget* widget = ui::WidgetOf(hwnd); widget && widget->isVisible()) widget->grabMouse();
  }
  // Sent after the new owner is stored, so a handler calling GetCapture sees the new window.
  // Capturing for the same window again sends nothing.
  if (previous && previous != hwnd) SendMessageW(previous, WM_CAPTURECHANGED, 0, static_cast<LPARAM>(hwnd));
  // Taking the mouse away from a move or size loop ends it.
  ui::SizeMoveCaptureTaken(hwnd);
  return previous;
}

BOOL ReleaseCapture() {
  HWND previous = GetCapture();
  if (!previous) return TRUE;
  {
    // Cleared before the message goes out: a handler that calls ReleaseCapture again finds no
    // capture and returns at once, so the two can't call each other forever.
    std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
    ui::g_capture = 0;
    ui::g_capture_thread = 0;
  }
  if (ui::IsGuiThread() && QGuiApplication::platformName() != QLatin1String("offscreen"))
    if (QWidget* widget = ui::WidgetOf(previous)) widget->releaseMouse();
  SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  std::lock_guard<std::mutex> lock(ui::g_mouse_mutex);
  // Other threads get 0 even while a capture is on.
  if (ui::g_capture_thread != GetCurrentThreadId()) return 0;
  return ui::g_capture;
}

// ---- Tracking -------------------------------------------------------------------------

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track) {
  if (!track || track->cbSize != sizeof(TRACKMOUSEEVENT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The tracker lives on the GUI thread with its timer. This check also makes sure that a Qt
  // application exists, which InstallMouseTracking needs to create the tracker used below.
  if (!ui::IsGuiThread()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ui::InstallMouseTracking();
  // Writes the pending request into the caller's struct and changes nothing; hwndTrack is 0 when
  // nothing is tracked.
  if (track->dwFlags & TME_QUERY) {
    const ui::Tracking& now = ui::g_tracker->current();
    track->dwFlags = now.flags;
    track->hwndTrack = now.hwnd;
    track->dwHoverTime = now.hover_time;
    return TRUE;
  }
  if (!IsWindow(track->hwndTrack)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The other flags name what to cancel: TME_CANCEL | TME_LEAVE drops the leave and keeps a
  // pending hover.
  if (track->dwFlags & TME_CANCEL) ui::g_tracker->Cancel(track->hwndTrack, track->dwFlags);
  else ui::g_tracker->Track(*track);
  return TRUE;
}

}  // namespace win
