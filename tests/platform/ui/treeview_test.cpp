/*
 * Drives the tree-view control with window messages and checks the answers against the QTreeWidget
 * behind it. Its parent window runs TreeParent, which copies notifications into two vectors; the
 * fixture owns these vectors and lends them out through file-level pointers while a test runs.
 * Tests clear the vectors before a step and then count and order what arrived. What a user would
 * do is imitated by calling the Qt widget directly, so both directions are covered: message to
 * widget, and widget to notification.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// A flat copy of the notification fields the tests compare. The structure behind lparam belongs to
// the sender and need not outlive the notification, so nothing here points back into it.
struct Heard {
  UINT code;
  UINT action;
  HTREEITEM old_item;
  HTREEITEM new_item;
  LPARAM new_param;
};
std::vector<Heard>* g_heard = nullptr;
HTREEITEM g_refuse = 0;  // TVN_SELCHANGING refuses this item
std::vector<NMTVITEMCHANGE>* g_changes = nullptr;

// Stands in for a dialog that owns the tree. Notifications are taken only while g_heard is set;
// otherwise they fall through to DefWindowProcW like other messages.
LRESULT TreeParent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NOTIFY && g_heard) {
    auto* header = reinterpret_cast<NMHDR*>(lparam);
    // Item changes go to their own vector and return early, so the exact counts the tests expect
    // of g_heard are not disturbed by them.
    if (header->code == TVN_ITEMCHANGEDW && g_changes) {
      g_changes->push_back(*reinterpret_cast<NMTVITEMCHANGE*>(lparam));
      return 0;
    }
    if (header->code == TVN_GETDISPINFOW) {
      // The item is read from the bytes straight after the NMHDR, which is how the display-info
      // notification is laid out: header first, then the TVITEMW.
      auto* info = reinterpret_cast<NMHDR*>(lparam) + 1;
      auto* item = reinterpret_cast<TVITEMW*>(info);
      // The item's data becomes one digit, so only 0 to 9 give a sensible text: data 9 gives u'0'
      // + 9, the character "9".
      std::u16string text = u"из родителя " + std::u16string(1, static_cast<char16_t>(u'0' + item->lParam));
      std::copy(text.begin(), text.end(), item->pszText);
      item->pszText[text.size()] = 0;
      return 0;
    }
    if (header->code == TVN_SELCHANGINGW || header->code == TVN_SELCHANGEDW || header->code == TVN_DELETEITEMW ||
        header->code == TVN_ITEMEXPANDINGW || header->code == TVN_ITEMEXPANDEDW) {
      auto* tree = reinterpret_cast<NMTREEVIEWW*>(lparam);
      // Both items are kept because the notifications use them differently: a deletion names its
      // item in itemOld, while a selection change carries the one being left and the one being
      // entered.
      g_heard->push_back({header->code, tree->action, tree->itemOld.hItem, tree->itemNew.hItem, tree->itemNew.lParam});
      // TRUE as the answer to TVN_SELCHANGINGW forbids the change. The other recorded
      // notifications reach the 0 below, which lets an expansion go ahead.
      if (header->code == TVN_SELCHANGINGW && tree->itemNew.hItem == g_refuse) return TRUE;
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class UiTreeView : public ::testing::Test {
 protected:
  // The class is registered once for the whole suite, after the Qt application is up; each test
  // then makes its own parent window of it.
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = TreeParent;
    window_class.lpszClassName = u"OrvexTreeParent";
    RegisterClassW(&window_class);
  }
  void SetUp() override {
    // The vectors are attached before the parent exists. Googletest builds a new fixture for each
    // test, so they start empty.
    g_heard = &heard;
    g_changes = &changes;
    g_refuse = 0;
    parent = CreateWindowExW(0, u"OrvexTreeParent", u"", WS_POPUP, 0, 0, 300, 300, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    // The parent goes first, while the vectors are still attached and alive, since destroying
    // windows may still send notifications. Only then are the pointers cleared, so that none
    // outlives the fixture it points into.
    DestroyWindow(parent);
    g_heard = nullptr;
    g_changes = nullptr;
  }
  HWND MakeTree(DWORD style) {
    return CreateWindowExW(0, WC_TREEVIEW, u"", WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_LINESATROOT | style, 0, 0,
                           300, 300, parent, static_cast<HMENU>(88), 0, nullptr);
  }
  // Returns the new item's handle, or 0 when the insertion fails. A null text asks for a callback
  // item: the tree stores no text and requests it from the parent with TVN_GETDISPINFOW.
  HTREEITEM Insert(HWND tree, HTREEITEM under, HTREEITEM after, const char16_t* text, LPARAM data) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = under;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM;
    // pszText is not a pointer to const, so the text is copied into a writable string that lives
    // until the insert message has returned.
    std::u16string copy = text ? text : u"";
    insert.item.pszText = text ? copy.data() : LPSTR_TEXTCALLBACKW;
    insert.item.lParam = data;
    return static_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  }
  // The relation wanted travels in wparam and the starting item in lparam. TVGN_ROOT, TVGN_CARET
  // and TVGN_LASTVISIBLE need no starting item, so callers pass 0 for them.
  HTREEITEM Next(HWND tree, UINT code, HTREEITEM item) {
    return static_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, code, static_cast<LPARAM>(item)));
  }
  // The buffer starts zeroed, so a read that writes nothing into it comes back as an empty string.
  // It has room for 63 characters and the terminator.
  std::u16string Text(HWND tree, HTREEITEM item) {
    WCHAR buffer[64] = {};
    TVITEMW info{};
    info.mask = TVIF_TEXT;
    info.hItem = item;
    info.pszText = buffer;
    info.cchTextMax = 64;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&info));
    return buffer;
  }
  LPARAM Data(HWND tree, HTREEITEM item) {
    TVITEMW info{};
    info.mask = TVIF_PARAM;
    info.hItem = item;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&info));
    return info.lParam;
  }
  HWND parent = 0;
  std::vector<Heard> heard;
  std::vector<NMTVITEMCHANGE> changes;
};

// Under the first branch the insertion order is C:, A:, B:, yet the expected order is A:, B:, C:,
// because A: asks to be first and B: names A: as its predecessor.
TEST_F(UiTreeView, ItemsKeepTheirPlacesTextsAndData) {
  HWND tree = MakeTree(0);
  HTREEITEM disks = Insert(tree, TVI_ROOT, TVI_LAST, u"Диски", 1);
  HTREEITEM mail = Insert(tree, TVI_ROOT, TVI_LAST, u"Почта", 2);
  HTREEITEM c = Insert(tree, disks, TVI_LAST, u"C:", 3);
  HTREEITEM a = Insert(tree, disks, TVI_FIRST, u"A:", 4);
  HTREEITEM b = Insert(tree, disks, a, u"B:", 5);
  HTREEITEM sorted = Insert(tree, mail, TVI_SORT, u"Outlook", 6);
  HTREEITEM sorted_first = Insert(tree, mail, TVI_SORT, u"eudora", 7);
  ASSERT_NE(disks, 0u);
  // Two top-level items, three under the first and two under the second.
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 7);
  EXPECT_EQ(Next(tree, TVGN_ROOT, 0), disks);
  EXPECT_EQ(Next(tree, TVGN_NEXT, disks), mail);
  EXPECT_EQ(Next(tree, TVGN_NEXT, mail), 0u);
  EXPECT_EQ(Next(tree, TVGN_PREVIOUS, mail), disks);
  EXPECT_EQ(Next(tree, TVGN_CHILD, disks), a);
  EXPECT_EQ(Next(tree, TVGN_NEXT, a), b);
  EXPECT_EQ(Next(tree, TVGN_NEXT, b), c);
  EXPECT_EQ(Next(tree, TVGN_PARENT, c), disks);
  EXPECT_EQ(Next(tree, TVGN_PARENT, disks), 0u);
  // TVI_SORT ignores case here: by character code "Outlook" would come before "eudora", as capital
  // letters have the lower codes.
  EXPECT_EQ(Next(tree, TVGN_CHILD, mail), sorted_first);
  EXPECT_EQ(Next(tree, TVGN_NEXT, sorted_first), sorted);
  EXPECT_EQ(Text(tree, c), u"C:");
  EXPECT_EQ(Data(tree, b), 5);
  // A bad parent makes nothing.
  EXPECT_EQ(Insert(tree, 0x7777, TVI_LAST, u"x", 0), 0u);

  TVITEMW change{};
  // The mask picks which fields are written, and stateMask in turn limits the state bits touched,
  // so setting bold leaves the item's other states alone.
  change.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
  change.hItem = c;
  std::u16string text = u"C:\\";
  change.pszText = text.data();
  change.lParam = 30;
  change.state = TVIS_BOLD;
  change.stateMask = TVIS_BOLD;
  EXPECT_TRUE(SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&change)));
  EXPECT_EQ(Text(tree, c), u"C:\\");
  EXPECT_EQ(Data(tree, c), 30);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, c, TVIS_BOLD), static_cast<LRESULT>(TVIS_BOLD));

  // A callback text is asked of the parent.
  HTREEITEM asked = Insert(tree, mail, TVI_LAST, nullptr, 9);
  EXPECT_EQ(Text(tree, asked), u"из родителя 9");

  // Expanding by message; visible order follows.
  EXPECT_EQ(Next(tree, TVGN_NEXTVISIBLE, disks), mail);
  EXPECT_TRUE(SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(disks)));
  // Expanding an expanded item succeeds; collapsing a collapsed one does not.
  EXPECT_TRUE(SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(disks)));
  EXPECT_FALSE(SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE, static_cast<LPARAM>(mail)));
  EXPECT_FALSE(SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(a)));  // no children
  EXPECT_EQ(Next(tree, TVGN_NEXTVISIBLE, disks), a);
  // The second branch is still collapsed, so its three children do not count and the branch itself
  // is the last visible item.
  EXPECT_EQ(Next(tree, TVGN_LASTVISIBLE, 0), mail);
  auto* widget = dynamic_cast<QTreeWidget*>(ui::WidgetOf(tree));
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(widget->topLevelItem(0)->isExpanded());
  EXPECT_EQ(widget->topLevelItem(0)->child(1)->text(0), QString::fromUtf16(u"B:"));

  // Deleting a branch tells the parent of each item, children first.
  heard.clear();
  EXPECT_TRUE(SendMessageW(tree, TVM_DELETEITEM, 0, static_cast<LPARAM>(disks)));
  // Three children and the branch make four notifications; the branch comes last, at index 3. Of
  // the eight items (seven, plus the callback one) four remain.
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].code, TVN_DELETEITEMW);
  EXPECT_EQ(heard[0].old_item, a);
  EXPECT_EQ(heard[3].old_item, disks);
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(Next(tree, TVGN_ROOT, 0), mail);
  EXPECT_EQ(widget->topLevelItemCount(), 1);
  // TVI_ROOT in place of an item handle empties the whole tree.
  EXPECT_TRUE(SendMessageW(tree, TVM_DELETEITEM, 0, static_cast<LPARAM>(TVI_ROOT)));
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 0);
}

TEST_F(UiTreeView, SelectionByMessageAndByTheUserNotifiesAndCanBeRefused) {
  HWND tree = MakeTree(0);
  HTREEITEM first = Insert(tree, TVI_ROOT, TVI_LAST, u"Первый", 1);
  HTREEITEM branch = Insert(tree, TVI_ROOT, TVI_LAST, u"Ветка", 2);
  HTREEITEM leaf = Insert(tree, branch, TVI_LAST, u"Лист", 3);
  // Drops whatever was recorded during the insertions, so the counts below cover the selection
  // alone.
  heard.clear();
  EXPECT_TRUE(SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(first)));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].code, TVN_SELCHANGINGW);
  EXPECT_EQ(heard[1].code, TVN_SELCHANGEDW);
  EXPECT_EQ(heard[1].action, TVC_UNKNOWN);
  EXPECT_EQ(heard[1].old_item, 0u);
  EXPECT_EQ(heard[1].new_item, first);
  EXPECT_EQ(heard[1].new_param, 1);
  EXPECT_EQ(Next(tree, TVGN_CARET, 0), first);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, first, TVIS_SELECTED), static_cast<LRESULT>(TVIS_SELECTED));

  // Selecting a hidden item opens its parents.
  EXPECT_TRUE(SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(leaf)));
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, branch, TVIS_EXPANDED), static_cast<LRESULT>(TVIS_EXPANDED));
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, first, TVIS_SELECTED), 0);

  // The parent refuses: the caret stays.
  g_refuse = first;
  heard.clear();
  EXPECT_FALSE(SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(first)));
  // Only TVN_SELCHANGINGW arrives; after a refusal there is no TVN_SELCHANGEDW.
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(Next(tree, TVGN_CARET, 0), leaf);

  // The user's choice comes as TVC_BYMOUSE; a refused one is undone.
  auto* widget = dynamic_cast<QTreeWidget*>(ui::WidgetOf(tree));
  ASSERT_NE(widget, nullptr);
  g_refuse = 0;
  heard.clear();
  // The widget's own setCurrentItem plays the user's click. The refusal had to be lifted first,
  // and the recorder emptied, for the count of two to hold.
  widget->setCurrentItem(widget->topLevelItem(1));
  EXPECT_EQ(Next(tree, TVGN_CARET, 0), branch);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].action, TVC_BYMOUSE);
  g_refuse = first;
  widget->setCurrentItem(widget->topLevelItem(0));
  EXPECT_EQ(Next(tree, TVGN_CARET, 0), branch);
  // The widget is checked beside the caret: Qt has its own current item, which must be put back to
  // the branch after a refusal or the two would disagree.
  EXPECT_EQ(widget->currentItem(), widget->topLevelItem(1));

  // The user's expanding may be refused too... and is heard when it is not.
  heard.clear();
  // Selecting the leaf had opened this branch, so there is something to collapse. The caret
  // already sits on the branch, and the count of two shows that no selection change is mixed in.
  widget->topLevelItem(1)->setExpanded(false);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].code, TVN_ITEMEXPANDINGW);
  EXPECT_EQ(heard[0].action, TVE_COLLAPSE);
  EXPECT_EQ(heard[1].code, TVN_ITEMEXPANDEDW);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, branch, TVIS_EXPANDED), 0);
}

// A check box is a state image index held in the bits of TVIS_STATEIMAGEMASK: index 1 is unchecked
// (0x1000) and index 2 is checked (0x2000).
TEST_F(UiTreeView, CheckBoxesAreStateImages) {
  HWND tree = MakeTree(TVS_CHECKBOXES);
  HTREEITEM item = Insert(tree, TVI_ROOT, TVI_LAST, u"Сканировать", 1);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, item, TVIS_STATEIMAGEMASK), static_cast<LRESULT>(INDEXTOSTATEIMAGEMASK(1)));
  auto* widget = dynamic_cast<QTreeWidget*>(ui::WidgetOf(tree));
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->topLevelItem(0)->checkState(0), Qt::Unchecked);
  // Checked by message: the widget shows it.
  TVITEMW change{};
  change.mask = TVIF_STATE;
  change.hItem = item;
  change.state = INDEXTOSTATEIMAGEMASK(2);
  change.stateMask = TVIS_STATEIMAGEMASK;
  SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&change));
  EXPECT_EQ(widget->topLevelItem(0)->checkState(0), Qt::Checked);
  // A change made by message is not reported back as an item change; only the user's click below
  // is.
  EXPECT_TRUE(changes.empty());
  // Unchecked by the user: the state follows and the parent hears of it.
  widget->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, item, TVIS_STATEIMAGEMASK), static_cast<LRESULT>(INDEXTOSTATEIMAGEMASK(1)));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].hItem, item);
  EXPECT_EQ(changes[0].uStateOld & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
  EXPECT_EQ(changes[0].uStateNew & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
  EXPECT_EQ(changes[0].lParam, 1);
}

TEST_F(UiTreeView, AHiddenScrollBarStaysHiddenHoweverLongTheTree) {
  HWND tree = MakeTree(WS_VSCROLL);
  // A child is not visible until its ancestors are. Without this the later check that the scroll
  // bar is invisible would pass for the wrong reason.
  ShowWindow(parent, SW_SHOW);
  // Sixty rows are meant to be far more than a window 300 pixels high can show, so an as-needed
  // scroll bar would appear.
  for (int i = 0; i < 60; ++i) Insert(tree, TVI_ROOT, TVI_LAST, u"строка", i);
  auto* widget = qobject_cast<QTreeWidget*>(ui::WidgetOf(tree));
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

  EXPECT_TRUE(ShowScrollBar(tree, SB_VERT, FALSE));
  // Lets Qt carry out pending layout work, which could otherwise bring the bar back after the
  // check.
  QApplication::processEvents();
  EXPECT_EQ(widget->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(widget->verticalScrollBar()->isVisible());
  EXPECT_EQ(GetWindowLongW(tree, GWL_STYLE) & WS_VSCROLL, 0);
  // The horizontal one is left as it was.
  EXPECT_EQ(widget->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

  EXPECT_TRUE(ShowScrollBar(tree, SB_BOTH, TRUE));
  // Showing the bar restores the as-needed policy, not an always-on one, and sets the style bit
  // again.
  EXPECT_EQ(widget->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  EXPECT_NE(GetWindowLongW(tree, GWL_STYLE) & WS_VSCROLL, 0);

  // 7 is none of the SB_ codes, so the call fails. The error read afterwards belongs to the next
  // call, the one with window 0.
  EXPECT_FALSE(ShowScrollBar(tree, 7, FALSE));
  EXPECT_FALSE(ShowScrollBar(0, SB_VERT, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
