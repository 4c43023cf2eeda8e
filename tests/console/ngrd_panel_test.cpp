// The internet monitor's panel in the control centre: svc_ngrd installed by
// the set-up program into the test's root, the real kernel service, the
// main window in this process on the offscreen platform, and ui_ngrd.so
// bound as the module's StandardUI.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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
#include "plugins/ngrd_ui/ngrd_settings.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;

constexpr DWORD kNgrd = ModuleId("NGRD");

std::vector<std::function<void(HWND)>> g_answers;
int g_unexpected = 0;
void AnswerNext(HWND dialog) {
  if (g_answers.empty()) {
    ++g_unexpected;
    win::EndDialog(dialog, win::IDCANCEL);
    return;
  }
  auto answer = std::move(g_answers.front());
  g_answers.erase(g_answers.begin());
  answer(dialog);
}
void Click(HWND dialog, int id) { win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0); }

class NgrdPanelTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    setenv("ORVEX_SESSION", std::to_string(getpid()).c_str(), 1);
    ResetResourceChainForTesting();
    PushResourceModule(win::GetModuleHandleW(nullptr));
    ASSERT_TRUE(WriteInstallDir(root()));
    g_answers.clear();
    g_unexpected = 0;
    win::SetDialogShownHook(&AnswerNext);
    CommonSettings common{};
    LoadCommonSettings(&common, 1);
    common.DontShowSplash = 1;
    SaveCommonSettings(&common, 0xFFFFFFFF);
    {
      // The monitor's proxy and mail relay on ports of their own, free
      // when the test began.
      RegistryKey key;
      ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::ngrd::kNgrdSettingsKey, key.out(), win::KEY_WRITE), 0);
      for (const char16_t* name : {u"ProxyPort", u"Pop3RelayPort"}) {
        std::uint16_t port = 0;
        ::close(orvex::testing::ListenLoopback(&port));
        WriteRegistryDword(key.get(), name, port);
      }
    }
    // The installation: the monitor's files in the root, installed there.
    for (const char* file : {"svc_ngrd.so", "ui_ngrd.so", "res_ngrd.so"})
      std::filesystem::create_symlink(std::string(ORVEX_BIN_DIR) + "/" + file, Path(file));
    const auto setup = orvex::testing::RunProgramAndRead(ORVEX_BIN_DIR "/orvexsetup", {"install", Path("svc_ngrd.so")},
                                                         Path("setup-out.txt"), Path("setup-err.txt"));
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    ASSERT_TRUE(service_.StartAndWait(
        orvex::testing::StartProgram(ORVEX_BIN_DIR "/orvexsvc", {}, Path("out.txt"), Path("journal.txt")),
        Path("out.txt")));
    window_ = std::make_unique<CMainWnd>();
    ASSERT_TRUE(window_->Create(102, nullptr));
    win::PumpPendingMessages();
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
      if (window_->m_hWnd) window_->DestroyWindow();
      window_.reset();
    }
    service_.Kill();
    win::SetDialogShownHook(nullptr);
    EXPECT_TRUE(g_answers.empty());
    EXPECT_EQ(g_unexpected, 0);
    RootedTest::TearDown();
  }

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
    std::uint32_t block[3] = {};
    int slot = -1;
    window_->link().ReadModuleDescription(kNgrd, &slot, block, sizeof(block));
    return {block[0], block[1], block[2]};
  }
  bool WaitForBlock(std::uint32_t state, std::uint32_t generation) {
    return WaitUntil([&] {
      win::PumpPendingMessages();
      return Block() == std::vector<std::uint32_t>{12, state, generation};
    });
  }

  ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
  CModulePanel* panel_ = nullptr;
};

TEST_F(NgrdPanelTest, ThePanelShowsButtonZeroSwitchedOnAndOff) {
  ASSERT_TRUE(WaitForBlock(1, 0));
  ExpectOnlyButtonZero();
  // Off: the service writes Enabled 0 and publishes state 2; the panel is
  // built again from the plug-in's record.
  panel_->OnModuleSwitch();
  ASSERT_TRUE(WaitForBlock(2, 0)) << ReadFileBytes(Path("journal.txt"));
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
  EXPECT_TRUE(g_answers.empty());
  ASSERT_TRUE(WaitForBlock(1, 1)) << ReadFileBytes(Path("journal.txt"));
  auto settings = std::make_unique<ngrd::NgrdSettings>();
  EXPECT_EQ(ngrd::LoadNgrdSettings(settings.get(), false, ngrd::kDialogMask), 1);
  EXPECT_EQ(settings->POP3_ports[0], 110);
  EXPECT_EQ(settings->POP3_ports[1], 995);
  EXPECT_EQ(settings->POP3_ports[2], 0);

  // Cancel sends nothing: the generation stays.
  g_answers.push_back([](HWND dialog) { Click(dialog, win::IDCANCEL); });
  panel_->OnPanelButton(0);
  for (int i = 0; i < 20; ++i) win::PumpPendingMessages();
  EXPECT_EQ(Block(), (std::vector<std::uint32_t>{12, 1, 1}));
}

}  // namespace
}  // namespace orvex::console
