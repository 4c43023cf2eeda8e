// The process-status library: the executable of a process as a Windows
// path. A process's module list names its executable only (the one module
// callers ask another process for).
#pragma once

#include "platform/wintypes.h"

namespace win {

// The value that stands for another process's executable module.
constexpr HMODULE kMainModuleOfOtherProcess = 0x00400000u;

// *needed := the bytes the list takes; the first `size` bytes of it are
// written. ERROR_INVALID_HANDLE for a handle that names no process.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD size, DWORD* needed);
// The executable (module null or its value), as GetModuleFileNameW answers:
// the characters copied, cut to size - 1 with ERROR_INSUFFICIENT_BUFFER;
// 0 when the process ended or the module is unknown.
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR file_name, DWORD size);

}  // namespace win
