#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include <vector>

#include "platform/modules.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

std::vector<int>* g_commands = nullptr;

std::intptr_t KeysDialogProc(HWND, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_COMMAND && HIWORD(static_cast<DWORD>(wparam)) == BN_CLICKED && g_commands)
    g_commands->push_back(LOWORD(static_cast<DWORD>(wparam)));
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

class UiDialogKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    orvex::testing::ReleaseModifierKeys();
    g_commands = &commands;
    dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(500), 0, KeysDialogProc, 0);
    ASSERT_NE(dialog, 0u);
    ShowWindow(dialog, SW_SHOW);
  }
  void TearDown() override {
    DestroyWindow(dialog);
    g_commands = nullptr;
  }
  HWND Item(int id) { return GetDlgItem(dialog, id); }
  BOOL Key(HWND control, WPARAM key) {
    MSG msg{control, WM_KEYDOWN, key, 1, 0, {0, 0}};
    return IsDialogMessageW(dialog, &msg);
  }
  HWND dialog = 0;
  std::vector<int> commands;
};

TEST_F(UiDialogKeys, TabStopsAndGroupsInOrder) {
  // Disabled controls and those without WS_TABSTOP are passed over.
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(10), FALSE), Item(20));
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(20), FALSE), Item(31));
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(31), FALSE), Item(IDOK));
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(IDOK), FALSE), Item(IDCANCEL));
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(IDCANCEL), FALSE), Item(10));  // wraps
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(10), TRUE), Item(IDCANCEL));
  // From a control that is no tab stop, its place counts.
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(21), FALSE), Item(31));
  EXPECT_EQ(GetNextDlgTabItem(dialog, Item(21), TRUE), Item(20));
  // The radio group runs from 20 to 22 and wraps.
  EXPECT_EQ(GetNextDlgGroupItem(dialog, Item(20), FALSE), Item(21));
  EXPECT_EQ(GetNextDlgGroupItem(dialog, Item(22), FALSE), Item(20));
  EXPECT_EQ(GetNextDlgGroupItem(dialog, Item(20), TRUE), Item(22));
  // The group of 30 and 31 starts at the static; the disabled one is passed over.
  EXPECT_EQ(GetNextDlgGroupItem(dialog, Item(31), TRUE), GetWindow(Item(30), GW_HWNDPREV));
}

TEST_F(UiDialogKeys, IsDialogMessageMovesTheFocusAndPressesButtons) {
  SendMessageW(Item(21), BM_SETCHECK, BST_CHECKED, 0);
  SetFocus(Item(10));
  // Tab into the radio group lands on its checked button.
  EXPECT_TRUE(Key(Item(10), 0x09));
  EXPECT_EQ(GetFocus(), Item(21));
  // The arrows move within the group and check the auto radio button.
  EXPECT_TRUE(Key(Item(21), 0x28));
  EXPECT_EQ(GetFocus(), Item(22));
  EXPECT_EQ(SendMessageW(Item(22), BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_CHECKED));
  EXPECT_EQ(SendMessageW(Item(21), BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_UNCHECKED));
  // An edit keeps its arrows.
  SetFocus(Item(10));
  MSG left{Item(10), WM_KEYDOWN, 0x25, 1, 0, {0, 0}};
  EXPECT_TRUE(IsDialogMessageW(dialog, &left));  // the dialog's, dispatched
  EXPECT_EQ(GetFocus(), Item(10));
  // Enter presses the default button, Escape Cancel.
  commands.clear();
  EXPECT_TRUE(Key(Item(10), 0x0D));
  EXPECT_TRUE(Key(Item(10), 0x1B));
  EXPECT_EQ(commands, (std::vector<int>{IDOK, IDCANCEL}));
  // A message of another window is not the dialog's.
  MSG other{0, WM_KEYDOWN, 0x09, 1, 0, {0, 0}};
  EXPECT_FALSE(IsDialogMessageW(dialog, &other));
}

TEST_F(UiDialogKeys, TabFromQtFollowsTheTabStops) {
  SendMessageW(Item(20), BM_SETCHECK, BST_CHECKED, 0);
  SetFocus(Item(31));
  QWidget* widget = ui::WidgetOf(Item(31));
  ASSERT_NE(widget, nullptr);
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(widget, &tab);
  EXPECT_EQ(GetFocus(), Item(IDOK));
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QApplication::sendEvent(ui::WidgetOf(Item(IDOK)), &back);
  EXPECT_EQ(GetFocus(), Item(31));
  QApplication::sendEvent(ui::WidgetOf(Item(31)), &back);
  EXPECT_EQ(GetFocus(), Item(20));
}

}  // namespace
