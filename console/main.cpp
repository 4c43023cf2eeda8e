// orvexcon: the control centre. It runs hidden in the tray once it has
// reached the kernel service; a second start in the same login session
// brings the first forward and ends.
#include <string>

#include "console/console_app.h"
#include "console/settings_dialogs.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) command_line += std::string(i > 1 ? " " : "") + argv[i];
  // The application object of the program, as the class library expects.
  static orvex::console::CConsoleApp app(win::WideFromUtf8(command_line));
  // The dialogs the windows run, the start-up's clean-up among them.
  orvex::console::InstallSettingsDialogs();
  return app.RunApplication(argc, argv);
}
