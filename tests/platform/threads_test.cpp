/*
 * Checks waits, events, threads and critical sections by running small thread routines against
 * them and reading the results back through wait codes, exit codes and last-error values. The
 * usual path is that a test creates events, passes a pointer to its own locals to CreateThread,
 * signals the events in a chosen order, then waits on the thread handle. Those locals are shared
 * with the new thread, so the wait must come before they are read or go out of scope. Where order
 * matters, an event or condition variable fixes it; short timeouts are used mainly to show that
 * something has not happened. Processor following is tested with a helper thread that can be
 * pinned and moved on demand.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/timeapi.h"

#include "tests/support/scoped_handle.h"

namespace {

using namespace win;

using orvex::testing::Handle;

HANDLE Event(bool manual, bool signalled) { return CreateEventW(nullptr, manual, signalled, nullptr); }

// ---- Waits and events ------------------------------------------------------

TEST(Waits, TimeOutOnAnUnsignalledEvent) {
  Handle event(Event(true, false));
  ASSERT_NE(event.value, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  // One millisecond of slack allows for rounding between the wait's own timing and the tick count.
  EXPECT_GE(GetTickCount64() - start, 29u);
}

// A successful wait does not change a manual-reset event, so the second wait passes just like the
// first and only ResetEvent makes the third time out.
TEST(Waits, ManualResetStaysSignalledUntilReset) {
  Handle event(Event(true, true));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
}

TEST(Waits, AutoResetIsConsumedByOneWait) {
  Handle event(Event(false, true));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// Shared between a test and its waiting threads, and must outlive them. WaitOnManual reads only
// the event, so its test leaves ready at 0 and woken null.
struct EventWaiter {
  HANDLE event;
  HANDLE ready;
  std::atomic<int>* woken;
};

// Reports ready before it blocks, so the creator knows the thread is running but not that it has
// reached the wait. The count goes up before the routine returns, so whoever sees the thread
// handle signalled also sees the increment.
DWORD WaitOnEvent(void* p) {
  auto* w = static_cast<EventWaiter*>(p);
  SetEvent(w->ready);
  if (WaitForSingleObject(w->event, INFINITE) != WAIT_OBJECT_0) return 1;
  w->woken->fetch_add(1);
  return 0;
}

TEST(Waits, AutoResetEventWakesExactlyOneWaiter) {
  Handle event(Event(false, false));
  std::atomic<int> woken{0};
  std::vector<HANDLE> handles;
  std::vector<std::unique_ptr<Handle>> owned;
  // Sized up front because the threads keep pointers to the elements; growing the vector while
  // they run would leave those pointers dangling.
  std::vector<EventWaiter> waiters(3);
  for (auto& w : waiters) {
    w = {event, Event(false, false), &woken};
    owned.push_back(std::make_unique<Handle>(w.ready));
    owned.push_back(std::make_unique<Handle>(CreateThread(nullptr, 0, WaitOnEvent, &w, 0, nullptr)));
    handles.push_back(owned.back()->value);
    ASSERT_EQ(WaitForSingleObject(w.ready, INFINITE), WAIT_OBJECT_0);
  }
  // A waiter may not have reached its wait yet, but that does no harm: an auto-reset event stays
  // signalled until one wait takes it.
  ASSERT_TRUE(SetEvent(event));
  // The objects waited on here are the threads, not the event, so the answer is the index of the
  // thread that was released and has finished.
  DWORD first = WaitForMultipleObjects(3, handles.data(), FALSE, INFINITE);
  ASSERT_LT(first, 3u);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // consumed
  // The others are still waiting; each further signal releases one more.
  std::vector<HANDLE> rest;
  for (DWORD i = 0; i < 3; ++i)
    if (i != first) rest.push_back(handles[i]);
  EXPECT_EQ(WaitForMultipleObjects(2, rest.data(), FALSE, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  // This index counts within rest, not within handles.
  DWORD second = WaitForMultipleObjects(2, rest.data(), FALSE, INFINITE);
  ASSERT_LT(second, 2u);
  EXPECT_EQ(woken.load(), 2);
  ASSERT_TRUE(SetEvent(event));
  // Waiting for all three works although two finished earlier, because finished threads stay
  // signalled.
  EXPECT_EQ(WaitForMultipleObjects(3, handles.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(woken.load(), 3);
}

DWORD WaitOnManual(void* p) { return WaitForSingleObject(static_cast<EventWaiter*>(p)->event, INFINITE); }

// Nothing makes sure that the four threads are already waiting when the event is set. A late one
// still passes, since nobody resets the event. Each thread's exit code is the result of its own
// wait, and 99 is a start value that a successful read must replace.
TEST(Waits, ManualResetEventWakesEveryWaiter) {
  Handle event(Event(true, false));
  EventWaiter w{event, 0, nullptr};
  std::vector<std::unique_ptr<Handle>> threads;
  std::vector<HANDLE> handles;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<Handle>(CreateThread(nullptr, 0, WaitOnManual, &w, 0, nullptr)));
    handles.push_back(threads.back()->value);
  }
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForMultipleObjects(4, handles.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE h : handles) {
    DWORD code = 99;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
  }
}

// With b and c both signalled, the first wait answers index 1 and consumes b alone. That leaves c
// for the second wait, index 2, and nothing for the third.
TEST(Waits, WaitAnyAnswersTheLowestSignalledIndex) {
  Handle a(Event(false, false)), b(Event(false, true)), c(Event(false, true));
  HANDLE handles[] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, WaitAllTakesAllOrNone) {
  Handle a(Event(false, true)), b(Event(false, false)), m(Event(true, false));
  HANDLE handles[] = {a, b, m};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 20), WAIT_TIMEOUT);
  // The failed wait-all left the signalled auto-reset event as it was.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  SetEvent(a);
  SetEvent(b);
  SetEvent(m);
  // All three are signalled now, so the wait succeeds and consumes a and b together; m is
  // manual-reset and stays signalled.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
}

// Takes three events: signals the first, holds until the third is set, then signals the second.
// The test can therefore look at the state in between for as long as it likes.
DWORD SetLater(void* p) {
  HANDLE* events = static_cast<HANDLE*>(p);
  SetEvent(events[0]);
  WaitForSingleObject(events[2], INFINITE);
  SetEvent(events[1]);
  return 0;
}

TEST(Waits, WaitAllBlocksUntilTheLastObject) {
  Handle a(Event(true, false)), b(Event(true, false)), go(Event(true, false));
  HANDLE events[] = {a, b, go};
  Handle thread(CreateThread(nullptr, 0, SetLater, events, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
  HANDLE both[] = {a, b};
  // Only a is signalled at this point, and b cannot be until go is set, so the timeout does not
  // depend on scheduling.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
}

TEST(Waits, BadArgumentsFail) {
  Handle a(Event(true, true));
  // The event a is signalled and the timeout is 0, so a call that wrongly accepted its arguments
  // would not answer WAIT_FAILED. The cases are no handles, an unknown handle, a duplicate in a
  // wait-all, and one handle more than the limit.
  struct Case {
    std::vector<HANDLE> handles;
    BOOL wait_all;
    DWORD error;
  } cases[] = {
      {{}, FALSE, ERROR_INVALID_PARAMETER},
      {{a.value, 0x12345670u}, FALSE, ERROR_INVALID_HANDLE},
      {{a.value, a.value}, TRUE, ERROR_INVALID_PARAMETER},
      {std::vector<HANDLE>(MAXIMUM_WAIT_OBJECTS + 1, a.value), FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Cleared first so that an error left by the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), c.wait_all, 0),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The same handle twice is fine for a wait-any.
  HANDLE twice[] = {a, a};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(0x12345670u));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Waits, NamedEventsComeFromTheNamedObjectLayer) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\x"));
  EXPECT_NE(event.value, 0u);
}

// A waitable whose state is changed without WakeWaiters, as a shared-memory
// object changed by another process is: waits must look again by polling.
class PolledFlag : public WaitableObject {
 public:
  // Leaves the flag set when it answers yes, so the object acts like a manual-reset event.
  Take TryTake() override { return flag.load() ? Take::kYes : Take::kNo; }
  DWORD PollIntervalMs() const override { return 2; }
  std::atomic<bool> flag{false};
};

// The store may land before or after the wait begins. If it lands after, only the polling interval
// lets the wait notice it, and without polling the INFINITE wait would hang.
TEST(Waits, PolledObjectsAreSeenWithoutAWakeUp) {
  auto object = std::make_shared<PolledFlag>();
  Handle handle(AddKernelHandle(object));
  std::thread setter([&] { object->flag.store(true); });
  EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

// ---- Threads -------------------------------------------------------------

DWORD ReturnParameter(void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

TEST(Threads, ExitCodeIsTheRoutinesResult) {
  DWORD id = 0;
  Handle thread(CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<void*>(42), 0, &id));
  ASSERT_NE(thread.value, 0u);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(thread), id);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  // A finished thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
}

// ResumeThread answers the suspend count from before the call: 1 for the thread created suspended,
// 0 once it has run to its end.
TEST(Threads, SuspendedThreadWaitsForResume) {
  Handle thread(CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<void*>(7), CREATE_SUSPENDED, nullptr));
  ASSERT_NE(thread.value, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ResumeThread(thread), 0u);
}

// Records through the pointer that its destructor ran, which is how the test detects that the
// stack was unwound.
struct ExitProbe {
  bool* destroyed;
  ~ExitProbe() { *destroyed = true; }
};

void LeaveEarly(bool* destroyed) {
  ExitProbe probe{destroyed};
  ExitThread(77);
}

// The exit call sits one frame deeper, so unwinding has to pass through LeaveEarly. If ExitThread
// came back, the exit code would be 1 instead of 77.
DWORD ExitsThroughExitThread(void* p) {
  LeaveEarly(static_cast<bool*>(p));
  return 1;
}

TEST(Threads, ExitThreadSetsTheCodeAndUnwinds) {
  bool destroyed = false;
  Handle thread(CreateThread(nullptr, 0, ExitsThroughExitThread, &destroyed, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 77u);
  EXPECT_TRUE(destroyed);
}

DWORD ReportOwnId(void* p) {
  *static_cast<DWORD*>(p) = GetCurrentThreadId();
  return GetCurrentProcessId() == GetCurrentProcessId() ? 0 : 1;
}

TEST(Threads, IdsAndPseudoHandles) {
  DWORD seen = 0, id = 0;
  Handle thread(CreateThread(nullptr, 0, ReportOwnId, &seen, 0, &id));
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(seen, id);
  EXPECT_NE(GetCurrentProcessId(), 0u);
  EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // Waiting on oneself can only time out.
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
  // A null routine is refused with handle 0 and an error code, and no thread starts.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The thread is created suspended so that it cannot finish while its priority is being read and
// changed. It is resumed and waited for at the end so that it does not stay suspended behind the
// test.
TEST(Threads, PriorityIsRecorded) {
  Handle thread(CreateThread(nullptr, 0, ReturnParameter, nullptr, CREATE_SUSPENDED, nullptr));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_FALSE(SetThreadPriority(thread, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The pseudo-handle stands for the calling thread, so this changes the test runner's own
  // recorded priority.
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(GetThreadPriority(0x12345670u), THREAD_PRIORITY_ERROR_RETURN);
  ResumeThread(thread);
  WaitForSingleObject(thread, INFINITE);
}

DWORD RunsUntilAsked(void*) {
  while (!ThreadStopRequested()) Sleep(1);
  return 5;
}

// Blocks on the event without looking at the stop request, then answers 6 if a request had been
// made by the time it was released.
DWORD IgnoresStop(void* p) {
  WaitForSingleObject(*static_cast<HANDLE*>(p), INFINITE);
  return ThreadStopRequested() ? 6 : 0;
}

// A thread of this process kept on the processor it is told, which it
// moves to at once.
class PinnedThread {
 public:
  // Returns only after the new thread has pinned itself. The wait under the mutex also makes id_,
  // written before the thread takes that mutex, readable by the caller.
  explicit PinnedThread(int processor) : thread_([this, processor] { Run(processor); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return moved_; });
  }
  // A negative processor ends the loop in Run, which still acknowledges the request so that MoveTo
  // can return before the join.
  ~PinnedThread() {
    MoveTo(-1);
    thread_.join();
  }
  DWORD id() const { return id_; }
  // Hands over a processor and blocks until the thread reports the change. The value must differ
  // from the current one, because Run wakes only when want_ changes.
  void MoveTo(int processor) {
    std::unique_lock<std::mutex> lock(mutex_);
    want_ = processor;
    moved_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return moved_; });
  }

 private:
  void Run(int processor) {
    id_ = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mutex_);
    // The mutex is held except while waiting, so a request cannot slip in between pinning and the
    // next wait. For a move from 0 to 3, now is 0, the wait ends when want_ is 3, and the next
    // pass pins to 3 and sets moved_.
    for (want_ = processor; want_ >= 0;) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(want_, &set);
      sched_setaffinity(0, sizeof set, &set);
      moved_ = true;
      changed_.notify_all();
      const int now = want_;
      changed_.wait(lock, [&] { return want_ != now; });
    }
    moved_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int want_ = 0;
  bool moved_ = false;
  DWORD id_ = 0;
  // Declared last because members are initialised in order and the thread starts using the mutex,
  // condition variable and flags at once.
  std::thread thread_;
};

// Lists the calling thread's permitted processors in ascending order. It is empty if the query
// fails, which makes the follower test skip.
std::vector<int> AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> allowed;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) allowed.push_back(i);
  return allowed;
}

// Answers the one processor the calling thread is limited to, or -1 if it may run on several or
// the query fails.
int OnlyProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1) return -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) return i;
  return -1;
}

TEST(Threads, AFollowerMovesToTheProcessorOfTheThreadItFollows) {
  const std::vector<int> allowed = AllowedProcessors();
  if (allowed.size() < 2) GTEST_SKIP() << "needs two processors";
  const int first = allowed.front();
  const int second = allowed.back();
  PinnedThread target(first);
  // On threads of their own: following changes the caller's affinity.
  std::thread([&] {
    ProcessorFollower follower;
    follower.Follow(GetCurrentProcessId(), target.id());
    EXPECT_EQ(follower.processor(), first);
    EXPECT_EQ(OnlyProcessor(), first);
    // Looked up again on the 16th call after, not before.
    target.MoveTo(second);
    // The target has already moved when these 15 calls run, yet the follower keeps its earlier
    // answer; the call after them is the 16th and picks up the new processor.
    for (int i = 0; i < 15; ++i) follower.Follow(GetCurrentProcessId(), target.id());
    EXPECT_EQ(follower.processor(), first);
    follower.Follow(GetCurrentProcessId(), target.id());
    EXPECT_EQ(follower.processor(), second);
    EXPECT_EQ(OnlyProcessor(), second);
  }).join();
  std::thread([&] {
    // A processor outside the follower's own affinity is never taken.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    ProcessorFollower follower;
    // The target is now on second while this thread may use only first, so the follower takes
    // nothing and the affinity stays as it was.
    follower.Follow(GetCurrentProcessId(), target.id());
    EXPECT_EQ(follower.processor(), -1);
    EXPECT_EQ(OnlyProcessor(), first);
    // Nor is a thread that is not there.
    ProcessorFollower nobody;
    nobody.Follow(GetCurrentProcessId(), 0x7FFFFFF0u);
    EXPECT_EQ(nobody.processor(), -1);
  }).join();
}

TEST(Threads, CooperativeStop) {
  Handle thread(CreateThread(nullptr, 0, RunsUntilAsked, nullptr, 0, nullptr));
  EXPECT_TRUE(StopThread(thread, INFINITE));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 5u);
  // The request was addressed to the other thread; the caller's own stop state is unaffected.
  EXPECT_FALSE(ThreadStopRequested());
}

TEST(Threads, StopTimesOutAndLeavesTheThreadRunning) {
  Handle release(Event(true, false));
  // The routine reads a plain HANDLE through its pointer, so one is copied out of the wrapper and
  // must live until the thread ends.
  HANDLE event = release;
  Handle thread(CreateThread(nullptr, 0, IgnoresStop, &event, 0, nullptr));
  EXPECT_FALSE(StopThread(thread, 20));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // Code 6 shows that the stop request outlives the timed-out StopThread call and is still visible
  // to the thread later.
  EXPECT_EQ(code, 6u);
}

// The thread may still be running when its only handle is closed. That is harmless here, since its
// routine uses nothing belonging to the test.
TEST(Threads, ClosedHandleIsGone) {
  HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, nullptr, 0, nullptr);
  ASSERT_TRUE(CloseHandle(thread));
  DWORD code;
  EXPECT_FALSE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(SwitchToThread());
  Sleep(0);
}

// ---- Critical sections ---------------------------------------------------

struct Guarded {
  // Must be initialised before the first enter and deleted after the last leave. The counter
  // beside it is a plain long, so only this section protects it.
  CRITICAL_SECTION section;
  long counter = 0;
};

TEST(CriticalSections, RecursiveForTheOwnerExclusiveForOthers) {
  Guarded g;
  InitializeCriticalSection(&g.section);
  EnterCriticalSection(&g.section);
  EXPECT_TRUE(TryEnterCriticalSection(&g.section));
  EXPECT_EQ(g.section.RecursionCount, 2);
  EXPECT_EQ(g.section.OwningThread, GetCurrentThreadId());
  // The attempt has to come from another thread, because the owner's own attempt would succeed by
  // recursion. A successful attempt leaves at once, so the section is free again afterwards.
  auto other_try = [&] { return std::async(std::launch::async, [&] {
                                 BOOL got = TryEnterCriticalSection(&g.section);
                                 if (got) LeaveCriticalSection(&g.section);
                                 return got;
                               }).get(); };
  EXPECT_FALSE(other_try());
  LeaveCriticalSection(&g.section);
  // Two enters need two leaves: after the first the count is 1 and the section is still owned.
  EXPECT_FALSE(other_try());
  LeaveCriticalSection(&g.section);
  EXPECT_EQ(g.section.OwningThread, 0u);
  EXPECT_TRUE(other_try());
  DeleteCriticalSection(&g.section);
}

DWORD CountUnderSection(void* p) {
  auto* g = static_cast<Guarded*>(p);
  for (int i = 0; i < 20000; ++i) {
    EnterCriticalSection(&g->section);
    long v = g->counter;
    // Keeps the compiler from folding the loop's reads and writes together, so each pass really
    // loads and stores the counter. Two threads inside at once could then lose an increment.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g->counter = v + 1;
    LeaveCriticalSection(&g->section);
  }
  return 0;
}

TEST(CriticalSections, ExcludeOtherThreads) {
  Guarded g;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&g.section, 4000));
  std::vector<std::unique_ptr<Handle>> threads;
  std::vector<HANDLE> handles;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<Handle>(CreateThread(nullptr, 0, CountUnderSection, &g, 0, nullptr)));
    handles.push_back(threads.back()->value);
  }
  ASSERT_EQ(WaitForMultipleObjects(4, handles.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  // Four threads times 20000 passes; a lost increment would leave the total lower.
  EXPECT_EQ(g.counter, 80000);
  DeleteCriticalSection(&g.section);
}

}  // namespace
