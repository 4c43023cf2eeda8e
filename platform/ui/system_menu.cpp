/*
 * Keeps one popup menu per window in g_menus, shows it on request and passes the chosen item on as
 * WM_SYSCOMMAND; it also answers for the minimised state and forwards application activation.
 * g_lock guards the map. A menu is made on first request and destroyed on revert, or when a later
 * GetSystemMenu call finds its window gone.
 */
#include "platform/ui/system_menu.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include <map>
#include <mutex>

#include "platform/ui/window_internal.h"

namespace win {

namespace {

constexpr WPARAM kScClose = 0xF060;

std::mutex g_lock;
std::map<HWND, HMENU> g_menus;

}  // namespace

HMENU GetSystemMenu(HWND window, BOOL revert) {
  if (!IsWindow(window)) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  // Menus of windows that are gone are dropped on the way.
  for (auto it = g_menus.begin(); it != g_menus.end();) {
    if (!IsWindow(it->first)) {
      DestroyMenu(it->second);
      it = g_menus.erase(it);
    } else {
      ++it;
    }
  }
  auto found = g_menus.find(window);
  if (revert) {
    if (found != g_menus.end()) {
      DestroyMenu(found->second);
      g_menus.erase(found);
    }
    return 0;
  }
  if (found != g_menus.end()) return found->second;
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kScClose, u"Закрыть\tAlt+F4");
  g_menus[window] = menu;
  return menu;
}

BOOL IsIconic(HWND window) {
  auto object = ui::GetWindow(window);
  if (!object) return FALSE;
  // The style bit is enough by itself, even when the window has no widget.
  if (object->style & WS_MINIMIZE) return TRUE;
  QWidget* widget = object->widget;
  return widget && widget->isWindow() && (widget->windowState() & Qt::WindowMinimized) ? TRUE : FALSE;
}

namespace ui {

void TrackSystemMenu(HWND window) {
  HMENU menu = 0;
  {
    // The lock must end with this block: std::mutex is not recursive, and GetSystemMenu below
    // takes it again.
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = g_menus.find(window);
    if (found != g_menus.end()) menu = found->second;
  }
  if (!menu) menu = GetSystemMenu(window, FALSE);
  RECT rect{};
  GetWindowRect(window, &rect);
  // With TPM_RETURNCMD the call returns the id of the chosen item, or 0 when the menu is
  // dismissed; Close gives 0xF060.
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN, rect.left, rect.top, 0, window, nullptr));
  if (chosen) SendMessageW(window, WM_SYSCOMMAND, chosen, 0);
}

void InstallActivateAppNotice() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return;
  QObject::connect(app, &QGuiApplication::applicationStateChanged, app, [](Qt::ApplicationState state) {
    // The hidden and suspended states send nothing.
    if (state != Qt::ApplicationActive && state != Qt::ApplicationInactive) return;
    const WPARAM active = state == Qt::ApplicationActive ? TRUE : FALSE;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (HWND hwnd = HwndFromWidget(widget)) SendMessageW(hwnd, WM_ACTIVATEAPP, active, 0);
  });
}

}  // namespace ui

}  // namespace win
