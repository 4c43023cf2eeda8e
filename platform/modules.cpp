/*
 * Maps Windows module handles to three kinds of module: the running program, shared objects opened
 * with dlopen, and built-in system DLLs whose exports are function pointers in a map. A name is
 * first tried as a built-in, then turned into a canonical Linux path and matched against the
 * libraries already in the table, so a second load of one file adds a reference. Symbol lookup
 * then goes to the export map or to dlsym, by kind. One mutex guards changes to the table; it is
 * released around dlopen and dlclose, because library code running there may call back into these
 * functions.
 */
#include "platform/modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/ini_files.h"
#include "platform/ports.h"
#include "platform/processes.h"
#include "platform/psapi.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "platform/windows.h"

namespace win {

namespace {

// The kind decides where symbols come from and whether a module can be unloaded: FreeLibrary
// succeeds on the program and on built-ins without doing anything.
enum class Kind { kProgram, kLibrary, kBuiltin };

struct Module {
  Kind kind = Kind::kLibrary;
  // The dlopen handle. It stays null for built-ins, and for a library until its dlopen has
  // returned.
  void* native = nullptr;
  // Canonical for libraries, so a plain string comparison finds a file that is already loaded;
  // empty for built-ins.
  std::string linux_path;
  std::u16string builtin_name;
  // Counts the loads of a library that FreeLibrary has yet to balance; it stays 0 for the program
  // and the built-ins.
  int references = 0;
  // False makes a built-in act as if it were not installed: loading it or asking for its handle by
  // name fails with ERROR_MOD_NOT_FOUND.
  bool present = true;
  // Between the handle's creation and dlopen's return: the library's
  // constructors run and may ask for their own handle or load others.
  bool loading = false;
  // Tells a load made by the library's own constructors, which must not wait, from a load on
  // another thread, which must.
  std::thread::id loader;
  // Filled for built-ins; the other kinds are looked up with dlsym.
  std::map<std::string, FARPROC> exports;
};

// Erases the signature so that unlike functions fit in one map. Whoever fetches the pointer must
// cast it back to the true signature before calling it.
template <class F>
FARPROC Export(F* function) {
  return reinterpret_cast<FARPROC>(function);
}

const char16_t* const kBuiltinNames[] = {u"kernel32.dll", u"user32.dll", u"advapi32.dll", u"comctl32.dll",
                                          u"ntdll.dll", u"shell32.dll", u"psapi.dll"};

// The exports a built-in starts with, used when the table is made and again on a reset. The
// comparison is case-sensitive, so the name must be in lower case as in kBuiltinNames; a name
// without a branch here gives an empty map.
std::map<std::string, FARPROC> FirstExports(std::u16string_view module) {
  if (module == u"kernel32.dll") {
    return {
        {"VerifyVersionInfoW", Export(&VerifyVersionInfoW)},
        {"VerSetConditionMask", Export(&VerSetConditionMask)},
        {"GetVersionExW", Export(static_cast<BOOL (*)(OSVERSIONINFOW*)>(&GetVersionExW))},
        {"GetTickCount", Export(&GetTickCount)},
        {"Sleep", Export(&Sleep)},
        {"GetCurrentThreadId", Export(&GetCurrentThreadId)},
        {"GetCurrentProcessId", Export(&GetCurrentProcessId)},
        {"LoadLibraryW", Export(&LoadLibraryW)},
        {"FreeLibrary", Export(&FreeLibrary)},
        {"GetProcAddress", Export(&GetProcAddress)},
        {"GetModuleHandleW", Export(&GetModuleHandleW)},
        {"GetLastError", Export(&GetLastError)},
        {"SetLastError", Export(&SetLastError)},
        {"OpenThread", Export(&OpenThread)},
        {"QueryDosDeviceW", Export(&QueryDosDeviceW)},
        {"DefineDosDeviceW", Export(&DefineDosDeviceW)},
        {"ProcessIdToSessionId", Export(&ProcessIdToSessionId)},
        {"WTSGetActiveConsoleSessionId", Export(&WTSGetActiveConsoleSessionId)},
        {"IsWow64Process", Export(&IsWow64Process)},
        {"GetSystemWow64DirectoryW", Export(&GetSystemWow64DirectoryW)},
        {"GetSystemDirectoryW", Export(&GetSystemDirectoryW)},
    };
  }
  if (module == u"user32.dll") {
    return {
        {"PostThreadMessageW", Export(&PostThreadMessageW)},
        {"PostQuitMessage", Export(&PostQuitMessage)},
        {"GetMessageW", Export(&GetMessageW)},
        {"PeekMessageW", Export(&PeekMessageW)},
        {"TranslateMessage", Export(&TranslateMessage)},
        {"DispatchMessageW", Export(&DispatchMessageW)},
        {"MsgWaitForMultipleObjects", Export(&MsgWaitForMultipleObjects)},
        {"MsgWaitForMultipleObjectsEx", Export(&MsgWaitForMultipleObjectsEx)},
        {"RegisterWindowMessageW", Export(&RegisterWindowMessageW)},
        {"IsWindow", Export(&IsWindow)},
        {"EnableWindow", Export(&EnableWindow)},
        {"EnumChildWindows", Export(&EnumChildWindows)},
    };
  }
  if (module == u"advapi32.dll") {
    return {
        {"SetEntriesInAclW", Export(&SetEntriesInAclW)},
        {"OpenProcessToken", Export(&OpenProcessToken)},
        {"OpenThreadToken", Export(&OpenThreadToken)},
        {"GetTokenInformation", Export(&GetTokenInformation)},
        {"CheckTokenMembership", Export(&CheckTokenMembership)},
        {"AllocateAndInitializeSid", Export(&AllocateAndInitializeSid)},
        {"FreeSid", Export(&FreeSid)},
        {"EqualSid", Export(&EqualSid)},
        {"InitializeSecurityDescriptor", Export(&InitializeSecurityDescriptor)},
        {"SetSecurityDescriptorDacl", Export(&SetSecurityDescriptorDacl)},
        {"LookupPrivilegeValueW", Export(&LookupPrivilegeValueW)},
        {"AdjustTokenPrivileges", Export(&AdjustTokenPrivileges)},
        {"DuplicateTokenEx", Export(&DuplicateTokenEx)},
        {"DuplicateToken", Export(&DuplicateToken)},
        {"SetThreadToken", Export(&SetThreadToken)},
        {"ImpersonateLoggedOnUser", Export(&ImpersonateLoggedOnUser)},
        {"RevertToSelf", Export(&RevertToSelf)},
    };
  }
  if (module == u"ntdll.dll") {
    // The Zw names are the same entry points as the Nt names.
    return {
        {"RtlInitUnicodeString", Export(&RtlInitUnicodeString)},
        {"RtlNtStatusToDosError", Export(&RtlNtStatusToDosError)},
        {"NtCreateFile", Export(&NtCreateFile)},
        {"ZwCreateFile", Export(&NtCreateFile)},
        {"NtDeleteFile", Export(&NtDeleteFile)},
        {"ZwDeleteFile", Export(&NtDeleteFile)},
        {"NtQueryInformationFile", Export(&NtQueryInformationFile)},
        {"ZwQueryInformationFile", Export(&NtQueryInformationFile)},
        {"NtSetInformationFile", Export(&NtSetInformationFile)},
        {"ZwSetInformationFile", Export(&NtSetInformationFile)},
        {"NtFsControlFile", Export(&NtFsControlFile)},
        {"ZwFsControlFile", Export(&NtFsControlFile)},
        {"NtOpenSymbolicLinkObject", Export(&NtOpenSymbolicLinkObject)},
        {"ZwOpenSymbolicLinkObject", Export(&NtOpenSymbolicLinkObject)},
        {"NtQuerySymbolicLinkObject", Export(&NtQuerySymbolicLinkObject)},
        {"ZwQuerySymbolicLinkObject", Export(&NtQuerySymbolicLinkObject)},
        {"NtClose", Export(&NtClose)},
        {"ZwClose", Export(&NtClose)},
        {"NtCreatePort", Export(&NtCreatePort)},
        {"ZwCreatePort", Export(&NtCreatePort)},
        {"NtListenPort", Export(&NtListenPort)},
        {"ZwListenPort", Export(&NtListenPort)},
        {"NtAcceptConnectPort", Export(&NtAcceptConnectPort)},
        {"ZwAcceptConnectPort", Export(&NtAcceptConnectPort)},
        {"NtCompleteConnectPort", Export(&NtCompleteConnectPort)},
        {"ZwCompleteConnectPort", Export(&NtCompleteConnectPort)},
        {"NtReplyWaitReceivePort", Export(&NtReplyWaitReceivePort)},
        {"ZwReplyWaitReceivePort", Export(&NtReplyWaitReceivePort)},
        {"NtReplyPort", Export(&NtReplyPort)},
        {"ZwReplyPort", Export(&NtReplyPort)},
        {"NtImpersonateClientOfPort", Export(&NtImpersonateClientOfPort)},
        {"ZwImpersonateClientOfPort", Export(&NtImpersonateClientOfPort)},
        {"NtConnectPort", Export(&NtConnectPort)},
        {"ZwConnectPort", Export(&NtConnectPort)},
        {"NtRequestWaitReplyPort", Export(&NtRequestWaitReplyPort)},
        {"ZwRequestWaitReplyPort", Export(&NtRequestWaitReplyPort)},
    };
  }
  // This module and shell32 both export DllGetVersion, and each maps the name to its own function
  // because they report different builds.
  if (module == u"comctl32.dll") {
    return {
        {"DllGetVersion", Export(&ComctlDllGetVersion)},
        {"InitCommonControlsEx", Export(&InitCommonControlsEx)},
        {"ImageList_SetImageCount", Export(&ComctlSetImageCount)},
    };
  }
  if (module == u"psapi.dll") {
    return {
        {"EnumProcessModules", Export(&EnumProcessModules)},
        {"GetModuleFileNameExW", Export(&GetModuleFileNameExW)},
    };
  }
  if (module == u"shell32.dll") {
    // The UI layer adds Shell_NotifyIconW when it is linked in.
    return {
        {"DllGetVersion", Export(&ShellDllGetVersion)},
    };
  }
  return {};
}

struct ModuleTable {
  std::mutex mutex;
  std::condition_variable loaded;  // a library left the loading state
  // Values start where a Windows program's image usually sits.
  HandleTable<Module> handles{0x00400000u, 0x7FFF0000u};
  HMODULE program = 0;
  std::map<std::u16string, HMODULE> builtins;  // by lower-case name

  // Runs inside the static initialisation in Table(), so no other thread can see the table yet and
  // no lock is needed. Nothing called from here may call Table() itself, which would re-enter that
  // initialisation.
  ModuleTable() {
    auto self = std::make_shared<Module>();
    self->kind = Kind::kProgram;
    // A null file name gives the handle of the program itself; dlsym on it also searches the
    // libraries loaded with the program.
    self->native = dlopen(nullptr, RTLD_NOW);
    char buffer[PATH_MAX];
    // readlink does not end the text with a null, so the returned length sets the string's size.
    // On failure the path stays empty.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n > 0) self->linux_path.assign(buffer, static_cast<std::size_t>(n));
    program = handles.Add(self);
    for (const char16_t* name : kBuiltinNames) {
      auto module = std::make_shared<Module>();
      module->kind = Kind::kBuiltin;
      module->builtin_name = name;
      module->exports = FirstExports(name);
      builtins[name] = handles.Add(module);
    }
  }
};

ModuleTable& Table() {
  // The table is not destroyed, so calls made late in process exit, such as from a library's
  // destructors, still find a live mutex and table.
  static auto* table = new ModuleTable;
  return *table;
}

// Accepts both kinds of slash. The result points into the caller's text, and is empty when the
// name ends in a slash.
std::u16string_view LeafOf(std::u16string_view name) {
  std::size_t slash = name.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? name : name.substr(slash + 1);
}

// "x.dll" and "x" become "x.so"; other extensions stay.
std::u16string SharedObjectName(std::u16string_view leaf) {
  // The last dot decides: "a.b.dll" becomes "a.b.so", while "a.b" stays as it is.
  std::size_t dot = leaf.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::u16string(leaf) + u".so";
  if (EqualIgnoreCase(leaf.substr(dot), u".dll")) return std::u16string(leaf.substr(0, dot)) + u".so";
  return std::u16string(leaf);
}

// The built-in module a name stands for (any folder), or 0.
HMODULE BuiltinFor(std::u16string_view name) {
  // The folder is ignored, so "kernel32", "KERNEL32.DLL" and "C:\x\kernel32.dll" all give the same
  // handle, and a real file with such a name is not loaded in its place. The map is read without
  // the lock: its keys are set before Table() first returns, and each name looked up here is among
  // them, so the subscript inserts nothing.
  std::u16string leaf(LeafOf(name));
  if (leaf.find(u'.') == std::u16string::npos) leaf += u".dll";
  for (const char16_t* builtin : kBuiltinNames)
    if (EqualIgnoreCase(leaf, builtin)) return Table().builtins[builtin];
  return 0;
}

// Resolves symbolic links and relative parts so that one file has one spelling. A path that cannot
// be resolved comes back unchanged.
std::string Canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer)) return buffer;
  return path;
}

// The library's own symbol, not one of its dependencies'.
bool DefinedIn(void* native, void* symbol) {
  // dlsym on a library's handle also searches its dependencies, so the file that holds the symbol
  // is compared with the file behind the handle. When the handle's own file cannot be found out
  // the symbol is accepted; when the symbol's file cannot, it is refused.
  struct link_map* map = nullptr;
  Dl_info info;
  if (dlinfo(native, RTLD_DI_LINKMAP, &map) != 0 || !map) return true;
  if (!dladdr(symbol, &info) || !info.dli_fname) return false;
  // The two names may spell the same file differently, so the paths are resolved when the plain
  // comparison fails.
  return std::strcmp(info.dli_fname, map->l_name) == 0 ||
         Canonical(info.dli_fname) == Canonical(map->l_name);
}

std::u16string WindowsFormOf(const std::string& linux_path) {
  std::u16string windows = LinuxToWindowsPath(linux_path);
  if (!windows.empty()) return windows;
  // No drive holds it: show it on C: as it stands.
  windows = u"C:" + WideFromUtf8(linux_path);
  // For example, "/opt/x/y.so" becomes "C:\opt\x\y.so".
  for (char16_t& c : windows)
    if (c == u'/') c = u'\\';
  return windows;
}

}  // namespace

// Gives the path a load would open, without checking that the file exists. An empty result stands
// for a missing name, a built-in, or a path that has no Linux form.
std::string ModuleLinuxPath(LPCWSTR file_name) {
  if (!file_name || !*file_name || BuiltinFor(file_name)) return "";
  std::u16string_view name(file_name);
  std::u16string_view leaf = LeafOf(name);
  std::u16string mapped = SharedObjectName(leaf);
  // Equal sizes mean the name has no folder, so the file is looked for beside the program: "x.dll"
  // becomes "x.so" in ProgramFolder(). The path goes through its Windows form when it has one, and
  // is joined directly when either conversion gives nothing.
  if (leaf.size() == name.size()) {
    std::u16string folder = LinuxToWindowsPath(ProgramFolder());
    if (folder.empty()) return ProgramFolder() + "/" + Utf8FromWide(mapped);
    if (folder.back() != u'\\') folder += u'\\';
    std::string path = WindowsToLinuxPath(folder + mapped);
    return path.empty() ? ProgramFolder() + "/" + Utf8FromWide(mapped) : path;
  }
  // The folder part is kept as given and the file name alone is mapped: "plugins\x.dll" becomes
  // "plugins\x.so" before conversion.
  std::u16string full(name.substr(0, name.size() - leaf.size()));
  full += mapped;
  if (!full.empty() && full[0] == u'/') return Utf8FromWide(full);  // a Linux path at the edge
  return WindowsToLinuxPath(full);
}

// The file handle and the flags are ignored, so every load runs the library's constructors and
// binds its symbols at once. The caller owns one reference for each successful load of a library
// and gives it back with FreeLibrary.
HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE, DWORD) {
  if (!file_name || !*file_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ModuleTable& table = Table();
  if (HMODULE builtin = BuiltinFor(file_name)) {
    std::lock_guard<std::mutex> lock(table.mutex);
    // Built-ins are not counted, so a load just checks that the module is marked present.
    auto module = table.handles.Get(builtin);
    if (!module || !module->present) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    return builtin;
  }
  std::string path = ModuleLinuxPath(file_name);
  if (path.empty() || access(path.c_str(), F_OK) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Must come before the search below, which compares stored canonical paths: two links to one
  // file then share a handle and a count.
  path = Canonical(path);
  std::unique_lock<std::mutex> lock(table.mutex);
  // The search starts afresh after each wait, because the load waited for may have failed and
  // removed its entry. In that case this thread goes on to try the load itself.
  for (;;) {
    std::shared_ptr<Module> found;
    HMODULE found_handle = 0;
    table.handles.ForEach([&](std::uint32_t value, const std::shared_ptr<Module>& module) {
      if (!found && module->kind == Kind::kLibrary && module->linux_path == path) {
        found = module;
        found_handle = value;
      }
    });
    if (!found) break;
    // Another thread's load finishes first; a library's own constructors
    // loading it again get the handle at once, as under a loader lock.
    if (found->loading && found->loader != std::this_thread::get_id()) {
      // The wait releases the mutex, which the loading thread needs to finish its work.
      table.loaded.wait(lock);
      continue;
    }
    ++found->references;
    return found_handle;
  }
  auto module = std::make_shared<Module>();
  module->linux_path = path;
  module->references = 1;
  module->loading = true;
  module->loader = std::this_thread::get_id();
  // The entry goes into the table before dlopen so that constructors can find their own handle and
  // other threads wait instead of opening the file a second time.
  HMODULE handle = table.handles.Add(module);
  if (!handle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The library's constructors run inside dlopen and may call back here.
  lock.unlock();
  void* native = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  lock.lock();
  module->loading = false;
  // Woken threads cannot go on until this function releases the mutex, so they see either the
  // finished entry with its native handle or, after a failure, no entry.
  table.loaded.notify_all();
  if (!native) {
    table.handles.Remove(handle);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return 0;
  }
  module->native = native;
  return handle;
}

HMODULE LoadLibraryW(LPCWSTR file_name) { return LoadLibraryExW(file_name, 0, 0); }

// Drops one reference. The last one takes the handle out of the table first, so no new lookup can
// find the library while it is being closed.
BOOL FreeLibrary(HMODULE handle) {
  ModuleTable& table = Table();
  void* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto module = table.handles.Get(handle);
    if (!module) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The count of these modules is 0, so this test must come before the decrement.
    if (module->kind != Kind::kLibrary) return TRUE;
    if (--module->references > 0) return TRUE;
    to_close = module->native;
    table.handles.Remove(handle);
  }
  // Done after the lock is released, because the library's destructors run inside dlclose and may
  // call back here; the mutex is not recursive.
  if (to_close) dlclose(to_close);
  return TRUE;
}

// Finds an export by name or by ordinal; handle 0 means the program. The returned pointer holds no
// reference, so the caller must keep the library loaded for as long as it uses the address.
FARPROC GetProcAddress(HMODULE handle, LPCSTR name) {
  ModuleTable& table = Table();
  if (handle == 0) handle = table.program;
  std::shared_ptr<Module> module;
  {
    // The shared pointer keeps the entry alive once the lock is dropped, even if another thread
    // frees the handle.
    std::lock_guard<std::mutex> lock(table.mutex);
    module = table.handles.Get(handle);
  }
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // An ordinal is passed as a small number in place of the text pointer: a value of 5 has nothing
  // above its low 16 bits, while a real string's address does. The test must come before any read
  // through the name.
  const bool by_ordinal = (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
  if (module->kind == Kind::kBuiltin) {
    // Exports can be replaced while the process runs, so the map is read under the lock. Built-ins
    // have no ordinals, and an ordinal therefore fails as not found.
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = by_ordinal ? module->exports.end() : module->exports.find(name);
    if (it == module->exports.end()) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return it->second;
  }
  std::string symbol_name;
  if (by_ordinal) {
    WORD ordinal = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
    void* table_symbol = dlsym(module->native, "orvex_ordinals");
    // A library without a table of its own may still reach one in a dependency through dlsym; the
    // ownership check keeps those foreign ordinals out.
    if (ordinal == 0 || !table_symbol ||
        (module->kind == Kind::kLibrary && !DefinedIn(module->native, table_symbol))) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    // Ordinals start at 1 and the table ends with a null entry. For ordinal 3 the index goes 0, 1,
    // 2 and names[2] is taken; a shorter table stops the walk at its null, and the lookup fails.
    // An empty entry fails too, so it can fill a gap in the numbering.
    auto* names = static_cast<const char* const*>(table_symbol);
    WORD i = 0;
    while (i + 1 < ordinal && names[i]) ++i;
    if (!names[i] || !*names[i]) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    symbol_name = names[i];
  } else {
    symbol_name = name;
  }
  void* symbol = dlsym(module->native, symbol_name.c_str());
  // ELF tools read "@" as a symbol version, so a library cannot define the
  // decorated stdcall name ("HrQueryAllRows@24"): it stands under the plain one.
  const std::size_t at = symbol_name.find('@');
  // The exact name is tried first, so a symbol that dlsym does find under it wins. A name starting
  // with "@" is left alone, since cutting it would leave nothing to look up.
  if (!symbol && at != std::string::npos && at > 0) {
    symbol_name.resize(at);
    symbol = dlsym(module->native, symbol_name.c_str());
  }
  // A match in a dependency counts as not found for a library. The program is exempt, so its
  // lookups may give symbols from the libraries loaded with it.
  if (!symbol || (module->kind == Kind::kLibrary && !DefinedIn(module->native, symbol))) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

// Finds a loaded module without adding a reference, so the result must not be passed to
// FreeLibrary on its own account. A null name means the program.
HMODULE GetModuleHandleW(LPCWSTR module_name) {
  ModuleTable& table = Table();
  if (!module_name) return table.program;
  if (HMODULE builtin = BuiltinFor(module_name)) {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto module = table.handles.Get(builtin);
    if (module && module->present) return builtin;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Libraries are matched by file name alone, without regard to folder or case: "C:\a\X.dll" finds
  // a loaded "/b/x.so". The first match in the table's order wins.
  std::string wanted = Utf8FromWide(SharedObjectName(LeafOf(module_name)));
  std::u16string wanted_wide = WideFromUtf8(wanted);
  HMODULE found = 0;
  std::lock_guard<std::mutex> lock(table.mutex);
  table.handles.ForEach([&](std::uint32_t value, const std::shared_ptr<Module>& module) {
    if (found || module->kind == Kind::kBuiltin) return;
    std::size_t slash = module->linux_path.rfind('/');
    std::string leaf = module->linux_path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::u16string leaf_wide = WideFromUtf8(leaf);
    // The program's file usually has no extension, so the name as given is tried for it as well:
    // "viewer" maps to "viewer.so", which would miss a program file called "viewer".
    if (EqualIgnoreCase(leaf_wide, wanted_wide) ||
        (module->kind == Kind::kProgram && EqualIgnoreCase(leaf_wide, LeafOf(module_name))))
      found = value;
  });
  if (!found) SetLastError(ERROR_MOD_NOT_FOUND);
  return found;
}

// Gives a Windows path for each kind of module; built-ins get a made-up one in the system folder.
// Handle 0 means the program.
DWORD GetModuleFileNameW(HMODULE handle, LPWSTR file_name, DWORD size) {
  ModuleTable& table = Table();
  if (handle == 0) handle = table.program;
  std::shared_ptr<Module> module;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    module = table.handles.Get(handle);
  }
  if (!module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string path = module->kind == Kind::kBuiltin ? u"C:\\WINDOWS\\system32\\" + module->builtin_name
                                                       : WindowsFormOf(module->linux_path);
  if (!file_name || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The size counts the ending null, so a path of 10 characters needs a size of 11, and the call
  // then returns 10.
  if (path.size() < size) {
    std::copy(path.begin(), path.end(), file_name);
    file_name[path.size()] = 0;
    return static_cast<DWORD>(path.size());
  }
  // The cut text still ends in a null. With a size of 10 the same path gives 9 characters and a
  // return of 10; a result equal to the size is how the caller sees the cut.
  std::copy(path.begin(), path.begin() + (size - 1), file_name);
  file_name[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

// Null for an unknown handle, for a built-in, and for a library still inside its dlopen.
void* NativeModuleHandle(HMODULE handle) {
  ModuleTable& table = Table();
  if (handle == 0) handle = table.program;
  std::lock_guard<std::mutex> lock(table.mutex);
  auto module = table.handles.Get(handle);
  return module ? module->native : nullptr;
}

// Finds the module whose file holds the address, or 0 when that file is not in the table, as with
// a dependency that was not loaded through LoadLibraryExW. The last error is not set.
HMODULE ModuleFromAddress(const void* address) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname) return 0;
  std::string path = Canonical(info.dli_fname);
  ModuleTable& table = Table();
  HMODULE found = 0;
  std::lock_guard<std::mutex> lock(table.mutex);
  table.handles.ForEach([&](std::uint32_t value, const std::shared_ptr<Module>& module) {
    if (!found && module->kind != Kind::kBuiltin && Canonical(module->linux_path) == path) found = value;
  });
  return found;
}

// Adds or replaces an export, and removes it when the address is null; later GetProcAddress calls
// see the change, while pointers already handed out stay as they are.
BOOL SetBuiltinExport(LPCWSTR module_name, LPCSTR export_name, FARPROC address) {
  if (!module_name || !export_name) return FALSE;
  HMODULE builtin = BuiltinFor(module_name);
  if (!builtin) return FALSE;
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto module = table.handles.Get(builtin);
  if (address)
    module->exports[export_name] = address;
  else
    module->exports.erase(export_name);
  return TRUE;
}

// Changes what later loads and handle lookups by name report; a handle already held still works
// with GetProcAddress.
void SetBuiltinModulePresent(LPCWSTR module_name, bool present) {
  HMODULE builtin = module_name ? BuiltinFor(module_name) : 0;
  if (!builtin) return;
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.handles.Get(builtin)->present = present;
}

// Undoes both kinds of change for every built-in, including exports added at run time by
// SetBuiltinExport. Handles keep their values.
void ResetBuiltinModulesForTesting() {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& [name, value] : table.builtins) {
    auto module = table.handles.Get(value);
    module->present = true;
    module->exports = FirstExports(name);
  }
}

// ---- comctl32 ------------------------------------------------------------

HRESULT ComctlDllGetVersion(DLLVERSIONINFO* info) {
  // The caller must set cbSize before the call; a larger structure is accepted, and the fields of
  // this one are filled.
  if (!info || info->cbSize < sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 2600;
  info->dwPlatformID = DLLVER_PLATFORM_NT;
  return S_OK;
}

// There are no classes to register here, so the call checks just the structure's size, which must
// match exactly.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
  return init && init->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

namespace {
// Atomic, so it can be installed while other threads call ComctlSetImageCount.
std::atomic<ImageCountHandler> g_image_count_handler{nullptr};
}  // namespace

void SetImageCountHandler(ImageCountHandler handler) { g_image_count_handler.store(handler); }

BOOL ComctlSetImageCount(HIMAGELIST list, UINT count) {
  // Loaded once, so the pointer tested is the pointer called even if the handler is changed in
  // between.
  if (ImageCountHandler handler = g_image_count_handler.load()) return handler(list, count);
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// ---- shell32 -------------------------------------------------------------

HRESULT ShellDllGetVersion(DLLVERSIONINFO* info) {
  // The same size rule as for comctl32, with build 2900 in place of 2600.
  if (!info || info->cbSize < sizeof(DLLVERSIONINFO)) return E_INVALIDARG;
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 2900;
  info->dwPlatformID = DLLVER_PLATFORM_NT;
  return S_OK;
}

}  // namespace win
