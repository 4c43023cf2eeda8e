/*
 * Tests named mutexes, events, semaphores and file mappings as threads and separate processes
 * share them. An object lives in a file whose path NamedObjectFilePath gives, so tests can watch
 * it appear and vanish with its handles. The first part defines child programs that the tests
 * start by name with string arguments; their exit code says which step failed, and events and
 * semaphores keep parent and child in step. Waits that must succeed have a long limit, while those
 * that must fail use a short one or none.
 */
#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_handle.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::Handle;
using orvex::testing::RunChild;
using orvex::testing::StartChild;
using orvex::testing::WaitChild;

constexpr DWORD kLong = 30000;  // a bound on waits that must end well before it

std::u16string Wide(const std::string& text) { return WideFromUtf8(text); }

// Adds nothing of its own; it gives these tests the temporary root and a suite name.
class NamedObjects : public orvex::testing::RootedTest {};

// ---- Children -------------------------------------------------------------

// Takes the mutex args[0], says so through the event args[1], and ends
// without releasing it.
ORVEX_TEST_CHILD(hold_mutex_and_die) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(1)).c_str());
  // Different codes for each step let the parent's failure message show how far the child came; 0
  // means it got through.
  if (!mutex || !ready) return 10;
  if (WaitForSingleObject(mutex, kLong) != WAIT_OBJECT_0) return 11;
  // Set only after the mutex is held, so a parent that has seen the event knows that the mutex is
  // taken.
  SetEvent(ready);
  // Leaves at once, running no destructors or exit handlers, so nothing in this process can
  // release the mutex in an orderly way.
  _exit(0);
}

// Counts itself started on semaphore args[1], waits for the automatic-reset
// event args[0], then counts itself woken on semaphore args[2].
ORVEX_TEST_CHILD(wait_auto_event) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  HANDLE started = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(args.at(1)).c_str());
  HANDLE woken = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(args.at(2)).c_str());
  if (!event || !started || !woken) return 10;
  // Counted before the wait begins, so the parent may set the event a moment too early. That loses
  // nothing: an automatic-reset event stays set until a wait takes it.
  ReleaseSemaphore(started, 1, nullptr);
  if (WaitForSingleObject(event, kLong) != WAIT_OBJECT_0) return 11;
  ReleaseSemaphore(woken, 1, nullptr);
  return 0;
}

// Checks the first bytes of mapping args[0] against args[1], then writes
// args[2] at offset 100.
ORVEX_TEST_CHILD(read_and_write_mapping) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Wide(args.at(0)).c_str());
  if (!mapping) return 10;
  // A size of 0 maps everything from the offset to the end.
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view) return 11;
  if (std::memcmp(view, args.at(1).data(), args.at(1).size()) != 0) return 12;
  std::memcpy(view + 100, args.at(2).data(), args.at(2).size());
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return 0;
}

// Makes the event args[0] and ends without closing it.
ORVEX_TEST_CHILD(create_event_and_die) {
  if (!CreateEventW(nullptr, TRUE, TRUE, Wide(args.at(0)).c_str())) return 10;
  // As above, an exit without clean-up, which leaves the event's file behind with no live user.
  _exit(0);
}

// Answers whether the named object args[0] opens as a mutex: 0 yes, 2 no.
ORVEX_TEST_CHILD(open_mutex) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  return mutex ? 0 : 2;
}

// ---- Creating and opening ----------------------------------------------------

TEST_F(NamedObjects, CreateReportsWhetherTheObjectExisted) {
  Handle first(CreateMutexW(nullptr, FALSE, u"Global\\Existence"));
  ASSERT_NE(first.value, 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Asks to own the mutex at once, which an existing mutex does not grant; success with
  // ERROR_ALREADY_EXISTS is how the caller learns this.
  Handle second(CreateMutexW(nullptr, TRUE, u"Global\\Existence"));
  ASSERT_NE(second.value, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The existing mutex is not taken for the second creator.
  Handle opened(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Existence"));
  ASSERT_NE(opened.value, 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // A second process must find the name as well, not just this one.
  EXPECT_EQ(RunChild("open_mutex", {"Global\\Existence"}), 0);
}

TEST_F(NamedObjects, OpeningAMissingNameFails) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this pointer, so one loop can try every kind of open
    // call.
    HANDLE (*open)(LPCWSTR);
  };
  const Case cases[] = {
      {"mutex", [](LPCWSTR n) { return OpenMutexW(SYNCHRONIZE, FALSE, n); }},
      {"event", [](LPCWSTR n) { return OpenEventW(SYNCHRONIZE, FALSE, n); }},
      {"semaphore", [](LPCWSTR n) { return OpenSemaphoreW(SYNCHRONIZE, FALSE, n); }},
      {"mapping", [](LPCWSTR n) { return OpenFileMappingW(FILE_MAP_READ, FALSE, n); }},
  };
  for (const Case& c : cases) {
    // Clears the last error, so the code checked below must come from this call and not from the
    // previous case.
    SetLastError(0);
    EXPECT_EQ(c.open(u"Global\\Nobody"), 0u) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << c.what;
  }
}

TEST_F(NamedObjects, ANameHeldByAnotherKindIsAnInvalidHandle) {
  // The name is taken by an event, and every case below asks for it as something else, by creating
  // or by opening.
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Shared"));
  ASSERT_NE(event.value, 0u);
  struct Case {
    const char* what;
    HANDLE (*make)(LPCWSTR);
  };
  const Case cases[] = {
      {"create mutex", [](LPCWSTR n) { return CreateMutexW(nullptr, FALSE, n); }},
      {"open mutex", [](LPCWSTR n) { return OpenMutexW(SYNCHRONIZE, FALSE, n); }},
      {"create semaphore", [](LPCWSTR n) { return CreateSemaphoreW(nullptr, 1, 1, n); }},
      {"open semaphore", [](LPCWSTR n) { return OpenSemaphoreW(SYNCHRONIZE, FALSE, n); }},
      {"create mapping",
       [](LPCWSTR n) { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, n); }},
      {"open mapping", [](LPCWSTR n) { return OpenFileMappingW(FILE_MAP_READ, FALSE, n); }},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.make(u"Shared"), 0u) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
  }
}

TEST_F(NamedObjects, GlobalNamesAreApartFromTheSessionsNames) {
  Handle global(CreateMutexW(nullptr, FALSE, u"Global\\Spaces"));
  ASSERT_NE(global.value, 0u);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Spaces"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Local\\Spaces"), 0u);

  Handle local(CreateMutexW(nullptr, FALSE, u"Local\\Spaces"));
  ASSERT_NE(local.value, 0u);
  // ERROR_SUCCESS, not ERROR_ALREADY_EXISTS: a new object was made beside the global one of the
  // same name.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Handle bare(OpenMutexW(SYNCHRONIZE, FALSE, u"Spaces"));
  EXPECT_NE(bare.value, 0u);
  EXPECT_NE(NamedObjectFilePath(u"Global\\Spaces"), NamedObjectFilePath(u"Spaces"));
  EXPECT_EQ(NamedObjectFilePath(u"Local\\Spaces"), NamedObjectFilePath(u"Spaces"));
}

TEST_F(NamedObjects, UnusableNames) {
  struct Case {
    std::u16string name;
    DWORD error;
  };
  // In turn: nothing after the prefix, a backslash behind a prefix that is neither Global nor
  // Local, and a name of MAX_PATH characters, one more than fits with a terminator.
  const Case cases[] = {
      {u"Global\\", ERROR_INVALID_NAME},
      {u"Folder\\Name", ERROR_PATH_NOT_FOUND},
      {u"Global\\" + std::u16string(MAX_PATH, u'x'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, c.name.c_str()), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(NamedObjects, TheLastCloseRemovesTheObject) {
  const std::string path = NamedObjectFilePath(u"Global\\Passing");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\Passing");
  ASSERT_NE(mutex, 0u);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // The duplicate is a reference of its own. The file must outlive the first close and go with the
  // second, so after that the name opens nothing.
  HANDLE copy = DuplicateNamedObjectHandle(mutex);
  ASSERT_NE(copy, 0u);
  CloseHandle(mutex);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  CloseHandle(copy);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Passing"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedObjects, AnObjectLeftByDeadProcessesIsGone) {
  // The child made the event set and manual-reset, then ended without closing it; a leftover file
  // must not count as a living object.
  ASSERT_EQ(RunChild("create_event_and_die", {"Global\\Orphan"}), 0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Orphan"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Made afresh: new, and with the new creator's state.
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Orphan"));
  ASSERT_NE(event.value, 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // A timeout shows that the new unset state is in force; the dead child's event would have been
  // set.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, TheRecordDescribesTheObject) {
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\Layout"));
  ASSERT_NE(mutex.value, 0u);
  // Created as Layout, opened as LAYOUT and queried as layout: names match in any case.
  Handle again(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\LAYOUT"));
  ASSERT_NE(again.value, 0u);
  NamedObjectInfo info;
  ASSERT_TRUE(QueryNamedObject(u"Global\\layout", &info));
  EXPECT_EQ(info.kind, 1u);  // mutex
  // Two handles but one process, so references is 2 while users is 1.
  EXPECT_EQ(info.references, 2u);
  EXPECT_EQ(info.users, 1u);
  EXPECT_EQ(info.owner, geteuid());
  Handle event(CreateEventW(nullptr, TRUE, TRUE, u"Global\\LayoutEvent"));
  ASSERT_TRUE(QueryNamedObject(u"Global\\LayoutEvent", &info));
  EXPECT_EQ(info.kind, 2u);
  EXPECT_EQ(info.references, 1u);
  // An event has no memory to share, so there is no storage file; only mappings have one.
  EXPECT_TRUE(info.storage_path.empty());
}

TEST_F(NamedObjects, SecurityAttributesBecomeModes) {
  // One row per grant: the right given to Everyone and the file mode it must turn into. A right to
  // read gives the group 4, and a right to wait or write gives it 6; other users get nothing in
  // any row.
  struct Case {
    const char* what;
    bool mapping;
    DWORD everyone;  // 0: no attributes
    mode_t mode;
  };
  const Case cases[] = {
      {"no attributes: the owner only", false, 0, 0600},
      {"Everyone may wait", false, SYNCHRONIZE, 0660},
      {"Everyone may read", false, GENERIC_READ, 0640},
      {"a mapping Everyone may read", true, FILE_MAP_READ, 0640},
      {"a mapping Everyone may write", true, FILE_MAP_ALL_ACCESS, 0660},
      {"a mapping of the owner only", true, 0, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    // With 0 there is no descriptor, and null attributes are passed below, which must give the
    // owner-only mode 0600.
    void* descriptor = c.everyone ? orvex::MakeSecurityDescriptor(c.everyone) : nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // A new name for each row, so no case meets an object made with another row's mode.
    std::u16string name = u"Global\\Mode" + Wide(std::to_string(n++));
    const SECURITY_ATTRIBUTES* given = descriptor ? &attributes : nullptr;
    Handle object(c.mapping ? CreateFileMappingW(INVALID_HANDLE_VALUE, given, PAGE_READWRITE, 0, 100, name.c_str())
                            : CreateEventW(given, FALSE, FALSE, name.c_str()));
    ASSERT_NE(object.value, 0u) << c.what;
    NamedObjectInfo info;
    ASSERT_TRUE(QueryNamedObject(name.c_str(), &info)) << c.what;
    // The mask keeps the nine permission bits and drops the file type.
    EXPECT_EQ(info.mode & 0777, c.mode) << c.what;
    if (c.mapping) {
      // The memory lies in a file of that mode, which the kernel enforces.
      struct stat st;
      ASSERT_EQ(stat(info.storage_path.c_str(), &st), 0) << c.what;
      EXPECT_EQ(st.st_mode & 0777, c.mode) << c.what;
    }
    // The region itself is the installation's group's, never other users'.
    struct stat st;
    ASSERT_EQ(stat(NamedObjectFilePath(name.c_str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // The test owns the descriptor and frees it once the object has been created and checked.
    if (descriptor) orvex::FreeSecurityDescriptor(descriptor);
  }
}

// ---- Mutexes -----------------------------------------------------------------

TEST_F(NamedObjects, AMutexIsRecursiveForItsOwner) {
  Handle mutex(CreateMutexW(nullptr, TRUE, u"Global\\Recursive"));
  ASSERT_NE(mutex.value, 0u);
  // Creation with TRUE is the first hold and this wait the second, so two releases succeed below
  // and the third fails.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  // Ownership belongs to a thread, so the refusal can only be seen from another one. Joining at
  // once keeps the steps in order.
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  }).join();
}

TEST_F(NamedObjects, AMutexIsAbandonedWhenItsThreadEnds) {
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\ThreadDies"));
  ASSERT_NE(mutex.value, 0u);
  // The thread takes the mutex and ends without a release; the join makes sure it has ended before
  // the wait below.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
  // Never set, so the wait-any can end only through the mutex at index 1, and the code also proves
  // that the index is added to WAIT_ABANDONED_0.
  Handle quiet(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE any[] = {quiet, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, kLong), WAIT_ABANDONED_0 + 1);
  // The waiter owns it now, and it is whole again after the release.
  EXPECT_TRUE(ReleaseMutex(mutex));
  // Abandonment is reported once; after a proper release the next wait gives the plain
  // WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  // Nothing of the dead thread's hold keeps the object alive.
  const std::string path = NamedObjectFilePath(u"Global\\ThreadDies");
  // Closed by hand to look at the file afterwards; the value is then zeroed so that the wrapper no
  // longer holds a closed handle.
  CloseHandle(mutex.value);
  mutex.value = 0;
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(NamedObjects, AMutexIsAbandonedWhenItsProcessDies) {
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\ProcessDies"));
  // Manual-reset, because it is waited on twice: once alone, and once more in the wait-all, where
  // it must still be set.
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, u"Global\\ProcessDiesReady"));
  ASSERT_NE(mutex.value, 0u);
  ASSERT_NE(ready.value, 0u);
  pid_t child = StartChild("hold_mutex_and_die", {"Global\\ProcessDies", "Global\\ProcessDiesReady"});
  ASSERT_GT(child, 0);
  // Without this step the parent could take the mutex before the child had it, and nothing would
  // be abandoned.
  ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
  HANDLE both[] = {ready, mutex};
  // Wait-all: the event and the mutex the dead child left, abandoned at 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kLong), WAIT_ABANDONED_0 + 1);
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(NamedObjects, AWaitAllCannotNameOneObjectTwice) {
  // Two handles for one object. A wait-all refuses the pair, although the event is set, since the
  // check is on the object and not on the handle value; a wait-any accepts it and answers with the
  // first index.
  Handle first(CreateEventW(nullptr, TRUE, TRUE, u"Global\\Twice"));
  Handle second(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Twice"));
  HANDLE both[] = {first, second};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
}

TEST_F(NamedObjects, AWaitAllGivesBackWhatItTook) {
  Handle semaphore(CreateSemaphoreW(nullptr, 1, 5, u"Global\\AllSemaphore"));
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\AllMutex"));
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE all[] = {semaphore, mutex, event};
  // The semaphore and the mutex are free but the event is not, so the wait fails as a whole and
  // must leave the other two untouched.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
  // Neither the semaphore's count nor the mutex was kept.
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  // The previous count is still 1, and this release makes it 2. The successful wait later takes
  // one, so the next release again reports 1.
  EXPECT_EQ(previous, 1);
  // The release fails because this thread does not own the mutex, which shows that the failed wait
  // kept no hold on it.
  EXPECT_FALSE(ReleaseMutex(mutex));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_TRUE(ReleaseMutex(mutex));
  // The successful wait-all also used up the automatic-reset event.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// ---- Events ------------------------------------------------------------------

TEST_F(NamedObjects, AnAutomaticEventReleasesOneWaiterOfTwoProcesses) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\AutoEvent"));
  // Starts at 0 with room for 2, one for each child. Two waits on it mean that both children have
  // opened their objects.
  Handle started(CreateSemaphoreW(nullptr, 0, 2, u"Global\\AutoStarted"));
  Handle woken(CreateSemaphoreW(nullptr, 0, 2, u"Global\\AutoWoken"));
  ASSERT_NE(event.value, 0u);
  std::vector<std::string> args = {"Global\\AutoEvent", "Global\\AutoStarted", "Global\\AutoWoken"};
  pid_t first = StartChild("wait_auto_event", args);
  pid_t second = StartChild("wait_auto_event", args);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_EQ(WaitForSingleObject(started, kLong), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(started, kLong), WAIT_OBJECT_0);

  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(woken, kLong), WAIT_OBJECT_0);
  // That nobody else wakes can only be shown by waiting a while; 300 ms bounds the time this
  // costs.
  EXPECT_EQ(WaitForSingleObject(woken, 300), WAIT_TIMEOUT);  // exactly one
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(woken, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitChild(first), 0);
  EXPECT_EQ(WaitChild(second), 0);
  // Two sets were used up by two waiters, so none is left over.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, AManualEventStaysSetForEveryHandle) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Manual"));
  Handle other(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"Global\\Manual"));
  ASSERT_NE(other.value, 0u);
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  // Set through one handle and seen through both; a wait does not clear a manual-reset event, so
  // the second wait succeeds too. The reset through the other handle then reaches both.
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(other));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, AThreadWaitingOnANamedEventWakesWhenItIsSet) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Wake"));
  Handle other(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Wake"));
  // The set may come before or after this thread starts to wait. Both orders must end the wait,
  // since the event stays set until it is taken.
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(other, kLong), WAIT_OBJECT_0); });
  ASSERT_TRUE(SetEvent(event));
  waiter.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, SettingAnEventNeedsTheRight) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Rights"));
  // Opened for waiting only, without EVENT_MODIFY_STATE, so both set and reset are refused and the
  // event stays unset.
  Handle waiter(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Rights"));
  ASSERT_NE(waiter.value, 0u);
  EXPECT_FALSE(SetEvent(waiter));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ResetEvent(waiter));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// ---- Semaphores --------------------------------------------------------------

TEST_F(NamedObjects, SemaphoreCounts) {
  Handle semaphore(CreateSemaphoreW(nullptr, 1, 2, u"Global\\Count"));
  ASSERT_NE(semaphore.value, 0u);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 1);
  // The count is 2 of 2, and a third would pass the maximum. The refused call must leave the count
  // at 2, so exactly two of the three waits below succeed.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);

  struct Case {
    LONG initial, maximum;
  };
  // A negative start, a start above the maximum, and a maximum of 0 are refused before an object
  // is made.
  for (const Case& c : {Case{-1, 1}, Case{2, 1}, Case{0, 0}}) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, u"Global\\Bad"), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// ---- Mappings ----------------------------------------------------------------

TEST_F(NamedObjects, AMappingWrittenByOneProcessIsReadByAnother) {
  Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 5000,
                                    u"Global\\Shared"));
  ASSERT_NE(mapping.value, 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0);
  EXPECT_EQ(view[4999], 0);
  // Copies 15 characters without a terminator. The child compares these and writes its 14 at
  // offset 100, clear of them.
  std::memcpy(view, "from the parent", 15);
  EXPECT_EQ(RunChild("read_and_write_mapping", {"Global\\Shared", "from the parent", "from the child"}), 0);
  EXPECT_EQ(std::string(view + 100, 14), "from the child");
  EXPECT_TRUE(UnmapViewOfFile(view));

  // A second creator gets the same memory with its first size.
  Handle again(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 20,
                                  u"Global\\Shared"));
  ASSERT_NE(again.value, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The first size, 5000, still rules although the second creator asked for 1 MiB. One byte more
  // is refused, even though whole pages would cover it.
  EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 5001), nullptr);
  view = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 5000));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 15), "from the parent");
  EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(NamedObjects, AViewKeepsItsMappingAlive) {
  // A raw handle, because the test closes it while the view is still in use.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64,
                                      u"Global\\Kept");
  ASSERT_NE(mapping, 0u);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 64));
  ASSERT_NE(view, nullptr);
  CloseHandle(mapping);
  // Writes the last of the 64 bytes after the only handle is closed; the view alone must keep both
  // the memory and the name, so that the open below finds the value 7.
  view[63] = 7;
  Handle reopened(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Kept"));
  ASSERT_NE(reopened.value, 0u);
  auto* second = static_cast<char*>(MapViewOfFile(reopened, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second[63], 7);
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(NamedObjects, MappingFailures) {
  SetLastError(0);
  // Without a file behind it a mapping has no size to fall back on, so 0 is refused.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, u"Global\\Empty"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Any first argument but INVALID_HANDLE_VALUE asks for a mapping of a file, which is answered
  // with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(CreateFileMappingW(4, nullptr, PAGE_READWRITE, 0, 10, u"Global\\File"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  // Three units of 65536 bytes, the step that view offsets must keep: 196608 bytes in all.
  Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 65536,
                                    u"Global\\Views"));
  ASSERT_NE(mapping.value, 0u);
  Handle reader(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Views"));
  ASSERT_NE(reader.value, 0u);
  struct Case {
    const char* what;
    HANDLE handle;
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  };
  // 4096 is no multiple of 65536. From offset 131072 a view of 65537 bytes would end at 196609,
  // one past the end, and offset 196608 leaves nothing to map. The reader case fails by the rights
  // of its handle alone.
  const Case cases[] = {
      {"offset off the granularity", mapping, FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {"past the end", mapping, FILE_MAP_READ, 2 * 65536, 65537, ERROR_ACCESS_DENIED},
      {"offset at the end", mapping, FILE_MAP_READ, 3 * 65536, 0, ERROR_ACCESS_DENIED},
      {"writing through a reader", reader, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"not a mapping", 0x7FFFFFF0u, FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(c.handle, c.access, 0, c.offset, c.bytes), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  auto* tail = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 2 * 65536, 0));
  ASSERT_NE(tail, nullptr);
  // The last byte of the mapping: size 0 at offset 131072 maps the remaining 65536 bytes.
  tail[65535] = 1;
  EXPECT_TRUE(UnmapViewOfFile(tail));
  // The address no longer names a view after the first unmap, so a second one fails and does not
  // pass silently.
  EXPECT_FALSE(UnmapViewOfFile(tail));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(NamedObjects, UnnamedObjectsWorkInsideTheProcess) {
  // A null name makes an object known only by its handle; the calls must work the same way without
  // a shared name.
  Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(mutex.value, 0u);
  EXPECT_TRUE(ReleaseMutex(mutex));
  Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10, nullptr));
  ASSERT_NE(mapping.value, 0u);
  auto* a = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  auto* b = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Written through one view and read through the other, which shows that both map the same
  // memory.
  a[3] = 9;
  EXPECT_EQ(b[3], 9);
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
}

}  // namespace
