// The internet monitor's kernel-side stand-in: installed by the set-up
// program, run by the real kernel service and asked by the control
// centre's side of the link.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <functional>
#include <vector>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kernel_link.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/transport.h"
#include "platform/paths.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/ngrd_module.h"
#include "plugins/ngrd_ui/settings_dialog.h"
#include "platform/modules.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"
#include "plugins/ngrd_ui/ngrd_settings.h"
#include "tests/platform/ui/ui_test_support.h"
#include "outside/engines/samples.h"
#include "plugins/ngrd_ui/download_popup.h"
#include "tests/support/record_log_reader.h"
#include "tests/plugins/ngrd_test_host.h"
#include "tests/support/child_process.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/registry_probe.h"
#include "tests/support/loopback.h"
#include "tests/support/mail_text.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_root.h"

namespace orvex::ngrd {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFileBytes;

constexpr DWORD kNgrd = ModuleId("NGRD");
// The install writes the module's registration here (Filename, StandardUI, ID) and the uninstall
// removes the key. The running service adds UserAgentList to it. The settings themselves live
// under kNgrdSettingsKey.
const std::u16string kModuleKey = std::u16string(ProfileStore::kModulesKey) + u"\\Ngrd";

// The default for tests that don't play the control centre's part: each message is answered with 0
// and the reply buffer is left untouched.
DWORD IgnoreKernelMessage(DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD) { return 0; }

// The module's published block out of the shared area, as the control
// centre reads it: at most *out_length bytes, which become the bytes read.
bool ReadBlock(orvex::testing::ControlCentrePeer& peer, void* out, DWORD* out_length) {
  // The slot count, each slot and the block are separate reads over the link, so together they are
  // no single snapshot. Callers that wait for a change poll through WaitForBlock.
  DWORD count = 0;
  if (TransportReadSharedDword(peer.client(), offsetof(KernelSharedArea, slot_count), &count) != 0) return false;
  for (DWORD i = 0; i < count; ++i) {
    ModuleSlot slot{};
    if (TransportReadShared(peer.client(), ModuleSlotOffset(i), &slot, sizeof(slot)) != 0) return false;
    if (slot.module_id != kNgrd) continue;
    *out_length = std::min(*out_length, slot.description_length);
    // The length is now the smaller of the caller's room and the block. With room for 12 bytes, a
    // block of 8 gives 8, which Block() turns down, and a block of 20 gives its first 12.
    return TransportReadShared(peer.client(), slot.description_offset, out, *out_length) == 0;
  }
  // No slot carries the module's id, as when it was never installed. *out_length keeps the
  // caller's value.
  return false;
}

using orvex::testing::ListenLoopback;

// A request through the proxy on `proxy_port` to an origin that answers
// `answer` once; the whole raw answer the client got.
std::string ThroughProxy(std::uint16_t proxy_port, const std::string& answer) {
  // The origin listens before the thread starts, so the proxy can connect even if accept4 has not
  // been reached yet.
  std::uint16_t origin_port = 0;
  const int origin = ListenLoopback(&origin_port);
  // The thread uses locals of this function by reference, so it has to be joined before they go
  // out of scope. It serves one connection and ends.
  std::thread server([&] {
    const int client = ::accept4(origin, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The request head is read up to its blank line before the answer goes out. Closing a TCP
    // socket with unread input can reset the connection and lose the answer on the way.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head.push_back(c);
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(proxy_port);
  std::string out;
  // A refused connection leaves `out` empty. The test that switches the module off relies on that
  // to see that the port was let go.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The absolute URL is the form a client sends to a proxy. Its path, /file.bin, is looked for
    // in the download notices, and the agent name is the first half of kTestAgent.
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin_port) + "/file.bin HTTP/1.1\r\nHost: x\r\nUser-Agent: TestAgent\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reading ends when the proxy closes the connection or recv fails, not at Content-Length, so
    // the whole raw answer is kept, but a proxy that held the connection open would block the test
    // here.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  ::shutdown(origin, SHUT_RDWR);
  // If the proxy never came to the origin, the thread still sits in accept4. The shutdown of the
  // listening socket wakes it, so the join returns. The descriptor is closed only afterwards, so
  // its number can't be reused while the thread may still use it.
  server.join();
  ::close(origin);
  return out;
}

// The control centre's side for the proxy: download notices recorded and
// answered with row 42, questions answered with `g_answer`.
std::mutex g_notice_lock;
// AnswerProxy appends and the test clears and reads, both under g_notice_lock.
std::vector<DownloadNotice> g_notices;
std::atomic<std::uint32_t> g_answer{kAnswerYes};
std::atomic<int> g_questions{0};

DWORD AnswerProxy(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  // Both the message and the reply buffer must have room for a header and its record before
  // anything is decoded. A shorter call gets 0 and no reply.
  if (code == KERNEL_MSG_CALL && length >= kModuleHeaderSize + sizeof(DownloadNotice) &&
      capacity >= kModuleHeaderSize + sizeof(DownloadReply)) {
    const auto head = DecodeLinkRecord<ModuleRequestHeader>(data);
    if (head.module_id == kNgrd && head.command == 0x40000) {
      // Copied out rather than cast, since the record sits behind a header in a raw buffer with no
      // promise about its alignment.
      DownloadNotice notice;
      std::memcpy(&notice, static_cast<const char*>(data) + kModuleHeaderSize, sizeof notice);
      {
        std::lock_guard<std::mutex> hold(g_notice_lock);
        g_notices.push_back(notice);
      }
      // The reply is laid out as the request was: a header, then the record directly behind it at
      // kModuleHeaderSize. Row 42 is an arbitrary id that the service has to repeat in its later
      // notices.
      EncodeLinkRecord(ModuleReplyHeader{kModuleHeaderSize, 0, 0, sizeof(DownloadReply)}, reply);
      const DownloadReply answer{sizeof(DownloadReply), 42, kCommandNone};
      std::memcpy(static_cast<char*>(reply) + kModuleHeaderSize, &answer, sizeof answer);
    }
  }
  if (code == KERNEL_MSG_MODULE_MESSAGE && capacity >= 4) {
    // Counted so that a test can tell a download that was decided without asking from one where
    // the answer happened to give the same result.
    ++g_questions;
    // The atomic is loaded into a plain variable first, so that memcpy copies a settled value.
    const std::uint32_t answer = g_answer;
    std::memcpy(reply, &answer, 4);
  }
  return 0;
}

// Runs the real set-up and service programs as child processes in a private root. A test writes
// settings to the registry, installs, starts the service and talks to it through peer_. Settings
// written after the start take effect once MOD_SETTINGS_CHANGED is sent, and WaitForBlock then
// shows when the service has caught up.
class NgrdServiceTest : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
      const std::string name = entry.path().filename().string();
      // The programs are linked, not copied, so a write through a link would land in the shared
      // build folder. The log and every file whose name begins with registry.db are left out,
      // which keeps one test's registry from reaching another's.
      if (!entry.is_regular_file() || name == "orvex.log" || name.rfind("registry.db", 0) == 0) continue;
      fs::create_symlink(entry.path(), Path(name));
    }
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue, (win::LinuxToWindowsPath(root()) + u"\\").c_str());
    // The proxy and the mail relay on ports of their own, free when the
    // test began.
    ::close(ListenLoopback(&proxy_port_));
    ::close(ListenLoopback(&pop3_port_));
    // These ports are written before any install, and the tests later reach the service on them,
    // so the install has to keep values that are already there.
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    WriteRegistryDword(key.get(), u"ProxyPort", proxy_port_);
    WriteRegistryDword(key.get(), u"Pop3RelayPort", pop3_port_);
  }
  void TearDown() override {
    peer_.Close();
    // The guard matters beyond tidiness: kill() with -1 signals every process the user may signal,
    // and -1 is what service_ holds when no child runs.
    if (service_ > 0) {
      kill(service_, SIGKILL);
      orvex::testing::WaitChild(service_);
    }
    // The base comes last because the service works inside the root until it has been killed and
    // reaped.
    RootedTest::TearDown();
  }

  // Runs the set-up program to its end and returns its exit code, 0 for success. Its error output
  // stays in setup-err.txt, which tests print when an install fails.
  int Setup(const char* action) {
    const auto run = orvex::testing::RunProgramAndRead(Path("orvexsetup"), {action, Path("svc_ngrd.so")},
                                                       Path("setup-out.txt"), Path("setup-err.txt"));
    return run.exit_code;
  }

  // Starts the service and connects peer_ once it has reported ready. False means that it could
  // not be started, ended early, stayed silent too long or could not be connected to.
  bool StartService(TransportCallback on_message = &IgnoreKernelMessage) {
    service_ = orvex::testing::StartProgram(Path("orvexsvc"), {}, Path("out.txt"), Path("journal.txt"));
    if (service_ < 0) return false;
    // At most 3000 rounds of 10 ms, about 30 seconds plus the time the checks take.
    for (int i = 0; i < 3000; ++i) {
      if (ReadFileBytes(Path("out.txt")).find("ready\n") != std::string::npos) return peer_.Connect(on_message);
      // waitpid returns the pid once the child has ended, and thereby reaps it. service_ goes back
      // to -1 so that TearDown neither signals nor waits for a pid that may by then belong to
      // another process. The comma expression returns false.
      if (waitpid(service_, nullptr, WNOHANG) == service_) return service_ = -1, false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Out of time with the child still running: service_ stays set, so TearDown ends it.
    return false;
  }

  // The published block {size, state, generation}.
  bool Block(std::uint32_t block[3]) {
    // Three 32-bit words make 12 bytes. A shorter block fails the length check instead of being
    // read half filled.
    DWORD length = 12;
    return ReadBlock(peer_, block, &length) && length == 12;
  }
  // Polls, because the block is read apart from any request. The tests see state 1 when the module
  // is on, 2 when off and 3 when the proxy port can't be bound. The generation counts the settings
  // changes the service has taken in.
  bool WaitForBlock(std::uint32_t state, std::uint32_t generation) {
    return orvex::testing::WaitUntil([&] {
      std::uint32_t block[3] = {};
      return Block(block) && block[0] == 12 && block[1] == state && block[2] == generation;
    });
  }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }

  // After the install: downloads of this test's agent are held.
  static constexpr const WCHAR* kTestAgent = u"TestAgent\\outside_ngrd_service_test";
  void ActivateTestAgent() {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    // Entries are separated by a bar. The test's agent comes second, so a match also shows that
    // the list is searched past its first entry.
    WriteRegistryString(key.get(), u"active_ua_list", (std::u16string(u"Other\\x|") + kTestAgent).c_str());
  }

  orvex::testing::ControlCentrePeer peer_;
  // -1 while no child is running.
  pid_t service_ = -1;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t pop3_port_ = 0;
};

// Set-up runs as a process of its own, so everything checked here has gone through the registry.
// The file handed over is svc_ngrd.so, while the registration names it svc_ngrd.dll in Windows
// form.
TEST_F(NgrdServiceTest, InstallRegistersTheModuleAndSavesTheSettingsAndUninstallRemovesBoth) {
  ASSERT_EQ(Setup("install"), 0) << ReadFileBytes(Path("setup-err.txt"));
  const std::u16string folder = win::LinuxToWindowsPath(root()) + u"\\";
  EXPECT_EQ(orvex::testing::ReadText(kModuleKey, u"Filename"), folder + u"svc_ngrd.dll");
  EXPECT_EQ(orvex::testing::ReadText(kModuleKey, u"StandardUI"), folder + u"ui_ngrd.dll");
  orvex::testing::Key key;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kModuleKey.c_str(), 0, win::KEY_READ, key.out()), 0);
  DWORD id = 0;
  EXPECT_EQ(ReadRegistryDword(key, u"ID", &id), 1);
  EXPECT_EQ(id, kNgrd);
  auto settings = std::make_unique<NgrdSettings>();
  EXPECT_EQ(LoadNgrdSettings(settings.get(), false, kAllGroups), 1);
  EXPECT_EQ(settings->Hook, 1u);
  EXPECT_EQ(settings->ui_progress_alpha, 210u);
  // The third slot of the default port list. The next test replaces this list and finds the later
  // slots cleared.
  EXPECT_EQ(settings->HTTP_ports[2], 3128);

  ASSERT_EQ(Setup("uninstall"), 0);
  EXPECT_FALSE(orvex::testing::Exists(kModuleKey));
}

// The document has to be complete on disk before Setup runs, since the install reads it from
// another process. It starts as a bare root element, and kXmlFindOrCreate adds the module's
// settings node.
TEST_F(NgrdServiceTest, InstallSavesTheSettingsTheDocumentHolds) {
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("setup.xml"), "<ORVEX_SETUP />"));
  const std::u16string document = win::LinuxToWindowsPath(Path("setup.xml"));
  SetupDoc* doc = SetupDocOpen(document.c_str(), kNgrd, kXmlFindOrCreate);
  ASSERT_NE(doc, nullptr);
  ASSERT_NE(doc->settings, nullptr);
  auto settings = std::make_unique<NgrdSettings>();
  // Defaults first, so that the fields not changed below are written with ordinary values and not
  // with whatever the structure held.
  DefaultNgrdSettings(settings.get(), kAllGroups);
  settings->Hook = 0;
  settings->Nt_server = 1;
  // One port in the text fills slot 0 and clears the rest: the list read back is 8080, 0 and so
  // on, with no default port such as 3128 left behind.
  ParsePortList(u"8080", settings->HTTP_ports);
  ASSERT_EQ(NgrdSettingsToXml(doc->doc, doc->settings, settings.get(), kAllGroups), 1);
  ASSERT_EQ(SetupDocSave(document.c_str(), doc), 1);

  ASSERT_EQ(Setup("install"), 0) << ReadFileBytes(Path("setup-err.txt"));
  auto back = std::make_unique<NgrdSettings>();
  ASSERT_EQ(LoadNgrdSettings(back.get(), true, kAllGroups), 1);
  EXPECT_EQ(back->Hook, 0u);
  EXPECT_EQ(back->Nt_server, 1u);
  EXPECT_EQ(back->HTTP_ports[0], 8080);
  EXPECT_EQ(back->HTTP_ports[1], 0);
  EXPECT_NE(ReadFileBytes(Path("logs/setup.log")).find("NGRDPLG Status: Install case end"), std::string::npos);
}

TEST_F(NgrdServiceTest, PublishesItsStateAndAnswersItsRequests) {
  ASSERT_EQ(Setup("install"), 0);
  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_TRUE(WaitForBlock(1, 0)) << Journal();

  auto state = peer_.Request(kNgrd, MOD_GET_STATE, "");
  EXPECT_EQ(state.header.status, 0u);
  EXPECT_EQ(state.header.value, 1u);

  // Off: Enabled written, state 2, published.
  const std::uint32_t off[2] = {0, 0};
  // The payload is two 32-bit words, 8 bytes, and the first one switches the module: 0 for off, 1
  // for on.
  EXPECT_EQ(peer_.Request(kNgrd, MOD_ENABLE, std::string(reinterpret_cast<const char*>(off), 8)).header.status, 0u);
  EXPECT_TRUE(WaitForBlock(2, 0));
  EXPECT_EQ(peer_.Request(kNgrd, MOD_GET_STATE, "").header.value, 2u);
  orvex::testing::Key key;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, 0, win::KEY_READ, key.out()), 0);
  // Preset to a value that is neither 0 nor 1, so a read that stored nothing can't pass for "off".
  DWORD enabled = 7;
  EXPECT_EQ(ReadRegistryDword(key, u"Enabled", &enabled), 1);
  EXPECT_EQ(enabled, 0u);

  // Settings changed: the generation rises each time.
  EXPECT_EQ(peer_.Request(kNgrd, MOD_SETTINGS_CHANGED, "").header.status, 0u);
  // The generation counts on while the module is off, and the state stays 2.
  EXPECT_TRUE(WaitForBlock(2, 1));
  EXPECT_EQ(peer_.Request(kNgrd, MOD_SETTINGS_CHANGED, "").header.status, 0u);
  EXPECT_TRUE(WaitForBlock(2, 2));

  // The repair rebinds and restarts nothing: off, nothing listens (0).
  auto repair = peer_.Request(kNgrd, 0x30001, "");
  EXPECT_EQ(repair.header.status, 0u);
  EXPECT_EQ(repair.header.value, 0u);
  // With WNOHANG, 0 means that the child exists and has not ended, so this is still the process
  // started above.
  EXPECT_EQ(waitpid(service_, nullptr, WNOHANG), 0);
  // The next command number is not known to the module and is refused with a status, not ignored.
  EXPECT_EQ(peer_.Request(kNgrd, 0x30002, "").header.status, kStatusNotHandled);
}

TEST_F(NgrdServiceTest, TheProxyDeliversCleanDownloadsAndRefusesThreats) {
  ASSERT_EQ(Setup("install"), 0);
  ActivateTestAgent();
  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_TRUE(WaitForBlock(1, 0)) << Journal();

  std::string answer = ThroughProxy(proxy_port_, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nclean");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The last 9 characters are the 4 that end the head and the 5 of the body, so nothing was added
  // behind the content.
  EXPECT_EQ(answer.substr(answer.size() - 9), "\r\n\r\nclean") << answer;

  answer = ThroughProxy(proxy_port_, std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                                         std::to_string(ORVEX_SAMPLE_EICAR_LENGTH) + "\r\n\r\n" + ORVEX_SAMPLE_EICAR);
  // The refusal replaces the whole answer: it names the threat, and no part of the sample's own
  // text may appear in it.
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer << Journal();
  EXPECT_NE(answer.find("EICAR"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("STANDARD-ANTIVIRUS"), std::string::npos) << answer;
  std::error_code error;
  // Neither download may leave its held copy behind. is_empty returns false on an error, so a
  // missing folder fails the check too.
  EXPECT_TRUE(fs::is_empty(Path("ngrd-held"), error));
  // The agent was noted once in the module's list.
  {
    // Two downloads with the same agent have gone through by now. An exact match with a single
    // entry shows that the second did not add a duplicate.
    orvex::testing::Key key;
    ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kModuleKey.c_str(), 0, win::KEY_READ, key.out()), 0);
    WCHAR list[256] = {};
    EXPECT_EQ(ReadRegistryString(key, u"UserAgentList", list, 256), 1);
    EXPECT_EQ(std::u16string(list), kTestAgent);
  }
  // An agent that is not active: streamed, the threat only reported.
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    WriteRegistryString(key.get(), u"active_ua_list", u"");
  }
  // The emptied list counts only after this request. It is also what raises the generation to 1 in
  // the checks below.
  ASSERT_EQ(peer_.Request(kNgrd, MOD_SETTINGS_CHANGED, "").header.status, 0u);
  answer = ThroughProxy(proxy_port_, std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                                         std::to_string(ORVEX_SAMPLE_EICAR_LENGTH) + "\r\n\r\n" + ORVEX_SAMPLE_EICAR);
  EXPECT_NE(answer.find("STANDARD-ANTIVIRUS"), std::string::npos) << answer;
  EXPECT_TRUE(WaitForBlock(1, 1));

  // Off: the port is let go; repair while on binds it again (1).
  const std::uint32_t off[2] = {0, 0};
  EXPECT_EQ(peer_.Request(kNgrd, MOD_ENABLE, std::string(reinterpret_cast<const char*>(off), 8)).header.status, 0u);
  // Switching off and on changes the state alone. The generation stays at 1 throughout, since no
  // settings change was announced.
  EXPECT_TRUE(WaitForBlock(2, 1));
  EXPECT_TRUE(ThroughProxy(proxy_port_, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").empty());
  const std::uint32_t on[2] = {1, 0};
  EXPECT_EQ(peer_.Request(kNgrd, MOD_ENABLE, std::string(reinterpret_cast<const char*>(on), 8)).header.status, 0u);
  EXPECT_TRUE(WaitForBlock(1, 1));
  EXPECT_EQ(peer_.Request(kNgrd, 0x30001, "").header.value, 1u);
}

// CONNECT through the service's proxy to `port`: the answer's status line.
std::string TunnelStatus(std::uint16_t proxy_port, std::uint16_t port) {
  const int fd = orvex::testing::ConnectLoopback(proxy_port);
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reads just the first line, with its line end. An accepted tunnel stays open, so waiting for
  // the proxy to close would never finish.
  std::string out;
  char c;
  while (out.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  ::close(fd);
  return out;
}

// The same port is tried before and after it is added to the settings, so the two status lines
// differ only because of the list.
TEST_F(NgrdServiceTest, TunnelsGoOnlyToTheTunnelPortsOfTheSettings) {
  std::uint16_t port = 0;
  // Nothing accepts on this socket. The system completes connections to a listening socket by
  // itself, which is enough for the proxy to report the tunnel as established.
  const int server = ListenLoopback(&port);
  ASSERT_EQ(Setup("install"), 0);
  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_TRUE(WaitForBlock(1, 0)) << Journal();
  EXPECT_EQ(TunnelStatus(proxy_port_, port), "HTTP/1.1 403 Forbidden\r\n");
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    // The remaining slots are zero. With the port in the second place, a check of the first slot
    // alone would not let it through.
    const std::uint16_t ports[kPortSlots] = {443, port};
    ASSERT_EQ(WritePortList(key.get(), u"TunnelPorts", ports), 1);
  }
  ASSERT_EQ(peer_.Request(kNgrd, MOD_SETTINGS_CHANGED, "").header.status, 0u);
  EXPECT_TRUE(WaitForBlock(1, 1));
  EXPECT_EQ(TunnelStatus(proxy_port_, port), "HTTP/1.1 200 Connection established\r\n");
  ::close(server);
}

TEST_F(NgrdServiceTest, MailWithAThreatIsMarkedAndEmptiedThroughTheRelay) {
  const std::string infected = "From: eve@example.org\r\nSubject: Invoice\r\nMIME-Version: 1.0\r\n"
                               "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
                               "--XYZ\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
                               "--XYZ\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\n" +
                               orvex::testing::Base64Lines(ORVEX_SAMPLE_EICAR) + "\r\n--XYZ--\r\n";
  const std::string clean = "From: bob@example.org\r\nSubject: Hello\r\n\r\nHello.\r\n";
  // POP3 numbers messages from 1, so RETR 1 fetches the clean mail and RETR 2 the infected one.
  orvex::testing::Pop3Server server({clean, infected});
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    // The settings of the install, with this test's server as the POP3 port.
    ASSERT_EQ(Setup("install"), 0);
    const std::uint16_t ports[kPortSlots] = {server.port()};
    ASSERT_EQ(WritePortList(key.get(), u"POP3_ports", ports), 1);
  }

  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_TRUE(WaitForBlock(1, 0)) << Journal();
  const int fd = orvex::testing::ConnectLoopback(pop3_port_);
  ASSERT_GE(fd, 0);
  // Returns one line including its line feed, or what came before the connection closed, which may
  // be an empty string.
  auto line = [&] {
    std::string text;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && (text.push_back(c), c != '\n')) {
    }
    return text;
  };
  // Sends one command and returns the first line of the answer. After RETR the message itself is
  // still waiting and has to be taken with body() before the next command.
  auto ask = [&](const std::string& command) {
    ::send(fd, (command + "\r\n").data(), command.size() + 2, MSG_NOSIGNAL);
    return line();
  };
  auto body = [&] {
    std::string text;
    // Stops at the line holding a single dot, which is not part of the message, or at an empty
    // string when the connection has closed.
    for (std::string next = line(); !next.empty() && next != ".\r\n"; next = line()) text += next;
    return text;
  };
  EXPECT_EQ(line().rfind("+OK", 0), 0u);
  // The user name carries the mail server behind the "@", with its port. That is how the relay
  // learns where to connect.
  EXPECT_EQ(ask("USER alice@127.0.0.1:" + std::to_string(server.port())), "+OK\r\n");
  EXPECT_EQ(ask("PASS secret"), "+OK\r\n");
  EXPECT_EQ(ask("RETR 1").rfind("+OK", 0), 0u);
  // The clean mail is compared in full: one header line is added at the end of the head, and
  // everything else arrives unchanged.
  EXPECT_EQ(body(), "From: bob@example.org\r\nSubject: Hello\r\nX-NGRD-Check: clean\r\n\r\nHello.\r\n");
  EXPECT_EQ(ask("RETR 2").rfind("+OK", 0), 0u);
  const std::string delivered = body();
  EXPECT_NE(delivered.find("Subject: [virus EICAR"), std::string::npos) << delivered << Journal();
  EXPECT_NE(delivered.find("X-NGRD-Check: infected (EICAR"), std::string::npos) << delivered;
  // 40 Base64 characters hold 30 bytes of the sample. Their absence shows that the attachment was
  // emptied and not just marked in the subject.
  EXPECT_EQ(delivered.find(orvex::testing::Base64Lines(ORVEX_SAMPLE_EICAR).substr(0, 40)), std::string::npos);
  EXPECT_EQ(ask("QUIT"), "+OK bye\r\n");
  ::close(fd);
  std::error_code error;
  EXPECT_TRUE(fs::is_empty(Path("ngrd-held"), error));
}

// Whether the process has a socket listening on 127.0.0.1:`port`.
bool Listens(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local_address = 0, local_port = 0, state = 0;
    unsigned long inode = 0;
    // Fields marked with a star are skipped and not counted, so a full match gives 4. Ports are in
    // hexadecimal, so 1F90 is 8080, and state 0A is a listening socket.
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local_address,
                    &local_port, &state, &inode) == 4 &&
        local_port == port && state == 0x0A)
      inodes.push_back("socket:[" + std::to_string(inode) + "]");
  }
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  // With an error code, a process that has gone yields no entries instead of an exception, and the
  // result is false.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

TEST_F(NgrdServiceTest, WithoutTheRegistrationNeitherRelayListens) {
  ASSERT_EQ(Setup("install"), 0);
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    // Written after the install, which saves Hook as 1.
    WriteRegistryDword(key.get(), u"Hook", 0);
  }
  ASSERT_TRUE(StartService()) << Journal();
  // The block is awaited before the checks for silence, as a service still starting up would not
  // be listening either. State 1 here shows that the state does not follow the Hook setting.
  EXPECT_TRUE(WaitForBlock(1, 0)) << Journal();
  // Asked of the service's own sockets: another test may listen on a port
  // that was free when this one began.
  EXPECT_FALSE(Listens(service_, proxy_port_));
  EXPECT_FALSE(Listens(service_, pop3_port_));
  // Registered again: both listen.
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    WriteRegistryDword(key.get(), u"Hook", 1);
  }
  ASSERT_EQ(peer_.Request(kNgrd, MOD_SETTINGS_CHANGED, "").header.status, 0u);
  EXPECT_TRUE(WaitForBlock(1, 1));
  EXPECT_TRUE(Listens(service_, proxy_port_));
  EXPECT_TRUE(Listens(service_, pop3_port_));
}

TEST_F(NgrdServiceTest, APortThatCannotBeBoundGivesState3) {
  std::uint16_t taken = 0;
  // Held open across the start of the service, so its attempt to bind the same port has to fail.
  const int holder = ListenLoopback(&taken);
  RegistryKey key;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
  WriteRegistryDword(key.get(), u"ProxyPort", taken);
  ASSERT_EQ(Setup("install"), 0);
  ASSERT_TRUE(StartService()) << Journal();
  EXPECT_TRUE(WaitForBlock(3, 0)) << Journal();
  // The port is still taken, so the repair reports 0. Once the holder is closed the same request
  // succeeds, and the state returns to 1 with the generation still 0.
  EXPECT_EQ(peer_.Request(kNgrd, 0x30001, "").header.value, 0u);
  ::close(holder);
  EXPECT_EQ(peer_.Request(kNgrd, 0x30001, "").header.value, 1u);
  EXPECT_TRUE(WaitForBlock(1, 0)) << Journal();
}

// Threat texts the event log holds for the module.
int ThreatEvents(const std::string& log_bytes) {
  // Counts records, not occurrences: a record that names the threat twice adds one.
  int count = 0;
  const auto log = orvex::testing::ParseRecordLog(log_bytes);
  for (const auto& record : log.records) {
    if (record.module_id != kNgrd) continue;
    // The record's bytes are UTF-16 text. They are copied into a string of half as many units, so
    // 11 bytes would give 5 units and the odd last byte is dropped.
    std::u16string text(record.data.size() / 2, u'\0');
    std::memcpy(text.data(), record.data.data(), text.size() * 2);
    if (text.find(u"EICAR") != std::u16string::npos) ++count;
  }
  return count;
}

TEST_F(NgrdServiceTest, ThreatsAreLoggedAndAskedAboutUnlessBlocked) {
  const std::string eicar = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                            std::to_string(ORVEX_SAMPLE_EICAR_LENGTH) + "\r\n\r\n" + ORVEX_SAMPLE_EICAR;
  // In the third case the prepared answer is yes and the download is still refused, as blocking
  // asks nobody. In the fourth the answer is no and it is still delivered, since a streamed
  // download is not held for an answer.
  struct Case {
    DWORD block;
    std::uint32_t answer;
    bool delivered;
    int questions;
    bool active = true;  // an inactive agent's download is streamed: nothing to ask
  } const cases[] = {{0, kAnswerYes, true, 1}, {0, win::IDNO, false, 1}, {1, kAnswerYes, false, 0},
                     {0, win::IDNO, true, 0, false}};
  ASSERT_EQ(Setup("install"), 0);
  ActivateTestAgent();
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    // Without a delay the notices are due at once, even for a download as short as the sample.
    WriteRegistryDword(key.get(), u"ui_progress_display_delay", 0);
  }
  ASSERT_TRUE(StartService(&AnswerProxy)) << Journal();
  // The log is not cleared between cases, so the expected count grows by exactly one with each,
  // delivered or not.
  int logged = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.block * 10 + test.answer);
    {
      RegistryKey key;
      ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
      WriteRegistryDword(key.get(), u"http_auto_block", test.block);
      // The list is emptied and never filled again, so a case with an inactive agent has to stay
      // last in the table.
      if (!test.active) WriteRegistryString(key.get(), u"active_ua_list", u"");
    }
    ASSERT_EQ(peer_.Request(kNgrd, MOD_SETTINGS_CHANGED, "").header.status, 0u);
    // The answer, the counter and the notices are reset before the download starts, so that what
    // is found afterwards comes from this case alone.
    g_answer = test.answer;
    g_questions = 0;
    {
      std::lock_guard<std::mutex> hold(g_notice_lock);
      g_notices.clear();
    }
    const std::string answer = ThroughProxy(proxy_port_, eicar);
    EXPECT_EQ(answer.find("STANDARD-ANTIVIRUS") != std::string::npos, test.delivered) << answer;
    EXPECT_EQ(answer.rfind(test.delivered ? "HTTP/1.1 200 " : "HTTP/1.1 403 ", 0), 0u) << answer;
    EXPECT_EQ(g_questions, test.questions);
    // Read without waiting: the event has to be in the log by the time the client's connection has
    // closed.
    EXPECT_EQ(ThreatEvents(ReadFileBytes(Path("logs/warnlog.dat"))), ++logged);
    // The notices: the first without a row id, the last with the given one and the end.
    std::lock_guard<std::mutex> hold(g_notice_lock);
    // Stops the test here when notices are missing, as front() and back() need an element.
    ASSERT_GE(g_notices.size(), 2u);
    EXPECT_EQ(g_notices.front().size, sizeof(DownloadNotice));
    EXPECT_EQ(g_notices.front().id, -1);
    EXPECT_EQ(g_notices.front().total, ORVEX_SAMPLE_EICAR_LENGTH);
    EXPECT_EQ(std::u16string(g_notices.front().url).find(u"/file.bin"), std::u16string(g_notices.front().url).size() - 9);
    EXPECT_EQ(g_notices.back().id, 42);
    EXPECT_EQ(g_notices.back().downloaded, -1);
  }
}

// ---- The UI plug-in against the running service --------------------------------------

// The control centre's side for the plug-in, played by the test: code 14
// copies the module's published block, module requests go to the service.
orvex::testing::ControlCentrePeer* g_peer = nullptr;
// Each code the plug-in sent to its host, in order, so that a test can count requests.
std::vector<DWORD> g_codes;
// Stands between the plug-in and the service. Calls below 0x10000 are for the host itself and only
// 1 and 14 are answered. The others travel to the service, whose status becomes the return value
// and whose value goes to *result.
DWORD ORVEX_STDCALL PeerHost(DWORD module_id, DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void* out,
                             DWORD* out_length, DWORD* result) {
  g_codes.push_back(code);
  if (code == 1) return kStatusOk;
  if (code == 14) {
    if (!out || !out_length || !result) return kStatusBadArgument;
    *result = ReadBlock(*g_peer, out, out_length) ? 1 : 0;
    return *result ? kStatusOk : kStatusBadArgument;
  }
  if (code < 0x10000) return kStatusNotHandled;
  // A null input is sent as an empty payload.
  const auto reply = g_peer->Request(module_id, code, in ? std::string(static_cast<const char*>(in), in_length) : "");
  // A broken link is reported apart from a refusal by the module, because the reply header means
  // nothing without a reply.
  if (reply.transport != 0) return kStatusTransportFailed;
  if (result) *result = reply.header.value;
  return reply.header.status;
}

using testing::AnswerNext;
using testing::Click;
using testing::Then;

// Adds the user interface to the running service. Dialogs are modal, so a test queues its action
// with Then() before opening one, and AnswerNext runs it when the dialog appears.
class NgrdServiceUiTest : public NgrdServiceTest {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    win::SetDialogShownHook(AnswerNext);
  }
  void SetUp() override {
    NgrdServiceTest::SetUp();
    g_peer = &peer_;
    g_codes.clear();
    testing::ResetAnswers();
  }
  void TearDown() override {
    // The plug-in loses its host before g_peer is cleared and the link closed, so no call can
    // reach PeerHost with a null peer.
    SetNgrdHost(nullptr, 0);
    g_peer = nullptr;
    NgrdServiceTest::TearDown();
  }
};

// OK in the settings dialog: the values reach the registry, the service
// hears 0x10014 and raises the generation, and the module object reads the
// settings again on the status change that follows.
TEST_F(NgrdServiceUiTest, SettingsChangedReachTheServiceAndComeBackAsANewGeneration) {
  ASSERT_EQ(Setup("install"), 0);
  ASSERT_TRUE(StartService()) << Journal();
  ASSERT_TRUE(WaitForBlock(1, 0)) << Journal();
  CNgrdUiModule module;
  ASSERT_EQ(module.Init(&PeerHost), 0u);
  module.SetWindows(0, 0);
  EXPECT_EQ(module.state_block().state, 1u);
  EXPECT_EQ(module.panel_source(), &kRunningPanel);
  EXPECT_EQ(module.settings_head().ui_progress_alpha, 210u);

  Then([](win::HWND dialog) {
    auto* settings = dynamic_cast<CNgrdSettingsDlg*>(afx::CWnd::FromHandlePermanent(dialog));
    ASSERT_NE(settings, nullptr);
    // The page is brought up first, since the lines below work on controls in its window.
    ASSERT_TRUE(settings->sheet_.SetActivePage(2));
    // The service runs: the repair button is there.
    EXPECT_TRUE(win::IsWindowEnabled(win::GetDlgItem(settings->adv_.m_hWnd, IDC_ADV_REPAIR)));
    win::SendDlgItemMessageW(settings->adv_.m_hWnd, IDC_ADV_ALPHA, win::TBM_SETPOS, win::TRUE, 120);
    Click(dialog, win::IDOK);
  });
  EXPECT_EQ(module.OnButton(0), 1u);
  // Exactly one request for the whole dialog, not one for each page or changed value.
  EXPECT_EQ(std::count(g_codes.begin(), g_codes.end(), kRequestSettingsChanged), 1);
  ASSERT_TRUE(WaitForBlock(1, 1)) << Journal();
  // The test plays the control centre and reports the change itself. It waits for generation 1
  // first, because the module would otherwise read the old block.
  module.OnStatusChanged();
  EXPECT_EQ(module.applied_generation(), 1u);
  EXPECT_EQ(module.settings_head().ui_progress_alpha, 120u);

  // Cancel sends nothing.
  g_codes.clear();
  Then([](win::HWND dialog) {
    Click(dialog, win::IDCANCEL);
  });
  module.OnButton(0);
  EXPECT_EQ(std::count(g_codes.begin(), g_codes.end(), kRequestSettingsChanged), 0);
  module.Release();
}

TEST_F(NgrdServiceUiTest, RepairAndItsButtonAgainstTheService) {
  ASSERT_EQ(Setup("install"), 0);
  ASSERT_TRUE(StartService()) << Journal();
  CNgrdUiModule module;
  module.Init(&PeerHost);
  DWORD changed = 0;
  // The call passes through PeerHost to the service and back. The value 1 says that the proxy is
  // listening after the repair.
  EXPECT_EQ(module.CallHost(kRequestRepair, 0, nullptr, 0, nullptr, nullptr, &changed), 0u);
  EXPECT_EQ(changed, 1u);
  DWORD state = 0;
  EXPECT_EQ(module.CallHost(kRequestState, 0, nullptr, 0, nullptr, nullptr, &state), 0u);
  EXPECT_EQ(state, 1u);
}

// Without svc_ngrd among the service's modules the kernel side does not
// answer: the repair button stays off.
TEST_F(NgrdServiceUiTest, WithoutTheKernelSideModuleTheRepairButtonIsOff) {
  // No install comes first, so no slot holds the module's id and requests to it have nobody to
  // answer them.
  ASSERT_TRUE(StartService()) << Journal();
  CNgrdUiModule module;
  module.Init(&PeerHost);
  // The host is set by hand because the dialog is run directly here and not through the module's
  // button.
  SetNgrdHost(&PeerHost, kNgrd);
  Then([](win::HWND dialog) {
    auto* settings = dynamic_cast<CNgrdSettingsDlg*>(afx::CWnd::FromHandlePermanent(dialog));
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(settings->sheet_.SetActivePage(2));
    EXPECT_FALSE(win::IsWindowEnabled(win::GetDlgItem(settings->adv_.m_hWnd, IDC_ADV_REPAIR)));
    Click(dialog, win::IDCANCEL);
  });
  RunNgrdSettingsDialog(&module);
  // An empty queue shows that the dialog really appeared and the checks inside the action ran.
  // Without this, a dialog that never opened would pass.
  EXPECT_TRUE(testing::Answers().answers.empty());
}

}  // namespace
}  // namespace orvex::ngrd
