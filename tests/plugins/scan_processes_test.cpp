// The scan module's process table and the receiving side of the report
// channel, driven by the handler's own arguments (sender ids included).
#include "plugins/scanmodule/scan_processes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "platform/paths.h"
#include "tests/support/record_log_reader.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ParseRecordLog;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadLog;
using orvex::testing::RootedTest;

// Plays the scanner's side of the report channel against ScannerRequestHandler, then looks at what
// is left in the process table and in the log files. Send takes a made-up sender id, so one thread
// can act as several scanners, while Logs finds the files that ParseRecordLog reads back. The
// table is reached through free functions, so the fixture sets it up before a test and takes it
// down after, with the install directory pointed at the test's own root. Records are cached, so a
// test sends code 7 or code 2 before it reads them.
class ScanProcessesTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue,
                              (win::LinuxToWindowsPath(root()) + u"\\").c_str());
    ScanProcessTableInit();
  }
  void TearDown() override {
    // The slots are closed while the table still exists, and both steps come before the base class
    // takes away the root that holds the logs.
    CloseAllScanProcesses();
    ScanProcessTableDestroy();
    RootedTest::TearDown();
  }

  DWORD Send(DWORD code, DWORD pid, const std::string& data, DWORD* reply_word = nullptr,
             DWORD reply_capacity = 4) {
    // Starts at 0 and is copied out whatever the status, so a request that writes no reply word
    // reads as 0.
    DWORD reply = 0;
    const DWORD status = ScannerRequestHandler(code, pid, 1, data.empty() ? nullptr : data.data(),
                                               static_cast<DWORD>(data.size()), &reply, reply_capacity);
    if (reply_word) *reply_word = reply;
    return status;
  }
  std::vector<std::string> Logs() const {
    std::vector<std::string> logs;
    std::error_code error;
    // With the error argument a missing directory gives an empty list instead of an exception. The
    // order of entries is unspecified, so tests index the list only where a single log is
    // expected.
    for (const auto& entry : fs::directory_iterator(Path("logs/ORVEX"), error))
      logs.push_back(entry.path().string());
    return logs;
  }
};

std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string bytes;
  // Copies the words in the machine's own byte order; seven words make the 28 bytes of a result
  // header.
  for (std::uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
  return bytes;
}

// A result block of 28 header bytes and `extra` more, its size word `claimed`.
std::string Result(std::uint32_t claimed, std::size_t extra = 0) {
  return Words({claimed, 1, 0, 28, 32, 0, 28}) + std::string(extra, 'r');
}

TEST_F(ScanProcessesTest, HelloRegistersAndAnswersOne) {
  DWORD reply = 0;
  EXPECT_EQ(Send(1, 500, "", &reply), 0u);
  EXPECT_EQ(reply, 1u);
  ASSERT_EQ(Logs().size(), 1u);
  const ReadLog log = ParseRecordLog(ReadFileBytes(Logs()[0]));
  // Cached: the statistics placeholder is not in the file before a flush.
  EXPECT_TRUE(log.ok);
  EXPECT_EQ(Send(7, 500, ""), 0u);
  const ReadLog flushed = ParseRecordLog(ReadFileBytes(Logs()[0]));
  ASSERT_EQ(flushed.records.size(), 1u);
  EXPECT_EQ(flushed.records[0].type, 4u);
  EXPECT_EQ(flushed.records[0].data, std::string(2048, '\0'));
}

TEST_F(ScanProcessesTest, ReceivingEdgeCases) {
  struct Case {
    const char* what;
    DWORD code;
    DWORD pid;
    std::string data;
    DWORD capacity;
    DWORD status;
  };
  DWORD reply = 0;
  // 600 gets a slot first, so its refusals below come from the message itself; 602 never gets one,
  // and its result is answered 0.
  ASSERT_EQ(Send(1, 600, "", &reply), 0u);
  const Case cases[] = {
      {"hello with capacity 3", 1, 601, "", 3, 7},
      {"result shorter than its header", 3, 600, std::string(27, 'x'), 4, 7},
      {"result claiming more than sent", 3, 600, Result(40, 4), 4, 7},
      {"unknown code", 99, 600, "", 4, 3},
      {"result from no slot", 3, 602, Result(28), 4, 0},
      {"notice too short", 8, 600, "x", 4, 7},
      {"sample too short", 9, 600, "short", 4, 7},
      {"sample with offsets past its end", 9, 600, Words({28, 1, 5, 28, 32, 0, 28}), 4, 7},
      {"exit code too short", 13, 600, "ab", 4, 7},
      {"modal too short", 12, 600, "", 4, 7},
      {"cc request too short", 11, 600, "a", 4, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Send(c.code, c.pid, c.data, nullptr, c.capacity), c.status) << c.what;
  EXPECT_EQ(Logs().size(), 1u);  // 601 did not register
  // The bad result changed nothing; the good one is kept in full.
  EXPECT_EQ(Send(3, 600, Result(32, 8)), 0u);
  EXPECT_EQ(Send(7, 600, ""), 0u);
  const ReadLog log = ParseRecordLog(ReadFileBytes(Logs()[0]));
  // The statistics placeholder and the one good result; the refused messages added no record.
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[1].type, 1u);
  EXPECT_EQ(log.records[1].data, Result(32, 8).substr(0, 32));
}

// Statistics alone do not make a log worth keeping: the goodbye (code 2) removes the file and
// frees the slot.
TEST_F(ScanProcessesTest, HelloStatisticsByeLeavesNoLog) {
  ASSERT_EQ(Send(1, 700, ""), 0u);
  EXPECT_EQ(Send(4, 700, "<ORVEX_COMM/>"), 0u);
  EXPECT_EQ(Send(2, 700, ""), 0u);
  EXPECT_TRUE(Logs().empty());
  EXPECT_EQ(ScanProcessCount(), 0u);
}

TEST_F(ScanProcessesTest, TextsKeepTheLogAndStatisticsRewriteThePlaceholder) {
  ASSERT_EQ(Send(1, 710, ""), 0u);
  const std::u16string line = u"строка";
  // Six letters and the terminator, 14 bytes of UTF-16; this text is what makes the log outlive
  // the goodbye.
  EXPECT_EQ(Send(5, 710, std::string(reinterpret_cast<const char*>(line.c_str()), (line.size() + 1) * 2)), 0u);
  EXPECT_EQ(Send(4, 710, "stats"), 0u);
  EXPECT_EQ(Send(4, 710, std::string(2049, 'L')), 0u);  // too long: the record stays
  EXPECT_EQ(Send(2, 710, ""), 0u);
  ASSERT_EQ(Logs().size(), 1u);
  const ReadLog log = ParseRecordLog(ReadFileBytes(Logs()[0]));
  ASSERT_EQ(log.records.size(), 2u);
  // The five letters and the first zero of the padding: "stats" was written over the placeholder,
  // whose size stays 2048.
  EXPECT_EQ(log.records[0].data.substr(0, 6), std::string("stats\0", 6));
  EXPECT_EQ(log.records[0].data.size(), 2048u);
  EXPECT_EQ(log.records[1].type, 3u);
}

TEST_F(ScanProcessesTest, ASecondHelloStartsANewLogInTheSameSlot) {
  ASSERT_EQ(Send(1, 720, ""), 0u);
  // Gives the first log a text before the second hello replaces it.
  EXPECT_EQ(Send(6, 720, std::string("t\0\0\0", 4)), 0u);
  ASSERT_EQ(Send(1, 720, ""), 0u);
  EXPECT_EQ(Logs().size(), 2u);  // the first one stays on disk
  EXPECT_EQ(ScanProcessCount(), 1u);
  // A scanner registered by the module (no replace) is answered 1 without a new log.
  WCHAR path[kLogPathCapacity] = {};
  ASSERT_EQ(RegisterScanProcess(721, path, 0), 1);
  DWORD reply = 0;
  EXPECT_EQ(Send(1, 721, "", &reply), 0u);
  EXPECT_EQ(reply, 1u);
  // Two logs from 720 and one from registering 721; the hello from 721 added none.
  EXPECT_EQ(Logs().size(), 3u);
}

TEST_F(ScanProcessesTest, TheThousandAndFirstRegistrationFailsAndTheLowestFreeSlotIsReused) {
  for (DWORD pid = 1; pid <= kScanProcessSlots; ++pid) ASSERT_EQ(RegisterScanProcess(pid, nullptr, 0), 1) << pid;
  EXPECT_EQ(RegisterScanProcess(5000, nullptr, 0), 0);
  EXPECT_EQ(ScanProcessCount(), kScanProcessSlots);
  UnregisterScanProcess(10);
  // Process ids 1 and up filled slots 0 and up, so id 10 held slot 9 and id 3 held slot 2. The
  // next registration must take slot 2.
  UnregisterScanProcess(3);
  ASSERT_EQ(RegisterScanProcess(5000, nullptr, 0), 1);
  // A value no lookup here should give, so an index left unwritten shows.
  DWORD index = 99;
  {
    // The caller of FindScanProcess holds the lock: one thread here.
    EXPECT_NE(FindScanProcess(5000, &index), nullptr);
  }
  EXPECT_EQ(index, 2u);
  // Freeing the last slot lowers the count.
  UnregisterScanProcess(kScanProcessSlots);
  // Slot 9 is still free at this point, so the count is the highest used slot plus one and not the
  // number of live entries.
  EXPECT_EQ(ScanProcessCount(), kScanProcessSlots - 1);
}

TEST_F(ScanProcessesTest, WithoutInstallDirNothingRegisters) {
  orvex::testing::WriteText(kProductInfoKey, kInstallDirValue, u"");
  DWORD reply = 7;
  EXPECT_EQ(Send(1, 800, "", &reply), 0u);
  // The failure shows in the reply word; the status stays 0.
  EXPECT_EQ(reply, 0u);
}

}  // namespace
}  // namespace orvex
