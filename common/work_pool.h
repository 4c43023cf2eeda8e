// A pool of worker threads for short jobs, made on demand and shrinking by
// itself: a job goes to an idle worker when there is one, else a new worker
// thread is started for it; a worker idle longer than the pool's idle
// time-out ends. Jobs never wait in a queue: a job gets a thread at once or
// is refused.
//
// Threads end cooperatively here: a worker still running its job when
// WorkPoolDestroy's wait ends is asked to stop (ThreadStopRequested()) and
// left to finish on its own, and WorkPoolDestroy answers false. The pool's
// memory then lives on until that last worker has left it; the caller must
// not use the pool again either way.
#pragma once

#include "platform/module_state.h"
#include "platform/threads.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::HANDLE;

// The job's result is ignored.
using WorkFunction = DWORD (*)(void* argument);

constexpr DWORD kWorkerAssigned = 1;
constexpr DWORD kWorkerRunning = 2;
constexpr DWORD kWorkerIdle = 3;
constexpr DWORD kWorkerSentinel = 5;
constexpr DWORD kWorkerStopping = 6;

struct WorkPool;

struct WorkPoolThread {
  DWORD state;         // kWorker*
  DWORD thread_id;
  HANDLE wake_event;   // automatic reset: releases one waiter and clears itself
  HANDLE thread;
  WorkPool* pool;
  WorkFunction function;
  int priority;        // thread priority for the job
  void* argument;
  WorkPoolThread* previous;
  WorkPoolThread* next;
};

struct WorkPool {
  win::CRITICAL_SECTION lock;  // guards everything below
  DWORD idle_timeout;          // milliseconds
  DWORD worker_count;
  DWORD idle_count;
  WorkPoolThread sentinel;     // state kWorkerSentinel; ends the list
  WorkPoolThread* head;        // the newest worker, or &sentinel
  // Set by WorkPoolDestroy: workers leave after their job.
  bool stopping;
  // Set by WorkPoolDestroy when workers outlived its wait; the last of them
  // frees the pool.
  bool abandoned;
  // The deliverable that made the pool: its workers run in its module
  // state, whoever queued the job that started them.
  win::ModuleState* module_state;
};

// A new empty pool, or null.
WorkPool* WorkPoolCreate(DWORD idle_timeout_ms);
// 1 when the job went to an idle worker or a newly started one; 0 when no
// worker was idle and no thread could be started (the job does not run).
int WorkPoolQueueWithPriority(WorkPool* pool, WorkFunction function, void* argument, int priority);
// The same at normal priority.
int WorkPoolQueue(WorkPool* pool, WorkFunction function, void* argument);
// Stops every worker and waits for them up to `milliseconds`; true when all
// ended in time, false when some were still running and were left detached.
// A job already handed to a worker still runs (it was promised a thread).
bool WorkPoolDestroy(WorkPool* pool, DWORD milliseconds);

}  // namespace orvex
