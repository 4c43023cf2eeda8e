// The scanner's command line: a tokenizer, the static option table with
// exact and prefix rows, the handling of each option, the post-processing
// that turns option values into profile settings, and the echoed command
// line that the scan log and the report channel carry.
//
// Options begin with "/" or "-". Any other token is a target path. Linux
// paths are accepted too and become targets through the drive table: a token
// beginning with "./", "../" or "~/", and a "/" token that takes no option
// and either holds a further "/" or names an existing entry ("/tmp"). A path
// that collides with an option name is given as "./name".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scanner/app/scan_profile.h"

namespace orvex {

using win::UINT;
using win::WCHAR;

// Row kinds. OPT_PREFIX makes the name match the start of the argument.
inline constexpr std::uint32_t OPT_PREFIX = 0x80;
inline constexpr std::uint32_t OPT_SET = 2;
inline constexpr std::uint32_t OPT_CALL = 5;
inline constexpr std::uint32_t OPT_SPECIAL = 6;
inline constexpr std::uint32_t OPT_SPECIAL_PREFIX = 0x87;
inline constexpr std::uint32_t OPT_SWITCH = 0x81;
inline constexpr std::uint32_t OPT_TEXT = 0x83;
inline constexpr std::uint32_t OPT_NUMBER = 0x84;
inline constexpr std::uint32_t OPT_END = 0xFFFFFFFFu;

// Special ids, finished by ApplyArgument.
enum OptionSpecial : std::uint32_t {
  kSpecialNone = 0,
  kSpecialLoad = 1,
  kSpecialLoadTemp = 2,
  kSpecialShext = 3,
  kSpecialOrvexcc = 4,
  kSpecialExt = 5,
  kSpecialDrives = 6,
  kSpecialLogName = 7,
  kSpecialConfig = 8,
  kSpecialExclude = 9,
};

struct CommandLineOption {
  std::uint32_t kind;
  const WCHAR* name;  // without the mark
  union {
    void* field;       // the value the row sets
    void (*routine)(); // OPT_CALL
  } target;
  std::uint32_t size;     // of the target in bytes; OPT_TEXT: capacity in characters
  std::uint32_t value;    // what an OPT_SET row stores
  std::uint32_t special;  // OptionSpecial
};

inline constexpr int kRunConfigChars = 64;
inline constexpr int kRunExcludeChars = 1001;
inline constexpr int kRunEchoChars = 1000;

// Per-run settings only the command line sets; never stored.
struct ScannerRunOptions {
  std::uint8_t quit_switch;  // 0xFF not given, 0 quit-, 1 quit+
  std::int32_t quarantine_override;  // -1 when not given
  std::int32_t infected_action_override;
  std::int32_t clean_override;
  std::uint8_t local;
  std::uint8_t network;
  std::uint8_t nocfg;
  std::uint32_t noquestion;
  std::uint32_t scheduled;
  std::uint32_t shext;
  std::uint32_t quit;
  std::uint32_t noquit;
  std::uint32_t all;
  std::uint32_t cleanmode;
  std::uint32_t testlangversion;
  std::uint32_t crashlog;
  WCHAR config[kRunConfigChars];
  WCHAR exclude[kRunExcludeChars];
  WCHAR echo[kRunEchoChars];
  // Derived.
  std::uint32_t autostart;         // start the scan once the main dialog is up
  std::uint32_t clean_run;         // the automatic start is a cleaning run
  std::uint32_t command_line_run;  // the window may close after the first scan
  std::uint32_t profile_given;     // config= or orvexcc named the profile
  std::uint32_t targets_given;     // a target path was taken in this parse
};

// The one instance.
ScannerRunOptions& RunOptions();
// The target paths of the command line in order, in Windows form, which the
// targets page adds back while the command-line profile is current.
std::vector<std::u16string>& CommandLineTargets();
// Everything zeroed and the target list emptied (start-up does this before
// the profile and the command line are read).
void ClearScannerRunOptions();

// The table, ended by a row of kind OPT_END.
const CommandLineOption* CommandLineOptionTable();

// One token of the argument list.
struct ArgumentNode {
  WCHAR* text;   // std::malloc'd
  int depth;     // 0 on the command line, n inside the n-th nested load= file
  ArgumentNode* next;
};

// Frees the nodes after `head` (not `head` itself).
void FreeArgumentList(ArgumentNode* head);

// Splits the text into tokens and links them in after `after`, ahead of the
// nodes that followed it; each new node gets `depth`. The number of tokens
// linked.
int TokenizeCommandLine(const WCHAR* text, ArgumentNode* after, int depth = 0);

// Stores a value of 1, 2 or 4 bytes into the row's target; 0 for any other
// size.
int SetOptionValue(const CommandLineOption* row, std::uint32_t value);

// 1 when a row took the text (without its mark); *special is its special id.
int MatchOption(const WCHAR* text, std::uint32_t* special);

// 1 when the token was taken, 0 when it names no option. *hidden is set when
// a second "/" follows the mark. A load= file is linked in after `node`.
int ApplyArgument(ArgumentNode* node, int* hidden);

// 0 an argument was invalid, 1 no argument after the program name,
// 2 arguments applied, 3 started by the shell extension.
int ParseCommandLine(const WCHAR* command_line);

// How the invalid-argument message reaches the user: start-up installs the
// scanner's message box. Without one the text goes to standard error unless
// `noquestion` is set. Returns the answer.
using CommandLineMessageBox = int (*)(const WCHAR* text, int caption_id, UINT style,
                                      int default_answer);
CommandLineMessageBox SetCommandLineMessageBox(CommandLineMessageBox box);

// The help: the UI layer installs the help viewer ("ms-its:orvex.chm",
// context 1001); without one the usage text goes to standard output.
using ScannerHelpViewer = void (*)(const WCHAR* url, UINT command, DWORD context);
ScannerHelpViewer SetScannerHelpViewer(ScannerHelpViewer viewer);
void ShowScannerHelp();
// The usage text (UTF-8).
const char* ScannerUsageText();

}  // namespace orvex
