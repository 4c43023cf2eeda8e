// The control centre's link: against the real kernel service as a child
// process, and against a scripted service (a child of this binary) that
// answers what a broken or hostile service could.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kernel_link.h"
#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/scheduler_task.h"
#include "common/transport.h"
#include "console/kernel_link.h"
#include "console/record_log_reader.h"
#include "tests/console/startup_blocks.h"
#include "tests/console/scripted_service.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "plugins/framework/record_log.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;

// Checks the console's link in both directions: requests it sends to a child service, and messages
// that the service sends back to the link's host. The fixture prepares a fresh root, starts a
// service and greets it, and the tests compare answers, counters in shared memory and lines the
// service journals. The scripted service also returns replies with wrong sizes, counts and
// endings, and forwards messages of the test's choosing, whose effects RecordingHost keeps as
// short strings. A service has to be up before the greeting can succeed, while opening the link
// works without one.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

// ---- A host that records what the messages did ------------------------------------------

struct RecordingHost : KernelLinkHost {
  // Atomic because a test changes it while the link may read it from the thread that calls the
  // host.
  std::atomic<bool> started{true};
  std::atomic<int> lost{0};
  std::mutex lock;
  std::vector<std::string> calls;
  DWORD panel = kScriptModule;

  // Notes may come from the link's side while the test thread waits, so the list is changed under
  // the lock.
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  bool StartupFinished() override { return started; }
  bool HasModulePanel(DWORD id) override { return id == panel; }
  DWORD ShowModuleEvent(const std::uint8_t*, DWORD, const ModuleEventDescriptor& d, std::uint32_t* answer) override {
    Note("event " + std::to_string(d.item_index));
    *answer = 0;
    return kStatusOk;
  }
  // Hands the proposed answer back, which lets a test see that the word it sent made the whole
  // round trip.
  DWORD ShowModuleMessage(DWORD, const char16_t* text, DWORD, DWORD answer, DWORD, DWORD flags) override {
    Note("message " + win::Utf8FromWide(text) + " " + std::to_string(flags));
    return answer;
  }
  void OnBootInfections(const void*, DWORD length) override { Note("boot " + std::to_string(length)); }
  DWORD OnSamplesWaiting() override {
    Note("samples");
    return 1;
  }
  void OnLinkLost() override { ++lost; }
  DWORD RelayCall(DWORD, DWORD, const void*, DWORD, void*, DWORD* reply_length, DWORD*) override {
    *reply_length = 0;
    return kStatusNotHandled;
  }
};

class KernelLinkTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(WriteInstallDir(this->root()));
  }
  // The two output files have separate uses: out.txt is watched for the start of the service,
  // journal.txt is searched by Journaled.
  bool StartService(ServiceChild& child) {
    return child.StartAndWait(orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")),
                       Path("out.txt"));
  }
  bool StartScripted(ServiceChild& child) {
    return child.StartAndWait(orvex::testing::StartProgram("/proc/self/exe", {"--orvex-child", "scripted_service"},
                                                    Path("out.txt"), Path("journal.txt")),
                       Path("out.txt"));
  }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }
  // The journal is written by another process, so a line may appear after the reply it belongs to.
  // Polling with a limit of 3000 covers that delay.
  bool Journaled(const std::string& line) const {
    return WaitUntil([&] { return Journal().find(line) != std::string::npos; }, 3000);
  }
  // Both results count: Hello can return 0 and still leave accepted at 0, which is a refusal.
  void Connect(KernelLink& link) {
    ASSERT_TRUE(link.Open());
    std::uint32_t accepted = 0;
    ASSERT_EQ(link.Hello(&accepted), 0u);
    ASSERT_NE(accepted, 0u);
  }
  // A message through the scripted service: {status, reply u32}.
  std::pair<DWORD, std::uint32_t> Message(KernelLink& link, DWORD code, const std::string& data,
                                          std::string* reply = nullptr) {
    // Room for the status word, the reply word and the first 16 bytes of reply data, enough for a
    // ModuleReplyHeader.
    std::uint8_t answer[24] = {};
    // The offset asks the scripted service to send message code back to this same link. The outer
    // result tells whether that round trip worked; the status of the message itself is the first
    // word of the answer.
    EXPECT_EQ(link.KernelRequest(kSendMessageBase + code, data.data(), static_cast<DWORD>(data.size()), answer,
                                 sizeof(answer)),
              0u);
    if (reply) reply->assign(reinterpret_cast<char*>(answer + 8), 16);
    std::uint32_t words[2];
    std::memcpy(words, answer, 8);
    return {words[0], words[1]};
  }
};

// ---- Records ------------------------------------------------------------------------------

TEST(KernelLinkRecords, EachRecordReadsBackWhatWasWritten) {
  ModuleMessageRequest message{kModuleMessageHeaderSize, 0x11223344, 0x21, 6, 0x81, {u'h', u'i'}};
  std::uint8_t bytes[sizeof(message)];
  EncodeLinkRecord(message, bytes);
  // The first of five 32-bit words holds the header size, 20, so the text begins at byte 20.
  EXPECT_EQ(bytes[0], 20);
  // Words are stored low byte first: 0x11223344 begins with 0x44.
  EXPECT_EQ(bytes[4], 0x44);
  EXPECT_EQ(bytes[20], 'h');
  const auto back = DecodeLinkRecord<ModuleMessageRequest>(bytes);
  EXPECT_EQ(back.flags, 0x81u);
  EXPECT_EQ(std::u16string(back.text), u"hi");

  ModuleEventDescriptor event{1, 2, 3, 4, 5, 6};
  std::uint8_t event_bytes[24];
  EncodeLinkRecord(event, event_bytes);
  EXPECT_EQ(event_bytes[20], 6);
  EXPECT_EQ(DecodeLinkRecord<ModuleEventDescriptor>(event_bytes).offered_actions, 4u);

  TaskTypeEntry entry{kControlCentreModuleId, 2, kSystemTaskType, {u'x'}};
  std::uint8_t entry_bytes[sizeof(entry)];
  EncodeLinkRecord(entry, entry_bytes);
  // The id 'CCPl' is 0x4343506C with its first letter in the high byte, so storing the low byte
  // first turns it round.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry_bytes), 4), "lPCC");
  EXPECT_EQ(entry_bytes[12], 'x');

  SuspiciousFileRecord record{};
  record.approval_state = kSampleApproved;
  std::uint8_t record_bytes[608];
  EncodeLinkRecord(record, record_bytes);
  // The approval state is the last word of the 608 bytes, at 604, and approved is stored as 3.
  EXPECT_EQ(record_bytes[604], 3);
}

// ---- The real service ------------------------------------------------------------------------

TEST_F(KernelLinkTest, TheServiceAnswersEachRequestAndJournalsIt) {
  ServiceChild service;
  ASSERT_TRUE(StartService(service)) << Journal();
  KernelLink link(nullptr);
  Connect(link);

  DWORD before = 0, after = 0;
  // Taken before any change so that the two notices below, one for a module and one for the
  // kernel, can be counted as exactly 2.
  ASSERT_TRUE(link.ReadCounter(offsetof(KernelSharedArea, settings_counter), &before));
  EXPECT_EQ(link.NotifyModuleProfileChanged(ModuleId("ORXP")), 1);
  EXPECT_TRUE(Journaled("module 0x4F525850: settings changed")) << Journal();
  EXPECT_EQ(link.KernelRequest(KERNEL_SETTINGS_CHANGED, nullptr, 0, nullptr, 0), 0u);
  ASSERT_TRUE(link.ReadCounter(offsetof(KernelSharedArea, settings_counter), &after));
  EXPECT_EQ(after, before + 2);

  // Request 6 passes a message on: journalled.
  ModuleMessageRequest message{kModuleMessageHeaderSize, ModuleId("FGRD"), 0x30, 1, 1, {}};
  std::u16string text = u"Проверка";
  std::copy(text.begin(), text.end(), message.text);
  EXPECT_EQ(link.KernelRequest(KERNEL_MODULE_MESSAGE, &message, sizeof(message), nullptr, 0), 0u);
  EXPECT_TRUE(Journaled("flags 0x1: Проверка"));

  // The test notification moves the notification counter and gives a text
  // that request 19 reads, its buffer doubled from 20 bytes.
  ASSERT_TRUE(link.ReadCounter(offsetof(KernelSharedArea, notification_counter), &before));
  EXPECT_EQ(link.NotificationText(), u"");
  EXPECT_EQ(link.KernelRequest(KERNEL_TEST_NOTIFICATION, nullptr, 0, nullptr, 0), 0u);
  ASSERT_TRUE(link.ReadCounter(offsetof(KernelSharedArea, notification_counter), &after));
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(link.NotificationText(), u"Тестовое уведомление");
  EXPECT_TRUE(Journaled("request 19 from process"));

  // Own-module commands.
  EXPECT_NE(link.NoticeFormat(kNoticeVirus).find(u"%VIRUSNAME%"), std::u16string::npos);
  EXPECT_NE(link.NoticeFormat(kNoticeError), u"");
  EXPECT_EQ(link.NoticeFormat(7), u"");
  EXPECT_NE(link.SystemInformation().find(u"Linux"), std::u16string::npos);
  // The version of orvex.000 beside the service.
  const VersionBlock version = link.ReadVersion();
  EXPECT_NE(version.build, 0u);
  EXPECT_NE(version.version[0], 0);
  EXPECT_TRUE(Journaled("module request 0x4343506C command 0x8")) << Journal();

  // Task types 0 to 2 of 'CCPl' without a gap, then a failure.
  for (DWORD index = 0; index < 4; ++index) {
    std::uint8_t reply[kTaskTypeReplySize] = {};
    // The length goes in as the capacity and comes back as the size of the reply, so it is set
    // again on each round.
    DWORD length = sizeof(reply);
    const DWORD status =
        link.ModuleRequest(kControlCentreModuleId, MODULE_TASK_TYPE, &index, 4, reply, &length, nullptr);
    // Index 3 is the first past the end, and a caller listing the types can stop at this status.
    EXPECT_EQ(status, index < 3 ? 0u : kStatusBadArgument) << index;
    if (index == 1) {
      EXPECT_EQ(DecodeLinkRecord<TaskTypeReplyHead>(reply).flags, kSystemTaskType);
    }
  }

  // Suspicious files: none listed; statistics 0.
  std::vector<SuspiciousFileRecord> records;
  EXPECT_TRUE(link.ListSuspiciousFiles(&records));
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(link.ApproveSuspiciousFiles(records));
  const std::uint32_t statistics = kSuspiciousStatistics;
  // Starts at -1 so that the 0 read back must have come from the service.
  double sent = -1;
  EXPECT_EQ(link.KernelRequest(KERNEL_SUSPICIOUS_FILES, &statistics, 4, &sent, 8), 0u);
  EXPECT_EQ(sent, 0.0);
  EXPECT_EQ(link.KernelRequest(KERNEL_COMPACT_LOGS, nullptr, 0, nullptr, 0), 0u);
  EXPECT_TRUE(Journaled("request 18 from process"));
  // A module that does not run has no limits.
  EXPECT_TRUE(link.ScanSettingLimitsReply(ModuleId("NONE")).empty());
  link.Close();
  // Closing is itself a request to the service and leaves its own journal line.
  EXPECT_TRUE(Journaled("request 2 from process"));
}

TEST_F(KernelLinkTest, TheServiceDeletesLogRecordsAndClearsALog) {
  ServiceChild service;
  ASSERT_TRUE(StartService(service)) << Journal();
  KernelLink link(nullptr);
  Connect(link);
  // A threat log of three records, written as the service writes it.
  const std::u16string path = win::LinuxToWindowsPath(Path("logs/virlog.dat"));
  win::CreateDirectoryW(win::LinuxToWindowsPath(Path("logs")).c_str(), nullptr);
  std::uint32_t sequence[3], offset[3];
  {
    RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
    ASSERT_NE(log, nullptr);
    // Sequence number and offset are kept together, as a deletion names a record by both.
    for (int i = 0; i < 3; ++i) sequence[i] = AppendRecord(log, 1, 1, "abcd", 4, nullptr, kNoSerial, &offset[i]);
    CloseRecordLog(log);
  }
  // First and third, so that compaction later has to move the one between them.
  const std::uint32_t seqs[2] = {sequence[0], sequence[2]};
  const std::uint32_t offs[2] = {offset[0], offset[2]};
  EXPECT_EQ(link.DeleteLogRecords(kThreatLog, 2, seqs, offs), 1);
  EXPECT_TRUE(Journaled("log 1: 2 of 2 records deleted")) << Journal();
  // A wrong sequence number deletes nothing.
  const std::uint32_t wrong = sequence[1] + 10;
  // The request still returns 1 although no record matched; the number deleted appears in the
  // journal.
  EXPECT_EQ(link.DeleteLogRecords(kThreatLog, 1, &wrong, &offset[1]), 1);
  EXPECT_TRUE(Journaled("log 1: 0 of 1 records deleted"));
  {
    RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    RecordLogHeader header = RecordLogCurrentHeader(log);
    // Deletion marks records and leaves them in the file, so two are counted as deleted while the
    // record count stays 3.
    EXPECT_EQ(header.deleted_count, 2u);
    EXPECT_EQ(header.record_count, 3u);
    CloseRecordLog(log);
  }
  // Compacting drops the two: the one left moves behind the header and the
  // log counts as started anew.
  const std::uint64_t size_before = ReadFileBytes(Path("logs/virlog.dat")).size();
  DWORD status_before = 0, status_after = 0;
  ASSERT_TRUE(link.ReadCounter(offsetof(KernelSharedArea, status_counter), &status_before));
  EXPECT_EQ(link.KernelRequest(KERNEL_COMPACT_LOGS, nullptr, 0, nullptr, 0), 0u);
  EXPECT_TRUE(Journaled("log 1: 2 deleted records dropped")) << Journal();
  ASSERT_TRUE(link.ReadCounter(offsetof(KernelSharedArea, status_counter), &status_after));
  EXPECT_EQ(status_after, status_before + 1);
  EXPECT_EQ(ReadFileBytes(Path("logs/virlog.dat")).size(), size_before - 2 * 44);
  {
    RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), 0);
    ASSERT_NE(log, nullptr);
    RecordLogHeader header = RecordLogCurrentHeader(log);
    EXPECT_EQ(header.deleted_count, 0u);
    // The header takes 52 bytes and the one record left 44, so data ends at 96. That record now
    // starts where the first one did, which is why it is deleted below by its own sequence number
    // and offset[0].
    EXPECT_EQ(header.end_of_data, 52u + 44u);
    EXPECT_EQ(header.record_count, 3u);
    CloseRecordLog(log);
    // The record kept is the middle one, still deletable where it now is.
    EXPECT_EQ(link.DeleteLogRecords(kThreatLog, 1, &sequence[1], &offset[0]), 1);
    EXPECT_TRUE(Journaled("log 1: 1 of 1 records deleted")) << Journal();
  }
  // Clearing starts the log anew in its own file: a reader that holds it
  // open sees it empty.
  RecordLog* reader = OpenRecordLog(path.c_str(), RECORD_LOG_INDEX);
  ASSERT_NE(reader, nullptr);
  // This handle stays open across the clearing. The count of 3 includes records already marked as
  // deleted.
  EXPECT_EQ(GetRecordCount(reader), 3u);
  // The request holds its own size in bytes, 8, and the log to clear.
  const std::uint32_t clear[2] = {8, kThreatLog};
  EXPECT_EQ(link.KernelRequest(KERNEL_CLEAR_LOG, clear, sizeof(clear), nullptr, 0), 0u);
  EXPECT_EQ(GetIndexedRecordCount(reader), 0u);
  EXPECT_EQ(GetRecordCount(reader), 0u);
  CloseRecordLog(reader);
  RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), 0);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(RecordLogCurrentHeader(log).record_count, 0u);
  CloseRecordLog(log);
}

TEST_F(KernelLinkTest, TaskDisplayOfAStoredTaskAndALongOneAskedTwice) {
  // A stored task whose description makes its display larger than 4096 bytes.
  SchedulerTask task{};
  SetTaskDefaults(&task);
  task.ModuleID = kControlCentreModuleId;
  std::u16string name = u"Задача";
  std::copy(name.begin(), name.end(), task.Name);
  // Each letter takes two bytes in UTF-8, so the description alone is 6000 bytes.
  const std::u16string description(3000, u'д');
  XmlDoc* doc = TaskDocCreate(kControlCentreModuleId, 0, description.c_str(), nullptr);
  ASSERT_NE(doc, nullptr);
  std::uint32_t size = 0;
  // The first call, without a buffer, only gives the size; the second fills the string made to
  // that size.
  XmlDocWrite(doc, nullptr, nullptr, &size);
  std::string text(size, '\0');
  ASSERT_EQ(XmlDocWrite(doc, nullptr, text.data(), &size), 0);
  XmlDocFree(doc);
  // The task borrows the string's bytes, so text has to live until the save is done; the pointer
  // is cleared after it.
  task.Params = reinterpret_cast<std::uint8_t*>(text.data());
  task.ParamsSize = size;
  ASSERT_EQ(SchedulerTaskSave(&task), 1);
  task.Params = nullptr;

  ServiceChild service;
  ASSERT_TRUE(StartService(service)) << Journal();
  KernelLink link(nullptr);
  Connect(link);
  CommDoc* request = CommDocCreate(u"GET_SCHEDULED_TASKS", 0);
  const std::uint32_t one = 1;
  NodeWrite(request->doc, request->data, u"DISPLAY", NODE_DWORD, &one, 4);
  NodeWrite(request->doc, request->data, u"REGID", NODE_DWORD, &task.RegId, 4);
  std::string request_text(2048, '\0');
  std::uint32_t request_size = 2048;
  ASSERT_EQ(CommDocWrite(request, request_text.data(), &request_size), 1);
  CommDocFree(request);
  // The size counts the terminator, which does not belong to the document sent.
  request_text.resize(request_size - 1);
  std::string reply;
  ASSERT_TRUE(link.MessageDocument(request_text, &reply));
  // Past 4096 bytes the document must still arrive whole, which the comparison of all 3000 letters
  // below confirms.
  EXPECT_GT(reply.size(), 4096u);
  CommDoc* answer = CommDocParse(reply.data(), static_cast<std::int32_t>(reply.size()), nullptr, nullptr, 0);
  ASSERT_NE(answer, nullptr);
  XmlNode* node = NodeGetSubnode(answer->doc, answer->data, u"TASK", kXmlFind);
  XmlNode* display = node ? NodeGetSubnode(answer->doc, node, u"DISPLAY", kXmlFind) : nullptr;
  ASSERT_NE(display, nullptr);
  char16_t value[4000];
  std::uint32_t capacity = 4000;
  ASSERT_EQ(NodeGetString(answer->doc, display, u"PARAMS", value, &capacity), 1);
  EXPECT_EQ(std::u16string(value), description);
  capacity = 4000;
  ASSERT_EQ(NodeGetString(answer->doc, display, u"TASK_NAME", value, &capacity), 1);
  EXPECT_EQ(std::u16string(value), name);
  CommDocFree(answer);
}

TEST_F(KernelLinkTest, ServiceKilledAndRestartedIsReportedOnceAndComesBack) {
  RecordingHost host;
  KernelLink link(&host);
  {
    ServiceChild service;
    ASSERT_TRUE(StartService(service)) << Journal();
    Connect(link);
    DWORD instance = 0;
    ASSERT_TRUE(link.ReadCounter(offsetof(KernelSharedArea, instance_counter), &instance));
    // The link stays open while its service dies, so the loss has to be noticed by the next
    // request.
    service.Kill();
    DWORD length = 16;
    std::uint8_t reply[16];
    EXPECT_EQ(link.ModuleRequest(ModuleId("ORXP"), 4, nullptr, 0, reply, &length, nullptr), kStatusTransportFailed);
    EXPECT_EQ(link.ModuleRequest(ModuleId("ORXP"), 4, nullptr, 0, reply, &length, nullptr), kStatusTransportFailed);
    DWORD counter = 0;
    EXPECT_FALSE(link.ReadCounter(offsetof(KernelSharedArea, status_counter), &counter));
    // Two failed requests and a failed read of shared memory make one report, not three.
    EXPECT_EQ(host.lost.load(), 1);
    EXPECT_TRUE(link.Lost());
  }
  ServiceChild again;
  ASSERT_TRUE(StartService(again)) << Journal();
  DWORD instance = 0;
  // The link is not opened again: the same object reads the new service's counters, and the wait
  // covers the time until it can.
  ASSERT_TRUE(WaitUntil([&] { return link.ReadCounter(offsetof(KernelSharedArea, instance_counter), &instance); }));
  std::uint32_t accepted = 0;
  EXPECT_EQ(link.Hello(&accepted), 0u);
  EXPECT_NE(accepted, 0u);
  link.Regained();
  EXPECT_NE(link.SystemInformation(), u"");
  EXPECT_EQ(host.lost.load(), 1);
}

// ---- The scripted service: what a broken service answers ---------------------------------------

TEST_F(KernelLinkTest, HostileRepliesAreRefusedCutOrClamped) {
  ServiceChild service;
  ASSERT_TRUE(StartScripted(service)) << Journal();
  KernelLink link(nullptr);
  Connect(link);
  std::uint8_t reply[64];
  std::memset(reply, 0, sizeof(reply));
  DWORD length = sizeof(reply);
  DWORD value = 0;
  // A reply header of another size: failed, nothing copied.
  EXPECT_EQ(link.ModuleRequest(kScriptModule, kReplyHeaderOf20, nullptr, 0, reply, &length, &value),
            kStatusTransportFailed);
  EXPECT_EQ(reply[0], 0);
  // A data length above the capacity copies the capacity and tells the length.
  length = 32;
  EXPECT_EQ(link.ModuleRequest(kScriptModule, kReplyLongerThanAsked, nullptr, 0, reply, &length, &value), 0u);
  EXPECT_EQ(length, 100000u);
  EXPECT_EQ(value, 0x55u);
  EXPECT_EQ(reply[31], 0x44);
  EXPECT_EQ(reply[32], 0);
  // An unterminated version text is cut at its buffer.
  const VersionBlock version = link.ReadVersion();
  EXPECT_EQ(version.build, 77u);
  EXPECT_EQ(std::u16string(version.version), std::u16string(63, u'V'));
  // An unterminated notice format fills its buffer and no more.
  EXPECT_EQ(link.NoticeFormat(kNoticeVirus), std::u16string(kNoticeFormatCapacity / 2, u'F'));
  // Growth that never ends stops at 1 MiB as failed.
  EXPECT_EQ(link.NotificationText(), u"");
  std::vector<std::uint8_t> block;
  EXPECT_FALSE(link.ModuleInformation(kScriptModule, &block));
  std::string document;
  EXPECT_FALSE(link.MessageDocument("<x/>", &document));
  // A count above 50 lists 50.
  std::vector<SuspiciousFileRecord> records;
  ASSERT_TRUE(link.ListSuspiciousFiles(&records));
  EXPECT_EQ(records.size(), kSuspiciousListMaximum);
  // A slot count past the area: the slots it holds.
  EXPECT_EQ(link.SlotCount(), testing::kScriptSlots);
  EXPECT_EQ(link.FindModuleSlot(kScriptModule), 1);
  // A result of -1 stands for no slot, as 0 is an index.
  EXPECT_EQ(link.FindModuleSlot(ModuleId("NONE")), -1);
  ModuleSlot slot{};
  ASSERT_TRUE(link.ReadSlot(1, &slot));
  EXPECT_EQ(std::u16string(slot.status_text).size(), kModuleStatusTextChars - 1);
  EXPECT_FALSE(link.ReadSlot(testing::kScriptSlots, &slot));
  // Starts with no slot known; the call looks the module up and leaves its slot, 1, for the next
  // time.
  int cached = -1;
  std::uint8_t description[64];
  EXPECT_EQ(link.ReadModuleDescription(kScriptModule, &cached, description, sizeof(description)), 0u);
  EXPECT_EQ(cached, 1);
}

TEST_F(KernelLinkTest, ScanSettingLimitsApplyTheItemsTheyNameAndSkipTargetsPastTheEighth) {
  ServiceChild service;
  ASSERT_TRUE(StartScripted(service));
  KernelLink link(nullptr);
  Connect(link);
  auto defaults = std::make_unique<ScanSettings>();
  auto allowed = std::make_unique<ScanSettings>();
  // The built-in records are the base and the service's items are laid over them, so items it does
  // not name keep the values checked below.
  GetScanSettingLimits(link, kScriptModule, defaults.get(), allowed.get());
  EXPECT_EQ(defaults->signatures_enable, 0u);
  EXPECT_EQ(allowed->signatures_enable, 1u);
  EXPECT_EQ(defaults->targets[kTargetArch].action, 5u);
  EXPECT_EQ(allowed->targets[kTargetArch].action, 7u);
  // Nothing else moved.
  EXPECT_EQ(defaults->heuristics_enable, kBuiltinScanDefaults.heuristics_enable);
  EXPECT_EQ(defaults->targets[kTargetMem].enable, kBuiltinScanDefaults.targets[kTargetMem].enable);
  // Added entries are appended after the built-in ones rather than replacing them, so the last is
  // the service's DEF.
  ASSERT_EQ(defaults->added.count, kBuiltinScanDefaults.added.count + 2);
  EXPECT_EQ(std::u16string(defaults->added.entries[defaults->added.count - 1].text), u"DEF");
}

TEST_F(KernelLinkTest, WithoutLimitsFromTheServiceTheBuiltInRecordsStand) {
  ServiceChild service;
  ASSERT_TRUE(StartService(service)) << Journal();
  KernelLink link(nullptr);
  Connect(link);
  auto defaults = std::make_unique<ScanSettings>();
  auto allowed = std::make_unique<ScanSettings>();
  GetScanSettingLimits(link, ModuleId("NONE"), defaults.get(), allowed.get());
  EXPECT_EQ(std::memcmp(defaults.get(), &kBuiltinScanDefaults, sizeof(ScanSettings)), 0);
  EXPECT_EQ(std::memcmp(allowed.get(), &kBuiltinScanAllowed, sizeof(ScanSettings)), 0);
}

TEST_F(KernelLinkTest, AShortVersionBlockIsBuildZero) {
  setenv("SCRIPT_SHORT_VERSION", "1", 1);
  ServiceChild service;
  const bool started = StartScripted(service);
  // The variable is needed only while the child starts. It is removed before the assertion, since
  // a failed ASSERT leaves the test at once and would carry it into the next one.
  unsetenv("SCRIPT_SHORT_VERSION");
  ASSERT_TRUE(started);
  KernelLink link(nullptr);
  Connect(link);
  // Build 0 is how a caller learns that no version could be read.
  EXPECT_EQ(link.ReadVersion().build, 0u);
}

TEST_F(KernelLinkTest, KernelMessagesAreCheckedBeforeTheyReachTheWindow) {
  ServiceChild service;
  ASSERT_TRUE(StartScripted(service)) << Journal();
  RecordingHost host;
  KernelLink link(&host);
  Connect(link);

  // Before the start-up has finished: 12 for everything.
  host.started = false;
  EXPECT_EQ(Message(link, KERNEL_MSG_SAMPLES_WAITING, "").first, kStatusTransportFailed);
  host.started = true;

  // Message 4: the descriptor must lie inside; a module without panel: 9.
  std::string event = Words({4, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Message(link, KERNEL_MSG_MODULE_EVENT, event.substr(0, 24)).first, kStatusNotHandled);
  std::string beyond = Words({12, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Message(link, KERNEL_MSG_MODULE_EVENT, beyond).first, kStatusNotHandled);
  // Well formed, but the descriptor's first word names a module the host has no panel for.
  std::string other = Words({4, ModuleId("NONE"), 3, 0, 0, 0, 0});
  EXPECT_EQ(Message(link, KERNEL_MSG_MODULE_EVENT, other).first, 9u);
  std::string good = Words({4, kScriptModule, 3, 0, 0, 0, 0});
  EXPECT_EQ(Message(link, KERNEL_MSG_MODULE_EVENT, good), (std::pair<DWORD, std::uint32_t>{0, 0}));

  // Message 5: the UI ranges end one below 0x2FFFF and 0x4FFFF.
  struct Case {
    DWORD module, code, status;
  } calls[] = {{kScriptModule, 0x2FFFF, 7}, {kScriptModule, 0x4FFFF, 7}, {ModuleId("NONE"), 0x20001, 8},
               {ModuleId("NONE"), 0x40000, 8}, {kScriptModule, 0x20001, 7}, {kScriptModule, 4, 7}};
  // The message succeeds for each case, and the outcome of the call travels in the reply header: 7
  // where the module has a panel, 8 where it has none.
  for (const Case& c : calls) {
    std::string reply;
    const auto answer = Message(link, KERNEL_MSG_CALL, Words({16, c.module, c.code, 0}), &reply);
    EXPECT_EQ(answer.first, 0u);
    const auto header = DecodeLinkRecord<ModuleReplyHeader>(reply.data());
    EXPECT_EQ(header.header_size, 16u);
    EXPECT_EQ(header.status, c.status) << std::hex << c.code;
  }
  // A header naming data past the message.
  EXPECT_EQ(Message(link, KERNEL_MSG_CALL, Words({16, kScriptModule, 4, 100})).first, kStatusNotHandled);
  EXPECT_EQ(Message(link, KERNEL_MSG_CALL, Words({12, kScriptModule, 4, 0})).first, kStatusNotHandled);

  // Message 6: the text must end inside the message.
  std::string message = Words({20, kScriptModule, 0, 1, 2});
  const std::u16string text = u"Привет";
  // The six letters go in without their terminator and are refused. Two zero bytes, one UTF-16
  // unit, then complete the same message.
  message.append(reinterpret_cast<const char*>(text.c_str()), text.size() * 2);
  EXPECT_EQ(Message(link, KERNEL_MSG_MODULE_MESSAGE, message).first, kStatusNotHandled);
  message.append(2, '\0');
  // The fourth word, 1, is the proposed answer and comes back as the reply; the fifth, 2, is the
  // flags value noted by the host.
  EXPECT_EQ(Message(link, KERNEL_MSG_MODULE_MESSAGE, message), (std::pair<DWORD, std::uint32_t>{0, 1}));
  EXPECT_EQ(Message(link, KERNEL_MSG_MODULE_MESSAGE, Words({400, 0, 0, 0, 0, 0})).first, kStatusNotHandled);

  // Message 21: the list must read inside the message.
  const std::string boot = testing::StartupBlock({u"C:\\a.exe"}, {u"C:\\a.exe - EICAR"});
  EXPECT_EQ(Message(link, KERNEL_MSG_BOOT_INFECTIONS, "abc").first, kStatusNotHandled);
  // A block two bytes short is refused whole; nothing of it reaches the host.
  EXPECT_EQ(Message(link, KERNEL_MSG_BOOT_INFECTIONS, boot.substr(0, boot.size() - 2)).first, kStatusNotHandled);
  EXPECT_EQ(Message(link, KERNEL_MSG_BOOT_INFECTIONS, boot).first, 0u);
  EXPECT_EQ(Message(link, KERNEL_MSG_SAMPLES_WAITING, ""), (std::pair<DWORD, std::uint32_t>{0, 1}));
  // Codes the link does not know get status 3.
  EXPECT_EQ(Message(link, 9, "").first, 3u);
  EXPECT_EQ(Message(link, 77, "").first, 3u);

  std::lock_guard<std::mutex> hold(host.lock);
  // The events, texts and lists refused above left no note, so these four are what passed the
  // checks, in the order sent.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"event 3", "message Привет 2", "boot " + std::to_string(boot.size()), "samples"}));
}

TEST_F(KernelLinkTest, AZeroHelloIsNotAccepted) {
  setenv("SCRIPT_HELLO_ZERO", "1", 1);
  ServiceChild service;
  const bool started = StartScripted(service);
  unsetenv("SCRIPT_HELLO_ZERO");
  ASSERT_TRUE(started);
  KernelLink link(nullptr);
  ASSERT_TRUE(link.Open());
  // Starts at 9 so that the 0 is known to be written by Hello.
  std::uint32_t accepted = 9;
  EXPECT_EQ(link.Hello(&accepted), 0u);
  EXPECT_EQ(accepted, 0u);
}

TEST_F(KernelLinkTest, WithoutAServiceEveryRequestFails) {
  RecordingHost host;
  KernelLink link(&host);
  // Opening needs no service; the absence shows at the first request.
  ASSERT_TRUE(link.Open());
  std::uint32_t accepted = 9;
  EXPECT_EQ(link.Hello(&accepted), kTransportNotConnected);
  EXPECT_EQ(accepted, 0u);
  DWORD length = 0;
  EXPECT_EQ(link.ModuleRequest(kControlCentreModuleId, CCPL_VERSION, nullptr, 0, nullptr, &length, nullptr),
            kStatusTransportFailed);
  EXPECT_EQ(link.ReadVersion().build, 0u);
  // Hello, the module request and the version read all failed, yet the host hears of the loss
  // once.
  EXPECT_EQ(host.lost.load(), 1);
  // A second link in the same process cannot open.
  KernelLink second(nullptr);
  EXPECT_FALSE(second.Open());
}

}  // namespace
}  // namespace orvex::console
