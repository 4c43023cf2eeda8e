// The internet monitor's UI plug-in as the control centre binds it: the
// real ui_ngrd.so through its OrvexIoctl with a host callback of the
// test's own, and its module object in the test's process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/resource_chain.h"
#include "common/ui/ui_module.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/shellapi.h"
#include "platform/ui/winuser.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/ngrd_module.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/plugins/ngrd_test_host.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex::ngrd {
namespace {

using testing::Host;
using testing::TestHostCallback;

// Two fixtures exercise the plug-in: one goes through the exported OrvexIoctl of the loaded
// library, the other builds CNgrdUiModule objects in the test's own process. Both talk to the one
// process-wide Host() record, so each SetUp clears its calls and puts its state block back to
// running, generation 0. A test changes that block, the saved settings or the queued dialog
// answers, sends a code, and then checks the reply and the calls the host recorded. The library
// stays loaded between tests and may hold state from an earlier one, so a test that depends on a
// change of state sets its starting point first.
constexpr DWORD kNgrd = ModuleId("NGRD");

// The plug-in as a file: loaded once per path for the whole process.
OrvexIoctlFn LoadPlugin(const std::string& linux_path) {
  HMODULE module = win::LoadLibraryW(win::LinuxToWindowsPath(linux_path).c_str());
  if (!module) return nullptr;
  // The library is not freed, so the pointer stays valid for the rest of the process. A missing
  // export gives null here, just as a failed load does above.
  return reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(module, "OrvexIoctl"));
}

OrvexIoctlFn Plugin() {
  // The load runs once, on the first call. A failure is kept too: each SetUp then stops at its
  // check for null.
  static OrvexIoctlFn ioctl = LoadPlugin(std::string(ORVEX_BIN_DIR) + "/ui_ngrd.so");
  return ioctl;
}

DWORD Call(DWORD code, const void* in = nullptr, DWORD in_length = 0, void* out = nullptr, DWORD* out_length = nullptr,
           DWORD* result = nullptr) {
  // Everything after the code has a default, so a test names only the buffers its code needs.
  return Plugin()(kNgrd, 0, 0, code, in, in_length, out, out_length, result);
}

using testing::AnswerNext;
using testing::Click;
using testing::Then;

class NgrdPlugin : public orvex::testing::RootedTest {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    // Each modal dialog that shows is handed to AnswerNext, which runs the next answer queued with
    // Then or cancels the dialog when none is left. Without the hook nothing would end the dialog
    // and the call that opened it would not return.
    win::SetDialogShownHook(AnswerNext);
  }
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_NE(Plugin(), nullptr);
    Host().Clear();
    // Word 1 of the block is the running state and word 2 the settings generation. Tests change
    // both, and Host() outlives each test, so they are put back here.
    Host().block[1] = 1;
    Host().block[2] = 0;
    Host().state_status = 0;
    testing::ResetAnswers();
    // The data pointer is the callback's own address, not the address of a variable holding it.
    // The same loaded library gets this call before each test, so UI_INIT has to accept being
    // repeated.
    ASSERT_EQ(Call(UI_INIT, reinterpret_cast<const void*>(&TestHostCallback), sizeof(ModuleCallback)), 0u);
  }
};

TEST_F(NgrdPlugin, AnswersTheQueryAndDescribesButtonZeroOnly) {
  DWORD result = 0;
  EXPECT_EQ(Call(UI_QUERY, nullptr, 0, nullptr, nullptr, &result), 0u);
  EXPECT_EQ(result, 1u);
  auto description = std::make_unique<PanelDescription>();
  DWORD length = sizeof(PanelDescription);
  ASSERT_EQ(Call(UI_GET_PANEL_DESCRIPTION, nullptr, 0, description.get(), &length), 0u);
  EXPECT_EQ(std::u16string(description->captions[0]), u"Настройка");
  EXPECT_EQ(std::u16string(description->captions[1]), u"");
  EXPECT_EQ(description->button_flags[0], 2u);  // the host unlocks the settings first
  for (int i = 1; i < kPanelButtons; ++i) EXPECT_EQ(description->button_flags[i], 1u);
  // The module id is checked as well as the code: UI_QUERY succeeded above, and the same code
  // under another module's id is refused.
  EXPECT_EQ(Plugin()(ModuleId("FGRD"), 0, 0, UI_QUERY, nullptr, 0, nullptr, nullptr, &result), kStatusWrongModule);
}

TEST_F(NgrdPlugin, DownloadNoticesAreCheckedForSize) {
  std::vector<std::uint8_t> notice(kDownloadNoticeSize, 0x11);
  std::uint8_t reply[16];
  // The filler makes a write visible: a refused notice must leave the caller's reply area as it
  // was.
  std::memset(reply, 0xAB, sizeof(reply));
  DWORD capacity = sizeof(reply);
  EXPECT_EQ(Call(kDownloadNotice, notice.data(), kDownloadNoticeSize - 1, reply, &capacity), kStatusBadArgument);
  for (std::uint8_t b : reply) EXPECT_EQ(b, 0xAB);
  // The notice now has its full size, so the capacity of 11 bytes is the reason for the refusal,
  // and it has a status of its own.
  capacity = 11;
  EXPECT_EQ(Call(kDownloadNotice, notice.data(), kDownloadNoticeSize, reply, &capacity), kStatusBufferTooSmall);
  for (std::uint8_t b : reply) EXPECT_EQ(b, 0xAB);
  capacity = sizeof(reply);
  // Both buffers are valid here, so the refusal comes from the code alone.
  EXPECT_EQ(Call(0x40001, notice.data(), kDownloadNoticeSize, reply, &capacity), kStatusNotHandled);
  EXPECT_EQ(Call(0x50000), kStatusNotHandled);
}

TEST_F(NgrdPlugin, AStateChangeRebuildsThePanelOnce) {
  Host().block[1] = 0;
  EXPECT_EQ(Call(UI_STATUS_CHANGED), 0u);  // whatever state the plug-in held: now stopped
  // Drops what the first change sent, since it may or may not have rebuilt the panel depending on
  // the state left by an earlier test. Counting starts from a known stopped state.
  Host().Clear();
  Host().block[1] = 1;
  EXPECT_EQ(Call(UI_STATUS_CHANGED), 0u);
  // Code 1 is the host call that marks a rebuild. Stopped to running makes the count 1, running to
  // stopped makes it 2, and a repeated stopped leaves it at 2.
  EXPECT_EQ(Host().Count(1), 1);
  Host().block[1] = 0;
  EXPECT_EQ(Call(UI_STATUS_CHANGED), 0u);
  EXPECT_EQ(Host().Count(1), 2);
  EXPECT_EQ(Call(UI_STATUS_CHANGED), 0u);
  EXPECT_EQ(Host().Count(1), 2);
  {
    // Count and Codes take this same lock, which is not recursive, so they must not be called
    // inside this block.
    std::lock_guard<std::mutex> hold(Host().lock);
    // The length is given because the text holds zero bytes; built from the literal alone, the
    // string would end after its first byte.
    const std::string four("\x04\0\0\0", 4);
    for (const auto& call : Host().calls) {
      if (call.code == 1) {
        EXPECT_EQ(call.in, four);
      }
      if (call.code == 14) {
        EXPECT_TRUE(call.had_result);  // the control centre needs one
      }
    }
  }
  // A failed call leaves the state as it was.
  Host().state_status = 12;
  // The block now says running, but the host returns its failure status before copying the block,
  // so the plug-in must not act on it and the count stays at 2.
  Host().block[1] = 1;
  EXPECT_EQ(Call(UI_STATUS_CHANGED), 0u);
  EXPECT_EQ(Host().Count(1), 2);
}

TEST_F(NgrdPlugin, ButtonsOneAndOthersAndTheSettingsDialogCancelled) {
  // Starts at a value no button answers with, so the 0 expected from button 1 must have been
  // written by the call.
  DWORD result = 9;
  DWORD button = 1;
  EXPECT_EQ(Call(UI_BUTTON, &button, 4, nullptr, nullptr, &result), 0u);
  EXPECT_EQ(result, 0u);
  button = 3;
  EXPECT_EQ(Call(UI_BUTTON, &button, 4, nullptr, nullptr, &result), 0u);
  EXPECT_EQ(result, 1u);
  button = 0;
  // The answer is queued before the button is pressed, because the call runs the dialog and
  // returns only once it has ended.
  Then([](win::HWND dialog) {
    EXPECT_EQ(win::GetWindowTextString(dialog), u"Настойки NGRD");
    Click(dialog, win::IDCANCEL);
  });
  EXPECT_EQ(Call(UI_BUTTON, &button, 4, nullptr, nullptr, &result), 0u);
  EXPECT_EQ(result, 1u);
  // One dialog in the whole test: buttons 1 and 3 opened none.
  EXPECT_EQ(testing::Answers().shown, 1);
  // Code 0x10014 tells the kernel side about new settings, and a cancelled dialog must not send
  // it.
  EXPECT_EQ(Host().Count(0x10014), 0);
}

TEST_F(NgrdPlugin, TheSettingsDialogEndedWithOkTellsTheKernelSide) {
  DWORD result = 0, button = 0;
  Then([](win::HWND dialog) { Click(dialog, win::IDOK); });
  EXPECT_EQ(Call(UI_BUTTON, &button, 4, nullptr, nullptr, &result), 0u);
  EXPECT_EQ(Host().Count(0x10014), 1);
  // A fresh structure is filled from the registry, so the check sees what OK stored and not what
  // the dialog held in memory.
  auto settings = std::make_unique<NgrdSettings>();
  EXPECT_EQ(LoadNgrdSettings(settings.get(), false, kDialogMask), 1);  // written
}

TEST_F(NgrdPlugin, HelpGoesToTheHostWithTheHelpFile) {
  const DWORD context = 10502;
  // The test host answers code 24 with kStatusNotHandled, so the 0 here shows that the host's
  // status is not passed on.
  EXPECT_EQ(Call(UI_HELP, &context, 4), 0u);
  std::lock_guard<std::mutex> hold(Host().lock);
  ASSERT_FALSE(Host().calls.empty());
  const auto& call = Host().calls.back();
  EXPECT_EQ(call.code, 24u);
  ASSERT_GE(call.in.size(), 12u);
  std::uint32_t head[3];
  std::memcpy(head, call.in.data(), 12);
  EXPECT_EQ(head[1], context);
  // The name follows a head of three 32-bit words and ends with a two-byte terminator, hence 12 +
  // 2 = 14 bytes off the size. For the 11 letters of ui_ngrd.chm the data is 36 bytes, and (36 -
  // 14) / 2 = 11.
  std::u16string file(reinterpret_cast<const char16_t*>(call.in.data() + 12), (call.in.size() - 14) / 2);
  EXPECT_EQ(file, u"ui_ngrd.chm");
}

// The resource library beside the plug-in comes onto the chain; a copy of
// the plug-in without it uses its own texts.
TEST_F(NgrdPlugin, TheResourceLibraryFromItsFolderOrItsOwnResources) {
  HMODULE chain[kResourceChainSlots];
  GetResourceChain(chain);
  bool found = false;
  for (HMODULE module : chain) {
    WCHAR path[win::MAX_PATH] = {};
    // Slots of the chain may be empty and are passed over.
    if (module && win::GetModuleFileNameW(module, path, win::MAX_PATH))
      found |= std::u16string(path).ends_with(u"res_ngrd.so");
  }
  EXPECT_TRUE(found);

  // The copy stands in the test's root without res_ngrd.so beside it. Its different path makes it
  // a separate module, so the library held by Plugin() is not touched.
  std::filesystem::copy_file(std::string(ORVEX_BIN_DIR) + "/ui_ngrd.so", Path("ui_ngrd.so"));
  OrvexIoctlFn alone = LoadPlugin(Path("ui_ngrd.so"));
  ASSERT_NE(alone, nullptr);
  // The copy has its own state and needs its own UI_INIT; the one in SetUp reached only the first
  // library.
  ASSERT_EQ(alone(kNgrd, 0, 0, UI_INIT, reinterpret_cast<const void*>(&TestHostCallback), sizeof(ModuleCallback),
                  nullptr, nullptr, nullptr),
            0u);
  auto description = std::make_unique<PanelDescription>();
  DWORD length = sizeof(PanelDescription);
  ASSERT_EQ(alone(kNgrd, 0, 0, UI_GET_PANEL_DESCRIPTION, nullptr, 0, description.get(), &length, nullptr), 0u);
  EXPECT_EQ(std::u16string(description->captions[0]), u"Настройка");
}

// ---- The module object in this process ---------------------------------------------------

class NgrdModuleObject : public orvex::testing::RootedTest {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    RootedTest::SetUp();
    Host().Clear();
    Host().block[1] = 1;
    Host().block[2] = 0;
    Host().state_status = 0;
  }
  void TearDown() override {
    // The host callback is shared by the process and outlives the module object. Clearing it lets
    // the test without a callback hold in whatever order the tests run.
    SetNgrdHost(nullptr, 0);
    RootedTest::TearDown();
  }
};

TEST_F(NgrdModuleObject, WithoutAnObjectOrACallback) {
  // With no object the answer is kStatusNotInitialised, even for UI_QUERY.
  EXPECT_EQ(NgrdIoctl(nullptr, kNgrd, 0, 0, UI_QUERY, nullptr, 0, nullptr, nullptr, nullptr), kStatusNotInitialised);
  CNgrdUiModule module;
  DWORD result = 0;
  EXPECT_EQ(module.CallHost(0x10008, 0, nullptr, 0, nullptr, nullptr, &result), kStatusTransportFailed);
  EXPECT_EQ(NgrdCallHost(11, 0, nullptr, 0, nullptr, nullptr, &result), kStatusTransportFailed);
  module.OnStatusChanged();  // no host: nothing changes
  // The test host's block says running, but nobody has asked it, so the module keeps the stopped
  // panel it starts with.
  EXPECT_EQ(module.panel_source(), &kStoppedPanel);
}

TEST_F(NgrdModuleObject, SetWindowsMakesTheHiddenWindowAndLoadsTheHead) {
  auto settings = std::make_unique<NgrdSettings>();
  DefaultNgrdSettings(settings.get(), kAllGroups);
  // Differs from the default of 210, so finding 77 later proves that SetWindows read the saved
  // settings.
  settings->ui_progress_alpha = 77;
  ASSERT_EQ(SaveNgrdSettings(settings.get(), kAllGroups), 1);
  CNgrdUiModule module;
  module.Init(&TestHostCallback);
  module.SetWindows(0, 0);
  EXPECT_EQ(Host().Count(14), 1);  // the state first
  EXPECT_EQ(module.panel_source(), &kRunningPanel);
  ASSERT_NE(module.hidden_window(), 0u);
  EXPECT_EQ(win::GetWindowTextString(module.hidden_window()), u"NHW2");
  EXPECT_TRUE(win::GetWindowLongW(module.hidden_window(), win::GWL_STYLE) & static_cast<win::LONG>(win::WS_POPUP));
  EXPECT_FALSE(win::IsWindowVisible(module.hidden_window()));
  EXPECT_EQ(module.settings_head().ui_progress_alpha, 77u);
  module.Release();
  EXPECT_EQ(module.hidden_window(), 0u);
  // Its class went with it: the library may be unloaded now.
  win::WNDCLASSW again{};
  // A class name can be registered only once at a time, so this registration succeeds only if
  // Release has unregistered the module's class.
  again.lpfnWndProc = win::DefWindowProcW;
  again.lpszClassName = u"OrvexNgrdHidden";
  EXPECT_NE(win::RegisterClassW(&again), 0);
  // Frees the name again for the tests whose SetWindows makes the same window.
  win::UnregisterClassW(u"OrvexNgrdHidden", 0);
}

TEST_F(NgrdModuleObject, SetWindowsMakesTheDownloadPopupThatNoticesFill) {
  auto settings = std::make_unique<NgrdSettings>();
  DefaultNgrdSettings(settings.get(), kAllGroups);
  // With this set, a notice alone must bring up the popup; the test does nothing else to show it.
  settings->ui_auto_show_progress = 1;
  settings->ui_progress_alpha = 150;
  ASSERT_EQ(SaveNgrdSettings(settings.get(), kAllGroups), 1);
  CNgrdUiModule module;
  module.Init(&TestHostCallback);
  module.SetWindows(0, 0);
  const win::HWND popup = module.popup().window();
  ASSERT_NE(popup, 0u);
  EXPECT_EQ(module.popup().tray_icon_count(), 12);
  EXPECT_EQ(std::u16string(module.popup().tray_tip().GetString()), u"NGRD: Файлы загружены");
  win::BYTE alpha = 0;
  ASSERT_TRUE(win::GetLayeredWindowAttributes(popup, nullptr, &alpha, nullptr));
  EXPECT_EQ(alpha, 150);
  DownloadNotice notice{};
  notice.size = sizeof(notice);
  notice.id = -1;
  notice.total = -1;
  DownloadReply reply{};
  DWORD length = sizeof(reply);
  ASSERT_EQ(module.ControlEx(0, 0, kDownloadNotice, &notice, sizeof(notice), &reply, &length, nullptr), kStatusOk);
  // Runs the messages that are waiting before the popup and its tray icon are checked.
  win::PumpPendingMessages();
  EXPECT_TRUE(win::IsWindowVisible(popup));
  EXPECT_TRUE(module.popup().tray_shown());
  // Release ends the downloads with the popup.
  module.Release();
  EXPECT_FALSE(win::IsWindow(popup));
  EXPECT_TRUE(module.popup().Records().empty());
  EXPECT_TRUE(win::ui::testing::TrayIcons().empty());
}

TEST_F(NgrdModuleObject, ANewGenerationReloadsTheSettings) {
  CNgrdUiModule module;
  module.Init(&TestHostCallback);
  // Nothing is saved yet, so the module takes the defaults here, at generation 0.
  module.SetWindows(0, 0);
  auto settings = std::make_unique<NgrdSettings>();
  DefaultNgrdSettings(settings.get(), kAllGroups);
  settings->ui_progress_alpha = 33;
  ASSERT_EQ(SaveNgrdSettings(settings.get(), kAllGroups), 1);
  module.OnStatusChanged();
  EXPECT_EQ(module.settings_head().ui_progress_alpha, 210u);  // same generation: not read again
  // The generation in the state block is the signal to read again: saving 33 changed nothing while
  // it stayed at 0, and moving it to 1 brings the new value in.
  Host().block[2] = 1;
  module.OnStatusChanged();
  EXPECT_EQ(module.settings_head().ui_progress_alpha, 33u);
  EXPECT_EQ(module.applied_generation(), 1u);
  module.Release();
}

TEST_F(NgrdModuleObject, TheApplicationsHelpTakesTheContextsLowHalf) {
  CNgrdUiModule module;
  module.Init(&TestHostCallback);
  CNgrdUiApp app;
  app.WinHelp(0x0003280A, &module);
  std::lock_guard<std::mutex> hold(Host().lock);
  ASSERT_FALSE(Host().calls.empty());
  const auto& call = Host().calls.back();
  ASSERT_EQ(call.code, 24u);
  std::uint32_t context = 0;
  // The context is the second word of the help data, at byte 4. Of 0x0003280A only the low 16
  // bits, 0x280A, may arrive there.
  std::memcpy(&context, call.in.data() + 4, 4);
  EXPECT_EQ(context, 0x280Au);
}

TEST_F(NgrdModuleObject, FOneAloneIsTheHelpKey) {
  // A modifier key left down by another test would turn F1 into a key combination, and the first
  // check would fail.
  orvex::testing::ReleaseModifierKeys();
  win::MSG msg{};
  msg.message = win::WM_KEYDOWN;
  msg.wParam = win::VK_F1;
  EXPECT_TRUE(HandleHelpKey(&msg, 0));
  msg.wParam = win::VK_F2;
  EXPECT_FALSE(HandleHelpKey(&msg, 0));
}

}  // namespace
}  // namespace orvex::ngrd
