// The mark of a check list is overlay 1 of its small image list, drawn
// over the item's image when the mark is toggled on.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/ui/list_controls.h"
#include "platform/ui/imagelist.h"
#include "tests/platform/ui/ui_test_support.h"

namespace orvex {
namespace {

using namespace win;

constexpr std::uint32_t kBox = 0x3366CC, kGreen = 0x00A000, kMagenta = 0xFF00FF;

// The mask drops the alpha byte that pixel() returns on top, so 0xFF3366CC still counts as kBox.
// The match is exact: a scaled or blended pixel would be missed, so the counts hold only while the
// images are drawn at their own size.
int CountOf(const QImage& image, std::uint32_t rgb) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFFu) == rgb;
  return n;
}

class CheckListMark : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    RECT r{0, 0, 300, 200};
    ASSERT_TRUE(host.CreateEx(0, u"#32770", u"", WS_POPUP, r, nullptr, 0));
    ASSERT_TRUE(list.CreateEx(0, WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDRAWFIXED, r, &host, 20));
    list.InsertColumn(0, u"Расширение", LVCFMT_LEFT, 200);
    for (const char16_t* text : {u"EXE", u"COM"}) list.InsertItem(list.GetItemCount(), text);
    // Image 0 an empty blue box, image 1 the mark: a green 6x6 centre.
    images = ImageList_Create(12, 12, ILC_COLOR32 | ILC_MASK, 2, 2);
    // One 24x12 strip holds both 12x12 images side by side. It starts out magenta, so whatever the
    // loop leaves unpainted becomes transparent.
    std::vector<std::uint32_t> pixels(24 * 12, kMagenta);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) {
        pixels[y * 24 + x] = kBox;
        // The extra 12 moves x into the second image; 3 to 8 in both directions gives the 6x6
        // square.
        if (x >= 3 && x < 9 && y >= 3 && y < 9) pixels[y * 24 + 12 + x] = kGreen;
      }
    HBITMAP bitmap = CreateBitmapFromPixels(24, 12, pixels.data());
    // The mask colour has to equal kMagenta, or the mark would cover the whole box.
    ImageList_AddMasked(images, bitmap, RGB(255, 0, 255));
    DeleteObject(bitmap);
    ImageList_SetOverlayImage(images, 1, 1);
    list.SendMessage(LVM_SETIMAGELIST, LVSIL_SMALL, images);
    for (int row = 0; row < 2; ++row) {
      LVITEMW item{};
      item.mask = LVIF_IMAGE;
      item.iItem = row;
      item.iImage = 0;
      list.SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
  }
  void TearDown() override {
    // The windows go first, because the list still uses the image list.
    host.DestroyWindow();
    ImageList_Destroy(images);
  }
  QImage Render() {
    ShowWindow(host.m_hWnd, SW_SHOW);
    std::string path = orvex::testing::PrivatePath("check_list_mark.png");
    EXPECT_TRUE(RenderWindowToPng(list.m_hWnd, path.c_str()));
    QImage image(QString::fromStdString(path));
    std::remove(path.c_str());
    return image;
  }
  afx::CWnd host;
  CCheckListCtrl list;
  HIMAGELIST images = 0;
};

TEST_F(CheckListMark, TheMarkShowsAfterTogglingAndGoesAgain) {
  QImage before = Render();
  // Two rows with one 12x12 box each, 288 pixels.
  EXPECT_EQ(CountOf(before, kBox), 2 * 12 * 12);
  EXPECT_EQ(CountOf(before, kGreen), 0);
  // The toggle works on selected rows only, so row 0 keeps its plain box.
  list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
  list.ToggleSelectedMarks();
  ASSERT_TRUE(list.IsMarked(1));
  QImage marked = Render();
  EXPECT_EQ(CountOf(marked, kGreen), 6 * 6);
  // The mark covers 36 of the 288 box pixels, leaving 252. The exact count also shows that
  // selecting row 1 does not tint its image.
  EXPECT_EQ(CountOf(marked, kBox), 2 * 12 * 12 - 6 * 6);
  list.ToggleSelectedMarks();
  EXPECT_EQ(CountOf(Render(), kGreen), 0);
}

}  // namespace
}  // namespace orvex
