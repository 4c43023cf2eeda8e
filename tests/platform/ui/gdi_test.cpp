/*
 * Exercises a GDI and window layer through Win32-style calls in namespace win, and checks the
 * results pixel by pixel. Drawing tests select a bitmap or DIB section into a memory DC, paint,
 * and read back with GetPixel, through the section's own bits, or from the bitmap object's pixels.
 * Control tests render a window to a PNG, load it with QImage and look for the expected colours.
 * Two colour orders meet here: bitmap pixels are 0x00RRGGBB, while COLORREF values are 0x00BBGGRR.
 * The window procedures are plain functions, so they share brushes, counters and the saved old
 * procedure with the tests through globals, which have to be set before a message needs them.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// GoogleTest calls SetUpTestSuite once, ahead of the suite's first test, so the UI that StartUi
// brings up is shared by the tests. Window classes registered by one test are therefore still
// there for the next.
class UiGdi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
};

// A packed 8-bit DIB as a bitmap resource holds it: header, palette, then
// bottom-up rows padded to four bytes.
std::vector<BYTE> PackedDib8(int width, int height, const std::vector<RGBQUAD>& palette,
                             const std::vector<BYTE>& top_down_indexes) {
  // Zero-filling also leaves biCompression at BI_RGB, which is 0, so only the fields that differ
  // from zero are set below.
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(header);
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 8;
  // A zero here would mean a full 256-entry table for an 8-bit DIB, and a reader would look for
  // the pixels too far on.
  header.biClrUsed = static_cast<DWORD>(palette.size());
  std::vector<BYTE> out(sizeof(header));
  std::memcpy(out.data(), &header, sizeof(header));
  for (const RGBQUAD& q : palette) out.insert(out.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, 0});
  // Rounds up to a multiple of four: width 3 gives 6 & ~3 = 4, so each row gets one padding byte.
  int stride = (width + 3) & ~3;
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) out.push_back(top_down_indexes[y * width + x]);
    for (int x = width; x < stride; ++x) out.push_back(0);
  }
  return out;
}

TEST_F(UiGdi, PackedDibsReadBottomUpAndWriteBackAs24BitRows) {
  // RGBQUAD lists blue first, then green and red, so {0, 0, 255, 0} is red.
  std::vector<RGBQUAD> palette{{0, 0, 255, 0}, {255, 0, 0, 0}};  // red, blue
  // The block is 40 header bytes, 8 palette bytes and two 4-byte rows, 56 in all. Of the cut
  // lengths tried at the end, 0 and 10 stop inside the header, 40, 44 and 47 leave the palette
  // incomplete, and 52 lacks the second row.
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
  // Three 24-bit pixels take 9 bytes and are padded to 12 per row.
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
  // The same info describes the rows in both directions, so a row-order or channel-order mistake
  // made in just one of them shows up in the comparison below.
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
  // FrameRect draws a border one pixel wide inside the rectangle. The right and bottom edges are
  // exclusive, so the far corner is (19, 9) and (1, 1) keeps the red fill.
  FrameRect(dc, &all, blue);
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 19, 9), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 0, 0));
  // A null brush paints nothing.
  FillRect(dc, &all, GetStockObject(NULL_BRUSH));
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(255, 0, 0));
  // DT_CALCRECT only measures: it widens this empty rectangle to fit the text and draws nothing,
  // so the red pixels checked later stay as they are.
  RECT text{0, 0, 0, 0};
  int height = DrawTextW(dc, u"Проверка", -1, &text, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_GT(height, 5);
  EXPECT_GT(text.right, 20);
  DeleteDC(dc);
  // Row 5, column 5 of a 20-pixel-wide bitmap is index 105. The drawing outlives the DC, and red
  // reads 0xFF0000 here where GetPixel gave 0x0000FF.
  EXPECT_EQ(GdiObjectFromHandle(bitmap)->pixels[5 * 20 + 5], 0xFF0000u);
  DeleteObject(bitmap);
  DeleteObject(red);
  DeleteObject(blue);
  EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // stock objects stay
  EXPECT_EQ(GetObjectType(GetStockObject(WHITE_BRUSH)), static_cast<DWORD>(OBJ_BRUSH));
}

// The parent's WM_CTLCOLORSTATIC answer colours a static before it paints.
HBRUSH g_back = 0;
// Counts WM_CTLCOLORSTATIC messages, so a test can tell that the parent was really asked.
int g_asked = 0;
// wparam carries the DC the static is about to paint with, so colours set on it take effect in the
// child's own drawing. The returned brush fills the background and has to stay alive until the
// painting is done.
LRESULT ColourParent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CTLCOLORSTATIC) {
    ++g_asked;
    SetTextColor(static_cast<HDC>(wparam), RGB(0, 128, 0));
    // With OPAQUE the text cells would be filled with the DC's background colour, hiding the
    // returned brush behind the letters.
    SetBkMode(static_cast<HDC>(wparam), TRANSPARENT);
    return g_back;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A 200 by 100 popup that colours its statics yellow and green.
HWND MakeColourParent() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ColourParent;
  window_class.lpszClassName = u"OrvexColourParent";
  // Two tests come through here. The result is not checked, because a repeated registration names
  // the same procedure.
  RegisterClassW(&window_class);
  // Each call makes a new brush and overwrites the handle, so the caller deletes g_back after
  // destroying the window and before calling again.
  g_back = CreateSolidBrush(RGB(255, 255, 0));
  return CreateWindowExW(0, u"OrvexColourParent", u"", WS_POPUP, 0, 0, 200, 100, 0, 0, 0, nullptr);
}

TEST_F(UiGdi, ControlsAskTheirParentForColoursBeforePainting) {
  HWND parent = MakeColourParent();
  HWND label = CreateWindowExW(0, WC_STATIC, u"Текст", WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 10, 100, 30, parent,
                               static_cast<HMENU>(5), 0, nullptr);
  ShowWindow(parent, SW_SHOW);
  // Reset after ShowWindow, so that only questions asked during the rendering count.
  g_asked = 0;
  std::string path = orvex::testing::PrivatePath("ctlcolor.png");
  // Only the label is rendered, so image coordinates start at its own corner, not the parent's. In
  // its 100 by 30 area, (95, 25) lies near the bottom right, clear of the text.
  ASSERT_TRUE(RenderWindowToPng(label, path.c_str()));
  EXPECT_GE(g_asked, 1);
  QImage image(QString::fromStdString(path));
  std::remove(path.c_str());
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.pixelColor(95, 25), QColor(255, 255, 0));  // the brush behind the text
  // The limits allow for smoothed letter edges. Pure text is (0, 128, 0) and passes; the yellow
  // background has red 255 and fails; a half-covered edge, about (127, 191, 0), fails too. One
  // well-covered pixel is enough.
  bool green = false;
  for (int y = 0; y < image.height() && !green; ++y)
    for (int x = 0; x < image.width() && !green; ++x) green = image.pixelColor(x, y).green() > 60 &&
                                                              image.pixelColor(x, y).red() < 100 &&
                                                              image.pixelColor(x, y).blue() < 100;
  EXPECT_TRUE(green);  // the text colour set on the DC
  DestroyWindow(parent);
  DeleteObject(g_back);
}

// An edit asks its parent for its text colour before it paints:
// WM_CTLCOLOREDIT, and WM_CTLCOLORSTATIC when it is read-only.
UINT g_edit_asked = 0;
// Notes which of the two messages came last, so the test can tell an editable control from a
// read-only one. The stock brush it returns needs no deletion.
LRESULT RedEditParent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CTLCOLOREDIT || message == WM_CTLCOLORSTATIC) {
    g_edit_asked = message;
    SetTextColor(static_cast<HDC>(wparam), RGB(255, 0, 0));
    return static_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST_F(UiGdi, AnEditTakesItsParentsTextColour) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = RedEditParent;
  window_class.lpszClassName = u"OrvexRedEditParent";
  RegisterClassW(&window_class);
  // Both values are unsigned long because a braced list in a range-for needs a single element
  // type.
  for (const DWORD read_only : {0ul, static_cast<unsigned long>(ES_READONLY)}) {
    HWND parent = CreateWindowExW(0, u"OrvexRedEditParent", u"", WS_POPUP, 0, 0, 200, 100, 0, 0, 0, nullptr);
    HWND edit = CreateWindowExW(0, WC_EDIT, u"ЖЖЖЖЖЖ", WS_CHILD | WS_VISIBLE | ES_MULTILINE | read_only, 0, 0, 200,
                                100, parent, static_cast<HMENU>(5), 0, nullptr);
    ShowWindow(parent, SW_SHOW);
    // Cleared on each pass, so the message from the editable control cannot stand in for the
    // read-only one's.
    g_edit_asked = 0;
    const std::string path = orvex::testing::PrivatePath("red_edit.png");
    ASSERT_TRUE(RenderWindowToPng(edit, path.c_str()));
    EXPECT_EQ(g_edit_asked, read_only ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
    QImage image(QString::fromStdString(path));
    std::remove(path.c_str());
    ASSERT_FALSE(image.isNull());
    // The white background also has red 255, so it is the low green and blue that single out the
    // text.
    bool red = false;
    for (int y = 0; y < image.height() && !red; ++y)
      for (int x = 0; x < image.width() && !red; ++x)
        red = image.pixelColor(x, y).red() > 180 && image.pixelColor(x, y).green() < 80 &&
              image.pixelColor(x, y).blue() < 80;
    EXPECT_TRUE(red) << read_only;
    DestroyWindow(parent);
  }
}

// A static whose procedure was replaced: its WM_PAINT paints it, and what
// it hands on to the old procedure paints as the control would.
WNDPROC g_static_proc = nullptr;
// Paints the whole client area itself and never passes WM_PAINT on, so neither the control's text
// nor the parent's colours appear. Other messages still reach the old procedure, which keeps the
// control working.
LRESULT PaintsBlue(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_PAINT) return CallWindowProcW(g_static_proc, hwnd, message, wparam, lparam);
  PAINTSTRUCT paint{};
  // BeginPaint validates the update region and must be paired with EndPaint; without the pair the
  // window would keep being asked to paint.
  HDC dc = BeginPaint(hwnd, &paint);
  RECT client{};
  GetClientRect(hwnd, &client);
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  FillRect(dc, &client, blue);
  DeleteObject(blue);
  EndPaint(hwnd, &paint);
  return 0;
}
// Passes everything on, WM_PAINT included, so the result should look like a static that was never
// subclassed.
LRESULT HandsOn(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return CallWindowProcW(g_static_proc, hwnd, message, wparam, lparam);
}

TEST_F(UiGdi, ASubclassedStaticPaintsThroughItsNewProcedure) {
  HWND parent = MakeColourParent();
  HWND painted = CreateWindowExW(0, WC_STATIC, u"Текст", WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 100, 50, parent,
                                 static_cast<HMENU>(5), 0, nullptr);
  HWND handed = CreateWindowExW(0, WC_STATIC, u"Текст", WS_CHILD | WS_VISIBLE | SS_LEFT, 100, 0, 100, 50, parent,
                                static_cast<HMENU>(6), 0, nullptr);
  // The call returns the procedure it replaces. One saved pointer serves both windows, since both
  // are of class WC_STATIC, and it must be set before either new procedure gets a message to pass
  // on.
  g_static_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(painted, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PaintsBlue)));
  SetWindowLongPtrW(handed, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HandsOn));
  ShowWindow(parent, SW_SHOW);
  std::string path = orvex::testing::PrivatePath("subclassed_static.png");
  // Renders the parent with both children side by side: the blue one covers x 0 to 99, the other x
  // 100 to 199.
  ASSERT_TRUE(RenderWindowToPng(parent, path.c_str()));
  QImage image(QString::fromStdString(path));
  std::remove(path.c_str());
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.pixelColor(50, 40), QColor(0, 0, 255));
  EXPECT_EQ(image.pixelColor(195, 45), QColor(255, 255, 0));  // the control's own background
  // The search starts at x = 100, so only text from the static that hands its messages on can
  // satisfy it.
  bool green = false;
  for (int y = 0; y < 50 && !green; ++y)
    for (int x = 100; x < 200 && !green; ++x)
      green = image.pixelColor(x, y).green() > 60 && image.pixelColor(x, y).red() < 100 &&
              image.pixelColor(x, y).blue() < 100;
  EXPECT_TRUE(green);  // and its text
  DestroyWindow(parent);
  DeleteObject(g_back);
}

// BITMAPINFO with room for a 256-entry colour table.
struct DibInfo {
  BITMAPINFOHEADER header;
  RGBQUAD colors[256];
};

// A negative height makes the DIB top-down. The palette may hold at most 256 entries, as the copy
// into colors is not bounded; an empty one leaves biClrUsed at 0.
DibInfo MakeDibInfo(int width, int height, int depth, std::vector<RGBQUAD> palette = {}) {
  DibInfo info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = width;
  info.header.biHeight = height;
  info.header.biPlanes = 1;
  info.header.biBitCount = static_cast<WORD>(depth);
  info.header.biClrUsed = static_cast<DWORD>(palette.size());
  for (std::size_t i = 0; i < palette.size(); ++i) info.colors[i] = palette[i];
  return info;
}

// The cast relies on DibInfo having the layout of BITMAPINFO: the same header, with the colours
// right behind it. The pointer is good only while info lives.
const BITMAPINFO* AsInfo(const DibInfo& info) { return reinterpret_cast<const BITMAPINFO*>(&info); }

TEST_F(UiGdi, TopDown32BitSectionBitsAreWhatTheDcDrawsOn) {
  DibInfo info = MakeDibInfo(8, -4, 32);
  void* raw = nullptr;
  // raw receives the address of the section's own pixel memory, which belongs to the bitmap and
  // goes away with DeleteObject.
  HBITMAP section = CreateDIBSection(0, AsInfo(info), DIB_RGB_COLORS, &raw, 0, 0);
  ASSERT_NE(section, 0u);
  ASSERT_NE(raw, nullptr);
  auto* bits = static_cast<std::uint32_t*>(raw);
  DIBSECTION ds{};
  // GetObjectW goes by the size passed: DIBSECTION here, and just the leading BITMAP further down.
  ASSERT_EQ(GetObjectW(section, sizeof(ds), &ds), static_cast<int>(sizeof(DIBSECTION)));
  EXPECT_EQ(ds.dsBm.bmBits, raw);
  EXPECT_EQ(ds.dsBm.bmWidth, 8);
  // dsBm gives the height without its sign, while dsBmih keeps the -4 that marks top-down rows. A
  // row is 8 * 4 = 32 bytes, so four rows make 128.
  EXPECT_EQ(ds.dsBm.bmHeight, 4);
  EXPECT_EQ(ds.dsBm.bmWidthBytes, 32);
  EXPECT_EQ(ds.dsBm.bmBitsPixel, 32);
  EXPECT_EQ(ds.dsBmih.biHeight, -4);
  EXPECT_EQ(ds.dsBmih.biSizeImage, 128u);
  BITMAP bm{};
  ASSERT_EQ(GetObjectW(section, sizeof(bm), &bm), static_cast<int>(sizeof(BITMAP)));
  EXPECT_EQ(bm.bmBits, raw);
  // Rows are BGRA: 0x00RRGGBB as a little-endian word.
  bits[0 * 8 + 1] = 0x0000FF00u;
  HDC dc = CreateCompatibleDC(0);
  SelectObject(dc, section);
  EXPECT_EQ(GetPixel(dc, 1, 0), RGB(0, 255, 0));
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  RECT part{2, 1, 4, 3};
  FillRect(dc, &part, red);
  // GDI may hold drawing back, so it has to be flushed before the bits are read directly.
  GdiFlush();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      bool in = x >= 2 && x < 4 && y >= 1 && y < 3;
      std::uint32_t expected = in ? 0xFF0000u : (x == 1 && y == 0 ? 0x00FF00u : 0u);
      // The mask drops the top byte, which carries no colour in a 32-bit BI_RGB pixel.
      EXPECT_EQ(bits[y * 8 + x] & 0xFFFFFFu, expected) << x << "," << y;
    }
  // Writes while the section is selected show at once.
  bits[3 * 8 + 7] = 0x000000FFu;
  EXPECT_EQ(GetPixel(dc, 7, 3), RGB(0, 0, 255));
  DeleteDC(dc);
  EXPECT_EQ(GetDeviceCaps(0, BITSPIXEL), 0);  // no DC
  DeleteObject(section);
  DeleteObject(red);
}

TEST_F(UiGdi, BottomUp24BitSectionRowsFollowTheDrawingAndGetDIBits) {
  DibInfo info = MakeDibInfo(5, 3, 24);
  void* raw = nullptr;
  HBITMAP section = CreateDIBSection(0, AsInfo(info), DIB_RGB_COLORS, &raw, 0, 0);
  ASSERT_NE(section, 0u);
  auto* bits = static_cast<BYTE*>(raw);
  constexpr int kStride = 16;  // 15 bytes padded to four
  // The first row in memory is the bottom one.
  for (int x = 0; x < 5; ++x) bits[x * 3 + 2] = 255;  // red
  HDC dc = CreateCompatibleDC(0);
  SelectObject(dc, section);
  // Memory row 0 is the bottom of the image, so the red written there appears at y = 2 and the top
  // row is still black.
  EXPECT_EQ(GetPixel(dc, 0, 2), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 0));
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 24);
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  RECT top{0, 0, 5, 1};
  FillRect(dc, &top, blue);
  GdiFlush();
  EXPECT_EQ(bits[2 * kStride + 0], 255);  // blue in the last row in memory
  EXPECT_EQ(bits[2 * kStride + 2], 0);
  EXPECT_EQ(bits[0 * kStride + 2], 255);  // the bottom row kept its red
  // Taking the section out of the DC flushes too.
  RECT middle{0, 1, 5, 2};
  FillRect(dc, &middle, blue);
  DeleteDC(dc);
  // Byte 3 of the middle row is the blue of its second pixel. No GdiFlush comes before this read;
  // deleting the DC has to do that work.
  EXPECT_EQ(bits[1 * kStride + 3], 255);
  // GetDIBits of the same format gives the same rows.
  BYTE rows[3 * kStride];
  DibInfo query = MakeDibInfo(5, 3, 24);
  ASSERT_EQ(GetDIBits(0, section, 0, 3, rows, reinterpret_cast<BITMAPINFO*>(&query), DIB_RGB_COLORS), 3);
  // Compares the 15 pixel bytes of each row and leaves out the padding byte.
  for (int line = 0; line < 3; ++line)
    EXPECT_EQ(std::memcmp(rows + line * kStride, bits + line * kStride, 15), 0) << line;
  // SetDIBits writes through to the caller's rows.
  std::memset(rows, 0x40, sizeof(rows));
  ASSERT_EQ(SetDIBits(0, section, 0, 3, rows, reinterpret_cast<BITMAPINFO*>(&query), DIB_RGB_COLORS), 3);
  EXPECT_EQ(bits[kStride + 4], 0x40);
  DeleteObject(section);
  DeleteObject(blue);
}

TEST_F(UiGdi, PalettedSectionsStoreTheNearestColourIndex) {
  // In blue, green, red order these are white, red, green and blue. The 1-bit case uses only the
  // first two.
  const std::vector<RGBQUAD> palette{{255, 255, 255, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}};
  struct Case {
    int depth;
    std::vector<BYTE> first_bytes;  // after filling x 0..3 with palette[1] on white
  };
  // Pixels 0 to 3 hold index 1 and the rest index 0. At 1 bit the first eight pixels pack into
  // 11110000, or 0xF0; at 4 bits two pixels share a byte, giving 0x11, 0x11; at 8 bits each has
  // its own. The leftmost pixel takes the highest bits.
  const Case cases[] = {{1, {0xF0, 0x00}}, {4, {0x11, 0x11, 0x00}}, {8, {1, 1, 1, 1, 0, 0}}};
  for (const Case& c : cases) {
    std::vector<RGBQUAD> colours(palette.begin(), palette.begin() + (c.depth == 1 ? 2 : 4));
    DibInfo info = MakeDibInfo(9, -2, c.depth, colours);
    void* raw = nullptr;
    HBITMAP section = CreateDIBSection(0, AsInfo(info), DIB_RGB_COLORS, &raw, 0, 0);
    ASSERT_NE(section, 0u) << c.depth;
    auto* bits = static_cast<BYTE*>(raw);
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, section);
    EXPECT_EQ(GetPixel(dc, 8, 1), RGB(255, 255, 255)) << c.depth;  // index 0
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), c.depth);
    // The count follows the depth, not the palette: 16 at 4 bits, although only four colours were
    // given.
    EXPECT_EQ(GetDeviceCaps(dc, NUMCOLORS), 1 << c.depth);
    HBRUSH brush = CreateSolidBrush(RGB(250, 5, 0));  // nearest: palette[1], red
    RECT left{0, 0, 4, 1};
    FillRect(dc, &left, brush);
    GdiFlush();
    for (std::size_t i = 0; i < c.first_bytes.size(); ++i)
      EXPECT_EQ(bits[i], c.first_bytes[i]) << c.depth << " byte " << i;
    DeleteDC(dc);
    DeleteObject(section);
    DeleteObject(brush);
  }
}

TEST_F(UiGdi, CreateDibSectionRefusesWhatItCannotHold) {
  struct Case {
    const char* what;
    int width, height, depth;
    DWORD compression;
    HANDLE section;
  };
  // Apart from the last, each case spoils one part of a plain 4 by 4, 32-bit request. The last
  // needs 32768 * 32768 * 4 = 2^32 bytes, which would wrap to 0 in a 32-bit size.
  const Case cases[] = {{"16 bits", 4, 4, 16, BI_RGB, 0},      {"bit fields", 4, 4, 32, BI_BITFIELDS, 0},
                        {"no width", 0, 4, 32, BI_RGB, 0},      {"no height", 4, 0, 32, BI_RGB, 0},
                        {"file section", 4, 4, 32, BI_RGB, 0x44}, {"too large", 1 << 15, 1 << 15, 32, BI_RGB, 0}};
  for (const Case& c : cases) {
    DibInfo info = MakeDibInfo(c.width, c.height, c.depth);
    info.header.biCompression = c.compression;
    // Starts out non-null, so the check below proves that a refused call clears the caller's
    // pointer.
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(0, AsInfo(info), DIB_RGB_COLORS, &bits, c.section, 0), 0u) << c.what;
    EXPECT_EQ(bits, nullptr) << c.what;
  }
  EXPECT_EQ(CreateDIBSection(0, nullptr, DIB_RGB_COLORS, nullptr, 0, 0), 0u);
}

TEST_F(UiGdi, PatternBrushesTileFromTheBrushOrigin) {
  const std::uint32_t pattern[] = {0xFF0000u, 0x0000FFu, 0x00FF00u,   // red blue green
                                   0x000000u, 0xFFFFFFu, 0x808080u};  // black white grey
  HBITMAP tile = CreateBitmapFromPixels(3, 2, pattern);
  HBRUSH brush = CreatePatternBrush(tile);
  ASSERT_NE(brush, 0u);
  DeleteObject(tile);  // the brush keeps its own copy
  HBITMAP target = CreateCompatibleBitmap(0, 9, 6);
  HDC dc = CreateCompatibleDC(0);
  SelectObject(dc, target);
  // Gives the expected colour at (x, y) for a brush origin (ox, oy). Adding the tile size before
  // the second % keeps the index from going negative: with origin (1, 1), pixel (0, 0) has
  // remainders -1 and -1, which become row 1, column 2, so entry 5, grey.
  auto at = [&](int x, int y, int ox, int oy) {
    std::uint32_t p = pattern[((y - oy) % 2 + 2) % 2 * 3 + ((x - ox) % 3 + 3) % 3];
    return RGB(static_cast<BYTE>(p >> 16), static_cast<BYTE>(p >> 8), static_cast<BYTE>(p));
  };
  struct Case {
    int ox, oy;
    bool patblt;
  };
  for (Case c : {Case{0, 0, false}, Case{1, 1, false}, Case{2, 0, true}, Case{1, 1, true}}) {
    POINT previous{-1, -1};
    EXPECT_TRUE(SetBrushOrgEx(dc, c.ox, c.oy, &previous));
    POINT now{};
    GetBrushOrgEx(dc, &now);
    EXPECT_EQ(now.x, c.ox);
    EXPECT_EQ(now.y, c.oy);
    RECT all{0, 0, 9, 6};
    if (c.patblt) {
      // PatBlt paints with the brush selected in the DC, whereas FillRect takes it as an argument.
      // Selecting a stock brush afterwards releases the pattern brush.
      SelectObject(dc, brush);
      EXPECT_TRUE(PatBlt(dc, 0, 0, 9, 6, PATCOPY));
      SelectObject(dc, GetStockObject(WHITE_BRUSH));
    } else {
      FillRect(dc, &all, brush);
    }
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x)
        EXPECT_EQ(GetPixel(dc, x, y), at(x, y, c.ox, c.oy)) << c.ox << "," << c.oy << " at " << x << "," << y;
  }
  EXPECT_TRUE(PatBlt(dc, 0, 0, 2, 2, BLACKNESS));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0, 0, 0));
  // Inverts what is already there, so it depends on the BLACKNESS call before it: black becomes
  // white.
  EXPECT_TRUE(PatBlt(dc, 0, 0, 2, 2, DSTINVERT));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 255, 255));
  DeleteDC(dc);
  DeleteObject(target);
  DeleteObject(brush);
}

TEST_F(UiGdi, DeviceCapsDescribeTheScreenAndTheSelectedBitmap) {
  HDC screen = GetDC(0);
  QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  struct Case {
    int index;
    int value;
  };
  // The size comes from Qt's primary screen, while depth and 96 dpi are expected whatever the
  // screen. NUMCOLORS is -1 for devices deeper than 8 bits per pixel.
  const Case cases[] = {{HORZRES, primary->geometry().width()},
                        {VERTRES, primary->geometry().height()},
                        {BITSPIXEL, 32},
                        {PLANES, 1},
                        {LOGPIXELSX, 96},
                        {LOGPIXELSY, 96},
                        {NUMCOLORS, -1},
                        {TECHNOLOGY, DT_RASDISPLAY}};
  for (const Case& c : cases) EXPECT_EQ(GetDeviceCaps(screen, c.index), c.value) << c.index;
  EXPECT_NE(GetDeviceCaps(screen, RASTERCAPS) & RC_BITBLT, 0);
  EXPECT_NE(GetDeviceCaps(screen, RASTERCAPS) & RC_STRETCHBLT, 0);
  ReleaseDC(0, screen);
  HDC memory = CreateCompatibleDC(0);
  HBITMAP bitmap = CreateCompatibleBitmap(0, 4, 4);
  SelectObject(memory, bitmap);
  EXPECT_EQ(GetDeviceCaps(memory, BITSPIXEL), 32);
  // A memory DC reports the screen's width, not the 4 pixels of its bitmap; only the colour depth
  // follows the selection.
  EXPECT_EQ(GetDeviceCaps(memory, HORZRES), primary->geometry().width());
  DeleteDC(memory);
  DeleteObject(bitmap);
}

TEST_F(UiGdi, RestoreDcBringsBackObjectsColoursAndModes) {
  HDC dc = CreateCompatibleDC(0);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  SelectObject(dc, red);
  SetTextColor(dc, RGB(1, 2, 3));
  SetPolyFillMode(dc, WINDING);
  // SaveDC returns the level it stored, counting from 1, and RestoreDC accepts that number later.
  EXPECT_EQ(SaveDC(dc), 1);
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  SetTextColor(dc, RGB(9, 9, 9));
  SetBkMode(dc, TRANSPARENT);
  SetPolyFillMode(dc, ALTERNATE);
  EXPECT_EQ(SaveDC(dc), 2);
  SetTextColor(dc, RGB(7, 7, 7));
  // Only levels 1 and 2 exist, and 0 is not a level, so both calls must fail.
  EXPECT_FALSE(RestoreDC(dc, 3));
  EXPECT_FALSE(RestoreDC(dc, 0));
  EXPECT_TRUE(RestoreDC(dc, 1));  // back past both levels
  EXPECT_EQ(GetCurrentObject(dc, OBJ_BRUSH), red);
  EXPECT_EQ(GetTextColor(dc), RGB(1, 2, 3));
  // The background mode was not touched before the first save, so this is the default of a new DC.
  EXPECT_EQ(GetBkMode(dc), OPAQUE);
  EXPECT_EQ(GetPolyFillMode(dc), WINDING);
  // -1 means the most recent save. It fails because restoring level 1 also dropped level 2,
  // leaving nothing saved.
  EXPECT_FALSE(RestoreDC(dc, -1));
  // The restore selected the red brush again, so the DC goes before the brush is deleted.
  DeleteDC(dc);
  DeleteObject(red);
}

}  // namespace
