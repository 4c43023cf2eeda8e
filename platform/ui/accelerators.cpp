/*
 * Keeps keyboard accelerator tables behind numeric handles and turns matching key messages into
 * commands sent to a window. Tables come from a resource or from a caller's array, and both ways
 * end in Add; TranslateAcceleratorW then looks the table up with Find, takes the first entry that
 * matches and sends its command. One mutex guards the two maps and the handle counter. Tables do
 * not change once stored, so they are read through a shared pointer without the lock.
 */
#include "platform/ui/accelerators.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/threads.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

struct Table {
  std::vector<ACCEL> entries;
  const void* resource = nullptr;  // the resource it was loaded from, if any
};

std::mutex g_mutex;
std::map<HACCEL, std::shared_ptr<const Table>> g_tables;
// Lets LoadAcceleratorsW answer a resource already loaded with the handle it has; the key is the
// address of the bytes, not their content.
std::map<const void*, HACCEL> g_loaded;  // resource bytes -> their table
HACCEL g_next_table = 0x00AC'0001;

HACCEL Add(std::vector<ACCEL> entries, const void* resource) {
  auto table = std::make_shared<Table>();
  table->entries = std::move(entries);
  table->resource = resource;
  std::lock_guard lock(g_mutex);
  HACCEL handle = g_next_table++;
  g_tables[handle] = std::move(table);
  if (resource) g_loaded[resource] = handle;
  return handle;
}

std::shared_ptr<const Table> Find(HACCEL handle) {
  std::lock_guard lock(g_mutex);
  auto it = g_tables.find(handle);
  return it == g_tables.end() ? nullptr : it->second;
}

WORD ReadWord(const BYTE* at) {
  WORD value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// The entries up to the one marked last, never past the resource's end.
std::vector<ACCEL> ParseResource(const BYTE* data, DWORD size) {
  std::vector<ACCEL> entries;
  // Stops before an entry that would not fit whole; the one marked last is still added, as the
  // mark is tested after the push.
  for (DWORD at = 0; at + sizeof(AcceleratorResourceEntry) <= size; at += sizeof(AcceleratorResourceEntry)) {
    WORD flags = ReadWord(data + at);
    ACCEL entry{};
    entry.fVirt = static_cast<BYTE>(flags & 0x7F);
    entry.key = ReadWord(data + at + 2);
    entry.cmd = ReadWord(data + at + 4);
    entries.push_back(entry);
    if (flags & kAccelLastEntry) break;
  }
  return entries;
}

bool Down(int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; }

BYTE ModifierMask() {
  BYTE mask = 0;
  if (Down(VK_SHIFT)) mask |= FSHIFT;
  if (Down(VK_CONTROL)) mask |= FCONTROL;
  if (Down(VK_MENU)) mask |= FALT;
  return mask;
}

char16_t Upper(WORD c) { return static_cast<char16_t>(QChar(static_cast<char16_t>(c)).toUpper().unicode()); }

bool Matches(const ACCEL& entry, const MSG& msg) {
  const BYTE modifiers = entry.fVirt & (FSHIFT | FCONTROL | FALT);
  switch (msg.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      // The modifiers must be equal, not just include the entry's: an FCONTROL entry does not fire
      // while Shift is held too.
      return (entry.fVirt & FVIRTKEY) && entry.key == static_cast<WORD>(msg.wParam) && ModifierMask() == modifiers;
    case WM_CHAR:
      // A character entry is compared exactly, so 'a' does not match 'A', and the modifier keys
      // are not asked.
      return !(entry.fVirt & FVIRTKEY) && !(entry.fVirt & FALT) && entry.key == static_cast<WORD>(msg.wParam);
    case WM_SYSCHAR:
      return !(entry.fVirt & FVIRTKEY) && (entry.fVirt & FALT) && Upper(entry.key) == Upper(static_cast<WORD>(msg.wParam));
    default:
      return false;
  }
}

// The commands of a window menu, which every window with WS_SYSMENU has.
bool IsSystemMenuCommand(HWND window, WORD cmd) {
  if (!(static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & WS_SYSMENU)) return false;
  switch (cmd) {
    case SC_SIZE: case SC_MOVE: case SC_MINIMIZE: case SC_MAXIMIZE: case SC_NEXTWINDOW:
    case SC_PREVWINDOW: case SC_CLOSE: case SC_KEYMENU: case SC_RESTORE: case SC_TASKLIST:
    case SC_CONTEXTHELP:
      return true;
    default:
      return false;
  }
}

bool MouseCaptured() {
  // The thread is compared first because Qt widgets may be used only on the GUI thread; on another
  // thread the answer is false.
  return GetCurrentThreadId() == GetGuiThreadId() && QApplication::instance() && QWidget::mouseGrabber() != nullptr;
}

}  // namespace

HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name) {
  HRSRC found = FindResourceW(instance, name, RT_ACCELERATOR);
  if (!found) return 0;
  HGLOBAL loaded = LoadResource(instance, found);
  const auto* data = static_cast<const BYTE*>(loaded ? LockResource(loaded) : nullptr);
  if (!data) return 0;
  {
    // The lock ends with this block, since Add takes the same non-recursive mutex and would
    // deadlock.
    std::lock_guard lock(g_mutex);
    auto it = g_loaded.find(data);
    if (it != g_loaded.end()) return it->second;
  }
  std::vector<ACCEL> entries = ParseResource(data, SizeofResource(instance, found));
  if (entries.empty()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return Add(std::move(entries), data);
}

HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count) {
  if (!entries || count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Add(std::vector<ACCEL>(entries, entries + count), nullptr);
}

int CopyAcceleratorTableW(HACCEL handle, ACCEL* out, int capacity) {
  auto table = Find(handle);
  if (!table) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const int count = static_cast<int>(table->entries.size());
  if (!out) return count;
  // A negative capacity copies nothing; 5 entries with capacity 3 copy 3.
  const int copied = std::clamp(capacity, 0, count);
  std::copy_n(table->entries.begin(), copied, out);
  return copied;
}

BOOL DestroyAcceleratorTable(HACCEL handle) {
  std::lock_guard lock(g_mutex);
  auto it = g_tables.find(handle);
  if (it == g_tables.end()) return FALSE;
  // Forgets the resource too, or the next load of it would be given the dead handle; this must
  // come before the table's erase, which ends the iterator.
  if (it->second->resource) g_loaded.erase(it->second->resource);
  g_tables.erase(it);
  return TRUE;
}

int TranslateAcceleratorW(HWND window, HACCEL handle, MSG* msg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto table = Find(handle);
  if (!table) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN && msg->message != WM_CHAR &&
      msg->message != WM_SYSCHAR)
    return 0;
  auto entry = std::find_if(table->entries.begin(), table->entries.end(),
                            [msg](const ACCEL& e) { return Matches(e, *msg); });
  if (entry == table->entries.end()) return 0;
  // The key is still the accelerator's, so it goes nowhere else.
  if (!IsWindowEnabled(window) || MouseCaptured()) return 1;
  const UINT message = IsSystemMenuCommand(window, entry->cmd) ? WM_SYSCOMMAND : WM_COMMAND;
  // Sent with no lock held, so the handler may itself call these functions, even to destroy this
  // table. The 1 in the high word marks an accelerator, and the handler's result is not passed on.
  SendMessageW(window, message, MAKEWPARAM(entry->cmd, 1), 0);
  return 1;
}

}  // namespace win
