/*
 * Implements GDI device contexts on top of QPainter. An HDC names a DeviceContext in one handle
 * table, and each call looks it up, reads the selected objects, colours and modes from it, and
 * turns them into painter settings just before drawing. A DC either borrows a painter, as paint
 * events do, or owns one that draws into its own image or a selected bitmap's pixels. PaintScope
 * records the DC being painted per window and thread, and BeginPaint and GetDC pick it up from
 * there. While a path is open, the line, shape and text calls extend that path instead of drawing.
 */
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace ui {

namespace {

// The table is allocated once and never freed, so handles can still be looked up while other
// statics are being destroyed at exit.
HandleTable<DeviceContext>& Contexts() {
  static auto* table = new HandleTable<DeviceContext>(0x00040000u);
  return *table;
}

std::shared_ptr<DeviceContext> Get(HDC dc) { return Contexts().Get(dc); }

// The DC of the innermost PaintScope for each window on this thread. A paint on one thread is
// invisible to BeginPaint or GetDC on another.
thread_local std::map<HWND, HDC>* t_paint_dcs = nullptr;

std::map<HWND, HDC>& PaintDcs() {
  if (!t_paint_dcs) t_paint_dcs = new std::map<HWND, HDC>;
  return *t_paint_dcs;
}

// RECT's right and bottom are exclusive while QRect takes a size, so {10, 10, 20, 15} becomes a 10
// by 5 rectangle at (10, 10).
QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

void PrepareText(DeviceContext& context) {
  context.painter->setFont(CurrentFont(context));
  context.painter->setPen(ToQColor(context.text_color));
}

}  // namespace

// A DC may go away with a bitmap still selected, so the drawing is written back to it here too.
DeviceContext::~DeviceContext() { ReleaseBitmap(); }

// Ends the DC's own painter and hands the finished pixels back to the selected bitmap. The painter
// has to end first, so that no drawing is still pending when the pixels are read or masked.
// Afterwards `painter` still holds the old address, so code that keeps the DC must install a new
// image and painter, as SelectObject does.
void DeviceContext::ReleaseBitmap() {
  own_painter.reset();
  if (bitmap_object) {
    if (bitmap_object->dib) {
      // A section's bytes are the caller's, alpha included.
      DibPixelsToBits(*bitmap_object);
      // Pairs with the increment in SelectObject, so the count tells how many DCs hold the
      // section.
      --bitmap_object->dib->selected;
    } else {
      // Painting leaves alpha bits in the pixels; the bitmap keeps 0x00RRGGBB.
      for (auto& pixel : bitmap_object->pixels) pixel &= 0x00FFFFFFu;
    }
  }
  bitmap_object.reset();
  bitmap = 0;
}

std::shared_ptr<DeviceContext> ContextOf(HDC dc) { return Contexts().Get(dc); }

// Rebuilds the painter's clip from the DC's fields. The base clip is what a borrowed painter
// arrived with, and the DC's own clip can only narrow it: a base spanning x 0 to 100 and a clip
// spanning 50 to 150 leave 50 to 100. Call it after a change to `clip` and after a painter is
// created or begun again, since a fresh painter has no clip.
void ApplyClip(DeviceContext& context) {
  if (!context.painter) return;
  if (context.clip) {
    context.painter->setClipRegion(context.base_clipping ? context.base_clip.intersected(*context.clip)
                                                         : *context.clip);
  } else if (context.base_clipping) {
    context.painter->setClipRegion(context.base_clip);
  } else {
    context.painter->setClipping(false);
  }
}

// A handle that is unset, no longer resolves or names another type falls back to the stock white
// brush, so shapes are filled even when no brush was selected. SelectedPen does the same with the
// black pen.
std::shared_ptr<GdiObject> SelectedBrush(const DeviceContext& context) {
  auto brush = GdiObjectFromHandle(context.brush);
  if (!brush || brush->type != OBJ_BRUSH) brush = GdiObjectFromHandle(GetStockObject(WHITE_BRUSH));
  return brush;
}

std::shared_ptr<GdiObject> SelectedPen(const DeviceContext& context) {
  auto pen = GdiObjectFromHandle(context.pen);
  if (!pen || pen->type != OBJ_PEN) pen = GdiObjectFromHandle(GetStockObject(BLACK_PEN));
  return pen;
}

// A pattern brush without a usable size is treated as a solid one of its colour.
QBrush ToQBrush(const GdiObject& brush) {
  if (brush.brush_style == BS_NULL) return QBrush(Qt::NoBrush);
  if (brush.brush_style == BS_PATTERN && brush.width > 0 && brush.height > 0) {
    QImage pattern(reinterpret_cast<const uchar*>(brush.pixels.data()), brush.width, brush.height,
                   QImage::Format_RGB32);
    // The QImage above only wraps the brush object's memory. The copy gives the QBrush pixels of
    // its own, so it stays valid if the object is deleted or changed.
    return QBrush(pattern.copy());
  }
  return QBrush(ToQColor(brush.color));
}

// Styles other than null, dot and dash come out solid. A width of 0 gives Qt's cosmetic pen, which
// stays one pixel wide.
QPen ToQPen(const GdiObject& pen) {
  if (pen.pen_style == PS_NULL) return QPen(Qt::NoPen);
  QPen result(ToQColor(pen.color));
  result.setWidth(pen.pen_width);
  if (pen.pen_style == PS_DOT) result.setStyle(Qt::DotLine);
  if (pen.pen_style == PS_DASH) result.setStyle(Qt::DashLine);
  result.setCapStyle(Qt::RoundCap);
  result.setJoinStyle(Qt::RoundJoin);
  return result;
}

// Uses the selected font if it still resolves, otherwise the window's. The fallback sends
// WM_GETFONT, so even measuring text can run the window's procedure.
QFont CurrentFont(const DeviceContext& context) {
  if (context.font)
    if (auto object = GdiObjectFromHandle(context.font); object && object->type == OBJ_FONT)
      return FontFromLogFont(object->font);
  return WindowFont(context.hwnd);
}

// y is the top of the text, but addText wants the baseline, so the ascent is added: y = 10 with an
// ascent of 12 puts the baseline at 22.
QPainterPath TextPath(const DeviceContext& context, int x, int y, const QString& text) {
  QFont font = CurrentFont(context);
  QFontMetrics metrics(font);
  QPainterPath path;
  path.addText(QPointF(x, y + metrics.ascent()), font, text);
  return path;
}

// Pattern tiles line up with the painter's brush origin, so it is set from the DC before each
// fill. Without that, tiles would follow whatever origin was used last on the same painter.
void FillWithBrush(DeviceContext& context, const QRect& rect, const GdiObject& brush) {
  if (brush.brush_style == BS_NULL) return;
  context.painter->setBrushOrigin(QPoint(context.brush_origin.x, context.brush_origin.y));
  context.painter->fillRect(rect, ToQBrush(brush));
}

// The figure is built in a path of its own and then appended, so a closeSubpath in the callback
// can only close what the callback itself added.
void AddFigure(DeviceContext& context, const std::function<void(QPainterPath&)>& add) {
  QPainterPath figure;
  add(figure);
  context.path.addPath(figure);
}

QColor ToQColor(COLORREF color) { return QColor(GetRValue(color), GetGValue(color), GetBValue(color)); }

// The face name must be null-terminated within lfFaceName, as its length is found by scanning for
// the terminator.
QFont FontFromLogFont(const LOGFONTW& font) {
  QFont result;
  std::u16string face(font.lfFaceName, std::char_traits<char16_t>::length(font.lfFaceName));
  // Windows' logical dialog faces have no file of their own.
  if (!face.empty() && !EqualIgnoreCase(face, u"MS Shell Dlg") && !EqualIgnoreCase(face, u"MS Shell Dlg 2") &&
      !EqualIgnoreCase(face, u"MS Sans Serif"))
    result.setFamily(ToQString(face));
  else
    result.setFamily(QStringLiteral("DejaVu Sans"));
  // A negative height is the character height, a positive one the cell's.
  int height = font.lfHeight;
  // A height of -13 gives 13 pixels. A cell height of 20 becomes 16, four fifths of it, and a cell
  // height of 1 would round to 0, so it is raised to 1. Zero takes the default of 11.
  if (height < 0) result.setPixelSize(-height);
  else if (height > 0) result.setPixelSize(std::max(1, height * 4 / 5));
  else result.setPixelSize(11);
  // A weight of 0 means normal, and others are held within 100 to 900, so 1200 becomes 900.
  result.setWeight(static_cast<QFont::Weight>(std::clamp<int>(font.lfWeight ? font.lfWeight : FW_NORMAL, 100, 900)));
  result.setItalic(font.lfItalic != 0);
  result.setUnderline(font.lfUnderline != 0);
  result.setStrikeOut(font.lfStrikeOut != 0);
  return result;
}

// Asks the window itself for its font. No window or an answer of 0 leads to the default GUI font,
// and a handle that is not a font leads to Qt's application font.
QFont WindowFont(HWND hwnd) {
  HFONT font = hwnd ? static_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)) : 0;
  if (!font) font = GetStockObject(DEFAULT_GUI_FONT);
  auto object = GdiObjectFromHandle(font);
  if (!object || object->type != OBJ_FONT) return QFont();
  return FontFromLogFont(object->font);
}

// Wraps a painter that the DC borrows and does not delete. The clip in force now becomes the base
// that later clipping stays inside. Several DCs may share one painter, each with its own state.
// Release the handle with ReleasePainterDC while the painter is still alive.
HDC MakePainterDC(QPainter* painter, HWND hwnd) {
  auto context = std::make_shared<DeviceContext>();
  context->painter = painter;
  context->hwnd = hwnd;
  if (painter && painter->hasClipping()) {
    context->base_clipping = true;
    context->base_clip = painter->clipRegion();
  }
  return Contexts().Add(std::move(context));
}

// The handle leaves the table first, and the returned reference keeps the context alive long
// enough to put the clip back.
void ReleasePainterDC(HDC dc) {
  auto context = Contexts().Remove(dc);
  // The painter outlives the DC: leave it clipped as it came.
  if (context && context->painter && context->clip) {
    context->clip.reset();
    ApplyClip(*context);
  }
}

QPainter* PainterOf(HDC dc) {
  auto context = Get(dc);
  return context ? context->painter : nullptr;
}

// Makes a DC for the painter and records it as the current one for hwnd on this thread. The entry
// it replaces is kept, so scopes for the same window can nest. They must end in reverse order and
// on the same thread.
PaintScope::PaintScope(HWND hwnd, QPainter* painter) : hwnd_(hwnd) {
  dc_ = MakePainterDC(painter, hwnd);
  auto& dcs = PaintDcs();
  auto it = dcs.find(hwnd);
  previous_ = it == dcs.end() ? 0 : it->second;
  dcs[hwnd] = dc_;
}

// The map is put right before the DC is released, so it does not name a handle that has already
// gone. The outermost scope erases the entry, and BeginPaint then treats the window as not being
// painted.
PaintScope::~PaintScope() {
  if (previous_) PaintDcs()[hwnd_] = previous_;
  else PaintDcs().erase(hwnd_);
  ReleasePainterDC(dc_);
}

// Asks the control's parent for colours by sending it the given message with a temporary DC. The
// handler can answer in two ways: through the colours it sets on the DC, or through the brush it
// returns, which overrides the DC's background colour. A control without a parent keeps the
// defaults.
ControlColors AskControlColors(HWND control, UINT message, QPainter* painter, COLORREF default_text,
                               COLORREF default_back) {
  ControlColors colors;
  colors.text = ToQColor(default_text);
  colors.background = ToQColor(default_back);
  HWND parent = ::win::GetParent(control);
  if (!parent) return colors;
  HDC dc = MakePainterDC(painter, control);
  auto context = Get(dc);
  // Preset, so that a handler that leaves the colours alone yields the defaults. The local
  // reference also keeps the context readable if the handler deletes the DC.
  context->text_color = default_text;
  context->bk_color = default_back;
  HBRUSH brush = static_cast<HBRUSH>(SendMessageW(parent, message, dc, static_cast<LPARAM>(control)));
  colors.text = ToQColor(context->text_color);
  // The brush paints the background whatever the DC's background mode,
  // which only concerns the text's own cells.
  if (brush) {
    if (auto object = GdiObjectFromHandle(brush); object && object->type == OBJ_BRUSH) {
      colors.has_brush = true;
      // A null brush means the control's background shows through. The default background colour
      // then stays in the result, so callers have to look at `transparent` first.
      if (object->brush_style == BS_NULL) colors.transparent = true;
      else colors.background = ToQColor(object->color);
    }
  } else {
    colors.background = ToQColor(context->bk_color);
  }
  ReleasePainterDC(dc);
  return colors;
}

}  // namespace ui

using ui::DeviceContext;

// ---- System colours ------------------------------------------------------

COLORREF GetSysColor(int index) {
  // A fixed palette that does not follow the desktop theme. An index without an entry gives a
  // light grey instead of an error.
  switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT: return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    case COLOR_INACTIVEBORDER: return RGB(244, 247, 252);
    case COLOR_INFOTEXT: return RGB(0, 0, 0);
    case COLOR_INFOBK: return RGB(255, 255, 225);
    case COLOR_HOTLIGHT: return RGB(0, 102, 204);
    case COLOR_WINDOWFRAME: return RGB(100, 100, 100);
    case COLOR_ACTIVECAPTION: return RGB(153, 180, 209);
    default: return RGB(200, 200, 200);
  }
}

// Creates each brush on first request and returns the same handle from then on. Callers share it
// and must not delete it. If creation gives 0, the entry stays 0 and the next call tries again.
HBRUSH GetSysColorBrush(int index) {
  static std::mutex mutex;
  static std::map<int, HBRUSH> brushes;
  std::lock_guard<std::mutex> lock(mutex);
  HBRUSH& brush = brushes[index];
  if (!brush) brush = CreateSolidBrush(GetSysColor(index));
  return brush;
}

// ---- DCs -----------------------------------------------------------------------

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
  if (!paint) return 0;
  *paint = PAINTSTRUCT{};
  auto& dcs = ui::PaintDcs();
  auto it = dcs.find(hwnd);
  if (it == dcs.end()) {
    // Not inside a paint event (a WM_PAINT sent by hand): draw nowhere.
    paint->hdc = GetDC(hwnd);
    paint->fRestore = TRUE;
  } else {
    // The DC belongs to the enclosing PaintScope. fRestore stays false from the reset above, so
    // EndPaint leaves it alone.
    paint->hdc = it->second;
  }
  // The whole client area is reported as needing paint, and the background is erased through the
  // same DC before the caller draws.
  GetClientRect(hwnd, &paint->rcPaint);
  SendMessageW(hwnd, WM_ERASEBKGND, paint->hdc, 0);
  return paint->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
  if (paint && paint->fRestore) ReleaseDC(hwnd, paint->hdc);
  return TRUE;
}

// Within a paint event the caller gets a DC with fresh state on the live painter, whose clip at
// that moment becomes its base clip. Otherwise it gets a scratch DC over a one-pixel image:
// drawing on it shows nowhere, but fonts can still be selected and text measured. A zero hwnd gets
// the scratch DC.
HDC GetDC(HWND hwnd) {
  auto& dcs = ui::PaintDcs();
  if (auto it = dcs.find(hwnd); it != dcs.end() && hwnd) {
    // Another handle on the same painter, released on its own.
    return ui::MakePainterDC(ui::PainterOf(it->second), hwnd);
  }
  auto context = std::make_shared<DeviceContext>();
  context->hwnd = hwnd;
  context->image = std::make_unique<QImage>(1, 1, QImage::Format_RGB32);
  context->own_painter = std::make_unique<QPainter>(context->image.get());
  context->painter = context->own_painter.get();
  return ui::Contexts().Add(std::move(context));
}

int ReleaseDC(HWND, HDC dc) {
  if (!ui::Get(dc)) return 0;
  ui::ReleasePainterDC(dc);
  return 1;
}

// The DC passed in does not affect the result. `memory` is what allows SelectObject to put a
// bitmap into this DC.
HDC CreateCompatibleDC(HDC) {
  auto context = std::make_shared<DeviceContext>();
  context->memory = true;
  // A new memory DC holds a 1x1 monochrome bitmap on Windows; here, 1x1.
  context->image = std::make_unique<QImage>(1, 1, QImage::Format_RGB32);
  context->image->fill(Qt::white);
  context->own_painter = std::make_unique<QPainter>(context->image.get());
  context->painter = context->own_painter.get();
  return ui::Contexts().Add(std::move(context));
}

// Drops the table's reference. The context is destroyed once no call still holds it, and its
// destructor writes a selected bitmap back.
BOOL DeleteDC(HDC dc) { return ui::Contexts().Remove(dc) ? TRUE : FALSE; }

// Fonts, brushes and pens are only stored as handles and resolved at each draw, so selecting one
// does not touch the painter. A bitmap is different: it replaces the image and the painter. The
// return value is the previous object, for the caller to select again later, or 0 on failure.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ handle) {
  auto context = ui::Get(dc);
  auto object = GdiObjectFromHandle(handle);
  if (!context || !object) return 0;
  HGDIOBJ previous = 0;
  switch (object->type) {
    case OBJ_FONT: previous = context->font; context->font = handle; break;
    case OBJ_BRUSH: previous = context->brush; context->brush = handle; break;
    case OBJ_PEN: previous = context->pen; context->pen = handle; break;
    case OBJ_REGION:
      // Selecting a region sets the clip to a copy of it.
      return static_cast<HGDIOBJ>(ExtSelectClipRgn(dc, handle, RGN_COPY));
    case OBJ_BITMAP: {
      // Only memory DCs take a bitmap. The others draw on a painter or scratch image that must
      // stay in place.
      if (!context->memory) return 0;
      previous = context->bitmap;
      // The old painter has to end before its image is replaced below. It also means that
      // selecting the same bitmap again starts from pixels already written back.
      context->ReleaseBitmap();
      // Painting writes straight into the bitmap's pixels (a 32-bit
      // top-down section's rows are those pixels).
      if (object->dib) ++object->dib->selected;
      // The QImage wraps the object's pixels without copying, so that storage must not move or be
      // resized while selected. `bitmap_object` below holds a reference that keeps it alive even
      // if the handle is deleted.
      context->image = std::make_unique<QImage>(reinterpret_cast<uchar*>(object->pixels.data()), object->width,
                                                object->height, QImage::Format_RGB32);
      context->own_painter = std::make_unique<QPainter>(context->image.get());
      context->painter = context->own_painter.get();
      context->bitmap = handle;
      context->bitmap_object = object;
      ui::ApplyClip(*context);
      break;
    }
    default: return 0;
  }
  // A zero field means nothing was selected yet. The stock object that stands in for it is
  // returned, so that selecting the result again restores the same look. A bitmap has no such
  // substitute and stays 0.
  if (!previous) {
    switch (object->type) {
      case OBJ_FONT: previous = GetStockObject(DEFAULT_GUI_FONT); break;
      case OBJ_BRUSH: previous = GetStockObject(WHITE_BRUSH); break;
      case OBJ_PEN: previous = GetStockObject(BLACK_PEN); break;
      default: break;
    }
  }
  return previous;
}

// Returns the stored handle as it is: 0 for a font, brush or pen never selected, where
// SelectObject would name the stock object.
HGDIOBJ GetCurrentObject(HDC dc, UINT type) {
  auto context = ui::Get(dc);
  if (!context) return 0;
  switch (type) {
    case OBJ_FONT: return context->font;
    case OBJ_BRUSH: return context->brush;
    case OBJ_PEN: return context->pen;
    case OBJ_BITMAP: return context->bitmap;
    default: return 0;
  }
}

// Only the low 24 bits are kept, so 0x02112233 is stored as 0x00112233. CLR_INVALID has its top
// byte set and therefore cannot be mistaken for a colour stored here.
COLORREF SetTextColor(HDC dc, COLORREF color) {
  auto context = ui::Get(dc);
  if (!context) return CLR_INVALID;
  COLORREF previous = context->text_color;
  context->text_color = color & 0x00FFFFFF;
  return previous;
}
COLORREF GetTextColor(HDC dc) {
  auto context = ui::Get(dc);
  return context ? context->text_color : CLR_INVALID;
}
COLORREF SetBkColor(HDC dc, COLORREF color) {
  auto context = ui::Get(dc);
  if (!context) return CLR_INVALID;
  COLORREF previous = context->bk_color;
  context->bk_color = color & 0x00FFFFFF;
  return previous;
}
COLORREF GetBkColor(HDC dc) {
  auto context = ui::Get(dc);
  return context ? context->bk_color : CLR_INVALID;
}
int SetBkMode(HDC dc, int mode) {
  auto context = ui::Get(dc);
  if (!context || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  int previous = context->bk_mode;
  context->bk_mode = mode;
  return previous;
}
int GetBkMode(HDC dc) {
  auto context = ui::Get(dc);
  return context ? context->bk_mode : 0;
}

// Accepts COLOR_WINDOW + 1 in place of a handle and turns it into the brush for COLOR_WINDOW.
// Values 1 to 31 are always read this way. A null brush counts as success and paints nothing.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  auto context = ui::Get(dc);
  // A system colour index + 1 stands for its brush.
  if (brush > 0 && brush <= 31) brush = GetSysColorBrush(static_cast<int>(brush) - 1);
  auto object = GdiObjectFromHandle(brush);
  if (!context || !rect || !object || object->type != OBJ_BRUSH) return 0;
  if (object->brush_style == BS_NULL) return 1;
  ui::FillWithBrush(*context, ui::ToQRect(*rect), *object);
  return 1;
}

// Draws the frame as four one-pixel strips inside the rectangle: for {0, 0, 10, 5} these are rows
// 0 and 4 and columns 0 and 9. An empty or inverted rectangle succeeds without drawing.
int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
  auto context = ui::Get(dc);
  auto object = GdiObjectFromHandle(brush);
  if (!context || !rect || !object || object->type != OBJ_BRUSH) return 0;
  if (object->brush_style == BS_NULL || rect->right <= rect->left || rect->bottom <= rect->top) return 1;
  QColor color = ui::ToQColor(object->color);
  QPainter* p = context->painter;
  int w = rect->right - rect->left, h = rect->bottom - rect->top;
  p->fillRect(rect->left, rect->top, w, 1, color);
  p->fillRect(rect->left, rect->bottom - 1, w, 1, color);
  p->fillRect(rect->left, rect->top, 1, h, color);
  p->fillRect(rect->right - 1, rect->top, 1, h, color);
  return 1;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  if (context->path_state == ui::PathState::kOpen) {
    // Paths leave the right and bottom edges out, as the drawing does.
    ui::AddFigure(*context, [&](QPainterPath& path) {
      path.addRect(QRectF(left, top, right - left - 1, bottom - top - 1));
    });
    return TRUE;
  }
  QPainter* p = context->painter;
  auto brush = ui::SelectedBrush(*context);
  auto pen = ui::SelectedPen(*context);
  // The fill goes first, so that the outline lies on top of it along the edges.
  if (brush && brush->brush_style != BS_NULL)
    ui::FillWithBrush(*context, QRect(left, top, right - left, bottom - top), *brush);
  if (pen && pen->pen_style != PS_NULL) {
    QPen qpen(ui::ToQColor(pen->color));
    qpen.setWidth(pen->pen_width);
    // Mitred joins keep the corners of a wide outline square. The pens from ToQPen have round
    // joins and would round them off.
    qpen.setJoinStyle(Qt::MiterJoin);
    p->setPen(qpen);
    p->setBrush(Qt::NoBrush);
    // A Qt outline covers one pixel more than the rectangle's size. For 0 to 10 the size is 9,
    // which draws columns 0 to 9 and leaves out 10.
    p->drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
  }
  return TRUE;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
  auto context = ui::Get(dc);
  if (!context || !rect) return FALSE;
  QPainter* p = context->painter;
  QPen pen(QColor(0, 0, 0));
  pen.setStyle(Qt::DotLine);
  p->setPen(pen);
  p->setBrush(Qt::NoBrush);
  p->drawRect(QRect(rect->left, rect->top, rect->right - rect->left - 1, rect->bottom - rect->top - 1));
  return TRUE;
}

// Only moves the current position that LineTo starts from. With a path open it also starts a new
// subpath there.
BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  if (previous) *previous = context->position;
  context->position = POINT{x, y};
  if (context->path_state == ui::PathState::kOpen) context->path.moveTo(x, y);
  return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  if (context->path_state == ui::PathState::kOpen) {
    QPointF from(context->position.x, context->position.y);
    // The path may be empty or end elsewhere, for example after a shape was added or when the
    // position was set before the path opened. A move is added only then, because a move before
    // each segment would split connected lines into separate subpaths that could not be closed as
    // one figure.
    if (context->path.elementCount() == 0 || context->path.currentPosition() != from) context->path.moveTo(from);
    context->path.lineTo(x, y);
    context->position = POINT{x, y};
    return TRUE;
  }
  auto pen = GdiObjectFromHandle(context->pen ? context->pen : GetStockObject(BLACK_PEN));
  if (pen && pen->pen_style != PS_NULL) {
    QPen qpen(ui::ToQColor(pen->color));
    qpen.setWidth(pen->pen_width);
    if (pen->pen_style == PS_DOT) qpen.setStyle(Qt::DotLine);
    if (pen->pen_style == PS_DASH) qpen.setStyle(Qt::DashLine);
    context->painter->setPen(qpen);
    // Windows leaves the end point out.
    QLineF line(context->position.x, context->position.y, x, y);
    // From (0, 0) to (10, 0) the line is drawn to (9, 0). The stored position still becomes (10,
    // 0), so the next segment starts on the pixel left out. A line of no length keeps its single
    // point.
    if (line.length() > 0) line.setLength(line.length() - 1);
    context->painter->drawLine(line);
  }
  context->position = POINT{x, y};
  return TRUE;
}

BOOL SetPixelV(HDC dc, int x, int y, COLORREF color) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  context->painter->fillRect(x, y, 1, 1, ui::ToQColor(color));
  return TRUE;
}

// Can read back only from DCs with an image of their own, such as memory DCs. A DC on a borrowed
// painter gives CLR_INVALID, as do coordinates outside the image.
COLORREF GetPixel(HDC dc, int x, int y) {
  auto context = ui::Get(dc);
  if (!context || !context->image || x < 0 || y < 0 || x >= context->image->width() || y >= context->image->height())
    return CLR_INVALID;
  QRgb value = context->image->pixel(x, y);
  return RGB(static_cast<BYTE>(qRed(value)), static_cast<BYTE>(qGreen(value)), static_cast<BYTE>(qBlue(value)));
}

// Translates the DT_ flags to Qt's, shortens and measures the text, then either reports the size
// or draws. A negative length means the text is null-terminated. Returns the height of the
// measured text, or 0 if an argument is missing.
int DrawTextW(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format) {
  auto context = ui::Get(dc);
  if (!context || !text || !rect) return 0;
  std::u16string_view view(text, length < 0 ? std::char_traits<char16_t>::length(text) : static_cast<std::size_t>(length));
  QString string = ui::ToQString(view);
  QFont font = ui::CurrentFont(*context);
  QFontMetrics metrics(font);
  int flags = 0;
  if (format & DT_CENTER) flags |= Qt::AlignHCenter;
  else if (format & DT_RIGHT) flags |= Qt::AlignRight;
  else flags |= Qt::AlignLeft;
  // Vertical centring and bottom alignment count only for single-line text. Text that may span
  // lines starts at the top, and only there can words wrap.
  if (format & DT_SINGLELINE) {
    flags |= Qt::TextSingleLine;
    if (format & DT_VCENTER) flags |= Qt::AlignVCenter;
    else if (format & DT_BOTTOM) flags |= Qt::AlignBottom;
    else flags |= Qt::AlignTop;
  } else {
    flags |= Qt::AlignTop;
    if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
  }
  if (format & DT_EXPANDTABS) flags |= Qt::TextExpandTabs;
  // Unless DT_NOPREFIX is given, an ampersand marks the letter after it: "&File" shows as File
  // with the F underlined.
  if (!(format & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
  QRect box = ui::ToQRect(*rect);
  // The text is shortened before it is measured, so a size asked for with DT_CALCRECT is that of
  // the shortened text. Path ellipsis wins over the other two and cuts in the middle.
  if (format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) {
    Qt::TextElideMode mode = (format & DT_PATH_ELLIPSIS) ? Qt::ElideMiddle : Qt::ElideRight;
    string = metrics.elidedText(string, mode, std::max(box.width(), 0));
  }
  // Callers often measure with an empty rectangle. It is swapped for a very large one, so the text
  // is neither wrapped nor aligned against a width of zero.
  QRect bound = metrics.boundingRect(box.isEmpty() && (format & DT_CALCRECT) ? QRect(box.topLeft(), QSize(100000, 100000)) : box,
                                     flags, string);
  // Only right and bottom are changed. The size is counted from the caller's left and top, even
  // for centred or right-aligned text, and nothing is drawn.
  if (format & DT_CALCRECT) {
    rect->right = rect->left + bound.width();
    rect->bottom = rect->top + bound.height();
    return bound.height();
  }
  context->painter->setFont(font);
  if (context->bk_mode == OPAQUE) context->painter->fillRect(bound.intersected(box), ui::ToQColor(context->bk_color));
  context->painter->setPen(ui::ToQColor(context->text_color));
  if (format & DT_NOCLIP) context->painter->drawText(box, flags, string);
  else {
    context->painter->save();
    // Intersecting keeps the DC's own clip in force. The save and restore around it take the extra
    // limit away again.
    context->painter->setClipRect(box, Qt::IntersectClip);
    context->painter->drawText(box, flags, string);
    context->painter->restore();
  }
  return bound.height();
}

// x and y give the top left corner of the text, while Qt draws from the baseline, hence the ascent
// added below. The length must be given, as a negative one fails. With a path open, the glyph
// outlines are added to it and neither background nor text is painted.
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length) {
  auto context = ui::Get(dc);
  if (!context || !text || length < 0) return FALSE;
  QString string = ui::ToQString(std::u16string_view(text, static_cast<std::size_t>(length)));
  if (context->path_state == ui::PathState::kOpen) {
    context->path.addPath(ui::TextPath(*context, x, y, string));
    return TRUE;
  }
  QFont font = ui::CurrentFont(*context);
  QFontMetrics metrics(font);
  QRect box(x, y, metrics.horizontalAdvance(string), metrics.height());
  if (context->bk_mode == OPAQUE) context->painter->fillRect(box, ui::ToQColor(context->bk_color));
  ui::PrepareText(*context);
  context->painter->drawText(QPoint(x, y + metrics.ascent()), string);
  return TRUE;
}

// Uses the same font and measures as TextOutW, so the size equals the box that call fills in
// opaque mode. The painter is not touched.
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, SIZE* size) {
  auto context = ui::Get(dc);
  if (!context || !text || !size || length < 0) return FALSE;
  QFontMetrics metrics(ui::CurrentFont(*context));
  QString string = ui::ToQString(std::u16string_view(text, static_cast<std::size_t>(length)));
  size->cx = metrics.horizontalAdvance(string);
  size->cy = metrics.height();
  return TRUE;
}

// Fields not set below stay zero from the reset. The character set and the first, last, default
// and break characters are fixed and do not depend on the font.
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* tm) {
  auto context = ui::Get(dc);
  if (!context || !tm) return FALSE;
  QFont font = ui::CurrentFont(*context);
  QFontMetrics metrics(font);
  *tm = TEXTMETRICW{};
  tm->tmHeight = metrics.height();
  tm->tmAscent = metrics.ascent();
  tm->tmDescent = metrics.descent();
  tm->tmExternalLeading = metrics.leading();
  tm->tmAveCharWidth = metrics.averageCharWidth();
  tm->tmMaxCharWidth = metrics.maxWidth();
  tm->tmWeight = font.weight();
  tm->tmItalic = font.italic() ? 1 : 0;
  tm->tmUnderlined = font.underline() ? 1 : 0;
  tm->tmCharSet = RUSSIAN_CHARSET;
  tm->tmFirstChar = 0x20;
  tm->tmLastChar = 0xFFFC;
  tm->tmDefaultChar = u'?';
  tm->tmBreakChar = u' ';
  return TRUE;
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int swidth, int sheight,
                DWORD) {
  auto to = ui::Get(dest);
  auto from = ui::Get(source);
  // The source needs an image to read from, so a DC on a borrowed painter can be a destination but
  // not a source.
  if (!to || !from || !from->image) return FALSE;
  if (from->own_painter) from->own_painter->end();  // flush what was drawn into the source
  if (from == to) {
    // Within one DC: a copy of the source, then the painter again.
    QImage part = from->image->copy(QRect(sx, sy, swidth, sheight));
    // The copy above was taken first, so overlapping areas read the old pixels. The painter must
    // be active again, with its clip, before anything can be drawn through it.
    if (from->own_painter) from->own_painter->begin(from->image.get());
    ui::ApplyClip(*from);
    to->painter->drawImage(QRect(x, y, width, height), part);
    return TRUE;
  }
  to->painter->drawImage(QRect(x, y, width, height), *from->image, QRect(sx, sy, swidth, sheight));
  // begin also resets pen, brush and font, but the drawing calls here set those as they need them.
  // The clip is set only when it changes, so it must be put back by hand.
  if (from->own_painter) {
    from->own_painter->begin(from->image.get());
    ui::ApplyClip(*from);  // a new begin forgets the clip
  }
  return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop) {
  return StretchBlt(dest, x, y, width, height, source, sx, sy, width, height, rop);
}

// A hidden window is shown just for the grab and hidden again afterwards. Returns false for an
// unknown window, an empty picture or a failed save.
bool RenderWindowToPng(HWND hwnd, const char* path) {
  QWidget* widget = ui::WidgetOf(hwnd);
  if (!widget || !path) return false;
  bool was_visible = widget->isVisible();
  if (!was_visible) widget->show();
  QPixmap picture = widget->grab();
  if (!was_visible) widget->hide();
  return !picture.isNull() && picture.save(QString::fromUtf8(path), "PNG");
}

BOOL OffsetRect(RECT* rect, int dx, int dy) {
  if (!rect) return FALSE;
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return TRUE;
}

// Each side moves, so the width grows by twice dx. Negative amounts shrink: {0, 0, 10, 10} by -2
// gives {2, 2, 8, 8}. Nothing stops a small rectangle from turning inside out, which IsRectEmpty
// reports as empty.
BOOL InflateRect(RECT* rect, int dx, int dy) {
  if (!rect) return FALSE;
  rect->left -= dx;
  rect->right += dx;
  rect->top -= dy;
  rect->bottom += dy;
  return TRUE;
}

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
  if (!rect) return FALSE;
  *rect = RECT{left, top, right, bottom};
  return TRUE;
}

// Left and top are inside, right and bottom are not: {0, 0, 10, 10} holds (9, 9) but not (10, 9).
BOOL PtInRect(const RECT* rect, POINT point) {
  return rect && point.x >= rect->left && point.x < rect->right && point.y >= rect->top && point.y < rect->bottom;
}

BOOL IsRectEmpty(const RECT* rect) { return !rect || rect->right <= rect->left || rect->bottom <= rect->top; }

// ---- Shapes and brushes ------------------------------------------------------------

namespace {

// Draws a shape with the selected pen and brush, or adds it to the open path.
BOOL Shape(HDC dc, const std::function<void(QPainterPath&)>& figure) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  if (context->path_state == ui::PathState::kOpen) {
    ui::AddFigure(*context, figure);
    return TRUE;
  }
  QPainterPath path;
  figure(path);
  // The rule matters where an outline crosses itself: a five-pointed star drawn in one stroke
  // keeps an empty centre with ALTERNATE and is filled with WINDING.
  path.setFillRule(context->fill_mode == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
  QPainter* p = context->painter;
  p->save();
  // Without antialiasing, edges are not blended with what lies below. The surrounding save and
  // restore keep this and the brush and pen from reaching later calls.
  p->setRenderHint(QPainter::Antialiasing, false);
  p->setBrushOrigin(QPoint(context->brush_origin.x, context->brush_origin.y));
  p->setBrush(ui::ToQBrush(*ui::SelectedBrush(*context)));
  p->setPen(ui::ToQPen(*ui::SelectedPen(*context)));
  p->drawPath(path);
  p->restore();
  return TRUE;
}

QPolygonF ToPolygon(const POINT* points, int count) {
  QPolygonF polygon;
  for (int i = 0; i < count; ++i) polygon << QPointF(points[i].x, points[i].y);
  return polygon;
}

}  // namespace

// Draws an open line through the points and leaves the DC's current position alone. A LineTo that
// follows in the same path sees that the path ends elsewhere and moves back first.
BOOL Polyline(HDC dc, const POINT* points, int count) {
  auto context = ui::Get(dc);
  if (!context || !points || count < 2) return FALSE;
  QPolygonF polygon = ToPolygon(points, count);
  if (context->path_state == ui::PathState::kOpen) {
    context->path.moveTo(polygon[0]);
    for (int i = 1; i < count; ++i) context->path.lineTo(polygon[i]);
    return TRUE;
  }
  QPainter* p = context->painter;
  p->save();
  p->setPen(ui::ToQPen(*ui::SelectedPen(*context)));
  p->setBrush(Qt::NoBrush);
  p->drawPolyline(polygon);
  p->restore();
  return TRUE;
}

// The points need not repeat the first one, as closing the subpath joins the last to it. Shape
// runs the callback before it returns, so capturing the local polygon by reference is fine.
BOOL Polygon(HDC dc, const POINT* points, int count) {
  if (!points || count < 2) return FALSE;
  QPolygonF polygon = ToPolygon(points, count);
  return Shape(dc, [&](QPainterPath& path) {
    path.addPolygon(polygon);
    path.closeSubpath();
  });
}

// One pixel is taken off each size because the outline adds it back: bounds 0 to 10 reach column
// 9.
BOOL Ellipse(HDC dc, int left, int top, int right, int bottom) {
  return Shape(dc, [&](QPainterPath& path) { path.addEllipse(QRectF(left, top, right - left - 1, bottom - top - 1)); });
}

// width and height measure the whole corner ellipse, while Qt takes radii, so 10 becomes 5. Their
// sign is ignored.
BOOL RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height) {
  return Shape(dc, [&](QPainterPath& path) {
    path.addRoundedRect(QRectF(left, top, right - left - 1, bottom - top - 1), std::abs(width) / 2.0,
                        std::abs(height) / 2.0);
  });
}

// Optionally fills the rectangle, then lets TextOutW draw within an optional clip. Text may be
// null if the length is 0, which makes this a plain fill. Lengths that do not fit an int are
// refused, since TextOutW takes one.
BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT length, const INT*) {
  auto context = ui::Get(dc);
  if (!context || (!text && length > 0) || length > 0x7FFFFFFFu) return FALSE;
  // Only glyph outlines go into an open path. The rectangle is neither filled nor used as a clip.
  if (context->path_state == ui::PathState::kOpen)
    return length ? TextOutW(dc, x, y, text, static_cast<int>(length)) : TRUE;
  if (rect && (options & ETO_OPAQUE)) context->painter->fillRect(ui::ToQRect(*rect), ui::ToQColor(context->bk_color));
  if (!length) return TRUE;
  context->painter->save();
  if (rect && (options & ETO_CLIPPED)) context->painter->setClipRect(ui::ToQRect(*rect), Qt::IntersectClip);
  BOOL done = TextOutW(dc, x, y, text, static_cast<int>(length));
  context->painter->restore();
  return done;
}

int SetPolyFillMode(HDC dc, int mode) {
  auto context = ui::Get(dc);
  if (!context || (mode != ALTERNATE && mode != WINDING)) return 0;
  int previous = context->fill_mode;
  context->fill_mode = mode;
  return previous;
}

int GetPolyFillMode(HDC dc) {
  auto context = ui::Get(dc);
  return context ? context->fill_mode : 0;
}

// Only stored here. Fills read it and set it on the painter each time, so a change affects later
// drawing only.
BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  if (previous) *previous = context->brush_origin;
  context->brush_origin = POINT{x, y};
  return TRUE;
}

BOOL GetBrushOrgEx(HDC dc, POINT* origin) {
  auto context = ui::Get(dc);
  if (!context || !origin) return FALSE;
  *origin = context->brush_origin;
  return TRUE;
}

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  // Negative sizes count from the other edge.
  QRect rect = QRect(x, y, width, height).normalized();
  // With x = 10 and width -4, normalized gives columns 6 to 9. The shift makes that 7 to 10, so
  // the starting column is included. Heights work the same way.
  if (width < 0) rect.translate(1, 0);
  if (height < 0) rect.translate(0, 1);
  QPainter* p = context->painter;
  switch (rop) {
    case PATCOPY: ui::FillWithBrush(*context, rect, *ui::SelectedBrush(*context)); return TRUE;
    case BLACKNESS: p->fillRect(rect, Qt::black); return TRUE;
    case WHITENESS: p->fillRect(rect, Qt::white); return TRUE;
    case PATINVERT:
    case DSTINVERT: {
      if (!context->image && !p->device()) return FALSE;
      p->save();
      if (rop == DSTINVERT) {
        // This mode inverts what is already there and ignores the source, so the black passed to
        // fillRect has no effect on the result.
        p->setCompositionMode(QPainter::RasterOp_NotDestination);
        p->fillRect(rect, Qt::black);
      } else {
        // Combining by exclusive or means that a second identical call restores the original
        // pixels.
        p->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        p->setBrushOrigin(QPoint(context->brush_origin.x, context->brush_origin.y));
        p->fillRect(rect, ui::ToQBrush(*ui::SelectedBrush(*context)));
      }
      // The composition mode has to be undone, or later drawing would keep inverting or combining.
      p->restore();
      return TRUE;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
}

// ---- Saved states ---------------------------------------------------------------------

int SaveDC(HDC dc) {
  auto context = ui::Get(dc);
  if (!context) return 0;
  // Copies only the DcState part of the context, so the painter and the image are not saved.
  context->saved.push_back(static_cast<const ui::DcState&>(*context));
  // The new depth serves as the identifier for RestoreDC: the first save returns 1.
  return static_cast<int>(context->saved.size());
}

// A positive value names a level, a negative one counts back from the latest. With three saved
// states, -1 gives level 3 and -3 gives level 1, while 0 or a level outside the stack fails. The
// restored state and those above it are dropped, so each can be restored once.
BOOL RestoreDC(HDC dc, int saved) {
  auto context = ui::Get(dc);
  if (!context || saved == 0) return FALSE;
  const long depth = static_cast<long>(context->saved.size());
  long level = saved > 0 ? saved : depth + saved + 1;
  if (level < 1 || level > depth) return FALSE;
  static_cast<ui::DcState&>(*context) = context->saved[static_cast<std::size_t>(level - 1)];
  context->saved.resize(static_cast<std::size_t>(level - 1));
  // The assignment changes only the DC's fields, so the painter's clip must be brought in line
  // with them.
  ui::ApplyClip(*context);
  return TRUE;
}

// ---- DIB sections and device capabilities ---------------------------------------

BOOL GdiFlush() {
  // The painter writes into the pixels at once; sections with rows of
  // their own get a copy.
  ui::Contexts().ForEach([](HDC, const std::shared_ptr<ui::DeviceContext>& context) {
    // Only sections selected at this moment need it. The others were written back by ReleaseBitmap
    // when they left their DC.
    if (context->bitmap_object && context->bitmap_object->dib) DibPixelsToBits(*context->bitmap_object);
  });
  return TRUE;
}

namespace {
// Zero means no override, and GetDeviceCaps then reports 32 bits.
std::atomic<int> g_display_bits{0};
}  // namespace

void SetDisplayDepthForTesting(int bits) { g_display_bits = bits; }

int GetDeviceCaps(HDC dc, int index) {
  auto context = ui::Get(dc);
  if (!context) return 0;
  QSize screen(1024, 768);
  // Screens can be queried only when the running application is a GUI one. Otherwise, or without a
  // primary screen, the size stays 1024 by 768.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    if (QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->geometry().size();
  int bits = g_display_bits ? g_display_bits.load() : 32;
  // A selected section reports its own depth, which takes precedence over the override.
  if (context->memory && context->bitmap_object && context->bitmap_object->dib)
    bits = context->bitmap_object->dib->header.biBitCount;
  switch (index) {
    case TECHNOLOGY: return DT_RASDISPLAY;
    case HORZRES: return screen.width();
    case VERTRES: return screen.height();
    // Size in millimetres at 96 dots per inch and 25.4 mm per inch, in whole numbers: 1920 pixels
    // give 1920 * 254 / 960 = 508. It has to agree with the fixed 96 returned for LOGPIXELSX and
    // LOGPIXELSY.
    case HORZSIZE: return screen.width() * 254 / 960;
    case VERTSIZE: return screen.height() * 254 / 960;
    case BITSPIXEL: return bits;
    case PLANES: return 1;
    // 8 bits give 256 colours. Deeper formats report -1.
    case NUMCOLORS: return bits <= 8 ? (1 << bits) : -1;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case SIZEPALETTE: return 0;
    case COLORRES: return 24;
    case RASTERCAPS: return RC_BITBLT | RC_BITMAP64 | RC_DI_BITMAP | RC_DIBTODEV | RC_STRETCHBLT | RC_STRETCHDIB;
    default: return 0;
  }
}

}  // namespace win
