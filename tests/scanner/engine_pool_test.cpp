/*
 * Runs the engine pool against a built test engine installed in each test's own root. Sessions are
 * taken from the pool, used and given back, either by hand or through PooledSession, which ties
 * the return to a scope. The tests check that a session has one user at a time even across a
 * reload, that a failed open leaves an empty pool, that the engine lock nests, and that repeated
 * scans do not grow guest memory. That last check needs warm-up scans before its baseline is read,
 * because a first scan keeps some memory.
 */
#include "scanner/engine/engine_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/scan_settings.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/paths.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/module_loader.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

class EnginePoolTest : public testing::RootedTest {
 protected:
  // The installation folder holding our test engine as orvex.000.
  std::u16string Install() {
    const std::string folder = Path("engine");
    EXPECT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    EXPECT_TRUE(testing::WriteFileBytes(
        folder + "/orvex.000", testing::ReadFileBytes(std::string(ORVEX_TEST_ENGINES_DIR) + "/orvex.000")));
    // The pool takes the folder in Windows form, and the ending backslash is part of what it
    // expects.
    return win::LinuxToWindowsPath(folder) + u"\\";
  }
};

TEST_F(EnginePoolTest, ThreadsShareABoundedSetOfSessionsNeverOneAtOnce) {
  EnginePool pool;
  ASSERT_EQ(pool.Open(Install().c_str(), 2), 0);
  ASSERT_EQ(pool.size(), 2);
  // One flag per session, indexed by pool_slot, so the array length must match the size passed to
  // Open.
  std::atomic<int> in_use[2] = {0, 0};
  std::atomic<int> shared{0}, versions{0};
  std::atomic<bool> run{true};
  std::vector<std::thread> threads;
  // Six threads for two sessions keep the pool contended, so a session handed out twice would soon
  // be noticed.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (run) {
        PooledSession pooled(pool);
        ScanSession* session = pooled.get();
        if (!session) continue;
        std::atomic<int>& owner = in_use[session->pool_slot];
        // exchange returns the earlier value, so anything but 0 means another thread is inside the
        // same slot at this moment.
        if (owner.exchange(1) != 0) ++shared;
        std::uint32_t build = 0;
        if (GetEngineVersion(session, &build, nullptr, nullptr, nullptr, nullptr) == 1 && build != 0) ++versions;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Cleared while the session is still held. `pooled` gives it back at the end of the loop
        // body, and a later clear could make the next holder count a false share.
        owner = 0;
      }
    });
  }
  // A reload in the middle replaces each engine as its session comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pool.Reload(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run = false;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(versions.load(), 0);
  EXPECT_LE(pool.most_taken(), 2);
  EXPECT_EQ(pool.taken(), 0);
  pool.Close();
  EXPECT_EQ(pool.Take(), nullptr);
}

TEST_F(EnginePoolTest, AFolderWithoutTheEngineGivesTheLoadResultAndNoSessions) {
  EnginePool pool;
  ASSERT_EQ(std::system(("mkdir -p '" + Path("empty") + "'").c_str()), 0);
  const std::u16string folder = win::LinuxToWindowsPath(Path("empty")) + u"\\";
  EXPECT_EQ(pool.Open(folder.c_str(), 3), kModuleNotOpened);
  EXPECT_EQ(pool.size(), 0);
  EXPECT_EQ(pool.Take(), nullptr);
}

TEST_F(EnginePoolTest, TheEngineLockNestsOnOneThread) {
  EnginePool pool;
  ASSERT_EQ(pool.Open(Install().c_str(), 1), 0);
  ScanSession* session = pool.Take();
  ASSERT_NE(session, nullptr);
  AcquireEngine(session);
  AcquireEngine(session);
  // Each acquire adds one to the depth and each release takes one off, so the lock is free only
  // after the second release.
  EXPECT_EQ(session->lock_depth, 2u);
  ReleaseEngine(session);
  ReleaseEngine(session);
  EXPECT_EQ(session->lock_depth, 0u);
  // Another thread gets the engine lock now.
  std::thread other([&] {
    AcquireEngine(session);
    ReleaseEngine(session);
  });
  other.join();
  pool.Give(session);
}

// Bytes of the guest memory file that hold pages.
std::uint64_t GuestPagesBytes() {
  struct stat st {};
  const int fd = enginecpu::GuestSpace::Instance().memory_fd();
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// One scan of a file the way a service scans a request: a pooled session,
// a root record with its texts, a result list, all given back.
void ScanOnce(EnginePool& pool, const std::u16string& path) {
  PooledSession pooled(pool);
  ScanSession* session = pooled.get();
  ASSERT_NE(session, nullptr);
  DefaultScanSettings(&session->settings, nullptr, 0, 0);
  session->settings.log_all = 1;
  ClearSessionHooks(session);
  ApplySessionSettings(session);
  ObjectRecord* root = NewObjectRecord();
  ASSERT_NE(root, nullptr);
  root->session = SessionToken(session);
  root->result_index = -1;
  root->kind = kKindUnknown;
  root->options = kObjectActInsideIfFlags;
  root->path = NewGuestText(path.c_str());
  // A second block with the same text, not a shared address, which is why both are freed below.
  root->display_name = NewGuestText(path.c_str());
  root->allowed_actions = 0xFFFFFFFFu;
  root->location[0] = root->location[1] = root->location[2] = -1;
  root->target_number = 1;
  ResultList list;
  InitResultList(&list);
  ScanTarget(root, &list, 0);
  FreeResultList(&list);
  FreeGuestBlock(root->path);
  FreeGuestBlock(root->display_name);
  // The record goes last, since the addresses of its two texts are read from it just before.
  FreeObjectRecord(root);
}

TEST_F(EnginePoolTest, ManyScansLeaveGuestMemoryWhereItWas) {
  EnginePool pool;
  ASSERT_EQ(pool.Open(Install().c_str(), 1), 0);
  std::vector<std::u16string> files;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = Path("f" + std::to_string(i) + ".txt");
    ASSERT_TRUE(testing::WriteFileBytes(name, "clean file " + std::to_string(i)));
    files.push_back(win::LinuxToWindowsPath(name));
  }
  ScanOnce(pool, files[0]);  // what a first scan keeps for later is kept
  ScanOnce(pool, files[1]);
  const std::uint64_t allocated = enginecpu::GuestSpace::Instance().allocated_bytes();
  const std::uint64_t pages = GuestPagesBytes();
  for (std::size_t i = 2; i < files.size(); ++i) ScanOnce(pool, files[i]);
  // The match is exact: one block left behind by any of the 1998 scans after the baseline fails
  // it. The page count below gets 64 KB of slack instead.
  EXPECT_EQ(enginecpu::GuestSpace::Instance().allocated_bytes(), allocated);
  // Pages of the memory file count in every process that maps it.
  EXPECT_LE(GuestPagesBytes(), pages + 64 * 1024);
}

}  // namespace
}  // namespace orvex
