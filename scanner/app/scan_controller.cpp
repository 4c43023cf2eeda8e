/*
 * Runs scans on one worker thread and turns the engine's counters into totals, an exit state and a
 * summary. Open makes the two events and the thread, BeginSession writes the session header and
 * keeps what it found, StartScan hands over the work, and EndScan adds up the results. The worker
 * is given the address of params_, so the lists in it must be complete before the start event is
 * set. Close may also follow a failed Open.
 */
#include "scanner/app/scan_controller.h"

#include <algorithm>

#include "common/system_helpers.h"
#include "platform/threads.h"
#include "scanner/app/command_line.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/mailbox_scan.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_ui.h"
#include "scanner/engine/restart_work.h"
#include "scanner/engine/session.h"

namespace orvex {

namespace {

constexpr int kNothingSelectedId = 124;
constexpr win::DWORD kWorkerQuitWait = 10000;
constexpr win::DWORD kInterruptEvery = 100;

}  // namespace

std::vector<std::u16string> CollectScanTargets(const ScanProfileRecord& record) {
  std::vector<std::u16string> targets;
  for (int i = 0; i < kProfileDriveCount; ++i) {
    if (record.Drives[i] == 1) {
      std::u16string root = u"A:\\";
      root[0] = static_cast<WCHAR>(u'A' + i);
      targets.push_back(root);
    }
  }
  const std::uint32_t count = std::min(record.target_count, kMaxProfileTargets);
  for (std::uint32_t i = 0; i < count; ++i) {
    const ProfileTarget& target = record.targets[i];
    if (!(target.flags & kTargetSelected) || (target.flags & kTargetMailStore) || target.path[0] == 0) continue;
    // The path ends at its first null or, when the field is full, after kTargetPathChars
    // characters, so a missing terminator does no harm. Mail stores are passed over above because
    // StartScan gathers them through CollectMailStores.
    std::u16string path(target.path, std::find(target.path, target.path + kTargetPathChars, u'\0'));
    targets.push_back(path);
  }
  return targets;
}

std::u16string JoinTargets(const std::vector<std::u16string>& targets) {
  std::u16string joined;
  for (const std::u16string& target : targets) {
    if (!joined.empty()) joined += u"; ";
    joined += target;
  }
  return joined;
}

ScanController::ScanController(ScannerUi* ui) { params_.ui = ui; }

ScanController::~ScanController() { Close(); }

bool ScanController::Open() {
  // Both events are manual-reset and start unset. Scanning polls the start event with a zero wait,
  // which would use up the signal of an auto-reset event.
  params_.start_event = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  params_.quit_event = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  // Whatever was created before a failure stays in params_, where Close finds and frees it.
  if (!params_.start_event || !params_.quit_event) return false;
  thread_ = StartScanWorker(&params_);
  return thread_ != 0;
}

void ScanController::BeginSession() {
  // The header's own scans run inside this call, so the counters read below already hold their
  // finds.
  LogEntry(kLogSessionHeader, -1, nullptr, 0);
  for (ScanSession* session : EngineInstances()) {
    header_totals_.infected += session->counters[0];
    header_totals_.cleaned += session->counters[2];
  }
}

bool ScanController::Scanning() const {
  return params_.start_event && win::WaitForSingleObject(params_.start_event, 0) == win::WAIT_OBJECT_0;
}

int ScanController::StartScan(int clean) {
  return StartScan(clean, CollectScanTargets(CurrentProfile().record),
                   CollectMailStores(CurrentProfile().record, RunOptions().autostart != 0));
}

int ScanController::StartScan(int clean, std::vector<std::u16string> targets, std::vector<int> stores) {
  SetSampleEnableFlag(ReadSampleEnable());
  if (targets.empty() && stores.empty()) {
    ScannerMessageById(0, kNothingSelectedId, kCaptionErrorId, kMbIconError, kIdOk, 0);
    if (RunOptions().noquestion) EndScan(0);
    return 0;
  }
  // Work scheduled for the restart waits for a run that scans.
  CarryOutRestartWork();
  clean_ = clean != 0;
  // This entry sets the start time from which the closing summary counts the duration, so it comes
  // before the worker is woken.
  LogEntry(kLogScanBegins, -1, nullptr, 0);
  const std::u16string joined = JoinTargets(targets);
  LogEntry(kLogTargets, -1, joined.c_str(), 0);
  ResetPauseStop();
  PrepareScanSettings(clean_ ? 1 : 0);
  ClearAllSessionHooks();
  SuspiciousFiles().clear();
  params_.targets = std::move(targets);
  params_.mailboxes = std::move(stores);
  win::SetEvent(params_.start_event);
  ChannelStatistics(clean_ ? kStatsCleaning : kStatsScanning);
  running_ = true;
  return 1;
}

void ScanController::EndScan(int stopped, std::vector<SuspiciousFileEntry>* candidates) {
  if (ScannerUi* ui = CurrentUi()) ui->SetProgress(-1);
  ClearScanTotals();
  ScanTotals& totals = Totals();
  totals.infected = header_totals_.infected;
  totals.cleaned = header_totals_.cleaned;
  // Emptied once used: a second scan in the same window must not count the header's finds again.
  header_totals_ = ScanTotals{};
  for (ScanSession* session : EngineInstances()) {
    totals.infected += session->counters[0];
    totals.total += session->counters[1];
    totals.cleaned += session->counters[2];
    totals.notes |= session->outcome_flags;
  }
  SetExitState(stopped ? kExitStopped : kExitClean);
  running_ = false;
  // The summary written here reads the totals and then clears them, so the sums must be finished
  // by now.
  LogEntry(stopped ? kLogScanStopped : kLogScanComplete, -1, nullptr, 0);
  // After the swap the global list holds the caller's old entries, which the clear below drops.
  if (candidates) candidates->swap(SuspiciousFiles());
  SuspiciousFiles().clear();
  ScannerRunOptions& run = RunOptions();
  // A command-line run with noquit keeps its run flags. Otherwise they are cleared, and quit asks
  // for the window to close only if this was the command-line run.
  if (!(run.noquit && run.command_line_run)) {
    if (run.quit && run.command_line_run) close_requested_ = true;
    // Later scans of the same window never close it.
    run.autostart = 0;
    run.clean_run = 0;
    run.command_line_run = 0;
  }
}

void ScanController::InterruptWorker() {
  if (thread_) win::CancelSynchronousIo(thread_);
}

bool ScanController::Close() {
  bool ended = true;
  if (thread_) {
    if (Scanning()) ForceStopScan();
    win::SetEvent(params_.quit_event);
    // A cancel reaches only a call the worker is in already: asked again
    // while it has not ended.
    ended = false;
    // The wait answers what the worker sends meanwhile (a prompt, a message
    // box), so that a worker inside SendMessageW cannot hold it up.
    for (win::DWORD waited = 0; !ended && waited < kWorkerQuitWait; waited += kInterruptEvery) {
      // Rounds of 100 ms up to 10000 ms give at most 100 cancel requests.
      InterruptWorker();
      ended = WaitOneWithMessages(thread_, kInterruptEvery) == win::WAIT_OBJECT_0;
    }
    // A worker that does not end is left detached rather than killed.
    win::CloseHandle(thread_);
    thread_ = 0;
  }
  if (params_.start_event) win::CloseHandle(params_.start_event);
  if (params_.quit_event) win::CloseHandle(params_.quit_event);
  // Zeroed handles make a second Close, such as the destructor's, do nothing.
  params_.start_event = params_.quit_event = 0;
  return ended;
}

}  // namespace orvex
