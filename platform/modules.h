// Modules: LoadLibraryW, GetProcAddress and friends over dlopen.
//
// A ".dll" name stands for the ".so" of the same name beside it:
// "C:\orvex\svc_fgrd.dll" loads /orvex/svc_fgrd.so; a bare name
// ("svc_fgrd.dll") is looked for in the program's folder; a name without an
// extension gets ".so". Libraries open with RTLD_NOW | RTLD_LOCAL.
//
// HMODULE values come from the layer's own table. The program itself is a
// module (GetModuleHandleW(nullptr)). The system libraries the code binds
// at run time ("kernel32.dll", "user32.dll", "ADVAPI32.dll",
// "comctl32.dll", "ntdll.dll", "shell32.dll") are built-in pseudo-modules whose exports are functions
// of this layer; later layers add exports to them, and tests remove some to
// exercise the callers' fall-backs (SetBuiltinExport).
//
// Ordinals: a library that exports by ordinal defines the symbol
// "orvex_ordinals" (ORVEX_EXPORT_ORDINALS below), a null-terminated table of
// export names; entry n - 1 names ordinal n, "" leaves an ordinal unused.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace win {

using HRESULT = LONG;
// Cast to the real type before calling (void(*)() keeps -Wcast-function-type quiet).
using FARPROC = void (*)();

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

// ERROR_MOD_NOT_FOUND when the file is missing, ERROR_BAD_EXE_FORMAT when
// it cannot be loaded. Loading a loaded library counts it once more.
HMODULE LoadLibraryW(LPCWSTR file_name);
HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE file, DWORD flags);
BOOL FreeLibrary(HMODULE module);
// By name, or by ordinal when `name` is an ordinal (MAKEINTRESOURCEA).
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Null: the program. A name: a loaded module (built-in ones always are)
// with the same file name, compared without regard to case; ".dll" is
// assumed without an extension. The count is not raised.
HMODULE GetModuleHandleW(LPCWSTR module_name);
// The module's file as a Windows path (the ".so" file of a library).
// Truncated to size - 1 characters and terminated when it does not fit,
// then ERROR_INSUFFICIENT_BUFFER and `size` as the result.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

inline LPCSTR MAKEINTRESOURCEA(WORD id) {
  return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id));
}

// ---- For the layer ---------------------------------------------------------

// The dlopen handle behind a module (the program's for 0 and for the
// program's module); null for built-in modules and unknown values.
void* NativeModuleHandle(HMODULE module);
// The module whose code or data holds `address`; 0 when none of ours does.
HMODULE ModuleFromAddress(const void* address);
// The Linux file a name would load ("" for built-in modules).
std::string ModuleLinuxPath(LPCWSTR file_name);

// Adds or replaces an export of a built-in module; a null address removes
// it. FALSE when the module is not built in.
BOOL SetBuiltinExport(LPCWSTR module_name, LPCSTR export_name, FARPROC address);
// Makes a built-in module missing (LoadLibraryW fails with
// ERROR_MOD_NOT_FOUND) or present again.
void SetBuiltinModulePresent(LPCWSTR module_name, bool present);
// All built-in modules present with their first exports.
void ResetBuiltinModulesForTesting();

// ---- comctl32 ------------------------------------------------------------

using HIMAGELIST = std::uint32_t;

constexpr DWORD DLLVER_PLATFORM_WINDOWS = 0x00000001;
constexpr DWORD DLLVER_PLATFORM_NT = 0x00000002;

struct DLLVERSIONINFO {
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
};
static_assert(sizeof(DLLVERSIONINFO) == 20);
using DLLGETVERSIONPROC = HRESULT (*)(DLLVERSIONINFO* info);

struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};

// The built-in comctl32's exports: version 6.0 (build 2600, NT).
HRESULT ComctlDllGetVersion(DLLVERSIONINFO* info);
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
// The built-in comctl32's ImageList_SetImageCount: image lists live in the
// UI layer, which hands this export its handler once it is linked in.
// Without one there is no image list, and every handle fails (FALSE with
// ERROR_INVALID_HANDLE).
BOOL ComctlSetImageCount(HIMAGELIST list, UINT count);
using ImageCountHandler = BOOL (*)(HIMAGELIST list, UINT count);
void SetImageCountHandler(ImageCountHandler handler);

// ---- shell32 ---------------------------------------------------------------

// The built-in shell32's DllGetVersion: version 6.0 (build 2900, NT), the
// shell whose balloons can be clicked.
HRESULT ShellDllGetVersion(DLLVERSIONINFO* info);

}  // namespace win

// In a library that exports by ordinal, at namespace scope:
//   ORVEX_EXPORT_ORDINALS("OrvexIoctl", "exeProc");
#define ORVEX_EXPORT_ORDINALS(...) \
  extern "C" __attribute__((visibility("default"))) const char* const orvex_ordinals[] = {__VA_ARGS__, nullptr}
