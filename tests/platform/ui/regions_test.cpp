/*
 * Tests GDI regions: how they are combined, built from shapes, saved as bytes and rebuilt, and how
 * they limit drawing. Shapes are checked by comparing a region with one built another way or by
 * probing points; drawing is checked by reading pixels from a Canvas, whose white start shows what
 * was left untouched. The last test takes the same route through a window: its procedure clips the
 * paint DC, the window is rendered to a PNG, and the image is compared with a region. A DC keeps
 * its own copy of a clip, so the caller's region can be deleted right after selection.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QImage>

#include "platform/ui/gdi_objects.h"
#include "platform/ui/regions.h"
#include "platform/ui/wingdi.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

class UiRegions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
};

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Show(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// A memory DC over a fresh white bitmap, deleted with the test.
struct Canvas {
  // The bitmap must be selected before the fill, since it is the surface that the fill lands on.
  Canvas(int w, int h) : width(w), height(h) {
    bitmap = CreateCompatibleBitmap(0, w, h);
    dc = CreateCompatibleDC(0);
    SelectObject(dc, bitmap);
    RECT all{0, 0, w, h};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  // The DC is deleted first, because GDI does not delete a bitmap that is still selected into a
  // DC.
  ~Canvas() {
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  int width, height;
  HBITMAP bitmap;
  HDC dc;
};

TEST_F(UiRegions, CombineRgnAnswersTypeAndBoxForEachMode) {
  // Each case gives the two sources, the mode, and the expected type and bounding box. The box
  // alone is not enough: A or B has the box 0,0,15,15 but leaves out corners such as (12,2), so
  // its type is COMPLEXREGION.
  struct Case {
    RECT a, b;
    int mode;
    int type;
    RECT box;
  };
  // A and B overlap in a 5 by 5 square, far touches neither, and right shares the edge x = 10 with
  // A.
  const RECT A{0, 0, 10, 10}, B{5, 5, 15, 15}, far{20, 20, 30, 30}, right{10, 0, 20, 10};
  const Case cases[] = {
      {A, B, RGN_AND, SIMPLEREGION, {5, 5, 10, 10}},
      {A, far, RGN_AND, NULLREGION, {0, 0, 0, 0}},
      {A, B, RGN_OR, COMPLEXREGION, {0, 0, 15, 15}},
      {A, A, RGN_OR, SIMPLEREGION, {0, 0, 10, 10}},
      {A, right, RGN_OR, SIMPLEREGION, {0, 0, 20, 10}},  // touching rectangles merge
      {A, A, RGN_XOR, NULLREGION, {0, 0, 0, 0}},
      {A, B, RGN_XOR, COMPLEXREGION, {0, 0, 15, 15}},
      {A, B, RGN_DIFF, COMPLEXREGION, {0, 0, 10, 10}},
      {A, far, RGN_DIFF, SIMPLEREGION, {0, 0, 10, 10}},
      {A, B, RGN_COPY, SIMPLEREGION, {0, 0, 10, 10}},
  };
  for (const Case& c : cases) {
    HRGN a = CreateRectRgnIndirect(&c.a);
    HRGN b = CreateRectRgnIndirect(&c.b);
    // CombineRgn writes into a region that already exists, so an empty one is made to receive the
    // result.
    HRGN dest = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(CombineRgn(dest, a, b, c.mode), c.type) << "mode " << c.mode;
    RECT box;
    EXPECT_EQ(GetRgnBox(dest, &box), c.type);
    EXPECT_TRUE(SameRect(box, c.box)) << "mode " << c.mode << " box " << Show(box);
    // A source may be the destination too.
    EXPECT_EQ(CombineRgn(a, a, b, c.mode), c.type);
    // Combining in place must give the same area as writing to a separate destination, which fails
    // if the source is overwritten before it has been read.
    EXPECT_TRUE(EqualRgn(a, dest));
    DeleteObject(a);
    DeleteObject(b);
    DeleteObject(dest);
  }
}

TEST_F(UiRegions, CombineRgnRefusesMissingRegionsAndBadModes) {
  HRGN a = CreateRectRgn(0, 0, 10, 10);
  HRGN dest = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(0, a, a, RGN_OR), ERROR);        // no destination
  EXPECT_EQ(CombineRgn(dest, a, 0, RGN_AND), ERROR);    // no second source
  EXPECT_EQ(CombineRgn(dest, a, a, 9), ERROR);
  // RGN_COPY takes only the first source, so a null second one is accepted here though RGN_AND
  // refuses it above.
  EXPECT_EQ(CombineRgn(dest, a, 0, RGN_COPY), SIMPLEREGION);
  HBRUSH brush = CreateSolidBrush(0);
  EXPECT_EQ(CombineRgn(brush, a, a, RGN_OR), ERROR);    // not a region
  DeleteObject(brush);
  DeleteObject(a);
  EXPECT_EQ(CombineRgn(dest, a, 0, RGN_COPY), ERROR);   // deleted
  DeleteObject(dest);
}

TEST_F(UiRegions, RectangleRegionsExcludeRightAndBottomEdges) {
  // The corners are put in order: 10,8,2,4 becomes the box 2,4,10,8.
  HRGN region = CreateRectRgn(10, 8, 2, 4);  // corners swapped
  ASSERT_NE(region, 0u);
  EXPECT_EQ(GetObjectType(region), static_cast<DWORD>(OBJ_REGION));
  RECT box;
  EXPECT_EQ(GetRgnBox(region, &box), SIMPLEREGION);
  EXPECT_TRUE(SameRect(box, RECT{2, 4, 10, 8})) << Show(box);
  EXPECT_TRUE(PtInRegion(region, 2, 4));
  // The last pixel inside is (9,7), one less than the right and bottom edges.
  EXPECT_TRUE(PtInRegion(region, 9, 7));
  EXPECT_FALSE(PtInRegion(region, 10, 7));
  EXPECT_FALSE(PtInRegion(region, 9, 8));
  // The first rectangle starts at x = 10, just past the last column, and shares no pixel with the
  // region; the second shares only (9,7).
  RECT touching{10, 0, 20, 20}, crossing{9, 7, 30, 30};
  EXPECT_FALSE(RectInRegion(region, &touching));
  EXPECT_TRUE(RectInRegion(region, &crossing));
  // The box moves by 1 and -4: left 2 to 3, top 4 to 0, right 10 to 11, bottom 8 to 4.
  EXPECT_EQ(OffsetRgn(region, 1, -4), SIMPLEREGION);
  GetRgnBox(region, &box);
  EXPECT_TRUE(SameRect(box, RECT{3, 0, 11, 4})) << Show(box);
  // Zero width empties the region but keeps the handle valid. The box then reads as zeros, not as
  // the coordinates given.
  EXPECT_TRUE(SetRectRgn(region, 5, 5, 5, 9));
  EXPECT_EQ(GetRgnBox(region, &box), NULLREGION);
  EXPECT_TRUE(SameRect(box, RECT{0, 0, 0, 0}));
  EXPECT_TRUE(DeleteObject(region));
  // A deleted handle makes queries fail: the point test answers false and GetRgnBox answers ERROR,
  // which is distinct from NULLREGION for an empty region.
  EXPECT_FALSE(PtInRegion(region, 5, 5));
  EXPECT_EQ(GetRgnBox(region, &box), ERROR);
}

TEST_F(UiRegions, EllipseRegionIsInscribedInItsBox) {
  HRGN ellipse = CreateEllipticRgn(0, 0, 10, 10);
  RECT box;
  EXPECT_EQ(GetRgnBox(ellipse, &box), COMPLEXREGION);
  EXPECT_TRUE(SameRect(box, RECT{0, 0, 10, 10})) << Show(box);
  struct Point { int x, y; bool in; };
  // The expected values agree with testing pixel centres against a circle of radius 5 around
  // (5,5). For (1,1) the squared distance is 3.5² + 3.5² = 24.5, under 25 and so inside; for (2,0)
  // it is 2.5² + 4.5² = 26.5, outside. The top row therefore covers x = 3 to 6.
  const Point points[] = {{0, 0, false}, {9, 0, false}, {0, 9, false}, {9, 9, false}, {0, 1, false}, {1, 1, true},
                          {5, 5, true},  {0, 4, true},  {9, 5, true},  {4, 0, true},  {5, 9, true},
                          {3, 0, true},  {2, 0, false}, {7, 0, false}, {6, 0, true},  {2, 2, true},
                          {10, 5, false}, {5, 10, false}};
  for (const Point& p : points) EXPECT_EQ(PtInRegion(ellipse, p.x, p.y) != 0, p.in) << p.x << "," << p.y;
  // Symmetric about both axes, as the shape is.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      // Pixels run from 0 to 9, so the mirror of x is 9 - x rather than 10 - x.
      EXPECT_EQ(PtInRegion(ellipse, x, y), PtInRegion(ellipse, 9 - x, y)) << x << "," << y;
      EXPECT_EQ(PtInRegion(ellipse, x, y), PtInRegion(ellipse, x, 9 - y)) << x << "," << y;
    }
  RECT r{0, 0, 10, 10};
  HRGN indirect = CreateEllipticRgnIndirect(&r);
  EXPECT_TRUE(EqualRgn(ellipse, indirect));
  DeleteObject(ellipse);
  DeleteObject(indirect);
}

TEST_F(UiRegions, RoundRectCornersAreEllipsesOfTheGivenWidthAndHeight) {
  // The last two arguments are the full width and height of the corner ellipse, so 6 and 6 mean a
  // radius of 3. Pixel (0,0) is cut off, while (1,0) and (0,1) stay.
  HRGN round = CreateRoundRectRgn(0, 0, 20, 10, 6, 6);
  RECT box;
  GetRgnBox(round, &box);
  EXPECT_TRUE(SameRect(box, RECT{0, 0, 20, 10})) << Show(box);
  struct Point { int x, y; bool in; };
  const Point points[] = {{0, 0, false}, {19, 0, false}, {0, 9, false}, {19, 9, false}, {1, 0, true},
                          {18, 0, true}, {0, 1, true},   {19, 8, true}, {10, 0, true},  {0, 5, true},
                          {20, 5, false}, {10, 10, false}};
  for (const Point& p : points) EXPECT_EQ(PtInRegion(round, p.x, p.y) != 0, p.in) << p.x << "," << p.y;
  // Wider corners cut deeper: 10x10 corner ellipses of radius 5.
  HRGN deep = CreateRoundRectRgn(0, 0, 20, 10, 10, 10);
  // With radius 5 the cut in the top row takes x = 0 to 2, and x = 3 is the first pixel inside, as
  // for the 10 by 10 ellipse.
  EXPECT_FALSE(PtInRegion(deep, 1, 0));
  EXPECT_FALSE(PtInRegion(deep, 2, 0));
  EXPECT_TRUE(PtInRegion(deep, 3, 0));
  EXPECT_TRUE(PtInRegion(deep, 10, 0));
  // Corners as large as the rectangle make the ellipse; larger ones are cut
  // to it; no corners make the rectangle.
  HRGN ellipse = CreateEllipticRgn(0, 0, 20, 10);
  HRGN full = CreateRoundRectRgn(0, 0, 20, 10, 20, 10);
  HRGN oversized = CreateRoundRectRgn(0, 0, 20, 10, 50, 40);
  HRGN square = CreateRoundRectRgn(0, 0, 20, 10, 0, 0);
  HRGN rect = CreateRectRgn(0, 0, 20, 10);
  EXPECT_TRUE(EqualRgn(full, ellipse));
  EXPECT_TRUE(EqualRgn(oversized, ellipse));
  EXPECT_TRUE(EqualRgn(square, rect));
  for (HRGN r : {round, deep, ellipse, full, oversized, square, rect}) DeleteObject(r);
}

TEST_F(UiRegions, PolygonRegionsFollowTheFillMode) {
  const POINT square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // The last point is joined back to the first without being repeated. The right and bottom edges
  // are left out as for a rectangle, so the two regions are equal.
  HRGN poly = CreatePolygonRgn(square, 4, ALTERNATE);
  HRGN rect = CreateRectRgn(0, 0, 10, 10);
  EXPECT_TRUE(EqualRgn(poly, rect));
  // A five-pointed star: its centre is wound twice.
  const POINT star[] = {{20, 0}, {32, 38}, {0, 14}, {40, 14}, {8, 38}};
  // At (20,20) the outline winds round twice. ALTERNATE fills only odd crossings and leaves a hole
  // there; WINDING fills any non-zero count. The tip at (20,5) is wound once, so both modes fill
  // it.
  HRGN alternate = CreatePolygonRgn(star, 5, ALTERNATE);
  HRGN winding = CreatePolygonRgn(star, 5, WINDING);
  EXPECT_FALSE(PtInRegion(alternate, 20, 20));
  EXPECT_TRUE(PtInRegion(winding, 20, 20));
  EXPECT_TRUE(PtInRegion(alternate, 20, 5));
  EXPECT_TRUE(PtInRegion(winding, 20, 5));
  // Zero is the failure answer, here for an unknown fill mode and then for a single point, which
  // encloses nothing.
  EXPECT_EQ(CreatePolygonRgn(star, 5, 7), 0u);
  EXPECT_EQ(CreatePolygonRgn(star, 1, WINDING), 0u);
  for (HRGN r : {poly, rect, alternate, winding}) DeleteObject(r);
}

TEST_F(UiRegions, RegionDataRoundTripsThroughExtCreateRegion) {
  HRGN region = CreateEllipticRgn(0, 0, 30, 20);
  HRGN extra = CreateRectRgn(40, 0, 50, 5);
  // A separate rectangle is added so that the data must carry disjoint parts and a bounding box
  // wider than the ellipse.
  CombineRgn(region, region, extra, RGN_OR);
  // With no buffer the call only answers the number of bytes needed.
  DWORD needed = GetRegionData(region, 0, nullptr);
  ASSERT_GT(needed, sizeof(RGNDATAHEADER));
  // What follows the header must be a whole number of rectangles.
  EXPECT_EQ((needed - sizeof(RGNDATAHEADER)) % sizeof(RECT), 0u);
  // The 16 spare bytes make the buffer larger than needed, so the answer for a roomy buffer can be
  // told apart from the size of the data.
  std::vector<BYTE> buffer(needed + 16);
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  // One byte too few gives 0 rather than partial data.
  EXPECT_EQ(GetRegionData(region, needed - 1, data), 0u);
  // On success the answer is the size passed in, needed + 16, not the number of bytes used.
  EXPECT_EQ(GetRegionData(region, static_cast<DWORD>(buffer.size()), data), buffer.size());
  RGNDATAHEADER header;
  std::memcpy(&header, buffer.data(), sizeof(header));
  EXPECT_EQ(header.dwSize, 32u);
  EXPECT_EQ(header.iType, RDH_RECTANGLES);
  // The header takes 32 bytes and each rectangle 16, so the count follows from the size.
  EXPECT_EQ(header.nCount, (needed - 32) / 16);
  EXPECT_EQ(header.nRgnSize, header.nCount * 16);
  EXPECT_TRUE(SameRect(header.rcBound, RECT{0, 0, 50, 20})) << Show(header.rcBound);
  // Only the needed bytes are passed on, without the spare ones at the end of the buffer.
  HRGN copy = ExtCreateRegion(nullptr, needed, data);
  ASSERT_NE(copy, 0u);
  EXPECT_TRUE(EqualRgn(copy, region));
  // A transform that moves the region.
  XFORM move{1, 0, 0, 1, 5, -3};
  // The matrix is the identity with an offset of 5 and -3, so the result must equal a copy moved
  // by OffsetRgn.
  HRGN moved = ExtCreateRegion(&move, needed, data);
  OffsetRgn(copy, 5, -3);
  EXPECT_TRUE(EqualRgn(moved, copy));
  for (HRGN r : {region, extra, copy, moved}) DeleteObject(r);
}

TEST_F(UiRegions, ExtCreateRegionReadsOnlyTheBytesItIsGiven) {
  // A hand-made block: the header and two rectangles.
  struct Block {
    RGNDATAHEADER header;
    RECT rects[2];
  } block{{32, RDH_RECTANGLES, 2, 32, {0, 0, 8, 8}}, {{0, 0, 4, 4}, {4, 4, 8, 8}}};
  // A 32-byte header and two 16-byte rectangles with no padding make 64 bytes, which lets the
  // struct be read as RGNDATA.
  static_assert(sizeof(Block) == 64);
  const auto* data = reinterpret_cast<const RGNDATA*>(&block);
  HRGN made = ExtCreateRegion(nullptr, sizeof(block), data);
  ASSERT_NE(made, 0u);
  EXPECT_TRUE(PtInRegion(made, 3, 3));
  EXPECT_TRUE(PtInRegion(made, 7, 7));
  // This point is inside the 8 by 8 bounds but in neither rectangle, so the region must come from
  // the rectangles and not from rcBound.
  EXPECT_FALSE(PtInRegion(made, 5, 2));
  DeleteObject(made);
  // Holds the size passed to the call and the header fields to overwrite, with a label for the
  // failure message.
  struct Hostile {
    const char* what;
    DWORD size;
    DWORD dwSize, iType, nCount;
  };
  // Three rectangles would need 32 + 48 = 80 bytes of the 64 given. The huge count matters for
  // overflow: in 32 bits, 0xFFFFFFFF * 16 + 32 wraps to 16, which would seem to fit. A size of 48
  // holds one rectangle where two are claimed, and 31 is one byte short of the header even with
  // none.
  const Hostile cases[] = {
      {"count past the buffer", sizeof(block), 32, RDH_RECTANGLES, 3},
      {"huge count", sizeof(block), 32, RDH_RECTANGLES, 0xFFFFFFFFu},
      {"count past a short size", 32 + 16, 32, RDH_RECTANGLES, 2},
      {"size below the header", 31, 32, RDH_RECTANGLES, 0},
      {"wrong header size", sizeof(block), 40, RDH_RECTANGLES, 2},
      {"wrong type", sizeof(block), 32, 2, 2},
  };
  for (const Hostile& c : cases) {
    // Each case starts from the valid block, so nRgnSize stays 32 even where nCount is changed.
    Block bad = block;
    bad.header.dwSize = c.dwSize;
    bad.header.iType = c.iType;
    bad.header.nCount = c.nCount;
    EXPECT_EQ(ExtCreateRegion(nullptr, c.size, reinterpret_cast<const RGNDATA*>(&bad)), 0u) << c.what;
  }
  EXPECT_EQ(ExtCreateRegion(nullptr, 64, nullptr), 0u);
}

TEST_F(UiRegions, DrawingHonoursTheClipRegionPixelForPixel) {
  Canvas canvas(24, 16);
  HRGN clip = CreateEllipticRgn(2, 1, 22, 15);
  EXPECT_EQ(SelectClipRgn(canvas.dc, clip), COMPLEXREGION);
  // The DC took a copy: changing or deleting the caller's region is harmless.
  SetRectRgn(clip, 0, 0, 1, 1);
  // The expected shape is built afresh, because the caller's region has just been changed.
  HRGN expected = CreateEllipticRgn(2, 1, 22, 15);
  DeleteObject(clip);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  RECT all{0, 0, 24, 16};
  FillRect(canvas.dc, &all, red);
  // Checking the whole surface catches both paint outside the clip and gaps inside it.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x)
      EXPECT_EQ(GetPixel(canvas.dc, x, y), PtInRegion(expected, x, y) ? RGB(255, 0, 0) : RGB(255, 255, 255))
          << x << "," << y;
  // GetClipRgn copies the clip into an existing region, so one must be made first. It answers 1
  // with a clip, 0 without one and -1 on an error such as a null DC.
  HRGN got = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(canvas.dc, got), 1);
  EXPECT_TRUE(EqualRgn(got, expected));
  RECT box;
  EXPECT_EQ(GetClipBox(canvas.dc, &box), COMPLEXREGION);
  EXPECT_TRUE(SameRect(box, RECT{2, 1, 22, 15})) << Show(box);
  // A null region removes the clip.
  SelectClipRgn(canvas.dc, 0);
  EXPECT_EQ(GetClipRgn(canvas.dc, got), 0);
  EXPECT_EQ(GetClipBox(canvas.dc, &box), SIMPLEREGION);
  EXPECT_TRUE(SameRect(box, RECT{0, 0, 24, 16})) << Show(box);
  FillRect(canvas.dc, &all, red);
  // The corner lay outside the ellipse, so red here shows that the clip is gone.
  EXPECT_EQ(GetPixel(canvas.dc, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetClipRgn(0, got), -1);
  for (HRGN r : {expected, got}) DeleteObject(r);
  DeleteObject(red);
}

TEST_F(UiRegions, ClipRectanglesAndModesCombineWithTheClip) {
  Canvas canvas(20, 20);
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  RECT all{0, 0, 20, 20};
  // Without a clip the surface is the clip: excluding cuts a hole in it.
  EXPECT_EQ(ExcludeClipRect(canvas.dc, 5, 5, 10, 10), COMPLEXREGION);
  FillRect(canvas.dc, &all, black);
  EXPECT_EQ(GetPixel(canvas.dc, 4, 4), RGB(0, 0, 0));
  // The hole covers pixels 5 to 9; 4 and 10 on either side are painted black.
  EXPECT_EQ(GetPixel(canvas.dc, 5, 5), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(canvas.dc, 9, 9), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(canvas.dc, 10, 10), RGB(0, 0, 0));
  // SaveDC keeps the clip; RestoreDC brings it back.
  int level = SaveDC(canvas.dc);
  EXPECT_EQ(level, 1);
  // The square 0 to 2 does not reach the hole, so the intersection is one plain rectangle.
  EXPECT_EQ(IntersectClipRect(canvas.dc, 0, 0, 3, 3), SIMPLEREGION);
  HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  FillRect(canvas.dc, &all, white);
  EXPECT_EQ(GetPixel(canvas.dc, 2, 2), RGB(255, 255, 255));
  // Still black from the first fill, since the white one stopped at the narrowed clip.
  EXPECT_EQ(GetPixel(canvas.dc, 3, 3), RGB(0, 0, 0));
  // The -1 means the most recently saved state. Restoring uses it up, so a second try fails.
  EXPECT_TRUE(RestoreDC(canvas.dc, -1));
  EXPECT_FALSE(RestoreDC(canvas.dc, -1));  // nothing left to restore
  FillRect(canvas.dc, &all, white);
  EXPECT_EQ(GetPixel(canvas.dc, 3, 3), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(canvas.dc, 6, 6), RGB(255, 255, 255));  // still the hole, untouched
  // RGN_OR widens it again, RGN_AND and RGN_XOR as the sets say.
  HRGN hole = CreateRectRgn(5, 5, 10, 10);
  // Adding the hole back completes the 20 by 20 surface, which is a single rectangle again.
  EXPECT_EQ(ExtSelectClipRgn(canvas.dc, hole, RGN_OR), SIMPLEREGION);
  EXPECT_EQ(ExtSelectClipRgn(canvas.dc, hole, RGN_AND), SIMPLEREGION);
  RECT box;
  GetClipBox(canvas.dc, &box);
  EXPECT_TRUE(SameRect(box, RECT{5, 5, 10, 10})) << Show(box);
  // The clip now equals the hole, and combining a set with itself by XOR leaves nothing.
  EXPECT_EQ(ExtSelectClipRgn(canvas.dc, hole, RGN_XOR), NULLREGION);
  // A null region is refused with RGN_AND; RGN_COPY below accepts it and removes the clip.
  EXPECT_EQ(ExtSelectClipRgn(canvas.dc, 0, RGN_AND), ERROR);
  EXPECT_EQ(ExtSelectClipRgn(canvas.dc, hole, 17), ERROR);
  FillRect(canvas.dc, &all, black);
  EXPECT_EQ(GetPixel(canvas.dc, 6, 6), RGB(255, 255, 255));  // empty clip: nothing drawn
  EXPECT_EQ(ExtSelectClipRgn(canvas.dc, 0, RGN_COPY), SIMPLEREGION);
  DeleteObject(hole);
}

TEST_F(UiRegions, RegionsAreFilledFramedPaintedAndInverted) {
  Canvas canvas(12, 12);
  HRGN frame = CreateRectRgn(2, 2, 10, 10);
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  // The 1 is the thickness of the left and right sides, the 2 that of the top and bottom.
  EXPECT_TRUE(FrameRgn(canvas.dc, frame, blue, 1, 2));
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) {
      bool inside = x >= 2 && x < 10 && y >= 2 && y < 10;
      // The frame lies inside the region: columns 2 and 9, and rows 2, 3, 8 and 9.
      bool border = inside && (x == 2 || x == 9 || y < 4 || y >= 8);
      EXPECT_EQ(GetPixel(canvas.dc, x, y), border ? RGB(0, 0, 255) : RGB(255, 255, 255)) << x << "," << y;
    }
  HRGN two = CreateRectRgn(0, 0, 2, 2);
  HRGN other = CreateRectRgn(10, 10, 12, 12);
  CombineRgn(two, two, other, RGN_OR);
  EXPECT_TRUE(FillRgn(canvas.dc, two, blue));
  EXPECT_EQ(GetPixel(canvas.dc, 1, 1), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(canvas.dc, 11, 11), RGB(0, 0, 255));
  // The point lies between the two squares, so filling the bounding box instead of the parts would
  // show here.
  EXPECT_EQ(GetPixel(canvas.dc, 5, 5), RGB(255, 255, 255));
  HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
  SelectObject(canvas.dc, green);
  HRGN middle = CreateRectRgn(5, 5, 7, 7);
  // PaintRgn takes no brush argument and uses the one selected into the DC, here green.
  EXPECT_TRUE(PaintRgn(canvas.dc, middle));
  EXPECT_EQ(GetPixel(canvas.dc, 5, 5), RGB(0, 255, 0));
  EXPECT_TRUE(InvertRgn(canvas.dc, middle));
  // Each channel is inverted, so green (0,255,0) becomes (255,0,255).
  EXPECT_EQ(GetPixel(canvas.dc, 6, 6), RGB(255, 0, 255));
  EXPECT_EQ(GetPixel(canvas.dc, 7, 7), RGB(255, 255, 255));
  EXPECT_FALSE(FillRgn(canvas.dc, two, 0));
  // Green is replaced by a stock brush so that it is no longer selected when it is deleted.
  SelectObject(canvas.dc, GetStockObject(WHITE_BRUSH));
  for (HGDIOBJ o : {frame, two, other, middle, blue, green}) DeleteObject(o);
}

TEST_F(UiRegions, TheLayerReadsAndWritesTheQRegionBehindAHandle) {
  HRGN region = CreateRectRgn(0, 0, 4, 4);
  EXPECT_TRUE(ui::IsRegion(region));
  EXPECT_EQ(ui::RegionOf(region), QRegion(0, 0, 4, 4));
  // QRegion takes a position and a size, unlike the corners of CreateRectRgn: this one covers
  // pixels 1 and 2 in each direction.
  EXPECT_TRUE(ui::SetRegionOf(region, QRegion(1, 1, 2, 2)));
  EXPECT_TRUE(PtInRegion(region, 1, 1));
  EXPECT_FALSE(PtInRegion(region, 0, 0));
  HBRUSH brush = CreateSolidBrush(0);
  EXPECT_FALSE(ui::IsRegion(brush));
  // A handle of another kind reads as an empty region, so callers that must tell the two apart
  // need IsRegion.
  EXPECT_TRUE(ui::RegionOf(brush).isEmpty());
  DeleteObject(brush);
  DeleteObject(region);
}

TEST_F(UiRegions, TheClipSurvivesBlitsAndSelectingARegionSetsIt) {
  Canvas source(10, 10);
  Canvas target(10, 10);
  HRGN left = CreateRectRgn(0, 0, 5, 10);
  // For a region, SelectObject answers the region's type and not the previously selected object,
  // so there is nothing to put back.
  EXPECT_EQ(static_cast<int>(SelectObject(source.dc, left)), SIMPLEREGION);
  DeleteObject(left);
  EXPECT_TRUE(BitBlt(target.dc, 0, 0, 10, 10, source.dc, 0, 0, SRCCOPY));
  // Source and target are the same surface here. The fill and pixel checks that follow show that
  // the clip is still in force after both copies.
  EXPECT_TRUE(BitBlt(source.dc, 0, 0, 5, 5, source.dc, 5, 5, SRCCOPY));  // within one DC
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  RECT all{0, 0, 10, 10};
  FillRect(source.dc, &all, black);
  EXPECT_EQ(GetPixel(source.dc, 4, 9), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(source.dc, 5, 0), RGB(255, 255, 255));
  // Selecting another bitmap keeps the clip.
  HBITMAP other = CreateCompatibleBitmap(0, 10, 10);
  HGDIOBJ previous = SelectObject(source.dc, other);
  FillRect(source.dc, &all, black);
  EXPECT_EQ(GetPixel(source.dc, 4, 4), RGB(0, 0, 0));
  // The canvas's own bitmap goes back before the other is deleted, so the deleted one is not in
  // use and the DC ends as Canvas made it.
  SelectObject(source.dc, previous);
  DeleteObject(other);
}

// A window procedure that clips its paint DC to an ellipse.
LRESULT ClippedPaint(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The whole client area is painted white without the ellipse clip, which gives the area outside
  // the ellipse a known colour. Answering 1 says that the background has been erased.
  if (message == WM_ERASEBKGND) {
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(static_cast<HDC>(wparam), &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    return 1;
  }
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    HRGN ellipse = CreateEllipticRgn(0, 0, 40, 20);
    SelectClipRgn(dc, ellipse);
    DeleteObject(ellipse);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    // The fill covers the full 60 by 30 window, so only the clip can keep the red within the 40 by
    // 20 ellipse.
    RECT all{0, 0, 60, 30};
    FillRect(dc, &all, red);
    DeleteObject(red);
    EndPaint(hwnd, &paint);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

TEST_F(UiRegions, APaintDcClipsTheWindowsPainting) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ClippedPaint;
  window_class.lpszClassName = u"OrvexClippedPaint";
  RegisterClassW(&window_class);
  // The window is created without WS_VISIBLE; its painting is examined through the rendered file.
  HWND window = CreateWindowExW(0, u"OrvexClippedPaint", u"", WS_POPUP, 0, 0, 60, 30, 0, 0, 0, nullptr);
  ASSERT_NE(window, 0u);
  std::string path = orvex::testing::PrivatePath("regions_clip.png");
  ASSERT_TRUE(RenderWindowToPng(window, path.c_str()));
  QImage image(QString::fromStdString(path));
  // The image is already loaded, so the file is removed before the checks below can end the test
  // early.
  std::remove(path.c_str());
  ASSERT_FALSE(image.isNull());
  // Built with the same box as in ClippedPaint; the two must be changed together.
  HRGN ellipse = CreateEllipticRgn(0, 0, 40, 20);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 60; ++x)
      ASSERT_EQ(image.pixelColor(x, y), PtInRegion(ellipse, x, y) ? QColor(255, 0, 0) : QColor(255, 255, 255))
          << x << "," << y;
  DeleteObject(ellipse);
  DestroyWindow(window);
}

}  // namespace
