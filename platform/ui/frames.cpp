// Window frames: Qt's window flags from the styles, the move and size loop
// that the non-client hit test starts, window regions, layered windows,
// placement limits, system metrics, screens and the desktop window.
#include <QBitmap>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/threads.h"
#include "platform/text.h"
#include "platform/ui/regions.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace ui {

namespace {

// ---- Screens ----------------------------------------------------------------

bool HaveScreens() { return QGuiApplication::instance() && QGuiApplication::primaryScreen(); }

QRect PrimaryGeometry() {
  // Without an application or a screen a fixed size stands in, so the metrics built on it stay
  // usable.
  if (!HaveScreens()) return QRect(0, 0, 1024, 768);
  return QGuiApplication::primaryScreen()->geometry();
}

QRect PrimaryWorkArea() {
  if (!HaveScreens()) return QRect(0, 0, 1024, 768);
  return QGuiApplication::primaryScreen()->availableGeometry();
}

QRect VirtualGeometry() {
  if (!HaveScreens()) return QRect(0, 0, 1024, 768);
  return QGuiApplication::primaryScreen()->virtualGeometry();
}

// QRect::right() is left + width - 1, while a RECT's right edge is exclusive. A screen 1024 wide
// at 0 must give right = 1024, not 1023.
RECT ToRect(const QRect& r) { return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

// Fixed metrics of a 96-dpi desktop with the usual theme.
constexpr int kScrollBar = 17;
constexpr int kCaption = 23;
constexpr int kSizeFrame = 4;
constexpr int kPaddedBorder = 4;
constexpr int kDialogFrame = 3;
constexpr int kMinTrackX = 136;
constexpr int kMinTrackY = 39;
constexpr DWORD kHoverTime = 400;
constexpr int kHoverSize = 4;

// ---- Region handles -----------------------------------------------------------

std::shared_ptr<GdiObject> RegionObject(HRGN region) {
  if (!IsRegion(region)) return nullptr;
  return GdiObjectFromHandle(region);
}

constexpr int kRegionError = 0;  // ERROR

// What the frame code keeps per window beside the Window object.
struct Shape {
  std::shared_ptr<GdiObject> region_object;  // to free only the object we were given
  // In window coordinates, like key_mask. Meaningful only while region_object is set: an empty
  // region with an object hides the window, one without an object means no region.
  QRegion region;
  // Set by the first paint with a colour key; key_mask counts only while this is true.
  bool keyed = false;
  QRegion key_mask;
};

// Guards Shapes(). It is not recursive, so it must be released before ApplyWindowShape or
// OutsideWindowRegion, which take it themselves.
std::mutex g_shape_mutex;
std::map<HWND, Shape>& Shapes() {
  // Never deleted, so the map stays valid for windows that go away during static destruction.
  static auto* shapes = new std::map<HWND, Shape>;
  return *shapes;
}

// ---- The move and size loop ----------------------------------------------------

struct SizeMove {
  bool active = false;
  HWND hwnd = 0;
  LRESULT hit = 0;
  // Sizing measures each mouse position against start and start_rect, which stay fixed for the
  // whole loop.
  QPoint start;
  RECT start_rect{};
  // A move goes on from where the window's last answer put it, so that
  // what a WM_MOVING handler changed stays changed until it takes it back.
  QPoint last;
  RECT moved{};
};
// One loop for the whole program: StartSizeMove fills it, SizeMoveMouse works from it, SizeMoveEnd
// clears active. The messages sent in between run window code that can end the loop, hence the
// repeated checks of active.
SizeMove g_loop;

// A corner answers for two edges: HTTOPLEFT passes both MovesLeft and MovesTop, so both change in
// one step.
bool MovesLeft(LRESULT hit) { return hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT; }
bool MovesRight(LRESULT hit) { return hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT; }
bool MovesTop(LRESULT hit) { return hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT; }
bool MovesBottom(LRESULT hit) { return hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT; }

// Places a window at a rect in screen coordinates.
void PlaceOnScreen(HWND hwnd, const RECT& rect) {
  POINT origin{rect.left, rect.top};
  HWND parent = GetParent(hwnd);
  auto window = GetWindow(hwnd);
  // SetWindowPos takes a child's position in its parent's client coordinates, a top-level window's
  // in screen coordinates.
  if (window && (window->style & WS_CHILD) && parent) ScreenToClient(parent, &origin);
  SetWindowPos(hwnd, 0, origin.x, origin.y, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

bool HasThickFrame(DWORD style) { return (style & WS_THICKFRAME) != 0; }
// WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME; a window with only one of them has no
// caption, so a plain non-zero test would be wrong.
bool HasCaption(DWORD style) { return (style & WS_CAPTION) == WS_CAPTION; }

// A count rather than a flag, so that a nested change does not clear the mark while the outer one
// is still running.
int g_frame_changes = 0;

}  // namespace

bool FrameChangeInProgress() { return g_frame_changes > 0; }

// ---- Window flags -----------------------------------------------------------------

void ApplyFrameFlags(Window& window) {
  QWidget* widget = window.widget.data();
  // Only top-level widgets have window flags that matter here; children are left alone by style as
  // well as by widget.
  if (!widget || !widget->isWindow() || (window.style & WS_CHILD)) return;
  // Controls that make top-level widgets of their own (tips, menus) keep
  // their window type; only topmost applies to them.
  const bool ours = !window.window_class->builtin || window.window_class->name == u"#32770";
  const Qt::WindowFlags flags = widget->windowFlags();
  Qt::WindowFlags wanted = flags;
  wanted.setFlag(Qt::WindowStaysOnTopHint, (window.ex_style & WS_EX_TOPMOST) != 0);
  if (ours) {
    // Only a popup can lose the native frame: WS_POPUP alone is frameless, WS_POPUP with
    // WS_CAPTION or WS_THICKFRAME is not, and a window without WS_POPUP keeps its frame whatever
    // its other styles.
    const bool frameless =
        (window.style & WS_POPUP) && !HasCaption(window.style) && !HasThickFrame(window.style);
    wanted.setFlag(Qt::FramelessWindowHint, frameless);
    const Qt::WindowFlags type = flags & Qt::WindowType_Mask;
    // Other types, such as a Qt dialog or popup, are kept as they are.
    if (type == Qt::Window || type == Qt::Tool) {
      // The type is a value spread over several bits, and Qt::Tool includes the bit of Qt::Window.
      // Without clearing the whole mask, going from Tool to Window would change nothing.
      wanted &= ~Qt::WindowFlags(Qt::WindowType_Mask);
      wanted |= (window.ex_style & WS_EX_TOOLWINDOW) ? Qt::Tool : Qt::Window;
    }
  }
  // A layered window that lost the style paints opaque again.
  if (!(window.ex_style & WS_EX_LAYERED) && window.layered_set) {
    window.layered_set = false;
    window.layered_flags = 0;
    widget->setWindowOpacity(1.0);
    {
      // The inner scope ends the lock before ApplyWindowShape takes it again.
      std::lock_guard<std::mutex> lock(g_shape_mutex);
      Shapes()[window.hwnd].keyed = false;
    }
    ApplyWindowShape(window);
  }
  // Setting flags makes a new native window and hides the widget, so it is done only for a real
  // change.
  if (wanted == flags) return;
  const bool visible = widget->isVisible();
  // Qt moves the widget by the old frame while it makes the new native
  // window; the window's rect stays what it was, as on Windows.
  const RECT rect = window.rect;
  ++g_frame_changes;
  // Qt hides a widget whose flags change; a style change on Windows does not.
  widget->setWindowFlags(wanted);
  window.rect = rect;
  // Puts the widget back at the saved rect, after the line above has undone whatever the flag
  // change wrote there.
  ApplyGeometry(window);
  if (visible) {
    // Showing again must not take the activation from another window; the widget's own setting
    // comes back afterwards.
    const bool quiet = widget->testAttribute(Qt::WA_ShowWithoutActivating);
    widget->setAttribute(Qt::WA_ShowWithoutActivating, true);
    widget->show();
    widget->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
    // The show can move the widget too, so the rect is restored a second time, still inside the
    // counted change.
    window.rect = rect;
    ApplyGeometry(window);
  }
  --g_frame_changes;
}

// ---- Regions ---------------------------------------------------------------------

void ApplyWindowShape(Window& window) {
  QWidget* widget = window.widget.data();
  if (!widget) return;
  bool has_region = false, keyed = false;
  QRegion region, key_mask;
  {
    // The shape is copied under the lock and applied after it, so no Qt call runs with the mutex
    // held.
    std::lock_guard<std::mutex> lock(g_shape_mutex);
    auto it = Shapes().find(window.hwnd);
    if (it != Shapes().end()) {
      has_region = it->second.region_object != nullptr;
      region = it->second.region;
      keyed = it->second.keyed;
      key_mask = it->second.key_mask;
    }
  }
  if (!has_region && !keyed) {
    widget->clearMask();
    return;
  }
  // With a colour key alone the mask starts as the whole widget; with both, a pixel shows only
  // when the region and the key mask contain it.
  QRegion mask = has_region ? region : QRegion(0, 0, widget->width(), widget->height());
  if (keyed) mask &= key_mask;
  // Qt reads an empty mask as "no mask"; Windows shows nothing of a window
  // with an empty region, so the mask is a pixel outside the window.
  if (mask.isEmpty()) mask = QRegion(-2, -2, 1, 1);
  if (widget->mask() != mask) widget->setMask(mask);
}

bool OutsideWindowRegion(HWND hwnd, QPoint point) {
  std::lock_guard<std::mutex> lock(g_shape_mutex);
  auto it = Shapes().find(hwnd);
  // A window without an entry has no shape, so no point counts as outside.
  if (it == Shapes().end()) return false;
  if (it->second.region_object && !it->second.region.contains(point)) return true;
  // Pixels of the key colour count as outside too, which lets DefaultHitTest answer HTNOWHERE
  // there.
  return it->second.keyed && !it->second.key_mask.contains(point);
}

void ApplyColorKey(Window& window, const QImage& painted) {
  // COLORREF keeps red in the lowest byte and QRgb keeps blue there, so the channels are carried
  // over one by one.
  const QRgb key = qRgb(GetRValue(window.layered_key), GetGValue(window.layered_key), GetBValue(window.layered_key));
  // qRgb gives a fully opaque value; the format without alpha makes the painted pixels opaque too,
  // or translucent ones would never equal the key.
  QImage opaque = painted.convertToFormat(QImage::Format_RGB32);
  // The bitmap's set bits (color1) are the key's pixels' complement here.
  QRegion visible(QBitmap::fromImage(opaque.createMaskFromColor(key, Qt::MaskInColor)));
  {
    std::lock_guard<std::mutex> lock(g_shape_mutex);
    Shape& shape = Shapes()[window.hwnd];
    // A paint that leaves the same pixels keyed ends here, without touching the widget's mask.
    if (shape.keyed && shape.key_mask == visible) return;
    shape.keyed = true;
    shape.key_mask = visible;
  }
  ApplyWindowShape(window);
}

void ForgetWindowRegion(Window& window) {
  Shape shape;
  {
    std::lock_guard<std::mutex> lock(g_shape_mutex);
    auto it = Shapes().find(window.hwnd);
    if (it == Shapes().end()) return;
    // The entry leaves the map under the lock, and the region is deleted only after the lock is
    // gone.
    shape = std::move(it->second);
    Shapes().erase(it);
  }
  // Only the object we were handed: a caller that deleted it against the
  // rules may have let its handle go to another object.
  if (shape.region_object && GdiObjectFromHandle(window.window_region) == shape.region_object)
    DeleteObject(window.window_region);
  window.window_region = 0;
}

// ---- Limits ----------------------------------------------------------------------

MINMAXINFO AskMinMaxInfo(HWND hwnd) {
  auto window = GetWindow(hwnd);
  DWORD style = window ? window->style : 0;
  // Gives 8 for a sizable window, 3 for one with only a caption and 0 for a bare one.
  int border = HasThickFrame(style) ? kSizeFrame + kPaddedBorder : (HasCaption(style) ? kDialogFrame : 0);
  QRect screen = PrimaryGeometry();
  MINMAXINFO info{};
  // A maximized window hangs its borders over the screen's edges: sizable on a 1920 by 1080 screen
  // it is 1936 by 1096 at (-8, -8).
  info.ptMaxSize = POINT{screen.width() + 2 * border, screen.height() + 2 * border};
  info.ptMaxPosition = POINT{-border, -border};
  // Bare windows keep a minimum of zero and may shrink to nothing.
  if (HasCaption(style) || HasThickFrame(style)) info.ptMinTrackSize = POINT{kMinTrackX, kMinTrackY};
  info.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
  // The window's procedure may change any of the defaults in place, so they must all be filled in
  // before this.
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  return info;
}

void DefaultWindowPosChanging(HWND hwnd, WINDOWPOS* pos) {
  auto window = GetWindow(hwnd);
  // With SWP_NOSIZE the sizes in pos are not used, so there is nothing to limit.
  if (!window || !pos || (pos->flags & SWP_NOSIZE)) return;
  // Windows asks for the limits of sizable and overlapped top-level windows.
  const DWORD style = window->style;
  if (style & WS_CHILD) return;
  // A popup without a sizing frame may take any size.
  if (!HasThickFrame(style) && (style & WS_POPUP)) return;
  MINMAXINFO info = AskMinMaxInfo(hwnd);
  // The minimum is applied last and wins when the limits cross: a maximum of 100 with a minimum of
  // 200 gives 200. std::clamp would not allow such bounds.
  pos->cx = std::max<int>(std::min<int>(pos->cx, info.ptMaxTrackSize.x), info.ptMinTrackSize.x);
  pos->cy = std::max<int>(std::min<int>(pos->cy, info.ptMaxTrackSize.y), info.ptMinTrackSize.y);
}

// ---- Hit test and the loop ----------------------------------------------------------

LRESULT DefaultHitTest(HWND hwnd, LPARAM screen_point) {
  RECT rect;
  if (!GetWindowRect(hwnd, &rect)) return HTNOWHERE;
  // The packed coordinates are signed 16-bit values, so points on a monitor left of or above the
  // primary come out negative as they should. The result is relative to the window, as the shape's
  // regions are.
  QPoint point(GET_X_LPARAM(screen_point) - rect.left, GET_Y_LPARAM(screen_point) - rect.top);
  // No caption or border is drawn by the layer: the window is all client.
  if (point.x() < 0 || point.y() < 0 || point.x() >= rect.right - rect.left || point.y() >= rect.bottom - rect.top)
    return HTNOWHERE;
  if (OutsideWindowRegion(hwnd, point)) return HTNOWHERE;
  return HTCLIENT;
}

bool SizeMoveActive() { return g_loop.active; }

void StartSizeMove(HWND hwnd, LRESULT hit) {
  if (g_loop.active || !WidgetOf(hwnd)) return;
  // Only the thread that owns the window may start the loop.
  if (GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return;
  // The loop runs while the left button is held, as Windows' does.
  if (!(QGuiApplication::instance() && MouseButtonsDown() & Qt::LeftButton)) return;
  RECT rect;
  if (!GetWindowRect(hwnd, &rect)) return;
  // With the capture the window goes on getting the mouse when the pointer leaves it.
  SetCapture(hwnd);
  // The loop is active before WM_ENTERSIZEMOVE goes out, so a handler already sees
  // SizeMoveActive() true. The moving rect begins equal to the starting one.
  g_loop = SizeMove{true, hwnd, hit, LastMousePosition(), rect, LastMousePosition(), rect};
  SendMessageW(hwnd, WM_ENTERSIZEMOVE, 0, 0);
}

void SizeMoveMouse(QPoint global) {
  if (!g_loop.active) return;
  HWND hwnd = g_loop.hwnd;
  // A window that is gone ends the loop silently, as there is no one left to send WM_EXITSIZEMOVE
  // to.
  if (!IsWindow(hwnd)) {
    g_loop.active = false;
    return;
  }
  // Sizing uses the whole distance from the start, so an edge held back by a limit meets the
  // pointer again when it returns.
  const int dx = global.x() - g_loop.start.x(), dy = global.y() - g_loop.start.y();
  RECT rect = g_loop.start_rect;
  const LRESULT hit = g_loop.hit;
  if (hit == HTCAPTION) {
    const int step_x = global.x() - g_loop.last.x(), step_y = global.y() - g_loop.last.y();
    // A move adds only the last step to the last answer. If the pointer goes 10 to the right, a
    // left edge of 300 is offered as 310; if the handler makes it 305, a further step of 4 offers
    // 309.
    rect = g_loop.moved;
    rect = RECT{rect.left + step_x, rect.top + step_y, rect.right + step_x, rect.bottom + step_y};
    SendMessageW(hwnd, WM_MOVING, 0, reinterpret_cast<LPARAM>(&rect));
    g_loop.last = global;
    g_loop.moved = rect;
  } else {
    if (MovesLeft(hit)) rect.left += dx;
    if (MovesRight(hit)) rect.right += dx;
    if (MovesTop(hit)) rect.top += dy;
    if (MovesBottom(hit)) rect.bottom += dy;
    // The HT border codes and the WMSZ codes run in the same order, so a shift converts them:
    // HTBOTTOMRIGHT (17) - HTLEFT (10) + WMSZ_LEFT (1) is 8, WMSZ_BOTTOMRIGHT. The handler may
    // change the rect in place.
    SendMessageW(hwnd, WM_SIZING, static_cast<WPARAM>(hit - HTLEFT + WMSZ_LEFT), reinterpret_cast<LPARAM>(&rect));
    // The limits hold after the window's own corrections.
    MINMAXINFO info = AskMinMaxInfo(hwnd);
    // The upper bound is raised to the minimum when the window answers crossed limits, so the
    // minimum wins here as in DefaultWindowPosChanging.
    int width = std::clamp<int>(rect.right - rect.left, std::max<int>(info.ptMinTrackSize.x, 0),
                                std::max<int>(info.ptMaxTrackSize.x, info.ptMinTrackSize.x));
    int height = std::clamp<int>(rect.bottom - rect.top, std::max<int>(info.ptMinTrackSize.y, 0),
                                 std::max<int>(info.ptMaxTrackSize.y, info.ptMinTrackSize.y));
    // The edge being dragged gives way and the opposite one stays: dragging left with right at 500
    // and a width held at 136 puts left at 364. Correcting the other edge would push the window
    // along.
    if (MovesLeft(hit)) rect.left = rect.right - width;
    else rect.right = rect.left + width;
    if (MovesTop(hit)) rect.top = rect.bottom - height;
    else rect.bottom = rect.top + height;
  }
  // The messages above may have destroyed the window or ended the loop; placing it then would undo
  // a cancel or move it after WM_EXITSIZEMOVE.
  if (!IsWindow(hwnd) || !g_loop.active) return;
  PlaceOnScreen(hwnd, rect);
}

void SizeMoveEnd(bool cancel) {
  if (!g_loop.active) return;
  // Cleared before anything else, so that a capture change during ReleaseCapture finds no loop in
  // SizeMoveCaptureTaken and WM_EXITSIZEMOVE goes out once.
  g_loop.active = false;
  HWND hwnd = g_loop.hwnd;
  if (!IsWindow(hwnd)) return;
  // A cancel returns to the rect from before the loop; otherwise the window stays where the last
  // mouse step put it.
  if (cancel) PlaceOnScreen(hwnd, g_loop.start_rect);
  // The capture may already belong to another window, which must keep it.
  if (GetCapture() == hwnd) ReleaseCapture();
  SendMessageW(hwnd, WM_EXITSIZEMOVE, 0, 0);
}

void SizeMoveCaptureTaken(HWND capture) {
  // Losing the capture ends the loop but keeps the position reached so far.
  if (g_loop.active && g_loop.hwnd != capture) SizeMoveEnd(false);
}

void ForgetSizeMove(HWND hwnd) {
  // Drops the loop without sending messages or moving the window.
  if (g_loop.active && g_loop.hwnd == hwnd) g_loop.active = false;
}

// ---- The desktop -----------------------------------------------------------------

namespace {
// Zero until MakeDesktop has stored the handle; atomic because it is written on the GUI thread and
// may be read on others.
std::atomic<HWND> g_desktop{0};
}

// The test for zero keeps a null handle from matching before the desktop is made.
bool IsDesktopWindow(HWND hwnd) { return hwnd != 0 && hwnd == g_desktop.load(); }

}  // namespace ui

using ui::Window;

// ---- Regions ------------------------------------------------------------------------

int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw) {
  // On success the window takes over the region handle: a later call or ForgetWindowRegion deletes
  // it, so the caller must not delete or reuse it. On failure the caller still owns it. A null
  // region removes the shape.
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::shared_ptr<GdiObject> object;
  QRegion shape;
  if (region) {
    object = ui::RegionObject(region);
    if (object) shape = ui::RegionOf(region);
    // A bad handle fails before the old region is touched, so the window keeps its shape.
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  std::shared_ptr<GdiObject> previous;
  HRGN previous_handle = window->window_region;
  {
    std::lock_guard<std::mutex> lock(ui::g_shape_mutex);
    ui::Shape& entry = ui::Shapes()[hwnd];
    // The old object is kept alive here so that it can be compared with what its handle names now.
    previous = std::move(entry.region_object);
    entry.region_object = object;
    entry.region = shape;
  }
  window->window_region = region;
  // The old handle is freed only when it is not the one just set, which would destroy the new
  // region, and only while it still names the object that was handed over.
  if (previous && previous_handle != region && GdiObjectFromHandle(previous_handle) == previous)
    DeleteObject(previous_handle);
  ui::ApplyWindowShape(*window);
  // A new mask does not by itself ask for the contents to be painted.
  if (redraw && window->widget) window->widget->update();
  return 1;
}

int GetWindowRgn(HWND hwnd, HRGN region) {
  auto window = ui::GetWindow(hwnd);
  // The caller supplies an existing region, which gets a copy; the window's own handle is never
  // given out.
  if (!window || !region) return ui::kRegionError;
  QRegion shape;
  {
    std::lock_guard<std::mutex> lock(ui::g_shape_mutex);
    auto it = ui::Shapes().find(hwnd);
    // A colour key's mask is not a region: a window with only a key answers as having none.
    if (it == ui::Shapes().end() || !it->second.region_object) return ui::kRegionError;
    shape = it->second.region;
  }
  if (!ui::SetRegionOf(region, shape)) return ui::kRegionError;
  return ui::RegionType(shape);
}

// ---- Layered windows ------------------------------------------------------------------

BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Refused for a window without WS_EX_LAYERED and for flags other than the two handled here,
  // before any field changes.
  if (!(window->ex_style & WS_EX_LAYERED) || (flags & ~(LWA_COLORKEY | LWA_ALPHA))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  window->layered_set = true;
  window->layered_key = key;
  window->layered_alpha = alpha;
  window->layered_flags = flags;
  if (QWidget* widget = window->widget.data()) {
    // Opacity works on top-level widgets only. Alpha 128 gives about 0.5; without LWA_ALPHA the
    // window is opaque whatever alpha holds.
    if (widget->isWindow()) widget->setWindowOpacity((flags & LWA_ALPHA) ? alpha / 255.0 : 1.0);
    // Dropping the key works at once, since the mask just loses a part. Setting one has to wait,
    // because ApplyColorKey builds its mask from painted pixels.
    if (!(flags & LWA_COLORKEY)) {
      {
        std::lock_guard<std::mutex> lock(ui::g_shape_mutex);
        auto it = ui::Shapes().find(hwnd);
        if (it != ui::Shapes().end()) it->second.keyed = false;
      }
      ui::ApplyWindowShape(*window);
    }
    // The key takes effect as the window next paints.
    widget->update();
  }
  return TRUE;
}

BOOL GetLayeredWindowAttributes(HWND hwnd, COLORREF* key, BYTE* alpha, DWORD* flags) {
  auto window = ui::GetWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only after SetLayeredWindowAttributes, as documented.
  if (!(window->ex_style & WS_EX_LAYERED) || !window->layered_set) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (key) *key = window->layered_key;
  if (alpha) *alpha = window->layered_alpha;
  if (flags) *flags = window->layered_flags;
  return TRUE;
}

// ---- Metrics ------------------------------------------------------------------------

BOOL PlatformPlacesTopLevelWindows(const char* platform_name) {
  // Compares only the first seven characters, so variants such as "wayland-egl" count too. A null
  // name answers false.
  return platform_name && std::strncmp(platform_name, "wayland", 7) != 0;
}

BOOL TopLevelPlacementPossible() {
  // Wayland gives programs no way to place their top-level windows on the screen.
  return PlatformPlacesTopLevelWindows(QGuiApplication::platformName().toUtf8().constData());
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return ui::PrimaryGeometry().width();
    case SM_CYSCREEN: return ui::PrimaryGeometry().height();
    case SM_CXFULLSCREEN: return ui::PrimaryWorkArea().width();
    // The height left for the client area under a caption: a work area 1040 high gives 1017.
    case SM_CYFULLSCREEN: return ui::PrimaryWorkArea().height() - ui::kCaption;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL:
    case SM_CYVTHUMB:
    case SM_CXHTHUMB: return ui::kScrollBar;
    case SM_CYCAPTION: return ui::kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER:
    case SM_CXFOCUSBORDER:
    case SM_CYFOCUSBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return ui::kDialogFrame;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CYMENU: return 20;
    case SM_MOUSEPRESENT: return 1;
    case SM_SWAPBUTTON: return 0;
    case SM_CXMIN:
    case SM_CXMINTRACK: return ui::kMinTrackX;
    case SM_CYMIN:
    case SM_CYMINTRACK: return ui::kMinTrackY;
    case SM_CXSIZE: return 36;
    case SM_CYSIZE: return 22;
    case SM_CXFRAME:
    case SM_CYFRAME: return ui::kSizeFrame;
    case SM_CXPADDEDBORDER: return ui::kPaddedBorder;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
    case SM_CXDRAG:
    case SM_CYDRAG: return 4;
    case SM_CXICONSPACING:
    case SM_CYICONSPACING: return 75;
    case SM_CMOUSEBUTTONS: return 3;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYSMCAPTION: return 15;
    // The largest size by dragging spans all monitors plus a sizing border of 8 on both sides:
    // 1920 wide gives 1936. AskMinMaxInfo uses this as its default maximum.
    case SM_CXMAXTRACK: return ui::VirtualGeometry().width() + 2 * (ui::kSizeFrame + ui::kPaddedBorder);
    case SM_CYMAXTRACK: return ui::VirtualGeometry().height() + 2 * (ui::kSizeFrame + ui::kPaddedBorder);
    case SM_CXMAXIMIZED: return ui::PrimaryWorkArea().width() + 2 * (ui::kSizeFrame + ui::kPaddedBorder);
    case SM_CYMAXIMIZED: return ui::PrimaryWorkArea().height() + 2 * (ui::kSizeFrame + ui::kPaddedBorder);
    case SM_CXMENUCHECK:
    case SM_CYMENUCHECK: return 15;
    // Negative when a monitor lies left of the primary one.
    case SM_XVIRTUALSCREEN: return ui::VirtualGeometry().left();
    case SM_YVIRTUALSCREEN: return ui::VirtualGeometry().top();
    case SM_CXVIRTUALSCREEN: return ui::VirtualGeometry().width();
    case SM_CYVIRTUALSCREEN: return ui::VirtualGeometry().height();
    case SM_CMONITORS:
      return ui::HaveScreens() ? static_cast<int>(QGuiApplication::screens().size()) : 1;
    case SM_SAMEDISPLAYFORMAT: return 1;
    case SM_REMOTESESSION: return 0;
    // An unknown index gives 0 without setting an error, so a caller cannot tell it from a metric
    // that is 0.
    default: return 0;
  }
}

namespace {

LOGFONTW MetricsFont(bool bold) {
  LOGFONTW font{};
  // A negative height is the height of the characters without internal leading; 12 pixels at 96
  // dpi are 9 points.
  font.lfHeight = -12;
  font.lfWeight = bold ? 700 : 400;
  font.lfCharSet = 1;  // DEFAULT_CHARSET
  const char16_t face[] = u"Tahoma";
  // The array includes its ending zero, so the copy ends the face name as well.
  std::copy(std::begin(face), std::end(face), font.lfFaceName);
  return font;
}

}  // namespace

BOOL SystemParametersInfoW(UINT action, UINT uparam, void* pvparam, UINT) {
  // A case that cannot be answered breaks out to the shared ERROR_INVALID_PARAMETER below; the
  // others return TRUE themselves.
  switch (action) {
    case SPI_GETWORKAREA: {
      if (!pvparam) break;
      *static_cast<RECT*>(pvparam) = ui::ToRect(ui::PrimaryWorkArea());
      return TRUE;
    }
    case SPI_GETNONCLIENTMETRICS: {
      auto* metrics = static_cast<NONCLIENTMETRICSW*>(pvparam);
      // The size without the padded border is the older record's.
      constexpr UINT kOldSize = offsetof(NONCLIENTMETRICSW, iPaddedBorderWidth);
      // cbSize must be filled in by the caller and be one of the two known sizes; uparam may be 0
      // or must agree with it.
      if (!metrics || (metrics->cbSize != sizeof(NONCLIENTMETRICSW) && metrics->cbSize != kOldSize) ||
          (uparam != 0 && uparam != metrics->cbSize))
        break;
      const UINT size = metrics->cbSize;
      NONCLIENTMETRICSW values{};
      values.cbSize = size;
      values.iBorderWidth = 1;
      values.iScrollWidth = ui::kScrollBar;
      values.iScrollHeight = ui::kScrollBar;
      // One less than SM_CYCAPTION: 22, the same as SM_CYSIZE.
      values.iCaptionWidth = ui::kCaption - 1;
      values.iCaptionHeight = ui::kCaption - 1;
      values.lfCaptionFont = MetricsFont(true);
      values.iSmCaptionWidth = 15;
      values.iSmCaptionHeight = 15;
      values.lfSmCaptionFont = MetricsFont(true);
      values.iMenuWidth = 19;
      values.iMenuHeight = 19;
      values.lfMenuFont = MetricsFont(false);
      values.lfStatusFont = MetricsFont(false);
      values.lfMessageFont = MetricsFont(false);
      values.iPaddedBorderWidth = ui::kPaddedBorder;
      // Copies only as much as the caller's record holds, so the older, shorter one is not written
      // past its end. values carries the caller's own cbSize back.
      std::memcpy(metrics, &values, size);
      return TRUE;
    }
    case SPI_GETMOUSEHOVERWIDTH:
    case SPI_GETMOUSEHOVERHEIGHT:
      if (!pvparam) break;
      *static_cast<UINT*>(pvparam) = ui::kHoverSize;
      return TRUE;
    case SPI_GETMOUSEHOVERTIME:
      if (!pvparam) break;
      *static_cast<UINT*>(pvparam) = ui::kHoverTime;
      return TRUE;
    default: break;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// ---- Monitors ---------------------------------------------------------------------------

namespace {

// Monitor handles are 1 + the screen's place in Qt's list, the primary first.
std::vector<QScreen*> ScreensInOrder() {
  // Built afresh on each call, so a handle kept while monitors come or go may name another one.
  // Handle 1 is the primary as long as there is a screen.
  std::vector<QScreen*> screens;
  if (!ui::HaveScreens()) return screens;
  QScreen* primary = QGuiApplication::primaryScreen();
  screens.push_back(primary);
  for (QScreen* s : QGuiApplication::screens())
    if (s != primary) screens.push_back(s);
  return screens;
}

HMONITOR MonitorNear(const QRect& area, DWORD flags) {
  auto screens = ScreensInOrder();
  if (screens.empty()) return flags == MONITOR_DEFAULTTONULL ? 0 : 1;
  int best = -1;
  long long best_area = 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    // An empty area counts as the one pixel at its top left corner, since an empty rectangle would
    // meet no screen.
    QRect common = screens[i]->geometry().intersected(area.isEmpty() ? QRect(area.topLeft(), QSize(1, 1)) : area);
    // 1LL makes the product 64 bits wide.
    long long a = common.isEmpty() ? 0 : 1LL * common.width() * common.height();
    // Only a larger overlap replaces the best, so a tie stays with the earlier screen: a window
    // split evenly between two monitors belongs to the primary if it is one of them.
    if (a > best_area) {
      best_area = a;
      best = static_cast<int>(i);
    }
  }
  if (best >= 0) return static_cast<HMONITOR>(best + 1);
  if (flags == MONITOR_DEFAULTTOPRIMARY) return 1;
  if (flags == MONITOR_DEFAULTTONEAREST) {
    long long nearest = -1;
    QPoint centre = area.center();
    for (std::size_t i = 0; i < screens.size(); ++i) {
      QRect g = screens[i]->geometry();
      // The distance along one axis, 0 while the centre lies within the screen's span. For a
      // screen covering 0 to 1919 and a centre at 2000 it is 81.
      long long ddx = std::max({g.left() - centre.x(), 0, centre.x() - g.right()});
      long long ddy = std::max({g.top() - centre.y(), 0, centre.y() - g.bottom()});
      // Squared distances order the same way as real ones, so no root is needed.
      long long d = ddx * ddx + ddy * ddy;
      if (nearest < 0 || d < nearest) {
        nearest = d;
        best = static_cast<int>(i);
      }
    }
    return static_cast<HMONITOR>(best + 1);
  }
  // No overlap, and the flags ask for no substitute.
  return 0;
}

}  // namespace

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
  if (!rect) return 0;
  // QRect's two-point form takes the last pixel inside, hence the - 1: a RECT from 0 to 100
  // becomes 100 pixels wide, not 101.
  return MonitorNear(QRect(QPoint(rect->left, rect->top), QPoint(rect->right - 1, rect->bottom - 1)), flags);
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
  return MonitorNear(QRect(point.x, point.y, 1, 1), flags);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
  RECT rect;
  // Without a usable window both defaults give the primary monitor, even MONITOR_DEFAULTTONEAREST,
  // as there is no position to measure from.
  if (!GetWindowRect(hwnd, &rect)) return flags == MONITOR_DEFAULTTONULL ? 0 : 1;
  if (rect.right <= rect.left) rect.right = rect.left + 1;
  if (rect.bottom <= rect.top) rect.bottom = rect.top + 1;
  return MonitorFromRect(&rect, flags);
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  // cbSize tells which of the two records the caller passed, so it must be set before the call; it
  // also decides below whether a device name is written.
  if (!info || (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto screens = ScreensInOrder();
  QRect geometry, work;
  // Matches MonitorNear, which hands out monitor 1 when there are no screens.
  if (screens.empty() && monitor == 1) {
    geometry = work = ui::PrimaryGeometry();
  } else if (monitor >= 1 && monitor <= screens.size()) {
    geometry = screens[monitor - 1]->geometry();
    work = screens[monitor - 1]->availableGeometry();
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  info->rcMonitor = ui::ToRect(geometry);
  info->rcWork = ui::ToRect(work);
  info->dwFlags = monitor == 1 ? MONITORINFOF_PRIMARY : 0;
  if (info->cbSize == sizeof(MONITORINFOEXW)) {
    auto* extended = reinterpret_cast<MONITORINFOEXW*>(info);
    std::u16string name = u"\\\\.\\DISPLAY";
    for (char c : std::to_string(monitor)) name += static_cast<char16_t>(c);
    // Cleared first so that the shorter name copied over it ends in a zero.
    std::fill(std::begin(extended->szDevice), std::end(extended->szDevice), u'\0');
    std::copy(name.begin(), name.end(), extended->szDevice);
  }
  return TRUE;
}

// ---- Run-time look-ups -------------------------------------------------------------

namespace {

// Callers that look these up at run time find them in the built-in modules.
const bool g_exported = [] {
  SetBuiltinExport(u"user32.dll", "SetLayeredWindowAttributes", reinterpret_cast<FARPROC>(&SetLayeredWindowAttributes));
  SetBuiltinExport(u"user32.dll", "GetLayeredWindowAttributes", reinterpret_cast<FARPROC>(&GetLayeredWindowAttributes));
  SetBuiltinExport(u"user32.dll", "TrackMouseEvent", reinterpret_cast<FARPROC>(&TrackMouseEvent));
  // comctl32 has the same function under a name with an underscore.
  SetBuiltinExport(u"comctl32.dll", "_TrackMouseEvent", reinterpret_cast<FARPROC>(&TrackMouseEvent));
  return true;
}();

}  // namespace

// ---- The desktop window ---------------------------------------------------------------

namespace {

void MakeDesktop(void*) {
  if (ui::g_desktop.load()) return;
  // The class has to be registered before a window of it can be created.
  ui::AddBuiltinClass(u"#32769", DefWindowProcW, nullptr);
  QRect screen = ui::PrimaryGeometry();
  HWND hwnd = CreateWindowExW(0, u"#32769", u"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, screen.left(), screen.top(),
                              screen.width(), screen.height(), 0, 0, 0, nullptr);
  // Published only after creation, so IsDesktopWindow still answers false for the messages the
  // window gets while it is being made.
  ui::g_desktop.store(hwnd);
}

std::once_flag g_desktop_once;

}  // namespace

HWND GetDesktopWindow() {
  // The desktop is made on first use and on the GUI thread, whichever thread asks; later calls
  // only read the handle.
  std::call_once(g_desktop_once, [] { RunOnGuiThread(MakeDesktop, nullptr); });
  HWND hwnd = ui::g_desktop.load();
  // The screen may change size; the desktop follows it.
  if (auto window = ui::GetWindow(hwnd)) window->rect = ui::ToRect(ui::PrimaryGeometry());
  return hwnd;
}

}  // namespace win
