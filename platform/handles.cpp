/*
 * Keeps the process's kernel objects in one table and closes them through it. A handle leaves the
 * table before its object's OnClose runs, so it is used up even when the close reports an error.
 */
#include "platform/handles.h"

#include "platform/errors.h"

namespace win {

HandleTable<KernelObject>& KernelHandles() {
  static HandleTable<KernelObject>* table = new HandleTable<KernelObject>();
  return *table;
}

HANDLE AddKernelHandle(std::shared_ptr<KernelObject> object) {
  HANDLE handle = KernelHandles().Add(std::move(object));
  if (handle == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

BOOL CloseHandle(HANDLE handle) {
  // Pseudo handles have no table entry, so there is nothing to remove.
  if (handle == kCurrentProcessPseudoHandle || handle == kCurrentThreadPseudoHandle) return TRUE;
  std::shared_ptr<KernelObject> object = KernelHandles().Remove(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Runs after the table's mutex is released, so OnClose may itself use the table.
  DWORD status = object->OnClose();
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcessPseudoHandle; }
HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

}  // namespace win
