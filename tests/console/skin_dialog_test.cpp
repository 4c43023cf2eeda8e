// The skinned dialog's layouts on the offscreen platform: hit-testing,
// size limits, colours and the control table, and the way back to plain.
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <string>
#include <vector>

#include "console/panels.h"
#include "console/skin_controls.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "tests/console/console_test_support.h"

namespace orvex::console {
namespace {

// Runs the skinned dialog and its two free helpers offscreen and checks what comes back: feature
// bits, control rectangles, window regions and rendered pixels. SkinHitTest and ApplySizeLimits
// are tested alone from tables of cases. The dialog tests build a SkinLayoutRecord with Layout or
// NinePart, or load one from a resource, and hand it over with a mask of allowed features; the
// return value tells which features took effect. Several tests then call RemoveSkinLayout and
// compare with sizes, places or styles read beforehand, so those readings have to come first.
constexpr std::uint32_t kFrame = kSkinBitmaps | kSkinNinePart | kSkinResizable | kSkinCaptionDrag;

// A hit of -1 means that no rule takes the point. The bottom-right corner is a triangle: the
// distances to the right and bottom edges are added and must stay below three borders. For {195,
// 144} in a 200 by 150 window that is 5 + 6 = 11, below 12; for {190, 139} it is 21, and no other
// rule takes the point.
TEST(SkinHitTestTest, EdgesCornersCaptionAndNowhere) {
  const win::RECT window{0, 0, 200, 150};
  struct Case {
    std::uint32_t flags;
    win::RECT window;
    win::POINT point;
    int border;
    LRESULT hit;
  } const cases[] = {
      {kFrame, window, {199, 149}, 4, win::HTBOTTOMRIGHT},
      {kFrame, window, {190, 139}, 4, -1},  // 10 + 11 is not below 3b
      {kFrame, window, {195, 144}, 4, win::HTBOTTOMRIGHT},  // 5 + 6 below 12
      {kFrame, window, {100, 1}, 4, win::HTTOP},
      {kFrame, window, {1, 1}, 4, win::HTTOPLEFT},
      {kFrame, window, {198, 1}, 4, win::HTTOPRIGHT},
      {kFrame, window, {1, 75}, 4, win::HTLEFT},
      {kFrame, window, {198, 75}, 4, win::HTRIGHT},
      {kFrame, window, {100, 148}, 4, win::HTBOTTOM},
      {kFrame, window, {1, 148}, 4, win::HTBOTTOMLEFT},
      {kFrame, window, {100, 23}, 4, win::HTCAPTION},  // caption 20 plus the border
      {kFrame, window, {100, 24}, 4, -1},
      {kFrame, window, {100, 7}, 0, win::HTTOP},  // 0 means 8
      // In a window smaller than twice the border the corner rule comes
      // first: a point on all four edges is near the bottom-right corner.
      {kFrame, win::RECT{0, 0, 6, 6}, {3, 3}, 4, win::HTBOTTOMRIGHT},
      {kFrame, win::RECT{0, 0, 6, 6}, {0, 0}, 4, win::HTTOPLEFT},
      {kSkinBitmaps | kSkinCaptionDrag, window, {100, 1}, 4, win::HTCAPTION},
      {kSkinBitmaps | kSkinCaptionDrag, window, {100, 20}, 4, -1},  // the band alone
      {kSkinBitmaps | kSkinCaptionDrag, window, {199, 149}, 4, -1},
      {kSkinCaptionDrag | kSkinNinePart | kSkinResizable, window, {100, 1}, 4, -1},  // no bitmaps
  };
  for (const Case& c : cases) {
    // Starting from true shows that the function clears the flag itself when dragging anywhere is
    // off.
    bool anywhere = true;
    EXPECT_EQ(SkinHitTest(c.flags, c.window, c.point, c.border, 20, &anywhere), c.hit)
        << c.flags << " (" << c.point.x << ", " << c.point.y << ")";
    EXPECT_FALSE(anywhere);
  }
  // Here the flag starts false and must be set. The hit stays -1 even so, and the flag alone tells
  // the caller that the point may drag the window.
  bool anywhere = false;
  EXPECT_EQ(SkinHitTest(kSkinBitmaps | kSkinDragAnywhere, window, {50, 50}, 4, 0, &anywhere), -1);
  EXPECT_TRUE(anywhere);
}

// The limits are 100 by 80 and 300 by 300 throughout. A size out of range is corrected by moving
// the dragged edge while the opposite one stays. Dragging the left edge of a 40 wide window whose
// right is 50 puts left at 50 - 100 = -50; dragging the top of a 400 high one whose bottom is 400
// puts top at 100.
TEST(SkinSizeLimitsTest, TheDraggedSideMoves) {
  struct Case {
    win::WPARAM edge;
    win::RECT in;
    win::RECT out;
  } const cases[] = {
      {win::WMSZ_RIGHT, {10, 10, 50, 200}, {10, 10, 110, 200}},
      {win::WMSZ_LEFT, {10, 10, 50, 200}, {-50, 10, 50, 200}},
      {win::WMSZ_BOTTOMRIGHT, {0, 0, 500, 50}, {0, 0, 300, 80}},
      {win::WMSZ_TOPLEFT, {0, 0, 500, 50}, {200, -30, 500, 50}},
      {win::WMSZ_TOP, {0, 0, 200, 400}, {0, 100, 200, 400}},
      {win::WMSZ_BOTTOM, {0, 0, 200, 400}, {0, 0, 200, 300}},
      {win::WMSZ_TOPRIGHT, {0, 0, 200, 100}, {0, 0, 200, 100}},
  };
  for (const Case& c : cases) {
    win::RECT rect = c.in;
    ApplySizeLimits(&rect, c.edge, 100, 80, 300, 300);
    EXPECT_EQ(rect.left, c.out.left) << c.edge;
    EXPECT_EQ(rect.top, c.out.top) << c.edge;
    EXPECT_EQ(rect.right, c.out.right) << c.edge;
    EXPECT_EQ(rect.bottom, c.out.bottom) << c.edge;
  }
  // A limit of -1 is no limit, so even a 1 by 1 rectangle is left alone.
  win::RECT free{0, 0, 1, 1};
  ApplySizeLimits(&free, win::WMSZ_RIGHT, -1, -1, -1, -1);
  EXPECT_EQ(free.right, 1);
}

SkinLayoutRecord Layout(std::uint32_t flags) {
  SkinLayoutRecord layout;
  layout.head.flags = flags;
  // All bits set marks a colour as not given. Zero could not do that, because it is black.
  for (std::uint32_t& c : layout.head.colours) c = 0xFFFFFFFFu;
  layout.head.min_width = layout.head.min_height = layout.head.max_width = layout.head.max_height = -1;
  layout.head.width = layout.head.height = -1;
  return layout;
}

// Gives each test a newly created dialog 300. The window is made after the base SetUp and
// destroyed before the base TearDown, so it lives wholly within what the base fixture prepares.
class SkinDialogTest : public testing::ConsoleUiTest {
 protected:
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(dialog_.Create(300, nullptr));
  }
  void TearDown() override {
    // gtest runs TearDown even when the assertion in SetUp has failed, and then there may be no
    // window to destroy.
    if (dialog_.m_hWnd) dialog_.DestroyWindow();
    ConsoleUiTest::TearDown();
  }
  // Returns a child's rectangle in the dialog's client coordinates, which is what control records
  // are checked in. GetWindowRect answers in screen coordinates, so the top-left corner is
  // converted and the width and height are added back. The id must belong to an existing child.
  win::RECT Place(UINT id) {
    win::RECT rect{};
    dialog_.GetDlgItem(static_cast<int>(id))->GetWindowRect(&rect);
    win::POINT corner{rect.left, rect.top};
    win::ScreenToClient(dialog_.m_hWnd, &corner);
    return win::RECT{corner.x, corner.y, corner.x + rect.right - rect.left, corner.y + rect.bottom - rect.top};
  }
  win::SIZE WindowSize() {
    win::RECT rect{};
    dialog_.GetWindowRect(&rect);
    return win::SIZE{rect.right - rect.left, rect.bottom - rect.top};
  }
  CSkinDlg dialog_{300};
};

// The result can hold fewer features than the layout's flags ask for. With all limits at -1 and no
// colour given there is nothing to apply, so both bits drop out. A single limit, max_width, is
// enough to keep the limits bit.
TEST_F(SkinDialogTest, LimitsOfMinusOneAndColoursBelowZeroAreDropped) {
  SkinLayoutRecord layout = Layout(kSkinSizeLimits | kSkinColours);
  EXPECT_EQ(dialog_.ApplySkinLayout(layout, kSkinAllFeatures), 0u);
  EXPECT_EQ(dialog_.GetSkinFlags(), 0u);
  layout.head.colours[kSkinText] = win::RGB(1, 2, 3);
  layout.head.colours[kSkinFrameColour] = win::RGB(9, 8, 7);
  layout.head.max_width = 250;
  EXPECT_EQ(dialog_.ApplySkinLayout(layout, kSkinAllFeatures), kSkinSizeLimits | kSkinColours);
  EXPECT_EQ(dialog_.SendMessage(WM_SKIN_COLOUR, kSkinFrameColour), static_cast<LRESULT>(win::RGB(9, 8, 7)));
  EXPECT_EQ(dialog_.SendMessage(WM_SKIN_COLOUR, 7), 0);
  // The mask leaves features out.
  EXPECT_EQ(dialog_.ApplySkinLayout(layout, kSkinColours), kSkinColours);
}

TEST_F(SkinDialogTest, ColoursBecomeTheChildrensPalette) {
  SkinLayoutRecord layout = Layout(kSkinColours);
  layout.head.colours[kSkinBackground] = win::RGB(10, 20, 30);
  layout.head.colours[kSkinText] = win::RGB(200, 100, 50);
  ASSERT_EQ(dialog_.ApplySkinLayout(layout, kSkinAllFeatures), kSkinColours);
  // A parent answers the WM_CTLCOLOR messages by setting colours in the device context it is given
  // and returning a background brush. A memory context is therefore enough to read the palette
  // back without painting.
  win::HDC dc = win::CreateCompatibleDC(0);
  const auto brush = static_cast<win::HBRUSH>(dialog_.SendMessage(
      win::WM_CTLCOLORSTATIC, dc, static_cast<win::LPARAM>(dialog_.GetDlgItem(1001)->m_hWnd)));
  EXPECT_NE(brush, 0u);
  EXPECT_EQ(win::GetTextColor(dc), win::RGB(200, 100, 50));
  EXPECT_EQ(win::GetBkColor(dc), win::RGB(10, 20, 30));
  EXPECT_EQ(dialog_.SendMessage(win::WM_CTLCOLORBTN, dc, 0), static_cast<LRESULT>(brush));
  // kSkinTransparent is a bit carried in the colour value itself. It switches the context's
  // background mode and does not cost the layout its colours feature.
  layout.head.colours[kSkinBackground] |= kSkinTransparent;
  ASSERT_EQ(dialog_.ApplySkinLayout(layout, kSkinAllFeatures), kSkinColours);
  dialog_.SendMessage(win::WM_CTLCOLOREDIT, dc, 0);
  EXPECT_EQ(win::GetBkMode(dc), win::TRANSPARENT);
  win::DeleteDC(dc);
}

// The anchor bits choose which client edge or middle line a record's numbers count from. The left
// of -50 for 1002 counts from the right edge and gives w - 50, while the left of 0 for 1004 counts
// from the middle and gives w / 2.
TEST_F(SkinDialogTest, EachAnchorPlacesItsControlAndPlainGivesTheRectanglesBack) {
  const win::SIZE plain_size = WindowSize();
  const win::RECT plain[4] = {Place(1001), Place(1002), Place(1003), Place(1004)};
  const win::RECT keep = Place(1003);
  SkinLayoutRecord layout = Layout(kSkinControlTable | kSkinSizeLimits);
  layout.head.width = 400;
  layout.head.height = 300;
  layout.head.min_width = 100;
  layout.head.max_height = 250;
  layout.controls = {
      {1001, 10, 20, 30, 40, 0, 0, 0},                                           // from the top-left
      {1002, -50, -30, -10, -5, 2 | 8 | 0x20 | 0x80, 0, 0},                      // from the bottom-right
      {1003, -10, -10, 0, 0, 2 | 8 | kAnchorKeepSize | kAnchorAlignRight | kAnchorAlignBottom, 0, 0},
      {1004, 0, 0, 60, 20, 1 | 4 | 0x30 | 0xC0 | kAnchorRoundRect, 10, 10},       // centred, own size
      {2222, 0, 0, 1, 1, 0, 0, 0},                                               // no such control
  };
  // The record for 2222 matches no child. It is passed over, and the layout keeps its control
  // table bit.
  ASSERT_EQ(dialog_.ApplySkinLayout(layout, kSkinAllFeatures), kSkinControlTable | kSkinSizeLimits);
  EXPECT_EQ(WindowSize().cx, 400);
  EXPECT_EQ(WindowSize().cy, 250);  // the height limit wins
  win::RECT client{};
  dialog_.GetClientRect(&client);
  // Records are measured against the client area, and this layout has no bitmaps, so the 400 by
  // 250 window keeps its plain frame. The client size is therefore read back and not assumed.
  const LONG w = client.right, h = client.bottom;
  // 1003 keeps its own width and height, and its two align bits make {-10, -10} the place of its
  // bottom-right corner. Its left is thus w - 10 less the width it had before.
  struct Expected {
    UINT id;
    win::RECT rect;
  } const expected[] = {
      {1001, {10, 20, 30, 40}},  // the right and bottom edges count from the client's left and top
      {1002, {w - 50, h - 30, w - 10, h - 5}},
      {1003, {w - 10 - (keep.right - keep.left), h - 10 - (keep.bottom - keep.top), w - 10, h - 10}},
      {1004, {w / 2, h / 2, w / 2 + 60, h / 2 + 20}},
  };
  for (const Expected& e : expected) {
    const win::RECT got = Place(e.id);
    EXPECT_EQ(got.left, e.rect.left) << e.id;
    EXPECT_EQ(got.top, e.rect.top) << e.id;
    EXPECT_EQ(got.right, e.rect.right) << e.id;
    EXPECT_EQ(got.bottom, e.rect.bottom) << e.id;
  }
  // The round rectangle: its corner misses, its middle is inside.
  win::HRGN region = win::CreateRectRgn(0, 0, 0, 0);
  // GetWindowRgn copies into a region that must already exist, which is why an empty one is made
  // first. ERROR means that the window has no region.
  ASSERT_NE(win::GetWindowRgn(dialog_.GetDlgItem(1004)->m_hWnd, region), win::ERROR);
  EXPECT_FALSE(win::PtInRegion(region, 0, 0));
  EXPECT_TRUE(win::PtInRegion(region, 30, 10));
  // Skinned then plain.
  dialog_.RemoveSkinLayout(kSkinAllFeatures);
  EXPECT_EQ(dialog_.GetSkinFlags(), 0u);
  // Removal has to take off the rounded shape as well as restore the place, so ERROR is the wanted
  // answer here.
  EXPECT_EQ(win::GetWindowRgn(dialog_.GetDlgItem(1004)->m_hWnd, region), win::ERROR);
  win::DeleteObject(region);
  const UINT ids[4] = {1001, 1002, 1003, 1004};
  for (int i = 0; i < 4; ++i) {
    const win::RECT got = Place(ids[i]);
    EXPECT_EQ(got.left, plain[i].left) << ids[i];
    EXPECT_EQ(got.top, plain[i].top) << ids[i];
    EXPECT_EQ(got.right, plain[i].right) << ids[i];
    EXPECT_EQ(got.bottom, plain[i].bottom) << ids[i];
  }
  (void)plain_size;
}

TEST_F(SkinDialogTest, AHiddenControlComesBackWithThePlainLook) {
  // IsWindowVisible also looks at a child's parents. With the dialog itself hidden, the check on
  // 1004 after the skin is removed would fail.
  dialog_.ShowWindow(win::SW_SHOW);
  SkinLayoutRecord layout = Layout(kSkinControlTable);
  // kAnchorKeepPlace leaves 1003 where it was, so the 5, 5 in its record has no effect.
  layout.controls = {{1004, 0, 0, 0, 0, kAnchorHide, 0, 0}, {1003, 5, 5, 0, 0, kAnchorKeepPlace, 0, 0}};
  const win::RECT kept = Place(1003);
  ASSERT_EQ(dialog_.ApplySkinLayout(layout, kSkinAllFeatures), kSkinControlTable);
  EXPECT_FALSE(dialog_.GetDlgItem(1004)->IsWindowVisible());
  EXPECT_EQ(Place(1003).left, kept.left);
  dialog_.RemoveSkinLayout(kSkinAllFeatures);
  EXPECT_TRUE(dialog_.GetDlgItem(1004)->IsWindowVisible());
  // A layout without controls drops the table.
  EXPECT_EQ(dialog_.ApplySkinLayout(Layout(kSkinControlTable), kSkinAllFeatures), 0u);
}

// Makes a 200 by 150 layout framed by bitmaps 401 to 408. last_id replaces the eighth, so an id
// that does not load gives a frame with one piece missing.
SkinLayoutRecord NinePart(std::uint32_t last_id = 408) {
  SkinLayoutRecord layout = Layout(kSkinBitmaps | kSkinNinePart | kSkinColours | kSkinControlTable);
  for (std::uint32_t i = 0; i < 8; ++i) layout.head.bitmaps[i] = 401 + i;
  layout.head.bitmaps[7] = last_id;
  layout.head.colours[kSkinBackground] = win::RGB(1, 2, 3);
  layout.head.width = 200;
  layout.head.height = 150;
  layout.controls = {{1001, 30, 40, 50, 60, 0, 0, 0}};
  return layout;
}

// Cuts one row out of the pixels, which come as a single array with the top row first. In a bitmap
// 10 wide, row 2 is elements 20 to 29. The row must lie inside the bitmap.
std::vector<std::uint32_t> Row(win::HBITMAP bitmap, LONG row) {
  LONG width = 0, height = 0;
  const std::vector<std::uint32_t> pixels = testing::BitmapPixels(bitmap, &width, &height);
  return std::vector<std::uint32_t>(pixels.begin() + row * width, pixels.begin() + (row + 1) * width);
}

// The corners are 10 pixels wide, and the top edge repeats a tile of 3 magenta and 4 cyan pixels
// from x = 10. The place in the tile is (x - 10) % 7: 13 gives 3, the first cyan, and 17 gives 0,
// magenta again.
TEST_F(SkinDialogTest, ANinePartFrameIsDrawnTiledInPhaseAndGivenBack) {
  const win::SIZE plain_size = WindowSize();
  dialog_.ShowWindow(win::SW_SHOW);
  ASSERT_EQ(dialog_.ApplySkinLayout(NinePart(), kSkinAllFeatures),
            kSkinBitmaps | kSkinNinePart | kSkinColours | kSkinControlTable);
  // While the skin draws the frame, the system caption and its menu must be off.
  EXPECT_EQ(dialog_.GetStyle() & (win::WS_CAPTION | win::WS_SYSMENU), 0u);
  EXPECT_EQ(WindowSize().cx, 200);
  const std::string path = orvex::testing::PrivatePath("nine_part.png");
  ASSERT_TRUE(win::RenderWindowToPng(dialog_.m_hWnd, path.c_str()));
  QImage image(QString::fromStdString(path));
  ASSERT_EQ(image.width(), 200);
  ASSERT_EQ(image.height(), 150);
  struct Pixel {
    int x, y;
    std::uint32_t rgb;
  } const pixels[] = {
      {0, 0, 0xFF0000},     {199, 0, 0x00FF00},   {0, 149, 0x0000FF}, {199, 149, 0xFFFF00},
      {10, 0, 0xFF00FF},    {13, 0, 0x00FFFF},    {17, 0, 0xFF00FF},  {189, 5, 0x00FFFF},  // 179 % 7 = 4
      {100, 149, 0x808080}, {0, 20, 0xFFFFFF},    {199, 20, 0x000000},
  };
  for (const Pixel& p : pixels)
    EXPECT_EQ(image.pixel(p.x, p.y) & 0xFFFFFF, p.rgb) << p.x << ", " << p.y;
  // The background under a control's place: the corner, then the edge in
  // the phase of the place.
  win::HBITMAP under = dialog_.CaptureSkinBackground(win::RECT{5, 0, 15, 4});
  // Columns 5 to 9 belong to the red corner, 10 to 12 are magenta and 13 and 14 are the first two
  // cyan ones.
  EXPECT_EQ(Row(under, 2), (std::vector<std::uint32_t>{0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000, 0xFF00FF,
                                                        0xFF00FF, 0xFF00FF, 0x00FFFF, 0x00FFFF}));
  win::DeleteObject(under);
  // This piece starts two pixels into the tile, so one magenta pixel is left before the cyan.
  // Tiling from the piece's own left edge would give three.
  under = dialog_.CaptureSkinBackground(win::RECT{12, 0, 16, 2});
  EXPECT_EQ(Row(under, 0), (std::vector<std::uint32_t>{0xFF00FF, 0x00FFFF, 0x00FFFF, 0x00FFFF}));
  win::DeleteObject(under);
  dialog_.RemoveSkinLayout(kSkinAllFeatures);
  EXPECT_NE(dialog_.GetStyle() & win::WS_CAPTION, 0u);
  EXPECT_EQ(WindowSize().cx, plain_size.cx);
  EXPECT_EQ(WindowSize().cy, plain_size.cy);
}

TEST_F(SkinDialogTest, ASkinnedWindowAnswersItsOwnHitTestsAndSizeLimits) {
  SkinLayoutRecord layout = NinePart();
  layout.head.flags |= kSkinResizable | kSkinCaptionDrag | kSkinBorderSizes | kSkinSizeLimits;
  layout.head.border_width = 4;
  layout.head.caption_height = 20;
  layout.head.min_width = 150;
  ASSERT_NE(dialog_.ApplySkinLayout(layout, kSkinAllFeatures) & kSkinNinePart, 0u);
  win::RECT window{};
  dialog_.GetWindowRect(&window);
  // WM_NCHITTEST carries screen coordinates packed as two 16-bit halves, so the window's origin is
  // added first. The casts keep the low 16 bits, which also carries a negative coordinate.
  auto hit = [&](LONG x, LONG y) {
    return dialog_.SendMessage(win::WM_NCHITTEST, 0,
                               static_cast<win::LPARAM>(win::MAKELPARAM(static_cast<win::WORD>(window.left + x),
                                                                        static_cast<win::WORD>(window.top + y))));
  };
  EXPECT_EQ(hit(199, 149), win::HTBOTTOMRIGHT);
  EXPECT_EQ(hit(100, 1), win::HTTOP);
  EXPECT_EQ(hit(1, 75), win::HTLEFT);
  EXPECT_EQ(hit(100, 10), win::HTCAPTION);
  // No skin rule takes the middle of the window, and the dialog then answers HTCLIENT.
  EXPECT_EQ(hit(100, 75), win::HTCLIENT);
  // The proposed width of 100 is below the minimum of 150 and the left edge is being dragged, so
  // left becomes 100 - 150 = -50 while right stays.
  win::RECT sizing{0, 0, 100, 150};
  dialog_.SendMessage(win::WM_SIZING, win::WMSZ_LEFT, reinterpret_cast<win::LPARAM>(&sizing));
  EXPECT_EQ(sizing.left, -50);
  EXPECT_EQ(sizing.right, 100);
}

// A nine-part frame is used whole or not at all. With bitmap 999 failing to load, both frame bits
// leave the result and the caption stays, while the colours and the control table are applied as
// usual.
TEST_F(SkinDialogTest, AMissingFrameBitmapKeepsThePlainFrameButNotTheRest) {
  EXPECT_EQ(dialog_.ApplySkinLayout(NinePart(999), kSkinAllFeatures), kSkinColours | kSkinControlTable);
  EXPECT_NE(dialog_.GetStyle() & win::WS_CAPTION, 0u);
  EXPECT_EQ(Place(1001).left, 30);
  EXPECT_EQ(dialog_.SendMessage(WM_SKIN_COLOUR, kSkinBackground), static_cast<LRESULT>(win::RGB(1, 2, 3)));
  // Without a frame the background is the button face.
  win::HBITMAP under = dialog_.CaptureSkinBackground(win::RECT{0, 0, 3, 1});
  const win::COLORREF face = win::GetSysColor(win::COLOR_BTNFACE);
  // A COLORREF has red in its lowest byte, but the captured pixels have blue there, so the value
  // is put together again from its parts.
  const std::uint32_t rgb = static_cast<std::uint32_t>(win::GetRValue(face)) << 16 |
                            static_cast<std::uint32_t>(win::GetGValue(face)) << 8 | win::GetBValue(face);
  EXPECT_EQ(Row(under, 0), (std::vector<std::uint32_t>{rgb, rgb, rgb}));
  win::DeleteObject(under);
}

// A caption entry has kLayoutCaptionKind where a control's entry has the control's id, and key
// picks the text that it describes.
LayoutEntry CaptionEntry(std::int32_t key, std::uint32_t flags, std::int32_t x, std::int32_t y) {
  LayoutEntry entry{};
  entry.dialog_id = 300;
  entry.control_id = kLayoutCaptionKind;
  entry.key = key;
  entry.flags = flags;
  entry.x = x;
  entry.y = y;
  entry.text_colours[0] = win::RGB(0, 0, 0);
  entry.font_height = 16;
  std::memcpy(entry.face_name, u"Sans", sizeof(u"Sans"));
  return entry;
}

// The table is set before the layout is applied, and the label is there once ApplySkinLayout
// returns. The flags decide how x and y are read: with kEntryRight an x of -5 puts the label's
// right edge 5 pixels inside the client's right edge.
TEST_F(SkinDialogTest, CaptionLabelsArePlacedByTheirEntries) {
  dialog_.ShowWindow(win::SW_SHOW);
  win::RECT client{};
  struct Case {
    std::uint32_t flags;
    std::int32_t x, y;
  } const cases[] = {
      {0, 20, 30}, {kEntryCentreX, 0, 10}, {kEntryRight | kEntryBottom, -5, -5}, {kEntryBaseline, 20, 50},
      {kEntryCentreY, 3, 0}, {kEntryOutlineClip | kEntryBold, 15, 15},
  };
  for (const Case& c : cases) {
    const std::vector<LayoutEntry> table = {CaptionEntry(0, c.flags, c.x, c.y)};
    dialog_.SetLayoutTable(&table);
    ASSERT_EQ(dialog_.ApplySkinLayout(NinePart(), kSkinAllFeatures) & kSkinBitmaps, kSkinBitmaps);
    dialog_.GetClientRect(&client);
    afx::CWnd* label = dialog_.CaptionLabel(0);
    ASSERT_NE(label, nullptr) << c.flags;
    // Label ids count up from 0xFFF0 with the text's index, so text 1 gets 0xFFF1.
    EXPECT_EQ(label->GetDlgCtrlID(), 0xFFF0);
    EXPECT_EQ(dialog_.CaptionLabel(1), nullptr);  // no entry for text 1
    const win::RECT at = Place(0xFFF0);
    const LONG w = at.right - at.left, h = at.bottom - at.top;
    EXPECT_GT(w, 0);
    // Outline clipping and bold do not change how a label is placed. They are masked out, and the
    // last case is checked as a plain left and top of 15.
    switch (c.flags & ~(kEntryOutlineClip | kEntryBold)) {
      case 0:
        EXPECT_EQ(at.left, c.x);
        EXPECT_EQ(at.top, c.y);
        break;
      case kEntryCentreX:
        EXPECT_EQ(at.left, (client.right - w) / 2);
        break;
      case kEntryCentreY:
        EXPECT_EQ(at.top, (client.bottom - h) / 2);
        break;
      case kEntryRight | kEntryBottom:
        EXPECT_EQ(at.right, client.right - 5);
        EXPECT_EQ(at.bottom, client.bottom - 5);
        break;
      // Here y is the line the letters stand on, so the label reaches both above and below 50.
      case kEntryBaseline:
        EXPECT_LT(at.top, 50);
        EXPECT_GT(at.bottom, 50);
        break;
    }
    win::HRGN region = win::CreateRectRgn(0, 0, 0, 0);
    const int kind = win::GetWindowRgn(label->m_hWnd, region);
    // A clipped label has a window region of its own. Its bounds may pass the label's by up to 2
    // pixels on a side, but it must not be empty, or nothing of the text would show.
    if (c.flags & kEntryOutlineClip) {
      ASSERT_NE(kind, win::ERROR);
      ASSERT_NE(kind, win::NULLREGION);
      win::RECT box{};
      win::GetRgnBox(region, &box);
      EXPECT_GE(box.left, -2);
      EXPECT_GE(box.top, -2);
      EXPECT_LE(box.right, w + 2);
      EXPECT_LE(box.bottom, h + 2);
      EXPECT_FALSE(win::IsRectEmpty(&box));
    } else {
      EXPECT_EQ(kind, win::ERROR);
    }
    win::DeleteObject(region);
  }
  // The plain look has no labels.
  dialog_.RemoveSkinLayout(kSkinAllFeatures);
  EXPECT_EQ(dialog_.CaptionLabel(0), nullptr);
  dialog_.SetLayoutTable(nullptr);
}

TEST_F(SkinDialogTest, AHiddenEntryOrAnEmptyTextMakesNoLabel) {
  const std::vector<LayoutEntry> table = {CaptionEntry(0, kEntryNoLabel, 0, 0), CaptionEntry(1, 0, 5, 60)};
  dialog_.SetLayoutTable(&table);
  ASSERT_NE(dialog_.ApplySkinLayout(NinePart(), kSkinAllFeatures) & kSkinBitmaps, 0u);
  EXPECT_EQ(dialog_.CaptionLabel(0), nullptr);
  EXPECT_EQ(dialog_.CaptionLabel(1), nullptr);  // text 1 is empty
  dialog_.SetCaptionText(1, u"Вторая строка");
  // The label was left out when the layout was applied, because the text was empty then. This call
  // makes it from the new text.
  dialog_.DrawCaptionLabels(true);
  ASSERT_NE(dialog_.CaptionLabel(1), nullptr);
  EXPECT_EQ(dialog_.CaptionLabel(1)->GetDlgCtrlID(), 0xFFF1);
  EXPECT_EQ(Place(0xFFF1).top, 60);
  // The table ends with this test body while the dialog lives on until TearDown, so the dialog has
  // to let go of it first.
  dialog_.SetLayoutTable(nullptr);
}

// The test skin's one picture: 160 by 120, the top half 0x336699, the
// bottom half 0xDDE4EE.
TEST_F(SkinDialogTest, ASingleWholeWindowPictureShapesTheWindowAndPaintsBelowTheControls) {
  std::u16string path = u"C:" + win::WideFromUtf8(ORVEX_TEST_SKINS "/skin_single_bitmap_test.dll");
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  win::HMODULE skin = win::LoadLibraryW(path.c_str());
  ASSERT_NE(skin, 0u);
  // The layout resource is looked up through the resource chain, so the skin library must be on it
  // before ApplySkinLayoutResource runs.
  PushResourceModule(skin);
  const win::SIZE plain = WindowSize();
  const DWORD plain_style = dialog_.GetStyle();
  // There is no nine-part bit: a single picture covers the window, and its 160 by 120 becomes the
  // window's size.
  EXPECT_EQ(dialog_.ApplySkinLayoutResource(25300, kSkinAllFeatures),
            kSkinBitmaps | kSkinColours | kSkinControlTable | kSkinDragAnywhere);
  EXPECT_EQ(dialog_.GetStyle() & win::WS_CAPTION, 0u);
  EXPECT_EQ(WindowSize().cx, 160);
  EXPECT_EQ(WindowSize().cy, 120);
  // First in z-order, the other children after it in their own order.
  win::HWND first = win::GetWindow(dialog_.m_hWnd, win::GW_CHILD);
  ASSERT_NE(first, 0u);
  // The picture is a child control with the id 0xFFFF. GW_CHILD gives the top of the z-order, and
  // GW_HWNDNEXT walks down from there.
  EXPECT_EQ(win::GetDlgCtrlID(first), 0xFFFF);
  std::vector<int> after;
  for (win::HWND h = win::GetWindow(first, win::GW_HWNDNEXT); h; h = win::GetWindow(h, win::GW_HWNDNEXT))
    after.push_back(win::GetDlgCtrlID(h));
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(std::vector<int>(after.begin(), after.begin() + 4), (std::vector<int>{1001, 1002, 1003, 1004}));
  EXPECT_EQ(Place(1003).left, 10);

  dialog_.ShowWindow(win::SW_SHOW);
  win::PumpPendingMessages();
  const std::string png = orvex::testing::PrivatePath("single_bitmap.png");
  ASSERT_TRUE(win::RenderWindowToPng(dialog_.m_hWnd, png.c_str()));
  QImage image(QString::fromStdString(png));
  ASSERT_EQ(image.width(), 160);
  EXPECT_EQ(image.pixel(150, 5) & 0xFFFFFF, 0x336699u);
  EXPECT_EQ(image.pixel(150, 110) & 0xFFFFFF, 0xDDE4EEu);
  // The button paints over the picture.
  EXPECT_NE(image.pixel(40, 22) & 0xFFFFFF, 0x336699u);

  // Dragged anywhere; a fixed shape does not grow when maximised.
  win::RECT window{};
  dialog_.GetWindowRect(&window);
  EXPECT_EQ(dialog_.SendMessage(win::WM_NCHITTEST, 0, win::MAKELPARAM(window.left + 100, window.top + 90)),
            static_cast<LRESULT>(win::HTCAPTION));
  win::MINMAXINFO limits{};
  limits.ptMaxSize = win::POINT{1000, 1000};
  dialog_.SendMessage(win::WM_GETMINMAXINFO, 0, reinterpret_cast<win::LPARAM>(&limits));
  EXPECT_EQ(limits.ptMaxSize.x, 160);
  EXPECT_EQ(limits.ptMaxSize.y, 120);
  // Labels and blended images take their background from the picture.
  win::HBITMAP under = dialog_.CaptureSkinBackground(win::RECT{20, 58, 21, 62});
  LONG width = 0, height = 0;
  // The piece is one pixel wide and covers rows 58 to 61. The picture changes colour at row 60, so
  // two rows fall on each side.
  EXPECT_EQ(testing::BitmapPixels(under, &width, &height),
            (std::vector<std::uint32_t>{0x336699, 0x336699, 0xDDE4EE, 0xDDE4EE}));
  win::DeleteObject(under);

  dialog_.RemoveSkinLayout(kSkinAllFeatures);
  EXPECT_EQ(dialog_.GetDlgItem(0xFFFF), nullptr);
  EXPECT_EQ(dialog_.GetStyle() & win::WS_CAPTION, plain_style & win::WS_CAPTION);
  EXPECT_EQ(WindowSize().cx, plain.cx);
  EXPECT_EQ(WindowSize().cy, plain.cy);
  // The chain is emptied and given the program's own module again before the library is unloaded,
  // so that no later lookup reaches a module that has gone.
  ResetResourceChainForTesting();
  PushResourceModule(win::GetModuleHandleW(nullptr));
  win::FreeLibrary(skin);
}

TEST_F(SkinDialogTest, ABlendedImageIsMixedOverTheBackgroundAndPlacedByItsRecord) {
  afx::CStatic label;
  ASSERT_TRUE(label.SubclassDlgItem(1001, &dialog_));
  // Green through a yellow mask over the plain background: red and green
  // from the image, blue from the button face.
  const win::COLORREF face = win::GetSysColor(win::COLOR_BTNFACE);
  ASSERT_TRUE(dialog_.SetBlendedImage(label, 402, 404, 5, 6));
  EXPECT_EQ(Place(1001).left, 5);
  EXPECT_EQ(Place(1001).top, 6);
  EXPECT_EQ(Place(1001).right, 15);
  EXPECT_EQ(Place(1001).bottom, 16);
  win::HBITMAP first = label.GetBitmap();
  ASSERT_NE(first, 0u);
  // The yellow mask is full in red and green and zero in blue. The image's 0 and 255 pass through,
  // and the lowest byte is the face's blue.
  EXPECT_EQ(Row(first, 4)[3], 0x00FF00u | win::GetBValue(face));
  // Sizes that differ, or an image that does not load, change nothing.
  EXPECT_FALSE(dialog_.SetBlendedImage(label, 401, 405, 5, 6));
  EXPECT_FALSE(dialog_.SetBlendedImage(label, 999, 0, 5, 6));
  // No record for the control: -1 cannot place it.
  EXPECT_FALSE(dialog_.SetBlendedImage(label, 402, 0, -1, -1));
  // The handle is unchanged after three refused calls, so a failure leaves the earlier picture in
  // place.
  EXPECT_EQ(label.GetBitmap(), first);
  // With the layout's record, -1 puts it at the record's place; the
  // earlier picture is replaced.
  ASSERT_NE(dialog_.ApplySkinLayout(NinePart(), kSkinAllFeatures) & kSkinControlTable, 0u);
  ASSERT_TRUE(dialog_.SetBlendedImage(label, 402, 0, -1, -1));
  // The record runs from 30, 40 to 50, 60, but only its corner is used: the control is 10 wide
  // like the image, not 20.
  EXPECT_EQ(Place(1001).left, 30);
  EXPECT_EQ(Place(1001).top, 40);
  EXPECT_EQ(Place(1001).right - Place(1001).left, 10);
  EXPECT_EQ(Row(label.GetBitmap(), 0)[0], 0x00FF00u);
  // label is a local object and the control belongs to the dialog, so the two are parted before
  // label is destroyed.
  label.UnsubclassWindow();
}

// WM_SKIN_TOOLTIP carries a control id and a text. A second text for 1003 leaves the count at 1,
// an empty one brings it to 0, and an id without a control adds nothing.
TEST_F(SkinDialogTest, TooltipsAreAddedAndRemovedForControls) {
  afx::CToolTipCtrl& tips = dialog_.tooltips();
  ASSERT_NE(tips.m_hWnd, 0u);
  EXPECT_EQ(tips.GetDelayTime(win::TTDT_AUTOPOP), 10176);
  dialog_.SendMessage(WM_SKIN_TOOLTIP, 1003, reinterpret_cast<win::LPARAM>(u"Подсказка"));
  EXPECT_EQ(tips.GetToolCount(), 1);
  dialog_.SendMessage(WM_SKIN_TOOLTIP, 1003, reinterpret_cast<win::LPARAM>(u"Другая"));
  EXPECT_EQ(tips.GetToolCount(), 1);
  dialog_.SendMessage(WM_SKIN_TOOLTIP, 1003, reinterpret_cast<win::LPARAM>(u""));
  EXPECT_EQ(tips.GetToolCount(), 0);
  dialog_.SendMessage(WM_SKIN_TOOLTIP, 2222, reinterpret_cast<win::LPARAM>(u"нет такого"));
  EXPECT_EQ(tips.GetToolCount(), 0);
  char16_t text[] = u"C:\\путь";
  win::TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.hwnd = dialog_.GetDlgItem(1001)->m_hWnd;
  // The flags are zero from the initialiser, so uId is a plain number chosen by the caller and
  // rect is the area of hwnd that shows the tip.
  tool.uId = 1;
  tool.rect = win::RECT{0, 0, 20, 10};
  tool.lpszText = text;
  dialog_.SendMessage(WM_SKIN_ADD_TOOL, 0, reinterpret_cast<win::LPARAM>(&tool));
  EXPECT_EQ(tips.GetToolCount(), 1);
}

}  // namespace
}  // namespace orvex::console
