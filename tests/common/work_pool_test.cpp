/*
 * Runs the work pool on live threads to check when it starts workers, when it uses an idle one
 * again, how priorities apply and what WorkPoolDestroy returns. The jobs are static functions
 * whose argument is a structure on the test's stack; an event holds them back or, when created
 * set, lets them straight through, and atomics carry what they saw to the test. Workers change the
 * pool's counts in their own time, so tests poll them under the pool's lock. A job's structure and
 * events must outlive its last use of them.
 */
#include "common/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <mutex>

#include "platform/threads.h"
#include "tests/support/scoped_handle.h"

namespace {

using namespace orvex;
using orvex::testing::Handle;
using win::CreateEventW;
using win::FALSE;
using win::TRUE;
using win::WAIT_OBJECT_0;
using win::SetEvent;
using win::WaitForSingleObject;

// Milliseconds. As a pool's idle time it keeps workers from leaving during a test; as a wait limit
// it ends a test that would otherwise hang.
constexpr DWORD kLong = 30000;

struct Counts {
  DWORD workers, idle;
};

// Both counts are read in one hold of the lock, so they belong to the same moment.
Counts Read(WorkPool* pool) {
  win::EnterCriticalSection(&pool->lock);
  Counts counts{pool->worker_count, pool->idle_count};
  win::LeaveCriticalSection(&pool->lock);
  return counts;
}

// Polls until the pool's counts satisfy `done` (or about 30 s pass).
template <class F>
bool WaitForCounts(WorkPool* pool, F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done(Read(pool))) return true;
    win::Sleep(10);
  }
  return false;
}

// A job that says it started, waits for the gate, and records its thread.
struct GatedJob {
  // Manual-reset, so a single SetEvent lets all waiting jobs go and the gate stays open for later
  // ones.
  HANDLE gate = 0;  // manual-reset
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::mutex lock;
  std::set<DWORD> threads;
  // Starts at a value that no test expects, so a job that never ran cannot pass the check.
  std::atomic<int> priority_seen{-99};

  static DWORD Run(void* argument) {
    auto* self = static_cast<GatedJob*>(argument);
    {
      std::lock_guard<std::mutex> guard(self->lock);
      self->threads.insert(win::GetCurrentThreadId());
    }
    self->priority_seen = win::GetThreadPriority(win::GetCurrentThread());
    // Raised only after the thread and its priority are recorded, so whoever sees the count can
    // rely on both.
    ++self->started;
    WaitForSingleObject(self->gate, kLong);
    ++self->finished;
    return 0;
  }
};

TEST(WorkPool, TenJobsAtOnceStartTenWorkersThatIdleOut) {
  WorkPool* pool = WorkPoolCreate(100);
  ASSERT_NE(pool, nullptr);
  Handle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  GatedJob job;
  job.gate = gate;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(WorkPoolQueue(pool, GatedJob::Run, &job), 1);
  // Read straight after queuing, without a wait: a new worker must already be counted when
  // WorkPoolQueue returns.
  Counts counts = Read(pool);
  EXPECT_EQ(counts.workers, 10u);
  EXPECT_EQ(counts.idle, 0u);
  SetEvent(gate);
  EXPECT_TRUE(WaitForCounts(pool, [](Counts c) { return c.workers == 0; }));
  EXPECT_EQ(job.finished.load(), 10);
  // The gate held all ten jobs at once, so no worker could take a second one and each thread id is
  // different.
  EXPECT_EQ(job.threads.size(), 10u);
  // An empty job list is one whose head is the sentinel. No worker is left, so reading it without
  // the lock is sound.
  EXPECT_EQ(pool->head, &pool->sentinel);
  EXPECT_TRUE(WorkPoolDestroy(pool, kLong));
}

TEST(WorkPool, AnIdleWorkerTakesTheNextJob) {
  WorkPool* pool = WorkPoolCreate(kLong);
  Handle gate(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  GatedJob job;
  job.gate = gate;
  ASSERT_EQ(WorkPoolQueue(pool, GatedJob::Run, &job), 1);
  // The second job may be queued only once the worker is idle; earlier, the pool could start
  // another worker and the count of 1 below would fail.
  ASSERT_TRUE(WaitForCounts(pool, [](Counts c) { return c.idle == 1; }));
  ASSERT_EQ(WorkPoolQueue(pool, GatedJob::Run, &job), 1);
  EXPECT_EQ(Read(pool).workers, 1u);
  ASSERT_TRUE(WaitForCounts(pool, [](Counts c) { return c.idle == 1; }));
  EXPECT_EQ(job.finished.load(), 2);
  EXPECT_EQ(job.threads.size(), 1u);
  EXPECT_TRUE(WorkPoolDestroy(pool, kLong));
}

TEST(WorkPool, AJobRunsAtItsPriorityAndTheWorkerReturnsToNormal) {
  WorkPool* pool = WorkPoolCreate(kLong);
  Handle gate(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  GatedJob job;
  job.gate = gate;
  ASSERT_EQ(WorkPoolQueueWithPriority(pool, GatedJob::Run, &job, win::THREAD_PRIORITY_BELOW_NORMAL), 1);
  ASSERT_TRUE(WaitForCounts(pool, [](Counts c) { return c.idle == 1; }));
  EXPECT_EQ(job.priority_seen.load(), win::THREAD_PRIORITY_BELOW_NORMAL);
  ASSERT_EQ(WorkPoolQueue(pool, GatedJob::Run, &job), 1);
  ASSERT_TRUE(WaitForCounts(pool, [](Counts c) { return c.idle == 1; }));
  // This job was queued without a priority, so normal shows that the earlier job's setting was
  // undone.
  EXPECT_EQ(job.priority_seen.load(), win::THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(WorkPoolDestroy(pool, kLong));
}

TEST(WorkPool, RefusesWhatCannotRun) {
  EXPECT_EQ(WorkPoolQueue(nullptr, GatedJob::Run, nullptr), 0);
  WorkPool* pool = WorkPoolCreate(kLong);
  EXPECT_EQ(WorkPoolQueue(pool, nullptr, nullptr), 0);
  EXPECT_EQ(Read(pool).workers, 0u);
  // With no worker to wait for, a wait of 0 is enough for success.
  EXPECT_TRUE(WorkPoolDestroy(pool, 0));
}

TEST(WorkPool, DestroyIsTrueWhenTheJobsEndInTime) {
  WorkPool* pool = WorkPoolCreate(kLong);
  Handle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  GatedJob job;
  job.gate = gate;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WorkPoolQueue(pool, GatedJob::Run, &job), 1);
  while (job.started.load() < 3) win::Sleep(1);
  SetEvent(gate);  // the jobs end while Destroy waits (or before)
  EXPECT_TRUE(WorkPoolDestroy(pool, kLong));
  EXPECT_EQ(job.finished.load(), 3);
}

TEST(WorkPool, AJobHandedOverJustBeforeDestroyStillRuns) {
  WorkPool* pool = WorkPoolCreate(kLong);
  Handle gate(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  GatedJob job;
  job.gate = gate;
  ASSERT_EQ(WorkPoolQueue(pool, GatedJob::Run, &job), 1);
  // No wait comes before this call, so the job may not have begun yet; Destroy must let it run
  // instead of dropping it.
  EXPECT_TRUE(WorkPoolDestroy(pool, kLong));
  EXPECT_EQ(job.finished.load(), 1);
}

// A job that never ends by itself: it waits until asked to stop and then
// for the test's last word, so the pool outlives Destroy.
struct StubbornJob {
  HANDLE release = 0;
  HANDLE ended = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  static DWORD Run(void* argument) {
    auto* self = static_cast<StubbornJob*>(argument);
    self->started = true;
    while (!win::ThreadStopRequested()) win::Sleep(1);
    self->saw_stop = true;
    WaitForSingleObject(self->release, kLong);
    // Signalled as the last use of self, because the test may return after it and take the
    // structure with it.
    SetEvent(self->ended);
    return 0;
  }
};

TEST(WorkPool, DestroyIsFalseWhenAJobOutlivesTheWait) {
  WorkPool* pool = WorkPoolCreate(kLong);
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  StubbornJob job;
  job.release = release;
  job.ended = ended;
  Handle gate(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  GatedJob quick;
  quick.gate = gate;
  ASSERT_EQ(WorkPoolQueue(pool, StubbornJob::Run, &job), 1);
  // The first job keeps its worker busy until release, so this one needs a worker of its own.
  ASSERT_EQ(WorkPoolQueue(pool, GatedJob::Run, &quick), 1);
  // The counts are ignored; the helper only serves to poll the job's flag with a time limit.
  ASSERT_TRUE(WaitForCounts(pool, [&](Counts) { return job.started.load(); }));
  EXPECT_FALSE(WorkPoolDestroy(pool, 50));
  // Left running, asked to stop; it leaves the pool (and frees it) on its own.
  while (!job.saw_stop.load()) win::Sleep(1);
  // Set only after the job has seen the stop request, which proves that the failed Destroy sent
  // it. The pool may be gone from here on, so the test reads only its own structures.
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(ended, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(quick.finished.load(), 1);
}

}  // namespace
