#include "platform/services.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/caller_rights.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace win {
namespace {

struct ServiceObject {
  bool manager = false;
  DWORD access = 0;
  std::u16string name;
};

HandleTable<ServiceObject>& ServiceHandles() {
  // Kept apart from kernel handles, as SC_HANDLE values are on Windows.
  static HandleTable<ServiceObject> table(0x00A00004u);
  return table;
}

LONG DeleteTree(HKEY parent, const std::u16string& name) {
  HKEY key = 0;
  LONG status = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  for (;;) {
    WCHAR child[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (DeleteTree(key, std::u16string(child, length)) != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return RegDeleteKeyW(parent, name.c_str());
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR, DWORD desired_access) {
  if (machine_name && *machine_name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  constexpr DWORD kPlainRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | READ_CONTROL;
  if ((desired_access & ~kPlainRights) && !CallerIsAdmin()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  auto object = std::make_shared<ServiceObject>();
  object->manager = true;
  object->access = desired_access;
  SC_HANDLE handle = ServiceHandles().Add(object);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) {
  auto owner = ServiceHandles().Get(manager);
  if (!owner || !owner->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!service_name || !*service_name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  constexpr DWORD kReadRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | READ_CONTROL;
  if ((desired_access & ~kReadRights) && !CallerIsAdmin()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  std::u16string path = std::u16string(kServicesKey) + u"\\" + service_name;
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  RegCloseKey(key);
  auto object = std::make_shared<ServiceObject>();
  object->access = desired_access;
  object->name = service_name;
  SC_HANDLE handle = ServiceHandles().Add(object);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL DeleteService(SC_HANDLE service) {
  auto object = ServiceHandles().Get(service);
  if (!object || object->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(object->access & DELETE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  HKEY services = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) != ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  LONG status = DeleteTree(services, object->name);
  RegCloseKey(services);
  if (status != ERROR_SUCCESS) {
    SetLastError(status == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_MARKED_FOR_DELETE : static_cast<DWORD>(status));
    return FALSE;
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!ServiceHandles().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
