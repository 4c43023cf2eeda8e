/*
 * Tests the scan report channel from both ends. The test process drives the sending functions,
 * while a child process plays the receiving module and appends each message it gets to a record
 * file. The tests then parse that file and compare codes, order and payloads with what they sent.
 * Named events tell the test when the child is ready and tell the child when to quit, and text
 * prefixes given at start make it slow on demand. Two tests at the end run the real scanner
 * program against the same child instead of calling the sending functions.
 */
#include "scanner/app/report_channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/message_doc.h"
#include "outside/engines/samples.h"
#include "common/string_blocks.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "scanner/app/scan_profile.h"
#include "scanner/engine/result_list.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using namespace win;
using testing::StartChild;
using testing::WaitChild;

// Milliseconds. It bounds the wait for a module to become ready, and also a stall whose release
// event is never set.
constexpr DWORD kLong = 20000;

// ---- The recording 'ORXP' peer -------------------------------------------------

std::mutex g_record_lock;
std::string g_record_path;
std::uint32_t g_hello_reply = 0;
// Set in the child before it signals ready, because Stall reaches the endpoint's lock through it.
TransportEndpoint* g_module = nullptr;
// A text message that starts with g_stall makes the module slow for a
// while: its receive thread cannot take the next message before 2500 ms
// have passed, or before g_release is set when there is one. One that
// starts with g_hold is answered only after 1500 ms.
std::u16string g_stall;
std::u16string g_hold;
HANDLE g_release = 0;

// The length is in bytes and the prefix in UTF-16 units, hence the doubling: "stall" needs at
// least 10 bytes. An empty prefix matches nothing, so a module started without prefixes is never
// slowed.
bool Starts(const void* data, DWORD length, const std::u16string& prefix) {
  if (prefix.empty() || length < prefix.size() * 2) return false;
  return std::memcmp(data, prefix.data(), prefix.size() * 2) == 0;
}

// The lock is held by a separate thread so that the handler can return and the current message is
// still answered; only the next one has to wait. Stall returns once the lock is really taken,
// otherwise the next message could slip in first. The thread's last use of the captured flag is
// the store that ends the loop below, so the reference is not used after Stall has left.
void Stall() {
  std::atomic<bool> held{false};
  std::thread([&held] {
    EnterCriticalSection(&g_module->lock);
    held = true;
    if (g_release) WaitForSingleObject(g_release, kLong);
    else Sleep(2500);
    LeaveCriticalSection(&g_module->lock);
  }).detach();
  while (!held) Sleep(1);
}

// Each message as {code, length, bytes} appended to the record file.
DWORD RecordMessage(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  {
    // The message is written before any stall or hold, and the lock is dropped at the end of this
    // block. A test can therefore see a message in the file while its answer is still being held
    // back.
    std::lock_guard<std::mutex> guard(g_record_lock);
    // Opened and closed for each message, so the test can read the file while the module runs and
    // a killed module leaves its earlier records behind. Append mode also means that a reused file
    // name would keep the old records.
    FILE* file = std::fopen(g_record_path.c_str(), "ab");
    if (file) {
      std::fwrite(&code, 4, 1, file);
      std::fwrite(&length, 4, 1, file);
      if (length) std::fwrite(data, 1, length, file);
      std::fclose(file);
    }
  }
  const bool text = code == SCAN_MSG_LOG_LINE || code == SCAN_MSG_NOTICE;
  if (text && Starts(data, length, g_stall)) Stall();
  if (text && Starts(data, length, g_hold)) Sleep(1500);
  // The hello answer travels in the reply buffer, not in the return value. A sender that offers
  // less than 4 bytes gets nothing written.
  if (code == SCAN_MSG_HELLO && capacity >= 4) std::memcpy(reply, &g_hello_reply, 4);
  if (code == SCAN_MSG_MODULE_LIST) return ListLoadedModuleFiles(reply, capacity);
  return 0;
}

// args: record file, hello reply, ready event, quit event; optionally the
// stall and hold prefixes (UTF-8) and the release event.
ORVEX_TEST_CHILD(recording_scan_module) {
  g_record_path = args.at(0);
  g_hello_reply = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  if (args.size() > 4) g_stall = WideFromUtf8(args[4]);
  if (args.size() > 5) g_hold = WideFromUtf8(args[5]);
  if (args.size() > 6) g_release = OpenEventW(SYNCHRONIZE, FALSE, WideFromUtf8(args[6]).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, WideFromUtf8(args.at(2)).c_str());
  HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, WideFromUtf8(args.at(3)).c_str());
  if (!ready || !quit) return 10;
  TransportEndpoint* endpoint =
      TransportCreate(kScanModuleId, kScanClientId, 0, 0, RecordMessage, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) return 11;
  g_module = endpoint;
  // Signalled only after the endpoint exists and g_module is set, since the test starts sending as
  // soon as it sees this event.
  SetEvent(ready);
  const pid_t parent = getppid();
  // Waits in steps of 500 ms so that a test process that died without setting the quit event is
  // noticed: the child then gets a new parent and leaves.
  while (WaitForSingleObject(quit, 500) == WAIT_TIMEOUT)
    if (getppid() != parent) _exit(0);
  TransportClose(endpoint);
  return 0;
}

struct Message {
  DWORD code;
  std::string data;
};

// Keeps the terminator that the senders include, so expected strings in the tests end in an
// explicit zero character. An odd last byte would be dropped.
std::u16string TextOf(const Message& m) {
  std::u16string text(m.data.size() / 2, u'\0');
  std::memcpy(text.data(), m.data.data(), text.size() * 2);
  return text;
}

// Returns 0 for a payload that is not exactly 4 bytes, so tests compare with nonzero values to
// prove that the value really arrived.
DWORD DwordOf(const Message& m) {
  DWORD v = 0;
  if (m.data.size() == 4) std::memcpy(&v, m.data.data(), 4);
  return v;
}

// Owns the two events and at most one running module at a time. record_ names the file of the
// module started last, so Recorded and Codes say nothing about earlier ones.
class ReportChannelTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The process id keeps the event names of test processes running side by side apart.
    std::string tag = std::to_string(getpid());
    ready_name_ = "ChannelReady" + tag;
    quit_name_ = "ChannelQuit" + tag;
    // Auto-reset: the wait in StartModule consumes the signal, so the next module has to announce
    // itself again.
    ready_ = CreateEventW(nullptr, FALSE, FALSE, WideFromUtf8(ready_name_).c_str());
    // Manual-reset: it stays set after StopModule until StartModule clears it.
    quit_ = CreateEventW(nullptr, TRUE, FALSE, WideFromUtf8(quit_name_).c_str());
    // The profile outlives a test, and some tests change this value.
    CurrentProfile().record.sendmail = 0;
  }
  void TearDown() override {
    // The channel is closed while the module still runs, so that a closing message has a receiver.
    CloseScanReportChannel();
    StopModule();
    CloseHandle(ready_);
    CloseHandle(quit_);
    RootedTest::TearDown();
  }

  void StartModule(std::uint32_t hello_reply, const std::string& record = "record.bin",
                   const std::string& stall = "", const std::string& hold = "", const std::string& release = "") {
    record_ = Path(record);
    // Without this, a module started after a StopModule would find the quit event still set and
    // end at once.
    ResetEvent(quit_);
    std::vector<std::string> args = {record_, std::to_string(hello_reply), ready_name_, quit_name_, stall, hold};
    if (!release.empty()) args.push_back(release);
    module_ = StartChild("recording_scan_module", args);
    ASSERT_GT(module_, 0);
    ASSERT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  }
  // Does nothing when no module runs, so TearDown may call it after a test has already stopped or
  // killed its own. The exit code check also catches a child that failed to start properly.
  void StopModule() {
    if (module_ <= 0) return;
    SetEvent(quit_);
    EXPECT_EQ(WaitChild(module_), 0);
    module_ = -1;
  }
  // SIGKILL gives the child no chance to close its endpoint, which is how a crashed module looks
  // to the sender. Waiting reaps the process, so it is really gone when this returns.
  void KillModule() {
    kill(module_, SIGKILL);
    WaitChild(module_);
    module_ = -1;
  }

  // Walks the records by their length word: a 4-byte payload makes a 12-byte record, so the next
  // header is at offset 12. Fewer than 8 bytes left end the walk, and a payload cut short is
  // returned as far as it goes.
  std::vector<Message> Recorded() const {
    std::string bytes = testing::ReadFileBytes(record_);
    std::vector<Message> out;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
      DWORD code, length;
      std::memcpy(&code, bytes.data() + at, 4);
      std::memcpy(&length, bytes.data() + at + 4, 4);
      out.push_back({code, bytes.substr(at + 8, length)});
      at += 8 + length;
    }
    return out;
  }
  std::vector<DWORD> Codes() const {
    std::vector<DWORD> codes;
    for (const Message& m : Recorded()) codes.push_back(m.code);
    return codes;
  }

  std::string ready_name_, quit_name_, record_;
  HANDLE ready_ = 0, quit_ = 0;
  pid_t module_ = -1;
};

// One found object: infected (or clean) file `name`.
std::unique_ptr<ResultList> FoundObject(const char16_t* name, bool infected) {
  auto list = std::make_unique<ResultList>();
  InitResultList(list.get());
  ResultItem item{};
  item.object = name;
  item.infection = infected ? u"EICAR-Test-File" : u"";
  item.status = u"";
  item.parent = -1;
  item.words[kItemFlags] = infected ? kItemInfected : 0;
  EXPECT_EQ(AddResultItem(list.get(), &item), 0);
  return list;
}

// Eleven messages are expected from more calls than that suggests: the statistics call sends
// SCAN_MSG_FLUSH by itself after the document, and the log line after the goodbye is dropped. The
// notice after the goodbye still goes out, because notices do not depend on the listening state.
TEST_F(ReportChannelTest, ConversationOfOneScanReachesTheModuleInOrder) {
  StartModule(1);
  OpenScanReportChannel();
  SendHello();
  ASSERT_EQ(ReportChannelState().listening, 1);
  SendLogLine(u"Сканирование");
  ScanCounters counters{2, 10, 1, 0, 0};
  EXPECT_EQ(SendScanStatistics(counters, kStatsWaiting), 1);
  SendCommandLine(u"C:\\; D:\\");
  // Longer than a notice may be. The module must get the first kNoticeMaxChars characters and a
  // terminator.
  std::u16string long_notice(2500, u'ж');
  SendNotice(long_notice.c_str());
  SendCcRequest(2);
  SendModalState(1);
  SendExitCodeValue(5);
  SendGoodbye();
  EXPECT_EQ(ReportChannelState().listening, 0);
  SendLogLine(u"not sent: nobody listens");
  SendNotice(u"still sent");

  const std::vector<DWORD> expected = {SCAN_MSG_HELLO,    SCAN_MSG_LOG_LINE,   SCAN_MSG_STATISTICS,
                                       SCAN_MSG_FLUSH,    SCAN_MSG_COMMAND_LINE, SCAN_MSG_NOTICE,
                                       SCAN_MSG_CC_REQUEST, SCAN_MSG_MODAL,    SCAN_MSG_EXIT_CODE,
                                       SCAN_MSG_BYE,      SCAN_MSG_NOTICE};
  EXPECT_EQ(Codes(), expected);
  std::vector<Message> m = Recorded();
  ASSERT_EQ(m.size(), expected.size());
  EXPECT_EQ(m[0].data.size(), 0u);
  EXPECT_EQ(TextOf(m[1]), std::u16string(u"Сканирование") + u'\0');
  EXPECT_EQ(TextOf(m[4]), std::u16string(u"C:\\; D:\\") + u'\0');
  EXPECT_EQ(TextOf(m[5]), long_notice.substr(0, kNoticeMaxChars) + u'\0');
  EXPECT_EQ(DwordOf(m[6]), 2u);
  EXPECT_EQ(DwordOf(m[7]), 1u);
  EXPECT_EQ(DwordOf(m[8]), 5u);
  EXPECT_EQ(TextOf(m[10]), std::u16string(u"still sent") + u'\0');
  EXPECT_EQ(m[3].data.size(), 0u);
}

TEST_F(ReportChannelTest, StatisticsDocumentCarriesTheCountersAndStatusText) {
  struct Case {
    int status;
    const char16_t* text;
  } cases[] = {{kStatsStopped, u"прервано пользователем"}, {kStatsError, u"ошибка"},
               {kStatsWaiting, u"ожидание"},                {kStatsScanning, u"сканирование"},
               {kStatsCleaning, u"лечение"},                {kStatsFinished, u"завершено"},
               {9, u""}};
  for (const Case& c : cases) {
    char buffer[kStatisticsCapacity];
    DWORD size = 0;
    // In the order of the struct, 7 comes back as INFECTED, 1234 as TOTAL and 3 as CLEANED. The
    // last two values do not show up: ERRORS and ACTIONERRORS are both expected to be 0.
    ScanCounters counters{7, 1234, 3, 1, 0x10};
    ASSERT_EQ(BuildScanStatistics(counters, c.status, buffer, sizeof buffer, &size), 1) << c.status;
    ASSERT_LE(size, kStatisticsCapacity);
    // The size counts the terminator, so the parser below is given one byte less.
    EXPECT_EQ(buffer[size - 1], '\0');
    char16_t item[64];
    std::uint32_t capacity = 64;
    CommDoc* comm = CommDocParse(buffer, static_cast<std::int32_t>(size - 1), item, &capacity, 1);
    ASSERT_NE(comm, nullptr) << c.status;
    EXPECT_EQ(std::u16string(item), u"ORVEXSCANSTATISTIC");
    EXPECT_NE(std::string(buffer).find("PLUGIN=\"4F525658\""), std::string::npos);
    struct Dword {
      const char16_t* name;
      std::uint32_t value;
    } dwords[] = {{u"TOTAL", 1234}, {u"INFECTED", 7}, {u"CLEANED", 3}, {u"ERRORS", 0}, {u"ACTIONERRORS", 0}};
    for (const Dword& d : dwords) {
      // A start value that no counter uses, so that an expected 0 proves the node was read and not
      // just left alone.
      std::uint32_t value = 0xDEAD;
      EXPECT_EQ(NodeGetDword(comm->doc, comm->data, d.name, &value), 1);
      EXPECT_EQ(value, d.value);
    }
    char16_t status[128];
    std::uint32_t status_capacity = 128;
    EXPECT_EQ(NodeGetString(comm->doc, comm->data, u"STATUS", status, &status_capacity), 1);
    EXPECT_EQ(std::u16string(status), c.text) << c.status;
    // Order of the NODEs as the module's readers see them.
    std::string text(buffer);
    EXPECT_LT(text.find("TOTAL"), text.find("INFECTED"));
    EXPECT_LT(text.find("INFECTED"), text.find("CLEANED"));
    // The leading quote keeps the search from matching the tail of ACTIONERRORS.
    EXPECT_LT(text.find("CLEANED"), text.find("\"ERRORS"));
    EXPECT_LT(text.find("\"ERRORS"), text.find("ACTIONERRORS"));
    EXPECT_LT(text.find("ACTIONERRORS"), text.find("STATUS"));
    CommDocFree(comm);
  }
  // Too small for the document: the builder must report failure with 0.
  char small[100];
  DWORD size = 0;
  EXPECT_EQ(BuildScanStatistics(ScanCounters{}, kStatsWaiting, small, sizeof small, &size), 0);
}

// With sendmail 0 only results go out. With 1 the first infected object adds one notice, and with
// 2 each infected object also adds a sample. Three infected objects and a clean one thus give 4, 5
// and 8 messages. The notice appears in both later cases, so its once-only state starts anew with
// each opened channel.
TEST_F(ReportChannelTest, FindingNoticesFollowSendmail) {
  struct Case {
    std::uint32_t sendmail;
    std::vector<DWORD> codes;
  } cases[] = {
      {0, {SCAN_MSG_RESULT, SCAN_MSG_RESULT, SCAN_MSG_RESULT, SCAN_MSG_RESULT}},
      {1, {SCAN_MSG_RESULT, SCAN_MSG_NOTICE, SCAN_MSG_RESULT, SCAN_MSG_RESULT, SCAN_MSG_RESULT}},
      {2,
       {SCAN_MSG_RESULT, SCAN_MSG_NOTICE, SCAN_MSG_SAMPLE, SCAN_MSG_RESULT, SCAN_MSG_SAMPLE, SCAN_MSG_RESULT,
        SCAN_MSG_SAMPLE, SCAN_MSG_RESULT}},
  };
  int run = 0;
  for (const Case& c : cases) {
    // A record file for each case, because the module appends and the codes of the cases would
    // otherwise mix.
    StartModule(1, "record" + std::to_string(run++) + ".bin");
    OpenScanReportChannel();
    SendHello();
    CurrentProfile().record.sendmail = c.sendmail;
    for (const char16_t* name : {u"C:\\a.com", u"C:\\b.com", u"C:\\c.com"})
      EXPECT_EQ(ReportFoundObject(FoundObject(name, true).get()), 1);
    EXPECT_EQ(ReportFoundObject(FoundObject(u"C:\\clean.txt", false).get()), 1);
    CloseScanReportChannel();
    StopModule();
    std::vector<Message> m = Recorded();
    ASSERT_GE(m.size(), 2u);
    ASSERT_EQ(m.front().code, SCAN_MSG_HELLO);
    ASSERT_EQ(m.back().code, SCAN_MSG_BYE);
    std::vector<DWORD> codes;
    // Leaves out the hello in front and the goodbye that closing the channel sent.
    for (std::size_t i = 1; i + 1 < m.size(); ++i) codes.push_back(m[i].code);
    EXPECT_EQ(codes, c.codes) << "sendmail " << c.sendmail;
    for (const Message& message : m) {
      if (message.code == SCAN_MSG_NOTICE) {
        EXPECT_EQ(TextOf(message), std::u16string(u"Обнаружено проникновение. Смотри лог сканирования для "
                                                   u"получения детальной информации.") +
                                       u'\0');
      }
      if (message.code == SCAN_MSG_RESULT || message.code == SCAN_MSG_SAMPLE) {
        std::vector<ResultItem> items;
        ASSERT_TRUE(RebaseResultBlock(reinterpret_cast<const ResultBlock*>(message.data.data()),
                                      static_cast<std::uint32_t>(message.data.size()), &items));
        ASSERT_EQ(items.size(), 1u);
        std::uint32_t total = 0;
        std::memcpy(&total, message.data.data(), 4);
        EXPECT_EQ(total, message.data.size());  // the message length is the block's own size word
      }
    }
    // The first result names the first object.
    std::vector<ResultItem> items;
    ASSERT_TRUE(RebaseResultBlock(reinterpret_cast<const ResultBlock*>(m[1].data.data()),
                                  static_cast<std::uint32_t>(m[1].data.size()), &items));
    EXPECT_EQ(std::u16string(items[0].object), u"C:\\a.com");
    EXPECT_EQ(std::u16string(items[0].infection), u"EICAR-Test-File");
  }
}

// An answer of 0 clears listening but leaves the channel enabled. Log lines, command line,
// statistics and results are then held back, while notices, samples, modal state and exit code
// pass. The infected object therefore yields a notice and a sample without a result, followed by
// the test's own notice.
TEST_F(ReportChannelTest, HelloAnsweredZeroKeepsOnlyNoticesAndRequests) {
  StartModule(0);
  OpenScanReportChannel();
  SendHello();
  EXPECT_EQ(ReportChannelState().listening, 0);
  EXPECT_EQ(ReportChannelState().enabled, 1);
  SendLogLine(u"line");
  SendCommandLine(u"C:\\");
  EXPECT_EQ(SendScanStatistics(ScanCounters{}, kStatsScanning), 0);
  CurrentProfile().record.sendmail = 2;
  ReportFoundObject(FoundObject(u"C:\\x.com", true).get());
  SendNotice(u"n");
  SendModalState(0);
  SendExitCodeValue(1);
  const std::vector<DWORD> expected = {SCAN_MSG_HELLO, SCAN_MSG_NOTICE, SCAN_MSG_SAMPLE, SCAN_MSG_NOTICE,
                                       SCAN_MSG_MODAL, SCAN_MSG_EXIT_CODE};
  EXPECT_EQ(Codes(), expected);
}

// Opening succeeds without a peer; the first send discovers that nobody is there and disables the
// channel. From then on sends return 0 and the module query returns 1, even when a module appears
// later.
TEST_F(ReportChannelTest, WithoutTheModuleEverySendIsANoOp) {
  OpenScanReportChannel();
  ASSERT_NE(ScanReportEndpoint(), nullptr);
  SendHello();
  EXPECT_EQ(ReportChannelState().enabled, 0);  // the peer was found gone
  EXPECT_EQ(SendToPlugin(SCAN_MSG_NOTICE, u"x", 4, nullptr, 0), 0);
  char buffer[64];
  EXPECT_EQ(QueryLoadedModules(buffer, sizeof buffer), 1u);
  // A module that starts later hears nothing from this run.
  StartModule(1);
  SendNotice(u"late");
  SendHello();
  EXPECT_TRUE(Codes().empty());
}

// The second module uses the same ids, so it could be reached. That its file stays empty shows the
// sender does not look for a peer again until the channel is opened anew.
TEST_F(ReportChannelTest, ModuleGoneMidRunTurnsTheChannelOffForGood) {
  StartModule(1);
  OpenScanReportChannel();
  SendHello();
  SendLogLine(u"before");
  KillModule();
  SendLogLine(u"lost");
  EXPECT_EQ(ReportChannelState().enabled, 0);
  StartModule(1, "second.bin");
  SendNotice(u"after");
  SendHello();
  SendLogLine(u"after");
  EXPECT_TRUE(Codes().empty());
}

std::vector<std::u16string> g_channel_log;
// The channel takes a plain function, which cannot carry state, so the lines are collected in a
// global.
void RecordChannelLog(const char16_t* text) { g_channel_log.push_back(text); }

// In each round "stall" is answered but leaves the module's lock held, "lost" times out, and
// "next" arrives after the release. The record must read stall, next, stall, next. Two messages
// are lost, yet the log gets a single line, and the channel stays enabled throughout.
TEST_F(ReportChannelTest, ASlowModuleLosesOneMessageAndTheLogSaysSoOnce) {
  g_channel_log.clear();
  SetReportChannelLog(RecordChannelLog);
  const std::string release_name = "ChannelRelease" + std::to_string(getpid());
  // Auto-reset, so each SetEvent ends one stall and the second round blocks again.
  HANDLE release = CreateEventW(nullptr, FALSE, FALSE, WideFromUtf8(release_name).c_str());
  StartModule(1, "record.bin", "stall", "", release_name);
  OpenScanReportChannel();
  SendHello();
  ASSERT_EQ(ReportChannelState().listening, 1);
  for (int round = 0; round < 2; ++round) {
    SendLogLine(u"stall");
    SendLogLine(u"lost");  // taken, but not acknowledged in time
    EXPECT_EQ(ReportChannelState().enabled, 1);
    SetEvent(release);
    SendLogLine(u"next");
  }
  CloseHandle(release);
  SendGoodbye();
  // Detaches the collector so that later tests do not write into it.
  SetReportChannelLog(nullptr);
  std::vector<std::u16string> lines;
  for (const Message& m : Recorded())
    if (m.code == SCAN_MSG_LOG_LINE) lines.push_back(TextOf(m));
  const std::u16string end(1, u'\0');
  const std::vector<std::u16string> expected = {u"stall" + end, u"next" + end, u"stall" + end, u"next" + end};
  EXPECT_EQ(lines, expected);
  ASSERT_FALSE(Codes().empty());
  EXPECT_EQ(Codes().back(), SCAN_MSG_BYE);
  ASSERT_EQ(g_channel_log.size(), 1u);
  EXPECT_EQ(g_channel_log[0], u"Модуль сканирования по требованию не принял сообщение вовремя; передача "
                              u"продолжается со следующего сообщения.");
}

// Closing must take the endpoint out of the shared state at once, yet leave it usable for a send
// already waiting on it in another thread.
TEST_F(ReportChannelTest, ClosingWhileAnotherThreadSendsLeavesItsEndpointToIt) {
  StartModule(1, "record.bin", "", "hold");
  OpenScanReportChannel();
  SendHello();
  // Starts at -1, so the 0 checked at the end can only come from the send itself.
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = SendToPlugin(SCAN_MSG_NOTICE, u"hold", 10, nullptr, 0); });
  // The module has the notice and holds its answer back.
  for (int i = 0; i < 2000 && Codes().size() < 2; ++i) Sleep(5);
  ASSERT_EQ(Codes().size(), 2u);
  CloseScanReportChannel();
  EXPECT_EQ(ReportChannelState().endpoint, nullptr);
  // The module ends while the send still waits on the endpoint.
  KillModule();
  sender.join();
  EXPECT_EQ(sent.load(), 0);
  // A channel opened afresh works as the first one did.
  StartModule(1, "second.bin");
  OpenScanReportChannel();
  SendHello();
  EXPECT_EQ(ReportChannelState().listening, 1);
  SendLogLine(u"again");
  EXPECT_EQ(Codes(), (std::vector<DWORD>{SCAN_MSG_HELLO, SCAN_MSG_LOG_LINE}));
}

TEST_F(ReportChannelTest, ModuleListAndRelayRequestsUseTheSameEndpoint) {
  StartModule(1);
  OpenScanReportChannel();
  SendHello();
  // The module answers with the files the running processes have loaded,
  // among them its own program, this test binary.
  std::vector<char16_t> list(512 * 1024, u'\0');
  // The capacity is passed in bytes, while the buffer is counted in UTF-16 units.
  EXPECT_EQ(QueryLoadedModules(list.data(), static_cast<DWORD>(list.size() * 2)), 0u);
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte kept back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::u16string own = LinuxToWindowsPath(self);
  bool found = false;
  // The list is a run of terminated strings ended by an empty one. For "A", "BC" the positions are
  // 0, 2 and 5, and the zero at 5 stops the loop.
  for (std::size_t at = 0; at < list.size() && list[at] != 0; at += std::u16string(list.data() + at).size() + 1)
    found = found || std::u16string(list.data() + at) == own;
  EXPECT_TRUE(found);
  char16_t small[4];
  // A buffer of 8 bytes cannot hold the list. The module still receives this request, which is why
  // four messages are recorded below.
  EXPECT_EQ(QueryLoadedModules(small, sizeof small), 7u);
  std::uint32_t request[2] = {8, 1};
  std::uint8_t reply[20] = {};
  // Goes straight to the endpoint, past the report functions. The recorder returns 0 for codes it
  // does not handle and leaves the reply untouched.
  EXPECT_EQ(TransportCall(ScanReportEndpoint(), RELAY_REQUEST, request, sizeof request, reply, sizeof reply), 0u);
  std::vector<Message> m = Recorded();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].code, SCAN_MSG_MODULE_LIST);
  EXPECT_EQ(m[3].code, RELAY_REQUEST);
  EXPECT_EQ(m[3].data, std::string(reinterpret_cast<const char*>(request), sizeof request));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The real scanner program, run on real files as a scheduled run (which also
// sends its exit code), talks to the recording module.
TEST_F(ReportChannelTest, ARealScannerRunReportsInTheOrderOfTheChannel) {
  StartModule(1);
  const std::string data = Path("data");
  ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
  ASSERT_TRUE(testing::WriteFileBytes(data + "/eicar.com", ORVEX_SAMPLE_EICAR));
  ASSERT_TRUE(testing::WriteFileBytes(data + "/clean.com", "clean"));
  const std::string command = std::string("'") + ORVEX_PROGRAM + "' /scheduled '" + data + "' /report='" +
                              Path("report.txt") + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // an infected object is left

  const std::vector<Message> m = Recorded();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front().code, SCAN_MSG_HELLO);
  EXPECT_EQ(m.back().code, SCAN_MSG_BYE);
  // Gives the index of the first message with the code, or -1. The checks below rule out -1 before
  // an index is compared or used.
  auto first = [&](DWORD code) {
    for (std::size_t i = 0; i < m.size(); ++i)
      if (m[i].code == code) return static_cast<int>(i);
    return -1;
  };
  const int result = first(SCAN_MSG_RESULT), statistics = first(SCAN_MSG_STATISTICS),
            exit_code = first(SCAN_MSG_EXIT_CODE);
  ASSERT_GE(result, 0);
  ASSERT_GE(statistics, 0);
  ASSERT_GE(exit_code, 0);
  EXPECT_LT(result, exit_code);
  EXPECT_LT(statistics, exit_code);
  // The module is told the same value that the process returned.
  EXPECT_EQ(DwordOf(m[exit_code]), 1u);
  bool document = false;
  for (const Message& message : m) {
    if (message.code != SCAN_MSG_STATISTICS) continue;
    const std::u16string text = TextOf(message);
    // Looks for the document name in both encodings, so the check does not depend on which one the
    // payload uses.
    document = document || text.find(u"ORVEXSCANSTATISTIC") != std::u16string::npos ||
               message.data.find("ORVEXSCANSTATISTIC") != std::string::npos;
  }
  EXPECT_TRUE(document);
}

// A module that is slow at the start of a real run: the run's report says
// so once, and the module still hears the rest of the run.
TEST_F(ReportChannelTest, ARealRunGoesOnPastASlowModuleAndSaysSoOnce) {
  // No release event is given, so the stall lasts its fixed 2500 ms, and it is set off by a text
  // message starting with this prefix.
  StartModule(1, "record.bin", "Лог сканирования");
  const std::string data = Path("data");
  ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
  ASSERT_TRUE(testing::WriteFileBytes(data + "/eicar.com", ORVEX_SAMPLE_EICAR));
  const std::string report = Path("report.txt");
  const std::string command = std::string("'") + ORVEX_PROGRAM + "' /noquestion /scanmem- '" + data + "' /report='" + report +
                              "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The report file is in the ANSI code page, while the literal it is compared with is UTF-8.
  const std::string text = Utf8FromWide(WideFromAnsi(testing::ReadFileBytes(report)));
  const std::string warning = "Модуль сканирования по требованию не принял сообщение вовремя";
  const std::size_t at = text.find(warning);
  EXPECT_NE(at, std::string::npos) << text;
  // Searching on from one past the first hit shows that the warning is not repeated.
  EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;
  const std::vector<DWORD> codes = Codes();
  ASSERT_FALSE(codes.empty());
  // The folder holds one file, so its single result must have survived the earlier loss.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), SCAN_MSG_RESULT), 1);
  EXPECT_EQ(codes.back(), SCAN_MSG_BYE);
}

}  // namespace
}  // namespace orvex
