#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <vector>

#include <QImage>

#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

class UiGdi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
};

// A packed 8-bit DIB as a bitmap resource holds it: header, palette, then
// bottom-up rows padded to four bytes.
std::vector<BYTE> PackedDib8(int width, int height, const std::vector<RGBQUAD>& palette,
                             const std::vector<BYTE>& top_down_indexes) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(header);
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 8;
  header.biClrUsed = static_cast<DWORD>(palette.size());
  std::vector<BYTE> out(sizeof(header));
  std::memcpy(out.data(), &header, sizeof(header));
  for (const RGBQUAD& q : palette) out.insert(out.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, 0});
  int stride = (width + 3) & ~3;
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) out.push_back(top_down_indexes[y * width + x]);
    for (int x = width; x < stride; ++x) out.push_back(0);
  }
  return out;
}

TEST_F(UiGdi, PackedDibsReadBottomUpAndWriteBackAs24BitRows) {
  std::vector<RGBQUAD> palette{{0, 0, 255, 0}, {255, 0, 0, 0}};  // red, blue
  auto dib = PackedDib8(3, 2, palette, {0, 1, 0, 1, 1, 1});
  HBITMAP bitmap = CreateBitmapFromPackedDib(dib.data(), dib.size());
  ASSERT_NE(bitmap, 0u);
  auto object = GdiObjectFromHandle(bitmap);
  EXPECT_EQ(object->pixels[0], 0xFF0000u);  // top-left red
  EXPECT_EQ(object->pixels[1], 0x0000FFu);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 3;
  info.bmiHeader.biHeight = 2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  BYTE rows[2 * 12];
  ASSERT_EQ(GetDIBits(0, bitmap, 0, 2, rows, &info, DIB_RGB_COLORS), 2);
  // Row 0 of a bottom-up DIB is the image's last row: blue, blue, blue.
  EXPECT_EQ(rows[0], 255);
  EXPECT_EQ(rows[2], 0);
  // Row 1 is the top row: red first (B, G, R order).
  EXPECT_EQ(rows[12 + 0], 0);
  EXPECT_EQ(rows[12 + 2], 255);
  // Writing the rows back gives the same pixels.
  HBITMAP copy = CreateBitmapFromPixels(3, 2, nullptr);
  ASSERT_EQ(SetDIBits(0, copy, 0, 2, rows, &info, DIB_RGB_COLORS), 2);
  EXPECT_EQ(GdiObjectFromHandle(copy)->pixels, object->pixels);
  // Cut DIBs are refused.
  for (std::size_t cut : {0, 10, 40, 44, 47, 52})
    EXPECT_EQ(CreateBitmapFromPackedDib(dib.data(), cut), 0u) << cut;
  DeleteObject(bitmap);
  DeleteObject(copy);
}

TEST_F(UiGdi, MemoryDcDrawsIntoItsBitmapWithColorrefOrder) {
  HBITMAP bitmap = CreateCompatibleBitmap(0, 20, 10);
  HDC dc = CreateCompatibleDC(0);
  SelectObject(dc, bitmap);
  RECT all{0, 0, 20, 10};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &all, red);
  EXPECT_EQ(GetPixel(dc, 3, 3), RGB(255, 0, 0));
  EXPECT_EQ(RGB(255, 0, 0), 0x000000FFu);  // 0x00BBGGRR
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  FrameRect(dc, &all, blue);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 19, 9), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 0, 0));
  // A null brush paints nothing.
  FillRect(dc, &all, GetStockObject(NULL_BRUSH));
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(255, 0, 0));
  RECT text{0, 0, 0, 0};
  int height = DrawTextW(dc, u"Проверка", -1, &text, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_GT(height, 5);
  EXPECT_GT(text.right, 20);
  DeleteDC(dc);
  EXPECT_EQ(GdiObjectFromHandle(bitmap)->pixels[5 * 20 + 5], 0xFF0000u);
  DeleteObject(bitmap);
  DeleteObject(red);
  DeleteObject(blue);
  EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // stock objects stay
  EXPECT_EQ(GetObjectType(GetStockObject(WHITE_BRUSH)), static_cast<DWORD>(OBJ_BRUSH));
}

// The parent's WM_CTLCOLORSTATIC answer colours a static before it paints.
HBRUSH g_back = 0;
int g_asked = 0;
LRESULT ColourParent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CTLCOLORSTATIC) {
    ++g_asked;
    SetTextColor(static_cast<HDC>(wparam), RGB(0, 128, 0));
    SetBkMode(static_cast<HDC>(wparam), TRANSPARENT);
    return g_back;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST_F(UiGdi, ControlsAskTheirParentForColoursBeforePainting) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ColourParent;
  window_class.lpszClassName = u"OrvexColourParent";
  RegisterClassW(&window_class);
  g_back = CreateSolidBrush(RGB(255, 255, 0));
  HWND parent = CreateWindowExW(0, u"OrvexColourParent", u"", WS_POPUP, 0, 0, 200, 100, 0, 0, 0, nullptr);
  HWND label = CreateWindowExW(0, WC_STATIC, u"Текст", WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 10, 100, 30, parent,
                               static_cast<HMENU>(5), 0, nullptr);
  ShowWindow(parent, SW_SHOW);
  g_asked = 0;
  std::string path = ::testing::TempDir() + "/ctlcolor.png";
  ASSERT_TRUE(RenderWindowToPng(label, path.c_str()));
  EXPECT_GE(g_asked, 1);
  QImage image(QString::fromStdString(path));
  std::remove(path.c_str());
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.pixelColor(95, 25), QColor(255, 255, 0));  // the brush behind the text
  bool green = false;
  for (int y = 0; y < image.height() && !green; ++y)
    for (int x = 0; x < image.width() && !green; ++x) green = image.pixelColor(x, y).green() > 60 &&
                                                              image.pixelColor(x, y).red() < 100 &&
                                                              image.pixelColor(x, y).blue() < 100;
  EXPECT_TRUE(green);  // the text colour set on the DC
  DestroyWindow(parent);
  DeleteObject(g_back);
}

}  // namespace
