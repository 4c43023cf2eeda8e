// The service control manager's database, kept where Windows keeps it:
// one subkey of HKLM "System\CurrentControlSet\Services" per service. Only
// what the scanner needs: open the manager and a service, delete it, close.
#pragma once

#include "platform/wintypes.h"

namespace win {

using SC_HANDLE = std::uint32_t;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr const WCHAR* kServicesKey = u"System\\CurrentControlSet\\Services";

// Rights beyond connecting and enumerating need administrator rights
// (ERROR_ACCESS_DENIED otherwise). Only the local manager opens (machine
// null or empty); another machine fails with ERROR_INVALID_NAME. 0 on
// failure.
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
// ERROR_SERVICE_DOES_NOT_EXIST when the service has no key.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access);
// Removes the service's key with everything below it (nothing runs here
// that would keep it); needs DELETE in the service handle's rights.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

}  // namespace win
