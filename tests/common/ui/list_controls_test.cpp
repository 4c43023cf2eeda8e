#include "common/ui/list_controls.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <QImage>

#include <cstdlib>
#include <string>

#include "tests/platform/ui/ui_test_support.h"

namespace orvex {
namespace {

using namespace win;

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
  void Make(CColorListCtrl* list, int id) {
    RECT r{0, 0, 300, 200};
    ASSERT_TRUE(list->CreateEx(0, WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, r, &host,
                               static_cast<UINT>(id)));
    list->InsertColumn(0, u"Объект", LVCFMT_LEFT, 150);
    list->InsertColumn(1, u"Результат", LVCFMT_LEFT, 150);
    list->SetColors(RGB(255, 255, 255), RGB(0, 0, 0), RGB(0, 128, 0), RGB(255, 255, 255), RGB(200, 200, 200),
                    RGB(0, 0, 0), RGB(0, 0, 0));
  }
  QImage Render(CColorListCtrl* list, const char* name) {
    ShowWindow(host.m_hWnd, SW_SHOW);
    std::string path = ::testing::TempDir() + "/" + name;
    EXPECT_TRUE(RenderWindowToPng(list->m_hWnd, path.c_str()));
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
  list.InsertItem(0, u"ИИИИИИИИИИ", 0x640000FF);  // red text (0x00BBGGRR = 0x0000FF)
  list.InsertItem(1, u"ШШШШШШШШШШ", 0);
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
  for (CColorListCtrl* list : {&bold, &normal}) list->SetStyle(kColorListCustomDraw | kColorListMarkers);
  bold.InsertItem(0, u"Полужирный текст строки", kColorListBold);
  normal.InsertItem(0, u"Полужирный текст строки", kColorListNormal);
  ShowWindow(normal.m_hWnd, SW_HIDE);
  QImage b = Render(&bold, "bold.png");
  ShowWindow(bold.m_hWnd, SW_HIDE);
  ShowWindow(normal.m_hWnd, SW_SHOW);
  QImage n = Render(&normal, "normal.png");
  int dark_bold = CountNear(b, QColor(0, 0, 0), 90);
  int dark_normal = CountNear(n, QColor(0, 0, 0), 90);
  EXPECT_GT(dark_normal, 20);
  EXPECT_GT(dark_bold, dark_normal + 10);
}

}  // namespace
}  // namespace orvex
