/*
 * Turns the Qt events of one widget into window messages for the HWND behind it, and supplies
 * default answers for painting, background erasing and control colours. A handler that needs the
 * window looks it up by handle through OwnWindow and drops the event when that fails. SendMessageW
 * returns only after the window procedure has run, so the window may be gone afterwards and is
 * looked up again before further use. While a size/move loop is active, mouse and key events steer
 * that loop instead of becoming messages.
 */
#include <QCloseEvent>
#include <QImage>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

#include "platform/ui/controls.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win::ui {

namespace {

// Qt's buttons() is the state after the event, so a left press includes MK_LBUTTON while the
// matching release does not.
WPARAM MouseKeys(const QMouseEvent* event) {
  WPARAM keys = 0;
  if (event->buttons() & Qt::LeftButton) keys |= MK_LBUTTON;
  if (event->buttons() & Qt::RightButton) keys |= MK_RBUTTON;
  if (event->buttons() & Qt::MiddleButton) keys |= MK_MBUTTON;
  if (event->modifiers() & Qt::ShiftModifier) keys |= MK_SHIFT;
  if (event->modifiers() & Qt::ControlModifier) keys |= MK_CONTROL;
  return keys;
}

// Going through SHORT keeps the sign of each coordinate in its 16 bits: (-5, 10) packs as
// 0x000AFFFB, x in the low word.
LPARAM PointParam(QPoint point) {
  return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(point.x())), static_cast<WORD>(static_cast<SHORT>(point.y())));
}

// Windows' virtual-key codes for the keys the Parts handle.
UINT VirtualKey(const QKeyEvent* event) {
  // Letters, digits and function keys are mapped by their offset in a range, so F5 becomes 0x70 +
  // 4 = 0x74.
  int key = event->key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<UINT>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<UINT>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return 0x70 + static_cast<UINT>(key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Menu: return 0x5D;
    // 0 means no mapping; keyPressEvent then sends no WM_KEYDOWN.
    default: return 0;
  }
}

class HostWidget : public QWidget {
 public:
  HostWidget(HWND hwnd, QWidget* parent) : QWidget(parent), hwnd_(hwnd) {
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto window = OwnWindow(hwnd_, this);
    if (!window) return;
    if ((window->ex_style & WS_EX_LAYERED) && window->layered_set &&
        (window->layered_flags & LWA_COLORKEY)) {
      // A colour key needs what the window painted: paint into an image,
      // show it and mask the key colour out.
      QImage painted(size(), QImage::Format_RGB32);
      // A new QImage has undefined contents, so parts that WM_PAINT leaves alone need a colour
      // before the image is shown and keyed.
      painted.fill(palette().color(QPalette::Window));
      {
        // The inner block ends the scope, then its painter, before the image is read below.
        QPainter image_painter(&painted);
        PaintScope scope(hwnd_, &image_painter);
        SendMessageW(hwnd_, WM_PAINT, 0, 0);
      }
      QPainter painter(this);
      painter.drawImage(0, 0, painted);
      painter.end();
      if (auto still = OwnWindow(hwnd_, this)) ApplyColorKey(*still, painted);
      return;
    }
    QPainter painter(this);
    PaintScope scope(hwnd_, &painter);
    SendMessageW(hwnd_, WM_PAINT, 0, 0);
  }
  void closeEvent(QCloseEvent* event) override {
    // Ignoring the event stops Qt from closing the widget itself; what happens next is up to the
    // handler of WM_CLOSE.
    event->ignore();
    if (OwnWindow(hwnd_, this)) SendMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  void resizeEvent(QResizeEvent*) override {
    auto window = OwnWindow(hwnd_, this);
    if (!window || FrameChangeInProgress()) return;
    // Sizes the layer set itself were reported already.
    if (window->rect.right - window->rect.left == width() && window->rect.bottom - window->rect.top == height())
      return;
    // The rectangle is updated before WM_SIZE, so a handler that reads it finds the new size. The
    // top-left corner stays put: left 100 and width 300 give right 400.
    window->rect.right = window->rect.left + width();
    window->rect.bottom = window->rect.top + height();
    SendMessageW(hwnd_, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(width()), static_cast<WORD>(height())));
  }
  void moveEvent(QMoveEvent*) override {
    auto window = OwnWindow(hwnd_, this);
    // Only top-level widgets record a move here; a child's move is ignored.
    if (!window || !isWindow() || FrameChangeInProgress()) return;
    // The client area's place, without the frame a window manager adds.
    const QPoint client = geometry().topLeft();
    if (window->rect.left == client.x() && window->rect.top == client.y()) return;
    // A move keeps the size: (10, 10, 110, 60) moved to (30, 40) becomes (30, 40, 130, 90).
    int w = window->rect.right - window->rect.left, h = window->rect.bottom - window->rect.top;
    window->rect = RECT{client.x(), client.y(), client.x() + w, client.y() + h};
    SendMessageW(hwnd_, WM_MOVE, 0, PointParam(client));
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (SizeMoveActive()) return;
    bool right = event->button() == Qt::RightButton;
    if (!right && event->button() != Qt::LeftButton) return;
    Mouse(event, right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, right ? WM_NCRBUTTONDOWN : WM_NCLBUTTONDOWN);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (SizeMoveActive()) {
      // The loop takes the button's release; no WM_LBUTTONUP follows.
      if (event->button() == Qt::LeftButton) SizeMoveEnd(false);
      return;
    }
    bool right = event->button() == Qt::RightButton;
    if (!right && event->button() != Qt::LeftButton) return;
    Mouse(event, right ? WM_RBUTTONUP : WM_LBUTTONUP, right ? WM_NCRBUTTONUP : WM_NCLBUTTONUP);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    if (SizeMoveActive()) return;
    bool right = event->button() == Qt::RightButton;
    if (!right && event->button() != Qt::LeftButton) return;
    // A right double-click has no frame message; the 0 makes Mouse send nothing when the hit is
    // outside the client area.
    Mouse(event, right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK, right ? 0 : WM_NCLBUTTONDBLCLK);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (SizeMoveActive()) {
      // Screen coordinates stay meaningful while the widget itself moves or resizes under the
      // pointer.
      SizeMoveMouse(event->globalPosition().toPoint());
      return;
    }
    Mouse(event, WM_MOUSEMOVE, WM_NCMOUSEMOVE);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (!OwnWindow(hwnd_, this)) return;
    // The message goes to the child under the pointer, or to this window when that lookup gives no
    // handle.
    HWND target = HwndFromWidget(childAt(event->pos()));
    if (!target) target = hwnd_;
    // A menu asked for from the keyboard has no pointer position, which WM_CONTEXTMENU expresses
    // as -1.
    LPARAM where = event->reason() == QContextMenuEvent::Keyboard ? static_cast<LPARAM>(-1)
                                                                  : PointParam(event->globalPos());
    SendMessageW(target, WM_CONTEXTMENU, target, where);
  }
  void keyPressEvent(QKeyEvent* event) override {
    auto window = OwnWindow(hwnd_, this);
    if (!window) return;
    if (SizeMoveActive()) {
      // Escape puts the window back where the loop found it.
      if (event->key() == Qt::Key_Escape) SizeMoveEnd(true);
      return;
    }
    // Dialog keys get the first chance; one handled there produces no WM_KEYDOWN.
    if (HandleDialogKey(hwnd_, event)) return;
    UINT key = VirtualKey(event);
    if (key) SendMessageW(hwnd_, WM_KEYDOWN, key, 1);
  }

 private:
  // One mouse event as Windows delivers it: to the capture window if there
  // is one; otherwise the hit test picks the client message, the non-client
  // one, or none (HTTRANSPARENT passes the event to the parent widget).
  void Mouse(QMouseEvent* event, UINT client_message, UINT frame_message) {
    if (!OwnWindow(hwnd_, this)) return;
    QPoint local = event->position().toPoint();
    WPARAM keys = MouseKeys(event);
    // Capture skips the hit test and always uses the client message. The point is converted by way
    // of the screen and may turn negative: screen (105, 105) is (-195, -15) for a client area
    // starting at (300, 120).
    if (HWND capture = GetCapture()) {
      POINT point{local.x(), local.y()};
      if (capture != hwnd_) {
        ClientToScreen(hwnd_, &point);
        ScreenToClient(capture, &point);
      }
      SendMessageW(capture, client_message, keys, PointParam(QPoint(point.x, point.y)));
      return;
    }
    if (OutsideWindowRegion(hwnd_, local)) {
      // An ignored mouse event is offered by Qt to the parent widget.
      event->ignore();
      return;
    }
    POINT screen{local.x(), local.y()};
    ClientToScreen(hwnd_, &screen);
    // The hit test and frame messages carry screen coordinates, while the client message below
    // carries local ones.
    const LPARAM screen_param = PointParam(QPoint(screen.x, screen.y));
    const LRESULT hit = SendMessageW(hwnd_, WM_NCHITTEST, 0, screen_param);
    if (hit == HTTRANSPARENT) {
      event->ignore();
      return;
    }
    // Button releases do not ask for a cursor; moves, presses and double-clicks do, before their
    // own message is sent.
    if (client_message != WM_LBUTTONUP && client_message != WM_RBUTTONUP)
      SendMessageW(hwnd_, WM_SETCURSOR, hwnd_, MAKELPARAM(static_cast<WORD>(hit), static_cast<WORD>(client_message)));
    // The handlers of WM_NCHITTEST or WM_SETCURSOR may have destroyed the window.
    if (!OwnWindow(hwnd_, this)) return;
    if (hit == HTCLIENT) {
      SendMessageW(hwnd_, client_message, keys, PointParam(local));
      return;
    }
    if (hit == HTNOWHERE || hit == HTERROR || !frame_message) return;
    SendMessageW(hwnd_, frame_message, static_cast<WPARAM>(hit), screen_param);
  }

  HWND hwnd_;
};

}  // namespace

// With a parent, Qt deletes the widget along with it; with a null parent the widget is top-level
// and the caller must see to its lifetime.
QWidget* MakeHostWidget(Window& window, QWidget* parent) {
  auto* widget = new HostWidget(window.hwnd, parent);
  // Windows sends WM_MOUSEMOVE (and asks WM_NCHITTEST) with no button held.
  widget->setMouseTracking(true);
  return widget;
}

UINT VirtualKeyOf(const QKeyEvent* event) { return VirtualKey(event); }

// Runs BeginPaint and EndPaint as a pair with nothing drawn between them, for a window that does
// not paint itself.
LRESULT DefaultPaint(HWND hwnd) {
  PAINTSTRUCT paint;
  BeginPaint(hwnd, &paint);
  EndPaint(hwnd, &paint);
  return 0;
}

// Returns 1 only after filling the whole client area; 0 tells the caller that nothing was erased,
// because the window or a brush is absent.
LRESULT DefaultEraseBackground(HWND hwnd, HDC dc) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  HBRUSH brush = window->window_class->info.hbrBackground;
  if (window->window_class->name == u"#32770") {
    // A dialog is asked for its brush by message, so its procedure can choose the colour. The
    // answer replaces the class brush even when it is 0, and then nothing is filled.
    brush = static_cast<HBRUSH>(SendMessageW(hwnd, WM_CTLCOLORDLG, dc, static_cast<LPARAM>(hwnd)));
  }
  if (!brush) return 0;
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, brush);
  return 1;
}

// The text background set in the DC matches the returned brush, so text blends into the filled
// control. Any message other than the edit and list box ones gets the button-face colours. The
// brush belongs to the system, so callers must not delete it.
LRESULT DefaultControlColor(UINT message, HDC dc) {
  if (message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX) {
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    return GetSysColorBrush(COLOR_WINDOW);
  }
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
  return GetSysColorBrush(COLOR_BTNFACE);
}

}  // namespace win::ui
