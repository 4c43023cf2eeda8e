// The module panels against the real kernel service with the recording
// kernel-side module (tests/plugins/recording_plugin.cpp, 'TREC') and the
// recording UI plug-in (recording_ui.cpp) registered as its StandardUI; the
// main window in this process on the offscreen platform.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/ui/host_codes.h"
#include "console/gui_utilities.h"
#include "console/host_callback.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "console/settings_dialogs.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/imagelist.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hive_exec.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;

// Path of the service program that Open starts as a child process. The macro must be a string
// literal, because the compiler joins it to the file name.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";
// The same id ties the pieces together: Register writes it as the module's ID, Open waits for its
// panel, and its four letter codes 54 52 45 43 form the name of the log that ModuleCalls reads.
constexpr DWORD kRecordingId = ModuleId("TREC");

// Guards g_boxes. The hook that fills the list runs on whichever thread shows a dialog, so readers
// and the code that clears it take this lock too.
std::mutex g_boxes_lock;
std::vector<std::u16string> g_boxes;
// The command id that AnswerBox posts to a box. It is atomic because the hook reads it outside the
// lock. A test must set it before it triggers the box, since the box is answered as soon as it is
// shown.
std::atomic<int> g_answer{win::IDYES};

// Dialog hook that lets message boxes run unattended: it records the text of control 0xFFFF, the
// id static texts carry, and then answers. A dialog without that control is recorded as an empty
// string, so the number of entries still equals the number of boxes. Text beyond 1023 letters is
// cut.
void AnswerBox(HWND dialog) {
  char16_t text[1024] = {};
  if (HWND label = win::GetDlgItem(dialog, 0xFFFF)) win::GetWindowTextW(label, text, 1024);
  {
    std::lock_guard<std::mutex> hold(g_boxes_lock);
    g_boxes.emplace_back(text);
  }
  // Posted, not sent: the hook returns first and the dialog's own message loop then takes the
  // answer, so the box is not closed while it is still being shown.
  win::PostMessageW(dialog, win::WM_COMMAND, static_cast<win::WPARAM>(g_answer.load()), 0);
}

// Fixture that runs a real service as a child and the main window in the test's own process. A
// test writes the plug-in's settings with Set, calls Open, and then drives panel_ directly.
// Settings that shape binding or the description must be there before Open; those the plug-in
// looks up per call, such as ButtonStatus or Veto, may change afterwards. Results are read back
// from the log files of the module, the plug-in and the service.
class ModulePanelTest : public RootedTest {
 protected:
  // The base class goes first because PrepareWindowRoot needs its root. The box list and the
  // answer are globals that outlive a test, so they are put back to a known state here before the
  // hook can use them.
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(PrepareWindowRoot(this->root()));
    {
      std::lock_guard<std::mutex> hold(g_boxes_lock);
      g_boxes.clear();
    }
    g_answer = win::IDYES;
    win::SetDialogShownHook(&AnswerBox);
  }
  // Runs in reverse order of Open: the window goes while the service still runs, then the service
  // is killed, and the hook is removed after both so that a box shown during the shutdown is still
  // answered. It must also cope with a test that failed before the window was made, and with being
  // called by hand in the middle of a test.
  void TearDown() override {
    // A test may have installed a lambda that refers to its own local variables. Those are gone by
    // now, so the global must not keep it.
    ScanSettingsDialog() = nullptr;
    if (window_) {
      // Create may have failed, or the window may already be destroyed; then there is an object
      // but no handle.
      if (window_->m_hWnd) window_->DestroyWindow();
      window_.reset();
    }
    service_.Kill();
    win::SetDialogShownHook(nullptr);
    RootedTest::TearDown();
  }

  // Writes one number into the key the recording plug-in takes its behaviour from. The key is
  // created if absent and opened otherwise, so repeated calls add to or overwrite earlier
  // settings. A failed assertion leaves this helper but not the calling test.
  void Set(const char16_t* name, DWORD value) {
    RegistryKey key;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\OrvexTest\\RecordingUi", 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
              0);
    ASSERT_EQ(WriteRegistryDword(key.get(), name, value), 1);
  }
  // The recording module with `ui_file` as its StandardUI (none: no value).
  void Register(const std::string& ui_file) {
    RegistryKey key;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Trelane\\ORX\\CurrentVersion\\Modules\\Recording",
                                   0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
              0);
    ASSERT_EQ(WriteRegistryDword(key.get(), u"ID", kRecordingId), 1);
    ASSERT_EQ(WriteRegistryString(key.get(), u"Filename", win::LinuxToWindowsPath(ORVEX_RECORDING_PLUGIN).c_str()), 1);
    // An empty name writes no value, but it does not remove one that an earlier call stored.
    if (!ui_file.empty())
      ASSERT_EQ(WriteRegistryString(key.get(), u"StandardUI", win::LinuxToWindowsPath(ui_file).c_str()), 1);
  }
  // Service, window, and the recording module's panel in the tree.
  void Open(const std::string& ui_file = ORVEX_RECORDING_UI) {
    // The registration is written before the service and the window exist to look for it. The
    // wrapper is needed because a fatal assertion inside Register returns from Register alone.
    ASSERT_NO_FATAL_FAILURE(Register(ui_file));
    // The service's journal.txt is kept by name because later tests search it for "request 3 " to
    // learn whether a change was announced.
    ASSERT_TRUE(service_.StartAndWait(orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")),
                                      Path("out.txt")));
    window_ = std::make_unique<CMainWnd>();
    ASSERT_TRUE(window_->Create(102, nullptr));
    win::PumpPendingMessages();
    // The window belongs to this thread, so nobody else pumps its messages: each round has to
    // refresh the status and pump before it looks. The record may be absent at first, or present
    // but not yet placed in the tree.
    ASSERT_TRUE(WaitUntil(
        [&] {
          window_->RefreshStatus(1);
          win::PumpPendingMessages();
          PanelRecord* record = window_->FindPanelRecord(kRecordingId);
          return record && record->kind == kModuleInTree;
        },
        10000));
    panel_ = window_->FindPanel(kRecordingId);
    ASSERT_NE(panel_, nullptr);
  }
  // Reads the file afresh on each call, so the result is a snapshot. Calls that travel through the
  // service must be awaited with WaitUntil before their lines can be expected here.
  std::vector<std::string> Lines(const std::string& file) const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(Path(file)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The recording module's calls, without its state queries.
  std::vector<std::string> ModuleCalls() const {
    // Only lines that are exactly GET_STATE are dropped; a line that merely starts with it would
    // stay.
    std::vector<std::string> calls = Lines("calls-54524543.txt");
    calls.erase(std::remove(calls.begin(), calls.end(), "GET_STATE"), calls.end());
    return calls;
  }
  // Compares the start of the line only, so "RUN_NOW 2" matches whatever follows on that line, and
  // would also match a longer number such as 20.
  bool ModuleGot(const std::string& prefix) const {
    for (const std::string& line : ModuleCalls())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // UI codes the plug-in saw, as "0x<code>".
  std::vector<std::string> UiCodes() const {
    std::vector<std::string> codes;
    // Cuts at the first space: "0x20000 thread 17 ..." gives "0x20000". A line without a space is
    // kept whole.
    for (const std::string& line : Lines("ui-calls.txt")) codes.push_back(line.substr(0, line.find(' ')));
    return codes;
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::u16string> Boxes() {
    std::lock_guard<std::mutex> hold(g_boxes_lock);
    return g_boxes;
  }
  // A host code relayed by the service for the recording module: the
  // module's code 0x30003 sends host code 48 with {code, data}.
  struct Relayed {
    // 0xFFFF marks a value that never arrived. status is the outcome of the request to the module,
    // while host_status and result come from within the reply and describe the host code itself.
    DWORD status = 0xFFFF, host_status = 0xFFFF, result = 0;
    std::string out;
  };
  // Sends a host or UI code on the round trip through the service and back into this process. The
  // input is six words followed by the bytes of data. The reply starts with two words, the host's
  // status and result, and then up to out_room bytes of output, so the default of 64 makes a
  // buffer of 72 bytes.
  Relayed Relay(DWORD code, const std::string& data, DWORD out_room = 64) {
    std::string input = Words({HOSTUI_CALL_MODULE, 4, kRecordingId, code, 4, static_cast<std::uint32_t>(data.size())});
    input += data;
    std::string reply(8 + out_room, '\0');
    DWORD length = static_cast<DWORD>(reply.size()), value = 0;
    Relayed relayed;
    relayed.status = window_->ModuleRequest(kRecordingId, 0x30003, input.data(), static_cast<DWORD>(input.size()),
                                            reply.data(), &length, &value);
    // A failed or too short reply leaves the 0xFFFF markers in place, so it cannot pass for a
    // success. The output length is limited to the buffer in case a larger length is reported: 20
    // bytes give 12 of output, and 100 reported for a 72 byte buffer give 64.
    if (relayed.status == 0 && length >= 8) {
      std::memcpy(&relayed.host_status, reply.data(), 4);
      std::memcpy(&relayed.result, reply.data() + 4, 4);
      relayed.out = reply.substr(8, std::min<std::size_t>(length, reply.size()) - 8);
    }
    return relayed;
  }

  ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
  // Looked up by Open and not owned here. It stops being valid when TearDown destroys the window,
  // until the next Open sets it again.
  CModulePanel* panel_ = nullptr;
};

// ---- Binding ------------------------------------------------------------------------------------

TEST_F(ModulePanelTest, APlugInThatDoesNotBindLeavesTheBuiltInDefault) {
  // Each case binds a different file, optionally with one setting that makes the plug-in fail. own
  // tells whether the plug-in's description is expected to be in use or the built-in default. The
  // Throw setting holds the code at which the plug-in throws, here the one for initialisation.
  struct Case {
    const char* name;
    std::string file;
    const char16_t* setting;
    DWORD value;
    bool own;
  } cases[] = {
      {"no file", "", nullptr, 0, false},
      {"missing file", "/nowhere/ui_missing.so", nullptr, 0, false},
      {"no export", ORVEX_RECORDING_UI_TWIN, nullptr, 0, false},
      {"init fails", ORVEX_RECORDING_UI, u"FailInit", 9, false},
      {"init throws", ORVEX_RECORDING_UI, u"Throw", UI_INIT, false},
      {"good", ORVEX_RECORDING_UI, nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is torn down and set up by hand so that each case binds afresh, with its own
    // service and window. The first round undoes the framework's own SetUp, and the framework's
    // final TearDown cleans up after the last case.
    TearDown();
    SetUp();
    if (c.setting) Set(c.setting, c.value);
    ASSERT_NO_FATAL_FAILURE(Open(c.file));
    const PanelDescription& description = panel_->description();
    if (c.own) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(description.button_flags[i], 0u);
      char16_t caption[64] = {};
      win::GetWindowTextW(win::GetDlgItem(panel_->m_hWnd, kPanelButtonFirst), caption, 64);
      EXPECT_EQ(std::u16string(caption), u"Первая");
      EXPECT_TRUE(win::GetWindowLongW(win::GetDlgItem(panel_->m_hWnd, kPanelButtonFirst), win::GWL_STYLE) &
                  win::WS_VISIBLE);
      // The plug-in exports a function that returns the callback pointer it was given. This relies
      // on a second load of the same file yielding the library already loaded, so that the pointer
      // seen is the one the panel passed.
      EXPECT_EQ(reinterpret_cast<void*>(&HostCallback),
                reinterpret_cast<void* (*)()>(win::GetProcAddress(win::LoadLibraryW(
                    win::LinuxToWindowsPath(ORVEX_RECORDING_UI).c_str()), "RecordingUiHostCallback"))());
    } else {
      // Every button hidden; the switch asks for the settings unlock.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(description.button_flags[i], 1u);
      EXPECT_FALSE(win::GetWindowLongW(win::GetDlgItem(panel_->m_hWnd, kPanelButtonFirst), win::GWL_STYLE) &
                   win::WS_VISIBLE);
      EXPECT_EQ(description.panel_flags, 2u);
    }
    // No case sets Icons, so both outcomes use the list's standard images: states 0, 1 and 2 give
    // images 2, 1 and 0.
    EXPECT_EQ(panel_->tree_icon(1), 1);
    EXPECT_EQ(panel_->tree_icon(2), 0);
    EXPECT_EQ(panel_->tree_icon(0), 2);
  }
}

TEST_F(ModulePanelTest, APlugInsOwnTreeIconsGoAfterTheListsImages) {
  Set(u"Icons", 1);
  ASSERT_NO_FATAL_FAILURE(Open());
  // The count is taken after binding and so includes the three added images. With 10 in the list,
  // states 0, 1 and 2 have images 7, 8 and 9.
  const int count = win::ImageList_GetImageCount(window_->tree_images());
  EXPECT_EQ(panel_->tree_icon(0), count - 3);
  EXPECT_EQ(panel_->tree_icon(1), count - 2);
  EXPECT_EQ(panel_->tree_icon(2), count - 1);
  EXPECT_EQ(panel_->StateImage(), count - 2);  // running
}

// ---- Buttons and switch ---------------------------------------------------------------------------

TEST_F(ModulePanelTest, ButtonFlagsHideAndDisable) {
  // One byte per button, lowest first: 0x00040100 is 00, 01, 04, 00 for buttons 0 to 3. Bit 1
  // hides and bit 4 disables.
  Set(u"ButtonFlags", 0x00040100);  // button 1 hidden, button 2 disabled
  ASSERT_NO_FATAL_FAILURE(Open());
  // Looks at the window's own style bit. IsWindowVisible would also depend on the parents, and
  // this test never shows the main window.
  auto shown = [&](int id) {
    return (win::GetWindowLongW(win::GetDlgItem(panel_->m_hWnd, id), win::GWL_STYLE) & win::WS_VISIBLE) != 0;
  };
  EXPECT_TRUE(shown(kPanelButtonFirst));
  EXPECT_FALSE(shown(kPanelButtonFirst + 1));
  // A disabled button stays in view; hiding and disabling are separate flags.
  EXPECT_TRUE(shown(kPanelButtonFirst + 2));
  EXPECT_FALSE(win::IsWindowEnabled(win::GetDlgItem(panel_->m_hWnd, kPanelButtonFirst + 2)));
  EXPECT_TRUE(win::IsWindowEnabled(win::GetDlgItem(panel_->m_hWnd, kPanelButtonFirst + 3)));
}

TEST_F(ModulePanelTest, AnUnterminatedCaptionIsCutAtItsSixtyFourLetters) {
  Set(u"LongCaption", 1);
  ASSERT_NO_FATAL_FAILURE(Open());
  // Twice the caption's room on purpose: with a 64 letter buffer the read itself would cut the
  // text and a caption running past its field would go unnoticed.
  char16_t caption[128] = {};
  win::GetWindowTextW(win::GetDlgItem(panel_->m_hWnd, kPanelButtonFirst), caption, 128);
  EXPECT_EQ(std::u16string(caption), std::u16string(64, u'Ж'));
}

TEST_F(ModulePanelTest, AnUnhandledButtonRunsTheModuleAndAFailedOneDoesNot) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // With neither ButtonStatus nor ButtonResult set, the plug-in leaves the press unhandled, and
  // the panel passes it on to the module as RUN_NOW with the button's index.
  panel_->OnPanelButton(2);
  EXPECT_TRUE(WaitUntil([&] { return ModuleGot("RUN_NOW 2"); }, 5000));
  // Two different ways to keep the module from running: for button 1 the plug-in's call fails with
  // a status, and for button 3 it succeeds but its result of 1 says the press was dealt with. The
  // status is set back to 0 in between so that the second press tests the result alone.
  Set(u"ButtonStatus", 5);
  panel_->OnPanelButton(1);
  Set(u"ButtonStatus", 0);
  Set(u"ButtonResult", 1);
  panel_->OnPanelButton(3);
  EXPECT_FALSE(ModuleGot("RUN_NOW 1"));
  EXPECT_FALSE(ModuleGot("RUN_NOW 3"));
  const std::vector<std::string> codes = UiCodes();
  // The plug-in was asked about all three presses, so the two missing runs come from its answers
  // and not from presses that were lost.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "0x20006"), 3);
}

TEST_F(ModulePanelTest, SwitchingOffWithoutAConfirmationTextAsksNothing) {
  Set(u"PanelFlags", 8);
  ASSERT_NO_FATAL_FAILURE(Open());
  // The module must be running first, or the switch would turn it on and the test would not reach
  // the path that may ask for confirmation.
  ASSERT_EQ(panel_->state(), 1u);
  panel_->OnModuleSwitch();
  EXPECT_TRUE(WaitUntil([&] { return ModuleGot("ENABLE 0 1"); }, 5000));
  // An unexpected box would have been answered with yes and the module switched off all the same,
  // so the recorded list is what shows that nothing was asked.
  EXPECT_TRUE(Boxes().empty());
}

// ---- The skinned look ------------------------------------------------------------------------------

// The choice of a panel button's and an alert action's icons.
TEST(PanelButtonImagesTest, StylesDefaultsAndThePlugInsOwn) {
  // Zeroed, so that button 3 and action 2, which are given nothing below, stand for an entry with
  // neither a style nor images.
  PanelDescription description{};
  description.module = 0x1234;
  // A built-in style n is written as 0x10000 + n and has its images from 23160 + 10n, with the
  // masks five further on. Style 4 therefore gives images from 23200 and masks from 23205.
  description.art.button_styles[0] = 0x10000;
  description.art.button_styles[1] = 0x10004;
  description.art.button_styles[2] = 0x10005;  // not a built-in style
  for (int k = 0; k < 5; ++k) {
    // The image arrays are flat with five entries per button, so button 2 owns entries 10 to 14.
    // The second array supplies the masks.
    description.art.button_images[2 * 5 + k] = 700 + static_cast<std::uint32_t>(k);
    description.art.button_images2[2 * 5 + k] = 800 + static_cast<std::uint32_t>(k);
    // Same layout for the actions: action 1 owns entries 5 to 9, which receive 900 to 904.
    description.art.action_images[1 * 5 + k] = 900 + static_cast<std::uint32_t>(k);
  }
  description.art.action_styles[0] = 0x20000;
  // The interesting pair is button 2 with and without a loaded skin: its own images are used only
  // when no skin is loaded, otherwise it falls back to the same default set as a button that has
  // none.
  struct Case {
    const char* name;
    int index;
    bool skin_loaded;
    std::uint32_t images[5], masks[5];
    std::uint32_t module;  // 0x1234 the plug-in's, 0 the chain's
  } cases[] = {
      {"style 0", 0, true, {23160, 23161, 23162, 23163, 23164}, {23165, 23166, 23167, 23168, 23169}, 0},
      {"style 4", 1, false, {23200, 23201, 23202, 23203, 23204}, {23205, 23206, 23207, 23208, 23209}, 0},
      {"own, skin loaded", 2, true, {23133, 23131, 23134, 23139, 23132}, {23138, 23136, 23130, 23135, 23137}, 0},
      {"own", 2, false, {700, 701, 702, 703, 704}, {800, 801, 802, 803, 804}, 0x1234},
      {"no own image", 3, false, {23133, 23131, 23134, 23139, 23132}, {23138, 23136, 23130, 23135, 23137}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ButtonImages art = PanelButtonImages(description, c.index, c.skin_loaded);
    // Images from the resource chain carry the kGifImage mark in their number, while the plug-in's
    // own numbers are passed through bare, to be looked up in its module.
    const std::uint32_t gif = c.module ? 0 : kGifImage;
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(art.images[k], gif | c.images[k]) << k;
      EXPECT_EQ(art.masks[k], gif | c.masks[k]) << k;
    }
    if (c.module) EXPECT_EQ(art.module, c.module);
  }
  // A built-in action style also takes marked images from the chain, but unlike the numbered
  // button styles its set is not in ascending order, so the numbers are listed one by one.
  const ButtonImages built_in = ActionImages(description, 0);
  const std::uint32_t action_images[5] = {23153, 23151, 23150, 23154, 23152};
  const std::uint32_t action_masks[5] = {23158, 23156, 23155, 23159, 23157};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(built_in.images[k], kGifImage | action_images[k]);
    EXPECT_EQ(built_in.masks[k], kGifImage | action_masks[k]);
  }
  const ButtonImages own = ActionImages(description, 1);
  EXPECT_EQ(own.module, 0x1234u);
  EXPECT_EQ(own.images[4], 904u);
  EXPECT_EQ(ActionImages(description, 2).images[0], 0u);  // none: the alert takes its default set
}

// The pixel of a strip's row at (x, y), as 0x00RRGGBB.
std::uint32_t StripPixel(win::HBITMAP strip, int row, int x, int y) {
  win::LONG width = 0, height = 0;
  const std::vector<std::uint32_t> pixels = BitmapPixels(strip, &width, &height);
  const int rows = 5, row_height = height / rows;
  return pixels[static_cast<std::size_t>(row * row_height + y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)];
}

TEST_F(ModulePanelTest, SkinnedButtonsAndSwitchDrawFromTheSkinAndGoBackPlain) {
  Set(u"ButtonFlags", 0x00000100);  // button 1 hidden
  Set(u"ButtonStyles", 0x00000003);
  Set(u"SecondTexts", 1);
  // The skin before the window, which reads the skin's texts once.
  const HMODULE look = LoadLookModule(ORVEX_BIN_DIR "/orvexlook.dll");
  ASSERT_NE(look, 0u);
  PushResourceModule(look);
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(panel_->state(), 1u);
  panel_->SetGraphicMode(true, nullptr);
  ASSERT_TRUE(panel_->skinned());
  const HWND panel = panel_->m_hWnd;
  // The ids 1002 to 1005 are the four buttons; 1003 is left out because it is the hidden button 1
  // and is checked separately.
  for (int id : {1002, 1004, 1005}) {
    SCOPED_TRACE(id);
    CSkinButton* button = panel_->SkinButton(static_cast<UINT>(id));
    ASSERT_NE(button, nullptr);
    // The button type is a number in the low style bits and not a single flag, so it has to be
    // masked out and compared as a whole.
    EXPECT_EQ(static_cast<DWORD>(win::GetWindowLongW(win::GetDlgItem(panel, id), win::GWL_STYLE)) & win::BS_TYPEMASK,
              static_cast<DWORD>(win::BS_OWNERDRAW));
    // The frame's size, which the window takes.
    EXPECT_EQ(button->state_size().cx, 180);
    EXPECT_EQ(button->state_size().cy, 40);
    win::RECT rect{};
    win::GetWindowRect(win::GetDlgItem(panel, id), &rect);
    EXPECT_EQ(rect.right - rect.left, 180);
    // Enabled, hovered, pressed and disabled buttons show their own rows.
    EXPECT_EQ(button->StateRow(0), kStateNormal);
    EXPECT_EQ(button->StateRow(win::ODS_SELECTED), kStatePressed);
    EXPECT_EQ(button->StateRow(win::ODS_DISABLED), kStateDisabled);
    EXPECT_EQ(button->StateRow(win::ODS_FOCUS), kStateFocused);
    // The sample point is at mid-width on the last line but one of the 40 line frame, where the
    // normal and pressed art must differ. It shows that the rows hold different pictures and not
    // one picture repeated.
    EXPECT_NE(StripPixel(button->strip(), kStateNormal, 90, 38), StripPixel(button->strip(), kStatePressed, 90, 38));
  }
  EXPECT_EQ(panel_->SkinButton(1003), nullptr);  // hidden: stays plain
  // The switch, unticked and ticked through its partner: the knob at the
  // left is white, the ticked pill green there.
  CSkinButton* toggle = panel_->SkinButton(kPanelSwitch);
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->state_size().cx, 40);
  EXPECT_EQ(toggle->stored_check(), 1);  // the module runs
  ASSERT_NE(panel_->switch_ticked().strip(), 0u);
  const std::uint32_t off = StripPixel(toggle->strip(), kStateNormal, 10, 10);
  const std::uint32_t on = StripPixel(panel_->switch_ticked().strip(), kStateNormal, 10, 10);
  // The low byte is blue, which a white knob has near its maximum. For the ticked pill, green must
  // exceed red by more than 40, which tells it from white or grey without fixing the exact shade.
  EXPECT_GT(off & 0xFF, 0xF0u);
  EXPECT_GT((on >> 8) & 0xFF, ((on >> 16) & 0xFF) + 40);
  // The description takes the skin's colours and the panel's brush.
  win::HDC dc = win::CreateCompatibleDC(0);
  const HWND description = win::GetDlgItem(panel, kPanelDescriptionText);
  const auto brush = static_cast<win::HBRUSH>(
      win::SendMessageW(panel, win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc), static_cast<win::LPARAM>(description)));
  EXPECT_NE(brush, 0u);
  EXPECT_EQ(win::GetTextColor(dc), panel_->SkinColour(1) & 0xFFFFFF);
  EXPECT_EQ(win::GetBkColor(dc), panel_->SkinColour(0) & 0xFFFFFF);
  window_->ShowWindow(win::SW_SHOW);
  window_->ShowPanel(panel_);
  win::PumpPendingMessages();
  EXPECT_TRUE(win::RenderWindowToPng(panel, orvex::testing::PrivatePath("module_panel_131_skinned_buttons.png").c_str()));
  // A new description skins the buttons again: the hidden one now shows.
  Set(u"ButtonFlags", 0);
  panel_->UpdateModulePanel(4);
  EXPECT_NE(panel_->SkinButton(1003), nullptr);
  // The switch switched off while skinned stays off in the plain look.
  win::SendMessageW(win::GetDlgItem(panel, kPanelSwitch), win::BM_SETCHECK, win::BST_UNCHECKED, 0);
  panel_->SetGraphicMode(false, nullptr);
  for (int id : {1002, 1003, 1004, 1005, kPanelSwitch}) EXPECT_EQ(panel_->SkinButton(static_cast<UINT>(id)), nullptr);
  EXPECT_EQ(static_cast<DWORD>(win::GetWindowLongW(win::GetDlgItem(panel, 1002), win::GWL_STYLE)) & win::BS_TYPEMASK,
            static_cast<DWORD>(win::BS_PUSHBUTTON));
  EXPECT_EQ(win::SendMessageW(win::GetDlgItem(panel, kPanelSwitch), win::BM_GETCHECK, 0, 0), win::BST_UNCHECKED);
  // The button shown while skinned stays shown.
  EXPECT_TRUE(win::GetWindowLongW(win::GetDlgItem(panel, 1003), win::GWL_STYLE) & win::WS_VISIBLE);
  // The same context and control are asked again: in the plain look the panel must no longer
  // answer with the skin's brush.
  const auto plain = static_cast<win::HBRUSH>(
      win::SendMessageW(panel, win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc), static_cast<win::LPARAM>(description)));
  EXPECT_NE(plain, brush);
  win::DeleteDC(dc);
  EXPECT_TRUE(win::RenderWindowToPng(panel, orvex::testing::PrivatePath("module_panel_131_plain.png").c_str()));
}

// A double click on the suppressed-alerts icon offers to show alerts again.
TEST_F(ModulePanelTest, ADoubleClickOnTheSuppressionIconOffersToShowAlertsAgain) {
  ASSERT_NO_FATAL_FAILURE(Open());
  window_->ShowWindow(win::SW_SHOW);
  window_->ShowPanel(panel_);
  const HWND icon = win::GetDlgItem(panel_->m_hWnd, kPanelSuppressedIcon);
  // Double clicks dx pixels to the right of the icon's centre. The message goes to the panel in
  // the panel's own coordinates, so the panel has to work out for itself whether the point lies on
  // the icon.
  auto click = [&](int dx) {
    win::RECT rect{};
    win::GetWindowRect(icon, &rect);
    win::POINT at{(rect.left + rect.right) / 2 + dx, (rect.top + rect.bottom) / 2};
    win::ScreenToClient(panel_->m_hWnd, &at);
    win::SendMessageW(panel_->m_hWnd, win::WM_LBUTTONDBLCLK, 0, win::MAKELPARAM(at.x, at.y));
  };
  // boxes is the number of questions expected, and still_off whether alerts stay suppressed. The
  // case answered with yes has to come last, because the check after the loop needs the icon
  // hidden.
  struct Case {
    const char* name;
    int answer;
    int dx;  // from the icon's centre
    std::size_t boxes;
    bool still_off;
  } cases[] = {
      {"no keeps them off", win::IDNO, 0, 1, true},
      {"beside the icon asks nothing", win::IDYES, 40, 0, true},
      {"yes shows them again", win::IDYES, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(g_boxes_lock);
      g_boxes.clear();
    }
    // Suppresses afresh for each case, so no case depends on the one before. The icon follows on
    // the status refresh, not on the call that sets the suppression.
    panel_->SetSuppression(kSuppressUntilRestart, 0x2);
    panel_->RefreshModuleStatus();
    ASSERT_TRUE(win::GetWindowLongW(icon, win::GWL_STYLE) & win::WS_VISIBLE);
    // Set before the click: the message is sent, so the box opens, is answered and closes before
    // click returns.
    g_answer = c.answer;
    click(c.dx);
    const std::vector<std::u16string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), c.boxes);
    if (c.boxes) EXPECT_EQ(boxes[0], ConsoleString(520));
    std::uint32_t until = 0, answer = 0;
    // A zero until means that alerts are no longer suppressed. The stored pair and the icon are
    // checked separately because they could disagree.
    panel_->SuppressionPair(&until, &answer);
    EXPECT_EQ(until != 0, c.still_off);
    EXPECT_EQ((win::GetWindowLongW(icon, win::GWL_STYLE) & win::WS_VISIBLE) != 0, c.still_off);
  }
  // Hidden, the icon takes no double click.
  {
    std::lock_guard<std::mutex> hold(g_boxes_lock);
    g_boxes.clear();
  }
  click(0);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ModulePanelTest, APlugInThatThrowsAnswersEightAndThePanelStays) {
  Set(u"Throw", UI_BUTTON);
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::uint32_t button = 0;
  DWORD result = 0, length = 0;
  // The exception is caught on the panel's side of the call and turned into a status; it must not
  // travel on into the window code.
  EXPECT_EQ(panel_->CallPluginIoctl(UI_BUTTON, &button, 4, nullptr, &length, &result), kStatusBadArgument);
  // Through the button path the throw counts as a failed call, so the module is not run, and the
  // panel is still the same object afterwards.
  panel_->OnPanelButton(0);
  EXPECT_FALSE(ModuleGot("RUN_NOW 0"));
  EXPECT_EQ(window_->FindPanel(kRecordingId), panel_);
}

TEST_F(ModulePanelTest, TheEndOfTheSessionMayBeVetoed) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // TRUE allows the session to end and FALSE refuses it. The plug-in is asked at each message, so
  // setting Veto after the window is open is enough.
  EXPECT_EQ(window_->SendMessage(0x0011 /* WM_QUERYENDSESSION */, 0, 0), TRUE);
  Set(u"Veto", 1);
  EXPECT_EQ(window_->SendMessage(0x0011 /* WM_QUERYENDSESSION */, 0, 0), FALSE);
}

// ---- The host callback ----------------------------------------------------------------------------

TEST_F(ModulePanelTest, HostCodesFromThePlugInOnTheGuiThread) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Calls the host as the plug-in would. The size of out is the room offered, and afterwards out
  // is cut to the length reported. If the room was too small, the reported length is the larger
  // size needed, so the smaller of the two is taken.
  auto call = [&](DWORD module, DWORD code, const std::string& in, DWORD* result, std::string* out) {
    DWORD length = out ? static_cast<DWORD>(out->size()) : 0;
    const DWORD status = HostCallback(module, 0, 0, code, in.empty() ? nullptr : in.data(),
                                      static_cast<DWORD>(in.size()), out ? out->data() : nullptr,
                                      out ? &length : nullptr, result);
    if (out) out->resize(std::min<std::size_t>(length, out->size()));
    return status;
  };
  DWORD result = 0;
  // This code delivers its answer through the result pointer and therefore refuses to work without
  // one, while HOSTUI_NOTHING below accepts a null pointer.
  EXPECT_EQ(call(kRecordingId, HOSTUI_PRESENCE, "", nullptr, nullptr), kStatusBadArgument);
  EXPECT_EQ(call(kRecordingId, HOSTUI_PRESENCE, "", &result, nullptr), kStatusOk);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(call(ModuleId("NONE"), HOSTUI_PRESENCE, "", &result, nullptr), kStatusBadArgument);
  EXPECT_EQ(call(kRecordingId, 5, "", &result, nullptr), kStatusNotHandled);
  EXPECT_EQ(call(kRecordingId, 20, "", &result, nullptr), kStatusNotHandled);
  EXPECT_EQ(call(kRecordingId, HOSTUI_NOTHING, "", nullptr, nullptr), kStatusOk);
  // Code 48 naming a module without a panel.
  EXPECT_EQ(call(kRecordingId, HOSTUI_CALL_MODULE, Words({0, ModuleId("NONE"), 0x20000, 20, 0}), &result, nullptr),
            kStatusBadArgument);
  // Code 48 to a UI code of a panel: the plug-in answers.
  result = 0;
  EXPECT_EQ(call(kRecordingId, HOSTUI_CALL_MODULE, Words({0, kRecordingId, UI_QUERY, 20, 0}), &result, nullptr),
            kStatusOk);
  EXPECT_EQ(result, 1u);

  // Profiles in the real registry, under the module's key name.
  const std::u16string name = u"Второй";
  // Three words, then the name, then zeros up to the fixed size of the structure. The padding also
  // ends the name.
  std::string open = Words({0, 1, 1});
  open.append(reinterpret_cast<const char*>(name.c_str()), name.size() * 2);
  open.resize(sizeof(HostUiProfileOpen), '\0');
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_OPEN, open, &result, nullptr), kStatusOk);
  EXPECT_NE(result, 0u);
  // On success the result is an open registry key that belongs to the caller, so it must be closed
  // here.
  win::RegCloseKey(result);
  std::string tiny(2, '\0');
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_LIST, "", &result, &tiny), kStatusBufferTooSmall);
  DWORD needed = 0;
  {
    // Called directly because the lambda keeps the reported length to itself. The room is one
    // letter, 2 bytes, and the length that comes back counts bytes, not letters; the buffer made
    // from it must fit exactly.
    DWORD length = 2;
    char16_t room[1];
    EXPECT_EQ(HostCallback(kRecordingId, 0, 0, HOSTUI_PROFILE_LIST, nullptr, 0, room, &length, &result),
              kStatusBufferTooSmall);
    needed = length;
  }
  std::string list(needed, '\0');
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_LIST, "", &result, &list), kStatusOk);
  EXPECT_NE(std::u16string(reinterpret_cast<const char16_t*>(list.data()), list.size() / 2).find(name),
            std::u16string::npos);
  // One letter more than the name's size takes in the closing zero: six letters make 14 bytes.
  std::string in_name(reinterpret_cast<const char*>(name.c_str()), (name.size() + 1) * 2);
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_MAKE_CURRENT, in_name, &result, nullptr), kStatusOk);
  EXPECT_EQ(result, 1u);
  std::string current(128, '\0');
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_CURRENT, "", &result, &current), kStatusOk);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(current.data())), name);
  // Three bytes are an odd size that holds a single whole letter, so even the shortest name with
  // its closing zero does not fit.
  std::string three(3, '\0');
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_CURRENT, "", &result, &three), kStatusBufferTooSmall);
  // The current profile cannot be deleted; all of them can.
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_DELETE, in_name, &result, nullptr), kStatusOk);
  // The refusal is in the result; the status still says that the code was carried out.
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_DELETE_ALL, "", &result, nullptr), kStatusOk);
  EXPECT_EQ(result, 1u);

  // Code 16 writing a value: the service hears of it (request 3).
  std::string setting = Words({0, 1, sizeof(HostUiScanSetting), 1});
  setting.resize(sizeof(HostUiScanSetting), '\0');
  setting += Words({1});
  EXPECT_EQ(call(kRecordingId, HOSTUI_SCAN_SETTING, setting, &result, nullptr), kStatusOk);
  EXPECT_EQ(result, 1u);
  // The save returns before the service's journal need show it, so the line is awaited. The space
  // after the 3 keeps a request such as 30 from matching.
  EXPECT_TRUE(WaitUntil([&] { return ReadFileBytes(Path("journal.txt")).find("request 3 ") != std::string::npos; },
                        5000))
      << ReadFileBytes(Path("journal.txt"));
  // Short inputs.
  EXPECT_EQ(call(kRecordingId, HOSTUI_SCAN_SETTING, setting.substr(0, 143), &result, nullptr), kStatusBadArgument);
  EXPECT_EQ(call(kRecordingId, HOSTUI_PROFILE_OPEN, open.substr(0, 139), &result, nullptr), kStatusBadArgument);
  EXPECT_EQ(call(kRecordingId, HOSTUI_NEW_TASK, std::string(175, '\0'), &result, nullptr), kStatusBadArgument);
}

// Counts how often the service was told of changed settings. Tests compare the count before and
// after an action, since earlier steps may already have left such lines.
int RequestsThree(const std::string& journal) {
  int count = 0;
  for (std::size_t at = journal.find("request 3 "); at != std::string::npos; at = journal.find("request 3 ", at + 1))
    ++count;
  return count;
}

TEST_F(ModulePanelTest, AScanSettingsSaveTheRegistryRefusesIsToldAndNotAnnounced) {
  ASSERT_NO_FATAL_FAILURE(Open());
  g_answer = win::IDOK;
  // The record exists, so opening it for writing needs no write.
  {
    RegistryKey key(ProfileOpen(u"Recording", nullptr, 1, u"Scanner", 0));
    ASSERT_NE(key.get(), 0u);
  }
  // While the dialog is up the hive starts refusing every value write.
  bool refusing = true;
  ScanSettingsDialog() = [&](HWND, ScanSettingsEdit*) {
    if (refusing) {
      EXPECT_TRUE(orvex::testing::HiveExec(root(), orvex::testing::kRefuseValueWrites));
    }
    return win::IDOK;
  };
  const int before = RequestsThree(ReadFileBytes(Path("journal.txt")));
  // The message returns 0 when the edit was not saved and 1 when it was, so the caller can tell a
  // refused save from a good one although the dialog ended with OK both times.
  EXPECT_EQ(win::SendMessageW(panel_->m_hWnd, WM_EDIT_SCAN_SETTINGS, 0, 0), 0);
  {
    RegistryKey key(ProfileOpen(u"Recording", nullptr, 1, u"Scanner", 0));
    EXPECT_NE(key.get(), 0u) << "the key still opens: it is the save that failed";
  }
  const std::vector<std::u16string> boxes = Boxes();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), ConsoleString(514)), boxes.end());

  // Writable again: the same edit saves and the service hears of it once.
  ASSERT_TRUE(orvex::testing::HiveExec(root(), orvex::testing::kAllowValueWrites));
  refusing = false;
  {
    std::lock_guard<std::mutex> hold(g_boxes_lock);
    g_boxes.clear();
  }
  EXPECT_EQ(win::SendMessageW(panel_->m_hWnd, WM_EDIT_SCAN_SETTINGS, 0, 0), 1);
  EXPECT_TRUE(WaitUntil([&] { return RequestsThree(ReadFileBytes(Path("journal.txt"))) > before; }, 5000));
  // Waiting for a higher count and then demanding exactly one more also covers the refused save:
  // had that one been announced, even late, the total would be too high.
  EXPECT_EQ(RequestsThree(ReadFileBytes(Path("journal.txt"))), before + 1) << ReadFileBytes(Path("journal.txt"));
  const std::vector<std::u16string> later = Boxes();
  EXPECT_EQ(std::find(later.begin(), later.end(), ConsoleString(514)), later.end());
}

// The first descendant of the window with that id.
HWND FindControl(HWND window, int id) {
  // GetDlgItem looks at direct children only, so this walks the whole tree. A child's own id is
  // tested before its descendants, which makes the first match in depth-first order win. Returns 0
  // if there is none.
  for (HWND child = win::GetWindow(window, win::GW_CHILD); child; child = win::GetWindow(child, win::GW_HWNDNEXT)) {
    if (win::GetDlgCtrlID(child) == id) return child;
    if (HWND found = FindControl(child, id)) return found;
  }
  return 0;
}

// Set by the hook below, so a test can tell whether the settings dialog really came up. The handle
// is dead once the dialog closes and is then fit only for comparing with 0.
HWND g_report_box = 0;
// Hook for the real settings dialog, recognised by its control 1127; other dialogs go to AnswerBox
// as usual. The click is sent, so the box has changed by the time the posted OK is handled and the
// settings are saved.
void TickReportBoxAndSave(HWND dialog) {
  if (!win::GetDlgItem(dialog, 1127)) return AnswerBox(dialog);
  g_report_box = FindControl(dialog, 1017);
  win::SendMessageW(g_report_box, win::BM_CLICK, 0, 0);
  win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
}

TEST_F(ModulePanelTest, TheScannerSettingsDialogEditsTheModulesProfile) {
  ASSERT_NO_FATAL_FAILURE(Open());
  InstallSettingsDialogs();
  // Both copies start from the same built-in defaults, so a difference between them comes from the
  // stored record.
  auto before = std::make_unique<ScanSettings>(kBuiltinScanDefaults);
  {
    RegistryKey key(ProfileOpen(u"Recording", nullptr, 1, u"Scanner", 0));
    ASSERT_NE(key.get(), 0u);
    LoadScanSettings(key.get(), before.get());
  }
  const int requests = RequestsThree(ReadFileBytes(Path("journal.txt")));
  // The special hook is in place just for this one message, which returns once the dialog has
  // closed; then the usual hook is back.
  win::SetDialogShownHook(&TickReportBoxAndSave);
  EXPECT_EQ(win::SendMessageW(panel_->m_hWnd, WM_EDIT_SCAN_SETTINGS, 0, 0), 1);
  win::SetDialogShownHook(&AnswerBox);
  ASSERT_NE(g_report_box, 0u);
  auto after = std::make_unique<ScanSettings>(kBuiltinScanDefaults);
  {
    RegistryKey key(ProfileOpen(u"Recording", nullptr, 0, u"Scanner", 0));
    ASSERT_NE(key.get(), 0u);
    LoadScanSettings(key.get(), after.get());
  }
  // The click toggles, so the expected value depends on the old one: 0 becomes 1, and a non-zero
  // value becomes 0.
  EXPECT_EQ(after->log_all, before->log_all ? 0u : 1u);
  EXPECT_TRUE(WaitUntil([&] { return RequestsThree(ReadFileBytes(Path("journal.txt"))) > requests; }, 5000));
  // The dialog functions are process-wide, so they are emptied again for the tests that follow.
  ScanSettingsDialog() = nullptr;
  Dialogs() = ConsoleDialogs{};
}

TEST_F(ModulePanelTest, TransportWorkersReadTheSuppressionAndTextsWhileTheGuiThreadChangesThem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto saved_clock = CModulePanel::Clock();
  // The clock stands still at 1 while the times set below start at 1000, so the suppression can
  // never run out during the test and a worker that finds it off has seen a wrong state.
  CModulePanel::Clock() = [] { return std::uint32_t{1}; };
  constexpr std::uint32_t kBase = 1000, kRounds = 20000;
  // Sets up the rule the workers check, until minus kBase equals answer, before a worker starts.
  // Round 7 stores (1007, 7) and round 8 stores (1008, 8); a reader that gets 1008 with 7 has seen
  // halves of two different writes.
  panel_->SetSuppression(kBase, 0);
  std::atomic<bool> done{false};
  // The workers only count, and the assertions follow once they have ended: torn counts
  // inconsistent reads, lost counts moments when the suppression seemed to be off.
  std::atomic<int> torn{0}, lost{0};
  const ModuleInfoBlock* info = panel_->GetModuleInfo();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      while (!done) {
        std::uint32_t until = 0, answer = 0;
        panel_->SuppressionPair(&until, &answer);
        if (until - kBase != answer) ++torn;
        std::uint32_t automatic = 0;
        if (!panel_->AlertSuppressed(0xFFFFFFFF, &automatic)) ++lost;
        // The automatic answer is the stored one with the kAutomaticAnswer bit added. The bit must
        // be there, and what remains must be a round number below kRounds.
        if ((automatic & ~kAutomaticAnswer) >= kRounds || !(automatic & kAutomaticAnswer)) ++torn;
        if (panel_->GetModuleInfo() != info) ++torn;
      }
    });
  // The GUI thread: the alert window's choices, pairs whose halves match.
  for (std::uint32_t round = 1; round < kRounds; ++round) panel_->SetSuppression(kBase + round, round);
  // The workers use the replaced clock and the local variables, so they must be joined before the
  // clock is put back and before the test returns.
  done = true;
  for (std::thread& worker : workers) worker.join();
  CModulePanel::Clock() = saved_clock;
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  panel_->SetSuppression(0, 0);
}

TEST_F(ModulePanelTest, HostAndUiCodesRelayedByTheServiceRunOnAWorker) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Relayed presence = Relay(HOSTUI_PRESENCE, "");
  // Two layers are checked: status says that the module's request worked, host_status what the
  // host answered inside it. A relayed code can be refused while status is 0.
  EXPECT_EQ(presence.status, 0u);
  EXPECT_EQ(presence.host_status, 0u);
  EXPECT_EQ(presence.result, 1u);
  EXPECT_EQ(Relay(5, "").host_status, kStatusNotHandled);
  // A release of memory or a help file outside the program's folder from
  // another process.
  EXPECT_EQ(Relay(HOSTUI_RELEASE_BLOCK, Words({1})).host_status, kStatusNotHandled);
  const std::u16string outside = u"..\\..\\secret.chm";
  std::string help = Words({0, 7, 12});
  help.append(reinterpret_cast<const char*>(outside.c_str()), (outside.size() + 1) * 2);
  EXPECT_EQ(Relay(HOSTUI_HELP, help).host_status, kStatusBadArgument);
  // Code 2's text must lie inside the input.
  EXPECT_EQ(Relay(HOSTUI_MESSAGE, Words({400, 0, 1, 0})).host_status, kStatusBadArgument);
  // A UI code reaches the plug-in on the transport's worker.
  const std::uint32_t gui_thread = win::GetCurrentThreadId();
  Relayed query = Relay(UI_QUERY, "");
  EXPECT_EQ(query.host_status, 0u);
  EXPECT_EQ(query.result, 1u);
  const std::vector<std::string> lines = Lines("ui-calls.txt");
  ASSERT_FALSE(lines.empty());
  // The last line is the one to look at, since the plug-in was already called while the panel was
  // being opened. The space after the id keeps thread 12 from matching thread 123.
  EXPECT_EQ(lines.back().rfind("0x20000 thread ", 0), 0u);
  EXPECT_EQ(lines.back().find("thread " + std::to_string(gui_thread) + " "), std::string::npos);
}

}  // namespace
}  // namespace orvex::console
