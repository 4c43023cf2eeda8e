/*
 * Implements GDI regions, clipping and paths on top of QRegion and QPainterPath. A region handle
 * leads to a shared QRegion that the calls read or change in place, while a DC carries its own
 * optional clip and its current path. Curved shapes and paths are turned into regions row by row,
 * through a builder that joins equal rows into bands. Clip changes go into the DC first and are
 * then handed to the painter by ApplyClip. A path has to be begun and ended before it is used, and
 * drawing it, clipping with it or making a region of it uses it up.
 */
#include "platform/ui/regions.h"

#include <QImage>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/ui/paint_internal.h"

namespace win {

namespace ui {

namespace {

// Windows' ERROR_CAN_NOT_COMPLETE: a path call out of turn.
constexpr DWORD kErrorCanNotComplete = 1003;

// Larger shapes are not rasterised pixel by pixel (see RegionFromPath).
constexpr long long kMaxRasterPixels = 16ll * 1024 * 1024;

// The result shares the region with the handle, so writing through it changes what later calls on
// that handle see. It also keeps the region alive for as long as it is held. Null stands for a bad
// handle or an object of another type.
std::shared_ptr<QRegion> RegionPointer(HRGN handle) {
  auto object = GdiObjectFromHandle(handle);
  if (!object || object->type != OBJ_REGION || !object->region) return nullptr;
  return std::static_pointer_cast<QRegion>(object->region);
}

// Builds a region from rows of one span each, top to bottom, merging rows
// with equal spans into one band as a region's banded form keeps them.
class BandBuilder {
 public:
  // Spans of row `y` (x0 inclusive, x1 exclusive), in increasing x.
  void Row(int y, std::vector<std::pair<int, int>> spans) {
    // A row extends the open band if it follows directly below and has the same spans. A gap in y
    // or a different span starts a new one. Rows must come in increasing y, because the rectangles
    // are handed to QRegion in the order they are made.
    if (open_ && y == bottom_ && spans == spans_) {
      ++bottom_;
      return;
    }
    Flush();
    if (spans.empty()) return;
    spans_ = std::move(spans);
    top_ = y;
    bottom_ = y + 1;
    open_ = true;
  }
  QRegion Finish() {
    Flush();
    QRegion region;
    // setRects takes the rectangles as they are and expects them sorted by row, then by x, without
    // overlaps. The order in which Row is called provides that.
    if (!rects_.empty()) region.setRects(rects_.data(), static_cast<int>(rects_.size()));
    return region;
  }

 private:
  void Flush() {
    // Without this test Finish, or an empty row after another, would add the last band a second
    // time.
    if (!open_) return;
    for (const auto& [x0, x1] : spans_) rects_.emplace_back(x0, top_, x1 - x0, bottom_ - top_);
    open_ = false;
  }
  bool open_ = false;
  int top_ = 0;
  int bottom_ = 0;
  std::vector<std::pair<int, int>> spans_;
  std::vector<QRect> rects_;
};

// A convex shape given by a predicate on each row's pixel centres:
// `inset(yc)` answers how far the row at centre yc is cut in from either
// side, negative when the row is outside the shape.
QRegion ConvexRegion(int left, int top, int right, int bottom, const std::function<double(double)>& inset) {
  BandBuilder bands;
  for (int y = top; y < bottom; ++y) {
    // The row is judged at its middle, so row 0 is asked about at 0.5.
    double cut = inset(y + 0.5);
    if (cut < 0) {
      bands.Row(y, {});
      continue;
    }
    // A pixel belongs when its centre lies strictly inside.
    int x0 = static_cast<int>(std::floor(left + cut - 0.5)) + 1;
    // The end is exclusive: the first pixel whose centre is no longer inside. With left 0, right
    // 10 and cut 0, the span runs from floor(-0.5) + 1 = 0 to ceil(9.5) = 10, which is all ten
    // pixels.
    int x1 = static_cast<int>(std::ceil(right - cut - 0.5));
    x0 = std::max(x0, left);
    x1 = std::min(x1, right);
    if (x0 < x1) bands.Row(y, {{x0, x1}});
    else bands.Row(y, {});
  }
  return bands.Finish();
}

// Corners may come in either order; afterwards left <= right and top <= bottom. Equal values stay
// and make an empty shape.
void Normalize(int* left, int* top, int* right, int* bottom) {
  if (*left > *right) std::swap(*left, *right);
  if (*top > *bottom) std::swap(*top, *bottom);
}

// Right and bottom are exclusive, so the size is the plain difference: corners 10,5 and 2,1 give a
// rectangle at 2,1 that is 8 wide and 4 high.
QRect RectOf(int left, int top, int right, int bottom) {
  Normalize(&left, &top, &right, &bottom);
  return QRect(left, top, right - left, bottom - top);
}

RECT ToRECT(const QRect& r) {
  if (r.isEmpty()) return RECT{0, 0, 0, 0};
  // QRect::right() is the last column inside, one less than the exclusive edge a RECT holds, so
  // the edges are worked out from the size. Empty rectangles become all zeros.
  return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Qt::FillRule RuleOf(int fill_mode) { return fill_mode == WINDING ? Qt::WindingFill : Qt::OddEvenFill; }

// The whole surface a DC draws on: what "no clip" stands for.
QRegion Surface(const DeviceContext& context) {
  // A DC's own image takes precedence over the painter's device. An empty result means that no
  // extent is known, and GetClipBox and PtVisible read it that way.
  if (context.image) return QRegion(context.image->rect());
  if (context.painter && context.painter->device()) {
    QPaintDevice* device = context.painter->device();
    return QRegion(0, 0, device->width(), device->height());
  }
  return QRegion();
}

// Combines `with` into the DC's clip by `mode`; ERROR for a bad mode.
int CombineClip(DeviceContext& context, const QRegion* with, int mode) {
  if (mode == RGN_COPY) {
    // Copying nothing removes the clip. That differs from copying an empty region, which lets
    // nothing be drawn.
    if (with) context.clip = *with;
    else context.clip.reset();
  } else {
    if (!with) return ERROR;
    // An unclipped DC counts as clipped to its whole surface. Taking 0,0,10,10 out of a 100 by 100
    // bitmap therefore leaves the rest of the bitmap.
    QRegion current = context.clip ? *context.clip : Surface(context);
    switch (mode) {
      case RGN_AND: current = current.intersected(*with); break;
      case RGN_OR: current = current.united(*with); break;
      case RGN_XOR: current = current.xored(*with); break;
      case RGN_DIFF: current = current.subtracted(*with); break;
      // Returns before the clip is stored, so a bad mode changes nothing.
      default: return ERROR;
    }
    context.clip = current;
  }
  // The painter does not see the DC's clip until this call, so each change of `clip` needs one
  // after it.
  ApplyClip(context);
  return RegionType(context.clip ? *context.clip : Surface(context));
}

// The gate for calls that need a finished path. It fails both when no path was begun and when one
// is still open.
bool ClosedPath(DeviceContext& context) {
  if (context.path_state != PathState::kClosed) {
    SetLastError(kErrorCanNotComplete);
    return false;
  }
  return true;
}

void ConsumePath(DeviceContext& context) {
  context.path = QPainterPath();
  context.path_state = PathState::kNone;
}

}  // namespace

// Returns a value of its own, and an empty region for a bad handle. IsRegion tells a bad handle
// from a region that is really empty.
QRegion RegionOf(HRGN region) {
  auto pointer = RegionPointer(region);
  return pointer ? *pointer : QRegion();
}

bool IsRegion(HRGN region) { return RegionPointer(region) != nullptr; }

// Writes into the existing region object, so the handle stays the same and its other users see the
// new value.
bool SetRegionOf(HRGN region, const QRegion& value) {
  auto pointer = RegionPointer(region);
  if (!pointer) return false;
  *pointer = value;
  return true;
}

HRGN MakeRegion(const QRegion& value) {
  auto object = std::make_shared<GdiObject>();
  object->type = OBJ_REGION;
  object->region = std::make_shared<QRegion>(value);
  return AddGdiObject(std::move(object));
}

// The answer depends on the number of rectangles, so an L shape counts as complex even though it
// is in one piece.
int RegionType(const QRegion& value) {
  if (value.isEmpty()) return NULLREGION;
  return value.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

QRegion RegionFromPath(const QPainterPath& source, Qt::FillRule rule) {
  QPainterPath path = source;
  path.setFillRule(rule);
  // The control points enclose the curves, so this box holds the whole path. It is rounded
  // outwards and widened by a pixel on each side, which leaves room for pixels the rasteriser sets
  // at the very edge.
  QRect bounds = path.controlPointRect().toAlignedRect().adjusted(-1, -1, 1, 1);
  if (bounds.isEmpty()) return QRegion();
  // The product is taken in 64 bits because it can overflow an int. A box of 4096 by 4096 is just
  // within the limit, while 5000 by 4000 goes through Qt's polygon conversion, which needs no
  // mask.
  if (static_cast<long long>(bounds.width()) * bounds.height() > kMaxRasterPixels)
    return QRegion(path.toFillPolygon().toPolygon(), rule);
  // The same rasteriser that fills the path on a DC decides each pixel.
  QImage mask(bounds.size(), QImage::Format_ARGB32_Premultiplied);
  if (mask.isNull()) return QRegion();
  mask.fill(0);
  {
    // The inner block ends the painter before the mask is read. The mask starts at 0,0, so the
    // path is shifted there by the corner of its box.
    QPainter painter(&mask);
    // Without smoothing a pixel is either filled or left at alpha 0, which is the test the scan
    // below makes.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.translate(-bounds.left(), -bounds.top());
    painter.fillPath(path, Qt::black);
  }
  BandBuilder bands;
  std::vector<std::pair<int, int>> spans;
  for (int row = 0; row < mask.height(); ++row) {
    // The format has 32 bits per pixel, so a row can be read as an array of QRgb.
    const QRgb* line = reinterpret_cast<const QRgb*>(mask.constScanLine(row));
    spans.clear();
    int x = 0;
    while (x < mask.width()) {
      while (x < mask.width() && qAlpha(line[x]) == 0) ++x;
      if (x >= mask.width()) break;
      int start = x;
      while (x < mask.width() && qAlpha(line[x]) != 0) ++x;
      // Back to the path's own coordinates, with an exclusive end. With the box starting at -1,
      // filled mask columns 1 to 4 give start 1 and x 5, hence the span 0 to 4.
      spans.emplace_back(bounds.left() + start, bounds.left() + x);
    }
    // Rows without spans are passed on too, and they close the band above them.
    bands.Row(bounds.top() + row, spans);
  }
  return bands.Finish();
}

}  // namespace ui

using ui::DeviceContext;
using ui::PathState;

// ---- Region objects -----------------------------------------------------------------

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  return ui::MakeRegion(QRegion(ui::RectOf(left, top, right, bottom)));
}

HRGN CreateRectRgnIndirect(const RECT* rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom);
}

HRGN CreateEllipticRgn(int left, int top, int right, int bottom) {
  ui::Normalize(&left, &top, &right, &bottom);
  // Half axes and centre are kept as fractions, so a box with an odd side stays symmetric.
  const double a = (right - left) / 2.0, b = (bottom - top) / 2.0;
  const double cy = top + b;
  // For the box 0,0,4,4 the top row has its centre at 0.5, so dy is -1.5 and q is 0.4375. The cut
  // is then about 0.68, which leaves pixels 1 and 2. The two middle rows are cut by about 0.06 and
  // keep all four pixels, so they merge into one band.
  return ui::MakeRegion(ui::ConvexRegion(left, top, right, bottom, [&](double yc) {
    double dy = yc - cy;
    // A box without height would divide by zero; it is treated as outside and gives an empty
    // region.
    double q = b > 0 ? 1.0 - (dy * dy) / (b * b) : -1.0;
    if (q <= 0) return -1.0;
    return a - a * std::sqrt(q);
  }));
}

HRGN CreateEllipticRgnIndirect(const RECT* rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CreateEllipticRgn(rect->left, rect->top, rect->right, rect->bottom);
}

HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int width, int height) {
  ui::Normalize(&left, &top, &right, &bottom);
  // The corner ellipse never exceeds the rectangle.
  const double rx = std::min(std::abs(width), right - left) / 2.0;
  const double ry = std::min(std::abs(height), bottom - top) / 2.0;
  // Without a corner radius in one direction there is no curve, and the division by `ry` below
  // must not be reached with 0.
  if (rx <= 0 || ry <= 0) return CreateRectRgn(left, top, right, bottom);
  return ui::MakeRegion(ui::ConvexRegion(left, top, right, bottom, [&](double yc) {
    // The cut applies to rows that cross a corner, with dy measured from the corner ellipse's
    // centre line. A 10 by 10 box with 4 by 4 corners has radii of 2: its top row gets dy 1.5 and
    // a cut of about 0.68, so it spans pixels 1 to 8. Rows between the corners are not cut.
    double dy = 0;
    if (yc < top + ry) dy = top + ry - yc;
    else if (yc > bottom - ry) dy = yc - (bottom - ry);
    else return 0.0;
    double q = 1.0 - (dy * dy) / (ry * ry);
    if (q <= 0) return -1.0;
    return rx - rx * std::sqrt(q);
  }));
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fill_mode) {
  if (!points || count < 2 || (fill_mode != ALTERNATE && fill_mode != WINDING)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  QPolygonF polygon;
  for (int i = 0; i < count; ++i) polygon << QPointF(points[i].x, points[i].y);
  QPainterPath path;
  path.addPolygon(polygon);
  // The last point is joined to the first, so callers need not repeat it.
  path.closeSubpath();
  return ui::MakeRegion(ui::RegionFromPath(path, ui::RuleOf(fill_mode)));
}

BOOL SetRectRgn(HRGN region, int left, int top, int right, int bottom) {
  if (!ui::SetRegionOf(region, QRegion(ui::RectOf(left, top, right, bottom)))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

int CombineRgn(HRGN dest, HRGN source1, HRGN source2, int mode) {
  auto target = ui::RegionPointer(dest);
  auto first = ui::RegionPointer(source1);
  // With RGN_COPY the second source is ignored and may be a bad handle. The destination has to be
  // an existing region, since its value is replaced and no handle is created.
  auto second = mode == RGN_COPY ? nullptr : ui::RegionPointer(source2);
  if (!target || !first || (mode != RGN_COPY && !second)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR;
  }
  // Built apart from the target, because the destination may also be one of the sources. An
  // unknown mode returns before the destination is written.
  QRegion result;
  switch (mode) {
    case RGN_AND: result = first->intersected(*second); break;
    case RGN_OR: result = first->united(*second); break;
    case RGN_XOR: result = first->xored(*second); break;
    case RGN_DIFF: result = first->subtracted(*second); break;
    case RGN_COPY: result = *first; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return ERROR;
  }
  *target = result;
  return ui::RegionType(result);
}

BOOL EqualRgn(HRGN region1, HRGN region2) {
  auto first = ui::RegionPointer(region1);
  auto second = ui::RegionPointer(region2);
  // ERROR is 0, so a bad handle reads as "not equal" to a caller that tests for TRUE.
  if (!first || !second) return ERROR;
  return *first == *second ? TRUE : FALSE;
}

int OffsetRgn(HRGN region, int dx, int dy) {
  auto pointer = ui::RegionPointer(region);
  if (!pointer) return ERROR;
  pointer->translate(dx, dy);
  return ui::RegionType(*pointer);
}

BOOL PtInRegion(HRGN region, int x, int y) {
  auto pointer = ui::RegionPointer(region);
  return pointer && pointer->contains(QPoint(x, y)) ? TRUE : FALSE;
}

BOOL RectInRegion(HRGN region, const RECT* rect) {
  auto pointer = ui::RegionPointer(region);
  if (!pointer || !rect) return FALSE;
  QRect box = ui::RectOf(rect->left, rect->top, rect->right, rect->bottom);
  // An empty box overlaps nothing, even when it lies inside the region.
  return !box.isEmpty() && pointer->intersects(box) ? TRUE : FALSE;
}

int GetRgnBox(HRGN region, RECT* box) {
  auto pointer = ui::RegionPointer(region);
  if (!pointer || !box) return ERROR;
  *box = ui::ToRECT(pointer->boundingRect());
  return ui::RegionType(*pointer);
}

DWORD GetRegionData(HRGN region, DWORD size, RGNDATA* data) {
  auto pointer = ui::RegionPointer(region);
  if (!pointer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const std::size_t count = static_cast<std::size_t>(pointer->rectCount());
  // A 32-byte header and 16 bytes for each rectangle, so a region of three needs 80. The sum is
  // kept in 64 bits so that the check against the DWORD result can work.
  const std::uint64_t needed = sizeof(RGNDATAHEADER) + count * sizeof(RECT);
  if (needed > 0xFFFFFFFFull) return 0;
  // A null buffer asks for the size alone; `size` is not looked at in that case.
  if (!data) return static_cast<DWORD>(needed);
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  RGNDATAHEADER header{};
  header.dwSize = sizeof(RGNDATAHEADER);
  header.iType = RDH_RECTANGLES;
  header.nCount = static_cast<DWORD>(count);
  header.nRgnSize = static_cast<DWORD>(count * sizeof(RECT));
  header.rcBound = ui::ToRECT(pointer->boundingRect());
  // Copied as bytes, like the rectangles after it, so the caller's buffer needs no particular
  // alignment.
  std::memcpy(&data->rdh, &header, sizeof(header));
  BYTE* out = reinterpret_cast<BYTE*>(data) + sizeof(RGNDATAHEADER);
  for (const QRect& r : *pointer) {
    RECT rect = ui::ToRECT(r);
    std::memcpy(out, &rect, sizeof(rect));
    out += sizeof(rect);
  }
  return size;
}

HRGN ExtCreateRegion(const XFORM* xform, DWORD size, const RGNDATA* data) {
  RGNDATAHEADER header;
  if (!data || size < sizeof(header)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Works on a copy of the header, so the count that is checked is also the one the loop uses, and
  // `data` need not be aligned.
  std::memcpy(&header, &data->rdh, sizeof(header));
  // Every rectangle the header announces must lie inside the bytes given.
  if (header.dwSize != sizeof(RGNDATAHEADER) || header.iType != RDH_RECTANGLES ||
      static_cast<std::uint64_t>(header.nCount) * sizeof(RECT) > size - sizeof(RGNDATAHEADER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Scaling and shifting turn rectangles into rectangles; with the other two factors they would
  // need a polygon.
  if (xform && (xform->eM12 != 0 || xform->eM21 != 0)) {
    SetLastError(ERROR_NOT_SUPPORTED);  // rotation and shear
    return 0;
  }
  const BYTE* in = reinterpret_cast<const BYTE*>(data) + sizeof(RGNDATAHEADER);
  QRegion region;
  for (DWORD i = 0; i < header.nCount; ++i) {
    RECT r;
    std::memcpy(&r, in + static_cast<std::size_t>(i) * sizeof(RECT), sizeof(r));
    if (xform) {
      // With a scale of 2 and a shift of 5, an edge at 10 moves to 25. A negative scale swaps the
      // edges, and RectOf below puts them back in order.
      double x0 = r.left * xform->eM11 + xform->eDx, x1 = r.right * xform->eM11 + xform->eDx;
      double y0 = r.top * xform->eM22 + xform->eDy, y1 = r.bottom * xform->eM22 + xform->eDy;
      // The limit of 2^27 either way keeps the difference of two edges within 2^28, so the width
      // taken in RectOf fits an int.
      auto clamp = [](double v) { return static_cast<LONG>(std::clamp(std::lround(v), -(1l << 27), 1l << 27)); };
      r = RECT{clamp(x0), clamp(y0), clamp(x1), clamp(y1)};
    }
    QRect box = ui::RectOf(r.left, r.top, r.right, r.bottom);
    // Uniting one by one accepts rectangles in arbitrary order and with overlaps, which setRects
    // would not. No rectangles at all give a valid, empty region.
    if (!box.isEmpty()) region = region.united(box);
  }
  return ui::MakeRegion(region);
}

namespace {

BOOL FillRegionWith(HDC dc, const QRegion& region, const GdiObject& brush) {
  auto context = ui::ContextOf(dc);
  if (!context || !context->painter) return FALSE;
  // A region's rectangles do not overlap, so no pixel is filled twice. Patterns run on across them
  // because FillWithBrush tiles from the DC's brush origin and not from each rectangle.
  for (const QRect& r : region) ui::FillWithBrush(*context, r, brush);
  return TRUE;
}

}  // namespace

BOOL FillRgn(HDC dc, HRGN region, HBRUSH brush) {
  auto pointer = ui::RegionPointer(region);
  auto object = GdiObjectFromHandle(brush);
  if (!pointer || !object || object->type != OBJ_BRUSH) return FALSE;
  return FillRegionWith(dc, *pointer, *object);
}

BOOL PaintRgn(HDC dc, HRGN region) {
  auto context = ui::ContextOf(dc);
  auto pointer = ui::RegionPointer(region);
  if (!context || !pointer) return FALSE;
  return FillRegionWith(dc, *pointer, *ui::SelectedBrush(*context));
}

BOOL FrameRgn(HDC dc, HRGN region, HBRUSH brush, int width, int height) {
  auto pointer = ui::RegionPointer(region);
  auto object = GdiObjectFromHandle(brush);
  if (!pointer || !object || object->type != OBJ_BRUSH || width <= 0 || height <= 0) return FALSE;
  // The frame is what a shrinking by width and height takes away.
  QRegion inner = *pointer;
  // A pixel is inner when the pixels `width` to its left and right and `height` above and below
  // are in the region as well. A 10 by 10 square with a width and height of 1 keeps an inner 8 by
  // 8, so the frame is the outer 36 pixels.
  inner = inner.intersected(pointer->translated(width, 0)).intersected(pointer->translated(-width, 0));
  inner = inner.intersected(pointer->translated(0, height)).intersected(pointer->translated(0, -height));
  return FillRegionWith(dc, pointer->subtracted(inner), *object);
}

BOOL InvertRgn(HDC dc, HRGN region) {
  auto context = ui::ContextOf(dc);
  auto pointer = ui::RegionPointer(region);
  if (!context || !context->painter || !pointer) return FALSE;
  QPainter* p = context->painter;
  p->save();
  // This mode flips what is already on the surface and ignores the colour given, so black stands
  // for nothing here. Inverting the same region twice brings the old picture back.
  p->setCompositionMode(QPainter::RasterOp_NotDestination);
  for (const QRect& r : *pointer) p->fillRect(r, Qt::black);
  p->restore();
  return TRUE;
}

// ---- Clipping ---------------------------------------------------------------------------

int SelectClipRgn(HDC dc, HRGN region) { return ExtSelectClipRgn(dc, region, RGN_COPY); }

int ExtSelectClipRgn(HDC dc, HRGN region, int mode) {
  auto context = ui::ContextOf(dc);
  if (!context) return ERROR;
  std::shared_ptr<QRegion> pointer;
  // A zero handle and a bad one differ: zero goes on as "no region", which removes the clip under
  // RGN_COPY and is an ERROR in the other modes. A bad handle fails at once.
  if (region) {
    pointer = ui::RegionPointer(region);
    if (!pointer) return ERROR;
  }
  return ui::CombineClip(*context, pointer.get(), mode);
}

int GetClipRgn(HDC dc, HRGN region) {
  auto context = ui::ContextOf(dc);
  auto pointer = ui::RegionPointer(region);
  if (!context || !pointer) return -1;
  // 0 says that the DC has no clip, and `region` is left unchanged. The caller must supply an
  // existing region, which receives a copy of the clip when the answer is 1.
  if (!context->clip) return 0;
  *pointer = *context->clip;
  return 1;
}

int GetClipBox(HDC dc, RECT* box) {
  auto context = ui::ContextOf(dc);
  if (!context || !box) return ERROR;
  QRegion visible = ui::Surface(*context);
  // If the surface's extent is not known, the clip stands alone; intersecting with the empty
  // surface would report that nothing is visible.
  if (context->clip) visible = visible.isEmpty() ? *context->clip : visible.intersected(*context->clip);
  *box = ui::ToRECT(visible.boundingRect());
  return ui::RegionType(visible);
}

int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
  auto context = ui::ContextOf(dc);
  if (!context) return ERROR;
  QRegion rect(ui::RectOf(left, top, right, bottom));
  return ui::CombineClip(*context, &rect, RGN_AND);
}

int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom) {
  auto context = ui::ContextOf(dc);
  if (!context) return ERROR;
  QRegion rect(ui::RectOf(left, top, right, bottom));
  return ui::CombineClip(*context, &rect, RGN_DIFF);
}

int OffsetClipRgn(HDC dc, int dx, int dy) {
  auto context = ui::ContextOf(dc);
  if (!context) return ERROR;
  // Without a clip there is nothing to move: the whole surface stays drawable and the painter
  // needs no update.
  if (!context->clip) return ui::RegionType(ui::Surface(*context));
  context->clip->translate(dx, dy);
  ui::ApplyClip(*context);
  return ui::RegionType(*context->clip);
}

BOOL PtVisible(HDC dc, int x, int y) {
  auto context = ui::ContextOf(dc);
  if (!context) return FALSE;
  QPoint point(x, y);
  if (context->clip && !context->clip->contains(point)) return FALSE;
  QRegion surface = ui::Surface(*context);
  // An unknown surface does not rule a point out, so the clip alone decides then.
  return surface.isEmpty() || surface.contains(point) ? TRUE : FALSE;
}

// ---- Paths ----------------------------------------------------------------------------------

BOOL BeginPath(HDC dc) {
  auto context = ui::ContextOf(dc);
  if (!context) return FALSE;
  // Starting again drops an unfinished or unused path without an error.
  context->path = QPainterPath();
  context->path_state = PathState::kOpen;
  return TRUE;
}

BOOL EndPath(HDC dc) {
  auto context = ui::ContextOf(dc);
  if (!context) return FALSE;
  if (context->path_state != PathState::kOpen) {
    SetLastError(ui::kErrorCanNotComplete);
    return FALSE;
  }
  context->path_state = PathState::kClosed;
  return TRUE;
}

BOOL AbortPath(HDC dc) {
  auto context = ui::ContextOf(dc);
  if (!context) return FALSE;
  // Works in each of the path states, so it can be called without knowing whether a path was
  // begun.
  ui::ConsumePath(*context);
  return TRUE;
}

BOOL CloseFigure(HDC dc) {
  auto context = ui::ContextOf(dc);
  if (!context) return FALSE;
  // Needs an open path that already has a point; there is no figure to close otherwise.
  if (context->path_state != PathState::kOpen || context->path.elementCount() == 0) {
    SetLastError(ui::kErrorCanNotComplete);
    return FALSE;
  }
  context->path.closeSubpath();
  return TRUE;
}

namespace {

// Separate bits, so StrokeAndFillPath can ask for both in one pass over the same path. Two calls
// would not do, as the first uses the path up.
enum PathDraw { kStroke = 1, kFill = 2 };

BOOL DrawPath(HDC dc, int what) {
  auto context = ui::ContextOf(dc);
  if (!context || !ui::ClosedPath(*context)) return FALSE;
  QPainterPath path = context->path;
  path.setFillRule(ui::RuleOf(context->fill_mode));
  QPainter* p = context->painter;
  p->save();
  p->setRenderHint(QPainter::Antialiasing, false);
  // The fill comes before the outline, so the pen's line lies over the edge of the filled area.
  if (what & kFill) {
    auto brush = ui::SelectedBrush(*context);
    // Set inside the save and restore pair, so the origin and the render hint do not leak into
    // later drawing.
    p->setBrushOrigin(QPoint(context->brush_origin.x, context->brush_origin.y));
    if (brush->brush_style != BS_NULL) p->fillPath(path, ui::ToQBrush(*brush));
  }
  if (what & kStroke) {
    QPen pen = ui::ToQPen(*ui::SelectedPen(*context));
    if (pen.style() != Qt::NoPen) p->strokePath(path, pen);
  }
  p->restore();
  ui::ConsumePath(*context);
  return TRUE;
}

}  // namespace

BOOL StrokePath(HDC dc) { return DrawPath(dc, kStroke); }
BOOL FillPath(HDC dc) { return DrawPath(dc, kFill); }
BOOL StrokeAndFillPath(HDC dc) { return DrawPath(dc, kStroke | kFill); }

BOOL WidenPath(HDC dc) {
  auto context = ui::ContextOf(dc);
  if (!context || !ui::ClosedPath(*context)) return FALSE;
  auto pen = ui::SelectedPen(*context);
  // Only pens wider than a pixel have an outline to widen to.
  if (pen->pen_style == PS_NULL || pen->pen_width <= 1) {
    SetLastError(ui::kErrorCanNotComplete);
    return FALSE;
  }
  QPainterPathStroker stroker;
  stroker.setWidth(pen->pen_width);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  // Without overlaps the outline fills the same under either fill mode.
  context->path = stroker.createStroke(context->path).simplified();
  return TRUE;
}

BOOL FlattenPath(HDC dc) {
  auto context = ui::ContextOf(dc);
  if (!context || !ui::ClosedPath(*context)) return FALSE;
  QPainterPath flat;
  // Qt turns the curves into short lines here, one polygon for each subpath. The path stays in the
  // closed state, so it can still be drawn or read with GetPath.
  for (const QPolygonF& polygon : context->path.toSubpathPolygons()) {
    if (polygon.isEmpty()) continue;
    flat.moveTo(polygon.first());
    for (int i = 1; i < polygon.size(); ++i) flat.lineTo(polygon[i]);
  }
  context->path = flat;
  return TRUE;
}

HRGN PathToRegion(HDC dc) {
  auto context = ui::ContextOf(dc);
  if (!context || !ui::ClosedPath(*context)) return 0;
  HRGN region = ui::MakeRegion(ui::RegionFromPath(context->path, ui::RuleOf(context->fill_mode)));
  ui::ConsumePath(*context);
  return region;
}

BOOL SelectClipPath(HDC dc, int mode) {
  auto context = ui::ContextOf(dc);
  if (!context || !ui::ClosedPath(*context)) return FALSE;
  QRegion region = ui::RegionFromPath(context->path, ui::RuleOf(context->fill_mode));
  // A bad mode fails here with the path still in place, so the caller can try again. The path is
  // used up once the clip has taken it.
  if (ui::CombineClip(*context, &region, mode) == ERROR) return FALSE;
  ui::ConsumePath(*context);
  return TRUE;
}

int GetPath(HDC dc, POINT* points, BYTE* types, int count) {
  auto context = ui::ContextOf(dc);
  if (!context || !ui::ClosedPath(*context)) return -1;
  const QPainterPath& path = context->path;
  const int total = path.elementCount();
  // A count of 0 asks how many points there are, and the arrays may be null for that. GetPath does
  // not use the path up, so a second call can fetch the points.
  if (count == 0) return total;
  if (count < total || !points || !types) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  for (int i = 0; i < total; ++i) {
    const QPainterPath::Element& e = path.elementAt(i);
    points[i] = POINT{static_cast<LONG>(std::lround(e.x)), static_cast<LONG>(std::lround(e.y))};
    // Qt stores a curve as one CurveTo element and two data elements, and all three take the
    // default branch. A curve thus becomes three PT_BEZIERTO points, the form GDI uses.
    switch (e.type) {
      case QPainterPath::MoveToElement: types[i] = PT_MOVETO; break;
      case QPainterPath::LineToElement: types[i] = PT_LINETO; break;
      default: types[i] = PT_BEZIERTO; break;
    }
    // A figure that ends back at its start was closed.
    bool last_of_figure = i + 1 == total || path.elementAt(i + 1).type == QPainterPath::MoveToElement;
    if (last_of_figure && e.type != QPainterPath::MoveToElement) {
      // Walks back to the MoveTo that began this figure. For a triangle 0,0 then 10,0 then 0,10,
      // closing adds a line back to 0,0, so there are four points and the last is PT_LINETO with
      // PT_CLOSEFIGURE. The unrounded coordinates are compared, so an end that merely rounds to
      // the start does not count.
      int start = i;
      while (start > 0 && path.elementAt(start).type != QPainterPath::MoveToElement) --start;
      const QPainterPath::Element& first = path.elementAt(start);
      if (first.x == e.x && first.y == e.y && e.type == QPainterPath::LineToElement) types[i] |= PT_CLOSEFIGURE;
    }
  }
  return total;
}

}  // namespace win
