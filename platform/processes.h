// Processes: CreateProcessW over fork and exec, process handles as waitable
// objects (pidfd), exit codes, OpenProcess, TerminateProcess.
//
// The program is a Windows path mapped through the drive table onto a
// Linux executable; "name.exe" that does not exist stands for "name" beside
// it, since our programs are Linux executables without the extension. With
// no application name the first word of the command line is the program,
// as Windows takes it (quoted, or the shortest unquoted run of words that
// names a file), looked for without a folder in the program's folder, the
// current folder and PATH. The command line is split into argv by the
// Windows rules (CommandLineToArgvW). A suspended start (CREATE_SUSPENDED)
// holds the child before exec until ResumeThread on its thread handle; if
// both of its handles are closed first, the child ends with exit code 1
// instead of waiting for ever; a program that fails to start only after the
// resume ends with 127. Window and console options
// (STARTF_USESHOWWINDOW, CREATE_NO_WINDOW, ...) have no effect here;
// standard handles are the parent's.
//
// Exit codes: a child of CreateProcessW that ends through ExitProcess hands
// over the whole 32-bit code (3010 stays 3010) through a pipe named in its
// environment; otherwise the exit status (0..255); TerminateProcess's code when
// this process ended it; a child ended by a signal answers the Windows status
// for the fault (SIGSEGV and SIGBUS 0xC0000005, SIGILL 0xC000001D, SIGFPE
// 0xC0000094), 3 for SIGABRT and 128 + the signal otherwise. OpenProcess
// handles only look at a process: the code of a child of this process (not
// reaped for its starter), of one CreateProcessW reaped here, else 0 once it
// ended, since Linux tells other processes' codes only to their parent.
//
// The thread handle of a started process stands for its first thread: it is
// signalled when the process ends, and its id is the process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/show_window.h"
#include "platform/threads.h"
#include "platform/wintypes.h"

namespace win {

constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESIZE = 0x00000002;
constexpr DWORD STARTF_USEPOSITION = 0x00000004;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001F0FFF;  // as NT 5.x defines it

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 16);

// `command_line` may be changed by Windows; here it is only read.
// Failures: ERROR_FILE_NOT_FOUND (no such program), ERROR_ACCESS_DENIED (not
// executable), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (bad working folder),
// ERROR_INVALID_PARAMETER (no program named at all).
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    const SECURITY_ATTRIBUTES* process_attributes,
                    const SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    const STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information);

// STILL_ACTIVE (259) while the process runs.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// ERROR_INVALID_PARAMETER for an id no process has.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
// Ends the process at once (SIGKILL); its exit code is `exit_code`.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
DWORD GetProcessId(HANDLE process);
// Ends the process (atexit handlers run); the starter sees all 32 bits.
[[noreturn]] void ExitProcess(UINT exit_code);

// Within this process only: both process handles GetCurrentProcess(); the
// new handle names the same object. Another process gives
// ERROR_NOT_SUPPORTED.
BOOL DuplicateHandle(HANDLE source_process, HANDLE source_handle, HANDLE target_process,
                     HANDLE* target_handle, DWORD desired_access, BOOL inherit_handle,
                     DWORD options);

// Windows' split of a command line: argv[0] up to the closing quote or the
// first blank; then 2n backslashes and a quote give n backslashes and open
// or close quoting, 2n+1 give n and a literal quote, "" inside quotes a
// literal quote. An empty line gives no words.
std::vector<std::u16string> SplitCommandLine(std::u16string_view command_line);
// The same, allocated as one LocalAlloc block (free with LocalFree).
LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count);

// The program and library files loaded by the running processes: each file
// mapped executable by a process whose /proc/<pid>/maps the caller may
// read, once, as a Windows path; processes that end meanwhile are skipped.
// The paths go into `buffer` (`capacity` bytes) as UTF-16 texts ended by an
// empty one. ERROR_SUCCESS, or MODULE_LIST_TOO_SMALL (7, the "too small"
// status of a channel reply) when they do not fit, with *needed (if given)
// the bytes they need.
constexpr DWORD MODULE_LIST_TOO_SMALL = 7;
DWORD ListLoadedModuleFiles(void* buffer, DWORD capacity, DWORD* needed = nullptr);
// Sessions: a process belongs to the login session the system gave it
// (its audit session id); a process started outside any login, as a
// service is, belongs to session 0. ERROR_INVALID_PARAMETER for an id no
// process has.
BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id);
// The session of the active seat's user, 0xFFFFFFFF when nobody sits at
// the console.
DWORD WTSGetActiveConsoleSessionId();
// Every program here is native: FALSE in *wow64 for any process.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

// Whether a process with this id runs (a zombie counts as ended). For the
// transport's tests of its peers.
bool IsProcessAlive(DWORD process_id);
// The Linux user it runs as now (its effective user, as the kernel gives
// it); false when it is gone or a zombie.
bool ProcessUser(DWORD process_id, uid_t* user);
// Whether it runs as this Linux user now.
bool ProcessRunsAsUser(DWORD process_id, uid_t user);
// When a process started (field 22 of /proc/<pid>/stat, in clock ticks
// since boot); 0 when it is gone or a zombie.
std::uint64_t ProcessStartTime(pid_t pid);
// Whether the process with this id that started at `start` still runs;
// `mask` compares only the low bits of start times that were stored
// shortened. Another process given the id later is never taken for it.
bool ProcessRunsSince(DWORD process_id, std::uint64_t start, std::uint64_t mask = ~0ull);

// The Linux file of a program named by a Windows path, as CreateProcessW
// finds it: the file as named, or the name without ".exe". Empty when
// neither is a regular file.
std::string ProgramFileOf(std::u16string_view windows_path);

}  // namespace win
