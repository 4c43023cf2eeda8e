// The scanner's exit code: a small state machine fed by start-up and by the
// end of every scan, reading the infected and cleaned totals.
#pragma once

#include <cstdint>

namespace orvex {

enum ScannerExitCode : std::uint32_t {
  kExitClean = 0,
  kExitInfectedLeft = 1,
  kExitAllCleaned = 2,
  kExitStopped = 5,
  kExitStoppedInfected = 6,
  kExitNotDue = 7,
  kExitStartFailed = 128,
  kExitInvalidArgument = 129,
};

// The five scan totals: infected objects found, objects scanned, infected
// objects cleaned, infections active in memory, note flags (footnotes of the
// scan log). Summed over the engine instances at the end of every scan.
struct ScanTotals {
  std::uint32_t infected;
  std::uint32_t total;
  std::uint32_t cleaned;
  std::uint32_t active;
  std::uint32_t notes;
};
static_assert(sizeof(ScanTotals) == 20);

// The one instance.
ScanTotals& Totals();
void ClearScanTotals();

// Feeds one event (0 scan complete, 5 stopped or failed, 7, 128, 129) into
// the state, reading Totals(). The first call only arms the state with 0.
void SetExitState(std::uint32_t event);
// The state when armed, else 128.
std::uint32_t GetExitCode();
// Unarmed again (tests and start-up).
void ResetExitState();

}  // namespace orvex
