// The parameters panel against the real kernel service, on the offscreen
// platform: its rows from the registry, its refresh and both looks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/profiles.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/settings_lock.h"
#include "platform/registry.h"
#include "platform/ui/dialogs.h"
#include "console/kernel_link.h"
#include "console/params_panel.h"
#include "platform/text.h"
#include "platform/ui/wingdi.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::QuietHost;
using orvex::console::testing::ServiceChild;
using orvex::console::testing::WriteInstallDir;

// ORVEX_BIN_DIR has to be a string literal, because the path is made by joining adjacent literals.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

// One list line as the control gives it back: the two column texts, and in `data` the item's data
// word, which the tests compare with kOn and kOff.
struct Row {
  std::u16string name, value;
  std::uint32_t data;
};

// The switches behind the rows. Tests fill it by position, so reordering the fields silently
// changes what the brace lists mean. There are eight switches for seven rows because `sample` and
// `statistics` share the last one.
struct Values {
  DWORD graphic, lock, smtp, popup, silent, tasks, sample, statistics;
};

class ParamsPanelTest : public testing::ConsoleUiTest {
 protected:
  // Makes the parent window but not the panel. Each test calls Create itself, so that it can first
  // store the values that the panel is to find when it is made.
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(WriteInstallDir(root()));
    ASSERT_TRUE(parent_.CreateEx(0, u"#32770", u"p", win::WS_POPUP, win::RECT{0, 0, 500, 400}, nullptr, 0));
  }
  // The link is closed while the service still runs, and the panel goes before the window it is a
  // child of. The handle tests cover a set-up or a test that stopped before the windows existed.
  void TearDown() override {
    link_.Close();
    service_.Kill();
    if (panel_.m_hWnd) panel_.DestroyWindow();
    if (parent_.m_hWnd) parent_.DestroyWindow();
    RootedTest::TearDown();
  }
  // The link is handed over after the window is made, so whatever the panel does during creation
  // happens without it.
  void Create() {
    ASSERT_TRUE(panel_.CreatePanel(&parent_));
    panel_.set_link(&link_);
  }
  void StartReal() {
    testing::StartRealService(&service_, &link_, kService, Path("out.txt"), Path("err.txt"));
  }
  // Loads both records first and overwrites only the eight switches, so the other stored settings
  // keep their values. It writes the settings directly and sends the service nothing, hence a
  // running service's settings counter does not move. A failed ASSERT here leaves only this
  // function; the calling test goes on.
  static void Store(const Values& v) {
    CommonSettings common{};
    LoadCommonSettings(&common, 1);
    common.GraphicMode = v.graphic;
    common.LockSettings = v.lock;
    common.Use_SMTP = v.smtp;
    common.Use_Winpopup = v.popup;
    common.SilentMode = v.silent;
    ASSERT_EQ(SaveCommonSettings(&common, 0xFFFFFFFF), 1);
    KernelSettings kernel{};
    LoadKernelSettings(&kernel, 0xFFFFFFFF, 1);
    kernel.ShowSystemTasks = v.tasks;
    kernel.SampleEnable = v.sample;
    kernel.StatisticsEnabled = v.statistics;
    ASSERT_NE(SaveKernelSettings(&kernel, 0xFFFFFFFF), 0);
  }
  // Reads the rows back through the list control, not from the panel's own state, so a test sees
  // what is really in the list.
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (int i = 0; i < panel_.list().GetItemCount(); ++i)
      rows.push_back({panel_.list().GetItemText(i, 0), panel_.list().GetItemText(i, 1),
                      static_cast<std::uint32_t>(panel_.list().GetItemData(i))});
    return rows;
  }
  std::u16string Value(int row) { return panel_.list().GetItemText(row, 1); }
  // Declaration order matters: the link takes the address of the host, so the host has to be built
  // before it and destroyed after it.
  QuietHost host_;
  KernelLink link_{&host_};
  ServiceChild service_;
  afx::CWnd parent_;
  CParamsPanel panel_;
};

// The item data expected on a row whose switch is on, whether its text reads as enabled or as yes.
// kOff is the counterpart.
constexpr std::uint32_t kOn = 0x65595E00;
constexpr std::uint32_t kOff = 0x651414B4;

// Needs no service, since Fill is called directly. The same panel is filled once per case, and the
// count of seven after each round shows that a fill replaces the earlier rows instead of adding to
// them.
TEST_F(ParamsPanelTest, TheSevenRowsShowTheRegistrysValuesInTheirColours) {
  const std::u16string names[] = {u"Использование графики",
                                  u"Параметры защиты паролем",
                                  u"Отправка сообщений через SMTP",
                                  u"Отправка сообщений через локальную сеть",
                                  u"Тихий режим",
                                  u"Листинг системных задач Orvex",
                                  u"Система быстрого оповещения"};
  // The last row is tested from both sides: the first case has sample 1 and statistics 0, the
  // third has 0 and 1, and both expect kOn. Only the second case, with both at 0, expects kOff.
  struct Case {
    Values values;
    std::vector<std::u16string> shown;
    std::vector<std::uint32_t> data;
  } const cases[] = {
      {{1, 1, 1, 1, 1, 1, 1, 0},
       {u"Включено", u"Да", u"Включено", u"Включено", u"Да", u"Включено", u"Включено"},
       {kOn, kOn, kOn, kOn, kOn, kOn, kOn}},
      {{0, 0, 0, 0, 0, 0, 0, 0},
       {u"Отключено", u"Нет", u"Отключено", u"Отключено", u"Нет", u"Отключено", u"Отключено"},
       {kOff, kOff, kOff, kOff, kOff, kOff, kOff}},
      // The early-warning row is on with either of its two switches.
      {{1, 0, 0, 1, 0, 1, 0, 1},
       {u"Включено", u"Нет", u"Отключено", u"Включено", u"Нет", u"Включено", u"Включено"},
       {kOn, kOff, kOff, kOn, kOff, kOn, kOn}},
  };
  Create();
  for (const Case& c : cases) {
    Store(c.values);
    panel_.Fill();
    const std::vector<Row> rows = Rows();
    // An ASSERT, because the loop below indexes `names`, `shown` and `data`, which hold seven
    // elements, by the row number.
    ASSERT_EQ(rows.size(), 7u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].name, names[i]) << i;
      EXPECT_EQ(rows[i].value, c.shown[i]) << i;
      EXPECT_EQ(rows[i].data, c.data[i]) << i;
    }
  }
}

// The values are stored before the panel is made, and neither Fill nor OnRefresh is called, so the
// rows can only come from the creation itself.
TEST_F(ParamsPanelTest, TheListIsFilledWhenThePanelIsMade) {
  Store({0, 0, 0, 0, 0, 0, 0, 0});
  Create();
  ASSERT_EQ(panel_.list().GetItemCount(), 7);
  EXPECT_EQ(Value(0), u"Отключено");
}

// Separates the two conditions for a refill: OnRefresh has to be called with 1, and the service's
// counter has to differ from the one the panel kept. Row 0 serves as the probe, since GraphicMode
// goes from 0 to 1 on the way.
TEST_F(ParamsPanelTest, OnlyARefreshOnShowWithANewSettingsCounterFillsAgain) {
  StartReal();
  Store({0, 0, 0, 0, 0, 0, 0, 0});
  Create();
  // The first refresh on show meets a counter the panel has not seen.
  DWORD counter = 0;
  // Read through the test's own link as the base value; the later expectations are relative to it,
  // so the counter's starting value does not matter.
  ASSERT_TRUE(link_.ReadCounter(offsetof(KernelSharedArea, settings_counter), &counter));
  panel_.OnRefresh(1);
  EXPECT_EQ(panel_.last_counter(), counter);

  // The registry now differs from the list, but the service has not been told. A refresh that read
  // the registry without asking the counter would show the new value here and fail.
  Store({1, 0, 0, 0, 0, 0, 0, 0});
  // The counter has not moved: the list stays.
  panel_.OnRefresh(1);
  EXPECT_EQ(Value(0), u"Отключено");
  // This request is what makes the service raise its counter, by one as the last line of the test
  // expects.
  ASSERT_EQ(link_.KernelRequest(KERNEL_SETTINGS_CHANGED, nullptr, 0, nullptr, 0), 0u);
  // The full cycle does not look at the counter.
  panel_.OnRefresh(0);
  EXPECT_EQ(Value(0), u"Отключено");
  // The kept counter must stay old as well. If the full cycle took over the new number without
  // filling, the next refresh on show would see no difference and the list would remain stale.
  EXPECT_EQ(panel_.last_counter(), counter);
  panel_.OnRefresh(1);
  EXPECT_EQ(Value(0), u"Включено");
  EXPECT_EQ(panel_.last_counter(), counter + 1);
}

// The link is set but never opened, so no counter can be read. All eight switches are flipped
// after creation, yet the list has to keep its old texts and the kept counter has to stay 0.
TEST_F(ParamsPanelTest, WithoutTheServiceARefreshLeavesTheList) {
  Store({0, 0, 0, 0, 0, 0, 0, 0});
  Create();
  Store({1, 1, 1, 1, 1, 1, 1, 1});
  panel_.OnRefresh(1);
  EXPECT_EQ(Value(0), u"Отключено");
  EXPECT_EQ(panel_.last_counter(), 0u);
}

TEST_F(ParamsPanelTest, BothLooksShowTheListAndTheLabelOnlyWhenSkinned) {
  Store({1, 0, 1, 0, 0, 1, 1, 0});
  Create();
  const HMODULE look = testing::LoadLookModule(ORVEX_BIN_DIR "/orvexlook.dll");
  ASSERT_NE(look, 0u);
  // The module has to be in the resource chain before the skinned look is switched on, as the
  // look's resources are searched there.
  PushResourceModule(look);
  const HWND label = win::GetDlgItem(panel_.m_hWnd, 1028);
  ASSERT_NE(label, 0u);

  panel_.SetGraphicMode(true, nullptr);
  EXPECT_TRUE(panel_.skinned());
  // The list's style is 7 in the skinned look and back at 0 in the plain one, checked again after
  // the switch below.
  EXPECT_EQ(panel_.list().m_style, 7u);
  EXPECT_TRUE(win::GetWindowLongW(label, win::GWL_STYLE) & win::WS_VISIBLE);
  // The top byte is masked off because the device context is compared by its red, green and blue
  // bytes alone. The list header, in contrast, is compared with the full value the panel answers.
  const auto back = static_cast<win::COLORREF>(panel_.SendMessage(WM_SKIN_COLOUR, 4)) & 0xFFFFFF;
  EXPECT_EQ(panel_.list().m_headerBack, static_cast<win::COLORREF>(panel_.SendMessage(WM_SKIN_COLOUR, 4)));
  // The label: skin colour 5 on colour 4.
  win::HDC dc = win::GetDC(label);
  // The message is sent by hand with the label's own device context. The handler sets the colours
  // on that context and returns the brush, so both can be read back without waiting for a paint.
  const auto brush = static_cast<win::HBRUSH>(panel_.SendMessage(win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc),
                                                                 static_cast<win::LPARAM>(label)));
  EXPECT_NE(brush, 0u);
  EXPECT_EQ(win::GetBkColor(dc), back);
  EXPECT_EQ(win::GetTextColor(dc), static_cast<win::COLORREF>(panel_.SendMessage(WM_SKIN_COLOUR, 5)) & 0xFFFFFF);
  win::ReleaseDC(label, dc);
  panel_.ShowWindow(win::SW_SHOW);
  // Lets the queued messages run before the picture is taken, so that it shows the state after the
  // change.
  win::PumpPendingMessages();
  EXPECT_TRUE(win::RenderWindowToPng(panel_.m_hWnd, orvex::testing::PrivatePath("params_panel_skinned.png").c_str()));

  panel_.SetGraphicMode(false, nullptr);
  EXPECT_FALSE(panel_.skinned());
  EXPECT_EQ(panel_.list().m_style, 0u);
  EXPECT_FALSE(win::GetWindowLongW(label, win::GWL_STYLE) & win::WS_VISIBLE);
  win::PumpPendingMessages();
  EXPECT_TRUE(win::RenderWindowToPng(panel_.m_hWnd, orvex::testing::PrivatePath("params_panel_plain.png").c_str()));
  // The chain is emptied and the program's own module put back before the look module is freed;
  // otherwise later resource lookups could reach an unloaded module.
  ResetResourceChainForTesting();
  PushResourceModule(win::GetModuleHandleW(nullptr));
  win::FreeLibrary(look);
}

// ---- The set-up button -----------------------------------------------------

std::vector<std::u16string> g_boxes;
// At namespace scope because the dialog hook is a plain function without a context argument. SetUp
// resets it to IDNO, so one test's answer does not reach the next.
int g_box_answer = win::IDNO;

// Records the caption and answers the box. The answer is posted, not sent, so the box handles it
// from its message loop after this hook has returned.
void AnswerBox(HWND box) {
  char16_t caption[256] = {};
  win::GetWindowTextW(box, caption, 256);
  g_boxes.push_back(caption);
  win::PostMessageW(box, win::WM_COMMAND, static_cast<win::WPARAM>(g_box_answer), 0);
}

using Stored = testing::StoredSettings;
// Both settings records in one value, which lets tests compare the stored state before and after
// as raw bytes.
Stored Load() { return testing::LoadStoredSettings(); }

class SettingsSheetTest : public ParamsPanelTest {
 protected:
  // The hook is set and the service is running before the panel exists, so a box shown at any
  // later point is answered and cannot block the test.
  void SetUp() override {
    ParamsPanelTest::SetUp();
    RelockSettings();
    g_boxes.clear();
    g_box_answer = win::IDNO;
    win::SetDialogShownHook(&AnswerBox);
    StartReal();
    Create();
  }
  void TearDown() override {
    // The function that Run leaves behind refers to locals of a call that has returned. Clearing
    // it keeps later code from calling into them.
    SettingsSheet() = nullptr;
    win::SetDialogShownHook(nullptr);
    RelockSettings();
    ParamsPanelTest::TearDown();
  }
  // On a failed read the test is marked as failed and 0 is returned, so the caller goes on with a
  // number that means nothing.
  DWORD Counter() {
    DWORD counter = 0;
    EXPECT_TRUE(link_.ReadCounter(offsetof(KernelSharedArea, settings_counter), &counter));
    return counter;
  }
  // Runs the button with a sheet that edits and answers; the edit as the
  // sheet saw it.
  SettingsSheetEdit Run(int answer, const std::function<void(SettingsSheetEdit*)>& edit_values) {
    // Stays at its defaults if the panel opens no sheet; sheets_ is then 0, which is how a test
    // tells the two apart.
    SettingsSheetEdit seen;
    sheets_ = 0;
    SettingsSheet() = [&](HWND, SettingsSheetEdit* edit) {
      ++sheets_;
      // Copied before `edit_values` runs, so the caller gets what the panel put into the sheet and
      // not the edited values.
      seen = *edit;
      edit_values(edit);
      return answer;
    };
    // SendMessage returns only after the button's handler has finished, sheet included. That is
    // why the function above may capture locals by reference.
    panel_.SendMessage(win::WM_COMMAND, win::MAKEWPARAM(1019, win::BN_CLICKED), 0);
    return seen;
  }
  int sheets_ = 0;
};

// The sheet's function would flip GraphicMode and answer OK. Should the lock be passed by, the
// sheet count, the counter and the byte comparison would all show it.
TEST_F(SettingsSheetTest, LockedSettingsOpenNoSheetAndChangeNothing) {
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  common.LockSettings = 1;
  // What is stored is the check computed from the password, not its text.
  common.LockPassword = SettingsLockCheck(u"секрет");
  ASSERT_EQ(SaveCommonSettings(&common, 0xFFFFFFFF), 1);
  const Stored before = Load();
  const DWORD counter = Counter();
  Run(win::IDOK, [](SettingsSheetEdit* edit) { edit->common.GraphicMode ^= 1; });
  EXPECT_EQ(sheets_, 0);
  EXPECT_EQ(Counter(), counter);
  const Stored after = Load();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
}

// Edits one field in each of the two records, so that storing either of them despite the cancel
// would show up in the byte comparison.
TEST_F(SettingsSheetTest, CancelStoresNothingAndTellsNoOne) {
  const Stored before = Load();
  const DWORD counter = Counter();
  Run(win::IDCANCEL, [](SettingsSheetEdit* edit) {
    edit->common.GraphicMode ^= 1;
    edit->kernel.LogsLifetime = 99;
  });
  EXPECT_EQ(sheets_, 1);
  EXPECT_EQ(Counter(), counter);
  const Stored after = Load();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  EXPECT_TRUE(g_boxes.empty());
}

// With `notifications_opened` false the sheet's SMTP fields are dropped in favour of the stored
// ones, while the other edits of the same record go through. The edit changes both kinds at once
// to show that the split is made by field.
TEST_F(SettingsSheetTest, OkWithoutTheNotificationsPageKeepsEveryNotificationValue) {
  // All switches start at 0, so an edit to 1 that slips through is bound to differ from the value
  // before.
  Store({0, 0, 0, 0, 0, 0, 0, 0});
  const Stored before = Load();
  const DWORD counter = Counter();
  Run(win::IDOK, [](SettingsSheetEdit* edit) {
    edit->common.GraphicMode = 1;
    edit->common.Use_SMTP = 1;
    edit->common.SMTP_Password[0] = u'x';
    std::u16string server = u"smtp.example";
    std::copy(server.begin(), server.end(), edit->common.SMTP_Server);
    edit->kernel.ShowSystemTasks = 1;
    edit->kernel.LogsLifetime = 77;
    edit->notifications_opened = false;
    edit->test_message = true;
  });
  const Stored after = Load();
  EXPECT_EQ(after.common.GraphicMode, 1u);
  EXPECT_EQ(after.common.Use_SMTP, before.common.Use_SMTP);
  // The whole field is compared, including what follows the terminator, which a string comparison
  // would miss.
  EXPECT_EQ(std::memcmp(after.common.SMTP_Password, before.common.SMTP_Password, sizeof(before.common.SMTP_Password)),
            0);
  EXPECT_EQ(std::memcmp(after.common.SMTP_Server, before.common.SMTP_Server, sizeof(before.common.SMTP_Server)), 0);
  EXPECT_EQ(after.kernel.ShowSystemTasks, 1u);
  EXPECT_EQ(after.kernel.LogsLifetime, 77u);
  // The service was told, the overview shows the new values, and with
  // neither notification way on no test message is offered.
  EXPECT_EQ(Counter(), counter + 1);
  EXPECT_EQ(Value(0), u"Включено");
  EXPECT_EQ(Value(5), u"Включено");
  EXPECT_TRUE(g_boxes.empty());
}

TEST_F(SettingsSheetTest, TheNotificationsPageGivesItsValuesBackAndOffersATestMessage) {
  Run(win::IDOK, [](SettingsSheetEdit* edit) {
    edit->common.Use_SMTP = 1;
    edit->common.SMTP_Password[0] = u'x';
    // Only the first characters are overwritten, so the terminator is needed to cut off whatever
    // the field held after them.
    edit->common.SMTP_Password[1] = 0;
    edit->notifications_opened = true;
    edit->test_message = true;
  });
  const Stored after = Load();
  EXPECT_EQ(after.common.Use_SMTP, 1u);
  EXPECT_EQ(std::u16string(after.common.SMTP_Password), u"x");
  // The hook answers this box with IDNO, so the test covers the offer of a message and not the
  // sending of one.
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0], u"Настройки системы предупреждения/уведомления");
}

// Follows a timeout of 0 through the sheet: it arrives as an unticked box with 30 beside it, and
// OK with the box still unticked stores 0 again, not the 30. A cleared `early_warning` likewise
// stores 0 in both of its switches, even though the edit set SampleEnable to 1.
TEST_F(SettingsSheetTest, TheTimeoutAndTheMasterSwitchGoBackAsTheirBoxesSay) {
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, 0xFFFFFFFF, 1);
  kernel.MessageBoxTimeout = 0;
  kernel.StatisticsEnabled = 1;
  kernel.SampleEnable = 0;
  ASSERT_EQ(SaveKernelSettings(&kernel, 0xFFFFFFFF), 1);
  const SettingsSheetEdit seen = Run(win::IDOK, [](SettingsSheetEdit* edit) {
    edit->early_warning = false;
    edit->kernel.SampleEnable = 1;
  });
  EXPECT_FALSE(seen.timeout_ticked);
  EXPECT_EQ(seen.kernel.MessageBoxTimeout, 30u);
  EXPECT_TRUE(seen.early_warning);
  const Stored after = Load();
  EXPECT_EQ(after.kernel.MessageBoxTimeout, 0u);
  EXPECT_EQ(after.kernel.StatisticsEnabled, 0u);
  EXPECT_EQ(after.kernel.SampleEnable, 0u);

  // Ticked with 45: stored as it is.
  Run(win::IDOK, [](SettingsSheetEdit* edit) {
    edit->timeout_ticked = true;
    edit->kernel.MessageBoxTimeout = 45;
  });
  EXPECT_EQ(Load().kernel.MessageBoxTimeout, 45u);
}

// A SampleSendType of 0xFFFFFFFF stands for never set, and the sheet then gets a value worked out
// from ConnectionType: 2 and 3 give 1, while 1 and a missing value give 0.
TEST_F(SettingsSheetTest, ANeverSetSendTypeFollowsTheUpdateConnection) {
  struct Case {
    DWORD connection;  // 0xFFFF: no value
    DWORD shown;
  } const cases[] = {{3, 1}, {2, 1}, {1, 0}, {0xFFFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    {
      // The inner block closes the key before the button is pressed.
      RegistryKey key(ProfileOpen(u"Update", nullptr, 1, u"Settings", 1));
      ASSERT_NE(key.get(), 0u);
      // Removes the value of the round before. Without this the last case, which writes none,
      // would still find the 1 stored by the third.
      win::RegDeleteValueW(key.get(), u"ConnectionType");
      if (c.connection != 0xFFFF)
        ASSERT_EQ(win::RegSetValueExW(key.get(), u"ConnectionType", 0, win::REG_DWORD,
                                      reinterpret_cast<const win::BYTE*>(&c.connection), sizeof(DWORD)),
                  0);
    }
    KernelSettings kernel{};
    LoadKernelSettings(&kernel, 0xFFFFFFFF, 1);
    kernel.SampleSendType = 0xFFFFFFFF;
    ASSERT_EQ(SaveKernelSettings(&kernel, 0xFFFFFFFF), 1);
    // Cancelled on purpose: only the value offered to the sheet is of interest, and nothing is
    // written back.
    const SettingsSheetEdit seen = Run(win::IDCANCEL, [](SettingsSheetEdit*) {});
    EXPECT_EQ(seen.kernel.SampleSendType, c.shown);
  }
}

TEST_F(SettingsSheetTest, ANewPasswordIsStoredWithTheLock) {
  const std::uint16_t check = SettingsLockCheck(u"пароль");
  Run(win::IDOK, [&](SettingsSheetEdit* edit) {
    edit->common.LockSettings = 1;
    edit->common.LockPassword = check;
  });
  const Stored after = Load();
  EXPECT_EQ(after.common.LockSettings, 1u);
  EXPECT_EQ(after.common.LockPassword, check);
  // Row 1 shows the lock, so this also proves that the list was filled again after OK.
  EXPECT_EQ(Value(1), u"Да");
}

}  // namespace
}  // namespace orvex::console
