/*
 * Exercises the window layer: window trees and owners, styles, destruction, sends and posts
 * between threads, timers, placement and icons. Most windows run RecordingProc, which appends each
 * message to the fixture's vector through g_seen, and the tests count or order the entries, often
 * clearing them after setup. Worker threads share structures on the test's stack, so a test waits
 * for its worker to end before it returns. While a worker waits for an answer from a window of the
 * test's thread, that thread must serve messages; one test withholds this to reach the send limit.
 */
#include <gtest/gtest.h>

#include <QIcon>
#include <QWidget>

#include <atomic>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/threads.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// What the test windows saw, by message.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  // Kept as a plain value. Where a message passes a pointer here, the structure may be gone by the
  // time a test looks, so tests must not follow it.
  LPARAM lparam;
  // The thread the procedure ran on, which need not be the one that sent the message.
  DWORD thread;
};
std::vector<Seen>* g_seen = nullptr;

// Records a message before handling it, so nested messages appear after the one that caused them.
// The vector has no lock: windows of this procedure must belong to the test's own thread. WM_USER
// + 1 answers double its wparam, which lets a test tell a real answer from a failed send's 0.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_seen) g_seen->push_back({hwnd, message, wparam, lparam, GetCurrentThreadId()});
  if (message == WM_USER + 1) return static_cast<LRESULT>(wparam * 2);
  if (message == WM_USER + 2) {
    Sleep(static_cast<DWORD>(lparam));  // a window that is slow to answer
    return 7;
  }
  if (message == WM_STYLECHANGING) {
    // Windows lets the window change the new style on its way in.
    auto* change = reinterpret_cast<DWORD*>(lparam);
    // lparam points to the old style followed by the new one, so index 1 is the new style. Bit 0x2
    // is added only when 0x1 is asked for; other style changes pass through untouched.
    if (change[1] & 0x1) change[1] |= 0x2;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class UiWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = RecordingProc;
    window_class.lpszClassName = u"OrvexTestWindow";
    RegisterClassW(&window_class);
  }
  void SetUp() override { g_seen = &seen; }
  // Detaches the recorder before the vector dies with the fixture, and restores the send limit
  // here so that a test that lowered it cannot affect the next, even when an ASSERT ended it
  // early.
  void TearDown() override {
    g_seen = nullptr;
    ui::testing::SetSendTakeLimit(ui::testing::kDefaultSendTakeLimit);
  }

  // Makes a child when a parent is given and an unowned pop-up otherwise. It cannot make owned
  // windows, because a parent adds WS_CHILD; tests that need those call CreateWindowExW
  // themselves. The id travels in the menu argument, as is usual for child windows.
  HWND Make(HWND parent = 0, DWORD style = 0, int id = 0) {
    return CreateWindowExW(0, u"OrvexTestWindow", u"окно", style | (parent ? WS_CHILD : WS_POPUP), 0, 0, 100, 50,
                           parent, static_cast<HMENU>(id), 0, nullptr);
  }
  // Counts over all the recorded windows, not one; tests that care which window it was filter by
  // handle instead.
  int Count(UINT message) const {
    int n = 0;
    for (const Seen& s : seen) n += s.message == message;
    return n;
  }
  std::vector<Seen> seen;
};

TEST_F(UiWindows, HandlesAreThirtyTwoBitsAndTheTreeHoldsIdsStylesAndText) {
  HWND top = Make();
  ASSERT_NE(top, 0u);
  HWND child = Make(top, WS_VISIBLE | WS_TABSTOP, 1234);
  ASSERT_NE(child, 0u);
  static_assert(sizeof(HWND) == 4);
  EXPECT_EQ(GetParent(child), top);
  EXPECT_EQ(GetDlgItem(top, 1234), child);
  EXPECT_EQ(GetDlgCtrlID(child), 1234);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE)) & (WS_CHILD | WS_TABSTOP | WS_VISIBLE),
            WS_CHILD | WS_TABSTOP | WS_VISIBLE);
  EXPECT_EQ(GetWindowTextString(top), u"окно");
  EXPECT_TRUE(SetWindowTextW(top, u"Настройки ORVEX"));
  EXPECT_EQ(GetWindowTextString(top), u"Настройки ORVEX");
  WCHAR small[4];
  // A buffer of four holds three characters and the terminator, and the answer counts only the
  // characters: 3, for "Нас".
  EXPECT_EQ(GetWindowTextW(top, small, 4), 3);
  EXPECT_EQ(std::u16string(small), u"Нас");
  EXPECT_GE(Count(WM_NCCREATE), 2);
  EXPECT_GE(Count(WM_CREATE), 2);
  DestroyWindow(top);
  // Only the top window was destroyed; its child goes with it.
  EXPECT_FALSE(IsWindow(child));
}

// GetParent answers a child's parent, an owned pop-up's owner and 0 for
// any other top-level window; GetAncestor(GA_PARENT) never answers the
// owner (the desktop for a top-level window), GW_OWNER never the parent,
// and an owner is always a top-level window.
TEST_F(UiWindows, ParentsOwnersAndAncestorsAnswerAsDocumented) {
  // Passes the style on unchanged. Without WS_CHILD the window handed in becomes the owner, not
  // the parent.
  auto top = [](DWORD style, HWND owner) {
    return CreateWindowExW(0, u"OrvexTestWindow", u"", style, 0, 0, 100, 50, owner, 0, 0, nullptr);
  };
  const HWND desktop = GetDesktopWindow();
  const HWND main = top(WS_POPUP, 0);
  const HWND overlapped = top(WS_OVERLAPPED, 0);
  const HWND child = Make(main, 0, 5);
  const HWND grandchild = Make(child, 0, 6);
  const HWND popup = top(WS_POPUP | WS_VISIBLE, main);
  const HWND owned_overlapped = top(WS_OVERLAPPED, main);
  // The owner asked for is a child window, so the layer climbs to its top-level window: the table
  // expects the owner to be main, not grandchild.
  const HWND popup_of_child = top(WS_POPUP, grandchild);
  const HWND popup_of_popup = top(WS_POPUP, popup);
  struct Row {
    const char* name;
    HWND window, parent, ga_parent, ga_root, ga_root_owner, owner;
  };
  // GA_ROOTOWNER follows the same links as GetParent. The pop-up owned by a pop-up therefore
  // climbs two steps to main, while the owned overlapped window, whose GetParent is 0, stops at
  // itself although it has an owner.
  const Row rows[] = {
      {"unowned pop-up", main, 0, desktop, main, main, 0},
      {"unowned overlapped", overlapped, 0, desktop, overlapped, overlapped, 0},
      {"child", child, main, main, main, main, 0},
      {"grandchild", grandchild, child, child, main, main, 0},
      {"owned pop-up", popup, main, desktop, popup, main, main},
      {"owned overlapped", owned_overlapped, 0, desktop, owned_overlapped, owned_overlapped, main},
      {"pop-up made over a child", popup_of_child, main, desktop, popup_of_child, main, main},
      {"pop-up owned by a pop-up", popup_of_popup, popup, desktop, popup_of_popup, main, popup},
      {"desktop", desktop, 0, 0, 0, 0, 0},
      {"no window", 0xFFFFF0, 0, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GetParent(row.window), row.parent);
    EXPECT_EQ(GetAncestor(row.window, GA_PARENT), row.ga_parent);
    EXPECT_EQ(GetAncestor(row.window, GA_ROOT), row.ga_root);
    EXPECT_EQ(GetAncestor(row.window, GA_ROOTOWNER), row.ga_root_owner);
    EXPECT_EQ(GetWindow(row.window, GW_OWNER), row.owner);
  }
  // Owned windows stay top-level windows: none is the owner's child or
  // control, and an owner's visibility is not theirs.
  EXPECT_EQ(GetWindow(main, GW_CHILD), child);
  // main owns three windows directly, yet its child has no next sibling: owned windows are kept
  // out of the child list.
  EXPECT_EQ(GetWindow(child, GW_HWNDNEXT), 0u);
  std::vector<HWND> below;
  EnumChildWindows(
      main,
      [](HWND h, LPARAM lp) {
        // The callback captures nothing, so the vector reaches it through the LPARAM. Returning
        // TRUE keeps the enumeration going.
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&below));
  EXPECT_EQ(below, (std::vector<HWND>{child, grandchild}));
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_TRUE(IsWindowVisible(popup));
  // Given a child as its new owner, a pop-up is owned by the child's window.
  EXPECT_EQ(SetParent(popup_of_popup, grandchild), popup);
  EXPECT_EQ(GetWindow(popup_of_popup, GW_OWNER), main);
  EXPECT_EQ(GetParent(popup_of_popup), main);
  // Owned windows are destroyed before their owners, so each handle is still a live window when
  // its turn comes.
  for (HWND h : {popup_of_popup, popup_of_child, owned_overlapped, popup, overlapped, main}) DestroyWindow(h);
}

TEST_F(UiWindows, StylesStayLiveAndTheWindowSeesEachChange) {
  HWND top = Make();
  // Creation sends messages too; clearing them makes the exact counts below cover the style change
  // alone.
  seen.clear();
  LONG old_style = GetWindowLongW(top, GWL_STYLE);
  SetWindowLongW(top, GWL_STYLE, old_style | 0x1);
  // The window's WM_STYLECHANGING added 0x2.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(top, GWL_STYLE)), static_cast<DWORD>(old_style) | 0x3);
  EXPECT_EQ(Count(WM_STYLECHANGING), 1);
  EXPECT_EQ(Count(WM_STYLECHANGED), 1);
  SetWindowLongW(top, GWL_EXSTYLE, WS_EX_TOPMOST);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(top, GWL_EXSTYLE)), WS_EX_TOPMOST);
  // WS_DISABLED through the style is the enabled state.
  SetWindowLongW(top, GWL_STYLE, GetWindowLongW(top, GWL_STYLE) | static_cast<LONG>(WS_DISABLED));
  EXPECT_FALSE(IsWindowEnabled(top));
  EnableWindow(top, TRUE);
  EXPECT_EQ(GetWindowLongW(top, GWL_STYLE) & static_cast<LONG>(WS_DISABLED), 0);
  // One WM_ENABLE comes from setting WS_DISABLED through the style and one from EnableWindow.
  EXPECT_GE(Count(WM_ENABLE), 2);
  DestroyWindow(top);
}

TEST_F(UiWindows, VisibilityFollowsTheAncestors) {
  HWND top = Make();
  HWND child = Make(top, WS_VISIBLE, 1);
  // Only the child was created with WS_VISIBLE, so only it was told.
  EXPECT_EQ(Count(WM_SHOWWINDOW), 1);  // made visible
  seen.clear();
  EXPECT_FALSE(IsWindowVisible(child));  // the top window is hidden
  // ShowWindow answers whether the window was visible before, not whether it worked: false for the
  // hidden top window here, true for the child hidden two lines on.
  EXPECT_FALSE(ShowWindow(top, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(child));
  EXPECT_TRUE(ShowWindow(child, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(child));
  // One for the top window shown and one for the child hidden. The child gets none when its
  // ancestor's showing makes it visible.
  EXPECT_EQ(Count(WM_SHOWWINDOW), 2);
  DestroyWindow(top);
}

// Disabling a window leaves the windows it owns (a modal dialog over it)
// taking the mouse, as on Windows; its children go with it.
TEST_F(UiWindows, DisablingAnOwnerLeavesItsOwnedWindowsEnabled) {
  HWND owner = Make();
  HWND child = Make(owner, 0, 1);
  HWND owned = CreateWindowExW(0, u"OrvexTestWindow", u"owned", WS_POPUP, 0, 0, 50, 50, owner, 0, 0, nullptr);
  HWND owned_child = Make(owned, 0, 2);
  HWND disabled_owned =
      CreateWindowExW(0, u"OrvexTestWindow", u"off", WS_POPUP | WS_DISABLED, 0, 0, 50, 50, owner, 0, 0, nullptr);
  EnableWindow(owner, FALSE);
  // Qt's isEnabled takes a widget's ancestors into account, so the child reads as disabled though
  // only its parent was.
  EXPECT_FALSE(ui::WidgetOf(child)->isEnabled());
  EXPECT_TRUE(ui::WidgetOf(owned)->isEnabled());
  EXPECT_TRUE(ui::WidgetOf(owned_child)->isEnabled());
  // This one is off because of its own WS_DISABLED, which shows that leaving owned windows alone
  // does not mean switching them on.
  EXPECT_FALSE(ui::WidgetOf(disabled_owned)->isEnabled());
  EXPECT_TRUE(IsWindowEnabled(owned));
  EnableWindow(owner, TRUE);
  EXPECT_TRUE(ui::WidgetOf(child)->isEnabled());
  DestroyWindow(owner);
}

// Destruction makes two passes over the tree. WM_DESTROY reaches a parent while its children still
// exist, and WM_NCDESTROY comes from the deepest window upward, so each window's last message
// follows those of its children.
TEST_F(UiWindows, DestroyGoesParentFirstThenFinalDestroyChildrenFirst) {
  HWND top = Make();
  HWND child = Make(top, 0, 1);
  HWND grandchild = Make(child, 0, 2);
  seen.clear();
  ASSERT_TRUE(DestroyWindow(top));
  std::vector<HWND> destroy, final;
  for (const Seen& s : seen) {
    if (s.message == WM_DESTROY) destroy.push_back(s.hwnd);
    if (s.message == WM_NCDESTROY) final.push_back(s.hwnd);
  }
  EXPECT_EQ(destroy, (std::vector<HWND>{top, child, grandchild}));
  EXPECT_EQ(final, (std::vector<HWND>{grandchild, child, top}));
  EXPECT_FALSE(IsWindow(grandchild));
  // A live window would answer 2 here (twice the wparam 1); a destroyed one gives 0.
  EXPECT_EQ(SendMessageW(top, WM_USER + 1, 1, 0), 0);
}

TEST_F(UiWindows, SendMessageFromAnotherThreadRunsOnTheOwnerAndWaits) {
  HWND top = Make();
  struct Shared {
    HWND target;
    std::atomic<LRESULT> result{0};
    std::atomic<bool> done{false};
  } shared{top};
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        s->result = SendMessageW(s->target, WM_USER + 1, 21, 0);
        // Set only after the result is stored and before the post, so the loop that the post wakes
        // finds both in place.
        s->done = true;
        PostMessageW(s->target, WM_NULL, 0, 0);  // wakes the loop below
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_NE(worker, 0u);
  // The worker stays blocked in its send until this thread serves it, so a plain wait on the
  // thread handle here would not do. The answer is 21 * 2 = 42.
  RunMessageLoopUntil([](void* p) { return static_cast<Shared*>(p)->done.load(); }, &shared);
  EXPECT_EQ(shared.result.load(), 42);
  bool ran_here = false;
  for (const Seen& s : seen)
    if (s.message == WM_USER + 1) ran_here = s.thread == GetCurrentThreadId();
  EXPECT_TRUE(ran_here);
  // The worker still uses the structure on this stack after setting done, so it must have ended
  // before the test returns.
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  DestroyWindow(top);
}

// What a worker sends and what it got back. The result starts at -1, unlike both the 0 of a failed
// send and the 7 of the slow window. The error is a plain field: it is written before done, so
// read it only after seeing done or after the thread has ended.
struct SendFromWorker {
  HWND target;
  UINT message;
  LPARAM lparam;
  std::atomic<LRESULT> result{-1};
  DWORD error = 0;
  std::atomic<bool> done{false};
};

// The structure must outlive the thread, and the caller closes the returned handle.
HANDLE StartSendFromWorker(SendFromWorker* send) {
  return CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* s = static_cast<SendFromWorker*>(p);
        // Clears the thread's last error first and reads it right after the send, before another
        // call can change it, so the value recorded belongs to this send.
        SetLastError(ERROR_SUCCESS);
        LRESULT result = SendMessageW(s->target, s->message, 21, s->lparam);
        s->error = GetLastError();
        s->result = result;
        s->done = true;
        PostMessageW(s->target, WM_NULL, 0, 0);  // wakes a loop waiting for the answer
        return 0;
      },
      send, 0, nullptr);
}

// Serves this thread's messages until the worker has its answer; then the
// worker ends.
void ServeUntilAnswered(SendFromWorker* send, HANDLE worker) {
  RunMessageLoopUntil([](void* p) { return static_cast<SendFromWorker*>(p)->done.load(); }, send);
  // Once done is set the worker has only a post left, which does not wait for this thread, so
  // blocking here cannot hold it up.
  WaitForSingleObject(worker, INFINITE);
}

// The GUI thread stops looking at its messages and waits for the worker
// whose send it never took: the send fails at its limit instead of hanging
// both threads, and the window never gets it, not even later.
TEST_F(UiWindows, ASendTheOwnerNeverTakesFailsAtItsLimit) {
  HWND top = Make();
  ui::testing::SetSendTakeLimit(100);
  SendFromWorker send{top, WM_USER + 1, 0};
  HANDLE worker = StartSendFromWorker(&send);
  ASSERT_NE(worker, 0u);
  // Waits without serving messages, which is what keeps the send from being taken. The minute is
  // only a fallback: if the limit fails to work, the test records a failure and then serves the
  // worker, so that it can end rather than block the run.
  if (WaitForSingleObject(worker, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the send hung its thread";
    ServeUntilAnswered(&send, worker);
  }
  CloseHandle(worker);
  EXPECT_EQ(send.result.load(), 0);
  EXPECT_EQ(send.error, ERROR_TIMEOUT);
  // Gives an abandoned send its chance to turn up late. The count of 0 that follows shows that the
  // timeout really withdrew it.
  PumpPendingMessages();
  EXPECT_EQ(Count(WM_USER + 1), 0);
  DestroyWindow(top);
}

// Once the owner took a send, the sender waits for the answer, however
// long past the limit the window takes.
TEST_F(UiWindows, ATakenSendIsAnsweredPastTheLimit) {
  HWND top = Make();
  ui::testing::SetSendTakeLimit(100);
  // The window sleeps for the 300 passed as lparam, well past the limit of 100, before it answers
  // 7.
  SendFromWorker send{top, WM_USER + 2, 300};
  HANDLE worker = StartSendFromWorker(&send);
  ASSERT_NE(worker, 0u);
  ServeUntilAnswered(&send, worker);
  CloseHandle(worker);
  EXPECT_EQ(send.result.load(), 7);
  // The send is handled once; passing the limit does not cause a second delivery.
  EXPECT_EQ(Count(WM_USER + 2), 1);
  DestroyWindow(top);
}

// A window of a worker thread that, while it handles a message sent from the
// GUI thread, sends one back: the GUI thread serves it while it waits.
struct PingPong {
  HWND gui_window = 0;
  HWND worker_window = 0;
  HANDLE ready = 0;
  std::atomic<bool> stop{false};
  // Written by the worker while the GUI thread is held in its own send, and read after that send
  // returns, so it needs no atomic.
  LRESULT answer_from_gui = 0;
};
// How the worker's window procedure and thread function reach the test's data, which lives on the
// test's stack. It is cleared only after the worker has ended.
PingPong* g_ping = nullptr;

// Sends back to the GUI window before answering. With wparam 10 the GUI window answers 20, and
// this procedure returns 21.
LRESULT WorkerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_APP + 5) {
    g_ping->answer_from_gui = SendMessageW(g_ping->gui_window, WM_USER + 1, wparam, 0);
    return g_ping->answer_from_gui + 1;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST_F(UiWindows, ThreadsSendingToEachOtherDoNotDeadlock) {
  WNDCLASSW worker_class{};
  worker_class.lpfnWndProc = WorkerProc;
  worker_class.lpszClassName = u"OrvexTestWorker";
  RegisterClassW(&worker_class);
  PingPong ping;
  g_ping = &ping;
  ping.gui_window = Make();
  ping.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        // A window of this thread: a message window without a widget.
        g_ping->worker_window =
            CreateWindowExW(0, u"OrvexTestWorker", u"", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, nullptr);
        // Signalled after the handle is stored, so the test may read worker_window once its wait
        // returns.
        SetEvent(g_ping->ready);
        MSG msg;
        while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
        // Reached when the loop ends on WM_QUIT. A window can be destroyed only by the thread that
        // made it, so this belongs here and not in the test.
        DestroyWindow(g_ping->worker_window);
        return 0;
      },
      nullptr, 0, nullptr);
  WaitForSingleObject(ping.ready, INFINITE);
  ASSERT_NE(ping.worker_window, 0u);
  EXPECT_EQ(GetWindowThreadProcessId(ping.worker_window, nullptr), GetThreadId(worker));
  // Both threads are now inside a send. This call returns only because the GUI thread still takes
  // the worker's message while it waits for its own answer.
  LRESULT result = SendMessageW(ping.worker_window, WM_APP + 5, 10, 0);
  EXPECT_EQ(ping.answer_from_gui, 20);
  EXPECT_EQ(result, 21);
  // Posted to the thread, not to a window: WM_QUIT makes GetMessageW return 0 and so ends the
  // worker's loop.
  PostThreadMessageW(GetThreadId(worker), WM_QUIT, 0, 0);
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  CloseHandle(ping.ready);
  DestroyWindow(ping.gui_window);
  g_ping = nullptr;
}

TEST_F(UiWindows, PostedMessagesFromAnyThreadArriveInOrderThroughQtsLoop) {
  HWND top = Make();
  struct Shared {
    HWND target;
  } shared{top};
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < 50; ++i) PostMessageW(s->target, WM_APP + 1, static_cast<WPARAM>(i), 0);
        // Posted last as an end marker. The loop below stops when it sees it, so with order kept
        // all fifty numbered messages have arrived by then.
        PostMessageW(s->target, WM_USER + 7, 0, 0);
        return 0;
      },
      &shared, 0, nullptr);
  RunMessageLoopUntil(
      [](void* p) {
        for (const Seen& s : *static_cast<std::vector<Seen>*>(p))
          if (s.message == WM_USER + 7) return true;
        return false;
      },
      &seen);
  std::vector<WPARAM> order;
  for (const Seen& s : seen)
    if (s.message == WM_APP + 1) order.push_back(s.wparam);
  ASSERT_EQ(order.size(), 50u);
  // Each message carries its number as wparam, so a lost, doubled or swapped one shows up at its
  // own index.
  for (WPARAM i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(WM_USER, 0x0400u);
  EXPECT_EQ(WM_APP, 0x8000u);
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  DestroyWindow(top);
}

TEST_F(UiWindows, TimersFireByIdAndASecondSetTimerRestartsThem) {
  HWND top = Make();
  // First set with a period far longer than the test takes; the second
  // call with the same id replaces it.
  EXPECT_EQ(SetTimer(top, 7, 600000, nullptr), 7u);
  // If this did not replace the first timer, the loop below would wait ten minutes for its first
  // tick.
  EXPECT_EQ(SetTimer(top, 7, 20, nullptr), 7u);
  RunMessageLoopUntil(
      [](void* p) {
        int n = 0;
        for (const Seen& s : *static_cast<std::vector<Seen>*>(p)) n += s.message == WM_TIMER;
        return n >= 3;
      },
      &seen);
  for (const Seen& s : seen)
    if (s.message == WM_TIMER) EXPECT_EQ(s.wparam, 7u);
  EXPECT_TRUE(KillTimer(top, 7));
  EXPECT_FALSE(KillTimer(top, 7));  // only one timer had that id
  DestroyWindow(top);
}

// A timer procedure gets no pointer of the caller's, so the count lives outside the test, which
// sets it to 0 before use.
int g_timer_calls = 0;
void CountingTimerProc(HWND, UINT message, UINT_PTR, DWORD) {
  if (message == WM_TIMER) ++g_timer_calls;
}

TEST_F(UiWindows, TimerProceduresAndThreadTimersAndDestroyEndsTimers) {
  g_timer_calls = 0;
  // Without a window the id passed in is not used; the system picks one, and only the returned id
  // can end the timer.
  UINT_PTR id = SetTimer(0, 0, 15, CountingTimerProc);
  EXPECT_NE(id, 0u);
  RunMessageLoopUntil([](void*) { return g_timer_calls >= 2; }, nullptr);
  EXPECT_TRUE(KillTimer(0, id));
  HWND top = Make();
  SetTimer(top, 3, 15, nullptr);
  DestroyWindow(top);
  // The timer went with its window, so there is nothing left to kill.
  EXPECT_FALSE(KillTimer(top, 3));
}

// A window object that subclasses a window passes timers it does not take
// on to the window's own procedure, so a subclassed control keeps them.
TEST_F(UiWindows, ASubclassingWindowObjectPassesTimersOnUnlessItTakesThem) {
  // Takes its timers by overriding OnTimer without calling the base, so they should not get as far
  // as RecordingProc.
  struct Taking : afx::CWnd {
    int taken = 0;
    void OnTimer(UINT_PTR) override { ++taken; }
  };
  afx::CWnd passing;
  Taking taking;
  HWND passed = Make(), kept = Make();
  ASSERT_TRUE(passing.SubclassWindow(passed));
  ASSERT_TRUE(taking.SubclassWindow(kept));
  SetTimer(passed, 5, 10, nullptr);
  SetTimer(kept, 6, 10, nullptr);
  struct State {
    std::vector<Seen>* seen;
    HWND passed;
    Taking* taking;
  } state{&seen, passed, &taking};
  RunMessageLoopUntil(
      [](void* p) {
        auto* st = static_cast<State*>(p);
        int n = 0;
        for (const Seen& s : *st->seen) n += s.message == WM_TIMER && s.hwnd == st->passed;
        // Waits until both timers have fired twice. Otherwise the check below, that no WM_TIMER of
        // the kept window was recorded, could pass simply because none had come yet.
        return n >= 2 && st->taking->taken >= 2;
      },
      &state);
  for (const Seen& s : seen)
    if (s.message == WM_TIMER) EXPECT_EQ(s.hwnd, passed);
  // The windows are destroyed while the objects subclassing them are still in scope.
  DestroyWindow(passed);
  DestroyWindow(kept);
}

TEST_F(UiWindows, QuitEndsTheInnermostLoopAndStaysForTheOuter) {
  PostQuitMessage(3);
  // The condition is never true, so only the quit can end this loop, and false tells that it did.
  EXPECT_FALSE(RunMessageLoopUntil([](void*) { return false; }, nullptr));
  MSG msg;
  // The quit message is still there for an outer loop, exit code 3 included. Removing it also
  // keeps it from ending the loops of later tests.
  ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(UiWindows, RegisteredMessagesAreSharedByName) {
  UINT a = RegisterWindowMessageW(u"OrvexTaskbarCreated");
  // Registered messages are numbered from 0xC000 up, above the WM_APP range. Names are compared
  // without regard to case, so the capitalised one gives the same number.
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u"ORVEXTASKBARCREATED"), a);
}

// Records like RecordingProc but keeps WM_WINDOWPOSCHANGED from the default procedure, which is
// the one that sends WM_MOVE and WM_SIZE.
LRESULT SwallowingPlacementProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_seen) g_seen->push_back({hwnd, message, wparam, lparam, GetCurrentThreadId()});
  if (message == WM_WINDOWPOSCHANGED) return 0;  // taken, not passed on
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A placement is asked (WM_WINDOWPOSCHANGING), then told
// (WM_WINDOWPOSCHANGED), whose default answer sends WM_MOVE and WM_SIZE for
// what really changed.
TEST_F(UiWindows, PlacementIsToldThroughWindowPosChangedAndItsDefault) {
  HWND top = Make();
  HWND child = Make(top, 0, 1);
  seen.clear();
  SetWindowPos(child, 0, 5, 6, 70, 30, SWP_NOZORDER);
  std::vector<UINT> order;
  for (const Seen& s : seen)
    if (s.hwnd == child && (s.message == WM_WINDOWPOSCHANGING || s.message == WM_WINDOWPOSCHANGED ||
                            s.message == WM_MOVE || s.message == WM_SIZE))
      order.push_back(s.message);
  EXPECT_EQ(order, (std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE}));
  seen.clear();
  // SWP_NOMOVE makes the 0, 0 position ignored. Only the width changes, from 70 to 80, so no
  // WM_MOVE may follow.
  SetWindowPos(child, 0, 0, 0, 80, 30, SWP_NOZORDER | SWP_NOMOVE);  // size only
  EXPECT_EQ(Count(WM_SIZE), 1);
  EXPECT_EQ(Count(WM_MOVE), 0);

  WNDCLASSW swallowing{};
  swallowing.lpfnWndProc = SwallowingPlacementProc;
  swallowing.lpszClassName = u"OrvexSwallowingPlacement";
  RegisterClassW(&swallowing);
  HWND quiet = CreateWindowExW(0, u"OrvexSwallowingPlacement", u"", WS_CHILD, 0, 0, 10, 10, top, 0, 0, nullptr);
  seen.clear();
  MoveWindow(quiet, 1, 2, 30, 40, TRUE);
  EXPECT_EQ(Count(WM_WINDOWPOSCHANGED), 1);
  EXPECT_EQ(Count(WM_SIZE), 0);
  EXPECT_EQ(Count(WM_MOVE), 0);
  RECT r;
  GetClientRect(quiet, &r);
  EXPECT_EQ(r.right, 30);  // placed all the same
  DestroyWindow(top);
}

TEST_F(UiWindows, SiblingOrderAndGeometry) {
  HWND top = Make();
  HWND a = Make(top, 0, 1);
  HWND b = Make(top, 0, 2);
  EXPECT_EQ(GetWindow(top, GW_CHILD), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  EXPECT_EQ(GetWindow(b, GW_HWNDPREV), a);
  SetWindowPos(top, 0, 100, 50, 300, 200, SWP_NOZORDER);
  MoveWindow(b, 10, 20, 30, 40, TRUE);
  RECT r;
  GetClientRect(b, &r);
  EXPECT_EQ(r.right, 30);
  EXPECT_EQ(r.bottom, 40);
  GetWindowRect(b, &r);
  // The parent sits at 100, 50 and the child at 10, 20 inside it, which puts the child at 110, 70
  // on the screen. The point 115, 75 is then 5, 5 in the child's own coordinates.
  EXPECT_EQ(r.left, 110);
  EXPECT_EQ(r.top, 70);
  POINT p{115, 75};
  ScreenToClient(b, &p);
  EXPECT_EQ(p.x, 5);
  EXPECT_EQ(p.y, 5);
  EXPECT_GE(Count(WM_SIZE), 2);
  DestroyWindow(top);
}

}  // namespace

namespace {

TEST_F(UiWindows, SetIconAnswersThePreviousIconAndBecomesTheWindowsIcon) {
  HWND window = Make();
  // A plain red picture, with a mask of zeros: in an icon's mask, 0 marks a pixel that is drawn.
  std::vector<std::uint32_t> pixels(16 * 16, 0x00FF0000), mask(16 * 16, 0);
  HBITMAP colour = CreateBitmapFromPixels(16, 16, pixels.data());
  HBITMAP clear = CreateBitmapFromPixels(16, 16, mask.data());
  ICONINFO info{TRUE, 0, 0, clear, colour};
  const HICON icon = CreateIconIndirect(&info);
  ASSERT_NE(icon, 0u);
  EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
  // WM_SETICON answers the icon it replaces: 0 the first time, and the icon itself when it is set
  // again.
  EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, static_cast<LPARAM>(icon)), 0);
  EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_BIG, static_cast<LPARAM>(icon)), static_cast<LRESULT>(icon));
  EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_BIG, 0), static_cast<LRESULT>(icon));
  // The big and small icons are held apart; setting one does not answer for the other.
  EXPECT_EQ(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
  auto state = ui::GetWindow(window);
  ASSERT_TRUE(state && state->widget);
  EXPECT_FALSE(state->widget->windowIcon().isNull());
  // Taking the icon away leaves the window without one.
  SendMessageW(window, WM_SETICON, ICON_BIG, 0);
  // Either form counts as having no icon: a null icon, or one that yields no picture at 16 pixels.
  EXPECT_TRUE(state->widget->windowIcon().isNull() || state->widget->windowIcon().pixmap(16).isNull());
  DestroyWindow(window);
  // The icon goes after the window that used it. The two bitmaps are still the test's to delete,
  // since CreateIconIndirect makes its own copies.
  DestroyIcon(icon);
  DeleteObject(colour);
  DeleteObject(clear);
}

}  // namespace
