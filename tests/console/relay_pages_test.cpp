// The early-warning windows on the offscreen platform, driven as a user
// would: the settings page with its sub-sheet, the first run's set-up, and
// the send-now button against the real kernel service and the real hive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "console/kernel_link.h"
#include "console/params_panel.h"
#include "console/relay_pages.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui/choosers.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::Checked;
using orvex::console::testing::Click;
using orvex::console::testing::Enabled;
using orvex::console::testing::ExpectControls;
using orvex::console::testing::g_steps;
using orvex::console::testing::Item;
using orvex::console::testing::Press;
using orvex::console::testing::QuietHost;
using orvex::console::testing::RunNextStep;
using orvex::console::testing::ServiceChild;
using orvex::console::testing::Text;
using orvex::console::testing::WriteInstallDir;

// Joined at compile time from ORVEX_BIN_DIR and the file name. StartReal() hands it to the helper
// that launches the service.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

// The page's warnings when one of the two parts is off and the other on. The settings page test
// expects this one for statistics 1, samples 0, and the next one for statistics 0, samples 2.
const std::u16string kSamplesOff = u"Внимание: Отправка файлов на анализ в лабораторию Trelane отключена!";
const std::u16string kStatisticsOff = u"Внимание: Получение и отправка статистической информации отключены!";

// The captions of the modal windows, in order; each is answered by the
// next step.
std::vector<std::u16string> g_shown;

// The dialog-shown hook that SetUp() installs. The caption is recorded before the step runs
// because a step may open a further modal window, whose caption then has to come after this one.
void Drive(HWND window) {
  g_shown.push_back(win::GetWindowTextString(window));
  RunNextStep(window);
}

// The text colour a window gives one of its controls.
win::COLORREF TextColour(HWND window, HWND control, UINT message = win::WM_CTLCOLORSTATIC) {
  // Plays the part of a control about to paint: the window's handler sets the text colour in this
  // context, and it is read back before the context is released. A COLORREF holds red in its
  // lowest byte, so 0x0000C6 is a red and 0xEE0000 a blue; the mask keeps those three bytes.
  win::HDC dc = win::GetDC(window);
  win::SendMessageW(window, message, static_cast<win::WPARAM>(dc), static_cast<win::LPARAM>(control));
  const win::COLORREF colour = win::GetTextColor(dc);
  win::ReleaseDC(window, dc);
  return colour & 0xFFFFFF;
}

// The window drawn to a picture, and every control id of its template there.
void Picture(HWND window, const std::string& name, const std::vector<int>& ids) {
  ExpectControls(window, name, ids);
  EXPECT_TRUE(win::RenderWindowToPng(window, orvex::testing::PrivatePath(name + ".png").c_str())) << name;
}

// After the window in front has gone: `check`, then OK on `sheet`.
std::function<void()> g_later;
// The timer callback is a plain function and can capture nothing, so the check travels in g_later,
// which holds one check at a time. KillTimer makes the timer fire once. OK is posted, not sent, so
// the sheet closes after the callback has returned. Whatever the check captures must live until
// the sheet's DoModal() ends.
void CloseLater(HWND sheet, std::function<void()> check) {
  g_later = std::move(check);
  win::SetTimer(sheet, 0x7777, 200, [](HWND window, UINT, UINT_PTR id, DWORD) {
    win::KillTimer(window, id);
    g_later();
    win::PostMessageW(window, win::WM_COMMAND, win::IDOK, 0);
  });
}

// Null when the handle has no permanent CWnd object, or when that object is not a property sheet.
afx::CPropertySheet* SheetOf(HWND window) { return dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(window)); }

// The text of column 0, in the order of the list.
std::vector<std::u16string> Rows(afx::CListCtrl& list) {
  std::vector<std::u16string> rows;
  for (int i = 0; i < list.GetItemCount(); ++i) rows.push_back(list.GetItemText(i, 0));
  return rows;
}

// Loads, changes and saves, so fields that `change` leaves alone keep their stored values. A
// failed ASSERT ends only this helper, not the test that called it.
void StoreKernel(const std::function<void(KernelSettings*)>& change) {
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, 0xFFFFFFFF, 1);
  change(&kernel);
  ASSERT_NE(SaveKernelSettings(&kernel, 0xFFFFFFFF), 0);
}

// Reads the settings afresh, so a test compares what was really stored and not what a dialog still
// holds in memory.
KernelSettings LoadKernel() {
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, 0xFFFFFFFF, 1);
  return kernel;
}

// Creates the key when it is absent. The tests set ServerInstallation and CorporateInstallation
// through it before the window that depends on them is opened.
void SetInstallation(const char16_t* name, DWORD value) {
  RegistryKey key;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kCommonSettingsKey, 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                 nullptr, key.out(), nullptr),
            0);
  ASSERT_EQ(WriteRegistryDword(key.get(), name, value), 1);
}

// Turns a zero-terminated buffer into a string, so that EXPECT_EQ compares the text; two bare
// pointers would be compared by address.
std::u16string Record(const WCHAR* text) { return text; }

// Runs modal windows without a user. A test queues steps in g_steps, then calls something that
// blocks in a modal loop; the hook hands each window that appears to the next step, which checks
// it and presses a button. A step that opens another window must queue that window's step before
// the click, since the click returns only when the window has closed.
class RelayPagesTest : public testing::ConsoleUiTest {
 protected:
  // The base comes first because root() is used on the next line. g_steps and g_shown are globals
  // that outlive a test, so both are emptied before the hook can use them.
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(WriteInstallDir(root()));
    g_steps.clear();
    g_shown.clear();
    win::SetDialogShownHook(&Drive);
  }
  // A step still queued means that an expected window never opened, so it counts as a failure. The
  // queue is then emptied for the next test, and the link is closed before its service is killed.
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    EXPECT_TRUE(g_steps.empty()) << g_steps.size() << " steps left";
    g_steps.clear();
    link_.Close();
    service_.Kill();
    RootedTest::TearDown();
  }
  // Called only by the tests that need a kernel service to answer. In the others link_ has nothing
  // behind it, which the failed send-now test relies on.
  void StartReal() {
    testing::StartRealService(&service_, &link_, kService, Path("out.txt"), Path("err.txt"));
  }
  // Runs one page alone in a sheet, as the sub-sheet does.
  std::intptr_t RunAlone(afx::CPropertyPage* page) {
    // The sheet lives only for this call while the page belongs to the caller. A test can
    // therefore read the page's values after the sheet has gone, or show the same page again.
    afx::CPropertySheet sheet(u"test");
    sheet.m_psh_dwFlags |= afx::PSH_NOAPPLYNOW;
    sheet.AddPage(page);
    return sheet.DoModal();
  }
  // The settings sheet with the early-warning page only.
  std::intptr_t RunPage(CPropRelay* page) {
    afx::CPropertySheet sheet(u"Настройка");
    sheet.m_psh_dwFlags |= afx::PSH_NOAPPLYNOW;
    sheet.AddPage(page);
    return sheet.DoModal();
  }
  // Declared before link_, which is given its address: members are built in this order and
  // destroyed in reverse, so the host outlives the link.
  QuietHost host_;
  KernelLink link_{&host_};
  ServiceChild service_;
};

// ---- The exclusion masks --------------------------------------------------------------

TEST_F(RelayPagesTest, ExclusionTextBecomesRowsAndRowsBecomeTheText) {
  // Each case goes from `text` to the rows shown, through one action, to the text stored by OK.
  // "a||b" shows that an empty part is kept: it gives the rows "a", "" and "b", and joining them
  // gives "a||b" again. Removing the first row of "*.doc|*.rtf" leaves "*.rtf" with no separator
  // in front.
  enum Action { kNothing, kRemoveAll, kRemoveFirst, kAdd, kEditFirst };
  struct Case {
    const char* what;
    std::u16string text;
    std::vector<std::u16string> rows;
    Action action;
    std::u16string stored;
  } const cases[] = {
      {"three masks", u"*.doc|*.rtf|*.xl?", {u"*.doc", u"*.rtf", u"*.xl?"}, kNothing, u"*.doc|*.rtf|*.xl?"},
      {"all removed", u"*.doc|*.rtf|*.xl?", {u"*.doc", u"*.rtf", u"*.xl?"}, kRemoveAll, u""},
      {"first removed", u"*.doc|*.rtf", {u"*.doc", u"*.rtf"}, kRemoveFirst, u"*.rtf"},
      {"empty text", u"", {}, kNothing, u""},
      {"one added to none", u"", {}, kAdd, u"*.tmp"},
      {"one added", u"*.doc", {u"*.doc"}, kAdd, u"*.doc|*.tmp"},
      {"an empty part", u"a||b", {u"a", u"", u"b"}, kNothing, u"a||b"},
      {"edited", u"*.doc|*.rtf", {u"*.doc", u"*.rtf"}, kEditFirst, u"*.docx|*.rtf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRelayPPSample page;
    page.send_mode = 1;
    page.exclude = c.text;
    std::vector<std::u16string> shown;
    g_steps.push_back([&](HWND sheet) {
      // Taken before the action, so `shown` holds the rows made from the text alone. The effect of
      // the action is judged by page.exclude after OK.
      shown = Rows(page.list());
      afx::CListCtrl& list = page.list();
      if (c.action == kRemoveAll || c.action == kRemoveFirst) {
        // Selects every row or just row 0; button 1156 then removes what is selected.
        for (int i = 0; i < list.GetItemCount(); ++i)
          if (c.action == kRemoveAll || i == 0) list.SetItemState(i, win::LVIS_SELECTED, win::LVIS_SELECTED);
        Click(Item(page, 1156));
      } else if (c.action == kAdd || c.action == kEditFirst) {
        if (c.action == kEditFirst) list.SetItemState(0, win::LVIS_SELECTED, win::LVIS_SELECTED);
        // Queued before the click below, which opens the mask dialog and returns only when it has
        // closed.
        g_steps.push_back([&](HWND dialog) {
          // OK only with a mask.
          EXPECT_EQ(Text(Item(dialog, 1155)), c.action == kAdd ? u"" : u"*.doc");
          // Adding starts with an empty mask and OK disabled; editing starts with "*.doc" and OK
          // enabled. Typing a mask must enable OK in both cases.
          EXPECT_EQ(Enabled(Item(dialog, win::IDOK)), c.action == kEditFirst);
          win::SetWindowTextW(Item(dialog, 1155), c.action == kAdd ? u"*.tmp" : u"*.docx");
          EXPECT_TRUE(Enabled(Item(dialog, win::IDOK)));
          Press(dialog, win::IDOK);
        });
        Click(Item(page, c.action == kAdd ? 1154 : 1155));
        if (c.action == kAdd) {
          // The dialog has closed by now, so the last row is the added mask. It must be both
          // selected and focused.
          const int last = list.GetItemCount() - 1;
          EXPECT_EQ(list.GetItemState(last, win::LVIS_SELECTED | win::LVIS_FOCUSED),
                    win::LVIS_SELECTED | win::LVIS_FOCUSED);
        }
      }
      Press(sheet, win::IDOK);
    });
    EXPECT_EQ(RunAlone(&page), win::IDOK);
    EXPECT_EQ(shown, c.rows);
    EXPECT_EQ(page.exclude, c.stored);
  }
}

TEST_F(RelayPagesTest, TheSendModeGovernsTheListItsButtonsAndTheAddress) {
  // In mode 0 the list and its buttons stay off whatever is selected. In the other modes editing
  // needs exactly one selected row and removing at least one: with two rows selected in mode 2,
  // edit is off and remove is on.
  struct Case {
    int mode;
    int selected;  // rows selected
    bool list, edit, remove;
  } const cases[] = {
      {0, 0, false, false, false}, {0, 1, false, false, false}, {0, 2, false, false, false},
      {1, 0, true, false, false},  {1, 1, true, true, true},    {2, 2, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.selected << " selected");
    CRelayPPSample page;
    page.send_mode = c.mode;
    page.exclude = u"*.doc|*.rtf";
    g_steps.push_back([&](HWND sheet) {
      for (int i = 0; i < c.selected; ++i) page.list().SetItemState(i, win::LVIS_SELECTED, win::LVIS_SELECTED);
      for (int id : {1152, 1153, 1154, 1164, 1165}) EXPECT_EQ(Enabled(Item(page, id)), c.list) << id;
      EXPECT_EQ(Enabled(Item(page, 1155)), c.edit);
      EXPECT_EQ(Enabled(Item(page, 1156)), c.remove);
      // The timing stays open in every mode.
      EXPECT_TRUE(Enabled(Item(page, 1149)));
      if (c.mode == 0) {
        // Asking first opens them.
        Click(Item(page, 1146));
        EXPECT_TRUE(Enabled(Item(page, 1165)));
        EXPECT_TRUE(Enabled(Item(page, 1152)));
        // Goes back to the first choice, so page.send_mode after OK is still the 0 that the case
        // began with.
        Click(Item(page, 1145));
        EXPECT_FALSE(Enabled(Item(page, 1165)));
      }
      Press(sheet, win::IDOK);
    });
    EXPECT_EQ(RunAlone(&page), win::IDOK);
    EXPECT_EQ(page.send_mode, c.mode);
  }
}

TEST_F(RelayPagesTest, TheMaskDialogTakesAFolderOrAFile) {
  // Static because the chooser hook below captures nothing, and so can only reach variables of
  // static storage. Each case sets it before its dialog opens.
  static std::u16string g_answer;
  win::SetChooserShownHook([](const win::ChooserRequest& request) {
    g_shown.push_back(request.title);
    win::AnswerChooser({g_answer});
  });
  const std::u16string folder = win::LinuxToWindowsPath(root());
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("keep.doc"), "x"));
  const std::u16string file = win::LinuxToWindowsPath(Path("keep.doc"));
  struct Case {
    int button;
    // A chosen folder becomes a mask for its files by adding "\*.*"; a chosen file is taken as it
    // is.
    std::u16string answer, mask;
  } const cases[] = {{1156, folder, folder + u"\\*.*"}, {1157, file, file}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    g_answer = c.answer;
    // Emptied for each case so that the positions are known: g_shown[0] is the mask dialog's
    // caption, put there by Drive(), and g_shown[1] is the chooser's title, put there by the
    // chooser hook.
    g_shown.clear();
    CExcludeDlg dialog(u"");
    g_steps.push_back([&](HWND window) {
      EXPECT_EQ(TextColour(window, Item(window, 1154)), 0x0000C6u);
      Picture(window, "dialog_437", {1154, 1155, 1156, 1157, win::IDOK, win::IDCANCEL});
      Click(Item(window, c.button));
      EXPECT_EQ(Text(Item(window, 1155)), c.mask);
      Press(window, win::IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), win::IDOK);
    EXPECT_EQ(dialog.mask, c.mask);
    if (c.button == 1156) {
      ASSERT_EQ(g_shown.size(), 2u);
      EXPECT_EQ(g_shown[1], u"Выберите папку, файлы которой не будут отправляться");
    }
  }
  // The hook is shared by the whole process, so it is taken out before the next test.
  win::SetChooserShownHook(nullptr);
}

// ---- Sending now ------------------------------------------------------------------------


TEST_F(RelayPagesTest, SendNowWaitsForSomethingToSendAndConfirmsHalfASecondLater) {
  // "Send automatically": a queued file is approved at once.
  KernelSettings kernel;
  KernelSettingsDefaults(&kernel);
  kernel.SampleEnable = 2;
  // Saved before StartReal(), so the setting is already stored when the service comes up.
  ASSERT_NE(SaveKernelSettings(&kernel, kKernelGroupSamples), 0);
  StartReal();
  CRelayPPSend page;
  page.set_link(&link_);
  page.statistics = 0;
  std::chrono::steady_clock::time_point clicked, boxed;
  std::u16string box_text;
  bool enabled_after = false, disabled_while = false;
  g_steps.push_back([&](HWND) {
    Picture(page.GetParent()->m_hWnd, "dialog_447", {});
    Picture(page.m_hWnd, "page_447", {1062, 1151});
    // Nothing to send yet.
    EXPECT_FALSE(Enabled(Item(page, 1151)));
    // Sends the page its timer message by hand instead of waiting a minute. With nothing queued
    // the refresh must leave the button off.
    win::SendMessageW(page.m_hWnd, win::WM_TIMER, 1, 0);
    EXPECT_FALSE(Enabled(Item(page, 1151)));
    // A file approved for sending: the minute's refresh finds it.
    ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("sample.bin"), "suspicious"));
    const std::string request = orvex::testing::SendFileRequest(win::LinuxToWindowsPath(Path("sample.bin")));
    std::uint32_t answer = 0;
    // The service must accept the file before the next timer message; that refresh then brings the
    // figure from 0 to 1 and enables the button.
    ASSERT_EQ(link_.KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &answer, 4),
              0u);
    win::SendMessageW(page.m_hWnd, win::WM_TIMER, 1, 0);
    EXPECT_EQ(page.statistics, 1.0);
    ASSERT_TRUE(Enabled(Item(page, 1151)));
    // Taken before the click, so the measured wait includes everything the click does.
    clicked = std::chrono::steady_clock::now();
    Click(Item(page, 1151));
    // The click only starts the send. The page counts as sending and its button is off, until the
    // message box of the next step has been answered.
    EXPECT_TRUE(page.sending());
    disabled_while = !Enabled(Item(page, 1151));
  });
  // The step above leaves the sheet open, so the next window to appear is the page's own message
  // box, and this step answers it.
  g_steps.push_back([&](HWND box) {
    boxed = std::chrono::steady_clock::now();
    box_text = Text(Item(box, 0xFFFF));
    EXPECT_FALSE(Enabled(Item(page, 1151)));
    Press(box, win::IDOK);
    // The page re-enables its button only after the box has gone, which is later than this step.
    // The check therefore runs from the sheet's timer, 200 ms on, and the sheet is closed after
    // it.
    CloseLater(page.GetParent()->m_hWnd, [&] { enabled_after = Enabled(Item(page, 1151)); });
  });
  EXPECT_EQ(RunAlone(&page), win::IDOK);
  EXPECT_TRUE(disabled_while);
  EXPECT_EQ(box_text, u"Система активизирована.");
  EXPECT_EQ(g_shown.back(), u"Система быстрого оповещения");
  // The lower bound is 450 ms and not 500 to leave room for timer granularity; the upper bound
  // only catches a confirmation that hangs.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(boxed - clicked).count();
  EXPECT_GE(waited, 450);
  EXPECT_LT(waited, 5000);
  // Enabled again as the service's figure now says.
  double figure = -1;
  // The request is two 32-bit values, 8 bytes, and the answer one double. The button is compared
  // with the service's own figure because the test does not fix whether the file is still waiting
  // at this moment.
  const std::uint32_t request[2] = {kSuspiciousStatistics, 0};
  ASSERT_EQ(link_.KernelRequest(KERNEL_SUSPICIOUS_FILES, request, 8, &figure, 8), 0u);
  EXPECT_EQ(enabled_after, figure != 0);
  EXPECT_FALSE(page.sending());
}

TEST_F(RelayPagesTest, AFailedSendNowIsReportedAsAFailure) {
  // No service behind the link: the request fails.
  CRelayPPSend page;
  page.set_link(&link_);
  // Set by hand, since no service can supply a figure; a value other than 0 is what enables the
  // button.
  page.statistics = 2;
  std::u16string box_text;
  g_steps.push_back([&](HWND) {
    ASSERT_TRUE(Enabled(Item(page, 1151)));
    Click(Item(page, 1151));
  });
  g_steps.push_back([&](HWND box) {
    box_text = Text(Item(box, 0xFFFF));
    Press(box, win::IDOK);
    // There is nothing to check here: the call only closes the sheet once the box has gone.
    CloseLater(page.GetParent()->m_hWnd, [] {});
  });
  EXPECT_EQ(RunAlone(&page), win::IDOK);
  EXPECT_EQ(box_text, u"Не удалось начать отправку: служба ядра Orvex не ответила.");
  // The figure could not be refreshed: the button waits for the next minute.
  EXPECT_EQ(page.statistics, 2.0);
}

// The click and OK happen in one step, so the sheet is closed before the half-second confirmation
// is due. The page object survives, and its destroyed window must not leave sending() set, or the
// button would stay off at the next showing.
TEST_F(RelayPagesTest, ClosingThePageWhileSendingLeavesNoSendInProgress) {
  CRelayPPSend page;
  page.set_link(&link_);
  page.statistics = 2;
  g_steps.push_back([&](HWND sheet) {
    Click(Item(page, 1151));
    EXPECT_TRUE(page.sending());
    Press(sheet, win::IDOK);
  });
  EXPECT_EQ(RunAlone(&page), win::IDOK);
  EXPECT_FALSE(page.sending());
  // Made again, the page offers the button; no confirmation of the old send.
  bool enabled = false;
  g_steps.push_back([&](HWND sheet) {
    enabled = Enabled(Item(page, 1151));
    // Keeps the sheet open for 200 ms before closing it, with no step queued for a message box.
    CloseLater(sheet, [] {});
  });
  EXPECT_EQ(RunAlone(&page), win::IDOK);
  EXPECT_TRUE(enabled);
}

// ---- The settings page ---------------------------------------------------------------------

SettingsSheetEdit EditWith(DWORD statistics, DWORD samples) {
  // Starts from the stored settings and overrides the fields the tests look at. The send type,
  // log, mask and address get fixed values, so a test can tell that they came back unchanged.
  // early_warning is set when at least one part is on: 1 and 0 give true, 0 and 0 give false.
  SettingsSheetEdit edit;
  LoadKernelSettings(&edit.kernel, 0xFFFFFFFF, 1);
  edit.kernel.StatisticsEnabled = statistics;
  edit.kernel.SampleEnable = samples;
  edit.kernel.SampleSendType = 1;
  edit.kernel.StatisticSendType = 0;
  edit.kernel.SampleLog = 1;
  CopyString(edit.kernel.SampleExclude, u"*.doc", 2048);
  CopyString(edit.kernel.SampleMail, u"lab@example.org", 80);
  edit.early_warning = statistics != 0 || samples != 0;
  return edit;
}

TEST_F(RelayPagesTest, ThePageShowsTheSwitchAndTheWarningAndGivesTheValuesBack) {
  // The switch is ticked when either part is on, and a warning appears only when exactly one is
  // off. With both off there is no warning, and the button for more settings is disabled.
  struct Case {
    DWORD statistics, samples;
    bool ticked, more;
    std::u16string warning;
  } const cases[] = {
      {1, 1, true, true, u""},
      {1, 0, true, true, kSamplesOff},
      {0, 2, true, true, kStatisticsOff},
      {0, 0, false, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.statistics << " " << c.samples);
    SettingsSheetEdit edit = EditWith(c.statistics, c.samples);
    CPropRelay page(&edit);
    g_steps.push_back([&](HWND sheet) {
      EXPECT_EQ(Checked(Item(page, 1062)), c.ticked);
      EXPECT_EQ(Enabled(Item(page, 1182)), c.more);
      EXPECT_EQ(Text(Item(page, 1189)), c.warning);
      // Only the first 27 characters are compared, which is the length of the expected phrase; the
      // rest of the text is free to change.
      EXPECT_EQ(Text(Item(page, 1179)).substr(0, 27), u"Система быстрого оповещения");
      EXPECT_EQ(TextColour(page.m_hWnd, Item(page, 1189)), 0x0000C6u);
      EXPECT_EQ(TextColour(page.m_hWnd, Item(page, 383)), 0xEE0000u);
      win::LOGFONTW look{};
      win::GetObjectW(static_cast<win::HFONT>(win::SendMessageW(Item(page, 383), win::WM_GETFONT, 0, 0)),
                      sizeof(look), &look);
      EXPECT_TRUE(look.lfUnderline);
      // Without SS_NOTIFY a static control does not report clicks to its parent, so the link could
      // not be followed.
      EXPECT_TRUE(win::GetWindowLongW(Item(page, 383), win::GWL_STYLE) & win::SS_NOTIFY);
      // The hand over the link.
      win::SetCursor(win::LoadCursorW(0, win::IDC_ARROW));
      EXPECT_EQ(win::SendMessageW(Item(page, 383), win::WM_SETCURSOR, static_cast<win::WPARAM>(Item(page, 383)),
                                  win::MAKELPARAM(win::HTCLIENT, win::WM_MOUSEMOVE)),
                TRUE);
      EXPECT_EQ(win::GetCursor(), win::LoadCursorW(0, win::IDC_HAND));
      if (c.statistics && !c.samples) {
        Picture(sheet, "dialog_436_sheet", {});
        Picture(page.m_hWnd, "dialog_436", {1179, 1062, 1182, 1189, 383});
      }
      Press(sheet, win::IDOK);
    });
    EXPECT_EQ(RunPage(&page), win::IDOK);
    // OK with nothing touched must give back the exact values: samples 2 stays 2 and is not
    // reduced to a plain on.
    EXPECT_EQ(edit.early_warning, c.ticked);
    EXPECT_EQ(edit.kernel.StatisticsEnabled, c.statistics);
    EXPECT_EQ(edit.kernel.SampleEnable, c.samples);
    EXPECT_EQ(edit.kernel.SampleSendType, 1u);
    EXPECT_EQ(edit.kernel.SampleLog, 1u);
    EXPECT_EQ(Record(edit.kernel.SampleExclude), u"*.doc");
    EXPECT_EQ(Record(edit.kernel.SampleMail), u"lab@example.org");
  }
}

// The sub-sheet with both parts turned off: the switch goes off; ticking it
// again turns both back on, the samples as the installation says.
TEST_F(RelayPagesTest, TickingTheSwitchAfterBothPartsWentOffTurnsBothOn) {
  for (const bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "workstation");
    // Set before the page is made and the switch ticked, since the samples' value depends on it.
    SetInstallation(u"ServerInstallation", server ? 1 : 0);
    SettingsSheetEdit edit = EditWith(1, 1);
    CPropRelay page(&edit);
    // The sub-sheet's pages are members of this object, so the steps can reach their controls
    // directly.
    RelaySwitch& relay = page.relay();
    bool off_after_sheet = false;
    g_steps.push_back([&](HWND sheet) {
      g_steps.push_back([&](HWND sub) {
      EXPECT_EQ(Text(sub), u"Siftwise.Net - Дополнительные настройки");
      // No window handle for the Apply button: the sub-sheet must not have one.
      EXPECT_EQ(Item(sub, afx::ID_APPLY_NOW), 0u);
      Picture(sub, "dialog_446_sheet", {});
      Picture(relay.sample.m_hWnd, "dialog_446", {1145, 1146, 1147, 1149, 1150, 1152, 1153, 1154, 1155, 1156, 1164, 1165});
      EXPECT_EQ(Rows(relay.sample.list()), std::vector<std::u16string>{u"*.doc"});
      Click(Item(relay.sample, 1145));
      afx::CPropertySheet* sheet = SheetOf(sub);
      ASSERT_NE(sheet, nullptr);
      // A property page's window is created when the page is first activated, so the second page's
      // controls can be used only after this. Leaving the first page also takes over its values.
      sheet->SetActivePage(1);
      Picture(relay.statistic.m_hWnd, "dialog_445", {1063, 1149, 1150});
      EXPECT_TRUE(Checked(Item(relay.statistic, 1063)));
      Click(Item(relay.statistic, 1063));
      sheet->SetActivePage(2);
      Picture(relay.send.m_hWnd, "dialog_447", {1062, 1151});
      Press(sub, win::IDOK);
      });
      Click(Item(page, 1182));
      // The click has returned, so the sub-sheet has closed with OK and the page has already taken
      // over both parts as off.
      off_after_sheet = !Checked(Item(page, 1062)) && !Enabled(Item(page, 1182));
      EXPECT_EQ(Text(Item(page, 1189)), u"");
      Click(Item(page, 1062));
      EXPECT_TRUE(Enabled(Item(page, 1182)));
      EXPECT_EQ(Text(Item(page, 1189)), u"");
      Press(sheet, win::IDOK);
    });
    EXPECT_EQ(RunPage(&page), win::IDOK);
    EXPECT_TRUE(off_after_sheet);
    EXPECT_TRUE(edit.early_warning);
    EXPECT_EQ(edit.kernel.StatisticsEnabled, 1u);
    // The edit began with samples 1, so the 2 on a server shows that ticking takes the
    // installation's value and does not restore the former one.
    EXPECT_EQ(edit.kernel.SampleEnable, server ? 2u : 1u);
  }
}

// The sub-sheet's pages take their values when they are left, well before OK or Cancel. This test
// changes both parts and the address, makes the pages take them, then cancels: the outer page must
// still hold 1, 2 and the first address.
TEST_F(RelayPagesTest, ACancelledSubSheetKeepsThePagesValues) {
  SettingsSheetEdit edit = EditWith(1, 2);
  CPropRelay page(&edit);
  RelaySwitch& relay = page.relay();
  g_steps.push_back([&](HWND sheet) {
    g_steps.push_back([&](HWND sub) {
      Click(Item(relay.sample, 1145));
      win::SetWindowTextW(Item(relay.sample, 1165), u"other@example.org");
      SheetOf(sub)->SetActivePage(1);  // leaving the page takes its values
      Click(Item(relay.statistic, 1063));
      // Going back makes the second page give up its values too, so both changes are in the page
      // objects when Cancel is pressed.
      SheetOf(sub)->SetActivePage(0);
      Press(sub, win::IDCANCEL);
    });
    Click(Item(page, 1182));
    EXPECT_TRUE(Checked(Item(page, 1062)));
    EXPECT_EQ(Text(Item(page, 1189)), u"");
    Press(sheet, win::IDOK);
  });
  EXPECT_EQ(RunPage(&page), win::IDOK);
  EXPECT_TRUE(edit.early_warning);
  EXPECT_EQ(edit.kernel.StatisticsEnabled, 1u);
  EXPECT_EQ(edit.kernel.SampleEnable, 2u);
  EXPECT_EQ(Record(edit.kernel.SampleMail), u"lab@example.org");
}

// The same page object is put into two sheets in turn. Anything it sets up when shown must not
// pile up, or one click in the second run could be handled twice.
TEST_F(RelayPagesTest, APageShownTwiceOpensTheSubSheetOncePerClick) {
  SettingsSheetEdit edit = EditWith(1, 1);
  CPropRelay page(&edit);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    int subs = 0;
    g_steps.push_back([&](HWND sheet) {
      g_steps.push_back([&](HWND sub) {
        ++subs;
        Press(sub, win::IDCANCEL);
      });
      Click(Item(page, 1182));
      Press(sheet, win::IDOK);
    });
    EXPECT_EQ(RunPage(&page), win::IDOK);
    EXPECT_EQ(subs, 1);
  }
}

// The whole path through the parameters panel's button: the switch ticked
// with both parts off on a server stores 2 and 1.
TEST_F(RelayPagesTest, TickingTheSwitchOnAServerStoresBothThroughTheSheet) {
  StartReal();
  SetInstallation(u"ServerInstallation", 1);
  // Both parts start at 0, so the switch is clear when the sheet opens and the stored values can
  // only come from ticking it.
  StoreKernel([](KernelSettings* k) {
    k->StatisticsEnabled = 0;
    k->SampleEnable = 0;
  });
  afx::CWnd parent;
  ASSERT_TRUE(parent.CreateEx(0, u"#32770", u"p", win::WS_POPUP, win::RECT{0, 0, 500, 400}, nullptr, 0));
  CParamsPanel panel;
  ASSERT_TRUE(panel.CreatePanel(&parent));
  panel.set_link(&link_);
  // Filled in when the panel asks for its sheet. The step below captures the pointer by reference
  // and looks through it only when it runs, by which time the page exists.
  std::unique_ptr<CPropRelay> page;
  // Replaces the panel's settings sheet with one that holds just this page, working on the edit
  // record that the panel passes in.
  SettingsSheet() = [&](HWND, SettingsSheetEdit* edit) {
    page = std::make_unique<CPropRelay>(edit);
    afx::CPropertySheet sheet(u"Настройка");
    sheet.m_psh_dwFlags |= afx::PSH_NOAPPLYNOW;
    sheet.AddPage(page.get());
    return static_cast<int>(sheet.DoModal());
  };
  g_steps.push_back([&](HWND sheet) {
    EXPECT_FALSE(Checked(Item(*page, 1062)));
    Click(Item(*page, 1062));
    EXPECT_EQ(Text(Item(*page, 1189)), u"");
    Press(sheet, win::IDOK);
  });
  // Acts as a click on the panel's button 1019. It is sent, not posted, so the sheet has been
  // answered and the settings stored when it returns.
  panel.SendMessage(win::WM_COMMAND, win::MAKEWPARAM(1019, win::BN_CLICKED), 0);
  // The function captures local variables of this test, so it must not stay installed after they
  // are gone.
  SettingsSheet() = nullptr;
  const KernelSettings stored = LoadKernel();
  EXPECT_EQ(stored.SampleEnable, 2u);
  EXPECT_EQ(stored.StatisticsEnabled, 1u);
  panel.DestroyWindow();
  parent.DestroyWindow();
}

// ---- The first run --------------------------------------------------------------------------

TEST_F(RelayPagesTest, TheFirstRunAsksOnceAndKeepsWhatAnEarlierVersionStored) {
  enum Answer { kNotAsked, kCancel, kOk, kOkUnticked, kOkBothOffThenTicked };
  // The values before are first, statistics, samples, send_type and connection; the last three are
  // those expected after. A never-set send type, 0xFFFFFFFF, is derived from the connection: type
  // 3 gives 1. A send type already set is kept. No question is asked if it was asked before, if
  // both parts are already on, or if the installation is managed.
  struct Case {
    const char* what;
    bool server, managed;
    DWORD first, statistics, samples, send_type, connection;
    Answer answer;
    DWORD stored_statistics, stored_samples, stored_send_type;
  } const cases[] = {
      {"cancelled", false, false, 0, 0, 0, 1, 0, kCancel, 0, 0, 1},
      {"accepted", false, false, 0, 0, 0, 0, 0, kOk, 1, 1, 0},
      {"accepted on a server", true, false, 0, 0, 0, 0, 0, kOk, 1, 2, 0},
      {"accepted unticked", false, false, 0, 1, 0, 0, 0, kOkUnticked, 0, 0, 0},
      {"never-set timing from the update module", false, false, 0, 0, 0, 0xFFFFFFFF, 3, kOk, 1, 1, 1},
      {"both parts off, then ticked", true, false, 0, 0, 0, 0, 0, kOkBothOffThenTicked, 1, 2, 0},
      {"asked before", false, false, 1, 0, 0, 1, 0, kNotAsked, 0, 0, 1},
      {"already sending", false, false, 0, 1, 1, 1, 0, kNotAsked, 1, 1, 1},
      {"managed", false, true, 0, 0, 0, 1, 0, kNotAsked, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetInstallation(u"ServerInstallation", c.server ? 1 : 0);
    SetInstallation(u"CorporateInstallation", c.managed ? 1 : 2);
    {
      // The inner block ends the key's life before the windows are run.
      RegistryKey key(ProfileOpen(u"Update", nullptr, 1, u"Settings", 1));
      ASSERT_NE(key.get(), 0u);
      ASSERT_EQ(WriteRegistryDword(key.get(), u"ConnectionType", c.connection), 1);
    }
    // The fields below the case's own values have nothing to do with the question. They are given
    // recognisable values so that the checks at the end can prove they survive.
    StoreKernel([&](KernelSettings* k) {
      k->FirstRelaySetting = c.first;
      k->StatisticsEnabled = c.statistics;
      k->SampleEnable = c.samples;
      k->SampleSendType = c.send_type;
      k->StatisticSendType = 1;
      k->SampleLog = 1;
      CopyString(k->SampleExclude, u"*.doc|*.xl?", 2048);
      CopyString(k->SampleMail, u"lab@example.org", 80);
    });
    // Emptied for each case, so that the check for no windows at the end speaks of this case
    // alone.
    g_shown.clear();
    if (c.answer != kNotAsked) {
      // Two windows follow one another: OK in the introduction leads to the dialog with the
      // switch, so both steps are queued in that order.
      g_steps.push_back([&](HWND intro) {
        EXPECT_EQ(Text(intro), u"Orvex 2.5");
        EXPECT_EQ(Text(Item(intro, 1)), u"Дальше...");
        EXPECT_EQ(Text(Item(intro, 1179)).substr(0, 30), u"Спасибо за обновление до Orvex");
        EXPECT_EQ(TextColour(intro, Item(intro, 1179)), 0u);
        Picture(intro, "dialog_448", {1, 1179});
        Press(intro, win::IDOK);
      });
      g_steps.push_back([&](HWND dialog) {
        EXPECT_EQ(Text(dialog), u"Orvex -  Система быстрого оповещения");
        // The dialog opens ticked even though both parts may be stored as 0; pressing OK alone is
        // therefore enough to turn them on.
        EXPECT_TRUE(Checked(Item(dialog, 1062)));
        EXPECT_TRUE(Enabled(Item(dialog, 1182)));
        EXPECT_EQ(Text(Item(dialog, 1189)), u"");
        EXPECT_EQ(TextColour(dialog, Item(dialog, 1179)), 0u);
        EXPECT_EQ(TextColour(dialog, Item(dialog, 383)), 0xEE0000u);
        EXPECT_EQ(TextColour(dialog, Item(dialog, 1189)), 0x0000C6u);
        Picture(dialog, "dialog_441", {1179, 1062, 1182, 1189, 383, win::IDOK, win::IDCANCEL});
        if (c.answer == kOkUnticked) Click(Item(dialog, 1062));
        if (c.answer == kOkBothOffThenTicked) {
          g_steps.push_back([&](HWND sub) {
            afx::CPropertySheet* sheet = SheetOf(sub);
            ASSERT_NE(sheet, nullptr);
            // The pages are reached through the sheet, as the test holds no page object here. Page
            // 0 has the samples and page 1 the statistics.
            Click(Item(sheet->GetPage(0)->m_hWnd, 1145));
            sheet->SetActivePage(1);
            Click(Item(sheet->GetPage(1)->m_hWnd, 1063));
            Press(sub, win::IDOK);
          });
          Click(Item(dialog, 1182));
          EXPECT_FALSE(Checked(Item(dialog, 1062)));
          EXPECT_FALSE(Enabled(Item(dialog, 1182)));
          // Ticking again turns on both parts anew, which on this case's server stores statistics
          // 1 and samples 2.
          Click(Item(dialog, 1062));
          EXPECT_TRUE(Enabled(Item(dialog, 1182)));
        }
        Press(dialog, c.answer == kCancel ? win::IDCANCEL : win::IDOK);
      });
    }
    // Both windows run inside this call, so the settings can be read as soon as it returns.
    OnFirstRelayMsg(0);
    const KernelSettings stored = LoadKernel();
    // Cancelling counts as having been asked: the mark becomes 1 while both parts stay as they
    // were.
    EXPECT_EQ(stored.FirstRelaySetting, c.answer == kNotAsked ? c.first : 1u);
    EXPECT_EQ(stored.StatisticsEnabled, c.stored_statistics);
    EXPECT_EQ(stored.SampleEnable, c.stored_samples);
    EXPECT_EQ(stored.SampleSendType, c.stored_send_type);
    EXPECT_EQ(stored.StatisticSendType, 1u);
    EXPECT_EQ(stored.SampleLog, 1u);
    EXPECT_EQ(Record(stored.SampleExclude), u"*.doc|*.xl?");
    EXPECT_EQ(Record(stored.SampleMail), u"lab@example.org");
    if (c.answer == kNotAsked) {
      EXPECT_TRUE(g_shown.empty());
    }
    // Drops steps that a failed case left behind, so they cannot answer the windows of the next
    // case.
    g_steps.clear();
  }
}

}  // namespace
}  // namespace orvex::console
