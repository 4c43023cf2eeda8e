#include "scanner/engine/engine_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/module_loader.h"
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
    return win::LinuxToWindowsPath(folder) + u"\\";
  }
};

TEST_F(EnginePoolTest, ThreadsShareABoundedSetOfSessionsNeverOneAtOnce) {
  EnginePool pool;
  ASSERT_EQ(pool.Open(Install().c_str(), 2), 0);
  ASSERT_EQ(pool.size(), 2);
  std::atomic<int> in_use[2] = {0, 0};
  std::atomic<int> shared{0}, versions{0};
  std::atomic<bool> run{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (run) {
        PooledSession pooled(pool);
        ScanSession* session = pooled.get();
        if (!session) continue;
        std::atomic<int>& owner = in_use[session->pool_slot];
        if (owner.exchange(1) != 0) ++shared;
        std::uint32_t build = 0;
        if (GetEngineVersion(session, &build, nullptr, nullptr, nullptr, nullptr) == 1 && build != 0) ++versions;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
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

}  // namespace
}  // namespace orvex
