// The driver's service "FGRD" and its device, and the system calls the
// monitor binds at run time.
#pragma once

#include <cstdint>

#include "platform/ntapi.h"
#include "platform/ports.h"
#include "platform/wintypes.h"

namespace orvex {
struct SetupDoc;
}

namespace orvex::fgrd {

using win::DWORD;
using win::HANDLE;
using win::WCHAR;

inline constexpr WCHAR kDriverName[] = u"FGRD";

// With `start`, DriverServiceStart first; then DriverDeviceOpen.
int DriverOpen(const WCHAR* name, HANDLE* device, bool start);
// 1 when it runs now (already running counts).
int DriverServiceStart(const WCHAR* name);
// Opens "\\.\<name>"; without `device` it is closed again at once.
int DriverDeviceOpen(const WCHAR* name, HANDLE* device);
int DriverServiceStop(const WCHAR* name);
int DriverServiceExists(const WCHAR* name);
// Set: start type automatic (value not 0) or on demand; get: *value := 1
// when automatic. 1 on success.
int DriverAutoStart(const WCHAR* name, bool set, DWORD* value);
// Creates the service or changes the one there; failures go to the setup
// log with the system error.
int DriverServiceInstall(SetupDoc* doc, const WCHAR* name, const WCHAR* driver_path, bool auto_start);
int DriverServiceDelete(const WCHAR* name);

// One device-control call; the byte counts are ignored.
bool DriverControl(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size);

// The port calls, from "NTDLL.DLL", looked up once each; a missing one
// answers STATUS_UNSUCCESSFUL.
win::NTSTATUS BoundNtCreatePort(HANDLE* port, win::OBJECT_ATTRIBUTES* attributes, win::ULONG max_connection,
                                win::ULONG max_message, win::ULONG max_pool);
win::NTSTATUS BoundNtListenPort(HANDLE port, win::PORT_MESSAGE* request);
win::NTSTATUS BoundNtAcceptConnectPort(HANDLE* port, void* context, win::PORT_MESSAGE* request, win::BOOLEAN accept,
                                       void* server_view, void* client_view);
win::NTSTATUS BoundNtCompleteConnectPort(HANDLE port);
win::NTSTATUS BoundNtReplyWaitReceivePort(HANDLE port, void** context, win::PORT_MESSAGE* reply,
                                          win::PORT_MESSAGE* receive);
win::NTSTATUS BoundZwReplyPort(HANDLE port, win::PORT_MESSAGE* reply);
win::NTSTATUS BoundZwImpersonateClientOfPort(HANDLE port, win::PORT_MESSAGE* message);

// The process's session, else the console's (-1 read as 0), else 0.
DWORD EventQueueKey(DWORD process_id);

}  // namespace orvex::fgrd
