/*
 * Checks when a scheduled task is due, given its trigger, its last run and the moment of the look.
 * Tables of tasks go through TaskDue with a TriggerContext that carries the current time, whether
 * this is a service start and the first since boot, and a mask of seen events. One test covers the
 * clock triggers, one the events tied to the service's start, and one the events seen while it
 * runs. The fixture pins the time zone, because daily, weekly and once-a-day rules depend on local
 * time.
 */
#include "outside/kernel/task_trigger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvex::kernel {
namespace {

// Local time is pinned: three hours east of UTC, no daylight saving.
class TaskTriggerTest : public ::testing::Test {
 protected:
  // POSIX counts the TZ offset westward, so "MSK-3" means UTC plus 3 hours. tzset makes the C
  // library take up the new value.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
    setenv("TZ", "MSK-3", 1);
    tzset();
  }
  // An unset TZ must go back to unset, since an empty value is a setting of its own; had_tz_ keeps
  // the two apart.
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
// Wednesday 2024-01-10 12:00:00 UTC, 15:00 local.
constexpr std::int64_t kNow = 1704888000;
constexpr std::uint32_t kNever = kTaskUnset;

// What settings means depends on type: a start time for 0 and 2, a number of hours for 1, packed
// fields for 3 and 4. The defaults go in first so that the fields not named here hold defined
// values. Leaving fail unset means a missed run is not made up for.
SchedulerTask Task(std::uint32_t type, std::uint32_t settings, std::uint32_t last,
                   std::uint32_t fail = kTaskUnset) {
  SchedulerTask task;
  SetTaskDefaults(&task);
  task.TriggerType = type;
  task.TriggerSettings = settings;
  task.LastExec = last;
  task.StartFailSettings = fail;
  return task;
}

// Task times are 32-bit; kNow, 1704888000, and the times near it fit.
std::uint32_t At(std::int64_t t) { return static_cast<std::uint32_t>(t); }

// Weekly settings: 172800 + UTC time of day, week days Monday bit 24.
std::uint32_t Weekly(std::int64_t utc_time_of_day, std::uint32_t day_bits) {
  // The time part stays below 259200, which fits in the low 24 bits, so it can't run into the day
  // bits. Noon UTC on Wednesday gives 216000 with bit 26 set.
  return static_cast<std::uint32_t>(172800 + utc_time_of_day) | (day_bits << 24);
}

// A start time holds for a short while: 59 seconds late still runs, an hour late counts as missed.
// A missed task then follows its fail setting: unset waits, 0 runs at once, and 2 asks for 2 hours
// since the last run, so 3 hours ago is due and 1 hour 59 minutes is not.
TEST_F(TaskTriggerTest, KindAndHistoryGiveTheNextRun) {
  // Neither flag is set, so this look is not a service start. That is why the row for event 0
  // expects false.
  const TriggerContext later{kNow, kNow - kDay, false, false};
  // Daily rows store a date 30 days back to show that just the time of day counts. Repeating rows
  // test the exact edge: 5 hours is due, one second less is not, and periods of 0 or 721 hours
  // never run, even for a task without a last run.
  const struct {
    const char* what;
    SchedulerTask task;
    bool due;
  } cases[] = {
      {"once, now", Task(0, At(kNow), kNever), true},
      {"once, a minute ago", Task(0, At(kNow - 59), kNever), true},
      {"once, in a second", Task(0, At(kNow + 1), kNever), false},
      {"once, already run", Task(0, At(kNow - 10), At(kNow - 5)), false},
      {"once, missed, wait", Task(0, At(kNow - kHour), kNever), false},
      {"once, missed, as soon as possible", Task(0, At(kNow - kHour), kNever, 0), true},
      {"once, missed, 2 hours since the last run", Task(0, At(kNow - kHour), At(kNow - 3 * kHour), 2), true},
      {"once, missed, 2 hours not yet passed", Task(0, At(kNow - kHour), At(kNow - 2 * kHour + 60), 2), false},
      {"repeatedly, never run", Task(1, 5, kNever), true},
      {"repeatedly, 5 hours passed", Task(1, 5, At(kNow - 5 * kHour)), true},
      {"repeatedly, not yet", Task(1, 5, At(kNow - 5 * kHour + 1)), false},
      {"repeatedly, 0 hours", Task(1, 0, kNever), false},
      {"repeatedly, 721 hours", Task(1, 721, kNever), false},
      // 12:00 UTC stored: 15:00 local, which is now.
      {"daily, at the local time", Task(2, At(kNow - 30 * kDay), At(kNow - kDay)), true},
      {"daily, run today already", Task(2, At(kNow - 30 * kDay - kHour), At(kNow - 10)), false},
      {"daily, an hour later", Task(2, At(kNow - 30 * kDay + kHour), At(kNow - kDay)), false},
      {"daily, missed by an hour, wait", Task(2, At(kNow - 30 * kDay - kHour), At(kNow - 2 * kDay)), false},
      {"daily, missed by an hour, at once", Task(2, At(kNow - 30 * kDay - kHour), At(kNow - 2 * kDay), 0), true},
      {"weekly, Wednesday now", Task(3, Weekly(12 * kHour, 1u << 2), kNever), true},
      {"weekly, Thursday only", Task(3, Weekly(12 * kHour, 1u << 3), kNever), false},
      {"weekly, Thursday only, missed last week, at once", Task(3, Weekly(12 * kHour, 1u << 3), kNever, 0), true},
      {"weekly, no days", Task(3, Weekly(12 * kHour, 0), kNever), false},
      {"weekly, bad base", Task(3, (1u << 26) | 5, kNever), false},
      {"unset", Task(kTaskUnset, kTaskUnset, kNever), false},
      {"event 0 after the start", Task(4, 0, kNever), false},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskDue(c.task, later), c.due) << c.what;

  // The same task as the first row, which is due, so Enabled alone makes the difference.
  SchedulerTask disabled = Task(0, At(kNow), kNever);
  disabled.Enabled = 0;
  EXPECT_FALSE(TaskDue(disabled, later));
}

TEST_F(TaskTriggerTest, EventsRunAtTheServicesStart) {
  const TriggerContext first_after_boot{kNow, kNow - 100, true, true};
  const TriggerContext restart{kNow, kNow - kDay, false, true};
  // The upper 16 bits of the settings hold the event number and the lower 16 the least hours
  // between runs. With (0 << 16) | 2, a run 1 hour ago blocks the task and one 3 hours ago
  // doesn't. Event 1 goes by the local date instead, and a restart is enough for it.
  const struct {
    const char* what;
    SchedulerTask task;
    const TriggerContext& context;
    bool due;
  } cases[] = {
      {"boot, first start", Task(4, 0 << 16, kNever), first_after_boot, true},
      {"boot, a restart", Task(4, 0 << 16, kNever), restart, false},
      {"boot, within the minimum interval", Task(4, (0 << 16) | 2, At(kNow - kHour)), first_after_boot, false},
      {"boot, past the minimum interval", Task(4, (0 << 16) | 2, At(kNow - 3 * kHour)), first_after_boot, true},
      {"day, never run", Task(4, 1 << 16, kNever), restart, true},
      {"day, run yesterday", Task(4, 1 << 16, At(kNow - kDay)), restart, true},
      // 13:00 UTC yesterday is 16:00 local yesterday; 21:30 UTC yesterday
      // is 00:30 local today.
      {"day, run today (local)", Task(4, 1 << 16, At(kNow - 14 * kHour - 30 * 60)), restart, false},
      {"a connection is no start event", Task(4, 2 << 16, kNever), first_after_boot, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskDue(c.task, c.context), c.due) << c.what;
}

TEST_F(TaskTriggerTest, SystemEventsRunWhenTheyHappen) {
  // start is false unless given, so the rows below can come due through the events mask alone.
  const auto seen = [](std::uint32_t events, bool start = false) {
    return TriggerContext{kNow, kNow - kDay, false, start, events};
  };
  // Event n is looked up as bit n of the mask, so a task for event 2 ignores bit 5. The minimum
  // interval holds here too: with 12 hours, a run 1 hour ago blocks the logon task and one 13
  // hours ago lets it run. Event 6 stays undue even with every bit set, so an unknown number can't
  // match by chance.
  const struct {
    const char* what;
    SchedulerTask task;
    TriggerContext context;
    bool due;
  } cases[] = {
      {"connection seen", Task(4, 2 << 16, kNever), seen(1u << 2), true},
      {"nothing seen", Task(4, 2 << 16, kNever), seen(0), false},
      {"another event seen", Task(4, 2 << 16, kNever), seen(1u << 5), false},
      {"signatures updated", Task(4, 3 << 16, At(kNow - kDay)), seen(1u << 3), true},
      {"components updated", Task(4, 4 << 16, kNever), seen(1u << 4), true},
      {"logon", Task(4, 5 << 16, kNever), seen(1u << 5), true},
      {"logon within 12 hours of the last run", Task(4, (5 << 16) | 12, At(kNow - kHour)), seen(1u << 5), false},
      {"logon past 12 hours", Task(4, (5 << 16) | 12, At(kNow - 13 * kHour)), seen(1u << 5), true},
      {"day event only at the start", Task(4, 1 << 16, kNever), seen(1u << 5), false},
      {"no such event", Task(4, 6 << 16, kNever), seen(0xFFFFFFFFu), false},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskDue(c.task, c.context), c.due) << c.what;
}

}  // namespace
}  // namespace orvex::kernel
