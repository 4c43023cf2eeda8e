// The service control manager's database, kept where Windows keeps it:
// one subkey of HKLM "System\CurrentControlSet\Services" per service, with
// the values Windows keeps there (Type, Start, ErrorControl, ImagePath,
// DisplayName).
//
// A service runs its ImagePath as a program (a driver's path may begin
// with "\SystemRoot\" or be relative to the Windows folder). The program
// tells that it runs with ReportServiceRunning, which holds a lock in the
// installation root for as long as the process lives: every process of the
// installation sees the same running state, and a service that died is
// seen stopped at once. Stopping sends SIGTERM.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

namespace win {

using SC_HANDLE = std::uint32_t;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

// Stays inside one process; the texts follow the record in the caller's
// buffer.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
static_assert(sizeof(QUERY_SERVICE_CONFIGW) == (sizeof(void*) == 8 ? 64 : 36));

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

// Needs SC_MANAGER_CREATE_SERVICE; ERROR_SERVICE_EXISTS when the key is
// there. Group, tag, dependencies, account and password are not kept (no
// service here depends on another or runs under another account). The
// handle has `desired_access`.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path_name,
                         LPCWSTR load_order_group, DWORD* tag_id, LPCWSTR dependencies,
                         LPCWSTR service_start_name, LPCWSTR password);
// SERVICE_NO_CHANGE and null texts leave a value as it is. Needs
// SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type, DWORD error_control,
                          LPCWSTR binary_path_name, LPCWSTR load_order_group, DWORD* tag_id,
                          LPCWSTR dependencies, LPCWSTR service_start_name, LPCWSTR password,
                          LPCWSTR display_name);
// Needs SERVICE_QUERY_CONFIG. The record and its texts in `size` bytes;
// *bytes_needed is set, and a short buffer fails with
// ERROR_INSUFFICIENT_BUFFER.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* bytes_needed);
// Needs SERVICE_START. Runs the program and returns once it reported
// itself running: ERROR_SERVICE_ALREADY_RUNNING when it runs already,
// ERROR_SERVICE_DISABLED for start type 4, ERROR_PROCESS_ABORTED when the
// program ends before it reported, ERROR_SERVICE_REQUEST_TIMEOUT (the
// program is ended) when it did not report within 30 s. Arguments follow
// the program's path on its command line.
BOOL StartServiceW(SC_HANDLE service, DWORD argument_count, LPCWSTR* arguments);
// SERVICE_CONTROL_STOP (needs SERVICE_STOP): SIGTERM, then waits up to
// 30 s for the program to end (ERROR_SERVICE_REQUEST_TIMEOUT when it does
// not); the status says SERVICE_STOPPED. SERVICE_CONTROL_INTERROGATE (needs
// SERVICE_INTERROGATE): the state. ERROR_SERVICE_NOT_ACTIVE when the service
// does not run; other controls ERROR_INVALID_SERVICE_CONTROL.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// --- Our own API ---

// Called by a service's program once it serves: holds the running lock of
// the service until this process ends. ERROR_SERVICE_ALREADY_RUNNING when
// another process holds it.
BOOL ReportServiceRunning(LPCWSTR service_name);
// The process id of the running service, 0 when it does not run.
DWORD RunningServiceProcessId(LPCWSTR service_name);
// Starts every service whose start type is SERVICE_AUTO_START and that does
// not run yet, as a system start does; the names of those that failed, with
// their errors, go to `failed` when it is given. The number started.
int StartAutomaticServices(std::vector<std::pair<std::u16string, DWORD>>* failed = nullptr);
// Tests shorten the 30 s that a start or a stop waits; the previous value.
DWORD SetServiceWaitForTesting(DWORD milliseconds);

}  // namespace win
