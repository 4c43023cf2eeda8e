/*
 * Exercises the Win32-style menu calls that run on top of Qt: building and querying menus, loading
 * them from resources, tracking a popup, item information and owner drawing. TrackPopupMenu does
 * not return until the menu closes, so a hook that runs while the popup is shown plays the user:
 * it chooses the id in g_choose or closes the menu, and leaves its findings in globals. The window
 * procedures of the owner windows record messages through global pointers to vectors that belong
 * to the fixture or to one test. The owner-draw test brings its own window class and hook, and
 * must put the former hook back for the tests after it.
 */
#include "platform/ui/menus.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>

#include <string>
#include <vector>

#include "platform/modules.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// Both point into the running fixture's vectors from SetUp to TearDown and are null otherwise. A
// window procedure is a plain function with no access to the fixture, so the vectors are reached
// through globals.
std::vector<UINT>* g_commands = nullptr;
std::vector<HMENU>* g_inits = nullptr;
UINT g_choose = 0;           // the id the menu hook chooses; 0 closes the menu
bool g_choice_taken = false;  // what ChoosePopupMenuItem answered
// The handle the hook was last called with, to be compared with the menu given to TrackPopupMenu.
HMENU g_shown = 0;

// Runs inside TrackPopupMenu, once the popup is up. It has to end the menu in every case: when
// g_choose is 0 or the item refuses the choice, EndMenu is what lets the tracking call return.
void AnswerMenu(HMENU menu) {
  g_shown = menu;
  g_choice_taken = g_choose && ChoosePopupMenuItem(g_choose);
  EndMenu();  // nothing once an item was chosen
}

// Records first and then passes every message on, so default handling still takes place. The low
// word of the WM_COMMAND wparam is the item id.
LRESULT Owner(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && g_commands) g_commands->push_back(LOWORD(static_cast<DWORD>(wparam)));
  if (message == WM_INITMENUPOPUP && g_inits) g_inits->push_back(static_cast<HMENU>(wparam));
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Gives each test a fresh owner window and empty lists, since gtest makes a new fixture object per
// test. The window class and AnswerMenu are set once for the whole suite.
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
    // Set before the window is created, because Owner already runs during CreateWindowExW.
    g_commands = &commands;
    g_inits = &inits;
    owner = CreateWindowExW(0, u"OrvexMenuOwner", u"", WS_POPUP, 0, 0, 100, 100, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    // Goes before the pointers are cleared: Owner may still be called during destruction, and the
    // vectors are alive here. Clearing them afterwards keeps a later message from writing into a
    // dead fixture.
    DestroyWindow(owner);
    g_commands = nullptr;
    g_inits = nullptr;
  }
  // The flags decide whether item is an id (MF_BYCOMMAND) or a position (MF_BYPOSITION). The
  // buffer holds 63 characters and the terminator.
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
  // Inserting at position 0 pushes the others down: 5, 10, the separator and the popup now stand
  // at 0 to 3. The positions used below count on this order.
  EXPECT_TRUE(InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, 5, u"Нулевой"));
  // 0x1234 is not a menu handle, so the item must be refused and the count stays at 4.
  EXPECT_FALSE(AppendMenuW(menu, MF_POPUP, 0x1234, u"нет такого"));
  EXPECT_EQ(GetMenuItemCount(menu), 4);
  EXPECT_EQ(GetMenuItemID(menu, 0), 5u);
  // An item that opens a popup has no command id, and -1 says so.
  EXPECT_EQ(GetMenuItemID(menu, 3), static_cast<UINT>(-1));
  EXPECT_EQ(GetSubMenu(menu, 3), sub);
  EXPECT_EQ(Text(menu, 20, MF_BYCOMMAND), u"Вложенный");  // by command, popups too
  EXPECT_EQ(Text(menu, 1, MF_BYPOSITION), u"Первый");
  EXPECT_EQ(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
  // For a popup item the state's second byte holds the number of items inside: one item in sub
  // gives 1 << 8, next to MF_POPUP.
  EXPECT_EQ(GetMenuState(menu, 3, MF_BYPOSITION), MF_POPUP | (1u << 8));
  // The answer is the state before the call, so checking reports unchecked and the following
  // uncheck reports checked. Item 20 sits in sub, yet is found from the outer menu.
  EXPECT_EQ(CheckMenuItem(menu, 20, MF_CHECKED), static_cast<DWORD>(MF_UNCHECKED));
  EXPECT_EQ(CheckMenuItem(menu, 20, MF_UNCHECKED), static_cast<DWORD>(MF_CHECKED));
  EXPECT_EQ(CheckMenuItem(menu, 99, MF_CHECKED), 0xFFFFFFFFu);
  // This too answers with the former state. A missing id gives -1, which differs from MF_ENABLED,
  // so callers can tell the two apart.
  EXPECT_EQ(EnableMenuItem(menu, 10, MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
  EXPECT_EQ(EnableMenuItem(menu, 10, MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
  EXPECT_EQ(EnableMenuItem(menu, 99, MF_ENABLED), -1);
  // FALSE means that 10 is an id. Asked by position two lines below, the same default item is
  // answered as 1, its place after item 5.
  EXPECT_TRUE(SetMenuDefaultItem(menu, 10, FALSE));
  EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), 10u);
  EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 1u);
  // The item keeps its place while its id and text are replaced, so position 0 now answers 6.
  EXPECT_TRUE(ModifyMenuW(menu, 5, MF_BYCOMMAND | MF_STRING, 6, u"Шестой"));
  EXPECT_EQ(GetMenuItemID(menu, 0), 6u);
  // Deleting a popup item destroys the menu it opens as well, which is why sub gets no DestroyMenu
  // call of its own.
  EXPECT_TRUE(DeleteMenu(menu, 3, MF_BYPOSITION));
  EXPECT_FALSE(IsMenu(sub));  // deleted with its item
  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_FALSE(IsMenu(menu));
}

// Menus 200 and 300 come from the running program's own module, so the test needs both linked into
// it. Their expected ids, states and positions repeat what those resources define.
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
  // Looked up from the bar rather than from the popup: a search by command goes down through
  // nested menus.
  EXPECT_EQ(GetMenuState(bar, 203, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
  EXPECT_EQ(GetMenuItemID(tray, 4), 204u);
  // Destroying the bar also destroys its popups, so tray must not be used or destroyed after this.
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
  // A template that breaks off after six bytes. The size passed along is all that tells the loader
  // where to stop, and the answer must be 0 rather than a half-built menu.
  const BYTE cut[] = {0, 0, 0, 0, 0x10, 0};
  EXPECT_EQ(LoadMenuIndirectW(cut, sizeof(cut)), 0u);
}

TEST_F(UiMenus, TrackPopupMenuReturnsOrPostsTheChoice) {
  HMENU bar = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(200));
  HMENU tray = GetSubMenu(bar, 0);
  g_choose = 204;
  // With TPM_RETURNCMD the chosen id is the return value, and the owner must not receive a
  // WM_COMMAND for it.
  EXPECT_EQ(TrackPopupMenu(tray, TPM_RETURNCMD | TPM_RIGHTBUTTON, 10, 10, 0, owner, nullptr), 204);
  EXPECT_EQ(g_shown, tray);
  EXPECT_TRUE(g_choice_taken);
  EXPECT_EQ(inits, std::vector<HMENU>{tray});
  // WM_COMMAND is posted, not sent, so it would show up only after the queue is pumped. Without
  // this call the check for no commands would pass even if one were waiting.
  PumpPendingMessages();
  EXPECT_TRUE(commands.empty());
  // A grayed item cannot be chosen: the menu closes without a choice.
  g_choose = 202;
  // ChoosePopupMenuItem refuses the grayed item, so AnswerMenu falls through to EndMenu and the
  // result is 0, the same as for a menu closed by the user.
  EXPECT_EQ(TrackPopupMenu(tray, TPM_RETURNCMD, 10, 10, 0, owner, nullptr), 0);
  EXPECT_FALSE(g_choice_taken);
  // Without TPM_RETURNCMD the owner gets WM_COMMAND; an item of a popup counts.
  g_choose = 203;
  EXPECT_TRUE(TrackPopupMenu(tray, 0, 10, 10, 0, owner, nullptr));
  PumpPendingMessages();
  EXPECT_EQ(commands, std::vector<UINT>{203});
  // Nothing is chosen, so even without TPM_RETURNCMD the call answers false.
  g_choose = 0;
  EXPECT_FALSE(TrackPopupMenu(tray, 0, 10, 10, 0, owner, nullptr));
  DestroyMenu(bar);
}

// ---- Item information, owner-draw items and the menu loop's messages ----------------

TEST_F(UiMenus, MenuItemInfoSetsAndGetsEveryPart) {
  HMENU menu = CreatePopupMenu();
  HMENU sub = CreatePopupMenu();
  WCHAR text[] = u"Карантин";
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  // The mask names the fields the call reads or fills; a field set without its bit is ignored.
  info.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_DATA | MIIM_FTYPE;
  info.fType = MFT_STRING | MFT_RADIOCHECK;
  info.fState = MFS_CHECKED | MFS_DEFAULT;
  info.wID = 410;
  info.dwItemData = 0xABCD;
  info.dwTypeData = text;
  ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &info));
  MENUITEMINFOW popup{};
  popup.cbSize = sizeof(popup);
  // Without MIIM_ID this item gets no id from the call, so the test reaches it by position.
  popup.fMask = MIIM_SUBMENU | MIIM_STRING;
  WCHAR more[] = u"Ещё";
  popup.dwTypeData = more;
  popup.hSubMenu = sub;
  ASSERT_TRUE(InsertMenuItemW(menu, 410, FALSE, &popup));  // before 410
  EXPECT_EQ(GetSubMenu(menu, 0), sub);
  EXPECT_EQ(GetMenuItemID(menu, 1), 410u);

  MENUITEMINFOW got{};
  got.cbSize = sizeof(got);
  got.fMask = MIIM_ID | MIIM_STATE | MIIM_DATA | MIIM_FTYPE | MIIM_STRING | MIIM_SUBMENU;
  WCHAR buffer[5] = {};
  got.dwTypeData = buffer;
  got.cch = 5;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 410, FALSE, &got));
  EXPECT_EQ(got.wID, 410u);
  // MFT_STRING is zero, so of the two flags given at insertion only MFT_RADIOCHECK can be read
  // back.
  EXPECT_EQ(got.fType, MFT_RADIOCHECK);
  EXPECT_EQ(got.fState, MFS_CHECKED | MFS_DEFAULT);
  EXPECT_EQ(got.dwItemData, 0xABCDu);
  EXPECT_EQ(got.hSubMenu, 0u);
  EXPECT_EQ(std::u16string(buffer), u"Кара");  // cut to cch-1 and terminated
  // On return cch counts the copied characters without the terminator: five units of room leave
  // four letters.
  EXPECT_EQ(got.cch, 4u);
  // With a null buffer the call only reports the length, here the 8 letters of the text. The item
  // is now at position 1 because the popup was put before it.
  got.dwTypeData = nullptr;
  got.fMask = MIIM_STRING;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 1, TRUE, &got));
  EXPECT_EQ(got.cch, 8u);

  MENUITEMINFOW change{};
  change.cbSize = sizeof(change);
  change.fMask = MIIM_STATE | MIIM_DATA;
  // MIIM_STATE replaces the whole state instead of adding to it, so the check mark set at
  // insertion disappears. The mask in the check below looks at both bits for that reason.
  change.fState = MFS_GRAYED;
  change.dwItemData = 7;
  ASSERT_TRUE(SetMenuItemInfoW(menu, 410, FALSE, &change));
  EXPECT_EQ(GetMenuState(menu, 410, MF_BYCOMMAND) & (MF_GRAYED | MF_CHECKED), MF_GRAYED);
  // A wrong size or a missing item fails.
  change.cbSize = 12;
  EXPECT_FALSE(SetMenuItemInfoW(menu, 410, FALSE, &change));
  change.cbSize = sizeof(change);
  EXPECT_FALSE(SetMenuItemInfoW(menu, 999, FALSE, &change));
  // Owner-draw items made by AppendMenuW keep their flag and data.
  ASSERT_TRUE(AppendMenuW(menu, MF_OWNERDRAW, 411, reinterpret_cast<LPCWSTR>(std::uintptr_t{0x1234})));
  EXPECT_TRUE(GetMenuState(menu, 411, MF_BYCOMMAND) & MF_OWNERDRAW);
  got.fMask = MIIM_DATA | MIIM_FTYPE;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 411, FALSE, &got));
  EXPECT_EQ(got.fType, MFT_OWNERDRAW);
  // For MF_OWNERDRAW the text argument of AppendMenuW is not a string but a plain value, stored as
  // the item's data and handed back unchanged.
  EXPECT_EQ(got.dwItemData, 0x1234u);
  DestroyMenu(menu);
}

// One message in the order the owner got it. For WM_MEASUREITEM the fields hold the item's id and
// data instead of the raw parameters, whose pointer is good only during the call.
struct LoopMessage {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
std::vector<LoopMessage>* g_loop = nullptr;
// Copies of the draw requests. Their fields can be compared later, but the hDC in them is meant
// for use only while WM_DRAWITEM is being handled.
std::vector<DRAWITEMSTRUCT>* g_draws = nullptr;
HELPINFO g_menu_help{};
// The popup before and after its owner-draw item is highlighted, filled in by GrabOwnerDrawn.
QImage g_plain, g_selected;
int g_item_height = 0;

// Measures and paints the owner-draw item and logs the menu loop's messages into one list, so that
// their order can be checked. Red stands for the normal state and blue for the selected one, which
// lets the test tell them apart by counting pixels in a grab.
LRESULT DrawingOwner(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_MEASUREITEM: {
      auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lparam);
      if (g_loop) g_loop->push_back({message, measure->itemID, static_cast<LPARAM>(measure->itemData)});
      measure->itemWidth = 120;
      measure->itemHeight = 30;
      return TRUE;
    }
    case WM_DRAWITEM: {
      auto* draw = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
      if (g_draws) g_draws->push_back(*draw);
      HBRUSH brush = CreateSolidBrush((draw->itemState & ODS_SELECTED) ? RGB(0, 0, 255) : RGB(255, 0, 0));
      FillRect(draw->hDC, &draw->rcItem, brush);
      DeleteObject(brush);
      return TRUE;
    }
    case WM_HELP:
      g_menu_help = *reinterpret_cast<const HELPINFO*>(lparam);
      return TRUE;
    case WM_ENTERMENULOOP:
    case WM_ENTERIDLE:
    case WM_INITMENU:
    case WM_INITMENUPOPUP:
    case WM_MENUSELECT:
    case WM_UNINITMENUPOPUP:
    case WM_EXITMENULOOP:
      if (g_loop) g_loop->push_back({message, wparam, lparam});
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Compares red, green and blue only; the alpha byte may differ between a grabbed image and a
// colour made by qRgb.
int CountColour(const QImage& image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++n;
  return n;
}

// Finds an item by the id kept in its QAction's data. The isValid test matters because an action
// without data would otherwise read as id 0. Submenus are not searched.
QAction* ActionFor(QMenu* menu, UINT id) {
  for (QAction* action : menu->actions())
    if (action->data().isValid() && action->data().toUInt() == id) return action;
  return nullptr;
}

// Grabs the popup as it shows, then with the owner-draw item highlighted,
// presses F1 on it and closes the menu.
void GrabOwnerDrawn(HMENU) {
  // Null if no popup is up or it is not a QMenu. The menu must be ended even then, or
  // TrackPopupMenu would go on waiting.
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (!menu) {
    EndMenu();
    return;
  }
  g_plain = menu->grab().toImage();
  QAction* drawn = ActionFor(menu, 501);
  if (drawn) {
    g_item_height = menu->actionGeometry(drawn).height();
    menu->setActiveAction(drawn);
    g_selected = menu->grab().toImage();
    // sendEvent delivers at once, so the owner has handled WM_HELP before EndMenu closes the menu.
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(menu, &f1);
  }
  EndMenu();
}

TEST_F(UiMenus, OwnerDrawItemsAreMeasuredAndDrawnByTheOwner) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DrawingOwner;
  window_class.lpszClassName = u"OrvexDrawingMenuOwner";
  RegisterClassW(&window_class);
  HWND drawer = CreateWindowExW(0, u"OrvexDrawingMenuOwner", u"", WS_POPUP, 0, 0, 100, 100, 0, 0, 0, nullptr);
  std::vector<LoopMessage> loop;
  std::vector<DRAWITEMSTRUCT> draws;
  g_loop = &loop;
  g_draws = &draws;
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 500, u"Открыть");
  AppendMenuW(menu, MF_OWNERDRAW | MF_CHECKED, 501, reinterpret_cast<LPCWSTR>(std::uintptr_t{0x5151}));
  // The set byte is the green one, giving (0, 192, 0), a colour the owner does not paint, so its
  // pixels can only come from the bitmap item.
  std::vector<std::uint32_t> green(16 * 16, 0x0000C000u);
  HBITMAP picture = CreateBitmapFromPixels(16, 16, green.data());
  AppendMenuW(menu, MF_BITMAP, 502, reinterpret_cast<LPCWSTR>(std::uintptr_t{picture}));
  // The former hook is kept and restored right after tracking, as the other tests rely on
  // AnswerMenu.
  PopupMenuShownHook previous = SetPopupMenuShownHook(GrabOwnerDrawn);
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 10, 10, 0, drawer, nullptr), 0);
  SetPopupMenuShownHook(previous);
  // loop and draws are locals, so the globals must let go of them before the test ends.
  g_loop = nullptr;
  g_draws = nullptr;

  // Measured before it showed, with its data; drawn in the owner's colours.
  ASSERT_GE(loop.size(), 4u);
  EXPECT_EQ(loop[0].message, WM_ENTERMENULOOP);
  EXPECT_EQ(loop[1].message, WM_INITMENU);
  EXPECT_EQ(loop[2].message, WM_INITMENUPOPUP);
  EXPECT_EQ(loop[3].message, WM_MEASUREITEM);
  EXPECT_EQ(loop[3].wparam, 501u);
  EXPECT_EQ(loop[3].lparam, 0x5151);
  EXPECT_EQ(g_item_height, 30);
  // The item is at least 120 by 30, or 3600 pixels. Asking for more than 2500 leaves room for
  // margins and a check mark.
  EXPECT_GT(CountColour(g_plain, qRgb(255, 0, 0)), 100 * 25);
  EXPECT_EQ(CountColour(g_plain, qRgb(0, 0, 255)), 0);
  EXPECT_GT(CountColour(g_selected, qRgb(0, 0, 255)), 100 * 25);
  EXPECT_GT(CountColour(g_plain, qRgb(0, 0xC0, 0)), 8 * 8);  // the bitmap item's picture
  ASSERT_FALSE(draws.empty());
  const DRAWITEMSTRUCT& first = draws.front();
  EXPECT_EQ(first.CtlType, ODT_MENU);
  EXPECT_EQ(first.itemID, 501u);
  EXPECT_EQ(first.itemAction, ODA_DRAWENTIRE);
  EXPECT_EQ(first.itemState, ODS_CHECKED);
  EXPECT_EQ(first.hwndItem, static_cast<HWND>(menu));
  EXPECT_EQ(first.itemData, 0x5151u);
  // The height is exactly what the owner asked for, while the width may be larger, since an item
  // is stretched to the width of its menu.
  EXPECT_EQ(first.rcItem.bottom - first.rcItem.top, 30);
  EXPECT_GE(first.rcItem.right - first.rcItem.left, 120);
  bool selected_drawn = false;
  // The last draw with ODS_SELECTED set decides: it has to be reported as a change of selection,
  // not as a full redraw.
  for (const DRAWITEMSTRUCT& draw : draws)
    if (draw.itemState & ODS_SELECTED) selected_drawn = draw.itemAction == ODA_SELECT;
  EXPECT_TRUE(selected_drawn);

  // The highlight was reported, F1 asked for the item's help, the loop ended.
  bool highlighted = false;
  for (const LoopMessage& m : loop)
    if (m.message == WM_MENUSELECT && LOWORD(static_cast<DWORD>(m.wparam)) == 501) {
      // WM_MENUSELECT carries the id in the low word and the item's flags in the high word. Other
      // flags may be set too, so only these two are compared.
      highlighted = (HIWORD(static_cast<DWORD>(m.wparam)) & (MF_HILITE | MF_OWNERDRAW)) == (MF_HILITE | MF_OWNERDRAW) &&
                    static_cast<HMENU>(m.lparam) == menu;
    }
  EXPECT_TRUE(highlighted);
  int idle = 0;
  for (const LoopMessage& m : loop) idle += m.message == WM_ENTERIDLE && m.wparam == MSGF_MENU;
  EXPECT_EQ(idle, 1);
  EXPECT_EQ(g_menu_help.cbSize, sizeof(HELPINFO));
  EXPECT_EQ(g_menu_help.iContextType, HELPINFO_MENUITEM);
  EXPECT_EQ(g_menu_help.iCtrlId, 501);
  EXPECT_EQ(g_menu_help.hItemHandle, static_cast<HANDLE>(menu));
  const std::size_t n = loop.size();
  // n is unsigned, so n - 3 below would wrap round for a shorter list.
  ASSERT_GE(n, 3u);
  EXPECT_EQ(loop[n - 3].message, WM_UNINITMENUPOPUP);
  EXPECT_EQ(loop[n - 2].message, WM_MENUSELECT);
  // A flags word of 0xFFFF together with a zero menu handle is how WM_MENUSELECT reports that the
  // menu was closed.
  EXPECT_EQ(HIWORD(static_cast<DWORD>(loop[n - 2].wparam)), 0xFFFF);
  EXPECT_EQ(loop[n - 2].lparam, 0);
  EXPECT_EQ(loop[n - 1].message, WM_EXITMENULOOP);
  DestroyMenu(menu);
  // The menu only refers to the bitmap, so the test frees it, after the menu is gone.
  DeleteObject(picture);
  DestroyWindow(drawer);
}

}  // namespace
