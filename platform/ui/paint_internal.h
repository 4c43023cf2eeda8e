// Inside the UI layer: DCs over a QPainter, and the colours a parent gives
// a child through WM_CTLCOLOR* before the child paints.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRegion>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/wingdi.h"

namespace win::ui {

// What SaveDC keeps.
struct DcState {
  HFONT font = 0;
  HBRUSH brush = 0;
  HPEN pen = 0;
  COLORREF text_color = 0;
  COLORREF bk_color = 0x00FFFFFF;
  int bk_mode = OPAQUE;
  POINT position{0, 0};
  int fill_mode = ALTERNATE;
  POINT brush_origin{0, 0};
  std::optional<QRegion> clip;  // device coordinates; none: draw everywhere
};

enum class PathState { kNone, kOpen, kClosed };

struct DeviceContext : DcState {
  ~DeviceContext();
  // Gives the selected bitmap back: a DIB section's rows get the drawing.
  void ReleaseBitmap();
  QPainter* painter = nullptr;
  std::unique_ptr<QImage> image;  // a memory DC's selected bitmap, or the scratch image
  std::unique_ptr<QPainter> own_painter;
  std::shared_ptr<GdiObject> bitmap_object;
  HBITMAP bitmap = 0;
  HWND hwnd = 0;
  bool memory = false;
  // A DC over someone else's painter restores the painter's own clip.
  bool base_clipping = false;
  QRegion base_clip;
  PathState path_state = PathState::kNone;
  QPainterPath path;
  std::vector<DcState> saved;
};

std::shared_ptr<DeviceContext> ContextOf(HDC dc);
// Sets the painter's clip from the DC's clip.
void ApplyClip(DeviceContext& context);
// The brush and pen the DC draws with (the defaults when none selected);
// a pattern brush is tiled from the DC's brush origin by the painter.
std::shared_ptr<GdiObject> SelectedBrush(const DeviceContext& context);
std::shared_ptr<GdiObject> SelectedPen(const DeviceContext& context);
QBrush ToQBrush(const GdiObject& brush);
// Round ends and joins, as for Windows' pens wider than a pixel.
QPen ToQPen(const GdiObject& pen);
QFont CurrentFont(const DeviceContext& context);
// Fills in device coordinates, a pattern tiled from the brush origin.
void FillWithBrush(DeviceContext& context, const QRect& rect, const GdiObject& brush);
// Adds a closed figure to the open path.
void AddFigure(DeviceContext& context, const std::function<void(QPainterPath&)>& add);
// The path a text would add at (x, y), the top of its cell.
QPainterPath TextPath(const DeviceContext& context, int x, int y, const QString& text);

QColor ToQColor(COLORREF color);
QFont FontFromLogFont(const LOGFONTW& font);
// The font a window draws with: its WM_SETFONT font, else the GUI font.
QFont WindowFont(HWND hwnd);

// A DC over a painter that someone else owns (a paint event); the handle
// is valid until ReleasePainterDC.
HDC MakePainterDC(QPainter* painter, HWND hwnd);
void ReleasePainterDC(HDC dc);
QPainter* PainterOf(HDC dc);

// Sets up the window's paint DC for one Qt paint event: BeginPaint inside
// the window procedure's WM_PAINT returns it.
class PaintScope {
 public:
  PaintScope(HWND hwnd, QPainter* painter);
  ~PaintScope();
  HDC dc() const { return dc_; }

 private:
  HWND hwnd_;
  HDC dc_;
  HDC previous_;
};

struct ControlColors {
  bool has_brush = false;
  QColor background;
  QColor text;
  bool transparent = false;
};
// Asks the parent with `message` (WM_CTLCOLORSTATIC, ...) over a DC on
// `painter`, as Windows does before a control paints: the text colour,
// background mode and returned brush set the child's colours.
ControlColors AskControlColors(HWND control, UINT message, QPainter* painter, COLORREF default_text,
                               COLORREF default_back);

}  // namespace win::ui
