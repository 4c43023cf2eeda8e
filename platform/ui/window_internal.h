// Inside the UI layer: the window object behind an HWND, the class table
// and the widget each window gets on the GUI thread.
#pragma once

#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QKeyEvent>
#include <QWidget>

#include <memory>
#include <string>

#include "platform/ui/winuser.h"

namespace win::ui {

class Window;

// Makes the widget of a window of a built-in class (or the plain host widget
// of a registered class) under `parent` (null for a top-level window).
using WidgetFactory = QWidget* (*)(Window& window, QWidget* parent);

struct WindowClass {
  std::u16string name;
  WNDCLASSW info{};
  WidgetFactory factory = nullptr;
  bool builtin = false;
};

// Per-class state of a control (item lists, check state, ranges...).
class ControlState {
 public:
  virtual ~ControlState() = default;
};

class Window : public WindowObject {
 public:
  void OnEnable(bool enabled) override;
  HWND PopupOwner() const override { return (style & (WS_POPUP | WS_CHILD)) == WS_POPUP ? owner : 0; }

  HWND hwnd = 0;
  DWORD thread_id = 0;
  WNDPROC proc = nullptr;
  std::shared_ptr<const WindowClass> window_class;
  DWORD style = 0;
  DWORD ex_style = 0;
  LONG_PTR id = 0;
  LONG_PTR user_data = 0;
  LONG_PTR dialog_words[3] = {0, 0, 0};  // DWLP_MSGRESULT, DWLP_DLGPROC, DWLP_USER
  HINSTANCE instance = 0;
  HWND owner = 0;
  std::u16string text;
  RECT rect{0, 0, 0, 0};  // in the parent's client area, or on the screen
  RECT normal_rect{0, 0, 0, 0};  // the place before maximising
  HFONT font = 0;
  HICON icons[2] = {0, 0};  // WM_SETICON: small, big
  bool destroying = false;
  QPointer<QWidget> widget;
  std::unique_ptr<ControlState> control;
  // Frames (frames.cpp): the window region the system owns, and the
  // layered-window attributes once set.
  HRGN window_region = 0;
  bool layered_set = false;
  COLORREF layered_key = 0;
  BYTE layered_alpha = 255;
  DWORD layered_flags = 0;
};

std::shared_ptr<Window> GetWindow(HWND hwnd);
// The window behind `hwnd` for a Qt part of its widget (the widget itself,
// a child, its model, delegate or filter): null unless the window's widget
// is `part` or one of its parents. A destroyed window's widget is deleted
// only on a later pass of the event loop (a modal loop may run first), and
// its handle may go to a newer window before then: the old widget's events,
// slots and timers must leave that window alone. Every Qt callback that
// holds a handle looks its window up through here.
std::shared_ptr<Window> OwnWindow(HWND hwnd, const QObject* part);
// The HWND a widget (or the nearest widget above it) stands for; 0 if none,
// and 0 for the widget of a destroyed window and everything inside it.
HWND HwndFromWidget(const QObject* object);
void BindWidget(Window& window, QWidget* widget);
QWidget* WidgetOf(HWND hwnd);
// Stacks a child's widget just under the widget of the sibling that comes
// after it in z-order (on top when none does), so siblings paint in
// z-order as children without WS_CLIPSIBLINGS do.
void StackInPaintOrder(HWND hwnd);

std::shared_ptr<const WindowClass> FindWindowClass(LPCWSTR name);
// Called once by the controls to add the built-in classes.
void AddBuiltinClass(const char16_t* name, WNDPROC proc, WidgetFactory factory, int wnd_extra = 0);
// Another name (a template atom such as "#128") for a built-in class.
void AliasBuiltinClass(const char16_t* alias, const char16_t* name);
void RegisterBuiltinControls();  // in controls.cpp
void RegisterDialogClass();      // in dialogs.cpp
void RegisterCommonControls();   // in common_controls.cpp
void RegisterListView();         // in listview.cpp
void RegisterTreeView();         // in treeview.cpp
void RegisterAnimate();          // in animate.cpp
void RegisterPickersAndTips();   // in pickers.cpp: date-time picker, tooltips
// Tab stops and groups for the keys Qt delivers (dialog_keys.cpp); once,
// on the GUI thread with Qt's application made.
void InstallDialogNavigation();

// The widget of registered classes and dialogs: turns Qt's paint, size,
// mouse, close and key events into messages.
QWidget* MakeHostWidget(Window& window, QWidget* parent);

// Defaults of DefWindowProcW (host_widget.cpp).
LRESULT DefaultPaint(HWND hwnd);
LRESULT DefaultEraseBackground(HWND hwnd, HDC dc);
LRESULT DefaultControlColor(UINT message, HDC dc);
// Enter and Escape in a dialog (dialogs.cpp); true when taken.
bool HandleDialogKey(HWND hwnd, QKeyEvent* event);
UINT VirtualKeyOf(const QKeyEvent* event);

// Sends WM_COMMAND with a notification code from a control to its parent.
void NotifyParent(HWND control, WORD code);

// Qt text <-> UTF-16.
QString ToQString(std::u16string_view text);
std::u16string FromQString(const QString& text);

// The pixel geometry from the window's rect.
void ApplyGeometry(Window& window);

// Frames, cursors and the mouse (frames.cpp, cursors.cpp).
// Qt's window flags from the styles (frameless, tool, topmost), keeping the
// window shown if it was.
void ApplyFrameFlags(Window& window);
// True while ApplyFrameFlags remakes a native window (its moves are Qt's).
bool FrameChangeInProgress();
// The window region (with the colour key's mask) onto the widget.
void ApplyWindowShape(Window& window);
// True when a window point (its own coordinates) lies outside its region.
bool OutsideWindowRegion(HWND hwnd, QPoint point);
// The window's painted image, for the colour key of a layered window.
void ApplyColorKey(Window& window, const QImage& painted);
// The move or size loop that DefWindowProcW starts; the host widget feeds
// it the mouse while it runs.
bool SizeMoveActive();
void SizeMoveMouse(QPoint global);
void SizeMoveEnd(bool cancel);
void ForgetSizeMove(HWND hwnd);
// Another window took the capture: the loop ends.
void SizeMoveCaptureTaken(HWND capture);
void StartSizeMove(HWND hwnd, LRESULT hit);
// Defaults of DefWindowProcW for the frame messages.
LRESULT DefaultHitTest(HWND hwnd, LPARAM screen_point);
LRESULT DefaultSetCursor(HWND hwnd, WPARAM under, LPARAM lparam);
void DefaultWindowPosChanging(HWND hwnd, WINDOWPOS* pos);
// WM_GETMINMAXINFO with the defaults filled in first.
MINMAXINFO AskMinMaxInfo(HWND hwnd);
// The last mouse position the host widgets saw, on the screen.
void NoteMousePosition(QPoint global);
QPoint LastMousePosition();
// The mouse buttons held, as the last mouse event had them.
Qt::MouseButtons MouseButtonsDown();
// Mouse tracking over Qt's events (cursors.cpp); once, with Qt's
// application made.
void InstallMouseTracking();
// Forgets a window that goes away: capture, tracking, the cursor target.
void ForgetMouseWindow(HWND hwnd);
// Frees the window region of a window that goes away (frames.cpp).
void ForgetWindowRegion(Window& window);
// Drops the notification-area icons of a window that goes away (tray.cpp).
void ForgetTrayIcons(HWND hwnd);
// The desktop window's rect follows the primary screen.
bool IsDesktopWindow(HWND hwnd);

// Keyboard (dialog_keys.cpp): DefWindowProcW's WM_HELP, passed up to the
// parent of a child or the owner of a top-level window.
LRESULT DefaultHelp(HWND hwnd, WPARAM wparam, LPARAM lparam);

}  // namespace win::ui
