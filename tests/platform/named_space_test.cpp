// The shared region that holds the named objects of an installation: what
// processes that die leave behind, many users at once, damage, and rights
// between two real users.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/named_objects.h"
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
constexpr LPCWSTR kAnchor = u"Global\\Anchor";  // keeps the test's region while it looks

std::u16string Wide(const std::string& text) { return WideFromUtf8(text); }

NamedSpaceInfo Space() {
  NamedSpaceInfo info;
  EXPECT_TRUE(QueryNamedSpace(kAnchor, &info));
  return info;
}

// Until the table holds `free_records` free records and `used_blocks`
// blocks (others may need a look before they reclaim a dead process).
bool AwaitTable(DWORD free_records, DWORD used_blocks) {
  for (int i = 0; i < static_cast<int>(kLong / 10); ++i) {
    // A look: the next process that looks takes back what the dead held.
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Probe");
    if (probe) CloseHandle(probe);
    NamedSpaceInfo info = Space();
    if (info.free_records == free_records && info.used_blocks == used_blocks) return true;
    Sleep(10);
  }
  return false;
}

// The files in the object folder that belong to the test's root.
std::vector<std::string> FilesOfRoot() {
  const std::string region = NamedObjectFilePath(u"Global\\Any");
  const std::string folder = region.substr(0, region.rfind('/'));
  const std::string prefix = region.substr(region.rfind('/') + 1, 17);  // the root's hash and a dot
  std::vector<std::string> files;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) files.push_back(entry->d_name);
    closedir(dir);
  }
  return files;
}

// Until no file of the root is left (false after kLong): the process that
// removes them may be another, a moment later.
bool AwaitNoFilesOfRoot() {
  for (int i = 0; i < static_cast<int>(kLong / 5); ++i) {
    if (FilesOfRoot().empty()) return true;
    Sleep(5);
  }
  return false;
}

class NamedSpace : public orvex::testing::RootedTest {};

// ---- Children -------------------------------------------------------------

// Takes the mutex args[0], makes a few objects of its own, says so through
// the event args[1] and sleeps until it is killed.
ORVEX_TEST_CHILD(space_hold_and_sleep) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(1)).c_str());
  if (!mutex || !ready) return 10;
  if (WaitForSingleObject(mutex, kLong) != WAIT_OBJECT_0) return 11;
  for (int i = 0; i < 5; ++i) {
    std::u16string name = u"Global\\ChildOwn" + Wide(std::to_string(i));
    if (!CreateEventW(nullptr, TRUE, FALSE, name.c_str())) return 12;
    if (!CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 70000, (name + u"Map").c_str()))
      return 13;
  }
  SetEvent(ready);
  Sleep(INFINITE);
  return 14;
}

// Waits on the event args[0] until it is killed.
ORVEX_TEST_CHILD(space_wait_forever) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  if (!event) return 10;
  WaitForSingleObject(event, INFINITE);
  return 11;
}

// Creates and closes objects of names of its own and of shared ones, as
// fast as it can, for args[0] milliseconds (0: until killed); args[1] tells
// the children apart. Exits 0 when every object was what it had to be.
ORVEX_TEST_CHILD(space_churn) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args.at(0)));
  const bool forever = args.at(0) == "0";
  const std::u16string me = Wide(args.at(1));
  const int id = args.at(1) == "after" ? 999 : std::stoi(args.at(1)) % 999;
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  for (int i = 0; forever || std::chrono::steady_clock::now() < until; ++i) {
    // A name of its own is new, and opens while it lives.
    std::u16string own = u"Global\\Own" + me + u"-" + Wide(std::to_string(i));
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, own.c_str());
    if (!made) return 20;
    if (GetLastError() != ERROR_SUCCESS) return 21;
    HANDLE opened = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, own.c_str());
    if (!opened) return 22;
    SetEvent(made);
    if (WaitForSingleObject(opened, 0) != WAIT_OBJECT_0) return 23;
    CloseHandle(opened);
    CloseHandle(made);
    if (OpenEventW(SYNCHRONIZE, FALSE, own.c_str()) != 0 || GetLastError() != ERROR_FILE_NOT_FOUND) return 24;

    // A shared name is one object for all who hold it.
    std::u16string shared = u"Global\\Shared" + Wide(std::to_string(random() % 8));
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100000, shared.c_str());
    if (!mapping) return 25;
    HANDLE again = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, shared.c_str());
    if (!again) return 26;
    auto* a = static_cast<volatile std::uint32_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    auto* b = static_cast<volatile std::uint32_t*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
    if (!a || !b) return 27;
    // A word no other child writes.
    const std::size_t word = static_cast<std::size_t>(id) * 16 + static_cast<std::size_t>(i % 16);
    const std::uint32_t mark = static_cast<std::uint32_t>(random());
    a[word] = mark;
    if (b[word] != mark) return 28;
    UnmapViewOfFile(const_cast<std::uint32_t*>(a));
    UnmapViewOfFile(const_cast<std::uint32_t*>(b));
    CloseHandle(again);
    CloseHandle(mapping);
  }
  return 0;
}

// Opens the event args[0] from args[1] threads at once, holds the handles
// until the event args[2] is set, and says through semaphore args[3] that
// all are open.
ORVEX_TEST_CHILD(space_many_handles) {
  const int threads = std::stoi(args.at(1));
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(2)).c_str());
  HANDLE opened = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(args.at(3)).c_str());
  if (!go || !opened) return 10;
  std::atomic<int> failures{0};
  std::vector<HANDLE> handles(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      handles[static_cast<std::size_t>(t)] = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
      if (!handles[static_cast<std::size_t>(t)]) ++failures;
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failures) return 11;
  ReleaseSemaphore(opened, 1, nullptr);
  if (WaitForSingleObject(go, kLong) != WAIT_OBJECT_0) return 12;
  for (HANDLE handle : handles) CloseHandle(handle);
  return 0;
}

// Opens the event args[0] and does `args[1]` to the region: "lock" takes
// its lock and ends holding it.
ORVEX_TEST_CHILD(space_die_in_the_lock) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  if (!event) return 10;
  if (!DamageNamedSpaceForTest(Wide(args.at(0)).c_str(), NamedSpaceDamage::kHoldLock)) return 11;
  _exit(0);
}

// Opens the event args[0] and waits for it; exits 0 when it is signalled.
ORVEX_TEST_CHILD(space_open_and_wait) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  if (!event) return 10;
  return WaitForSingleObject(event, kLong) == WAIT_OBJECT_0 ? 0 : 11;
}

// ---- What the dead leave ------------------------------------------------------

TEST_F(NamedSpace, AProcessKilledHoldingAMutexLeavesItAbandonedAndNothingElse) {
  Handle anchor(CreateEventW(nullptr, TRUE, FALSE, kAnchor));
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\Held"));
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, u"Global\\HeldReady"));
  ASSERT_NE(mutex.value, 0u);
  const NamedSpaceInfo before = Space();
  pid_t child = StartChild("space_hold_and_sleep", {"Global\\Held", "Global\\HeldReady"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(Space().free_records, before.free_records - 10);
  EXPECT_GT(Space().used_blocks, before.used_blocks);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);

  EXPECT_EQ(WaitForSingleObject(mutex, kLong), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\ChildOwn0"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(AwaitTable(before.free_records, before.used_blocks));
  NamedObjectInfo info;
  ASSERT_TRUE(QueryNamedObject(u"Global\\Held", &info));
  EXPECT_EQ(info.users, 1u);

  // Once every process is gone, nothing of the root is left.
  CloseHandle(mutex.value);
  CloseHandle(ready.value);
  CloseHandle(anchor.value);
  mutex.value = ready.value = anchor.value = 0;
  EXPECT_TRUE(AwaitNoFilesOfRoot());
}

// Makes an event and a mapping and is killed holding them, as far as the
// layer can tell: it ends without closing anything or running exit code.
ORVEX_TEST_CHILD(space_make_and_vanish) {
  if (!CreateEventW(nullptr, TRUE, FALSE, u"Global\\Left")) return 10;
  if (!CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 5000, u"Global\\LeftMap")) return 11;
  _exit(0);
}

// Looks for a name, which makes it a user of the layer.
ORVEX_TEST_CHILD(space_look) {
  return OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Nothing") == 0 ? 0 : 10;
}

TEST_F(NamedSpace, TheNextProcessToStartRemovesARegionNoLiveProcessHolds) {
  // Its region, an arena and the records stay behind it: no process of
  // the root is left to take them back.
  ASSERT_EQ(RunChild("space_make_and_vanish"), 0);
  EXPECT_EQ(RunChild("space_look"), 0);
  // That one, or a process of another test that started at the same time.
  EXPECT_TRUE(AwaitNoFilesOfRoot());
}

TEST_F(NamedSpace, AProcessKilledWhileWaitingLeavesTheEventWorking) {
  Handle anchor(CreateEventW(nullptr, TRUE, FALSE, kAnchor));
  Handle event(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Awaited"));
  const NamedSpaceInfo before = Space();
  pid_t child = StartChild("space_wait_forever", {"Global\\Awaited"});
  ASSERT_GT(child, 0);
  NamedObjectWords words;
  ASSERT_TRUE(GetNamedObjectWords(event, &words));
  for (int i = 0; i < static_cast<int>(kLong) && __atomic_load_n(words.sleepers, __ATOMIC_SEQ_CST) == 0; ++i) Sleep(1);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  // Another waiter gets the next set, as if the dead one never waited.
  pid_t second = StartChild("space_open_and_wait", {"Global\\Awaited"});
  ASSERT_GT(second, 0);
  for (int i = 0; i < static_cast<int>(kLong); ++i) {
    NamedObjectInfo info;
    if (QueryNamedObject(u"Global\\Awaited", &info) && info.users == 2) break;
    Sleep(1);
  }
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitChild(second), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(AwaitTable(before.free_records, before.used_blocks));
}

TEST_F(NamedSpace, ProcessesKilledWhileCreatingLeaveTheTableWhole) {
  Handle anchor(CreateEventW(nullptr, TRUE, FALSE, kAnchor));
  Handle kept(CreateEventW(nullptr, TRUE, TRUE, u"Global\\Kept"));
  const NamedSpaceInfo before = Space();
  std::minstd_rand random(42);
  for (int round = 0; round < 12; ++round) {
    pid_t child = StartChild("space_churn", {"0", std::to_string(round)});
    ASSERT_GT(child, 0);
    // Somewhere in the middle of its work, in or out of the region's lock.
    Sleep(30 + random() % 40);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  }
  EXPECT_TRUE(AwaitTable(before.free_records, before.used_blocks));
  Handle opened(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Kept"));
  ASSERT_NE(opened.value, 0u);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  EXPECT_EQ(RunChild("space_churn", {"200", "after"}), 0);
  EXPECT_TRUE(AwaitTable(before.free_records, before.used_blocks));
}

// ---- Many users at once ----------------------------------------------------------

TEST_F(NamedSpace, AThousandAndTwentyFourUsersHoldOneObject) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Popular"));
  Handle go(CreateEventW(nullptr, TRUE, FALSE, u"Global\\PopularGo"));
  Handle opened(CreateSemaphoreW(nullptr, 0, 8, u"Global\\PopularOpened"));
  constexpr int kProcesses = 4;
  constexpr int kThreads = 256;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(StartChild("space_many_handles", {"Global\\Popular", std::to_string(kThreads),
                                                         "Global\\PopularGo", "Global\\PopularOpened"}));
    ASSERT_GT(children.back(), 0);
  }
  for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(WaitForSingleObject(opened, kLong), WAIT_OBJECT_0);
  NamedObjectInfo info;
  ASSERT_TRUE(QueryNamedObject(u"Global\\Popular", &info));
  EXPECT_EQ(info.references, 1u + kProcesses * kThreads);
  EXPECT_EQ(info.users, 1u + kProcesses);
  ASSERT_TRUE(SetEvent(go));
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
  ASSERT_TRUE(QueryNamedObject(u"Global\\Popular", &info));
  EXPECT_EQ(info.references, 1u);
}

// Opens the event args[0], says so through semaphore args[1] and waits for
// the event args[2].
ORVEX_TEST_CHILD(space_one_user) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  HANDLE opened = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, Wide(args.at(1)).c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(2)).c_str());
  if (!event || !opened || !go) return 10;
  ReleaseSemaphore(opened, 1, nullptr);
  return WaitForSingleObject(go, kLong) == WAIT_OBJECT_0 ? 0 : 11;
}

TEST_F(NamedSpace, MoreThanAHundredAndTwentyEightProcessesShareOneObject) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Crowded"));
  Handle go(CreateEventW(nullptr, TRUE, FALSE, u"Global\\CrowdedGo"));
  Handle opened(CreateSemaphoreW(nullptr, 0, 1000, u"Global\\CrowdedOpened"));
  constexpr int kProcesses = 160;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(StartChild("space_one_user", {"Global\\Crowded", "Global\\CrowdedOpened", "Global\\CrowdedGo"}));
    ASSERT_GT(children.back(), 0);
  }
  for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(WaitForSingleObject(opened, kLong), WAIT_OBJECT_0);
  NamedObjectInfo info;
  ASSERT_TRUE(QueryNamedObject(u"Global\\Crowded", &info));
  EXPECT_EQ(info.users, 1u + kProcesses);
  ASSERT_TRUE(SetEvent(go));
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(NamedSpace, ManyProcessesCreatingAndClosingAtOnceLoseAndDoubleNothing) {
  Handle anchor(CreateEventW(nullptr, TRUE, FALSE, kAnchor));
  const NamedSpaceInfo before = Space();
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    children.push_back(StartChild("space_churn", {"3000", std::to_string(p)}));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
  NamedSpaceInfo after = Space();
  EXPECT_EQ(after.free_records, before.free_records);
  EXPECT_EQ(after.used_blocks, before.used_blocks);
  EXPECT_EQ(after.repairs, before.repairs);  // no process found the table broken
}

// ---- Damage ------------------------------------------------------------------------

TEST_F(NamedSpace, ATableOfGarbageIsRebuiltFromItsRecords) {
  Handle anchor(CreateEventW(nullptr, TRUE, FALSE, kAnchor));
  Handle first(CreateEventW(nullptr, TRUE, TRUE, u"Global\\First"));
  Handle second(CreateMutexW(nullptr, FALSE, u"Global\\Second"));
  const NamedSpaceInfo before = Space();
  ASSERT_TRUE(DamageNamedSpaceForTest(kAnchor, NamedSpaceDamage::kScrambleTable));
  Handle again(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\First"));
  ASSERT_NE(again.value, 0u);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Second"));
  EXPECT_NE(mutex.value, 0u);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Never"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  NamedSpaceInfo after = Space();
  EXPECT_GT(after.repairs, before.repairs);
  EXPECT_EQ(after.free_records, before.free_records);  // each name still one record
}

TEST_F(NamedSpace, AWriterThatDiesInTheLockLeavesARepairedTable) {
  Handle anchor(CreateEventW(nullptr, TRUE, FALSE, kAnchor));
  Handle kept(CreateEventW(nullptr, TRUE, TRUE, u"Global\\Survivor"));
  const NamedSpaceInfo before = Space();
  EXPECT_EQ(RunChild("space_die_in_the_lock", {"Global\\Survivor"}), 0);
  Handle opened(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Survivor"));
  ASSERT_NE(opened.value, 0u);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  NamedSpaceInfo after = Space();
  EXPECT_GT(after.repairs, before.repairs);
  EXPECT_EQ(after.free_records, before.free_records);  // the dead child's reference went too
}

TEST_F(NamedSpace, ARegionOfABrokenLayoutIsLeftForAFreshOne) {
  Handle old_object(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Before"));
  ASSERT_NE(old_object.value, 0u);
  const std::string damaged = NamedObjectFilePath(u"Global\\Before");
  ASSERT_TRUE(DamageNamedSpaceForTest(u"Global\\Before", NamedSpaceDamage::kBreakLayout));
  // New objects go to a fresh region, which other processes find too.
  Handle fresh(CreateEventW(nullptr, FALSE, FALSE, u"Global\\After"));
  ASSERT_NE(fresh.value, 0u);
  EXPECT_NE(NamedObjectFilePath(u"Global\\After"), damaged);
  pid_t child = StartChild("space_open_and_wait", {"Global\\After"});
  ASSERT_GT(child, 0);
  for (int i = 0; i < static_cast<int>(kLong); ++i) {
    NamedObjectInfo info;
    if (QueryNamedObject(u"Global\\After", &info) && info.users == 2) break;
    Sleep(1);
  }
  ASSERT_TRUE(SetEvent(fresh));
  EXPECT_EQ(WaitChild(child), 0);
  // The old object's handle still works in this process, and waits end.
  ASSERT_TRUE(SetEvent(old_object));
  EXPECT_EQ(WaitForSingleObject(old_object, 100), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(old_object, 50), WAIT_TIMEOUT);
  // Replaced once no process holds it.
  CloseHandle(old_object.value);
  old_object.value = 0;
  EXPECT_NE(access(damaged.c_str(), F_OK), 0);
  CloseHandle(fresh.value);
  fresh.value = 0;
  EXPECT_TRUE(AwaitNoFilesOfRoot());
}

// ---- Rights between two users ---------------------------------------------------------

// As the user and group nobody: reads mapping args[0] (which must start
// with args[1]), then tries to write it every way there is. Exits 0 when
// reading worked and every write was refused.
ORVEX_TEST_CHILD(space_reader_as_nobody) {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
    _exit(100);
  const std::u16string name = Wide(args.at(0));
  int code = 0;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  auto* view = mapping ? static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
  NamedObjectInfo info;
  if (!view) {
    code = 101;
  } else if (std::memcmp(view, args.at(1).data(), args.at(1).size()) != 0) {
    code = 102;
  } else if (OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str()) != 0 || GetLastError() != ERROR_ACCESS_DENIED) {
    code = 103;
  } else if (MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) != nullptr) {
    code = 104;
  } else if (mprotect(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(view) & ~std::uintptr_t{4095}), 4096,
                      PROT_READ | PROT_WRITE) == 0) {
    code = 105;  // the kernel must refuse it: the memory's file is not ours to write
  } else if (!QueryNamedObject(name.c_str(), &info) || open(info.storage_path.c_str(), O_RDWR) >= 0) {
    code = 106;
  } else if (OpenEventW(SYNCHRONIZE, FALSE, u"Global\\OwnersOnly") != 0 || GetLastError() != ERROR_ACCESS_DENIED) {
    code = 107;
  }
  // Ended at once: a sanitizer's checks at exit cannot read the process
  // once its user changed.
  _exit(code);
}

TEST_F(NamedSpace, AnotherUserReadsAMappingGrantedForReadingAndCannotWriteIt) {
  if (geteuid() != 0) GTEST_SKIP() << "another user is to be had only as root";
  // The installation's group is nobody's, so the region is open to it.
  ASSERT_EQ(chown(root().c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(root().c_str(), 0750), 0);
  void* descriptor = orvex::MakeSecurityDescriptor(FILE_MAP_READ);
  ASSERT_NE(descriptor, nullptr);
  SECURITY_ATTRIBUTES readers{sizeof readers, descriptor, FALSE};
  Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, &readers, PAGE_READWRITE, 0, 100000, u"Global\\ForReaders"));
  orvex::FreeSecurityDescriptor(descriptor);
  ASSERT_NE(mapping.value, 0u);
  Handle owners(CreateEventW(nullptr, TRUE, FALSE, u"Global\\OwnersOnly"));
  ASSERT_NE(owners.value, 0u);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  std::memcpy(view, "for all to read", 15);
  EXPECT_EQ(RunChild("space_reader_as_nobody", {"Global\\ForReaders", "for all to read"}), 0);
  EXPECT_EQ(std::string(view, 15), "for all to read");
  uid_t owner = 1;
  EXPECT_TRUE(GetNamedObjectOwner(mapping, &owner));
  EXPECT_EQ(owner, 0u);
  UnmapViewOfFile(view);
}

}  // namespace
