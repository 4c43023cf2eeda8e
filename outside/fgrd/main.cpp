// fgrd.sys: the file-monitor driver, a driver-service program. Run by the
// service manager or in the foreground ("ready" on standard output once it
// watches and serves); SIGTERM or SIGINT ends it: every waiting open is
// allowed first.
#include <unistd.h>

#include <cstdio>

#include "outside/fgrd/file_monitor.h"
#include "platform/services.h"
#include "platform/stop_signals.h"

int main() {
  win::StopSignals stop_signals;

  orvex::fgrd::FileMonitor monitor;
  if (!monitor.Start()) return 2;
  if (!win::ReportServiceRunning(u"FGRD")) {
    std::fprintf(stderr, "fgrd: FGRD runs already\n");
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  stop_signals.Wait();
  monitor.Stop();
  std::fflush(stderr);
  _exit(0);
}
