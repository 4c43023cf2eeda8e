#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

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

struct DeviceContext {
  ~DeviceContext() { ReleaseBitmap(); }
  // Painting leaves alpha bits in the pixels; the bitmap keeps 0x00RRGGBB.
  void ReleaseBitmap() {
    own_painter.reset();
    if (bitmap_object)
      for (auto& pixel : bitmap_object->pixels) pixel &= 0x00FFFFFFu;
    bitmap_object.reset();
    bitmap = 0;
  }
  QPainter* painter = nullptr;
  std::unique_ptr<QImage> image;  // a memory DC's selected bitmap, or the scratch image
  std::unique_ptr<QPainter> own_painter;
  std::shared_ptr<GdiObject> bitmap_object;
  HBITMAP bitmap = 0;
  HWND hwnd = 0;
  bool memory = false;
  HFONT font = 0;
  HBRUSH brush = 0;
  HPEN pen = 0;
  COLORREF text_color = 0;
  COLORREF bk_color = 0x00FFFFFF;
  int bk_mode = OPAQUE;
  POINT position{0, 0};
};

HandleTable<DeviceContext>& Contexts() {
  static auto* table = new HandleTable<DeviceContext>(0x00040000u);
  return *table;
}

std::shared_ptr<DeviceContext> Get(HDC dc) { return Contexts().Get(dc); }

thread_local std::map<HWND, HDC>* t_paint_dcs = nullptr;

std::map<HWND, HDC>& PaintDcs() {
  if (!t_paint_dcs) t_paint_dcs = new std::map<HWND, HDC>;
  return *t_paint_dcs;
}

QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

QFont CurrentFont(const DeviceContext& context) {
  if (context.font)
    if (auto object = GdiObjectFromHandle(context.font); object && object->type == OBJ_FONT)
      return FontFromLogFont(object->font);
  return WindowFont(context.hwnd);
}

void PrepareText(DeviceContext& context) {
  context.painter->setFont(CurrentFont(context));
  context.painter->setPen(ToQColor(context.text_color));
}

}  // namespace

QColor ToQColor(COLORREF color) { return QColor(GetRValue(color), GetGValue(color), GetBValue(color)); }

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
  if (height < 0) result.setPixelSize(-height);
  else if (height > 0) result.setPixelSize(std::max(1, height * 4 / 5));
  else result.setPixelSize(11);
  result.setWeight(static_cast<QFont::Weight>(std::clamp<int>(font.lfWeight ? font.lfWeight : FW_NORMAL, 100, 900)));
  result.setItalic(font.lfItalic != 0);
  result.setUnderline(font.lfUnderline != 0);
  result.setStrikeOut(font.lfStrikeOut != 0);
  return result;
}

QFont WindowFont(HWND hwnd) {
  HFONT font = hwnd ? static_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)) : 0;
  if (!font) font = GetStockObject(DEFAULT_GUI_FONT);
  auto object = GdiObjectFromHandle(font);
  if (!object || object->type != OBJ_FONT) return QFont();
  return FontFromLogFont(object->font);
}

HDC MakePainterDC(QPainter* painter, HWND hwnd) {
  auto context = std::make_shared<DeviceContext>();
  context->painter = painter;
  context->hwnd = hwnd;
  return Contexts().Add(std::move(context));
}

void ReleasePainterDC(HDC dc) { Contexts().Remove(dc); }

QPainter* PainterOf(HDC dc) {
  auto context = Get(dc);
  return context ? context->painter : nullptr;
}

PaintScope::PaintScope(HWND hwnd, QPainter* painter) : hwnd_(hwnd) {
  dc_ = MakePainterDC(painter, hwnd);
  auto& dcs = PaintDcs();
  auto it = dcs.find(hwnd);
  previous_ = it == dcs.end() ? 0 : it->second;
  dcs[hwnd] = dc_;
}

PaintScope::~PaintScope() {
  if (previous_) PaintDcs()[hwnd_] = previous_;
  else PaintDcs().erase(hwnd_);
  ReleasePainterDC(dc_);
}

ControlColors AskControlColors(HWND control, UINT message, QPainter* painter, COLORREF default_text,
                               COLORREF default_back) {
  ControlColors colors;
  colors.text = ToQColor(default_text);
  colors.background = ToQColor(default_back);
  HWND parent = ::win::GetParent(control);
  if (!parent) return colors;
  HDC dc = MakePainterDC(painter, control);
  auto context = Get(dc);
  context->text_color = default_text;
  context->bk_color = default_back;
  HBRUSH brush = static_cast<HBRUSH>(SendMessageW(parent, message, dc, static_cast<LPARAM>(control)));
  colors.text = ToQColor(context->text_color);
  // The brush paints the background whatever the DC's background mode,
  // which only concerns the text's own cells.
  if (brush) {
    if (auto object = GdiObjectFromHandle(brush); object && object->type == OBJ_BRUSH) {
      colors.has_brush = true;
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
    paint->hdc = it->second;
  }
  GetClientRect(hwnd, &paint->rcPaint);
  SendMessageW(hwnd, WM_ERASEBKGND, paint->hdc, 0);
  return paint->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
  if (paint && paint->fRestore) ReleaseDC(hwnd, paint->hdc);
  return TRUE;
}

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

int ReleaseDC(HWND, HDC dc) { return ui::Contexts().Remove(dc) ? 1 : 0; }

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

BOOL DeleteDC(HDC dc) { return ui::Contexts().Remove(dc) ? TRUE : FALSE; }

HGDIOBJ SelectObject(HDC dc, HGDIOBJ handle) {
  auto context = ui::Get(dc);
  auto object = GdiObjectFromHandle(handle);
  if (!context || !object) return 0;
  HGDIOBJ previous = 0;
  switch (object->type) {
    case OBJ_FONT: previous = context->font; context->font = handle; break;
    case OBJ_BRUSH: previous = context->brush; context->brush = handle; break;
    case OBJ_PEN: previous = context->pen; context->pen = handle; break;
    case OBJ_BITMAP: {
      if (!context->memory) return 0;
      previous = context->bitmap;
      context->ReleaseBitmap();
      // Painting writes straight into the bitmap's pixels.
      context->image = std::make_unique<QImage>(reinterpret_cast<uchar*>(object->pixels.data()), object->width,
                                                object->height, QImage::Format_RGB32);
      context->own_painter = std::make_unique<QPainter>(context->image.get());
      context->painter = context->own_painter.get();
      context->bitmap = handle;
      context->bitmap_object = object;
      break;
    }
    default: return 0;
  }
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

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  auto context = ui::Get(dc);
  // A system colour index + 1 stands for its brush.
  if (brush > 0 && brush <= 31) brush = GetSysColorBrush(static_cast<int>(brush) - 1);
  auto object = GdiObjectFromHandle(brush);
  if (!context || !rect || !object || object->type != OBJ_BRUSH) return 0;
  if (object->brush_style == BS_NULL) return 1;
  context->painter->fillRect(ui::ToQRect(*rect), ui::ToQColor(object->color));
  return 1;
}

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
  QPainter* p = context->painter;
  auto brush = GdiObjectFromHandle(context->brush ? context->brush : GetStockObject(WHITE_BRUSH));
  auto pen = GdiObjectFromHandle(context->pen ? context->pen : GetStockObject(BLACK_PEN));
  if (brush && brush->brush_style != BS_NULL)
    p->fillRect(QRect(left, top, right - left, bottom - top), ui::ToQColor(brush->color));
  if (pen && pen->pen_style != PS_NULL) {
    QPen qpen(ui::ToQColor(pen->color));
    qpen.setWidth(pen->pen_width);
    qpen.setJoinStyle(Qt::MiterJoin);
    p->setPen(qpen);
    p->setBrush(Qt::NoBrush);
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

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  if (previous) *previous = context->position;
  context->position = POINT{x, y};
  return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
  auto context = ui::Get(dc);
  if (!context) return FALSE;
  auto pen = GdiObjectFromHandle(context->pen ? context->pen : GetStockObject(BLACK_PEN));
  if (pen && pen->pen_style != PS_NULL) {
    QPen qpen(ui::ToQColor(pen->color));
    qpen.setWidth(pen->pen_width);
    if (pen->pen_style == PS_DOT) qpen.setStyle(Qt::DotLine);
    if (pen->pen_style == PS_DASH) qpen.setStyle(Qt::DashLine);
    context->painter->setPen(qpen);
    // Windows leaves the end point out.
    QLineF line(context->position.x, context->position.y, x, y);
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

COLORREF GetPixel(HDC dc, int x, int y) {
  auto context = ui::Get(dc);
  if (!context || !context->image || x < 0 || y < 0 || x >= context->image->width() || y >= context->image->height())
    return CLR_INVALID;
  QRgb value = context->image->pixel(x, y);
  return RGB(static_cast<BYTE>(qRed(value)), static_cast<BYTE>(qGreen(value)), static_cast<BYTE>(qBlue(value)));
}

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
  if (!(format & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
  QRect box = ui::ToQRect(*rect);
  if (format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) {
    Qt::TextElideMode mode = (format & DT_PATH_ELLIPSIS) ? Qt::ElideMiddle : Qt::ElideRight;
    string = metrics.elidedText(string, mode, std::max(box.width(), 0));
  }
  QRect bound = metrics.boundingRect(box.isEmpty() && (format & DT_CALCRECT) ? QRect(box.topLeft(), QSize(100000, 100000)) : box,
                                     flags, string);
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
    context->painter->setClipRect(box, Qt::IntersectClip);
    context->painter->drawText(box, flags, string);
    context->painter->restore();
  }
  return bound.height();
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length) {
  auto context = ui::Get(dc);
  if (!context || !text || length < 0) return FALSE;
  QString string = ui::ToQString(std::u16string_view(text, static_cast<std::size_t>(length)));
  QFont font = ui::CurrentFont(*context);
  QFontMetrics metrics(font);
  QRect box(x, y, metrics.horizontalAdvance(string), metrics.height());
  if (context->bk_mode == OPAQUE) context->painter->fillRect(box, ui::ToQColor(context->bk_color));
  ui::PrepareText(*context);
  context->painter->drawText(QPoint(x, y + metrics.ascent()), string);
  return TRUE;
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int length, SIZE* size) {
  auto context = ui::Get(dc);
  if (!context || !text || !size || length < 0) return FALSE;
  QFontMetrics metrics(ui::CurrentFont(*context));
  QString string = ui::ToQString(std::u16string_view(text, static_cast<std::size_t>(length)));
  size->cx = metrics.horizontalAdvance(string);
  size->cy = metrics.height();
  return TRUE;
}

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
  if (!to || !from || !from->image) return FALSE;
  if (from->own_painter) from->own_painter->end();  // flush what was drawn into the source
  to->painter->drawImage(QRect(x, y, width, height), *from->image, QRect(sx, sy, swidth, sheight));
  if (from->own_painter) from->own_painter->begin(from->image.get());
  return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop) {
  return StretchBlt(dest, x, y, width, height, source, sx, sy, width, height, rop);
}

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

BOOL PtInRect(const RECT* rect, POINT point) {
  return rect && point.x >= rect->left && point.x < rect->right && point.y >= rect->top && point.y < rect->bottom;
}

BOOL IsRectEmpty(const RECT* rect) { return !rect || rect->right <= rect->left || rect->bottom <= rect->top; }

}  // namespace win
