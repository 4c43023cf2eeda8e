// Small operating-system routines shared across the suite: waits that keep
// the thread's messages flowing, platform and version tests, a switch for
// all child windows, functions bound at run time, and the security
// descriptors that open named objects to other sessions and users.
#pragma once

#include "platform/messages.h"
#include "platform/modules.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "platform/wintypes.h"

namespace orvex {

using win::BOOL;
using win::DWORD;
using win::HANDLE;
using win::HIMAGELIST;
using win::HWND;
using win::UINT;
using win::WCHAR;

// Lets the time pass while translating and dispatching every message that
// arrives (all queued messages each time).
void SleepWithMessages(DWORD milliseconds);
// Waits for the handles or for input; on input, dispatches every queued
// message and waits again with what is left of the time. The wait result for
// the handles; when the time is used up, the result of a final 0 ms wait
// (0 ms asked: just that wait). A wait-all ends on all handles; input alone
// only lets the messages through.
DWORD WaitWithMessages(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
DWORD WaitOneWithMessages(HANDLE handle, DWORD milliseconds);

// 1 on the NT platform; asked once and cached.
int IsWindowsNT();
// 0 on 9x; before version 5, ProductSuiteContains("Terminal Server"); from
// version 5 the system's answer on the Terminal suite (VerifyVersionInfoW
// and VerSetConditionMask bound at run time; 0 when they are missing).
int DetectTerminalServer();
// DetectTerminalServer, cached after the first call.
int IsTerminalServer();
// 1 when HKLM "System\CurrentControlSet\Control\ProductOptions" value
// "ProductSuite" (REG_MULTI_SZ) holds `name` (8-bit, system code page)
// exactly.
int ProductSuiteContains(const char* name);
// Off NT 1. Otherwise 1 when the thread's token, or the process token when
// the thread has none, lists the built-in Administrators group; 0 on any
// failure.
int IsUserAdmin();

struct DllVersion {
  DWORD major;
  DWORD minor;
  DWORD build;
  DWORD platform;
};

// Loads the library: with DllGetVersion, 1 when that call succeeds; else
// with InitCommonControlsEx, version 4.70 (platform Windows) and 1; else 0
// and a zeroed record. The library is released again.
int GetDllVersion(const WCHAR* library, DllVersion* version);
int GetComctlVersion(DllVersion* version);

// Enables or disables every descendant of `window`.
void EnableChildWindows(HWND window, BOOL enable);

// ImageList_SetImageCount of "comctl32.dll", bound on the first call;
// NoOpCallback (result 0) when the library or the function is missing.
BOOL BindSetImageCount(HIMAGELIST list, UINT count);
BOOL NoOpCallback(HIMAGELIST list, UINT count);

// Off NT null. Otherwise a descriptor whose DACL grants (set, not
// inherited) Everyone `everyone_access` and the process token's user
// GENERIC_ALL; null on any failure. Free with FreeSecurityDescriptor.
win::PSECURITY_DESCRIPTOR MakeSecurityDescriptor(DWORD everyone_access);
void FreeSecurityDescriptor(win::PSECURITY_DESCRIPTOR descriptor);
// Off NT 1 (no descriptor is needed); on NT `made`.
int SecurityDescriptorOk(int made);

// SetEntriesInAclW of "ADVAPI32.dll", bound on the first call; when it is
// missing, ERROR_INVALID_FUNCTION, and it is not looked for again.
DWORD BindSetEntriesInAcl(win::ULONG count, win::EXPLICIT_ACCESSW* entries, win::PACL old_acl,
                          win::PACL* new_acl);

// The file `file_name` from the folder of `module`'s file; 0 when not found.
win::HMODULE LoadLibraryFromModuleDir(win::HMODULE module, const WCHAR* file_name);

// Forgets the cached answers and bindings (tests that switch the platform).
void ResetSystemHelpersForTesting();

}  // namespace orvex
