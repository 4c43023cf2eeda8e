// The approval of suspicious files from end to end: the real kernel
// service holds a queued file, tells the control centre, whose main window
// (offscreen) shows the balloon; its click runs the approval list, whose
// answer goes back to the service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/system_helpers.h"
#include "console/dialog_hooks.h"
#include "console/main_window.h"
#include "console/sample_dialogs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/shellapi.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/support/child_process.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;
using orvex::testing::WriteFileBytes;

const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

// The list's controls.
constexpr int kListId = 1162;
constexpr int kStopAskingId = 201;
constexpr int kSendId = 1190;

// What the approval list does when it is shown: the buttons it clicks.
std::atomic<int> g_lists_shown{0};
std::vector<int> g_clicks;

void AnswerDialog(HWND dialog) {
  if (!win::GetDlgItem(dialog, kListId)) {
    win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
    return;
  }
  ++g_lists_shown;
  for (int id : g_clicks) {
    if (id == win::IDCANCEL)
      win::PostMessageW(dialog, win::WM_COMMAND, win::IDCANCEL, 0);
    else
      win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0);
  }
}

struct Case {
  const char* what;
  std::vector<int> clicks;
  double approved;      // request 23 sub-command 2 afterwards
  DWORD sample_enable;  // stored afterwards
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class SampleApprovalTest : public RootedTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(PrepareWindowRoot(this->root()));
    g_lists_shown = 0;
    g_clicks.clear();
    win::SetDialogShownHook(&AnswerDialog);
    Dialogs().approve_samples = &RunSampleList;
    // Queued files wait for the user's approval.
    KernelSettings kernel{};
    LoadKernelSettings(&kernel, kKernelGroupSamples, 1);
    kernel.SampleEnable = 1;
    ASSERT_TRUE(SaveKernelSettings(&kernel, kKernelGroupSamples));
  }
  void TearDown() override {
    CloseWindow();
    service_.Kill();
    win::SetDialogShownHook(nullptr);
    Dialogs() = ConsoleDialogs{};
    win::ui::testing::RemoveAllTrayIcons();
    RootedTest::TearDown();
  }

  bool StartService() {
    return service_.StartAndWait(orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")),
                                 Path("out.txt"));
  }
  bool Open() {
    window_ = std::make_unique<CMainWnd>();
    if (!window_->Create(102, nullptr)) return false;
    win::PumpPendingMessages();
    std::intptr_t result = 0;
    return !win::DialogEnded(window_->m_hWnd, &result);
  }
  void CloseWindow() {
    if (window_ && window_->m_hWnd) window_->DestroyWindow();
    window_.reset();
    win::ui::testing::RemoveAllTrayIcons();
  }
  void Pump(DWORD ms = 20) { SleepWithMessages(ms); }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }
  bool Journaled(const std::string& line) {
    return WaitUntil([&] { return Journal().find(line) != std::string::npos; }, 10000);
  }

  // A file under the root queued with operation 4: the service's answer.
  std::uint32_t Queue(const std::string& name) {
    EXPECT_TRUE(WriteFileBytes(Path(name), "suspicious bytes of " + name));
    const std::string request = orvex::testing::SendFileRequest(win::LinuxToWindowsPath(Path(name)));
    std::uint32_t answer = 0;
    EXPECT_EQ(window_->KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &answer,
                                     sizeof(answer)),
              0u);
    return answer;
  }
  // The samples' balloon on screen, the window's messages pumped meanwhile.
  bool SamplesBalloonShown() {
    return WaitUntil(
        [&] {
          Pump();
          return window_->balloon_on_screen() == static_cast<int>(kBalloonSamples);
        },
        15000);
  }
  double Approved() {
    const std::uint32_t ask = kSuspiciousStatistics;
    double value = -1;
    EXPECT_EQ(window_->KernelRequest(KERNEL_SUSPICIOUS_FILES, &ask, 4, &value, 8), 0u);
    return value;
  }
  std::size_t Waiting() {
    const std::uint32_t ask[2] = {kSuspiciousList, kSuspiciousListMaximum};
    std::vector<std::uint8_t> reply(kSuspiciousListReplySize);
    EXPECT_EQ(window_->KernelRequest(KERNEL_SUSPICIOUS_FILES, ask, sizeof(ask), reply.data(),
                                     static_cast<DWORD>(reply.size())),
              0u);
    std::uint32_t count = 0;
    std::memcpy(&count, reply.data(), 4);
    return count;
  }

  ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
};

TEST_P(SampleApprovalTest, AHeldFileIsToldOfAndTheListsAnswerGoesBack) {
  const Case& c = GetParam();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  EXPECT_EQ(window_->balloon_on_screen(), -1);
  ASSERT_EQ(Queue("held.bin"), kSampleQueued);
  // Message 22: the samples' balloon, with its texts.
  ASSERT_TRUE(SamplesBalloonShown());
  ASSERT_TRUE(Journaled("suspicious files: the control centre was told (answer 1)"));
  win::ui::testing::BalloonInfo balloon;
  ASSERT_TRUE(win::ui::testing::CurrentBalloon(window_->m_hWnd, 0, &balloon));
  EXPECT_EQ(balloon.title, u"Orvex - Отправка подозрительных файлов");
  // Its click runs the list on the file that waits.
  g_clicks = c.clicks;
  ASSERT_TRUE(win::ui::testing::ClickBalloon(window_->m_hWnd, 0));
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pump();
        return g_lists_shown.load() == 1 && window_->balloon_on_screen() < 0;
      },
      10000));
  EXPECT_EQ(Approved(), c.approved);
  EXPECT_EQ(Waiting(), c.approved == 1 ? 0u : 1u);
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupSamples, 1);
  EXPECT_EQ(kernel.SampleEnable, c.sample_enable);
  // The service read its settings again (request 9) when it was told to
  // stop asking: the next file is approved at once.
  ASSERT_EQ(Queue("next.bin"), kSampleQueued);
  EXPECT_EQ(Approved(), c.approved + (c.sample_enable == 2 ? 1 : 0));
  if (c.approved == 0) {
    // A file still waits: the next control centre is told of it too.
    CloseWindow();
    ASSERT_TRUE(Open());
    ASSERT_TRUE(SamplesBalloonShown());
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, SampleApprovalTest,
                         ::testing::Values(Case{"send", {kSendId}, 1, 1},
                                           Case{"send and stop asking", {kStopAskingId, kSendId}, 1, 2},
                                           Case{"cancel", {win::IDCANCEL}, 0, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (*p != ' ') name += *p;
                           return name;
                         });

}  // namespace
}  // namespace orvex::console
