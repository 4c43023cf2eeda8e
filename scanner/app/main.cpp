// The scanner program: start-up, the console run in place of the main
// window, exit with the scanner's exit code.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/text.h"
#include "scanner/app/report_channel.h"
#include "scanner/app/scan_controller.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/system_scanners.h"

namespace {

// Start-up makes the program's folder the working folder, so a relative
// Linux path of the user's is made absolute first (as the shell meant it).
std::string AbsoluteIfRelativePath(const std::string& arg) {
  if (arg.empty() || arg[0] == '-' || arg[0] == '/' || arg[0] == '~') return arg;
  const bool marked = arg.rfind("./", 0) == 0 || arg.rfind("../", 0) == 0 || arg == "." || arg == "..";
  struct stat st;
  if (!marked && (arg.find('\\') != std::string::npos || stat(arg.c_str(), &st) != 0)) return arg;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(arg, error);
  if (error) return arg;
  std::string text = absolute.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The command line as the program would get it from GetCommandLineW: the
// arguments that hold blanks are quoted.
std::u16string CommandLineFrom(int argc, char** argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    const std::u16string arg = win::WideFromUtf8(i ? AbsoluteIfRelativePath(argv[i]) : std::string(argv[i]));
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
  // The report channel to the on-demand scan module, behind the report seam.
  orvex::InstallReportChannelHooks();
  orvex::InstallSystemObjectScanners();
  orvex::InitInstance(line.c_str(), orvex::RunConsoleScanner);
  return static_cast<int>(orvex::ExitInstance());
}
