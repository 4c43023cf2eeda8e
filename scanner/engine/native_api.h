// The native-API helpers of the file layer: NTDLL functions and OpenThread
// bound by name on first use, opens and deletions by NT object name,
// device-path conversion, client impersonation and junction targets.
#pragma once

#include <cstdint>

#include "platform/ntapi.h"
#include "platform/wintypes.h"

namespace orvex {

// Each binding calls the function of that name; when the system lacks it,
// the call returns STATUS_UNSUCCESSFUL.
win::NTSTATUS NativeRtlInitUnicodeString(win::UNICODE_STRING* destination, const win::WCHAR* source);
win::ULONG NativeRtlNtStatusToDosError(win::NTSTATUS status);
win::NTSTATUS NativeZwOpenSymbolicLinkObject(win::HANDLE* link, win::ACCESS_MASK access,
                                             win::OBJECT_ATTRIBUTES* attributes);
win::NTSTATUS BindZwQuerySymbolicLinkObject(win::HANDLE link, win::UNICODE_STRING* target,
                                            win::ULONG* returned_length);
win::NTSTATUS BindZwClose(win::HANDLE handle);
win::NTSTATUS NativeNtCreateFile(win::HANDLE* file, win::ACCESS_MASK access, win::OBJECT_ATTRIBUTES* attributes,
                                 win::IO_STATUS_BLOCK* io, win::LARGE_INTEGER* allocation_size,
                                 win::ULONG file_attributes, win::ULONG share_access, win::ULONG disposition,
                                 win::ULONG options, void* ea_buffer, win::ULONG ea_length);
win::NTSTATUS NativeNtDeleteFile(win::OBJECT_ATTRIBUTES* attributes);
win::NTSTATUS NativeNtQueryInformationFile(win::HANDLE file, win::IO_STATUS_BLOCK* io, void* information,
                                           win::ULONG length, win::FILE_INFORMATION_CLASS information_class);
win::NTSTATUS NativeNtSetInformationFile(win::HANDLE file, win::IO_STATUS_BLOCK* io, void* information,
                                         win::ULONG length, win::FILE_INFORMATION_CLASS information_class);

// kernel32.dll, loaded once and kept.
win::HMODULE LoadKernel32();
// OpenThread of kernel32; INVALID_HANDLE_VALUE when the system lacks it.
win::HANDLE BindOpenThread(win::DWORD access, win::BOOL inherit, win::DWORD thread_id);

// Forgets the bindings (tests that take exports away).
void ResetNativeBindingsForTesting();

// Opens an existing file by NT object name: case-insensitive, `access` plus
// SYNCHRONIZE and FILE_READ_ATTRIBUTES, synchronous I/O. Dispositions 1-4
// open it, 5 also empties it; another gives ERROR_INVALID_PARAMETER.
// INVALID_HANDLE_VALUE with the converted error on failure.
win::HANDLE NativeCreateFile(const win::WCHAR* object_name, win::DWORD access, win::DWORD share_mode,
                             win::DWORD disposition);
// NativeCreateFile for a "?K?" path, else CreateFileW (normal attributes).
win::HANDLE OpenFilePrefixed(const win::WCHAR* path, win::DWORD access, win::DWORD share_mode,
                             win::DWORD disposition);
// 1, or 0 with the converted error.
int DeleteFileNative(const win::WCHAR* object_name);
int SetFileAttributesNative(const win::WCHAR* object_name, win::DWORD attributes);

// "X:" + the rest when a drive's device (or the target of that device's
// symbolic link) is a prefix of `device_path` followed by "\"; 1, else 0.
// The output is always terminated; one that does not fit gives 0.
int DevicePathToDosPath(const win::WCHAR* device_path, win::WCHAR* out, win::DWORD capacity);
// The same under the token of client `process_id` (0: none).
int DevicePathToDosPathAs(const win::WCHAR* device_path, win::WCHAR* out, win::DWORD capacity,
                          win::DWORD process_id);
// 1 when the calling thread now impersonates the client's thread token, or
// its process token when the thread has none; 0 otherwise.
int ImpersonateClient(win::DWORD process_id, win::DWORD thread_id);
// ImpersonateClient for a scope: RevertToSelf at its end when it began.
class ClientImpersonation {
 public:
  ClientImpersonation(win::DWORD process_id, win::DWORD thread_id)
      : on_(ImpersonateClient(process_id, thread_id) != 0) {}
  ~ClientImpersonation() {
    if (on_) win::RevertToSelf();
  }
  ClientImpersonation(const ClientImpersonation&) = delete;
  ClientImpersonation& operator=(const ClientImpersonation&) = delete;
  bool on() const { return on_; }

 private:
  bool on_;
};
// 1 and the target ("C:\...") when `path` is a junction; 0 otherwise.
int GetReparseTarget(const win::WCHAR* path, win::WCHAR* out, win::DWORD capacity);

}  // namespace orvex
