/*
 * Tests image lists, icons, and the list, tree and static controls that show them, by comparing
 * pixels. Small bitmaps of known colours are built in memory and put into lists or icons, and a
 * window is then rendered to a PNG that is read back. The canvas window paints white and runs a
 * callback that the test supplies, so drawing calls happen inside a real WM_PAINT. Counting pixels
 * of one colour or probing single points then shows what was drawn, what was masked and what was
 * covered by an overlay.
 */
#include "platform/ui/imagelist.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/errors.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// Values are 0xRRGGBB, the form Rgb returns, while the RGB macro puts red in the low byte. Magenta
// is the same either way, so RGB(255, 0, 255) matches kMagenta.
constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kMagenta = 0xFF00FF,
                        kYellow = 0xFFFF00, kWhite = 0xFFFFFF, kBlack = 0x000000;

// Two 8x8 tiles side by side: the first red on the left half and magenta
// on the right, the second magenta with a green 4x4 centre.
HBITMAP TwoTiles() {
  std::vector<std::uint32_t> pixels(16 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      std::uint32_t& p = pixels[y * 16 + x];
      // x - 8 is the column within the second tile; the centre takes columns and rows 2 to 5. The
      // caller owns the bitmap returned.
      if (x < 8) p = x < 4 ? kRed : kMagenta;
      else p = (x - 8 >= 2 && x - 8 < 6 && y >= 2 && y < 6) ? kGreen : kMagenta;
    }
  return CreateBitmapFromPixels(16, 8, pixels.data());
}

// White where the tiles are magenta: the mask Add takes.
HBITMAP TwoTilesMask() {
  std::vector<std::uint32_t> pixels(16 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      // Must follow the same shapes as TwoTiles, or the mask would clear the wrong pixels.
      bool shows = x < 8 ? x < 4 : (x - 8 >= 2 && x - 8 < 6 && y >= 2 && y < 6);
      pixels[y * 16 + x] = shows ? kBlack : kWhite;
    }
  return CreateBitmapFromPixels(16, 8, pixels.data());
}

// An icon of one colour whose top half is clear.
HICON HalfIcon(int size, std::uint32_t colour) {
  // Mask pixels start black, meaning shown. The loop turns the first size / 2 rows white, so a
  // 16-pixel icon is clear in rows 0 to 7 and coloured in rows 8 to 15.
  std::vector<std::uint32_t> color(size * size, colour), mask(size * size, 0);
  for (int y = 0; y < size / 2; ++y)
    for (int x = 0; x < size; ++x) mask[y * size + x] = kWhite;
  HBITMAP c = CreateBitmapFromPixels(size, size, color.data());
  HBITMAP m = CreateBitmapFromPixels(size, size, mask.data());
  ICONINFO info{TRUE, 0, 0, m, c};
  HICON icon = CreateIconIndirect(&info);
  // Both bitmaps go before the icon is ever drawn, so the tests rely on the icon keeping its own
  // copy of the pixels.
  DeleteObject(c);
  DeleteObject(m);
  return icon;
}

// A window that paints white, then whatever the test asks.
std::function<void(HDC)>* g_paint = nullptr;
// The white fill is larger than the 120 by 80 canvas, so a pixel that the callback leaves alone
// reads as white.
LRESULT Canvas(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    RECT all{0, 0, 200, 200};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    if (g_paint) (*g_paint)(dc);
    EndPaint(hwnd, &paint);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::uint32_t Rgb(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFFu; }

// Each test gets a visible canvas window. Tests of controls make them as children of it and pass
// the control's own handle to Render.
class ImageLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Canvas;
    window_class.lpszClassName = u"OrvexImageCanvas";
    RegisterClassW(&window_class);
  }
  void SetUp() override {
    canvas = CreateWindowExW(0, u"OrvexImageCanvas", u"", WS_POPUP, 0, 0, 120, 80, 0, 0, 0, nullptr);
    ASSERT_NE(canvas, 0u);
    ShowWindow(canvas, SW_SHOW);
  }
  void TearDown() override {
    g_paint = nullptr;
    DestroyWindow(canvas);
  }
  // Renders a window and returns its pixels. g_paint points at this function's own parameter, so
  // it is valid only during the rendering call and is cleared straight after. With no callback the
  // canvas stays white, and control windows paint themselves.
  QImage Render(HWND window, std::function<void(HDC)> paint = {}) {
    g_paint = paint ? &paint : nullptr;
    std::string path = orvex::testing::PrivatePath("imagelist.png");
    EXPECT_TRUE(RenderWindowToPng(window, path.c_str()));
    g_paint = nullptr;
    // QImage reads the file in its constructor, so the file can be removed before the image is
    // used.
    QImage image(QString::fromStdString(path));
    std::remove(path.c_str());
    return image.convertToFormat(QImage::Format_RGB32);
  }
  static int CountOf(const QImage& image, std::uint32_t rgb) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += Rgb(image, x, y) == rgb;
    return n;
  }
  HWND canvas = 0;
};

struct Point {
  int x, y;
  std::uint32_t rgb;
};
// build fills a fresh 8 by 8 list; count is the number of images expected after it, and drawn is
// whether ImageList_Draw should report success for index and flags.
struct OpCase {
  const char* name;
  std::function<void(HIMAGELIST)> build;
  int index;
  UINT flags;
  bool drawn;
  int count;
  std::vector<Point> points;  // in the canvas; the image is drawn at (10, 10)
};

// Points are canvas positions, so (13, 13) is pixel (3, 3) of the image: inside the red half of
// tile 0 and inside the green centre of tile 1. An image covers 10 to 17 both ways, which is why
// (18, 18) and (20, 20) stay white.
TEST_F(ImageLists, OperationsDrawTheImagesTheyMade) {
  const std::vector<OpCase> cases = {
      {"add without a mask keeps every pixel", [](HIMAGELIST l) { HBITMAP b = TwoTiles(); ImageList_Add(l, b, 0); DeleteObject(b); },
       0, ILD_NORMAL, true, 2, {{11, 11, kRed}, {16, 11, kMagenta}, {20, 20, kWhite}}},
      {"add with a mask clears its white pixels", [](HIMAGELIST l) {
         HBITMAP b = TwoTiles(), m = TwoTilesMask();
         ImageList_Add(l, b, m);
         DeleteObject(b);
         DeleteObject(m);
       }, 0, ILD_TRANSPARENT, true, 2, {{11, 11, kRed}, {16, 11, kWhite}}},
      {"add masked clears the mask colour", [](HIMAGELIST l) { HBITMAP b = TwoTiles(); ImageList_AddMasked(l, b, RGB(255, 0, 255)); DeleteObject(b); },
       1, ILD_TRANSPARENT, true, 2, {{10, 10, kWhite}, {13, 13, kGreen}, {17, 17, kWhite}}},
      {"the overlay draws over the image", [](HIMAGELIST l) {
         HBITMAP b = TwoTiles();
         ImageList_AddMasked(l, b, RGB(255, 0, 255));
         DeleteObject(b);
         // Image 1 becomes overlay 1. Canvas point (14, 12) is pixel (4, 2), clear in tile 0 but
         // green in tile 1, so green there can only come from the overlay.
         ImageList_SetOverlayImage(l, 1, 1);
       }, 0, ILD_TRANSPARENT | INDEXTOOVERLAYMASK(1), true, 2, {{10, 10, kRed}, {13, 13, kGreen}, {14, 12, kGreen}, {17, 11, kWhite}, {16, 16, kWhite}}},
      {"an overlay never set draws nothing more", [](HIMAGELIST l) { HBITMAP b = TwoTiles(); ImageList_AddMasked(l, b, RGB(255, 0, 255)); DeleteObject(b); },
       0, INDEXTOOVERLAYMASK(2), true, 2, {{10, 10, kRed}, {13, 13, kRed}, {14, 13, kWhite}}},
      {"the mask is black where the image shows", [](HIMAGELIST l) { HBITMAP b = TwoTiles(); ImageList_AddMasked(l, b, RGB(255, 0, 255)); DeleteObject(b); },
       0, ILD_MASK, true, 2, {{11, 11, kBlack}, {16, 11, kWhite}}},
      {"an icon is appended scaled to the list", [](HIMAGELIST l) { HICON i = HalfIcon(16, kBlue); EXPECT_EQ(ImageList_AddIcon(l, i), 0); DestroyIcon(i); },
       0, ILD_NORMAL, true, 1, {{12, 11, kWhite}, {12, 16, kBlue}, {17, 17, kBlue}, {18, 18, kWhite}}},
      {"an icon replaces an image in place", [](HIMAGELIST l) {
         HBITMAP b = TwoTiles();
         ImageList_Add(l, b, 0);
         DeleteObject(b);
         HICON i = HalfIcon(8, kYellow);
         EXPECT_EQ(ImageList_ReplaceIcon(l, 0, i), 0);
         // The list holds two images, so index 5 fails, and the count of 2 shows that nothing was
         // appended.
         EXPECT_EQ(ImageList_ReplaceIcon(l, 5, i), -1);
         DestroyIcon(i);
       }, 0, ILD_NORMAL, true, 2, {{11, 11, kWhite}, {11, 16, kYellow}}},
      {"removing shifts the images down", [](HIMAGELIST l) {
         HBITMAP b = TwoTiles();
         ImageList_AddMasked(l, b, RGB(255, 0, 255));
         DeleteObject(b);
         // Tile 1 moves down to index 0, so drawing index 0 now gives the green centre and a clear
         // corner.
         EXPECT_TRUE(ImageList_Remove(l, 0));
       }, 0, ILD_NORMAL, true, 1, {{11, 11, kWhite}, {13, 13, kGreen}}},
      {"removing all empties the list", [](HIMAGELIST l) {
         HBITMAP b = TwoTiles();
         ImageList_Add(l, b, 0);
         DeleteObject(b);
         // Index -1 stands for every image.
         EXPECT_TRUE(ImageList_Remove(l, -1));
       }, 0, ILD_NORMAL, false, 0, {{11, 11, kWhite}}},
      {"an index past the end draws nothing", [](HIMAGELIST l) { HBITMAP b = TwoTiles(); ImageList_Add(l, b, 0); DeleteObject(b); },
       2, ILD_NORMAL, false, 2, {{11, 11, kWhite}}},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    HIMAGELIST list = ImageList_Create(8, 8, ILC_COLOR32 | ILC_MASK, 4, 4);
    ASSERT_NE(list, 0u);
    c.build(list);
    EXPECT_EQ(ImageList_GetImageCount(list), c.count);
    BOOL drawn = FALSE;
    // The callback runs inside Render, so drawn is set before it is checked; it would stay FALSE
    // if no paint came.
    QImage image = Render(canvas, [&](HDC dc) { drawn = ImageList_Draw(list, c.index, dc, 10, 10, c.flags); });
    EXPECT_EQ(drawn != FALSE, c.drawn);
    for (const Point& p : c.points) EXPECT_EQ(Rgb(image, p.x, p.y), p.rgb) << p.x << "," << p.y;
    EXPECT_TRUE(ImageList_Destroy(list));
    // The handle died with the first call, so destroying it again must fail and its count must
    // read 0.
    EXPECT_FALSE(ImageList_Destroy(list));
    EXPECT_EQ(ImageList_GetImageCount(list), 0);
  }
}

TEST_F(ImageLists, BadArgumentsFail) {
  EXPECT_EQ(ImageList_Create(0, 8, ILC_COLOR32, 1, 1), 0u);
  HIMAGELIST list = ImageList_Create(8, 8, ILC_COLOR32, 1, 1);
  EXPECT_EQ(ImageList_Add(list, 0, 0), -1);
  // Index -1 asks to append, but there is no icon to append.
  EXPECT_EQ(ImageList_ReplaceIcon(list, -1, 0), -1);
  // Overlay numbers have four bits in the draw flags, so 15 is the highest and 16 is out of range.
  EXPECT_FALSE(ImageList_SetOverlayImage(list, 0, 16));
  EXPECT_FALSE(ImageList_SetOverlayImage(list, 0, 1));  // no image 0 yet
  // A bitmap narrower than one image adds nothing.
  std::uint32_t pixel = kRed;
  // One pixel across holds no whole image of width 8.
  HBITMAP small = CreateBitmapFromPixels(1, 1, &pixel);
  EXPECT_EQ(ImageList_Add(list, small, 0), -1);
  DeleteObject(small);
  ImageList_Destroy(list);
  ICONINFO no_colour{TRUE, 0, 0, 0, 0};
  EXPECT_EQ(CreateIconIndirect(&no_colour), 0u);
  EXPECT_EQ(CreateIconIndirect(nullptr), 0u);
}

// Through comctl32's export, as callers that bind it at run time reach it.
TEST_F(ImageLists, SetImageCountGrowsWithBlankImagesAndShrinksFromTheEnd) {
  HMODULE comctl = LoadLibraryW(u"comctl32.dll");
  ASSERT_NE(comctl, 0u);
  auto set_count = reinterpret_cast<BOOL (*)(HIMAGELIST, UINT)>(GetProcAddress(comctl, "ImageList_SetImageCount"));
  ASSERT_NE(set_count, nullptr);
  HIMAGELIST list = ImageList_Create(8, 8, ILC_COLOR32 | ILC_MASK, 4, 4);
  HBITMAP tiles = TwoTiles();
  ASSERT_EQ(ImageList_AddMasked(list, tiles, RGB(255, 0, 255)), 0);
  DeleteObject(tiles);
  ASSERT_TRUE(ImageList_SetOverlayImage(list, 1, 1));

  // Two images grow to five, so indexes 2 to 4 are new and blank.
  ASSERT_TRUE(set_count(list, 5));
  EXPECT_EQ(ImageList_GetImageCount(list), 5);
  ui::IconPixels pixels;
  ASSERT_TRUE(ui::ImageListPixels(list, 4, &pixels));
  EXPECT_EQ(pixels.cx, 8);
  // The top byte is alpha; 0 there means the pixel is clear whatever its colour bits hold.
  for (std::uint32_t p : pixels.argb) EXPECT_EQ(p >> 24, 0u);  // blank: nothing shows
  QImage image = Render(canvas, [&](HDC dc) { EXPECT_TRUE(ImageList_Draw(list, 4, dc, 10, 10, ILD_TRANSPARENT)); });
  EXPECT_EQ(CountOf(image, kWhite), image.width() * image.height());
  // The images there before stay as they were.
  image = Render(canvas, [&](HDC dc) { ImageList_Draw(list, 1, dc, 10, 10, ILD_TRANSPARENT); });
  EXPECT_EQ(Rgb(image, 13, 13), kGreen);

  // Shrinking drops the last images, and an overlay that showed one of them.
  ASSERT_TRUE(set_count(list, 1));
  EXPECT_EQ(ImageList_GetImageCount(list), 1);
  // The overlay pointed at image 1, which the shrink removed, so its index is back to -1.
  EXPECT_EQ(ImageList_GetOverlayIndex(list, 1), -1);
  image = Render(canvas, [&](HDC dc) { ImageList_Draw(list, 0, dc, 10, 10, ILD_TRANSPARENT); });
  EXPECT_EQ(Rgb(image, 11, 11), kRed);
  EXPECT_TRUE(ImageList_SetImageCount(list, 0));
  EXPECT_EQ(ImageList_GetImageCount(list), 0);
  EXPECT_TRUE(ImageList_Destroy(list));

  // Only image lists have a count.
  HICON icon = HalfIcon(8, kBlue);
  // Tries a null handle, the list destroyed above, a made-up number and a live handle of another
  // kind.
  for (HIMAGELIST bogus : {HIMAGELIST{0}, list, HIMAGELIST{0x1234}, static_cast<HIMAGELIST>(icon)}) {
    // Reset on each turn, so the error read below must come from this call and not from the one
    // before.
    SetLastError(0);
    EXPECT_FALSE(set_count(bogus, 3)) << bogus;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  DestroyIcon(icon);
  FreeLibrary(comctl);
}

TEST_F(ImageLists, IconsDrawWithTheirMaskAndAtAnySize) {
  HICON icon = HalfIcon(8, kBlue);
  ASSERT_NE(icon, 0u);
  int cx = 0, cy = 0;
  EXPECT_TRUE(GetIconSize(icon, &cx, &cy));
  EXPECT_EQ(cx, 8);
  QImage image = Render(canvas, [&](HDC dc) {
    EXPECT_TRUE(DrawIcon(dc, 10, 10, icon));
    // Stretched to twice its size, the icon is clear in rows 10 to 17 and blue in rows 18 to 25,
    // so (45, 15) is white and (55, 25) lies on the last blue row.
    EXPECT_TRUE(DrawIconEx(dc, 40, 10, icon, 16, 16, 0, 0, DI_NORMAL));
    // Zero width and height here mean the icon's own size. DI_MASK draws the mask alone, and (72,
    // 16) is icon pixel (2, 6), in the shown half, so it is black.
    EXPECT_TRUE(DrawIconEx(dc, 70, 10, icon, 0, 0, 0, 0, DI_MASK));
  });
  EXPECT_EQ(Rgb(image, 12, 11), kWhite);
  EXPECT_EQ(Rgb(image, 12, 16), kBlue);
  EXPECT_EQ(Rgb(image, 45, 15), kWhite);
  EXPECT_EQ(Rgb(image, 45, 20), kBlue);
  EXPECT_EQ(Rgb(image, 55, 25), kBlue);
  EXPECT_EQ(Rgb(image, 72, 16), kBlack);
  // A memory DC over a bitmap takes the icon into the bitmap's pixels.
  std::vector<std::uint32_t> white(8 * 8, kWhite);
  HBITMAP bitmap = CreateBitmapFromPixels(8, 8, white.data());
  HDC memory = CreateCompatibleDC(0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  EXPECT_TRUE(DrawIcon(memory, 0, 0, icon));
  // The bitmap is taken out of the DC before either is deleted, as GDI requires.
  SelectObject(memory, old);
  DeleteDC(memory);
  // Pixels are indexed row * 8 + column: row 1 is in the clear half and keeps the white, row 6
  // takes the icon's blue.
  EXPECT_EQ(GdiObjectFromHandle(bitmap)->pixels[1 * 8 + 1], kWhite);
  EXPECT_EQ(GdiObjectFromHandle(bitmap)->pixels[6 * 8 + 1], kBlue);
  DeleteObject(bitmap);
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_FALSE(DrawIcon(GetDC(canvas), 0, 0, icon));
}

// Resource 300 offers images of different content per size, so the colours show which one was
// picked as well as GetIconSize does. No resource 301 is there to load, as an icon or as a bitmap.
TEST_F(ImageLists, IconResourcesLoadTheNearestSize) {
  HICON large = LoadIconW(0, MAKEINTRESOURCEW(300));
  ASSERT_NE(large, 0u);
  int cx = 0, cy = 0;
  GetIconSize(large, &cx, &cy);
  EXPECT_EQ(cx, 32);
  EXPECT_EQ(cy, 32);
  HICON small = static_cast<HICON>(LoadImageW(0, MAKEINTRESOURCEW(300), IMAGE_ICON, 16, 16, 0));
  ASSERT_NE(small, 0u);
  GetIconSize(small, &cx, &cy);
  EXPECT_EQ(cx, 16);
  QImage image = Render(canvas, [&](HDC dc) {
    DrawIcon(dc, 0, 0, large);
    DrawIcon(dc, 50, 0, small);
  });
  EXPECT_EQ(Rgb(image, 16, 16), kGreen);
  // The small icon is drawn at x = 50, so this is its pixel (8, 3).
  EXPECT_EQ(Rgb(image, 58, 3), kRed);     // the top half shows
  EXPECT_EQ(Rgb(image, 58, 12), kWhite);  // the bottom half is clear
  DestroyIcon(large);
  DestroyIcon(small);
  EXPECT_EQ(LoadIconW(0, MAKEINTRESOURCEW(301)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadImageW(0, MAKEINTRESOURCEW(301), IMAGE_BITMAP, 0, 0, 0), 0u);
}

// A 4-bit icon image of 4 by 2 pixels: palette 0 black, 1 red, 2 blue;
// the top row red, the bottom row blue but for its last pixel, which the
// mask clears.
std::vector<BYTE> FourBitIconImage() {
  // 40 bytes of header, 16 palette entries of 4 bytes, two colour rows and two mask rows of 4
  // bytes each: 120 in all. Rows are padded to 4 bytes.
  std::vector<BYTE> dib(40 + 16 * 4 + 2 * 4 + 2 * 4, 0);
  // Header size, width and height. The height is 4 for a 2-row image because in icon data it
  // counts the colour rows and the mask rows together.
  const std::uint32_t header[] = {40, 4, 4};
  std::memcpy(dib.data(), header, sizeof(header));
  dib[12] = 1;   // planes
  dib[14] = 4;   // bit count
  dib[40 + 4 + 2] = 0xFF;  // palette 1: red (blue, green, red, 0)
  dib[40 + 8 + 0] = 0xFF;  // palette 2: blue
  BYTE* pixels = dib.data() + 40 + 64;
  // Each byte holds two pixels, so two bytes of 0x22 make four pixels of palette entry 2.
  pixels[0] = pixels[1] = 0x22;  // bottom row first
  pixels[4] = pixels[5] = 0x11;
  BYTE* mask = pixels + 8;
  // The leftmost pixel is the highest bit, so bits 7 to 4 are the four pixels and 0x10 marks the
  // last.
  mask[0] = 0x10;  // bottom row, fourth pixel clear
  return dib;
}

TEST_F(ImageLists, TheSystemWarningIconIsSharedAndYellow) {
  HICON warning = LoadIconW(0, IDI_WARNING);
  ASSERT_NE(warning, 0u);
  // The same handle comes back on a second load; a request for another size must give a different
  // one.
  EXPECT_EQ(LoadIconW(0, IDI_WARNING), warning);
  ui::IconPixels pixels;
  ASSERT_TRUE(ui::IconPixelsOf(warning, &pixels));
  ASSERT_EQ(pixels.cx, 32);
  EXPECT_EQ(pixels.argb[0], 0u);                       // a transparent corner
  EXPECT_EQ(pixels.argb[26 * 32 + 8], 0xFFFFCC00u);     // inside the triangle
  EXPECT_NE(LoadIconSized(0, IDI_WARNING, 16, 16), warning);
  EXPECT_EQ(LoadIconW(0, MAKEINTRESOURCEW(32516)), 0u);  // no other system icon
}

TEST_F(ImageLists, AnIconIsMadeFromOneImagesBytesAtTheSizeAsked) {
  const std::vector<BYTE> dib = FourBitIconImage();
  // Width and height 0, with no default-size flag, keep the image's own 4 by 2.
  HICON own = CreateIconFromResourceEx(dib.data(), static_cast<DWORD>(dib.size()), TRUE, 0x00030000, 0, 0, 0);
  ASSERT_NE(own, 0u);
  ui::IconPixels pixels;
  ASSERT_TRUE(ui::IconPixelsOf(own, &pixels));
  ASSERT_EQ(pixels.cx, 4);
  ASSERT_EQ(pixels.cy, 2);
  EXPECT_EQ(pixels.argb[0], 0xFFFF0000u);
  EXPECT_EQ(pixels.argb[4], 0xFF0000FFu);
  // Index 7 is row 1, column 3: the pixel that the mask clears.
  EXPECT_EQ(pixels.argb[7], 0u);
  DestroyIcon(own);

  HICON doubled = CreateIconFromResourceEx(dib.data(), static_cast<DWORD>(dib.size()), TRUE, 0x00030000, 8, 4, 0);
  ASSERT_NE(doubled, 0u);
  ASSERT_TRUE(ui::IconPixelsOf(doubled, &pixels));
  ASSERT_EQ(pixels.cx, 8);
  ASSERT_EQ(pixels.cy, 4);
  // Each source pixel becomes a 2 by 2 block: (7, 1) comes from source (3, 0), red; (0, 2) from
  // (0, 1), blue; and (6, 3) from (3, 1), the clear one.
  EXPECT_EQ(pixels.argb[1 * 8 + 7], 0xFFFF0000u);
  EXPECT_EQ(pixels.argb[2 * 8 + 0], 0xFF0000FFu);
  EXPECT_EQ(pixels.argb[3 * 8 + 6], 0u);
  DestroyIcon(doubled);

  // Three refusals: a version other than 0x00030000, 30 bytes where the header alone takes 40, and
  // FALSE, which asks for a cursor.
  EXPECT_EQ(CreateIconFromResourceEx(dib.data(), static_cast<DWORD>(dib.size()), TRUE, 0x00020000, 0, 0, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateIconFromResourceEx(dib.data(), 30, TRUE, 0x00030000, 0, 0, 0), 0u);
  EXPECT_EQ(CreateIconFromResourceEx(dib.data(), static_cast<DWORD>(dib.size()), FALSE, 0x00030000, 0, 0, 0), 0u);
}

TEST_F(ImageLists, AnIconStaticShowsItsIcon) {
  HWND label = CreateWindowExW(0, WC_STATIC, u"", WS_CHILD | WS_VISIBLE | SS_ICON, 0, 0, 40, 40, canvas,
                               static_cast<HMENU>(7), 0, nullptr);
  HICON icon = HalfIcon(16, kRed);
  // The message returns the icon shown before, and there was none.
  EXPECT_EQ(SendMessageW(label, STM_SETICON, icon, 0), 0);
  EXPECT_EQ(static_cast<HICON>(SendMessageW(label, STM_GETICON, 0, 0)), icon);
  QImage image = Render(label);
  EXPECT_EQ(Rgb(image, 5, 12), kRed);
  // Row 3 is in the icon's clear half. The background colour is the control's own affair, so the
  // test only says it is not red.
  EXPECT_NE(Rgb(image, 5, 3), kRed);
  DestroyWindow(label);
  DestroyIcon(icon);
}

// A 16x16 list: image 0 red, image 1 a green centre (the overlay), state
// images 2 and 3 (unchecked, checked) grey and blue squares.
HIMAGELIST ItemImages() {
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 4, 4);
  // A strip of two 16 by 16 images that starts all magenta, the colour AddMasked clears; image 1
  // thus shows only its 6 by 6 green centre, 36 pixels.
  std::vector<std::uint32_t> pixels(16 * 16 * 2, kMagenta);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      pixels[y * 32 + x] = kRed;
      if (x >= 5 && x < 11 && y >= 5 && y < 11) pixels[y * 32 + 16 + x] = kGreen;
    }
  HBITMAP bitmap = CreateBitmapFromPixels(32, 16, pixels.data());
  ImageList_AddMasked(list, bitmap, RGB(255, 0, 255));
  DeleteObject(bitmap);
  ImageList_SetOverlayImage(list, 1, 1);
  return list;
}

// Two 12 by 12 squares without a mask, grey then blue. State numbers start at 1, so state 1 shows
// the grey image 0 and state 2 the blue image 1. The caller destroys the list.
HIMAGELIST StateImages() {
  HIMAGELIST list = ImageList_Create(12, 12, ILC_COLOR32, 2, 2);
  std::vector<std::uint32_t> pixels(24 * 12);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 24; ++x) pixels[y * 24 + x] = x < 12 ? 0x808080u : kBlue;
  HBITMAP bitmap = CreateBitmapFromPixels(24, 12, pixels.data());
  ImageList_Add(list, bitmap, 0);
  DeleteObject(bitmap);
  return list;
}

TEST_F(ImageLists, AListItemShowsItsStateImageImageAndOverlay) {
  HWND list = CreateWindowExW(0, WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 120, 80, canvas,
                              static_cast<HMENU>(8), 0, nullptr);
  ASSERT_NE(list, 0u);
  LVCOLUMNW column{LVCF_WIDTH | LVCF_TEXT, LVCFMT_LEFT, 110, const_cast<LPWSTR>(u"Имя"), 0, 0};
  SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  HIMAGELIST images = ItemImages(), states = StateImages();
  EXPECT_EQ(SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, images), 0);
  EXPECT_EQ(static_cast<HIMAGELIST>(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0)), images);
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_STATE;
  item.pszText = const_cast<LPWSTR>(u"файл");
  item.iImage = 0;
  item.state = INDEXTOOVERLAYMASK(1);
  item.stateMask = LVIS_OVERLAYMASK;
  ASSERT_EQ(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)), 0);
  QImage image = Render(list);
  const int red = CountOf(image, kRed), green = CountOf(image, kGreen);
  // 256 red pixels less the 36 under the overlay leave 220. The exact count also shows that the
  // image is drawn once and unscaled.
  EXPECT_EQ(red, 16 * 16 - 36);  // the overlay's 6x6 centre covers the rest
  EXPECT_EQ(green, 36);
  // Without the overlay the whole image shows.
  LVITEMW clear{};
  // The mask names the overlay bits and state stays 0, so only those bits are cleared.
  clear.stateMask = LVIS_OVERLAYMASK;
  SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&clear));
  image = Render(list);
  EXPECT_EQ(CountOf(image, kRed), 16 * 16);
  EXPECT_EQ(CountOf(image, kGreen), 0);
  // A state image list draws the check boxes: checked is state image 2.
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_STATE, states);
  image = Render(list);
  // An unchecked item has state 1, so the grey square of 12 by 12 appears, 144 pixels, and no
  // blue.
  EXPECT_EQ(CountOf(image, 0x808080u), 12 * 12);
  EXPECT_EQ(CountOf(image, kBlue), 0);
  LVITEMW check{};
  check.state = INDEXTOSTATEIMAGEMASK(2);
  check.stateMask = LVIS_STATEIMAGEMASK;
  SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&check));
  image = Render(list);
  EXPECT_EQ(CountOf(image, kBlue), 12 * 12);
  // Red is still the full 256, so the check box image stands beside the item's image and does not
  // cover it.
  EXPECT_EQ(CountOf(image, kRed), 16 * 16);
  DestroyWindow(list);
  ImageList_Destroy(images);
  ImageList_Destroy(states);
}

TEST_F(ImageLists, ATreeItemShowsItsImageOrItsSelectedImage) {
  HWND tree = CreateWindowExW(0, WC_TREEVIEW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 120, 80, canvas,
                              static_cast<HMENU>(9), 0, nullptr);
  ASSERT_NE(tree, 0u);
  HIMAGELIST images = ItemImages();
  TVINSERTSTRUCTW insert{};
  insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  insert.item.pszText = const_cast<LPWSTR>(u"диск");
  insert.item.iImage = 0;
  insert.item.iSelectedImage = 1;
  auto item = static_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  ASSERT_NE(item, 0u);
  // No image list is set yet, so no red here shows that the red counted later comes from the list.
  EXPECT_EQ(CountOf(Render(tree), kRed), 0);
  EXPECT_EQ(SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, images), 0);
  EXPECT_EQ(static_cast<HIMAGELIST>(SendMessageW(tree, TVM_GETIMAGELIST, TVSIL_NORMAL, 0)), images);
  EXPECT_EQ(CountOf(Render(tree), kRed), 16 * 16);
  // Selected, it shows its selected image.
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, item);
  QImage selected = Render(tree);
  // Image 1 takes the place of image 0 and is not laid over it: the red is gone and only the 36
  // green pixels remain.
  EXPECT_EQ(CountOf(selected, kRed), 0);
  EXPECT_EQ(CountOf(selected, kGreen), 36);
  DestroyWindow(tree);
  ImageList_Destroy(images);
}

}  // namespace
