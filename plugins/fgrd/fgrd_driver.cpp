/*
 * Controls a kernel driver by service name and wraps the native port calls used to talk over LPC.
 * The service functions each open the service manager and the service anew and close both on
 * return, so no service handle is kept between calls. Device access is separate: DriverDeviceOpen
 * yields a handle the caller owns, and DriverControl sends control codes through it. The port
 * wrappers and EventQueueKey look up their system functions at run time and keep the pointers in
 * function-local statics.
 */
#include "plugins/fgrd/fgrd_driver.h"

#include <cstdio>
#include <mutex>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "plugins/framework/setup_doc.h"

namespace orvex::fgrd {
namespace {

using win::SC_HANDLE;

// A service-manager handle closed with its scope.
class ServiceHandle {
 public:
  // Zero means no handle and is not closed. Copying is deleted because two owners would close the
  // same handle twice. Functions declare the manager before the service, so the service handle is
  // closed first.
  explicit ServiceHandle(SC_HANDLE handle = 0) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_) win::CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

 private:
  SC_HANDLE handle_;
};

SC_HANDLE OpenManager() { return win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS); }

// Passes a missing manager on as a missing service, so callers need to check only the service
// handle.
SC_HANDLE OpenDriverService(SC_HANDLE manager, const WCHAR* name) {
  return manager ? win::OpenServiceW(manager, name, win::SERVICE_ALL_ACCESS) : 0;
}

// One export of a system library, looked up once.
template <typename Fn>
Fn Bound(const WCHAR* library, const char* name) {
  // The library is never freed, so the address returned stays valid for the life of the process. A
  // missing library or export gives null.
  win::HMODULE module = win::LoadLibraryW(library);
  return module ? reinterpret_cast<Fn>(win::GetProcAddress(module, name)) : nullptr;
}

// Returns from the enclosing function when the export is missing. The static is set on the first
// call, failure included, so a lookup that failed is not tried again. It expands to two statements
// and therefore must stand on its own in a function body, not under an `if` without braces. `type`
// comes from `decltype`, which uses the declaration without linking to the function.
#define ORVEX_BOUND(library, name, type)                                        \
  static const type bound = Bound<type>(library, name);                         \
  if (!bound) return win::STATUS_UNSUCCESSFUL

}  // namespace

int DriverServiceStart(const WCHAR* name) {
  ServiceHandle manager(OpenManager());
  ServiceHandle service(OpenDriverService(manager.get(), name));
  if (!service) return 0;
  if (win::StartServiceW(service.get(), 0, nullptr)) return 1;
  // A driver that is already running counts as started. The error is read before the handles close
  // at the end of the scope, which could otherwise change it.
  return win::GetLastError() == win::ERROR_SERVICE_ALREADY_RUNNING ? 1 : 0;
}

int DriverDeviceOpen(const WCHAR* name, HANDLE* device) {
  WCHAR path[64];
  std::u16string text = std::u16string(u"\\\\.\\") + name;
  // The prefix takes 4 characters and the terminator 1, so a name may have at most 59; one of 60
  // makes 64 and is refused.
  if (text.size() >= 64) return 0;
  std::copy(text.begin(), text.end(), path);
  path[text.size()] = 0;
  HANDLE handle = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  if (handle == win::INVALID_HANDLE_VALUE) return 0;
  // With a null `device` the call only tests whether the device can be opened. Otherwise the
  // caller must close the handle; on failure `*device` is left untouched.
  if (device) {
    *device = handle;
  } else {
    win::CloseHandle(handle);
  }
  return 1;
}

int DriverOpen(const WCHAR* name, HANDLE* device, bool start) {
  // The result of the start is ignored on purpose of the return value: whether the device opens is
  // what decides.
  if (start) DriverServiceStart(name);
  return DriverDeviceOpen(name, device);
}

// Sends the stop request and does not wait for the driver to unload. The result is 1 in every
// case, also when there is no such service, so it tells nothing about the driver's state.
int DriverServiceStop(const WCHAR* name) {
  ServiceHandle manager(OpenManager());
  ServiceHandle service(OpenDriverService(manager.get(), name));
  if (service) {
    win::SERVICE_STATUS status{};
    win::ControlService(service.get(), win::SERVICE_CONTROL_STOP, &status);
  }
  return 1;
}

int DriverServiceExists(const WCHAR* name) {
  ServiceHandle manager(OpenManager());
  ServiceHandle service(OpenDriverService(manager.get(), name));
  return service ? 1 : 0;
}

// `value` is input when `set` is true and output otherwise. Non-zero stands for automatic start
// and zero for start on demand; when reading, every other start type also gives 0.
int DriverAutoStart(const WCHAR* name, bool set, DWORD* value) {
  ServiceHandle manager(OpenManager());
  ServiceHandle service(OpenDriverService(manager.get(), name));
  if (!service) return 0;
  if (set) {
    // The null arguments leave the driver path and the other settings as they are; the last
    // argument sets the display name to the service name again.
    return win::ChangeServiceConfigW(service.get(), win::SERVICE_KERNEL_DRIVER,
                                     *value ? win::SERVICE_AUTO_START : win::SERVICE_DEMAND_START,
                                     win::SERVICE_ERROR_NORMAL, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, name)
               ? 1
               : 0;
  }
  // The service manager puts the strings behind the structure in the same buffer, hence the extra
  // room; the alignment suits the pointers in it. If the buffer is too small the query fails and
  // `*value` is not written.
  alignas(8) std::uint8_t buffer[4096];
  DWORD needed = 0;
  auto* config = reinterpret_cast<win::QUERY_SERVICE_CONFIGW*>(buffer);
  if (!win::QueryServiceConfigW(service.get(), config, sizeof(buffer), &needed)) return 0;
  *value = config->dwStartType == win::SERVICE_AUTO_START ? 1 : 0;
  return 1;
}

// Creation is tried first, and only an already existing service is reconfigured with the given
// path and start type. Installing twice therefore succeeds and leaves the values of the second
// call.
int DriverServiceInstall(SetupDoc* doc, const WCHAR* name, const WCHAR* driver_path, bool auto_start) {
  ServiceHandle manager(OpenManager());
  const DWORD start_type = auto_start ? win::SERVICE_AUTO_START : win::SERVICE_DEMAND_START;
  ServiceHandle created(manager ? win::CreateServiceW(manager.get(), name, name, win::SERVICE_ALL_ACCESS,
                                                      win::SERVICE_KERNEL_DRIVER, start_type,
                                                      win::SERVICE_ERROR_NORMAL, driver_path, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr)
                                : 0);
  if (created) return 1;
  // This also picks up the error of a manager that could not be opened, since CreateServiceW is
  // then not called.
  const DWORD error = win::GetLastError();
  if (error != win::ERROR_SERVICE_EXISTS) {
    SetupLog(doc, u"FGRDPLG Status: InstallDriver - InstallDriver CreateService %d", error);
    return 0;
  }
  ServiceHandle service(OpenDriverService(manager.get(), name));
  if (!service) {
    SetupLog(doc, u"FGRDPLG Status: InstallDriver - InstallDriver OpenService %d", win::GetLastError());
    return 0;
  }
  if (!win::ChangeServiceConfigW(service.get(), win::SERVICE_KERNEL_DRIVER, start_type, win::SERVICE_ERROR_NORMAL,
                                 driver_path, nullptr, nullptr, nullptr, nullptr, nullptr, name)) {
    SetupLog(doc, u"FGRDPLG Status: InstallDriver - InstallDriver ChangeServiceConfig %d", win::GetLastError());
    return 0;
  }
  return 1;
}

int DriverServiceDelete(const WCHAR* name) {
  ServiceHandle manager(OpenManager());
  ServiceHandle service(OpenDriverService(manager.get(), name));
  // DeleteService only marks the service; it disappears once it has stopped and all open handles
  // to it are closed.
  return service && win::DeleteService(service.get()) ? 1 : 0;
}

bool DriverControl(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
  DWORD returned = 0;
  // The call is synchronous, matching a device opened without the overlapped flag, and `returned`
  // must be supplied in that case. The byte count is not passed on, so the caller learns only
  // whether the call succeeded.
  return win::DeviceIoControl(device, code, const_cast<void*>(in), in_size, out, out_size, &returned, nullptr) != 0;
}

// A server creates the port, listens for a connection request, accepts it and then completes the
// connection, after which messages can be received and answered.
win::NTSTATUS BoundNtCreatePort(HANDLE* port, win::OBJECT_ATTRIBUTES* attributes, win::ULONG max_connection,
                                win::ULONG max_message, win::ULONG max_pool) {
  ORVEX_BOUND(u"NTDLL.DLL", "NtCreatePort", decltype(&win::NtCreatePort));
  return bound(port, attributes, max_connection, max_message, max_pool);
}

win::NTSTATUS BoundNtListenPort(HANDLE port, win::PORT_MESSAGE* request) {
  ORVEX_BOUND(u"NTDLL.DLL", "NtListenPort", decltype(&win::NtListenPort));
  return bound(port, request);
}

win::NTSTATUS BoundNtAcceptConnectPort(HANDLE* port, void* context, win::PORT_MESSAGE* request, win::BOOLEAN accept,
                                       void* server_view, void* client_view) {
  ORVEX_BOUND(u"NTDLL.DLL", "NtAcceptConnectPort", decltype(&win::NtAcceptConnectPort));
  return bound(port, context, request, accept, server_view, client_view);
}

// The connecting client stays blocked until this is called on the port obtained from accepting it.
win::NTSTATUS BoundNtCompleteConnectPort(HANDLE port) {
  ORVEX_BOUND(u"NTDLL.DLL", "NtCompleteConnectPort", decltype(&win::NtCompleteConnectPort));
  return bound(port);
}

// Sends `reply`, if there is one, and then blocks until the next message arrives in `receive`.
win::NTSTATUS BoundNtReplyWaitReceivePort(HANDLE port, void** context, win::PORT_MESSAGE* reply,
                                          win::PORT_MESSAGE* receive) {
  ORVEX_BOUND(u"NTDLL.DLL", "NtReplyWaitReceivePort", decltype(&win::NtReplyWaitReceivePort));
  return bound(port, context, reply, receive);
}

win::NTSTATUS BoundZwReplyPort(HANDLE port, win::PORT_MESSAGE* reply) {
  // The Zw names are exported by NTDLL next to the Nt ones with the same signature, so the type of
  // the Nt declaration fits.
  ORVEX_BOUND(u"NTDLL.DLL", "ZwReplyPort", decltype(&win::NtReplyPort));
  return bound(port, reply);
}

// Makes the calling thread take on the identity of the client that sent `message`; it keeps it
// until it reverts.
win::NTSTATUS BoundZwImpersonateClientOfPort(HANDLE port, win::PORT_MESSAGE* message) {
  ORVEX_BOUND(u"NTDLL.DLL", "ZwImpersonateClientOfPort", decltype(&win::NtImpersonateClientOfPort));
  return bound(port, message);
}

// The key is the session of the process, or that of the active console if the lookup fails. A
// process in session 2 gives 2; if it has already ended and the console is in session 1, the
// result is 1.
DWORD EventQueueKey(DWORD process_id) {
  static const auto session_of =
      Bound<decltype(&win::ProcessIdToSessionId)>(u"kernel32.dll", "ProcessIdToSessionId");
  static const auto console_session =
      Bound<decltype(&win::WTSGetActiveConsoleSessionId)>(u"kernel32.dll", "WTSGetActiveConsoleSessionId");
  DWORD session = 0;
  if (session_of && session_of(process_id, &session)) return session;
  if (console_session) {
    session = console_session();
    // 0xFFFFFFFF means that no session is attached to the console at the moment; it is mapped to
    // 0.
    return session == 0xFFFFFFFFu ? 0 : session;
  }
  return 0;
}

}  // namespace orvex::fgrd
