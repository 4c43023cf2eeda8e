// The scanner-settings dialog with its two pages, the submission dialogs
// and the run-application dialog on the offscreen platform, driven as a
// user would: each shown window (message boxes included) takes the next
// step of the test's script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/scan_settings.h"
#include "console/dialog_hooks.h"
#include "console/legacy_pop3.h"
#include "console/module_panel.h"
#include "console/sample_dialogs.h"
#include "console/scanner_settings_dlg.h"
#include "console/settings_dialogs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/console/console_test_support.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::Click;
using orvex::console::testing::Enabled;
using orvex::console::testing::ExpectControls;
using orvex::console::testing::g_steps;
using orvex::console::testing::RenderPicture;
using orvex::console::testing::RunNextStep;
using orvex::console::testing::Text;
using orvex::console::testing::Type;
using orvex::testing::ReadFileBytes;
using orvex::testing::WriteFileBytes;

// ---- The script ----------------------------------------------------------------------------

std::vector<std::u16string> g_boxes;

// A message box step: its text kept, answered.
std::function<void(HWND)> Answer(int button) {
  // The text is read while the box is still open, and the answer is posted rather than sent, so
  // the box closes only after this step has returned. 0xFFFF is the id Windows gives a message
  // box's text label. A box without that label still adds an entry, an empty one, so the size of
  // g_boxes stays the number of boxes answered.
  return [button](HWND box) {
    char16_t text[2048] = {};
    if (HWND label = win::GetDlgItem(box, 0xFFFF)) win::GetWindowTextW(label, text, 2048);
    g_boxes.push_back(text);
    win::PostMessageW(box, win::WM_COMMAND, static_cast<win::WPARAM>(button), 0);
  };
}

bool Visible(HWND dialog, int id) { return win::IsWindowVisible(win::GetDlgItem(dialog, id)) != 0; }
UINT CheckOf(HWND dialog, int id) { return win::IsDlgButtonChecked(dialog, id); }

// Every id is a child of the window; the window drawn to a picture.
void RenderWithIds(HWND window, const std::string& name, std::initializer_list<int> ids) {
  ExpectControls(window, name, ids);
  RenderPicture(window, name);
}

// The order matters: the table of cases below names a radio by its position here. As the cases
// show, 1021 stands for bit 0x2, 1022 for 0x4, 1023 for 0x8, 1024 for 0x10 and 1041 for 0x100.
constexpr int kActionIds[] = {1021, 1022, 1025, 1023, 1024, 1041, 1042, 1043, 1044};
// The same kind of list for objects that cannot be cleaned: 1027 is bit 0x4, 1030 is 0x1, 1028 is
// 0x8, 1029 is 0x10 and 1045 is 0x100. Quarantine is not a radio but a separate box, 1037 for
// detection and 1038 here, with bit 0x10000.
constexpr int kUncleanableIds[] = {1027, 1030, 1028, 1029, 1045, 1049, 1050, 1051};

// Holds the three blocks a scanner dialog works on and runs the script. A test queues steps in
// g_steps, and each window that is shown takes the next one, so the queue must list the steps in
// the order the windows open.
class SettingsDialogsTest : public testing::ConsoleUiTest {
 protected:
  void SetUp() override {
    ConsoleUiTest::SetUp();
    // Both lists are globals shared by the tests, so whatever an earlier test left, also after a
    // failed assertion, has to go before the hook is set.
    g_steps.clear();
    g_boxes.clear();
    win::SetDialogShownHook(&RunNextStep);
    settings_ = std::make_unique<ScanSettings>();
    defaults_ = std::make_unique<ScanSettings>();
    allowed_ = std::make_unique<ScanSettings>();
    *settings_ = kBuiltinScanDefaults;
    *defaults_ = kBuiltinScanDefaults;
    *allowed_ = kBuiltinScanAllowed;
  }
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    // A step left over means that a window the test expected never opened.
    EXPECT_TRUE(g_steps.empty()) << g_steps.size() << " steps left";
    ConsoleUiTest::TearDown();
  }

  // Runs dialog 206 over the three blocks; `drive` gets the dialog with
  // its action page in front. The answer; *settings_ holds the result.
  // `boxes_first`: boxes shown while the dialog opens, answered by the
  // steps already queued.
  int RunScanner(const std::function<void(CScannerSettingsDlg&, HWND)>& drive,
                 std::vector<std::u16string> names = {}, std::size_t boxes_first = 0) {
    CScannerSettingsDlg dialog;
    dialog.SetSettings(settings_.get(), defaults_.get(), allowed_.get(), nullptr);
    for (std::size_t k = 0; k < names.size(); ++k) dialog.SetMethodName(static_cast<int>(k + 1), names[k]);
    // Steps for boxes that open before the dialog stay in front of this one: with two queued
    // answers and boxes_first 1, the order becomes answer, drive, answer. At least boxes_first
    // steps must be queued already, or the insert position lies past the end.
    g_steps.insert(g_steps.begin() + static_cast<std::ptrdiff_t>(boxes_first), [&](HWND window) {
      drive(dialog, window);
      // Posted, so the dialog handles OK after the step has returned and `drive` can use the
      // windows until then.
      win::PostMessageW(window, win::WM_COMMAND, win::IDOK, 0);
    });
    const int answer = static_cast<int>(dialog.DoModal());
    if (answer == win::IDOK) dialog.GetSettings(settings_.get());
    return answer;
  }
  static HWND ActionPage(CScannerSettingsDlg& dialog) {
    afx::CPropertySheet* sheet = dialog.action_page().sheet();
    // The page is activated before its handle is read, because a property page gets its window
    // when it is first shown.
    sheet->SetActivePage(&dialog.action_page());
    return dialog.action_page().m_hWnd;
  }
  // A target of -1 matches no index and so disables them all.
  void OnlyTarget(int target) {
    for (int t = 0; t < kScanTargetCount; ++t) settings_->targets[t].enable = t == target ? 1 : 0;
  }

  // Fresh for each test, from the built-in values: the settings being edited, the ones the default
  // button restores, and the limits that decide which controls are enabled.
  std::unique_ptr<ScanSettings> settings_, defaults_, allowed_;
};

// ---- The action page -----------------------------------------------------------------------

TEST_F(SettingsDialogsTest, TheActionPageShowsAndStoresTheWordsItIsAllowed) {
  // Each row gives the allowed bits, the words before the dialog, what the page shows and the
  // words stored by OK. In the third row 0x12 holds both 0x2 and 0x10; the radio for 0x10 is
  // shown, and 0x10 alone is stored. In the fourth 0x80000002 comes back as 0x2, the bit without a
  // control being dropped. In the fifth the quarantine box is disabled but ticked, and its bit
  // 0x10000 survives.
  struct Case {
    const char* what;
    std::uint32_t allowed_action, allowed_uncl;
    std::uint32_t action, uncl;
    int action_radio, uncl_radio;  // shown
    // uncl_enabled says whether the detection choice opens the second group at all; the allowed
    // bits then decide on the single controls. It is true just in the rows whose action radio is
    // 0, cleaning.
    bool quarantine, uncl_quarantine, quarantine_enabled, uncl_enabled;
    std::uint32_t stored_action, stored_uncl;
  } const cases[] = {
      {"clean, rename when uncleanable, quarantined", 0x1001F, 0x1001D, 0x10002, 0x8, 0, 2, true, false, true, true,
       0x10002, 0x8},
      {"no bit of the group: notify or ask", 0x1001F, 0x1001D, 0, 0x4, 1, 0, false, false, true, false, 0x4, 0x4},
      {"two bits: the last radio wins", 0x1001F, 0x1001D, 0x12, 0x11, 4, 3, false, false, true, false, 0x10, 0x10},
      {"other bits are replaced", 0x1001F, 0x1001D, 0x80000002, 0x40000001, 0, 1, false, false, true, true, 0x2, 0x1},
      {"quarantine not allowed", 0x1F, 0x1D, 0x10002, 0x10004, 0, 0, true, true, false, true, 0x10002, 0x10004},
      {"a cleaning method", 0x11F, 0x11D, 0x100, 0x100, 5, 4, false, false, false, false, 0x100, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnlyTarget(kTargetFile);
    allowed_->targets[kTargetFile] = {1, c.allowed_action, c.allowed_uncl};
    settings_->targets[kTargetFile].action = c.action;
    settings_->targets[kTargetFile].uncl_action = c.uncl;
    settings_->targets[kTargetMem] = {0, 0xDEAD, 0xBEEF};
    ASSERT_EQ(RunScanner(
                  [&](CScannerSettingsDlg& dialog, HWND) {
                    HWND page = ActionPage(dialog);
                    for (int i = 0; i < 9; ++i)
                      EXPECT_EQ(CheckOf(page, kActionIds[i]), i == c.action_radio ? 1u : 0u) << kActionIds[i];
                    for (int i = 0; i < 8; ++i)
                      EXPECT_EQ(CheckOf(page, kUncleanableIds[i]), i == c.uncl_radio ? 1u : 0u) << kUncleanableIds[i];
                    EXPECT_EQ(CheckOf(page, 1037) == 1, c.quarantine);
                    EXPECT_EQ(CheckOf(page, 1038) == 1, c.uncl_quarantine);
                    EXPECT_EQ(Enabled(page, 1037), c.quarantine_enabled);
                    // The uncleanable group follows the detection choice.
                    EXPECT_EQ(Enabled(page, 1027), c.uncl_enabled && (c.allowed_uncl & 0x4));
                    EXPECT_EQ(Enabled(page, 1030), c.uncl_enabled && (c.allowed_uncl & 0x1));
                    EXPECT_EQ(Enabled(page, 1038), c.uncl_enabled && (c.allowed_uncl & 0x10000));
                    // Detection radios by their allowed bits.
                    EXPECT_EQ(Enabled(page, 1023), (c.allowed_action & 0x8) != 0);
                    EXPECT_EQ(Enabled(page, 1041), (c.allowed_action & 0x100) != 0);
                    // No row allows a method bit other than 0x100 and only the first method has a
                    // name, so the second method's radio stays disabled.
                    EXPECT_EQ(Enabled(page, 1042), false);
                  },
                  {u"Method one"}),
              win::IDOK);
    EXPECT_EQ(settings_->targets[kTargetFile].action, c.stored_action);
    EXPECT_EQ(settings_->targets[kTargetFile].uncl_action, c.stored_uncl);
    // Targets not shown keep their words.
    EXPECT_EQ(settings_->targets[kTargetMem].action, 0xDEADu);
    EXPECT_EQ(settings_->targets[kTargetMem].uncl_action, 0xBEEFu);
  }
}

TEST_F(SettingsDialogsTest, DeletingOnDetectionDisablesTheUncleanableChoicesAndCleaningBringsThemBack) {
  OnlyTarget(kTargetFile);
  // 0x10015 is quarantine plus 0x10, 0x4 and 0x1. Bit 0x8 is missing, which is why 1028 stays
  // disabled below when cleaning is chosen again and its neighbours come back.
  allowed_->targets[kTargetFile] = {1, 0x1001F, 0x10015};
  settings_->targets[kTargetFile] = {1, 0x2, 0x4};
  ASSERT_EQ(RunScanner([&](CScannerSettingsDlg& dialog, HWND) {
              HWND page = ActionPage(dialog);
              EXPECT_TRUE(Enabled(page, 1027));
              // 1024 replaces the cleaning choice, and the whole second group goes off with its
              // quarantine box, although the allowed bits have not changed.
              Click(page, 1024);
              for (const int id : kUncleanableIds) EXPECT_FALSE(Enabled(page, id)) << id;
              EXPECT_FALSE(Enabled(page, 1038));
              Click(page, 1021);
              EXPECT_TRUE(Enabled(page, 1027));
              EXPECT_TRUE(Enabled(page, 1030));
              EXPECT_FALSE(Enabled(page, 1028));  // 0x8 not allowed
              EXPECT_TRUE(Enabled(page, 1029));
              EXPECT_TRUE(Enabled(page, 1038));
              Click(page, 1029);
              Click(page, 1038);
            }),
            win::IDOK);
  EXPECT_EQ(settings_->targets[kTargetFile].action, 0x2u);
  EXPECT_EQ(settings_->targets[kTargetFile].uncl_action, 0x10010u);
}

TEST_F(SettingsDialogsTest, SwitchingTargetsStoresTheOneShownFirst) {
  OnlyTarget(kTargetArch);
  settings_->targets[kTargetFile].enable = 0;
  settings_->targets[kTargetMime].enable = 1;
  allowed_->targets[kTargetArch] = {1, 0x1001F, 0x1001D};
  allowed_->targets[kTargetMime] = {1, 0x1001F, 0x1001D};
  settings_->targets[kTargetArch] = {1, 0x2, 0x4};
  settings_->targets[kTargetMime] = {1, 0x4, 0x1};
  ASSERT_EQ(RunScanner([&](CScannerSettingsDlg& dialog, HWND) {
              HWND page = ActionPage(dialog);
              HWND combo = win::GetDlgItem(page, 1039);
              // Only the enabled targets, by name, the first shown (the
              // target on show, files, is disabled).
              ASSERT_EQ(win::SendMessageW(combo, win::CB_GETCOUNT, 0, 0), 2);
              // The item data carries the target's index, since the position in the list counts
              // enabled targets only.
              EXPECT_EQ(win::SendMessageW(combo, win::CB_GETITEMDATA, 0, 0), kTargetArch);
              EXPECT_EQ(win::SendMessageW(combo, win::CB_GETITEMDATA, 1, 0), kTargetMime);
              EXPECT_EQ(win::GetWindowTextString(combo), u"Архивы");
              EXPECT_EQ(dialog.action_page().shown_target(), kTargetArch);
              // These two clicks make 0x10010 for the first target. Nothing saves them explicitly;
              // the switch below has to store them before it loads the second target.
              Click(page, 1024);
              Click(page, 1037);
              win::SendMessageW(combo, win::CB_SETCURSEL, 1, 0);
              // CB_SETCURSEL sends no notification, so the one a user's choice would cause is sent
              // by hand. Being sent and not posted, it is handled before the next check.
              win::SendMessageW(page, win::WM_COMMAND, win::MAKEWPARAM(1039, win::CBN_SELCHANGE),
                                static_cast<win::LPARAM>(combo));
              EXPECT_EQ(dialog.action_page().shown_target(), kTargetMime);
              EXPECT_EQ(CheckOf(page, 1022), 1u);
              EXPECT_EQ(CheckOf(page, 1037), 0u);
              Click(page, 1023);
            }),
            win::IDOK);
  EXPECT_EQ(settings_->targets[kTargetArch].action, 0x10010u);
  EXPECT_EQ(settings_->targets[kTargetMime].action, 0x8u);
  // The second group is closed while the detection choice is not cleaning, yet its word 0x1 is
  // kept.
  EXPECT_EQ(settings_->targets[kTargetMime].uncl_action, 0x1u);
}

TEST_F(SettingsDialogsTest, WithNoTargetEnabledThePageIsDisabledAndStoresNothing) {
  // With no target to show, the page has nowhere to store to; the two marked words of a disabled
  // target would reveal a write.
  OnlyTarget(-1);
  settings_->targets[kTargetFile].action = 0xDEAD;
  settings_->targets[kTargetFile].uncl_action = 0xBEEF;
  ASSERT_EQ(RunScanner([&](CScannerSettingsDlg& dialog, HWND) {
              HWND page = ActionPage(dialog);
              EXPECT_EQ(win::SendDlgItemMessageW(page, 1039, win::CB_GETCOUNT, 0, 0), 0);
              for (HWND child = win::GetWindow(page, win::GW_CHILD); child;
                   child = win::GetWindow(child, win::GW_HWNDNEXT))
                EXPECT_FALSE(win::IsWindowEnabled(child)) << win::GetDlgCtrlID(child);
              // Leaving the page stores nothing either.
              dialog.action_page().sheet()->SetActivePage(&dialog.scan_page());
            }),
            win::IDOK);
  EXPECT_EQ(settings_->targets[kTargetFile].action, 0xDEADu);
  EXPECT_EQ(settings_->targets[kTargetFile].uncl_action, 0xBEEFu);
}

TEST_F(SettingsDialogsTest, AModuleNamingTwoCleaningMethodsHidesTheOtherTwo) {
  ASSERT_EQ(RunScanner(
                [&](CScannerSettingsDlg& dialog, HWND window) {
                  HWND page = ActionPage(dialog);
                  // Names go to the detection and the uncleanable radios alike: 1041 and 1045 are
                  // the first method, 1042 and 1049 the second.
                  EXPECT_EQ(Text(page, 1041), u"Заменить");
                  EXPECT_EQ(Text(page, 1045), u"Заменить");
                  EXPECT_EQ(Text(page, 1042), u"Сжать");
                  EXPECT_EQ(Text(page, 1049), u"Сжать");
                  for (const int id : {1041, 1042, 1045, 1049}) EXPECT_TRUE(Visible(page, id)) << id;
                  for (const int id : {1043, 1044, 1050, 1051}) EXPECT_FALSE(Visible(page, id)) << id;
                  RenderWithIds(page, "dialog_205.png",
                                {1039, 1021, 1022, 1025, 1023, 1024, 1041, 1042, 1043, 1044, 1037, 1027, 1030, 1028,
                                 1029, 1045, 1049, 1050, 1051, 1038});
                  RenderWithIds(window, "dialog_206.png", {win::IDOK, win::IDCANCEL, 1127});
                },
                {u"Заменить", u"Сжать", u"", u""}),
            win::IDOK);
}

// ---- The scan-parameter page ---------------------------------------------------------------

TEST_F(SettingsDialogsTest, TheScanPageEnablesByTheLimitsAndStoresItsValues) {
  // A limit of 0 disables its box whatever the setting says: 1019 is greyed out below although
  // heuristics are on in settings_, and 1022 follows kTargetSfx in the same way.
  allowed_->heuristics_enable = 0;
  allowed_->targets[kTargetSfx].enable = 0;
  allowed_->scan_app_unsafe = 1;
  allowed_->unsaved_option4 = 1;
  settings_->signatures_enable = 1;
  settings_->heuristics_enable = 1;
  settings_->heur_sensitivity = 3;
  settings_->targets[kTargetArch].enable = 1;
  settings_->targets[kTargetRtp].enable = 0;
  settings_->unsaved_option4 = 0;
  ASSERT_EQ(RunScanner([&](CScannerSettingsDlg& dialog, HWND) {
              HWND page = dialog.scan_page().m_hWnd;
              EXPECT_FALSE(Enabled(page, 1019));
              EXPECT_FALSE(Enabled(page, 1022));
              EXPECT_TRUE(Enabled(page, 1020));
              EXPECT_TRUE(Enabled(page, 1026));
              EXPECT_TRUE(Enabled(page, 1018));
              EXPECT_FALSE(Enabled(page, 5));  // no extension list
              EXPECT_EQ(CheckOf(page, 1010), 1u);
              EXPECT_EQ(CheckOf(page, 1021), 0u);
              // Each click flips one stored field: 1021 the enable word of kTargetRtp from 0 to 1,
              // 1010 that of kTargetArch from 1 to 0, 1018 unsaved_option4 from 0 to 1.
              Click(page, 1021);
              Click(page, 1010);
              Click(page, 1018);
              RenderWithIds(page, "dialog_105.png", {1020, 1019, 1141, 1025, 1026, 1010, 1022, 1021, 1017, 1018, 5});
            }),
            win::IDOK);
  EXPECT_EQ(settings_->targets[kTargetArch].enable, 0u);
  EXPECT_EQ(settings_->targets[kTargetRtp].enable, 1u);
  EXPECT_EQ(settings_->unsaved_option4, 1u);
  // Went in as 3 and comes back as 1, although the step clicked nothing that belongs to it;
  // storing the page writes this field too.
  EXPECT_EQ(settings_->heur_sensitivity, 1u);
  EXPECT_TRUE(g_boxes.empty());
}

TEST_F(SettingsDialogsTest, TheExtensionEditorEditsThePagesListsWhichOkWritesBack) {
  DefaultExtensionEntry entries[2] = {{"COM", kExtensionGroupAlways}, {"EXE", kExtensionGroupAlways}};
  DefaultExtensionTable table{2, entries};
  settings_->added.count = 0;
  settings_->removed.count = 0;
  // Run without RunScanner, which passes no extension table; with a null table button 5 would be
  // disabled.
  CScannerSettingsDlg dialog;
  dialog.SetSettings(settings_.get(), defaults_.get(), allowed_.get(), &table);
  auto all_files = [](int button) {
    return [button](HWND editor) {
      ASSERT_NE(win::GetDlgItem(editor, 4005), 0u);
      Click(editor, 4005);
      win::PostMessageW(editor, win::WM_COMMAND, static_cast<win::WPARAM>(button), 0);
    };
  };
  g_steps.push_back([&](HWND window) {
    HWND page = dialog.scan_page().m_hWnd;
    EXPECT_TRUE(Enabled(page, 5));
    // Cancelled: the page's lists stay; taken: they change.
    g_steps.push_back(all_files(win::IDCANCEL));
    // Click opens the editor as a modal window and returns after it closes, so the editor's step
    // has to be queued before the click.
    Click(page, 5);
    g_steps.push_back(all_files(win::IDOK));
    Click(page, 5);
    win::PostMessageW(window, win::WM_COMMAND, win::IDOK, 0);
  });
  ASSERT_EQ(dialog.DoModal(), win::IDOK);
  dialog.GetSettings(settings_.get());
  ASSERT_EQ(settings_->added.count, 1u);
  EXPECT_EQ(std::u16string(settings_->added.entries[0].text), u"*");
}

TEST_F(SettingsDialogsTest, SignaturesAndHeuristicsAreNeverBothOff) {
  const std::u16string warning = u"Использование образцов и эвристики не может быть выключено одновременно.";
  settings_->signatures_enable = 0;
  settings_->heuristics_enable = 0;
  // At opening heuristics is ticked, with the warning; then unticking
  // signatures (heuristics off again) ticks it back, with the warning.
  g_steps.push_back(Answer(win::IDOK));
  // Two answers are queued and boxes_first is 1: the first belongs to the warning during opening,
  // the second waits behind `drive` for the warning it provokes.
  g_steps.push_back(Answer(win::IDOK));
  ASSERT_EQ(RunScanner([&](CScannerSettingsDlg& dialog, HWND) {
              HWND page = dialog.scan_page().m_hWnd;
              ASSERT_EQ(g_boxes.size(), 1u);
              EXPECT_EQ(g_boxes[0], warning);
              EXPECT_EQ(CheckOf(page, 1019), 1u);
              Click(page, 1020);  // signatures on
              Click(page, 1019);  // heuristics off: fine
              EXPECT_EQ(g_boxes.size(), 1u);
              // The last box unticked is the one ticked back. The click returns after the warning
              // is answered, so the count can be checked at once.
              Click(page, 1020);  // signatures off too: back on
              ASSERT_EQ(g_boxes.size(), 2u);
              EXPECT_EQ(g_boxes[1], warning);
              EXPECT_EQ(CheckOf(page, 1020), 1u);
              EXPECT_EQ(CheckOf(page, 1019), 0u);
            },
                       {}, 1),
            win::IDOK);
  EXPECT_EQ(settings_->signatures_enable, 1u);
  EXPECT_EQ(settings_->heuristics_enable, 0u);
}

TEST_F(SettingsDialogsTest, TheDefaultButtonAsksAndPutsTheModulesDefaultsBack) {
  // Defaults and settings differ on both pages: the action is 0x2 against 0x10, shown as 1021
  // against 1024, and log_all is 1 against 0, shown at 1017.
  defaults_->log_all = 1;
  defaults_->targets[kTargetFile] = {1, 0x2, 0x4};
  settings_->log_all = 0;
  settings_->targets[kTargetFile] = {1, 0x10, 0x1};
  ASSERT_EQ(RunScanner([&](CScannerSettingsDlg& dialog, HWND window) {
              HWND page = ActionPage(dialog);
              EXPECT_EQ(CheckOf(page, 1024), 1u);
              g_steps.push_back(Answer(win::IDNO));
              Click(window, 1127);
              EXPECT_EQ(CheckOf(page, 1024), 1u);
              g_steps.push_back(Answer(win::IDYES));
              Click(window, 1127);
              EXPECT_EQ(CheckOf(page, 1021), 1u);
              // The restore reaches the page that is not in front as well.
              EXPECT_EQ(CheckOf(dialog.scan_page().m_hWnd, 1017), 1u);
            }),
            win::IDOK);
  ASSERT_EQ(g_boxes.size(), 2u);
  EXPECT_EQ(g_boxes[0], u"Вы уверены, что хотите восстановить параметры по умолчанию?");
  EXPECT_EQ(settings_->log_all, 1u);
  EXPECT_EQ(settings_->targets[kTargetFile].action, 0x2u);
}

TEST_F(SettingsDialogsTest, CancelLeavesTheCallersBlockAlone) {
  InstallSettingsDialogs();
  ScanSettings before = *settings_;
  const ScanSettings original = before;
  const WCHAR* names[4] = {u"", u"", u"", u""};
  ScanSettingsEdit edit{nullptr, &before, allowed_.get(), {names[0], names[1], names[2], names[3]}, false,
                        defaults_.get(), nullptr};
  g_steps.push_back([](HWND window) {
    // The restore runs before Cancel, and its confirmation box takes the step queued after this
    // one.
    Click(window, 1127);
    win::PostMessageW(window, win::WM_COMMAND, win::IDCANCEL, 0);
  });
  g_steps.push_back(Answer(win::IDYES));
  EXPECT_EQ(ScanSettingsDialog()(0, &edit), win::IDCANCEL);
  EXPECT_EQ(std::memcmp(&before, &original, sizeof(before)), 0);
  // The installed dialogs are globals; they are cleared so that tests running later start without
  // them.
  ScanSettingsDialog() = nullptr;
  Dialogs() = ConsoleDialogs{};
}

// ---- The approval list ---------------------------------------------------------------------

std::u16string RowText(HWND list, int row) {
  // The message fills the caller's buffer, cut to 511 characters and a terminator. The zeroed item
  // selects the first column, and the zeroed buffer gives an empty text if nothing is written.
  char16_t text[512] = {};
  win::LVITEMW item{};
  item.pszText = text;
  item.cchTextMax = 512;
  win::SendMessageW(list, win::LVM_GETITEMTEXTW, static_cast<win::WPARAM>(row), reinterpret_cast<win::LPARAM>(&item));
  return text;
}

// Builds one record for each flag, with paths numbered from file0; true means that the row starts
// unticked.
std::vector<SuspiciousFileRecord> Records(std::initializer_list<bool> unticked) {
  std::vector<SuspiciousFileRecord> records;
  int n = 0;
  for (const bool off : unticked) {
    SuspiciousFileRecord record{};
    const std::u16string path = u"C:\\samples\\file" + win::WideFromUtf8(std::to_string(n++)) + u".exe";
    std::memcpy(record.service_data + kSuspiciousPathOffset, path.c_str(), path.size() * 2);
    record.service_data[kSuspiciousUntickedOffset] = off ? 1 : 0;
    // A mark that shows later whether the dialog wrote an answer.
    record.approval_state = 0x55;
    records.push_back(record);
  }
  return records;
}

TEST_F(SettingsDialogsTest, TheSampleListsSelectAllBoxFollowsTheTicksAndCyclesAsWindowsDoes) {
  // The box sums up the rows: checked for all, unchecked for none, indeterminate in between. A
  // click turns checked into unchecked and the other two into checked, and the rows follow, so one
  // of three unticked becomes three ticked. Control 201 needs at least one ticked row.
  struct Case {
    const char* what;
    std::initializer_list<bool> unticked;
    UINT box;             // shown
    bool send_enabled;    // 201
    UINT after_click;     // the box after one click on it
    int ticked_after;     // rows ticked then
  } const cases[] = {
      {"all ticked", {false, false, false}, win::BST_CHECKED, true, win::BST_UNCHECKED, 0},
      {"one of three unticked", {false, true, false}, win::BST_INDETERMINATE, true, win::BST_CHECKED, 3},
      {"none ticked", {true, true, true}, win::BST_UNCHECKED, false, win::BST_CHECKED, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SuspiciousFileRecord> records = Records(c.unticked);
    g_steps.push_back([&](HWND window) {
      HWND list = win::GetDlgItem(window, 1162);
      ASSERT_EQ(win::SendMessageW(list, win::LVM_GETITEMCOUNT, 0, 0), 3);
      EXPECT_EQ(CheckOf(window, 1062), c.box);
      EXPECT_EQ(Enabled(window, 201), c.send_enabled);
      Click(window, 1062);
      EXPECT_EQ(CheckOf(window, 1062), c.after_click);
      int ticked = 0;
      for (int row = 0; row < 3; ++row)
        if (win::ListView_GetCheckState(list, row)) ++ticked;
      EXPECT_EQ(ticked, c.ticked_after);
      win::PostMessageW(window, win::WM_COMMAND, win::IDCANCEL, 0);
    });
    EXPECT_EQ(RunSampleList(0, &records), kSamplesCancelled);
    // The click changed the ticks, but a cancelled dialog writes no answer into the records.
    for (const SuspiciousFileRecord& record : records) EXPECT_EQ(record.approval_state, 0x55u);
  }
}

TEST_F(SettingsDialogsTest, SendingMarksEachRecordAndTheBoxAsksToStopAsking) {
  // Both rounds expect the same records; the box 201 changes only the returned answer.
  for (const bool stop_asking : {false, true}) {
    std::vector<SuspiciousFileRecord> records = Records({false, true, false});
    g_steps.push_back([&](HWND window) {
      HWND list = win::GetDlgItem(window, 1162);
      EXPECT_EQ(RowText(list, 0), u"C:\\samples\\file0.exe");
      EXPECT_EQ(RowText(list, 2), u"C:\\samples\\file2.exe");
      EXPECT_TRUE(win::ListView_GetCheckState(list, 0));
      EXPECT_FALSE(win::ListView_GetCheckState(list, 1));
      // Row 1 came unticked and row 2 is unticked here, so row 0 alone ends up approved; the
      // refused records are marked as well, not skipped.
      win::ListView_SetCheckState(list, 2, win::FALSE);
      EXPECT_EQ(CheckOf(window, 1062), win::BST_INDETERMINATE);
      if (stop_asking) Click(window, 201);
      if (!stop_asking)
        RenderWithIds(window, "dialog_438.png", {1162, 1062, 201, 1190, win::IDCANCEL});
      Click(window, 1190);
    });
    EXPECT_EQ(RunSampleList(0, &records), stop_asking ? kSamplesSendAlways : kSamplesSend);
    EXPECT_EQ(records[0].approval_state, kSampleApproved);
    EXPECT_EQ(records[1].approval_state, kSampleRefused);
    EXPECT_EQ(records[2].approval_state, kSampleRefused);
  }
}

// ---- The comment and send dialogs ----------------------------------------------------------

TEST_F(SettingsDialogsTest, TheCommentDialogNeedsACommentAndTheSendDialogAFileToo) {
  CSampleCommentDlg comment;
  comment.m_mail = u"me@example.org";
  g_steps.push_back([](HWND window) {
    EXPECT_EQ(Text(window, 1165), u"me@example.org");
    EXPECT_FALSE(Enabled(window, win::IDOK));
    Type(window, 1169, u"looks odd");
    EXPECT_TRUE(Enabled(window, win::IDOK));
    Type(window, 1165, u"you@example.org");
    RenderWithIds(window, "dialog_439.png", {1169, 1165, win::IDOK, win::IDCANCEL});
    Click(window, win::IDOK);
  });
  ASSERT_EQ(comment.DoModal(), win::IDOK);
  EXPECT_EQ(comment.m_comment, u"looks odd");
  EXPECT_EQ(comment.m_mail, u"you@example.org");

  CSampleSendDlg send;
  g_steps.push_back([](HWND window) {
    EXPECT_FALSE(Enabled(window, win::IDOK));
    Type(window, 1169, u"a comment");
    EXPECT_FALSE(Enabled(window, win::IDOK));
    // Neither field is enough alone, and OK is decided again on each change: clearing the comment
    // disables it although the file is still there. No mail address is needed.
    Type(window, 1172, u"C:\\file.exe");
    EXPECT_TRUE(Enabled(window, win::IDOK));
    Type(window, 1169, u"");
    EXPECT_FALSE(Enabled(window, win::IDOK));
    Type(window, 1169, u"again");
    RenderWithIds(window, "dialog_440.png", {1172, 1173, 1169, 1165, win::IDOK, win::IDCANCEL});
    Click(window, win::IDOK);
  });
  ASSERT_EQ(send.DoModal(), win::IDOK);
  EXPECT_EQ(send.m_file, u"C:\\file.exe");
  EXPECT_EQ(send.m_comment, u"again");
}

// ---- The run-application dialog ------------------------------------------------------------

TEST_F(SettingsDialogsTest, ARunApplicationFileWithAVariableIsAcceptedWhenItExistsAndNamedAsTyped) {
  ASSERT_TRUE(WriteFileBytes(Path("tool.exe"), "MZ"));
  // The variable holds the root in its Windows form, since the dialog takes Windows paths; the
  // file created above is then found through the variable.
  setenv("ORVEX_TEST_TOOLS", win::Utf8FromWide(win::LinuxToWindowsPath(root())).c_str(), 1);
  InstallSettingsDialogs();
  std::u16string file = u"%ORVEX_TEST_TOOLS%\\missing.exe", folder = u"C:\\work", line = u"/x";
  // The missing file: the message names it as typed, the dialog stays;
  // then the one that exists.
  g_steps.push_back([](HWND window) {
    EXPECT_EQ(Text(window, 1114), u"C:\\work");
    RenderWithIds(window, "dialog_280.png", {1112, 1113, 1114, 1115, 1116, win::IDOK, win::IDCANCEL});
    // This OK finds no file, so a message box opens inside the click and takes the answer queued
    // below. When the click returns the box is gone and the dialog is still open for correction.
    Click(window, win::IDOK);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], u"Файл %ORVEX_TEST_TOOLS%\\missing.exe не найден.");
    Type(window, 1112, u"%ORVEX_TEST_TOOLS%\\tool.exe");
    Type(window, 1116, u"/y");
    Click(window, win::IDOK);
  });
  g_steps.push_back(Answer(win::IDOK));
  ASSERT_EQ(Dialogs().run_application(0, &file, &folder, &line), win::IDOK);
  // The name comes back with the variable unexpanded: expansion serves the check that the file
  // exists, not the stored text.
  EXPECT_EQ(file, u"%ORVEX_TEST_TOOLS%\\tool.exe");
  EXPECT_EQ(folder, u"C:\\work");
  EXPECT_EQ(line, u"/y");
  unsetenv("ORVEX_TEST_TOOLS");
  ScanSettingsDialog() = nullptr;
  Dialogs() = ConsoleDialogs{};
}

TEST_F(SettingsDialogsTest, StartingTheControlCentreInstallsEveryDialogHere) {
  InstallSettingsDialogs();
  // An entry that was not installed converts to false, so each dialog is checked without being
  // opened.
  EXPECT_TRUE(static_cast<bool>(ScanSettingsDialog()));
  EXPECT_TRUE(static_cast<bool>(Dialogs().approve_samples));
  EXPECT_TRUE(static_cast<bool>(Dialogs().run_application));
  EXPECT_TRUE(static_cast<bool>(Dialogs().pop3_cleanup));
  ScanSettingsDialog() = nullptr;
  Dialogs() = ConsoleDialogs{};
}

}  // namespace
}  // namespace orvex::console
