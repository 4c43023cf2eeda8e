/*
 * Turns the command line into changes to the current scan profile and the run options. The text is
 * split into a linked list of words, and each word after the program name is tried against the
 * option table, then as a target. Words from a load= file are linked in right behind the word that
 * named it, so they take effect at that place. Options write straight into the shared record as
 * they are met, so their order matters. Action overrides and drive choices are kept aside and
 * applied after the last word, on top of whatever profile was loaded.
 */
#include "scanner/app/command_line.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/extension_model.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/app/target_class.h"

namespace orvex {

namespace {

constexpr int kInvalidArgumentId = 386;
constexpr int kEmptyArgumentId = 398;
constexpr int kErrorCaptionId = 144;
constexpr UINT kMbOk = 0;
constexpr UINT HH_HELP_CONTEXT = 0x000F;
constexpr DWORD kHelpContext = 1001;
constexpr const WCHAR* kHelpUrl = u"ms-its:orvex.chm";
constexpr int kMessageChars = 2048;
// load= files may name further files; nesting ends here so that a file that
// loads itself cannot grow the argument list without end.
constexpr int kMaxLoadDepth = 8;
constexpr std::uint32_t kActionClean = 2;
// A bit apart from the plain actions 2, 4, 8 and 16, because it is combined with them by OR.
constexpr std::uint32_t kActionQuarantine = 0x10000;

const char kUsage[] =
    "Usage: orvex [options] [targets]\n"
    "\n"
    "Options begin with \"/\" or \"-\" and ignore case; \"//\" or \"-/\" applies an\n"
    "option without echoing it in the scan log.\n"
    "\n"
    "  /load=FILE  /loadtemp=FILE   read further arguments from FILE (loadtemp: then delete it)\n"
    "  /config=NAME                 load the named profile\n"
    "  /orvexcc1 .. /orvexcc4       load a profile chosen in the control centre\n"
    "  /shext                       use the context-menu profile\n"
    "  /scan+ /scan- /heur+ /heur- /list+ /list-      methods and listing\n"
    "  /files+ /scanboot+ /pack+ /sfx+ /arch+ /scanmem+ /mailbox+ (or -)   object kinds\n"
    "  /heurlow /heurmed /heurhi /ah /adware /unsafe  heuristics and applications\n"
    "  /ext=+EXT,-EXT   /all   /exclude=PATTERNS       extensions and exclusions\n"
    "  /prompt /rename /delete /clean /quar           actions on infected objects\n"
    "  /log=FILE /logsize=KB /logrewrite /logappend /wrap+  report file\n"
    "  /s+ /s- /sub /nosub   /local /network          subfolders and drives\n"
    "  /daily /weekly /period=DAYS                    periodic runs\n"
    "  /noquestion /scheduled /quit /noquit /nocfg /cleanmode /crashlog\n"
    "  /help /h /?                                    this help\n"
    "\n"
    "Any other argument is a target: a Windows path (C:\\data, \\\\server\\share)\n"
    "or a Linux path beginning with \"/\", \"./\", \"../\" or \"~/\", which the drive\n"
    "table maps to its drive. A path that collides with an option name is given\n"
    "as \"./name\".\n";

// Prints the text and answers at once with the default, without waiting for input. The noquestion
// flag silences it only from the moment its word has been parsed, so earlier errors on the same
// line still appear.
int DefaultMessageBox(const WCHAR* text, int, UINT, int default_answer) {
  if (!RunOptions().noquestion) std::fprintf(stderr, "%s\n", win::LinuxBytesFromWide(text).c_str());
  return default_answer;
}

CommandLineMessageBox g_message_box = DefaultMessageBox;
// While this is null, help is printed as plain text.
ScannerHelpViewer g_help_viewer = nullptr;

ScanProfileRecord& Record() { return CurrentProfile().record; }
ScanSettings& Settings() { return CurrentProfile().record.settings; }

// The kind decides which part of target is read later: the routine for OPT_CALL, the field for
// rows that store a value.
constexpr CommandLineOption Row(std::uint32_t kind, const WCHAR* name, void* field,
                                std::uint32_t size, std::uint32_t value = 0,
                                std::uint32_t special = kSpecialNone) {
  CommandLineOption row{kind, name, {}, size, value, special};
  row.target.field = field;
  return row;
}

CommandLineOption Call(const WCHAR* name, void (*routine)()) {
  CommandLineOption row{OPT_CALL, name, {}, 0, 0, kSpecialNone};
  row.target.routine = routine;
  return row;
}

CommandLineOption Special(std::uint32_t kind, const WCHAR* name, std::uint32_t special) {
  return Row(kind, name, nullptr, 0, 0, special);
}

// The size comes from the field's type, so SetOptionValue writes exactly that many bytes.
template <typename T>
CommandLineOption Switch(const WCHAR* name, T* field) {
  return Row(OPT_SWITCH, name, field, sizeof(T));
}

template <typename T>
CommandLineOption Set(const WCHAR* name, T* field, std::uint32_t value,
                      std::uint32_t special = kSpecialNone) {
  return Row(OPT_SET, name, field, sizeof(T), value, special);
}

template <typename T>
CommandLineOption Number(const WCHAR* name, T* field) {
  return Row(OPT_NUMBER, name, field, sizeof(T));
}

// Here the size counts characters, not bytes, to suit the bounded CopyString in MatchOption.
template <std::size_t N>
CommandLineOption Text(const WCHAR* name, WCHAR (&field)[N], std::uint32_t special) {
  return Row(OPT_TEXT, name, field, static_cast<std::uint32_t>(N), 0, special);
}

// Builds the rows once, with raw pointers into the current record and the run options. Both must
// stay at the same address for the life of the program, which is why profiles are loaded into the
// record in place. A name may stand twice: "list+" and "list-" are taken by the switch row, while
// a bare "list" passes it and reaches the set row further down.
const CommandLineOption* BuildTable() {
  ScanProfileRecord& p = Record();
  ScanSettings& s = Settings();
  ScannerRunOptions& r = RunOptions();
  std::uint32_t* file = &s.targets[kTargetFile].enable;
  std::uint32_t* boot = &s.targets[kTargetBoot].enable;
  std::uint32_t* rtp = &s.targets[kTargetRtp].enable;
  std::uint32_t* sfx = &s.targets[kTargetSfx].enable;
  std::uint32_t* arch = &s.targets[kTargetArch].enable;
  std::uint32_t* mem = &s.targets[kTargetMem].enable;
  std::uint32_t* mbx = &s.targets[kTargetMbx].enable;
  static const CommandLineOption table[] = {
      Special(OPT_SPECIAL_PREFIX, u"load=", kSpecialLoad),
      Special(OPT_SPECIAL_PREFIX, u"loadtemp=", kSpecialLoadTemp),
      Special(OPT_SPECIAL, u"shext", kSpecialShext),
      Special(OPT_SPECIAL_PREFIX, u"orvexcc", kSpecialOrvexcc),
      Special(OPT_SPECIAL_PREFIX, u"ext=", kSpecialExt),
      Switch(u"scan", &s.signatures_enable),
      Switch(u"pattern", &s.signatures_enable),
      Switch(u"scanfile", file),
      Switch(u"scanfiles", file),
      Switch(u"files", file),
      Switch(u"scanboot", boot),
      Switch(u"scanmbr", boot),
      Switch(u"scanpart", boot),
      Switch(u"pack", rtp),
      Switch(u"sfx", sfx),
      Switch(u"arch", arch),
      Switch(u"scanmem", mem),
      Switch(u"mailbox", mbx),
      Switch(u"heur", &s.heuristics_enable),
      Switch(u"list", &s.log_all),
      Switch(u"subdir", &p.subdir),
      Switch(u"s", &p.subdir),
      Switch(u"beep", &p.beep),
      Switch(u"sound", &p.beep),
      Switch(u"log", &p.logfile),
      Switch(u"wrap", &p.logfile_w),
      Switch(u"expire", &p.expire),
      Switch(u"scroll", &p.Scroll),
      Switch(u"break", &p.break_),
      Switch(u"mapi", &p.mapi_enable),
      Switch(u"ntfs", &p.ntfs_ads_enable),
      Switch(u"quit", &r.quit_switch),
      Set(u"heurlow", &s.heur_sensitivity, 0),
      Set(u"heursafe", &s.heur_sensitivity, 0),
      Set(u"heurmed", &s.heur_sensitivity, 1),
      Set(u"heurstd", &s.heur_sensitivity, 1),
      Set(u"heurhi", &s.heur_sensitivity, 2),
      Set(u"heurdeep", &s.heur_sensitivity, 2),
      Set(u"prompt", &r.infected_action_override, 4),
      Set(u"rename", &r.infected_action_override, 8),
      Set(u"delete", &r.infected_action_override, 16),
      Set(u"disinfect", &r.clean_override, kActionClean),
      Set(u"clean", &r.clean_override, kActionClean),
      Set(u"repair", &r.clean_override, kActionClean),
      Set(u"quar", &r.quarantine_override, kActionQuarantine),
      Set(u"quarantine", &r.quarantine_override, kActionQuarantine),
      Set(u"daily", &p.period, 1),
      Set(u"weekly", &p.period, 7),
      Set(u"display_ok", &s.log_all, 1),
      Set(u"list", &s.log_all, 1),
      Set(u"file", file, 1),
      Set(u"boot", boot, 1),
      Set(u"pack", rtp, 1),
      Set(u"packed", rtp, 1),
      Set(u"sfx", sfx, 1),
      Set(u"arch", arch, 1),
      Set(u"analyse", &s.heuristics_enable, 1),
      Set(u"subdir", &p.subdir, 1),
      Set(u"sub", &p.subdir, 1),
      Set(u"beep", &p.beep, 1),
      Set(u"bell", &p.beep, 1),
      Set(u"sound", &p.beep, 1),
      Set(u"logrewrite", &p.logfile_s, 1),
      Set(u"local", &r.local, 1, kSpecialDrives),
      Set(u"network", &r.network, 1, kSpecialDrives),
      Set(u"quit", &r.quit, 1),
      Set(u"noquit", &r.noquit, 1),
      Set(u"all", &r.all, 1),
      Set(u"nocfg", &r.nocfg, 1),
      Set(u"noquestion", &r.noquestion, 1),
      Set(u"scheduled", &r.scheduled, 1),
      Set(u"cleanmode", &r.cleanmode, 1),
      Set(u"testlangversion", &r.testlangversion, 1),
      Set(u"ah", &s.adv_heur_enable, 1),
      Set(u"program", &s.scan_app_unsafe, 1),
      Set(u"adware", &s.scan_app_adware, 1),
      Set(u"unsafe", &s.scan_app_unsafe, 1),
      Set(u"crashlog", &r.crashlog, 1),
      Set(u"nosub", &p.subdir, 0),
      Set(u"logappend", &p.logfile_s, 0),
      Text(u"log=", p.logfile_n, kSpecialLogName),
      Text(u"report=", p.logfile_n, kSpecialLogName),
      Text(u"w=", p.logfile_n, kSpecialLogName),
      Text(u"wa=", p.logfile_n, kSpecialLogName),
      Text(u"config=", r.config, kSpecialConfig),
      Text(u"exclude=", r.exclude, kSpecialExclude),
      Number(u"logsize=", &p.logfile_m),
      Number(u"period=", &p.period),
      Call(u"help", ShowScannerHelp),
      Call(u"h", ShowScannerHelp),
      Call(u"?", ShowScannerHelp),
      Row(OPT_END, nullptr, nullptr, 0),
  };
  return table;
}

bool StartsWithIgnoreCase(const WCHAR* text, const WCHAR* prefix, std::size_t length) {
  // Stops at the end of the text, so a word shorter than the prefix is not read past its
  // terminator.
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] == 0 || win::CharToUpper(text[i]) != win::CharToUpper(prefix[i])) return false;
  return true;
}

// Signed decimal with leading blanks; reading stops at the first other
// character; no digits give 0. Kept within 32 bits.
std::int32_t ReadNumber(const WCHAR* text) {
  while (*text == u' ' || *text == u'\t') ++text;
  bool negative = false;
  if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
  std::int64_t value = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    value = value * 10 + (*text - u'0');
    // Clamping after each digit keeps the 64-bit sum from overflowing on long input. The limit is
    // one above the largest positive value so that the smallest negative one can be formed:
    // "-99999999999" gives -2147483648, and "99999999999" is cut to 2147483647 below.
    if (value > 0x80000000LL) value = 0x80000000LL;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
  return static_cast<std::int32_t>(value);
}

int AddExtensionBounded(ExtensionList* list, const WCHAR* extension) {
  // A full list drops the extension; callers here ignore the result, so the word still counts as
  // applied.
  if (list->count >= kExtensionListMax) return 0;
  AddExtensionUnique(extension, list->entries, &list->count);
  return 1;
}

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Linux paths, accepted at the program's edge; "~/" is the user's home.
bool IsRelativeLinuxPath(const WCHAR* text) {
  std::u16string_view t(text);
  return t.starts_with(u"./") || t.starts_with(u"../") || t.starts_with(u"~/");
}

std::u16string LinuxPathToWindows(const WCHAR* text) {
  std::string path = win::LinuxBytesFromWide(text);
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // Without a usable HOME the result is empty, which callers treat as no path.
    if (!home || !*home) return {};
    // Only the "~" is dropped and the slash stays, so with HOME set to /home/u, "~/a" becomes
    // "/home/u/a".
    path = std::string(home) + path.substr(1);
  }
  // An entry that exists is named as itself, whatever its name holds; a
  // last component with "*" or "?" that names none is a pattern.
  struct stat st;
  const std::size_t slash = path.rfind('/');
  // Looks for wildcards from the last slash on, so one in a folder name does not make a pattern.
  // With lstat, a link whose target is gone still counts as existing.
  if (slash != std::string::npos && path.find_first_of("*?", slash) != std::string::npos &&
      lstat(path.c_str(), &st) != 0) {
    std::u16string folder = win::LinuxToWindowsPath(slash == 0 ? std::string("/") : path.substr(0, slash));
    if (folder.empty()) return {};
    if (folder.back() != u'\\') folder += u'\\';
    return folder + win::WideFromLinuxBytes(path.substr(slash + 1));
  }
  return win::LinuxToWindowsPath(path);
}

// A "/" token that took no option is a Linux path when it has a further "/"
// or names something that exists; "//" stays the mark of a hidden option.
bool IsAbsoluteLinuxPath(const WCHAR* text) {
  // Asked only after no option matched. "/" and "/usr/bin" are accepted as they stand, "/tmp" only
  // if it exists, and "//tmp" is refused.
  if (text[0] != u'/' || text[1] == u'/') return false;
  if (text[1] == 0 || std::u16string_view(text + 1).find(u'/') != std::u16string_view::npos)
    return true;
  std::u16string windows = LinuxPathToWindows(text);
  return !windows.empty() && win::GetFileAttributesW(windows.c_str()) != win::INVALID_FILE_ATTRIBUTES;
}

// A file name given to load=: Linux forms through the drive table.
std::u16string FileArgument(const WCHAR* text) {
  if (text[0] == u'/' || IsRelativeLinuxPath(text)) {
    std::u16string windows = LinuxPathToWindows(text);
    // When the drive table gives no path, the name is used as it was typed.
    if (!windows.empty()) return windows;
  }
  return text;
}

// Adds a target to the run and, if there is room, to the profile record. Returns 1 even when the
// record is full, so the word is not reported as invalid; the target is still in
// CommandLineTargets.
int ApplyTarget(const std::u16string& given) {
  ScanProfileRecord& record = Record();
  ScannerRunOptions& run = RunOptions();
  CommandLineTargets().push_back(given);
  // Only the first target clears the fixed drives the profile had selected; targets_given, set
  // below, keeps later ones from doing so.
  if (!run.targets_given) ClearDrivesOfType(&record, win::DRIVE_FIXED);
  run.autostart = 1;
  run.command_line_run = 1;
  run.targets_given = 1;
  if (record.target_count >= kMaxProfileTargets) return 1;

  std::u16string path = given;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  std::uint32_t flags = 0;
  // Trailing backslashes are gone by now, so "C:\data" and "C:\data\" are classified alike, and
  // both get a single backslash back as folders.
  int kind = ClassifyTarget(path.c_str());
  if (kind != kTargetIsFile && kind != kTargetIsPattern && kind != kTargetIsSharePattern) {
    path += u'\\';
    flags = kTargetFolder;
  }
  WCHAR cut[kTargetPathChars];
  // Cut to the stored length before comparing, so that an overlong path given twice matches its
  // shortened entry.
  CopyString(cut, path.c_str(), kTargetPathChars);
  for (std::uint32_t i = 0; i < record.target_count; ++i) {
    if (win::EqualIgnoreCase(record.targets[i].path, cut)) {
      // A path already in the profile is selected again instead of taking a second slot.
      record.targets[i].flags |= kTargetSelected;
      return 1;
    }
  }
  ProfileTarget& target = record.targets[record.target_count++];
  std::memset(&target, 0, sizeof(target));
  CopyString(target.path, cut, kTargetPathChars);
  target.flags = flags | kTargetSelected;
  return 1;
}

// The file's bytes, or false when it does not open or read.
bool ReadWholeFile(const std::u16string& name, std::string* bytes) {
  win::HANDLE file = win::CreateFileW(name.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                      nullptr, win::OPEN_EXISTING, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    // A read error gives false, though bytes read up to then stay in the buffer.
    if (!win::ReadFile(file, chunk, sizeof(chunk), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes->append(chunk, got);
  }
  win::CloseHandle(file);
  return ok;
}

void LoadArgumentFile(ArgumentNode* node, const WCHAR* argument, bool temporary) {
  // Words typed on the line have depth 0 and those from a file one more than the word that named
  // it, so a load= at depth 8 does nothing. A loadtemp= file refused here is not deleted either.
  if (node->depth >= kMaxLoadDepth) return;
  std::u16string name = FileArgument(argument);
  std::string bytes;
  bool opened_and_read = ReadWholeFile(name, &bytes);
  if (opened_and_read) {
    WCHAR* text = static_cast<WCHAR*>(std::malloc((bytes.size() + 1) * sizeof(WCHAR)));
    if (text) {
      AnsiToWide(bytes.c_str(), text, static_cast<int>(bytes.size() + 1));
      // Links the words directly behind this node, where the loop in ParseCommandLine meets them
      // next. The words are copied, so the buffer can be freed right after.
      TokenizeCommandLine(text, node, node->depth + 1);
      std::free(text);
    }
  }
  // Deletes the file even when it could not be read.
  if (temporary) win::DeleteFileW(name.c_str());
}

// Loads the named profile into the current record as the current one,
// without making it the stored current profile; the profile is created when
// missing.
void LoadNamedProfile(const WCHAR* name) {
  // Options given earlier that wrote to the record can be overwritten by the load, while those
  // kept in RunOptions survive it. A profile option therefore belongs before the settings meant to
  // change it.
  CreateProfileKeys(name);
  LoadScanProfile(name, &Record(), 1, 1, 0);
}

// Reads a comma-separated list in which "-" removes and "+" or no sign adds. From
// "+doc,-exe,,txt", DOC and TXT go to the added list, EXE to both the removed and the excluded
// list, and the empty item is skipped.
void ApplyExtensions(const WCHAR* list) {
  ScanSettings& s = Settings();
  const WCHAR* item = list;
  for (;;) {
    const WCHAR* end = item;
    while (*end && *end != u',') ++end;
    if (end != item) {
      const WCHAR* start = item;
      bool remove = false;
      if (*start == u'+' || *start == u'-') remove = *start++ == u'-';
      WCHAR extension[kExtensionChars];
      int length = static_cast<int>(end - start);
      // Longer extensions are cut, not refused, to fit the fixed buffer.
      if (length > kExtensionMaxLength) length = kExtensionMaxLength;
      std::memcpy(extension, start, length * sizeof(WCHAR));
      extension[length] = 0;
      win::CharUpperW(extension);
      if (remove) {
        AddExtensionBounded(&s.removed, extension);
        AddExtensionBounded(&s.excluded, extension);
      } else {
        AddExtensionBounded(&s.added, extension);
      }
    }
    if (!*end) break;
    item = end + 1;
  }
}

std::size_t Length(const WCHAR* text) { return std::char_traits<WCHAR>::length(text); }

}  // namespace

ScannerRunOptions& RunOptions() {
  static ScannerRunOptions options{};
  return options;
}

std::vector<std::u16string>& CommandLineTargets() {
  static std::vector<std::u16string> targets;
  return targets;
}

void ClearScannerRunOptions() {
  // Clearing by memset requires the options to stay plain data, so the target strings live in a
  // vector of their own.
  std::memset(&RunOptions(), 0, sizeof(ScannerRunOptions));
  CommandLineTargets().clear();
}

const CommandLineOption* CommandLineOptionTable() {
  static const CommandLineOption* table = BuildTable();
  return table;
}

// Frees what follows the head but not the head itself, which ParseCommandLine keeps on its stack.
// Text and node are released differently because the tokenizer gets them from malloc and new.
void FreeArgumentList(ArgumentNode* head) {
  ArgumentNode* node = head->next;
  head->next = nullptr;
  while (node) {
    ArgumentNode* next = node->next;
    std::free(node->text);
    delete node;
    node = next;
  }
}

// Splits text into words and inserts them in order behind the given node, ahead of whatever
// followed it. Returns the number of words linked.
int TokenizeCommandLine(const WCHAR* text, ArgumentNode* after, int depth) {
  if (!text || !after) return 0;
  int linked = 0;
  ArgumentNode* last = after;
  const WCHAR* p = text;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    const WCHAR* start;
    const WCHAR* end;
    // Quotes count only at the start of a word. "/log=C:\a b" quoted as a whole is one word, but
    // with the quote after the equals sign it breaks at the space. An empty pair of quotes gives
    // an empty word, which ApplyArgument refuses.
    if (*p == u'"') {
      start = p + 1;
      end = start;
      while (*end && *end != u'"' && *end != u'\r' && *end != u'\n') ++end;
    } else {
      start = p;
      end = start;
      while (*end && *end != u' ' && *end != u'\r' && *end != u'\n') ++end;
    }
    // Steps over the closing quote or separator, but not past the end of the text. Doing it before
    // the allocation lets a dropped word be passed over without looping on it.
    p = *end ? end + 1 : end;

    std::size_t length = static_cast<std::size_t>(end - start);
    WCHAR* copy = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    ArgumentNode* node = copy ? new (std::nothrow) ArgumentNode : nullptr;
    if (!node) {
      std::free(copy);
      continue;  // dropped
    }
    std::memcpy(copy, start, length * sizeof(WCHAR));
    copy[length] = 0;
    node->text = copy;
    node->depth = depth;
    node->next = last->next;
    last->next = node;
    last = node;
    ++linked;
  }
  return linked;
}

// Narrows the value to the field's width. An unsupported size returns 0, so MatchOption treats the
// row as not taken.
int SetOptionValue(const CommandLineOption* row, std::uint32_t value) {
  void* field = row->target.field;
  switch (row->size) {
    case 1: {
      std::uint8_t v = static_cast<std::uint8_t>(value);
      std::memcpy(field, &v, 1);
      return 1;
    }
    case 2: {
      std::uint16_t v = static_cast<std::uint16_t>(value);
      std::memcpy(field, &v, 2);
      return 1;
    }
    case 4:
      std::memcpy(field, &value, 4);
      return 1;
    default:
      return 0;
  }
}

// Returns 1 at the first row that takes the word and hands back that row's special code. A row
// whose name fits but whose argument does not is passed over: "scan+" fits the prefix rows "scan"
// and "s", but only "scan" leaves just a sign behind.
int MatchOption(const WCHAR* text, std::uint32_t* special) {
  for (const CommandLineOption* row = CommandLineOptionTable(); row->kind != OPT_END; ++row) {
    std::size_t length = Length(row->name);
    if (row->kind & OPT_PREFIX) {
      if (!StartsWithIgnoreCase(text, row->name, length)) continue;
    } else if (!win::EqualIgnoreCase(text, row->name)) {
      continue;
    }
    const WCHAR* argument = text + length;
    bool taken = false;
    switch (row->kind) {
      case OPT_SET:
        taken = SetOptionValue(row, row->value);
        break;
      case OPT_CALL:
        row->target.routine();
        taken = true;
        break;
      case OPT_SPECIAL:
      case OPT_SPECIAL_PREFIX:
        taken = true;
        break;
      case OPT_SWITCH:
        // The sign must be the last character, so "s-" is a switch and "s-x" is not.
        if ((argument[0] == u'+' || argument[0] == u'-') && argument[1] == 0)
          taken = SetOptionValue(row, argument[0] == u'+' ? 1 : 0);
        break;
      case OPT_TEXT:
        // Text longer than the field is cut.
        CopyString(static_cast<WCHAR*>(row->target.field), argument, static_cast<int>(row->size));
        taken = true;
        break;
      case OPT_NUMBER:
        taken = SetOptionValue(row, static_cast<std::uint32_t>(ReadNumber(argument)));
        break;
    }
    if (taken) {
      if (special) *special = row->special;
      return 1;
    }
  }
  return 0;
}

// Applies one word and returns 0 when it is neither an option nor a usable target. Options are
// tried before paths, so "/boot" sets the boot option while "/boot/" is taken as a folder.
int ApplyArgument(ArgumentNode* node, int* hidden) {
  *hidden = 0;
  const WCHAR* text = node->text;
  // An empty word names nothing; as a path it would be the root of the
  // current drive.
  if (text[0] == 0) return 0;
  if (text[0] != u'-' && text[0] != u'/') {
    if (IsRelativeLinuxPath(text)) {
      std::u16string windows = LinuxPathToWindows(text);
      if (windows.empty()) return 0;
      return ApplyTarget(windows);
    }
    return ApplyTarget(text);
  }
  const WCHAR* rest = text + 1;
  // Covers both "//" and "-/". The mark is set before the option is looked up, so a refused word
  // of this form is left out of the echo too.
  if (*rest == u'/') {
    ++rest;
    *hidden = 1;
  }
  std::uint32_t special = kSpecialNone;
  if (!MatchOption(rest, &special)) {
    if (IsAbsoluteLinuxPath(text)) {
      std::u16string windows = LinuxPathToWindows(text);
      if (!windows.empty()) return ApplyTarget(windows);
    }
    return 0;
  }

  ScannerRunOptions& run = RunOptions();
  switch (special) {
    case kSpecialLoad:
      LoadArgumentFile(node, rest + Length(u"load="), false);
      break;
    case kSpecialLoadTemp:
      LoadArgumentFile(node, rest + Length(u"loadtemp="), true);
      break;
    case kSpecialShext: {
      WCHAR name[kProfileNameCapacity];
      ReadShextProfile(name, 0);
      LoadNamedProfile(name);
      // Drops the targets stored in the profile, so that those given with this run are not mixed
      // with them.
      ClearProfileTargets(&Record());
      run.shext = 1;
      break;
    }
    case kSpecialOrvexcc: {
      WCHAR digit = rest[Length(u"orvexcc")];
      // A missing or too low digit counts as 1 and a too high one as 4, so the index passed on
      // stays within 0 to 3; "orvexcc3" gives index 2.
      int number = digit < u'1' ? 1 : digit > u'4' ? 4 : digit - u'0';
      ReadCcProfile(run.config, number - 1, 1);
      LoadNamedProfile(run.config);
      run.command_line_run = 1;
      run.profile_given = 1;
      break;
    }
    case kSpecialExt:
      ApplyExtensions(rest + Length(u"ext="));
      break;
    case kSpecialDrives:
      run.command_line_run = 1;
      break;
    case kSpecialLogName:
      // Naming a report file also switches the report on.
      Record().logfile = 1;
      break;
    case kSpecialConfig:
      // MatchOption has already copied the name into run.config.
      LoadNamedProfile(run.config);
      run.command_line_run = 1;
      run.profile_given = 1;
      break;
    case kSpecialExclude:
      win::CharLowerW(run.exclude);
      break;
    default:
      break;
  }
  return 1;
}

// Returns 0 when a word was refused, 2 when words were given and all were taken, 1 when there were
// none, and 3 for a shext run whatever the other words did.
int ParseCommandLine(const WCHAR* command_line) {
  ArgumentNode head{nullptr, 0, nullptr};
  TokenizeCommandLine(command_line, &head, 0);

  ScannerRunOptions& run = RunOptions();
  // The value 0xFF marks "no quit+ or quit-", since the switch itself stores 0 or 1. The overrides
  // below use -1 in the same way.
  run.quit_switch = 0xFF;
  run.quarantine_override = -1;
  run.infected_action_override = -1;
  run.clean_override = -1;
  run.profile_given = 0;
  run.all = 0;
  run.cleanmode = 0;
  run.targets_given = 0;
  run.crashlog = 0;
  std::memset(run.echo, 0, sizeof(run.echo));
  std::memset(run.exclude, 0, sizeof(run.exclude));

  int result = 1;
  ArgumentNode* program = head.next;
  // Skips the program name. The next pointer is read after the word has been applied, which is how
  // words linked in by load= are reached.
  for (ArgumentNode* node = program ? program->next : nullptr; node; node = node->next) {
    int hidden = 0;
    if (!ApplyArgument(node, &hidden)) {
      WCHAR message[kMessageChars];
      const int id = node->text[0] == 0 ? kEmptyArgumentId : kInvalidArgumentId;
      // If the message text cannot be formatted, the bare word is shown instead.
      if (FormatResourceTemplate(message, kMessageChars, id, u"<ARGUMENT>", node->text) < 0)
        CopyString(message, node->text, kMessageChars);
      g_message_box(message, kErrorCaptionId, kMbOk, 1);
      // An error does not end the loop; later words still apply, but the result stays 0.
      result = 0;
    } else if (result == 1) {
      result = 2;
    }
    if (!hidden) {
      AppendString(run.echo, u" ", kRunEchoChars);
      AppendString(run.echo, node->text, kRunEchoChars);
    }
  }
  FreeArgumentList(&head);

  // A long echo ends in "..." after its first 996 characters.
  if (Length(run.echo) >= 996) {
    run.echo[996] = run.echo[997] = run.echo[998] = u'.';
    run.echo[999] = 0;
  }

  // Translates "quit-" and "quit+" into the flags that "noquit" and "quit" set directly.
  if (run.quit_switch == 0) run.noquit = 1;
  if (run.quit_switch == 1) run.quit = 1;

  ScanProfileRecord& record = Record();
  ScanSettings& s = record.settings;
  // Cleaning becomes the first action, and prompt, rename or delete then goes to uncl_action.
  // "/clean /delete" gives 2 and 16, while "/delete" alone gives 16 in both.
  if (run.clean_override != -1) {
    for (ScanTargetSettings& target : s.targets) {
      target.action = kActionClean;
      if (run.infected_action_override != -1)
        target.uncl_action = static_cast<std::uint32_t>(run.infected_action_override);
    }
    run.clean_run = 1;
  } else if (run.infected_action_override != -1) {
    for (ScanTargetSettings& target : s.targets)
      target.action = target.uncl_action = static_cast<std::uint32_t>(run.infected_action_override);
    run.clean_run = 1;
  }
  // Must follow the blocks above, which assign the actions and would wipe this bit. "/clean /quar"
  // ends with action 0x10002; without another action option the profile's own actions are kept and
  // the bit is added.
  if (run.quarantine_override != -1) {
    for (ScanTargetSettings& target : s.targets) {
      target.action |= kActionQuarantine;
      target.uncl_action |= kActionQuarantine;
    }
    run.clean_run = 1;
  }
  if (run.cleanmode) run.clean_run = 1;

  if (run.local) {
    SelectDrivesOfType(&record, win::DRIVE_FIXED);
    run.autostart = 1;
  }
  if (run.network) {
    SelectDrivesOfType(&record, win::DRIVE_REMOTE);
    run.autostart = 1;
  }
  // A line that names no drives, targets or profile falls back to the fixed drives; a profile
  // given by name keeps its own selection.
  if (!run.local && !run.network && !run.targets_given && !run.profile_given)
    SelectFixedDrives(&record);

  // Has to come before the next test, so that a scheduled run also starts by itself and quits at
  // the end.
  if (run.scheduled) run.noquestion = 1;
  if (run.noquestion) {
    run.autostart = 1;
    run.command_line_run = 1;
    run.quit = 1;
  }
  // Done after the loop so that a profile loaded by a later word cannot replace the entry.
  if (run.all) AddExtensionBounded(&s.added, u"*");

  return run.shext ? 3 : result;
}

CommandLineMessageBox SetCommandLineMessageBox(CommandLineMessageBox box) {
  CommandLineMessageBox previous = g_message_box;
  // A null box brings the default back, so the pointer can be called without a check.
  g_message_box = box ? box : DefaultMessageBox;
  return previous;
}

ScannerHelpViewer SetScannerHelpViewer(ScannerHelpViewer viewer) {
  ScannerHelpViewer previous = g_help_viewer;
  // Null is allowed here and sends ShowScannerHelp back to the printed usage text.
  g_help_viewer = viewer;
  return previous;
}

void ShowScannerHelp() {
  if (g_help_viewer) {
    g_help_viewer(kHelpUrl, HH_HELP_CONTEXT, kHelpContext);
    return;
  }
  std::fputs(kUsage, stdout);
}

const char* ScannerUsageText() { return kUsage; }

}  // namespace orvex
