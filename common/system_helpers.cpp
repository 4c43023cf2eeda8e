/*
 * Wraps Windows services for the rest of the program: waits that keep the message queue moving,
 * questions about the system and user, library versions and loading, and security descriptors. The
 * platform answers are asked once and cached in atomics. Two library functions are called through
 * atomic pointers that start at a stub; the first call binds the real function or a substitute,
 * and later calls go straight to it. MakeSecurityDescriptor relies on both mechanisms, and what it
 * returns is released with FreeSecurityDescriptor.
 */
#include "common/system_helpers.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/windows.h"

namespace orvex {

using namespace win;

namespace {

// Empties the queue completely. The message waits wake for newly arrived input, so a message that
// had been seen but left behind would not end the next wait.
void DispatchAllMessages() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// What is left of `total` after the time since `start` (tick counter,
// wrap-safe); INFINITE stays INFINITE.
DWORD Remaining(DWORD start, DWORD total) {
  if (total == INFINITE) return INFINITE;
  // Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms,
  // which leaves 68 of a total of 100.
  DWORD elapsed = GetTickCount() - start;
  return elapsed >= total ? 0 : total - elapsed;
}

// -1 = not asked yet.
std::atomic<int> g_is_nt{-1};
std::atomic<int> g_is_terminal_server{-1};

// ---- Run-time bindings: a pointer to a stub that binds once ----------------

using SetImageCountFn = BOOL (*)(HIMAGELIST, UINT);
using SetEntriesInAclFn = DWORD (*)(ULONG, EXPLICIT_ACCESSW*, PACL, PACL*);

// Guards binding and the reset for tests. Calls through an already bound pointer do not take it.
std::mutex g_bind_mutex;

BOOL SetImageCountStub(HIMAGELIST list, UINT count);
DWORD SetEntriesInAclStub(ULONG count, EXPLICIT_ACCESSW* entries, PACL old_acl, PACL* new_acl);

std::atomic<SetImageCountFn> g_set_image_count{&SetImageCountStub};
std::atomic<SetEntriesInAclFn> g_set_entries_in_acl{&SetEntriesInAclStub};

// The function from the library, which then stays loaded; null when either
// is missing.
FARPROC Bind(const WCHAR* library, const char* name) {
  // On success the library reference is kept on purpose, because the returned address is good only
  // while the module stays loaded.
  HMODULE module = LoadLibraryW(library);
  if (!module) return nullptr;
  FARPROC function = GetProcAddress(module, name);
  if (!function) FreeLibrary(module);
  return function;
}

BOOL SetImageCountStub(HIMAGELIST list, UINT count) {
  SetImageCountFn function;
  {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    // Read again under the lock: another thread may have finished binding while this one waited,
    // and then nothing is loaded a second time.
    function = g_set_image_count.load();
    if (function == &SetImageCountStub) {
      FARPROC found = Bind(u"comctl32.dll", "ImageList_SetImageCount");
      // The substitute is stored like a real function, so a missing export is looked up once and
      // not on each call.
      function = found ? reinterpret_cast<SetImageCountFn>(found) : &NoOpCallback;
      g_set_image_count.store(function);
    }
  }
  // Called after the lock is released, so the library function never runs with the mutex held.
  return function(list, count);
}

DWORD SetEntriesInAclMissing(ULONG, EXPLICIT_ACCESSW*, PACL, PACL* new_acl) {
  // Clears the output and reports an error, so a caller that checks the result sees an ordinary
  // failure and no stray pointer.
  if (new_acl) *new_acl = nullptr;
  return ERROR_INVALID_FUNCTION;
}

DWORD SetEntriesInAclStub(ULONG count, EXPLICIT_ACCESSW* entries, PACL old_acl, PACL* new_acl) {
  SetEntriesInAclFn function;
  {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    function = g_set_entries_in_acl.load();
    if (function == &SetEntriesInAclStub) {
      FARPROC found = Bind(u"ADVAPI32.dll", "SetEntriesInAclW");
      function = found ? reinterpret_cast<SetEntriesInAclFn>(found) : &SetEntriesInAclMissing;
      g_set_entries_in_acl.store(function);
    }
  }
  return function(count, entries, old_acl, new_acl);
}

// Owns a kernel handle for a scope.
struct ScopedHandle {
  // Filled through its address by the token calls; 0 means there is nothing to close.
  HANDLE value = 0;
  ~ScopedHandle() {
    if (value) CloseHandle(value);
  }
};

// The token's information in a block of its own; empty on failure.
std::vector<std::uint64_t> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER while
  // reporting the size. Any other outcome counts as failure.
  if (GetTokenInformation(token, what, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
    return {};
  // 64-bit elements give the alignment that the pointers in the token structures need. A size of
  // 44 rounds up to 6 elements, 48 bytes. The SID pointers lead into this same block, so it must
  // outlive their use.
  std::vector<std::uint64_t> block((size + 7) / 8);
  if (!GetTokenInformation(token, what, block.data(), size, &size)) return {};
  return block;
}

}  // namespace

// ---- Waits ---------------------------------------------------------------

void SleepWithMessages(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD left = Remaining(start, milliseconds);
    // With no handles, WAIT_OBJECT_0 itself means that input has arrived.
    DWORD result = MsgWaitForMultipleObjects(0, nullptr, FALSE, left, QS_ALLINPUT);
    if (result != WAIT_OBJECT_0) return;  // the time is up
    DispatchAllMessages();
    // Ends the wait even when messages keep coming. With INFINITE the remainder is never 0, so the
    // loop goes on.
    if (Remaining(start, milliseconds) == 0) return;
  }
}

DWORD WaitWithMessages(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  const DWORD start = GetTickCount();
  // A zero timeout is a plain poll of the handles and dispatches no messages.
  if (milliseconds != 0) {
    for (;;) {
      DWORD left = Remaining(start, milliseconds);
      if (left == 0) break;
      // MsgWait's own wait-all would need input and every handle at once.
      DWORD result = wait_all ? WaitForAllObjectsOrInput(count, handles, left, QS_ALLINPUT)
                              : MsgWaitForMultipleObjects(count, handles, FALSE, left, QS_ALLINPUT);
      // Index count, one past the last handle, stands for input: with two handles, 0 and 1 are
      // handles and 2 is input. Everything else except a timeout goes back to the caller as it is,
      // failures included.
      if (result != WAIT_OBJECT_0 + count) {
        if (result == WAIT_TIMEOUT) break;
        return result;
      }
      DispatchAllMessages();
    }
  }
  // One last look without waiting, so a handle that became signalled while messages used up the
  // time is still reported instead of a timeout.
  return WaitForMultipleObjects(count, handles, wait_all, 0);
}

DWORD WaitOneWithMessages(HANDLE handle, DWORD milliseconds) {
  return WaitWithMessages(1, &handle, FALSE, milliseconds);
}

// ---- Platform answers ----------------------------------------------------

int IsWindowsNT() {
  // No lock is taken: threads that arrive together may each ask the system and store their answer.
  int cached = g_is_nt.load();
  if (cached >= 0) return cached;
  OSVERSIONINFOW info{};
  // GetVersionExW uses this size to tell which structure it was given and fails without it. A
  // failure is cached as 0.
  info.dwOSVersionInfoSize = sizeof(info);
  int answer = GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
  g_is_nt.store(answer);
  return answer;
}

int ProductSuiteContains(const char* name) {
  if (!name) return 0;
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\ProductOptions", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return 0;
  DWORD type = 0, size = 0;
  int found = 0;
  // The first query gives only type and size, the second the data. If the value has outgrown the
  // buffer in between, the second fails and the answer stays 0.
  if (RegQueryValueExW(key, u"ProductSuite", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ && size > 0) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, u"ProductSuite", nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      // Walk the strings inside the stored bytes only: a value without its
      // final terminators still ends where its data ends.
      std::u16string text(size / 2, u'\0');
      // Whole characters only; the last byte of an odd-sized value is dropped.
      std::memcpy(text.data(), data.data(), text.size() * 2);
      const std::u16string wanted = WideFromAnsi(name);
      std::size_t at = 0;
      while (at < text.size() && !found) {
        std::size_t end = text.find(u'\0', at);
        if (end == std::u16string::npos) end = text.size();
        if (end == at) break;  // the empty string ends the list
        // The entry must equal the name in full and in case; a name that is only part of an entry
        // does not match.
        if (text.compare(at, end - at, wanted) == 0) found = 1;
        at = end + 1;
      }
    }
  }
  RegCloseKey(key);
  return found;
}

int DetectTerminalServer() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info) || info.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
  // Before version 5 the registry list is the source; from 5 on the system is asked for the suite
  // bit directly.
  if (info.dwMajorVersion < 5) return ProductSuiteContains("Terminal Server");

  using VerifyFn = BOOL (*)(OSVERSIONINFOEXW*, DWORD, ULONGLONG);
  using ConditionFn = ULONGLONG (*)(ULONGLONG, DWORD, BYTE);
  HMODULE kernel = LoadLibraryW(u"kernel32.dll");
  if (!kernel) return 0;
  // Both functions are looked up at run time, and if either is missing the answer stays 0.
  auto verify = reinterpret_cast<VerifyFn>(GetProcAddress(kernel, "VerifyVersionInfoW"));
  auto condition = reinterpret_cast<ConditionFn>(GetProcAddress(kernel, "VerSetConditionMask"));
  int answer = 0;
  if (verify && condition) {
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof(wanted);
    wanted.wSuiteMask = VER_SUITE_TERMINAL;
    // VER_AND requires the suite bits in wSuiteMask to be present, whatever other suites the
    // system has.
    ULONGLONG mask = condition(0, VER_SUITENAME, VER_AND);
    answer = verify(&wanted, VER_SUITENAME, mask) ? 1 : 0;
  }
  FreeLibrary(kernel);
  return answer;
}

int IsTerminalServer() {
  int cached = g_is_terminal_server.load();
  if (cached >= 0) return cached;
  int answer = DetectTerminalServer();
  g_is_terminal_server.store(answer);
  return answer;
}

int IsUserAdmin() {
  if (!IsWindowsNT()) return 1;
  ScopedHandle token;
  // The thread's token comes first, so an impersonating thread is judged by the user it acts for.
  // ERROR_NO_TOKEN means it is not impersonating, and the process token is used; any other error
  // answers 0.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token.value)) {
    if (GetLastError() != ERROR_NO_TOKEN) return 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value)) return 0;
  }
  std::vector<std::uint64_t> block = TokenInformation(token.value, TokenGroups);
  if (block.empty()) return 0;
  PSID admins = nullptr;
  // Two sub-authorities under the NT authority name the built-in Administrators group,
  // S-1-5-32-544.
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins))
    return 0;
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(block.data());
  int found = 0;
  for (DWORD i = 0; i < groups->GroupCount && !found; ++i)
    if (EqualSid(groups->Groups[i].Sid, admins)) found = 1;
  FreeSid(admins);
  return found;
}

// ---- Library versions ----------------------------------------------------

int GetDllVersion(const WCHAR* library, DllVersion* version) {
  if (!version) return 0;
  *version = DllVersion{};
  if (!library) return 0;
  HMODULE module = LoadLibraryW(library);
  if (!module) return 0;
  int result = 0;
  // The library's own answer is preferred, and a negative result from it leaves the version zeros.
  // A library without DllGetVersion that exports InitCommonControlsEx is reported as 4.70; with
  // neither export the function returns 0.
  if (FARPROC get_version = GetProcAddress(module, "DllGetVersion")) {
    DLLVERSIONINFO info{};
    info.cbSize = sizeof(info);
    if (reinterpret_cast<DLLGETVERSIONPROC>(get_version)(&info) >= 0) {
      *version = DllVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.dwPlatformID};
      result = 1;
    }
  } else if (GetProcAddress(module, "InitCommonControlsEx")) {
    *version = DllVersion{4, 70, 0, DLLVER_PLATFORM_WINDOWS};
    result = 1;
  }
  FreeLibrary(module);
  return result;
}

int GetComctlVersion(DllVersion* version) { return GetDllVersion(u"comctl32.dll", version); }

// ---- Windows -------------------------------------------------------------

void EnableChildWindows(HWND window, BOOL enable) {
  // The enumeration also reaches children of children. The callback captures nothing, so the
  // wanted state travels in the LPARAM, and TRUE keeps the enumeration going.
  EnumChildWindows(
      window,
      [](HWND child, LPARAM flag) -> BOOL {
        EnableWindow(child, flag != 0);
        return TRUE;
      },
      enable ? 1 : 0);
}

// ---- Run-time bindings ---------------------------------------------------

BOOL BindSetImageCount(HIMAGELIST list, UINT count) { return g_set_image_count.load()(list, count); }

// Takes the place of ImageList_SetImageCount when comctl32 lacks it; 0 tells the caller that the
// count was not changed.
BOOL NoOpCallback(HIMAGELIST, UINT) { return 0; }

DWORD BindSetEntriesInAcl(ULONG count, EXPLICIT_ACCESSW* entries, PACL old_acl, PACL* new_acl) {
  // The first call lands in the stub, which replaces the pointer and passes the same arguments on.
  return g_set_entries_in_acl.load()(count, entries, old_acl, new_acl);
}

// ---- Security descriptors ------------------------------------------------

PSECURITY_DESCRIPTOR MakeSecurityDescriptor(DWORD everyone_access) {
  if (!IsWindowsNT()) return nullptr;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                &everyone))
    return nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ScopedHandle token;
  std::vector<std::uint64_t> user;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value))
    user = TokenInformation(token.value, TokenUser);
  if (!user.empty()) {
    // Everyone receives the caller's mask, and the user of this process full access, so the
    // creator keeps control even when the mask is narrow.
    EXPLICIT_ACCESSW entries[2] = {};
    entries[0].grfAccessPermissions = everyone_access;
    entries[0].grfAccessMode = SET_ACCESS;
    entries[0].grfInheritance = NO_INHERITANCE;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[0].Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    entries[1].grfAccessPermissions = GENERIC_ALL;
    entries[1].grfAccessMode = SET_ACCESS;
    entries[1].grfInheritance = NO_INHERITANCE;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.TrusteeType = TRUSTEE_IS_USER;
    entries[1].Trustee.ptstrName =
        static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    PACL acl = nullptr;
    // The new list holds its own copies of both SIDs, so the token block and the Everyone SID can
    // go away afterwards.
    if (BindSetEntriesInAcl(2, entries, nullptr, &acl) == ERROR_SUCCESS) {
      descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
      // The descriptor stores only a pointer to the list, not a copy. On success the list must
      // therefore live as long as the descriptor; on failure both are released here.
      if (!descriptor || !InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
          !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
        LocalFree(descriptor);
        LocalFree(acl);
        descriptor = nullptr;
      }
    }
  }
  FreeSid(everyone);
  return descriptor;
}

void FreeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  if (!descriptor) return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  // The list must be fetched before the descriptor is freed. This fits descriptors whose list is a
  // separate LocalAlloc block, as MakeSecurityDescriptor makes them; a self-relative one keeps its
  // list inside itself.
  if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present && acl) LocalFree(acl);
  LocalFree(descriptor);
}

// Off NT a null descriptor is the normal result of MakeSecurityDescriptor, so it does not count as
// a failure there.
int SecurityDescriptorOk(int made) { return IsWindowsNT() ? made : 1; }

void ResetSystemHelpersForTesting() {
  // Keeps the reset from falling into the middle of a binding. Libraries already bound stay
  // loaded.
  std::lock_guard<std::mutex> lock(g_bind_mutex);
  g_is_nt.store(-1);
  g_is_terminal_server.store(-1);
  g_set_image_count.store(&SetImageCountStub);
  g_set_entries_in_acl.store(&SetEntriesInAclStub);
}

win::HMODULE LoadLibraryFromModuleDir(win::HMODULE module, const WCHAR* file_name) {
  if (!file_name || !*file_name) return 0;
  WCHAR path[win::MAX_PATH];
  DWORD length = win::GetModuleFileNameW(module, path, win::MAX_PATH);
  // A length equal to the buffer size means the path was cut, and a cut path could name another
  // directory.
  if (length == 0 || length >= win::MAX_PATH) return 0;
  std::u16string full(path, length);
  std::size_t slash = full.find_last_of(u"\\/");
  // Keeps the separator: in "C:\dir\app.exe" the last one is at 6, so erasing starts at 7 and
  // leaves "C:\dir\" for the file name.
  full.erase(slash == std::u16string::npos ? 0 : slash + 1);
  full += file_name;
  return win::LoadLibraryW(full.c_str());
}

}  // namespace orvex
