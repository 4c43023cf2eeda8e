/*
 * Checks mouse messages, capture, leave and hover tracking and cursors by sending made-up Qt
 * events to the widgets behind Win32 windows. MouseProc records what its windows receive through
 * g_seen, which points at the running fixture's list, and the tests count or look up those
 * records. Leave and hover messages come through the message loop, so a test waits with PumpUntil
 * or runs Pump before it counts. Capture, the current cursor and the show count outlive a single
 * call, so tests set or restore them where a later check depends on them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QWidget>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/ui/afx.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
// Points at the fixture's own list during a test and is null otherwise, so messages that arrive
// outside a test are dropped.
std::vector<Seen>* g_seen = nullptr;
bool g_parent_takes_cursor = false;

// Records a message before handling it, so handled messages count as well.
LRESULT MouseProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_seen) g_seen->push_back({hwnd, message, wparam, lparam});
  // Only a window without WS_CHILD takes the cursor. A child goes on to DefWindowProcW, which asks
  // the parent first, and the TRUE returned here ends that search with the hand.
  if (message == WM_SETCURSOR && g_parent_takes_cursor && !(GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD)) {
    SetCursor(LoadCursorW(0, IDC_HAND));
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

QWidget* Widget(HWND hwnd) { return ui::WidgetOf(hwnd); }

// The event is delivered before the call returns and does not move the real pointer. The position
// is relative to the widget. A failed ASSERT leaves only this helper, not the test that called it.
void SendMouse(HWND hwnd, QEvent::Type type, QPoint local, Qt::MouseButton button = Qt::NoButton,
               Qt::MouseButtons buttons = Qt::NoButton) {
  QWidget* widget = Widget(hwnd);
  ASSERT_NE(widget, nullptr);
  QMouseEvent event(type, QPointF(local), QPointF(widget->mapToGlobal(local)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

void SendLeave(HWND hwnd) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(Widget(hwnd), &leave);
}

class UiMouse : public ::testing::Test {
 protected:
  // The two classes share a procedure and differ in their class cursor, arrow or I-beam, which
  // lets a test tell whose cursor was taken.
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW plain{};
    plain.lpfnWndProc = MouseProc;
    plain.lpszClassName = u"OrvexMouseTest";
    plain.hCursor = LoadCursorW(0, IDC_ARROW);
    RegisterClassW(&plain);
    WNDCLASSW text{};
    text.lpfnWndProc = MouseProc;
    text.lpszClassName = u"OrvexMouseText";
    text.hCursor = LoadCursorW(0, IDC_IBEAM);
    RegisterClassW(&text);
  }
  void SetUp() override {
    g_seen = &seen;
    g_parent_takes_cursor = false;
  }
  void TearDown() override {
    ReleaseCapture();
    // The list also holds windows a test has destroyed itself and children that went with their
    // parent, hence the check.
    for (HWND h : made)
      if (IsWindow(h)) DestroyWindow(h);
    // Drains what is still queued while g_seen is set, so that nothing left over is recorded by
    // the next test.
    PumpPendingMessages();
    g_seen = nullptr;
  }
  // Without a parent the window is a popup placed in screen coordinates; with one it is a child
  // placed in the parent's client area. TearDown destroys it.
  HWND Make(RECT r, HWND parent = 0, LPCWSTR class_name = u"OrvexMouseTest") {
    HWND hwnd = CreateWindowExW(0, class_name, u"", (parent ? WS_CHILD : WS_POPUP) | WS_VISIBLE, r.left, r.top,
                                r.right - r.left, r.bottom - r.top, parent, 0, 0, nullptr);
    made.push_back(hwnd);
    return hwnd;
  }
  int Count(HWND hwnd, UINT message) const {
    int n = 0;
    for (const Seen& s : seen) n += s.hwnd == hwnd && s.message == message;
    return n;
  }
  // Gives the newest match or null. The pointer goes into the vector, so it may dangle as soon as
  // another message is recorded; use it before sending more events.
  const Seen* Last(HWND hwnd, UINT message) const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->hwnd == hwnd && it->message == message) return &*it;
    return nullptr;
  }
  // Runs the loop, waiting for events, until `message` reached `hwnd`
  // (the layer's timers and posts wake it, however late they come).
  bool PumpUntil(HWND hwnd, UINT message) {
    // The loop takes a plain function pointer, so the lambda can't capture and gets its values
    // through this struct.
    struct Wanted {
      UiMouse* test;
      HWND hwnd;
      UINT message;
    } wanted{this, hwnd, message};
    return RunMessageLoopUntil(
               [](void* p) {
                 auto* w = static_cast<Wanted*>(p);
                 return w->test->Count(w->hwnd, w->message) != 0;
               },
               &wanted) != FALSE;
  }
  // Does not wait for timers or late events. Several rounds are run because handling one queue can
  // post into the other.
  void Pump() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      PumpPendingMessages();
    }
  }

  std::vector<Seen> seen;
  std::vector<HWND> made;
};

TEST_F(UiMouse, TheCaptureWindowGetsTheMouseInItsClientCoordinates) {
  HWND a = Make(RECT{0, 0, 100, 100});
  HWND b = Make(RECT{200, 50, 300, 150});
  EXPECT_EQ(SetCapture(b), 0u);
  EXPECT_EQ(GetCapture(), b);
  // The point (10, 20) in the window at the screen origin is (10 - 200, 20 - 50) = (-190, -30) for
  // the window at (200, 50).
  SendMouse(a, QEvent::MouseMove, {10, 20});
  SendMouse(a, QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
  SendMouse(a, QEvent::MouseButtonRelease, {10, 20}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(Count(a, WM_MOUSEMOVE) + Count(a, WM_NCHITTEST) + Count(a, WM_LBUTTONDOWN), 0);
  const Seen* move = Last(b, WM_MOUSEMOVE);
  ASSERT_NE(move, nullptr);
  // The coordinates are signed words; read as an unsigned word, -190 would come out as 65346.
  EXPECT_EQ(GET_X_LPARAM(move->lparam), -190);
  EXPECT_EQ(GET_Y_LPARAM(move->lparam), -30);
  EXPECT_EQ(Count(b, WM_LBUTTONDOWN), 1);
  EXPECT_EQ(Count(b, WM_LBUTTONUP), 1);
  EXPECT_EQ(Count(b, WM_NCHITTEST), 0);  // no hit test while captured

  // Another thread has no capture of its own.
  HWND other_thread_sees = 1;
  std::thread([&] { other_thread_sees = GetCapture(); }).join();
  EXPECT_EQ(other_thread_sees, 0u);

  // SetCapture returns the previous holder, and that window is told the new one in lparam. After
  // ReleaseCapture there is no new holder, so lparam is 0.
  EXPECT_EQ(SetCapture(a), b);
  const Seen* changed = Last(b, WM_CAPTURECHANGED);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(static_cast<HWND>(changed->lparam), a);
  EXPECT_TRUE(ReleaseCapture());
  changed = Last(a, WM_CAPTURECHANGED);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->lparam, 0);
  EXPECT_EQ(GetCapture(), 0u);

  // Without the capture the mouse is the window's own again.
  SendMouse(a, QEvent::MouseMove, {10, 20});
  EXPECT_EQ(Count(a, WM_MOUSEMOVE), 1);
  EXPECT_EQ(Count(a, WM_NCHITTEST), 1);

  // Destroying the capture window ends the capture.
  SetCapture(b);
  DestroyWindow(b);
  EXPECT_EQ(GetCapture(), 0u);
}

TEST_F(UiMouse, TheLeaveComesOnceWhenTheMouseLeaves) {
  HWND a = Make(RECT{0, 0, 100, 100});
  HWND b = Make(RECT{200, 0, 300, 100});
  SendMouse(a, QEvent::MouseMove, {10, 10});
  TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, a, HOVER_DEFAULT};
  ASSERT_TRUE(TrackMouseEvent(&track));
  Pump();
  EXPECT_EQ(Count(a, WM_MOUSELEAVE), 0);
  // A query fills the structure with the tracking in force instead of starting one.
  TRACKMOUSEEVENT query{sizeof(TRACKMOUSEEVENT), TME_QUERY, 0, 0};
  ASSERT_TRUE(TrackMouseEvent(&query));
  EXPECT_EQ(query.hwndTrack, a);
  EXPECT_EQ(query.dwFlags, TME_LEAVE);
  SendLeave(a);
  ASSERT_TRUE(PumpUntil(a, WM_MOUSELEAVE));
  // A tracking request is used up by its first leave, so this second leave, with no new request,
  // must not add to the count.
  SendMouse(a, QEvent::MouseMove, {10, 10});
  SendLeave(a);
  Pump();
  EXPECT_EQ(Count(a, WM_MOUSELEAVE), 1);

  // Moving onto another window is leaving too.
  SendMouse(a, QEvent::MouseMove, {10, 10});
  ASSERT_TRUE(TrackMouseEvent(&track));
  SendMouse(b, QEvent::MouseMove, {10, 10});
  Pump();
  EXPECT_EQ(Count(a, WM_MOUSELEAVE), 2);

  // Tracking a window the mouse is not over ends at once.
  ASSERT_TRUE(TrackMouseEvent(&track));
  // The last move went to the other window, so the request is answered without a further event.
  ASSERT_TRUE(PumpUntil(a, WM_MOUSELEAVE));
  Pump();
  EXPECT_EQ(Count(a, WM_MOUSELEAVE), 3);

  // A cancelled tracking sends nothing.
  SendMouse(a, QEvent::MouseMove, {10, 10});
  ASSERT_TRUE(TrackMouseEvent(&track));
  // A cancel names the window and the kind of tracking to drop, together with TME_CANCEL.
  TRACKMOUSEEVENT cancel{sizeof(TRACKMOUSEEVENT), TME_LEAVE | TME_CANCEL, a, 0};
  ASSERT_TRUE(TrackMouseEvent(&cancel));
  SendLeave(a);
  Pump();
  EXPECT_EQ(Count(a, WM_MOUSELEAVE), 3);

  // The first field is the structure's size, and a wrong one is refused before anything is
  // tracked.
  TRACKMOUSEEVENT bad{8, TME_LEAVE, a, 0};
  EXPECT_FALSE(TrackMouseEvent(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(UiMouse, EnteringAChildControlLeavesTheParent) {
  HWND parent = Make(RECT{0, 0, 200, 200});
  HWND button = CreateWindowExW(0, u"BUTTON", u"Кнопка", WS_CHILD | WS_VISIBLE, 10, 10, 80, 24, parent, 0, 0, nullptr);
  SendMouse(parent, QEvent::MouseMove, {150, 150});
  TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, parent, HOVER_DEFAULT};
  ASSERT_TRUE(TrackMouseEvent(&track));
  // A control may not report moves, so entering it has to be enough. Its local (5, 5) lies at (15,
  // 15) on screen, as the button sits at (10, 10) in a parent at the origin.
  QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
  QApplication::sendEvent(Widget(button), &enter);
  ASSERT_TRUE(PumpUntil(parent, WM_MOUSELEAVE));
  // And a move over the control, for controls Qt tells of moves.
  SendMouse(parent, QEvent::MouseMove, {150, 150});
  ASSERT_TRUE(TrackMouseEvent(&track));
  SendMouse(button, QEvent::MouseMove, {5, 5});
  Pump();
  EXPECT_EQ(Count(parent, WM_MOUSELEAVE), 2);
}

TEST_F(UiMouse, TheHoverComesWhenTheMouseRests) {
  HWND a = Make(RECT{40, 40, 140, 140});
  // The window lies at (40, 40), so this is (70, 65) on screen. The hover has to report the client
  // position (30, 25).
  SendMouse(a, QEvent::MouseMove, {30, 25});
  // Asks for both messages at once, with a hover time of 5 milliseconds. Each request ends on its
  // own.
  TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_HOVER | TME_LEAVE, a, 5};
  ASSERT_TRUE(TrackMouseEvent(&track));
  ASSERT_TRUE(PumpUntil(a, WM_MOUSEHOVER));
  const Seen* hover = Last(a, WM_MOUSEHOVER);
  EXPECT_EQ(GET_X_LPARAM(hover->lparam), 30);
  EXPECT_EQ(GET_Y_LPARAM(hover->lparam), 25);
  // The hover is over, the leave still pending.
  TRACKMOUSEEVENT query{sizeof(TRACKMOUSEEVENT), TME_QUERY, 0, 0};
  ASSERT_TRUE(TrackMouseEvent(&query));
  EXPECT_EQ(query.dwFlags, TME_LEAVE);
  SendLeave(a);
  ASSERT_TRUE(PumpUntil(a, WM_MOUSELEAVE));
  EXPECT_EQ(Count(a, WM_MOUSEHOVER), 1);
}

TEST_F(UiMouse, SetCursorAsksTheParentFirstThenTheClassCursor) {
  struct Case {
    bool parent_takes;
    LPCWSTR expected;
  };
  const Case cases[] = {{true, IDC_HAND}, {false, IDC_IBEAM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent_takes);
    // Drops the records of the previous round, so Last can only find messages of this one.
    seen.clear();
    g_parent_takes_cursor = c.parent_takes;
    HWND parent = Make(RECT{0, 0, 200, 200});
    HWND child = Make(RECT{10, 10, 110, 110}, parent, u"OrvexMouseText");
    // Starts from a shape neither case expects, so the check can't pass on a cursor that was
    // already set.
    SetCursor(LoadCursorW(0, IDC_CROSS));
    SendMouse(child, QEvent::MouseMove, {5, 5});
    const Seen* own = Last(child, WM_SETCURSOR);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(static_cast<HWND>(own->wparam), child);
    EXPECT_EQ(LOWORD(static_cast<DWORD>(own->lparam)), HTCLIENT);
    // The low word of lparam is the hit code and the high word the mouse message that caused the
    // question.
    EXPECT_EQ(HIWORD(static_cast<DWORD>(own->lparam)), WM_MOUSEMOVE);
    const Seen* asked = Last(parent, WM_SETCURSOR);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(static_cast<HWND>(asked->wparam), child);  // the window under the mouse
    EXPECT_EQ(GetCursor(), LoadCursorW(0, c.expected));
    DestroyWindow(parent);
  }
  // The shape reaches the window under the mouse.
  HWND text = Make(RECT{0, 0, 50, 50}, 0, u"OrvexMouseText");
  // The last case left g_parent_takes_cursor false. Were it true, MouseProc would give this popup
  // the hand instead of its class cursor.
  SendMouse(text, QEvent::MouseMove, {5, 5});
  EXPECT_EQ(Widget(text)->cursor().shape(), Qt::IBeamCursor);
}

TEST_F(UiMouse, TheDefaultCursorOfAHitCodeIsItsSizingShape) {
  HWND hwnd = Make(RECT{0, 0, 100, 100});
  struct Case {
    LRESULT hit;
    LPCWSTR cursor;
  };
  const Case cases[] = {
      {HTLEFT, IDC_SIZEWE},          {HTRIGHT, IDC_SIZEWE},         {HTTOP, IDC_SIZENS},
      {HTBOTTOM, IDC_SIZENS},        {HTTOPLEFT, IDC_SIZENWSE},     {HTBOTTOMRIGHT, IDC_SIZENWSE},
      {HTTOPRIGHT, IDC_SIZENESW},    {HTBOTTOMLEFT, IDC_SIZENESW},  {HTCAPTION, IDC_ARROW},
      {HTCLIENT, IDC_ARROW},
  };
  for (const Case& c : cases) {
    // Clears the cursor so that each result comes from this hit code and not from the one before.
    SetCursor(0);
    // The hit code is passed in directly, so no mouse event or hit test is involved. The window's
    // class cursor is the arrow, which HTCLIENT has to yield.
    EXPECT_TRUE(DefWindowProcW(hwnd, WM_SETCURSOR, hwnd, MAKELPARAM(static_cast<WORD>(c.hit), WM_MOUSEMOVE)));
    EXPECT_EQ(GetCursor(), LoadCursorW(0, c.cursor)) << c.hit;
  }
}

TEST_F(UiMouse, SystemCursorsAreSharedHandles) {
  LPCWSTR ids[] = {IDC_ARROW, IDC_IBEAM,   IDC_WAIT,   IDC_CROSS,   IDC_HAND, IDC_SIZEALL,
                   IDC_SIZENWSE, IDC_SIZENESW, IDC_SIZEWE, IDC_SIZENS, IDC_NO,   IDC_APPSTARTING};
  std::vector<HCURSOR> handles;
  for (LPCWSTR id : ids) {
    HCURSOR cursor = LoadCursorW(0, id);
    ASSERT_NE(cursor, 0u);
    EXPECT_EQ(LoadCursorW(0, id), cursor);
    for (HCURSOR other : handles) EXPECT_NE(other, cursor);
    handles.push_back(cursor);
  }
  EXPECT_EQ(LoadCursorW(0, MAKEINTRESOURCEW(1)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // Destroying a shared cursor reports success but must leave the handle usable, as the next load
  // shows.
  EXPECT_TRUE(DestroyCursor(handles[0]));
  EXPECT_EQ(LoadCursorW(0, IDC_ARROW), handles[0]);

  HCURSOR before = SetCursor(handles[1]);
  EXPECT_EQ(SetCursor(handles[2]), handles[1]);
  EXPECT_EQ(GetCursor(), handles[2]);
  SetCursor(before);
}

TEST_F(UiMouse, ShowCursorCountsAndTheWaitCursorScopes) {
  // The count starts at 0 and the cursor is hidden while it is below that, here by a blank
  // override cursor in Qt. Hides and shows must balance, or later tests would start from another
  // count.
  EXPECT_EQ(ShowCursor(FALSE), -1);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);
  EXPECT_EQ(ShowCursor(FALSE), -2);
  EXPECT_EQ(ShowCursor(TRUE), -1);
  EXPECT_EQ(ShowCursor(TRUE), 0);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  HCURSOR arrow = LoadCursorW(0, IDC_ARROW);
  SetCursor(arrow);
  {
    afx::CWaitCursor wait;
    EXPECT_EQ(GetCursor(), LoadCursorW(0, IDC_WAIT));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    {
      // An inner wait cursor must not end the outer one: the override is still there after this
      // scope, and the arrow returns only after the outer scope.
      afx::CWaitCursor nested;
      SetCursor(arrow);  // a dialog changed it meanwhile
      nested.Restore();
      EXPECT_EQ(GetCursor(), LoadCursorW(0, IDC_WAIT));
    }
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
  }
  EXPECT_EQ(GetCursor(), arrow);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(UiMouse, TheCursorPositionIsQtsCursor) {
  ASSERT_TRUE(SetCursorPos(33, 44));
  POINT point{};
  ASSERT_TRUE(GetCursorPos(&point));
  EXPECT_EQ(point.x, QCursor::pos().x());
  EXPECT_EQ(point.y, QCursor::pos().y());
  EXPECT_EQ(point.x, 33);
  EXPECT_EQ(point.y, 44);
  // A null pointer is refused, not written through.
  EXPECT_FALSE(GetCursorPos(nullptr));
}

}  // namespace
