// The stop of a program that runs until SIGTERM or SIGINT: both are blocked
// from the start, so every thread made later inherits the mask and only the
// wait takes them.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace win {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for one of them; the signal's number.
  int Wait() {
    int signal_number = 0;
    while (sigwait(&signals_, &signal_number) != 0) {
    }
    return signal_number;
  }

 private:
  sigset_t signals_;
};

}  // namespace win
