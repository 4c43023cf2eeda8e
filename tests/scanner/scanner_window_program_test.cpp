// The scanner program's window run: a scheduled run opens the main dialog
// on Qt's offscreen platform, scans at once, closes by itself and hands its
// exit code to the scan module; its report is the terminal run's.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/scan_channel.h"
#include "common/transport.h"
#include "outside/engines/samples.h"
#include "tests/scanner/peer_record.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// ---- The 'ORXP' peer: every message as {code, length, bytes}. ----

std::string g_record;

// Transport callback for the endpoint created below. It appends the message to the record file
// before answering, so a message that gets no reply is recorded too. A hello is answered with a
// 32-bit 1, and the capacity test keeps the four-byte copy inside a short reply buffer.
DWORD Record(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  testing::AppendPeerRecord(g_record, code, data, length);
  if (code == SCAN_MSG_HELLO && capacity >= 4) {
    const std::uint32_t listening = 1;
    std::memcpy(reply, &listening, 4);
  }
  return 0;
}

// args: record file, ready file. Runs until its parent goes.
ORVEX_TEST_CHILD(window_run_scan_module) {
  // The record path is set before the endpoint exists, because Record reads it as soon as a
  // message comes in.
  g_record = args.at(0);
  TransportEndpoint* endpoint = TransportCreate(kScanModuleId, kScanClientId, 0, 0, Record, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) return 11;
  // The ready file comes after the endpoint, so StartPeer's wait for it also means that the
  // endpoint was made. Exit codes 11 and 12 tell the two start failures apart.
  if (!WriteFileBytes(args.at(1), "ready")) return 12;
  // An orphaned process gets a new parent, so a changed getppid() means the test process has gone.
  // This ends the peer even when TearDown did not run.
  const pid_t parent = getppid();
  while (getppid() == parent) usleep(50000);
  TransportClose(endpoint);
  return 0;
}

// The environment of one run, put back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // had_ keeps a variable that was set but empty apart from one that was not set.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    // A null value removes the variable for the lifetime of the object.
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedVariable() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Report lines without the times, which differ between runs.
std::string WithoutTimes(const std::string& report) {
  std::string out;
  for (std::size_t i = 0; i < report.size(); ++i) {
    const char c = report[i];
    // Digits are replaced one for one, so "12:05" becomes "##:##". The length stays, so a 9
    // against a 10 still shows as a difference, while 3 against 4 does not.
    out.push_back(c >= '0' && c <= '9' ? '#' : c);
  }
  return out;
}

class WindowRunTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    // The base class comes first because Path() builds on the root it sets up.
    RootedTest::SetUp();
    data_ = Path("data");
    fs::create_directories(data_ + "/nested");
    ASSERT_TRUE(WriteFileBytes(data_ + "/eicar.com", ORVEX_SAMPLE_EICAR));
    ASSERT_TRUE(WriteFileBytes(data_ + "/nested/cure.exe", std::string("head ") + ORVEX_MARK_CLEANABLE + " tail"));
    ASSERT_TRUE(WriteFileBytes(data_ + "/clean.txt", "nothing here\n"));
    ASSERT_TRUE(WriteFileBytes(data_ + "/tool.exe", std::string(3000, 'M')));
    // Set in the test process, so the peer and the scanner program both inherit the same
    // directory.
    setenv("XDG_RUNTIME_DIR", root().c_str(), 1);
  }
  void TearDown() override {
    // The check matters for tests without a peer: kill(-1, ...) would signal all processes the
    // user may signal. The peer is ended and reaped before the base class tears the root down,
    // since its record file lies there.
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      testing::WaitChild(peer_);
    }
    RootedTest::TearDown();
  }
  void StartPeer() {
    const std::string ready = Path("peer.ready");
    peer_ = testing::StartChild("window_run_scan_module", {Path("messages.bin"), ready});
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }, 10000));
  }
  // Runs the program over data_ with its output read back into the result. A null console removes
  // ORVEX_CONSOLE. Both variables stay in force until the program has ended, because the result is
  // built before they are destroyed.
  testing::ProgramRun Run(const char* console, const std::string& report, std::vector<std::string> args) {
    ScopedVariable platform("QT_QPA_PLATFORM", "offscreen");
    ScopedVariable terminal("ORVEX_CONSOLE", console);
    args.push_back("/report=" + report);
    args.push_back(data_);
    return testing::RunProgramAndRead(ORVEX_PROGRAM, args, Path("stdout.txt"), Path("stderr.txt"));
  }
  std::string data_;
  pid_t peer_ = -1;
};

TEST_F(WindowRunTest, AScheduledWindowRunScansClosesAndHandsItsExitCodeToTheModule) {
  StartPeer();
  const testing::ProgramRun r = Run(nullptr, Path("window.txt"), {"//scheduled"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The window run writes nothing to the terminal.
  EXPECT_EQ(r.out.find("EICAR-Test-File"), std::string::npos) << r.out;
  const std::vector<testing::PeerRecord> messages = testing::ReadPeerRecords(Path("messages.bin"));
  // Without this flag the loop would pass when no exit-code message came at all. The size is
  // asserted before the copy, so a short message fails the test and is not read past its end.
  bool exit_code = false;
  for (const testing::PeerRecord& m : messages) {
    if (m.code != SCAN_MSG_EXIT_CODE) continue;
    ASSERT_EQ(m.data.size(), 4u);
    std::uint32_t value = 0;
    std::memcpy(&value, m.data.data(), 4);
    EXPECT_EQ(value, 1u);
    exit_code = true;
  }
  EXPECT_TRUE(exit_code);
  const std::string report = ReadFileBytes(Path("window.txt"));
  EXPECT_NE(report.find("eicar.com - EICAR-Test-File"), std::string::npos) << report;
  EXPECT_NE(report.find("cure.exe - Orvex-Test.Cleanable"), std::string::npos) << report;
}

TEST_F(WindowRunTest, TheWindowRunsReportIsTheTerminalRunsAndOrvexConsoleKeepsItInTheTerminal) {
  const testing::ProgramRun window = Run(nullptr, Path("report.txt"), {"//scheduled"});
  ASSERT_EQ(window.exit_code, 1) << window.err;
  const std::string window_report = ReadFileBytes(Path("report.txt"));
  // Both runs use the same report path. Removing the first report proves that it was written and
  // that the second one is the terminal run's own.
  ASSERT_TRUE(fs::remove(Path("report.txt")));
  const testing::ProgramRun terminal = Run("1", Path("report.txt"), {"//scheduled"});
  ASSERT_EQ(terminal.exit_code, 1) << terminal.err;
  EXPECT_NE(terminal.out.find("eicar.com - EICAR-Test-File"), std::string::npos) << terminal.out;
  const std::string terminal_report = ReadFileBytes(Path("report.txt"));
  // Two empty reports would compare equal, so emptiness is ruled out first.
  ASSERT_FALSE(window_report.empty());
  EXPECT_EQ(WithoutTimes(window_report), WithoutTimes(terminal_report));
}

// Run() is not used here because it forces the offscreen platform. With WAYLAND_DISPLAY and
// QT_QPA_PLATFORM unset, DISPLAY names the one display left to try.
TEST_F(WindowRunTest, ADisplayThatDoesNotAnswerLeavesTheRunInTheTerminalWithOneLine) {
  ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
  ScopedVariable x11("DISPLAY", ":93");
  ScopedVariable platform("QT_QPA_PLATFORM", nullptr);
  ScopedVariable terminal("ORVEX_CONSOLE", nullptr);
  const testing::ProgramRun r = testing::RunProgramAndRead(
      ORVEX_PROGRAM, {"/noquestion", "/report=" + Path("r.txt"), data_}, Path("stdout.txt"), Path("stderr.txt"));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("eicar.com - EICAR-Test-File"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("orvex: cannot open the display \":93\"; scanning in the terminal\n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace orvex
