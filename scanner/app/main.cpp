// The scanner program: start-up, the main dialog or the console run, exit
// with the scanner's exit code.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "platform/ui/display_probe.h"
#include "scanner/app/report_channel.h"
#include "scanner/app/scan_controller.h"
#include "scanner/app/scanner_dlg.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/system_scanners.h"

namespace {

// A relative report name of the command line, "/report=r.txt", names a
// file in the user's folder; a Windows-style name (a drive or a backslash)
// keeps the meaning it has for the program.
std::string AbsoluteReportOption(const std::string& arg) {
  static constexpr const char* kNameOptions[] = {"report=", "log=", "w=", "wa="};
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return arg;
  for (const char* option : kNameOptions) {
    const std::size_t n = std::strlen(option);
    if (arg.size() <= n + 1 || strncasecmp(arg.c_str() + 1, option, n) != 0) continue;
    const std::string name = arg.substr(n + 1);
    if (name[0] == '/' || name[0] == '~' || name.find('\\') != std::string::npos ||
        (name.size() > 1 && name[1] == ':'))
      return arg;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(name, error);
    return error ? arg : arg.substr(0, n + 1) + absolute.lexically_normal().string();
  }
  return arg;
}

// Start-up makes the program's folder the working folder, so a relative
// Linux path of the user's is made absolute first (as the shell meant it).
std::string AbsoluteIfRelativePath(const std::string& arg) {
  if (arg.empty()) return arg;
  if (arg[0] == '-' || arg[0] == '/') return AbsoluteReportOption(arg);
  if (arg[0] == '~') return arg;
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
    std::u16string arg = win::WideFromLinuxBytes(i ? AbsoluteIfRelativePath(argv[i]) : std::string(argv[i]));
    // A word is one word: what would end it in the command line stands as
    // the name escape of its byte, which paths resolve back to that byte.
    for (char16_t& c : arg)
      if (c == u'"' || c == u'\r' || c == u'\n') c = win::EscapeOfLinuxByte(static_cast<unsigned char>(c));
    if (i) line += u' ';
    const bool quote = arg.empty() || arg.find_first_of(u" \t") != std::u16string::npos;
    if (quote) line += u'"';
    line += arg;
    if (quote) line += u'"';
  }
  return line;
}

// The main dialog when a display can be opened and ORVEX_CONSOLE is not 1;
// else the terminal. Asked before Qt's application object exists, which
// would end the process without a display.
orvex::MainWindowRunner ChooseRunner() {
  const char* console = std::getenv("ORVEX_CONSOLE");
  if (console && std::strcmp(console, "1") == 0) return orvex::RunConsoleScanner;
  std::string display;
  switch (win::ProbeDisplay(&display)) {
    case win::DisplayProbe::kAvailable:
      return orvex::RunWindowScanner;
    case win::DisplayProbe::kFailed:
      std::fprintf(stderr, "orvex: cannot open the display \"%s\"; scanning in the terminal\n", display.c_str());
      break;
    case win::DisplayProbe::kNone:
      break;
  }
  return orvex::RunConsoleScanner;
}

}  // namespace

int main(int argc, char** argv) {
  const std::u16string line = CommandLineFrom(argc, argv);
  // The report channel to the on-demand scan module, behind the report seam.
  orvex::InstallReportChannelHooks();
  orvex::InstallSystemObjectScanners();
  orvex::InitInstance(line.c_str(), ChooseRunner());
  return static_cast<int>(orvex::ExitInstance());
}
