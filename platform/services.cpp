/*
 * Keeps services as registry keys and tells whether one runs by asking which process holds its
 * lock file. A caller opens the manager, then opens or creates a service; the handle remembers the
 * rights granted, and later calls check those. StartServiceW launches the configured program and
 * waits until that process takes the lock by calling ReportServiceRunning. ControlService stops it
 * with SIGTERM and waits for the lock to go. No running state is stored anywhere else, so a
 * program that crashes counts as stopped as soon as the system drops its lock.
 */
#include "platform/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/caller_rights.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/peer_credentials.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace win {
namespace {

// One table holds both kinds of handle, and `manager` tells them apart; a manager's `name` stays
// empty. `access` is fixed when the handle is made and is what later calls test, not the caller's
// rights at that moment.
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

SC_HANDLE AddServiceHandle(const WCHAR* name, DWORD access) {
  auto object = std::make_shared<ServiceObject>();
  object->access = access;
  object->name = name;
  SC_HANDLE handle = ServiceHandles().Add(object);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

LONG DeleteTree(HKEY parent, const std::u16string& name) {
  HKEY key = 0;
  LONG status = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  for (;;) {
    WCHAR child[256];
    DWORD length = 256;
    // The index stays 0 because deleting a child moves the next one into its place. A child that
    // cannot be deleted has to end the loop, or the same one would be tried forever; the final
    // delete then gives the result.
    if (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (DeleteTree(key, std::u16string(child, length)) != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return RegDeleteKeyW(parent, name.c_str());
}

// How long a start waits for the program to report itself running, and a
// stop for it to end.
std::atomic<DWORD> g_service_wait_ms{30000};
std::chrono::milliseconds ServiceWait() { return std::chrono::milliseconds(g_service_wait_ms.load()); }
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::u16string ServiceKeyPath(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

// The running lock of a service: one file per service name (upper case, as
// names match without regard to case) in the root's "run" folder.
std::string RunLockPath(std::u16string_view name) {
  std::string folder = RunFolder("services");
  std::string file = Utf8FromWide(ToUpper(name));
  // CreateServiceW refuses a slash, but a key written straight to the registry may have one. "a/b"
  // becomes "A_B.lock", which stays inside the folder.
  for (char& c : file)
    if (c == '/') c = '_';
  return folder + "/" + file + ".lock";
}

// 0 when no process holds the lock. A lock held by this process itself is
// not seen by F_GETLK, so ours is remembered apart.
std::mutex g_own_mutex;
// Upper-cased names with the descriptors that hold their locks; use it under g_own_mutex. The
// vector is never destroyed, so threads still running at exit can read it.
std::vector<std::pair<std::u16string, int>>& OwnLocks() {
  static auto* locks = new std::vector<std::pair<std::u16string, int>>;
  return *locks;
}

DWORD LockHolder(std::u16string_view name) {
  {
    std::lock_guard<std::mutex> lock(g_own_mutex);
    std::u16string upper = ToUpper(name);
    for (const auto& own : OwnLocks())
      if (own.first == upper) return static_cast<DWORD>(getpid());
  }
  // Our own locks must have been answered above, before this open. Closing any descriptor of a
  // file drops all the POSIX record locks the process has on it, so the close below would release
  // a lock of ours. A missing file means the service never reported itself running here.
  int fd = open(RunLockPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // l_start and l_len are zero, which covers the whole file. F_GETLK sets l_type to F_UNLCK when a
  // write lock could be had, and otherwise gives the holder's process id.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  DWORD holder = 0;
  if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) holder = static_cast<DWORD>(probe.l_pid);
  close(fd);
  return holder;
}

// A value missing from the registry key keeps the default given here, because ReadConfig does not
// treat it as an error.
struct ServiceConfig {
  DWORD type = 0;
  DWORD start = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::u16string image_path;
  std::u16string display_name;
};

bool ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD type = 0, size = sizeof(DWORD);
  return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(DWORD);
}

// Empty for a missing value or one that is not text. The size is in bytes and may or may not count
// a terminator: "abc" stored with one has 8 bytes, is cut to 4 units after the read, and loses the
// last in the loop below.
std::u16string ReadText(HKEY key, const WCHAR* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return {};
  text.resize(size / sizeof(WCHAR));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

LONG WriteDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// The stored size counts the terminator: "abc" is written as 8 bytes.
LONG WriteText(HKEY key, const WCHAR* name, DWORD type, const std::u16string& text) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// A service handle can outlive its key, since DeleteService removes the key at once. A key that
// does not open is therefore reported as marked for deletion.
DWORD ReadConfig(const std::u16string& name, ServiceConfig* config) {
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  ReadDword(key, u"Type", &config->type);
  ReadDword(key, u"Start", &config->start);
  ReadDword(key, u"ErrorControl", &config->error_control);
  config->image_path = ReadText(key, u"ImagePath");
  config->display_name = ReadText(key, u"DisplayName");
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

// The type must equal one of these exactly; a combination with a further flag, such as
// SERVICE_INTERACTIVE_PROCESS, is refused.
bool ValidType(DWORD type) {
  return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER ||
         type == SERVICE_WIN32_OWN_PROCESS || type == SERVICE_WIN32_SHARE_PROCESS;
}

// The program of a driver's ImagePath: "\SystemRoot\..." and a path without
// a drive stand in the Windows folder, "\??\" is dropped.
std::u16string DriverProgram(std::u16string path) {
  if (path.rfind(u"\\??\\", 0) == 0) return path.substr(4);
  WCHAR windows[MAX_PATH];
  // When the buffer is too small the call returns the size it needs, which is not below MAX_PATH,
  // and the folder is left empty.
  UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  std::u16string folder(windows, length < MAX_PATH ? length : 0);
  constexpr std::u16string_view kSystemRoot = u"\\SystemRoot\\";
  if (path.size() >= kSystemRoot.size() && EqualIgnoreCase(std::u16string_view(path).substr(0, kSystemRoot.size()), kSystemRoot))
    return folder + u"\\" + path.substr(kSystemRoot.size());
  // With C:\Windows as the folder, "system32\drivers\a.sys" becomes
  // "C:\Windows\system32\drivers\a.sys". A path with a drive, or with any other leading backslash,
  // is returned unchanged.
  bool has_drive = path.size() >= 2 && path[1] == u':';
  bool rooted = !path.empty() && path[0] == u'\\';
  if (!has_drive && !rooted) return folder + u"\\" + path;
  return path;
}

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

// Success means that the new process itself holds the service's lock, not merely that it was
// created. The caller's thread is blocked until then, until the program exits, or until the
// service wait runs out.
DWORD StartProgram(const std::u16string& name, const ServiceConfig& config, DWORD argument_count,
                   LPCWSTR* arguments) {
  bool driver = config.type == SERVICE_KERNEL_DRIVER || config.type == SERVICE_FILE_SYSTEM_DRIVER;
  std::u16string program;
  std::u16string command_line;
  if (driver) {
    program = DriverProgram(config.image_path);
    command_line = Quoted(program);
  } else {
    command_line = config.image_path;
  }
  for (DWORD i = 0; arguments && i < argument_count; ++i)
    if (arguments[i]) command_line += u" " + Quoted(arguments[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // A driver's path is passed as the program, so spaces in it do no harm. Another service's
  // ImagePath may hold arguments, so it goes in as a command line from which CreateProcessW finds
  // the program itself. The command line must be writable, hence data().
  if (!CreateProcessW(driver ? program.c_str() : nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &info))
    return GetLastError();
  CloseHandle(info.hThread);
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  auto deadline = std::chrono::steady_clock::now() + ServiceWait();
  while (std::chrono::steady_clock::now() < deadline) {
    // The process id is compared, so a lock taken by some other process does not count. Looking
    // for an exit as well ends the wait early: a program that dies at once fails with
    // ERROR_PROCESS_ABORTED instead of using up the 30 seconds.
    if (LockHolder(name) == info.dwProcessId) {
      result = ERROR_SUCCESS;
      break;
    }
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0) {
      result = ERROR_PROCESS_ABORTED;
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // A program that never said it serves is not left running unmanaged.
  if (result == ERROR_SERVICE_REQUEST_TIMEOUT) TerminateProcess(info.hProcess, ERROR_SERVICE_REQUEST_TIMEOUT);
  CloseHandle(info.hProcess);
  return result;
}

// Every bit of `right` must have been granted at open. On failure the last error is set here, so
// callers just return. The shared pointer keeps the object alive if another thread closes the
// handle meanwhile.
std::shared_ptr<ServiceObject> ServiceWithRight(SC_HANDLE service, DWORD right) {
  auto object = ServiceHandles().Get(service);
  if (!object || object->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((object->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

void FillStatus(const ServiceConfig& config, DWORD state, SERVICE_STATUS* status) {
  if (!status) return;
  *status = SERVICE_STATUS{};
  status->dwServiceType = config.type;
  status->dwCurrentState = state;
  status->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR, DWORD desired_access) {
  if (machine_name && *machine_name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  constexpr DWORD kPlainRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | READ_CONTROL;
  // Any right beyond the plain ones needs an administrator, and that includes unmapped generic
  // rights such as GENERIC_READ. CreateServiceW relies on this test: it looks only at the
  // SC_MANAGER_CREATE_SERVICE bit stored in the handle.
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
  // Starting, stopping, changing and deleting all fall outside the read rights, and so does
  // SERVICE_INTERROGATE.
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
  return AddServiceHandle(service_name, desired_access);
}

// Removes the registry key at once and does not look at the lock, so a running program is left
// alone. Open handles stay in the table until closed; calls on them that read the key then fail
// with ERROR_SERVICE_MARKED_FOR_DELETE.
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

// Drops the handle only; the service and its program go on as before.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!ServiceHandles().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path_name,
                         LPCWSTR, DWORD* tag_id, LPCWSTR, LPCWSTR, LPCWSTR) {
  auto owner = ServiceHandles().Get(manager);
  if (!owner || !owner->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!(owner->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (!service_name || !*service_name || lstrlenW(service_name) > 256) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // A backslash would make the registry create nested keys instead of one service key.
  for (const WCHAR* c = service_name; *c; ++c)
    if (*c == u'\\' || *c == u'/') {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
  if (!ValidType(service_type) || start_type > SERVICE_DISABLED || error_control > SERVICE_ERROR_CRITICAL ||
      !binary_path_name || !*binary_path_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string path = ServiceKeyPath(service_name);
  HKEY key = 0;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, &disposition) != ERROR_SUCCESS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // The create call opens a key that is already there, so the disposition is what shows a
  // duplicate. Nothing has been written yet, and the existing service keeps its values.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    SetLastError(ERROR_SERVICE_EXISTS);
    return 0;
  }
  LONG status = WriteDword(key, u"Type", service_type);
  if (status == ERROR_SUCCESS) status = WriteDword(key, u"Start", start_type);
  if (status == ERROR_SUCCESS) status = WriteDword(key, u"ErrorControl", error_control);
  if (status == ERROR_SUCCESS) status = WriteText(key, u"ImagePath", REG_EXPAND_SZ, binary_path_name);
  if (status == ERROR_SUCCESS)
    status = WriteText(key, u"DisplayName", REG_SZ, display_name && *display_name ? display_name : service_name);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return 0;
  }
  if (tag_id) *tag_id = 0;
  return AddServiceHandle(service_name, desired_access);
}

// SERVICE_NO_CHANGE, or a null text, leaves a value as it is. The numbers are all checked before
// the first write, so a bad one changes nothing. A program already running is not told.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type, DWORD error_control,
                          LPCWSTR binary_path_name, LPCWSTR, DWORD* tag_id, LPCWSTR, LPCWSTR, LPCWSTR,
                          LPCWSTR display_name) {
  auto object = ServiceWithRight(service, SERVICE_CHANGE_CONFIG);
  if (!object) return FALSE;
  if ((service_type != SERVICE_NO_CHANGE && !ValidType(service_type)) ||
      (start_type != SERVICE_NO_CHANGE && start_type > SERVICE_DISABLED) ||
      (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(object->name).c_str(), 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  LONG status = ERROR_SUCCESS;
  if (service_type != SERVICE_NO_CHANGE) status = WriteDword(key, u"Type", service_type);
  if (status == ERROR_SUCCESS && start_type != SERVICE_NO_CHANGE) status = WriteDword(key, u"Start", start_type);
  if (status == ERROR_SUCCESS && error_control != SERVICE_NO_CHANGE)
    status = WriteDword(key, u"ErrorControl", error_control);
  if (status == ERROR_SUCCESS && binary_path_name)
    status = WriteText(key, u"ImagePath", REG_EXPAND_SZ, binary_path_name);
  if (status == ERROR_SUCCESS && display_name) status = WriteText(key, u"DisplayName", REG_SZ, display_name);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  if (tag_id) *tag_id = 0;
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* bytes_needed) {
  auto object = ServiceWithRight(service, SERVICE_QUERY_CONFIG);
  if (!object) return FALSE;
  if (!bytes_needed) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  ServiceConfig values;
  DWORD error = ReadConfig(object->name, &values);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // Record, then the texts: path, group, dependencies (a double
  // terminator), account, display name.
  const std::u16string account = values.type == SERVICE_KERNEL_DRIVER || values.type == SERVICE_FILE_SYSTEM_DRIVER
                                     ? std::u16string()
                                     : std::u16string(u"LocalSystem");
  // Example: a path of 10 characters, "LocalSystem" (11) and a display name of 4 need 11 + 1 + 2 +
  // 12 + 5 = 31 units, or 62 bytes after the record. A caller may pass a null `config` first to
  // learn this size.
  DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) +
                                    (values.image_path.size() + 1 + 1 + 2 + account.size() + 1 +
                                     values.display_name.size() + 1) * sizeof(WCHAR));
  *bytes_needed = needed;
  if (!config || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The texts are packed behind the record in the caller's buffer, and the record's pointers lead
  // into it. What the `put` calls write must add up to `needed`; a new text has to be added in
  // both places.
  WCHAR* next = reinterpret_cast<WCHAR*>(config + 1);
  auto put = [&next](const std::u16string& text, std::size_t terminators) {
    WCHAR* start = next;
    std::memcpy(next, text.data(), text.size() * sizeof(WCHAR));
    next += text.size();
    for (std::size_t i = 0; i < terminators; ++i) *next++ = 0;
    return start;
  };
  config->dwServiceType = values.type;
  config->dwStartType = values.start;
  config->dwErrorControl = values.error_control;
  config->dwTagId = 0;
  config->lpBinaryPathName = put(values.image_path, 1);
  config->lpLoadOrderGroup = put(std::u16string(), 1);
  config->lpDependencies = put(std::u16string(), 2);
  config->lpServiceStartName = put(account, 1);
  config->lpDisplayName = put(values.display_name, 1);
  return TRUE;
}

// The checks run in order and the first error is the one reported, so a disabled service answers
// ERROR_SERVICE_DISABLED even while its program runs.
BOOL StartServiceW(SC_HANDLE service, DWORD argument_count, LPCWSTR* arguments) {
  auto object = ServiceWithRight(service, SERVICE_START);
  if (!object) return FALSE;
  ServiceConfig config;
  DWORD error = ReadConfig(object->name, &config);
  if (error == ERROR_SUCCESS && config.start == SERVICE_DISABLED) error = ERROR_SERVICE_DISABLED;
  if (error == ERROR_SUCCESS && config.image_path.empty()) error = ERROR_FILE_NOT_FOUND;
  if (error == ERROR_SUCCESS && LockHolder(object->name)) error = ERROR_SERVICE_ALREADY_RUNNING;
  if (error == ERROR_SUCCESS) error = StartProgram(object->name, config, argument_count, arguments);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD right = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                         : 0;
  if (!right) {
    // No right belongs to other controls, so only the handle's existence decides which error is
    // given.
    SetLastError(ServiceHandles().Get(service) ? ERROR_INVALID_SERVICE_CONTROL : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto object = ServiceWithRight(service, right);
  if (!object) return FALSE;
  ServiceConfig config;
  DWORD error = ReadConfig(object->name, &config);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  DWORD holder = LockHolder(object->name);
  // The status is filled in although the call fails, so the caller still learns that the service
  // is stopped.
  if (!holder) {
    FillStatus(config, SERVICE_STOPPED, status);
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  // Answered from the lock alone; the program is not asked.
  if (control == SERVICE_CONTROL_INTERROGATE) {
    FillStatus(config, SERVICE_RUNNING, status);
    return TRUE;
  }
  if (kill(static_cast<pid_t>(holder), SIGTERM) != 0) {
    FillStatus(config, SERVICE_STOPPED, status);
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  auto deadline = std::chrono::steady_clock::now() + ServiceWait();
  // The system releases the lock when the process ends, however it ends. A different holder also
  // ends the wait, since the process that was signalled is gone. On a timeout no stronger signal
  // follows and the state is given as SERVICE_STOP_PENDING.
  while (LockHolder(object->name) == holder) {
    if (std::chrono::steady_clock::now() >= deadline) {
      FillStatus(config, SERVICE_STOP_PENDING, status);
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return FALSE;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  FillStatus(config, SERVICE_STOPPED, status);
  return TRUE;
}

BOOL ReportServiceRunning(LPCWSTR service_name) {
  if (!service_name || !*service_name) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::u16string upper = ToUpper(service_name);
  // Held from the search to the insertion. Record locks do not conflict within one process, so two
  // threads without this mutex could both succeed and enter the name twice.
  std::lock_guard<std::mutex> lock(g_own_mutex);
  for (const auto& own : OwnLocks())
    if (own.first == upper) return TRUE;
  // Never closed: the lock lives as long as the process.
  int fd = open(RunLockPath(service_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  // F_SETLK fails at once instead of waiting. Closing the descriptor here costs no lock, since the
  // search above showed that this process holds none for the name.
  if (fcntl(fd, F_SETLK, &hold) != 0) {
    close(fd);
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  OwnLocks().emplace_back(upper, fd);
  return TRUE;
}

DWORD RunningServiceProcessId(LPCWSTR service_name) {
  if (!service_name || !*service_name) return 0;
  return LockHolder(service_name);
}

int StartAutomaticServices(std::vector<std::pair<std::u16string, DWORD>>* failed) {
  // The names are collected before anything starts, so a program that adds or removes services
  // cannot shift the indexes during the listing.
  std::vector<std::u16string> names;
  HKEY services = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return 0;
  for (DWORD index = 0;; ++index) {
    WCHAR child[257];
    DWORD length = 257;
    if (RegEnumKeyExW(services, index, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(child, length);
  }
  RegCloseKey(services);
  int started = 0;
  // Services start one after another, and one that never reports itself holds up the rest for the
  // full wait. Those already running are skipped and count neither as started nor as failed.
  for (const auto& name : names) {
    ServiceConfig config;
    if (ReadConfig(name, &config) != ERROR_SUCCESS || config.start != SERVICE_AUTO_START || config.image_path.empty())
      continue;
    if (LockHolder(name)) continue;
    DWORD error = StartProgram(name, config, 0, nullptr);
    if (error == ERROR_SUCCESS)
      ++started;
    else if (failed)
      failed->emplace_back(name, error);
  }
  return started;
}

// Applies to both starts and stops in this process, and returns the former value so that it can be
// put back.
DWORD SetServiceWaitForTesting(DWORD milliseconds) { return g_service_wait_ms.exchange(milliseconds); }

}  // namespace win
