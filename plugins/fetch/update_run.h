// The update run and the module state around it: one run at a time on the
// module's worker thread, from the version file over the choice of items
// and the downloads to the installs, the restart and the record of when it
// ran; and the idle status the module shows between runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "plugins/fetch/fetch_host.h"
#include "plugins/fetch/transfers.h"
#include "plugins/fetch/updater_settings.h"
#include "plugins/fetch/version_file.h"

namespace orvex::fetch {

// What the module object keeps for its runs.
struct UpdateRunner {
  ~UpdateRunner();
  std::mutex run_mutex;  // tried, never waited for
  std::atomic<std::uint32_t> running{0};
  std::atomic<std::uint32_t> stop{0};
  std::atomic<std::uint32_t> restart_pending{0};
  std::atomic<std::int32_t> last_update_attempt{-1};
  EngineInfo engine_info{};
  WCHAR install_dir[260] = {};
  CTransferSession session;
  std::uint32_t run_state[2] = {8, 0};  // RunStateBlock: size, running

  // The worker and its parameters, under `worker_lock`.
  std::mutex worker_lock;
  std::condition_variable worker_ended;
  std::thread worker;
  bool worker_done = false;  // its run is over; the thread is ending
  std::uint32_t worker_automatic = 1;
  WCHAR worker_profile[256] = {};
  WCHAR worker_alternative[256] = {};
  DWORD worker_client = 0;
};
UpdateRunner& Runner();

// Host code 13 with the RunStateBlock.
void PublishRunState();
// Host code 8 into the engine information; its first word is kept.
void QueryEngineInfo();
// Host code 1 with {1}, then the status with the database version.
void NotifyStateChanged();
// While no run is active: idle (or waiting for restart) with the current
// profile's server and update type.
void RefreshIdleStatus();
// 0 when stopping; else 1 when host code 15 answers non-zero, 2 otherwise.
DWORD QueryModuleState();

// The profile's settings (empty name: the current profile) over the
// defaults; false when the host opened no key (the defaults stay).
bool LoadSettingsOfProfile(const WCHAR* profile, UpdaterSettings* settings);

// False when nothing started (a run is active or a worker exists).
bool StartUpdateThread(std::uint32_t automatic, const WCHAR* profile, const WCHAR* alternative,
                       DWORD client_process_id);
// Waits up to the time-out; a worker still running then is aborted and
// left to end on its own.
void StopUpdateThread(DWORD timeout_ms);
void AbortTransfer();
void RunNowOrAbort(DWORD client_process_id, DWORD button);

DWORD RunWithProfile(std::uint32_t automatic, const WCHAR* profile, DWORD client_process_id,
                     bool alternative_follows);
DWORD RunUpdate(std::uint32_t automatic, const UpdaterSettings& settings, DWORD client_process_id,
                bool alternative_follows);

// The accepted bits of the user's choice for choice flags `g` and update
// type `t`.
DWORD AskUpdateChoice(std::uint32_t g, const Items& items, DWORD client_process_id, std::uint32_t t);
void ShowInstallError(DWORD result, DWORD exit_code, DWORD client_process_id);

// The list text of AskUpdateChoice: each component offered, with its
// version (string 342), at most 1792 characters.
std::u16string ComponentListText(const Items& items);

// The throttle of automatic runs: E = `update_prob`, divided by the whole
// hours since the last attempt when there are any; with E not 0 and
// `max_delay` after now, one draw (0..32767) stops the run unless
// (r x E - 1) / 32767 is 0 in unsigned 32-bit arithmetic.
bool ThrottleStops(std::uint32_t update_prob, std::uint32_t max_delay, std::uint32_t now,
                   std::int32_t last_update_attempt, const std::function<std::uint32_t()>& draw);

// Tests: the time the run takes as now, which also seeds the run's
// generator (0: the clock).
void SetRunClockForTesting(std::uint32_t now);

}  // namespace orvex::fetch
