// The control centre's main window in this process on the offscreen
// platform, against the real kernel service or the scripted one as a child
// process; the program itself for its single instance.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QImage>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/system_helpers.h"
#include "common/scan_channel.h"
#include "console/console_app.h"
#include "console/gui_utilities.h"
#include "console/main_window.h"
#include "console/startup_dialogs.h"
#include "console/task_types.h"
#include "console/timed_message_box.h"
#include "common/message_doc.h"
#include "common/scheduler_task.h"
#include "common/xml_tree.h"
#include "platform/modules.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/htmlhelp.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/shellapi.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"
#include "tests/console/startup_blocks.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;

const std::string kService = ORVEX_BIN_DIR "/orvexsvc";
const std::string kProgram = ORVEX_BIN_DIR "/orvexcon";

// Every box shown: its caption and text; answered with g_answer.
std::mutex g_boxes_lock;
// Boxes are recorded by the dialog hook and read by the tests through Boxes, both under the lock.
// The list is global, so SetUp and some tests empty it before the part they check.
std::vector<std::pair<std::u16string, std::u16string>> g_boxes;
std::atomic<int> g_answer{win::IDOK};

// Runs for each dialog as it is shown. 0xFFFF is the id of a message box's text; a dialog without
// such a control is recorded with an empty text. The answer is posted, so it is handled once the
// dialog runs its own message loop rather than inside the hook.
void AnswerBox(HWND dialog) {
  char16_t caption[256] = {}, text[1024] = {};
  win::GetWindowTextW(dialog, caption, 256);
  if (HWND label = win::GetDlgItem(dialog, 0xFFFF)) win::GetWindowTextW(label, text, 1024);
  {
    std::lock_guard<std::mutex> hold(g_boxes_lock);
    g_boxes.emplace_back(caption, text);
  }
  win::PostMessageW(dialog, win::WM_COMMAND, static_cast<win::WPARAM>(g_answer.load()), 0);
}

// Hands out a copy, so a test can look at it while further boxes are recorded.
std::vector<std::pair<std::u16string, std::u16string>> Boxes() {
  std::lock_guard<std::mutex> hold(g_boxes_lock);
  return g_boxes;
}

// Tests prepare the registry and the settings first, start one of the two services next and open
// the window last, because start-up reads the settings, walks the modules and looks for the
// service. With no service and no waiting, Open comes back false.
class ConsoleWindowTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(PrepareWindowRoot(this->root()));
    {
      std::lock_guard<std::mutex> hold(g_boxes_lock);
      g_boxes.clear();
    }
    g_answer = win::IDOK;
    win::SetDialogShownHook(&AnswerBox);
  }
  void TearDown() override {
    // The window is destroyed while its service still runs. The dialog replacements are reset
    // because tests put lambdas there that refer to their own locals.
    if (window_) {
      if (window_->m_hWnd) window_->DestroyWindow();
      window_.reset();
    }
    service_.Kill();
    win::SetDialogShownHook(nullptr);
    Dialogs() = ConsoleDialogs{};
    win::ui::testing::RemoveAllTrayIcons();
    RootedTest::TearDown();
  }

  // The stored setting is the opposite of the argument: shown = true saves DontShowSplash as 0.
  // The other settings are loaded first so that saving does not lose them.
  void SetSplash(bool shown) {
    CommonSettings common{};
    LoadCommonSettings(&common, 1);
    common.DontShowSplash = shown ? 0 : 1;
    SaveCommonSettings(&common, 0xFFFFFFFF);
  }
  bool StartService() {
    return service_.StartAndWait(orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")),
                                 Path("out.txt"));
  }
  bool StartScripted() {
    // Runs this same test program again, with arguments that turn it into the scripted service. It
    // is needed wherever a test sets module slots or counters itself.
    return service_.StartAndWait(
        orvex::testing::StartProgram("/proc/self/exe", {"--orvex-child", "scripted_service"}, Path("out.txt"),
                                     Path("journal.txt")),
        Path("out.txt"));
  }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }

  // Makes the main window and runs its start-up; true when it did not end.
  bool Open(bool wait_service = false) {
    window_ = std::make_unique<CMainWnd>();
    window_->SetWaitService(wait_service);
    if (!window_->Create(102, nullptr)) return false;
    // Start-up has run once the queue is empty. A dialog that has ended can still have its handle,
    // so the end is asked for separately.
    win::PumpPendingMessages();
    return !Ended();
  }
  bool Ended() {
    std::intptr_t result = 0;
    return window_ && window_->m_hWnd && win::DialogEnded(window_->m_hWnd, &result);
  }
  void Pump(DWORD ms = 50) { SleepWithMessages(ms); }

  // The scripted service's requests.
  void SetSlot(DWORD index, DWORD module_id, DWORD state) {
    // Three 32-bit words make up the 12 bytes: slot index, module id and state. The tests refresh
    // the window afterwards so that it takes up the change.
    const std::string data = Words({index, module_id, state});
    ASSERT_EQ(window_->KernelRequest(kSetSlot, data.data(), 12, nullptr, 0), 0u);
  }
  // Creates the module's registry key or opens the one that is there, so several calls can fill in
  // one module. The calls have to come before Open if the start-up is to see them.
  void SetDword(const std::u16string& key, const char16_t* name, DWORD value) {
    RegistryKey module;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE,
                                   (u"SOFTWARE\\Trelane\\ORX\\CurrentVersion\\Modules\\" + key).c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, module.out(), nullptr),
              0);
    ASSERT_EQ(WriteRegistryDword(module.get(), name, value), 1);
  }
  void SetString(const std::u16string& key, const char16_t* name, const char16_t* value) {
    RegistryKey module;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE,
                                   (u"SOFTWARE\\Trelane\\ORX\\CurrentVersion\\Modules\\" + key).c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, module.out(), nullptr),
              0);
    ASSERT_EQ(WriteRegistryString(module.get(), name, value), 1);
  }

  // The scripted service, and the window with its module in the tree.
  void OpenWithScriptModuleRunning() {
    // The ID has to be in the registry before the window walks the modules; the slot can follow,
    // and the forced refresh then puts the module into the tree. A failed ASSERT returns from this
    // helper and not from the test, which is why some callers wrap it in ASSERT_NO_FATAL_FAILURE.
    SetDword(u"Script", u"ID", kScriptModule);
    ASSERT_TRUE(StartScripted());
    ASSERT_TRUE(Open());
    SetSlot(1, kScriptModule, 1);
    window_->RefreshStatus(1);
    Pump();
  }

  // The tree as "text/image" lines, children indented.
  std::vector<std::string> Tree() {
    std::vector<std::string> lines;
    afx::CTreeCtrl& tree = window_->tree();
    // Two levels are enough: groups at the root, panels below them. A line such as "  Update/0" is
    // the item Update inside a group, with image 0.
    for (win::HTREEITEM root = tree.GetRootItem(); root; root = tree.GetNextSiblingItem(root)) {
      int image = 0, selected = 0;
      tree.GetItemImage(root, image, selected);
      lines.push_back(win::Utf8FromWide(tree.GetItemText(root).GetString()) + "/" + std::to_string(image));
      for (win::HTREEITEM child = tree.GetChildItem(root); child; child = tree.GetNextSiblingItem(child)) {
        tree.GetItemImage(child, image, selected);
        lines.push_back("  " + win::Utf8FromWide(tree.GetItemText(child).GetString()) + "/" + std::to_string(image));
      }
    }
    return lines;
  }

  ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
};

// ---- Start-up ----------------------------------------------------------------------------------

TEST_F(ConsoleWindowTest, WithoutTheServiceTheLinkErrorIsShownAndTheWindowEnds) {
  // Create itself succeeds; start-up then shows one box and ends the dialog, so Open answers false
  // and startup_finished stays false.
  EXPECT_FALSE(Open());
  EXPECT_TRUE(Ended());
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].second, u"Ошибка при связи со сужбой ядра Orvex");
  EXPECT_FALSE(window_->startup_finished());
}

TEST_F(ConsoleWindowTest, AZeroHelloEndsAsIfThereWereNoService) {
  // The child inherits the variable when it starts. It is unset again before the first ASSERT, so
  // a failed start cannot pass it on to later tests.
  setenv("SCRIPT_HELLO_ZERO", "1", 1);
  const bool started = StartScripted();
  unsetenv("SCRIPT_HELLO_ZERO");
  ASSERT_TRUE(started);
  EXPECT_FALSE(Open());
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].second, u"Ошибка при связи со сужбой ядра Orvex");
}

TEST_F(ConsoleWindowTest, WaitServiceFindsAServiceThatStartsThreeSecondsLater) {
  // Open holds this thread while it waits, so another thread starts the service. The first try
  // fails and the next comes ten seconds later; with the service there after three, start-up then
  // goes through without a box. The limit of nine seconds leaves slack for timing.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    service_.set_pid(orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")));
  });
  const auto start = std::chrono::steady_clock::now();
  const bool opened = Open(true);
  later.join();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(Boxes().empty());
  // The second try, ten seconds after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_TRUE(window_->startup_finished());
}

// The switch needs a leading / or - and may stand anywhere in the line; its case does not matter.
// A shorter word such as /WAIT is not taken for it.
TEST_F(ConsoleWindowTest, TheCommandLineAsksToWaitInAnySpelling) {
  struct Case {
    const char16_t* line;
    bool wait;
  } cases[] = {{u"/WAITSERVICE", true}, {u"-waitservice", true}, {u"x /WaitService y", true},
               {u"", false},             {u"/WAIT", false},      {u"waitservice", false}};
  for (const Case& c : cases) EXPECT_EQ(ParseCommandLine(c.line), c.wait) << win::Utf8FromWide(c.line);
}

// Dates of 1,1 could be expected to bring the out-of-date warning, but with a build of zero no box
// appears.
TEST_F(ConsoleWindowTest, ABuildOfZeroSkipsTheAgeCheck) {
  setenv("SCRIPT_SHORT_VERSION", "1", 1);
  setenv("SCRIPT_VERSION_DATES", "1,1", 1);
  const bool started = StartScripted();
  unsetenv("SCRIPT_SHORT_VERSION");
  unsetenv("SCRIPT_VERSION_DATES");
  ASSERT_TRUE(started);
  EXPECT_TRUE(Open());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ConsoleWindowTest, AnOutOfDateDatabaseOrAnEarlyClockIsTold) {
  // The year stands in the upper 16 bits: 131137793 >> 16 gives 2001 and 137625857 >> 16 gives
  // 2100. The dates lie far on either side of today, so the result does not hang on the day of the
  // run.
  struct Case {
    const char* dates;
    const char16_t* text;
  } cases[] = {
      // Out of date since 2001.
      {"131137793,131137793", u"База данных вирусов устарела. Обновите ее."},
      // A database from 2100: the clock is early.
      {"137625857,137691393", u"Системная дата компьютера раньше даты базы данных вирусов. Проверьте системную дату."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dates);
    setenv("SCRIPT_VERSION_DATES", c.dates, 1);
    const bool started = StartScripted();
    unsetenv("SCRIPT_VERSION_DATES");
    ASSERT_TRUE(started);
    {
      std::lock_guard<std::mutex> hold(g_boxes_lock);
      g_boxes.clear();
    }
    EXPECT_TRUE(Open());
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, u"Предупреждение");
    EXPECT_EQ(boxes[0].second, c.text);
    // Each pass needs a service started with its own dates, so both the window and the service go
    // before the next.
    window_->DestroyWindow();
    window_.reset();
    service_.Kill();
  }
}

TEST_F(ConsoleWindowTest, TheSplashStaysFiveSecondsUnlessSwitchedOff) {
  ASSERT_TRUE(StartService());
  std::atomic<int> splashes{0};
  // Counts the splashes and puts a small plain window in their place. The count runs through both
  // passes: none after the first, one after the second.
  Dialogs().create_splash = [&](HWND) -> HWND {
    ++splashes;
    return win::CreateWindowExW(0, u"#32770", u"splash", win::WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
  };
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    SetSplash(shown);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Open());
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(splashes.load(), shown ? 1 : 0);
    if (shown) {
      // The limit is a little under five seconds to allow for timer rounding; the same figure
      // bounds the start without a splash from above.
      EXPECT_GE(spent, std::chrono::milliseconds(4900));
    } else {
      EXPECT_LT(spent, std::chrono::milliseconds(4900));
    }
    window_->DestroyWindow();
    window_.reset();
  }
}

// ---- The tree -----------------------------------------------------------------------------------

TEST_F(ConsoleWindowTest, TheTreeHoldsTheFixedPanelsAndTheModulesTheirStatesAdmit) {
  // No ID: no panel. A UI file that does not exist: the default plug-in.
  SetString(u"NoId", u"StandardUI", u"none.dll");
  // A module without a Group goes among the resident ones, Group 1 under updates and Group 2 under
  // the plug-ins. Later is given state 0 at first, so it has a panel but no item.
  SetDword(u"Resident", u"ID", ModuleId("MODA"));
  SetString(u"Resident", u"StandardUI", u"C:\\nowhere\\missing.dll");
  SetDword(u"Update", u"ID", ModuleId("MODU"));
  SetDword(u"Update", u"Group", 1);
  SetDword(u"Plugin", u"ID", ModuleId("MODP"));
  SetDword(u"Plugin", u"Group", 2);
  SetDword(u"Later", u"ID", ModuleId("MODL"));
  ASSERT_TRUE(StartScripted());
  ASSERT_TRUE(Open());
  // At first no module has a slot: only the groups and the fixed panels.
  const std::vector<std::string> fixed = {
      "Резидентные модули и фильтры/3", "Обновление/3",        "Логи/4",           "  Лог событий/5",
      "  Лог вирусов/5",                "  Логи сканера Orvex/5", "Служебные программы Orvex/4", "  Карантин/7",
      "  Расписание/Планировщик/6",     "  Информация/8",     "  Настройки системы Orvex/9"};
  EXPECT_EQ(Tree(), fixed);
  EXPECT_EQ(window_->panels().size(), 7u + 5u);  // 'CCPl' and four modules

  // States 1, 2, 4 and 0 in turn: running, stopped, some other state, and one that keeps the
  // module out of the tree. The plug-in group was absent while it had no items and appears with
  // its first one.
  SetSlot(0, ModuleId("MODA"), 1);
  SetSlot(1, ModuleId("MODU"), 2);
  SetSlot(2, ModuleId("MODP"), 4);
  SetSlot(3, ModuleId("MODL"), 0);
  window_->RefreshStatus(1);
  Pump();
  // Running 1, stopped 0, any other state 2.
  std::vector<std::string> expected = {"Резидентные модули и фильтры/3", "  Resident/1", "Плугины/3", "  Plugin/2",
                                       "Обновление/3", "  Update/0"};
  // The first two lines of the fixed list, both groups, are written out above with their modules,
  // so the copy starts at the third.
  expected.insert(expected.end(), fixed.begin() + 2, fixed.end());
  EXPECT_EQ(Tree(), expected);

  // State 3 leaves the tree, 1 brings it back at the end of its group.
  SetSlot(3, ModuleId("MODL"), 1);
  SetSlot(0, ModuleId("MODA"), 3);
  window_->RefreshStatus(1);
  Pump();
  SetSlot(0, ModuleId("MODA"), 1);
  window_->RefreshStatus(1);
  Pump();
  // Resident was taken out and added again, so it now comes after Later, although it was the first
  // module of its group before.
  expected[1] = "  Later/1";
  expected.insert(expected.begin() + 2, "  Resident/1");
  EXPECT_EQ(Tree(), expected);

  window_->ShowWindow(win::SW_SHOW);
  Pump();
  const std::string picture = orvex::testing::PrivatePath("console_tree.png");
  ASSERT_TRUE(win::RenderWindowToPng(window_->m_hWnd, picture.c_str()));
  QImage image(QString::fromStdString(picture));
  ASSERT_FALSE(image.isNull());
  EXPECT_GT(image.width(), 100);
}

// The tree's images: all drawn in the 16 standard colours or not.
bool TreeImagesInSixteenColours(CMainWnd& window) {
  // The list is asked for through the tree's own message, so the images judged are those in use.
  // One image with another colour makes the result false.
  auto list = static_cast<win::HIMAGELIST>(window.GetDlgItem(1002)->SendMessage(win::TVM_GETIMAGELIST, win::TVSIL_NORMAL));
  EXPECT_EQ(win::ImageList_GetImageCount(list), 10);
  bool all = true;
  for (int i = 0; i < win::ImageList_GetImageCount(list); ++i) {
    win::ui::IconPixels pixels;
    EXPECT_TRUE(win::ui::ImageListPixels(list, i, &pixels));
    EXPECT_EQ(pixels.cx, 18);
    all = all && orvex::testing::OnlySixteenColours(pixels.argb);
  }
  return all;
}

TEST_F(ConsoleWindowTest, AFewColourDisplayGetsTheTreeIconsInSixteenColours) {
  win::SetDisplayDepthForTesting(8);
  // Puts the display depth back even when the test leaves by a failed ASSERT, since the depth is
  // global.
  struct Restore {
    ~Restore() { win::SetDisplayDepthForTesting(0); }
  } restore;
  ASSERT_TRUE(StartScripted());
  ASSERT_TRUE(Open());
  EXPECT_TRUE(TreeImagesInSixteenColours(*window_));
  EXPECT_EQ(window_->graphic_mode(), 0);
}

TEST_F(ConsoleWindowTest, AFullColourDisplayGetsTheTreeIconsInFullColour) {
  ASSERT_TRUE(StartScripted());
  ASSERT_TRUE(Open());
  EXPECT_FALSE(TreeImagesInSixteenColours(*window_));
}

TEST_F(ConsoleWindowTest, TheTreeShowsNoVerticalScrollBar) {
  ASSERT_TRUE(StartScripted());
  ASSERT_TRUE(Open());
  auto* tree = qobject_cast<QAbstractScrollArea*>(win::ui::WidgetOf(window_->GetDlgItem(1002)->m_hWnd));
  ASSERT_NE(tree, nullptr);
  // Asked twice, because the scroll bar policy of the Qt widget and the window's style bit are
  // separate and must agree.
  EXPECT_EQ(tree->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(window_->GetDlgItem(1002)->GetStyle() & win::WS_VSCROLL, 0u);
}

TEST_F(ConsoleWindowTest, AModulesPlugInMayRefuseTheEndOfTheSession) {
  const std::u16string plugin = win::LinuxToWindowsPath(ORVEX_UI_TEST_PLUGIN);
  SetString(u"Script", u"StandardUI", plugin.c_str());
  OpenWithScriptModuleRunning();
  // The variable names the lParam that the plug-in refuses. Refusing 5 but agreeing to 6 shows
  // that the message's lParam reaches it; a plug-in that fails must not hold up the end of the
  // session.
  struct Case {
    const char* veto;
    win::LPARAM lparam;
    win::LRESULT answer;
  } const cases[] = {
      {"", 0x80000000, TRUE},  // the plug-in agrees
      {"5", 5, FALSE},         // it refuses, seeing the message's lParam
      {"5", 6, TRUE},
      {"fail", 5, TRUE},  // a plug-in that does not answer refuses nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.veto);
    setenv("TEST_PLUGIN_VETO", c.veto, 1);
    EXPECT_EQ(window_->SendMessage(0x0011 /* WM_QUERYENDSESSION */, 0, c.lparam), c.answer);
  }
  unsetenv("TEST_PLUGIN_VETO");
}

// ---- Refresh -----------------------------------------------------------------------------------

TEST_F(ConsoleWindowTest, EachCounterChangedAloneDoesItsOwnPartAndNothingRunsWithin250Ms) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  window_->ShowWindow(win::SW_SHOW);
  Pump();
  // The notification counter: the tray's tip and icon change.
  ASSERT_EQ(window_->KernelRequest(KERNEL_TEST_NOTIFICATION, nullptr, 0, nullptr, 0), 0u);
  // An unforced RefreshStatus does nothing within 250 ms of the last one. Moving the tick count on
  // by 300 gets past that without waiting.
  win::ShiftTickCountForTesting(300);
  window_->RefreshStatus(0);
  const auto icons = win::ui::testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_NE(icons[0].tip.find(u"Тестовое уведомление"), std::u16string::npos);
  EXPECT_EQ(icons[0].tip.rfind(u"Антивирусная система Orvex", 0), 0u);

  // Unforced and within 250 ms: nothing.
  const std::uint32_t cycle = window_->refresh_cycle();
  // The cycle number shows whether a refresh ran: unchanged after this call, which comes too soon,
  // and one more after the next. A change of the status counter starts it over at 0.
  window_->RefreshStatus(0);
  EXPECT_EQ(window_->refresh_cycle(), cycle);
  win::ShiftTickCountForTesting(300);
  window_->RefreshStatus(0);
  EXPECT_EQ(window_->refresh_cycle(), cycle + 1);
  // The status counter forces the full cycle.
  ASSERT_EQ(window_->KernelRequest(KERNEL_CLEAR_LOG, Words({8, kThreatLog}).data(), 8, nullptr, 0), 0u);
  win::ShiftTickCountForTesting(300);
  window_->RefreshStatus(0);
  EXPECT_EQ(window_->refresh_cycle(), 0u);
}

TEST_F(ConsoleWindowTest, AServiceStartedAgainGetsAHelloAndItsModulesAreReadAgain) {
  ASSERT_TRUE(StartScripted());
  ASSERT_TRUE(Open());
  SetSlot(0, kScriptModule, 1);
  // The window walked the registry at start-up, before this key was there, so it has no panel for
  // the module yet.
  SetDword(u"Script", u"ID", kScriptModule);
  // A new instance counter: hello, forced refresh and a new module walk.
  const std::uint32_t offset = offsetof(KernelSharedArea, instance_counter);
  // The scripted service raises the counter at the given offset in the shared area, which looks to
  // the window as if another service instance had started.
  ASSERT_EQ(window_->KernelRequest(kBumpCounter, &offset, 4, nullptr, 0), 0u);
  const std::size_t before = window_->panels().size();
  win::ShiftTickCountForTesting(300);
  window_->RefreshStatus(0);
  Pump();
  EXPECT_EQ(window_->panels().size(), before + 1);
  EXPECT_NE(window_->FindPanel(kScriptModule), nullptr);
}

// Follows the link through a real loss. One refresh notices the dead service and shows a balloon;
// requests then return a failure status, and no further balloon queues. Once a new service is up,
// the next refresh takes up the link again and reads the new slot state.
TEST_F(ConsoleWindowTest, TheServiceKilledAndStartedAgainLeavesTheWindowAnsweringAndModulesReturn) {
  ASSERT_NO_FATAL_FAILURE(OpenWithScriptModuleRunning());
  ASSERT_NE(window_->FindPanelRecord(kScriptModule), nullptr);
  EXPECT_EQ(window_->FindPanelRecord(kScriptModule)->kind, kModuleInTree);
  service_.Kill();
  win::ShiftTickCountForTesting(300);
  window_->RefreshStatus(0);
  Pump();
  // One balloon says so; requests fail with 12.
  win::ui::testing::BalloonInfo balloon;
  ASSERT_TRUE(win::ui::testing::CurrentBalloon(window_->m_hWnd, 0, &balloon));
  EXPECT_EQ(balloon.text, u"Ошибка при связи со сужбой ядра Orvex");
  DWORD length = 0;
  EXPECT_EQ(window_->ModuleRequest(kScriptModule, 4, nullptr, 0, nullptr, &length, nullptr), kStatusTransportFailed);
  EXPECT_EQ(window_->queued_balloons(), 0u);
  // The window still answers its messages.
  EXPECT_EQ(window_->SendMessage(WM_TREE_TIP, 0, 0), 0);

  ASSERT_TRUE(StartScripted());
  // The new process has no memory of the old slots, so the module is entered again. State 2
  // instead of 1 shows that the window has read the state anew.
  SetSlot(1, kScriptModule, 2);
  win::ShiftTickCountForTesting(300);
  window_->RefreshStatus(0);
  Pump();
  EXPECT_FALSE(window_->link().Lost());
  ASSERT_NE(window_->FindPanelRecord(kScriptModule), nullptr);
  EXPECT_EQ(window_->FindPanel(kScriptModule)->state(), 2u);
}

// ---- Balloons ------------------------------------------------------------------------------------

TEST_F(ConsoleWindowTest, BalloonsQueueInArrivalOrderAndADuplicateIsDropped) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  // With nothing on the screen the first balloon shows at once, so of the four accepted ones three
  // are queued.
  ASSERT_EQ(window_->QueueBalloon(u"один", u"t", win::MB_ICONINFORMATION, 10000, kBalloonPlain), 1);
  for (const char16_t* text : {u"два", u"три", u"четыре"})
    EXPECT_EQ(window_->QueueBalloon(text, u"t", win::MB_ICONWARNING, 10000, kBalloonPlain), 1);
  // Equal to a queued one, but for its case and its time-out.
  EXPECT_EQ(window_->QueueBalloon(u"ТРИ", u"T", win::MB_ICONWARNING, 5000, kBalloonPlain), 1);
  // The duplicate was answered 1 as well: the caller need not show it in another way, though the
  // queue has not grown.
  EXPECT_EQ(window_->queued_balloons(), 3u);
  for (const char16_t* text : {u"один", u"два", u"три", u"четыре"}) {
    Pump();
    win::ui::testing::BalloonInfo balloon;
    ASSERT_TRUE(win::ui::testing::CurrentBalloon(window_->m_hWnd, 0, &balloon));
    EXPECT_EQ(balloon.text, text);
    // Letting one balloon run out is what brings up the next, so the loop sees them one by one.
    ASSERT_TRUE(win::ui::testing::ExpireBalloon(window_->m_hWnd, 0));
    Pump();
  }
  EXPECT_EQ(window_->queued_balloons(), 0u);
  EXPECT_EQ(window_->balloon_on_screen(), -1);
}

TEST_F(ConsoleWindowTest, ABalloonTheShellRefusesIsKeptAndTheNewOneLeftToTheCaller) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  ASSERT_EQ(window_->QueueBalloon(u"первый", u"t", 0, 10000, kBalloonPlain), 1);
  ASSERT_EQ(window_->QueueBalloon(u"второй", u"t", 0, 10000, kBalloonPlain), 1);
  // The shell loses the icon; the balloon's end then cannot show the next.
  ASSERT_TRUE(SetTrayIcon(window_->m_hWnd, win::NIM_DELETE, 0, 0, 0, nullptr));
  // The icon is gone, so the end of the balloon is reported by hand. Nothing can be shown in its
  // place, and the waiting balloon has to stay in the queue.
  window_->SendMessage(WM_TRAY_CALLBACK, 0, win::NIN_BALLOONTIMEOUT);
  EXPECT_EQ(window_->balloon_on_screen(), -1);
  EXPECT_EQ(window_->queued_balloons(), 1u);
  // The oldest stays queued; the new one is not kept, and the caller is
  // told to show it its own way.
  EXPECT_EQ(window_->QueueBalloon(u"третий", u"t", 0, 10000, kBalloonPlain), 0);
  EXPECT_EQ(window_->queued_balloons(), 1u);
  // The icon back: the oldest shows first.
  window_->UpdateTrayIcon(0);
  // The first call after the icon's return brings up the oldest balloon and queues its own text
  // behind it, so the queue still counts one.
  EXPECT_EQ(window_->QueueBalloon(u"третий", u"t", 0, 10000, kBalloonPlain), 1);
  win::ui::testing::BalloonInfo balloon;
  ASSERT_TRUE(win::ui::testing::CurrentBalloon(window_->m_hWnd, 0, &balloon));
  EXPECT_EQ(balloon.text, u"второй");
  EXPECT_EQ(window_->queued_balloons(), 1u);
}

TEST_F(ConsoleWindowTest, TheTreeAsksItsParentForAModulesTip) {
  ASSERT_NO_FATAL_FAILURE(OpenWithScriptModuleRunning());
  const PanelRecord* record = window_->FindPanelRecord(kScriptModule);
  ASSERT_NE(record, nullptr);
  // The message's wParam is an index into panels(), worked out here from the record's place in the
  // array. Index 0 is a fixed panel, for which the text has to stay empty.
  const std::size_t index = record - window_->panels().data();
  win::NMTTDISPINFOW request{};
  request.hdr.code = win::TTN_GETDISPINFOW;
  window_->SendMessage(WM_TREE_TIP, index, reinterpret_cast<win::LPARAM>(&request));
  EXPECT_EQ(std::u16string(request.szText), u"Script");
  // A fixed panel's item has none.
  win::NMTTDISPINFOW fixed{};
  fixed.hdr.code = win::TTN_GETDISPINFOW;
  window_->SendMessage(WM_TREE_TIP, 0, reinterpret_cast<win::LPARAM>(&fixed));
  EXPECT_EQ(fixed.szText[0], 0);
}

TEST_F(ConsoleWindowTest, TheSamplesAndBootMessagesShowTheirBalloons) {
  ASSERT_TRUE(StartScripted());
  ASSERT_TRUE(Open());
  // kSendMessageBase plus a message number makes the scripted service send that message to the
  // control centre and hand back the reply. Byte 4 of the reply is the window's own answer, 1 when
  // it takes the message on.
  KernelLink& link = window_->link();
  std::uint8_t answer[24] = {};
  // Message 22: a kind-1 balloon, answer 1.
  ASSERT_EQ(link.KernelRequest(kSendMessageBase + KERNEL_MSG_SAMPLES_WAITING, nullptr, 0, answer, sizeof(answer)), 0u);
  EXPECT_EQ(answer[0], 0);
  EXPECT_EQ(answer[4], 1);
  win::ui::testing::BalloonInfo balloon;
  ASSERT_TRUE(win::ui::testing::CurrentBalloon(window_->m_hWnd, 0, &balloon));
  EXPECT_EQ(balloon.title, u"Orvex - Отправка подозрительных файлов");
  EXPECT_EQ(window_->balloon_on_screen(), static_cast<int>(kBalloonSamples));
  // Message 21 queues the start-up list's balloon and keeps the list.
  const std::string list = testing::StartupBlock({u"a"}, {u"b"});
  ASSERT_EQ(link.KernelRequest(kSendMessageBase + KERNEL_MSG_BOOT_INFECTIONS, list.data(),
                               static_cast<DWORD>(list.size()), answer, sizeof(answer)),
            0u);
  EXPECT_TRUE(window_->has_boot_list());
  // The samples' balloon is still on the screen, so the list's balloon has to wait.
  EXPECT_EQ(window_->queued_balloons(), 1u);
  // A click on the samples' balloon runs the approval on the list.
  std::atomic<int> approvals{0};
  const std::size_t queued = window_->queued_balloons();
  // Runs in place of the approval dialog, in the middle of the click's handling. That is the
  // moment to send message 22 again: the window must answer 1 and leave the queue as it was.
  Dialogs().approve_samples = [&](HWND, std::vector<SuspiciousFileRecord>* records) {
    ++approvals;
    EXPECT_EQ(records->size(), kSuspiciousListMaximum);
    // Message 22 while the dialog is open: told, and no second balloon.
    std::uint8_t again[24] = {};
    EXPECT_EQ(link.KernelRequest(kSendMessageBase + KERNEL_MSG_SAMPLES_WAITING, nullptr, 0, again, sizeof(again)), 0u);
    EXPECT_EQ(again[0], 0);
    EXPECT_EQ(again[4], 1);
    EXPECT_EQ(window_->queued_balloons(), queued);
    return win::IDCANCEL;
  };
  ASSERT_TRUE(win::ui::testing::ClickBalloon(window_->m_hWnd, 0));
  Pump();
  EXPECT_EQ(approvals.load(), 1);
  // Then the boot list's balloon; its click opens the list once.
  std::string shown;
  Dialogs().show_boot_infections = [&](HWND, const void* data, DWORD length) {
    shown.assign(static_cast<const char*>(data), length);
  };
  ASSERT_TRUE(win::ui::testing::CurrentBalloon(window_->m_hWnd, 0, &balloon));
  EXPECT_EQ(balloon.title, u"Предупреждение Orvex - Обнаружен вирус");
  ASSERT_TRUE(win::ui::testing::ClickBalloon(window_->m_hWnd, 0));
  Pump();
  EXPECT_EQ(shown, list);
  EXPECT_FALSE(window_->has_boot_list());
}

// Takes the place of the shell's DllGetVersion and reports 5.0. The window keeps the major number
// in the upper 16 bits, here 5 << 16.
win::HRESULT Shell50(win::DLLVERSIONINFO* info) {
  info->dwMajorVersion = 5;
  info->dwMinorVersion = 0;
  return 0;
}

TEST_F(ConsoleWindowTest, AShellOlderThanSixRefusesTheClickableBalloons) {
  ASSERT_TRUE(win::SetBuiltinExport(u"shell32.dll", "DllGetVersion", reinterpret_cast<win::FARPROC>(&Shell50)));
  ASSERT_TRUE(StartScripted());
  const bool opened = Open();
  // The replaced export is global. The window has read the version by now, so the export is taken
  // back before an ASSERT can end the test.
  win::ResetBuiltinModulesForTesting();
  ASSERT_TRUE(opened);
  EXPECT_EQ(window_->shell_version(), 5u << 16);
  EXPECT_EQ(window_->QueueBalloon(u"x", u"y", 0, 1000, kBalloonSamples), 0);
  EXPECT_EQ(window_->QueueBalloon(u"x", u"y", 0, 1000, kBalloonBootInfections), 0);
  EXPECT_EQ(window_->QueueBalloon(u"x", u"y", 0, 1000, kBalloonPlain), 1);
  // Message 21 then opens the list at once.
  std::atomic<int> lists{0};
  Dialogs().show_boot_infections = [&](HWND, const void*, DWORD) { ++lists; };
  std::uint8_t answer[24] = {};
  const std::string list = testing::StartupBlock({u"a"}, {u"b"});
  ASSERT_EQ(window_->KernelRequest(kSendMessageBase + KERNEL_MSG_BOOT_INFECTIONS, list.data(),
                                   static_cast<DWORD>(list.size()), answer, sizeof(answer)),
            0u);
  // With no balloon to carry it, the list is shown while the message is handled and is not kept
  // for a click.
  EXPECT_EQ(lists.load(), 1);
  EXPECT_FALSE(window_->has_boot_list());
  // Message 22 is answered 0.
  ASSERT_EQ(window_->KernelRequest(kSendMessageBase + KERNEL_MSG_SAMPLES_WAITING, nullptr, 0, answer, sizeof(answer)), 0u);
  EXPECT_EQ(answer[4], 0);
}

// ---- Module messages ------------------------------------------------------------------------------

class ModuleMessageTest : public ConsoleWindowTest, public ::testing::WithParamInterface<bool> {};

// One window per test: the silent mode is read at start-up.
TEST_P(ModuleMessageTest, FlagsDecideWhatIsShownAndWhatIsPassedOn) {
  const bool silent = GetParam();
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  common.SilentMode = silent;
  SaveCommonSettings(&common, 0xFFFFFFFF);
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  // Bit 0x1 is set in each flags value that is passed on: 0x6 arrives as 0x7 and 0x40 as 0x41. In
  // silent mode a plain OK message is not shown, but a question is, since it needs an answer; 0x1
  // keeps even a question off the screen.
  struct Case {
    DWORD flags;
    DWORD style;
    bool silent;
    bool shown;
    const char* passed;  // the flags journalled, or null
  } cases[] = {
      {0x2, win::MB_OK, false, true, nullptr},
      {0x1, win::MB_OK, false, false, "flags 0x1:"},
      {0x6, win::MB_OK, false, true, "flags 0x7:"},
      {0x40, win::MB_OK, false, true, "flags 0x41:"},
      {0x0, win::MB_OK, true, false, "flags 0x1:"},
      {0x0, win::MB_YESNO, true, true, "flags 0x1:"},
      {0x1, win::MB_YESNO, true, false, "flags 0x1:"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The mode is fixed for this window, so the rows for the other mode are left to the other
    // parameter value.
    if (c.silent != silent) continue;
    SCOPED_TRACE(n);
    {
      std::lock_guard<std::mutex> hold(g_boxes_lock);
      g_boxes.clear();
    }
    // The number makes each text different, so a line left in the journal by an earlier row cannot
    // match.
    const std::u16string text = u"сообщение " + win::WideFromUtf8(std::to_string(n++));
    const DWORD answer = window_->ShowModuleMessage(ModuleId("NONE"), text.c_str(), c.style, win::IDNO, 0, c.flags);
    const auto boxes = Boxes();
    EXPECT_EQ(boxes.size(), c.shown ? 1u : 0u);
    if (c.shown && !boxes.empty()) {
      EXPECT_EQ(boxes[0].second, text);
      // No module has this id, so the name after the dash stays empty.
      EXPECT_EQ(boxes[0].first, u"Orvex - ");
    }
    // A message that was not shown is answered with the default given by the caller.
    if (!c.shown) {
      EXPECT_EQ(answer, static_cast<DWORD>(win::IDNO));
    }
    const std::string line = c.passed ? std::string(c.passed) + " " + win::Utf8FromWide(text) : "";
    if (c.passed) {
      // The journal is written by the service process, so the line may arrive a little after the
      // call has returned.
      EXPECT_TRUE(WaitUntil([&] { return Journal().find(line) != std::string::npos; }, 3000)) << Journal();
    } else {
      EXPECT_EQ(Journal().find(win::Utf8FromWide(text)), std::string::npos);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(SilentOrNot, ModuleMessageTest, ::testing::Bool());

TEST_F(ConsoleWindowTest, ABalloonIsEnoughWhenTheModuleSaysSo) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  // With 0x80 the balloon takes the place of the box, and the call returns the default answer
  // without waiting for anybody.
  const DWORD answer =
      window_->ShowModuleMessage(ModuleId("NONE"), u"в шарике", win::MB_OK, win::IDOK, 0, 0x80 | 0x2);
  EXPECT_EQ(answer, static_cast<DWORD>(win::IDOK));
  EXPECT_TRUE(Boxes().empty());
  win::ui::testing::BalloonInfo balloon;
  ASSERT_TRUE(win::ui::testing::CurrentBalloon(window_->m_hWnd, 0, &balloon));
  EXPECT_EQ(balloon.text, u"в шарике");
}

// ---- The timed box -------------------------------------------------------------------------------

TEST(TimedMessageBoxTest, DefaultButtonStyleFollowsTheButtonSetAndTheAnswer) {
  // The bits select the second (0x100) or third (0x200) button: in Abort, Retry, Ignore, Retry is
  // the second and Ignore the third. The first button needs no bit. A style that already names a
  // default button gets nothing added, as the last row shows.
  struct Case {
    UINT style;
    int answer;
    UINT bits;
  } cases[] = {{win::MB_OKCANCEL, win::IDCANCEL, 0x100},     {win::MB_RETRYCANCEL, win::IDCANCEL, 0x100},
               {win::MB_OKCANCEL, win::IDOK, 0},             {win::MB_ABORTRETRYIGNORE, win::IDRETRY, 0x100},
               {win::MB_ABORTRETRYIGNORE, win::IDIGNORE, 0x200}, {win::MB_YESNOCANCEL, win::IDCANCEL, 0x200},
               {win::MB_YESNOCANCEL, win::IDNO, 0x100},      {win::MB_YESNO, win::IDNO, 0x100},
               {win::MB_YESNO, win::IDYES, 0},               {win::MB_OK, win::IDOK, 0},
               {win::MB_YESNO | win::MB_DEFBUTTON2, win::IDNO, 0}};
  for (const Case& c : cases) EXPECT_EQ(DefaultButtonStyle(c.style, c.answer), c.bits) << c.style << " " << c.answer;
}

std::atomic<int> g_timed_boxes{0};
// Does not answer, so the box stays until its time runs out.
void LeaveBoxOpen(HWND) { ++g_timed_boxes; }

TEST(TimedMessageBoxTest, AnUnansweredBoxCountsDownAndAnswersItsDefault) {
  orvex::testing::StartUi();
  win::SetDialogShownHook(&LeaveBoxOpen);
  struct Case {
    UINT style;
    int answer;
  } cases[] = {{win::MB_OK, win::IDOK}, {win::MB_OKCANCEL, win::IDOK}, {win::MB_YESNO, win::IDNO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    // The captions seen while the box counts down.
    std::mutex seen_lock;
    std::u16string seen;
    std::atomic<bool> done{false};
    const DWORD caller = win::GetCurrentThreadId();
    // TimedMessageBox holds the calling thread until it ends, so a second thread looks for that
    // thread's box every 100 ms and keeps the last caption that shows the countdown.
    std::thread watch([&] {
      while (!done) {
        if (HWND box = win::MessageBoxOfThread(caller)) {
          char16_t caption[256] = {};
          win::GetWindowTextW(box, caption, 256);
          std::lock_guard<std::mutex> hold(seen_lock);
          if (std::u16string(caption).find(u"осталось") != std::u16string::npos) seen = caption;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const int answer = TimedMessageBox(0, u"текст", u"Заголовок", c.style, c.answer, 1, u" (%d  осталось) ");
    // The watcher is stopped and joined before seen is read, so the check needs no lock.
    done = true;
    watch.join();
    EXPECT_EQ(seen.rfind(u"Заголовок (", 0), 0u) << win::Utf8FromWide(seen);
    // An OK/Cancel box with OK as its default answers OK, not Cancel.
    EXPECT_EQ(answer, c.answer);
    // The time passed in is 1, yet the box has to stay for at least six seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
  win::SetDialogShownHook(nullptr);
}

// ---- Single instance --------------------------------------------------------------------------------

TEST_F(ConsoleWindowTest, ASecondStartBringsTheFirstForwardAndEnds) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  Pump(200);
  // Start-up leaves the window hidden, so its becoming visible later can be put down to the second
  // start.
  EXPECT_FALSE(window_->IsWindowVisible());
  const pid_t second = orvex::testing::StartProgram(kProgram, {}, Path("second.txt"), Path("second.txt"));
  ASSERT_GT(second, 0);
  int code = -1;
  // Polls without blocking, so a second start that hangs fails the test after 30 seconds. An end
  // by a signal gives -1 instead of an exit code.
  ASSERT_TRUE(WaitUntil([&] {
    int status = 0;
    if (waitpid(second, &status, WNOHANG) != second) return false;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }, 30000)) << ReadFileBytes(Path("second.txt"));
  EXPECT_EQ(code, 0) << ReadFileBytes(Path("second.txt"));
  // The request to come forward is handled in this process, so messages have to be pumped while
  // waiting for it.
  EXPECT_TRUE(WaitUntil([&] {
    Pump(10);
    return window_->IsWindowVisible() != FALSE;
  }));
}

TEST_F(ConsoleWindowTest, AnotherSessionRunsItsOwnInstance) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  // The child takes this session name at its start. Straight afterwards this process goes back to
  // its own, so the rest of the test runs in the first session.
  setenv("ORVEX_SESSION", "another", 1);
  const pid_t other = orvex::testing::StartProgram(kProgram, {}, Path("other.txt"), Path("other.txt"));
  setenv("ORVEX_SESSION", std::to_string(getpid()).c_str(), 1);
  ASSERT_GT(other, 0);
  ServiceChild guard;
  guard.set_pid(other);
  // It does not hand over: it is still there after two seconds.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // waitpid gives 0 while the child is still running. A start that had handed over would have
  // ended, and this window would have come forward.
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
  Pump(100);
  EXPECT_FALSE(window_->IsWindowVisible());
}

// The program started while another control centre's mapping holds a
// wrong magic: it ends at once, with 0.
void RunBesideAWrongMagic(const std::string& root) {
  // The mapping stays open while the program runs, so the program finds it under the instance
  // name. It does not begin with the expected magic, so the program must neither take it over nor
  // wait for its owner.
  win::HANDLE mapping = win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0, 4096,
                                                kInstanceMappingName);
  ASSERT_NE(mapping, 0u);
  void* view = win::MapViewOfFile(mapping, win::FILE_MAP_ALL_ACCESS, 0, 0, 4096);
  ASSERT_NE(view, nullptr);
  std::memcpy(view, "not the magic!!", 15);
  const auto run = orvex::testing::RunProgramAndRead(kProgram, {}, root + "/run.out", root + "/run.err");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  win::UnmapViewOfFile(view);
  win::CloseHandle(mapping);
}

TEST_F(ConsoleWindowTest, AMappingWithAWrongMagicJustEnds) {
  // The event is auto-reset and starts unsignalled. A wait of 0 that times out shows that the
  // program did not ask the other instance to come forward.
  win::HANDLE raise = win::CreateEventW(nullptr, FALSE, FALSE, kInstanceRaiseEventName);
  RunBesideAWrongMagic(root());
  EXPECT_EQ(win::WaitForSingleObject(raise, 0), static_cast<DWORD>(win::WAIT_TIMEOUT));
  win::CloseHandle(raise);
}

TEST_F(ConsoleWindowTest, EveryStartGivesTheFormerPop3FiltersAccountsTheirServersBack) {
  const std::u16string account = u"Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001";
  {
    RegistryKey mail, filter;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_CURRENT_USER, account.c_str(), mail.out(), win::KEY_ALL_ACCESS), 0);
    WriteRegistryString(mail.get(), u"POP3 Server", u"127.0.0.1");
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_CURRENT_USER,
                              u"Software\\TRELANE\\ORX\\CurrentVersion\\ORVEX for POP3\\Accounts\\Account0",
                              filter.out(), win::KEY_ALL_ACCESS),
              0);
    WriteRegistryDword(filter.get(), u"ac_type", 1);
    WriteRegistryString(filter.get(), u"ac_id", u"00000001");
    WriteRegistryString(filter.get(), u"out_server", u"pop.example.org");
    WriteRegistryDword(filter.get(), u"out_port", 110);
  }
  // A start that ends at once: the clean-up has run before it.
  RunBesideAWrongMagic(root());
  RegistryKey mail;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, account.c_str(), 0, win::KEY_READ, mail.out()), 0);
  WCHAR server[64] = {};
  DWORD port = 0;
  EXPECT_TRUE(ReadRegistryString(mail.get(), u"POP3 Server", server, 64));
  EXPECT_EQ(std::u16string(server), u"pop.example.org");
  EXPECT_TRUE(ReadRegistryDword(mail.get(), u"POP3 Port", &port));
  EXPECT_EQ(port, 110u);
  RegistryKey gone;
  EXPECT_NE(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"Software\\TRELANE", 0, win::KEY_READ, gone.out()), 0);
}

// Both calls answer 0: a mapping that this process made itself does not count as another instance.
TEST_F(ConsoleWindowTest, ASecondCheckInTheSameProcessMakesTheMappingAgain) {
  EXPECT_EQ(CheckSingleInstance(0x1234), 0u);
  EXPECT_EQ(CheckSingleInstance(0x1234), 0u);
  CloseSingleInstance();
}

// ---- Task types --------------------------------------------------------------------------------------

TEST_F(ConsoleWindowTest, TheWizardListsTaskTypesWithoutSystemOnesUnlessAsked) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  std::vector<TaskTypeEntry> list;
  ASSERT_EQ(window_->ListTaskTypes(&list), 2);
  EXPECT_EQ(std::u16string(list[0].name), u"Центр управления - Запуск приложения");
  // The entry left out was number 1, and the others keep their own numbers, so the second row has
  // task_index 2.
  EXPECT_EQ(list[1].task_index, 2u);
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupScanners, 1);
  kernel.ShowSystemTasks = 1;
  // The setting is read at each listing: the next call already returns the system entry, without a
  // new window.
  ASSERT_EQ(SaveKernelSettings(&kernel, kKernelGroupScanners), 1);
  ASSERT_EQ(window_->ListTaskTypes(&list), 3);
  EXPECT_EQ(list[1].flags & kSystemTaskType, kSystemTaskType);
}

TEST_F(ConsoleWindowTest, TheRunApplicationTaskTakesTheBareFileNameAsItsDescription) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  struct Case {
    const char16_t* file;
    const char16_t* description;
  } cases[] = {{u"C:\\Program Files\\tool\\run.exe", u"run.exe"}, {u"plain.exe", u"plain.exe"}};
  // The dialog is replaced by one that fills in three values. The description is what follows the
  // last backslash, so C:\Program Files\tool\run.exe gives run.exe; without a backslash the whole
  // name is used.
  for (const Case& c : cases) {
    Dialogs().run_application = [&](HWND, std::u16string* file, std::u16string* folder, std::u16string* line) {
      *file = c.file;
      *folder = u"C:\\";
      *line = u"-x";
      return win::IDOK;
    };
    XmlNode* data = nullptr;
    XmlDoc* doc = TaskDocCreate(kControlCentreModuleId, kRunApplicationAction, u"", &data);
    ASSERT_NE(doc, nullptr);
    CConsoleTaskType task_type;
    EXPECT_EQ(task_type.EditTaskParams(kRunApplicationAction, doc), 1u);
    XmlNode* root = XmlPathFind(doc, nullptr, u"SCHEDULED_TASK", kXmlFind);
    char16_t description[260] = {};
    std::uint32_t capacity = 260;
    ASSERT_EQ(XmlNodeGetAttr(doc, root, u"DESCRIPTION", description, &capacity), 0);
    EXPECT_EQ(std::u16string(description), c.description);
    char16_t file[260] = {};
    capacity = 260;
    ASSERT_EQ(NodeGetString(doc, TaskDocGetData(doc, kXmlFind), u"FILENAME", file, &capacity), 1);
    EXPECT_EQ(std::u16string(file), c.file);
    XmlDocFree(doc);
  }
  // Cancel, or an action it does not know: 0.
  Dialogs().run_application = nullptr;
  XmlDoc* doc = TaskDocCreate(kControlCentreModuleId, 0, u"", nullptr);
  CConsoleTaskType task_type;
  EXPECT_EQ(task_type.EditTaskParams(kRunApplicationAction, doc), 0u);
  EXPECT_EQ(task_type.EditTaskParams(7, doc), 0u);
  XmlDocFree(doc);
}

TEST_F(ConsoleWindowTest, TaskParametersGoToTheModulesPlugInWhichMayAskForMoreRoom) {
  const std::u16string plugin = win::LinuxToWindowsPath(ORVEX_UI_TEST_PLUGIN);
  SetDword(u"Editor", u"ID", ModuleId("EDIT"));
  SetString(u"Editor", u"StandardUI", plugin.c_str());
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  // A row holds the size the plug-in asks for, the document's size, the answer and the result,
  // which names the document's size and the room offered. A document of 100 gets 4096, one of
  // 10000 its own size; asking for 20000 leads to one more call; 2000000 is above 1048576 and is
  // refused.
  struct Case {
    const char* need;
    std::size_t document;
    int answer;
    std::string edited;
  } cases[] = {
      {"0", 10000, 1, "edited 10000 10000"},     // the document's size
      {"0", 100, 1, "edited 100 4096"},          // at least 4096
      {"20000", 10000, 1, "edited 10000 20000"}, // asked once more with that size
      {"2000000", 100, 0, ""},                   // never past 1 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.need);
    setenv("TEST_PLUGIN_NEED", c.need, 1);
    TaskParamsRequest request{ModuleId("EDIT"), 0, std::string(c.document, 'x')};
    EXPECT_EQ(SendTaskParamsRequest(*window_, &request), c.answer);
    if (c.answer) {
      EXPECT_EQ(request.document, c.edited);
    }
  }
  unsetenv("TEST_PLUGIN_NEED");
  // No module has this id, so there is no plug-in to ask.
  TaskParamsRequest nobody{ModuleId("NONE"), 0, "x"};
  EXPECT_EQ(SendTaskParamsRequest(*window_, &nobody), 0);
}

TEST_F(ConsoleWindowTest, TheStartupScanTaskKeepsItsTwoValuesAndTheDialogsText) {
  XmlDoc* doc = TaskDocCreate(kControlCentreModuleId, kStartupScanAction, u"", nullptr);
  ASSERT_NE(doc, nullptr);
  DWORD seen_priority = 0, seen_level = 0;
  // Notes what it is offered and changes the priority but not the level. That tells a default from
  // a stored value: the priority is -2 at the first edit and 1 at the second.
  Dialogs().startup_scan = [&](HWND, DWORD* priority, DWORD* level, std::u16string* description) {
    seen_priority = *priority;
    seen_level = *level;
    *priority = 1;
    *description = u"Проверка при загрузке";
    return win::IDOK;
  };
  CConsoleTaskType task_type;
  EXPECT_EQ(task_type.EditTaskParams(kStartupScanAction, doc), 1u);
  // The table's defaults for a new task.
  EXPECT_EQ(seen_priority, static_cast<DWORD>(-2));
  EXPECT_EQ(seen_level, 0x8000001Eu);
  std::uint32_t value = 0;
  ASSERT_EQ(NodeGetDword(doc, TaskDocGetData(doc, kXmlFind), u"thread_priority", &value), 1);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(NodeGetDword(doc, TaskDocGetData(doc, kXmlFind), u"scan_level", &value), 1);
  EXPECT_EQ(value, 0x8000001Eu);
  // A second edit starts from the document's values.
  EXPECT_EQ(task_type.EditTaskParams(kStartupScanAction, doc), 1u);
  EXPECT_EQ(seen_priority, 1u);
  XmlNode* root = XmlPathFind(doc, nullptr, u"SCHEDULED_TASK", kXmlFind);
  char16_t description[64] = {};
  std::uint32_t capacity = 64;
  ASSERT_EQ(XmlNodeGetAttr(doc, root, u"DESCRIPTION", description, &capacity), 0);
  EXPECT_EQ(std::u16string(description), u"Проверка при загрузке");
  XmlDocFree(doc);
}

TEST_F(ConsoleWindowTest, TheLogWasteIsUnknownWhileTheLogPanelsCannotCount) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  // The x must be replaced: a question mark stands for an unknown share, and the number returned
  // is 0.
  std::u16string text = u"x";
  EXPECT_EQ(window_->LogWastePercent(&text), 0);
  EXPECT_EQ(text, u"?");
}

TEST_F(ConsoleWindowTest, HelpOpensTheProgramsHelpFileAtTheWindowsDialogId) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  std::vector<win::HtmlHelpCall> calls;
  win::SetHtmlHelpRecorder([&](const win::HtmlHelpCall& call) { calls.push_back(call); });
  // Command 1007 opens the help file at the main window's dialog, 102. Naming another file gives
  // two calls, one that closes what is open and one that opens the new file, so at least three are
  // expected.
  window_->SendMessage(win::WM_COMMAND, 1007, 0);
  window_->ShowHelp(42, u"other.chm", 0);
  win::SetHtmlHelpRecorder(nullptr);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].command, win::HH_HELP_CONTEXT);
  EXPECT_EQ(calls[0].data, 102u);
  EXPECT_NE(calls[0].file.find(u"orvexcon.chm"), std::u16string::npos);
  // Another file closes every help window first.
  EXPECT_EQ(calls[1].command, win::HH_CLOSE_ALL);
  EXPECT_EQ(calls[2].data, 42u);
  EXPECT_NE(calls[2].file.find(u"other.chm"), std::u16string::npos);
}

TEST_F(ConsoleWindowTest, TheDisplayOfAStoredTaskComesFromTheService) {
  SchedulerTask task{};
  SetTaskDefaults(&task);
  task.ModuleID = kControlCentreModuleId;
  const std::u16string name = u"Моя задача";
  std::copy(name.begin(), name.end(), task.Name);
  ASSERT_EQ(SchedulerTaskSave(&task), 1);
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  TaskDisplay display;
  // Old contents have to be overwritten, even by an empty text.
  display.params = u"old";
  QueryTaskDisplay(*window_, task, &display);
  EXPECT_EQ(display.task_name, name);
  EXPECT_EQ(display.module_name, u"Центр управления");
  EXPECT_EQ(display.params, u"");
  // A task not yet stored: its record goes with the request.
  SchedulerTask fresh{};
  SetTaskDefaults(&fresh);
  std::copy(name.begin(), name.end(), fresh.Name);
  QueryTaskDisplay(*window_, fresh, &display);
  EXPECT_EQ(display.task_name, name);
}

// The first task stored below the Scheduler key, with its Params.
void LoadFirstTask(SchedulerTask* stored) {
  RegistryKey scheduler;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSchedulerKey, 0, win::KEY_READ, scheduler.out()), 0);
  char16_t key[32];
  DWORD length = 32;
  // The key's name is the task's number in decimal. Each test has a root of its own, so index 0 is
  // the task just stored. The caller releases the loaded Params with SchedulerTaskFreeParams.
  ASSERT_EQ(win::RegEnumKeyExW(scheduler.get(), 0, key, &length, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(SchedulerTaskLoadById(static_cast<std::uint32_t>(std::stoul(win::Utf8FromWide(key))), stored), 1);
}

TEST_F(ConsoleWindowTest, AddingATaskByMessageSavesItThroughTheSchedulerPanel) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  SchedulerTask task{};
  SetTaskDefaults(&task);
  task.ModuleID = kControlCentreModuleId;
  const std::u16string name = u"by message";
  std::copy(name.begin(), name.end(), task.Name);
  // With the skip-wizard flag the record is stored as given.
  EXPECT_EQ(window_->SendMessage(WM_ADD_TASK, 1, reinterpret_cast<win::LPARAM>(&task)), 1);
  SchedulerTask stored{};
  ASSERT_NO_FATAL_FAILURE(LoadFirstTask(&stored));
  EXPECT_EQ(std::u16string(stored.Name), name);
  SchedulerTaskFreeParams(&stored);
}

// Drives the next dialog, once. DriveWizard moves the script out and clears the variable before
// running it, so a dialog opened from within the script is answered by AnswerBox instead of
// starting the script again.
std::function<void(HWND)> g_wizard_script;
void DriveWizard(HWND dialog) {
  if (!g_wizard_script) return AnswerBox(dialog);
  auto script = std::move(g_wizard_script);
  g_wizard_script = nullptr;
  script(dialog);
}

TEST_F(ConsoleWindowTest, AddingATaskRunsTheWizardOverTheModulesTaskTypes) {
  win::SetDialogShownHook(&DriveWizard);
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  std::u16string first_type, summary;
  // Runs while the WM_ADD_TASK call below is still waiting, and takes the wizard through to
  // Finish. page() is asked for anew each time, because Next changes the active page and with it
  // the dialog in which the control numbers are looked up.
  g_wizard_script = [&](HWND sheet) {
    auto* window = dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(sheet));
    ASSERT_NE(window, nullptr);
    auto page = [&] { return window->GetActivePage()->m_hWnd; };
    auto click = [](HWND dialog, int id) { win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0); };
    char16_t text[256] = {};
    win::SendDlgItemMessageW(page(), 5055, win::CB_GETLBTEXT, 1, reinterpret_cast<win::LPARAM>(text));
    first_type = text;
    click(sheet, afx::ID_WIZNEXT);
    win::SetDlgItemTextW(page(), 5015, u"wizard task");
    win::SendMessageW(page(), win::WM_COMMAND, win::MAKEWPARAM(5015, win::EN_CHANGE), 0);
    click(page(), 5060);
    click(sheet, afx::ID_WIZNEXT);
    win::SetDlgItemTextW(page(), 5059, u"5");
    click(sheet, afx::ID_WIZNEXT);
    click(sheet, afx::ID_WIZNEXT);
    EXPECT_EQ(window->GetActivePage()->template_id(), 5207u);
    win::GetDlgItemTextW(page(), 5071, text, 256);
    summary = text;
    click(sheet, afx::ID_WIZFINISH);
  };
  // A wParam of 0 leads through the wizard; 1 stores the given record without it.
  EXPECT_EQ(window_->SendMessage(WM_ADD_TASK, 0, 0), 1);
  EXPECT_EQ(summary, u"Центр управления - wizard task");
  EXPECT_EQ(first_type, u"Центр управления - Запуск приложения");
  SchedulerTask stored{};
  ASSERT_NO_FATAL_FAILURE(LoadFirstTask(&stored));
  EXPECT_EQ(std::u16string(stored.Name), u"wizard task");
  EXPECT_EQ(stored.ModuleID, kControlCentreModuleId);
  EXPECT_EQ(stored.ActionCode, kRunApplicationAction);
  EXPECT_EQ(stored.TriggerType, 1u);
  EXPECT_EQ(stored.TriggerSettings, 5u);
  EXPECT_EQ(stored.StartFailSettings, kTaskUnset);
  SchedulerTaskFreeParams(&stored);
}
}  // namespace
}  // namespace orvex::console

namespace orvex::console {
namespace {

TEST_F(ConsoleWindowTest, TheControlCentresOwnTaskParametersReachItsTaskType) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  Dialogs().run_application = [](HWND, std::u16string* file, std::u16string* folder, std::u16string* line) {
    *file = u"C:\\tools\\run.sh";
    *folder = u"C:\\tools";
    *line = u"-v";
    return win::IDOK;
  };
  // The control centre's own module id does not lead to a plug-in library but to its own task
  // type, which asks the replaced dialog. The empty document comes back as a complete task, which
  // is parsed below.
  TaskParamsRequest request{kControlCentreModuleId, kRunApplicationAction, ""};
  ASSERT_EQ(SendTaskParamsRequest(*window_, &request), 1);
  std::uint32_t module = 0, action = 0;
  XmlNode* data = nullptr;
  XmlDoc* doc = TaskDocParse(request.document.data(), static_cast<std::int32_t>(request.document.size()), &module,
                             &action, &data);
  ASSERT_NE(doc, nullptr) << request.document;
  EXPECT_EQ(module, kControlCentreModuleId);
  char16_t file[260] = {};
  std::uint32_t capacity = 260;
  ASSERT_EQ(NodeGetString(doc, data, u"FILENAME", file, &capacity), 1);
  EXPECT_EQ(std::u16string(file), u"C:\\tools\\run.sh");
  XmlDocFree(doc);
  // Cancelled: the parameters stay as they were.
  Dialogs().run_application = nullptr;
  TaskParamsRequest cancelled{kControlCentreModuleId, kRunApplicationAction, "kept"};
  EXPECT_EQ(SendTaskParamsRequest(*window_, &cancelled), 0);
  EXPECT_EQ(cancelled.document, "kept");
}

TEST_F(ConsoleWindowTest, CleanNowHandsTheStartUpFilesToTheScanModulesPlugIn) {
  const std::u16string plugin = win::LinuxToWindowsPath(ORVEX_UI_TEST_PLUGIN);
  SetDword(u"Orvex", u"ID", kScanModuleId);
  SetString(u"Orvex", u"StandardUI", plugin.c_str());
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(Open());
  // Brings in the start-up dialogs themselves, since the test goes through the list dialog to the
  // plug-in.
  InstallStartupDialogs();
  setenv("TEST_PLUGIN_RECORD", Path("cleaned.bin").c_str(), 1);
  const std::string block = testing::StartupBlock({u"C:\\a.exe", u"C:\\b.exe"}, {u"a.exe: EICAR", u"b.exe: EICAR"});
  const std::pair<std::u16string, std::u16string> failure{u"Ошибка", u"Произошла ошибка при запуске orvex.exe"};
  for (const char* answer : {"1", "0"}) {
    SCOPED_TRACE(answer);
    setenv("TEST_PLUGIN_CLEAN_RESULT", answer, 1);
    {
      std::lock_guard<std::mutex> hold(g_boxes_lock);
      g_boxes.clear();
    }
    // Removed in each pass, so the file from the first answer cannot pass for the second.
    std::remove(Path("cleaned.bin").c_str());
    Dialogs().show_boot_infections(window_->m_hWnd, block.data(), static_cast<DWORD>(block.size()));
    // Just the first list of the block, the paths, may reach the plug-in. When the plug-in answers
    // 0, an error box follows the list dialog.
    EXPECT_EQ(ReadFileBytes(Path("cleaned.bin")), testing::StringList({u"C:\\a.exe", u"C:\\b.exe"}));
    const auto boxes = Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0].first, u"Orvex: Зараженные файлы в автозагрузке");
    const bool failed = std::find(boxes.begin(), boxes.end(), failure) != boxes.end();
    EXPECT_EQ(failed, std::string(answer) == "0");
  }
  unsetenv("TEST_PLUGIN_RECORD");
  unsetenv("TEST_PLUGIN_CLEAN_RESULT");
}

}  // namespace
}  // namespace orvex::console
