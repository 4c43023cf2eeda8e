/*
 * Checks how top-level and child windows of the Win32 layer behave on top of Qt: hit testing, the
 * move and size loop, regions, layered windows, z-order, styles and system metrics. A test creates
 * windows of one class, drives them with Qt events or Win32 calls, and then compares the messages
 * FrameProc recorded with the state both APIs report. FrameProc is a plain function, so tests
 * steer its answers and receive its log through the g_ globals. The fixture's SetUp points those
 * globals at the current test, and TearDown destroys the windows before it detaches the log. Two
 * tests at the end need no fixture and check platform names and record layouts.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <vector>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// One message as FrameProc received it. For WM_MOVING and WM_SIZING lparam is a pointer to a RECT
// that belongs to the sender and may be rewritten by the answer, so the rectangle is copied here
// instead of being read through lparam later.
struct Seen {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  RECT rect{};  // WM_MOVING / WM_SIZING: the proposal as it came in
  HWND hwnd = 0;
};
// The log of the running test, owned by its fixture. While it is null, messages are still answered
// but not recorded.
std::vector<Seen>* g_seen = nullptr;

// What the test window answers.
LRESULT g_hit = HTCLIENT;
// Switches g_hit on. While this is false, WM_NCHITTEST goes to DefWindowProcW, so setting g_hit
// alone changes nothing.
bool g_answer_hit = false;
HWND g_transparent = 0;  // answers HTTRANSPARENT
bool g_snap = false;
// Borrowed, usually from a local of the test. While it is null, WM_GETMINMAXINFO goes to
// DefWindowProcW.
MINMAXINFO* g_limits = nullptr;
// Read only while g_paint_key is true, which is why SetUp resets the switch and leaves the colour
// as it is.
COLORREF g_key_paint = 0;
bool g_paint_key = false;

// Records first and answers second, so the log holds the proposal before snapping changes it. A
// message without a scripted answer falls through to DefWindowProcW, which is how the caption and
// border clicks reach the default handling that the tests observe.
LRESULT FrameProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Seen seen{message, wparam, lparam, {}, hwnd};
  if ((message == WM_MOVING || message == WM_SIZING) && lparam) seen.rect = *reinterpret_cast<RECT*>(lparam);
  if (g_seen) g_seen->push_back(seen);
  switch (message) {
    case WM_NCHITTEST:
      // Comes before g_answer_hit, so one window can be transparent while the others give a
      // different answer.
      if (hwnd == g_transparent) return HTTRANSPARENT;
      if (g_answer_hit) return g_hit;
      break;
    case WM_MOVING:
      if (g_snap) {
        // Snapping: the left and top edges to a grid of 10.
        auto* rect = reinterpret_cast<RECT*>(lparam);
        // The size is taken before the edges move, so the snap shifts the rectangle and never
        // resizes it. For {137, 153, 337, 303} the size is 200 by 150, left becomes 130 and top
        // 150, and the right and bottom edges follow to 330 and 300.
        int w = rect->right - rect->left, h = rect->bottom - rect->top;
        rect->left -= rect->left % 10;
        rect->top -= rect->top % 10;
        rect->right = rect->left + w;
        rect->bottom = rect->top + h;
        // TRUE tells the sender that the rectangle was handled here; the message does not go on to
        // DefWindowProcW.
        return TRUE;
      }
      break;
    case WM_GETMINMAXINFO:
      if (g_limits) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // Only the two track sizes are overwritten. The other fields keep what the sender put in.
        info->ptMinTrackSize = g_limits->ptMinTrackSize;
        info->ptMaxTrackSize = g_limits->ptMaxTrackSize;
        return 0;
      }
      break;
    case WM_PAINT:
      if (g_paint_key) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        // The two halves meet at x = 50: the left one gets the key colour, the right one white. A
        // test can therefore probe one point on each side.
        RECT left{0, 0, 50, 100}, right{50, 0, 100, 100};
        HBRUSH key = CreateSolidBrush(g_key_paint);
        HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
        FillRect(dc, &left, key);
        FillRect(dc, &right, white);
        DeleteObject(key);
        DeleteObject(white);
        EndPaint(hwnd, &paint);
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Delivers the event synchronously through sendEvent, so the messages it causes are in the log
// when this returns. The local and global points are passed separately and need not agree; buttons
// is the state after the event, so a release passes NoButton.
void SendMouse(QWidget* widget, QEvent::Type type, QPoint local, QPoint global, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  QMouseEvent event(type, QPointF(local), QPointF(global), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Gives a test a fresh log and a list of windows to clean up. The counting and searching helpers
// look at the messages of every window of the class, so a test with several windows has to compare
// hwnd itself.
class UiFrames : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests share one window class, and it has to be registered before
  // the first Make.
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = FrameProc;
    window_class.lpszClassName = u"OrvexFrameTest";
    RegisterClassW(&window_class);
  }
  // The globals outlive a test, so a scripted answer left by the previous one would leak into the
  // next without this reset.
  void SetUp() override {
    g_seen = &seen;
    g_hit = HTCLIENT;
    g_answer_hit = false;
    g_snap = false;
    g_limits = nullptr;
    g_paint_key = false;
    g_transparent = 0;
  }
  void TearDown() override {
    // A test may have destroyed a window already, hence the IsWindow check. The log is detached
    // after this loop because destroying a window can still send messages, and FrameProc must not
    // be left with a pointer to the vector of a finished fixture.
    for (HWND h : made)
      if (IsWindow(h)) DestroyWindow(h);
    g_seen = nullptr;
    g_limits = nullptr;
  }

  // Takes edges, not a size: {100, 100, 300, 250} makes a window of 200 by 150 at (100, 100). The
  // handle is noted for TearDown; children that tests create directly are not, as they go with
  // their parent.
  HWND Make(DWORD style, RECT r, DWORD ex_style = 0) {
    HWND hwnd = CreateWindowExW(ex_style, u"OrvexFrameTest", u"рамка", style, r.left, r.top, r.right - r.left,
                                r.bottom - r.top, 0, 0, 0, nullptr);
    made.push_back(hwnd);
    return hwnd;
  }
  QWidget* Widget(HWND hwnd) { return ui::WidgetOf(hwnd); }
  // Adds up comparison results, each 0 or 1. It covers everything since the log was last cleared,
  // including messages sent during window creation.
  int Count(UINT message) const {
    int n = 0;
    for (const Seen& s : seen) n += s.message == message;
    return n;
  }
  // Searches from the end for the newest match and gives null when there is none. The pointer
  // leads into the vector, so the next recorded message may invalidate it: read the fields before
  // sending another event.
  const Seen* Last(UINT message) const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->message == message) return &*it;
    return nullptr;
  }
  static RECT WindowRect(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
  }

  std::vector<Seen> seen;
  std::vector<HWND> made;
};

// RECT is a plain record without an equality operator, so the edges are compared one by one.
bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(UiFrames, ACaptionAnswerMovesTheWindowThroughItsOwnLoopWithTheSnappedRect) {
  HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 300, 250});
  QWidget* widget = Widget(hwnd);
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(widget->windowFlags() & Qt::FramelessWindowHint);
  g_answer_hit = true;
  g_hit = HTCAPTION;
  g_snap = true;

  // A press on a caption must ask for the hit code with the screen point, arrive as
  // WM_NCLBUTTONDOWN instead of a client click, and start the loop with the mouse captured.
  SendMouse(widget, QEvent::MouseButtonPress, {10, 10}, {110, 110}, Qt::LeftButton, Qt::LeftButton);
  const Seen* hit = Last(WM_NCHITTEST);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(GET_X_LPARAM(hit->lparam), 110);  // the point on the screen
  EXPECT_EQ(GET_Y_LPARAM(hit->lparam), 110);
  const Seen* down = Last(WM_NCLBUTTONDOWN);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->wparam, static_cast<WPARAM>(HTCAPTION));
  EXPECT_EQ(Count(WM_LBUTTONDOWN), 0);
  EXPECT_EQ(Count(WM_ENTERSIZEMOVE), 1);
  EXPECT_EQ(GetCapture(), hwnd);

  // The mouse has gone from (110, 110) to (147, 163), that is 37 right and 53 down. Added to the
  // start {100, 100, 300, 250} this gives the proposal {137, 153, 337, 303}.
  SendMouse(widget, QEvent::MouseMove, {47, 63}, {147, 163}, Qt::NoButton, Qt::LeftButton);
  const Seen* moving = Last(WM_MOVING);
  ASSERT_NE(moving, nullptr);
  EXPECT_TRUE(SameRect(moving->rect, RECT{137, 153, 337, 303}));
  // The window's rewrite is what is applied.
  EXPECT_TRUE(SameRect(WindowRect(hwnd), RECT{130, 150, 330, 300}));
  EXPECT_EQ(widget->pos(), QPoint(130, 150));
  const Seen* moved = Last(WM_MOVE);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(GET_X_LPARAM(moved->lparam), 130);
  EXPECT_EQ(GET_Y_LPARAM(moved->lparam), 150);
  // While the loop runs it consumes the mouse, so the client area hears nothing of the moves.
  EXPECT_EQ(Count(WM_MOUSEMOVE), 0);

  // The release ends the loop and gives up the capture. It belongs to the loop too, so no
  // WM_LBUTTONUP reaches the client.
  SendMouse(widget, QEvent::MouseButtonRelease, {20, 10}, {150, 160}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(Count(WM_EXITSIZEMOVE), 1);
  EXPECT_EQ(Count(WM_LBUTTONUP), 0);
  EXPECT_EQ(GetCapture(), 0u);
  EXPECT_GE(Count(WM_CAPTURECHANGED), 1);

  // After the loop the mouse is the client's again.
  g_hit = HTCLIENT;
  SendMouse(widget, QEvent::MouseMove, {5, 6}, {135, 156}, Qt::NoButton, Qt::NoButton);
  const Seen* client_move = Last(WM_MOUSEMOVE);
  ASSERT_NE(client_move, nullptr);
  EXPECT_EQ(GET_X_LPARAM(client_move->lparam), 5);
  EXPECT_EQ(GET_Y_LPARAM(client_move->lparam), 6);
}

// A move goes on from the window's last answer: a snap stays until the
// window takes it back, as a docking window needs.
TEST_F(UiFrames, AMoveGoesOnFromWhereTheLastAnswerPutTheWindow) {
  HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 300, 250});
  QWidget* widget = Widget(hwnd);
  g_answer_hit = true;
  g_hit = HTCAPTION;
  g_snap = true;
  SendMouse(widget, QEvent::MouseButtonPress, {10, 10}, {110, 110}, Qt::LeftButton, Qt::LeftButton);
  SendMouse(widget, QEvent::MouseMove, {47, 63}, {147, 163}, Qt::NoButton, Qt::LeftButton);
  EXPECT_TRUE(SameRect(WindowRect(hwnd), RECT{130, 150, 330, 300}));
  // Three more pixels: the proposal starts from (130, 150), not from the
  // mouse's way since the press.
  SendMouse(widget, QEvent::MouseMove, {50, 66}, {150, 166}, Qt::NoButton, Qt::LeftButton);
  const Seen* moving = Last(WM_MOVING);
  ASSERT_NE(moving, nullptr);
  // The last step is 3 pixels each way, so the proposal is 130 + 3 and 150 + 3. Counted from the
  // press it would be (140, 156), which snaps to (140, 150), and the window would jump.
  EXPECT_TRUE(SameRect(moving->rect, RECT{133, 153, 333, 303}));
  // 133 and 153 snap back to 130 and 150, so the window stays where it is.
  EXPECT_TRUE(SameRect(WindowRect(hwnd), RECT{130, 150, 330, 300}));
  SendMouse(widget, QEvent::MouseButtonRelease, {50, 66}, {150, 166}, Qt::LeftButton, Qt::NoButton);
}

TEST_F(UiFrames, AChildBecomesATopLevelWindowAndBack) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 300, 300});
  HWND child = CreateWindowExW(0, u"OrvexFrameTest", u"", WS_CHILD | WS_VISIBLE, 10, 20, 50, 60, parent, 0, 0, nullptr);
  ASSERT_NE(child, 0u);
  // The style changes first, because SetParent goes by it: with WS_POPUP set, the same call that
  // would nest the window leaves it top-level.
  SetWindowLongW(child, GWL_STYLE, static_cast<LONG>(WS_POPUP | WS_VISIBLE));
  // SetParent returns the previous parent, which here is also the one passed in.
  EXPECT_EQ(SetParent(child, parent), parent);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), 0u);
  EXPECT_TRUE(Widget(child)->isWindow());
  EXPECT_TRUE(Widget(child)->isVisible());
  // As a top-level window it is placed in screen coordinates, no longer relative to the parent.
  ASSERT_TRUE(SetWindowPos(child, 0, 400, 410, 50, 60, SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_TRUE(SameRect(WindowRect(child), RECT{400, 410, 450, 470}));
  // The way back uses the same order: style, then SetParent. Afterwards both the Win32 child list
  // and the Qt widget must agree that it is a child.
  SetWindowLongW(child, GWL_STYLE, static_cast<LONG>(WS_CHILD | WS_VISIBLE));
  EXPECT_EQ(SetParent(child, parent), parent);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), child);
  EXPECT_FALSE(Widget(child)->isWindow());
  // Not into its own child.
  HWND grandchild = CreateWindowExW(0, u"OrvexFrameTest", u"", WS_CHILD, 0, 0, 5, 5, child, 0, 0, nullptr);
  SetWindowLongW(child, GWL_STYLE, static_cast<LONG>(WS_CHILD));
  // Accepting this would make a cycle of parents. The call returns 0 and the old parent stays.
  EXPECT_EQ(SetParent(child, grandchild), 0u);
  EXPECT_EQ(GetParent(child), parent);
}

TEST_F(UiFrames, EscapeDuringTheMoveLoopPutsTheWindowBack) {
  HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 300, 250});
  QWidget* widget = Widget(hwnd);
  g_answer_hit = true;
  g_hit = HTCAPTION;
  SendMouse(widget, QEvent::MouseButtonPress, {10, 10}, {110, 110}, Qt::LeftButton, Qt::LeftButton);
  // No snapping here, so the window follows the mouse exactly: 50 right and 20 down, from (100,
  // 100) to (150, 120).
  SendMouse(widget, QEvent::MouseMove, {10, 10}, {160, 130}, Qt::NoButton, Qt::LeftButton);
  EXPECT_TRUE(SameRect(WindowRect(hwnd), RECT{150, 120, 350, 270}));
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(widget, &escape);
  // Escape restores the rectangle from before the press, not the last proposal, and ends the loop
  // just as a release does: one WM_EXITSIZEMOVE and no capture.
  EXPECT_TRUE(SameRect(WindowRect(hwnd), RECT{100, 100, 300, 250}));
  EXPECT_EQ(Count(WM_EXITSIZEMOVE), 1);
  EXPECT_EQ(GetCapture(), 0u);
}

TEST_F(UiFrames, BorderAnswersSizeTheWindowWithinTheMinMaxLimits) {
  MINMAXINFO limits{};
  limits.ptMinTrackSize = POINT{150, 120};
  limits.ptMaxTrackSize = POINT{260, 180};
  // One drag: the hit code that starts it, the mouse's way, the edge code WM_SIZING must carry,
  // the rectangle before the limits and the one after them.
  struct Case {
    LRESULT hit;
    QPoint drag;
    WPARAM edge;
    RECT proposed;
    RECT expected;
  };
  // The window starts as 200 by 150 and must stay within 150 to 260 wide and 120 to 180 high. The
  // edges that are not dragged stay put, so a limit corrects the dragged side. With HTLEFT the
  // proposal is 120 wide, and the left edge goes back to 300 - 150 = 150. With HTTOPLEFT 300 by
  // 250 shrinks to 260 by 180, giving left 40 and top 70. The HTTOP case, 140 high, is within the
  // limits and passes unchanged.
  const Case cases[] = {
      {HTBOTTOMRIGHT, {100, 100}, WMSZ_BOTTOMRIGHT, {100, 100, 400, 350}, {100, 100, 360, 280}},
      {HTBOTTOMRIGHT, {-150, -120}, WMSZ_BOTTOMRIGHT, {100, 100, 150, 130}, {100, 100, 250, 220}},
      {HTLEFT, {80, 0}, WMSZ_LEFT, {180, 100, 300, 250}, {150, 100, 300, 250}},
      {HTTOPLEFT, {-100, -100}, WMSZ_TOPLEFT, {0, 0, 300, 250}, {40, 70, 300, 250}},
      {HTTOP, {0, 10}, WMSZ_TOP, {100, 110, 300, 250}, {100, 110, 300, 250}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hit));
    // The counts at the end of the loop body are per case, so messages of the previous window have
    // to go.
    seen.clear();
    // Limits are off while the window is made and come on only for the drag.
    g_limits = nullptr;
    HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 300, 250});
    QWidget* widget = Widget(hwnd);
    g_limits = &limits;
    g_answer_hit = true;
    g_hit = c.hit;
    // Any point would do, even one in the middle of the window: the border comes from g_hit, and
    // only the distance from this point matters.
    QPoint start(200, 200);
    SendMouse(widget, QEvent::MouseButtonPress, start - QPoint(100, 100), start, Qt::LeftButton, Qt::LeftButton);
    SendMouse(widget, QEvent::MouseMove, {0, 0}, start + c.drag, Qt::NoButton, Qt::LeftButton);
    const Seen* sizing = Last(WM_SIZING);
    ASSERT_NE(sizing, nullptr);
    EXPECT_EQ(sizing->wparam, c.edge);
    // WM_SIZING carries the rectangle before the limits are applied; the next check sees it after
    // them.
    EXPECT_TRUE(SameRect(sizing->rect, c.proposed));
    EXPECT_TRUE(SameRect(WindowRect(hwnd), c.expected));
    EXPECT_EQ(widget->size(), QSize(c.expected.right - c.expected.left, c.expected.bottom - c.expected.top));
    const Seen* size = Last(WM_SIZE);
    ASSERT_NE(size, nullptr);
    // WM_SIZE packs the client width into the low word and the height into the high word. They
    // equal the window's size because this popup has no frame.
    EXPECT_EQ(LOWORD(static_cast<DWORD>(size->lparam)), c.expected.right - c.expected.left);
    EXPECT_EQ(HIWORD(static_cast<DWORD>(size->lparam)), c.expected.bottom - c.expected.top);
    SendMouse(widget, QEvent::MouseButtonRelease, {0, 0}, start + c.drag, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(Count(WM_ENTERSIZEMOVE), 1);
    EXPECT_EQ(Count(WM_EXITSIZEMOVE), 1);
    // Destroyed at once so that the cases do not pile up windows; TearDown skips the dead handle.
    DestroyWindow(hwnd);
  }
}

TEST_F(UiFrames, SetWindowPosAsksTheLimitsOfSizableWindowsOnly) {
  MINMAXINFO limits{};
  limits.ptMinTrackSize = POINT{150, 120};
  limits.ptMaxTrackSize = POINT{260, 180};
  g_limits = &limits;
  HWND sizable = Make(WS_POPUP | WS_THICKFRAME, RECT{0, 0, 200, 150});
  HWND plain = Make(WS_POPUP, RECT{0, 0, 200, 150});
  // Drops the messages sent while the two windows were made, so that the counts belong to the next
  // call alone.
  seen.clear();
  EXPECT_TRUE(MoveWindow(sizable, 5, 5, 1000, 20, FALSE));
  EXPECT_EQ(Count(WM_GETMINMAXINFO), 1);
  // The width 1000 is cut to 260 and the height 20 raised to 120. With the corner at (5, 5) that
  // gives 265 and 125.
  EXPECT_TRUE(SameRect(WindowRect(sizable), RECT{5, 5, 265, 125}));
  seen.clear();
  EXPECT_TRUE(SetWindowPos(plain, 0, 0, 0, 1000, 20, SWP_NOMOVE | SWP_NOZORDER));
  EXPECT_EQ(Count(WM_GETMINMAXINFO), 0);
  EXPECT_EQ(Count(WM_WINDOWPOSCHANGING), 1);
  // Without WS_THICKFRAME the limits are not asked for, although g_limits is still set, so 1000 by
  // 20 stands.
  EXPECT_TRUE(SameRect(WindowRect(plain), RECT{0, 0, 1000, 20}));
}

TEST_F(UiFrames, ANowhereAnswerSwallowsTheClickAndTheDefaultAnswersClient) {
  HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{10, 20, 110, 120});
  QWidget* widget = Widget(hwnd);
  // The default answer, since g_answer_hit is still false. The points are in screen coordinates:
  // (50, 50) lies inside the window, while x = 5 is left of its edge at 10.
  EXPECT_EQ(SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(50, 50)), HTCLIENT);
  EXPECT_EQ(SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(5, 50)), HTNOWHERE);
  g_answer_hit = true;
  g_hit = HTNOWHERE;
  SendMouse(widget, QEvent::MouseButtonPress, {5, 5}, {15, 25}, Qt::LeftButton, Qt::LeftButton);
  SendMouse(widget, QEvent::MouseButtonRelease, {5, 5}, {15, 25}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(Count(WM_LBUTTONDOWN) + Count(WM_NCLBUTTONDOWN) + Count(WM_LBUTTONUP), 0);
  // The same click again with only the answer changed, which shows that the answer was what held
  // it back.
  g_hit = HTCLIENT;
  SendMouse(widget, QEvent::MouseButtonPress, {5, 5}, {15, 25}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(Count(WM_LBUTTONDOWN), 1);
  SendMouse(widget, QEvent::MouseButtonRelease, {5, 5}, {15, 25}, Qt::LeftButton, Qt::NoButton);
}

TEST_F(UiFrames, FrameMessagesCarryTheHitCode) {
  HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{100, 100, 300, 250});
  QWidget* widget = Widget(hwnd);
  g_answer_hit = true;
  g_hit = HTCAPTION;
  // No button is down, so this is mere hovering over a caption and must not start a loop.
  SendMouse(widget, QEvent::MouseMove, {10, 20}, {110, 120}, Qt::NoButton, Qt::NoButton);
  const Seen* move = Last(WM_NCMOUSEMOVE);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->wparam, static_cast<WPARAM>(HTCAPTION));
  EXPECT_EQ(GET_X_LPARAM(move->lparam), 110);
  EXPECT_EQ(GET_Y_LPARAM(move->lparam), 120);
  const Seen* cursor = Last(WM_SETCURSOR);
  ASSERT_NE(cursor, nullptr);
  // WM_SETCURSOR carries the window in wparam, the hit code in the low word of lparam and the
  // mouse message that caused it in the high word.
  EXPECT_EQ(static_cast<HWND>(cursor->wparam), hwnd);
  EXPECT_EQ(LOWORD(static_cast<DWORD>(cursor->lparam)), HTCAPTION);
  EXPECT_EQ(HIWORD(static_cast<DWORD>(cursor->lparam)), WM_MOUSEMOVE);
  EXPECT_EQ(Count(WM_MOUSEMOVE), 0);
  // The hit test comes before anything else the mouse sends.
  ASSERT_FALSE(seen.empty());
  // Finds the first hit test; no WM_NCMOUSEMOVE may stand before it, because its wparam is the
  // answer to that test.
  std::size_t first = 0;
  while (first < seen.size() && seen[first].message != WM_NCHITTEST) ++first;
  ASSERT_LT(first, seen.size());
  for (std::size_t i = 0; i < first; ++i) EXPECT_NE(seen[i].message, WM_NCMOUSEMOVE);

  g_hit = HTBOTTOMRIGHT;
  QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(105, 105), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &twice);
  const Seen* dbl = Last(WM_NCLBUTTONDBLCLK);
  ASSERT_NE(dbl, nullptr);
  EXPECT_EQ(dbl->wparam, static_cast<WPARAM>(HTBOTTOMRIGHT));
  EXPECT_EQ(Count(WM_LBUTTONDBLCLK), 0);
  SendMouse(widget, QEvent::MouseButtonRelease, {5, 5}, {105, 105}, Qt::LeftButton, Qt::NoButton);
}

TEST_F(UiFrames, ATransparentChildPassesTheClickToItsParent) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 200, 200});
  HWND child = CreateWindowExW(0, u"OrvexFrameTest", u"", WS_CHILD | WS_VISIBLE, 50, 60, 50, 50, parent, 0, 0, nullptr);
  g_transparent = child;
  SendMouse(Widget(child), QEvent::MouseButtonPress, {5, 5}, {55, 65}, Qt::LeftButton, Qt::LeftButton);
  SendMouse(Widget(child), QEvent::MouseButtonRelease, {5, 5}, {55, 65}, Qt::LeftButton, Qt::NoButton);
  // Count would add up both windows, so the clicks are told apart by hwnd.
  int child_clicks = 0, parent_clicks = 0;
  LPARAM where = 0;
  for (const Seen& s : seen) {
    if (s.message != WM_LBUTTONDOWN) continue;
    if (s.hwnd == child) ++child_clicks;
    if (s.hwnd == parent) {
      ++parent_clicks;
      where = s.lparam;
    }
  }
  EXPECT_EQ(child_clicks, 0);
  EXPECT_EQ(parent_clicks, 1);
  // The child sits at (50, 60) in the parent, so its local point (5, 5) becomes (55, 65).
  EXPECT_EQ(GET_X_LPARAM(where), 55);  // in the parent's client coordinates
  EXPECT_EQ(GET_Y_LPARAM(where), 65);
}

TEST_F(UiFrames, ChildWidgetsOfADestroyedWindowAnswerForNoHandle) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 200, 200});
  HWND child = CreateWindowExW(0, u"OrvexFrameTest", u"", WS_CHILD | WS_VISIBLE, 5, 5, 50, 50, parent, 0, 0, nullptr);
  // The pointer is fetched while the handle is still valid, because the check below needs the
  // widget after its window is gone.
  QWidget* child_widget = Widget(child);
  ASSERT_NE(child_widget, nullptr);
  DestroyWindow(parent);
  // The widget lingers until Qt deletes it; its old handle may be reused.
  EXPECT_EQ(ui::HwndFromWidget(child_widget), 0u);
}

TEST_F(UiFrames, AWindowRegionMasksTheWindowAndClicksOutsideItMiss) {
  HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100});
  QWidget* widget = Widget(hwnd);
  HRGN first = CreateRectRgn(0, 0, 80, 80);
  // A successful call hands the region over to the window. The test must not delete it or use it
  // afterwards, except to ask whether the handle is still alive.
  ASSERT_NE(SetWindowRgn(hwnd, first, TRUE), 0);
  HRGN region = CreateEllipticRgn(0, 0, 100, 100);
  ASSERT_NE(SetWindowRgn(hwnd, region, TRUE), 0);
  // The first region was the system's: replacing it freed it.
  EXPECT_EQ(GetObjectType(first), 0u);
  EXPECT_TRUE(widget->mask().contains(QPoint(50, 50)));
  // The ellipse has its centre at (50, 50) and a radius of 50. The point (3, 3) is about 66 away
  // from the centre, so it falls outside.
  EXPECT_FALSE(widget->mask().contains(QPoint(3, 3)));

  SendMouse(widget, QEvent::MouseButtonPress, {3, 3}, {3, 3}, Qt::LeftButton, Qt::LeftButton);
  SendMouse(widget, QEvent::MouseButtonRelease, {3, 3}, {3, 3}, Qt::LeftButton, Qt::NoButton);
  // The click misses before the window is even asked for a hit code. The direct WM_NCHITTEST below
  // shows that the default handling respects the region as well.
  EXPECT_EQ(Count(WM_NCHITTEST), 0);
  EXPECT_EQ(Count(WM_LBUTTONDOWN), 0);
  EXPECT_EQ(SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(3, 3)), HTNOWHERE);
  SendMouse(widget, QEvent::MouseButtonPress, {50, 50}, {50, 50}, Qt::LeftButton, Qt::LeftButton);
  SendMouse(widget, QEvent::MouseButtonRelease, {50, 50}, {50, 50}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(Count(WM_LBUTTONDOWN), 1);

  // GetWindowRgn fills an existing region, so an empty one is made first. The copy stays with the
  // test, unlike the region inside the window.
  HRGN copy = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetWindowRgn(hwnd, copy), COMPLEXREGION);
  HRGN expected = CreateEllipticRgn(0, 0, 100, 100);
  EXPECT_TRUE(EqualRgn(copy, expected));

  // Removing the region frees it too, and there is none to copy.
  ASSERT_NE(SetWindowRgn(hwnd, 0, TRUE), 0);
  EXPECT_EQ(GetObjectType(region), 0u);
  EXPECT_EQ(GetWindowRgn(hwnd, copy), ERROR);
  EXPECT_TRUE(widget->mask().isEmpty());

  // DestroyWindow frees the region it holds.
  HRGN last = CreateRectRgn(0, 0, 10, 10);
  ASSERT_NE(SetWindowRgn(hwnd, last, FALSE), 0);
  DestroyWindow(hwnd);
  EXPECT_EQ(GetObjectType(last), 0u);
  // Only these two are left to delete: the regions given to the window have been freed by it.
  DeleteObject(copy);
  DeleteObject(expected);
}

TEST_F(UiFrames, SetWindowRgnRefusesWhatIsNotARegion) {
  HWND hwnd = Make(WS_POPUP, RECT{0, 0, 100, 100});
  HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
  // Ownership passes only on success. After the refusal the brush must still exist, and the test
  // deletes it itself.
  EXPECT_EQ(SetWindowRgn(hwnd, brush, TRUE), 0);
  EXPECT_EQ(GetObjectType(brush), static_cast<DWORD>(OBJ_BRUSH));
  EXPECT_EQ(SetWindowRgn(0x1234, CreateRectRgn(0, 0, 1, 1), TRUE), 0);
  DeleteObject(brush);
}

TEST_F(UiFrames, LayeredAttributesNeedTheLayeredStyle) {
  HWND plain = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100});
  // Cleared so that the code read below can only come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(SetLayeredWindowAttributes(plain, 0, 128, LWA_ALPHA));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_DOUBLE_EQ(Widget(plain)->windowOpacity(), 1.0);

  HWND layered = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100}, WS_EX_LAYERED);
  // Filled with values that differ from the expected ones, so the later checks prove that the call
  // wrote all three.
  COLORREF key = 1;
  BYTE alpha = 1;
  DWORD flags = 1;
  EXPECT_FALSE(GetLayeredWindowAttributes(layered, &key, &alpha, &flags));  // nothing set yet
  ASSERT_TRUE(SetLayeredWindowAttributes(layered, RGB(1, 2, 3), 128, LWA_ALPHA));
  EXPECT_NEAR(Widget(layered)->windowOpacity(), 128 / 255.0, 0.01);
  ASSERT_TRUE(GetLayeredWindowAttributes(layered, &key, &alpha, &flags));
  // The key is stored and returned even though only LWA_ALPHA was given; the flags say which of
  // the values is in effect.
  EXPECT_EQ(key, RGB(1, 2, 3));
  EXPECT_EQ(alpha, 128);
  EXPECT_EQ(flags, LWA_ALPHA);

  // Clearing the style makes the window opaque again.
  SetWindowLongW(layered, GWL_EXSTYLE, 0);
  EXPECT_DOUBLE_EQ(Widget(layered)->windowOpacity(), 1.0);
  EXPECT_FALSE(GetLayeredWindowAttributes(layered, &key, &alpha, &flags));
  EXPECT_TRUE(IsWindowVisible(layered));
}

TEST_F(UiFrames, AColourKeyMasksOutWhatThewindowPaintsInTheKey) {
  // Set before the window is made, so that even its first paint uses the key colour.
  g_paint_key = true;
  g_key_paint = RGB(255, 0, 255);
  HWND hwnd = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 100, 100}, WS_EX_LAYERED);
  QWidget* widget = Widget(hwnd);
  ASSERT_TRUE(SetLayeredWindowAttributes(hwnd, RGB(255, 0, 255), 255, LWA_COLORKEY));
  // Rendering the widget makes the window paint, and the mask is taken from what it painted. The
  // picture itself is not needed.
  widget->grab();
  // x = 10 is in the half painted with the key, x = 70 in the white half.
  EXPECT_FALSE(widget->mask().contains(QPoint(10, 10)));
  EXPECT_TRUE(widget->mask().contains(QPoint(70, 10)));
  SendMouse(widget, QEvent::MouseButtonPress, {10, 10}, {10, 10}, Qt::LeftButton, Qt::LeftButton);
  SendMouse(widget, QEvent::MouseButtonRelease, {10, 10}, {10, 10}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(Count(WM_LBUTTONDOWN), 0);
  // Only alpha: the key's mask goes.
  ASSERT_TRUE(SetLayeredWindowAttributes(hwnd, 0, 200, LWA_ALPHA));
  EXPECT_TRUE(widget->mask().isEmpty());
}

TEST_F(UiFrames, RemovingTheCaptionMakesTheWindowFramelessAndKeepsItShown) {
  HWND hwnd = Make(WS_POPUP | WS_CAPTION | WS_VISIBLE, RECT{10, 10, 210, 110});
  QWidget* widget = Widget(hwnd);
  ASSERT_TRUE(widget->isVisible());
  EXPECT_FALSE(widget->windowFlags() & Qt::FramelessWindowHint);
  // Qt hides a widget when its window flags change, so the visibility checks after these style
  // changes show that the window is shown again.
  SetWindowLongW(hwnd, GWL_STYLE, static_cast<LONG>(WS_POPUP | WS_VISIBLE));
  EXPECT_TRUE(widget->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(widget->isVisible());
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_EQ(widget->geometry(), QRect(10, 10, 200, 100));

  // Topmost, tool window and a hidden window that stays hidden.
  ASSERT_TRUE(SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_TRUE(widget->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(widget->isVisible());
  // The call replaces the whole extended style, so WS_EX_TOPMOST has to be repeated to survive.
  SetWindowLongW(hwnd, GWL_EXSTYLE, static_cast<LONG>(WS_EX_TOPMOST | WS_EX_TOOLWINDOW));
  // The window type is a value of several bits, and Qt::Tool shares some with Qt::Popup and
  // Qt::Dialog. It has to be masked and compared as a whole.
  EXPECT_EQ(widget->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(widget->isVisible());
  ASSERT_TRUE(SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_FALSE(widget->windowFlags() & Qt::WindowStaysOnTopHint);

  // The same styles given at creation must lead to the same flags as when set later.
  HWND tool = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 50, 50}, WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
  EXPECT_EQ(Widget(tool)->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(Widget(tool)->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(Widget(tool)->isVisible());

  // The opposite case: a style change must not bring a hidden window back.
  ShowWindow(hwnd, SW_HIDE);
  SetWindowLongW(hwnd, GWL_STYLE, static_cast<LONG>(WS_POPUP | WS_CAPTION));
  EXPECT_FALSE(widget->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(widget->isVisible());
  ShowWindow(hwnd, SW_SHOWNA);
  EXPECT_TRUE(widget->testAttribute(Qt::WA_ShowWithoutActivating));
  // A normal show has to clear the attribute that SW_SHOWNA set, or the window would go on
  // appearing without activation.
  ShowWindow(hwnd, SW_SHOW);
  EXPECT_FALSE(widget->testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(UiFrames, MetricsAndTheWorkAreaFollowThePrimaryScreen) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  struct Case {
    int index;
    int value;
  };
  // Screen values are read from Qt at run time, since they depend on the machine; the rest are
  // fixed. The last row is an index that is not known, which must give 0.
  const Case cases[] = {
      {SM_CXSCREEN, screen->geometry().width()},
      {SM_CYSCREEN, screen->geometry().height()},
      {SM_CXICON, 32},
      {SM_CYICON, 32},
      {SM_CXSMICON, 16},
      {SM_CYSMICON, 16},
      {SM_CXEDGE, 2},
      {SM_CXVSCROLL, 17},
      {SM_CMONITORS, static_cast<int>(QGuiApplication::screens().size())},
      {SM_CXVIRTUALSCREEN, screen->virtualGeometry().width()},
      {12345, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSystemMetrics(c.index), c.value) << c.index;
  EXPECT_GT(GetSystemMetrics(SM_CYCAPTION), 0);
  EXPECT_GT(GetSystemMetrics(SM_CXFRAME), 0);

  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  QRect available = screen->availableGeometry();
  // The far edges are built from the width and height because QRect::right() is left + width - 1,
  // one less than the exclusive edge a RECT holds.
  EXPECT_TRUE(SameRect(work, RECT{available.left(), available.top(), available.left() + available.width(),
                                  available.top() + available.height()}));

  NONCLIENTMETRICSW metrics{};
  // The caller states the record's size, and the call refuses one that does not fit, as the size 7
  // below shows.
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
  EXPECT_EQ(metrics.iScrollWidth, GetSystemMetrics(SM_CXVSCROLL));
  EXPECT_EQ(std::u16string(metrics.lfMessageFont.lfFaceName), u"Tahoma");
  metrics.cbSize = 7;
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0));
  EXPECT_FALSE(SystemParametersInfoW(0x7777, 0, &work, 0));
}

TEST_F(UiFrames, TheDesktopWindowIsStableAndCoversTheScreen) {
  HWND desktop = GetDesktopWindow();
  ASSERT_NE(desktop, 0u);
  // Asking again must not create a second desktop window.
  EXPECT_EQ(GetDesktopWindow(), desktop);
  EXPECT_TRUE(IsWindow(desktop));
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_TRUE(SameRect(WindowRect(desktop), RECT{screen.left(), screen.top(), screen.left() + screen.width(),
                                                 screen.top() + screen.height()}));
  // The desktop belongs to no test, so destroying it is refused and the handle stays valid.
  EXPECT_FALSE(DestroyWindow(desktop));
  EXPECT_TRUE(IsWindow(desktop));

  HWND hwnd = Make(WS_POPUP, RECT{10, 10, 50, 50});
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  ASSERT_NE(monitor, 0u);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  EXPECT_EQ(info.rcMonitor.right - info.rcMonitor.left, screen.width());
  // The point lies far off every screen. The flag decides what happens then: no monitor at all, or
  // the primary one.
  EXPECT_EQ(MonitorFromPoint(POINT{-30000, -30000}, MONITOR_DEFAULTTONULL), 0u);
  EXPECT_EQ(MonitorFromPoint(POINT{-30000, -30000}, MONITOR_DEFAULTTOPRIMARY), monitor);
  info.cbSize = 3;
  EXPECT_FALSE(GetMonitorInfoW(monitor, &info));
}

TEST_F(UiFrames, TheLayeredAndTrackingCallsAreFoundAtRunTime) {
  HMODULE user32 = LoadLibraryW(u"user32.dll");
  ASSERT_NE(user32, 0u);
  // Comparing addresses proves that a program looking the function up by name gets the very one
  // that a direct call uses.
  EXPECT_EQ(GetProcAddress(user32, "SetLayeredWindowAttributes"),
            reinterpret_cast<FARPROC>(&SetLayeredWindowAttributes));
  EXPECT_EQ(GetProcAddress(user32, "TrackMouseEvent"), reinterpret_cast<FARPROC>(&TrackMouseEvent));
  HMODULE comctl32 = LoadLibraryW(u"comctl32.dll");
  ASSERT_NE(comctl32, 0u);
  // This name has a leading underscore but leads to the same function as in user32.
  EXPECT_EQ(GetProcAddress(comctl32, "_TrackMouseEvent"), reinterpret_cast<FARPROC>(&TrackMouseEvent));
  FreeLibrary(user32);
  FreeLibrary(comctl32);
}

// The z-order of siblings and their paint order: children that do not
// clip their siblings paint first-in-z-order first, so a child moved to the
// top of the z-order ends up below the others; one that clips its siblings
// comes out on top.
TEST_F(UiFrames, ChildrenThatDoNotClipSiblingsPaintInZOrder) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, RECT{0, 0, 200, 200});
  // All children share one rectangle, so they overlap completely and their order decides what is
  // seen.
  auto child = [&](DWORD style) {
    return CreateWindowExW(0, u"OrvexFrameTest", u"", WS_CHILD | WS_VISIBLE | style, 5, 5, 50, 50, parent, 0, 0,
                           nullptr);
  };
  HWND a = child(0), b = child(0), c = child(0);
  // The Win32 view: from the top of the z-order downwards, with a new child joining at the bottom.
  auto order = [&] {
    std::vector<HWND> list;
    for (HWND h = GetWindow(parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) list.push_back(h);
    return list;
  };
  // Qt paints its children in the order of its list, the last on top.
  auto painted = [&] {
    std::vector<HWND> list;
    for (QObject* object : Widget(parent)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (HWND h = ui::HwndFromWidget(object); h == a || h == b || h == c) list.push_back(h);
    return list;
  };
  EXPECT_EQ(order(), (std::vector<HWND>{a, b, c}));
  EXPECT_EQ(painted(), (std::vector<HWND>{a, b, c}));
  ASSERT_TRUE(SetWindowPos(c, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(order(), (std::vector<HWND>{c, a, b}));
  EXPECT_EQ(painted(), (std::vector<HWND>{c, a, b}));
  // The second argument is the window to go behind, so c lands directly below a.
  ASSERT_TRUE(SetWindowPos(c, a, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(order(), (std::vector<HWND>{a, c, b}));
  EXPECT_EQ(painted(), (std::vector<HWND>{a, c, b}));
  ASSERT_TRUE(SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(order(), (std::vector<HWND>{c, b, a}));
  EXPECT_EQ(painted(), (std::vector<HWND>{c, b, a}));
  // SWP_NOZORDER keeps both.
  ASSERT_TRUE(SetWindowPos(b, HWND_TOP, 1, 1, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  // HWND_TOP is ignored because of the flag; only the position of b changes.
  EXPECT_EQ(order(), (std::vector<HWND>{c, b, a}));
  // A child that clips its siblings is drawn over them at the top.
  HWND d = child(WS_CLIPSIBLINGS);
  ASSERT_TRUE(SetWindowPos(d, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_EQ(order().front(), d);
  // Collected without the filter of painted, which would leave d out.
  std::vector<HWND> all;
  for (QObject* object : Widget(parent)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (HWND h = ui::HwndFromWidget(object)) all.push_back(h);
  ASSERT_FALSE(all.empty());
  // At the front of the z-order but last in Qt's list, so it is drawn over the rest. Earlier c, at
  // the same place in the z-order, came first in that list.
  EXPECT_EQ(all.back(), d);
}

// The platform name is passed in, so the table can cover platforms other than the running one. A
// null name counts as one that cannot place windows.
TEST(UiFramePlacement, WaylandPlacesNoTopLevelWindows) {
  struct Case {
    const char* platform;
    BOOL places;
  } const cases[] = {{"xcb", TRUE}, {"offscreen", TRUE}, {"wayland", FALSE}, {"wayland-egl", FALSE},
                     {"minimal", TRUE}, {nullptr, FALSE}};
  // The fallback text is needed because a null char pointer must not be streamed.
  for (const Case& c : cases) EXPECT_EQ(PlatformPlacesTopLevelWindows(c.platform), c.places) << (c.platform ? c.platform : "null");
  orvex::testing::StartUi();
  EXPECT_TRUE(TopLevelPlacementPossible());
}

TEST(UiFrameRecords, SizesOfTheRecords) {
  // Checked when the test is compiled. The sizes also pin handles to 4 bytes: WINDOWPOS, for one,
  // is seven fields of 4 bytes, which makes 28.
  static_assert(sizeof(MINMAXINFO) == 40);
  static_assert(sizeof(TRACKMOUSEEVENT) == 16);
  static_assert(sizeof(WINDOWPOS) == 28);
  static_assert(sizeof(NONCLIENTMETRICSW) == 504);
  static_assert(sizeof(MONITORINFO) == 40);
  // MINMAXINFO is read field by field by the window: the documented order.
  MINMAXINFO info{};
  info.ptMinTrackSize = POINT{7, 8};
  const auto* words = reinterpret_cast<const LONG*>(&info);
  // The record is five POINTs of two LONGs each. ptMinTrackSize is the fourth, so three pairs come
  // before it and it starts at word 6.
  EXPECT_EQ(words[6], 7);
  EXPECT_EQ(words[7], 8);
}

}  // namespace
