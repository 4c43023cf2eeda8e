// Waits over named objects only: they sleep on the change word in the
// object's shared record, and wake in one step when any process changes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_handle.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::Handle;
using orvex::testing::StartChild;
using orvex::testing::WaitChild;

constexpr DWORD kLong = 30000;  // a bound on waits that must end well before it

std::u16string Wide(const std::string& text) { return WideFromUtf8(text); }

// A look at the futex words of an object's record, live.
class Record {
 public:
  explicit Record(HANDLE handle) { ok_ = GetNamedObjectWords(handle, &words_); }

  bool ok() const { return ok_; }
  std::uint32_t Sequence() const { return __atomic_load_n(words_.sequence, __ATOMIC_SEQ_CST); }
  std::uint32_t Sleepers() const { return __atomic_load_n(words_.sleepers, __ATOMIC_SEQ_CST); }
  bool AnyInterest() const {
    for (std::size_t i = 0; i < words_.interest_words; ++i)
      if (__atomic_load_n(&words_.interest[i], __ATOMIC_SEQ_CST)) return true;
    return false;
  }
  // Until `count` threads sleep on the word (false after kLong).
  bool AwaitSleepers(std::uint32_t count) const {
    for (int i = 0; i < static_cast<int>(kLong); ++i) {
      if (Sleepers() == count) return true;
      Sleep(1);
    }
    return false;
  }

 private:
  NamedObjectWords words_;
  bool ok_ = false;
};

// The exit code of a child for a wait's answer.
int ExitFor(DWORD result) {
  if (result == WAIT_TIMEOUT) return 200;
  if (result == WAIT_FAILED) return 201;
  return static_cast<int>(result);  // WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i
}

// ---- Children -------------------------------------------------------------

// Waits (bounded by kLong) on the objects named
// by args[1..]: "e:NAME" a named event, "s:NAME" a named semaphore, "local"
// an unnamed event of its own, "thread" a thread of its own that never
// ends; args[0] "any" or "all". Exits with the answer.
ORVEX_TEST_CHILD(wait_objects) {
  std::vector<HANDLE> handles;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& what = args[i];
    HANDLE handle = 0;
    if (what == "local")
      handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else if (what == "thread")
      handle = CreateThread(nullptr, 0, [](void*) -> DWORD { Sleep(INFINITE); return 0; }, nullptr, 0, nullptr);
    else if (what.rfind("e:", 0) == 0)
      handle = OpenEventW(SYNCHRONIZE, FALSE, Wide(what.substr(2)).c_str());
    else if (what.rfind("s:", 0) == 0)
      handle = OpenSemaphoreW(SYNCHRONIZE, FALSE, Wide(what.substr(2)).c_str());
    if (!handle) return 202;
    handles.push_back(handle);
  }
  DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                        args.at(0) == "all", kLong);
  return ExitFor(result);
}

// Takes the mutex args[0], says so through the event args[1], and sleeps
// until it is killed.
ORVEX_TEST_CHILD(hold_mutex_until_killed) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(1)).c_str());
  if (!mutex || !ready) return 10;
  if (WaitForSingleObject(mutex, kLong) != WAIT_OBJECT_0) return 11;
  SetEvent(ready);
  Sleep(INFINITE);
  return 12;
}

class NamedWaits : public orvex::testing::RootedTest {};

// ---- The record ---------------------------------------------------------------

TEST_F(NamedWaits, EveryChangeBumpsTheSequenceInTheRecord) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\SeqEvent"));
  Handle semaphore(CreateSemaphoreW(nullptr, 0, 5, u"Global\\SeqSemaphore"));
  Handle mutex(CreateMutexW(nullptr, TRUE, u"Global\\SeqMutex"));
  ASSERT_NE(event.value, 0u);
  ASSERT_NE(semaphore.value, 0u);
  ASSERT_NE(mutex.value, 0u);
  // The layout travels in the region's name: a process of another layout
  // never opens it.
  EXPECT_NE(NamedObjectFilePath(u"Global\\SeqEvent").find(".v3."), std::string::npos);
  struct Case {
    const char* what;
    HANDLE handle;
    bool (*change)(HANDLE event, HANDLE semaphore, HANDLE mutex);
  };
  const Case cases[] = {
      {"SetEvent", event, [](HANDLE e, HANDLE, HANDLE) { return SetEvent(e) != FALSE; }},
      {"ReleaseSemaphore", semaphore,
       [](HANDLE, HANDLE s, HANDLE) { return ReleaseSemaphore(s, 2, nullptr) != FALSE; }},
      {"ReleaseMutex", mutex, [](HANDLE, HANDLE, HANDLE m) { return ReleaseMutex(m) != FALSE; }},
  };
  for (const Case& c : cases) {
    Record record(c.handle);
    ASSERT_TRUE(record.ok()) << c.what;
    const std::uint32_t before = record.Sequence();
    ASSERT_TRUE(c.change(event, semaphore, mutex)) << c.what;
    EXPECT_EQ(record.Sequence(), before + 1) << c.what;
    EXPECT_EQ(record.Sleepers(), 0u) << c.what;
  }
  // A reset signals nothing and wakes no one.
  Record record(event);
  const std::uint32_t before = record.Sequence();
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(record.Sequence(), before);
}

// ---- Waits in another process ---------------------------------------------------

TEST_F(NamedWaits, AWaiterInAnotherProcessWakesOnTheChangeWord) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\FarEvent"));
  Handle semaphore(CreateSemaphoreW(nullptr, 0, 1, u"Global\\FarSemaphore"));
  ASSERT_NE(event.value, 0u);
  ASSERT_NE(semaphore.value, 0u);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool event_signals;  // SetEvent, else ReleaseSemaphore
    int exit_code;
  };
  const Case cases[] = {
      {"one event", {"any", "e:Global\\FarEvent"}, true, 0},
      {"any of two, the event", {"any", "s:Global\\FarSemaphore", "e:Global\\FarEvent"}, true, 1},
      {"any of two, the semaphore", {"any", "e:Global\\FarEvent", "s:Global\\FarSemaphore"}, false, 1},
      // An unnamed event's word is slept on beside the named ones.
      {"an unnamed event and the event", {"any", "local", "e:Global\\FarEvent"}, true, 1},
  };
  Record record(event);
  ASSERT_TRUE(record.ok());
  for (const Case& c : cases) {
    pid_t child = StartChild("wait_objects", c.args);
    ASSERT_GT(child, 0) << c.what;
    // Asleep on the event's word, with no watcher asked to help.
    ASSERT_TRUE(record.AwaitSleepers(1)) << c.what;
    EXPECT_FALSE(record.AnyInterest()) << c.what;
    if (c.event_signals)
      ASSERT_TRUE(SetEvent(event)) << c.what;
    else
      ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr)) << c.what;
    EXPECT_EQ(WaitChild(child), c.exit_code) << c.what;
    EXPECT_EQ(record.Sleepers(), 0u) << c.what;
  }
  // Nothing left signalled: each change was taken by its waiter.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
}

TEST_F(NamedWaits, AWaitThatAlsoNamesAnInProcessObjectUsesTheWatcher) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\MixedEvent"));
  ASSERT_NE(event.value, 0u);
  Record record(event);
  ASSERT_TRUE(record.ok());
  pid_t child = StartChild("wait_objects", {"any", "thread", "e:Global\\MixedEvent"});
  ASSERT_GT(child, 0);
  // The child's process marks its interest; it sleeps on no change word.
  bool marked = false;
  for (int i = 0; i < static_cast<int>(kLong) && !marked; ++i) {
    marked = record.AnyInterest();
    if (!marked) Sleep(1);
  }
  ASSERT_TRUE(marked);
  EXPECT_EQ(record.Sleepers(), 0u);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitChild(child), 1);
}

TEST_F(NamedWaits, AnAutomaticEventReleasesOneSleeperPerSet) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\OneEach"));
  ASSERT_NE(event.value, 0u);
  Record record(event);
  ASSERT_TRUE(record.ok());
  const std::vector<std::string> args = {"any", "e:Global\\OneEach"};
  pid_t children[] = {StartChild("wait_objects", args), StartChild("wait_objects", args)};
  ASSERT_GT(children[0], 0);
  ASSERT_GT(children[1], 0);
  ASSERT_TRUE(record.AwaitSleepers(2));

  ASSERT_TRUE(SetEvent(event));
  // One of them ends with the event; the other sleeps on.
  int status = 0;
  int ended = -1;
  for (int i = 0; i < static_cast<int>(kLong) && ended < 0; ++i) {
    for (int c = 0; c < 2 && ended < 0; ++c)
      if (waitpid(children[c], &status, WNOHANG) == children[c]) ended = c;
    if (ended < 0) Sleep(1);
  }
  ASSERT_GE(ended, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(record.AwaitSleepers(1));
  pid_t other = children[1 - ended];
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);  // still waiting

  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitChild(other), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// ---- Time-outs ---------------------------------------------------------------------

TEST_F(NamedWaits, AWaitOnNamedObjectsTimesOutAfterItsTime) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Late"));
  Handle semaphore(CreateSemaphoreW(nullptr, 0, 1, u"Global\\LateSemaphore"));
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\LateMutex"));
  ASSERT_NE(event.value, 0u);
  // Someone else holds the mutex, so every case below stays unsignalled.
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  std::thread([&] {
    struct Case {
      const char* what;
      std::vector<HANDLE> handles;
      BOOL wait_all;
      DWORD milliseconds;
    };
    const Case cases[] = {
        {"one event", {event}, FALSE, 60},
        {"an event and a semaphore", {event, semaphore}, FALSE, 40},
        {"all of three", {semaphore, mutex, event}, TRUE, 30},
        {"no time at all", {event, mutex}, FALSE, 0},
    };
    for (const Case& c : cases) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(),
                                       c.wait_all, c.milliseconds),
                WAIT_TIMEOUT)
          << c.what;
      auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, std::chrono::milliseconds(c.milliseconds)) << c.what;
    }
  }).join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  // The time-outs took nothing.
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(NamedWaits, AWaitAllThatGivesBackSleepsUntilAnotherChange) {
  Handle event(CreateEventW(nullptr, FALSE, TRUE, u"Global\\GiveBack"));
  Handle semaphore(CreateSemaphoreW(nullptr, 0, 1, u"Global\\GiveBackSemaphore"));
  ASSERT_NE(event.value, 0u);
  Record record(event);
  ASSERT_TRUE(record.ok());
  HANDLE both[] = {event, semaphore};
  // Each look takes the event and gives it back, a change of its own; it
  // must not end the sleep that follows.
  const std::uint32_t before = record.Sequence();
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 300), WAIT_TIMEOUT);
  EXPECT_LT(record.Sequence() - before, 10u);
  // Another's change does end it.
  std::thread releaser([&] {
    ASSERT_TRUE(record.AwaitSleepers(1));
    ReleaseSemaphore(semaphore, 1, nullptr);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kLong), WAIT_OBJECT_0);
  releaser.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
}

// ---- Abandonment -------------------------------------------------------------------

TEST_F(NamedWaits, AKilledOwnersMutexWakesASleeperAbandoned) {
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\Killed"));
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, u"Global\\KilledReady"));
  ASSERT_NE(mutex.value, 0u);
  ASSERT_NE(ready.value, 0u);
  Record record(mutex);
  ASSERT_TRUE(record.ok());
  pid_t child = StartChild("hold_mutex_until_killed", {"Global\\Killed", "Global\\KilledReady"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);

  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    result = WaitForSingleObject(mutex, kLong);
    if (result == WAIT_ABANDONED) ReleaseMutex(mutex);
  });
  ASSERT_TRUE(record.AwaitSleepers(1));
  EXPECT_FALSE(record.AnyInterest());
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  waiter.join();
  EXPECT_EQ(result, WAIT_ABANDONED);
  // Whole again for the next taker.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
}

}  // namespace
