/*
 * Exercises the afx wrapper classes for menus, tooltips, common controls and file dialogs against
 * real windows of the platform layer. In the first half a parent window records the notifications
 * and commands it gets into vectors of the running fixture, reached through global pointers. Popup
 * menus and file choosers are modal, so hooks called once they are shown give the answer and end
 * them. A test therefore sets g_menu_choice or g_answer before it opens anything, and checks the
 * result after the modal call returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/paths.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/afx_dialogs.h"
#include "platform/ui/afx_menu.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;
using afx::CString;

// flags is filled from the message for tooltip text requests and stays 0 for other notifications.
struct Notice {
  UINT code;
  UINT_PTR id;
  UINT flags;
};
// A window procedure is a plain function without access to the fixture, so it records through
// these pointers. They are set between SetUp and TearDown and null otherwise, when nothing is
// recorded.
std::vector<Notice>* g_notices = nullptr;
std::vector<UINT>* g_commands = nullptr;

// The parent of the controls: records notifications and commands, and
// answers the tooltip's text requests.
LRESULT Parent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The low word is the command or control id. The high word is dropped, so a menu choice and a
  // notification from a control look alike in this list.
  if (message == WM_COMMAND && g_commands) g_commands->push_back(LOWORD(static_cast<DWORD>(wparam)));
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lparam);
    UINT flags = 0;
    if (header->code == TTN_GETDISPINFOW) {
      auto* info = reinterpret_cast<NMTTDISPINFOW*>(lparam);
      flags = info->uFlags;
      const std::u16string text = u"Подсказка для кнопки";
      // copy adds no terminator, hence the next line; the limit of 79 leaves room for it. This
      // text has 20 characters, so the zero goes to index 20.
      text.copy(info->szText, 79);
      info->szText[text.size()] = 0;
      // The answer points into the message's own buffer, so the text lives as long as the
      // structure that asked for it.
      info->lpszText = info->szText;
    }
    if (g_notices) g_notices->push_back({header->code, header->idFrom, flags});
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The item the hook picks in the next popup menu; 0 dismisses the menu without a choice.
UINT g_menu_choice = 0;
// Runs while TrackPopupMenu is still waiting, since the test itself can't act before that call
// returns. EndMenu follows in both cases, so a test without a choice doesn't hang.
void AnswerMenu(HMENU) {
  if (g_menu_choice) ChoosePopupMenuItem(g_menu_choice);
  EndMenu();
}

class AfxClasses : public ::testing::Test {
 protected:
  // The hook and the window class are needed once for the whole suite; the parent window of this
  // class is made anew for each test.
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetPopupMenuShownHook(AnswerMenu);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Parent;
    window_class.lpszClassName = u"OrvexAfxParent";
    RegisterClassW(&window_class);
  }
  void SetUp() override {
    g_notices = &notices;
    g_commands = &commands;
    // Created after the pointers are set, so messages sent during creation are already recorded.
    ASSERT_TRUE(parent.CreateEx(0, u"OrvexAfxParent", u"", WS_POPUP | WS_VISIBLE, RECT{0, 0, 400, 300}, nullptr, 0));
  }
  void TearDown() override {
    // The window goes first, while the vectors are still connected, so messages sent during its
    // destruction have a valid place to go.
    parent.DestroyWindow();
    g_notices = nullptr;
    g_commands = nullptr;
  }
  int Count(UINT code) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& notice : notices) n += notice.code == code;
    return n;
  }
  afx::CWnd parent;
  std::vector<Notice> notices;
  std::vector<UINT> commands;
};

TEST_F(AfxClasses, MenuFromTheResourcesWithWrappersAndItemCalls) {
  afx::CMenu menu;
  ASSERT_TRUE(menu.LoadMenu(500));
  // The handle leads back to this very object and not to a second wrapper for the same menu.
  EXPECT_EQ(afx::CMenu::FromHandle(menu.m_hMenu), &menu);
  afx::CMenu* popup = menu.GetSubMenu(0);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(menu.GetSubMenu(0), popup);  // one wrapper per menu
  EXPECT_EQ(menu.GetSubMenu(1), nullptr);
  EXPECT_EQ(popup->GetMenuItemCount(), 5u);
  CString text;
  // The result is the text length: the ampersand is kept and counted, so one plus seven letters
  // gives 8.
  EXPECT_EQ(popup->GetMenuString(0, text, MF_BYPOSITION), 8);
  EXPECT_EQ(text, u"&Открыть");
  EXPECT_EQ(popup->GetMenuItemID(2), 0u);  // the separator
  // Position 3 opens a submenu, which has no command id, so the answer is -1. The same position
  // yields the view menu below.
  EXPECT_EQ(popup->GetMenuItemID(3), static_cast<UINT>(-1));
  EXPECT_TRUE(popup->GetMenuState(502, MF_BYCOMMAND) & MF_GRAYED);
  // EnableMenuItem and CheckMenuItem return the state from before the call, so enabling a grayed
  // item answers MF_GRAYED. An unknown id answers -1 as an unsigned number.
  EXPECT_EQ(popup->EnableMenuItem(502, MF_ENABLED), MF_GRAYED);
  EXPECT_FALSE(popup->GetMenuState(502, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_EQ(popup->CheckMenuItem(501, MF_CHECKED), MF_UNCHECKED);
  EXPECT_EQ(popup->CheckMenuItem(999, MF_CHECKED), 0xFFFFFFFFu);
  afx::CMenu* view = popup->GetSubMenu(3);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->CheckMenuRadioItem(511, 513, 512, MF_BYCOMMAND));
  EXPECT_TRUE(view->GetMenuState(512, MF_BYCOMMAND) & MF_CHECKED);
  EXPECT_TRUE(popup->SetDefaultItem(503));
  EXPECT_EQ(popup->GetDefaultItem(0), 503u);

  EXPECT_TRUE(popup->AppendMenu(MF_STRING, 504, u"Новый"));
  EXPECT_TRUE(popup->InsertMenu(0, MF_BYPOSITION | MF_STRING, 505, u"Первый"));
  // ModifyMenu also replaces the id: the item inserted at position 0 as 505 is 506 from here on.
  // Deleting 506 and removing 504 then brings the count back from seven to five.
  EXPECT_TRUE(popup->ModifyMenu(505, MF_BYCOMMAND | MF_STRING, 506, u"Другой"));
  EXPECT_EQ(popup->GetMenuItemID(0), 506u);
  EXPECT_TRUE(popup->DeleteMenu(506, MF_BYCOMMAND));
  EXPECT_TRUE(popup->RemoveMenu(504, MF_BYCOMMAND));
  EXPECT_EQ(popup->GetMenuItemCount(), 5u);

  // Detached, the menu outlives the object; attached again it goes with it.
  HMENU handle = menu.Detach();
  EXPECT_EQ(menu.m_hMenu, 0u);
  EXPECT_TRUE(IsMenu(handle));
  {
    afx::CMenu again;
    EXPECT_TRUE(again.Attach(handle));
    // An object that already holds a menu refuses another Attach, even of the same handle. The
    // menu is destroyed when the object leaves this scope.
    EXPECT_FALSE(again.Attach(handle));
  }
  EXPECT_FALSE(IsMenu(handle));
}

TEST_F(AfxClasses, TrackPopupMenuAnswersTheIdOrCommandsTheOwner) {
  afx::CMenu menu;
  ASSERT_TRUE(menu.LoadMenu(500));
  afx::CMenu* popup = menu.GetSubMenu(0);
  ASSERT_NE(popup, nullptr);
  g_menu_choice = 512;
  // Item 512 sits in the submenu at position 3, so a choice from a nested menu is returned as
  // well. With TPM_RETURNCMD the owner gets no command, which the next line checks.
  EXPECT_EQ(popup->TrackPopupMenu(TPM_RETURNCMD | TPM_NONOTIFY, 10, 10, &parent), 512);
  EXPECT_TRUE(commands.empty());
  g_menu_choice = 0;
  EXPECT_EQ(popup->TrackPopupMenu(TPM_RETURNCMD, 10, 10, &parent), 0);
  g_menu_choice = 503;
  // Without TPM_RETURNCMD the result is just success and the id goes to the owner as WM_COMMAND.
  // It may arrive after the call has returned, so the loop runs until the vector has an entry.
  EXPECT_TRUE(popup->TrackPopupMenu(TPM_LEFTALIGN, 10, 10, &parent));
  RunMessageLoopUntil([](void* p) { return !static_cast<std::vector<UINT>*>(p)->empty(); }, &commands);
  EXPECT_EQ(commands, std::vector<UINT>{503});
  // The choice is global and would otherwise carry over into the next popup menu.
  g_menu_choice = 0;
}

bool Shown(HWND tip, std::u16string* text = nullptr) { return TooltipShownText(tip, text); }

TEST_F(AfxClasses, ToolTipShowsARelayedHoverAfterTheDelayAndHidesOnClick) {
  afx::CButton button;
  ASSERT_TRUE(button.Create(u"Пуск", WS_VISIBLE | BS_PUSHBUTTON, RECT{10, 10, 90, 34}, &parent, 70));
  afx::CToolTipCtrl tip;
  ASSERT_TRUE(tip.Create(&parent));
  ASSERT_TRUE(tip.AddTool(&button));  // callback text, the window as the tool
  EXPECT_EQ(tip.GetToolCount(), 1);
  tip.SetDelayTime(TTDT_AUTOPOP, 30000);
  // A delay of 1 ms keeps the test short but still leaves the tip to a timer, so it can be seen as
  // hidden right after the first move. The long autopop time keeps it from vanishing during the
  // checks.
  tip.SetDelayTime(TTDT_INITIAL, 1);
  EXPECT_EQ(tip.GetDelayTime(TTDT_INITIAL), 1);
  EXPECT_EQ(tip.GetDelayTime(TTDT_AUTOPOP), 30000);
  // In whole numbers a fifth of 1 is 0.
  EXPECT_EQ(tip.GetDelayTime(TTDT_RESHOW), 0);  // automatic: a fifth of the initial delay

  MSG move{button.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5), 0, {0, 0}};
  tip.RelayEvent(&move);
  EXPECT_FALSE(Shown(tip.m_hWnd));  // not before the initial delay
  // The condition captures nothing, so the tooltip's handle is passed in by address.
  RunMessageLoopUntil([](void* p) { return TooltipShownText(*static_cast<HWND*>(p), nullptr); }, &tip.m_hWnd);
  std::u16string text;
  ASSERT_TRUE(Shown(tip.m_hWnd, &text));
  EXPECT_EQ(text, u"Подсказка для кнопки");
  // The text may be asked for more than once, so this is a lower bound, while the tip must be
  // announced as shown exactly once.
  ASSERT_GE(Count(TTN_GETDISPINFOW), 1);
  for (const auto& notice : notices) {
    EXPECT_EQ(notice.id, static_cast<UINT_PTR>(button.m_hWnd));  // the tool's window, to its parent
    if (notice.code == TTN_GETDISPINFOW) {
      EXPECT_TRUE(notice.flags & TTF_IDISHWND);
    }
  }
  EXPECT_EQ(Count(TTN_SHOW), 1);

  // Resting on the same tool keeps the tip; a click ends it.
  tip.RelayEvent(&move);
  EXPECT_TRUE(Shown(tip.m_hWnd));
  MSG click{button.m_hWnd, WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5), 0, {0, 0}};
  tip.RelayEvent(&click);
  EXPECT_FALSE(Shown(tip.m_hWnd));
  EXPECT_EQ(Count(TTN_POP), 1);

  // A fixed text and no delay: shown at once; leaving the tool hides it.
  tip.UpdateTipText(u"Начать проверку", &button);
  CString now;
  tip.GetText(now, &button);
  EXPECT_EQ(now, u"Начать проверку");
  tip.SetDelayTime(TTDT_INITIAL, 0);
  // With an initial delay of 0 the tip appears within RelayEvent itself, so no message loop is run
  // before the check.
  tip.RelayEvent(&move);
  ASSERT_TRUE(Shown(tip.m_hWnd, &text));
  EXPECT_EQ(text, u"Начать проверку");
  // The move belongs to the parent window, at a point outside the button's rectangle, and so
  // counts as leaving the tool.
  MSG away{parent.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(300, 200), 0, {0, 0}};
  tip.RelayEvent(&away);
  EXPECT_FALSE(Shown(tip.m_hWnd));

  // Inactive, nothing shows; removed, the tool is gone.
  tip.Activate(FALSE);
  tip.RelayEvent(&move);
  EXPECT_FALSE(Shown(tip.m_hWnd));
  tip.Activate(TRUE);
  tip.DelTool(&button);
  EXPECT_EQ(tip.GetToolCount(), 0);
  tip.RelayEvent(&move);
  EXPECT_FALSE(Shown(tip.m_hWnd));
}

TEST_F(AfxClasses, ToolTipRectangleToolsAndAutomaticDelays) {
  afx::CToolTipCtrl tip;
  ASSERT_TRUE(tip.Create(&parent));
  RECT area{100, 100, 200, 150};
  // This tool is a rectangle in the parent's client area with id 9, not a whole window.
  ASSERT_TRUE(tip.AddTool(&parent, u"Область", &area, 9));
  tip.SetDelayTime(0);  // TTDT_AUTOMATIC
  EXPECT_EQ(tip.GetDelayTime(TTDT_AUTOPOP), 0);
  // A negative value restores the defaults. The other times follow from the initial 500 ms: ten
  // times that is 5000 for autopop, a fifth is 100 for reshow.
  tip.SetDelayTime(TTDT_AUTOMATIC, -1);
  EXPECT_EQ(tip.GetDelayTime(TTDT_INITIAL), 500);
  EXPECT_EQ(tip.GetDelayTime(TTDT_AUTOPOP), 5000);
  EXPECT_EQ(tip.GetDelayTime(TTDT_RESHOW), 100);
  // SetMaxTipWidth returns the previous width; -1 means that no limit was set.
  EXPECT_EQ(tip.SetMaxTipWidth(200), -1);
  EXPECT_EQ(tip.SetMaxTipWidth(300), 200);
  tip.SetDelayTime(TTDT_INITIAL, 0);
  // Both moves go to the same window, so only the rectangle tells them apart: (50, 50) lies
  // outside 100..200 by 100..150, and (150, 120) lies inside.
  MSG outside{parent.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(50, 50), 0, {0, 0}};
  tip.RelayEvent(&outside);
  EXPECT_FALSE(Shown(tip.m_hWnd));
  MSG inside{parent.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(150, 120), 0, {0, 0}};
  tip.RelayEvent(&inside);
  std::u16string text;
  ASSERT_TRUE(Shown(tip.m_hWnd, &text));
  EXPECT_EQ(text, u"Область");
  tip.Pop();
  EXPECT_FALSE(Shown(tip.m_hWnd));
}

TEST_F(AfxClasses, ThinControlsSpeakTheirMessages) {
  afx::CButton check;
  ASSERT_TRUE(check.Create(u"Флажок", WS_VISIBLE | BS_AUTOCHECKBOX, RECT{0, 0, 80, 20}, &parent, 1));
  check.SetCheck(BST_CHECKED);
  EXPECT_EQ(check.GetCheck(), static_cast<int>(BST_CHECKED));
  check.SetButtonStyle(BS_AUTO3STATE);
  // The style word holds other bits too, so the button type is masked out before it is compared.
  EXPECT_EQ(check.GetButtonStyle() & BS_TYPEMASK, BS_AUTO3STATE);

  afx::CEdit edit;
  ASSERT_TRUE(edit.Create(WS_VISIBLE | ES_MULTILINE, RECT{0, 30, 200, 90}, &parent, 2));
  edit.SetWindowText(u"первая\r\nвторая\r\nтретья");
  EXPECT_EQ(edit.GetLineCount(), 3);
  EXPECT_EQ(edit.LineFromChar(0), 0);
  // A line break counts as two characters: the first line takes 0 to 5 and its break 6 and 7, so
  // the second starts at 8 and the third at 16.
  EXPECT_EQ(edit.LineFromChar(9), 1);
  EXPECT_EQ(edit.LineFromChar(20), 2);
  edit.SetLimitText(10);
  EXPECT_EQ(edit.GetLimitText(), 10u);
  afx::CEdit line;
  ASSERT_TRUE(line.Create(WS_VISIBLE, RECT{0, 100, 200, 120}, &parent, 3));
  line.SetWindowText(u"abcdef");
  line.SetSel(1, 3);
  int start = -1, end = -1;
  line.GetSel(start, end);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(end, 3);
  // The selection from 1 to 3 covers "bc", since its end is exclusive.
  line.ReplaceSel(u"XY");
  EXPECT_EQ(line.GetWindowText(), u"aXYdef");
  line.SetPasswordChar(u'*');
  EXPECT_EQ(line.GetPasswordChar(), u'*');

  afx::CComboBox combo;
  ASSERT_TRUE(combo.Create(WS_VISIBLE | CBS_DROPDOWNLIST, RECT{0, 130, 200, 250}, &parent, 4));
  EXPECT_EQ(combo.AddString(u"Высокий"), 0);
  EXPECT_EQ(combo.AddString(u"Низкий"), 1);
  EXPECT_EQ(combo.InsertString(1, u"Средний"), 1);
  // The insertion at 1 moved the last item to index 2, which is where the data and the search
  // below expect it.
  combo.SetItemData(2, 42);
  EXPECT_EQ(combo.GetItemData(2), 42u);
  // The search ignores case and, with -1, starts at the top. SelectString needs just the beginning
  // of an item.
  EXPECT_EQ(combo.FindStringExact(-1, u"низкий"), 2);
  EXPECT_EQ(combo.SelectString(-1, u"Сре"), 1);
  CString item;
  combo.GetLBText(combo.GetCurSel(), item);
  EXPECT_EQ(item, u"Средний");
  // DeleteString returns how many items are left, not the index removed.
  EXPECT_EQ(combo.DeleteString(0), 2);
  combo.ResetContent();
  EXPECT_EQ(combo.GetCount(), 0);

  afx::CListBox list;
  ASSERT_TRUE(list.Create(WS_VISIBLE | LBS_EXTENDEDSEL, RECT{210, 0, 390, 120}, &parent, 5));
  for (const char16_t* text : {u"один", u"два", u"три"}) list.AddString(text);
  // For SetSel 0 means success; it is not an index or a count.
  EXPECT_EQ(list.SetSel(0), 0);
  EXPECT_EQ(list.SetSel(2), 0);
  EXPECT_EQ(list.GetSelCount(), 2);
  int selected[4] = {};
  EXPECT_EQ(list.GetSelItems(4, selected), 2);
  EXPECT_EQ(selected[1], 2);
  // The search starts after item 0, ignores case and accepts a prefix, so it finds the third item.
  EXPECT_EQ(list.SelectString(0, u"ТР"), 2);
  EXPECT_EQ(list.SelectString(-1, u"нет"), static_cast<int>(LB_ERR));

  afx::CProgressCtrl progress;
  ASSERT_TRUE(progress.Create(WS_VISIBLE, RECT{0, 260, 200, 280}, &parent, 6));
  progress.SetRange32(0, 200);
  progress.SetStep(20);
  // These calls return the position from before the move: SetPos goes from 0 to 50, StepIt adds 20
  // and answers 50, and OffsetPos adds 5 to 70 and answers 70, which leaves 75.
  EXPECT_EQ(progress.SetPos(50), 0);
  EXPECT_EQ(progress.StepIt(), 50);
  EXPECT_EQ(progress.OffsetPos(5), 70);
  EXPECT_EQ(progress.GetPos(), 75);
  int low = -1, high = -1;
  progress.GetRange(low, high);
  EXPECT_EQ(high, 200);

  afx::CSliderCtrl slider;
  ASSERT_TRUE(slider.Create(WS_VISIBLE, RECT{210, 130, 390, 160}, &parent, 7));
  slider.SetRange(5, 50);
  slider.SetPos(70);
  // 70 lies above the range 5 to 50, so the slider stops at its upper end.
  EXPECT_EQ(slider.GetPos(), 50);
  EXPECT_EQ(slider.GetRangeMin(), 5);

  afx::CEdit buddy;
  ASSERT_TRUE(buddy.Create(WS_VISIBLE, RECT{210, 170, 300, 190}, &parent, 8));
  afx::CSpinButtonCtrl spin;
  ASSERT_TRUE(spin.Create(WS_VISIBLE | UDS_SETBUDDYINT | UDS_NOTHOUSANDS, RECT{300, 170, 316, 190}, &parent, 9));
  spin.SetBuddy(&buddy);
  EXPECT_EQ(spin.GetBuddy()->m_hWnd, buddy.m_hWnd);
  // The upper limit and the position 12345 with its negative lower bound are kept as 32-bit
  // values; 100000 would not fit in 16 bits.
  spin.SetRange32(-10, 100000);
  spin.SetPos32(12345);
  // Starts as TRUE so that the check proves the call cleared it.
  BOOL error = TRUE;
  EXPECT_EQ(spin.GetPos32(&error), 12345);
  EXPECT_FALSE(error);
  int lower = 0, upper = 0;
  spin.GetRange32(lower, upper);
  EXPECT_EQ(lower, -10);
  EXPECT_EQ(upper, 100000);

  afx::CDateTimeCtrl picker;
  // This style allows the picker to hold no date, which SetTime with a null pointer selects
  // further down.
  ASSERT_TRUE(picker.Create(WS_VISIBLE | 0x0002 /* DTS_SHOWNONE */, RECT{210, 200, 390, 220}, &parent, 10));
  SYSTEMTIME when{2024, 3, 0, 15, 10, 30, 0, 0};
  EXPECT_TRUE(picker.SetTime(&when));
  SYSTEMTIME back{};
  EXPECT_EQ(picker.GetTime(&back), GDT_VALID);
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wDay, 15);
  EXPECT_TRUE(picker.SetTime(nullptr));
  EXPECT_EQ(picker.GetTime(&back), GDT_NONE);

  afx::CTabCtrl tabs;
  ASSERT_TRUE(tabs.Create(WS_VISIBLE, RECT{0, 0, 200, 100}, &parent, 11));
  EXPECT_EQ(tabs.InsertItem(0, u"Общие"), 0);
  EXPECT_EQ(tabs.InsertItem(1, u"Журнал"), 1);
  EXPECT_EQ(tabs.GetItemCount(), 2);
  tabs.SetCurSel(1);
  EXPECT_EQ(tabs.GetCurSel(), 1);

  afx::CStatic picture;
  ASSERT_TRUE(picture.Create(u"", WS_VISIBLE | SS_ICON, RECT{0, 0, 32, 32}, &parent));
  std::vector<std::uint32_t> pixels(16 * 16, 0xFF336699u);
  HICON icon = CreateIconFromPixels(16, 16, pixels.data());
  // SetIcon returns the icon that was there before, and a new control has none.
  EXPECT_EQ(picture.SetIcon(icon), 0u);
  EXPECT_EQ(picture.GetIcon(), icon);

  afx::CImageList images;
  ASSERT_TRUE(images.Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 2));
  EXPECT_EQ(images.Add(icon), 0);
  EXPECT_EQ(images.Add(icon), 1);
  EXPECT_EQ(images.GetImageCount(), 2);
  EXPECT_EQ(images.Replace(1, icon), 1);
  // Removing index 0 leaves the replaced picture as the only one.
  EXPECT_TRUE(images.Remove(0));
  EXPECT_EQ(images.GetImageCount(), 1);
  HIMAGELIST raw = images.Detach();
  EXPECT_EQ(images.m_hImageList, 0u);
  // Detach gave up the list without destroying it, so the raw handle can be attached again and
  // then deleted through the object.
  EXPECT_TRUE(images.Attach(raw));
  EXPECT_TRUE(images.DeleteImageList());
  // The control lets go of the icon before it is destroyed, so it isn't left with a dead handle.
  picture.SetIcon(0);
  DestroyIcon(icon);
}

// ---- CFileDialog ---------------------------------------------------------------------

std::function<void(const ChooserRequest&)> g_answer;
// g_answer runs while the chooser is open. The cancel that follows closes a chooser that got no
// accepted answer, so DoModal returns IDCANCEL and doesn't wait for a user; an answer already
// accepted still gives IDOK.
void AnswerChooserHook(const ChooserRequest& request) {
  if (g_answer) g_answer(request);
  CancelChooser();
}

class AfxFileDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetChooserShownHook(AnswerChooserHook);
  }
  void SetUp() override {
    // The process id and the test name keep runs and tests that overlap out of each other's
    // folder.
    folder = ::testing::TempDir() + "orvex_afxdlg_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/sub");
    std::ofstream(folder + "/a.txt") << "x";
    std::ofstream(folder + "/b.log") << "x";
    windows_folder = LinuxToWindowsPath(folder);
  }
  void TearDown() override {
    // The handlers capture locals of the test by reference, so none may stay behind once the test
    // body has ended.
    g_answer = nullptr;
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  std::u16string windows_folder;
};

TEST_F(AfxFileDialogs, FilterBecomesDoubleNullAndTheDefaultExtensionIsAdded) {
  struct Case {
    const char16_t* filter;
    std::u16string want;
  };
  // The strings contain nulls, so their lengths are given; without them they would end at the
  // first null. For the first one 12 + 1 + 5 + 1 + 3 + 1 + 3 and two final nulls make 28. The last
  // filter has no closing bars and still must end in two nulls.
  const Case cases[] = {
      {u"Text (*.txt)|*.txt|All|*.*||", std::u16string(u"Text (*.txt)\0*.txt\0All\0*.*\0\0", 28)},
      {u"Журналы|*.log;*.txt||", std::u16string(u"Журналы\0*.log;*.txt\0\0", 21)},
      {u"Без конца|*.x", std::u16string(u"Без конца\0*.x\0\0", 15)},
  };
  for (const auto& c : cases) {
    afx::CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY, c.filter);
    EXPECT_EQ(dialog.filter(), c.want);
    // This compares pointers: the structure refers to the dialog's own converted string.
    EXPECT_EQ(dialog.m_ofn.lpstrFilter, dialog.filter().c_str());
  }

  ChooserRequest seen{};
  g_answer = [&](const ChooserRequest& request) {
    seen = request;
    // The answer has no extension, so the "txt" given to the dialog below has to be added to the
    // path.
    EXPECT_TRUE(AnswerChooser({windows_folder + u"\\отчёт"}));
  };
  afx::CFileDialog save(FALSE, u"txt", u"scan", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST,
                        u"Text (*.txt)|*.txt|All|*.*||");
  save.m_ofn.lpstrInitialDir = windows_folder.c_str();
  ASSERT_EQ(save.DoModal(), IDOK);
  EXPECT_EQ(seen.kind, ChooserKind::kSave);
  // The pattern is appended to a label that lacks it, so "All" becomes "All (*.*)", while "Text
  // (*.txt)" stays as it is.
  EXPECT_EQ(seen.filters, (std::vector<std::u16string>{u"Text (*.txt)", u"All (*.*)"}));
  EXPECT_EQ(seen.name, u"scan");
  EXPECT_EQ(save.GetPathName(), CString(windows_folder + u"\\отчёт.txt"));
  EXPECT_EQ(save.GetFileName(), u"отчёт.txt");
  EXPECT_EQ(save.GetFileExt(), u"txt");
  EXPECT_EQ(save.GetFileTitle(), u"отчёт");
  EXPECT_EQ(save.GetFolderPath(), CString(windows_folder));

  // Only the first three characters of a longer default are added.
  g_answer = [&](const ChooserRequest&) { AnswerChooser({windows_folder + u"\\дамп"}); };
  afx::CFileDialog longer(FALSE, u"html", nullptr, OFN_HIDEREADONLY);
  ASSERT_EQ(longer.DoModal(), IDOK);
  EXPECT_EQ(longer.GetFileName(), u"дамп.htm");

  g_answer = nullptr;
  afx::CFileDialog cancelled(TRUE);
  EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
}

TEST_F(AfxFileDialogs, SeveralFilesOneByOne) {
  g_answer = [&](const ChooserRequest&) {
    EXPECT_TRUE(AnswerChooser({windows_folder + u"\\a.txt", windows_folder + u"\\b.log"}));
  };
  afx::CFileDialog open(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_ALLOWMULTISELECT);
  ASSERT_EQ(open.DoModal(), IDOK);
  std::vector<std::u16string> paths;
  // GetNextPathName moves the position on and sets it to null after the last name, which ends the
  // loop.
  for (afx::POSITION at = open.GetStartPosition(); at;) paths.push_back(open.GetNextPathName(at).str());
  EXPECT_EQ(paths, (std::vector<std::u16string>{windows_folder + u"\\a.txt", windows_folder + u"\\b.log"}));
  EXPECT_EQ(open.GetFolderPath(), CString(windows_folder));

  g_answer = [&](const ChooserRequest&) { EXPECT_TRUE(AnswerChooser({windows_folder + u"\\a.txt"})); };
  // Several files are allowed but one is chosen, and the walk must still give its full path
  // exactly once.
  afx::CFileDialog one(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_ALLOWMULTISELECT);
  ASSERT_EQ(one.DoModal(), IDOK);
  paths.clear();
  for (afx::POSITION at = one.GetStartPosition(); at;) paths.push_back(one.GetNextPathName(at).str());
  EXPECT_EQ(paths, std::vector<std::u16string>{windows_folder + u"\\a.txt"});
}

TEST_F(AfxFileDialogs, NextPathNameJoinsRootsAndKeepsFullNames) {
  afx::CFileDialog dialog(TRUE, nullptr, nullptr, OFN_ALLOWMULTISELECT);
  WCHAR buffer[64] = {};
  // The buffer holds a folder, then names, each ended by a null, with one more null at the end: 3
  // + 1 + 5 + 1 + 10 + 2 makes 22. The root already ends in a backslash, which must not be
  // doubled, and the second name is a full path that must not be joined to it.
  const std::u16string list(u"C:\\\0a.txt\0D:\\x\\b.txt\0\0", 22);
  list.copy(buffer, list.size());
  dialog.m_ofn.lpstrFile = buffer;
  dialog.m_ofn.nMaxFile = 64;
  std::vector<std::u16string> paths;
  for (afx::POSITION at = dialog.GetStartPosition(); at;) paths.push_back(dialog.GetNextPathName(at).str());
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\a.txt", u"D:\\x\\b.txt"}));
  // An empty buffer gives a null start, so a loop like the one above would not run at all.
  buffer[0] = 0;
  EXPECT_EQ(dialog.GetStartPosition(), nullptr);
}

// A dialog that refuses names without "ok" and counts its notifications.
class PickyDialog : public afx::CFileDialog {
 public:
  PickyDialog() : CFileDialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST) {}
  std::vector<std::u16string> events;

 protected:
  void OnInitDone() override { events.push_back(u"init"); }
  void OnFolderChange() override { events.push_back(u"folder"); }
  void OnFileNameChange() override { events.push_back(u"select"); }
  BOOL OnFileNameOK() override {
    // The path under consideration can already be read here, before the dialog has closed.
    events.push_back(u"ok " + GetPathName().str());
    // Find gives a negative number when the text is absent, so a path without "b.log" is refused
    // and the dialog stays open.
    return GetPathName().Find(u"b.log") < 0;  // TRUE refuses
  }
};

TEST_F(AfxFileDialogs, NotificationsReachTheVirtualsAndFileNameOkRefuses) {
  g_answer = [&](const ChooserRequest&) {
    EXPECT_TRUE(SelectInChooser(windows_folder + u"\\a.txt"));
    EXPECT_FALSE(AnswerChooser({windows_folder + u"\\a.txt"}));  // refused: stays open
    EXPECT_TRUE(AnswerChooser({windows_folder + u"\\b.log"}));
  };
  PickyDialog dialog;
  dialog.m_ofn.lpstrInitialDir = windows_folder.c_str();
  ASSERT_EQ(dialog.DoModal(), IDOK);
  // The refused name leaves its "ok" entry as well. The single "select" comes from
  // SelectInChooser; the two answers add none.
  EXPECT_EQ(dialog.events, (std::vector<std::u16string>{u"init", u"folder", u"select", u"ok " + windows_folder + u"\\a.txt",
                                                        u"ok " + windows_folder + u"\\b.log"}));
  EXPECT_EQ(dialog.GetPathName(), CString(windows_folder + u"\\b.log"));
}

TEST_F(AfxFileDialogs, FolderPickerStartsInTheFolderGiven) {
  std::u16string sub = windows_folder + u"\\sub";
  ChooserView view;
  g_answer = [&](const ChooserRequest&) {
    ASSERT_TRUE(GetChooserView(&view));
    // Answering with the chooser's own initial selection shows that the folder passed to the
    // picker is where it really starts.
    EXPECT_TRUE(AnswerChooser({view.selection}));
  };
  afx::CFolderPickerDialog picker(sub.c_str());
  ASSERT_EQ(picker.DoModal(), IDOK);
  EXPECT_EQ(view.selection, sub);
  EXPECT_EQ(picker.GetPathName(), CString(sub));
  g_answer = nullptr;
  // The same object is run a second time, now without a handler, so the hook cancels it.
  EXPECT_EQ(picker.DoModal(), IDCANCEL);
}

}  // namespace
