// Inside the UI layer: DCs over a QPainter, and the colours a parent gives
// a child through WM_CTLCOLOR* before the child paints.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>

#include "platform/ui/wingdi.h"

namespace win::ui {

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
