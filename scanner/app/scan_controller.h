// The scan controller: starts the worker, starts and ends scans, sums the
// engine instances' counters into the exit state and the summary. It needs
// no window: the main dialog drives it from its buttons and messages, the
// console run from the command line.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scan_worker.h"

namespace orvex {

class ScannerUi;

// The checked drives ("C:\") and the checked targets of a record, in order.
std::vector<std::u16string> CollectScanTargets(const ScanProfileRecord& record);
// Targets joined by "; ".
std::u16string JoinTargets(const std::vector<std::u16string>& targets);

class ScanController {
 public:
  explicit ScanController(ScannerUi* ui);
  ~ScanController();
  ScanController(const ScanController&) = delete;
  ScanController& operator=(const ScanController&) = delete;

  // The events and the worker thread; false when they cannot be made.
  bool Open();
  // The session's results list: header, version, checks (log kind 5).
  void BeginSession();
  // 1 when a scan started. With nothing to scan: message 124 and, under
  // `noquestion`, EndScan (complete) at once.
  int StartScan(int clean);
  // The same with the lists the main dialog's targets page collected.
  int StartScan(int clean, std::vector<std::u16string> targets, std::vector<int> stores);
  // After the worker's end (ok 0: stopped). The submission candidates of the
  // scan go to `candidates` when given (the main dialog offers them), else
  // they are dropped.
  void EndScan(int stopped, std::vector<SuspiciousFileEntry>* candidates = nullptr);
  bool Scanning() const;
  bool CleaningRun() const { return clean_; }
  // The end of the first scan asked the window to close (quit).
  bool CloseRequested() const { return close_requested_; }
  // Stops a running scan, ends the worker (10 s at most); true when it ended.
  bool Close();
  // Once the scan is to stop: ends the blocking file call the worker may be
  // in (a wait for another process's lock), so that it sees the stop.
  void InterruptWorker();

 private:
  ScanWorkerParams params_{};
  win::HANDLE thread_ = 0;
  bool clean_ = false;
  bool running_ = false;
  bool close_requested_ = false;
  // What the session header's memory and boot scans found (infected and
  // cleaned objects), counted in the next scan's totals: a scan's settings
  // start its counters from 0.
  ScanTotals header_totals_{};
};

// The console run: the session's list, the automatic scan when the command
// line asked for one, the report file. Lines go to standard output, the
// progress to standard error.
void RunConsoleScanner();

}  // namespace orvex
