// fgrd.sys: the file-monitor driver, a driver-service program. Run by the
// service manager or in the foreground ("ready" on standard output once it
// watches and serves); SIGTERM or SIGINT ends it: every waiting open is
// allowed first.
#include <signal.h>

#include <cstdio>

#include "outside/fgrd/file_monitor.h"
#include "platform/services.h"

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  orvex::fgrd::FileMonitor monitor;
  if (!monitor.Start()) return 2;
  if (!win::ReportServiceRunning(u"FGRD")) {
    std::fprintf(stderr, "fgrd: FGRD runs already\n");
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  monitor.Stop();
  std::fflush(stderr);
  _exit(0);
}
