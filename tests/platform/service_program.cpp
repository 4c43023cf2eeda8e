// A service's program for the service manager's tests. The first argument
// says how it behaves: "serve NAME" reports NAME running and waits for
// SIGTERM; "quit" ends before it reports; "silent [FILE]" never reports
// (its process id written to FILE when given).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/services.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (argc < 2 || std::strcmp(argv[1], "quit") == 0) return 3;
  if (std::strcmp(argv[1], "serve") == 0 && argc >= 3) {
    if (!win::ReportServiceRunning(win::WideFromUtf8(argv[2]).c_str())) return 4;
  }
  if (std::strcmp(argv[1], "silent") == 0 && argc >= 3) {
    FILE* out = std::fopen(argv[2], "w");
    if (out) {
      std::fprintf(out, "%d", static_cast<int>(getpid()));
      std::fclose(out);
    }
  }
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
