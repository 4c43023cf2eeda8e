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
#include "console/record_log_reader.h"
#include "outside/engines/samples.h"
#include "platform/change_notifications.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "scanner/app/scan_profile.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/record_log_reader.h"
#include "tests/support/registry_probe.h"
#include "tests/support/scan_profiles.h"
#include "tests/support/share_record_holder.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ParseRecordLog;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadLog;
using orvex::testing::RootedTest;

// Runs scans through the real service in a scratch root and judges them by the logs, the task
// store and the answers left behind. A test saves a profile and a task, starts the service, polls
// until the expected log is complete, and stops the service, which must end with code 0.
// ScanRequestTest adds a connected peer that sends request documents instead of waiting for a task
// to come due. Two small child programs take the scanner's place where a test needs exact messages
// or a sudden end. The service process id is shared fixture state, with -1 meaning that none runs.
constexpr DWORD kOrxp = 0x4F525850;
// The name has Cyrillic letters and a space, so a scan with this profile also shows that such a
// name survives the way from the task to the scanner.
constexpr const char16_t* kProfile = u"Проверка папки";

// A stored task of `module`'s action 0 whose document holds the STRING
// values given (a null value is left out); once, due now, unless another
// trigger kind is given.
std::uint32_t SaveTask(DWORD module, const char16_t* name, const char16_t* description,
                       std::initializer_list<std::pair<const char16_t*, const char16_t*>> values,
                       std::uint32_t trigger_type = 0, std::uint32_t trigger_settings = kTaskUnset) {
  XmlNode* data = nullptr;
  XmlDoc* doc = TaskDocCreate(module, 0, description, &data);
  EXPECT_NE(doc, nullptr);
  for (const auto& [value_name, value] : values)
    if (value) NodeWrite(doc, data, value_name, NODE_STRING, value, 0);
  std::uint32_t size = 0;
  // Without a buffer the call only yields the size; the second call fills the text. The size
  // counts the terminator, which is why ParamsSize is one less.
  XmlDocWrite(doc, nullptr, nullptr, &size);
  std::string text(size, '\0');
  EXPECT_EQ(XmlDocWrite(doc, nullptr, text.data(), &size), 0);
  XmlDocFree(doc);
  SchedulerTask task;
  SetTaskDefaults(&task);
  CopyString(task.Name, name, kTaskNameCapacity);
  task.ModuleID = module;
  task.ActionCode = 0;
  task.TriggerType = trigger_type;
  // For trigger type 0 the setting is an instant in Unix seconds, and the present one makes the
  // task due at once; the caller's trigger_settings counts only for the other types.
  task.TriggerSettings = trigger_type == 0 ? static_cast<std::uint32_t>(std::time(nullptr)) : trigger_settings;
  task.StartFailSettings = 0;
  task.Params = reinterpret_cast<std::uint8_t*>(text.data());
  task.ParamsSize = size - 1;
  EXPECT_EQ(SchedulerTaskSave(&task), 1);
  // Params pointed into the local string, which still owns the bytes, so the pointer is dropped
  // and not passed to SchedulerTaskFreeParams.
  task.Params = nullptr;
  // The number is read after the save and is what the tests later load, run or delete the task by.
  return task.RegId;
}

// Gives each test a linked installation with the scan module registered, and at most one service
// process. Tasks and profiles can be written before StartService, so the service finds them when
// it comes up.
class ScheduledScanTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::LinkInstallation(ORVEX_BIN_DIR, root());
    // The module installs itself as the set-up program would have it.
    const orvex::testing::ProgramRun setup = orvex::testing::RunProgramAndRead(
        Path("orvexsetup"), {"install", Path("svc_orvex.so")}, Path("setup-out.txt"), Path("setup-err.txt"));
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err << ReadFileBytes(Path("logs/setup.log"));
    // The module is installed from its .so path but registered under a Windows path ending in
    // .dll; this checks that form.
    ASSERT_EQ(orvex::testing::ReadText(ProfileStore::kModulesKey + std::u16string(u"\\ORVEX"), u"Filename"),
              win::LinuxToWindowsPath(root()) + u"\\svc_orvex.dll");
  }
  void TearDown() override {
    // StopService resets the id to -1, so only a test that ended early still has a process here.
    // It is killed outright, because its exit code no longer matters.
    if (service_ > 0) {
      kill(service_, SIGKILL);
      orvex::testing::WaitChild(service_);
    }
    RootedTest::TearDown();
  }

  // A profile whose only target is the folder.
  void MakeProfile(const std::string& folder) { MakeProfile(std::vector<std::string>{folder}); }
  // A profile of those folders, in that order; `sendmail` 2 sends each
  // finding as a sample.
  void MakeProfile(const std::vector<std::string>& folders, std::uint32_t sendmail = 0) {
    ASSERT_TRUE(orvex::testing::SaveFolderProfile(kProfile, folders, sendmail));
  }

  // A once-task due now that scans with the profile.
  // Another trigger kind, when given, replaces the instant.
  std::uint32_t MakeTask(const char16_t* profile, std::uint32_t trigger_type = 0,
                         std::uint32_t trigger_settings = kTaskUnset) {
    // A null profile leaves PROFILE out of the document altogether, since SaveTask skips null
    // values; such a task runs without starting a scanner.
    return SaveTask(kOrxp, u"Задача", u"проверка", {{u"PROFILE", profile}}, trigger_type, trigger_settings);
  }

  // A once-task comes due a day later.
  static void PostponeByADay(std::uint32_t number) {
    SchedulerTask task;
    ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
    // Adds 24 * 3600 seconds to the instant, so this suits only tasks of trigger type 0. Loading
    // fills Params, which must be released after the save has used it.
    task.TriggerSettings += 86400;
    ASSERT_EQ(SchedulerTaskSave(&task), 1);
    SchedulerTaskFreeParams(&task);
  }

  bool StartService() {
    service_ = orvex::testing::StartProgram(Path("orvexsvc"), {}, Path("out.txt"), Path("journal.txt"));
    if (service_ < 0) return false;
    // Waits up to 3000 * 10 ms, about 30 seconds, for the ready line in the output file. On a
    // timeout service_ stays set, so that TearDown still ends the process.
    for (int i = 0; i < 3000; ++i) {
      if (ReadFileBytes(Path("out.txt")).find("ready\n") != std::string::npos) return true;
      // A service that exits early is noticed and reaped here. The id is then cleared, as it may
      // no longer be signalled or waited for.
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
    // The error argument makes a missing folder count as empty instead of throwing; the folder
    // need not exist before the first scan.
    for (const auto& entry : fs::directory_iterator(Path("logs/ORVEX"), error))
      if (entry.path().filename().string().rfind("ODL", 0) == 0) logs.push_back(entry.path().string());
    return logs;
  }

  // Waits for a closed scan log: statistics written over the placeholder
  // and the slot released (the file no longer grows past the header's end).
  bool WaitForFinishedLog(std::string* path, ReadLog* log) {
    // Polls for up to 1200 * 50 ms, one minute. Each file is read once per pass, so the records
    // and the size compared below come from the same moment of a log that may still be growing.
    // When several logs are finished, the first in directory order is returned.
    for (int i = 0; i < 1200; ++i) {
      for (const std::string& candidate : ScanLogs()) {
        const std::string bytes = ReadFileBytes(candidate);
        ReadLog read = ParseRecordLog(bytes);
        // Record 0 is the statistics record, type 4; a log whose first record is anything else, or
        // that does not parse yet, is tried again on the next pass.
        if (!read.ok || read.records.empty() || read.records[0].type != 4) continue;
        if (read.records[0].data.find("ORVEXSCANSTATISTIC") == std::string::npos) continue;
        // The scanner also sends statistics while it waits and scans; only
        // the last ones say it finished.
        if (StatisticsStatus(read.records[0].data) != u"завершено") continue;
        // The type 5 record that describes the scan must be there too, so a caller can rely on it
        // once this returns true.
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
      // The data starts with the text's byte offset, then the flags; anything shorter than 12
      // bytes is passed over. With an offset of 12 in 20 bytes of data, 8 bytes remain, which is 4
      // UTF-16 units.
      if (r.type != 2 || r.data.size() < 12) continue;
      const std::uint32_t offset = orvex::testing::LogU32(r.data, 0);
      if (offset >= r.data.size()) continue;
      std::u16string text((r.data.size() - offset) / 2, u'\0');
      std::memcpy(text.data(), r.data.data() + offset, text.size() * 2);
      // The text ends at its first null; without one, find gives npos and the whole rest is kept.
      events.push_back({r.module_id, orvex::testing::LogU32(r.data, 4), text.substr(0, text.find(u'\0'))});
    }
    return events;
  }

  static std::u16string StatisticsStatus(const std::string& statistics) {
    // The length -1 lets the parser stop at the terminator, because the record is longer than the
    // document in it. A document that does not parse gives an empty status, which no caller takes
    // for a finished scan.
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
  // The bytes are copied, as a std::string's data need not be aligned for char16_t. An odd last
  // byte is dropped: 7 bytes give 3 units.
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
  // A second run of the once-task would have left a second ODL file by now.
  EXPECT_EQ(ScanLogs().size(), 1u);
  EXPECT_EQ(StopService(), 0) << Journal();

  // The count kept in the log's header must agree with the records actually read, and the sequence
  // numbers below must run from 0 without a gap.
  EXPECT_EQ(log.record_count, log.records.size());
  for (std::size_t i = 0; i < log.records.size(); ++i) {
    EXPECT_EQ(log.records[i].module_id, kOrxp);
    EXPECT_EQ(log.records[i].sequence, i);
  }
  // The statistics document over the placeholder: infected 1, status done.
  const std::string& statistics = log.records[0].data;
  // The statistics record has a fixed size, so the final document can be written over the
  // placeholder without moving the records after it.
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
  // The two files set the lower limit; other objects scanned may raise the total, so no exact
  // number is asked for.
  EXPECT_GE(total, 2u);
  EXPECT_EQ(std::u16string(status), u"завершено");

  bool named_folder = false, named_sample = false;
  for (const auto& r : log.records) {
    if (r.type == 5)
      named_folder = named_folder || Utf16(r.data).find(win::LinuxToWindowsPath(folder)) != std::u16string::npos;
    if (r.type == 1) {
      const std::string& block = r.data;
      // The first word of a result block is the block's own size in bytes.
      EXPECT_EQ(orvex::testing::LogU32(block, 0), block.size());
      std::u16string texts(block.size() / 2, u'\0');
      std::memcpy(texts.data(), block.data(), texts.size() * 2);
      // The whole block is viewed as UTF-16 and searched, so the test needs no knowledge of the
      // block's offsets; it works as long as the texts start at even positions.
      named_sample = named_sample || (texts.find(u"eicar.com") != std::u16string::npos &&
                                      texts.find(u"EICAR-Test-File") != std::u16string::npos);
    }
  }
  EXPECT_TRUE(named_folder);
  EXPECT_TRUE(named_sample);

  SchedulerTask task;
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  // SaveTask leaves LastExec unset, so any other value shows that the scheduler ran the task and
  // stored the time.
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
    const char16_t* event;  // the error event's text
  } cases[] = {
      {"no PROFILE in the task", false, nullptr, nullptr},
      {"no scanner program", true, kProfile, u"Запланированная проверка не запущена, ошибка 14"},
      {"a quote in the profile name", false, u"a\" /nocfg \"b",
       u"Запланированная проверка не запущена: кавычка в имени профиля"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program stays removed for the third case as well. That case still expects the text about
    // the quote, so a bad profile name must be reported ahead of the missing program.
    if (c.remove_program) fs::remove(Path("orvex"));
    fs::create_directories(Path("logs"));
    // Each case begins with an unreadable event log and without an old .bad file, so a .bad file
    // found afterwards was made by this case's event.
    ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("logs/warnlog.dat"), "damaged"));
    fs::remove(Path("logs/warnlog.dat.bad"));
    const std::uint32_t number = MakeTask(c.profile);
    ASSERT_TRUE(StartService()) << Journal();
    // Takes the field's type and default from an empty task. The loop then waits up to 200 * 50
    // ms, 10 seconds, for the run to be recorded.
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
    // The run is recorded by now; the pause gives a scanner started by mistake time to create its
    // log before the folder is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ScanLogs().empty());
    EXPECT_EQ(StopService(), 0) << Journal();
    // Without this the task would still be in the store when the next case starts its service.
    ASSERT_EQ(SchedulerTaskDelete(number), 1);
    const std::vector<Event> events = Events();
    if (c.profile) {
      // An error event (its image flag 8), the damaged log kept aside.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].flags, 8u);
      EXPECT_EQ(events[0].module_id, kOrxp);
      EXPECT_EQ(events[0].text, c.event);
      EXPECT_EQ(ReadFileBytes(Path("logs/warnlog.dat.bad")), "damaged");
    } else {
      // A task without PROFILE ends silently: it is marked as run but leaves no event.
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
    // The link is closed before the base class kills a service that may still be running.
    peer_.Close();
    ScheduledScanTest::TearDown();
  }
  void Connect() {
    ASSERT_TRUE(peer_.Connect(&IgnoreKernelMessage));
    // The endpoint belongs to peer_ and is only borrowed here, so it must not be used after Close.
    // The service has to be running before this is called.
    client_ = peer_.client();
  }
  // The answer's ERROR, ERRORNUM and LOGFILE.
  struct Answer {
    // 0xFFFF stays in place when the answer lacks the field or does not parse, which lets a test
    // tell an unanswered request from an answer of 0.
    std::uint32_t error = 0xFFFF, error_number = 0xFFFF;
    std::u16string log_file;
  };
  // With a folder, the request's settings make it the only target.
  // A file action, when given, goes into the request's Scanner part.
  Answer Request(const char16_t* item, const std::string& folder, std::uint32_t file_action = 0) {
    // Builds the request document, sends it behind a 16-byte header as a module request, and reads
    // ERROR, ERRORNUM and LOGFILE from the document that comes back. An empty folder sends a
    // request with no settings at all.
    CommDoc* request = CommDocCreate(item, kOrxp);
    EXPECT_NE(request, nullptr);
    if (!folder.empty()) {
      XmlNode* config = NodeAddSubnode(request->doc, request->data, u"Config000");
      XmlNode* settings = NodeAddSubnode(request->doc, config, u"Settings");
      const std::uint8_t no_drives[26] = {};
      const std::uint32_t one = 1, flags = kTargetFolder | kTargetSelected;
      const std::u16string path = win::LinuxToWindowsPath(folder) + u"\\";
      // With all 26 drive bytes zero no drive is selected, so Target0000 remains the one target.
      // Its path carries a closing backslash, and its flags mark it as a folder that is selected.
      NodeWrite(request->doc, settings, u"Drives", NODE_BINARY, no_drives, sizeof(no_drives));
      NodeWrite(request->doc, settings, u"TargetCount", NODE_DWORD, &one, 4);
      NodeWrite(request->doc, settings, u"Target0000", NODE_STRING, path.c_str(), 0);
      NodeWrite(request->doc, settings, u"TargetFlags0000", NODE_DWORD, &flags, 4);
      if (file_action) {
        XmlNode* scanner = NodeAddSubnode(request->doc, config, u"Scanner");
        NodeWrite(request->doc, scanner, u"target_file_action", NODE_DWORD, &file_action, 4);
      }
    }
    std::uint32_t size = 0;
    CommDocWrite(request, nullptr, &size);
    std::string text(size, '\0');
    // CommDocWrite reports success with 1, whereas XmlDocWrite in SaveTask does so with 0.
    EXPECT_EQ(CommDocWrite(request, text.data(), &size), 1);
    CommDocFree(request);
    // The terminator is cut off, so the length in the header counts only the document's
    // characters.
    text.resize(size - 1);
    std::string message(16, '\0');
    EncodeLinkRecord(ModuleRequestHeader{16, kOrxp, MOD_COMM_ITEM, static_cast<std::uint32_t>(text.size())},
                     message.data());
    message += text;
    // Leaves room for the 16-byte reply header and 8192 bytes of document.
    std::string reply(16 + 8192, '\0');
    EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_REQUEST, message.data(), static_cast<DWORD>(message.size()),
                            reply.data(), static_cast<DWORD>(reply.size())),
              0u);
    const auto header = DecodeLinkRecord<ModuleReplyHeader>(reply.data());
    Answer answer;
    // Only data_length bytes after the header are the answer; the rest of the buffer is still
    // filled with zeros.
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
    // The names follow one another, each with its own null, and an empty name ends the list. The
    // step is the length plus one: a name of 11 characters moves the pointer by 12. The zeroed
    // buffer provides the end.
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
  // A started scan is answered with ERROR 0 and ERRORNUM 10; the missing-scanner test shows the
  // failing pair, 1 and 14.
  EXPECT_EQ(answer.error_number, 10u);
  EXPECT_NE(answer.log_file.find(u"\\logs\\ORVEX\\ODL"), std::u16string::npos);
  std::string path;
  ReadLog log;
  ASSERT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  // The answer names the log while the scan is still to come, so the name is compared once the
  // finished file is found.
  EXPECT_EQ(win::LinuxToWindowsPath(path), answer.log_file);
  // The scanner took the temporary profile away once it had read it.
  EXPECT_FALSE(AnyTempProfile());
  const Answer other = Request(u"SOMETHINGELSE", "");
  EXPECT_EQ(other.error, 0xFFFFu);  // not answered by the module
  EXPECT_EQ(StopService(), 0) << Journal();
}

TEST_F(ScanRequestTest, TheScanLogCatalogueListsEachScanOnceItsFolderSignals) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/clean.txt", "nothing here"));
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  EXPECT_EQ(Request(u"OrvexScan", folder).error, 0u);
  std::string path;
  ReadLog log;
  ASSERT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  // Counts the entries whose statistics say the scan is complete; a log still in progress does not
  // disturb the count.
  const auto finished = [](const ScanLogCatalogue& catalogue) {
    int count = 0;
    for (const ScanLogEntry& entry : catalogue.entries)
      count += std::u16string(entry.info.statistics.STATUS) == u"завершено";
    return count;
  };
  ScanLogCatalogue catalogue;
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        // The same catalogue is refreshed again and again, so this also shows that a finished scan
        // is listed once and not added on each pass.
        RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS);
        return finished(catalogue) == 1;
      },
      10000));
  // The scanner may keep a log of its own waiting beside the finished one.
  const ScanLogEntry* done = nullptr;
  for (const ScanLogEntry& entry : catalogue.entries)
    if (std::u16string(entry.info.statistics.STATUS) == u"завершено") done = &entry;
  ASSERT_NE(done, nullptr);
  EXPECT_NE(done->info.statistics.TOTAL, kStatisticsUnknown);
  EXPECT_GE(done->info.statistics.INFECTED, 1u);
  EXPECT_NE(std::u16string(done->info.description), u"");
  // The view's rows: the finding, read in order.
  RecordLog* reader = OpenRecordLog(win::LinuxToWindowsPath(path).c_str(), 0);
  ASSERT_NE(reader, nullptr);
  int threats = 0;
  for (;;) {
    std::uint32_t type = 0;
    // With no buffer and a capacity of 0 the call only tells the record's type, and SkipRecord
    // then moves past the data. Either one returning something other than 0 ends the loop.
    if (ReadNextRecord(reader, 0, nullptr, &type, nullptr, nullptr, nullptr, nullptr) != 0) break;
    threats += type == 1;
    if (SkipRecord(reader) != 0) break;
  }
  CloseRecordLog(reader);
  EXPECT_GE(threats, 1);

  // A second scan: the folder's notification fires, and the catalogue has both.
  const std::u16string logs = win::LinuxToWindowsPath(Path("logs/ORVEX")) + u"\\";
  // The watch is set up before the second request, as changes made before it exists would not
  // signal it.
  const win::HANDLE watch = win::FindFirstChangeNotificationW(
      logs.c_str(), win::FALSE,
      win::FILE_NOTIFY_CHANGE_FILE_NAME | win::FILE_NOTIFY_CHANGE_SIZE | win::FILE_NOTIFY_CHANGE_LAST_WRITE);
  ASSERT_NE(watch, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(Request(u"OrvexScan", folder).error, 0u);
  EXPECT_EQ(win::WaitForSingleObject(watch, 30000), win::WAIT_OBJECT_0);
  win::FindCloseChangeNotification(watch);
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS);
        // The first scan must still be listed, so the count has to reach 2 and not merely change.
        return finished(catalogue) == 2;
      },
      60000))
      << Journal();
  SortScanLogCatalogue(&catalogue);
  // Sorting puts the newest scan first, so entry 0 must not have been created before entry 1. At
  // least two entries exist, because two finished ones were just counted.
  EXPECT_GE(win::CompareFileTime(&catalogue.entries[0].info.created, &catalogue.entries[1].info.created), 0);
  EXPECT_EQ(StopService(), 0) << Journal();
}

TEST_F(ScanRequestTest, CleanRequestCleansTheCleanableSample) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  // The marker sits between plain text, so the result can show whether only the marker was taken
  // out.
  const std::string cleanable = std::string("head ") + ORVEX_MARK_CLEANABLE + " tail";
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/cure.exe", cleanable));
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  const Answer answer = Request(u"ORVEXCLEAN", folder, 2);  // 2: clean
  EXPECT_EQ(answer.error, 0u);
  EXPECT_EQ(answer.error_number, 10u);
  EXPECT_NE(answer.log_file.find(u"\\logs\\ORVEX\\ODL"), std::u16string::npos);
  std::string path;
  ReadLog log;
  ASSERT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  const std::string cured = ReadFileBytes(folder + "/cure.exe");
  EXPECT_EQ(cured.find(ORVEX_MARK_CLEANABLE), std::string::npos) << cured;
  // The text before the marker must survive: the file was cleaned, not emptied or deleted.
  EXPECT_EQ(cured.rfind("head ", 0), 0u) << cured;
  EXPECT_FALSE(AnyTempProfile());
  EXPECT_EQ(StopService(), 0) << Journal();
}

TEST_F(ScanRequestTest, RunTaskNowRunsATaskThatIsNotDue) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  MakeProfile(folder);
  const std::uint32_t number = MakeTask(kProfile);
  // Due in a day: only the request runs it.
  PostponeByADay(number);
  SchedulerTask task;
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  // Gives the scheduler time to run the task by mistake before the request is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(ScanLogs().empty());
  const std::uint32_t missing = 7;
  // A number that no stored task has is answered with 1, and the stored task with 0, although it
  // is not due.
  EXPECT_EQ(TransportCall(client_, KERNEL_RUN_TASK_NOW, &missing, 4, nullptr, 0), 1u);
  EXPECT_EQ(TransportCall(client_, KERNEL_RUN_TASK_NOW, &number, 4, nullptr, 0), 0u);
  std::string path;
  ReadLog log;
  EXPECT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  EXPECT_NE(task.LastExec, kTaskUnset);
  SchedulerTaskFreeParams(&task);
  // The notice that tasks have changed carries no data and must be accepted after the run.
  EXPECT_EQ(TransportCall(client_, KERNEL_TASKS_CHANGED, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(StopService(), 0) << Journal();
}

// A task on the program-components event runs once a program file of the
// installation is replaced while the service runs, not before.
TEST_F(ScheduledScanTest, AComponentUpdateRunsTheTaskWaitingForIt) {
  // The task has no PROFILE, so its run sets LastExec without starting a scanner, and LastExec
  // alone tells whether the event came.
  const std::uint32_t number = MakeTask(nullptr, 4, 4u << 16);
  ASSERT_TRUE(StartService()) << Journal();
  const auto last_exec = [&] {
    SchedulerTask task;
    EXPECT_EQ(SchedulerTaskLoadById(number, &task), 1);
    SchedulerTaskFreeParams(&task);
    // LastExec is a plain field of the local copy, so it can be read after Params has been
    // released.
    return task.LastExec;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The start of the service must not count as an update; 2.5 seconds pass before this is checked.
  EXPECT_EQ(last_exec(), kTaskUnset) << Journal();
  // As an update would: a new file in the place of the old one.
  const std::string component = Path("orx.ovl");
  const std::string bytes = ReadFileBytes(component);
  ASSERT_FALSE(bytes.empty());
  // The installation is linked from the build folder, so writing through the existing name could
  // change the built file. Removing the name first puts a new file in the root alone, with the
  // bytes read above.
  fs::remove(component);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(component, bytes));
  std::uint32_t ran = kTaskUnset;
  // Allows 100 * 50 ms, 5 seconds, for the change to be noticed and the task to run.
  for (int i = 0; i < 100 && (ran = last_exec()) == kTaskUnset; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(ran, kTaskUnset) << Journal();
  EXPECT_NE(Journal().find("scheduler: event 4"), std::string::npos) << Journal();
  EXPECT_EQ(StopService(), 0) << Journal();
}

// Kilobytes of address space the process holds.
long VirtualSizeKb(pid_t pid) {
  const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmSize:");
  // The 7 skips the label "VmSize:", and atol passes over the blanks before the number. A process
  // that has gone gives no such line, and the result is -1.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
}

// Each run has a thread of its own; one left unjoined keeps its stack (8 MB
// of address space) for the rest of the service's life.
TEST_F(ScanRequestTest, TaskRunsAreJoinedAsTheyEnd) {
  const std::uint32_t number = MakeTask(nullptr);  // no PROFILE: the module returns at once
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  // These first runs let memory that is mapped once and then kept enter the starting figure, so it
  // is not taken for growth per run.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(TransportCall(client_, KERNEL_RUN_TASK_NOW, &number, 4, nullptr, 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = VirtualSizeKb(service_);
  ASSERT_GT(before, 0);
  constexpr int kRuns = 60;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(TransportCall(client_, KERNEL_RUN_TASK_NOW, &number, 4, nullptr, 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a scheduler tick joins the last ones
  const long after = VirtualSizeKb(service_);
  // The limit is 60 * 8 * 1024 / 4 = 122,880 KB. Sixty stacks left behind would take 491,520 KB,
  // four times as much, so ordinary variation passes and a leak does not.
  EXPECT_LT(after - before, kRuns * 8 * 1024 / 4) << before << " -> " << after;
  EXPECT_EQ(StopService(), 0) << Journal();
}

TEST_F(ScanRequestTest, MissingScannerAnswersFourteenAndDeletesTheProfile) {
  // Only the installed scanner is taken away, so the module gets as far as starting it and fails
  // there.
  fs::remove(Path("orvex"));
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  const Answer answer = Request(u"ORVEXCLEAN", Path("data"));
  EXPECT_EQ(answer.error, 1u);
  EXPECT_EQ(answer.error_number, 14u);
  EXPECT_TRUE(answer.log_file.empty());
  // No scanner ran that could take the temporary profile away, so the module has to delete it
  // itself.
  EXPECT_FALSE(AnyTempProfile());
  EXPECT_EQ(StopService(), 0) << Journal();
}

// A scanner that registers itself, reports one result and dies.
ORVEX_TEST_CHILD(aborting_scanner) {
  TransportEndpoint* channel =
      TransportCreate(kScanClientId, kOrxp, 0, kScanChannelInline, nullptr, kScanChannelAckTimeout,
                      TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);
  // Each step has its own exit code, so the code that RunChild returns tells how far the child
  // came: 2 without a channel, 3 when not registered, 4 when the result was refused.
  if (!channel) return 2;
  DWORD registered = 0;
  if (TransportCall(channel, 1, nullptr, 0, &registered, 4) != 0 || registered != 1) return 3;
  // Eight words make 32 bytes, the number in the first word; the test later expects a record of
  // just that size.
  std::uint32_t block[8] = {32, 1, 0, 28, 32, 0, 28, 0x21212121};
  if (TransportCall(channel, 3, block, sizeof(block), nullptr, 0) != 0) return 4;
  // Ends without a goodbye or closing the channel, so the module has to notice the death by
  // itself.
  std::abort();
}

// Atomic because the transport may call the handler on another thread while the test polls the
// counter.
std::atomic<int> g_hellos{0};
DWORD CountHellos(DWORD code, DWORD, DWORD, const void*, DWORD, void* reply, DWORD capacity) {
  if (code != SCAN_MSG_HELLO || !reply || capacity < 4) return 0;
  // Answers 0, where a registered scanner gets 1, so the scanner is never registered by this
  // receiver. Other messages and replies too small for the number are ignored.
  std::memset(reply, 0, 4);
  ++g_hellos;
  return 0;
}

// Another process holds the module's receiving end: the module still runs
// and so do its scanners, without a log.
TEST_F(ScheduledScanTest, WithTheChannelTakenScansRunUnlogged) {
  g_hellos = 0;
  // The receiving end must be taken before the service starts, or the module would get it first.
  // It is held until the service has stopped, so the module cannot take it over in between.
  TransportEndpoint* taken = TransportCreate(kOrxp, kScanClientId, 0, kScanChannelInline, &CountHellos,
                                             kScanChannelAckTimeout, TRANSPORT_RECEIVER);
  ASSERT_NE(taken, nullptr);
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/clean.com", "clean"));
  MakeProfile(folder);
  MakeTask(kProfile);
  ASSERT_TRUE(StartService()) << Journal();
  // Waits up to 600 * 50 ms, 30 seconds, for the first hello, which shows that the scanner was
  // started even though the module has no channel.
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
  // The status is an empty text, not null, and the parent of -1 marks an item that lies in no
  // other.
  item.status = u"";
  item.parent = -1;
  ResultBlock* block = PackResultBlock(&item, 1, nullptr, 0, 0, 2);
  if (!block) return 4;
  const DWORD sent = TransportCall(channel, SCAN_MSG_SAMPLE, block, block->total_size, nullptr, 0);
  // The block is released with free once the call has returned, as the transport has answered by
  // then and nothing below needs it.
  std::free(block);
  TransportCall(channel, SCAN_MSG_BYE, nullptr, 0, nullptr, 0);
  TransportClose(channel);
  // Only the sample's own answer decides the result; the goodbye's does not count.
  return sent == 0 ? 0 : 5;
}

TEST_F(ScheduledScanTest, ASampleGoesIntoTheThreatLog) {
  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_EQ(orvex::testing::RunChild("sample_scanner"), 0);
  // The service is stopped before the threat log is read, so the file is no longer being written.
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

// The whole way of a sample: the scanner's request, the on-demand scan
// module, the kernel service and the sample service of the root.
TEST_F(ScheduledScanTest, ADetectedFileReachesTheSampleServiceThroughTheKernelService) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  const std::string port_file = Path("samplesvc.port");
  const pid_t samples = orvex::testing::StartProgram(Path("orvex_samplesvc"), {port_file, Path("samples")},
                                                     Path("samplesvc.out"), Path("samplesvc.out"));
  orvex::testing::ChildGuard guard(samples);
  // The port file shows that the sample service is ready. The scan must not start earlier, or the
  // sample would have nowhere to go.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return fs::exists(port_file); }, 10000));
  // Sendmail stays 0 in this profile, so the sample's arrival does not depend on that setting.
  MakeProfile(folder);
  MakeTask(kProfile);
  ASSERT_TRUE(StartService()) << Journal();
  std::string path;
  ReadLog log;
  ASSERT_TRUE(WaitForFinishedLog(&path, &log)) << Journal();
  EXPECT_EQ(StopService(), 0) << Journal();
  // One sample, under its key (64 hex digits), with the file's bytes.
  std::vector<fs::path> stored;
  if (fs::exists(Path("samples")))
    for (const auto& entry : fs::directory_iterator(Path("samples"))) stored.push_back(entry.path());
  // Exactly one folder is expected, as the data folder holds a single infected file and the store
  // began empty.
  ASSERT_EQ(stored.size(), 1u) << Journal();
  EXPECT_EQ(stored[0].filename().string().size(), 64u);
  EXPECT_EQ(ReadFileBytes((stored[0] / "data").string()), ORVEX_SAMPLE_EICAR);
}

TEST_F(ScheduledScanTest, AScannerThatDiesKeepsItsFlushedLogAndLosesItsSlot) {
  ASSERT_TRUE(StartService()) << Journal();
  // The child's end by abort is reported as 128 plus the signal's number.
  EXPECT_EQ(orvex::testing::RunChild("aborting_scanner"), 128 + SIGABRT);
  ReadLog log;
  for (int i = 0; i < 200; ++i) {
    const std::vector<std::string> logs = ScanLogs();
    if (logs.size() == 1) {
      log = ParseRecordLog(ReadFileBytes(logs[0]));
      // Two records are awaited: the type 4 placeholder made at registration and the result sent
      // before the abort.
      if (log.ok && log.records.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(log.records.size(), 2u) << Journal();
  EXPECT_EQ(log.records[0].type, 4u);
  EXPECT_EQ(log.records[1].type, 1u);
  EXPECT_EQ(log.records[1].data.size(), 32u);
  EXPECT_EQ(StopService(), 0) << Journal();
  // Stopping the service must not remove the log, because it holds a result.
  EXPECT_EQ(ScanLogs().size(), 1u);
}

// The file manager's action, as installed: its Exec line run on two files
// scans just those, with the context-menu profile.
TEST_F(ScheduledScanTest, TheShellActionScansJustTheChosenFilesWithTheContextMenuProfile) {
  const std::string action = ReadFileBytes(Path("home/.local/share/applications/orxshex.desktop"));
  const std::string exec_key = "\nExec=";
  // The leading newline keeps a match to the start of a line. The value begins 6 characters after
  // it: with the match at 100 and the line's end at 140, it starts at 106 and is 140 - 100 - 6 =
  // 34 long.
  const std::size_t at = action.find(exec_key);
  ASSERT_NE(at, std::string::npos) << action;
  const std::string exec = action.substr(at + exec_key.size(), action.find('\n', at + 1) - at - exec_key.size());
  ASSERT_EQ(exec, "\"" + Path("orvex") + "\" /shext %F");

  const std::string folder = Path("data");
  fs::create_directories(folder);
  // The third file is infected too, so its absence from the output shows that it was not scanned,
  // not that it was clean.
  for (const char* name : {"a.com", "b.com", "c.com"})
    ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/" + name, ORVEX_SAMPLE_EICAR));
  // The context-menu profile leaves memory out; the defaults would scan it.
  ASSERT_EQ(CreateProfileKeys(u"Контекст"), 1);
  auto record = std::make_unique<ScanProfileRecord>();
  SetScanProfileDefaults(record.get());
  record->settings.targets[kTargetMem].enable = 0;
  record->settings.targets[kTargetBoot].enable = 0;
  record->logfile = 0;
  ASSERT_EQ(SaveScanProfile(u"Контекст", record.get()), 1);
  // Names the profile that /shext uses; the command line itself does not mention it.
  ASSERT_EQ(WriteShextProfile(u"Контекст"), 1);

  // %F: the chosen files, one argument each.
  const orvex::testing::ProgramRun run = orvex::testing::RunProgramAndRead(
      Path("orvex"), {"/shext", folder + "/a.com", folder + "/b.com"}, Path("shext-out.txt"), Path("shext-err.txt"));
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const std::string windows_folder = win::Utf8FromWide(win::LinuxToWindowsPath(folder));
  EXPECT_NE(run.out.find(windows_folder + "\\a.com - EICAR-Test-File"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(windows_folder + "\\b.com - EICAR-Test-File"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("c.com"), std::string::npos) << run.out;
  // The count is exact: the two chosen files and nothing else of the folder.
  EXPECT_NE(run.out.find("Проверено объектов: 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Сканирование оперативной памяти не выполнялось"), std::string::npos) << run.out;
}

// The real scanner, told to send each finding, sends it as a sample: the
// threat log gets it beside the scan log.
TEST_F(ScheduledScanTest, TheScannersFindingGoesIntoTheThreatLogAsASample) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  // Sendmail 2 is what separates this test from the plain scheduled scan: each finding is also
  // sent as a sample.
  MakeProfile(std::vector<std::string>{folder}, 2);
  MakeTask(kProfile);
  ASSERT_TRUE(StartService()) << Journal();
  std::string path;
  ReadLog scan_log;
  ASSERT_TRUE(WaitForFinishedLog(&path, &scan_log)) << Journal();
  ReadLog threats;
  // The scan log being finished does not promise that the threat log is, so it is polled for up to
  // 100 * 50 ms, 5 seconds.
  for (int i = 0; i < 100; ++i) {
    threats = ParseRecordLog(ReadFileBytes(Path("logs/virlog.dat")));
    if (threats.ok && !threats.records.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(StopService(), 0) << Journal();
  ASSERT_EQ(threats.records.size(), 1u) << Journal();
  EXPECT_EQ(threats.records[0].type, 1u);
  EXPECT_EQ(threats.records[0].module_id, kOrxp);
  const std::u16string texts = [&] {
    std::u16string t(threats.records[0].data.size() / 2, u'\0');
    std::memcpy(t.data(), threats.records[0].data.data(), t.size() * 2);
    return t;
  }();
  EXPECT_NE(texts.find(u"eicar.com"), std::u16string::npos);
  EXPECT_NE(texts.find(u"EICAR-Test-File"), std::u16string::npos);
}

// The process of the scanner this root runs, or -1.
pid_t FindScanner(const std::string& program) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only names made wholly of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    // Processes may vanish or be unreadable during the walk; the link then reads as empty and
    // matches nothing. The kernel gives the resolved path, so the program must be named by a path
    // without symbolic links.
    if (fs::read_symlink(entry.path() / "exe", ignored).string() == program) return std::stoi(name);
  }
  return -1;
}

// The real scanner killed in the middle of a scan: its log keeps what it
// had written, and the module takes the next scan in a free slot.
TEST_F(ScanRequestTest, AScannerKilledMidScanKeepsItsLogAndTheNextScanRuns) {
  const std::string found = Path("found"), held = Path("held");
  fs::create_directories(found);
  fs::create_directories(held);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(found + "/eicar.com", ORVEX_SAMPLE_EICAR));
  // Other processes are in the middle of opening the second folder's files:
  // the scanner waits a while at each, after it has reported the first
  // folder.
  std::vector<std::unique_ptr<orvex::testing::RecordGuardHolder>> holders;
  for (int i = 0; i < 20; ++i) {
    const std::string file = held + "/waits" + std::to_string(i) + ".com";
    ASSERT_TRUE(orvex::testing::WriteFileBytes(file, "nothing\n"));
    holders.push_back(std::make_unique<orvex::testing::RecordGuardHolder>(file));
    ASSERT_TRUE(holders.back()->held());
  }
  // The order matters: the first folder's finding has to be in the log before the scanner slows
  // down at the held files. The holders live to the end of the test.
  MakeProfile(std::vector<std::string>{found, held});
  MakeTask(kProfile);
  ASSERT_TRUE(StartService()) << Journal();
  pid_t scanner = -1;
  std::vector<std::string> logs;
  ReadLog log;
  for (int i = 0; i < 1000; ++i) {
    // The process id is looked up until found and then kept. The loop ends only when the one log
    // already holds a result, which puts the kill in the middle of the scan.
    if (scanner < 0) scanner = FindScanner(Path("orvex"));
    logs = ScanLogs();
    if (scanner > 0 && logs.size() == 1) {
      log = ParseRecordLog(ReadFileBytes(logs[0]));
      bool result = false;
      for (const auto& r : log.records) result = result || r.type == 1;
      if (log.ok && result) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(scanner, 0) << Journal();
  ASSERT_EQ(logs.size(), 1u) << Journal();
  ASSERT_EQ(kill(scanner, SIGSEGV), 0);
  // Signal 0 only asks whether the process exists. It still succeeds for a dead child that its
  // parent has not reaped, so the wait ends once the service has collected the scanner.
  for (int i = 0; i < 500 && kill(scanner, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The module sees the end and closes the log over what it holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string bytes = ReadFileBytes(logs[0]);
  log = ParseRecordLog(bytes);
  ASSERT_TRUE(log.ok);
  // A closed log ends where its header says, and the header's count matches the records; no unused
  // space is left behind.
  EXPECT_EQ(log.end_of_data, bytes.size());
  EXPECT_EQ(log.record_count, log.records.size());
  ASSERT_GE(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].type, 4u);
  bool named = false;
  for (const auto& r : log.records) {
    if (r.type != 1) continue;
    std::u16string texts(r.data.size() / 2, u'\0');
    std::memcpy(texts.data(), r.data.data(), texts.size() * 2);
    named = named || texts.find(u"eicar.com") != std::u16string::npos;
  }
  EXPECT_TRUE(named);
  // The scanner ended before its statistics: the placeholder stays.
  EXPECT_NE(StatisticsStatus(log.records[0].data), u"завершено");

  // A scan after it is taken and logged in a log of its own.
  Connect();
  // The item is spelled in capitals here and as OrvexScan elsewhere, and both are answered as a
  // scan request. Only the first folder is asked for, so the held files do not delay it.
  const Answer answer = Request(u"ORVEXSCAN", found);
  EXPECT_EQ(answer.error, 0u) << Journal();
  std::string path;
  ReadLog next;
  ASSERT_TRUE(WaitForFinishedLog(&path, &next)) << Journal();
  // The killed scan's log never gets the finished status, so the wait passes over it and has to
  // return a new file.
  EXPECT_NE(path, logs[0]);
  EXPECT_EQ(StopService(), 0) << Journal();
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// A control-centre task due now that runs a program.
std::uint32_t MakeRunApplicationTask(const std::u16string& file, const std::u16string& arguments,
                                     const std::u16string& folder) {
  // Empty arguments or folders are still written as empty values, because SaveTask leaves out only
  // null ones.
  return SaveTask(kControlCentreModuleId, u"Сценарий", u"run.sh",
                  {{u"FILENAME", file.c_str()}, {u"CMDLINE", arguments.c_str()}, {u"DIRECTORY", folder.c_str()}});
}

TEST_F(ScheduledScanTest, AControlCentreTaskRunsItsProgramOnceInItsFolder) {
  const std::string folder = Path("work dir");
  fs::create_directories(folder);
  const std::string script = Path("run me.sh");
  // The script appends, so a second run would add a second line and the exact comparison below
  // would fail. Its name and the work folder contain a space, which the start must carry through
  // unbroken.
  ASSERT_TRUE(orvex::testing::WriteFileBytes(script, "#!/bin/sh\necho \"$(pwd) $1 $2\" >> runs.txt\n"));
  fs::permissions(script, fs::perms::owner_all);
  const std::uint32_t number =
      MakeRunApplicationTask(win::LinuxToWindowsPath(script), u"one two", win::LinuxToWindowsPath(folder));
  // A start-up scan due now is kept for the next start, not run.
  const std::uint32_t startup_scan = SaveTask(kControlCentreModuleId, u"При загрузке", u"", {});
  {
    SchedulerTask task;
    ASSERT_EQ(SchedulerTaskLoadById(startup_scan, &task), 1);
    // SaveTask can only make tasks of action 0, so the stored one is loaded, changed and saved
    // again under its number. This has to happen before the service starts, or it might run as
    // action 0.
    task.ActionCode = 2;
    ASSERT_EQ(SchedulerTaskSave(&task), 1);
    SchedulerTaskFreeParams(&task);
  }
  ASSERT_TRUE(StartService()) << Journal();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !ReadFileBytes(folder + "/runs.txt").empty(); }, 10000))
      << Journal();
  // Long enough for a second run, were the task run twice.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // One line proves three things at once: a single run, the right working folder, and arguments
  // split into two words.
  EXPECT_EQ(ReadFileBytes(folder + "/runs.txt"), folder + " one two\n");
  SchedulerTask task;
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  EXPECT_NE(task.LastExec, kTaskUnset);
  SchedulerTaskFreeParams(&task);
  ASSERT_EQ(SchedulerTaskLoadById(startup_scan, &task), 1);
  // The start-up task was due as well, so an unset LastExec shows that the scheduler passed over
  // it.
  EXPECT_EQ(task.LastExec, kTaskUnset);
  SchedulerTaskFreeParams(&task);
  EXPECT_EQ(StopService(), 0) << Journal();
}

// The display texts' FLAGS are the flags of the task's type.
TEST_F(ScanRequestTest, TheDisplayFlagsAreThoseOfTheTasksType) {
  const std::uint32_t scan = MakeTask(kProfile);
  const std::uint32_t own = MakeRunApplicationTask(u"C:\\nowhere\\none", u"", u"");
  // Neither runs while the flags are asked.
  PostponeByADay(scan);
  PostponeByADay(own);
  ASSERT_TRUE(StartService()) << Journal();
  Connect();
  auto flags = [&](std::uint32_t number) {
    CommDoc* request = CommDocCreate(u"GET_SCHEDULED_TASKS", 0);
    const std::uint32_t one = 1;
    NodeWrite(request->doc, request->data, u"DISPLAY", NODE_DWORD, &one, 4);
    NodeWrite(request->doc, request->data, u"REGID", NODE_DWORD, &number, 4);
    std::uint32_t size = 0;
    CommDocWrite(request, nullptr, &size);
    std::string text(size, '\0');
    CommDocWrite(request, text.data(), &size);
    CommDocFree(request);
    std::string message(16, '\0');
    // The length includes the terminator here, unlike in Request, which cuts it off; the service
    // takes both forms.
    EncodeLinkRecord(
        ModuleRequestHeader{16, kControlCentreModuleId, CCPL_MESSAGE_DOCUMENT, static_cast<std::uint32_t>(size)},
        message.data());
    message += text.substr(0, size);
    std::string reply(16 + 8192, '\0');
    EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_REQUEST, message.data(), static_cast<DWORD>(message.size()),
                            reply.data(), static_cast<DWORD>(reply.size())),
              0u);
    const auto header = DecodeLinkRecord<ModuleReplyHeader>(reply.data());
    const std::string document = reply.substr(16, header.data_length);
    CommDoc* parsed = CommDocParse(document.c_str(), static_cast<std::int32_t>(document.size()), nullptr, nullptr, 1);
    // Stays 0xFFFF when the answer does not parse or lacks TASK, DISPLAY or FLAGS, so a missing
    // value cannot pass for the 0 expected of the second task.
    std::uint32_t value = 0xFFFF;
    XmlNode* display = parsed ? NodeGetSubnode(parsed->doc, parsed->data, u"TASK", kXmlFind) : nullptr;
    display = display ? NodeGetSubnode(parsed->doc, display, u"DISPLAY", kXmlFind) : nullptr;
    if (display) NodeGetDword(parsed->doc, display, u"FLAGS", &value);
    if (parsed) CommDocFree(parsed);
    return value;
  };
  // The scan task's type gives 2 and the program task's gives 0. Asking for both in one run shows
  // that the flags follow each task's module and action and are not one fixed value.
  EXPECT_EQ(flags(scan), 2u);
  EXPECT_EQ(flags(own), 0u);
  EXPECT_EQ(StopService(), 0) << Journal();
}

}  // namespace
}  // namespace orvex
