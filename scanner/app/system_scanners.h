// The engine host's boot-record and memory scans behind the scan worker's
// system object routines.
#pragma once

namespace orvex {

// Installs them with SetSystemObjectScanners; the program does so before
// start-up.
void InstallSystemObjectScanners();

}  // namespace orvex
