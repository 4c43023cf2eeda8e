/*
 * Keeps the process's table of window handles and the parent and child links between the windows,
 * and offers the window functions built on it. Links live in the WindowObjects, while WindowTable
 * holds the handles and the list of top-level windows. The functions outside the table go through
 * its locking methods and turn refusals into a last error where callers expect one. Calls into
 * window objects and enumeration callbacks are made after the lock is released, so they may use
 * these functions themselves.
 */
#include "platform/windows.h"

#include <algorithm>
#include <mutex>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/threads.h"

namespace win {

// The tree's links are kept in the objects, under one lock.
struct WindowTable {
  // Not recursive: the methods that take it must not call one another. Siblings and Collect do not
  // lock and need it held by their caller.
  std::mutex mutex;
  HandleTable<WindowObject> handles{0x00010010u};
  std::vector<HWND> top_level;

  // Relies on a nonzero parent_ naming a registered window, which holds because Unregister removes
  // a whole subtree at once.
  static std::vector<HWND>& Siblings(WindowTable& table, WindowObject& window) {
    if (window.parent_ == 0) return table.top_level;
    return table.handles.Get(window.parent_)->children_;
  }

  // Appends each window before its own children, in sibling order: with A holding A1, followed by
  // B, the result is A, A1, B.
  void Collect(const std::vector<HWND>& from, std::vector<HWND>* out) {
    for (HWND child : from) {
      out->push_back(child);
      if (auto object = handles.Get(child)) Collect(object->children_, out);
    }
  }

  HWND Register(std::shared_ptr<WindowObject> window, HWND parent) {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<WindowObject> parent_object;
    // Checked before the handle is added, so a bad parent leaves nothing to undo.
    if (parent != 0 && !(parent_object = handles.Get(parent))) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    window->parent_ = parent;
    // The registering thread is recorded as the window's thread, so a window must be registered on
    // the thread it belongs to.
    window->thread_id_ = GetCurrentThreadId();
    // Taken before the move empties window; self_ can be set only once the handle is known.
    WindowObject* raw = window.get();
    HWND handle = handles.Add(std::move(window));
    if (!handle) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    raw->self_ = handle;
    (parent_object ? parent_object->children_ : top_level).push_back(handle);
    return handle;
  }

  BOOL Unregister(HWND window) {
    std::lock_guard<std::mutex> lock(mutex);
    auto object = handles.Get(window);
    if (!object) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    auto& siblings = Siblings(*this, *object);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    std::vector<HWND> doomed{window};
    // The subtree is listed before any handle is removed, because Collect finds children through
    // the handles. Only the top window needs unlinking from its siblings; the links below it go
    // with their parents.
    Collect(object->children_, &doomed);
    for (HWND h : doomed) handles.Remove(h);
    return TRUE;
  }

  std::shared_ptr<WindowObject> Get(HWND window) {
    std::lock_guard<std::mutex> lock(mutex);
    auto object = handles.Get(window);
    if (!object) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return object;
  }

  HWND ParentOf(HWND window) {
    std::lock_guard<std::mutex> lock(mutex);
    auto object = handles.Get(window);
    if (!object) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    return object->parent_;
  }

  // Returns 0 for a bad handle and leaves the last error to the caller.
  DWORD ThreadOf(HWND window) {
    std::lock_guard<std::mutex> lock(mutex);
    auto object = handles.Get(window);
    return object ? object->thread_id_ : 0;
  }

  bool Enabled(HWND window, bool* enabled) {
    std::lock_guard<std::mutex> lock(mutex);
    auto object = handles.Get(window);
    if (!object) return false;
    *enabled = object->enabled_;
    return true;
  }

  // The previous state; false when the handle is bad.
  bool SetEnabled(HWND window, bool enable, bool* was_enabled, std::shared_ptr<WindowObject>* object) {
    std::lock_guard<std::mutex> lock(mutex);
    *object = handles.Get(window);
    if (!*object) return false;
    *was_enabled = (*object)->enabled_;
    (*object)->enabled_ = enable;
    return true;
  }

  bool Reparent(HWND window, HWND parent) {
    std::lock_guard<std::mutex> lock(mutex);
    auto object = handles.Get(window);
    std::shared_ptr<WindowObject> parent_object;
    if (!object || window == parent || (parent != 0 && !(parent_object = handles.Get(parent)))) return false;
    // A window cannot become a child of its own descendant.
    for (HWND up = parent; up != 0;) {
      // With A over B over C, moving A under C walks C, B, A and is refused. Such a loop would
      // make Collect recurse without end.
      if (up == window) return false;
      auto up_object = handles.Get(up);
      up = up_object ? up_object->parent_ : 0;
    }
    // Looked up while parent_ still names the old parent; after the assignment below it would give
    // the new list. The window joins the end of its new siblings, even if the parent is unchanged.
    auto& siblings = Siblings(*this, *object);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    object->parent_ = parent;
    (parent_object ? parent_object->children_ : top_level).push_back(window);
    return true;
  }

  bool MoveInOrder(HWND window, HWND insert_after) {
    std::lock_guard<std::mutex> lock(mutex);
    auto object = handles.Get(window);
    if (!object || window == insert_after) return false;
    auto& siblings = Siblings(*this, *object);
    // 0 puts the window at the front of its siblings and 1 at the end; other values must name a
    // sibling to follow.
    const bool first = insert_after == 0, last = insert_after == 1;
    // Tested before the erase, so a refused move leaves the order as it was.
    if (!first && !last && std::find(siblings.begin(), siblings.end(), insert_after) == siblings.end()) return false;
    // Erasing shifts positions, so the insertion point is searched for afterwards. Moving A after
    // C in A, B, C first gives B, C and then B, C, A.
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    if (first)
      siblings.insert(siblings.begin(), window);
    else if (last)
      siblings.push_back(window);
    else
      siblings.insert(std::find(siblings.begin(), siblings.end(), insert_after) + 1, window);
    return true;
  }

  bool Descendants(HWND parent, std::vector<HWND>* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (parent == 0) {
      Collect(top_level, out);
      return true;
    }
    auto object = handles.Get(parent);
    if (!object) return false;
    Collect(object->children_, out);
    return true;
  }
};

namespace {
WindowTable& Table() {
  // Never deleted, so destructors of other static objects can still use the table at exit.
  static auto* table = new WindowTable;
  return *table;
}
}  // namespace

HWND RegisterWindowObject(std::shared_ptr<WindowObject> window, HWND parent) {
  if (!window) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Table().Register(std::move(window), parent);
}

BOOL UnregisterWindowObject(HWND window) { return Table().Unregister(window); }

std::shared_ptr<WindowObject> WindowFromHandle(HWND window) { return Table().Get(window); }

DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id) {
  DWORD thread = Table().ThreadOf(window);
  if (thread == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process_id) *process_id = static_cast<DWORD>(getpid());
  return thread;
}

BOOL IsWindow(HWND window) {
  bool enabled;
  return Table().Enabled(window, &enabled) ? TRUE : FALSE;
}

HWND TreeParent(HWND window) { return Table().ParentOf(window); }

HWND GetParent(HWND window) {
  // ParentOf gives 0 for a top-level window as well as a bad handle. The second lookup tells them
  // apart, and only a live window is asked for its PopupOwner.
  if (HWND parent = Table().ParentOf(window)) return parent;
  auto object = Table().Get(window);
  return object ? object->PopupOwner() : 0;
}

BOOL IsWindowEnabled(HWND window) {
  bool enabled = false;
  return Table().Enabled(window, &enabled) && enabled ? TRUE : FALSE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
  bool was_enabled = false;
  std::shared_ptr<WindowObject> object;
  if (!Table().SetEnabled(window, enable != FALSE, &was_enabled, &object)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The object is told only of a real change, and the shared pointer keeps it alive during the
  // call even if the window is unregistered meanwhile.
  if (was_enabled != (enable != FALSE)) object->OnEnable(enable != FALSE);
  // The result is TRUE when the window was disabled before: disabling an enabled window returns
  // FALSE, and so does a bad handle, with the last error set.
  return was_enabled ? FALSE : TRUE;
}

BOOL SetWindowObjectParent(HWND window, HWND parent) {
  // A move that would form a loop is reported with the same error as a bad handle.
  if (!Table().Reparent(window, parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL MoveInSiblingOrder(HWND window, HWND insert_after) {
  if (!Table().MoveInOrder(window, insert_after)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lparam) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A snapshot of all descendants, not just direct children; parent 0 lists the whole tree.
  // Windows added during the callbacks are not visited.
  std::vector<HWND> windows;
  if (!Table().Descendants(parent, &windows)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Outside the lock: the callback may change the tree; windows removed
  // meanwhile are skipped.
  for (HWND window : windows) {
    if (!IsWindow(window)) continue;
    // A callback that returns FALSE ends the enumeration early, but the result is still TRUE.
    if (!callback(window, lparam)) break;
  }
  return TRUE;
}

}  // namespace win
