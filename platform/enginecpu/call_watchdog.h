// Ends run-away engine calls. One thread serves the whole process: a call
// arms its deadline before it starts and disarms it when it returns; when a
// deadline passes first, its stop function runs on the watchdog's thread,
// and again every few milliseconds until the call is disarmed. Arming and
// disarming take an uncontended lock and no system call, except when a
// deadline comes before every other the watchdog waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvex::enginecpu {

class CallWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Stop = void (*)(void* context);

  // The process's watchdog; its thread starts at the first Arm.
  static CallWatchdog& Instance();

  // Returns the ticket that Disarm takes.
  std::uint64_t Arm(Clock::time_point deadline, Stop stop, void* context);

  // Once this returns, the stop function of the ticket never runs (it may
  // have run already).
  void Disarm(std::uint64_t ticket);

 private:
  CallWatchdog() = default;
  void Run();

  struct Armed {
    std::uint64_t ticket;
    Clock::time_point deadline;
    Stop stop;
    void* context;
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Armed> armed_;
  Clock::time_point wake_at_ = Clock::time_point::max();
  std::uint64_t next_ticket_ = 1;
  bool started_ = false;
};

}  // namespace orvex::enginecpu
