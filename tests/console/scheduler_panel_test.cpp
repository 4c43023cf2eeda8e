// The scheduled-tasks panel on the offscreen platform, over task records in
// the real registry and the real kernel service.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/scheduler_task.h"
#include "common/settings_lock.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/scheduler_panel.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/menus.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hive_exec.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::ServiceChild;
using orvex::console::testing::WriteInstallDir;
using orvex::testing::ReadFileBytes;

const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

int g_answer = win::IDYES;
std::vector<std::u16string> g_boxes;
void AnswerBox(HWND box) {
  char16_t text[2048] = {};
  if (HWND label = win::GetDlgItem(box, 0xFFFF)) win::GetWindowTextW(label, text, 2048);
  g_boxes.push_back(text);
  win::PostMessageW(box, win::WM_COMMAND, static_cast<win::WPARAM>(g_answer), 0);
}

int g_prompt_answer = 0;
int g_prompts = 0;
int Prompt(std::uint32_t, WCHAR* password, int) {
  ++g_prompts;
  password[0] = 0;
  return g_prompt_answer;
}

void LockWithEmptyPasswordCheck(std::uint32_t check) {
  win::HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductRootKey, &key, win::KEY_ALL_ACCESS), 0);
  win::RegCloseKey(key);
  CommonSettings s;
  CommonSettingsDefaults(&s);
  s.LockSettings = 1;
  s.LockPassword = check;
  ASSERT_EQ(SaveCommonSettings(&s, kCommonGroupLock), 1);
}

std::uint32_t StoreTask(const std::u16string& name, std::uint32_t enabled = 1,
                        std::uint32_t last_exec = kTaskUnset) {
  SchedulerTask task{};
  SetTaskDefaults(&task);
  task.ModuleID = kControlCentreModuleId;
  task.Enabled = enabled;
  std::copy(name.begin(), name.end(), task.Name);
  EXPECT_EQ(SchedulerTaskSave(&task), 1);
  if (last_exec != kTaskUnset) {
    EXPECT_EQ(SchedulerTaskSetLastExec(&task, last_exec), 1);
  }
  return task.RegId;
}

void MakeSubkey(const std::u16string& name) {
  RegistryKey key;
  const std::u16string path = std::u16string(kSchedulerKey) + u"\\" + name;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                 key.out(), nullptr),
            0);
}

std::uint32_t Timestamp() {
  std::uint32_t value = 0;
  SchedulerReadTimestamp(&value);
  return value;
}

void NoTexts(const SchedulerTask&, TaskDisplay* display) { *display = TaskDisplay{}; }

// The panel with the states of its context menu's items kept as the menu
// opens; the menu closes at once.
class ProbedPanel : public CSchedulerPanel {
 public:
  std::vector<UINT> greyed;
  int menus = 0;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override {
    if (message == win::WM_INITMENUPOPUP) {
      ++menus;
      greyed.clear();
      const auto menu = static_cast<win::HMENU>(wparam);
      for (const UINT id : {32775u, 32777u, 32772u, 32776u, 32774u})
        if (win::GetMenuState(menu, id, win::MF_BYCOMMAND) & win::MF_GRAYED) greyed.push_back(id);
    }
    if (message == win::WM_ENTERIDLE) win::EndMenu();
    return CSchedulerPanel::WindowProc(message, wparam, lparam);
  }
};

class SchedulerPanelTest : public testing::ConsoleUiTest {
 protected:
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(WriteInstallDir(root()));
    ASSERT_TRUE(parent_.CreateEx(0, u"#32770", u"p", win::WS_POPUP, win::RECT{0, 0, 640, 420}, nullptr, 0));
    g_boxes.clear();
    g_answer = win::IDYES;
    g_prompts = 0;
    g_prompt_answer = 0;
    win::SetDialogShownHook(&AnswerBox);
    InitSettingsLock();
    SetSettingsLockPrompt(&Prompt);
  }
  void TearDown() override {
    SetSettingsLockPrompt(nullptr);
    RelockSettings();
    win::SetDialogShownHook(nullptr);
    link_.Close();
    service_.Kill();
    if (parent_.m_hWnd) parent_.DestroyWindow();
    RootedTest::TearDown();
  }
  void StartService() {
    testing::StartRealService(&service_, &link_, kService, Path("out.txt"), Path("err.txt"));
  }
  void Open() {
    panel_.set_link(&link_);
    ASSERT_TRUE(panel_.CreatePanel(&parent_));
    panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  }
  void Select(int row) {
    for (int i = 0; i < panel_.list().GetItemCount(); ++i) panel_.list().SetItemState(i, 0, win::LVIS_SELECTED);
    if (row >= 0) panel_.list().SetItemState(row, win::LVIS_SELECTED, win::LVIS_SELECTED);
  }
  int Requests(unsigned code) {
    const std::string journal = ReadFileBytes(Path("err.txt"));
    const std::string line = "request " + std::to_string(code) + " from process";
    int count = 0;
    for (std::size_t at = journal.find(line); at != std::string::npos; at = journal.find(line, at + 1)) ++count;
    return count;
  }
  void Command(UINT id) { panel_.SendMessage(win::WM_COMMAND, id, 0); }

  testing::QuietHost host_;
  KernelLink link_{&host_};
  ServiceChild service_;
  afx::CWnd parent_;
  ProbedPanel panel_;
};

TEST(TaskNumberFromNameTest, OnlyNonzeroAllDigitNamesWithin32BitsAreTasks) {
  struct Case {
    const char16_t* name;
    std::uint32_t number;
  } const cases[] = {{u"1009", 1009}, {u"0", 0},          {u"abc", 0},          {u"12abc", 0},
                     {u"", 0},        {u"4294967295", 0xFFFFFFFFu}, {u"4294967296", 0}, {u"-5", 0},
                     {u"007", 7}};
  for (const Case& c : cases) EXPECT_EQ(TaskNumberFromName(c.name), c.number) << win::Utf8FromWide(c.name);
}

TEST_F(SchedulerPanelTest, NamesThatAreNoTaskNumbersAndOverlongNamesArePassedOver) {
  const std::uint32_t first = StoreTask(u"first");
  const std::uint32_t second = StoreTask(u"second");
  // These sort before the tasks: a walk that stopped at any of them would
  // miss what follows.
  for (const char16_t* name : {u"0", u"000", u"12abc", u"abc"}) MakeSubkey(name);
  MakeSubkey(std::u16string(40, u'1'));
  const std::vector<SchedulerRow> rows = ReadSchedulerRows(&NoTexts, false);
  std::set<std::uint32_t> ids;
  for (const SchedulerRow& row : rows) ids.insert(row.id);
  EXPECT_EQ(ids, (std::set<std::uint32_t>{first, second}));
}

TEST_F(SchedulerPanelTest, ASystemTaskIsListedOnlyWhenSystemTasksAreShown) {
  const std::uint32_t plain = StoreTask(u"plain");
  const std::uint32_t system = StoreTask(u"system");
  const auto display = [&](const SchedulerTask& task, TaskDisplay* texts) {
    *texts = TaskDisplay{};
    texts->flags = task.RegId == system ? 4 : 2;
  };
  std::vector<SchedulerRow> rows = ReadSchedulerRows(display, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, plain);
  EXPECT_EQ(ReadSchedulerRows(display, true).size(), 2u);
}

TEST_F(SchedulerPanelTest, ShowingSystemTasksTakesEffectWithTheReloadFlag) {
  StartService();
  StoreTask(u"one");
  Open();
  ASSERT_EQ(panel_.list().GetItemCount(), 1);
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupScanners, 1);
  kernel.ShowSystemTasks = 1;
  ASSERT_EQ(SaveKernelSettings(&kernel, kKernelGroupScanners), 1);
  // Nothing changed below Scheduler: no reload without the flag.
  const std::uint32_t seen = panel_.model().seen_timestamp;
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.model().seen_timestamp, seen);
  panel_.SetReloadFlag();
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_FALSE(panel_.model().reload);
  EXPECT_EQ(panel_.list().GetItemCount(), 1);
}

TEST_F(SchedulerPanelTest, RowsShowTheTaskTheServiceDescribesAndItsLastRun) {
  StartService();
  const std::uint32_t never = StoreTask(u"never", 1);
  const std::uint32_t ran = StoreTask(u"ran", 0, 1700000000u);
  Open();
  ASSERT_NE(panel_.m_hWnd, HWND{});
  ASSERT_NE(panel_.list().m_hWnd, HWND{});
  ASSERT_EQ(panel_.model().rows.size(), 2u);
  ASSERT_EQ(panel_.list().GetItemCount(), 2);
  EXPECT_NE(panel_.model().seen_timestamp, 0u);
  EXPECT_EQ(panel_.model().seen_timestamp, Timestamp());
  for (int row = 0; row < 2; ++row) {
    const auto id = static_cast<std::uint32_t>(panel_.list().GetItemData(row));
    EXPECT_EQ(panel_.list().GetItemText(row, 2), u"Центр управления");
    if (id == never) {
      EXPECT_EQ(panel_.list().GetItemText(row, 0), u"never");
      EXPECT_TRUE(panel_.list().GetCheck(row));
      EXPECT_EQ(panel_.list().GetItemText(row, 5), u"");
    } else {
      ASSERT_EQ(id, ran);
      EXPECT_FALSE(panel_.list().GetCheck(row));
      const std::uint64_t ticks = win::kFileTimeUnixEpoch + 1700000000ull * 10000000u;
      char16_t expected[128] = {};
      FormatFileTime(win::FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}, expected, 128);
      EXPECT_EQ(panel_.list().GetItemText(row, 5), std::u16string(expected));
    }
  }
  // Filling the list wrote nothing.
  SchedulerTask task{};
  ASSERT_EQ(SchedulerTaskLoadById(ran, &task), 1);
  EXPECT_EQ(task.Enabled, 0u);
  SchedulerTaskFreeParams(&task);
  EXPECT_EQ(Requests(12), 0);
  panel_.MoveWindow(0, 0, 600, 380);
  panel_.ShowWindow(win::SW_SHOW);
  const std::string picture = orvex::testing::PrivatePath("dialog_207.png");
  ASSERT_TRUE(win::RenderWindowToPng(panel_.m_hWnd, picture.c_str()));
  EXPECT_GT(ReadFileBytes(picture).size(), 1000u);
}

TEST_F(SchedulerPanelTest, AChangeElsewhereIsSeenByItsTimestamp) {
  StartService();
  StoreTask(u"one");
  Open();
  ASSERT_EQ(panel_.list().GetItemCount(), 1);
  panel_.SendMessage(WM_PANEL_REFRESH, 0, 0);
  StoreTask(u"two");
  // The full cycle's refresh (parameter 0) does nothing.
  panel_.SendMessage(WM_PANEL_REFRESH, 0, 0);
  EXPECT_EQ(panel_.list().GetItemCount(), 1);
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.list().GetItemCount(), 2);
  EXPECT_EQ(panel_.model().seen_timestamp, Timestamp());
}

TEST_F(SchedulerPanelTest, UntickingUnderARefusingLockKeepsTheTickAndWritesNothing) {
  StartService();
  const std::uint32_t id = StoreTask(u"one");
  Open();
  ASSERT_EQ(panel_.list().GetItemCount(), 1);
  LockWithEmptyPasswordCheck(0x1234);
  const std::uint32_t stamp = Timestamp();
  g_prompt_answer = 0;
  panel_.list().SetCheck(0, FALSE);
  EXPECT_EQ(g_prompts, 1);
  EXPECT_TRUE(panel_.list().GetCheck(0));
  SchedulerTask task{};
  ASSERT_EQ(SchedulerTaskLoadById(id, &task), 1);
  EXPECT_EQ(task.Enabled, 1u);
  SchedulerTaskFreeParams(&task);
  EXPECT_EQ(Timestamp(), stamp);
  EXPECT_EQ(Requests(12), 0);

  // Unlocked (an empty password matches check 0), the change is written.
  LockWithEmptyPasswordCheck(0);
  g_prompt_answer = 1;
  panel_.list().SetCheck(0, FALSE);
  EXPECT_FALSE(panel_.list().GetCheck(0));
  ASSERT_EQ(SchedulerTaskLoadById(id, &task), 1);
  EXPECT_EQ(task.Enabled, 0u);
  SchedulerTaskFreeParams(&task);
  EXPECT_NE(Timestamp(), stamp);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Requests(12) == 1; }, 5000));
}

TEST_F(SchedulerPanelTest, DeleteAsksWithTheNameAndRemovesTheTask) {
  StartService();
  const std::uint32_t id = StoreTask(u"doomed");
  Open();
  Select(0);
  g_answer = win::IDNO;
  Command(1078);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_NE(g_boxes[0].find(u"\"doomed\""), std::u16string::npos) << win::Utf8FromWide(g_boxes[0]);
  SchedulerTask task{};
  ASSERT_EQ(SchedulerTaskLoadById(id, &task), 1);
  SchedulerTaskFreeParams(&task);
  g_answer = win::IDYES;
  Command(32774);
  EXPECT_EQ(SchedulerTaskLoadById(id, &task), 0);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Requests(12) == 1; }, 5000));
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.list().GetItemCount(), 0);
}

TEST_F(SchedulerPanelTest, RunNowAsksAndSendsTheTaskNumber) {
  StartService();
  StoreTask(u"job");
  Open();
  Select(0);
  g_answer = win::IDNO;
  Command(32777);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0], u"Вы действительно хотите выполнить задачу job ?");
  EXPECT_EQ(Requests(11), 0);
  g_answer = win::IDYES;
  Command(32777);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Requests(11) == 1; }, 5000));
  EXPECT_NE(ReadFileBytes(Path("err.txt")).find("request 11 from process " + std::to_string(getpid()) + ", 4 bytes"),
            std::string::npos);
}

TEST_F(SchedulerPanelTest, RunNowUnderARefusingLockSendsNothing) {
  StartService();
  StoreTask(u"job");
  Open();
  LockWithEmptyPasswordCheck(0x1234);
  Select(0);
  Command(32777);
  EXPECT_EQ(g_prompts, 1);
  EXPECT_TRUE(g_boxes.empty());
  EXPECT_EQ(Requests(11), 0);
}

TEST_F(SchedulerPanelTest, DetailsFillTheTemplateWithTheServicesTexts) {
  StartService();
  StoreTask(u"job");
  Open();
  Select(0);
  Command(32772);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_NE(g_boxes[0].find(u"Модуль: Центр управления\n"), std::u16string::npos) << win::Utf8FromWide(g_boxes[0]);
  EXPECT_NE(g_boxes[0].find(u"Задача: job\n"), std::u16string::npos);
  // No parameters: that section is dropped whole.
  EXPECT_EQ(g_boxes[0].find(u"Параметры"), std::u16string::npos);
  // A double click shows them too.
  win::NMITEMACTIVATE click{};
  click.hdr.hwndFrom = panel_.list().m_hWnd;
  click.hdr.idFrom = 1005;
  click.hdr.code = win::NM_DBLCLK;
  click.iItem = 0;
  panel_.SendMessage(win::WM_NOTIFY, 1005, reinterpret_cast<win::LPARAM>(&click));
  EXPECT_EQ(g_boxes.size(), 2u);
}

TEST_F(SchedulerPanelTest, ATaskRemovedMeanwhileIsLeftAloneByEveryCommand) {
  StartService();
  const std::uint32_t id = StoreTask(u"gone");
  Open();
  Select(0);
  ASSERT_EQ(SchedulerTaskDelete(id), 1);
  int wizard_runs = 0;
  panel_.set_wizard([&](SchedulerTask*) { return ++wizard_runs, 1; });
  for (const UINT command : {32776u, 32774u, 32777u, 32772u}) Command(command);
  EXPECT_TRUE(g_boxes.empty());
  EXPECT_EQ(wizard_runs, 0);
  EXPECT_EQ(Requests(11), 0);
  EXPECT_EQ(Requests(12), 0);
  // Without a selection nothing happens either.
  Select(-1);
  for (const UINT command : {32776u, 32774u, 32777u, 32772u}) Command(command);
  EXPECT_TRUE(g_boxes.empty());
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.list().GetItemCount(), 0);
}

TEST_F(SchedulerPanelTest, AddSavesOnlyWhatTheWizardFinishesAndTellsTheService) {
  StartService();
  Open();
  std::u16string wizard_name = u"made";
  int finish = 0;
  panel_.set_wizard([&](SchedulerTask* task) {
    std::copy(wizard_name.begin(), wizard_name.end(), task->Name);
    task->ModuleID = kControlCentreModuleId;
    return finish;
  });
  Command(1054);
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.list().GetItemCount(), 0);
  EXPECT_EQ(Requests(12), 0);
  finish = 1;
  Command(32775);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Requests(12) == 1; }, 5000));
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel_.list().GetItemCount(), 1);
  EXPECT_EQ(panel_.list().GetItemText(0, 0), u"made");

  // Edit keeps the task's number.
  const auto id = static_cast<std::uint32_t>(panel_.list().GetItemData(0));
  wizard_name = u"renamed";
  Select(0);
  Command(32776);
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel_.list().GetItemCount(), 1);
  EXPECT_EQ(static_cast<std::uint32_t>(panel_.list().GetItemData(0)), id);
  EXPECT_EQ(panel_.list().GetItemText(0, 0), u"renamed");

  // A given record with the skip flag is saved as it is, without the wizard.
  SchedulerTask given{};
  SetTaskDefaults(&given);
  given.ModuleID = kControlCentreModuleId;
  const std::u16string name = u"given";
  std::copy(name.begin(), name.end(), given.Name);
  finish = 0;
  EXPECT_EQ(panel_.AddScheduledTask(&given, 1), 1);
  EXPECT_EQ(given.RegId, 0u);
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.list().GetItemCount(), 2);
}

TEST_F(SchedulerPanelTest, InsertAndDeleteKeysAddAndDelete) {
  StartService();
  StoreTask(u"one");
  Open();
  int wizard_runs = 0;
  panel_.set_wizard([&](SchedulerTask*) { return ++wizard_runs, 0; });
  win::NMLVKEYDOWN key{};
  key.hdr.hwndFrom = panel_.list().m_hWnd;
  key.hdr.idFrom = 1005;
  key.hdr.code = win::LVN_KEYDOWN;
  key.wVKey = win::VK_INSERT;
  panel_.SendMessage(win::WM_NOTIFY, 1005, reinterpret_cast<win::LPARAM>(&key));
  EXPECT_EQ(wizard_runs, 1);
  Select(0);
  g_answer = win::IDNO;
  key.wVKey = win::VK_DELETE;
  panel_.SendMessage(win::WM_NOTIFY, 1005, reinterpret_cast<win::LPARAM>(&key));
  EXPECT_EQ(g_boxes.size(), 1u);
}

TEST_F(SchedulerPanelTest, TheMenuGreysWhatNeedsATaskOffTheItems) {
  StartService();
  StoreTask(u"one");
  Open();
  panel_.MoveWindow(0, 0, 600, 380);
  panel_.ShowWindow(win::SW_SHOW);
  win::RECT row{};
  ASSERT_TRUE(panel_.list().GetItemRect(0, &row, win::LVIR_BOUNDS));
  const auto menu_at = [&](LONG x, LONG y) {
    win::POINT point{x, y};
    win::ClientToScreen(panel_.list().m_hWnd, &point);
    panel_.SendMessage(win::WM_CONTEXTMENU, static_cast<win::WPARAM>(panel_.list().m_hWnd),
                       win::MAKELPARAM(static_cast<win::WORD>(point.x), static_cast<win::WORD>(point.y)));
  };
  menu_at(row.left + 5, (row.top + row.bottom) / 2);
  ASSERT_EQ(panel_.menus, 1);
  EXPECT_TRUE(panel_.greyed.empty());
  menu_at(row.left + 5, row.bottom + 40);
  ASSERT_EQ(panel_.menus, 2);
  EXPECT_EQ(panel_.greyed, (std::vector<UINT>{32777u, 32772u, 32776u, 32774u}));
}

}  // namespace
}  // namespace orvex::console

namespace orvex::console {
namespace {

TEST_F(SchedulerPanelTest, AFailedSaveIsToldAndNothingIsAnnounced) {
  StartService();
  Open();
  panel_.set_wizard([](SchedulerTask* task) {
    const std::u16string name = u"refused";
    std::copy(name.begin(), name.end(), task->Name);
    task->ModuleID = kControlCentreModuleId;
    return 1;
  });
  ASSERT_TRUE(orvex::testing::HiveExec(root(), orvex::testing::kRefuseValueWrites));
  Command(1054);
  ASSERT_TRUE(orvex::testing::HiveExec(root(), orvex::testing::kAllowValueWrites));
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0], u"Не удалось сохранить задачу.");
  EXPECT_EQ(Requests(12), 0);
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.list().GetItemCount(), 0);
}

TEST_F(SchedulerPanelTest, AFailedEnableIsToldAndTheNextRefreshReloads) {
  StartService();
  StoreTask(u"one");
  Open();
  ASSERT_EQ(panel_.list().GetItemCount(), 1);
  LockWithEmptyPasswordCheck(0);
  g_prompt_answer = 1;
  ASSERT_TRUE(orvex::testing::HiveExec(root(), orvex::testing::kRefuseValueWrites));
  panel_.list().SetCheck(0, FALSE);
  ASSERT_TRUE(orvex::testing::HiveExec(root(), orvex::testing::kAllowValueWrites));
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0], ConsoleString(514));
  EXPECT_EQ(panel_.model().seen_timestamp, 0u);
  // The service is told either way; the refresh shows the stored state.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Requests(12) == 1; }, 5000));
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_TRUE(panel_.list().GetCheck(0));
}

TEST_F(SchedulerPanelTest, InGraphicModeAddAndDeleteAreSkinButtons) {
  const HMODULE look = testing::LoadLookModule(ORVEX_BIN_DIR "/orvexlook.dll");
  ASSERT_NE(look, 0u);
  PushResourceModule(look);
  StartService();
  Open();
  EXPECT_EQ(panel_.skinned_layout(), 25107u);
  panel_.SetGraphicMode(true, nullptr);
  EXPECT_NE(panel_.SkinButton(1054), nullptr);
  EXPECT_NE(panel_.SkinButton(1078), nullptr);
  EXPECT_NE(panel_.back_button(), nullptr);
  win::RenderWindowToPng(panel_.m_hWnd, Path("dialog_207_skinned.png").c_str());
  panel_.SetGraphicMode(false, nullptr);
  EXPECT_EQ(panel_.SkinButton(1054), nullptr);
  EXPECT_EQ(panel_.SkinButton(1078), nullptr);
}

}  // namespace
}  // namespace orvex::console
