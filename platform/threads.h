// Threads, critical sections, in-process events and the waits over them.
//
// Waitable objects. Every object a wait can name derives from
// WaitableObject. A wait takes the process-wide WaitLock(), asks each object
// TryTake() (which consumes the signal where the object's kind says so: an
// automatic-reset event resets, a mutex becomes owned), and when nothing can
// be taken it sleeps until an object calls WakeWaiters() or the time runs
// out. A wait-all takes the objects one by one and gives back with Untake()
// what it took when a later one is not signalled, so it takes all or none.
//
// Objects whose state lives elsewhere (named objects in shared memory,
// changed by other processes) extend this in one of three ways: they call
// WakeWaiters() from a watcher of their own (for example a thread blocked on
// the shared futex), or they answer PollIntervalMs() with a short period, so
// that every wait that includes them looks again at least that often; or,
// where their state is all in shared memory, they answer
// SharedChangeWord(), and a wait over such objects only (no input) sleeps
// on those futex words directly, still bounded by PollIntervalMs(). Their
// TryTake() must be atomic against other processes on its own (a compare-
// and-swap on the shared word); Untake() must restore exactly what TryTake()
// changed.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/handles.h"
#include "platform/wintypes.h"

namespace win {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

// ---- The waitable base -------------------------------------------------

// Guards the state of every in-process waitable object and the waiter
// lists. Held while TryTake, Untake and WakeWaiters run.
std::mutex& WaitLock();

struct Waiter;

// A futex word pair in memory shared between processes (not private
// futexes). Every change that may signal the object it belongs to calls
// NoteChange(); a thread about to sleep counts itself in `sleepers` and
// sleeps on `sequence`, so a change wakes it in one step and costs no
// system call when nobody sleeps.
struct ChangeWord {
  std::uint32_t sequence;
  std::uint32_t sleepers;
};
static_assert(sizeof(ChangeWord) == 8);

// After the object's state changed (made visible before this call).
void NoteChange(ChangeWord* word);

class WaitableObject : public KernelObject {
 public:
  enum class Take { kNo, kYes, kAbandoned };

  // With WaitLock() held: takes the object when it is signalled.
  virtual Take TryTake() = 0;
  // With WaitLock() held: gives back a take made by TryTake() in this wait.
  virtual void Untake(Take how) { (void)how; }
  // How long a waiter may sleep before asking TryTake() again; INFINITE for
  // objects that always call WakeWaiters() when they become signalled.
  virtual DWORD PollIntervalMs() const { return INFINITE; }
  // The object behind this one: handles of one named object are separate
  // waitables over the same shared state, and a wait-all must not name it twice.
  virtual const void* Identity() const { return this; }
  // Objects whose whole state lives in shared memory beside a ChangeWord
  // answer it here; a wait whose every object does sleeps on those words
  // alone (no watcher, no waiter list), and asks with TryTakeDirect().
  virtual ChangeWord* SharedChangeWord() { return nullptr; }
  // With WaitLock() held: TryTake() for such a wait, which needs no other
  // wake-up to be arranged.
  virtual Take TryTakeDirect() { return TryTake(); }

  // With WaitLock() held: wakes every wait that includes this object.
  void WakeWaiters();

 private:
  friend struct WaitRegistration;
  std::vector<Waiter*> waiters_;
};

// How a wait treats an extra input source (a thread's message queue).
enum class InputWait {
  kAny,           // the input is one more object: it ends the wait as index count
  kOrAll,         // wait-all: all objects, or the input alone
  kTogetherWithAll  // wait-all: all objects and the input at once (MsgWait's own rule)
};

// The wait behind every Win32 wait. `input` may be null. Answers
// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_OBJECT_0 + count for the
// input, or WAIT_TIMEOUT.
DWORD WaitForObjects(std::span<WaitableObject* const> objects, bool wait_all, DWORD milliseconds,
                     WaitableObject* input = nullptr, InputWait input_mode = InputWait::kAny);

// Resolves handles for a wait (pseudo handle of the current thread
// included); false with the last error set on a bad handle.
bool ResolveWaitHandles(DWORD count, const HANDLE* handles,
                        std::vector<std::shared_ptr<WaitableObject>>* objects);
// ResolveWaitHandles plus the raw pointers WaitForObjects takes; a wait-all
// that names one object twice fails with ERROR_INVALID_PARAMETER.
bool ResolveWaitObjects(DWORD count, const HANDLE* handles, bool wait_all,
                        std::vector<std::shared_ptr<WaitableObject>>* owned,
                        std::vector<WaitableObject*>* objects);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// ---- Events --------------------------------------------------------------

// Unnamed events. A name is served by the named-object provider once one is
// installed; until then a named event fails with ERROR_NOT_SUPPORTED.
HANDLE CreateEventW(const SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

using NamedEventProvider = HANDLE (*)(const SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                                      BOOL initial_state, LPCWSTR name);
void SetNamedEventProvider(NamedEventProvider provider);

// Events whose state lives outside this process (named events): SetEvent
// and ResetEvent reach them through these; FALSE with the last error set
// when the handle lacks the right.
class ExternalEvent : public WaitableObject {
 public:
  virtual BOOL SetExternal() = 0;
  virtual BOOL ResetExternal() = 0;
};

// An in-process event object, for the layer's own use (the named-object
// layer may derive from WaitableObject directly instead).
// Its state is guarded by WaitLock(), and a set also bumps a change word,
// so a wait over it and named objects sleeps on their words together.
class EventObject : public WaitableObject {
 public:
  EventObject(bool manual_reset, bool signalled) : manual_(manual_reset), signalled_(signalled) {}
  Take TryTake() override;
  void Untake(Take how) override;
  ChangeWord* SharedChangeWord() override { return &change_; }
  void Set();
  void Reset();

 private:
  const bool manual_;
  bool signalled_;
  ChangeWord change_{};
};

// ---- Threads -------------------------------------------------------------

HANDLE CreateThread(const SECURITY_ATTRIBUTES* attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags, DWORD* thread_id);
// Previous suspend count; (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE thread);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
DWORD GetThreadId(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
// Ends the calling thread, unwinding its stack (destructors run).
[[noreturn]] void ExitThread(DWORD exit_code);
void Sleep(DWORD milliseconds);
BOOL SwitchToThread();
// Recorded only; the Linux scheduler is left alone.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// Threads of another process (the first thread of a started process):
// ResumeThread, GetThreadId and GetExitCodeThread reach them through this.
class ForeignThread : public WaitableObject {
 public:
  // The previous suspend count, as ResumeThread answers it.
  virtual DWORD Resume() = 0;
  virtual DWORD Id() const = 0;
  virtual DWORD ExitCode() = 0;
};

// Threads end cooperatively: there is no TerminateThread. A thread is asked
// to stop, and its own code checks ThreadStopRequested() and returns.
BOOL RequestThreadStop(HANDLE thread);
bool ThreadStopRequested();
// Asks the thread to stop and waits for it. TRUE when it ended in time;
// otherwise FALSE with ERROR_TIMEOUT, and the thread is left running on its
// own (its handle stays valid).
BOOL StopThread(HANDLE thread, DWORD milliseconds);

// Ends the blocking file call the thread is in (a wait for a lock, a write
// to a full pipe) with ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND
// when the thread is in no such call; a call it enters later is not
// affected, so a caller that must get the thread out asks again.
BOOL CancelSynchronousIo(HANDLE thread);

// Marks a blocking system call of the layer that CancelSynchronousIo may
// end: while one lives, a cancel of its thread interrupts the call (EINTR)
// and Cancelled() turns true. Only the layer's own blocking calls use it.
class CancellableCall {
 public:
  CancellableCall();
  ~CancellableCall();
  CancellableCall(const CancellableCall&) = delete;
  CancellableCall& operator=(const CancellableCall&) = delete;
  bool Cancelled() const;

 private:
  void* self_;
};

// Keeps the calling thread on the processor where another thread last ran,
// so that a hand-over between the two is a switch on one processor rather
// than a wake-up on another, which on a loaded machine waits for that
// processor (and costs both sides a migration now and then). Where the
// other thread runs is looked up on every 16th call (reading it costs more
// than a hand-over); processors outside the calling thread's own affinity,
// as it was on the first look, are never taken. One per calling thread.
class ProcessorFollower {
 public:
  ProcessorFollower() = default;
  ~ProcessorFollower();
  ProcessorFollower(const ProcessorFollower&) = delete;
  ProcessorFollower& operator=(const ProcessorFollower&) = delete;
  // Thread `thread_id` of process `process_id`.
  void Follow(DWORD process_id, DWORD thread_id);
  // The processor last taken; -1 none.
  int processor() const { return processor_; }

 private:
  int stat_fd_ = -1;
  DWORD process_id_ = 0;
  DWORD thread_id_ = 0;
  unsigned calls_ = 0;
  int processor_ = -1;
  std::vector<unsigned char> allowed_;  // by processor number; empty before the first look
};

// ---- Critical sections ---------------------------------------------------

// Our own state, usable as a member of records that stay in one process.
// Recursive for its owner, as on Windows.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
  DWORD OwningThread;
  LONG RecursionCount;
  DWORD SpinCount;
  BOOL initialized;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(CRITICAL_SECTION* section);
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spin_count);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

}  // namespace win
