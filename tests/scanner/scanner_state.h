// The scanner application keeps its run in process-wide state (options,
// worker flags, the results lines, the totals, the window and channel
// seams). Each fixture that runs any of it starts from the values a fresh
// process has, so that no test sees what an earlier one left behind.
#pragma once

#include "scanner/app/command_line.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_ui.h"

namespace orvex::testing {

inline void ResetScannerProcessState() {
  EngineInstances().clear();
  ClearScannerRunOptions();
  ResetWorkerScanState();  // the once-per-scan alarm and notices
  ResetPauseStop();
  SetResultForm(kResultFormScan);
  SetSampleEnableFlag(1);
  SuspiciousFiles().clear();
  SetSystemObjectScanners(nullptr);
  SetReportChannelHooks(nullptr);
  SetScannerUi(nullptr);
  ClearResultsLines();
  ClearScanTotals();
  ResetExitState();
}

}  // namespace orvex::testing
