// The control centre's small shared routines, on the offscreen platform.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/resource_chain.h"
#include "common/strings.h"
#include "console/gui_utilities.h"
#include "platform/global_memory.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/imagelist.h"
#include "tests/console/console_test_support.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using testing::ClipboardText;

// These tests run the console's shared routines against real windows and compare what comes out:
// clipboard text, formatted buffers, icon pixels, the tray's icons or a rendered picture. The
// fixture holds a popup parent; a test that needs a list calls MakeParent first, because MakeList
// creates the list as a child of that window. Callbacks handed over as plain functions leave their
// findings in file-level variables, so the tests that use them reset those before the call.
class GuiUtilitiesTest : public testing::ConsoleUiTest {
 protected:
  // A report list with two columns and `rows` rows, the second selected.
  void MakeList(afx::CListCtrl& list, int rows) {
    // The qualified name picks the base class's Create, which takes the window class as an
    // argument.
    ASSERT_TRUE(list.CWnd::Create(win::WC_LISTVIEW, u"", win::LVS_REPORT | win::WS_CHILD, win::RECT{0, 0, 200, 100}, &parent_, 1));
    list.InsertColumn(0, u"Имя", 0, 80);
    list.InsertColumn(1, u"Размер", 0, 80);
    for (int row = 0; row < rows; ++row) {
      list.InsertItem(row, win::WideFromUtf8("файл" + std::to_string(row)).c_str());
      // The second column is ten times the row index, so row 2 reads "файл2" and "20" and each
      // expected line can be worked out.
      list.SetItemText(row, 1, win::WideFromUtf8(std::to_string(row * 10)).c_str());
    }
    // With no rows or one row nothing is selected, which the empty-list test relies on.
    if (rows > 1) list.SetItemState(1, win::LVIS_SELECTED, win::LVIS_SELECTED);
  }
  void TearDown() override {
    // The handle is null in tests that never call MakeParent, such as the file-time one.
    if (parent_.m_hWnd) parent_.DestroyWindow();
    RootedTest::TearDown();
  }
  afx::CWnd parent_;
  void MakeParent() {
    ASSERT_TRUE(parent_.CreateEx(0, u"#32770", u"p", win::WS_POPUP, win::RECT{0, 0, 300, 200}, nullptr, 0));
  }
};

TEST_F(GuiUtilitiesTest, AListIsCopiedWithItsHeaderAsCodePageText) {
  MakeParent();
  afx::CListCtrl list;
  MakeList(list, 3);
  // The first flag limits the copy to selected rows and the second leaves the header out, so two
  // false flags give the header and all three rows.
  CopyListToClipboard(list, false, false);
  const std::string expected_utf8 = "Имя\tРазмер\r\nфайл0\t0\r\nфайл1\t10\r\nфайл2\t20\r\n";
  char expected[256] = {};
  // The clipboard holds code-page bytes, not UTF-8, so the expected text goes through the same
  // kind of conversion before the comparison.
  WideToAnsi(win::WideFromUtf8(expected_utf8).c_str(), expected, sizeof(expected));
  EXPECT_EQ(ClipboardText(), expected);
  CopyListToClipboard(list, true, true);
  char selected[64] = {};
  WideToAnsi(u"файл1\t10\r\n", selected, sizeof(selected));
  EXPECT_EQ(ClipboardText(), selected);
}

TEST_F(GuiUtilitiesTest, AnEmptyListCopiesOnlyItsHeaderOrNothing) {
  MakeParent();
  afx::CListCtrl list;
  MakeList(list, 0);
  CopyListToClipboard(list, false, false);
  char header[64] = {};
  WideToAnsi(u"Имя\tРазмер\r\n", header, sizeof(header));
  EXPECT_EQ(ClipboardText(), header);
  // Without rows and without the header nothing is left, and the clipboard must not still show the
  // header from the previous copy.
  CopyListToClipboard(list, false, true);
  EXPECT_EQ(ClipboardText(), "");
}

TEST_F(GuiUtilitiesTest, AFileTimeIsDateSpaceTimeOrTheDateAloneWhenOnlyItFits) {
  win::SYSTEMTIME parts{};
  parts.wYear = 2024;
  parts.wMonth = 3;
  parts.wDay = 7;
  parts.wHour = 13;
  parts.wMinute = 5;
  parts.wSecond = 9;
  win::FILETIME local{}, utc{};
  ASSERT_TRUE(win::SystemTimeToFileTime(&parts, &local));
  // The routine is given UTC and prints local time. Starting from local parts and converting them
  // keeps the expected text the same in whatever time zone the test runs.
  ASSERT_TRUE(win::LocalFileTimeToFileTime(&local, &utc));
  char16_t buffer[32];
  char16_t* end = FormatFileTime(utc, buffer, 32);
  EXPECT_EQ(std::u16string(buffer), u"07.03.2024 13:05:09");
  // Ten characters of date, a space and eight of time make 19; the returned pointer stands on the
  // terminator, so a caller can append there.
  EXPECT_EQ(end, buffer + 19);
  // Eleven units hold the ten characters of the date and its terminator, so the time is dropped
  // whole, not cut in the middle.
  end = FormatFileTime(utc, buffer, 11);
  EXPECT_EQ(std::u16string(buffer), u"07.03.2024");
  EXPECT_EQ(end, buffer + 10);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> g_deleted;
// Stands in for the real deletion: it stores each sequence and offset pair in the order received
// and checks that the kind is the 2 the test passed in.
int RecordDeletion(void*, DWORD kind, DWORD count, const std::uint32_t* sequences, const std::uint32_t* offsets) {
  EXPECT_EQ(kind, 2u);
  for (DWORD i = 0; i < count; ++i) g_deleted.emplace_back(sequences[i], offsets[i]);
  return 1;
}
// Record positions 0-2 have entries; position p: sequence 100 + p, offset 1000 + p.
bool LookUp(void*, std::uint32_t position, std::uint32_t* sequence, std::uint32_t* offset) {
  // False tells the caller that the position has no entry, so the outputs stay untouched.
  if (position > 2) return false;
  *sequence = 100 + position;
  *offset = 1000 + position;
  return true;
}

TEST_F(GuiUtilitiesTest, SelectedRowsAreDeletedNewestFirstAndDeselected) {
  MakeParent();
  afx::CListCtrl list;
  MakeList(list, 4);
  // Rows run opposite to record positions: with four rows, row 0 is position 4 - 1 - 0 = 3 and row
  // 1 is position 2. Both are selected now, but LookUp refuses 3, so a single pair is expected.
  list.SetItemState(0, win::LVIS_SELECTED, win::LVIS_SELECTED);  // position 3: no entry
  g_deleted.clear();
  DeleteSelectedLogRecords(2, nullptr, &LookUp, list, &RecordDeletion, nullptr);
  // Row 1 of 4 is record position 2.
  EXPECT_EQ(g_deleted, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{102, 1002}}));
  // The search from -1 covers the list from row 0, so this also proves that the row without an
  // entry lost its selection.
  EXPECT_EQ(list.GetNextItem(-1, win::LVNI_SELECTED), -1);
}

// The tree icons hold an 18-pixel image in full colour and one in the 16
// standard colours.
TEST_F(GuiUtilitiesTest, AnIconIsMadeFromTheEntryOfTheDepthAsked) {
  struct Case {
    int size, bits;
    bool palette;  // the 16-colour image was taken
  };
  // The 16-colour image is expected only when both size and depth match it: 18 pixels at 8 bits
  // and 16 pixels at 4 bits both come from the full-colour one.
  const Case cases[] = {{18, 4, true}, {18, 32, false}, {18, 8, false}, {16, 4, false}, {24, 32, false}};
  for (const Case& c : cases) {
    win::HICON icon = LoadIconAtDepth(23002, c.size, c.size, c.bits);
    ASSERT_NE(icon, 0u) << c.size << " " << c.bits;
    win::ui::IconPixels pixels;
    ASSERT_TRUE(win::ui::IconPixelsOf(icon, &pixels));
    // Made at the size asked, whichever image it came from.
    EXPECT_EQ(pixels.cx, c.size);
    EXPECT_EQ(pixels.cy, c.size);
    // The colours tell which source image was used. Pixels are stored row by row, so index 2 *
    // size + 2 is column 2 of row 2, which is 38 for an 18-pixel icon.
    EXPECT_EQ(orvex::testing::OnlySixteenColours(pixels.argb), c.palette) << c.size << " " << c.bits;
    // The tile's own colour shows in the full-colour image only.
    EXPECT_EQ(pixels.argb[2 * c.size + 2] == 0xFF40A040u, !c.palette) << c.size << " " << c.bits;
    // Clear corners either way.
    EXPECT_EQ(pixels.argb[0], 0u);
    // Each pass gets an icon of its own, which the caller has to destroy.
    win::DestroyIcon(icon);
  }
  // An unknown id gives 0, not a substitute icon.
  EXPECT_EQ(LoadIconAtDepth(9999, 16, 16, 4), 0u);
}

TEST_F(GuiUtilitiesTest, ResourcesAreCopiedFromTheChain) {
  EXPECT_FALSE(LoadResourceCopy(23002, win::RT_GROUP_ICON).empty());
  // A missing resource comes back as an empty copy, and a missing string below as empty text, so
  // callers test for emptiness.
  EXPECT_TRUE(LoadResourceCopy(25000, u"BUTTONS").empty());
  EXPECT_EQ(ConsoleString(131), u"Плугины");
  EXPECT_EQ(ConsoleString(9999), u"");
}

TEST_F(GuiUtilitiesTest, TheTipOfTheTrayIconIsCutTo127Characters) {
  MakeParent();
  const std::u16string tip(300, u'т');
  ASSERT_TRUE(SetTrayIcon(parent_.m_hWnd, win::NIM_ADD, win::WM_USER + 20, 0, 0, tip.c_str()));
  const auto icons = win::ui::testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  // The shell's tip field has 128 units, one of them for the terminator, so 127 of the 300
  // characters remain.
  EXPECT_EQ(icons[0].tip, std::u16string(127, u'т'));
  EXPECT_EQ(icons[0].callback_message, win::WM_USER + 20);
  // Removing the icon needs no tip, so a null one must be accepted here.
  EXPECT_TRUE(SetTrayIcon(parent_.m_hWnd, win::NIM_DELETE, 0, 0, 0, nullptr));
}

int g_leaves = 0;
win::LRESULT CountLeaves(win::HWND hwnd, win::UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == win::WM_MOUSELEAVE) ++g_leaves;
  return win::DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST_F(GuiUtilitiesTest, MouseTrackingIsBoundFromTheBuiltInModules) {
  win::WNDCLASSW leaves{};
  leaves.lpfnWndProc = CountLeaves;
  leaves.lpszClassName = u"OrvexConsoleLeaves";
  win::RegisterClassW(&leaves);
  win::HWND window = win::CreateWindowExW(0, u"OrvexConsoleLeaves", u"", win::WS_POPUP | win::WS_VISIBLE, 500,
                                          500, 40, 40, 0, 0, 0, nullptr);
  ASSERT_NE(window, 0u);
  g_leaves = 0;
  // The mouse is not over the window: the leave comes at once.
  win::TRACKMOUSEEVENT track{sizeof(win::TRACKMOUSEEVENT), win::TME_LEAVE, window, win::HOVER_DEFAULT};
  ASSERT_TRUE(TrackMouseEventCompat(&track));
  EXPECT_TRUE(win::RunMessageLoopUntil([](void*) { return g_leaves != 0; }, nullptr));
  // The wait above ends at the first leave; handling what is still queued would let a second one
  // show up in the count.
  win::PumpPendingMessages();
  EXPECT_EQ(g_leaves, 1);
  // A query fills the structure with the current request. The null window shows that the leave
  // used the request up.
  win::TRACKMOUSEEVENT query{sizeof(win::TRACKMOUSEEVENT), win::TME_QUERY, 0, 0};
  EXPECT_TRUE(TrackMouseEventCompat(&query));
  EXPECT_EQ(query.hwndTrack, 0u);
  win::DestroyWindow(window);
  // The same request now names a destroyed window and has to fail.
  EXPECT_FALSE(TrackMouseEventCompat(&track));
}

// A parent that gives its static controls a yellow background and dark blue
// text, as a dialog does through WM_CTLCOLORSTATIC.
constexpr DWORD kRightAlignedEx = 0x00001000;  // WS_EX_RIGHT

class ColouringParent : public afx::CWnd {
 public:
  // The window goes before the brush, because its controls are painted with that brush for as long
  // as they exist.
  ~ColouringParent() override {
    if (m_hWnd) DestroyWindow();
    win::DeleteObject(brush_);
  }
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override {
    if (message == win::WM_CTLCOLORSTATIC) {
      win::SetTextColor(static_cast<win::HDC>(wparam), win::RGB(0, 0, 128));
      // The returned brush paints the control's background. The system does not free it, so one
      // brush serves every message until the destructor.
      return static_cast<LRESULT>(brush_);
    }
    return afx::CWnd::WindowProc(message, wparam, lparam);
  }

 private:
  win::HBRUSH brush_ = win::CreateSolidBrush(win::RGB(255, 255, 0));
};

// Where the label's text shows: the columns and rows of its dark pixels.
struct InkSpan {
  // A value of -1 means that no dark pixel has been met yet.
  int left = -1, right = -1, top = -1, bottom = -1, pixels = 0;
  bool background_yellow = false;
};
InkSpan Ink(const QImage& image, const win::RECT& at) {
  InkSpan span;
  span.background_yellow = image.pixel(at.left + 1, at.top + 1) == qRgb(255, 255, 0);
  for (int y = at.top; y < at.bottom; ++y)
    for (int x = at.left; x < at.right; ++x) {
      const QRgb pixel = image.pixel(x, y);
      // The text colour (0, 0, 128) passes, while yellow (255, 255, 0) and an even blend such as
      // (128, 128, 64) are skipped, so soft glyph edges do not widen the span.
      if (qRed(pixel) > 100 || qGreen(pixel) > 100) continue;  // yellow or its blend
      ++span.pixels;
      if (span.left < 0 || x < span.left) span.left = x;
      span.right = std::max(span.right, x);
      // Rows are scanned downwards, so the first hit is the top and the latest one the bottom;
      // columns start again on each row and need a minimum and a maximum.
      if (span.top < 0) span.top = y;
      span.bottom = y;
    }
  return span;
}

TEST_F(GuiUtilitiesTest, APaintedLabelFillsItsHeightWithItsTextWhereItsStyleSays) {
  ColouringParent parent;
  ASSERT_TRUE(parent.CreateEx(0, u"#32770", u"p", win::WS_POPUP | win::WS_VISIBLE, win::RECT{0, 0, 400, 200},
                              nullptr, 0));
  struct Label {
    DWORD style, ex_style, weight;
    win::RECT rect;
  } const labels[] = {
      {win::SS_LEFT, 0, 400, {0, 0, 400, 40}},         {win::SS_CENTER, 0, 400, {0, 40, 400, 80}},
      {win::SS_RIGHT, 0, 400, {0, 80, 400, 120}},      {win::SS_LEFT, kRightAlignedEx, 400, {0, 120, 400, 160}},
      {win::SS_LEFT, 0, 700, {0, 160, 400, 200}},
  };
  CPaintLabel made[std::size(labels)];
  for (std::size_t i = 0; i < std::size(labels); ++i) {
    // Labels are dialog controls that the owner subclasses.
    const win::RECT& r = labels[i].rect;
    win::HWND label = win::CreateWindowExW(labels[i].ex_style, win::WC_STATIC, u"ЖЖ",
                                           win::WS_CHILD | win::WS_VISIBLE | labels[i].style, r.left, r.top,
                                           r.right - r.left, r.bottom - r.top, parent.m_hWnd,
                                           static_cast<win::HMENU>(100 + i), 0, nullptr);
    // The object takes over a static control that already exists, as it would one made from a
    // dialog template.
    ASSERT_TRUE(made[i].SubclassWindow(label));
    // The weight is set before the picture is rendered below, so the label is drawn with it.
    made[i].weight = labels[i].weight;
  }
  const std::string picture = orvex::testing::PrivatePath("paint_label.png");
  ASSERT_TRUE(win::RenderWindowToPng(parent.m_hWnd, picture.c_str()));
  QImage image(QString::fromStdString(picture));
  // The image already holds the pixels, and removing the file before the check leaves nothing
  // behind even when loading failed.
  std::remove(picture.c_str());
  ASSERT_FALSE(image.isNull());
  InkSpan spans[std::size(labels)];
  for (std::size_t i = 0; i < std::size(labels); ++i) {
    SCOPED_TRACE(i);
    spans[i] = Ink(image, labels[i].rect);
    EXPECT_TRUE(spans[i].background_yellow);
    ASSERT_GT(spans[i].pixels, 0);
    // Capitals of a font as high as the label fill most of it, centred.
    EXPECT_GE(spans[i].bottom - spans[i].top, 20);
    // For the second label, rows 40 to 80, the middle is 60, so the middle of the ink may lie from
    // 53 to 67.
    EXPECT_LT(std::abs((spans[i].top + spans[i].bottom) / 2 - (labels[i].rect.top + labels[i].rect.bottom) / 2), 8);
  }
  EXPECT_LT(spans[0].left, 20);
  // Centred text in a 400-pixel label must stay within 80 pixels of column 200 on both sides.
  EXPECT_GT(spans[1].left, 120);
  EXPECT_LT(spans[1].right, 280);
  EXPECT_GT(spans[2].right, 380);
  EXPECT_GT(spans[3].right, 380);  // the right-aligned extended style
  // The same two letters at weight 700 have thicker strokes than at 400 and so cover more dark
  // pixels.
  EXPECT_GT(spans[4].pixels, spans[0].pixels);  // bold
}

}  // namespace
}  // namespace orvex::console
