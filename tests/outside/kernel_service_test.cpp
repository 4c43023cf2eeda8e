// The real kernel service, run as a child process in the test's root with
// test plug-ins registered; the test process plays the control centre.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kernel_link.h"
#include "common/registry_access.h"
#include "common/transport.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;

const std::string kService = ORVEX_BIN_DIR "/orvexsvc";
const std::string kPlugins = ORVEX_SERVICE_PLUGIN_DIR;

std::u16string PluginPath(const std::string& kind) {
  return win::LinuxToWindowsPath(kPlugins + "/svc_test_" + kind + ".so");
}

// The service as a child process: started, waited for "ready", stopped.
class ServiceProcess {
 public:
  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Standard output goes to `output`, the journal to `journal`.
  bool Start(const std::string& output, const std::string& journal,
             const std::string& program = kService) {
    pid_ = orvex::testing::StartProgram(program, {}, output, journal);
    if (pid_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFileBytes(output).find("ready\n") != std::string::npos) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The signal (SIGTERM by default) and the exit code (128 + signal when
  // killed).
  int Stop(int signal_number = SIGTERM) {
    kill(pid_, signal_number);
    int code = orvex::testing::WaitChild(pid_);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
};

// What the control centre's server channel received.
struct Received {
  DWORD code;
  std::string data;
};
std::mutex g_received_lock;
std::vector<Received> g_received;

DWORD RecordKernelMessage(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply,
                          DWORD capacity) {
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    g_received.push_back({code, std::string(static_cast<const char*>(data), length)});
  }
  if (code == KERNEL_MSG_CALL && capacity >= 20) {
    EncodeLinkRecord(ModuleReplyHeader{16, 0x77, 0, 4}, reply);
    std::memcpy(static_cast<char*>(reply) + 16, "ok!!", 4);
  }
  if (code == KERNEL_MSG_MODULE_MESSAGE && capacity >= 4) {
    std::uint32_t yes = kAnswerYes;
    std::memcpy(reply, &yes, 4);
  }
  return 0;
}

constexpr DWORD kGoodId = ModuleId("TSTA");

class KernelServiceTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    std::lock_guard<std::mutex> hold(g_received_lock);
    g_received.clear();
  }
  void TearDown() override {
    TransportClose(client_);
    TransportClose(server_);
    RootedTest::TearDown();
  }

  void Register(DWORD id, const std::u16string& key, const std::u16string& file) {
    ASSERT_TRUE(RegisterModule(id, key.c_str(), file.c_str(), nullptr, nullptr, 0, 0));
  }

  bool Start(ServiceProcess& service) { return service.Start(Path("out.txt"), Path("journal.txt")); }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }

  // The shared area's slot count and a slot, as the control centre reads them.
  DWORD SlotCount() {
    DWORD count = 0xFFFFFFFF;
    EXPECT_EQ(TransportReadSharedDword(client_, offsetof(KernelSharedArea, slot_count), &count), 0u);
    return count;
  }
  ModuleSlot Slot(DWORD index) {
    ModuleSlot slot{};
    EXPECT_EQ(TransportReadShared(client_, ModuleSlotOffset(index), &slot, sizeof(slot)), 0u);
    return slot;
  }
  std::vector<std::string> Calls(DWORD id) const {
    char name[32];
    std::snprintf(name, sizeof(name), "calls-%08X.txt", id);
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(Path(name)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The control centre's two channels, and its hello.
  void Connect() {
    client_ = TransportCreate(kControlCentreEndpointId, kKernelEndpointId, 0, 1024, nullptr, 1000,
                              TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS | TRANSPORT_READ_SHARED);
    ASSERT_NE(client_, nullptr);
    server_ = TransportCreate(win::GetCurrentProcessId(), kKernelSenderEndpointId, 0, 1024,
                              &RecordKernelMessage, 1000, TRANSPORT_RECEIVER);
    ASSERT_NE(server_, nullptr);
    std::uint32_t hello[3] = {kKernelHelloVersion, 1, 1};
    std::uint32_t accepted = 0;
    ASSERT_EQ(TransportCall(client_, KERNEL_HELLO, hello, sizeof(hello), &accepted, 4), 0u);
    EXPECT_NE(accepted, 0u);
  }

  struct ModuleReply {
    DWORD transport;
    ModuleReplyHeader header;
    std::string data;
  };
  ModuleReply Request(DWORD module_id, DWORD command, const std::string& data, DWORD capacity = 4096) {
    std::string request(16, '\0');
    EncodeLinkRecord(ModuleRequestHeader{16, module_id, command, static_cast<std::uint32_t>(data.size())},
                     request.data());
    request += data;
    std::string reply(16 + capacity, '\0');
    ModuleReply result{};
    result.transport = TransportCall(client_, KERNEL_MODULE_REQUEST, request.data(),
                                     static_cast<DWORD>(request.size()), reply.data(),
                                     static_cast<DWORD>(reply.size()));
    result.header = DecodeLinkRecord<ModuleReplyHeader>(reply.data());
    result.data = reply.substr(16, std::min<std::size_t>(result.header.data_length, capacity));
    return result;
  }

  // Host code n through the good plug-in's module code 0x30000 + n:
  // {status, result, out length} and the output.
  struct HostReply {
    std::uint32_t status, result, out_length;
    std::string out;
  };
  HostReply Host(DWORD code, const std::string& input, DWORD out_capacity = 512) {
    ModuleReply reply = Request(kGoodId, 0x30000 + code, input, 12 + out_capacity);
    EXPECT_EQ(reply.transport, 0u);
    EXPECT_EQ(reply.header.status, 0u);
    HostReply host{};
    if (reply.data.size() < 12) return host;
    std::uint32_t words[3];
    std::memcpy(words, reply.data.data(), 12);
    host.status = words[0];
    host.result = words[1];
    host.out_length = words[2];
    host.out = reply.data.substr(12);
    return host;
  }

  TransportEndpoint* client_ = nullptr;
  TransportEndpoint* server_ = nullptr;
};

std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string bytes;
  for (std::uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
  return bytes;
}

TEST_F(KernelServiceTest, GoodPluginIsCalledInOrderAndSigtermOrSigintEndsWithZero) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    std::filesystem::remove(Path("calls-54535441.txt"));
    Register(kGoodId, u"TestA", PluginPath("good"));
    ServiceProcess service;
    ASSERT_TRUE(Start(service)) << Journal();
    EXPECT_EQ(service.Stop(signal_number), 0) << Journal();
    std::vector<std::string> calls = Calls(kGoodId);
    std::vector<std::string> without_state;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(without_state),
                 [](const std::string& line) { return line != "GET_STATE"; });
    EXPECT_EQ(without_state, (std::vector<std::string>{"QUERY", "INIT 8", "START", "REQUEST_STOP",
                                                       "UNINIT 10000"}));
    // Every state query comes between the start and the stop.
    auto start = std::find(calls.begin(), calls.end(), "START");
    auto stop = std::find(calls.begin(), calls.end(), "REQUEST_STOP");
    EXPECT_GE(std::count(start, stop, "GET_STATE"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET_STATE"), std::count(start, stop, "GET_STATE"));
  }
}

// The recording plug-in on the framework: its calls in order, and a peer
// that runs it, is refused MOD_INIT and receives message 5 from host code 48.
TEST_F(KernelServiceTest, FrameworkPluginRecordsItsCallsAndServesThePeer) {
  constexpr DWORD kRecordingId = ModuleId("TREC");
  Register(kRecordingId, u"Recording", win::LinuxToWindowsPath(ORVEX_RECORDING_PLUGIN));
  ServiceProcess service;
  ASSERT_TRUE(Start(service)) << Journal();
  Connect();
  EXPECT_EQ(SlotCount(), 1u);
  ModuleSlot slot = Slot(0);
  EXPECT_EQ(slot.module_id, kRecordingId);
  EXPECT_EQ(std::u16string(slot.status_text), u"Работает");

  std::string info(4096, '\0');
  std::uint32_t which[2] = {8, kRecordingId};
  EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_INFO, which, 8, info.data(), 4096), 0u);
  EXPECT_EQ(info.substr(0, 4), Words({648}));

  EXPECT_EQ(Request(kRecordingId, MOD_RUN_NOW, Words({3})).header.status, 0u);
  EXPECT_EQ(Request(kRecordingId, MOD_INIT, std::string(8, '\0')).header.status, 7u);
  EXPECT_EQ(Request(kRecordingId, MOD_UNINIT, Words({0})).header.status, 7u);
  ModuleReply relayed = Request(kRecordingId, 0x30003,
                                Words({HOST_TO_CONTROL_CENTRE, 4, ModuleId("CCPl"), MOD_SETTINGS_CHANGED, 4, 0}));
  EXPECT_EQ(relayed.header.status, 0u);
  ASSERT_GE(relayed.data.size(), 8u);
  EXPECT_EQ(relayed.data.substr(0, 8), Words({0, 0x77}));
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].code, KERNEL_MSG_CALL);
    EXPECT_EQ(g_received[0].data, Words({16, ModuleId("CCPl"), MOD_SETTINGS_CHANGED, 0}));
  }
  EXPECT_EQ(service.Stop(), 0) << Journal();

  std::vector<std::string> calls = Calls(kRecordingId);
  calls.erase(std::remove(calls.begin(), calls.end(), "GET_STATE"), calls.end());
  const std::string peer = " pid " + std::to_string(getpid()) + " tid " +
                           std::to_string(win::GetCurrentThreadId());
  EXPECT_EQ(calls, (std::vector<std::string>{"INIT", "START", "RUN_NOW 3" + peer,
                                             "MODULE 0x30003" + peer, "REQUEST_STOP", "UNINIT 10000"}));
}

TEST_F(KernelServiceTest, ReadinessGoesToSystemdsNotificationSocket) {
  const std::string socket_path = Path("notify");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  ServiceProcess service;
  bool ready = Start(service);
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(ready) << Journal();
  char message[64] = {};
  pollfd wait{fd, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 5000), 1);
  EXPECT_EQ(recv(fd, message, sizeof(message) - 1, 0), 7);
  EXPECT_STREQ(message, "READY=1");
  close(fd);
  EXPECT_EQ(service.Stop(), 0) << Journal();
}

TEST_F(KernelServiceTest, ACopyOfTheProgramFolderRunsElsewhere) {
  namespace fs = std::filesystem;
  fs::create_directories(Path("copy"));
  for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
    std::string name = entry.path().filename().string();
    if (name == "orvexsvc" || name == "orvex.000" || name.rfind("liborvex", 0) == 0)
      fs::copy_file(entry.path(), Path("copy/" + name));
  }
  Register(kGoodId, u"TestA", PluginPath("good"));
  ServiceProcess service;
  ASSERT_TRUE(service.Start(Path("out.txt"), Path("journal.txt"), Path("copy/orvexsvc"))) << Journal();
  Connect();
  EXPECT_EQ(Slot(0).module_id, kGoodId);
  // The engine information comes from the copy's own orvex.000.
  HostReply engine = Host(HOST_ENGINE_INFO, "", sizeof(EngineInfo));
  EXPECT_EQ(engine.status, 0u);
  EXPECT_EQ(service.Stop(), 0) << Journal();
}

TEST_F(KernelServiceTest, ControlCentreReadsTheSlotAndTunnelsRequests) {
  Register(kGoodId, u"TestA", PluginPath("good"));
  ServiceProcess service;
  ASSERT_TRUE(Start(service)) << Journal();
  Connect();

  // The shared area: one slot, running, with the status text of its start.
  EXPECT_EQ(SlotCount(), 1u);
  ModuleSlot slot = Slot(0);
  EXPECT_EQ(slot.module_id, kGoodId);
  EXPECT_EQ(slot.state, 1u);
  EXPECT_EQ(std::u16string(slot.status_text), u"Работает");
  EXPECT_GE(slot.change_counter, 2u);

  // Request 14: the module's information block; 8 for a module not running.
  std::string info(4096, '\0');
  std::uint32_t which[2] = {8, kGoodId};
  EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_INFO, which, 8, info.data(), 4096), 0u);
  EXPECT_EQ(info.substr(0, 4), Words({648}));
  which[1] = ModuleId("NONE");
  EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_INFO, which, 8, info.data(), 4096), 8u);
  EXPECT_EQ(TransportCall(client_, KERNEL_CLEAR_LOG, which, 8, nullptr, 0), 7u);

  // Request 5: RUN_NOW reaches the module with the sender's process.
  ModuleReply run = Request(kGoodId, MOD_RUN_NOW, Words({2}));
  EXPECT_EQ(run.transport, 0u);
  EXPECT_EQ(run.header.header_size, 16u);
  EXPECT_EQ(run.header.status, 0u);
  std::vector<std::string> calls = Calls(kGoodId);
  std::string expected = "RUN_NOW 2 pid " + std::to_string(getpid()) + " tid " +
                         std::to_string(win::GetCurrentThreadId());
  EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << calls.back();

  // Commands that hand over an address or a handle, or end the module, are
  // the service's alone; codes outside the module commands too.
  const DWORD refused[] = {MOD_INIT,         MOD_REQUEST_STOP, MOD_UNINIT, MOD_GET_SETTINGS,
                           MOD_SET_SETTINGS, 0x20000,          0x40000,    0xFFFF};
  for (DWORD command : refused) {
    ModuleReply reply = Request(kGoodId, command, std::string(200, '\0'));
    EXPECT_EQ(reply.transport, 0u);
    EXPECT_EQ(reply.header.status, 7u) << std::hex << command;
  }
  EXPECT_EQ(Request(ModuleId("NONE"), MOD_RUN_NOW, Words({1})).header.status, 8u);
  // A header that claims more data than came, or another header size: 8.
  {
    std::string reply(64, '\0');
    const std::string bad_requests[] = {Words({16, kGoodId, MOD_RUN_NOW, 5, 2}),
                                        Words({16, kGoodId, MOD_RUN_NOW, 0xFFFFFFFF, 2}),
                                        Words({20, kGoodId, MOD_RUN_NOW, 4, 2}), Words({16, kGoodId})};
    for (const auto& bad : bad_requests)
      EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_REQUEST, bad.data(), static_cast<DWORD>(bad.size()),
                              reply.data(), 64),
                8u);
    EXPECT_EQ(TransportCall(client_, KERNEL_MODULE_REQUEST, bad_requests[0].data(), 20, reply.data(), 15),
              8u);
  }
  EXPECT_EQ(Request(kGoodId, MOD_GET_STATE, "").header.value, 1u);
  ModuleReply version = Request(ModuleId("CCPl"), 8, "", sizeof(VersionBlock));
  EXPECT_EQ(version.header.status, 0u);
  EXPECT_EQ(version.data.size(), sizeof(VersionBlock));
  calls = Calls(kGoodId);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "INIT 8"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "REQUEST_STOP"), 0);

  // Host code 48 becomes kernel message 5 to us, and our reply comes back.
  HostReply relayed = Host(HOST_TO_CONTROL_CENTRE, Words({4, ModuleId("CCPl"), MOD_SETTINGS_CHANGED, 4, 3}) + "abc");
  EXPECT_EQ(relayed.status, 0u);
  EXPECT_EQ(relayed.result, 0x77u);
  EXPECT_EQ(relayed.out_length, 4u);
  EXPECT_EQ(relayed.out.substr(0, 4), "ok!!");
  // A kind-2 message is put before the control centre; kind 1 only logged.
  auto message = [](std::uint32_t kind, std::uint32_t assumed, const std::u16string& text) {
    return Words({kind, assumed}) + std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  };
  EXPECT_EQ(Host(HOST_MESSAGE, message(kMessageAskUser, 7, u"Удалить?")).result, kAnswerYes);
  EXPECT_EQ(Host(HOST_MESSAGE, message(kMessageInformation, 1, u"note")).result, 1u);
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].code, KERNEL_MSG_CALL);
    EXPECT_EQ(g_received[0].data, Words({16, ModuleId("CCPl"), MOD_SETTINGS_CHANGED, 3}) + "abc");
    EXPECT_EQ(g_received[1].code, KERNEL_MSG_MODULE_MESSAGE);
    ASSERT_EQ(g_received[1].data.size(), 2068u);
    EXPECT_EQ(g_received[1].data.substr(0, 20), Words({20, kGoodId, 0x34, 7, 0}));
    EXPECT_EQ(g_received[1].data.substr(20, 18),
              std::string(reinterpret_cast<const char*>(u"Удалить?"), 18));
  }
  EXPECT_NE(Journal().find("message kind 0x1: note"), std::string::npos) << Journal();

  // The other host codes.
  HostReply engine = Host(HOST_ENGINE_INFO, "", sizeof(EngineInfo));
  EXPECT_EQ(engine.status, 0u);
  EXPECT_EQ(engine.out_length, sizeof(EngineInfo));
  EXPECT_NE(engine.out.substr(0, 4), Words({0}));
  EXPECT_EQ(Host(HOST_ENGINE_INFO, "", 139).status, 5u);
  HostReply counters = Host(HOST_COUNTERS, "", 16);
  EXPECT_EQ(counters.status, 0u);
  EXPECT_EQ(counters.out, std::string(16, '\0'));
  // The published status block is the slot's description in the area.
  EXPECT_EQ(slot.description_length, 4u);
  EXPECT_EQ(Host(HOST_PUBLISH_STATUS, Words({5})).status, 0u);  // its MOD_INIT told 4 bytes
  EXPECT_EQ(Host(HOST_PUBLISH_STATUS, "abc").status, 8u);
  ModuleSlot published = Slot(0);
  EXPECT_EQ(published.status_value, slot.status_value + 1);
  EXPECT_GT(published.change_counter, slot.change_counter);
  EXPECT_GE(published.description_offset, ModuleSlotOffset(1));
  char description[4] = {};
  EXPECT_EQ(TransportReadShared(client_, published.description_offset, description, 4), 0u);
  EXPECT_EQ(std::string(description, 4), Words({5}));
  HostReply list = Host(HOST_MODULE_LIST, "", 60000);
  EXPECT_EQ(list.status, 0u);
  std::string list_text = win::Utf8FromWide(
      std::u16string(reinterpret_cast<const char16_t*>(list.out.data()), list.out.size() / 2));
  EXPECT_NE(list_text.find("svc_test_good.so"), std::string::npos);
  EXPECT_EQ(list.out.substr(list.out.size() - 4), std::string(4, '\0'));
  EXPECT_EQ(Host(HOST_MODULE_LIST, "", 8).status, 5u);
  std::string profile_request = Words({140, 1, 1}) + std::string(128, '\0');
  HostReply key = Host(HOST_OPEN_PROFILE_KEY, profile_request);
  EXPECT_EQ(key.status, 0u);
  EXPECT_NE(key.result, 0u);
  EXPECT_EQ(Host(HOST_RELAY, "sample").status, 0u);
  EXPECT_EQ(Host(HOST_MODAL_BEGIN, "").status, 0u);
  EXPECT_EQ(Host(HOST_MODAL_END, "").status, 0u);
  EXPECT_EQ(Host(HOST_SCAN_OBJECT, std::string(24, '\0')).status, 7u);
  // Shorter than its block; and a block without items writes no threat.
  EXPECT_EQ(Host(HOST_REPORT_RESULTS, std::string(sizeof(HostReportBlock) - 1, '\0')).status, 8u);
  EXPECT_EQ(Host(HOST_REPORT_RESULTS, std::string(sizeof(HostReportBlock), '\0')).status, 1u);
  EXPECT_EQ(Host(HOST_TO_CONTROL_CENTRE, Words({4, 1, 2, 4, 100})).status, 8u);

  // After the goodbye nobody takes code 48.
  EXPECT_EQ(TransportCall(client_, KERNEL_GOODBYE, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(Host(HOST_TO_CONTROL_CENTRE, Words({4, 1, 2, 4, 0})).status, 1u);
  EXPECT_EQ(Host(HOST_MESSAGE, message(kMessageAskUser, 7, u"x")).result, 7u);
  EXPECT_EQ(service.Stop(), 0) << Journal();
}

TEST_F(KernelServiceTest, BadPluginsAreLeftOutAndTheGoodOneRuns) {
  struct Case {
    const char* key;
    std::u16string file;
    const char* journal;         // what the journal says of it
    std::vector<std::string> calls;  // what it saw
  };
  const std::vector<Case> cases = {
      {"Missing", win::LinuxToWindowsPath(root() + "/svc_none.so"), "does not load", {}},
      {"NoIoctl", PluginPath("no_ioctl"), "has no OrvexIoctl", {}},
      {"Query14", PluginPath("query_14"), "MOD_QUERY answered status 14", {"QUERY"}},
      {"Query11", PluginPath("query_11"), "MOD_QUERY answered status 11", {"QUERY"}},
      {"InitFails", PluginPath("init_fails"), "MOD_INIT answered status 3", {"QUERY", "INIT 8"}},
      {"InitThrows", PluginPath("init_throws"), "MOD_INIT answered status 8", {"QUERY", "INIT 8"}},
  };
  DWORD id = ModuleId("BAD0");
  for (const auto& c : cases) Register(id++, win::WideFromUtf8(c.key), c.file);
  Register(kGoodId, u"TestA", PluginPath("good"));
  ServiceProcess service;
  ASSERT_TRUE(Start(service)) << Journal();
  Connect();
  EXPECT_EQ(SlotCount(), 1u);
  EXPECT_EQ(Slot(0).module_id, kGoodId);
  EXPECT_EQ(Request(ModuleId("BAD4"), MOD_RUN_NOW, Words({0})).header.status, 8u);
  EXPECT_EQ(Request(kGoodId, MOD_RUN_NOW, Words({0})).header.status, 0u);
  EXPECT_EQ(service.Stop(), 0) << Journal();

  const std::string journal = Journal();
  id = ModuleId("BAD0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_NE(journal.find(std::string("module ") + c.key + ": "), std::string::npos) << journal;
    EXPECT_NE(journal.find(c.journal), std::string::npos) << journal;
    EXPECT_EQ(Calls(id++), c.calls);  // no START, no UNINIT
  }
  std::vector<std::string> good = Calls(kGoodId);
  EXPECT_NE(std::find(good.begin(), good.end(), "UNINIT 10000"), good.end());
}

TEST_F(KernelServiceTest, ModuleStuckInUninitIsLoggedAndTheExitCodeIsOne) {
  Register(ModuleId("HANG"), u"Hangs", PluginPath("uninit_hangs"));
  Register(kGoodId, u"TestA", PluginPath("good"));
  ServiceProcess service;
  ASSERT_TRUE(Start(service)) << Journal();
  EXPECT_EQ(service.Stop(), 1) << Journal();
  EXPECT_NE(Journal().find("module Hangs: MOD_UNINIT did not return"), std::string::npos) << Journal();
  // The good one, registered after it, ended first.
  std::vector<std::string> good = Calls(kGoodId);
  EXPECT_NE(std::find(good.begin(), good.end(), "UNINIT 10000"), good.end());
}

}  // namespace
}  // namespace orvex
