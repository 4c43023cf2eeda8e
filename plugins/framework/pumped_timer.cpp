/*
 * Calls a function periodically on a separate thread, from a window-less timer served by that
 * thread's message loop. Start blocks until Run reports through a promise whether the timer was
 * set; Stop posts WM_QUIT and joins.
 */
#include "plugins/framework/pumped_timer.h"

#include <future>

#include "platform/messages.h"
#include "platform/threads.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/service_module.h"

namespace orvex {
namespace {

// The tick of the pumping thread, which its timer procedure runs.
thread_local std::function<void()>* t_tick = nullptr;

void TimerTick(win::HWND, win::UINT, win::UINT_PTR, DWORD) {
  if (t_tick && *t_tick) (*t_tick)();
}

}  // namespace

bool CPumpedTimer::Start(DWORD period_ms, std::function<void()> tick) {
  // The old thread must be gone first: it may be running `tick_`, and assigning to a joinable
  // std::thread terminates the process.
  Stop();
  tick_ = std::move(tick);
  std::promise<bool> started;
  std::future<bool> set = started.get_future();
  thread_ = std::thread([this, period_ms, &started] { Run(period_ms, &started); });
  if (set.get()) return true;
  thread_.join();
  return false;
}

void CPumpedTimer::Run(DWORD period_ms, void* started_pointer) {
  ServiceModuleStateScope scope;
  auto* started = static_cast<std::promise<bool>*>(started_pointer);
  win::EnsureThreadMessageQueue();
  t_tick = &tick_;
  thread_id_ = win::GetCurrentThreadId();
  timer_id_ = win::SetTimer(0, 0, period_ms, &TimerTick);
  const bool ok = timer_id_ != 0;
  // The promise lives on Start's stack and is gone once Start returns, so `started` must not be
  // used after this.
  started->set_value(ok);
  if (!ok) return;
  win::MSG msg;
  while (win::GetMessageW(&msg, 0, 0, 0) > 0) win::DispatchMessageW(&msg);
  win::KillTimer(0, timer_id_);
  win::ReleaseThreadMessageQueue();
  t_tick = nullptr;
}

void CPumpedTimer::Stop() {
  if (!thread_.joinable()) return;
  // The queue exists from before Start returned, so the quit is never lost.
  win::PostThreadMessageW(thread_id_, win::WM_QUIT, 0, 0);
  // Stop must not be called from the tick, since a thread cannot join itself.
  thread_.join();
  thread_id_ = 0;
  timer_id_ = 0;
}

}  // namespace orvex
