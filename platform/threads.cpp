#include "platform/threads.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/module_state.h"
#include "platform/named_objects.h"

namespace win {

struct Waiter {
  std::condition_variable cv;
};

// Keeps a waiter on the lists of the objects it waits for; made and
// dropped with WaitLock() held.
struct WaitRegistration {
  WaitRegistration(Waiter* waiter, std::span<WaitableObject* const> objects, WaitableObject* input)
      : waiter_(waiter) {
    for (WaitableObject* object : objects) Add(object);
    if (input) Add(input);
  }
  ~WaitRegistration() {
    for (WaitableObject* object : objects_) {
      auto& list = object->waiters_;
      list.erase(std::find(list.begin(), list.end(), waiter_));
    }
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

 private:
  void Add(WaitableObject* object) {
    // The same object twice in a wait-any list is legal; register once.
    if (std::find(objects_.begin(), objects_.end(), object) != objects_.end()) return;
    object->waiters_.push_back(waiter_);
    objects_.push_back(object);
  }
  Waiter* waiter_;
  std::vector<WaitableObject*> objects_;
};

std::mutex& WaitLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void WaitableObject::WakeWaiters() {
  for (Waiter* waiter : waiters_) waiter->cv.notify_one();
}

// The words a direct wait of this thread sleeps on, and how often its own
// look changed them (a wait-all giving back what it took): a sleep that
// expected those changes ends only on the changes of others.
namespace {
struct OwnChanges {
  std::span<ChangeWord* const> words;
  std::uint32_t* counts;
};
thread_local OwnChanges* t_own_changes = nullptr;
}  // namespace

void NoteChange(ChangeWord* word) {
  // Pairs with the sleeper's count-then-look in WaitOnChangeWords: either
  // it sees the new state, or the futex sees the new sequence, or we see it
  // counted and wake it.
  std::atomic_ref<std::uint32_t>(word->sequence).fetch_add(1);
  if (OwnChanges* own = t_own_changes) {
    for (std::size_t i = 0; i < own->words.size(); ++i)
      if (own->words[i] == word) ++own->counts[i];
  }
  if (std::atomic_ref<std::uint32_t>(word->sleepers).load() != 0)
    syscall(SYS_futex, &word->sequence, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

using Take = WaitableObject::Take;

Take TakeOf(WaitableObject* object, bool direct) {
  return direct ? object->TryTakeDirect() : object->TryTake();
}

// One look at the objects, with WaitLock() held. `direct`: for a wait that
// sleeps on the objects' change words.
bool TryWaitOnce(std::span<WaitableObject* const> objects, bool wait_all, WaitableObject* input,
                 InputWait mode, DWORD* result, bool direct = false) {
  const DWORD count = static_cast<DWORD>(objects.size());
  if (!wait_all || objects.empty()) {
    for (DWORD i = 0; i < count; ++i) {
      Take take = TakeOf(objects[i], direct);
      if (take == Take::kYes) return *result = WAIT_OBJECT_0 + i, true;
      if (take == Take::kAbandoned) return *result = WAIT_ABANDONED_0 + i, true;
    }
    if (input && input->TryTake() != Take::kNo) return *result = WAIT_OBJECT_0 + count, true;
    return false;
  }

  Take input_take = Take::kNo;
  if (input && mode == InputWait::kTogetherWithAll) {
    input_take = input->TryTake();
    if (input_take == Take::kNo) return false;
  }
  std::vector<Take> taken;
  taken.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    Take take = TakeOf(objects[i], direct);
    if (take == Take::kNo) {
      // All or none: give back what this look took, latest first.
      for (DWORD j = i; j-- > 0;) objects[j]->Untake(taken[j]);
      if (input_take != Take::kNo) input->Untake(input_take);
      if (input && mode == InputWait::kOrAll && input->TryTake() != Take::kNo)
        return *result = WAIT_OBJECT_0 + count, true;
      return false;
    }
    taken.push_back(take);
  }
  *result = WAIT_OBJECT_0;
  for (DWORD i = 0; i < count; ++i) {
    if (taken[i] == Take::kAbandoned) {
      *result = WAIT_ABANDONED_0 + i;
      break;
    }
  }
  return true;
}

// ---- Threads ---------------------------------------------------------------

class ThreadObject : public WaitableObject {
 public:
  Take TryTake() override { return finished ? Take::kYes : Take::kNo; }

  // Under WaitLock().
  bool started = false;
  bool finished = false;
  bool exit_code_set = false;
  DWORD exit_code = STILL_ACTIVE;
  DWORD suspend_count = 0;
  DWORD tid = 0;
  std::condition_variable state_changed;

  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  std::atomic<bool> stop_requested{false};
  // Cancellable calls in progress and whether they were cancelled; under
  // io_lock, so a canceller never signals a thread that has left the call.
  std::mutex io_lock;
  int io_calls = 0;
  std::atomic<bool> io_cancelled{false};
  pthread_t pthread{};
  LPTHREAD_START_ROUTINE start = nullptr;
  // The creator's deliverable: a plug-in's threads run in its state.
  ModuleState* module_state = nullptr;
  void* parameter = nullptr;

  void Finish() {
    std::lock_guard<std::mutex> lock(WaitLock());
    if (!exit_code_set) exit_code = 0;
    finished = true;
    WakeWaiters();
  }
};

DWORD CurrentTid() {
  thread_local DWORD tid = static_cast<DWORD>(gettid());
  return tid;
}

thread_local std::shared_ptr<ThreadObject> t_self;

// Threads the layer did not start (the main thread, std::thread) get an
// object on first use, finished when the thread's locals go away.
struct AdoptedThread {
  ~AdoptedThread() {
    if (object) object->Finish();
  }
  std::shared_ptr<ThreadObject> object;
};

std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (t_self) return t_self;
  thread_local AdoptedThread adopted;
  auto object = std::make_shared<ThreadObject>();
  object->started = true;
  object->tid = CurrentTid();
  object->pthread = pthread_self();
  adopted.object = object;
  t_self = object;
  return object;
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE handle) {
  if (handle == kCurrentThreadPseudoHandle) return CurrentThreadObject();
  return KernelHandleAs<ThreadObject>(handle);
}

// Marks the thread finished however its routine ends (return or ExitThread,
// which unwinds through here).
struct FinishGuard {
  ThreadObject* self;
  ~FinishGuard() {
    ReleaseThreadMessageQueue();
    self->Finish();
  }
};

void* ThreadMain(void* argument) {
  auto* boot = static_cast<std::shared_ptr<ThreadObject>*>(argument);
  std::shared_ptr<ThreadObject> self = std::move(*boot);
  delete boot;
  t_self = self;
  // The queue exists before CreateThread returns, so the creator can post.
  EnsureThreadMessageQueue();
  {
    std::unique_lock<std::mutex> lock(WaitLock());
    self->tid = CurrentTid();
    self->pthread = pthread_self();
    self->started = true;
    self->state_changed.notify_all();
    self->state_changed.wait(lock, [&] { return self->suspend_count == 0; });
  }
  FinishGuard guard{self.get()};
  ModuleStateScope scope(self->module_state);
  DWORD code = self->start(self->parameter);
  std::lock_guard<std::mutex> lock(WaitLock());
  self->exit_code = code;
  self->exit_code_set = true;
  return nullptr;
}

NamedEventProvider g_named_event_provider = CreateNamedEventW;

// ---- Waits on shared change words --------------------------------------------

std::int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec ToTimespec(std::int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Whether the kernel sleeps on several futex words at once (it may be old,
// or a sandbox may refuse the call): an empty list is refused with EINVAL
// where the call exists.
bool HaveFutexWaitv() {
  static const bool have = [] {
    return syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC) != 0 &&
           errno == EINVAL;
  }();
  return have;
}

// Counts the calling thread among the sleepers of each word while it lasts.
// A process killed in its sleep leaves its count behind: changes then make
// a needless wake call, nothing worse.
class SleeperCount {
 public:
  explicit SleeperCount(std::span<ChangeWord* const> words) : words_(words) {
    for (ChangeWord* word : words_) std::atomic_ref<std::uint32_t>(word->sleepers).fetch_add(1);
  }
  ~SleeperCount() {
    for (ChangeWord* word : words_) std::atomic_ref<std::uint32_t>(word->sleepers).fetch_sub(1);
  }
  SleeperCount(const SleeperCount&) = delete;
  SleeperCount& operator=(const SleeperCount&) = delete;

 private:
  std::span<ChangeWord* const> words_;
};

// Sleeps until a word moves from `seen` or the monotonic clock reaches
// `until` (-1: no end). Any return only means "look again".
void SleepOnWords(std::span<ChangeWord* const> words, const std::uint32_t* seen, std::int64_t until) {
  if (words.size() == 1) {
    timespec relative{};
    if (until >= 0) {
      std::int64_t left = until - MonotonicNs();
      if (left <= 0) return;
      relative = ToTimespec(left);
    }
    syscall(SYS_futex, &words[0]->sequence, FUTEX_WAIT, seen[0], until >= 0 ? &relative : nullptr,
            nullptr, 0);
    return;
  }
  futex_waitv list[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < words.size(); ++i) {
    list[i] = futex_waitv{seen[i], reinterpret_cast<std::uintptr_t>(&words[i]->sequence), FUTEX_32, 0};
  }
  timespec deadline = ToTimespec(until);
  syscall(SYS_futex_waitv, list, static_cast<unsigned>(words.size()), 0,
          until >= 0 ? &deadline : nullptr, CLOCK_MONOTONIC);
}

// A wait over objects that all answer SharedChangeWord(): each pass counts
// itself a sleeper, reads the sequences, looks at the objects and sleeps on
// the sequences read, so a change by any process wakes it at once. The
// objects' poll interval still bounds each sleep: a mutex whose owner dies
// changes no word, and is seen abandoned on the next look. False when the
// words cannot be slept on together (the caller then waits the usual way).
bool WaitOnChangeWords(std::span<WaitableObject* const> objects, bool wait_all, DWORD milliseconds,
                       DWORD poll, std::int64_t start, DWORD* result) {
  ChangeWord* words[MAXIMUM_WAIT_OBJECTS];
  std::size_t count = 0;
  for (WaitableObject* object : objects) {
    ChangeWord* word = object->SharedChangeWord();
    assert(word);
    // Handles of one object share its word: sleep on it once.
    if (std::find(words, words + count, word) == words + count) words[count++] = word;
  }
  if (count > 1 && !HaveFutexWaitv()) return false;
  std::span<ChangeWord* const> unique(words, count);
  std::unique_lock<std::mutex> lock(WaitLock(), std::defer_lock);
  std::optional<SleeperCount> counted;
  std::uint32_t seen[MAXIMUM_WAIT_OBJECTS];
  const std::int64_t end = milliseconds == INFINITE
                               ? -1
                               : start + static_cast<std::int64_t>(milliseconds) * 1000000;
  std::uint32_t own_counts[MAXIMUM_WAIT_OBJECTS];
  OwnChanges own{unique, own_counts};
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) {
      seen[i] = std::atomic_ref<std::uint32_t>(unique[i]->sequence).load();
      own_counts[i] = 0;
    }
    lock.lock();
    t_own_changes = &own;
    bool done = TryWaitOnce(objects, wait_all, nullptr, InputWait::kAny, result, true);
    t_own_changes = nullptr;
    lock.unlock();
    if (done) return true;
    for (std::size_t i = 0; i < count; ++i) seen[i] += own_counts[i];
    const std::int64_t now = MonotonicNs();
    if (milliseconds == 0 || (end >= 0 && now >= end)) {
      *result = WAIT_TIMEOUT;
      return true;
    }
    if (!counted) {
      // Counted before the next look, never between a look and its sleep.
      counted.emplace(unique);
      continue;
    }
    std::int64_t until = end;
    if (poll != INFINITE) {
      std::int64_t bound = now + static_cast<std::int64_t>(poll) * 1000000;
      if (until < 0 || bound < until) until = bound;
    }
    SleepOnWords(unique, seen, until);
  }
}

}  // namespace

// ---- Waits ---------------------------------------------------------------

DWORD WaitForObjects(std::span<WaitableObject* const> objects, bool wait_all, DWORD milliseconds,
                     WaitableObject* input, InputWait input_mode) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  DWORD poll = input ? input->PollIntervalMs() : INFINITE;
  for (WaitableObject* object : objects) poll = std::min(poll, object->PollIntervalMs());

  if (!input && !objects.empty() &&
      std::all_of(objects.begin(), objects.end(),
                  [](WaitableObject* object) { return object->SharedChangeWord() != nullptr; })) {
    DWORD result;
    const std::int64_t begun = MonotonicNs();
    if (WaitOnChangeWords(objects, wait_all, milliseconds, poll, begun, &result)) return result;
  }

  std::unique_lock<std::mutex> lock(WaitLock());
  Waiter waiter;
  std::optional<WaitRegistration> registration;
  for (;;) {
    DWORD result;
    if (TryWaitOnce(objects, wait_all, input, input_mode, &result)) return result;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    std::chrono::milliseconds slice = std::chrono::milliseconds::max();
    if (milliseconds != INFINITE) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (elapsed.count() >= milliseconds) return WAIT_TIMEOUT;
      slice = std::chrono::milliseconds(milliseconds) - elapsed;
    }
    if (poll != INFINITE) slice = std::min(slice, std::chrono::milliseconds(poll));
    if (!registration) registration.emplace(&waiter, objects, input);
    if (slice == std::chrono::milliseconds::max())
      waiter.cv.wait(lock);
    else
      waiter.cv.wait_for(lock, slice);
  }
}

bool ResolveWaitHandles(DWORD count, const HANDLE* handles,
                        std::vector<std::shared_ptr<WaitableObject>>* objects) {
  objects->clear();
  if (count > 0 && !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<WaitableObject> object;
    if (handles[i] == kCurrentThreadPseudoHandle)
      object = CurrentThreadObject();
    else
      object = KernelHandleAs<WaitableObject>(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    objects->push_back(std::move(object));
  }
  return true;
}

bool ResolveWaitObjects(DWORD count, const HANDLE* handles, bool wait_all,
                        std::vector<std::shared_ptr<WaitableObject>>* owned,
                        std::vector<WaitableObject*>* objects) {
  objects->clear();
  if (!ResolveWaitHandles(count, handles, owned)) return false;
  for (auto& object : *owned) {
    // A wait-all cannot name one object twice.
    if (wait_all && std::any_of(objects->begin(), objects->end(), [&](WaitableObject* seen) {
          return seen->Identity() == object->Identity();
        })) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    objects->push_back(object.get());
  }
  return true;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<WaitableObject>> owned;
  std::vector<WaitableObject*> objects;
  if (!ResolveWaitObjects(count, handles, wait_all != FALSE, &owned, &objects)) return WAIT_FAILED;
  return WaitForObjects(objects, wait_all != FALSE, milliseconds);
}

// ---- Events --------------------------------------------------------------

WaitableObject::Take EventObject::TryTake() {
  if (!signalled_) return Take::kNo;
  if (!manual_) signalled_ = false;
  return Take::kYes;
}

void EventObject::Untake(Take how) {
  if (how != Take::kNo && !manual_) signalled_ = true;
}

void EventObject::Set() {
  std::lock_guard<std::mutex> lock(WaitLock());
  signalled_ = true;
  WakeWaiters();
  NoteChange(&change_);
}

void EventObject::Reset() {
  std::lock_guard<std::mutex> lock(WaitLock());
  signalled_ = false;
}

void SetNamedEventProvider(NamedEventProvider provider) { g_named_event_provider = provider; }

HANDLE CreateEventW(const SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) {
  if (name && *name) {
    if (g_named_event_provider)
      return g_named_event_provider(attributes, manual_reset, initial_state, name);
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  HANDLE handle = AddKernelHandle(std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE));
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  std::shared_ptr<KernelObject> base = KernelHandles().Get(event);
  if (auto external = std::dynamic_pointer_cast<ExternalEvent>(base)) return external->SetExternal();
  auto object = std::dynamic_pointer_cast<EventObject>(base);
  if (!object) {
    SetInvalidHandleError();
    return FALSE;
  }
  object->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  std::shared_ptr<KernelObject> base = KernelHandles().Get(event);
  if (auto external = std::dynamic_pointer_cast<ExternalEvent>(base)) return external->ResetExternal();
  auto object = std::dynamic_pointer_cast<EventObject>(base);
  if (!object) {
    SetInvalidHandleError();
    return FALSE;
  }
  object->Reset();
  return TRUE;
}

// ---- Threads ---------------------------------------------------------------

HANDLE CreateThread(const SECURITY_ATTRIBUTES*, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto self = std::make_shared<ThreadObject>();
  self->start = start;
  self->parameter = parameter;
  self->module_state = CurrentModuleState();
  self->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
  HANDLE handle = AddKernelHandle(self);
  if (!handle) return 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size) {
    SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    SIZE_T size = std::max<SIZE_T>(stack_size, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
  }
  auto* boot = new std::shared_ptr<ThreadObject>(self);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, ThreadMain, boot);
  pthread_attr_destroy(&attr);
  if (error) {
    delete boot;
    KernelHandles().Remove(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The id is known once the thread runs; wait for it, as callers use it
  // at once (posting to the new thread's queue).
  std::unique_lock<std::mutex> lock(WaitLock());
  self->state_changed.wait(lock, [&] { return self->started; });
  if (thread_id) *thread_id = self->tid;
  return handle;
}

DWORD ResumeThread(HANDLE thread) {
  if (auto foreign = std::dynamic_pointer_cast<ForeignThread>(KernelHandles().Get(thread)))
    return foreign->Resume();
  auto object = ThreadFromHandle(thread);
  if (!object) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> lock(WaitLock());
  DWORD previous = object->suspend_count;
  if (previous > 0 && --object->suspend_count == 0) object->state_changed.notify_all();
  return previous;
}

DWORD GetCurrentThreadId() { return CurrentTid(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetThreadId(HANDLE thread) {
  if (auto foreign = std::dynamic_pointer_cast<ForeignThread>(KernelHandles().Get(thread)))
    return foreign->Id();
  auto object = ThreadFromHandle(thread);
  if (!object) return 0;
  std::lock_guard<std::mutex> lock(WaitLock());
  return object->tid;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto foreign = std::dynamic_pointer_cast<ForeignThread>(KernelHandles().Get(thread))) {
    *exit_code = foreign->ExitCode();
    return TRUE;
  }
  auto object = ThreadFromHandle(thread);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(WaitLock());
  *exit_code = object->finished ? object->exit_code : STILL_ACTIVE;
  return TRUE;
}

void ExitThread(DWORD exit_code) {
  if (t_self) {
    std::lock_guard<std::mutex> lock(WaitLock());
    t_self->exit_code = exit_code;
    t_self->exit_code_set = true;
  }
  // Unwinds the stack; FinishGuard (or AdoptedThread) marks the end.
  pthread_exit(nullptr);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  static constexpr int kAllowed[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                     THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                     THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                     THREAD_PRIORITY_TIME_CRITICAL};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), priority) == std::end(kAllowed)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = ThreadFromHandle(thread);
  if (!object) return FALSE;
  object->priority.store(priority);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto object = ThreadFromHandle(thread);
  if (!object) return THREAD_PRIORITY_ERROR_RETURN;
  return object->priority.load();
}

BOOL RequestThreadStop(HANDLE thread) {
  auto object = ThreadFromHandle(thread);
  if (!object) return FALSE;
  object->stop_requested.store(true);
  return TRUE;
}

bool ThreadStopRequested() { return CurrentThreadObject()->stop_requested.load(); }

BOOL StopThread(HANDLE thread, DWORD milliseconds) {
  if (!RequestThreadStop(thread)) return FALSE;
  DWORD result = WaitForSingleObject(thread, milliseconds);
  if (result == WAIT_OBJECT_0) return TRUE;
  if (result == WAIT_TIMEOUT) SetLastError(ERROR_TIMEOUT);
  return FALSE;
}

// ---- Cancelling blocking calls -----------------------------------------------

namespace {

// A signal of its own, caught without SA_RESTART, so that it interrupts the
// call and the call's loop sees the cancel.
int CancelSignal() { return SIGRTMIN + 2; }

void OnCancelSignal(int) {}

void InstallCancelHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = OnCancelSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(CancelSignal(), &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

CancellableCall::CancellableCall() {
  InstallCancelHandler();
  auto* self = CurrentThreadObject().get();
  self_ = self;
  std::lock_guard<std::mutex> hold(self->io_lock);
  ++self->io_calls;
}

CancellableCall::~CancellableCall() {
  auto* self = static_cast<ThreadObject*>(self_);
  std::lock_guard<std::mutex> hold(self->io_lock);
  if (--self->io_calls == 0) self->io_cancelled.store(false);
}

bool CancellableCall::Cancelled() const { return static_cast<ThreadObject*>(self_)->io_cancelled.load(); }

BOOL CancelSynchronousIo(HANDLE thread) {
  auto object = ThreadFromHandle(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(object->io_lock);
  if (object->io_calls == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  object->io_cancelled.store(true);
  pthread_kill(object->pthread, CancelSignal());
  return TRUE;
}

// ---- Critical sections -----------------------------------------------------

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  section->OwningThread = 0;
  section->RecursionCount = 0;
  section->SpinCount = 0;
  section->initialized = TRUE;
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spin_count) {
  InitializeCriticalSection(section);
  section->SpinCount = spin_count;
  return TRUE;
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  assert(section->initialized);
  pthread_mutex_lock(&section->mutex);
  section->OwningThread = CurrentTid();
  ++section->RecursionCount;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  assert(section->initialized);
  if (pthread_mutex_trylock(&section->mutex) != 0) return FALSE;
  section->OwningThread = CurrentTid();
  ++section->RecursionCount;
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  assert(section->initialized);
  // Leaving a section one does not own is a fault on Windows too.
  assert(section->OwningThread == CurrentTid() && section->RecursionCount > 0);
  if (--section->RecursionCount == 0) section->OwningThread = 0;
  pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  if (!section->initialized) return;
  pthread_mutex_destroy(&section->mutex);
  section->initialized = FALSE;
}

// ---- Following another thread's processor ---------------------------------

ProcessorFollower::~ProcessorFollower() {
  if (stat_fd_ >= 0) close(stat_fd_);
}

void ProcessorFollower::Follow(DWORD process_id, DWORD thread_id) {
  if (process_id != process_id_ || thread_id != thread_id_) {
    if (stat_fd_ >= 0) close(stat_fd_);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", static_cast<unsigned>(process_id),
                  static_cast<unsigned>(thread_id));
    stat_fd_ = open(path, O_RDONLY | O_CLOEXEC);
    process_id_ = process_id;
    thread_id_ = thread_id;
    calls_ = 0;
  }
  if (stat_fd_ < 0 || calls_++ % 16 != 0) return;
  char text[1024];
  const ssize_t got = pread(stat_fd_, text, sizeof text - 1, 0);
  if (got <= 0) return;
  text[got] = 0;
  // The processor is field 39; the fields after the name, which may hold
  // spaces, start at 3.
  const char* p = std::strrchr(text, ')');
  if (!p) return;
  int field = 2;
  for (; *p && field < 39; ++p)
    if (*p == ' ') ++field;
  if (field != 39 || *p < '0' || *p > '9') return;
  const long processor = std::strtol(p, nullptr, 10);
  if (processor == processor_ || processor >= CPU_SETSIZE) return;
  if (allowed_.empty()) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    allowed_.assign(CPU_SETSIZE, 0);
    for (int i = 0; i < CPU_SETSIZE; ++i) allowed_[static_cast<std::size_t>(i)] = CPU_ISSET(i, &mine) ? 1 : 0;
  }
  if (!allowed_[static_cast<std::size_t>(processor)]) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(processor), &set);
  if (sched_setaffinity(0, sizeof set, &set) == 0) processor_ = static_cast<int>(processor);
}

}  // namespace win
