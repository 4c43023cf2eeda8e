// When a scheduled task is due. The trigger kinds and the missed-start
// choices are the scheduler wizard's encoding of the task record:
//
//   TriggerType 0 once        TriggerSettings: the instant, seconds since 1970 (UTC)
//               1 repeatedly  hours, 1 to 720, after the last run; at once if never run
//               2 daily       seconds since 1970 whose time of day (local) is the run time
//               3 weekly      bits 0-23 172800 + time of day (UTC seconds), bits 24-30
//                             the week days Monday to Sunday
//               4 on an event bits 16-31 the event, bits 0-15 the minimum hours
//                             between runs (0 none). Events 0 (the service's first
//                             start after boot) and 1 (its first start of the day)
//                             are looked at when the service starts; 2-5 when they
//                             happen (system_events.h)
//   StartFailSettings  0xFFFFFFFF wait for the next time; 0 run as soon as
//                      possible; 1-720 run when that many hours passed since
//                      the last run
#pragma once

#include <cstdint>

#include "common/scheduler_task.h"

namespace orvex::kernel {

// A scheduled time counts as met, not missed, for this long after it.
constexpr std::int64_t kOnTimeWindow = 60;

struct TriggerContext {
  std::int64_t now;          // seconds since 1970
  std::int64_t boot_time;    // when this computer started
  bool first_start_after_boot;  // this service run is the first since boot
  bool service_start;        // the scheduler's first look at its tasks
  std::uint32_t events = 0;  // bits 1 << n of the system events seen since the last look
};

// The latest scheduled instant at or before `now` (the time zone is the
// process's local one), or -1 when there is none (an event trigger, a bad
// setting, a time not reached).
std::int64_t LatestScheduledTime(std::uint32_t type, std::uint32_t settings, std::int64_t now,
                                 std::uint32_t last_exec);

// True when the task should run now.
bool TaskDue(const SchedulerTask& task, const TriggerContext& context);

}  // namespace orvex::kernel
