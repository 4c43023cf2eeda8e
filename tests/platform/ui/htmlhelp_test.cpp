/*
 * Checks how HtmlHelpW turns a file name, command and data into a viewer process and its
 * arguments. The fixture writes a small shell script and names it as the viewer through the
 * environment; the script writes its arguments to a file, which the tests wait for and compare. A
 * recorder set on the layer also collects each call, including calls that start no viewer.
 * Environment changes must come before the call that starts the viewer, since the child gets its
 * environment at that point.
 */
#include "platform/ui/htmlhelp.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;
namespace fs = std::filesystem;

// Writes its arguments, one a line, where ORVEX_TEST_HELP_OUT says; stays
// running when ORVEX_TEST_HELP_STAY is set.
constexpr const char* kViewerScript =
    "#!/bin/sh\n"
    "out=\"$ORVEX_TEST_HELP_OUT\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
    "echo $$ > \"$out.pid\"\n"
    "mv \"$out.tmp\" \"$out\"\n"
    "[ -n \"$ORVEX_TEST_HELP_STAY\" ] && exec sleep 600\n"
    "exit 0\n";

class UiHtmlHelp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    // The folder name has spaces on purpose, so a path split at spaces would show in the
    // arguments. The process id and test name keep runs and tests apart.
    folder = fs::path(::testing::TempDir()) /
             ("orvex help " + std::to_string(getpid()) + " " +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    viewer = folder / "viewer.sh";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable and run.
    std::ofstream(viewer) << kViewerScript;
    fs::permissions(viewer, fs::perms::owner_all);
    out = folder / "argv.txt";
    setenv("ORVEX_HELP_VIEWER", viewer.c_str(), 1);
    setenv("ORVEX_TEST_HELP_OUT", out.c_str(), 1);
    // The tests share one process and its environment, so a value set by an earlier test is
    // dropped here.
    unsetenv("ORVEX_TEST_HELP_STAY");
    SetHtmlHelpRecorder([this](const HtmlHelpCall& call) { calls.push_back(call); });
  }
  void TearDown() override {
    // The recorder holds this fixture's address, so it is removed before the fixture goes, and
    // before the closing call below could be recorded.
    SetHtmlHelpRecorder(nullptr);
    HtmlHelpW(0, nullptr, HH_CLOSE_ALL, 0);
    unsetenv("ORVEX_HELP_VIEWER");
    fs::remove_all(folder);
  }
  // The viewer's arguments once it has written them.
  std::vector<std::string> ViewerArguments() {
    // Waits up to about ten seconds (1000 times 10 ms). The script renames its finished output
    // into place, so once the file exists it is whole; if it never comes, the result is empty.
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Creates the file and gives its name in Windows form, as callers of HtmlHelpW would pass it.
  std::u16string HelpFile(const std::string& leaf) {
    std::ofstream(folder / leaf) << "ITSF";
    return LinuxToWindowsPath((folder / leaf).string());
  }

  fs::path folder, viewer, out;
  std::vector<HtmlHelpCall> calls;
};

TEST_F(UiHtmlHelp, ContextHelpStartsTheViewerWithPlainArguments) {
  // Quote, spaces, $(x) and backquotes would all be altered by a shell, so an exact match shows
  // that none read them.
  const std::string leaf = "it's a help file $(x) `y`.chm";
  std::u16string file = HelpFile(leaf);
  ASSERT_FALSE(file.empty());
  HWND window = HtmlHelpW(0, file.c_str(), HH_HELP_CONTEXT, 1001);
  EXPECT_NE(window, 0u);
  EXPECT_EQ(ViewerArguments(), (std::vector<std::string>{(folder / leaf).string(), "1001"}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, HH_HELP_CONTEXT);
  EXPECT_EQ(calls[0].data, 1001u);
  EXPECT_EQ(calls[0].file, file);
}

TEST_F(UiHtmlHelp, ANameNoDriveMapsReachesTheViewerAsWritten) {
  // A double quote cannot be in a Windows name: the text goes unchanged.
  const std::u16string file = u"C:\\Справка\\say \"hi\" 'there'.chm";
  EXPECT_NE(HtmlHelpW(0, file.c_str(), HH_HELP_CONTEXT, 5), 0u);
  EXPECT_EQ(ViewerArguments(), (std::vector<std::string>{Utf8FromWide(file), "5"}));
}

// The table shows how a name is taken apart: the ms-its: prefix goes, the text after "::/" becomes
// the topic, and a ">" part is cut, so "a b.htm>main" gives "a b.htm". A topic in the data goes
// through with its backslash unchanged.
TEST_F(UiHtmlHelp, TopicsComeFromTheDataOrFromTheFileName) {
  std::u16string file = HelpFile("orvexcyclo.chm");
  const std::string path = (folder / "orvexcyclo.chm").string();
  struct Case {
    std::u16string file;
    UINT command;
    const char16_t* topic;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {file, HH_DISPLAY_TOPIC, u"system\\heur.htm", {path, "system\\heur.htm"}},
      {file + u"::/system/heur.htm", HH_DISPLAY_TOPIC, nullptr, {path, "system/heur.htm"}},
      {u"ms-its:" + file + u"::/a b.htm>main", HH_DISPLAY_TOPIC, nullptr, {path, "a b.htm"}},
      {file, HH_DISPLAY_TOPIC, nullptr, {path}},
      {file, HH_DISPLAY_TOC, nullptr, {path}},
      {file, HH_DISPLAY_INDEX, nullptr, {path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8FromWide(c.file));
    // Without this, ViewerArguments would find the file of the previous case and return its
    // arguments at once.
    fs::remove(out);
    EXPECT_NE(HtmlHelpW(0, c.file.c_str(), c.command, reinterpret_cast<DWORD_PTR>(c.topic)), 0u);
    EXPECT_EQ(ViewerArguments(), c.expected);
  }
}

TEST_F(UiHtmlHelp, KeywordLookupPassesTheKeywords) {
  std::u16string file = HelpFile("orvexcyclo.chm");
  HH_AKLINK link{};
  link.cbStruct = sizeof(link);
  // The whole list must arrive as one argument after -k, semicolon included.
  link.pszKeywords = u"Win32/Abc.B;Win32/Abc";
  link.fIndexOnFail = TRUE;
  EXPECT_NE(HtmlHelpW(0, file.c_str(), HH_KEYWORD_LOOKUP, reinterpret_cast<DWORD_PTR>(&link)), 0u);
  EXPECT_EQ(ViewerArguments(),
            (std::vector<std::string>{(folder / "orvexcyclo.chm").string(), "-k", "Win32/Abc.B;Win32/Abc"}));
  // A cbStruct smaller than the struct is refused, and the call returns 0.
  link.cbStruct = 4;
  EXPECT_EQ(HtmlHelpW(0, file.c_str(), HH_KEYWORD_LOOKUP, reinterpret_cast<DWORD_PTR>(&link)), 0u);
}

TEST_F(UiHtmlHelp, ANameWithoutFolderIsLookedForBesideTheProgram) {
  char self[4096];
  // readlink adds no terminating null, so the path is built from the length it returns, once that
  // is known to be positive.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  fs::path beside = fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() /
                    ("orvex_help_" + std::to_string(getpid()) + ".chm");
  std::ofstream(beside) << "ITSF";
  std::u16string name = WideFromUtf8("ms-its:" + beside.filename().string());
  EXPECT_NE(HtmlHelpW(0, name.c_str(), HH_HELP_CONTEXT, 7), 0u);
  EXPECT_EQ(ViewerArguments(), (std::vector<std::string>{beside.string(), "7"}));
  // This file lies beside the test program, outside the folder that TearDown removes.
  fs::remove(beside);
}

TEST_F(UiHtmlHelp, WithoutAViewerTheCallFails) {
  std::u16string file = HelpFile("orvexcon.chm");
  unsetenv("ORVEX_HELP_VIEWER");
  EXPECT_EQ(HtmlHelpW(0, file.c_str(), HH_HELP_CONTEXT, 102), 0u);
  ASSERT_EQ(calls.size(), 1u);  // still recorded
  // The arguments are worked out and recorded even when there is no viewer to pass them to.
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{(folder / "orvexcon.chm").string(), "102"}));
  setenv("ORVEX_HELP_VIEWER", (folder / "no such viewer").c_str(), 1);
  EXPECT_EQ(HtmlHelpW(0, file.c_str(), HH_HELP_CONTEXT, 102), 0u);
  // An unknown command and then a null file name, both expected to return 0.
  EXPECT_EQ(HtmlHelpW(0, file.c_str(), 0x7777, 0), 0u);
  EXPECT_EQ(HtmlHelpW(0, nullptr, HH_DISPLAY_TOPIC, 0), 0u);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(UiHtmlHelp, CloseAllEndsTheViewers) {
  std::u16string file = HelpFile("orvexcon.chm");
  setenv("ORVEX_TEST_HELP_STAY", "1", 1);
  ASSERT_NE(HtmlHelpW(0, file.c_str(), HH_HELP_CONTEXT, 102), 0u);
  // Waiting for the output also makes the pid file ready, since the script writes that before the
  // rename.
  ASSERT_FALSE(ViewerArguments().empty());
  pid_t pid = 0;
  std::ifstream(out.string() + ".pid") >> pid;
  ASSERT_GT(pid, 0);
  // Still running (exec'd into its long wait).
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(HtmlHelpW(0, nullptr, HH_CLOSE_ALL, 0), 0u);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. An ended child still counts until it has been
    // reaped, so this waits for that too.
    gone = kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(calls.back().command, HH_CLOSE_ALL);
}

}  // namespace
