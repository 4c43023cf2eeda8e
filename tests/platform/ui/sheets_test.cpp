/*
 * Drives property sheets and wizards from inside their own modal run, and checks the font of a tab
 * control. A test queues a callback in g_answers; the dialog hook runs the front one while DoModal
 * is active, and the callback clicks and checks until a click ends the dialog. The test then reads
 * DoModal's result and the page counters. Page counts what the sheet calls and gives answers the
 * test can change while the sheet is open. The queue is global because the hook is a plain
 * function, so TearDown empties it.
 */
#include <gtest/gtest.h>

#include <QTabBar>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/afx.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;
using afx::CPropertyPage;
using afx::CPropertySheet;

std::vector<std::function<void(HWND)>> g_answers;
void AnswerNext(HWND dialog) {
  // With nothing queued the dialog is told to cancel, so one that no test planned for does not sit
  // waiting for input.
  if (g_answers.empty()) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return;
  }
  // Copied and taken off the queue before it runs, so a dialog that the answer itself opens gets
  // the next entry and not this one again.
  auto answer = g_answers.front();
  g_answers.erase(g_answers.begin());
  answer(dialog);
}

void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// A page that counts what the sheet asks of it.
class Page : public CPropertyPage {
 public:
  explicit Page(UINT id) : CPropertyPage(id) {}
  BOOL OnSetActive() override {
    // Counted before answering, so a refused activation shows up in the count too.
    ++set_active;
    return accept_activation;
  }
  BOOL OnKillActive() override {
    ++kill_active;
    // With allow_leave FALSE the base class is not reached, but the attempt has been counted.
    return allow_leave && CPropertyPage::OnKillActive();
  }
  BOOL OnApply() override {
    ++applied;
    return CPropertyPage::OnApply();
  }
  // 0 moves on to the following page, -1 stays, and a page's template id goes to that page.
  LRESULT OnWizardNext() override { return next_answer; }
  int set_active = 0, kill_active = 0, applied = 0;
  BOOL accept_activation = TRUE;
  BOOL allow_leave = TRUE;
  LRESULT next_answer = 0;
};

class UiSheets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetDialogShownHook(AnswerNext);
  }
  // Answers capture a test's locals by reference, so none may outlive the test.
  void TearDown() override { g_answers.clear(); }
};

TEST_F(UiSheets, ATabControlWritesItsTitlesInTheFontItIsGiven) {
  HWND parent = CreateWindowExW(0, u"#32770", u"", WS_POPUP, 0, 0, 400, 200, 0, 0, 0, nullptr);
  HWND tab = CreateWindowExW(0, WC_TABCONTROL, u"", WS_CHILD | WS_VISIBLE, 0, 0, 400, 200, parent, 0, 0, nullptr);
  ASSERT_TRUE(parent && tab);
  std::u16string title = u"Отчёт";
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = title.data();
  SendMessageW(tab, TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  auto* bar = qobject_cast<QTabBar*>(ui::WidgetOf(tab));
  ASSERT_NE(bar, nullptr);
  const int before = bar->tabRect(0).height();
  LOGFONTW big{};
  // A negative height is the character height in pixels, so -26 must come out as a pixelSize of
  // 26.
  big.lfHeight = -26;
  big.lfWeight = FW_NORMAL;
  HFONT font = CreateFontIndirectW(&big);
  SendMessageW(tab, WM_SETFONT, font, TRUE);
  EXPECT_EQ(static_cast<HFONT>(SendMessageW(tab, WM_GETFONT, 0, 0)), font);
  EXPECT_EQ(bar->font().pixelSize(), 26);
  EXPECT_GT(bar->tabRect(0).height(), before);
  // The tab goes first, so the font is not deleted while a window still uses it.
  DestroyWindow(parent);
  DeleteObject(font);
}

TEST_F(UiSheets, PagesAreMadeWhenFirstShownAndOnlyThoseApply) {
  Page general(200), exclusions(201), report(202);
  CPropertySheet sheet(u"Параметры");
  // Set before the sheet is made; this is why the answer finds no ID_APPLY_NOW button.
  sheet.m_psh_dwFlags |= afx::PSH_NOAPPLYNOW;
  sheet.AddPage(&general);
  sheet.AddPage(&exclusions);
  sheet.AddPage(&report);
  g_answers.push_back([&](HWND hwnd) {
    EXPECT_EQ(GetWindowTextString(hwnd), u"Параметры");
    EXPECT_NE(general.m_hWnd, 0u);
    EXPECT_EQ(exclusions.m_hWnd, 0u);
    EXPECT_EQ(report.m_hWnd, 0u);
    EXPECT_EQ(GetDlgItem(hwnd, afx::ID_APPLY_NOW), 0u);
    // Jumps from page 0 to page 2, so exclusions is passed over and has no window when OK applies
    // the pages.
    EXPECT_TRUE(sheet.SetActivePage(2));
    EXPECT_NE(report.m_hWnd, 0u);
    EXPECT_EQ(exclusions.m_hWnd, 0u);
    EXPECT_TRUE(IsWindowVisible(report.m_hWnd));
    EXPECT_FALSE(IsWindowVisible(general.m_hWnd));
    // The page is a child of the sheet, and its parent is the sheet object.
    EXPECT_EQ(report.GetParent(), &sheet);
    EXPECT_TRUE(GetWindowLongW(report.m_hWnd, GWL_STYLE) & static_cast<LONG>(WS_CHILD));
    Click(hwnd, IDOK);
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  EXPECT_EQ(general.applied, 1);
  EXPECT_EQ(exclusions.applied, 0);
  EXPECT_EQ(report.applied, 1);
  // This one comes from SetActivePage(2), not from OK: general was no longer active by then.
  EXPECT_EQ(general.kill_active, 1);
  EXPECT_EQ(report.kill_active, 1);  // leaving it for OK
}

TEST_F(UiSheets, APageCanRefuseToBeLeft) {
  Page general(200), exclusions(201);
  CPropertySheet sheet(u"Параметры");
  sheet.AddPage(&general);
  sheet.AddPage(&exclusions);
  general.allow_leave = FALSE;
  g_answers.push_back([&](HWND hwnd) {
    EXPECT_FALSE(sheet.SetActivePage(1));
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    Click(hwnd, IDOK);  // refused as well
    EXPECT_TRUE(IsWindow(hwnd));
    // Leaving is allowed again before Cancel ends the sheet. The refused OK applied nothing, so
    // applied stays 0.
    general.allow_leave = TRUE;
    Click(hwnd, IDCANCEL);
  });
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  EXPECT_EQ(general.applied, 0);
}

TEST_F(UiSheets, ASheetEmbedsInAnotherWindow) {
  afx::CWnd host;
  RECT r{0, 0, 500, 400};
  ASSERT_TRUE(host.CreateEx(0, u"#32770", u"хост", WS_POPUP, r, nullptr, 0));
  Page general(200), report(202);
  CPropertySheet sheet;
  sheet.AddPage(&general);
  sheet.AddPage(&report);
  ASSERT_TRUE(sheet.Create(&host, WS_CHILD | WS_VISIBLE, 0));
  EXPECT_EQ(GetParent(sheet.m_hWnd), host.m_hWnd);
  EXPECT_EQ(GetDlgItem(sheet.m_hWnd, IDOK), 0u);  // no buttons of its own
  EXPECT_NE(general.m_hWnd, 0u);
  EXPECT_TRUE(sheet.SetActivePage(&report));
  EXPECT_EQ(sheet.GetActivePage(), &report);
  host.DestroyWindow();
  // Destroying the host takes the sheet and its pages along, and the page object's handle is
  // cleared.
  EXPECT_EQ(general.m_hWnd, 0u);
}

TEST_F(UiSheets, WizardsMoveSkipAndFinish) {
  Page first(200), skipped(201), last(202);
  skipped.accept_activation = FALSE;
  CPropertySheet sheet(u"Мастер");
  sheet.SetWizardMode();
  sheet.AddPage(&first);
  sheet.AddPage(&skipped);
  sheet.AddPage(&last);
  g_answers.push_back([&](HWND hwnd) {
    EXPECT_EQ(GetDlgItem(hwnd, IDOK), 0u);
    HWND next = GetDlgItem(hwnd, afx::ID_WIZNEXT);
    HWND back = GetDlgItem(hwnd, afx::ID_WIZBACK);
    HWND finish = GetDlgItem(hwnd, afx::ID_WIZFINISH);
    Click(hwnd, afx::ID_WIZNEXT);
    EXPECT_EQ(sheet.GetActiveIndex(), 2);  // the middle page refused
    EXPECT_EQ(skipped.set_active, 1);
    Click(hwnd, afx::ID_WIZBACK);
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    EXPECT_EQ(skipped.set_active, 2);
    // A page may name the page to go to.
    first.next_answer = 202;
    // 202 is the template id of the last page, whose index is 2.
    Click(hwnd, afx::ID_WIZNEXT);
    EXPECT_EQ(sheet.GetActiveIndex(), 2);
    // Or stay.
    sheet.SetActivePage(0);
    first.next_answer = -1;
    Click(hwnd, afx::ID_WIZNEXT);
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    sheet.SetWizardButtons(0);
    EXPECT_FALSE(IsWindowEnabled(next));
    EXPECT_FALSE(IsWindowEnabled(back));
    // An answer of 0 would let the wizard move, so staying on page 0 can come only from the
    // disabled button.
    first.next_answer = 0;
    Click(hwnd, afx::ID_WIZNEXT);  // disabled: nothing happens
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    sheet.SetWizardButtons(afx::PSWIZB_BACK | afx::PSWIZB_FINISH);
    EXPECT_FALSE(IsWindowVisible(next));
    EXPECT_TRUE(IsWindowVisible(finish));
    Click(hwnd, afx::ID_WIZFINISH);
  });
  // The result is the id of the button that ended the wizard, not IDOK.
  EXPECT_EQ(sheet.DoModal(), afx::ID_WIZFINISH);
}

}  // namespace
