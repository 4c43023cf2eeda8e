// Patterns, exclusions, progress weights and the folder walk, the walk
// scanning real files through the bundled engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "outside/engines/samples.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "scanner/app/command_line.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scan_controller.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_ui.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/session.h"
#include "tests/scanner/scanner_state.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::WriteFileBytes;

// The pattern has to cover the whole text: "ab" fails on "abc" and "*.tmp" fails on "a.tmpx". A
// star may take no characters, so "a*c" matches "ac", while a question mark takes exactly one. On
// "abcbc" the pattern "*bc" must not settle for the first "bc", which is followed by more text.
// Case counts, and an empty text gives 0 even for "*".
TEST(WildcardTest, StarAndQuestionMarkMatchTheWholeText) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    int match;
  };
  const Case cases[] = {
      {u"abc", u"a*c", 1},      {u"abc", u"a?c", 1},     {u"abc", u"*", 1},       {u"abc", u"abc", 1},
      {u"ac", u"a*c", 1},       {u"abc", u"a?", 0},      {u"abc", u"ab", 0},      {u"ABC", u"abc", 0},
      {u"a.tmp", u"*.tmp", 1},  {u"a.tmpx", u"*.tmp", 0}, {u"axbxc", u"a*b*c", 1}, {u"abcbc", u"*bc", 1},
      {u"", u"*", 0},           {u"abc", u"", 0},        {u"a", u"?", 1},         {u"a", u"??", 0},
      {u"x.tmp", u"**.tmp", 1}, {u"setup.exe", u"s*p.e?e", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match)
        << win::Utf8FromWide(c.text) << " " << win::Utf8FromWide(c.pattern);
}

// The name is lower-cased but the pattern is not, so "*.tmp" excludes Setup.TMP while "*.TMP" does
// not exclude A.TMP. Patterns therefore have to be stored in lower case. An empty list excludes
// nothing, and the empty piece in front of the semicolon in ";*.tmp" is harmless.
TEST(ExclusionTest, NamesAreLowerCasedAndPatternsSplitAtSemicolons) {
  struct Case {
    const char16_t* name;
    const char16_t* exclusion;
    int excluded;
  };
  const Case cases[] = {
      {u"Setup.TMP", u"*.tmp;~*", 1}, {u"~draft.doc", u"*.tmp;~*", 1}, {u"report.doc", u"*.tmp;~*", 0},
      {u"a.tmp", u"", 0},             {u"a.tmp", u";*.tmp", 1},       {u"A.TMP", u"*.TMP", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsExcluded(c.name, c.exclusion), c.excluded) << win::Utf8FromWide(c.name);
}

// The share is total / (files + 15 * folders) in whole numbers: 3 files and 1 folder make 18
// parts, and 100000000 / 18 gives 5555555. A total smaller than the number of parts gives 0, as 7
// / 15 does.
TEST(ProgressTest, AFolderWeighsFifteenFiles) {
  EXPECT_EQ(ProgressPerEntry(100000000, 3, 1), 100000000u / 18);
  EXPECT_EQ(ProgressPerEntry(100000000, 10, 0), 10000000u);
  EXPECT_EQ(ProgressPerEntry(100000000, 0, 0), 0u);  // an empty folder divides nothing
  EXPECT_EQ(ProgressPerEntry(7, 0, 1), 0u);
}

TEST(CollectTargetsTest, CheckedDrivesThenCheckedTargets) {
  // Static storage keeps the record off the stack, and the braces zero it, so drives not set below
  // count as unchecked.
  static ScanProfileRecord record{};
  // The index is the letter's distance from A, so 2 is C and 25 is Z.
  record.Drives[2] = 1;   // C:
  record.Drives[3] = 0;
  record.Drives[25] = 1;  // Z:
  const struct {
    const char16_t* path;
    std::uint32_t flags;
  } targets[] = {{u"C:\\one\\", kTargetFolder | kTargetSelected},
                 {u"C:\\skipped\\", kTargetFolder},
                 {u"Inbox", kTargetMailStore | kTargetSelected},
                 {u"C:\\two.exe", kTargetSelected}};
  for (int i = 0; i < 4; ++i) {
    CopyString(record.targets[i].path, targets[i].path, kTargetPathChars);
    record.targets[i].flags = targets[i].flags;
  }
  record.target_count = 4;
  const std::vector<std::u16string> got = CollectScanTargets(record);
  EXPECT_EQ(got, (std::vector<std::u16string>{u"C:\\", u"Z:\\", u"C:\\one\\", u"C:\\two.exe"}));
  EXPECT_EQ(JoinTargets(got), u"C:\\; Z:\\; C:\\one\\; C:\\two.exe");
}

// Records what the worker tells a window.
class RecordingUi : public ScannerUi {
 public:
  void SetControlText(int, const win::WCHAR*) override {}
  void SetProgress(int percent) override { progress.push_back(percent); }
  void LineAdded(int index) override {
    if (on_line) on_line(index);
  }
  void LineChanged(int) override {}
  // Returns the caller's default answer, so a test can see which default was passed in as well as
  // the text and style.
  int ShowMessage(const win::WCHAR* text, const win::WCHAR*, win::UINT style, int answer) override {
    shown.push_back(win::Utf8FromWide(text));
    styles.push_back(style);
    return answer;
  }
  // The fixed 0x2 differs from the 0 that means nobody was asked, so a test can tell the two
  // apart.
  std::uint32_t PromptObject(ObjectRecord*) override {
    ++prompts;
    return 0x2;
  }
  void Beep(win::UINT) override { ++beeps; }
  void EnableMainButtons(int) override {}
  // The result is stored before the event is set, so a thread woken by the event finds it in
  // `ended`.
  void ScanEnded(int ok) override {
    ended.push_back(ok);
    if (end_event) win::SetEvent(end_event);
  }
  std::function<void(int)> on_line;  // runs on the worker, as each line is written
  std::vector<int> progress;
  std::vector<int> ended;
  win::HANDLE end_event = 0;  // set by the worker when its scan ended
  int beeps = 0;
  int prompts = 0;
  std::vector<std::string> shown;
  std::vector<win::UINT> styles;
};

// The notice hook is a free function without an object to write to, so its texts collect here.
// They outlive a test, and a test that reads them clears the list first.
std::vector<std::string> g_notices;
void RecordNotice(const win::WCHAR* text) { g_notices.push_back(win::Utf8FromWide(text)); }

// Runs the walk against a real engine session in a test folder of its own. The results list,
// profile, run options and engine list are shared by the process, so SetUp puts them into a known
// state and TearDown detaches what belongs to the fixture.
class WalkTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    testing::ResetScannerProcessState();
    // The resource chain outlives a single test; without this flag the same module would be pushed
    // again for each one.
    static bool pushed = false;
    if (!pushed) {
      PushResourceModule(win::GetModuleHandleW(nullptr));
      pushed = true;
    }
    SetResourceInstance(win::GetModuleHandleW(nullptr));
    InitResultTexts();
    const std::string engine = ORVEX_INSTALLED_ENGINE;
    // The session is opened by folder, not by file, so the engine's file name is cut off and a
    // closing backslash added.
    const std::u16string folder = win::LinuxToWindowsPath(fs::path(engine).parent_path().string()) + u"\\";
    // When this fails, gtest skips the test body but still calls TearDown.
    ASSERT_EQ(OpenEngineSession(&session_, folder.c_str(), 0), kModuleLoaded);
    // The list keeps a bare pointer to a fixture member, so it has to be emptied before the
    // fixture goes away.
    EngineInstances().assign(1, &session_);
    ScanProfileRecord& record = CurrentProfile().record;
    // Defaults go in first so that the two changes below override them; PrepareScanSettings then
    // runs on the finished record.
    SetScanProfileDefaults(&record);
    record.settings.log_all = 1;                       // a line for every object
    AddExtensionBounded(record.settings.added.entries, u"*", &record.settings.added.count);  // every file
    PrepareScanSettings(0);
    SetScannerUi(&ui_);
    ClearResultsLines();
  }
  // Undoes SetUp while the members still exist: the window is detached first, and the session
  // leaves the engine list before it is closed, so the list does not point at a closed session.
  void TearDown() override {
    SetScannerUi(nullptr);
    EngineInstances().clear();
    CloseEngineSession(&session_);
    FreeResultTexts();
    RootedTest::TearDown();
  }
  // Gives the Windows form of a Linux path with a closing backslash, the form in which the tests
  // hand folders to WalkTarget.
  std::u16string Win(const std::string& linux_path) { return win::LinuxToWindowsPath(linux_path) + u"\\"; }
  // Creates the missing parent folders first, since writing the file alone would fail. A failed
  // ASSERT here leaves this helper only; the calling test goes on with the failure recorded.
  void Make(const std::string& relative, const std::string& bytes = "plain text\n") {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    ASSERT_TRUE(WriteFileBytes(Path(relative), bytes));
  }
  // How often each file name appears at the start of a result line.
  std::map<std::string, int> Scanned() {
    std::map<std::string, int> seen;
    for (const ResultsLine& line : ResultsLines()) {
      // The kind of a line sits in the low byte of its data; the higher bits are masked off before
      // comparing.
      const std::uint32_t kind = line.data & 0xFF;
      // Other kinds, such as the lines about links, are passed over, so the counts stand for
      // scanned objects.
      if (kind != kLineClean && kind != kLineInfected && kind != kLineActionDone && kind != kLineActionFailed) continue;
      const std::string text = win::Utf8FromWide(line.text);
      // Without a " - " the search gives npos, and substr then takes the whole text as the path.
      const std::size_t end = text.find(" - ");
      const std::string path = text.substr(0, end);
      // A path ending in \t\sub\c.exe is counted as "c.exe". A text without a backslash is not
      // counted.
      const std::size_t slash = path.rfind('\\');
      if (slash != std::string::npos) seen[path.substr(slash + 1)]++;
    }
    return seen;
  }

  ScanSession session_{};
  RecordingUi ui_;
};

TEST_F(WalkTest, SubfoldersPatternsAndExclusions) {
  Make("t/a.exe");
  Make("t/b.txt");
  Make("t/sub/c.exe");
  Make("t/sub/d.com", ORVEX_SAMPLE_EICAR);
  Make("t/sub/deeper/e.exe");
  struct Case {
    const char16_t* mask;
    int subdir;
    const char16_t* exclude;
    std::map<std::string, int> expected;
  };
  const Case cases[] = {
      {nullptr, 1, u"", {{"a.exe", 1}, {"b.txt", 1}, {"c.exe", 1}, {"d.com", 1}, {"e.exe", 1}}},
      {nullptr, 0, u"", {{"a.exe", 1}, {"b.txt", 1}}},
      {u"*.exe", 1, u"", {{"a.exe", 1}, {"c.exe", 1}, {"e.exe", 1}}},
      {u"*.exe", 0, u"", {{"a.exe", 1}}},
      {nullptr, 1, u"*.txt;deeper", {{"a.exe", 1}, {"c.exe", 1}, {"d.com", 1}}},
  };
  for (const Case& c : cases) {
    // Scanned counts what is on the list, so lines left from the previous case would turn the
    // expected 1 into 2.
    ClearResultsLines();
    CurrentProfile().record.subdir = c.subdir;
    CopyString(RunOptions().exclude, c.exclude, kRunExcludeChars);
    EXPECT_EQ(WalkTarget(Win(Path("t")).c_str(), c.mask), 1);
    EXPECT_EQ(Scanned(), c.expected) << (c.mask ? win::Utf8FromWide(c.mask) : "") << " " << c.subdir;
  }
  // The run options belong to the process, so the last case's pattern is taken out again.
  RunOptions().exclude[0] = 0;
}

// With three files and one folder a file is worth 100000000 / 18 = 5555555, which shows as 5, 11
// and 16 percent. The folder adds 15 * 5555555 and brings the sum to 99999990, which still rounds
// down to 99. The closing 100 is therefore a step of its own, followed by 0 to empty the bar.
TEST_F(WalkTest, ProgressGivesEachFileOneEighteenth) {
  Make("p/one");
  Make("p/two");
  Make("p/three");
  fs::create_directories(Path("p/empty"));
  ui_.progress.clear();
  EXPECT_EQ(WalkTarget(Win(Path("p")).c_str(), nullptr), 1);
  // 3 × 1/18 for the files, then the empty subfolder's 15/18 in one step.
  EXPECT_EQ(ui_.progress, (std::vector<int>{5, 11, 16, 99, 99, 100, 0}));
}

// Two links lead back up the tree and would make the walk go round in circles; two lead outside
// the target. inside.exe points at a file that is scanned anyway, and file.exe must still count
// once.
TEST_F(WalkTest, LinksAreReportedAndNeverFollowed) {
  Make("l/file.exe");
  Make("l/sub/inner.exe");
  fs::create_directory_symlink(Path("l"), Path("l/sub/up"));
  fs::create_directory_symlink(Path("l/sub"), Path("l/sub/self"));
  Make("other/outside.exe");
  fs::create_directory_symlink(Path("other"), Path("l/sub/away"));
  fs::create_symlink(Path("other/outside.exe"), Path("l/to_file.exe"));
  fs::create_symlink(Path("l/file.exe"), Path("l/inside.exe"));
  const std::string reported[] = {"sub\\up", "sub\\self", "sub\\away", "to_file.exe", "inside.exe"};
  // The cast gives both entries the same type, without which the braced list does not compile. The
  // second round shows that a mask does not silence the report: "up", "self" and "away" do not
  // match "*.exe" and still get their lines.
  for (const char16_t* mask : {static_cast<const char16_t*>(nullptr), u"*.exe"}) {
    ClearResultsLines();
    EXPECT_EQ(WalkTarget(Win(Path("l")).c_str(), mask), 1);
    EXPECT_EQ(Scanned(), (std::map<std::string, int>{{"file.exe", 1}, {"inner.exe", 1}}));
    std::string lines;
    for (const ResultsLine& line : ResultsLines()) lines += win::Utf8FromWide(line.text) + "\n";
    for (const std::string& link : reported)
      EXPECT_NE(lines.find("\\" + link + " - символическая ссылка, не проверяется."), std::string::npos)
          << link << "\n" << lines;
  }
}

// Both folders hold the same two names, so a walk that opened files by path after the swap would
// find the victim's x.com and report EICAR. The expected line is an open error instead.
TEST_F(WalkTest, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
  Make("race/sub/a.exe");
  Make("race/sub/x.com", ORVEX_SAMPLE_EICAR);
  Make("victim/a.exe");
  Make("victim/x.com", ORVEX_SAMPLE_EICAR);
  // Once the walk is inside the folder, it becomes a link to another one.
  ui_.on_line = [&](int) {
    // The hook runs for each line; the first one makes the swap and the later ones find the link
    // in place.
    if (fs::is_symlink(Path("race/sub"))) return;
    fs::rename(Path("race/sub"), Path("race/moved"));
    fs::create_directory_symlink(Path("victim"), Path("race/sub"));
  };
  EXPECT_EQ(WalkTarget(Win(Path("race")).c_str(), nullptr), 1);
  ui_.on_line = nullptr;
  // Without the swap the checks below would say nothing about links, so the test stops here if it
  // did not happen.
  ASSERT_TRUE(fs::is_symlink(Path("race/sub")));
  std::string lines;
  for (const ResultsLine& line : ResultsLines()) lines += win::Utf8FromWide(line.text) + "\n";
  EXPECT_EQ(lines.find("x.com - EICAR"), std::string::npos) << lines;
  EXPECT_NE(lines.find("x.com - ошибка открытия"), std::string::npos) << lines;
  // Paths outside a walk pass links again.
  EXPECT_FALSE(win::WindowsToLinuxPath(Win(Path("race/sub")) + u"x.com").empty());
}

// Neither case is a failure of the walk: WalkTarget returns 1 for a tree of empty folders and also
// when it has to leave a folder out.
TEST_F(WalkTest, EmptyAndTooDeepFoldersEndTheWalk) {
  fs::create_directories(Path("e/a/b/c"));
  EXPECT_EQ(WalkTarget(Win(Path("e")).c_str(), nullptr), 1);
  EXPECT_TRUE(Scanned().empty());
  // Deeper than a walk's path may grow: reported, not entered.
  std::string deep = "d";
  // Makes a path of 1 + 12 * 201 = 2413 characters. A single name of 200 stays within what Linux
  // file systems usually take, so it is the length of the whole path that is tested.
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(200, 'x');
  Make(deep + "/bottom.exe");
  ClearResultsLines();
  EXPECT_EQ(WalkTarget(Win(Path("d")).c_str(), nullptr), 1);
  EXPECT_TRUE(Scanned().count("bottom.exe") == 0);
  bool reported = false;
  for (const ResultsLine& line : ResultsLines())
    reported |= win::Utf8FromWide(line.text).find("ошибка 206") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(WalkTest, AStopEndsTheWalkAtOnce) {
  Make("s/a.exe");
  Make("s/b.exe");
  // Set directly on the session, since StopScan depends on the profile's `break_`. With the flag
  // up beforehand, the walk returns 0 and no file gets a line.
  session_.stop = 1;
  EXPECT_EQ(WalkTarget(Win(Path("s")).c_str(), nullptr), 0);
  EXPECT_TRUE(Scanned().empty());
  session_.stop = 0;
}

// Goes through the controller and its worker thread, with one good folder and one that does not
// exist. The missing one gets its own line and does not spoil the result: the scan still ends with
// 1.
TEST_F(WalkTest, TheWorkerScansTheTargetsAndTellsTheEnd) {
  Make("w/virus.com", ORVEX_SAMPLE_EICAR);
  Make("w/clean.exe");
  ScanProfileRecord& record = CurrentProfile().record;
  ClearProfileTargets(&record);
  const std::u16string target = Win(Path("w"));
  // std::copy brings no terminator along, so the next line writes it.
  std::copy(target.begin(), target.end(), record.targets[0].path);
  record.targets[0].path[target.size()] = 0;
  record.targets[0].flags = kTargetFolder | kTargetSelected;
  const std::u16string missing = Win(Path("missing"));
  std::copy(missing.begin(), missing.end(), record.targets[1].path);
  record.targets[1].path[missing.size()] = 0;
  record.targets[1].flags = kTargetFolder | kTargetSelected;
  record.target_count = 2;
  record.beep = 1;

  // Created before the scan starts, because ScanEnded skips a handle of 0 and the wait below would
  // then have no end. The event stays set once signalled, so a scan that finishes before the wait
  // is not missed.
  ui_.end_event = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  ScanController controller(&ui_);
  ASSERT_TRUE(controller.Open());
  ASSERT_EQ(controller.StartScan(0), 1);
  // However long the scan takes; the event also orders the worker's
  // writes to the window before the reads below.
  ASSERT_EQ(win::WaitForSingleObject(ui_.end_event, win::INFINITE), win::WAIT_OBJECT_0);
  win::CloseHandle(ui_.end_event);
  // Back to 0, so that a later ScanEnded does not signal a closed handle.
  ui_.end_event = 0;
  ASSERT_EQ(ui_.ended, std::vector<int>{1});
  controller.EndScan(0);
  EXPECT_EQ(Scanned(), (std::map<std::string, int>{{"virus.com", 1}, {"clean.exe", 1}}));
  EXPECT_EQ(ui_.beeps, 1);
  bool wrong_path = false;
  for (const ResultsLine& line : ResultsLines())
    wrong_path |= win::Utf8FromWide(line.text).find("missing\\ неправильный") != std::string::npos;
  EXPECT_TRUE(wrong_path);
  EXPECT_TRUE(controller.Close());
}

// Under noquestion the box is not shown and the default comes back, but the notice still goes out:
// silence towards the user does not silence the report channel.
TEST_F(WalkTest, MessageBoxesTakeTheirDefaultUnderNoquestion) {
  ReportChannelHooks hooks{};
  hooks.notice = RecordNotice;
  SetReportChannelHooks(&hooks);
  g_notices.clear();
  CurrentProfile().record.sendmailerr = 1;
  RunOptions().noquestion = 1;
  EXPECT_EQ(ScannerMessageBox(0, u"quiet", u"caption", kMbYesNo, kIdNo, kMessageNotice), kIdNo);
  EXPECT_TRUE(ui_.shown.empty());
  RunOptions().noquestion = 0;
  EXPECT_EQ(ScannerMessageBox(0, u"shown", u"caption", kMbYesNo, kIdYes, 0), kIdYes);
  ASSERT_EQ(ui_.shown, std::vector<std::string>{"shown"});
  // The caller passed kMbYesNo alone; the other two bits are added on the way to the window.
  EXPECT_EQ(ui_.styles[0], kMbYesNo | kMbTaskModal | kMbSetForeground);
  // Only flag bit 0 with `sendmailerr` makes a notice.
  EXPECT_EQ(g_notices, std::vector<std::string>{"quiet"});
  CurrentProfile().record.sendmailerr = 0;
  ScannerMessageBox(0, u"no notice", u"caption", kMbOk, kIdOk, kMessageNotice);
  EXPECT_EQ(g_notices.size(), 1u);
  SetReportChannelHooks(nullptr);
}

TEST_F(WalkTest, UiCallbackAnswersForTheEngineHost) {
  ObjectRecord* object = NewObjectRecord();
  ASSERT_NE(object, nullptr);
  object->session = SessionToken(&session_);
  object->result_index = -1;
  // The prompt: the window's answer, or 0 without asking under noquestion.
  EXPECT_EQ(ScanUiCallback(nullptr, 1, object, 0), 0x2u);
  EXPECT_EQ(ScanUiCallback(nullptr, 2, object, 0), 0x2u);
  RunOptions().noquestion = 1;
  EXPECT_EQ(ScanUiCallback(nullptr, 1, object, 0), 0u);
  // Still 2 after three calls, so the one under noquestion did not reach the window.
  EXPECT_EQ(ui_.prompts, 2);
  // Questions: retry or cancel (default cancel gives 1), acknowledge gives 3.
  object->report_type = 1;
  EXPECT_EQ(ScanUiCallback(nullptr, 3, object, 0), 1u);
  object->report_type = 2;
  EXPECT_EQ(ScanUiCallback(nullptr, 3, object, 0), 3u);
  RunOptions().noquestion = 0;
  // The alarm sounds once per scan, and only with `beep`.
  CurrentProfile().record.beep = 0;
  // A call made while `beep` is off does not use up the scan's one alarm; the next call with it on
  // still sounds.
  ScanUiCallback(nullptr, 6, object, 0);
  EXPECT_EQ(ui_.beeps, 0);
  CurrentProfile().record.beep = 1;
  ScanUiCallback(nullptr, 6, object, 0);
  ScanUiCallback(nullptr, 6, object, 0);
  EXPECT_EQ(ui_.beeps, 1);
  // Starts a new scan as far as the alarm is concerned, so it may sound once more.
  ResetWorkerScanState();
  ScanUiCallback(nullptr, 6, object, 0);
  EXPECT_EQ(ui_.beeps, 2);
  // Floppy boot cleaning without the sector layer, and unknown kinds: 0.
  object->options = 0x100;
  EXPECT_EQ(ScanUiCallback(nullptr, 5, object, 0), 0u);
  EXPECT_EQ(ScanUiCallback(nullptr, 99, object, 0), 0u);
  FreeObjectRecord(object);
}

// CheckPauseStop answers 1 to go on and 0 to end the scan. StopScan does nothing while `break_` is
// 0, and a stop stays in force until ResetPauseStop clears it.
TEST_F(WalkTest, StopNeedsBreakAndPauseHoldsTheWorker) {
  CurrentProfile().record.break_ = 0;
  StopScan();
  EXPECT_EQ(session_.stop, 0u);
  CurrentProfile().record.break_ = 1;
  StopScan();
  EXPECT_EQ(session_.stop, 1u);
  EXPECT_EQ(CheckPauseStop(nullptr), 0);
  ResetPauseStop();
  EXPECT_EQ(session_.stop, 0u);

  PauseScan();
  EXPECT_TRUE(ScanPaused());
  // Neither of the two possible answers, so an unchanged value would show.
  int answer = -1;
  // The thread may reach the check before or after ResumeScan. Both orders have to give 1, and
  // join makes the answer readable here.
  std::thread worker([&] { answer = CheckPauseStop(nullptr); });
  ResumeScan();
  worker.join();
  EXPECT_EQ(answer, 1);
  EXPECT_FALSE(ScanPaused());
  // A stop releases a paused worker and ends the scan.
  PauseScan();
  std::thread stopped([&] { answer = CheckPauseStop(nullptr); });
  ForceStopScan();
  stopped.join();
  EXPECT_EQ(answer, 0);
  ResetPauseStop();
}

// If the signal of the unused resume survived the second PauseScan, the wait would end at once
// with 1 instead of 0.
TEST_F(WalkTest, AResumeThatNobodyWaitedForDoesNotReleaseTheNextPause) {
  CurrentProfile().record.break_ = 1;
  PauseScan();
  ResumeScan();  // the worker was not waiting
  PauseScan();
  // Only the stop releases this wait: the earlier resume is spent.
  std::thread stopper([] { ForceStopScan(); });
  EXPECT_EQ(CheckPauseStop(nullptr), 0);
  stopper.join();
  EXPECT_FALSE(ScanPaused());
  ResetPauseStop();
}

}  // namespace
}  // namespace orvex
