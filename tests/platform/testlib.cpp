// A small library for the module tests, built in three forms: with
// DllGetVersion, with only InitCommonControlsEx, and with neither.
#include "platform/modules.h"

#define TESTLIB_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef TESTLIB_DLLGETVERSION
TESTLIB_EXPORT win::HRESULT DllGetVersion(win::DLLVERSIONINFO* info) {
  if (!info || info->cbSize < sizeof(win::DLLVERSIONINFO)) return win::E_INVALIDARG;
  info->dwMajorVersion = 5;
  info->dwMinorVersion = 82;
  info->dwBuildNumber = 1234;
  info->dwPlatformID = win::DLLVER_PLATFORM_NT;
  return win::S_OK;
}
#endif

#ifdef TESTLIB_INITCOMMONCONTROLS
TESTLIB_EXPORT win::BOOL InitCommonControlsEx(const win::INITCOMMONCONTROLSEX*) { return 1; }
#endif

TESTLIB_EXPORT int OrvexIoctl(int value) { return value + 1; }
TESTLIB_EXPORT int exeProc(int value) { return value * 2; }
TESTLIB_EXPORT int unordered(int value) { return -value; }

ORVEX_EXPORT_ORDINALS("OrvexIoctl", "exeProc", "", "unordered");

#ifdef TESTLIB_ATTACH
// What the library saw of itself while it was being loaded: its own handle
// and a second load of its own file from inside its constructor.
namespace {
win::HMODULE g_attached_self = 0;
win::HMODULE g_attached_again = 0;
__attribute__((constructor)) void Attach() {
  g_attached_self = win::ModuleFromAddress(&g_attached_self);
  char16_t path[win::MAX_PATH];
  if (win::GetModuleFileNameW(g_attached_self, path, win::MAX_PATH)) g_attached_again = win::LoadLibraryW(path);
}
}  // namespace
TESTLIB_EXPORT win::HMODULE AttachedSelf() { return g_attached_self; }
TESTLIB_EXPORT win::HMODULE AttachedAgain() { return g_attached_again; }
#endif
