/*
 * Drives the date-time picker and the tooltip control through window messages and checks both
 * their answers and what they tell their parent window. The fixture owns that parent and two
 * vectors; notifications reach Parent, which records them through global pointers. The picker test
 * sets values by message, then presses a key on the Qt widget behind the handle, because only the
 * key press is expected to leave a record. The tooltip test looks tools up by point, and for a
 * callback tool the parent supplies the text during the lookup.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTimeEdit>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QToolTip>

#include <string>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// A window procedure is a plain function with no access to the fixture, so it reaches the running
// test's vectors through these pointers. They are null between tests, which is why Parent checks
// them first.
std::vector<NMDATETIMECHANGE>* g_changes = nullptr;
std::vector<UINT_PTR>* g_asked = nullptr;

LRESULT Parent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lparam);
    // Notification structures begin with an NMHDR, so lparam can be read as the header first and
    // cast to the full type once the code is known.
    if (header->code == DTN_DATETIMECHANGE && g_changes)
      g_changes->push_back(*reinterpret_cast<NMDATETIMECHANGE*>(lparam));
    if (header->code == TTN_GETDISPINFOW && g_asked) {
      auto* info = reinterpret_cast<NMTTDISPINFOW*>(lparam);
      g_asked->push_back(header->idFrom);
      // The last digit of the tool's id ends the text, so id 7 gives "Подсказка 7" and the test
      // can tell which tool was asked about.
      std::u16string text = u"Подсказка " + std::u16string(1, static_cast<char16_t>(u'0' + header->idFrom % 10));
      std::copy(text.begin(), text.end(), info->szText);
      // The copy above moves only the characters, so the terminator is written separately.
      info->szText[text.size()] = 0;
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class UiPickers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Parent;
    window_class.lpszClassName = u"OrvexPickerParent";
    RegisterClassW(&window_class);
  }
  // The pointers are set before the window exists, so a notification sent during its creation
  // would already be recorded.
  void SetUp() override {
    g_changes = &changes;
    g_asked = &asked;
    parent = CreateWindowExW(0, u"OrvexPickerParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, 0, 0, 0, nullptr);
  }
  // The window goes first, while the vectors can still be reached; the pointers are cleared
  // afterwards because the vectors end with the fixture.
  void TearDown() override {
    DestroyWindow(parent);
    g_changes = nullptr;
    g_asked = nullptr;
  }
  HWND parent = 0;
  std::vector<NMDATETIMECHANGE> changes;
  std::vector<UINT_PTR> asked;
};

TEST_F(UiPickers, TheDateTimePickerKeepsItsTimeAndReportsTheUsersChange) {
  // For a child window the menu argument carries the control id; 50 comes back later as idFrom.
  HWND picker = CreateWindowExW(0, DATETIMEPICK_CLASSW, u"", WS_CHILD | WS_VISIBLE | DTS_UPDOWN, 0, 0, 120, 20, parent,
                                static_cast<HMENU>(50), 0, nullptr);
  ASSERT_NE(picker, 0u);
  // The fields run year, month, day of week, day. The day of week is given as 0 but read back as
  // 4, so the picker works it out from the date.
  SYSTEMTIME set{2024, 2, 0, 29, 13, 45, 10, 0};
  EXPECT_TRUE(SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&set)));
  EXPECT_TRUE(changes.empty());  // only the user's changes are reported
  SYSTEMTIME got{};
  EXPECT_EQ(SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&got)), static_cast<LRESULT>(GDT_VALID));
  EXPECT_EQ(got.wYear, 2024);
  EXPECT_EQ(got.wMonth, 2);
  EXPECT_EQ(got.wDay, 29);
  EXPECT_EQ(got.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(got.wHour, 13);
  EXPECT_EQ(got.wMinute, 45);
  // Not a date; no "none" without DTS_SHOWNONE.
  SYSTEMTIME bad{2023, 2, 0, 30, 0, 0, 0, 0};
  EXPECT_FALSE(SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&bad)));
  EXPECT_FALSE(SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_NONE, 0));
  // A range keeps times out.
  SYSTEMTIME range[2] = {{2024, 1, 0, 1, 0, 0, 0, 0}, {2024, 12, 0, 31, 23, 59, 59, 0}};
  EXPECT_TRUE(SendMessageW(picker, DTM_SETRANGE, GDTR_MIN | GDTR_MAX, reinterpret_cast<LPARAM>(range)));
  SYSTEMTIME late{2025, 1, 0, 1, 0, 0, 0, 0};
  // One second past the upper limit of 2024-12-31 23:59:59 is already refused.
  EXPECT_FALSE(SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&late)));
  SYSTEMTIME limits[2]{};
  EXPECT_EQ(SendMessageW(picker, DTM_GETRANGE, 0, reinterpret_cast<LPARAM>(limits)), static_cast<LRESULT>(GDTR_MIN | GDTR_MAX));
  EXPECT_EQ(limits[1].wMonth, 12);

  // The user steps the day up with the arrow key: past the month's end the
  // day starts again at 1.
  auto* widget = dynamic_cast<QDateTimeEdit*>(ui::WidgetOf(picker));
  ASSERT_NE(widget, nullptr);
  // The format gives the text a day section, which must exist before it can be made the current
  // one.
  SendMessageW(picker, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(u"dd.MM.yyyy HH:mm"));
  widget->setCurrentSection(QDateTimeEdit::DaySection);
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  // sendEvent delivers the key before it returns, so the change can be checked at once.
  QApplication::sendEvent(widget, &up);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].hdr.code, DTN_DATETIMECHANGE);
  EXPECT_EQ(changes[0].hdr.idFrom, 50u);
  EXPECT_EQ(changes[0].dwFlags, GDT_VALID);
  // Only the day wraps, from 29 to 1; the month stays February and the hour stays 13.
  EXPECT_EQ(changes[0].st.wMonth, 2);
  EXPECT_EQ(changes[0].st.wDay, 1);
  EXPECT_EQ(changes[0].st.wHour, 13);
  SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&got));
  EXPECT_EQ(got.wDay, 1);
  EXPECT_EQ(got.wMonth, 2);

  HWND none = CreateWindowExW(0, DATETIMEPICK_CLASSW, u"", WS_CHILD | DTS_SHOWNONE, 0, 30, 120, 20, parent,
                              static_cast<HMENU>(51), 0, nullptr);
  EXPECT_TRUE(SendMessageW(none, DTM_SETSYSTEMTIME, GDT_NONE, 0));
  EXPECT_EQ(SendMessageW(none, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&got)), static_cast<LRESULT>(GDT_NONE));
}

TEST_F(UiPickers, TooltipsGiveTheirToolsTextsAndAskForCallbackOnes) {
  HWND button = CreateWindowExW(0, WC_BUTTON, u"Пуск", WS_CHILD | WS_VISIBLE, 10, 10, 80, 24, parent,
                                static_cast<HMENU>(60), 0, nullptr);
  HWND tip = CreateWindowExW(0, TOOLTIPS_CLASSW, u"", WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, parent, 0, 0, nullptr);
  ASSERT_NE(tip, 0u);
  std::u16string fixed = u"Начать проверку";
  TTTOOLINFOW whole{};
  whole.cbSize = sizeof(whole);
  // TTF_IDISHWND makes uId a window handle, so the whole button is the tool.
  whole.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  whole.hwnd = parent;
  whole.uId = button;
  whole.lpszText = fixed.data();
  EXPECT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&whole)));
  TTTOOLINFOW area{};
  area.cbSize = sizeof(area);
  // Without TTF_IDISHWND, uId is a plain number and the rectangle, in the parent's client
  // coordinates, bounds the tool.
  area.uFlags = TTF_SUBCLASS;
  area.hwnd = parent;
  area.uId = 7;
  area.rect = RECT{100, 100, 200, 150};
  area.lpszText = LPSTR_TEXTCALLBACKW;
  EXPECT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&area)));
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 2);

  std::u16string text;
  EXPECT_TRUE(TooltipTextAt(tip, button, POINT{5, 5}, &text));
  EXPECT_EQ(text, fixed);
  // A stored text is returned without asking the parent; the callback tool below adds exactly one
  // request, for id 7.
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(TooltipTextAt(tip, parent, POINT{150, 120}, &text));
  EXPECT_EQ(text, u"Подсказка 7");
  EXPECT_EQ(asked, std::vector<UINT_PTR>{7});
  // This point lies in the parent but outside both the button and the area 100..200 by 100..150.
  EXPECT_FALSE(TooltipTextAt(tip, parent, POINT{20, 180}, &text));

  WCHAR buffer[80] = {};
  TTTOOLINFOW query{};
  query.cbSize = sizeof(query);
  // The window and id together name the tool, so the same query serves for reading, updating and
  // deleting it.
  query.hwnd = parent;
  query.uId = button;
  query.lpszText = buffer;
  // The 80 is the buffer's size in characters, not bytes.
  SendMessageW(tip, TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&query));
  EXPECT_EQ(std::u16string(buffer), fixed);
  std::u16string changed = u"Остановить";
  query.lpszText = changed.data();
  SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&query));
  EXPECT_TRUE(TooltipTextAt(tip, button, POINT{5, 5}, &text));
  EXPECT_EQ(text, changed);

  // Hovering the button: Qt's tooltip event shows the tool's text.
  QWidget* widget = ui::WidgetOf(button);
  ASSERT_NE(widget, nullptr);
  QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), widget->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(widget, &hover);
  EXPECT_EQ(QToolTip::text(), QString::fromUtf16(changed.c_str()));
  // QToolTip is shared by the whole application, so the tip is hidden before it can affect later
  // checks.
  QToolTip::hideText();

  // Inactive, it shows nothing; removed tools are gone.
  SendMessageW(tip, TTM_ACTIVATE, FALSE, 0);
  EXPECT_FALSE(TooltipTextAt(tip, button, POINT{5, 5}, &text));
  // Switched on again so that the failed lookup after the deletion can only come from the missing
  // tool.
  SendMessageW(tip, TTM_ACTIVATE, TRUE, 0);
  SendMessageW(tip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&query));
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  EXPECT_FALSE(TooltipTextAt(tip, button, POINT{5, 5}, &text));
  DestroyWindow(tip);
}

}  // namespace
