// A scheduled scan end to end: a task due now, the real kernel service with
// the on-demand scan module, the real scanner it starts, and the scan log
// read back with the tests' own reader.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/kernel_link.h"
#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/scan_channel.h"
#include "common/scheduler_task.h"
#include "common/string_blocks.h"
#include "common/strings.h"
#include "common/transport.h"
#include "outside/engines/samples.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "scanner/app/scan_profile.h"
#include "tests/support/child_process.h"
#include "tests/support/kernel_service_peer.h"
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

constexpr DWORD kOrxp = 0x4F525850;
constexpr const char16_t* kProfile = u"Проверка папки";

class ScheduledScanTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The installation: build/bin's files in the root, InstallDir naming it.
    // The scanner itself is a copy: its folder is where its own file lies,
    // and what it writes there (a default report) belongs to this root.
    for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
      // Not what a run of the build folder's own programs left there.
      const std::string file = entry.path().filename().string();
      if (!entry.is_regular_file() || file == "orvex.log" || file.rfind("registry.db", 0) == 0) continue;
      const std::string name = entry.path().filename().string();
      if (name == "orvex")
        fs::copy_file(entry.path(), Path(name));
      else
        fs::create_symlink(entry.path(), Path(name));
    }
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue,
                              (win::LinuxToWindowsPath(root()) + u"\\").c_str());
    ASSERT_TRUE(RegisterModule(kOrxp, u"ORVEX", win::LinuxToWindowsPath(Path("svc_orvex.so")).c_str(),
                               nullptr, nullptr, 0, 1));
  }
  void TearDown() override {
    if (service_ > 0) {
      kill(service_, SIGKILL);
      orvex::testing::WaitChild(service_);
    }
    RootedTest::TearDown();
  }

  // A profile whose only target is the folder.
  void MakeProfile(const std::string& folder) {
    ASSERT_EQ(CreateProfileKeys(kProfile), 1);
    auto record = std::make_unique<ScanProfileRecord>();
    SetScanProfileDefaults(record.get());
    ClearProfileTargets(record.get());
    const std::u16string path = win::LinuxToWindowsPath(folder) + u"\\";
    CopyString(record->targets[0].path, path.c_str(), kTargetPathChars);
    record->targets[0].flags = kTargetFolder | kTargetSelected;
    record->target_count = 1;
    record->settings.targets[kTargetBoot].enable = 0;
    record->settings.targets[kTargetMem].enable = 0;
    record->logfile = 0;
    record->sendmail = 0;
    ASSERT_EQ(SaveScanProfile(kProfile, record.get()), 1);
  }

  // A once-task due now that scans with the profile.
  std::uint32_t MakeTask(const char16_t* profile) {
    XmlNode* data = nullptr;
    XmlDoc* doc = TaskDocCreate(kOrxp, 0, u"проверка", &data);
    EXPECT_NE(doc, nullptr);
    if (profile) NodeWrite(doc, data, u"PROFILE", NODE_STRING, profile, 0);
    std::uint32_t size = 0;
    XmlDocWrite(doc, nullptr, nullptr, &size);
    std::string text(size, '\0');
    EXPECT_EQ(XmlDocWrite(doc, nullptr, text.data(), &size), 0);
    XmlDocFree(doc);
    SchedulerTask task;
    SetTaskDefaults(&task);
    CopyString(task.Name, u"Задача", kTaskNameCapacity);
    task.ModuleID = kOrxp;
    task.ActionCode = 0;
    task.TriggerType = 0;
    task.TriggerSettings = static_cast<std::uint32_t>(std::time(nullptr));
    task.StartFailSettings = 0;
    task.Params = reinterpret_cast<std::uint8_t*>(text.data());
    task.ParamsSize = size - 1;
    EXPECT_EQ(SchedulerTaskSave(&task), 1);
    task.Params = nullptr;
    return task.RegId;
  }

  bool StartService() {
    service_ = orvex::testing::StartProgram(Path("orvexsvc"), {}, Path("out.txt"), Path("journal.txt"));
    if (service_ < 0) return false;
    for (int i = 0; i < 3000; ++i) {
      if (ReadFileBytes(Path("out.txt")).find("ready\n") != std::string::npos) return true;
      if (waitpid(service_, nullptr, WNOHANG) == service_) {
        service_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int StopService() {
    kill(service_, SIGTERM);
    const int code = orvex::testing::WaitChild(service_);
    service_ = -1;
    return code;
  }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }

  std::vector<std::string> ScanLogs() const {
    std::vector<std::string> logs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Path("logs/ORVEX"), error))
      if (entry.path().filename().string().rfind("ODL", 0) == 0) logs.push_back(entry.path().string());
    return logs;
  }

  // Waits for a closed scan log: statistics written over the placeholder
  // and the slot released (the file no longer grows past the header's end).
  bool WaitForFinishedLog(std::string* path, ReadLog* log) {
    for (int i = 0; i < 1200; ++i) {
      for (const std::string& candidate : ScanLogs()) {
        const std::string bytes = ReadFileBytes(candidate);
        ReadLog read = ParseRecordLog(bytes);
        if (!read.ok || read.records.empty() || read.records[0].type != 4) continue;
        if (read.records[0].data.find("ORVEXSCANSTATISTIC") == std::string::npos) continue;
        // The scanner also sends statistics while it waits and scans; only
        // the last ones say it finished.
        if (StatisticsStatus(read.records[0].data) != u"завершено") continue;
        bool described = false;
        for (const auto& r : read.records) described = described || r.type == 5;
        if (!described || read.end_of_data != bytes.size()) continue;
        *path = candidate;
        *log = read;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  struct Event {
    std::uint32_t module_id, flags;
    std::u16string text;
  };
  // The event log's records, read with the tests' reader.
  std::vector<Event> Events() const {
    std::vector<Event> events;
    const ReadLog log = ParseRecordLog(ReadFileBytes(Path("logs/warnlog.dat")));
    for (const auto& r : log.records) {
      if (r.type != 2 || r.data.size() < 12) continue;
      const std::uint32_t offset = orvex::testing::LogU32(r.data, 0);
      if (offset >= r.data.size()) continue;
      std::u16string text((r.data.size() - offset) / 2, u'\0');
      std::memcpy(text.data(), r.data.data() + offset, text.size() * 2);
      events.push_back({r.module_id, orvex::testing::LogU32(r.data, 4), text.substr(0, text.find(u'\0'))});
    }
    return events;
  }

  static std::u16string StatisticsStatus(const std::string& statistics) {
    CommDoc* doc = CommDocParse(statistics.c_str(), -1, nullptr, nullptr, 1);
    if (!doc) return u"";
    char16_t status[64] = {};
    std::uint32_t capacity = 64;
    NodeGetString(doc->doc, doc->data, u"STATUS", status, &capacity);
    CommDocFree(doc);
    return status;
  }

  pid_t service_ = -1;
};

std::u16string Utf16(const std::string& data) {
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  return text.substr(0, text.find(u'\0'));
}

TEST_F(ScheduledScanTest, DueTaskRunsTheScannerOnceAndItsLogReadsBack) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/clean.com", "nothing to see"));
  MakeProfile(folder);
  const std::uint32_t number = MakeTask(kProfile);
  ASSERT_TRUE(StartService()) << Journal();

  std::string path;
  ReadLog log;
  ASSERT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  // Long enough for a second run, were the task run twice.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(ScanLogs().size(), 1u);
  EXPECT_EQ(StopService(), 0) << Journal();

  EXPECT_EQ(log.record_count, log.records.size());
  for (std::size_t i = 0; i < log.records.size(); ++i) {
    EXPECT_EQ(log.records[i].module_id, kOrxp);
    EXPECT_EQ(log.records[i].sequence, i);
  }
  // The statistics document over the placeholder: infected 1, status done.
  const std::string& statistics = log.records[0].data;
  EXPECT_EQ(statistics.size(), 2048u);
  CommDoc* doc = CommDocParse(statistics.c_str(), -1, nullptr, nullptr, 1);
  ASSERT_NE(doc, nullptr) << statistics.c_str();
  std::uint32_t infected = 0, total = 0;
  EXPECT_EQ(NodeGetDword(doc->doc, doc->data, u"INFECTED", &infected), 1);
  EXPECT_EQ(NodeGetDword(doc->doc, doc->data, u"TOTAL", &total), 1);
  char16_t status[64] = {};
  std::uint32_t capacity = 64;
  EXPECT_EQ(NodeGetString(doc->doc, doc->data, u"STATUS", status, &capacity), 1);
  CommDocFree(doc);
  EXPECT_EQ(infected, 1u);
  EXPECT_GE(total, 2u);
  EXPECT_EQ(std::u16string(status), u"завершено");

  bool named_folder = false, named_sample = false;
  for (const auto& r : log.records) {
    if (r.type == 5)
      named_folder = named_folder || Utf16(r.data).find(win::LinuxToWindowsPath(folder)) != std::u16string::npos;
    if (r.type == 1) {
      const std::string& block = r.data;
      EXPECT_EQ(orvex::testing::LogU32(block, 0), block.size());
      std::u16string texts(block.size() / 2, u'\0');
      std::memcpy(texts.data(), block.data(), texts.size() * 2);
      named_sample = named_sample || (texts.find(u"eicar.com") != std::u16string::npos &&
                                      texts.find(u"EICAR-Test-File") != std::u16string::npos);
    }
  }
  EXPECT_TRUE(named_folder);
  EXPECT_TRUE(named_sample);

  SchedulerTask task;
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  EXPECT_NE(task.LastExec, kTaskUnset);
  SchedulerTaskFreeParams(&task);

  // Exit code 1 (a threat left) is told with the module's string 280.
  bool told = false;
  for (const Event& e : Events())
    told = told || (e.module_id == kOrxp && e.text.find(u"Запланированная проверка завершена") == 0);
  EXPECT_TRUE(told);
}

TEST_F(ScheduledScanTest, TasksThatCannotScanStartNothingAndTheServiceRunsOn) {
  const struct {
    const char* what;
    bool remove_program;
    const char16_t* profile;
  } cases[] = {
      {"no PROFILE in the task", false, nullptr},
      {"no scanner program", true, kProfile},
      {"a quote in the profile name", false, u"a\" /nocfg \"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remove_program) fs::remove(Path("orvex"));
    fs::create_directories(Path("logs"));
    ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("logs/warnlog.dat"), "damaged"));
    fs::remove(Path("logs/warnlog.dat.bad"));
    const std::uint32_t number = MakeTask(c.profile);
    ASSERT_TRUE(StartService()) << Journal();
    auto last_exec = SchedulerTask{}.LastExec;
    for (int i = 0; i < 200; ++i) {
      SchedulerTask task;
      ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
      last_exec = task.LastExec;
      SchedulerTaskFreeParams(&task);
      if (last_exec != kTaskUnset) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(last_exec, kTaskUnset);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ScanLogs().empty());
    EXPECT_EQ(StopService(), 0) << Journal();
    ASSERT_EQ(SchedulerTaskDelete(number), 1);
    const std::vector<Event> events = Events();
    if (c.profile) {
      // An error event (its image flag 8), the damaged log kept aside.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].flags, 8u);
      EXPECT_EQ(events[0].module_id, kOrxp);
      EXPECT_EQ(ReadFileBytes(Path("logs/warnlog.dat.bad")), "damaged");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

DWORD IgnoreKernelMessage(DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD) { return 0; }

// Scan requests as the control centre sends them: MOD_COMM_ITEM through
// the service's module request.
class ScanRequestTest : public ScheduledScanTest {
 protected:
  void TearDown() override {
    peer_.Close();
    ScheduledScanTest::TearDown();
  }
  void Connect() {
    ASSERT_TRUE(peer_.Connect(&IgnoreKernelMessage));
    client_ = peer_.client();
  }
  // The answer's ERROR, ERRORNUM and LOGFILE.
  struct Answer {
    std::uint32_t error = 0xFFFF, error_number = 0xFFFF;
    std::u16string log_file;
  };
  // With a folder, the request's settings make it the only target.
  Answer Request(const char16_t* item, const std::string& folder) {
    CommDoc* request = CommDocCreate(item, kOrxp);
    EXPECT_NE(request, nullptr);
    if (!folder.empty()) {
      XmlNode* config = NodeAddSubnode(request->doc, request->data, u"Config000");
      XmlNode* settings = NodeAddSubnode(request->doc, config, u"Settings");
      const std::uint8_t no_drives[26] = {};
      const std::uint32_t one = 1, flags = kTargetFolder | kTargetSelected;
      const std::u16string path = win::LinuxToWindowsPath(folder) + u"\\";
      NodeWrite(request->doc, settings, u"Drives", NODE_BINARY, no_drives, sizeof(no_drives));
      NodeWrite(request->doc, settings, u"TargetCount", NODE_DWORD, &one, 4);
      NodeWrite(request->doc, settings, u"Target0000", NODE_STRING, path.c_str(), 0);
      NodeWrite(request->doc, settings, u"TargetFlags0000", NODE_DWORD, &flags, 4);
    }
    std::uint32_t size = 0;
    CommDocWrite(request, nullptr, &size);
    std::string text(size, '\0');
    EXPECT_EQ(CommDocWrite(request, text.data(), &size), 1);
    CommDocFree(request);
    text.resize(size - 1);
    std::string message(16, '\0');
    EncodeLinkRecord(ModuleRequestHeader{16, kOrxp, MOD_COMM_ITEM, static_cast<std::uint32_t>(text.size())},
                     message.data());
    message += text;
    std::string reply(16 + 8192, '\0');
    EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_REQUEST, message.data(), static_cast<DWORD>(message.size()),
                            reply.data(), static_cast<DWORD>(reply.size())),
              0u);
    const auto header = DecodeLinkRecord<ModuleReplyHeader>(reply.data());
    Answer answer;
    const std::string document = reply.substr(16, header.data_length);
    CommDoc* parsed = CommDocParse(document.c_str(), static_cast<std::int32_t>(document.size()), nullptr,
                                   nullptr, 1);
    EXPECT_NE(parsed, nullptr) << document;
    if (!parsed) return answer;
    NodeGetDword(parsed->doc, parsed->data, u"ERROR", &answer.error);
    NodeGetDword(parsed->doc, parsed->data, u"ERRORNUM", &answer.error_number);
    char16_t path[300] = {};
    std::uint32_t capacity = 300;
    if (NodeGetString(parsed->doc, parsed->data, u"LOGFILE", path, &capacity)) answer.log_file = path;
    CommDocFree(parsed);
    return answer;
  }
  static bool AnyTempProfile() {
    WCHAR names[4096] = {};
    DWORD size = 4096;
    if (!ProfileList(kScanProfileModule, names, &size)) return false;
    for (const WCHAR* name = names; *name; name += win::lstrlenW(name) + 1)
      if (std::u16string(name).rfind(u"TempConfig", 0) == 0) return true;
    return false;
  }
  orvex::testing::ControlCentrePeer peer_;
  TransportEndpoint* client_ = nullptr;
};

TEST_F(ScanRequestTest, ScanRequestStartsTheScannerWithATemporaryProfile) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  const Answer answer = Request(u"OrvexScan", folder);
  EXPECT_EQ(answer.error, 0u);
  EXPECT_EQ(answer.error_number, 10u);
  EXPECT_NE(answer.log_file.find(u"\\logs\\ORVEX\\ODL"), std::u16string::npos);
  std::string path;
  ReadLog log;
  ASSERT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  EXPECT_EQ(win::LinuxToWindowsPath(path), answer.log_file);
  // The scanner took the temporary profile away once it had read it.
  EXPECT_FALSE(AnyTempProfile());
  const Answer other = Request(u"SOMETHINGELSE", "");
  EXPECT_EQ(other.error, 0xFFFFu);  // not answered by the module
  EXPECT_EQ(StopService(), 0) << Journal();
}

TEST_F(ScanRequestTest, RunTaskNowRunsATaskThatIsNotDue) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  MakeProfile(folder);
  const std::uint32_t number = MakeTask(kProfile);
  // Due in a day: only the request runs it.
  SchedulerTask task;
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  task.TriggerSettings += 86400;
  ASSERT_EQ(SchedulerTaskSave(&task), 1);
  SchedulerTaskFreeParams(&task);
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(ScanLogs().empty());
  const std::uint32_t missing = 7;
  EXPECT_EQ(TransportCall(client_, KERNEL_RUN_TASK_NOW, &missing, 4, nullptr, 0), 1u);
  EXPECT_EQ(TransportCall(client_, KERNEL_RUN_TASK_NOW, &number, 4, nullptr, 0), 0u);
  std::string path;
  ReadLog log;
  EXPECT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  EXPECT_NE(task.LastExec, kTaskUnset);
  SchedulerTaskFreeParams(&task);
  EXPECT_EQ(TransportCall(client_, KERNEL_TASKS_CHANGED, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(StopService(), 0) << Journal();
}

TEST_F(ScanRequestTest, MissingScannerAnswersFourteenAndDeletesTheProfile) {
  fs::remove(Path("orvex"));
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  const Answer answer = Request(u"ORVEXCLEAN", Path("data"));
  EXPECT_EQ(answer.error, 1u);
  EXPECT_EQ(answer.error_number, 14u);
  EXPECT_TRUE(answer.log_file.empty());
  EXPECT_FALSE(AnyTempProfile());
  EXPECT_EQ(StopService(), 0) << Journal();
}

// A scanner that registers itself, reports one result and dies.
ORVEX_TEST_CHILD(aborting_scanner) {
  TransportEndpoint* channel =
      TransportCreate(kScanClientId, kOrxp, 0, kScanChannelInline, nullptr, kScanChannelAckTimeout,
                      TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);
  if (!channel) return 2;
  DWORD registered = 0;
  if (TransportCall(channel, 1, nullptr, 0, &registered, 4) != 0 || registered != 1) return 3;
  std::uint32_t block[8] = {32, 1, 0, 28, 32, 0, 28, 0x21212121};
  if (TransportCall(channel, 3, block, sizeof(block), nullptr, 0) != 0) return 4;
  std::abort();
}

std::atomic<int> g_hellos{0};
DWORD CountHellos(DWORD code, DWORD, DWORD, const void*, DWORD, void* reply, DWORD capacity) {
  if (code != SCAN_MSG_HELLO || !reply || capacity < 4) return 0;
  std::memset(reply, 0, 4);
  ++g_hellos;
  return 0;
}

// Another process holds the module's receiving end: the module still runs
// and so do its scanners, without a log.
TEST_F(ScheduledScanTest, WithTheChannelTakenScansRunUnlogged) {
  g_hellos = 0;
  TransportEndpoint* taken = TransportCreate(kOrxp, kScanClientId, 0, kScanChannelInline, &CountHellos,
                                             kScanChannelAckTimeout, TRANSPORT_RECEIVER);
  ASSERT_NE(taken, nullptr);
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/clean.com", "clean"));
  MakeProfile(folder);
  MakeTask(kProfile);
  ASSERT_TRUE(StartService()) << Journal();
  for (int i = 0; i < 600 && g_hellos == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A hello comes at start and again after each scan, since nobody answers it.
  EXPECT_GE(g_hellos, 1) << Journal();
  // The scanner's placeholder log goes once the module sees it end.
  for (int i = 0; i < 100 && !ScanLogs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ScanLogs().empty());
  EXPECT_EQ(StopService(), 0) << Journal();
  TransportClose(taken);
}

// A scanner that sends one sample for the threat log and leaves.
ORVEX_TEST_CHILD(sample_scanner) {
  TransportEndpoint* channel = TransportCreate(kScanClientId, kOrxp, 0, kScanChannelInline, nullptr,
                                               kScanChannelAckTimeout, TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);
  if (!channel) return 2;
  DWORD registered = 0;
  if (TransportCall(channel, SCAN_MSG_HELLO, nullptr, 0, &registered, 4) != 0 || registered != 1) return 3;
  ResultItem item{};
  item.object = u"C:\\data\\sample.com";
  item.infection = u"EICAR-Test-File";
  item.status = u"";
  item.parent = -1;
  ResultBlock* block = PackResultBlock(&item, 1, nullptr, 0, 0, 2);
  if (!block) return 4;
  const DWORD sent = TransportCall(channel, SCAN_MSG_SAMPLE, block, block->total_size, nullptr, 0);
  std::free(block);
  TransportCall(channel, SCAN_MSG_BYE, nullptr, 0, nullptr, 0);
  TransportClose(channel);
  return sent == 0 ? 0 : 5;
}

TEST_F(ScheduledScanTest, ASampleGoesIntoTheThreatLog) {
  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_EQ(orvex::testing::RunChild("sample_scanner"), 0);
  EXPECT_EQ(StopService(), 0) << Journal();
  const ReadLog log = ParseRecordLog(ReadFileBytes(Path("logs/virlog.dat")));
  ASSERT_TRUE(log.ok) << Journal();
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].type, 1u);
  EXPECT_EQ(log.records[0].module_id, kOrxp);
  const std::string& block = log.records[0].data;
  EXPECT_EQ(orvex::testing::LogU32(block, 0), block.size());
  std::u16string texts(block.size() / 2, u'\0');
  std::memcpy(texts.data(), block.data(), texts.size() * 2);
  EXPECT_NE(texts.find(u"EICAR-Test-File"), std::u16string::npos);
  EXPECT_TRUE(ScanLogs().empty());  // the sample alone keeps no scan log
}

TEST_F(ScheduledScanTest, AScannerThatDiesKeepsItsFlushedLogAndLosesItsSlot) {
  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_EQ(orvex::testing::RunChild("aborting_scanner"), 128 + SIGABRT);
  ReadLog log;
  for (int i = 0; i < 200; ++i) {
    const std::vector<std::string> logs = ScanLogs();
    if (logs.size() == 1) {
      log = ParseRecordLog(ReadFileBytes(logs[0]));
      if (log.ok && log.records.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(log.records.size(), 2u) << Journal();
  EXPECT_EQ(log.records[0].type, 4u);
  EXPECT_EQ(log.records[1].type, 1u);
  EXPECT_EQ(log.records[1].data.size(), 32u);
  EXPECT_EQ(StopService(), 0) << Journal();
  EXPECT_EQ(ScanLogs().size(), 1u);
}

}  // namespace
}  // namespace orvex
