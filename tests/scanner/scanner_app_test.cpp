// Start-up and exit in process: the order of the report channel's calls,
// the messages that end start-up and the exit codes they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/registry_access.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/system.h"
#include "platform/text.h"
#include "scanner/app/command_line.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_ui.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/restart_work.h"
#include "tests/scanner/scanner_state.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// The hooks are free functions, so they share one list; that also keeps the order between
// different hooks, which the tests compare.
std::vector<std::string> g_calls;

void Open() { g_calls.push_back("open"); }
void Hello() { g_calls.push_back("hello"); }
void Goodbye() { g_calls.push_back("goodbye"); }
void Close() { g_calls.push_back("close"); }
void Statistics(int status) { g_calls.push_back("statistics " + std::to_string(status)); }
void Notice(const win::WCHAR* text) { g_calls.push_back("notice " + win::Utf8FromWide(text)); }
void ExitCode(std::uint32_t code) { g_calls.push_back("exit code " + std::to_string(code)); }

// Keeps the text of each message and returns the caller's default; the other calls of the
// interface have no effect in these tests.
class MessageUi : public ScannerUi {
 public:
  void SetControlText(int, const win::WCHAR*) override {}
  void SetProgress(int) override {}
  void LineAdded(int) override {}
  void LineChanged(int) override {}
  int ShowMessage(const win::WCHAR* text, const win::WCHAR*, win::UINT, int answer) override {
    shown.push_back(win::Utf8FromWide(text));
    return answer;
  }
  std::uint32_t PromptObject(ObjectRecord*) override { return 0; }
  void Beep(win::UINT) override {}
  void EnableMainButtons(int) override {}
  void ScanEnded(int) override {}
  std::vector<std::string> shown;
};

// Set when InitInstance gets as far as running the main window, so false means start-up ended
// earlier.
bool g_ran = false;
void MainWindow() { g_ran = true; }

// Hooks up a recorder for the whole report channel, so that InitInstance followed by ExitInstance
// leaves its sequence of calls in g_calls.
class StartupTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    testing::ResetScannerProcessState();
    ReportChannelHooks hooks{};
    hooks.open = Open;
    hooks.hello = Hello;
    hooks.goodbye = Goodbye;
    hooks.close = Close;
    hooks.statistics = Statistics;
    hooks.notice = Notice;
    hooks.exit_code = ExitCode;
    SetReportChannelHooks(&hooks);
    SetScannerUi(&ui_);
    // With no delay between tries, a test with a missing engine file does not have to sit through
    // them.
    SetOpenRetryDelayForTesting(0);
    g_calls.clear();
    g_ran = false;
  }
  void TearDown() override {
    SetScannerUi(nullptr);
    SetReportChannelHooks(nullptr);
    // The emulated platform belongs to the process; left at Windows 9x it would make InitInstance
    // refuse to start in the tests that follow.
    win::ResetEmulatedPlatformForTesting();
    RootedTest::TearDown();
  }
  MessageUi ui_;
};

// Version 4.10 on the 9x platform is turned away with a message that noquestion does not suppress.
// The channel is opened and closed properly, but without "goodbye", and without an exit code
// because the run is not scheduled.
TEST_F(StartupTest, Windows9xIsRefusedEvenUnderNoquestion) {
  win::EmulatedPlatform nine;
  nine.platform_id = win::VER_PLATFORM_WIN32_WINDOWS;
  nine.major = 4;
  nine.minor = 10;
  win::SetEmulatedPlatformForTesting(nine);
  EXPECT_EQ(InitInstance(u"orvex /noquestion", MainWindow), 0);
  EXPECT_FALSE(g_ran);
  EXPECT_EQ(ui_.shown, std::vector<std::string>{"Для запуска приложения требуется WINDOWS NT версии 4 или выше."});
  EXPECT_EQ(ExitInstance(), 128u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open", "hello", "statistics 6", "close"}));
}

// A bad argument leaves 129, not the 128 of a refused platform or a missing engine. "exit code
// 129" has to come before "close", while the channel is still open.
TEST_F(StartupTest, AnInvalidArgumentStopsStartUpWith129) {
  EXPECT_EQ(InitInstance(u"orvex /scheduled /nonsense", MainWindow), 0);
  EXPECT_FALSE(g_ran);
  EXPECT_TRUE(ui_.shown.empty());  // scheduled runs ask nobody
  // The exit code goes to the scan module because the run is scheduled.
  EXPECT_EQ(ExitInstance(), 129u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open", "hello", "statistics 6", "exit code 129", "close"}));
}

TEST_F(StartupTest, AMissingEngineIsSaidAndNoticedAndEndsWith128) {
  // The test program's folder holds no orvex.000.
  EXPECT_EQ(InitInstance(u"orvex /noquestion C:\\", MainWindow), 0);
  EXPECT_FALSE(g_ran);
  EXPECT_TRUE(ui_.shown.empty());
  EXPECT_EQ(ExitInstance(), 128u);
  // Guards the index below: "open" and "hello" come first, so the notice is the third entry.
  ASSERT_GE(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[2], "notice Невозможно найти файл ORVEX.000.");

  ui_.shown.clear();
  // The second start happens in the same process, so the first run's 128 is cleared; the 128
  // expected below then belongs to the second run.
  ResetExitState();
  InitInstance(u"orvex C:\\", MainWindow);
  EXPECT_EQ(ui_.shown, std::vector<std::string>{"Невозможно найти файл ORVEX.000."});
  EXPECT_EQ(ExitInstance(), 128u);
}

// A missing value counts as 1, and a stored 0 switches it off. For the privilege the return value
// is not taken on trust: its state is looked up through the LUID, and an unknown name gives 0.
TEST_F(StartupTest, SampleEnableAndPrivilege) {
  EXPECT_EQ(ReadSampleEnable(), 1);  // missing: allowed
  win::HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"Software\\Trelane\\Orx\\CurrentVersion\\Kernel", &key,
                            win::KEY_ALL_ACCESS),
            0);
  WriteRegistryDword(key, u"SampleEnable", 0);
  win::RegCloseKey(key);
  EXPECT_EQ(ReadSampleEnable(), 0);
  EXPECT_EQ(EnablePrivilege(u"SeBackupPrivilege"), 1);
  win::LUID luid{};
  ASSERT_TRUE(win::LookupPrivilegeValueW(nullptr, u"SeBackupPrivilege", &luid));
  EXPECT_TRUE(win::IsPrivilegeEnabled(luid));
  EXPECT_EQ(EnablePrivilege(u"SeNoSuchPrivilege"), 0);
}

// --- The restart question at the end of a run ---

class AnsweringUi : public MessageUi {
 public:
  // Ignores the default and returns `reply`, so a test can play a user who chooses otherwise.
  int ShowMessage(const win::WCHAR* text, const win::WCHAR* caption, win::UINT style, int) override {
    shown.push_back(win::Utf8FromWide(text));
    captions.push_back(win::Utf8FromWide(caption));
    styles.push_back(style);
    return reply;
  }
  int reply = kIdNo;
  std::vector<std::string> captions;
  std::vector<win::UINT> styles;
};

class PromptRebootTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The skip comes after the base SetUp because gtest still runs TearDown, which calls the base
    // class again.
    if (geteuid() != 0) GTEST_SKIP() << "scheduling for the restart needs administrator rights";
    SetScannerUi(&ui_);
    win::ClearRecordedRestartRequests();
    RunOptions().noquestion = 0;
  }
  void TearDown() override {
    SetScannerUi(nullptr);
    // A pending restart is kept for the process, and NothingPendingShowsNothing relies on finding
    // none.
    ClearRestartPending();
    RunOptions().noquestion = 0;
    win::ClearRecordedRestartRequests();
    RootedTest::TearDown();
  }
  // Schedules work on a file that really exists, which raises the pending flag. A failed ASSERT
  // leaves this helper, not the test that called it.
  void Pending() {
    ASSERT_TRUE(testing::WriteFileBytes(Path("doomed.tmp"), "x"));
    const std::u16string path = win::LinuxToWindowsPath(Path("doomed.tmp"));
    ASSERT_EQ(ScheduleAtReboot(nullptr, path.c_str(), nullptr, 0), kRestartScheduled);
    ASSERT_TRUE(IsRestartPending());
  }
  AnsweringUi ui_;
};

TEST_F(PromptRebootTest, NothingPendingShowsNothing) {
  PromptReboot();
  EXPECT_TRUE(ui_.shown.empty());
  EXPECT_TRUE(win::RecordedRestartRequests().empty());
}

// The first case has the window ready to say Yes, yet no restart follows: under noquestion the
// window is not consulted.
TEST_F(PromptRebootTest, TheAnswerDecidesTheRestart) {
  struct Case {
    int noquestion;
    int reply;
    bool shown, restarted;
  };
  const Case cases[] = {
      {1, kIdYes, false, false},  // nobody asked: No
      {0, kIdNo, true, false},
      {0, kIdYes, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.noquestion) + " " + std::to_string(c.reply));
    ui_.shown.clear();
    // Requests add up over the cases; cleared here, a non-empty list can only come from this one.
    win::ClearRecordedRestartRequests();
    RunOptions().noquestion = c.noquestion;
    ui_.reply = c.reply;
    // Needed in each round, since a No drops the pending flag, as checked at the end of the loop.
    Pending();
    PromptReboot();
    EXPECT_EQ(!ui_.shown.empty(), c.shown);
    if (c.shown) {
      // rfind with position 0 can match at the very start only, so this tests a prefix.
      EXPECT_EQ(ui_.shown[0].rfind("Некоторые файлы, предназначенные для очистки", 0), 0u) << ui_.shown[0];
      EXPECT_NE(ui_.shown[0].find("пеерзагрузка.\nВы хотите перезагрузить компьютер сейсас?"), std::string::npos);
      EXPECT_EQ(ui_.captions[0], "ORVEX");
      // The low four bits of a message box style select the buttons; icon and other flags are left
      // out of the comparison.
      EXPECT_EQ(ui_.styles[0] & 0xF, kMbYesNo);
    }
    EXPECT_EQ(!win::RecordedRestartRequests().empty(), c.restarted);
    if (!c.restarted) EXPECT_FALSE(IsRestartPending());
  }
}

}  // namespace
}  // namespace orvex
