/*
 * Checks GDI paths by drawing into a small memory bitmap and looking at pixels, regions and path
 * points. Between BeginPath and EndPath the drawing calls are recorded in the device context
 * instead of being painted. The finished path is then used up by filling, stroking, or turning it
 * into a region or clip, while WidenPath and FlattenPath change it and keep it. Tests that need a
 * shape twice therefore record it twice. Each test has its own Canvas, and objects selected into
 * it are swapped for stock ones before they are deleted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

class UiPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
};

constexpr COLORREF kWhite = RGB(255, 255, 255);

// Owns a bitmap and the memory device context it is selected into, painted white at the start so
// that any other colour is the work of the test.
struct Canvas {
  Canvas(int w, int h) : width(w), height(h) {
    bitmap = CreateCompatibleBitmap(0, w, h);
    dc = CreateCompatibleDC(0);
    SelectObject(dc, bitmap);
    Clear();
  }
  ~Canvas() {
    // The context goes first: a bitmap cannot be deleted while it is selected into one.
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  void Clear() {
    RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  // GetPixel is called for each pixel, which is slow but fine at these sizes; the comparison adds
  // 1 for every match.
  int Count(COLORREF color) const {
    int n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += GetPixel(dc, x, y) == color;
    return n;
  }
  int width, height;
  HBITMAP bitmap;
  HDC dc;
};

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(UiPaths, ShapesGoIntoAnOpenPathInsteadOfTheBitmap) {
  Canvas canvas(30, 30);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  SelectObject(canvas.dc, red);
  ASSERT_TRUE(BeginPath(canvas.dc));
  MoveToEx(canvas.dc, 1, 1, nullptr);
  LineTo(canvas.dc, 20, 1);
  Rectangle(canvas.dc, 2, 2, 12, 12);
  Ellipse(canvas.dc, 14, 14, 28, 28);
  RoundRect(canvas.dc, 2, 14, 12, 28, 4, 4);
  const POINT triangle[] = {{20, 2}, {28, 2}, {24, 10}};
  Polygon(canvas.dc, triangle, 3);
  Polyline(canvas.dc, triangle, 3);
  const char16_t text[] = u"Ab";
  TextOutW(canvas.dc, 0, 0, text, 2);
  ExtTextOutW(canvas.dc, 0, 10, 0, nullptr, text, 2, nullptr);
  ASSERT_TRUE(EndPath(canvas.dc));
  EXPECT_EQ(canvas.Count(kWhite), 30 * 30);  // nothing drawn
  // With a size of 0, GetPath copies nothing and only returns the number of points. The exact
  // number depends on the font's outlines, hence the loose bound.
  EXPECT_GT(GetPath(canvas.dc, nullptr, nullptr, 0), 10);
  EXPECT_TRUE(AbortPath(canvas.dc));
  // -1 means there is no path at all, unlike 0 for an empty one.
  EXPECT_EQ(GetPath(canvas.dc, nullptr, nullptr, 0), -1);
  // With the path gone the same calls draw again.
  Rectangle(canvas.dc, 2, 2, 12, 12);
  EXPECT_EQ(GetPixel(canvas.dc, 5, 5), RGB(255, 0, 0));
  // A brush still selected must not be deleted, so a stock brush takes its place first.
  SelectObject(canvas.dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(red);
}

// Walks through the states of a path: none, open, closed, used up. Every call made in the wrong
// state has to fail and leave the path as it was, since later steps go on with the same one.
TEST_F(UiPaths, PathCallsOutOfTurnFail) {
  Canvas canvas(4, 4);
  EXPECT_FALSE(EndPath(canvas.dc));
  EXPECT_FALSE(CloseFigure(canvas.dc));
  EXPECT_FALSE(StrokePath(canvas.dc));
  EXPECT_EQ(PathToRegion(canvas.dc), 0u);
  BeginPath(canvas.dc);
  EXPECT_FALSE(CloseFigure(canvas.dc));  // no figure yet
  MoveToEx(canvas.dc, 0, 0, nullptr);
  LineTo(canvas.dc, 3, 0);
  LineTo(canvas.dc, 3, 3);
  EXPECT_TRUE(CloseFigure(canvas.dc));
  // Still open: nothing that needs a closed path works yet.
  EXPECT_FALSE(FillPath(canvas.dc));
  EXPECT_FALSE(WidenPath(canvas.dc));
  EXPECT_FALSE(SelectClipPath(canvas.dc, RGN_COPY));
  EXPECT_TRUE(EndPath(canvas.dc));
  EXPECT_FALSE(EndPath(canvas.dc));
  std::vector<POINT> points(8);
  std::vector<BYTE> types(8);
  // Three points were recorded but four come back: closing adds an entry of its own after (3, 3),
  // and that one carries PT_CLOSEFIGURE.
  ASSERT_EQ(GetPath(canvas.dc, points.data(), types.data(), 8), 4);
  EXPECT_EQ(types[0], PT_MOVETO);
  EXPECT_EQ(types[1], PT_LINETO);
  EXPECT_EQ(types[2], PT_LINETO);
  EXPECT_EQ(types[3], PT_LINETO | PT_CLOSEFIGURE);
  EXPECT_EQ(points[2].x, 3);
  EXPECT_EQ(points[2].y, 3);
  // Room for 2 of 4 points is an error, not a partial copy. The path survives, as the FillPath
  // that follows shows.
  EXPECT_EQ(GetPath(canvas.dc, points.data(), types.data(), 2), -1);
  EXPECT_TRUE(FillPath(canvas.dc));
  EXPECT_FALSE(FillPath(canvas.dc));  // consumed
}

// The star crosses itself, so the two fill modes differ in its middle. For both modes the filled
// pixels and the region made from the same path must agree everywhere.
TEST_F(UiPaths, FilledPathAndItsRegionCoverTheSamePixels) {
  struct Case {
    const char* what;
    int mode;
  };
  for (Case c : {Case{"alternate", ALTERNATE}, Case{"winding", WINDING}}) {
    Canvas canvas(44, 44);
    SetPolyFillMode(canvas.dc, c.mode);
    EXPECT_EQ(GetPolyFillMode(canvas.dc), c.mode);
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    HGDIOBJ old_brush = SelectObject(canvas.dc, blue);
    SelectObject(canvas.dc, GetStockObject(NULL_PEN));
    // Recorded once for FillPath and once for PathToRegion, as each of them uses the path up.
    auto record = [&] {
      BeginPath(canvas.dc);
      const POINT star[] = {{22, 2}, {34, 40}, {2, 16}, {42, 16}, {10, 40}};
      Polygon(canvas.dc, star, 5);
      Ellipse(canvas.dc, 30, 30, 44, 44);
      EndPath(canvas.dc);
    };
    record();
    ASSERT_TRUE(FillPath(canvas.dc));
    record();
    HRGN region = PathToRegion(canvas.dc);
    ASSERT_NE(region, 0u);
    EXPECT_EQ(GetPath(canvas.dc, nullptr, nullptr, 0), -1);  // consumed
    for (int y = 0; y < 44; ++y)
      for (int x = 0; x < 44; ++x)
        ASSERT_EQ(GetPixel(canvas.dc, x, y) == RGB(0, 0, 255), PtInRegion(region, x, y) != 0)
            << c.what << " " << x << "," << y;
    // (22, 24) lies in the star's inner pentagon, which the outline goes round twice. An even
    // count is outside for ALTERNATE, while WINDING fills wherever the count is not zero.
    EXPECT_EQ(PtInRegion(region, 22, 24) != 0, c.mode == WINDING) << c.what;
    SelectObject(canvas.dc, old_brush);
    DeleteObject(region);
    DeleteObject(blue);
  }
}

TEST_F(UiPaths, RectanglePathsLeaveTheRightAndBottomEdgesOut) {
  Canvas canvas(12, 12);
  BeginPath(canvas.dc);
  Rectangle(canvas.dc, 0, 0, 10, 10);
  EndPath(canvas.dc);
  HRGN region = PathToRegion(canvas.dc);
  RECT box;
  EXPECT_EQ(GetRgnBox(region, &box), SIMPLEREGION);
  // The outline runs along the last pixels inside the rectangle, at 9, and a region leaves out its
  // right and bottom edges. So 0 to 10 becomes a box of 0 to 9.
  EXPECT_TRUE(SameRect(box, RECT{0, 0, 9, 9}));
  DeleteObject(region);
}

TEST_F(UiPaths, StrokePathDrawsTheOutlineWithTheSelectedPen) {
  Canvas canvas(12, 12);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
  SelectObject(canvas.dc, pen);
  BeginPath(canvas.dc);
  MoveToEx(canvas.dc, 2, 2, nullptr);
  LineTo(canvas.dc, 9, 2);
  LineTo(canvas.dc, 9, 9);
  LineTo(canvas.dc, 2, 9);
  // Adds the fourth side, from (2, 9) back to (2, 2). Without it the column x = 2 would stay white
  // between its ends.
  CloseFigure(canvas.dc);
  EndPath(canvas.dc);
  ASSERT_TRUE(StrokePath(canvas.dc));
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) {
      // True on the four sides of the square from 2 to 9, corners and both end points included.
      bool on = (x >= 2 && x <= 9 && (y == 2 || y == 9)) || (y >= 2 && y <= 9 && (x == 2 || x == 9));
      EXPECT_EQ(GetPixel(canvas.dc, x, y), on ? RGB(255, 0, 0) : kWhite) << x << "," << y;
    }
  // StrokeAndFillPath does both: the brush inside, the pen around.
  HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
  SelectObject(canvas.dc, green);
  BeginPath(canvas.dc);
  // The outline lies at 2 and at 11 - 1 = 10, which is why (10, 5) has the pen's red while (5, 5)
  // has the brush's green.
  Rectangle(canvas.dc, 2, 2, 11, 11);
  EndPath(canvas.dc);
  ASSERT_TRUE(StrokeAndFillPath(canvas.dc));
  EXPECT_EQ(GetPixel(canvas.dc, 5, 5), RGB(0, 255, 0));
  EXPECT_EQ(GetPixel(canvas.dc, 2, 5), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(canvas.dc, 10, 5), RGB(255, 0, 0));
  SelectObject(canvas.dc, GetStockObject(BLACK_PEN));
  SelectObject(canvas.dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(pen);
  DeleteObject(green);
}

TEST_F(UiPaths, WidenPathTurnsALineIntoTheOutlineOfItsStroke) {
  Canvas canvas(40, 20);
  MoveToEx(canvas.dc, 0, 0, nullptr);
  // A one-pixel pen has nothing to widen to.
  BeginPath(canvas.dc);
  MoveToEx(canvas.dc, 10, 10, nullptr);
  LineTo(canvas.dc, 30, 10);
  EndPath(canvas.dc);
  // The failure must leave the path in place: the second WidenPath works on it without a new
  // recording.
  EXPECT_FALSE(WidenPath(canvas.dc));
  HPEN wide = CreatePen(PS_SOLID, 6, 0);
  SelectObject(canvas.dc, wide);
  // Half of the six-pixel pen falls on each side of the line: y goes from 10 - 3 = 7 to 10 + 3 =
  // 13, and the round ends stretch x from 7 to 33. Row 13 is already outside.
  ASSERT_TRUE(WidenPath(canvas.dc));
  HRGN region = PathToRegion(canvas.dc);
  ASSERT_NE(region, 0u);
  RECT box;
  GetRgnBox(region, &box);
  // Six pixels across the line, with round ends three pixels long.
  EXPECT_TRUE(SameRect(box, RECT{7, 7, 33, 13})) << box.left << "," << box.top << "," << box.right << ","
                                                 << box.bottom;
  EXPECT_TRUE(PtInRegion(region, 20, 7));
  EXPECT_TRUE(PtInRegion(region, 20, 12));
  EXPECT_FALSE(PtInRegion(region, 20, 13));
  // Just inside the tip of the left round end, at the height of the line.
  EXPECT_TRUE(PtInRegion(region, 8, 10));
  EXPECT_FALSE(PtInRegion(region, 7, 7));  // rounded end
  SelectObject(canvas.dc, GetStockObject(BLACK_PEN));
  DeleteObject(region);
  DeleteObject(wide);
}

TEST_F(UiPaths, FlattenPathLeavesOnlyLines) {
  Canvas canvas(20, 20);
  BeginPath(canvas.dc);
  Ellipse(canvas.dc, 0, 0, 19, 19);
  EndPath(canvas.dc);
  int count = GetPath(canvas.dc, nullptr, nullptr, 0);
  std::vector<POINT> points(count);
  std::vector<BYTE> types(count);
  GetPath(canvas.dc, points.data(), types.data(), count);
  bool curves = false;
  // The close flag can sit on any type and is taken off first. The rest is compared as a whole,
  // because PT_MOVETO contains the bit of PT_BEZIERTO and a bit test would take it for a curve.
  for (BYTE t : types) curves |= (t & ~PT_CLOSEFIGURE) == PT_BEZIERTO;
  EXPECT_TRUE(curves);
  ASSERT_TRUE(FlattenPath(canvas.dc));
  // Lines replacing curves need a different number of points, so the count is asked for again and
  // the arrays are resized.
  count = GetPath(canvas.dc, nullptr, nullptr, 0);
  points.resize(count);
  types.resize(count);
  ASSERT_EQ(GetPath(canvas.dc, points.data(), types.data(), count), count);
  for (BYTE t : types) EXPECT_NE(t & ~PT_CLOSEFIGURE, PT_BEZIERTO);
  // FlattenPath does not use the path up, so it is dropped here.
  AbortPath(canvas.dc);
}

// A skinned label clips to its text grown by a two-pixel outline: the text
// path's region united with the region of the same path widened by a
// two-pixel pen.
TEST_F(UiPaths, TextOutlineClipIsTheTextUnitedWithItsWidenedStroke) {
  Canvas canvas(90, 40);
  LOGFONTW font{};
  font.lfHeight = -24;
  font.lfWeight = FW_BOLD;
  HFONT hfont = CreateFontIndirectW(&font);
  SelectObject(canvas.dc, hfont);
  // In opaque mode the text's background box can become part of the path; transparent mode leaves
  // just the glyph outlines.
  SetBkMode(canvas.dc, TRANSPARENT);
  const char16_t text[] = u"Щит";
  // Recorded anew for every use, because PathToRegion and SelectClipPath take the path away.
  auto text_path = [&] {
    BeginPath(canvas.dc);
    TextOutW(canvas.dc, 6, 4, text, 3);
    EndPath(canvas.dc);
  };
  text_path();
  HRGN glyphs = PathToRegion(canvas.dc);
  text_path();
  HPEN two = CreatePen(PS_SOLID, 2, 0);
  // WidenPath goes by the pen selected when it is called, so the pen may be chosen after the text
  // was recorded.
  SelectObject(canvas.dc, two);
  ASSERT_TRUE(WidenPath(canvas.dc));
  HRGN outline = PathToRegion(canvas.dc);
  ASSERT_NE(glyphs, 0u);
  ASSERT_NE(outline, 0u);
  // CombineRgn writes into a region that must already exist; an empty one will do.
  HRGN label = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(label, glyphs, outline, RGN_OR), COMPLEXREGION);
  // The label holds every glyph pixel and a rim around them.
  HRGN rest = CreateRectRgn(0, 0, 0, 0);
  // Nothing is left of the glyphs without the label, so the label covers them all. The reverse
  // difference is not empty, so a rim exists.
  EXPECT_EQ(CombineRgn(rest, glyphs, label, RGN_DIFF), NULLREGION);
  EXPECT_NE(CombineRgn(rest, label, glyphs, RGN_DIFF), NULLREGION);
  RECT glyph_box, label_box;
  GetRgnBox(glyphs, &glyph_box);
  GetRgnBox(label, &label_box);
  // Of the two-pixel pen one pixel falls outside the glyph's edge, so the box grows by one on each
  // side.
  EXPECT_EQ(label_box.left, glyph_box.left - 1);
  EXPECT_EQ(label_box.top, glyph_box.top - 1);
  EXPECT_EQ(label_box.right, glyph_box.right + 1);
  EXPECT_EQ(label_box.bottom, glyph_box.bottom + 1);
  // Every pixel of the rim lies close to a glyph pixel.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 90; ++x) {
      // Skips all but the rim: pixels of the label that belong to no glyph.
      if (!PtInRegion(label, x, y) || PtInRegion(glyphs, x, y)) continue;
      bool near = false;
      for (int dy = -2; dy <= 2 && !near; ++dy)
        for (int dx = -2; dx <= 2 && !near; ++dx) near = PtInRegion(glyphs, x + dx, y + dy) != 0;
      EXPECT_TRUE(near) << x << "," << y;
    }
  // Clipped to the label, a fill paints exactly the label's pixels.
  SelectClipRgn(canvas.dc, label);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  RECT all{0, 0, 90, 40};
  // Fills the whole canvas, so only the clip can keep the pixels outside the label white.
  FillRect(canvas.dc, &all, red);
  int painted = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 90; ++x) {
      bool in = PtInRegion(label, x, y) != 0;
      painted += in;
      ASSERT_EQ(GetPixel(canvas.dc, x, y), in ? RGB(255, 0, 0) : kWhite) << x << "," << y;
    }
  // Guards against an empty label, for which the comparison above would pass without proving
  // anything.
  EXPECT_GT(painted, 100);
  // SelectClipPath gives the same clip straight from a path.
  SelectClipRgn(canvas.dc, 0);
  text_path();
  ASSERT_TRUE(SelectClipPath(canvas.dc, RGN_COPY));
  HRGN clip = CreateRectRgn(0, 0, 0, 0);
  // The answer is 1 when a clip region is set, and its shape is copied into clip, which has to
  // exist beforehand.
  ASSERT_EQ(GetClipRgn(canvas.dc, clip), 1);
  EXPECT_TRUE(EqualRgn(clip, glyphs));
  SelectClipRgn(canvas.dc, 0);
  // Frees the pen and the font from the context, so that both can be deleted below while the
  // canvas still exists.
  SelectObject(canvas.dc, GetStockObject(BLACK_PEN));
  SelectObject(canvas.dc, GetStockObject(DEFAULT_GUI_FONT));
  for (HGDIOBJ o : {glyphs, outline, label, rest, clip, red, two, hfont}) DeleteObject(o);
}

}  // namespace
