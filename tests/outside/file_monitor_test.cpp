// The on-access file monitor end to end: the real orvexsvc with svc_fgrd
// registered, the real fgrd.sys run by the service manager on a folder of
// the test root, and the test as the control centre that records what the
// service sends it. Child processes open, write and run the files (their
// children are registered in fgrd_test.cpp of this binary).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_key.h"
#include "common/result_records.h"
#include "common/scan_settings.h"
#include "common/string_blocks.h"
#include "outside/engines/samples.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "scanner/engine/temp_files.h"
#include "tests/support/child_process.h"
#include "tests/support/fanotify.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::RunChild;
using orvex::testing::WaitUntil;
using orvex::testing::WriteFileBytes;

// Runs the monitor's parts as separate processes and judges them by what a child sees and what the
// service reports. SetUp prepares a watched folder, a stopped driver service named FGRD with its
// WatchPaths, and the registered module; each test then calls StartAll, or StartKernelService
// alone. A child's exit code is 0 when its file operation went through and EPERM when it was
// refused. Findings come in through RecordMessage, which shares g_findings with the tests under
// g_lock. Reports and status texts can arrive after the operation has returned, so the tests poll
// for them with WaitUntil.
constexpr DWORD kFgrdId = ModuleId("FGRD");
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";
const std::string kDriver = ORVEX_BIN_DIR "/windows/system32/drivers/fgrd.sys";
const std::string kPlugin = ORVEX_BIN_DIR "/svc_fgrd.so";

// A finding put before the control centre (message 4): its item's texts.
struct Finding {
  std::u16string object, infection, status;
};

std::mutex g_lock;
// In order of arrival. It outlives a single test, so SetUp empties it.
std::vector<Finding> g_findings;
// The word RecordMessage sends back for a module event; SetUp puts it back to 1 for each test.
std::atomic<std::uint32_t> g_answer{1};

DWORD RecordMessage(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  // The last 24 bytes are a descriptor that follows the packed block. The strict comparison leaves
  // at least one byte of block and keeps the unsigned length - 24 from wrapping.
  if (code == KERNEL_MSG_MODULE_EVENT && length > 24) {
    std::vector<ResultItem> items;
    const auto* block = static_cast<const ResultBlock*>(data);
    if (RebaseResultBlock(block, length - 24, &items) && !items.empty()) {
      std::lock_guard<std::mutex> hold(g_lock);
      // The item's texts point into the message, so they are copied into strings here. A null text
      // becomes an empty one, since a string cannot be built from a null pointer. Items after the
      // first are not recorded.
      g_findings.push_back({items[0].object ? items[0].object : u"", items[0].infection ? items[0].infection : u"",
                            items[0].status ? items[0].status : u""});
    }
    // The answer is given even when the block could not be read, but only if the reply has room
    // for its four bytes.
    if (capacity >= 4) {
      const std::uint32_t answer = g_answer;
      std::memcpy(reply, &answer, 4);
    }
  }
  return 0;
}

// Hands out a copy, so callers can walk the findings without holding the lock while new ones
// arrive.
std::vector<Finding> Findings() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_findings;
}

// The findings whose object names the file (its drive-letter name).
std::vector<Finding> FindingsOf(const std::u16string& dos_name) {
  std::vector<Finding> found;
  for (const Finding& f : Findings()) {
    // Zeroed for each finding, so that an object without a NAME field compares as an empty name
    // and not as the one before it. The comparison below ignores case but needs the whole name to
    // match.
    WCHAR name[600] = {};
    ScanRecordField(f.object.c_str(), u"NAME", name, 600, nullptr);
    if (win::lstrcmpiW(name, dos_name.c_str()) == 0) found.push_back(f);
  }
  return found;
}

class FileMonitorTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Leaves before anything is created. TearDown still runs then, which is why it tests its
    // handles and service_pid_ready_ before using them.
    if (!orvex::testing::FanotifyPermissionEventsAvailable()) return;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_findings.clear();
    }
    g_answer = 1;
    watched_ = Path("watched");
    std::filesystem::create_directories(watched_);
    // Both samples are written while the driver is still stopped, so making them raises no check
    // and no finding.
    ASSERT_TRUE(WriteFileBytes(watched_ + "/eicar.com", ORVEX_SAMPLE_EICAR));
    ASSERT_TRUE(WriteFileBytes(watched_ + "/clean.txt", "nothing here"));
    manager_ = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, 0u);
    const std::u16string image = win::LinuxToWindowsPath(kDriver);
    service_ = win::CreateServiceW(manager_, u"FGRD", u"FGRD", win::SERVICE_ALL_ACCESS, win::SERVICE_KERNEL_DRIVER,
                                   win::SERVICE_DEMAND_START, win::SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, 0u);
    RegistryKey parameters;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\FGRD\\Parameters",
                                   0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, parameters.out(), nullptr),
              win::ERROR_SUCCESS);
    // REG_MULTI_SZ ends each string with a null and the list with one more. Both are appended as
    // characters, so list.size() counts them: a path of 10 characters gives 12, stored as 24
    // bytes.
    const std::u16string list = win::LinuxToWindowsPath(watched_) + u'\0' + u'\0';
    ASSERT_EQ(win::RegSetValueExW(parameters.get(), u"WatchPaths", 0, win::REG_MULTI_SZ,
                                  reinterpret_cast<const win::BYTE*>(list.data()), static_cast<DWORD>(list.size() * 2)),
              win::ERROR_SUCCESS);
    // The only module these tests register, hence the fixed slot 0 in StatusText. It must be
    // registered before the service starts.
    ASSERT_TRUE(RegisterModule(kFgrdId, u"FGRD", win::LinuxToWindowsPath(kPlugin).c_str(), nullptr, nullptr, 0, 0));
  }
  void TearDown() override {
    peer_.Close();
    // The service ends cleanly: its unload of the module returned.
    if (service_pid_ready_) EXPECT_EQ(service_process_.Stop(), 0) << Journal();
    if (service_) {
      win::SERVICE_STATUS status{};
      // The result is ignored: a test may have ended before starting the driver, or may have
      // killed it.
      win::ControlService(service_, win::SERVICE_CONTROL_STOP, &status);
      win::CloseServiceHandle(service_);
    }
    // A driver that outlived the stop request must not run on into the next test. The check for 0
    // matters, because kill with pid 0 would signal the test's own process group.
    if (DWORD left = win::RunningServiceProcessId(u"FGRD")) kill(static_cast<pid_t>(left), SIGKILL);
    if (manager_) win::CloseServiceHandle(manager_);
    RootedTest::TearDown();
  }

  // The driver by the service manager, then the service, then the peer.
  void StartAll() {
    // A failed assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // end the test as well.
    ASSERT_TRUE(win::StartServiceW(service_, 0, nullptr)) << win::GetLastError();
    StartKernelService();
  }
  void StartKernelService() {
    ASSERT_TRUE(service_process_.Start(kService, Path("out.txt"), Path("journal.txt"))) << Journal();
    // Set only after a successful start, so TearDown expects a clean exit only from a service that
    // ran.
    service_pid_ready_ = true;
    // On a restart the peer still holds its connection to the former service; it is dropped before
    // connecting to the new one.
    peer_.Close();
    ASSERT_TRUE(peer_.Connect(&RecordMessage));
  }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }
  std::u16string Dos(const std::string& path) const { return win::LinuxToWindowsPath(path); }

  // The status text of the module's slot.
  std::u16string StatusText() {
    ModuleSlot slot{};
    // A failed read gives an empty text, which a polling caller takes as "not yet".
    if (TransportReadShared(peer_.client(), ModuleSlotOffset(0), &slot, sizeof(slot)) != 0) return u"";
    // Ends the copied text even if it fills the whole array.
    slot.status_text[kModuleStatusTextChars - 1] = 0;
    return slot.status_text;
  }
  // A control-centre item to the module; true when it handled it.
  bool Item(const char16_t* name, const std::function<void(CommDoc*)>& fill = nullptr, std::string* answer = nullptr) {
    CommDoc* request = CommDocCreate(name, kFgrdId);
    if (fill) fill(request);
    std::uint32_t size = 0;
    // The first write has no buffer and only reports the size; the second fills a buffer of that
    // size.
    CommDocWrite(request, nullptr, &size);
    std::string text(size, '\0');
    CommDocWrite(request, text.data(), &size);
    CommDocFree(request);
    // The reported size includes the closing null, which is not sent: a size of 101 leaves 100
    // characters of text.
    text.resize(size - 1);
    auto reply = peer_.Request(kFgrdId, MOD_COMM_ITEM, text, 65536);
    // Going through c_str() cuts the answer at its first null, so no padding after the text is
    // kept.
    if (answer) *answer = reply.data.c_str();
    // Three things must hold: the transport worked, the request was accepted with status 0, and
    // the module returned a nonzero value for the item.
    return reply.transport == 0 && reply.header.status == 0 && reply.header.value != 0;
  }
  // The quarantine's copies, decoded.
  std::vector<std::string> QuarantineCopies() { return orvex::testing::QuarantineCopies(Path("infected")); }
  int OpenEicar() { return RunChild("fgrd_open", {watched_ + "/eicar.com"}); }
  // SIGSTOP, returning once the service is stopped for certain.
  void StopService() {
    kill(service_process_.pid(), SIGSTOP);
    int status = 0;
    // kill returns before the signal has taken effect. WUNTRACED makes waitpid return when the
    // child stops; without it the call would wait for the child's exit, which a stopped process
    // never reaches.
    waitpid(service_process_.pid(), &status, WUNTRACED);
  }

  std::string watched_;
  win::SC_HANDLE manager_ = 0, service_ = 0;
  orvex::testing::KernelServiceProcess service_process_;
  // True while TearDown has a service to stop and an exit code of 0 to expect. A test that kills
  // the service itself must clear it.
  bool service_pid_ready_ = false;
  orvex::testing::ControlCentrePeer peer_;
};

TEST_F(FileMonitorTest, OpensRunsAndWritesAreCheckedAndReported) {
  REQUIRE_FANOTIFY();
  const std::string script = watched_ + "/run.com";  // an extension the engine scans
  // The mark stands in a shell comment, so a run that was let through would simply exit with 0 and
  // show up as a missing EPERM.
  ASSERT_TRUE(WriteFileBytes(script, std::string("#!/bin/sh\n# ") + ORVEX_MARK_CLEAN_FAILS + "\nexit 0\n"));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(StartAll());

  struct Case {
    const char* child;
    std::string path;
    int error;
  };
  // The write is expected to succeed although its file is infected: that file is dealt with at its
  // close, not by refusing the writer. So three of the four cases produce a finding.
  const Case cases[] = {
      {"fgrd_open", watched_ + "/eicar.com", EPERM},
      {"fgrd_open", watched_ + "/clean.txt", 0},
      {"fgrd_exec", script, EPERM},
      {"fgrd_write", watched_ + "/written.com", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RunChild(c.child, {c.path}), c.error) << c.path << "\n" << Journal();

  // The denied open reaches the control centre with the file's drive-letter
  // name and the texts of a port finding.
  ASSERT_TRUE(WaitUntil([&] { return !FindingsOf(Dos(watched_ + "/eicar.com")).empty(); })) << Journal();
  const Finding eicar = FindingsOf(Dos(watched_ + "/eicar.com"))[0];
  EXPECT_NE(eicar.object.find(u"%ITYPE=FILE"), std::u16string::npos);
  EXPECT_EQ(eicar.infection, u"@INFECT=unk@TYPE=Virus@CLN=BAA");
  EXPECT_NE(eicar.status.find(u"%UINFO=\"Событие произошло при попытке доступа к файлу приложением: "),
            std::u16string::npos)
      << win::Utf8FromWide(eicar.status);
  EXPECT_NE(eicar.status.find(u"%INFECTED="), std::u16string::npos);
  EXPECT_TRUE(FindingsOf(Dos(watched_ + "/clean.txt")).empty());

  // The file written goes to quarantine at its close; its report says so.
  ASSERT_TRUE(WaitUntil([&] { return !FindingsOf(Dos(watched_ + "/written.com")).empty(); })) << Journal();
  const Finding written = FindingsOf(Dos(watched_ + "/written.com"))[0];
  EXPECT_NE(written.status.find(u"Файл помещен на карантин. Вы можете закрыть это окно."), std::u16string::npos)
      << win::Utf8FromWide(written.status);
  EXPECT_NE(written.status.find(u"%ACTION=AQ%ACTION=AD"), std::u16string::npos);
  EXPECT_FALSE(std::filesystem::exists(watched_ + "/written.com"));
  bool copied = false;
  // One exact match is enough; the order and number of copies do not matter.
  for (const std::string& copy : QuarantineCopies()) copied = copied || copy == ORVEX_SAMPLE_EICAR;
  EXPECT_TRUE(copied);

  // The status text counts the driver's checks and the module's findings.
  EXPECT_TRUE(WaitUntil([&] {
    // Three found: eicar.com, run.com and written.com. One cured: written.com, as a move to
    // quarantine counts too. The \r after each number keeps 3 from matching 30.
    const std::u16string text = StatusText();
    return text.find(u"Обнаружено:\x1BR3\r") != std::u16string::npos && text.find(u"Вылечено:\x1BR1\r") != std::u16string::npos;
  })) << win::Utf8FromWide(StatusText());
  // The literal is split after \x1B because the following B is a hex digit: written together,
  // \x1BB would be read as a single character.
  EXPECT_NE(StatusText().find(u"\x1BU\x1B" u"BКоличество файлов\r  Проверено:\x1BR"), std::u16string::npos);
}

TEST_F(FileMonitorTest, WithTheCleanActionTheCleanableSampleIsCleanedAndOpens) {
  REQUIRE_FANOTIFY();
  {
    // The file action of the monitor's scans: clean.
    RegistryKey scanner(ProfileOpen(u"FGRD", u"Default", 1, u"Scanner", 1));
    ASSERT_TRUE(scanner);
    // Starts from the defaults and changes one action, so the other settings written below keep
    // their default values. This is done before StartAll, so the service finds it in place.
    ScanSettings settings;
    DefaultScanSettings(&settings, nullptr, 0, 0);
    settings.targets[kTargetFile].action = 2;
    ASSERT_TRUE(SaveScanSettings(scanner.get(), &settings, kScanGroupMethods | kScanGroupTargets | kScanGroupLists));
  }
  const std::string sample = watched_ + "/cleanable.exe";
  ASSERT_TRUE(WriteFileBytes(sample, std::string("good part") + ORVEX_MARK_CLEANABLE + "virus tail"));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // The opener waits while the file is cleaned and then gets it, so the code is 0 and not EPERM.
  EXPECT_EQ(RunChild("fgrd_open", {sample}), 0) << Journal();
  EXPECT_EQ(ReadFileBytes(sample).find(ORVEX_MARK_CLEANABLE), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] {
    const std::u16string text = StatusText();
    return text.find(u"Обнаружено:\x1BR1") != std::u16string::npos && text.find(u"Вылечено:\x1BR1") != std::u16string::npos;
  })) << win::Utf8FromWide(StatusText());
  // Opened only after the counts were read, since its own finding would raise the found count to
  // 2. It stays refused although the action is to clean.
  EXPECT_EQ(OpenEicar(), EPERM) << Journal();
}

TEST_F(FileMonitorTest, AnInfectedFileRenamedIntoTheFolderIsReportedAsARename) {
  REQUIRE_FANOTIFY();
  // Made outside the watched folder, so the rename is what first brings it to the monitor.
  ASSERT_TRUE(WriteFileBytes(Path("outside.com"), ORVEX_SAMPLE_EICAR));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::string moved = watched_ + "/moved.com";
  // The rename itself succeeds; the monitor only reports it.
  EXPECT_EQ(RunChild("fgrd_rename", {Path("outside.com"), moved}), 0);
  ASSERT_TRUE(WaitUntil([&] { return !FindingsOf(Dos(moved)).empty(); })) << Journal();
  const Finding finding = FindingsOf(Dos(moved))[0];
  // The renaming process has ended by now, so its image is mostly not found.
  EXPECT_TRUE(finding.status.find(u"%UINFO=\"Событие при попытке переименования к файла.\"") != std::u16string::npos ||
              finding.status.find(u"%UINFO=\"Событие произошло при попытке переименовать файл приложением: ") !=
                  std::u16string::npos)
      << win::Utf8FromWide(finding.status);
  EXPECT_EQ(finding.infection, u"@INFECT=unk@TYPE=Virus@CLN=BAA");
  // After the fact: the file stays where it went, and opening it is refused.
  EXPECT_TRUE(std::filesystem::exists(moved));
  EXPECT_EQ(RunChild("fgrd_open", {moved}), EPERM);
}

TEST_F(FileMonitorTest, TheServiceStartsTheDriverSetToStartAutomatically) {
  REQUIRE_FANOTIFY();
  ASSERT_TRUE(win::ChangeServiceConfigW(service_, win::SERVICE_NO_CHANGE, win::SERVICE_AUTO_START, win::SERVICE_NO_CHANGE,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Shows that changing the start type did not start the driver, so a process seen later was
  // started by the service.
  ASSERT_EQ(win::RunningServiceProcessId(u"FGRD"), 0u);
  // Only the kernel service is started, as at boot.
  ASSERT_NO_FATAL_FAILURE(StartKernelService());
  EXPECT_TRUE(WaitUntil([&] { return win::RunningServiceProcessId(u"FGRD") != 0; })) << Journal();
  // Opens go through until the driver has found the module's port.
  EXPECT_TRUE(WaitUntil([&] { return OpenEicar() == EPERM; })) << Journal();
}

TEST_F(FileMonitorTest, AnExclusionSetByTheControlCentreLetsTheFolderOpenUntilItIsRemoved) {
  REQUIRE_FANOTIFY();
  ASSERT_NO_FATAL_FAILURE(StartAll());
  EXPECT_EQ(OpenEicar(), EPERM) << Journal();
  const std::u16string folder = Dos(watched_) + u"\\";
  // Entry 0 is sent even with a count of 0, so EXCLCOUNT alone decides whether the exclusion
  // holds. Each call replaces the earlier list: exclusions(0) removes what exclusions(1) set.
  auto exclusions = [&](std::uint32_t count) {
    return Item(u"SET_PLUGIN_SETTINGS", [&](CommDoc* r) {
      NodeWrite(r->doc, r->data, u"EXCLCOUNT", NODE_DWORD, &count, 4);
      const std::uint32_t type = 0x100;  // a folder with its subfolders
      NodeWrite(r->doc, r->data, u"EXCLNAME0", NODE_STRING, folder.c_str(), 0);
      NodeWrite(r->doc, r->data, u"EXCLTYPE0", NODE_DWORD, &type, 4);
    });
  };
  ASSERT_TRUE(exclusions(1));
  // Polled, so the test does not depend on the new list being in force the moment the request is
  // answered.
  EXPECT_TRUE(WaitUntil([&] { return OpenEicar() == 0; })) << Journal();
  ASSERT_TRUE(exclusions(0));
  EXPECT_TRUE(WaitUntil([&] { return OpenEicar() == EPERM; })) << Journal();
}

TEST_F(FileMonitorTest, TheControlCentreReadsAndSetsTheActions) {
  REQUIRE_FANOTIFY();
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // In a GET request the value is only a placeholder; the name tells which setting is wanted.
  auto put = [](CommDoc* r, const char16_t* name, std::uint32_t value) {
    NodeWrite(r->doc, r->data, name, NODE_DWORD, &value, 4);
  };
  std::string answer;
  ASSERT_TRUE(Item(u"GET_PLUGIN_SETTINGS", [&](CommDoc* r) { put(r, u"METHSIG", 0); }, &answer));
  EXPECT_NE(answer.find("NAME=\"METHSIG\" VALUE=\"1\" TYPE=\"DWORD\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("NAME=\"SCANNER\" TYPE=\"SUBNODE\""), std::string::npos) << answer;
  // ACTIONCLEAN was not asked for, so it must not appear in the answer.
  EXPECT_EQ(answer.find("ACTIONCLEAN"), std::string::npos) << answer;

  ASSERT_TRUE(Item(u"SET_PLUGIN_SETTINGS", [&](CommDoc* r) {
    put(r, u"ACTIONPROMPT", 1);
    put(r, u"ACTIONCLEAN", 1);
    put(r, u"ACTIONQUARANTINE", 1);
  }));
  auto actions = [&] {
    std::string got;
    Item(u"GET_PLUGIN_SETTINGS", [&](CommDoc* r) {
      for (const char16_t* n : {u"ACTIONPROMPT", u"ACTIONCLEAN", u"ACTIONQUARANTINE"}) put(r, n, 0);
    }, &got);
    return got;
  };
  std::string got = actions();
  // All three were sent as 1, but with clean and quarantine set the prompt reads back as 0.
  EXPECT_NE(got.find("NAME=\"ACTIONPROMPT\" VALUE=\"0\""), std::string::npos) << got;
  EXPECT_NE(got.find("NAME=\"ACTIONCLEAN\" VALUE=\"1\""), std::string::npos) << got;
  EXPECT_NE(got.find("NAME=\"ACTIONQUARANTINE\" VALUE=\"1\""), std::string::npos) << got;
  ASSERT_TRUE(Item(u"SET_PLUGIN_SETTINGS", [&](CommDoc* r) { put(r, u"ACTIONQUARANTINE", 0); }));
  got = actions();
  EXPECT_NE(got.find("NAME=\"ACTIONQUARANTINE\" VALUE=\"0\""), std::string::npos) << got;
  // Turning quarantine off alone leaves the clean action as it was set before.
  EXPECT_NE(got.find("NAME=\"ACTIONCLEAN\" VALUE=\"1\""), std::string::npos) << got;
}

// A stopped process goes on when the scope ends, on every path out.
class Continued {
 public:
  explicit Continued(pid_t pid) : pid_(pid) {}
  // Runs before the fixture's TearDown, whose Stop could not get a clean exit from a process that
  // is still stopped.
  ~Continued() { Now(); }
  void Now() {
    // Clearing pid_ below makes a second call do nothing. The check is needed, as kill with -1
    // would signal every process the test is allowed to signal.
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST_F(FileMonitorTest, AFileDeletedMidCheckReturnsAndTheNextIsChecked) {
  REQUIRE_FANOTIFY();
  // Written before the monitor runs, so that no check of the new file
  // removes it first.
  const std::string doomed = watched_ + "/doomed.com";
  ASSERT_TRUE(WriteFileBytes(doomed, ORVEX_SAMPLE_EICAR));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // With the service stopped nobody answers the check, so the child's open below stays waiting
  // while its file is deleted.
  StopService();
  Continued continued(service_process_.pid());
  const pid_t opener = orvex::testing::StartChild("fgrd_open", {doomed});
  orvex::testing::ChildGuard guard(opener);
  // Gives the child time to reach its open before the file goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(unlink(doomed.c_str()), 0);
  continued.Now();
  const int code = orvex::testing::WaitChild(opener);
  // Either outcome will do; what matters is that the open returns at all.
  EXPECT_TRUE(code == 0 || code == EPERM) << code;
  EXPECT_EQ(OpenEicar(), EPERM) << Journal();
}

TEST_F(FileMonitorTest, AKilledServiceLetsWaitingOpensGoAndTheNextStartServesAgain) {
  REQUIRE_FANOTIFY();
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StopService();
  Continued continued(service_process_.pid());
  std::vector<pid_t> openers;
  // All four opens hang on the stopped service, so the kill meets several waiting checks at once.
  for (int i = 0; i < 4; ++i) openers.push_back(orvex::testing::StartChild("fgrd_open", {watched_ + "/eicar.com"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto killed = std::chrono::steady_clock::now();
  // SIGKILL ends a stopped process too, so it need not be continued first. The flag is cleared
  // because this exit is not a clean one.
  service_process_.Stop(SIGKILL);
  service_pid_ready_ = false;
  for (pid_t opener : openers) {
    const int code = orvex::testing::WaitChild(opener);
    EXPECT_TRUE(code == 0 || code == EPERM) << code;
  }
  // The openers have all been waited for by now, so this limits the time until the last one was
  // released.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5));
  // Only the service and the peer are new; the driver has kept running and must find the module
  // again.
  ASSERT_NO_FATAL_FAILURE(StartKernelService());
  EXPECT_EQ(OpenEicar(), EPERM) << Journal();
}

TEST_F(FileMonitorTest, AKilledDriverHangsNothingAndUnloadThenLoadRestartsIt) {
  REQUIRE_FANOTIFY();
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const DWORD driver = win::RunningServiceProcessId(u"FGRD");
  ASSERT_NE(driver, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(driver), SIGKILL), 0);
  // Waits until the service manager no longer counts the driver as running, so the open below
  // really meets no monitor.
  ASSERT_TRUE(WaitUntil([&] { return win::RunningServiceProcessId(u"FGRD") == 0; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenEicar(), 0);  // nobody watches
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Unloading still succeeds although the driver's process is dead: the module keeps its own
  // loaded state, which the repeated requests below also show.
  EXPECT_TRUE(Item(u"FGRD_UNLOAD")) << Journal();
  EXPECT_FALSE(Item(u"FGRD_UNLOAD"));  // no longer loaded
  EXPECT_TRUE(Item(u"FGRD_LOAD")) << Journal();
  EXPECT_FALSE(Item(u"FGRD_LOAD"));
  EXPECT_NE(win::RunningServiceProcessId(u"FGRD"), 0u);
  EXPECT_EQ(OpenEicar(), EPERM) << Journal();
}

TEST_F(FileMonitorTest, AFloodOfOpensAllReturns) {
  REQUIRE_FANOTIFY();
  // Infected are n = 0, 5, 10 and 15, so 4 of each 20 files and 32 of all 160. They are written
  // before the start, so that no check removes them.
  for (int p = 0; p < 8; ++p)
    for (int n = 0; n < 20; ++n)
      ASSERT_TRUE(WriteFileBytes(watched_ + "/" + std::to_string(p) + "-" + std::to_string(n),
                                 n % 5 == 0 ? std::string(ORVEX_SAMPLE_EICAR) : "clean " + std::to_string(n)));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::vector<pid_t> loops;
  // All eight loops are started before the first is waited for, so their opens overlap.
  for (int p = 0; p < 8; ++p) loops.push_back(orvex::testing::StartChild("fgrd_open_loop", {watched_, std::to_string(p), "2000"}));
  for (pid_t loop : loops) EXPECT_EQ(orvex::testing::WaitChild(loop), 0);
  EXPECT_EQ(OpenEicar(), EPERM) << Journal();
}

}  // namespace
}  // namespace orvex
