// The real kernel service, run as a child process in the test's root with
// test plug-ins registered; the test process plays the control centre.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/kernel_link.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/scan_settings.h"
#include "common/string_blocks.h"
#include "common/transport.h"
#include "outside/engines/samples.h"
#include "scanner/engine/quarantine.h"
#include "scanner/engine/temp_files.h"
#include "platform/registry.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "tests/plugins/scanning_plugin.h"
#include "tests/support/child_process.h"
#include "tests/support/install_dir.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/record_log_reader.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using namespace std::string_literals;

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;

const std::string kService = ORVEX_BIN_DIR "/orvexsvc";
const std::string kPlugins = ORVEX_SERVICE_PLUGIN_DIR;

std::u16string PluginPath(const std::string& kind) {
  return win::LinuxToWindowsPath(kPlugins + "/svc_test_" + kind + ".so");
}

// The service as a child process (tests/support), by default this build's.
class ServiceProcess : public orvex::testing::KernelServiceProcess {
 public:
  bool Start(const std::string& output, const std::string& journal, const std::string& program = kService) {
    return KernelServiceProcess::Start(program, output, journal);
  }
};

// What the control centre's server channel received.
struct Received {
  DWORD code;
  std::string data;
};
std::mutex g_received_lock;
std::vector<Received> g_received;
// What the control centre answers a module event (message 4).
std::atomic<std::uint32_t> g_event_answer{0};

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
  if (code == KERNEL_MSG_MODULE_EVENT && capacity >= 4) {
    std::uint32_t answer = g_event_answer;
    std::memcpy(reply, &answer, 4);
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
    peer_.Close();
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
    ASSERT_TRUE(peer_.Connect(&RecordKernelMessage));
    client_ = peer_.client();
  }

  struct ModuleReply {
    DWORD transport;
    ModuleReplyHeader header;
    std::string data;
  };
  ModuleReply Request(DWORD module_id, DWORD command, const std::string& data, DWORD capacity = 4096) {
    const auto reply = peer_.Request(module_id, command, data, capacity);
    return {reply.transport, reply.header, reply.data};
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

  orvex::testing::ControlCentrePeer peer_;
  TransportEndpoint* client_ = nullptr;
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

// A finding that offers actions is put before the control centre (message
// 4, item 0) and its answer is the module's; one without offered actions is
// only logged; with no control centre the plug-in takes 1.
TEST_F(KernelServiceTest, AFindingOfferingActionsWaitsForTheControlCentresAnswer) {
  constexpr DWORD kRecordingId = ModuleId("TREC");
  Register(kRecordingId, u"Recording", win::LinuxToWindowsPath(ORVEX_RECORDING_PLUGIN));
  ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
  ServiceProcess service;
  ASSERT_TRUE(Start(service)) << Journal();
  const std::u16string object = u"%NAME=C:\\found.com";
  auto finding = [&](std::uint32_t event_flags, std::uint32_t offered) {
    std::string input = Words({event_flags, offered});
    input.append(reinterpret_cast<const char*>(object.c_str()), (object.size() + 1) * 2);
    ModuleReply reply = Request(kRecordingId, 0x30004, input);
    EXPECT_EQ(reply.header.status, 0u);
    std::uint32_t answer = 0xDEAD;
    if (reply.data.size() >= 4) std::memcpy(&answer, reply.data.data(), 4);
    return answer;
  };
  Connect();
  g_event_answer = 0x10008;
  EXPECT_EQ(finding(0x1A, 0x1B), 0x10008u) << Journal();
  EXPECT_EQ(finding(0x1A, 0), 0u);
  std::lock_guard<std::mutex> hold(g_received_lock);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].code, KERNEL_MSG_MODULE_EVENT);
  const std::string& data = g_received[0].data;
  std::uint32_t total = 0;
  ASSERT_GE(data.size(), 4u);
  std::memcpy(&total, data.data(), 4);
  ASSERT_EQ(data.size(), total + 24u);
  std::vector<ResultItem> items;
  ASSERT_TRUE(RebaseResultBlock(reinterpret_cast<const ResultBlock*>(data.data()), total, &items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::u16string(items[0].object), object);
  EXPECT_EQ(std::u16string(items[0].infection), u"EICAR");
  EXPECT_EQ(data.substr(total), Words({kRecordingId, 0, 0x1A, 0x1B, 0, 0}));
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

// The service, its engine and its libraries copied into `folder`.
void CopyServiceFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
    std::string name = entry.path().filename().string();
    if (name == "orvexsvc" || name == "orvex.000" || name.rfind("liborvex", 0) == 0)
      fs::copy_file(entry.path(), folder + "/" + name);
  }
}

TEST_F(KernelServiceTest, ACopyOfTheProgramFolderRunsElsewhere) {
  CopyServiceFolder(Path("copy"));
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
  // A log kind that is no log; a request the service does not answer.
  EXPECT_EQ(TransportCall(client_, KERNEL_CLEAR_LOG, which, 8, nullptr, 0), 8u);
  EXPECT_EQ(TransportCall(client_, 20, which, 8, nullptr, 0), 7u);
  // A quarantine request too short for any operation.
  EXPECT_EQ(TransportCall(client_, KERNEL_QUARANTINE, which, 8, nullptr, 0), 8u);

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
  // The module files of every process, this test's own mapping included.
  const std::string mapped = Path("mapped-by-test.so");
  ASSERT_TRUE(orvex::testing::WriteFileBytes(mapped, std::string(4096, 'm')));
  const int mapped_fd = open(mapped.c_str(), O_RDONLY);
  void* mapping = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, mapped_fd, 0);
  close(mapped_fd);
  ASSERT_NE(mapping, MAP_FAILED);
  HostReply short_list = Host(HOST_MODULE_LIST, "", 8);
  EXPECT_EQ(short_list.status, 5u);
  ASSERT_GT(short_list.out_length, 8u);
  HostReply list = Host(HOST_MODULE_LIST, "", short_list.out_length + 65536);
  munmap(mapping, 4096);
  EXPECT_EQ(list.status, 0u);
  ASSERT_GE(list.out.size(), list.out_length);
  list.out.resize(list.out_length);
  std::string list_text = win::Utf8FromWide(
      std::u16string(reinterpret_cast<const char16_t*>(list.out.data()), list.out.size() / 2));
  EXPECT_NE(list_text.find("svc_test_good.so"), std::string::npos);
  EXPECT_NE(list_text.find("mapped-by-test.so"), std::string::npos);
  EXPECT_EQ(list.out.substr(list.out.size() - 4), std::string(4, '\0'));
  std::string profile_request = Words({140, 1, 1}) + std::string(128, '\0');
  HostReply key = Host(HOST_OPEN_PROFILE_KEY, profile_request);
  EXPECT_EQ(key.status, 0u);
  EXPECT_NE(key.result, 0u);
  // A sample request goes to the sample service of the root: without one
  // it fails, with one it gets the service's reply.
  const std::string mode_request = Words({12, 1, 0});
  HostReply no_service = Host(HOST_RELAY, mode_request, 20);
  EXPECT_EQ(no_service.status, 1u);
  EXPECT_EQ(no_service.out_length, 0u);
  {
    const std::string port_file = Path("samplesvc.port");
    const pid_t sample_service =
        testing::StartProgram(std::string(ORVEX_BIN_DIR) + "/orvex_samplesvc", {port_file, Path("samples")},
                              Path("samplesvc.out"), Path("samplesvc.out"));
    testing::ChildGuard guard(sample_service);
    ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(port_file); }));
    HostReply relayed = Host(HOST_RELAY, mode_request, 20);
    EXPECT_EQ(relayed.status, 0u);
    EXPECT_EQ(relayed.out_length, 20u);
    EXPECT_EQ(relayed.out.substr(0, 8), Words({20, 1}));
  }
  EXPECT_EQ(Host(HOST_MODAL_BEGIN, "").status, 0u);
  EXPECT_EQ(Host(HOST_MODAL_END, "").status, 0u);
  // A scan request without an object is refused.
  EXPECT_EQ(Host(HOST_SCAN_OBJECT, std::string(24, '\0')).status, 8u);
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

// The update module's codes: the module key, its state, the immediate-run
// profile, the credential prompt that goes to the control centre as a call
// (message 5), the update question as message 6, and configuration files,
// kept only when signed.
TEST_F(KernelServiceTest, TheUpdateCodesAnswer) {
  Register(kGoodId, u"TestA", PluginPath("good"));
  ServiceProcess service;
  ASSERT_TRUE(Start(service)) << Journal();
  Connect();
  HostReply state = Host(15, "", 4);
  EXPECT_EQ(state.status, 0u);
  EXPECT_EQ(state.out.substr(0, 4), Words({1}));
  EXPECT_EQ(Host(11, Words({1})).status, 0u);
  EXPECT_NE(Host(11, Words({1})).result, 0u);
  EXPECT_EQ(Host(27, "", 512).status, 0u);
  const std::u16string texts = u"1.2\0list\0"s;
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    g_received.clear();
  }
  // The credential prompt: a call into the control centre for the module
  // with the same code and input; its answer and texts come back.
  const std::string prompt_input =
      Words({20, 0, 20, 28, 30}) + std::string(reinterpret_cast<const char*>(texts.data()), 18);
  HostReply prompt = Host(10, prompt_input);
  EXPECT_EQ(prompt.status, 0u);
  EXPECT_EQ(prompt.result, 0x77u);
  EXPECT_EQ(prompt.out, "ok!!");
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].code, static_cast<DWORD>(KERNEL_MSG_CALL));
    EXPECT_EQ(g_received[0].data, Words({16, kGoodId, 10, static_cast<std::uint32_t>(prompt_input.size())}) + prompt_input);
  }
  // The update question: message 6 with both texts and the code as its
  // flags; the control centre's yes accepts.
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    g_received.clear();
  }
  const std::string question = Words({20, 1, 2, 20, 28}) + std::string(reinterpret_cast<const char*>(texts.data()), 18);
  HostReply asked = Host(0x3FFFF - 0x30000, Words({0x40001}) + question);
  EXPECT_EQ(asked.status, 0u);
  EXPECT_EQ(asked.result, 1u);
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    ASSERT_EQ(g_received.size(), 1u);
    ASSERT_EQ(g_received[0].code, static_cast<DWORD>(KERNEL_MSG_MODULE_MESSAGE));
    const ModuleMessageRequest sent = DecodeLinkRecord<ModuleMessageRequest>(g_received[0].data.data());
    EXPECT_EQ(sent.flags, 0x40001u);
    EXPECT_EQ(std::u16string(sent.text), u"1.2\nlist");
  }
  // With no control centre the prompt fails and the question is declined.
  EXPECT_EQ(TransportCall(client_, KERNEL_GOODBYE, nullptr, 0, nullptr, 0), 0u);
  asked = Host(0x3FFFF - 0x30000, Words({0x40001}) + question);
  EXPECT_EQ(asked.status, 0u);
  EXPECT_EQ(asked.result, 0u);
  prompt = Host(10, prompt_input);
  EXPECT_EQ(prompt.status, 1u);
  // An unsigned configuration file is not kept.
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("ocf1.tmp"), "<config/>"));
  const std::u16string file = win::LinuxToWindowsPath(Path("ocf1.tmp"));
  const std::string path(reinterpret_cast<const char*>(file.c_str()), 2 * (file.size() + 1));
  EXPECT_NE(Host(0xF001, path).status, 0u);
  EXPECT_FALSE(std::filesystem::exists(Path("config/ocf1.tmp")));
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

// Scans for the monitors: the scanning plug-in on the framework sends each
// form of host code 5 to the service on the module's request thread.
using namespace scanning_plugin;
constexpr DWORD kScanningId = scanning_plugin::kModuleId;
constexpr std::uint32_t kFileMonitor = kGiveBlock | kGiveFlags | kGiveContext;
constexpr std::uint32_t kMailClient = kGiveFlags | kGiveLists | kGiveTexts | kGiveContext;

// The forms of the three monitors.
ScanCall FileMonitorScan(std::uint32_t options) {
  return options ? ScanCall{0x1001A, 0x1001A, 0xFFFFFFFF, options, 0x24, 0x13, kFileMonitor}
                 : ScanCall{0x1001A, 0x1001A, 0xFFFFFFFF, 0, 0x20, 0x813, kFileMonitor};
}
ScanCall MailClientScan() { return {0x10012, 0x10012, 0xFFFFFFFF, 0, 0x30, 0x721, kMailClient}; }
// A report of the file monitor: buttons clean and delete.
ScanCall Report(std::uint32_t kind_a = 0x1001A) {
  return {kind_a, 0x13, 0, 4, 0x60000 | 0x100 | 0x4, 4, kGiveOwnBlock | kGiveFlags | kGiveContext};
}
ScanCall QuarantineRequest() { return {0x10000, 0, 0, 0x10000, 4, 20, kGiveOwnBlock | kGiveContext}; }
ScanCall OfficeScan() { return {0x10012, 0x10012, 7, 0, 0x20, 1, kGiveContext}; }

struct Scanned {
  ScanAnswer answer{};
  std::vector<ResultItem> items;  // of the block, pointing into `block`
  std::string block, wide, narrow, list, list2;
  std::u16string WideText() const {
    return std::u16string(reinterpret_cast<const char16_t*>(wide.data()), wide.size() / 2 ? wide.size() / 2 - 1 : 0);
  }
};

// The names of a list, without the closing empty one.
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size() && list[at]; at += names.back().size() + 1)
    names.push_back(list.c_str() + at);
  return names;
}

class ServiceScanTest : public KernelServiceTest {
 protected:
  // The module the requests go to, and its key.
  virtual DWORD ModuleUnderTest() const { return kScanningId; }
  virtual void RegisterModule() { Register(kScanningId, u"Scanning", win::LinuxToWindowsPath(ORVEX_SCANNING_PLUGIN)); }

  // The service program the test starts.
  virtual std::string Program() const { return kService; }

  void SetUp() override {
    KernelServiceTest::SetUp();
    RegisterModule();
    ASSERT_TRUE(service_.Start(Path("out.txt"), Path("journal.txt"), Program())) << Journal();
    Connect();
  }
  void TearDown() override {
    EXPECT_EQ(service_.Stop(), 0) << Journal();
    KernelServiceTest::TearDown();
  }

  std::u16string Windows(const std::string& name) { return win::LinuxToWindowsPath(Path(name)); }
  std::string Make(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    EXPECT_TRUE(orvex::testing::WriteFileBytes(Path(name), bytes));
    return name;
  }

  // The quarantine's data files, decoded: every byte is stored XORed with
  // one constant.
  std::vector<std::string> QuarantineCopies() { return orvex::testing::QuarantineCopies(Path("infected")); }

  Scanned Scan(const ScanCall& call, const std::u16string& name) {
    std::string input(reinterpret_cast<const char*>(&call), sizeof(call));
    input.append(reinterpret_cast<const char*>(name.c_str()), (name.size() + 1) * 2);
    ModuleReply reply = Request(ModuleUnderTest(), kScan, input, 64 * 1024);
    Scanned scanned;
    EXPECT_EQ(reply.transport, 0u);
    EXPECT_EQ(reply.header.status, 0u);
    if (reply.data.size() < sizeof(ScanAnswer)) return scanned;
    std::memcpy(&scanned.answer, reply.data.data(), sizeof(ScanAnswer));
    std::size_t at = sizeof(ScanAnswer);
    const ScanAnswer& a = scanned.answer;
    for (auto [part, bytes] : {std::pair{&scanned.block, a.block_bytes}, {&scanned.wide, a.wide_bytes},
                               {&scanned.narrow, a.narrow_bytes}, {&scanned.list, a.list_bytes},
                               {&scanned.list2, a.list2_bytes}}) {
      *part = reply.data.substr(at, bytes);
      at += bytes;
    }
    if (!scanned.block.empty()) {
      EXPECT_TRUE(RebaseResultBlock(reinterpret_cast<const ResultBlock*>(scanned.block.data()),
                                    static_cast<std::uint32_t>(scanned.block.size()), &scanned.items));
    }
    return scanned;
  }
  // The input of module code 0x30008: each file made, then scanned over and
  // over on a thread of its own for `milliseconds`, its answer expected to
  // be expected[i].
  std::string ScanAtOnceInput(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::vector<std::uint32_t>& expected, std::uint32_t milliseconds) {
    std::string input = Words({static_cast<std::uint32_t>(files.size()), milliseconds});
    for (std::uint32_t word : expected) input += Words({word});
    std::u16string names;
    for (const auto& [name, bytes] : files) {
      names += Windows(Make(name, bytes));
      names.push_back(0);
    }
    input.append(reinterpret_cast<const char*>(names.data()), names.size() * 2);
    return input;
  }
  // Its answer: at least one scan a thread, none wrong, none failed.
  static void ExpectRightScansAtOnce(const ModuleReply& reply, std::uint32_t threads) {
    ASSERT_EQ(reply.header.status, 0u);
    ASSERT_EQ(reply.data.size(), 12u);
    std::uint32_t answer[3];
    std::memcpy(answer, reply.data.data(), 12);
    EXPECT_GE(answer[0], threads);
    EXPECT_EQ(answer[1], 0u) << "wrong answers of " << answer[0];
    EXPECT_EQ(answer[2], 0u) << "failed calls of " << answer[0];
  }
  std::uint32_t Release(std::uint32_t list_number) {
    ModuleReply reply = Request(kScanningId, kRelease, Words({list_number}));
    EXPECT_EQ(reply.header.status, 0u);
    std::uint32_t status = 0xFFFFFFFF;
    if (reply.data.size() >= 4) std::memcpy(&status, reply.data.data(), 4);
    return status;
  }

  // Code 16 through the plug-in: {status, result, output}.
  struct OptionReply {
    std::uint32_t status, result;
    std::string out;
  };
  OptionReply Option(std::uint32_t id, const std::string& data, std::uint32_t capacity = 0) {
    ModuleReply reply = Request(ModuleUnderTest(), kOption, Words({id, capacity}) + data, 12 + capacity);
    EXPECT_EQ(reply.header.status, 0u);
    OptionReply option{0xFFFFFFFF, 0xFFFFFFFF, {}};
    if (reply.data.size() < 12) return option;
    std::uint32_t words[3];
    std::memcpy(words, reply.data.data(), 12);
    option.status = words[0];
    option.result = words[1];
    option.out = reply.data.substr(12, words[2]);
    return option;
  }

  ServiceProcess service_;
};

std::string Wide(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
}

TEST_F(ServiceScanTest, ReportsGoToTheControlCentreWhoseAnswerIsTheResult) {
  const std::u16string name = Windows("work/reported.com");
  for (std::uint32_t answer : {0x1Au, 0x1000000u, 0u}) {
    SCOPED_TRACE(answer);
    g_event_answer = answer;
    {
      std::lock_guard<std::mutex> hold(g_received_lock);
      g_received.clear();
    }
    Scanned reported = Scan(Report(), name);
    EXPECT_EQ(reported.answer.status, 0u) << Journal();
    EXPECT_EQ(reported.answer.result, answer);
    std::lock_guard<std::mutex> hold(g_received_lock);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].code, KERNEL_MSG_MODULE_EVENT);
    // The packed block, then the descriptor at its total size.
    const std::string& data = g_received[0].data;
    ASSERT_GE(data.size(), sizeof(ResultBlock) + 24);
    std::uint32_t total = 0;
    std::memcpy(&total, data.data(), 4);
    ASSERT_EQ(data.size(), total + 24u);
    std::vector<ResultItem> items;
    ASSERT_TRUE(RebaseResultBlock(reinterpret_cast<const ResultBlock*>(data.data()), total, &items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::u16string(items[0].object), u"%NAME=" + name);
    EXPECT_EQ(data.substr(total), Words({kScanningId, 0, 0x60104, 0x13, kScanFound, 0}));
  }
  // Without the control centre the call fails.
  EXPECT_EQ(TransportCall(client_, KERNEL_GOODBYE, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(Scan(Report(), name).answer.status, 1u);
}

TEST_F(ServiceScanTest, AQuarantineRequestIsAnsweredOnceTheCopyExists) {
  Make("work/new.exe", "a new file");
  Scanned stored = Scan(QuarantineRequest(), Windows("work/new.exe"));
  EXPECT_EQ(stored.answer.status, 0u) << Journal();
  EXPECT_EQ(stored.answer.result, 0x10000u);
  EXPECT_EQ(QuarantineCopies(), std::vector<std::string>{"a new file"});
  // The caller removes the original; the host leaves it.
  EXPECT_EQ(ReadFileBytes(Path("work/new.exe")), "a new file");
  // A file that is not there is not stored.
  Scanned missing = Scan(QuarantineRequest(), Windows("work/gone.exe"));
  EXPECT_EQ(missing.answer.status, 0u);
  EXPECT_EQ(missing.answer.result, 0u);
}

TEST_F(ServiceScanTest, ScansAreCountedAndTheOtherMonitorCodesAnswer) {
  // Host code n through the scanning plug-in: {status, result, output}.
  auto host = [&](std::uint32_t code, const std::string& input, std::uint32_t capacity = 0) {
    ModuleReply reply = Request(kScanningId, kRelayHost, Words({code}) + input, 8 + capacity);
    EXPECT_EQ(reply.header.status, 0u);
    std::uint32_t words[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    if (reply.data.size() >= 8) std::memcpy(words, reply.data.data(), 8);
    return std::tuple{words[0], words[1], reply.data.size() > 8 ? reply.data.substr(8) : std::string()};
  };
  Make("work/eicar.com", ORVEX_SAMPLE_EICAR);
  Make("work/clean.txt", "clean");
  Make("work/cleanable.exe", std::string("a") + ORVEX_MARK_CLEANABLE + "b");
  Scan(FileMonitorScan(0), Windows("work/eicar.com"));
  Scan(FileMonitorScan(0), Windows("work/clean.txt"));
  Scan(FileMonitorScan(2), Windows("work/cleanable.exe"));
  auto [status, result, out] = host(HOST_COUNTERS, "", 16);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(out, Words({2, 3, 1, 0}));  // infected, scanned, cleaned
  // Code 42 adds to the scanned count.
  EXPECT_EQ(std::get<0>(host(HOST_STATISTICS, Words({5, 0}))), 0u);
  EXPECT_EQ(std::get<2>(host(HOST_COUNTERS, "", 16)), Words({2, 8, 1, 0}));

  // Code 33 becomes message 6 with "a balloon is enough".
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    g_received.clear();
  }
  std::string balloon = Words({268, 1, 5000}) + std::string(256, '\0');
  std::memcpy(balloon.data() + 12, u"Найден вирус", 24);
  EXPECT_EQ(std::get<0>(host(HOST_BALLOON, balloon)), 0u);
  {
    std::lock_guard<std::mutex> hold(g_received_lock);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].code, KERNEL_MSG_MODULE_MESSAGE);
    ASSERT_EQ(g_received[0].data.size(), 2068u);
    EXPECT_EQ(g_received[0].data.substr(0, 20), Words({20, kScanningId, 0, 0, 0x80}));
    EXPECT_EQ(g_received[0].data.substr(20, 26), std::string(reinterpret_cast<const char*>(u"Найден вирус"), 26));
  }

  // Codes 44 to 46 answer 0 and keep nothing; 44 with an empty text.
  const std::string records = Words({1, 0x8200F, 4, 16, 3});
  auto [events, event_result, event_out] = host(HOST_EVENT_RECORDS, records, sizeof(HostEventReply));
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(event_result, 0u);
  EXPECT_EQ(event_out, std::string(sizeof(HostEventReply), '\0'));
  EXPECT_EQ(host(HOST_NAMED_RECORDS, std::string(80, 'k') + records), std::tuple(0u, 0u, std::string()));
  EXPECT_EQ(host(HOST_NAMED_VALUE, std::string(81, '\0') + Words({3})), std::tuple(0u, 0u, std::string()));
  // Tables or records past the input are refused.
  EXPECT_EQ(std::get<0>(host(HOST_EVENT_RECORDS, Words({1000, 1, 4, 16}))), 8u);
  EXPECT_EQ(std::get<0>(host(HOST_EVENT_RECORDS, Words({1, 1, 400, 16}))), 8u);

  // Without the control centre a balloon is dropped.
  EXPECT_EQ(TransportCall(client_, KERNEL_GOODBYE, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(std::get<0>(host(HOST_BALLOON, balloon)), 0u);
  std::lock_guard<std::mutex> hold(g_received_lock);
  EXPECT_EQ(g_received.size(), 1u);
}

TEST_F(ServiceScanTest, AFailedQuarantineCopyLosesNothing) {
  // The quarantine folder would lie under a file: it cannot be made.
  Make("work/blocker", "a file");
  const std::u16string folder = Windows("work/blocker") + u"\\q\\";
  RegistryKey key;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kQuarantineKey, 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                 nullptr, key.out(), nullptr),
            0);
  ASSERT_TRUE(WriteRegistryString(key.get(), kQuarantineValue, folder.c_str()));
  Make("work/eicar.com", ORVEX_SAMPLE_EICAR);
  Scanned scanned = Scan(FileMonitorScan(0x10010), Windows("work/eicar.com"));
  EXPECT_EQ(scanned.answer.status, 0u);
  EXPECT_EQ(scanned.answer.flags, kScanFound);
  EXPECT_EQ(ReadFileBytes(Path("work/eicar.com")), ORVEX_SAMPLE_EICAR);
  Scanned request = Scan(QuarantineRequest(), Windows("work/eicar.com"));
  EXPECT_EQ(request.answer.status, 0u);
  EXPECT_EQ(request.answer.result, 0u);
  EXPECT_EQ(ReadFileBytes(Path("work/eicar.com")), ORVEX_SAMPLE_EICAR);
  EXPECT_NE(Journal().find("not copied to quarantine"), std::string::npos) << Journal();
}

// The file monitor's options live in its profile "Default".
class FileMonitorScanTest : public ServiceScanTest {
 protected:
  DWORD ModuleUnderTest() const override { return ModuleId("FGRD"); }
  void RegisterModule() override {
    Register(ModuleId("FGRD"), u"FileMonitor", win::LinuxToWindowsPath(ORVEX_FILE_MONITOR_PLUGIN));
  }
};

TEST_F(FileMonitorScanTest, OptionsOfTheFileMonitorAreThoseOfItsDefaultProfile) {
  Make("work/heur.exe", std::string("head ") + ORVEX_MARK_HEURISTIC + " tail");
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("work/heur.exe")).answer.flags, kScanFound);
  OptionReply set = Option(2, Words({0}));
  EXPECT_EQ(set.status, 0u) << Journal();
  RegistryKey key(ProfileOpenExisting(u"FileMonitor", u"Default", u"Scanner"));
  ASSERT_NE(key.get(), 0u);
  std::uint32_t value = 7, size = 4;
  ASSERT_TRUE(ScanSettingValue(key.get(), 2, &value, &size, nullptr, 0));
  EXPECT_EQ(value, 0u);
  std::u16string names(256, u'\0');
  DWORD chars = 256;
  ASSERT_EQ(ProfileList(u"FileMonitor", names.data(), &chars), 1);  // the one profile made
  EXPECT_EQ(std::u16string(names.c_str()), u"Default");
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("work/heur.exe")).answer.flags, 0u);
}

// Module messages keep reaching the event log while the control centre
// compacts it: neither sees the other's half-written header.
TEST_F(KernelServiceTest, EventsWrittenWhileTheLogsAreCompactedAreAllKept) {
  ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
  Register(kGoodId, u"TestA", PluginPath("good"));
  ServiceProcess service;
  ASSERT_TRUE(Start(service)) << Journal();
  Connect();
  const std::u16string text = u"событие";
  const std::string message =
      Words({kMessageInformation, 1}) + std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  std::atomic<bool> writing{true};
  std::thread compacting([&] {
    while (writing) TransportCall(client_, KERNEL_COMPACT_LOGS, nullptr, 0, nullptr, 0);
  });
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) Host(HOST_MESSAGE, message);
  writing = false;
  compacting.join();
  EXPECT_EQ(Journal().find("could not be written"), std::string::npos) << Journal();
  const orvex::testing::ReadLog log = orvex::testing::ParseRecordLog(ReadFileBytes(Path("logs/warnlog.dat")));
  ASSERT_TRUE(log.ok);
  EXPECT_GE(log.records.size(), static_cast<std::size_t>(kEvents));
  EXPECT_FALSE(std::filesystem::exists(Path("logs/warnlog.dat.bad")));
  EXPECT_EQ(service.Stop(), 0) << Journal();
}

// Request 8: the file monitor's limits, as the control centre reads them.
TEST_F(FileMonitorScanTest, ScanSettingLimitsFixWhatTheFileMonitorCannotScan) {
  const std::uint32_t which[2] = {8, ModuleId("FGRD")};
  std::vector<std::uint8_t> reply(kScanLimitsReplyCapacity);
  ASSERT_EQ(TransportCall(client_, KERNEL_SCAN_SETTING_LIMITS, which, 8, reply.data(), 4096), 0u);
  const auto head = DecodeLinkRecord<ScanLimitsReply>(reply.data());
  ASSERT_EQ(head.items_offset, 24u);
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> items;
  for (std::uint32_t i = 0; i < head.item_count; ++i) {
    const auto item = DecodeLinkRecord<ScanLimitItem>(reply.data() + 24 + 12 * i);
    items[item.setting_id] = {item.default_value, item.allowed_value};
  }
  struct Case {
    std::uint32_t id, default_value, allowed;
  };
  const Case cases[] = {{1, 1, 1},        {2, 1, 1},        {6, 0, 1},        {4, 0, 0},
                        {0x010000, 1, 0}, {0x110000, 1, 1}, {0x210000, 0, 0}, {0x310000, 0, 1},
                        {0x410000, 0, 1}, {0x510000, 0, 0}, {0x610000, 0, 0}, {0x710000, 0, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(items.count(c.id), 1u) << std::hex << c.id;
    EXPECT_EQ(items[c.id], std::make_pair(c.default_value, c.allowed)) << std::hex << c.id;
  }
  EXPECT_EQ(head.added_offset, 0u);
  EXPECT_EQ(head.excluded_offset, 0u);
  ASSERT_GE(head.removed_offset, 24u + 12 * head.item_count);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(reply.data() + head.removed_offset)), u"||");
  // A reply too small for the texts is refused rather than cut.
  EXPECT_EQ(TransportCall(client_, KERNEL_SCAN_SETTING_LIMITS, which, 8, reply.data(), 64), 5u);
}

TEST_F(ServiceScanTest, ScanSettingLimitsOfAnotherModuleAreNone) {
  const std::uint32_t which[2] = {8, kScanningId};
  std::vector<std::uint8_t> reply(kScanLimitsReplyCapacity, 0xEE);
  ASSERT_EQ(TransportCall(client_, KERNEL_SCAN_SETTING_LIMITS, which, 8, reply.data(), 4096), 0u);
  const auto head = DecodeLinkRecord<ScanLimitsReply>(reply.data());
  EXPECT_EQ(head.items_offset, 24u);
  EXPECT_EQ(head.item_count, 0u);
  EXPECT_EQ(head.removed_offset, 0u);
}

TEST_F(ServiceScanTest, OptionsAreKeptInTheScannerKeyAndUsedByTheNextScan) {
  Make("work/eicar.com", ORVEX_SAMPLE_EICAR);
  Make("work/heur.exe", std::string("head ") + ORVEX_MARK_HEURISTIC + " tail");
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("work/eicar.com")).answer.flags, kScanFound);
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("work/heur.exe")).answer.flags, kScanFound);

  struct Case {
    std::uint32_t id;
    std::string value;  // as set and read back
  };
  const Case cases[] = {
      {2, Words({0})},                           // heuristics off
      {3, Words({2})},                           // heuristic sensitivity
      {ScanTargetId(kTargetArch, 1), Words({1})},  // archives on
      {kScanIdExtensionsRemove, Wide(u"|com|")},   // .com files no longer scanned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    OptionReply set = Option(c.id, c.value);
    EXPECT_EQ(set.status, 0u) << Journal();
    EXPECT_EQ(set.result, 1u);
    OptionReply got = Option(c.id, "", 512);
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.result, 1u);
    EXPECT_EQ(got.out, c.value);
    // What a module reading its profile's "Scanner" key sees.
    RegistryKey key(ProfileOpenExisting(u"Scanning", nullptr, u"Scanner"));
    ASSERT_NE(key.get(), 0u);
    std::string stored(512, '\0');
    std::uint32_t size = 512;
    ASSERT_TRUE(ScanSettingValue(key.get(), c.id, stored.data(), &size, nullptr, 0));
    EXPECT_EQ(stored.substr(0, size), c.value);
  }
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("work/heur.exe")).answer.flags, 0u);
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("work/eicar.com")).answer.flags, 0u);

  // An unknown id, data of 513 bytes or more, and neither data nor room.
  EXPECT_EQ(Option(0x7777, Words({1})).status, 1u);
  EXPECT_EQ(Option(2, std::string(513, 'x')).status, 8u);
  EXPECT_EQ(Option(2, "").status, 8u);
}

TEST_F(ServiceScanTest, FileMonitorScansGiveTheResultFlagsBlockAndFileActions) {
  const std::string cleanable = std::string("good part") + ORVEX_MARK_CLEANABLE + "virus tail";
  struct Case {
    const char* name;
    std::string bytes;  // empty: the file is not made
    std::uint32_t options;
    std::uint32_t flags;
    const char* finding;  // in the block's item and the flags; null: no block
    bool kept;            // the file is still there as it was
  };
  const Case cases[] = {
      {"work/eicar.com", ORVEX_SAMPLE_EICAR, 0, kScanFound, ORVEX_NAME_EICAR, true},
      {"work/clean.exe", "nothing to see here", 0, 0, nullptr, true},
      // A clean that fails leaves the file found, not cleaned.
      {"work/uncleanable.com", ORVEX_SAMPLE_EICAR, 2, kScanFound, ORVEX_NAME_EICAR, true},
      {"work/cleanable.exe", cleanable, 2, kScanFound | kScanCleaned | kScanCanClean, "Orvex-Test.Cleanable", false},
      {"work/quarantined.com", ORVEX_SAMPLE_EICAR, 0x10010, kScanFound | kScanCleaned, ORVEX_NAME_EICAR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name, c.bytes);
    Scanned scanned = Scan(FileMonitorScan(c.options), Windows(c.name));
    EXPECT_EQ(scanned.answer.status, 0u) << Journal();
    EXPECT_EQ(scanned.answer.flags & ~kScanCanClean, c.flags & ~kScanCanClean);
    EXPECT_EQ(scanned.answer.result & ~kScanCanClean, c.flags & ~kScanCanClean);
    if (c.options == 2 && !c.kept) {
      EXPECT_NE(scanned.answer.flags & kScanCanClean, 0u);
    }
    if (c.finding) {
      ASSERT_EQ(scanned.items.size(), 1u);
      EXPECT_NE(win::Utf8FromWide(scanned.items[0].infection).find(c.finding), std::string::npos)
          << win::Utf8FromWide(scanned.items[0].infection);
      const std::string file = std::filesystem::path(c.name).filename().string();
      EXPECT_NE(win::Utf8FromWide(scanned.items[0].object).find(file), std::string::npos)
          << win::Utf8FromWide(scanned.items[0].object);
    } else {
      EXPECT_TRUE(scanned.block.empty());
    }
    EXPECT_EQ(ReadFileBytes(Path(c.name)) == c.bytes, c.kept);
  }
  // Cleaned: the good part alone is left.
  EXPECT_EQ(ReadFileBytes(Path("work/cleanable.exe")).find(ORVEX_MARK_CLEANABLE), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Path("work/cleanable.exe")));
  // Quarantined: the original is gone and the copy decodes to it.
  EXPECT_FALSE(std::filesystem::exists(Path("work/quarantined.com")));
  EXPECT_EQ(QuarantineCopies(), std::vector<std::string>{ORVEX_SAMPLE_EICAR});

  // A missing file: answered, result 1, nothing found.
  Scanned missing = Scan(FileMonitorScan(0), Windows("work/none.exe"));
  EXPECT_EQ(missing.answer.status, 0u);
  EXPECT_EQ(missing.answer.result, 1u);
  EXPECT_EQ(missing.answer.flags, 0u);
  // The "?K?" form of the file monitor.
  Scanned prefixed = Scan(FileMonitorScan(0), u"?K?\\??\\" + Windows("work/eicar.com"));
  EXPECT_EQ(prefixed.answer.flags, kScanFound) << Journal();
}

// A process of another user and group that waits to be ended: the client
// whose open the file monitor hands on.
ORVEX_TEST_CHILD(scan_client_stranger) {
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
  for (;;) pause();
}

// The scan runs on the caller's thread, so a plug-in that impersonates the
// client has the file opened with the client's rights.
TEST_F(ServiceScanTest, AScanUnderAnImpersonatedClientOpensWithItsRights) {
  if (geteuid() != 0) GTEST_SKIP() << "another user is to be had only as root";
  std::filesystem::create_directories(Path("shared"));
  std::filesystem::permissions(Path("shared"), std::filesystem::perms(0755));
  Make("shared/secret.com", ORVEX_SAMPLE_EICAR);
  Make("shared/open.com", ORVEX_SAMPLE_EICAR);
  std::filesystem::permissions(Path("shared/secret.com"), std::filesystem::perms(0600));
  std::filesystem::permissions(Path("shared/open.com"), std::filesystem::perms(0644));
  const pid_t client = orvex::testing::StartChild("scan_client_stranger");
  ASSERT_GT(client, 0);
  struct Ended {
    pid_t pid;
    ~Ended() {
      kill(pid, SIGKILL);
      orvex::testing::WaitChild(pid);
    }
  } ended{client};
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(client)).c_str(), &st) == 0 && st.st_uid == 65534) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto scan_as_client = [&](const std::string& name) {
    const ScanCall call = FileMonitorScan(0);
    std::string input = Words({static_cast<std::uint32_t>(client)});
    input.append(reinterpret_cast<const char*>(&call), sizeof(call));
    const std::u16string path = Windows(name);
    input.append(reinterpret_cast<const char*>(path.c_str()), (path.size() + 1) * 2);
    ModuleReply reply = Request(kScanningId, kScanAsClient, input, 64 * 1024);
    ScanAnswer answer{};
    EXPECT_EQ(reply.header.status, 0u);
    if (reply.data.size() >= sizeof(answer)) std::memcpy(&answer, reply.data.data(), sizeof(answer));
    return answer;
  };
  // The client may not read it: nothing read, result 1.
  const ScanAnswer denied = scan_as_client("shared/secret.com");
  EXPECT_EQ(denied.status, 0u);
  EXPECT_EQ(denied.result, 1u);
  EXPECT_EQ(denied.flags, 0u);
  // A file it may read is scanned as ever.
  EXPECT_EQ(scan_as_client("shared/open.com").flags, kScanFound);
  // The service itself may read the first one.
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("shared/secret.com")).answer.flags, kScanFound);
}

TEST_F(ServiceScanTest, TheMailClientFormFillsTheTextsAndListsThatCodeSevenGivesBack) {
  Make("mail/part1.com", ORVEX_SAMPLE_EICAR);
  Scanned scanned = Scan(MailClientScan(), Windows("mail/part1.com"));
  EXPECT_EQ(scanned.answer.status, 0u) << Journal();
  EXPECT_EQ(scanned.answer.flags, kScanFound);
  EXPECT_EQ(win::Utf8FromWide(scanned.WideText()), ORVEX_NAME_EICAR);
  EXPECT_EQ(scanned.narrow, std::string(ORVEX_NAME_EICAR) + '\0');
  EXPECT_EQ(Names(scanned.list).size(), 1u);
  EXPECT_NE(Names(scanned.list).at(0).find("part1.com"), std::string::npos);
  EXPECT_EQ(Names(scanned.list2), std::vector<std::string>{ORVEX_NAME_EICAR});
  ASSERT_NE(scanned.answer.list_number, 0xFFFFFFFFu);
  ASSERT_NE(scanned.answer.list2_number, 0xFFFFFFFFu);
  EXPECT_EQ(Release(scanned.answer.list_number), 0u);
  EXPECT_EQ(Release(scanned.answer.list2_number), 0u);
  // A list given back once more is ignored.
  EXPECT_EQ(Release(scanned.answer.list_number), 0u);

  // A clean object: empty texts and lists of no names.
  Make("mail/part2.txt", "hello");
  Scanned clean = Scan(MailClientScan(), Windows("mail/part2.txt"));
  EXPECT_EQ(clean.answer.flags, 0u);
  EXPECT_EQ(clean.narrow, std::string(1, '\0'));
  EXPECT_TRUE(Names(clean.list).empty());
  EXPECT_EQ(clean.list, std::string(1, '\0'));

  // The office form: no flags word, the result alone.
  Make("docs/report.doc", ORVEX_SAMPLE_EICAR);
  Scanned office = Scan(OfficeScan(), Windows("docs/report.doc"));
  EXPECT_EQ(office.answer.status, 0u);
  EXPECT_EQ(office.answer.result, kScanFound);
}

TEST_F(ServiceScanTest, BadRequestsAreRefusedWithStatusEightAndLogged) {
  Make("work/eicar.com", ORVEX_SAMPLE_EICAR);
  for (std::uint32_t broken : {kNullName, kUnterminatedName, kShortRequest}) {
    SCOPED_TRACE(broken);
    ScanCall call = FileMonitorScan(0);
    call.give |= broken;
    EXPECT_EQ(Scan(call, Windows("work/eicar.com")).answer.status, 8u);
  }
  const std::string journal = Journal();
  EXPECT_NE(journal.find("module Scanning: code 5 refused with status 8: no object name"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find("object name not terminated"), std::string::npos) << journal;
  EXPECT_NE(journal.find("no request"), std::string::npos) << journal;
  // The service still scans.
  EXPECT_EQ(Scan(FileMonitorScan(0), Windows("work/eicar.com")).answer.flags, kScanFound);
}

TEST_F(ServiceScanTest, EightThreadsScanDistinctFilesAtOnce) {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::uint32_t> expected;
  for (std::uint32_t t = 0; t < 8; ++t) {
    files.push_back({"load/file" + std::to_string(t) + (t % 2 ? ".txt" : ".com"),
                     t % 2 ? "clean " + std::to_string(t) : std::string(ORVEX_SAMPLE_EICAR)});
    expected.push_back(t % 2 ? 0u : kScanFound);
  }
  ExpectRightScansAtOnce(Request(kScanningId, kScanAtOnce, ScanAtOnceInput(files, expected, 1500), 12), 8);
}

// An update that installs engines: the service in a folder of its own, the
// recording plug-in announcing the run's end as the update module does.
class UpdatedEngineScanTest : public ServiceScanTest {
 protected:
  static constexpr DWORD kRecordingId = ModuleId("TREC");
  std::string Program() const override { return Path("copy/orvexsvc"); }
  void RegisterModule() override {
    CopyServiceFolder(Path("copy"));
    ServiceScanTest::RegisterModule();
    Register(kRecordingId, u"Recording", win::LinuxToWindowsPath(ORVEX_RECORDING_PLUGIN));
  }
  // Host code 0xF000 from the recording plug-in: its status.
  std::uint32_t AnnounceUpdate(std::uint32_t done) {
    ModuleReply reply = Request(kRecordingId, 0x30003, Words({HOST_UPDATE_DONE, done}), 64);
    EXPECT_EQ(reply.header.status, 0u);
    std::uint32_t status = 0xFFFFFFFF;
    if (reply.data.size() >= 4) std::memcpy(&status, reply.data.data(), 4);
    return status;
  }
  // The new engine takes the old one's place as an update writes it: beside
  // it first, then renamed over it.
  void InstallEngine(const std::string& file) {
    std::filesystem::copy_file(file, Path("copy/orvex.000.new"));
    std::filesystem::rename(Path("copy/orvex.000.new"), Path("copy/orvex.000"));
  }
  bool RefreshArrived() {
    for (int i = 0; i < 1000; ++i) {
      for (const std::string& line : Calls(kRecordingId))
        if (line.rfind("REFRESH ", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The first marker of the bench engine's database, which orvex.000 does not
// know: the sigtable's random stream.
std::string FirstBenchMarker() {
  std::mt19937 random(20250101);
  std::string marker(16, '\0');
  for (char& c : marker) c = static_cast<char>(random() & 0xFF);
  return marker;
}

TEST_F(UpdatedEngineScanTest, TheNextScanAfterAnInstalledEngineUsesIt) {
  const std::u16string sample = Windows(Make("new/sample.com", "head " + FirstBenchMarker() + " tail"));
  EXPECT_EQ(Scan(FileMonitorScan(0), sample).answer.flags, 0u);
  InstallEngine(ORVEX_TEST_ENGINES_DIR "/orvex-bench.000");
  // A run that installed no engine changes nothing.
  EXPECT_EQ(AnnounceUpdate(kUpdatePackageDownloaded), 0u);
  EXPECT_EQ(Scan(FileMonitorScan(0), sample).answer.flags, 0u);
  EXPECT_EQ(AnnounceUpdate(kUpdateEnginesInstalled | kUpdatePackageDownloaded), 0u);
  const Scanned found = Scan(FileMonitorScan(0), sample);
  EXPECT_EQ(found.answer.flags, kScanFound);
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_NE(std::u16string(found.items[0].infection).find(u"Orvex-Bench.0000"), std::u16string::npos);
  EXPECT_TRUE(RefreshArrived());
  const std::string journal = Journal();
  EXPECT_NE(journal.find("done-word 0x4"), std::string::npos) << journal;
  EXPECT_NE(journal.find("done-word 0x5"), std::string::npos) << journal;
  // Without its word the announcement is refused.
  ModuleReply bare = Request(kRecordingId, 0x30003, Words({HOST_UPDATE_DONE}), 64);
  ASSERT_GE(bare.data.size(), 4u);
  EXPECT_EQ(bare.data.substr(0, 4), Words({kStatusBadArgument}));
}

TEST_F(UpdatedEngineScanTest, AnEngineThatDoesNotLoadLeavesScansFailingNotHanging) {
  InstallEngine(ORVEX_TEST_ENGINES_DIR "/orvex-damaged.000");
  EXPECT_EQ(AnnounceUpdate(kUpdateEnginesInstalled), 0u);
  const std::u16string sample = Windows(Make("eicar.com", ORVEX_SAMPLE_EICAR));
  EXPECT_NE(Scan(FileMonitorScan(0), sample).answer.status, 0u);
  EXPECT_NE(Journal().find("does not load"), std::string::npos);
  // The next good engine brings the scans back.
  InstallEngine(ORVEX_BIN_DIR "/orvex.000");
  EXPECT_EQ(AnnounceUpdate(kUpdateEnginesInstalled), 0u);
  EXPECT_EQ(Scan(FileMonitorScan(0), sample).answer.flags, kScanFound);
}


TEST_F(UpdatedEngineScanTest, ScansGoOnRightWhileTheEnginesAreReloaded) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int t = 0; t < 4; ++t) files.push_back({"load/file" + std::to_string(t) + ".com", ORVEX_SAMPLE_EICAR});
  const std::string input = ScanAtOnceInput(files, std::vector<std::uint32_t>(4, kScanFound), 1500);
  ModuleReply reply{};
  std::thread scans([&] { reply = Request(kScanningId, kScanAtOnce, input, 12); });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    InstallEngine(ORVEX_BIN_DIR "/orvex.000");
    EXPECT_EQ(AnnounceUpdate(kUpdateEnginesInstalled), 0u);
  }
  scans.join();
  ExpectRightScansAtOnce(reply, 4);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The service on the emulated engine CPU, whose translations of engine code
// could pile up scan after scan.
class EmulatedServiceScanTest : public ServiceScanTest {
 protected:
  void SetUp() override {
    const char* asked = std::getenv("ORVEX_ENGINE_CPU");
    if (asked) asked_ = asked;
    setenv("ORVEX_ENGINE_CPU", "emulated", 1);
    ServiceScanTest::SetUp();
    if (asked_.empty())
      unsetenv("ORVEX_ENGINE_CPU");
    else
      setenv("ORVEX_ENGINE_CPU", asked_.c_str(), 1);
  }
  std::string asked_;
};

// Thousands of scans leave the service as big as it was: nothing kept per
// scan, in guest memory or in the engine CPU's translations.
TEST_F(EmulatedServiceScanTest, ThousandsOfScansLeaveTheServiceAsBigAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory aside on purpose, so the service's
  // size says nothing about what it keeps itself.
  GTEST_SKIP() << "resident size is the sanitizer's under AddressSanitizer";
#endif
  std::vector<std::u16string> names;
  constexpr int kFirst = 1000, kScans = 12000;
  for (int i = 0; i < kScans; ++i)
    names.push_back(Windows(Make("work/c" + std::to_string(i) + ".txt", "clean " + std::to_string(i))));
  for (int i = 0; i < kFirst; ++i) Scan(FileMonitorScan(0), names[i]);
  const long before = ResidentKb(service_.pid());
  for (int i = kFirst; i < kScans; ++i) Scan(FileMonitorScan(0), names[i]);
  // About a kilobyte a scan when translations pile up; what is left is the
  // translations of the calls since the emulator was last opened.
  EXPECT_LT(ResidentKb(service_.pid()) - before, 4096) << "resident KB before " << before;
}

}  // namespace
}  // namespace orvex
