// The engine host's boot-record and memory scans behind the scan worker's
// system object routines, and its answers to the engine's repair requests.
#pragma once

namespace orvex {

// Installs them with SetSystemObjectScanners; the program does so before
// start-up.
void InstallSystemObjectScanners();

}  // namespace orvex
