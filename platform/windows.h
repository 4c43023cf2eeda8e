// The process-wide table of windows: 32-bit HWND values, the parent and
// child tree, and the enabled state. The UI layer derives its windows from
// WindowObject and registers them here; the calls below work on whatever
// is registered, with or without a screen.
#pragma once

#include <memory>
#include <vector>

#include "platform/wintypes.h"

namespace win {

class WindowObject {
 public:
  virtual ~WindowObject() = default;
  // Called after the enabled state changed (the UI layer sends WM_ENABLE and
  // updates its widget).
  virtual void OnEnable(bool enabled) { (void)enabled; }
  // The owner GetParent answers for this window when it is a top-level
  // one: a pop-up's owner; 0 for any other window.
  virtual HWND PopupOwner() const { return 0; }

 private:
  friend struct WindowTable;
  HWND self_ = 0;
  HWND parent_ = 0;
  bool enabled_ = true;
  DWORD thread_id_ = 0;
  std::vector<HWND> children_;
};

// Registers a window as a child of `parent` (0 for a top-level window),
// owned by the calling thread. 0 with ERROR_INVALID_WINDOW_HANDLE for a bad
// parent.
HWND RegisterWindowObject(std::shared_ptr<WindowObject> window, HWND parent);
// Removes a window and all its descendants from the table.
BOOL UnregisterWindowObject(HWND window);
// Makes `parent` (0: none, a top-level window) the window's parent, the
// window last in its new siblings' order.
BOOL SetWindowObjectParent(HWND window, HWND parent);
std::shared_ptr<WindowObject> WindowFromHandle(HWND window);
// The thread that registered the window; 0 for a bad handle.
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);

using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lparam);

BOOL IsWindow(HWND window);
// The parent of a child window; for a top-level window the owner of a
// pop-up, else 0.
HWND GetParent(HWND window);
// The window above in the tree alone: the parent of a child window, 0 for
// a top-level one (owned or not).
HWND TreeParent(HWND window);
BOOL IsWindowEnabled(HWND window);
// Nonzero when the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
// Moves a window within its siblings' order (the z-order): `insert_after`
// 0 first, 1 last, else right after that sibling. FALSE when either is not
// a window or they are not siblings.
BOOL MoveInSiblingOrder(HWND window, HWND insert_after);
// Every descendant, depth first in the siblings' order; `parent` 0
// walks every top-level window and its descendants. Stops when `callback`
// answers FALSE.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lparam);

}  // namespace win
