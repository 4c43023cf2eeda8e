// A module's message-queue timer on a thread that pumps: it ticks on that
// thread, and ends with Stop.
#include "plugins/framework/pumped_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/threads.h"

namespace orvex {
namespace {

TEST(PumpedTimer, TicksOnItsOwnThreadUntilStopped) {
  CPumpedTimer timer;
  std::atomic<int> ticks{0};
  std::atomic<DWORD> tick_thread{0};
  // The callback runs on the timer's own thread, so all it shares with the test is atomic.
  ASSERT_TRUE(timer.Start(20, [&] {
    tick_thread = win::GetCurrentThreadId();
    ++ticks;
  }));
  EXPECT_NE(timer.timer_id(), 0u);
  // Polls for at most 500 x 10 ms, so a slow machine gets five seconds and a fast one moves on
  // after the third tick.
  for (int i = 0; i < 500 && ticks < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ticks.load(), 3);
  EXPECT_NE(tick_thread.load(), win::GetCurrentThreadId());
  timer.Stop();
  EXPECT_FALSE(timer.running());
  const int after = ticks;
  // 80 ms is four periods of 20 ms, enough for a timer that still ran to change the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(ticks.load(), after);
}

TEST(PumpedTimer, StartsAgainAndStopsFromTheDestructor) {
  std::atomic<int> first{0}, second{0};
  {
    CPumpedTimer timer;
    ASSERT_TRUE(timer.Start(10, [&] { ++first; }));
    // Starts again without a Stop between; from here the second callback has to tick.
    ASSERT_TRUE(timer.Start(10, [&] { ++second; }));
    for (int i = 0; i < 500 && second < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The block's end destroyed the timer. The counters live outside it because the callbacks hold
  // references to them.
  const int a = first, b = second;
  EXPECT_GE(b, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(first.load(), a);
  EXPECT_EQ(second.load(), b);
}

}  // namespace
}  // namespace orvex
