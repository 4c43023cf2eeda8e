/*
 * Gives each job a thread at once, either a parked worker or a newly started one; one critical
 * section guards the worker list, the counters and the state changes. A queueing call writes the
 * job into the worker's record and sets its event; the worker wakes, copies the job out under the
 * lock, runs it unlocked and marks itself idle again. A worker that finds no job takes itself off
 * the list and deletes its own record, so other threads may touch a record only under the lock.
 * Destroying marks the workers, waits on duplicated thread handles, and leaves the freeing to
 * whichever side finds the last worker gone.
 */
#include "common/work_pool.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <new>
#include <vector>

#include "platform/crt.h"
#include "platform/processes.h"
#include "platform/timeapi.h"

namespace orvex {

namespace {

using namespace win;

// Under the pool's lock.
void Unlink(WorkPool* pool, WorkPoolThread* worker) {
  if (worker->previous)
    worker->previous->next = worker->next;
  else
    pool->head = worker->next;
  // No null test is needed: the list ends in the pool's sentinel, which is a real record.
  worker->next->previous = worker->previous;
}

// Under the pool's lock: hands the job to the worker and wakes it.
void Assign(WorkPoolThread* worker, WorkFunction function, void* argument, int priority) {
  worker->function = function;
  worker->argument = argument;
  worker->priority = priority;
  worker->state = kWorkerAssigned;
  SetEvent(worker->wake_event);
}

DWORD WorkerMain(void* parameter) {
  auto* self = static_cast<WorkPoolThread*>(parameter);
  WorkPool* pool = self->pool;
  win::ModuleStateScope scope(pool->module_state);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  win::srand(LOWORD(now.dwLowDateTime));

  bool wait = true;
  for (;;) {
    // The wait's result is ignored, because the state read under the lock decides. A job assigned
    // between the time-out and the lock is therefore still run.
    if (wait) WaitForSingleObject(self->wake_event, pool->idle_timeout);
    wait = true;
    EnterCriticalSection(&pool->lock);
    if (self->state == kWorkerAssigned) {
      self->state = kWorkerRunning;
      WorkFunction function = self->function;
      void* argument = self->argument;
      int priority = self->priority;
      LeaveCriticalSection(&pool->lock);
      // Recorded only where Linux will not let an unprivileged thread change it.
      SetThreadPriority(GetCurrentThread(), priority);
      function(argument);
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
      EnterCriticalSection(&pool->lock);
      // A worker that was still assigned when WorkPoolDestroy ran kept that state, so only the
      // pool's flag tells it to go.
      if (self->state == kWorkerStopping || pool->stopping) {
        // The pool is going: leave at once instead of idling.
        self->state = kWorkerStopping;
        // The event holds one signal however often it is set, so the wake-up from WorkPoolDestroy
        // may already be used up.
        wait = false;
      } else {
        self->state = kWorkerIdle;
        ++pool->idle_count;
      }
      LeaveCriticalSection(&pool->lock);
      continue;
    }
    // Idle past the time-out, or stopping: leave the pool.
    assert(self->state == kWorkerIdle || self->state == kWorkerStopping);
    Unlink(pool, self);
    --pool->worker_count;
    // A stopping worker is not in the idle count: WorkPoolDestroy took it out, or it never went
    // back in after its job.
    if (self->state == kWorkerIdle) --pool->idle_count;
    // Read while the lock is held: once it is released, WorkPoolDestroy may free the pool, unless
    // this worker is the one that must.
    const bool last_of_abandoned = pool->abandoned && pool->worker_count == 0;
    LeaveCriticalSection(&pool->lock);
    CloseHandle(self->wake_event);
    CloseHandle(self->thread);
    delete self;
    if (last_of_abandoned) {
      DeleteCriticalSection(&pool->lock);
      delete pool;
    }
    return 0;
  }
}

}  // namespace

WorkPool* WorkPoolCreate(DWORD idle_timeout_ms) {
  auto* pool = new (std::nothrow) WorkPool{};
  if (!pool) return nullptr;
  InitializeCriticalSection(&pool->lock);
  pool->idle_timeout = idle_timeout_ms;
  pool->worker_count = 0;
  pool->idle_count = 0;
  pool->sentinel.state = kWorkerSentinel;
  pool->sentinel.pool = pool;
  pool->head = &pool->sentinel;
  pool->stopping = false;
  pool->abandoned = false;
  pool->module_state = win::CurrentModuleState();
  return pool;
}

int WorkPoolQueueWithPriority(WorkPool* pool, WorkFunction function, void* argument, int priority) {
  if (!pool || !function) return 0;
  EnterCriticalSection(&pool->lock);
  if (pool->idle_count != 0) {
    for (WorkPoolThread* worker = pool->head; worker != &pool->sentinel; worker = worker->next) {
      if (worker->state != kWorkerIdle) continue;
      Assign(worker, function, argument, priority);
      --pool->idle_count;
      LeaveCriticalSection(&pool->lock);
      return 1;
    }
  }

  auto* worker = new (std::nothrow) WorkPoolThread{};
  if (!worker) {
    LeaveCriticalSection(&pool->lock);
    return 0;
  }
  worker->pool = pool;
  worker->state = kWorkerIdle;  // not counted idle: it gets its job below
  worker->wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The lock stays held until the job is assigned. Even with an idle time-out of 0 the new thread
  // blocks on the lock and then finds its job.
  if (worker->wake_event) worker->thread = CreateThread(nullptr, 0, WorkerMain, worker, 0, &worker->thread_id);
  if (!worker->wake_event || !worker->thread) {
    if (worker->wake_event) CloseHandle(worker->wake_event);
    delete worker;
    LeaveCriticalSection(&pool->lock);
    return 0;
  }
  worker->previous = nullptr;
  worker->next = pool->head;
  // In an empty pool this writes to the sentinel, so the first worker needs no special case.
  pool->head->previous = worker;
  pool->head = worker;
  ++pool->worker_count;
  Assign(worker, function, argument, priority);
  LeaveCriticalSection(&pool->lock);
  return 1;
}

int WorkPoolQueue(WorkPool* pool, WorkFunction function, void* argument) {
  return WorkPoolQueueWithPriority(pool, function, argument, THREAD_PRIORITY_NORMAL);
}

bool WorkPoolDestroy(WorkPool* pool, DWORD milliseconds) {
  if (!pool) return true;
  // Our own handles: a worker closes its handle when it leaves.
  std::vector<HANDLE> threads;
  EnterCriticalSection(&pool->lock);
  for (WorkPoolThread* worker = pool->head; worker != &pool->sentinel; worker = worker->next) {
    HANDLE copy = 0;
    // The handle is still open here, since a worker closes it only after unlinking itself under
    // this lock. A thread whose handle cannot be duplicated is not waited for, but the worker
    // count below still covers it.
    if (DuplicateHandle(GetCurrentProcess(), worker->thread, GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
      threads.push_back(copy);
    // A job handed over but not yet begun still runs: its queueing said so.
    if (worker->state == kWorkerIdle) --pool->idle_count;
    if (worker->state != kWorkerAssigned) worker->state = kWorkerStopping;
    SetEvent(worker->wake_event);
  }
  pool->stopping = true;
  LeaveCriticalSection(&pool->lock);

  // All together, in groups a wait can hold, within the one time limit.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (std::size_t first = 0; first < threads.size(); first += MAXIMUM_WAIT_OBJECTS) {
    DWORD left = milliseconds;
    if (milliseconds != INFINITE) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      // With a limit of 1000 and 300 spent, 700 are left; after 1200 the wait becomes a mere poll.
      left = spent >= milliseconds ? 0 : milliseconds - static_cast<DWORD>(spent);
    }
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, threads.size() - first));
    if (WaitForMultipleObjects(count, threads.data() + first, TRUE, left) == WAIT_TIMEOUT) break;
  }
  for (HANDLE thread : threads) CloseHandle(thread);

  EnterCriticalSection(&pool->lock);
  // The count decides, not the wait's result: a worker may have left just after the time-out.
  if (pool->worker_count == 0) {
    LeaveCriticalSection(&pool->lock);
    DeleteCriticalSection(&pool->lock);
    delete pool;
    return true;
  }
  // No thread can be killed safely: ask the rest to stop and leave them;
  // the last one to leave frees the pool.
  for (WorkPoolThread* worker = pool->head; worker != &pool->sentinel; worker = worker->next)
    RequestThreadStop(worker->thread);
  // Set in the same hold of the lock that saw workers left, so the last of them is sure to see it.
  pool->abandoned = true;
  LeaveCriticalSection(&pool->lock);
  return false;
}

}  // namespace orvex
