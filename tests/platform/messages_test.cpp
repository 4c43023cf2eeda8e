/*
 * Tests thread message queues: posting, peeking with filters, the GetMessage loop, waits that mix
 * objects with input, hooks and registered messages. Several tests post to the thread they run on,
 * whose queue outlives a single test, so they call Drain first. Others start a thread and carry
 * its result out through the exit code, where odd values mark the step that failed. Messages come
 * out by kind before age: posted ones, then quit, then timers.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "platform/threads.h"

#include "tests/support/scoped_handle.h"

namespace {

using namespace win;

using orvex::testing::Handle;

// Empties the calling thread's queue (and marks it looked at).
void Drain() {
  MSG msg;
  // Quit and timer messages are taken by an unfiltered peek as well, so none of them is left for
  // the next test.
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
  }
}

// Waits without a limit for the thread to end, then returns what its function returned; the tests
// use that number as the result.
DWORD ExitCode(HANDLE thread) {
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

TEST(Messages, PostingToAThreadWithoutAQueueFails) {
  // The first promise hands the thread's id out, the second keeps the thread alive until the post
  // has been tried. The failure is then due to the missing queue and not to a thread that has
  // ended.
  std::promise<DWORD> id;
  std::promise<void> done;
  std::thread plain([&] {
    id.set_value(GetCurrentThreadId());
    done.get_future().wait();
  });
  DWORD thread_id = id.get_future().get();
  EXPECT_FALSE(PostThreadMessageW(thread_id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  done.set_value();
  plain.join();
}

// Returns 1 if the wait fails and 2 if no message is there after it; otherwise the wParam of the
// message, 1234 in the test below.
DWORD WaitsForInput(void*) {
  if (MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) return 1;
  MSG msg;
  if (!PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) return 2;
  return static_cast<DWORD>(msg.wParam);
}

TEST(Messages, PostFromAnotherThreadWakesMsgWait) {
  DWORD id = 0;
  Handle thread(CreateThread(nullptr, 0, WaitsForInput, nullptr, 0, &id));
  // Threads made by CreateThread can be posted to at once.
  ASSERT_TRUE(PostThreadMessageW(id, WM_APP + 3, 1234, 0));
  EXPECT_EQ(ExitCode(thread), 1234u);
}

// Adds up wParams until they reach 6, then posts quit with code 40 to itself. The values 1, 2 and
// 3 give 6, and the loop's end adds 40, so the thread returns 46; 999 and 998 stand for a wrong
// message or a wrong ending.
DWORD PumpsUntilQuit(void*) {
  MSG msg;
  DWORD sum = 0;
  BOOL got;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error, so the test is for greater than 0 and
  // the two are told apart after the loop.
  while ((got = GetMessageW(&msg, 0, 0, 0)) > 0) {
    if (msg.hwnd != 0 || msg.message != WM_USER) return 999;
    sum += static_cast<DWORD>(msg.wParam);
    if (sum == 6) PostQuitMessage(40);
  }
  if (got != 0 || msg.message != WM_QUIT) return 998;
  return sum + static_cast<DWORD>(msg.wParam);
}

TEST(Messages, GetMessageLoopEndsWithQuitAfterPostedMessages) {
  DWORD id = 0;
  Handle thread(CreateThread(nullptr, 0, PumpsUntilQuit, nullptr, 0, &id));
  for (WPARAM w = 1; w <= 3; ++w) ASSERT_TRUE(PostThreadMessageW(id, WM_USER, w, 0));
  EXPECT_EQ(ExitCode(thread), 46u);
}

TEST(Messages, PeekFiltersAndKeepsOrder) {
  Drain();
  MSG msg;
  DWORD self = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 1, 10));
  ASSERT_TRUE(PostThreadMessageW(self, WM_APP, 2, 20));
  ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 2, 3, 30));
  // A filtered peek can pass over an older message, and PM_NOREMOVE leaves what it found, so the
  // next call can still take it.
  ASSERT_TRUE(PeekMessageW(&msg, 0, WM_APP, WM_APP, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_APP);
  ASSERT_TRUE(PeekMessageW(&msg, 0, WM_APP, 0xFFFF, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_EQ(msg.lParam, 20);
  EXPECT_FALSE(PeekMessageW(&msg, 0, WM_APP, WM_APP, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1);
  // The window value -1 asks for messages with no window, which is what thread messages are.
  ASSERT_TRUE(PeekMessageW(&msg, static_cast<HWND>(0xFFFFFFFFu), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 2);
  EXPECT_EQ(msg.hwnd, 0u);
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
}

TEST(Messages, QuitComesAfterPostedMessagesAndTimersAfterQuit) {
  Drain();
  DWORD self = GetCurrentThreadId();
  MSG msg;
  // Posted in the order timer, quit, user, but delivered as user, quit, timer.
  ASSERT_TRUE(PostThreadMessageW(self, WM_TIMER, 1, 0));
  PostQuitMessage(3);
  ASSERT_TRUE(PostThreadMessageW(self, WM_USER, 0, 0));
  const UINT expected[] = {WM_USER, WM_QUIT, WM_TIMER};
  for (UINT message : expected) {
    ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, message);
  }
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
}

TEST(Messages, MsgWaitCountsOnlyNewInputUnlessAskedForAny) {
  Drain();
  MSG msg;
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  // With no handles, input has index 0, so its answer equals WAIT_OBJECT_0.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  // The key mask does not cover posted messages.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_KEY), WAIT_TIMEOUT);
  ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE));
  // The thread has looked: the message is no longer new input.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  // MWMO_INPUTAVAILABLE also counts a message that was seen but left in the queue.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
}

TEST(Messages, MsgWaitPrefersObjectsAndKeepsMsgWaitAllRule) {
  Drain();
  MSG msg;
  Handle set(CreateEventW(nullptr, TRUE, TRUE, nullptr)), unset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE handles[] = {unset, set};
  // The set event stands second, hence index 1. Below, with one handle, the same value means
  // input, whose index is the number of handles.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  HANDLE only_unset[] = {unset};
  EXPECT_EQ(MsgWaitForMultipleObjects(1, only_unset, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  // Windows' wait-all needs the objects and input at once.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, TRUE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  // This call is satisfied by either the whole set or input, so the pending message alone ends it
  // with index 2.
  EXPECT_EQ(WaitForAllObjectsOrInput(2, handles, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
  SetEvent(unset);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, TRUE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  // With the message gone and one event reset, neither condition holds until that event is set
  // again.
  PeekMessageW(&msg, 0, 0, 0, PM_REMOVE);
  ResetEvent(unset);
  EXPECT_EQ(WaitForAllObjectsOrInput(2, handles, 10, QS_ALLINPUT), WAIT_TIMEOUT);
  SetEvent(unset);
  EXPECT_EQ(WaitForAllObjectsOrInput(2, handles, 0, QS_ALLINPUT), WAIT_OBJECT_0);
}

// The hook lambdas capture nothing, so they report through these globals; they are atomic because
// hooks can run on whichever thread posts or dispatches.
std::atomic<DWORD> g_woken_thread{0};
std::atomic<int> g_dispatched{0};

TEST(Messages, HooksDispatchTranslateAndWake) {
  g_dispatched = 0;
  MSG msg{0, WM_USER, 5, 0, 0, {0, 0}};
  EXPECT_EQ(DispatchMessageW(&msg), 0);  // no windows: dropped
  EXPECT_FALSE(TranslateMessage(&msg));
  MessageHooks hooks;
  hooks.dispatch = [](const MSG* m) -> LRESULT {
    g_dispatched += static_cast<int>(m->wParam);
    return 17;
  };
  hooks.translate = [](const MSG*) -> BOOL { return TRUE; };
  hooks.wake = [](DWORD thread) { g_woken_thread = thread; };
  SetMessageHooks(hooks);
  EXPECT_EQ(DispatchMessageW(&msg), 17);
  EXPECT_EQ(g_dispatched.load(), 5);
  EXPECT_TRUE(TranslateMessage(&msg));
  Drain();
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  EXPECT_EQ(g_woken_thread.load(), GetCurrentThreadId());
  // Default hooks must be put back, or later tests would still call these lambdas.
  SetMessageHooks(MessageHooks{});
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  Drain();
}

TEST(Messages, QueueHasALimit) {
  Drain();
  MSG msg;
  // The index travels as wParam, so reading 0 afterwards shows that the refused post did not push
  // out the oldest message. Taking one message makes room for exactly one more try.
  for (DWORD i = 0; i < kMessageQueueLimit; ++i)
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, i, 0));
  EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  Drain();
}

TEST(Messages, QueueGoesAwayWithItsThread) {
  DWORD id = 0;
  Handle thread(CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, &id));
  // Once the thread has ended, its id fails like that of a thread that never had a queue.
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Messages, RegisteredMessagesAreStableAndCaseInsensitive) {
  // Equal names in any case, Cyrillic included, must give one number between 0xC000 and 0xFFFF.
  UINT a = RegisterWindowMessageW(u"OrvexTaskbarCreated");
  UINT b = RegisterWindowMessageW(u"ORVEXTASKBARCREATED");
  UINT c = RegisterWindowMessageW(u"Другое сообщение");
  UINT d = RegisterWindowMessageW(u"ДРУГОЕ СООБЩЕНИЕ");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, d);
  EXPECT_NE(a, c);
  EXPECT_GE(c, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
  EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
  // Asked from another thread to show that the numbers are not kept per thread.
  UINT from_thread = std::async(std::launch::async, [] { return RegisterWindowMessageW(u"orvextaskbarcreated"); }).get();
  EXPECT_EQ(from_thread, a);
}

}  // namespace
