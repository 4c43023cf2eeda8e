/*
 * Checks the process calls against the running Linux system: the Windows folder paths, the
 * executable, bitness and session of a second process, and the error for a process that has ended.
 * The second process is a child that does nothing but sleep until it is killed. Expected values
 * for the path and session come from /proc and from the test process itself, so they follow the
 * machine the tests run on.
 */
#include "platform/psapi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;

class ProcessInfoTest : public RootedTest {};

TEST_F(ProcessInfoTest, SystemFolders) {
  WCHAR windows[MAX_PATH], system[MAX_PATH];
  UINT windows_length = GetWindowsDirectoryW(windows, MAX_PATH);
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(windows_length, 0u);
  EXPECT_EQ(std::u16string(system, length), std::u16string(windows, windows_length) + u"\\system32");
  WCHAR small[4];
  // On success the return value leaves out the terminator, but for a short buffer it is the full
  // size with the terminator, hence length + 1.
  EXPECT_EQ(GetSystemDirectoryW(small, 4), length + 1);  // the size it needs
  // Clearing the error first makes the check below prove that the WOW64 call set it.
  SetLastError(0);
  EXPECT_EQ(GetSystemWow64DirectoryW(system, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

ORVEX_TEST_CHILD(process_info_sleeper) {
  // pause() returns after a handled signal, so the loop keeps the child alive until a signal kills
  // it.
  for (;;) pause();
}

TEST_F(ProcessInfoTest, AnotherProcessesExecutableAndSession) {
  pid_t child = orvex::testing::StartChild("process_info_sleeper");
  ASSERT_GT(child, 0);
  orvex::testing::ChildGuard end_child(child);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(process, 0u);

  // Bound as the callers bind them.
  HMODULE psapi = LoadLibraryW(u"psapi.dll");
  HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
  ASSERT_NE(psapi, 0u);
  auto enum_modules = reinterpret_cast<decltype(&EnumProcessModules)>(GetProcAddress(psapi, "EnumProcessModules"));
  auto file_name = reinterpret_cast<decltype(&GetModuleFileNameExW)>(GetProcAddress(psapi, "GetModuleFileNameExW"));
  auto is_wow64 = reinterpret_cast<decltype(&IsWow64Process)>(GetProcAddress(kernel32, "IsWow64Process"));
  auto session_of =
      reinterpret_cast<decltype(&ProcessIdToSessionId)>(GetProcAddress(kernel32, "ProcessIdToSessionId"));
  ASSERT_TRUE(enum_modules && file_name && is_wow64 && session_of);
  ASSERT_TRUE(GetProcAddress(kernel32, "WTSGetActiveConsoleSessionId"));

  HMODULE module = 0;
  DWORD needed = 0;
  ASSERT_TRUE(enum_modules(process, &module, sizeof(module), &needed));
  // One handle's worth of bytes means that the process reports a single module.
  EXPECT_EQ(needed, sizeof(HMODULE));
  WCHAR path[MAX_PATH];
  DWORD length = file_name(process, module, path, MAX_PATH);
  char self[PATH_MAX];
  // readlink() writes no terminator, so the length goes along when the string is built. The
  // expected path is the test's own, because the child must be running the same executable.
  ssize_t self_length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(self_length, 0);
  EXPECT_EQ(std::u16string(path, length), LinuxToWindowsPath(std::string(self, static_cast<std::size_t>(self_length))));
  EXPECT_EQ(std::u16string(path, 2), u"C:");
  WCHAR cut[5];
  EXPECT_EQ(file_name(process, module, cut, 5), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // Starting at TRUE shows that the call really wrote FALSE.
  BOOL wow64 = TRUE;
  EXPECT_TRUE(is_wow64(process, &wow64));
  EXPECT_FALSE(wow64);
  EXPECT_FALSE(is_wow64(0x1234, &wow64));

  // The two start values differ, so the equality below cannot hold if neither call writes its
  // result.
  DWORD session = 77, own = 78;
  EXPECT_TRUE(session_of(static_cast<DWORD>(child), &session));
  EXPECT_TRUE(session_of(GetCurrentProcessId(), &own));
  EXPECT_EQ(session, own);  // the child keeps its starter's login
  std::ifstream audit("/proc/self/sessionid");
  std::uint64_t value = 0;
  // The kernel shows 4294967295 for a process without a login session, which must come out as
  // session 0. Where the file cannot be read, the check is skipped.
  if (audit >> value) EXPECT_EQ(own, value >= 0xFFFFFFFFull ? 0u : value);
  CloseHandle(process);
}

TEST_F(ProcessInfoTest, EndedProcessHasNoSession) {
  pid_t child = orvex::testing::StartChild("process_info_sleeper");
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  // A killed child keeps its pid as a zombie until it is waited for, so the lookup below must come
  // after this.
  orvex::testing::WaitChild(child);
  DWORD session = 0;
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(child), &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
