/*
 * Checks the two list controls by drawing them and by sending them input. For colours, a list is
 * rendered to a temporary PNG, loaded again, and its pixels near an expected colour are counted
 * against a bound, because text edges are blended and exact counts would depend on the font. For
 * behaviour, key, mouse and menu messages go straight to the list window, and the tests then read
 * item states, row counts and what the callbacks recorded. Each test gets a fresh host window,
 * which must exist before the list and takes the list with it when destroyed.
 */
#include "common/ui/list_controls.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <QImage>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/platform/ui/ui_test_support.h"

namespace orvex {
namespace {

using namespace win;

// Each channel on its own has to differ by less than the tolerance. For red at the default 60, a
// red value of 196 still counts and 195 does not. The margin takes in the blended edges of text,
// at the price that similar colours count too.
int CountNear(const QImage& image, QColor colour, int tolerance = 60) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < tolerance && std::abs(c.green() - colour.green()) < tolerance &&
          std::abs(c.blue() - colour.blue()) < tolerance)
        ++n;
    }
  return n;
}

class ColorList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    RECT r{0, 0, 300, 200};
    ASSERT_TRUE(host.CreateEx(0, u"#32770", u"", WS_POPUP, r, nullptr, 0));
  }
  void TearDown() override { host.DestroyWindow(); }
  // Every list gets the same rectangle in the same host, so two lists cover each other and a test
  // that makes both has to hide one before rendering.
  void Make(CColorListCtrl* list, int id) {
    RECT r{0, 0, 300, 200};
    ASSERT_TRUE(list->CreateEx(0, WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, r, &host,
                               static_cast<UINT>(id)));
    list->InsertColumn(0, u"Объект", LVCFMT_LEFT, 150);
    list->InsertColumn(1, u"Результат", LVCFMT_LEFT, 150);
    // The third colour is the background of selected rows. The last three belong to the header:
    // background, text and frame, in that order.
    list->SetColors(RGB(255, 255, 255), RGB(0, 0, 0), RGB(0, 128, 0), RGB(255, 255, 255), RGB(200, 200, 200),
                    RGB(0, 0, 0), RGB(0, 0, 0));
  }
  QImage Render(CColorListCtrl* list, const char* name) {
    ShowWindow(host.m_hWnd, SW_SHOW);
    std::string path = orvex::testing::PrivatePath(name);
    EXPECT_TRUE(RenderWindowToPng(list->m_hWnd, path.c_str()));
    // The constructor reads the whole file, so it can be removed at once.
    QImage image(QString::fromStdString(path));
    std::remove(path.c_str());
    return image;
  }
  afx::CWnd host;
};

TEST_F(ColorList, ItemDataColoursTextAndSelectedRowsUseTheSkinColours) {
  CColorListCtrl list;
  Make(&list, 10);
  EXPECT_TRUE(list.GetExtendedStyle() & LVS_EX_LABELTIP);
  EXPECT_EQ(list.SetStyle(kColorListCustomDraw | kColorListSelectedColors | kColorListItemColors), 0u);
  // The item data carries the colour: 0x64 in the top byte marks it as one, and the lower three
  // bytes hold it with red lowest. Row 1 has data 0 and so no colour of its own.
  list.InsertItem(0, u"ИИИИИИИИИИ", 0x640000FF);  // red text (0x00BBGGRR = 0x0000FF)
  list.InsertItem(1, u"ШШШШШШШШШШ", 0);
  // Row 1 is selected and not row 0, so one picture shows both the red text and the green
  // selection.
  list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
  QImage image = Render(&list, "color_list.png");
  EXPECT_GT(CountNear(image, QColor(255, 0, 0)), 20);
  EXPECT_GT(CountNear(image, QColor(0, 128, 0), 30), 200);  // the selected row's own background
  // Still selected after drawing.
  EXPECT_EQ(list.GetItemState(1, LVIS_SELECTED), LVIS_SELECTED);
  // Selected, a 0x64 item keeps the selected colours instead.
  list.SetItemState(1, 0, LVIS_SELECTED);
  list.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
  QImage again = Render(&list, "color_list_selected.png");
  EXPECT_LT(CountNear(again, QColor(255, 0, 0)), 5);
}

TEST_F(ColorList, MarkerDataDrawsBoldOrNormalText) {
  CColorListCtrl bold, normal;
  Make(&bold, 11);
  Make(&normal, 12);
  // With kColorListMarkers the item data is read as a marker for the font weight.
  for (CColorListCtrl* list : {&bold, &normal}) list->SetStyle(kColorListCustomDraw | kColorListMarkers);
  bold.InsertItem(0, u"Полужирный текст строки", kColorListBold);
  normal.InsertItem(0, u"Полужирный текст строки", kColorListNormal);
  // The two lists lie on top of each other, so only the one being rendered stays visible.
  ShowWindow(normal.m_hWnd, SW_HIDE);
  QImage b = Render(&bold, "bold.png");
  ShowWindow(bold.m_hWnd, SW_HIDE);
  ShowWindow(normal.m_hWnd, SW_SHOW);
  QImage n = Render(&normal, "normal.png");
  // Near black at tolerance 90 means every channel below 90. Column titles and row text are the
  // same in both lists, so the difference comes from the heavier strokes of the bold row.
  int dark_bold = CountNear(b, QColor(0, 0, 0), 90);
  int dark_normal = CountNear(n, QColor(0, 0, 0), 90);
  EXPECT_GT(dark_normal, 20);
  EXPECT_GT(dark_bold, dark_normal + 10);
}

TEST_F(ColorList, WithOwnColoursTheHeaderIs1150AndPaintedInTheSkin) {
  CColorListCtrl list;
  Make(&list, 13);
  // Replaces the colours from Make with a header background, text and frame that are easy to tell
  // apart when counting.
  list.SetColors(RGB(255, 255, 255), RGB(0, 0, 0), RGB(0, 128, 0), RGB(255, 255, 255), RGB(0, 0, 160),
                 RGB(255, 255, 0), RGB(255, 0, 0));
  // The columns now take 200 of the 300 pixels, which leaves a stretch of header without an item.
  list.SetColumnWidth(0, 100);
  list.SetColumnWidth(1, 100);
  HWND header = static_cast<HWND>(list.SendMessage(LVM_GETHEADER));
  ASSERT_NE(header, 0u);
  EXPECT_EQ(::win::GetParent(header), list.m_hWnd);
  // The header has some other id until the style is set, so the check after SetStyle proves a
  // change.
  EXPECT_NE(GetDlgCtrlID(header), kColorListHeaderId);
  list.SetStyle(kColorListCustomDraw | kColorListSelectedColors);
  EXPECT_EQ(GetDlgCtrlID(header), kColorListHeaderId);
  // The same window is still the list's header: it was given a new id, not replaced, and it kept
  // both columns.
  EXPECT_EQ(static_cast<HWND>(list.SendMessage(LVM_GETHEADER)), header);
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
  QImage image = Render(&list, "color_header.png");
  // The header background, past the last item too, its frame and its text.
  EXPECT_GT(CountNear(image, QColor(0, 0, 160), 30), 300 * 10);
  EXPECT_GT(CountNear(image, QColor(255, 0, 0), 30), 40);
  EXPECT_GT(CountNear(image, QColor(255, 255, 0), 90), 10);
  // x = 280 lies beyond the second column's end at 200, so this pixel belongs to the part of the
  // header without an item.
  QColor corner = image.pixelColor(280, 8);
  EXPECT_NEAR(corner.blue(), 160, 30);
}

// ---- CCheckListCtrl ------------------------------------------------------------

constexpr WPARAM kSpace = 0x20;
constexpr WPARAM kDelete = 0x2E;

class CheckList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    RECT r{0, 0, 300, 200};
    ASSERT_TRUE(host.CreateEx(0, u"#32770", u"", WS_POPUP, r, nullptr, 0));
    // No test sets the focus; LVS_SHOWSELALWAYS is the style that keeps a selection visible
    // without it.
    ASSERT_TRUE(list.CreateEx(0, WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDRAWFIXED | LVS_SHOWSELALWAYS,
                              r, &host, 20));
    list.InsertColumn(0, u"Расширение", LVCFMT_LEFT, 200);
    // Inserting at the current count appends, so the rows are EXE 0, COM 1, DLL 2 and SYS 3. The
    // tests address them by these numbers.
    for (const char16_t* text : {u"EXE", u"COM", u"DLL", u"SYS"}) list.InsertItem(list.GetItemCount(), text);
  }
  void TearDown() override { host.DestroyWindow(); }
  // Adds to the selection; rows selected earlier stay selected until a test clears them.
  void Select(std::initializer_list<int> rows) {
    for (int row : rows) list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
  }
  afx::CWnd host;
  CCheckListCtrl list;
};

TEST_F(CheckList, SpaceAndDoubleClickToggleTheMarksOfTheSelectedItems) {
  int double_clicks = 0;
  list.m_onDoubleClick = [&] { ++double_clicks; };
  // Row 1 starts out marked, so a single key press has to set some marks and clear another.
  list.SetItemState(1, INDEXTOOVERLAYMASK(1), LVIS_OVERLAYMASK);
  Select({0, 1, 3});
  SendMessageW(list.m_hWnd, WM_KEYDOWN, kSpace, 0);
  EXPECT_TRUE(list.IsMarked(0));
  EXPECT_FALSE(list.IsMarked(1));
  EXPECT_FALSE(list.IsMarked(2));
  EXPECT_TRUE(list.IsMarked(3));
  // Any overlay counts as a mark and is cleared.
  list.SetItemState(2, INDEXTOOVERLAYMASK(3), LVIS_OVERLAYMASK);
  list.SetItemState(2, LVIS_SELECTED, LVIS_SELECTED);
  // Rows 0, 1 and 3 are still selected and row 2 has joined them, so all four toggle: 0 and 3 lose
  // their marks, 1 gets its mark back and 2 loses overlay 3.
  SendMessageW(list.m_hWnd, WM_LBUTTONDBLCLK, 1, 0);
  EXPECT_FALSE(list.IsMarked(0));
  EXPECT_TRUE(list.IsMarked(1));
  EXPECT_EQ(list.GetItemState(2, LVIS_OVERLAYMASK), 0u);
  EXPECT_FALSE(list.IsMarked(3));
  // The space key toggled marks too but did not call the double-click callback.
  EXPECT_EQ(double_clicks, 1);
}

TEST_F(CheckList, TheDeleteKeyDeletesOnlyWhenAllowed) {
  Select({3});
  // Deleting is off by default, so the key leaves all four rows.
  SendMessageW(list.m_hWnd, WM_KEYDOWN, kDelete, 0);
  EXPECT_EQ(list.GetItemCount(), 4);
  list.m_deleteAllowed = 1;
  std::vector<int> told;
  list.m_onDeleteItem = [&](int row) { told.push_back(row); };
  SendMessageW(list.m_hWnd, WM_KEYDOWN, kDelete, 0);
  ASSERT_EQ(list.GetItemCount(), 3);
  EXPECT_EQ(told, std::vector<int>{3});
  // The last one went: the one before is selected.
  EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 2);
  EXPECT_EQ(list.GetSelectedCount(), 1u);
  // Several: the item at the first deleted position takes the selection.
  list.SetItemState(2, 0, LVIS_SELECTED);
  // Row 2 was deselected first, because DeleteSelected takes every selected row and would have
  // emptied the list.
  Select({0, 1});
  told.clear();
  list.DeleteSelected();
  ASSERT_EQ(list.GetItemCount(), 1);
  EXPECT_EQ(list.GetItemText(0, 0), u"DLL");
  // The callback gets the row numbers from before the deletion. Numbers taken after each removal
  // would have been 0 and 0.
  EXPECT_EQ(told, (std::vector<int>{0, 1}));
  EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 0);
  EXPECT_GT(list.m_widestText, 0u);
}

TEST_F(CheckList, ADeleteCallbackTakesOverAndTheContextMenuGoesToItsCallback) {
  list.m_deleteAllowed = 1;
  int deletes = 0;
  list.m_onDelete = [&] { ++deletes; };
  Select({0});
  SendMessageW(list.m_hWnd, WM_KEYDOWN, kDelete, 0);
  EXPECT_EQ(deletes, 1);
  // Deleting is allowed, yet the row stays: with m_onDelete set, the control leaves the removal to
  // the callback.
  EXPECT_EQ(list.GetItemCount(), 4);
  // Starts at a point the message does not send, so a callback that is never called makes the test
  // fail.
  POINT where{-1, -1};
  list.m_onContextMenu = [&](POINT point) { where = point; };
  SendMessageW(list.m_hWnd, WM_CONTEXTMENU, list.m_hWnd, MAKELPARAM(40, 50));
  EXPECT_EQ(where.x, 40);
  EXPECT_EQ(where.y, 50);
}

TEST_F(CheckList, SelectedRowsAreDrawnHighlightedAcrossTheRow) {
  Select({1});
  ShowWindow(host.m_hWnd, SW_SHOW);
  std::string path = orvex::testing::PrivatePath("check_list.png");
  ASSERT_TRUE(RenderWindowToPng(list.m_hWnd, path.c_str()));
  QImage image(QString::fromStdString(path));
  std::remove(path.c_str());
  // The highlight colour is read from the system at run time, so the test does not depend on one
  // colour scheme.
  COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
  QColor colour(GetRValue(highlight), GetGValue(highlight), GetBValue(highlight));
  // A whole row, at least 250 pixels wide and a few high.
  EXPECT_GT(CountNear(image, colour, 20), 250 * 8);
  EXPECT_GT(list.m_clientWidth, 0u);
}

}  // namespace
}  // namespace orvex
