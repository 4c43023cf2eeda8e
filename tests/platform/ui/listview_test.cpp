/*
 * Drives the report-mode list view through window messages and checks what it stores, what it
 * tells its parent and what it paints. Each test gets a fresh parent window whose procedure,
 * ListParent, plays the application: it supplies text, refuses changes, steers custom draw and
 * paints owner-drawn rows. A window procedure has no access to the fixture, so the two share
 * file-level globals, and a null pointer there switches that recording off. Painting is checked by
 * rendering the list to a PNG and counting coloured pixels.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <QImage>

#include <string>
#include <tuple>
#include <vector>

#include "platform/ui/commctrl.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

struct Heard {
  UINT code;
  int item;
  UINT old_state;
  UINT new_state;
};
// Points at the running test's log; set before the parent window exists and cleared after it is
// destroyed.
std::vector<Heard>* g_heard = nullptr;
// Row whose check box may not change; -1 matches no row.
int g_refuse_row = -1;
// Custom draw stages the parent saw (stage, row, sub-item) and owner-draw calls.
std::vector<std::tuple<DWORD, int, int>>* g_stages = nullptr;
std::vector<DRAWITEMSTRUCT>* g_drawn = nullptr;
HBRUSH g_green = 0;

// The return value is the answer the control acts on: 0 accepts a change or asks for default
// drawing, so notifications not handled here leave the list's normal behaviour alone.
LRESULT ListParent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NOTIFY) {
    auto* header = reinterpret_cast<NMHDR*>(lparam);
    if (header->code == LVN_GETDISPINFOW) {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(lparam);
      std::string text = "row " + std::to_string(info->item.iItem) + "/" + std::to_string(info->item.iSubItem);
      // The text is plain ASCII, so widening it char by char gives valid UTF-16. The copy leaves
      // out the terminator, which is added separately.
      std::u16string wide(text.begin(), text.end());
      std::copy(wide.begin(), wide.end(), info->item.pszText);
      info->item.pszText[wide.size()] = 0;
      return 0;
    }
    if (header->code == NM_CUSTOMDRAW && g_stages) {
      auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(lparam);
      DWORD stage = draw->nmcd.dwDrawStage;
      int row = static_cast<int>(draw->nmcd.dwItemSpec);
      // At the whole-control stage the item number names no row, so -1 is logged instead.
      g_stages->push_back({stage, stage == CDDS_PREPAINT ? -1 : row, draw->iSubItem});
      // Without this answer the control would not ask about single rows, and none of the branches
      // below would run.
      if (stage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
      // Row 0 turns red and asks for sub-item stages; its column 1 is then turned blue in the next
      // branch.
      if (stage == CDDS_ITEMPREPAINT && row == 0) {
        draw->clrText = RGB(255, 0, 0);
        return CDRF_NOTIFYSUBITEMDRAW;
      }
      if (stage == (CDDS_ITEMPREPAINT | CDDS_SUBITEM) && row == 0 && draw->iSubItem == 1) {
        draw->clrText = RGB(0, 0, 255);
        return CDRF_DODEFAULT;
      }
      if (stage == CDDS_ITEMPREPAINT && row == 1) return CDRF_SKIPDEFAULT;
      return CDRF_DODEFAULT;
    }
    if (header->code == LVN_ITEMCHANGING || header->code == LVN_ITEMCHANGED) {
      // Both notifications are logged, the one before the change and the one after it, so readers
      // of the log must filter by code.
      auto* change = reinterpret_cast<NMLISTVIEW*>(lparam);
      if (g_heard) g_heard->push_back({header->code, change->iItem, change->uOldState, change->uNewState});
      // The parent may refuse a change of the check box of one row.
      if (header->code == LVN_ITEMCHANGING && change->iItem == g_refuse_row &&
          ((change->uOldState ^ change->uNewState) & LVIS_STATEIMAGEMASK))
        return TRUE;
    }
    return 0;
  }
  if (message == WM_DRAWITEM && g_drawn) {
    auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
    // Stores a copy, because the structure belongs to the sender. Its device context is meant for
    // use during this call only; the test reads just the plain fields afterwards.
    g_drawn->push_back(*item);
    FillRect(item->hDC, &item->rcItem, g_green);
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class UiListView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ListParent;
    window_class.lpszClassName = u"OrvexListParent";
    RegisterClassW(&window_class);
  }
  void SetUp() override {
    // Must come before CreateWindowExW, since messages can reach ListParent from then on.
    g_heard = &heard;
    g_refuse_row = -1;
    parent = CreateWindowExW(0, u"OrvexListParent", u"", WS_POPUP, 0, 0, 300, 200, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    // Destroys the child list too. The log stays connected until this returns, so notifications
    // sent during destruction still have somewhere to go.
    DestroyWindow(parent);
    g_heard = nullptr;
  }
  HWND MakeList(DWORD style) {
    // For a child window the menu argument carries the control id; 77 comes back as CtlID in the
    // owner-draw test. Two columns of 120 make a row 240 wide inside a 300 wide list.
    HWND list = CreateWindowExW(0, WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT | style, 0, 0, 300, 200,
                                parent, static_cast<HMENU>(77), 0, nullptr);
    std::u16string names[] = {u"Объект", u"Результат"};
    for (int i = 0; i < 2; ++i) {
      LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 120, names[i].data(), 0, 0};
      SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    return list;
  }
  int Insert(HWND list, int at, const char16_t* text, LPARAM data) {
    // The item structure takes a mutable pointer, so the literal is copied; the copy lives until
    // the message has been handled.
    std::u16string copy = text;
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = at;
    item.pszText = copy.data();
    item.lParam = data;
    return static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  }
  std::u16string Text(HWND list, int row, int column) {
    WCHAR buffer[64];
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 64;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return buffer;
  }
  // Only bits present in mask change; a bit in mask but not in state is cleared.
  void SetState(HWND list, int row, UINT state, UINT mask) {
    LVITEMW item{};
    item.state = state;
    item.stateMask = mask;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  }
  HWND parent = 0;
  std::vector<Heard> heard;
};

TEST_F(UiListView, ItemsSubItemsDataAndSelection) {
  HWND list = MakeList(LVS_SINGLESEL);
  EXPECT_EQ(Insert(list, 0, u"C:\\a.exe", 0xDEADBEEF), 0);
  EXPECT_EQ(Insert(list, 5, u"C:\\b.exe", 2), 1);  // past the end: appended
  // Inserting at 0 pushes the others down, so the order is now c, a, b and row 1 is a.
  EXPECT_EQ(Insert(list, 0, u"C:\\c.exe", 3), 0);
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 3);
  std::u16string result = u"вирус";
  LVITEMW sub{};
  sub.iSubItem = 1;
  sub.pszText = result.data();
  SendMessageW(list, LVM_SETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&sub));
  EXPECT_EQ(Text(list, 1, 0), u"C:\\a.exe");
  EXPECT_EQ(Text(list, 1, 1), u"вирус");
  LVITEMW get{};
  get.mask = LVIF_PARAM;
  get.iItem = 1;
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&get));
  // Compares the low 32 bits, so the result does not depend on how the value was widened to
  // LPARAM.
  EXPECT_EQ(static_cast<DWORD>(get.lParam), 0xDEADBEEFu);
  SetState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  SetState(list, 2, LVIS_SELECTED, LVIS_SELECTED);  // single selection: row 0 lets go
  EXPECT_EQ(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0), 1);
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 2);
  // Focus is separate from selection: row 0 lost its selection but keeps the focus.
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 0);
  int changed = 0;
  for (const Heard& h : heard) changed += h.code == LVN_ITEMCHANGED;
  EXPECT_EQ(changed, 3);  // row 0 on, row 0 off, row 2 on
  SendMessageW(list, LVM_DELETEITEM, 0, 0);
  EXPECT_EQ(Text(list, 0, 0), u"C:\\a.exe");
  // Selection follows the item: b was row 2 and becomes row 1 once row 0 is gone.
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
}

TEST_F(UiListView, CheckBoxesAreStateImagesTheParentCanRefuse) {
  HWND list = MakeList(0);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
  Insert(list, 0, u"a", 0);
  Insert(list, 1, u"b", 0);
  // State image 1 is an empty box and 2 a ticked one; new rows start at 1.
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMSTATE, 0, LVIS_STATEIMAGEMASK), static_cast<LRESULT>(INDEXTOSTATEIMAGEMASK(1)));
  SetState(list, 0, INDEXTOSTATEIMAGEMASK(2), LVIS_STATEIMAGEMASK);
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMSTATE, 0, LVIS_STATEIMAGEMASK), static_cast<LRESULT>(INDEXTOSTATEIMAGEMASK(2)));
  g_refuse_row = 1;
  SetState(list, 1, INDEXTOSTATEIMAGEMASK(2), LVIS_STATEIMAGEMASK);
  // Going from image 1 to 2 changes state-image bits, so ListParent returned TRUE and the old
  // image stays.
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMSTATE, 1, LVIS_STATEIMAGEMASK), static_cast<LRESULT>(INDEXTOSTATEIMAGEMASK(1)));
  // Overlay images (the check lists' mark) are state bits too.
  SetState(list, 1, INDEXTOOVERLAYMASK(1), LVIS_OVERLAYMASK);
  // Row 1 is still the refused row, but overlay bits lie outside LVIS_STATEIMAGEMASK, so this
  // change passes.
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMSTATE, 1, LVIS_OVERLAYMASK), static_cast<LRESULT>(INDEXTOOVERLAYMASK(1)));
}

TEST_F(UiListView, OwnerDataRowsComeFromTheParent) {
  HWND list = MakeList(LVS_OWNERDATA);
  SendMessageW(list, LVM_SETITEMCOUNT, 100000, LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 100000);
  // No row was inserted; the text is built by ListParent when asked for.
  EXPECT_EQ(Text(list, 99999, 1), u"row 99999/1");
  SetState(list, 500, LVIS_SELECTED, LVIS_SELECTED);
  // Selection, unlike text, is kept by the control itself even for owner-data rows.
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 500);
  std::string path = orvex::testing::PrivatePath("owner_list.png");
  EXPECT_TRUE(RenderWindowToPng(list, path.c_str()));
  std::remove(path.c_str());
}

// Counts pixels of a picture close to a colour.
int CountNear(const QImage& image, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      // Each channel may differ by up to 59, which admits partly blended glyph edges: (255, 50,
      // 50) counts as red, while white fails on green and blue. An image that failed to load has
      // no size and gives 0.
      if (std::abs(c.red() - colour.red()) < 60 && std::abs(c.green() - colour.green()) < 60 &&
          std::abs(c.blue() - colour.blue()) < 60)
        ++n;
    }
  return n;
}

TEST_F(UiListView, CustomDrawAsksByStageAndHonoursTheAnswers) {
  std::vector<std::tuple<DWORD, int, int>> stages;
  g_stages = &stages;
  HWND list = MakeList(0);
  Insert(list, 0, u"красный", 0);
  std::u16string blue = u"синий";
  LVITEMW sub{};
  sub.iSubItem = 1;
  sub.pszText = blue.data();
  SendMessageW(list, LVM_SETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&sub));
  Insert(list, 1, u"пропущен", 0);
  ShowWindow(parent, SW_SHOW);
  std::string path = orvex::testing::PrivatePath("custom_draw.png");
  ASSERT_TRUE(RenderWindowToPng(list, path.c_str()));
  g_stages = nullptr;
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(std::get<0>(stages.front()), CDDS_PREPAINT);
  auto seen = [&](DWORD stage, int row, int sub_item) {
    return std::find(stages.begin(), stages.end(), std::make_tuple(stage, row, sub_item)) != stages.end();
  };
  EXPECT_TRUE(seen(CDDS_ITEMPREPAINT, 0, 0));
  EXPECT_TRUE(seen(CDDS_ITEMPREPAINT | CDDS_SUBITEM, 0, 1));
  EXPECT_TRUE(seen(CDDS_ITEMPREPAINT, 1, 0));
  EXPECT_FALSE(seen(CDDS_ITEMPREPAINT | CDDS_SUBITEM, 1, 1));  // row 1 did not ask for its sub-items
  // The constructor reads the file at once, so it can be removed before the pixels are counted.
  QImage image(QString::fromStdString(path));
  std::remove(path.c_str());
  EXPECT_GT(CountNear(image, QColor(255, 0, 0)), 5);  // the first column in red
  EXPECT_GT(CountNear(image, QColor(0, 0, 255)), 5);  // the second in blue
}

TEST_F(UiListView, OwnerDrawnRowsAreDrawnByTheParent) {
  std::vector<DRAWITEMSTRUCT> drawn;
  g_drawn = &drawn;
  // Must exist before the first paint, because ListParent fills with it, and is deleted only after
  // rendering is done.
  g_green = CreateSolidBrush(RGB(0, 200, 0));
  HWND list = MakeList(LVS_OWNERDRAWFIXED);
  Insert(list, 0, u"a", 0x1234);
  Insert(list, 1, u"b", 0x5678);
  SetState(list, 1, LVIS_SELECTED, LVIS_SELECTED);
  ShowWindow(parent, SW_SHOW);
  std::string path = orvex::testing::PrivatePath("owner_draw.png");
  ASSERT_TRUE(RenderWindowToPng(list, path.c_str()));
  g_drawn = nullptr;
  // Rows may be painted more than once, so at least two entries are required, not exactly two.
  ASSERT_GE(drawn.size(), 2u);
  bool saw_selected = false;
  for (const DRAWITEMSTRUCT& item : drawn) {
    EXPECT_EQ(item.CtlType, ODT_LISTVIEW);
    EXPECT_EQ(item.CtlID, 77u);
    EXPECT_EQ(item.itemData, item.itemID == 0 ? 0x1234u : 0x5678u);
    EXPECT_EQ(item.rcItem.right - item.rcItem.left, 240);  // the whole row: both columns
    // Later entries overwrite earlier ones, so the last drawing of row 1 decides.
    if (item.itemID == 1) saw_selected = (item.itemState & ODS_SELECTED) != 0;
  }
  EXPECT_TRUE(saw_selected);
  QImage image(QString::fromStdString(path));
  std::remove(path.c_str());
  // A single pixel line of a filled row is already 240 wide, so 100 is a low bar.
  EXPECT_GT(CountNear(image, QColor(0, 200, 0)), 100);
  DeleteObject(g_green);
}

}  // namespace
