// A fixture for tests that load one service module library into the test
// process the way the kernel service does: loaded, initialised with the
// test's host callback, driven through its control entry, uninitialised
// and freed at the end.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/module_object.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "plugins/framework/plugin_interface.h"
#include "tests/support/test_root.h"

namespace orvex::testing {

class ServiceModuleTest : public RootedTest {
 protected:
  using ExeProcFn = DWORD(ORVEX_STDCALL*)(DWORD, const WCHAR*);

  // Loads the library at the Linux `path` and initialises it as module
  // `module_id` with `callback`; the initialisation's reply goes to `reply`.
  // Call through ASSERT_NO_FATAL_FAILURE.
  void LoadModule(const char* path, DWORD module_id, ServiceHostCallback callback, InitReply* reply) {
    module_id_ = module_id;
    library_ = win::LoadLibraryW(win::LinuxToWindowsPath(path).c_str());
    ASSERT_NE(library_, 0u);
    ioctl_ = reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(library_, "OrvexIoctl"));
    exe_proc_ = reinterpret_cast<ExeProcFn>(win::GetProcAddress(library_, "exeProc"));
    ASSERT_NE(ioctl_, nullptr);
    *reply = InitReply{};
    DWORD length = sizeof(*reply), result = 0;
    // The input is the callback itself.
    ASSERT_EQ(Call(MOD_INIT, reinterpret_cast<const void*>(callback), sizeof(callback), reply, &length, &result), 0u);
  }
  // Uninitialises the module (unless a test did) and frees the library.
  void UnloadModule(DWORD timeout_ms = 2000) {
    if (ioctl_) Call(MOD_UNINIT, &timeout_ms, 4, nullptr, nullptr, nullptr);
    ioctl_ = nullptr;
    exe_proc_ = nullptr;
    if (library_) win::FreeLibrary(library_);
    library_ = 0;
  }
  // One call of the control entry from this thread.
  DWORD Call(DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
    return ioctl_(module_id_, static_cast<DWORD>(getpid()), static_cast<DWORD>(syscall(SYS_gettid)), code, in,
                  in_length, out, out_length, result);
  }

  win::HMODULE library_ = 0;
  OrvexIoctlFn ioctl_ = nullptr;
  ExeProcFn exe_proc_ = nullptr;

 private:
  DWORD module_id_ = 0;
};

}  // namespace orvex::testing
