/*
 * Tests the Windows module calls over two kinds of module: shared objects found under their .dll
 * names, and built-in system modules that have no library file behind them in these tests. Loads
 * are counted, so a test that loads a library must free it as many times before its handle goes
 * away. GetProcAddress is checked by plain name, decorated name and ordinal, and the functions it
 * finds are called to prove that the right one came back. Changes to the built-in modules are
 * undone after each test.
 */
#include "platform/modules.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

using namespace win;

using IntFn = int (*)(int);

// Restores the built-in modules after each test, so an export or module removed in one is back for
// the next.
class Modules : public ::testing::Test {
 protected:
  void TearDown() override { ResetBuiltinModulesForTesting(); }
};

// Short form for the path conversion used in the expected names.
std::u16string Windows(const std::string& linux_path) { return LinuxToWindowsPath(linux_path); }

// A library's constructors run inside the load, as a DLL's attach does:
// they know their own handle and may load libraries, their own file too.
TEST_F(Modules, ConstructorsKnowTheirHandleAndMayLoadLibraries) {
  HMODULE module = LoadLibraryW(u"testlib_attach.dll");
  ASSERT_NE(module, 0u);
  using HandleFn = HMODULE (*)();
  auto self = reinterpret_cast<HandleFn>(GetProcAddress(module, "AttachedSelf"));
  auto again = reinterpret_cast<HandleFn>(GetProcAddress(module, "AttachedAgain"));
  ASSERT_NE(self, nullptr);
  ASSERT_NE(again, nullptr);
  // Both functions answer with handles that the library got during its own load: its own handle,
  // and the result of loading its file again. They must equal the handle returned here, though the
  // load was not yet finished then.
  EXPECT_EQ(self(), module);
  EXPECT_EQ(again(), module);
  // Loaded twice: the first free keeps it.
  EXPECT_TRUE(FreeLibrary(module));
  // GetModuleHandleW adds no count, so it can look without changing what the frees below must
  // undo.
  EXPECT_EQ(GetModuleHandleW(u"testlib_attach.dll"), module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(u"testlib_attach.dll"), 0u);
}

TEST_F(Modules, DllNameLoadsTheSharedObjectBesideIt) {
  // A bare name is looked for in the program's folder.
  HMODULE bare = LoadLibraryW(u"testlib_plain.dll");
  ASSERT_NE(bare, 0u) << GetLastError();
  // A full Windows path, another spelling and no extension: the same module.
  std::u16string full = Windows(ProgramFolder()) + u"\\TESTLIB_PLAIN.DLL";
  // Each successful load adds one to the same module's count, whatever the spelling: the bare
  // name, this upper-case path and the name without extension make three.
  HMODULE again = LoadLibraryW(full.c_str());
  EXPECT_EQ(again, bare);
  EXPECT_EQ(LoadLibraryExW(u"testlib_plain", 0, LOAD_WITH_ALTERED_SEARCH_PATH), bare);
  EXPECT_EQ(GetModuleHandleW(u"testlib_plain.dll"), bare);
  auto ioctl = reinterpret_cast<IntFn>(GetProcAddress(bare, "OrvexIoctl"));
  ASSERT_NE(ioctl, nullptr);
  EXPECT_EQ(ioctl(41), 42);
  // The way back, from an address inside the code to the module that holds it.
  EXPECT_EQ(ModuleFromAddress(reinterpret_cast<const void*>(ioctl)), bare);

  WCHAR name[MAX_PATH];
  DWORD length = GetModuleFileNameW(bare, name, MAX_PATH);
  // The file name reported is that of the real .so file, not of the .dll asked for.
  EXPECT_EQ(std::u16string(name, length), Windows(ProgramFolder() + "/testlib_plain.so"));

  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(bare));
  EXPECT_NE(GetModuleHandleW(u"testlib_plain.dll"), 0u);  // counted three times
  EXPECT_TRUE(FreeLibrary(bare));
  EXPECT_EQ(GetModuleHandleW(u"testlib_plain.dll"), 0u);
  // The count reached zero above, so the handle is no longer valid and a fourth free fails.
  EXPECT_FALSE(FreeLibrary(bare));
}

// A decorated stdcall name finds the function under its plain name, since
// an ELF library cannot define a name with "@" in it.
TEST_F(Modules, DecoratedNamesFindThePlainExport) {
  HMODULE lib = LoadLibraryW(u"testlib_plain.dll");
  ASSERT_NE(lib, 0u);
  auto plain = reinterpret_cast<IntFn>(GetProcAddress(lib, "OrvexIoctl"));
  ASSERT_NE(plain, nullptr);
  // The "@36" is cut off and the rest looked up. "@4" would leave an empty name, so it finds
  // nothing.
  EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(lib, "OrvexIoctl@36")), plain);
  EXPECT_EQ(GetProcAddress(lib, "NoSuchCall@4"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(lib, "@4"), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "malloc@4"), nullptr);  // still only the library's own
  FreeLibrary(lib);
}

TEST_F(Modules, MissingLibrariesAndFunctions) {
  EXPECT_EQ(LoadLibraryW(u"no_such_library.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE lib = LoadLibraryW(u"testlib_plain.dll");
  ASSERT_NE(lib, 0u);
  // A name that the built-in comctl32 does export; a lookup in this library must not find it
  // elsewhere.
  EXPECT_EQ(GetProcAddress(lib, "DllGetVersion"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Symbols of the library's dependencies are not its exports.
  EXPECT_EQ(GetProcAddress(lib, "malloc"), nullptr);
  FreeLibrary(lib);
  EXPECT_EQ(LoadLibraryW(nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Modules, OrdinalsComeFromTheLibrarysTable) {
  HMODULE lib = LoadLibraryW(u"testlib_plain.dll");
  ASSERT_NE(lib, 0u);
  // MAKEINTRESOURCEA puts a small number where the name pointer goes, which marks it as an
  // ordinal. Counting starts at 1: slots 1, 2 and 4 hold functions, 3 is an empty slot, and 0 and
  // 5 lie outside the table.
  auto first = reinterpret_cast<IntFn>(GetProcAddress(lib, MAKEINTRESOURCEA(1)));
  auto second = reinterpret_cast<IntFn>(GetProcAddress(lib, MAKEINTRESOURCEA(2)));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first(1), 2);
  EXPECT_EQ(second(5), 10);
  EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(3)), nullptr);  // unused
  auto fourth = reinterpret_cast<IntFn>(GetProcAddress(lib, MAKEINTRESOURCEA(4)));
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth(3), -3);
  EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(5)), nullptr);
  EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(0)), nullptr);
  FreeLibrary(lib);
}

TEST_F(Modules, TheProgramIsAModule) {
  HMODULE program = GetModuleHandleW(nullptr);
  EXPECT_NE(program, 0u);
  EXPECT_NE(NativeModuleHandle(program), nullptr);
  WCHAR name[MAX_PATH];
  // Handle 0 stands for the program itself.
  DWORD length = GetModuleFileNameW(0, name, MAX_PATH);
  ASSERT_GT(length, 0u);
  // The name is fixed, so this test passes only inside an executable called platform_threads_test.
  EXPECT_EQ(std::u16string(name, length), Windows(ProgramFolder() + "/platform_threads_test"));
  EXPECT_EQ(GetModuleHandleW(u"platform_threads_test"), program);
  // Short buffers: truncated and terminated.
  WCHAR small[4];
  // A cut name returns the buffer size, 4, and holds three characters and the terminator.
  EXPECT_EQ(GetModuleFileNameW(program, small, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), std::u16string(name, 3));
}

TEST_F(Modules, BuiltinSystemModules) {
  HMODULE advapi = LoadLibraryW(u"ADVAPI32.dll");
  ASSERT_NE(advapi, 0u);
  EXPECT_EQ(GetModuleHandleW(u"advapi32"), advapi);
  using SetEntriesFn = DWORD (*)(ULONG, EXPLICIT_ACCESSW*, PACL, PACL*);
  auto set_entries = reinterpret_cast<SetEntriesFn>(GetProcAddress(advapi, "SetEntriesInAclW"));
  ASSERT_NE(set_entries, nullptr);
  PACL acl = nullptr;
  // An empty list of entries still succeeds; the list handed back belongs to the caller, who frees
  // it with LocalFree.
  EXPECT_EQ(set_entries(0, nullptr, nullptr, &acl), ERROR_SUCCESS);
  LocalFree(acl);

  // A full system32 path reaches the built-in module just as a bare name does.
  HMODULE comctl = LoadLibraryW(u"C:\\WINDOWS\\system32\\comctl32.dll");
  ASSERT_NE(comctl, 0u);
  auto get_version = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(comctl, "DllGetVersion"));
  ASSERT_NE(get_version, nullptr);
  // The structure's size goes in first, as DllGetVersion requires of its caller.
  DLLVERSIONINFO info{sizeof(info), 0, 0, 0, 0};
  EXPECT_EQ(get_version(&info), S_OK);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  auto set_count = reinterpret_cast<BOOL (*)(HIMAGELIST, UINT)>(GetProcAddress(comctl, "ImageList_SetImageCount"));
  ASSERT_NE(set_count, nullptr);
  // Image lists live in the UI layer: without it no handle is one.
  SetLastError(0);
  EXPECT_FALSE(set_count(0x00100000u, 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_NE(GetProcAddress(comctl, "InitCommonControlsEx"), nullptr);
  WCHAR name[MAX_PATH];
  GetModuleFileNameW(comctl, name, MAX_PATH);
  EXPECT_EQ(std::u16string(name), u"C:\\WINDOWS\\system32\\comctl32.dll");
  EXPECT_TRUE(FreeLibrary(comctl));

  // Found without a load in this test, so no FreeLibrary follows for it or for user32.
  HMODULE kernel = GetModuleHandleW(u"KERNEL32.DLL");
  EXPECT_NE(GetProcAddress(kernel, "VerifyVersionInfoW"), nullptr);
  EXPECT_NE(GetProcAddress(kernel, "VerSetConditionMask"), nullptr);
  EXPECT_NE(GetProcAddress(GetModuleHandleW(u"user32.dll"), "EnumChildWindows"), nullptr);
}

TEST_F(Modules, TestsCanRemoveExportsAndModules) {
  HMODULE comctl = LoadLibraryW(u"comctl32.dll");
  // A null function removes the export, while the handle stays good for other names.
  ASSERT_TRUE(SetBuiltinExport(u"comctl32.dll", "ImageList_SetImageCount", nullptr));
  EXPECT_EQ(GetProcAddress(comctl, "ImageList_SetImageCount"), nullptr);
  SetBuiltinModulePresent(u"comctl32.dll", false);
  EXPECT_EQ(LoadLibraryW(u"comctl32.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(u"comctl32.dll"), 0u);
  EXPECT_FALSE(SetBuiltinExport(u"notbuiltin.dll", "x", nullptr));
  ResetBuiltinModulesForTesting();
  EXPECT_NE(LoadLibraryW(u"comctl32.dll"), 0u);
  // The handle from before the removal works again after the reset.
  EXPECT_NE(GetProcAddress(comctl, "ImageList_SetImageCount"), nullptr);
}

TEST_F(Modules, LinuxPathsOfNames) {
  EXPECT_EQ(ModuleLinuxPath(u"svc_fgrd.dll"), ProgramFolder() + "/svc_fgrd.so");
  EXPECT_EQ(ModuleLinuxPath(u"C:\\opt\\orvex\\svc_fgrd.dll"), "/opt/orvex/svc_fgrd.so");
  EXPECT_EQ(ModuleLinuxPath(u"C:\\opt\\orvex\\res_fgrd.lng"), "/opt/orvex/res_fgrd.lng");
  EXPECT_EQ(ModuleLinuxPath(u"user32.dll"), "");
}

}  // namespace
