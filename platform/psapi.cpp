/*
 * Answers module queries about a process handle with the main program as the single module listed.
 * Both calls first turn the handle into a process id, 0 meaning failure. For another process the
 * listed module is a fixed marker, which the name lookup takes back and resolves through /proc.
 */
#include "platform/psapi.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace win {
namespace {

HMODULE MainModuleOf(DWORD process_id) {
  return process_id == GetCurrentProcessId() ? GetModuleHandleW(nullptr) : kMainModuleOfOtherProcess;
}

}  // namespace

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD size, DWORD* needed) {
  DWORD process_id = GetProcessId(process);
  if (process_id == 0) return FALSE;  // ERROR_INVALID_HANDLE already set
  if (!needed) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *needed = sizeof(HMODULE);
  // A smaller size, even 0 with null modules, still succeeds, so a caller can ask for the needed
  // bytes first.
  if (size >= sizeof(HMODULE)) {
    if (!modules) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    modules[0] = MainModuleOf(process_id);
  }
  return TRUE;
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR file_name, DWORD size) {
  DWORD process_id = GetProcessId(process);
  if (process_id == 0) return 0;
  if (process_id == GetCurrentProcessId()) return GetModuleFileNameW(module, file_name, size);
  if (module != 0 && module != kMainModuleOfOtherProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  char target[PATH_MAX];
  std::string link = "/proc/" + std::to_string(process_id) + "/exe";
  // readlink writes no terminator; the returned length bounds the text.
  ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  if (length <= 0) {
    SetLastError(ERROR_ACCESS_DENIED);  // ended, or not ours to look at
    return 0;
  }
  std::u16string path = LinuxToWindowsPath(std::string_view(target, static_cast<std::size_t>(length)));
  if (!file_name || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs room too: 10 characters with size 10 are cut to 9.
  if (path.size() >= size) {
    std::memcpy(file_name, path.data(), (size - 1) * sizeof(WCHAR));
    file_name[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size - 1;
  }
  std::memcpy(file_name, path.data(), path.size() * sizeof(WCHAR));
  file_name[path.size()] = 0;
  // A 9-character path with size 10 also returns 9; the last error tells it from a cut one.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

}  // namespace win
