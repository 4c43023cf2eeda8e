/*
 * Keeps the table of notification icons and turns requests, clicks and time-outs into messages
 * posted to each icon's window. A request is copied, carried to the GUI thread by OnGui and
 * applied to the table there, which may open or end a balloon and then updates the desktop's tray
 * icon. Popups and tray icons hold only a window and an id and look the entry up again on every
 * event, so an entry may vanish in between. g_tray_mutex guards the table and is taken inside the
 * work given to OnGui, not before it: a caller that held it while waiting could block the GUI
 * thread for good.
 */
#include <QApplication>
#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/ui/imagelist_internal.h"
#include "platform/ui/shellapi.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

constexpr UINT kMiddleButtonDown = 0x0207;
constexpr UINT kMiddleButtonUp = 0x0208;
constexpr UINT kBalloonShortest = 10000;
constexpr UINT kBalloonLongest = 30000;

struct Balloon {
  std::u16string title;
  std::u16string text;
  DWORD flags = 0;
  UINT timeout_ms = 0;
};

class BalloonPopup;

// One entry of the table, identified by hwnd and id together. `icon` is only the handle the caller
// gave, kept for reporting; drawing uses `image`. `popup` is a QPointer, so it turns null by
// itself when the widget is deleted.
struct TrayIcon {
  HWND hwnd = 0;
  UINT id = 0;
  UINT callback = 0;
  HICON icon = 0;
  QImage image;  // the shell keeps its own copy: the caller may destroy its icon
  std::u16string tip;
  DWORD state = 0;
  UINT version = 0;
  std::unique_ptr<QSystemTrayIcon> system_icon;
  bool has_balloon = false;
  Balloon balloon;
  QPointer<BalloonPopup> popup;
};

// Every change runs on the GUI thread when there is one; the lock covers
// the table for programs that use icons without Qt.
std::recursive_mutex g_tray_mutex;
// Allocated once and not freed, so no tray icon or popup is destroyed during static destruction,
// when the QApplication may already be gone.
std::vector<std::unique_ptr<TrayIcon>>& Icons() {
  static auto* icons = new std::vector<std::unique_ptr<TrayIcon>>;
  return *icons;
}

TrayIcon* Find(HWND hwnd, UINT id) {
  for (auto& icon : Icons())
    if (icon->hwnd == hwnd && icon->id == id) return icon.get();
  return nullptr;
}

// The cast matters: widgets need a QApplication, and a plain QCoreApplication does not count as a
// GUI here.
bool OnQtThread() {
  auto* app = QCoreApplication::instance();
  return app && qobject_cast<QApplication*>(app) && QThread::currentThread() == app->thread();
}

// Runs `work` where the tray's widgets live, waiting for it.
void OnGui(const std::function<void()>& work) {
  RunOnGuiThread([](void* context) { (*static_cast<const std::function<void()>*>(context))(); },
                 const_cast<std::function<void()>*>(&work));
}

// Posts one event in the layout the icon's version asks for. For id 7 and WM_LBUTTONUP (0x0202),
// versions below 4 get wParam 7 and lParam 0x0202; version 4 gets lParam 0x00070202 and the cursor
// position in wParam. An icon without a callback message gets nothing. Posting, not sending, keeps
// the window's handler from running under g_tray_mutex.
void Notify(const TrayIcon& icon, UINT event) {
  if (!icon.callback) return;
  if (icon.version >= NOTIFYICON_VERSION_4) {
    // The cursor can be asked only on the GUI thread; elsewhere the point is 0, 0. Coordinates are
    // cut to 16 bits, so x = -5 travels as 0xFFFB and the receiver has to sign-extend it.
    QPoint at = OnQtThread() ? QCursor::pos() : QPoint();
    PostMessageW(icon.hwnd, icon.callback,
                 MAKEWPARAM(static_cast<WORD>(at.x()), static_cast<WORD>(at.y())),
                 MAKELPARAM(static_cast<WORD>(event), static_cast<WORD>(icon.id)));
  } else {
    PostMessageW(icon.hwnd, icon.callback, icon.id, static_cast<LPARAM>(event));
  }
}

// A mouse message on the icon, with what versions 3 and later send after it.
void DeliverMouse(const TrayIcon& icon, UINT message) {
  Notify(icon, message);
  if (icon.version < NOTIFYICON_VERSION) return;
  if (message == WM_LBUTTONUP) Notify(icon, NIN_SELECT);
  if (message == WM_RBUTTONUP) Notify(icon, WM_CONTEXTMENU);
}

void EndBalloon(TrayIcon& icon, UINT event);

// The balloon's window. It does not own its table entry: a click or time-out goes through Finish
// to EndBalloon, which calls Stop, and Stop disposes of the widget. It must be created with new,
// since it deletes itself.
class BalloonPopup : public QFrame {
 public:
  BalloonPopup(HWND hwnd, UINT id, const Balloon& balloon, const QImage& user_icon)
      : QFrame(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::WindowDoesNotAcceptFocus),
        hwnd_(hwnd),
        id_(id) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setBackgroundRole(QPalette::ToolTipBase);
    setForegroundRole(QPalette::ToolTipText);
    setAutoFillBackground(true);
    // Start finds the other balloons on screen by this name, so both places must use the same
    // text.
    setObjectName("orvex_balloon");
    auto* row = new QHBoxLayout(this);
    QPixmap sign;
    // The mask removes option bits first: NIIF_INFO with NIIF_NOSOUND is 0x11, and 0x11 & 0x0F
    // gives 1, NIIF_INFO. NIIF_NONE and values without a case show no picture.
    switch (balloon.flags & NIIF_ICON_MASK) {
      case NIIF_INFO: sign = style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32); break;
      case NIIF_WARNING: sign = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32); break;
      case NIIF_ERROR: sign = style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32); break;
      case NIIF_USER:
        if (!user_icon.isNull()) sign = QPixmap::fromImage(user_icon);
        break;
      default: break;
    }
    if (!sign.isNull()) {
      auto* picture = new QLabel(this);
      picture->setPixmap(sign);
      picture->setAlignment(Qt::AlignTop);
      row->addWidget(picture);
    }
    auto* column = new QVBoxLayout;
    if (!balloon.title.empty()) {
      auto* title = new QLabel(ui::ToQString(balloon.title), this);
      QFont bold = title->font();
      bold.setBold(true);
      title->setFont(bold);
      // QLabel would otherwise guess the format and render markup found in the caller's text.
      title->setTextFormat(Qt::PlainText);
      column->addWidget(title);
    }
    auto* text = new QLabel(ui::ToQString(balloon.text), this);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMaximumWidth(320);
    column->addWidget(text);
    row->addLayout(column);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Finish(NIN_BALLOONTIMEOUT); });
  }

  // Places the popup in the lower right corner and starts its clock. The size must be settled
  // first, because the position is computed from width and height.
  void Start(UINT timeout_ms) {
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      // With the area's bottom at 1079 this starts at 1071. If another balloon's top is at 950,
      // the minimum becomes 946, and a popup 80 high is moved to y = 866. Balloons already shown
      // are not moved when one below them goes.
      int bottom = area.bottom() - 8;
      // Above the balloons of other icons that are on screen.
      for (QWidget* other : QApplication::topLevelWidgets())
        if (other != this && other->isVisible() && other->objectName() == "orvex_balloon")
          bottom = std::min(bottom, other->geometry().top() - 4);
      move(area.right() - 8 - width(), bottom - height());
    }
    show();
    timer_.start(static_cast<int>(timeout_ms));
  }

  // The object may be gone when this returns, so a caller must not touch the popup afterwards.
  // Hiding comes first so that a popup still waiting for deleteLater no longer counts in Start's
  // stacking.
  void Stop() {
    timer_.stop();
    hide();
    // From inside its own click or time-out the popup goes once that is over.
    if (finishing_) deleteLater();
    else delete this;
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    Finish(NIN_BALLOONUSERCLICK);
  }

 private:
  void Finish(UINT event) {
    // Must be set before EndBalloon, which reaches Stop while this object's own event handler is
    // still running.
    finishing_ = true;
    std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
    TrayIcon* icon = Find(hwnd_, id_);
    // The comparison with this guards against a newer balloon, or a new icon with the same window
    // and id: only the popup that the entry currently refers to may end its balloon.
    if (icon && icon->has_balloon && icon->popup == this) EndBalloon(*icon, event);
  }

  bool finishing_ = false;

  HWND hwnd_;
  UINT id_;
  // As a member it is destroyed before the QObject base deletes its children, so having a parent
  // does not delete it twice.
  QTimer timer_{this};
};

// The single way a balloon ends with a notification; `event` tells the window why. The state is
// cleared before the popup is stopped, and the entry itself stays in the table.
void EndBalloon(TrayIcon& icon, UINT event) {
  icon.has_balloon = false;
  icon.balloon = Balloon{};
  if (icon.popup) icon.popup->Stop();
  // Needed for the deleteLater case, where the widget still exists and the QPointer has not yet
  // cleared itself.
  icon.popup = nullptr;
  Notify(icon, event);
}

void ShowBalloon(TrayIcon& icon, Balloon balloon) {
  // A replaced balloon reports NIN_BALLOONHIDE before the new one reports NIN_BALLOONSHOW.
  if (icon.has_balloon) EndBalloon(icon, NIN_BALLOONHIDE);
  icon.has_balloon = true;
  icon.balloon = std::move(balloon);
  // Without a QApplication the balloon exists only as data: it has no popup and no timer, so no
  // time-out ends it.
  if (OnQtThread()) {
    icon.popup = new BalloonPopup(icon.hwnd, icon.id, icon.balloon, icon.image);
    icon.popup->Start(icon.balloon.timeout_ms);
  }
  Notify(icon, NIN_BALLOONSHOW);
}

// Qt reports a whole click as one activation, while windows expect separate button messages, so
// each reason is expanded into a press and a release. A Trigger on a version 3 icon thus posts
// WM_LBUTTONDOWN, WM_LBUTTONUP and NIN_SELECT.
void DeliverActivation(HWND hwnd, UINT id, QSystemTrayIcon::ActivationReason reason) {
  std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
  TrayIcon* icon = Find(hwnd, id);
  if (!icon) return;
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      DeliverMouse(*icon, WM_LBUTTONDOWN);
      DeliverMouse(*icon, WM_LBUTTONUP);
      break;
    case QSystemTrayIcon::DoubleClick:
      DeliverMouse(*icon, WM_LBUTTONDBLCLK);
      DeliverMouse(*icon, WM_LBUTTONUP);
      break;
    case QSystemTrayIcon::Context:
      DeliverMouse(*icon, WM_RBUTTONDOWN);
      DeliverMouse(*icon, WM_RBUTTONUP);
      break;
    case QSystemTrayIcon::MiddleClick:
      DeliverMouse(*icon, kMiddleButtonDown);
      DeliverMouse(*icon, kMiddleButtonUp);
      break;
    default: break;
  }
}

// The desktop's own tray, where there is one, shows the icon as well.
void SyncSystemIcon(TrayIcon& icon) {
  // This runs after each successful add and modify, so a system tray that appears later is picked
  // up at the icon's next change.
  if (!OnQtThread() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  if (!icon.system_icon) {
    icon.system_icon = std::make_unique<QSystemTrayIcon>();
    // The handler captures copies of the key, not a reference to the entry, and looks the icon up
    // when it fires.
    HWND hwnd = icon.hwnd;
    UINT id = icon.id;
    QObject::connect(icon.system_icon.get(), &QSystemTrayIcon::activated,
                     [hwnd, id](QSystemTrayIcon::ActivationReason reason) { DeliverActivation(hwnd, id, reason); });
  }
  icon.system_icon->setIcon(QIcon(QPixmap::fromImage(icon.image)));
  icon.system_icon->setToolTip(ui::ToQString(icon.tip));
  // An icon without an image stays out of the desktop's tray, though it remains in the table.
  icon.system_icon->setVisible(!(icon.state & NIS_HIDDEN) && !icon.image.isNull());
}

// A text field up to its terminator, at most capacity - 1 characters.
std::u16string Bounded(const WCHAR* field, std::size_t capacity) {
  // One place is kept for the terminator: a capacity of 64 yields at most 63 characters, even when
  // the field has no terminator.
  std::size_t length = 0;
  while (length + 1 < capacity && field[length]) ++length;
  return std::u16string(field, length);
}

// Applies only the fields that uFlags names and leaves the others as they were. The balloon comes
// last, so that it uses the callback and image set by the same call.
void ApplyFields(TrayIcon& icon, const NOTIFYICONDATAW& data, bool full) {
  if (data.uFlags & NIF_MESSAGE) icon.callback = data.uCallbackMessage;
  if (data.uFlags & NIF_ICON) {
    icon.icon = data.hIcon;
    icon.image = data.hIcon ? ui::IconImage(data.hIcon) : QImage();
  }
  if (data.uFlags & NIF_TIP) icon.tip = Bounded(data.szTip, full ? 128 : 64);
  if (!full) return;  // the first form has no state and no balloon
  // Only bits in dwStateMask change. With state 1, mask 2 and dwState 2 the result is 3; mask 1
  // with dwState 0 then clears NIS_HIDDEN and leaves 2.
  if (data.uFlags & NIF_STATE)
    icon.state = (icon.state & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
  if (data.uFlags & NIF_INFO) {
    std::u16string text = Bounded(data.szInfo, 256);
    if (text.empty()) {
      if (icon.has_balloon) EndBalloon(icon, NIN_BALLOONHIDE);
    } else {
      Balloon balloon;
      balloon.title = Bounded(data.szInfoTitle, 64);
      balloon.text = std::move(text);
      balloon.flags = data.dwInfoFlags;
      // 0 and 5000 become 10000, 20000 stays, 60000 becomes 30000.
      balloon.timeout_ms = std::clamp(data.uTimeout, kBalloonShortest, kBalloonLongest);
      ShowBalloon(icon, std::move(balloon));
    }
  }
}

// Carries out one command under the lock. Only NIM_ADD requires the icon to be absent; the other
// commands need it present.
BOOL Apply(DWORD message, const NOTIFYICONDATAW& data, bool full) {
  std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
  TrayIcon* icon = Find(data.hWnd, data.uID);
  switch (message) {
    case NIM_ADD: {
      if (icon) return FALSE;
      auto made = std::make_unique<TrayIcon>();
      made->hwnd = data.hWnd;
      made->id = data.uID;
      // The raw pointer stays valid after the move and when the vector grows, because the vector
      // holds owners and not the entries themselves. The version is still 0 here, so a balloon
      // shown by NIM_ADD is announced in the old layout.
      icon = made.get();
      Icons().push_back(std::move(made));
      ApplyFields(*icon, data, full);
      SyncSystemIcon(*icon);
      return TRUE;
    }
    case NIM_MODIFY:
      if (!icon) return FALSE;
      ApplyFields(*icon, data, full);
      SyncSystemIcon(*icon);
      return TRUE;
    case NIM_DELETE: {
      if (!icon) return FALSE;
      // Must come before the erase: the popup is stopped and the window told while the entry still
      // exists. Erasing then destroys the system tray icon too.
      if (icon->has_balloon) EndBalloon(*icon, NIN_BALLOONHIDE);
      auto& icons = Icons();
      icons.erase(std::find_if(icons.begin(), icons.end(), [&](const auto& i) { return i.get() == icon; }));
      return TRUE;
    }
    case NIM_SETFOCUS:
      return icon ? TRUE : FALSE;
    case NIM_SETVERSION:
      // uVersion shares its storage with uTimeout, so only this command may read it as a version.
      // The short form ends before that field and is refused.
      if (!icon || !full || data.uVersion > NOTIFYICON_VERSION_4) return FALSE;
      icon->version = data.uVersion;
      return TRUE;
    default:
      return FALSE;
  }
}

bool Known(DWORD size) {
  return size == NOTIFYICONDATAW_V1_SIZE || size == NOTIFYICONDATAW_V2_SIZE || size == NOTIFYICONDATAW_V3_SIZE ||
         size == NOTIFYICONDATAW_V4_SIZE;
}

// Callers that look the call up at run time find it in the built-in shell32.
const bool g_exported = [] {
  SetBuiltinExport(u"shell32.dll", "Shell_NotifyIconW", reinterpret_cast<FARPROC>(&Shell_NotifyIconW));
  return true;
}();

}  // namespace

namespace ui {

// The shell drops the icons of a window that is gone once it notices;
// here that is at once, so that no later click, balloon end or tray
// activation reaches a newer window holding the handle.
void ForgetTrayIcons(HWND hwnd) {
  // Shared, because the queued call below copies its functor and a vector of unique_ptr cannot be
  // copied.
  auto gone = std::make_shared<std::vector<std::unique_ptr<TrayIcon>>>();
  {
    std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
    auto& icons = Icons();
    for (auto it = icons.begin(); it != icons.end();) {
      if ((*it)->hwnd != hwnd) {
        ++it;
        continue;
      }
      (*it)->callback = 0;  // nobody to tell
      // Once moved out, the entry can no longer be found, so a popup whose time runs out before
      // `finish` runs does nothing.
      gone->push_back(std::move(*it));
      it = icons.erase(it);
    }
  }
  if (gone->empty()) return;
  // Their widgets live on the GUI thread; a window of another thread does
  // not wait for it.
  auto finish = [gone] {
    for (auto& icon : *gone)
      if (icon->has_balloon) EndBalloon(*icon, NIN_BALLOONHIDE);
    gone->clear();
  };
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || OnQtThread()) finish();
  else QMetaObject::invokeMethod(app, finish, Qt::QueuedConnection);
}

}  // namespace ui

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  if (!data || !Known(data->cbSize)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the bytes the caller's form has are read.
  NOTIFYICONDATAW copy{};
  // The 152-byte form covers six 4-byte fields and 64 tip characters (24 + 128); what follows
  // stays zero. The 952 and 956 forms are cut to the 936 bytes of the copy.
  std::memcpy(&copy, data, std::min<std::size_t>(data->cbSize, sizeof(copy)));
  const bool full = data->cbSize >= NOTIFYICONDATAW_V2_SIZE;
  BOOL result = FALSE;
  // Capturing by reference works because OnGui returns only after the work has run.
  OnGui([&] { result = Apply(message, copy, full); });
  return result;
}

namespace ui::testing {

std::vector<TrayIconInfo> TrayIcons() {
  std::vector<TrayIconInfo> list;
  OnGui([&] {
    std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
    for (const auto& icon : Icons()) {
      TrayIconInfo info;
      info.hwnd = icon->hwnd;
      info.id = icon->id;
      info.callback_message = icon->callback;
      info.icon = icon->icon;
      info.tip = icon->tip;
      info.state = icon->state;
      info.version = icon->version;
      info.in_system_tray = icon->system_icon && icon->system_icon->isVisible();
      list.push_back(std::move(info));
    }
  });
  return list;
}

bool ClickTrayIcon(HWND hwnd, UINT id, UINT mouse_message) {
  bool found = false;
  OnGui([&] {
    std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
    if (TrayIcon* icon = Find(hwnd, id)) {
      found = true;
      DeliverMouse(*icon, mouse_message);
    }
  });
  return found;
}

bool CurrentBalloon(HWND hwnd, UINT id, BalloonInfo* info) {
  bool found = false;
  OnGui([&] {
    std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
    TrayIcon* icon = Find(hwnd, id);
    if (!icon || !icon->has_balloon) return;
    found = true;
    if (!info) return;
    info->title = icon->balloon.title;
    info->text = icon->balloon.text;
    info->flags = icon->balloon.flags;
    info->timeout_ms = icon->balloon.timeout_ms;
    info->popup_visible = icon->popup && icon->popup->isVisible();
    // Reads true when there is no popup; false needs both the attribute and the window flag.
    info->popup_takes_focus = !(icon->popup && icon->popup->testAttribute(Qt::WA_ShowWithoutActivating) &&
                                (icon->popup->windowFlags() & Qt::WindowDoesNotAcceptFocus));
  });
  return found;
}

namespace {
// Calls EndBalloon directly instead of going through the popup, so it also works when the balloon
// has no popup.
bool EndFor(HWND hwnd, UINT id, UINT event) {
  bool found = false;
  OnGui([&] {
    std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
    TrayIcon* icon = Find(hwnd, id);
    if (!icon || !icon->has_balloon) return;
    found = true;
    EndBalloon(*icon, event);
  });
  return found;
}
}  // namespace

bool ClickBalloon(HWND hwnd, UINT id) { return EndFor(hwnd, id, NIN_BALLOONUSERCLICK); }
bool ExpireBalloon(HWND hwnd, UINT id) { return EndFor(hwnd, id, NIN_BALLOONTIMEOUT); }

void RemoveAllTrayIcons() {
  OnGui([] {
    std::lock_guard<std::recursive_mutex> lock(g_tray_mutex);
    // Stops the popups without EndBalloon, which would post a notification. This must precede
    // clear(), since an entry does not own its popup and would leave it on screen.
    for (auto& icon : Icons())
      if (icon->popup) icon->popup->Stop();
    Icons().clear();
  });
}

}  // namespace ui::testing

}  // namespace win
