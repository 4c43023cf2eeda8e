// A message-queue timer on a thread of its own that pumps its queue, for a
// module whose calls arrive on threads that end or never pump (the kernel
// service runs each start on a thread of its own). Each tick runs on that
// thread, in the plug-in's module state.
#pragma once

#include <functional>
#include <thread>

#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;

class CPumpedTimer {
 public:
  CPumpedTimer() = default;
  ~CPumpedTimer() { Stop(); }
  CPumpedTimer(const CPumpedTimer&) = delete;
  CPumpedTimer& operator=(const CPumpedTimer&) = delete;

  // Starts the thread and its timer; a running timer is stopped first.
  // False when the timer could not be set.
  bool Start(DWORD period_ms, std::function<void()> tick);
  // Kills the timer and ends the thread, after a tick that is running.
  void Stop();
  bool running() const { return thread_.joinable(); }
  // The timer's id on its thread; 0 when not running.
  win::UINT_PTR timer_id() const { return timer_id_; }

 private:
  void Run(DWORD period_ms, void* started);

  std::thread thread_;
  DWORD thread_id_ = 0;
  win::UINT_PTR timer_id_ = 0;
  std::function<void()> tick_;
};

}  // namespace orvex
