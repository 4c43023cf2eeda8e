// The internet monitor's panel in the control centre: svc_ngrd installed by
// the set-up program into the test's root, the real kernel service, the
// main window in this process on the offscreen platform, and ui_ngrd.so
// bound as the module's StandardUI.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common_settings.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/menus.h"
#include "platform/ui/shellapi.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/ngrd_ui/ngrd_settings.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "outside/engines/samples.h"
#include "tests/support/loopback.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;

// Drives the monitor's panel, settings dialog and download popup end to end, with the service and
// the set-up program as real child processes. The base fixture installs the module, starts the
// service, opens the main window and waits for the module's panel. The road fixture adds an HTTP
// origin and writes the settings before the service starts. Requests then go from a client through
// the proxy to the origin, while the test thread pumps messages so that the window and popup can
// change. Dialogs and menus are answered through hooks, which are plain functions and so keep
// their state in globals.
constexpr DWORD kNgrd = ModuleId("NGRD");

// Answers for the dialogs a test expects, in the order they will open. TearDown demands that the
// list is empty, so a dialog that failed to open also fails the test.
std::vector<std::function<void(HWND)>> g_answers;
int g_unexpected = 0;
void AnswerNext(HWND dialog) {
  if (g_answers.empty()) {
    // A dialog without a queued answer is cancelled at once, since its modal loop would otherwise
    // block the test thread; the count makes TearDown report it.
    ++g_unexpected;
    win::EndDialog(dialog, win::IDCANCEL);
    return;
  }
  // The answer leaves the queue before it runs, so a dialog opened from inside it takes the next
  // answer and not the same one again.
  auto answer = std::move(g_answers.front());
  g_answers.erase(g_answers.begin());
  answer(dialog);
}
// The message is sent, not posted: the button's handler has already run when this returns.
void Click(HWND dialog, int id) { win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0); }

// Order matters in SetUp: settings and ports first, then the install, BeforeService, the service
// and last the window. A failed ASSERT there ends SetUp but TearDown still runs, so TearDown has
// to cope with a missing window.
class NgrdPanelTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    setenv("ORVEX_SESSION", std::to_string(getpid()).c_str(), 1);
    // The resource chain is shared by the whole process, so it is reset for each test before this
    // program's own module is put on it.
    ResetResourceChainForTesting();
    PushResourceModule(win::GetModuleHandleW(nullptr));
    ASSERT_TRUE(WriteInstallDir(root()));
    g_answers.clear();
    g_unexpected = 0;
    win::SetDialogShownHook(&AnswerNext);
    CommonSettings common{};
    // Loaded before it is saved, so that only the splash setting differs from what was there; this
    // has to precede the creation of the main window.
    LoadCommonSettings(&common, 1);
    common.DontShowSplash = 1;
    SaveCommonSettings(&common, 0xFFFFFFFF);
    {
      // The monitor's proxy and mail relay on ports of their own, free
      // when the test began.
      RegistryKey key;
      ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::ngrd::kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
      for (const char16_t* name : {u"ProxyPort", u"Pop3RelayPort"}) {
        // Listening lets the system pick a free port, and closing gives it up again so that the
        // service can bind it later.
        std::uint16_t port = 0;
        ::close(orvex::testing::ListenLoopback(&port));
        WriteRegistryDword(key.get(), name, port);
      }
    }
    // The installation: the monitor's files in the root, installed there.
    for (const char* file : {"svc_ngrd.so", "ui_ngrd.so", "res_ngrd.so"})
      std::filesystem::create_symlink(std::string(ORVEX_BIN_DIR) + "/" + file, Path(file));
    // The set-up program runs to its end here, after the links exist, because it is given the path
    // of the linked service module.
    const auto setup = orvex::testing::RunProgramAndRead(ORVEX_BIN_DIR "/orvexsetup", {"install", Path("svc_ngrd.so")},
                                                         Path("setup-out.txt"), Path("setup-err.txt"));
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    BeforeService();
    ASSERT_TRUE(service_.StartAndWait(
        orvex::testing::StartProgram(ORVEX_BIN_DIR "/orvexsvc", {}, Path("out.txt"), Path("journal.txt")),
        Path("out.txt")));
    window_ = std::make_unique<CMainWnd>();
    ASSERT_TRUE(window_->Create(102, nullptr));
    win::PumpPendingMessages();
    // The module appears in the window only after a refresh has seen it, so each try refreshes,
    // pumps and looks again, for up to ten seconds. The journal is printed if it never comes.
    ASSERT_TRUE(WaitUntil(
        [&] {
          window_->RefreshStatus(1);
          win::PumpPendingMessages();
          PanelRecord* record = window_->FindPanelRecord(kNgrd);
          return record && record->kind == kModuleInTree;
        },
        10000))
        << ReadFileBytes(Path("journal.txt"));
    panel_ = window_->FindPanel(kNgrd);
    ASSERT_NE(panel_, nullptr);
  }
  void TearDown() override {
    if (window_) {
      // The window object can exist without a handle when Create failed, hence the second check.
      // The window goes before the service it is linked to.
      if (window_->m_hWnd) window_->DestroyWindow();
      window_.reset();
    }
    service_.Kill();
    // The hook stays in place until the window is gone, so a dialog raised during the shutdown is
    // still cancelled and counted.
    win::SetDialogShownHook(nullptr);
    EXPECT_TRUE(g_answers.empty());
    EXPECT_EQ(g_unexpected, 0);
    RootedTest::TearDown();
  }

  // After the install, before the kernel service starts.
  virtual void BeforeService() {}

  // Reads the control's own style bit, which does not depend on whether the windows around it are
  // shown.
  bool Shown(int id) {
    return (win::GetWindowLongW(win::GetDlgItem(panel_->m_hWnd, id), win::GWL_STYLE) & win::WS_VISIBLE) != 0;
  }
  void ExpectOnlyButtonZero() {
    EXPECT_TRUE(Shown(kPanelButtonFirst));
    EXPECT_EQ(win::GetWindowTextString(win::GetDlgItem(panel_->m_hWnd, kPanelButtonFirst)), u"Настройка");
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(Shown(kPanelButtonFirst + i)) << i;
    EXPECT_EQ(panel_->description().button_flags[0], 2u);
  }
  // The published {size, state, generation}.
  std::vector<std::uint32_t> Block() {
    // Zeroed first: if the read leaves the block untouched the result is {0, 0, 0}, which can't
    // equal an expected block, as those begin with the size 12 (three 32-bit values).
    std::uint32_t block[3] = {};
    int slot = -1;
    window_->link().ReadModuleDescription(kNgrd, &slot, block, sizeof(block));
    return {block[0], block[1], block[2]};
  }
  // All three values must match at the same moment. A generation that has already passed the
  // expected one therefore runs into the time limit; waiting for 1 does not accept 2.
  bool WaitForBlock(std::uint32_t state, std::uint32_t generation) {
    return WaitUntil([&] {
      win::PumpPendingMessages();
      return Block() == std::vector<std::uint32_t>{12, state, generation};
    });
  }

  ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
  // Found in the window, not owned here; it must not be used once window_ has been reset.
  CModulePanel* panel_ = nullptr;
};

TEST_F(NgrdPanelTest, ThePanelShowsButtonZeroSwitchedOnAndOff) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  ExpectOnlyButtonZero();
  // Off: the service writes Enabled 0 and publishes state 2; the panel is
  // built again from the plug-in's record.
  panel_->OnModuleSwitch();
  // The generation is still 0: switching the module changes its state, while the settings test
  // below sees the generation rise.
  ASSERT_TRUE(WaitForBlock(2, 0)) << ReadFileBytes(Path("journal.txt"));
  // The published block changes before the panel does; the window learns of it through a refresh,
  // so the buttons are checked only after the panel itself reports state 2.
  ASSERT_TRUE(WaitUntil([&] {
    window_->RefreshStatus(1);
    win::PumpPendingMessages();
    return panel_->state() == 2;
  }));
  ExpectOnlyButtonZero();
}

TEST_F(NgrdPanelTest, ButtonZeroOpensTheSettingsAndOkReachesTheService) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  g_answers.push_back([](HWND dialog) {
    EXPECT_EQ(win::GetWindowTextString(dialog), u"Настойки NGRD");
    // The POP3 page's ports, inside the sheet inside the dialog.
    HWND ports = 0;
    // The enumeration reaches nested children, which GetDlgItem on the dialog would not. The
    // callback captures nothing, so the handle found travels back through the LPARAM.
    win::EnumChildWindows(
        dialog,
        [](HWND child, win::LPARAM found) -> win::BOOL {
          if (win::GetDlgCtrlID(child) == 6001) *reinterpret_cast<HWND*>(found) = child;
          return TRUE;
        },
        reinterpret_cast<win::LPARAM>(&ports));
    ASSERT_NE(ports, 0u);
    win::SetWindowTextW(ports, u"110, 995");
    Click(dialog, win::IDOK);
  });
  panel_->OnPanelButton(0);
  // Checked straight after the button call: the dialog was opened and answered within it.
  EXPECT_TRUE(g_answers.empty());
  // Generation 1 shows that the running service took the new settings, and the load below that
  // they were stored: "110, 995" becomes 110 and 995 with 0 in the next slot.
  ASSERT_TRUE(WaitForBlock(1, 1)) << ReadFileBytes(Path("journal.txt"));
  auto settings = std::make_unique<ngrd::NgrdSettings>();
  EXPECT_EQ(ngrd::LoadNgrdSettings(settings.get(), false, ngrd::kDialogMask), 1);
  EXPECT_EQ(settings->POP3_ports[0], 110);
  EXPECT_EQ(settings->POP3_ports[1], 995);
  EXPECT_EQ(settings->POP3_ports[2], 0);

  // Cancel sends nothing: the generation stays.
  g_answers.push_back([](HWND dialog) { Click(dialog, win::IDCANCEL); });
  panel_->OnPanelButton(0);
  // Gives a wrongly sent change some rounds of messages to show itself before the block is
  // compared.
  for (int i = 0; i < 20; ++i) win::PumpPendingMessages();
  EXPECT_EQ(Block(), (std::vector<std::uint32_t>{12, 1, 1}));
}

// ---- The road: downloads through the monitor's proxy, shown in the popup --------

// An origin on loopback: "/big" 3 MB at about 1 MB/s with its length,
// "/chunked" 1 MB in chunks, "/slow" 4 MB at 1 MB/s, "/eicar" the test file.
class RoadOrigin {
 public:
  RoadOrigin() {
    // The pattern depends on the index alone (index 1 gives 7919 >> 5 = 247), so every origin
    // serves the same "/big" and a body from one can be compared with another's.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 7919) >> 5);
    fd_ = orvex::testing::ListenLoopback(&port_);
    // Started in the constructor's body, when all members, including those declared after the
    // thread, have been initialised.
    thread_ = std::thread([this] { Loop(); });
  }
  ~RoadOrigin() {
    // The flag is set before the shutdown wakes accept, so the loop sees it and ends. Only after
    // joining that loop can sessions_ no longer grow, and its threads be joined. Each session
    // waits for its peer to close, so the peers must be gone or going by then.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (std::thread& t : sessions_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& big() const { return big_; }
  bool slow_done() const { return slow_done_; }

 private:
  static bool Send(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      // A send may take only part of the text, so the loop continues from where it stopped.
      // Without MSG_NOSIGNAL, a peer that has closed, as in the abort test, would end the whole
      // test process with SIGPIPE.
      const ssize_t sent = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += static_cast<std::size_t>(sent);
    }
    return true;
  }
  void Loop() {
    while (!stop_) {
      // Close-on-exec keeps the connection out of programs the tests start meanwhile, such as
      // curl, which would otherwise hold it open.
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      sessions_.emplace_back([this, client] { Serve(client); });
    }
  }
  void Serve(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head.push_back(c);
    // For "GET /big HTTP/1.1" begin is 4 and the next space is at 8, giving "/big". A connection
    // closed before sending anything yields an empty path, matches no branch and is simply closed.
    const std::size_t begin = head.find(' ') + 1;
    const std::string path = head.substr(begin, head.find(' ', begin) - begin);
    constexpr std::size_t kPiece = 64 * 1024;
    if (path == "/big" || path == "/slow") {
      const std::string body = path == "/big" ? big_ : std::string(4 * 1024 * 1024, 's');
      bool ok = Send(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      // One piece each 62 ms: "/big" is 48 pieces in about 3 seconds, "/slow" 64 pieces in about
      // 4. That leaves the tests time to watch rows and choose from menus.
      for (std::size_t at = 0; ok && at < body.size() && !stop_; at += kPiece) {
        ok = Send(client, body.substr(at, kPiece));
        std::this_thread::sleep_for(std::chrono::milliseconds(62));  // about 1 MB/s
      }
      // Stays false when a send failed, which is how the abort test knows that the origin was cut
      // off before its end.
      if (path == "/slow" && ok) slow_done_ = true;
    } else if (path == "/chunked") {
      bool ok = Send(client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; ok && i < 16 && !stop_; ++i) {
        // The chunk length is hexadecimal: 10000 is 65536, the size of one piece. Each chunk has a
        // letter of its own, 'a' to 'p'.
        ok = Send(client, "10000\r\n" + std::string(kPiece, static_cast<char>('a' + i)) + "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(62));
      }
      if (ok) Send(client, "0\r\n\r\n");
    } else if (path == "/eicar") {
      Send(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(ORVEX_SAMPLE_EICAR)) + "\r\n\r\n" +
                       ORVEX_SAMPLE_EICAR);
    }
    ::shutdown(client, SHUT_WR);
    // Waits for the peer to close after the end of the body was signalled. Closing with unread
    // input could reset the connection and lose bytes still on their way.
    while (::recv(client, &c, 1, 0) > 0) {
    }
    ::close(client);
  }

  std::string big_ = std::string(3 * 1024 * 1024, '\0');
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> slow_done_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

// A download by this process through the proxy, on a thread of its own.
struct RoadDownload {
  // The URL in the request line is absolute, as a proxy expects. The thread reads until the proxy
  // closes the connection, so done, and the join in the destructor, wait for that.
  RoadDownload(std::uint16_t proxy, const std::string& url) {
    thread = std::thread([this, proxy, url] {
      const int fd = orvex::testing::ConnectLoopback(proxy);
      const std::string request = "GET " + url + " HTTP/1.1\r\nHost: x\r\nUser-Agent: RoadAgent\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[65536];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        std::lock_guard<std::mutex> hold(lock);
        raw.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
      // Set after the last append, so a test that has seen it true may read raw without the lock.
      done = true;
    });
  }
  ~RoadDownload() { thread.join(); }
  int Status() {
    std::lock_guard<std::mutex> hold(lock);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before 12. More than 12 bytes
    // means that all three digits are there; until then the status is 0.
    return raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0;
  }
  std::string Body() {
    std::lock_guard<std::mutex> hold(lock);
    const std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
  }
  std::size_t Received() {
    std::lock_guard<std::mutex> hold(lock);
    return raw.size();
  }
  std::mutex lock;
  std::string raw;
  std::atomic<bool> done{false};
  std::thread thread;
};

// The popup as the control centre shows it: its rows' texts and bars.
struct RoadRow {
  std::u16string first, second;
  int position = 0;
  HWND name_control = 0;
};

// origin_ is a member, so it is already listening when SetUp calls BeforeService, and it outlives
// TearDown, where the service holding connections to it is killed.
class NgrdRoadTest : public NgrdPanelTest {
 protected:
  // Written before the service starts, so the tests find these settings in force at generation 0
  // and need send no change request.
  void BeforeService() override {
    // This process ("RoadAgent") and curl are active agents; no delay,
    // downloads stay held whatever their size.
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::ngrd::kNgrdSettingsKey, key.out(),
                              win::KEY_READ | win::KEY_WRITE),
              0);
    WriteRegistryString(key.get(), u"active_ua_list", u"RoadAgent\\console_ngrd_panel_test|RoadAgent\\curl");
    WriteRegistryDword(key.get(), u"ui_progress_display_delay", 0);
    WriteRegistryDword(key.get(), u"http_auto_passive", 0);
    WriteRegistryDword(key.get(), u"http_auto_block", 1);
    WriteRegistryDword(key.get(), u"http_autodetect", 0);
    // The remaining slots are zero, so the origin's port is the one HTTP port. The last test
    // relies on this with a second origin.
    const std::uint16_t ports[orvex::ngrd::kPortSlots] = {origin_.port()};
    ASSERT_EQ(orvex::ngrd::WritePortList(key.get(), u"HTTP_ports", ports), 1);
    // Reads back the port that SetUp chose, which is why the key is opened for reading too.
    ReadRegistryDword(key.get(), u"ProxyPort", &proxy_port_);
  }
  void TearDown() override {
    // Tray icons are kept for the whole process; removing them stops one left by a failed test
    // from being taken for the next test's popup.
    win::ui::testing::RemoveAllTrayIcons();
    NgrdPanelTest::TearDown();
  }
  std::string Url(const std::string& path, std::uint16_t port = 0) {
    return "http://127.0.0.1:" + std::to_string(port ? port : origin_.port()) + path;
  }
  // The tray icon the popup made, if any.
  bool Icon(win::ui::testing::TrayIconInfo* icon) {
    for (const auto& each : win::ui::testing::TrayIcons())
      if (each.callback_message == win::WM_USER + 22) return *icon = each, true;
    return false;
  }
  // The rows: each is two texts and a bar, made in that order, without ids.
  std::vector<RoadRow> Rows() {
    std::vector<RoadRow> rows;
    win::ui::testing::TrayIconInfo icon;
    if (!Icon(&icon)) return rows;
    std::vector<HWND> made;
    for (HWND child = win::GetWindow(icon.hwnd, win::GW_CHILD); child; child = win::GetWindow(child, win::GW_HWNDNEXT))
      if (win::GetDlgCtrlID(child) == 0) made.push_back(child);
    // Incomplete groups are left out: six controls give rows at 0 and 3, five give one row.
    for (std::size_t i = 0; i + 2 < made.size(); i += 3) {
      RoadRow row;
      row.name_control = made[i];
      row.first = win::GetWindowTextString(made[i]);
      row.second = win::GetWindowTextString(made[i + 1]);
      row.position = static_cast<int>(win::SendMessageW(made[i + 2], win::PBM_GETPOS, 0, 0));
      rows.push_back(row);
    }
    return rows;
  }
  // Pumps until `done` or the time is up.
  bool PumpUntil(const std::function<bool()>& done, int ms = 30000) {
    // The popup lives in this process, so its rows and icon move only while messages are pumped
    // here. Waiting without pumping would never see them change.
    return WaitUntil(
        [&] {
          win::PumpPendingMessages();
          return done();
        },
        ms);
  }
  // The menu on the first row, answered with `command`.
  void ChooseOnFirstRow(win::UINT command) {
    const std::vector<RoadRow> rows = Rows();
    ASSERT_FALSE(rows.empty());
    win::ui::testing::TrayIconInfo icon;
    ASSERT_TRUE(Icon(&icon));
    win::RECT place{};
    win::GetWindowRect(rows[0].name_control, &place);
    win::POINT point{place.left + 2, place.top + 2};
    // The rectangle is in screen coordinates while the mouse message carries client ones, so the
    // point, two pixels inside the row's name, is converted for the popup's window.
    win::ScreenToClient(icon.hwnd, &point);
    g_menu_choice = command;
    g_menu_shown = false;
    win::PopupMenuShownHook previous = win::SetPopupMenuShownHook([](win::HMENU) {
      g_menu_shown = true;
      // An item that can't be chosen closes the menu, as its loop would otherwise keep the sent
      // click from returning.
      if (!win::ChoosePopupMenuItem(g_menu_choice)) win::EndMenu();
    });
    win::SendMessageW(icon.hwnd, win::WM_RBUTTONUP, 0, win::MAKELPARAM(point.x, point.y));
    win::SetPopupMenuShownHook(previous);
    // The plug-in's menu, though the click came through the host's loop.
    EXPECT_TRUE(g_menu_shown);
    win::PumpPendingMessages();
  }

  static inline win::UINT g_menu_choice = 0;
  static inline bool g_menu_shown = false;
  RoadOrigin origin_;
  DWORD proxy_port_ = 0;
};

TEST_F(NgrdRoadTest, AHeldDownloadRisesInItsRowWithTheTrayIconAndArrivesWhole) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  RoadDownload download(static_cast<std::uint16_t>(proxy_port_), Url("/big"));
  std::vector<int> positions;
  bool sized_text = false, tipped = false;
  // Everything about the row is gathered while the download runs, because the row disappears with
  // its end.
  ASSERT_TRUE(PumpUntil([&] {
    for (const RoadRow& row : Rows()) {
      // Only changes are kept: readings of 0, 10, 10, 20 give three positions. The sorted check
      // below then proves that the bar never went back.
      if (positions.empty() || row.position != positions.back()) positions.push_back(row.position);
      sized_text |= row.first.find(u"big (") == 0 && row.first.find(u"/") != std::u16string::npos;
    }
    win::ui::testing::TrayIconInfo icon;
    tipped |= Icon(&icon) && icon.tip == u"NGRD: Файлы загружены";
    return download.done.load();
  }));
  EXPECT_TRUE(sized_text);
  EXPECT_TRUE(tipped);
  EXPECT_GE(positions.size(), 3u) << "the bar rose in steps";
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(download.Status(), 200);
  EXPECT_EQ(orvex::testing::Sha256Hex(download.Body()), orvex::testing::Sha256Hex(origin_.big()));
  // The row and the icon go with the download's end.
  win::ui::testing::TrayIconInfo icon;
  EXPECT_TRUE(PumpUntil([&] { return !Icon(&icon); }, 10000));
}

TEST_F(NgrdRoadTest, AChunkedDownloadShowsItsSizeAloneAndItsSpeed) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  RoadDownload download(static_cast<std::uint16_t>(proxy_port_), Url("/chunked"));
  bool unsized = false, speed = false;
  ASSERT_TRUE(PumpUntil([&] {
    for (const RoadRow& row : Rows()) {
      // Without a Content-Length there is no total, so the text has no slash between two sizes.
      unsized |= row.first.find(u"chunked (") == 0 && row.first.find(u"/") == std::u16string::npos;
      speed |= row.second.find(u"Скорость: ") == 0;
    }
    return download.done.load();
  }));
  EXPECT_TRUE(unsized);
  EXPECT_TRUE(speed);
  // The body arrives without chunk framing: 16 pieces are 1048576 bytes, while the framing would
  // add 9 bytes a chunk and 5 at the end.
  EXPECT_EQ(download.Body().size(), 16u * 65536u);
}

TEST_F(NgrdRoadTest, AbortFromTheRowMenuCutsTheDownloadShort) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  RoadDownload download(static_cast<std::uint16_t>(proxy_port_), Url("/slow"));
  // A position above zero means that the transfer is under way, so the command acts on a running
  // download and not on a row just made.
  ASSERT_TRUE(PumpUntil([&] { return !Rows().empty() && Rows()[0].position > 0; }));
  ChooseOnFirstRow(32773);
  win::ui::testing::TrayIconInfo icon;
  EXPECT_TRUE(PumpUntil([&] { return download.done.load() && !Icon(&icon); }));
  EXPECT_LT(download.Body().size(), 4u * 1024 * 1024);
  EXPECT_FALSE(origin_.slow_done());
}

TEST_F(NgrdRoadTest, PassiveFromTheRowMenuDeliversBeforeTheEnd) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  RoadDownload download(static_cast<std::uint16_t>(proxy_port_), Url("/slow"));
  ASSERT_TRUE(PumpUntil([&] { return !Rows().empty() && Rows()[0].position > 0; }));
  ChooseOnFirstRow(32772);
  bool early = false;
  ASSERT_TRUE(PumpUntil([&] {
    // Any byte counts, headers included, as long as the origin is still sending. A held download
    // would give nothing until the origin had finished.
    early |= download.Received() > 0 && !origin_.slow_done();
    return download.done.load();
  }));
  EXPECT_TRUE(early);
  EXPECT_EQ(download.Body(), std::string(4 * 1024 * 1024, 's'));
}

TEST_F(NgrdRoadTest, AThreatIsRefusedWithoutItsBytesAndLogged) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  RoadDownload download(static_cast<std::uint16_t>(proxy_port_), Url("/eicar"));
  ASSERT_TRUE(PumpUntil([&] { return download.done.load(); }));
  EXPECT_EQ(download.Status(), 403);
  EXPECT_EQ(download.raw.find("STANDARD-ANTIVIRUS"), std::string::npos);
  const std::string log = ReadFileBytes(Path("logs/warnlog.dat"));
  // The name as UTF-16 in little-endian order. The length of 10 is given because the text has zero
  // bytes, at the first of which a plain string would end.
  const std::string wide_eicar("E\0I\0C\0A\0R\0", 10);
  EXPECT_NE(log.find(wide_eicar), std::string::npos);
}

TEST_F(NgrdRoadTest, AKilledClientsRowGoesWithinSixSeconds) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  const pid_t curl = orvex::testing::StartProgram(
      "/usr/bin/curl", {"-s", "-o", "/dev/null", "-A", "RoadAgent", "-x", "http://127.0.0.1:" + std::to_string(proxy_port_),
                        Url("/slow")},
      Path("curl-out.txt"), Path("curl-err.txt"));
  ASSERT_GT(curl, 0);
  ASSERT_TRUE(PumpUntil([&] { return !Rows().empty(); })) << ReadFileBytes(Path("curl-err.txt"));
  kill(curl, SIGKILL);
  // The clock starts once the killed process has been reaped. The wait below is longer than six
  // seconds, so a late removal shows up as a time and not merely as a timeout.
  orvex::testing::WaitChild(curl);
  const auto killed = std::chrono::steady_clock::now();
  win::ui::testing::TrayIconInfo icon;
  EXPECT_TRUE(PumpUntil([&] { return Rows().empty() && !Icon(&icon); }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(6));
}

TEST_F(NgrdRoadTest, ExcludedProgramsAndUnlistedPortsPassWithoutARow) {
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::ngrd::kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
    // The service is already running, so the stored value has no effect on it until the request
    // below; the key is closed before that.
    WriteRegistryString(key.get(), u"exclude_list", u"other|curl");
  }
  ASSERT_TRUE(WaitForBlock(1, 0));
  DWORD length = 0, value = 0;
  ASSERT_EQ(window_->link().ModuleRequest(kNgrd, MOD_SETTINGS_CHANGED, nullptr, 0, nullptr, &length, &value), 0u);
  // Generation 1 confirms that the service has taken the exclusion, so curl can't start under the
  // old settings.
  ASSERT_TRUE(WaitForBlock(1, 1));
  const std::string excluded = Path("excluded.bin");
  const int code = orvex::testing::RunProgram(
      "/usr/bin/curl", {"-s", "-o", excluded, "-A", "RoadAgent", "-x", "http://127.0.0.1:" + std::to_string(proxy_port_),
                        Url("/big")},
      Path("curl-out.txt"), Path("curl-err.txt"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(orvex::testing::Sha256Hex(ReadFileBytes(excluded)), orvex::testing::Sha256Hex(origin_.big()));
  win::ui::testing::TrayIconInfo icon;
  // Nothing was pumped while curl ran, so messages that would make a popup are handled now, before
  // its absence is checked.
  win::PumpPendingMessages();
  EXPECT_FALSE(Icon(&icon));

  // A port that is not an HTTP port of the settings: passed as it comes.
  RoadOrigin other;
  // Declared after the other origin and so destroyed first: the client thread is joined before
  // that origin shuts down.
  RoadDownload download(static_cast<std::uint16_t>(proxy_port_), Url("/big", other.port()));
  bool row = false;
  ASSERT_TRUE(PumpUntil([&] {
    row |= !Rows().empty();
    return download.done.load();
  }));
  EXPECT_FALSE(row);
  EXPECT_EQ(orvex::testing::Sha256Hex(download.Body()), orvex::testing::Sha256Hex(origin_.big()));
}

}  // namespace
}  // namespace orvex::console
