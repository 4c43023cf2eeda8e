/*
 * Runs the scanner's command-line parser from raw text to its effects on shared state: the current
 * profile record, the run options, the drive table and the registry. The fixture gives each test a
 * fresh root and resets that state, while message and help callbacks write to global lists instead
 * of opening windows. Tests build arguments, call Parse(), and read the result through Rec(),
 * Set() and Opts(). Parse() gives 2 for accepted arguments, 0 if an argument was invalid, 1 when
 * there is only a program name and 3 for /shext. Several tests parse more than once, and reset the
 * state in between where earlier results would get in the way.
 */
#include "scanner/app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/target_class.h"
#include "tests/support/test_root.h"

// The invalid-argument text comes from the scanner's string table, embedded
// in this test program.

namespace orvex {
namespace {

using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;
using win::ERROR_SUCCESS;
using win::HKEY_LOCAL_MACHINE;

// Stored profiles sit below this key as Config000, Config001 and so on, next to the values that
// name the profile for a given use, such as ShextProfile.
const std::u16string kStoreRoot =
    u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\ORVEX\\Settings";

struct Shown {
  std::u16string text;
  int caption;
};
std::vector<Shown> g_shown;
// Answering with the default lets parsing go on without a user, and the stored text and caption
// can be checked afterwards.
int RecordBox(const WCHAR* text, int caption, UINT, int default_answer) {
  g_shown.push_back({text, caption});
  return default_answer;
}

std::vector<std::u16string> g_help;
// Joining the three arguments with '#' lets a test compare a whole help call as one string.
void RecordHelp(const WCHAR* url, UINT command, DWORD context) {
  g_help.push_back(std::u16string(url) + u"#" + win::WideFromUtf8(std::to_string(command)) + u"#" +
                   win::WideFromUtf8(std::to_string(context)));
}

void WriteDword(const std::u16string& path, const char16_t* name, DWORD value) {
  HKEY key = 0;
  // A failed ASSERT leaves only this helper and not the calling test. The write below uses EXPECT,
  // so the key is closed even when the write fails.
  ASSERT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, path.c_str(), &key, win::KEY_ALL_ACCESS), 0);
  EXPECT_EQ(WriteRegistryDword(key, name, value), 1);
  win::RegCloseKey(key);
}

void WriteText(const std::u16string& path, const char16_t* name, const char16_t* text) {
  HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, path.c_str(), &key, win::KEY_ALL_ACCESS), 0);
  EXPECT_EQ(WriteRegistryString(key, name, text), 1);
  win::RegCloseKey(key);
}

// A stored profile whose "beep" and "logfile_m" tell it apart.
void MakeProfile(int number, const char16_t* name, DWORD logfile_m) {
  // Only one digit is appended, so number must be 0 to 9. The values go into three keys: the name
  // into the profile's own key, the rest into its Settings and Scanner subkeys.
  std::u16string path = kStoreRoot + u"\\Config00" + std::u16string(1, u'0' + number);
  WriteText(path, PROFILE_NAME, name);
  WriteDword(path + u"\\Settings", u"logfile_m", logfile_m);
  WriteDword(path + u"\\Settings", u"beep", 0);
  WriteDword(path + u"\\Scanner", u"heur_sensitivity", 0);
}

// These return references to the live global state, so they show what the latest parse left and
// are also used to prepare a record before parsing.
ScanProfileRecord& Rec() { return CurrentProfile().record; }
ScanSettings& Set() { return CurrentProfile().record.settings; }
ScannerRunOptions& Opts() { return RunOptions(); }

std::u16string W(const std::string& utf8) { return win::WideFromUtf8(utf8); }

class CommandLineTest : public RootedTest {
 protected:
  // The base fixture comes first because the registry write needs its root. The run options and
  // the record are global, so without the reset a switch from one test would still be set in the
  // next.
  void SetUp() override {
    RootedTest::SetUp();
    win::ResetDriveTable();
    WriteDword(kStoreRoot, PROFILES_ENABLED, 1);
    ClearScannerRunOptions();
    DefaultCurrentScanProfile(&Rec(), 1);
    CurrentProfile().name[0] = 0;
    g_shown.clear();
    g_help.clear();
    SetCommandLineMessageBox(RecordBox);
    SetScannerHelpViewer(RecordHelp);
    old_cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    // The working directory is put back before the base fixture is torn down, because a test may
    // have moved into the root.
    std::filesystem::current_path(old_cwd_);
    SetCommandLineMessageBox(nullptr);
    SetScannerHelpViewer(nullptr);
    win::ResetDriveTable();
    RootedTest::TearDown();
  }

  // The Windows form of a path inside the root.
  std::u16string WinPath(const std::string& relative) const {
    return win::LinuxToWindowsPath(Path(relative));
  }

  std::filesystem::path old_cwd_;
};

int Parse(const std::u16string& arguments) {
  // The first token is taken as the program name and skipped. Its quotes and blank make each call
  // cover a quoted program path too.
  return ParseCommandLine((u"\"C:\\Program Files\\orvex.exe\" " + arguments).c_str());
}

std::vector<std::u16string> Tokens(const char16_t* text) {
  // The head node is only an anchor: tokens are linked in behind it, and FreeArgumentList releases
  // what follows. The texts are copied out before that.
  ArgumentNode head{nullptr, 0, nullptr};
  TokenizeCommandLine(text, &head);
  std::vector<std::u16string> out;
  for (ArgumentNode* n = head.next; n; n = n->next) out.push_back(n->text);
  FreeArgumentList(&head);
  return out;
}

// ---- Table and tokenizer ---------------------------------------------------------

TEST_F(CommandLineTest, TableHoldsEveryNameInOrder) {
  // Some names stand twice because the form with a sign and the bare form are separate rows.
  // "quit" is at 31 for /quit+ and /quit-, and at 65 for /quit. "scan" has only the signed row,
  // which is why a bare /scan is refused.
  const std::vector<std::u16string> names = {
      u"load=", u"loadtemp=", u"shext", u"orvexcc", u"ext=", u"scan", u"pattern", u"scanfile",
      u"scanfiles", u"files", u"scanboot", u"scanmbr", u"scanpart", u"pack", u"sfx", u"arch",
      u"scanmem", u"mailbox", u"heur", u"list", u"subdir", u"s", u"beep", u"sound", u"log",
      u"wrap", u"expire", u"scroll", u"break", u"mapi", u"ntfs", u"quit", u"heurlow",
      u"heursafe", u"heurmed", u"heurstd", u"heurhi", u"heurdeep", u"prompt", u"rename",
      u"delete", u"disinfect", u"clean", u"repair", u"quar", u"quarantine", u"daily", u"weekly",
      u"display_ok", u"list", u"file", u"boot", u"pack", u"packed", u"sfx", u"arch", u"analyse",
      u"subdir", u"sub", u"beep", u"bell", u"sound", u"logrewrite", u"local", u"network",
      u"quit", u"noquit", u"all", u"nocfg", u"noquestion", u"scheduled", u"cleanmode",
      u"testlangversion", u"ah", u"program", u"adware", u"unsafe", u"crashlog", u"nosub",
      u"logappend", u"log=", u"report=", u"w=", u"wa=", u"config=", u"exclude=", u"logsize=",
      u"period=", u"help", u"h", u"?"};
  const CommandLineOption* row = CommandLineOptionTable();
  std::size_t i = 0;
  for (; row[i].kind != OPT_END; ++i) {
    // Checked before names is indexed, so a table with surplus rows fails here and does not read
    // past the vector; the comparison after the loop catches one that is too short.
    ASSERT_LT(i, names.size());
    EXPECT_EQ(std::u16string(row[i].name), names[i]) << i;
  }
  EXPECT_EQ(i, names.size());

  // Rows are picked by position, so a row inserted into the table shifts the later indexes. The
  // size of a text row counts the terminator: 270 for "log=" leaves 269 characters.
  struct Kind {
    std::size_t index;
    std::uint32_t kind, size, value, special;
  } kinds[] = {
      {0, 0x87, 0, 0, 1},    {2, 6, 0, 0, 3},        {3, 0x87, 0, 0, 4},   {5, 0x81, 4, 0, 0},
      {31, 0x81, 1, 0, 0},   {36, 2, 4, 2, 0},       {40, 2, 4, 16, 0},    {44, 2, 4, 0x10000, 0},
      {63, 2, 1, 1, 6},      {68, 2, 1, 1, 0},       {80, 0x83, 270, 0, 7}, {84, 0x83, 64, 0, 8},
      {85, 0x83, 1001, 0, 9}, {86, 0x84, 4, 0, 0},   {88, 5, 0, 0, 0},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(row[k.index].kind, k.kind) << k.index;
    EXPECT_EQ(row[k.index].size, k.size) << k.index;
    EXPECT_EQ(row[k.index].value, k.value) << k.index;
    EXPECT_EQ(row[k.index].special, k.special) << k.index;
  }
}

TEST_F(CommandLineTest, TokenizerSplitsOnBlanksAndQuotes) {
  // Blank, CR and LF end an unquoted token, and a quote is special only at its start. In the CR
  // case the quoted token ends at "ab", so "cd" begins an unquoted one and keeps the quote behind
  // it.
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> tokens;
  } cases[] = {
      {u"", {}},
      {u" \t\r\n ", {}},
      {u"a b  c", {u"a", u"b", u"c"}},
      {u"\"C:\\Program Files\\x\" /scan-", {u"C:\\Program Files\\x", u"/scan-"}},
      {u"a\tb c", {u"a\tb", u"c"}},            // a tab does not end an unquoted token
      {u"ab\"c d", {u"ab\"c", u"d"}},          // a quote inside stays
      {u"\"open ended", {u"open ended"}},
      {u"\"ab\rcd\" e", {u"ab", u"cd\"", u"e"}},  // CR closes a quoted token
      {u"\"\" x", {u"", u"x"}},
      {u"\"a\"b", {u"a", u"b"}},               // the closing quote is consumed
      {u"x\r\ny", {u"x", u"y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << win::Utf8FromWide(c.text);
}

TEST_F(CommandLineTest, TokensAreLinkedInAfterTheGivenNode) {
  ArgumentNode head{nullptr, 0, nullptr};
  ASSERT_EQ(TokenizeCommandLine(u"a b", &head), 2);
  // Inserting behind "a" turns a, b into a, x, y, b. Arguments from a file take their place in the
  // line this way. The new nodes carry depth 3 and the existing ones keep 0.
  ASSERT_EQ(TokenizeCommandLine(u"x y", head.next, 3), 2);
  std::vector<std::u16string> seen;
  std::vector<int> depth;
  for (ArgumentNode* n = head.next; n; n = n->next) {
    seen.push_back(n->text);
    depth.push_back(n->depth);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"a", u"x", u"y", u"b"}));
  EXPECT_EQ(depth, (std::vector<int>{0, 3, 3, 0}));
  FreeArgumentList(&head);
  EXPECT_EQ(head.next, nullptr);
}

TEST_F(CommandLineTest, SetOptionValueStoresOneTwoOrFourBytes) {
  // The word is not reset between steps, so the bytes outside the given size can be seen to
  // survive: one byte of 0x1234 gives 0xFFFFFF34, then two bytes of 0x5678 give 0xFFFF5678. Size 3
  // is refused and writes nothing.
  std::uint32_t word = 0xFFFFFFFF;
  CommandLineOption row{OPT_SET, u"x", {&word}, 1, 0, 0};
  EXPECT_EQ(SetOptionValue(&row, 0x1234), 1);
  EXPECT_EQ(word, 0xFFFFFF34u);
  row.size = 2;
  EXPECT_EQ(SetOptionValue(&row, 0x5678), 1);
  EXPECT_EQ(word, 0xFFFF5678u);
  row.size = 4;
  EXPECT_EQ(SetOptionValue(&row, 7), 1);
  EXPECT_EQ(word, 7u);
  row.size = 3;
  EXPECT_EQ(SetOptionValue(&row, 9), 0);
  EXPECT_EQ(word, 7u);
}

// ---- Options ---------------------------------------------------------------------

TEST_F(CommandLineTest, OptionsSetTheirFields) {
  using Get = std::function<std::int64_t()>;
  // The field is a function and not a value because it has to be read after the parse. Later
  // arguments win, so pairs such as "/beep- /sound" first move a field away from its default and
  // then show it being set.
  struct Case {
    const char16_t* arguments;
    int result;
    Get field;
    std::int64_t expected;
  } cases[] = {
      {u"/scan-", 2, [] { return Set().signatures_enable; }, 0},
      {u"/scan- -SCAN+", 2, [] { return Set().signatures_enable; }, 1},
      {u"-pattern-", 2, [] { return Set().signatures_enable; }, 0},
      {u"/scan", 0, [] { return Set().signatures_enable; }, 1},
      {u"/scan+x", 0, [] { return Set().signatures_enable; }, 1},
      {u"/files- /scanfile+", 2, [] { return Set().targets[kTargetFile].enable; }, 1},
      {u"/scanfiles-", 2, [] { return Set().targets[kTargetFile].enable; }, 0},
      {u"/scanmbr-", 2, [] { return Set().targets[kTargetBoot].enable; }, 0},
      {u"/scanpart- /boot", 2, [] { return Set().targets[kTargetBoot].enable; }, 1},
      {u"/pack", 2, [] { return Set().targets[kTargetRtp].enable; }, 1},
      {u"/packed", 2, [] { return Set().targets[kTargetRtp].enable; }, 1},
      {u"/sfx", 2, [] { return Set().targets[kTargetSfx].enable; }, 1},
      {u"/sfx+ /sfx-", 2, [] { return Set().targets[kTargetSfx].enable; }, 0},
      {u"/arch", 2, [] { return Set().targets[kTargetArch].enable; }, 1},
      {u"/scanmem-", 2, [] { return Set().targets[kTargetMem].enable; }, 0},
      {u"/mailbox+", 2, [] { return Set().targets[kTargetMbx].enable; }, 1},
      {u"/heur-", 2, [] { return Set().heuristics_enable; }, 0},
      {u"/heur- /analyse", 2, [] { return Set().heuristics_enable; }, 1},
      {u"/list", 2, [] { return Set().log_all; }, 1},
      {u"/list+ /list-", 2, [] { return Set().log_all; }, 0},
      {u"/display_ok", 2, [] { return Set().log_all; }, 1},
      {u"/s-", 2, [] { return Rec().subdir; }, 0},
      {u"/s- /s+", 2, [] { return Rec().subdir; }, 1},
      {u"/sub+", 0, [] { return Rec().subdir; }, 1},
      {u"/nosub", 2, [] { return Rec().subdir; }, 0},
      {u"/nosub /subdir", 2, [] { return Rec().subdir; }, 1},
      {u"/nosub /sub", 2, [] { return Rec().subdir; }, 1},
      {u"/subdir-", 2, [] { return Rec().subdir; }, 0},
      {u"/beep-", 2, [] { return Rec().beep; }, 0},
      {u"/beep- /sound", 2, [] { return Rec().beep; }, 1},
      {u"/sound- /bell", 2, [] { return Rec().beep; }, 1},
      {u"/log-", 2, [] { return Rec().logfile; }, 0},
      {u"/wrap+", 2, [] { return Rec().logfile_w; }, 1},
      {u"/expire-", 2, [] { return Rec().expire; }, 0},
      {u"/scroll+", 2, [] { return Rec().Scroll; }, 1},
      {u"/BREAK-", 2, [] { return Rec().break_; }, 0},
      {u"/mapi-", 2, [] { return Rec().mapi_enable; }, 0},
      {u"/ntfs+", 2, [] { return Rec().ntfs_ads_enable; }, 1},
      {u"/heurhi", 2, [] { return Set().heur_sensitivity; }, 2},
      {u"/heurdeep", 2, [] { return Set().heur_sensitivity; }, 2},
      {u"/heurlow", 2, [] { return Set().heur_sensitivity; }, 0},
      {u"/heurhi /heursafe", 2, [] { return Set().heur_sensitivity; }, 0},
      {u"/heurhi /heurmed", 2, [] { return Set().heur_sensitivity; }, 1},
      {u"/heurlow /HeurStd", 2, [] { return Set().heur_sensitivity; }, 1},
      {u"/ah", 2, [] { return Set().adv_heur_enable; }, 1},
      {u"/program", 2, [] { return Set().scan_app_unsafe; }, 1},
      {u"/unsafe", 2, [] { return Set().scan_app_unsafe; }, 1},
      {u"/adware", 2, [] { return Set().scan_app_adware; }, 1},
      {u"/daily", 2, [] { return Rec().period; }, 1},
      {u"/weekly", 2, [] { return Rec().period; }, 7},
      {u"/logrewrite", 2, [] { return Rec().logfile_s; }, 1},
      {u"/logrewrite /logappend", 2, [] { return Rec().logfile_s; }, 0},
      {u"/logsize=500", 2, [] { return Rec().logfile_m; }, 500},
      {u"\"/logsize=  -3kb\"", 2, [] { return static_cast<std::int32_t>(Rec().logfile_m); }, -3},
      {u"/logsize=", 2, [] { return Rec().logfile_m; }, 0},
      {u"/daily /period=abc", 2, [] { return Rec().period; }, 0},
      {u"/period=+14", 2, [] { return Rec().period; }, 14},
      {u"/log- /log=x.log", 2, [] { return Rec().logfile; }, 1},
      {u"/log- /report=r.txt", 2, [] { return Rec().logfile; }, 1},
      {u"/w=w.txt", 2, [] { return Rec().logfile_n[0]; }, u'w'},
      {u"/wa=a.txt", 2, [] { return Rec().logfile_n[0]; }, u'a'},
      {u"/quit", 2, [] { return Opts().quit; }, 1},
      {u"/quit+", 2, [] { return Opts().quit_switch; }, 1},
      {u"/quit+", 2, [] { return Opts().quit; }, 1},
      {u"/quit-", 2, [] { return Opts().noquit; }, 1},
      {u"/scan+", 2, [] { return Opts().quit_switch; }, 0xFF},
      {u"/noquit", 2, [] { return Opts().noquit; }, 1},
      {u"/nocfg", 2, [] { return Opts().nocfg; }, 1},
      {u"/testlangversion", 2, [] { return Opts().testlangversion; }, 1},
      {u"/crashlog", 2, [] { return Opts().crashlog; }, 1},
      {u"/cleanmode", 2, [] { return Opts().clean_run; }, 1},
      {u"/scan-", 2, [] { return Opts().clean_run; }, 0},
      {u"/noquestion", 2, [] { return Opts().autostart + Opts().command_line_run + Opts().quit; }, 3},
      {u"/scheduled", 2, [] { return Opts().noquestion + Opts().autostart + Opts().quit; }, 3},
      {u"/scan-", 2, [] { return Opts().autostart + Opts().command_line_run; }, 0},
      {u"/bogus", 0, [] { return Opts().autostart; }, 0},
  };
  for (const auto& c : cases) {
    // Each row starts from cleared options and a default record, so an expected value may rest on
    // the defaults: /scan is refused and signatures_enable stays 1.
    ClearScannerRunOptions();
    DefaultCurrentScanProfile(&Rec(), 1);
    EXPECT_EQ(Parse(c.arguments), c.result) << win::Utf8FromWide(c.arguments);
    EXPECT_EQ(c.field(), c.expected) << win::Utf8FromWide(c.arguments);
  }
}

TEST_F(CommandLineTest, TextOptionsAreCutToTheirCapacity) {
  std::u16string long_name(300, u'n');
  // The field holds 270 characters, so 300 are cut to 269 and a terminator, and the argument still
  // counts as accepted.
  EXPECT_EQ(Parse(u"/log=" + long_name), 2);
  EXPECT_EQ(std::u16string(Rec().logfile_n), std::u16string(269, u'n'));
  // The quotes enclose the whole argument because its value has a blank. The exclusion text is
  // stored in lower case.
  EXPECT_EQ(Parse(u"\"/exclude=*.TMP;C:\\Temp Files\\*\""), 2);
  EXPECT_EQ(std::u16string(Opts().exclude), u"*.tmp;c:\\temp files\\*");
}

TEST_F(CommandLineTest, OnlyTheProgramNameGivesOneAndAnEmptyEcho) {
  EXPECT_EQ(ParseCommandLine(u"orvex.exe"), 1);
  EXPECT_EQ(std::u16string(Opts().echo), u"");
  EXPECT_EQ(ParseCommandLine(u""), 1);
  // Nothing named the drives: every fixed drive is selected.
  EXPECT_EQ(Rec().Drives['C' - 'A'], 1);
}

TEST_F(CommandLineTest, InvalidArgumentsAreShownAndEchoedAndParsingGoesOn) {
  // One invalid argument makes the result 0 even though a valid one was applied, so the result
  // does not say that nothing changed.
  EXPECT_EQ(Parse(u"/bogus /scan- -x"), 0);
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[0].text, u"Неправильный параметр командной строки: /bogus");
  EXPECT_EQ(g_shown[0].caption, 144);
  EXPECT_EQ(g_shown[1].text, u"Неправильный параметр командной строки: -x");
  EXPECT_EQ(Set().signatures_enable, 0u);  // the valid one between was applied
  EXPECT_EQ(std::u16string(Opts().echo), u" /bogus /scan- -x");
}

TEST_F(CommandLineTest, WithoutAMessageBoxTheTextGoesToStandardErrorUnlessNoQuestion) {
  SetCommandLineMessageBox(nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Parse(u"/bogus"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Неправильный параметр командной строки: /bogus\n");
  ::testing::internal::CaptureStderr();
  // /noquestion stands before the bad argument, so it is in force when the message would be
  // printed. The result is still 0.
  EXPECT_EQ(Parse(u"/noquestion /bogus"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CommandLineTest, HiddenOptionsAreAppliedButNotEchoed) {
  MakeProfile(0, u"X", 55);
  // Both "//" and "-/" hide an option from the echo. The profile comes first because loading it
  // replaces the record; /bogus is not hidden and turns the result into 0.
  EXPECT_EQ(Parse(u"//config=X /scan- -/noquestion /bogus"), 0);
  EXPECT_EQ(Rec().logfile_m, 55u);
  EXPECT_EQ(Opts().noquestion, 1u);
  EXPECT_EQ(std::u16string(Opts().echo), u" /scan- /bogus");
}

TEST_F(CommandLineTest, ALongEchoEndsInDots) {
  std::u16string arguments;
  // 200 arguments of seven characters, counting the leading blank, make 1400. The echo keeps the
  // first 996 and adds three dots, which gives the 999 checked below.
  for (int i = 0; i < 200; ++i) arguments += u"/scan+ ";
  EXPECT_EQ(Parse(arguments), 2);
  std::u16string echo = Opts().echo;
  ASSERT_EQ(echo.size(), 999u);
  std::u16string expected;
  for (int i = 0; i < 200; ++i) expected += u" /scan+";
  EXPECT_EQ(echo, expected.substr(0, 996) + u"...");
}

// ---- Actions and drives -----------------------------------------------------------

TEST_F(CommandLineTest, ActionOptionsRewriteEveryObjectKind) {
  // Cleaning (2) goes into action, and the other choice moves to uncl_action, in either order:
  // /clean /delete gives 2 and 16. Cleaning alone leaves 4, the value of /prompt, as the second
  // choice. Without cleaning both fields get the same value. Quarantine is the bit 0x10000, added
  // to both fields, with 4 as the base when no other action is named.
  struct Case {
    const char16_t* arguments;
    std::uint32_t action, uncl_action;
  } cases[] = {
      {u"/clean /delete", 2, 16},
      {u"/delete /repair", 2, 16},
      {u"/disinfect", 2, 4},
      {u"/delete", 16, 16},
      {u"/rename", 8, 8},
      {u"/prompt", 4, 4},
      {u"/quar", 4 | 0x10000, 4 | 0x10000},
      {u"/clean /prompt /quarantine", 2 | 0x10000, 4 | 0x10000},
  };
  for (const auto& c : cases) {
    ClearScannerRunOptions();
    DefaultCurrentScanProfile(&Rec(), 1);
    ASSERT_EQ(Parse(c.arguments), 2);
    for (int k = 0; k < kScanTargetCount; ++k) {
      EXPECT_EQ(Set().targets[k].action, c.action) << win::Utf8FromWide(c.arguments) << k;
      EXPECT_EQ(Set().targets[k].uncl_action, c.uncl_action) << win::Utf8FromWide(c.arguments) << k;
    }
    EXPECT_EQ(Opts().clean_run, 1u);
  }
}

TEST_F(CommandLineTest, LocalAndNetworkSelectDrivesByType) {
  // C is there from the table's reset state; N and E add one remote and one more fixed drive, so
  // each type can be told apart.
  ASSERT_TRUE(win::DefineDosDrive(u'N', root(), win::DRIVE_REMOTE));
  ASSERT_TRUE(win::DefineDosDrive(u'E', root(), win::DRIVE_FIXED));
  struct Case {
    const char16_t* arguments;
    std::uint8_t c, e, n;
  } cases[] = {
      {u"/network", 0, 0, 1},
      {u"/local", 1, 1, 0},
      {u"/local /network", 1, 1, 1},
      {u"/scan-", 1, 1, 0},
  };
  for (const auto& c : cases) {
    ClearScannerRunOptions();
    DefaultCurrentScanProfile(&Rec(), 1);
    // The drive selection is cleared so that what is read below comes from the parse alone. The
    // last row shows that naming neither kind selects the fixed drives, just like /local.
    std::memset(Rec().Drives, 0, sizeof(Rec().Drives));
    ASSERT_EQ(Parse(c.arguments), 2);
    EXPECT_EQ(Rec().Drives['C' - 'A'], c.c) << win::Utf8FromWide(c.arguments);
    EXPECT_EQ(Rec().Drives['E' - 'A'], c.e) << win::Utf8FromWide(c.arguments);
    EXPECT_EQ(Rec().Drives['N' - 'A'], c.n) << win::Utf8FromWide(c.arguments);
  }
  ClearScannerRunOptions();
  ASSERT_EQ(Parse(u"/network"), 2);
  EXPECT_EQ(Opts().network, 1);
  EXPECT_EQ(Opts().autostart, 1u);
  EXPECT_EQ(Opts().command_line_run, 1u);
}

TEST_F(CommandLineTest, ExtensionsAreAddedRemovedAndExcluded) {
  // A plus sign or no sign adds an extension; a minus puts it into both the removed and the
  // excluded list. Texts are stored in upper case and cut to ten characters, so
  // "verylongextension" becomes "VERYLONGEX", and /all adds "*" as one more entry.
  ASSERT_EQ(Parse(u"/ext=+com,-tmp,verylongextension /all"), 2);
  const ScanSettings& s = Set();
  ASSERT_EQ(s.added.count, 3u);
  EXPECT_EQ(std::u16string(s.added.entries[0].text), u"COM");
  EXPECT_EQ(std::u16string(s.added.entries[1].text), u"VERYLONGEX");
  EXPECT_EQ(std::u16string(s.added.entries[2].text), u"*");
  ASSERT_EQ(s.removed.count, 1u);
  EXPECT_EQ(std::u16string(s.removed.entries[0].text), u"TMP");
  ASSERT_EQ(s.excluded.count, 1u);
  EXPECT_EQ(std::u16string(s.excluded.entries[0].text), u"TMP");
}

TEST_F(CommandLineTest, AFullExtensionListTakesNoMore) {
  ScanSettings& s = Set();
  // The list is filled to its 300 entries by hand. Both options then find no room, yet the
  // arguments are accepted and the count stays put.
  for (int i = 0; i < 300; ++i) {
    std::u16string e = u"E" + W(std::to_string(i));
    CopyString(s.added.entries[i].text, e.c_str(), kExtensionChars);
  }
  s.added.count = 300;
  ASSERT_EQ(Parse(u"/ext=new /all"), 2);
  EXPECT_EQ(s.added.count, 300u);
}

// ---- Targets ----------------------------------------------------------------------

TEST_F(CommandLineTest, TargetsAreClassifiedAndStoredOnce) {
  std::filesystem::create_directories(Path("data/sub"));
  ASSERT_TRUE(WriteFileBytes(Path("data/one.exe"), "x"));
  std::u16string folder = WinPath("data");
  std::u16string file = WinPath("data/one.exe");
  std::u16string pattern = folder + u"\\*.exe";
  std::u16string missing = WinPath("nothing");
  // An empty result would mean that the root has no drive mapping, and the comparisons below would
  // then be about nothing.
  ASSERT_FALSE(folder.empty());

  // Five arguments give four targets: the second names the same folder with two trailing
  // backslashes, and both forms are reduced to one before the comparison. A path that does not
  // exist is kept as a folder.
  EXPECT_EQ(Parse(u"\"" + folder + u"\" \"" + folder + u"\\\\\" " + file + u" " + pattern + u" " +
                  missing),
            2);
  ScanProfileRecord& r = Rec();
  ASSERT_EQ(r.target_count, 4u);
  EXPECT_EQ(std::u16string(r.targets[0].path), folder + u"\\");
  EXPECT_EQ(r.targets[0].flags, kTargetFolder | kTargetSelected);
  EXPECT_EQ(std::u16string(r.targets[1].path), file);
  EXPECT_EQ(r.targets[1].flags, kTargetSelected);
  EXPECT_EQ(std::u16string(r.targets[2].path), pattern);
  EXPECT_EQ(r.targets[2].flags, kTargetSelected);
  EXPECT_EQ(std::u16string(r.targets[3].path), missing + u"\\");
  EXPECT_EQ(r.targets[3].flags, kTargetFolder | kTargetSelected);
  // The first target took the fixed drives out of the selection.
  EXPECT_EQ(r.Drives['C' - 'A'], 0);
  EXPECT_EQ(Opts().targets_given, 1u);
  EXPECT_EQ(Opts().autostart, 1u);
  EXPECT_EQ(Opts().command_line_run, 1u);
  // This list keeps the arguments as given, with the repeated folder and its double backslash,
  // unlike the record.
  EXPECT_EQ(CommandLineTargets().size(), 5u);
  EXPECT_EQ(CommandLineTargets()[1], folder + u"\\\\");
}

TEST_F(CommandLineTest, AStoredTargetGivenAgainIsOnlySelected) {
  ProfileTarget& stored = Rec().targets[0];
  // The stored spelling differs in case and has a trailing backslash, yet it matches. The stored
  // text stays and only the selected flag is added.
  CopyString(stored.path, u"C:\\SOME\\Place\\", kTargetPathChars);
  stored.flags = kTargetFolder;
  Rec().target_count = 1;
  EXPECT_EQ(Parse(u"c:\\some\\place"), 2);
  EXPECT_EQ(Rec().target_count, 1u);
  EXPECT_EQ(stored.flags, kTargetFolder | kTargetSelected);
}

TEST_F(CommandLineTest, TargetsBeyondTheHundredthAreIgnored) {
  std::u16string arguments;
  // Targets 0 to 99 fill the record; the five after them are dropped without a message and without
  // changing the result.
  for (int i = 0; i < 105; ++i) arguments += u"C:\\t" + W(std::to_string(i)) + u" ";
  EXPECT_EQ(Parse(arguments), 2);
  EXPECT_EQ(Rec().target_count, 100u);
  EXPECT_EQ(std::u16string(Rec().targets[99].path), u"C:\\t99\\");
  EXPECT_TRUE(g_shown.empty());
}

TEST_F(CommandLineTest, LinuxPathsBecomeTargetsThroughTheDriveTable) {
  std::filesystem::create_directories(Path("data"));
  std::filesystem::create_directories(Path("quit"));
  ASSERT_TRUE(WriteFileBytes(Path("data/f.txt"), "x"));
  // T: is mapped to the root itself, so paths inside the root come out with this drive and not as
  // longer paths below C:.
  ASSERT_TRUE(win::DefineDosDrive(u'T', root(), win::DRIVE_FIXED));
  std::filesystem::current_path(root());
  setenv("HOME", Path("data").c_str(), 1);

  // Six arguments leave three targets: the home directory is "data", so ~/f.txt is the same file
  // as the first argument and is stored once, /quit is an option, and -/scan- is a hidden one.
  EXPECT_EQ(Parse(W(Path("data/f.txt")) + u" ./data/ ~/f.txt ./quit /quit -/scan-"),
            2);
  ScanProfileRecord& r = Rec();
  ASSERT_EQ(r.target_count, 3u);
  EXPECT_EQ(std::u16string(r.targets[0].path), u"T:\\data\\f.txt");
  EXPECT_EQ(std::u16string(r.targets[1].path), u"T:\\data\\");
  EXPECT_EQ(r.targets[1].flags, kTargetFolder | kTargetSelected);
  EXPECT_EQ(std::u16string(r.targets[2].path), u"T:\\quit\\");  // "./quit" is a path ...
  EXPECT_EQ(Opts().quit, 1u);                                   // ... "/quit" the option
  // The echo keeps the Linux forms as given; the hidden option is not in it.
  EXPECT_EQ(std::u16string(Opts().echo),
            u" " + W(Path("data/f.txt")) + u" ./data/ ~/f.txt ./quit /quit");
}

TEST_F(CommandLineTest, AnUnknownSingleNameIsNoLinuxPath) {
  // A single name after a slash could be a mistyped option, so it is taken as a path only if it
  // exists. Otherwise it is reported as invalid and no target is stored.
  EXPECT_EQ(Parse(u"/surely-not-a-root-entry"), 0);
  EXPECT_EQ(Rec().target_count, 0u);
  EXPECT_EQ(Parse(u"/tmp"), 2);  // an existing entry of the root is
  EXPECT_EQ(std::u16string(Rec().targets[0].path), u"C:\\tmp\\");
  EXPECT_EQ(Parse(u"//surely/not"), 0);  // "//" marks a hidden option, never a path
}

TEST_F(CommandLineTest, TargetClassesFollowWhatThePathNames) {
  std::filesystem::create_directories(Path("data"));
  ASSERT_TRUE(WriteFileBytes(Path("data/f.exe"), "x"));
  std::u16string folder = WinPath("data");
  // A pattern is judged by the folder in front of it, so "*.x" below a file or a missing folder is
  // unknown. Names match without regard to case even on a case-sensitive file system. A share is
  // recognised by its form alone, server and share name with nothing but a pattern after them.
  struct Case {
    std::u16string path;
    int expected;
  } cases[] = {
      {folder, kTargetIsFolder},
      {folder + u"\\", kTargetIsFolder},
      {folder + u"\\f.exe", kTargetIsFile},
      {folder + u"\\F.EXE", kTargetIsFile},
      {folder + u"\\*.exe", kTargetIsPattern},
      {folder + u"\\f.exe\\*.x", kTargetUnknown},  // a pattern inside a file
      {folder + u"\\none", kTargetUnknown},
      {folder + u"\\none\\*.x", kTargetUnknown},
      {u"*.exe", kTargetIsPattern},
      {u"C:", kTargetIsDriveRoot},
      {u"c:\\", kTargetIsDriveRoot},
      {u"C:\\*.exe", kTargetIsPattern},  // the root is a folder too
      {u"\\\\srv\\share", kTargetIsShareRoot},
      {u"\\\\srv\\share\\", kTargetIsShareRoot},
      {u"\\\\srv\\share\\*.x", kTargetIsSharePattern},
      {u"\\\\srv\\share\\deeper", kTargetUnknown},
      {u"", kTargetUnknown},
  };
  // The classifier only reports what it finds; it is the parser that stores an unknown path as a
  // folder, as the target test above shows for a missing one.
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyTarget(c.path.c_str()), c.expected) << win::Utf8FromWide(c.path);
}

// ---- Argument files ---------------------------------------------------------------

TEST_F(CommandLineTest, LoadFileArgumentsComeBeforeTheRest) {
  // CP1251 text: "/log=отчёт" and a quoted path with a blank.
  ASSERT_TRUE(WriteFileBytes(Path("args.txt"),
                             "/scan-\r\n/log=\xEE\xF2\xF7\xB8\xF2 \"C:\\My Files\"\n/heurhi"));
  // The file's arguments are put in where /load= stands, so /heurhi from the file is followed by
  // /heurlow and the result is 0. The echo lists /load= and then the arguments it brought in, with
  // the quoted path shown without its quotes.
  EXPECT_EQ(Parse(u"/load=" + W(Path("args.txt")) + u" /heurlow"), 2);
  EXPECT_EQ(Set().signatures_enable, 0u);
  EXPECT_EQ(std::u16string(Rec().logfile_n), u"отчёт");
  EXPECT_EQ(Set().heur_sensitivity, 0u);  // the command line's /heurlow came after the file's /heurhi
  ASSERT_EQ(Rec().target_count, 1u);
  EXPECT_EQ(std::u16string(Rec().targets[0].path), u"C:\\My Files\\");
  EXPECT_TRUE(std::filesystem::exists(Path("args.txt")));
  EXPECT_EQ(std::u16string(Opts().echo), u" /load=" + W(Path("args.txt")) +
                                            u" /scan- /log=отчёт C:\\My Files /heurhi /heurlow");
}

TEST_F(CommandLineTest, ALoadFileMayNameAStoredProfile) {
  MakeProfile(0, u"Other", 10);
  MakeProfile(1, u"Stored", 33);
  ASSERT_TRUE(WriteFileBytes(Path("profile.txt"), "\"/config=Stored\" /heurhi"));
  // Loading a profile starts the record afresh, so order decides: /scan- stands before it and is
  // lost, while /heurhi comes later in the same file and holds.
  EXPECT_EQ(Parse(u"/scan- /load=" + W(Path("profile.txt"))), 2);
  EXPECT_EQ(Rec().logfile_m, 33u);
  EXPECT_EQ(Set().signatures_enable, 1u);  // before the profile: lost
  EXPECT_EQ(Set().heur_sensitivity, 2u);   // after it: kept
  EXPECT_EQ(std::u16string(CurrentProfile().name), u"Stored");
  EXPECT_EQ(Opts().profile_given, 1u);
}

TEST_F(CommandLineTest, LoadTempDeletesItsFileAndMissingFilesAreSkipped) {
  ASSERT_TRUE(WriteFileBytes(Path("once.txt"), "/heurhi"));
  // The two options take either path form: the Windows form is used here for /loadtemp= and the
  // Linux form for /load=. A missing file is neither reported nor counted as invalid.
  std::u16string windows = win::LinuxToWindowsPath(Path("once.txt"));
  EXPECT_EQ(Parse(u"/loadtemp=" + windows + u" /load=" + W(Path("none.txt"))), 2);
  EXPECT_EQ(Set().heur_sensitivity, 2u);
  EXPECT_FALSE(std::filesystem::exists(Path("once.txt")));
  EXPECT_TRUE(g_shown.empty());
}

TEST_F(CommandLineTest, AFileThatLoadsItselfStops) {
  std::string self = Path("self.txt");
  // The parser has to end the nesting by itself, or this call would not return. The /logsize=1
  // after the inner /load= shows that the remaining arguments are still handled.
  ASSERT_TRUE(WriteFileBytes(self, "/load=" + self + " /logsize=1"));
  EXPECT_EQ(Parse(u"/load=" + W(self)), 2);
  EXPECT_EQ(Rec().logfile_m, 1u);
}

// ---- Profiles ---------------------------------------------------------------------

TEST_F(CommandLineTest, ConfigLoadsTheStoredProfileOverTheRecord) {
  // A second profile fills slot 0, so the load has to find "P" by its name and cannot pass by
  // taking the first entry.
  MakeProfile(0, u"Other", 10);
  MakeProfile(1, u"P", 42);
  EXPECT_EQ(Parse(u"/scan- /config=P"), 2);
  EXPECT_EQ(Set().signatures_enable, 1u);  // lost: the profile load starts from the defaults
  EXPECT_EQ(Rec().logfile_m, 42u);
  EXPECT_EQ(Rec().beep, 0u);
  EXPECT_EQ(Opts().profile_given, 1u);
  EXPECT_EQ(Opts().command_line_run, 1u);
  EXPECT_EQ(std::u16string(CurrentProfile().name), u"P");
  EXPECT_EQ(std::u16string(Opts().config), u"P");
  // Not made the stored current profile.
  WCHAR stored[kProfileNameCapacity];
  // The profile is used for this run only: asking the store for its current profile still finds
  // none.
  EXPECT_EQ(ProfileGetCurrent(kScanProfileModule, stored, kProfileNameCapacity), 0);

  ClearScannerRunOptions();
  // With the order turned round, /scan- is applied on top of the loaded profile and stays.
  EXPECT_EQ(Parse(u"/config=P /scan-"), 2);
  EXPECT_EQ(Set().signatures_enable, 0u);
}

TEST_F(CommandLineTest, ConfigOfAMissingProfileCreatesIt) {
  MakeProfile(0, u"Other", 10);
  // An unknown name is not an error. The profile is created, and the record holds the defaults,
  // told from "Other" by logfile_m being 100 and not 10.
  EXPECT_EQ(Parse(u"/config=Fresh"), 2);
  EXPECT_EQ(ProfileFind(kScanProfileModule, u"Fresh", nullptr), 1);
  EXPECT_EQ(Rec().logfile_m, 100u);  // the defaults, not "Other"
  EXPECT_EQ(Rec().Drives['C' - 'A'], 1);
}

TEST_F(CommandLineTest, OrvexccPicksTheControlCentreProfile) {
  MakeProfile(0, u"One", 1);
  MakeProfile(1, u"Two", 2);
  MakeProfile(2, u"Four", 4);
  WriteText(kStoreRoot, u"CcProfile1", u"One");
  WriteText(kStoreRoot, u"CcProfile2", u"Two");
  WriteText(kStoreRoot, u"CcProfile4", u"Four");
  // The profile's logfile_m equals the number in its value name, so it shows which slot was
  // picked. No digit and 0 both give slot 1, while 9 or a letter gives slot 4.
  struct Case {
    const char16_t* arguments;
    DWORD logfile_m;
  } cases[] = {
      {u"/orvexcc2", 2}, {u"/orvexcc0", 1}, {u"/orvexcc", 1},
      {u"/orvexcc9", 4}, {u"/orvexccx", 4}, {u"/ORVEXCC4", 4},
  };
  for (const auto& c : cases) {
    ClearScannerRunOptions();
    DefaultCurrentScanProfile(&Rec(), 1);
    EXPECT_EQ(Parse(c.arguments), 2) << win::Utf8FromWide(c.arguments);
    EXPECT_EQ(Rec().logfile_m, c.logfile_m) << win::Utf8FromWide(c.arguments);
    EXPECT_EQ(Opts().profile_given, 1u);
    EXPECT_EQ(Opts().command_line_run, 1u);
  }
}

TEST_F(CommandLineTest, ShextLoadsTheContextMenuProfileWithoutItsTargets) {
  MakeProfile(0, u"Main", 1);
  MakeProfile(1, u"Ctx", 7);
  std::u16string settings = kStoreRoot + u"\\Config001\\Settings";
  WriteDword(settings, u"TargetCount", 1);
  WriteText(settings, u"Target0000", u"C:\\stored\\");
  WriteDword(settings, u"TargetFlags0000", kTargetFolder);
  WriteText(kStoreRoot, u"ShextProfile", u"Ctx");
  // A different profile is made current first, so the checks below can tell that /shext loads
  // "Ctx" and leaves the stored choice at "Main".
  ASSERT_EQ(ProfileMakeCurrent(kScanProfileModule, u"Main"), 1);

  // The stored target is dropped, so only the picked folder is left, and no drive is selected
  // either: a scan from the context menu covers just what was clicked.
  EXPECT_EQ(Parse(u"/shext C:\\picked"), 3);
  EXPECT_EQ(Rec().logfile_m, 7u);
  ASSERT_EQ(Rec().target_count, 1u);
  EXPECT_EQ(std::u16string(Rec().targets[0].path), u"C:\\picked\\");
  for (int d = 0; d < kProfileDriveCount; ++d) EXPECT_EQ(Rec().Drives[d], 0) << d;
  EXPECT_EQ(Opts().shext, 1u);
  EXPECT_EQ(std::u16string(CurrentProfile().name), u"Ctx");
  WCHAR stored[kProfileNameCapacity];
  ASSERT_EQ(ProfileGetCurrent(kScanProfileModule, stored, kProfileNameCapacity), 1);
  EXPECT_EQ(std::u16string(stored), u"Main");
}

// ---- Help -------------------------------------------------------------------------

TEST_F(CommandLineTest, HelpOpensTheHelpContext) {
  // The three spellings are not merged, so each opens the viewer once. In the recorded string 15
  // is the command and 1001 the context.
  EXPECT_EQ(Parse(u"/? -h /HELP"), 2);
  ASSERT_EQ(g_help.size(), 3u);
  EXPECT_EQ(g_help[0], u"ms-its:orvex.chm#15#1001");
}

TEST_F(CommandLineTest, WithoutAViewerHelpPrintsTheUsage) {
  // With no viewer set, the same call falls back to standard output, which has to match
  // ScannerUsageText() exactly.
  SetScannerHelpViewer(nullptr);
  ::testing::internal::CaptureStdout();
  ShowScannerHelp();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, ScannerUsageText());
  EXPECT_NE(printed.find("A path that collides with an option name is given\nas \"./name\"."),
            std::string::npos);
}

}  // namespace
}  // namespace orvex
