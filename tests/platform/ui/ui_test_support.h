// Qt and the window layer for a test, on the offscreen platform plug-in so
// that no display is needed.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/ui/afx.h"

namespace orvex::testing {

inline void StartUi() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt wants a private runtime folder; a fresh one keeps it quiet.
  static std::string runtime = [] {
    char folder[] = "/tmp/orvex-ui-XXXXXX";
    const char* made = mkdtemp(folder);
    return std::string(made ? made : "/tmp");
  }();
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  afx::EnsureUiApplication();
}

}  // namespace orvex::testing
