#include "platform/enginecpu/call_watchdog.h"

#include <algorithm>
#include <thread>

namespace orvex::enginecpu {

namespace {
// How soon an expired call that has not returned is stopped again.
constexpr std::chrono::milliseconds kStopRepeat{10};
}  // namespace

CallWatchdog& CallWatchdog::Instance() {
  // Never destroyed: the thread may still wait on it while the process ends.
  static CallWatchdog* watchdog = new CallWatchdog;
  return *watchdog;
}

std::uint64_t CallWatchdog::Arm(Clock::time_point deadline, Stop stop, void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  armed_.push_back({ticket, deadline, stop, context});
  if (!started_) {
    std::thread([this] { Run(); }).detach();
    started_ = true;
  }
  // The watchdog sleeps until its earliest deadline; a later one waits for
  // that wake-up, an earlier one needs a wake-up of its own.
  if (deadline < wake_at_) {
    wake_at_ = deadline;
    wake_.notify_one();
  }
  return ticket;
}

void CallWatchdog::Disarm(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto armed = std::find_if(armed_.begin(), armed_.end(), [ticket](const Armed& a) { return a.ticket == ticket; });
  if (armed != armed_.end()) armed_.erase(armed);
}

void CallWatchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (Armed& armed : armed_) {
      if (armed.deadline <= now) {
        // Under the lock: the call is not disarmed yet, so no later call
        // on the same CPU can have started. A stop that lands before the
        // emulator has begun the call is dropped by it, so the stop is
        // repeated until the call is disarmed.
        armed.stop(armed.context);
        armed.deadline = now + kStopRepeat;
      }
      earliest = std::min(earliest, armed.deadline);
    }
    wake_at_ = earliest;
    if (earliest == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, earliest);
  }
}

}  // namespace orvex::enginecpu
