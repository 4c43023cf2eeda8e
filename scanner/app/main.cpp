// The scanner program: start-up, the console run in place of the main
// window, exit with the scanner's exit code.
#include <string>

#include "platform/text.h"
#include "scanner/app/scan_controller.h"
#include "scanner/app/scanner_app.h"

namespace {

// The command line as the program would get it from GetCommandLineW: the
// arguments that hold blanks are quoted.
std::u16string CommandLineFrom(int argc, char** argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    const std::u16string arg = win::WideFromUtf8(argv[i]);
    if (i) line += u' ';
    const bool quote = arg.empty() || arg.find_first_of(u" \t") != std::u16string::npos;
    if (quote) line += u'"';
    line += arg;
    if (quote) line += u'"';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::u16string line = CommandLineFrom(argc, argv);
  orvex::InitInstance(line.c_str(), orvex::RunConsoleScanner);
  return static_cast<int>(orvex::ExitInstance());
}
