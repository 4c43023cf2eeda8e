// The control centre's application object: the resource chain, the main
// window run hidden, its accelerators and the command line.
#pragma once

#include "console/win_names.h"
#include <string>

#include "platform/ui/afx.h"

namespace orvex::console {

// True when the command line asks to wait for the service ("/WAITSERVICE"
// anywhere, in any case, with '-' for '/').
bool ParseCommandLine(const std::u16string& command_line);

class CConsoleApp : public afx::CWinApp {
 public:
  explicit CConsoleApp(std::u16string command_line) : command_line_(std::move(command_line)) {}
  // Runs the main window to its end; FALSE, so no loop of its own follows.
  BOOL InitInstance() override;
  BOOL PreTranslateMessage(win::MSG* msg) override;

 private:
  std::u16string command_line_;
};

}  // namespace orvex::console
