// The control centre's small shared routines, on the offscreen platform.
#include <gtest/gtest.h>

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
#include "tests/console/console_test_support.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using testing::ClipboardText;

class GuiUtilitiesTest : public testing::ConsoleUiTest {
 protected:
  // A report list with two columns and `rows` rows, the second selected.
  void MakeList(afx::CListCtrl& list, int rows) {
    ASSERT_TRUE(list.CWnd::Create(win::WC_LISTVIEW, u"", win::LVS_REPORT | win::WS_CHILD, win::RECT{0, 0, 200, 100}, &parent_, 1));
    list.InsertColumn(0, u"Имя", 0, 80);
    list.InsertColumn(1, u"Размер", 0, 80);
    for (int row = 0; row < rows; ++row) {
      list.InsertItem(row, win::WideFromUtf8("файл" + std::to_string(row)).c_str());
      list.SetItemText(row, 1, win::WideFromUtf8(std::to_string(row * 10)).c_str());
    }
    if (rows > 1) list.SetItemState(1, win::LVIS_SELECTED, win::LVIS_SELECTED);
  }
  void TearDown() override {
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
  CopyListToClipboard(list, false, false);
  const std::string expected_utf8 = "Имя\tРазмер\r\nфайл0\t0\r\nфайл1\t10\r\nфайл2\t20\r\n";
  char expected[256] = {};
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
  ASSERT_TRUE(win::LocalFileTimeToFileTime(&local, &utc));
  char16_t buffer[32];
  char16_t* end = FormatFileTime(utc, buffer, 32);
  EXPECT_EQ(std::u16string(buffer), u"07.03.2024 13:05:09");
  EXPECT_EQ(end, buffer + 19);
  end = FormatFileTime(utc, buffer, 11);
  EXPECT_EQ(std::u16string(buffer), u"07.03.2024");
  EXPECT_EQ(end, buffer + 10);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> g_deleted;
int RecordDeletion(void*, DWORD kind, DWORD count, const std::uint32_t* sequences, const std::uint32_t* offsets) {
  EXPECT_EQ(kind, 2u);
  for (DWORD i = 0; i < count; ++i) g_deleted.emplace_back(sequences[i], offsets[i]);
  return 1;
}
// Record positions 0-2 have entries; position p: sequence 100 + p, offset 1000 + p.
bool LookUp(void*, std::uint32_t position, std::uint32_t* sequence, std::uint32_t* offset) {
  if (position > 2) return false;
  *sequence = 100 + position;
  *offset = 1000 + position;
  return true;
}

TEST_F(GuiUtilitiesTest, SelectedRowsAreDeletedNewestFirstAndDeselected) {
  MakeParent();
  afx::CListCtrl list;
  MakeList(list, 4);
  list.SetItemState(0, win::LVIS_SELECTED, win::LVIS_SELECTED);  // position 3: no entry
  g_deleted.clear();
  DeleteSelectedLogRecords(2, nullptr, &LookUp, list, &RecordDeletion, nullptr);
  // Row 1 of 4 is record position 2.
  EXPECT_EQ(g_deleted, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{102, 1002}}));
  EXPECT_EQ(list.GetNextItem(-1, win::LVNI_SELECTED), -1);
}

TEST_F(GuiUtilitiesTest, AnIconGroupWithoutTheDepthAskedGivesItsFirstImage) {
  // Group 23002 has one 32-bit image of 18 pixels.
  win::HICON icon = LoadIconAtDepth(23002, 18, 18, 4);
  ASSERT_NE(icon, 0u);
  int cx = 0, cy = 0;
  EXPECT_TRUE(win::GetIconSize(icon, &cx, &cy));
  EXPECT_EQ(cx, 18);
  win::DestroyIcon(icon);
  EXPECT_EQ(LoadIconAtDepth(9999, 16, 16, 4), 0u);
}

TEST_F(GuiUtilitiesTest, ResourcesAreCopiedFromTheChain) {
  EXPECT_FALSE(LoadResourceCopy(23002, win::RT_GROUP_ICON).empty());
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
  EXPECT_EQ(icons[0].tip, std::u16string(127, u'т'));
  EXPECT_EQ(icons[0].callback_message, win::WM_USER + 20);
  EXPECT_TRUE(SetTrayIcon(parent_.m_hWnd, win::NIM_DELETE, 0, 0, 0, nullptr));
}

}  // namespace
}  // namespace orvex::console
