#include "platform/ui/menus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/modules.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

std::vector<UINT>* g_commands = nullptr;
std::vector<HMENU>* g_inits = nullptr;
UINT g_choose = 0;           // the id the menu hook chooses; 0 closes the menu
bool g_choice_taken = false;  // what ChoosePopupMenuItem answered
HMENU g_shown = 0;

void AnswerMenu(HMENU menu) {
  g_shown = menu;
  g_choice_taken = g_choose && ChoosePopupMenuItem(g_choose);
  EndMenu();  // nothing once an item was chosen
}

LRESULT Owner(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && g_commands) g_commands->push_back(LOWORD(static_cast<DWORD>(wparam)));
  if (message == WM_INITMENUPOPUP && g_inits) g_inits->push_back(static_cast<HMENU>(wparam));
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class UiMenus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetPopupMenuShownHook(AnswerMenu);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Owner;
    window_class.lpszClassName = u"OrvexMenuOwner";
    RegisterClassW(&window_class);
  }
  void SetUp() override {
    g_commands = &commands;
    g_inits = &inits;
    owner = CreateWindowExW(0, u"OrvexMenuOwner", u"", WS_POPUP, 0, 0, 100, 100, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    DestroyWindow(owner);
    g_commands = nullptr;
    g_inits = nullptr;
  }
  std::u16string Text(HMENU menu, UINT item, UINT flags) {
    WCHAR buffer[64] = {};
    GetMenuStringW(menu, item, buffer, 64, flags);
    return buffer;
  }
  HWND owner = 0;
  std::vector<UINT> commands;
  std::vector<HMENU> inits;
};

TEST_F(UiMenus, ItemsAreAppendedCheckedEnabledAndFoundInPopups) {
  HMENU menu = CreatePopupMenu();
  HMENU sub = CreatePopupMenu();
  EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 10, u"Первый"));
  EXPECT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 0, nullptr));
  EXPECT_TRUE(AppendMenuW(sub, MF_STRING, 20, u"Вложенный"));
  EXPECT_TRUE(AppendMenuW(menu, MF_POPUP, sub, u"Ещё"));
  EXPECT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 5, u"Нулевой"));
  EXPECT_FALSE(AppendMenuW(menu, MF_POPUP, 0x1234, u"нет такого"));
  EXPECT_EQ(GetMenuItemCount(menu), 4);
  EXPECT_EQ(GetMenuItemID(menu, 0), 5u);
  EXPECT_EQ(GetMenuItemID(menu, 3), static_cast<UINT>(-1));
  EXPECT_EQ(GetSubMenu(menu, 3), sub);
  EXPECT_EQ(Text(menu, 20, MF_BYCOMMAND), u"Вложенный");  // by command, popups too
  EXPECT_EQ(Text(menu, 1, MF_BYPOSITION), u"Первый");
  EXPECT_EQ(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
  EXPECT_EQ(GetMenuState(menu, 3, MF_BYPOSITION), MF_POPUP | (1u << 8));
  EXPECT_EQ(CheckMenuItem(menu, 20, MF_CHECKED), static_cast<DWORD>(MF_UNCHECKED));
  EXPECT_EQ(CheckMenuItem(menu, 20, MF_UNCHECKED), static_cast<DWORD>(MF_CHECKED));
  EXPECT_EQ(CheckMenuItem(menu, 99, MF_CHECKED), 0xFFFFFFFFu);
  EXPECT_EQ(EnableMenuItem(menu, 10, MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
  EXPECT_EQ(EnableMenuItem(menu, 10, MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
  EXPECT_EQ(EnableMenuItem(menu, 99, MF_ENABLED), -1);
  EXPECT_TRUE(SetMenuDefaultItem(menu, 10, FALSE));
  EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), 10u);
  EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 1u);
  EXPECT_TRUE(ModifyMenuW(menu, 5, MF_BYCOMMAND | MF_STRING, 6, u"Шестой"));
  EXPECT_EQ(GetMenuItemID(menu, 0), 6u);
  EXPECT_TRUE(DeleteMenu(menu, 3, MF_BYPOSITION));
  EXPECT_FALSE(IsMenu(sub));  // deleted with its item
  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_FALSE(IsMenu(menu));
}

TEST_F(UiMenus, MenuAndMenuExResourcesLoad) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  HMENU bar = LoadMenuW(self, MAKEINTRESOURCEW(200));
  ASSERT_NE(bar, 0u);
  HMENU tray = GetSubMenu(bar, 0);
  ASSERT_NE(tray, 0u);
  EXPECT_EQ(Text(bar, 0, MF_BYPOSITION), u"Трей");
  EXPECT_EQ(GetMenuItemCount(tray), 5);
  EXPECT_EQ(GetMenuItemID(tray, 0), 201u);
  EXPECT_EQ(Text(tray, 0, MF_BYPOSITION), u"&Открыть");
  EXPECT_EQ(GetMenuState(tray, 202, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
  EXPECT_EQ(GetMenuState(tray, 2, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
  EXPECT_EQ(GetMenuState(bar, 203, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
  EXPECT_EQ(GetMenuItemID(tray, 4), 204u);
  DestroyMenu(bar);

  HMENU ex = LoadMenuW(self, MAKEINTRESOURCEW(300));
  ASSERT_NE(ex, 0u);
  HMENU file = GetSubMenu(ex, 0);
  ASSERT_NE(file, 0u);
  EXPECT_EQ(GetMenuItemCount(file), 3);
  EXPECT_EQ(GetMenuItemID(file, 0), 301u);
  EXPECT_EQ(GetMenuState(file, 1, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
  EXPECT_EQ(GetMenuState(file, 302, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
  DestroyMenu(ex);
  EXPECT_EQ(LoadMenuW(self, MAKEINTRESOURCEW(999)), 0u);
  const BYTE cut[] = {0, 0, 0, 0, 0x10, 0};
  EXPECT_EQ(LoadMenuIndirectW(cut, sizeof(cut)), 0u);
}

TEST_F(UiMenus, TrackPopupMenuReturnsOrPostsTheChoice) {
  HMENU bar = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(200));
  HMENU tray = GetSubMenu(bar, 0);
  g_choose = 204;
  EXPECT_EQ(TrackPopupMenu(tray, TPM_RETURNCMD | TPM_RIGHTBUTTON, 10, 10, 0, owner, nullptr), 204);
  EXPECT_EQ(g_shown, tray);
  EXPECT_TRUE(g_choice_taken);
  EXPECT_EQ(inits, std::vector<HMENU>{tray});
  PumpPendingMessages();
  EXPECT_TRUE(commands.empty());
  // A grayed item cannot be chosen: the menu closes without a choice.
  g_choose = 202;
  EXPECT_EQ(TrackPopupMenu(tray, TPM_RETURNCMD, 10, 10, 0, owner, nullptr), 0);
  EXPECT_FALSE(g_choice_taken);
  // Without TPM_RETURNCMD the owner gets WM_COMMAND; an item of a popup counts.
  g_choose = 203;
  EXPECT_TRUE(TrackPopupMenu(tray, 0, 10, 10, 0, owner, nullptr));
  PumpPendingMessages();
  EXPECT_EQ(commands, std::vector<UINT>{203});
  g_choose = 0;
  EXPECT_FALSE(TrackPopupMenu(tray, 0, 10, 10, 0, owner, nullptr));
  DestroyMenu(bar);
}

}  // namespace
