/*
 * Decides whether a task should start now from its trigger, its last run and the context, and
 * keeps no state of its own. TaskDue judges event triggers itself; for timed ones it asks
 * LatestScheduledTime for the most recent planned instant and compares that with the last run, so
 * one instant leads to one run. This needs the caller to record each run in LastExec. Daily and
 * weekly times are worked out in local calendar time, so they keep their clock time when daylight
 * saving changes.
 */
#include "outside/kernel/task_trigger.h"

#include <ctime>

namespace orvex::kernel {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
constexpr std::uint32_t kMaxHours = 720;
constexpr std::uint32_t kWeekBase = 172800;
constexpr std::uint32_t kLastEvent = 5;  // user logon

bool Never(std::uint32_t last_exec) { return last_exec == kTaskUnset; }

// Local broken-down time of an instant.
std::tm Local(std::int64_t instant) {
  std::time_t t = static_cast<std::time_t>(instant);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// The instant of the local day of `day` at the local time of day of `clock`.
std::int64_t AtLocalTime(const std::tm& day, const std::tm& clock) {
  std::tm when = day;
  when.tm_hour = clock.tm_hour;
  when.tm_min = clock.tm_min;
  when.tm_sec = clock.tm_sec;
  // -1 makes mktime work out daylight saving for the resulting time instead of reusing the flag
  // copied from `day`.
  when.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&when));
}

std::int64_t ShiftDays(std::int64_t instant, int days) {
  std::tm local = Local(instant);
  // mktime normalises the date, so day 0 of March becomes the last of February. Subtracting 86400
  // seconds would miss the same clock time on days of 23 or 25 hours.
  local.tm_mday += days;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace

std::int64_t LatestScheduledTime(std::uint32_t type, std::uint32_t settings, std::int64_t now,
                                 std::uint32_t last_exec) {
  if (type == kTaskUnset || settings == kTaskUnset) return -1;
  switch (type) {
    case 0:
      return static_cast<std::int64_t>(settings) <= now ? static_cast<std::int64_t>(settings) : -1;
    case 1: {
      if (settings < 1 || settings > kMaxHours) return -1;
      // Without a previous run the present moment is the scheduled one, which makes the task due
      // at once.
      if (Never(last_exec)) return now;
      const std::int64_t next = static_cast<std::int64_t>(last_exec) + settings * kHour;
      return next <= now ? next : std::int64_t{-1};
    }
    case 2: {
      const std::tm clock = Local(settings);
      std::int64_t today = AtLocalTime(Local(now), clock);
      // With a run time of 08:30, a look at 07:00 yields yesterday's 08:30.
      return today <= now ? today : AtLocalTime(Local(ShiftDays(now, -1)), clock);
    }
    case 3: {
      const std::uint32_t days = (settings >> 24) & 0x7F;
      const std::uint32_t base = settings & 0xFFFFFF;
      // The base must lie in 172800 to 259199; 203400, for example, is 172800 + 30600, or 08:30
      // UTC.
      if (days == 0 || base < kWeekBase || base >= kWeekBase + kDay) return -1;
      const std::tm clock = Local(base);  // the UTC time of day, seen locally
      // Eight days are tried: if today is the only chosen day and its time is still ahead, the
      // match is the same weekday a week ago.
      for (int back = 0; back <= 7; ++back) {
        const std::int64_t day = ShiftDays(now, -back);
        const std::tm local = Local(day);
        const int monday_first = (local.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
        if (!(days & (1u << monday_first))) continue;
        const std::int64_t at = AtLocalTime(local, clock);
        if (at <= now) return at;
      }
      return -1;
    }
    default:
      return -1;
  }
}

bool TaskDue(const SchedulerTask& task, const TriggerContext& context) {
  if (!task.Enabled) return false;
  const std::uint32_t last = task.LastExec;
  if (task.TriggerType == 4) {
    if (task.TriggerSettings == kTaskUnset) return false;
    const std::uint32_t event = task.TriggerSettings >> 16;
    // The range is tested first because shifting a 32-bit value by 32 or more is undefined.
    const bool happened = event < 32 && ((context.events >> event) & 1u);
    if (!context.service_start && !happened) return false;
    const std::uint32_t min_hours = task.TriggerSettings & 0xFFFF;
    // The minimum gap holds back every event, including both service starts.
    if (!Never(last) && min_hours &&
        context.now - static_cast<std::int64_t>(last) < static_cast<std::int64_t>(min_hours) * kHour)
      return false;
    if (event >= 2) return event <= kLastEvent && happened;
    if (!context.service_start) return false;
    if (event == 0) return context.first_start_after_boot;
    if (event == 1) {
      if (Never(last)) return true;
      // Calendar days are compared, not elapsed hours: after a run at 23:50, a start at 00:10 is
      // the first of a new day.
      const std::tm then = Local(last), today = Local(context.now);
      return then.tm_year != today.tm_year || then.tm_yday != today.tm_yday;
    }
    return false;
  }
  const std::int64_t scheduled = LatestScheduledTime(task.TriggerType, task.TriggerSettings, context.now, last);
  if (scheduled < 0) return false;
  // A last run at or after the planned instant has already served it.
  if (!Never(last) && static_cast<std::int64_t>(last) >= scheduled) return false;
  // An hourly interval that has passed is due however late it is; the other kinds count as missed
  // after the window.
  if (task.TriggerType == 1 || context.now - scheduled <= kOnTimeWindow) return true;
  // Missed: the service was not running, or busy, at the time.
  const std::uint32_t fail = task.StartFailSettings;
  if (fail == kTaskUnset) return false;
  if (fail == 0) return true;
  if (fail > kMaxHours) return false;
  // With a setting of 6, a missed task waits until six hours after its last run; one that never
  // ran starts at once.
  return Never(last) || context.now - static_cast<std::int64_t>(last) >= static_cast<std::int64_t>(fail) * kHour;
}

}  // namespace orvex::kernel
