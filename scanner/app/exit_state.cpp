/*
 * Holds the exit code in g_state and moves it on with each event, weighed against the infected and
 * cleaned totals. Those totals must be up to date before an event is fed in. Infections left over
 * outrank the reasons Replaces names, and state 6 stays until ResetExitState.
 */
#include "scanner/app/exit_state.h"

namespace orvex {

namespace {

ScanTotals g_totals;
std::uint32_t g_armed = 0;
std::uint32_t g_state = 0;

bool Replaces(std::uint32_t event) {
  return event == kExitNotDue || event == kExitStartFailed || event == kExitInvalidArgument;
}

}  // namespace

ScanTotals& Totals() { return g_totals; }
void ClearScanTotals() { g_totals = ScanTotals{}; }

void SetExitState(std::uint32_t event) {
  if (!g_armed) {
    g_armed = 1;
    g_state = 0;
    return;
  }
  if (g_state == kExitStoppedInfected) return;
  const std::uint32_t infected = g_totals.infected;
  const std::uint32_t cleaned = g_totals.cleaned;
  if (infected > cleaned) {
    if (g_state == kExitStopped) {
      g_state = kExitStoppedInfected;
      return;
    }
    g_state = kExitInfectedLeft;
    if (event == kExitStopped) g_state = kExitStoppedInfected;
    return;
  }
  // Infections left at an earlier event are not forgotten once the totals balance: from state 1
  // only a stop leads on, to 6, so a later complete scan still exits with 1.
  if (g_state == kExitInfectedLeft) {
    if (event == kExitStopped) g_state = kExitStoppedInfected;
    return;
  }
  if (infected > 0 && infected == cleaned) {
    if (g_state == kExitStopped) {
      g_state = kExitStoppedInfected;
      return;
    }
    g_state = kExitAllCleaned;
    if (Replaces(event)) g_state = event;
    else if (event == kExitStopped) g_state = kExitStoppedInfected;
    return;
  }
  // Nothing infected (or more cleaned than found).
  if (Replaces(event)) {
    g_state = event;
  } else if (event == kExitStopped) {
    g_state = g_state == kExitAllCleaned ? kExitStoppedInfected : kExitStopped;
  }
}

std::uint32_t GetExitCode() { return g_armed ? g_state : static_cast<std::uint32_t>(kExitStartFailed); }

void ResetExitState() {
  g_armed = 0;
  g_state = 0;
}

}  // namespace orvex
