// The native (NT) interface over our layer: object names, symbolic-link
// objects, the file calls of NTDLL, DOS devices, thread handles and
// impersonation.
//
// Object names. "\??\X:\...", "\DosDevices\X:\..." and "\GLOBAL??\X:\..."
// name files by their drive; "\??\UNC\server\share\..." names a share. Each
// drive of the drive table is the volume "\Device\HarddiskVolume<n>" (n = 1
// for A: ... 26 for Z:), reached also through the symbolic links
// "\Device\Harddisk0\Partition<n>" and "\??\X:". Every file call turns the
// object name into a Windows path and goes through files.h, so sharing,
// attributes and case resolution hold as for CreateFileW.
//
// Alternate data streams: Linux files have none of their own. A file's
// named streams are its extended attributes "user.orvex.stream.<name>";
// FileStreamInformation lists "::$DATA" and then ":<name>:$DATA" for each.
//
// Reparse points: a Linux symbolic link stands for one. Opened with
// FILE_OPEN_REPARSE_POINT it is not followed, and FSCTL_GET_REPARSE_POINT
// (NtFsControlFile) describes it as a junction (IO_REPARSE_TAG_MOUNT_POINT) when it leads to
// a folder, else as a symbolic link (IO_REPARSE_TAG_SYMLINK).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/handles.h"
#include "platform/wintypes.h"

namespace win {

using NTSTATUS = LONG;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000Fu);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056u);
constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007Fu);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BAu);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = static_cast<NTSTATUS>(0xC0000101u);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103u);
constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121u);
constexpr NTSTATUS STATUS_NOT_A_REPARSE_POINT = static_cast<NTSTATUS>(0xC0000275u);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;

// The counted string of the native interface; in-process only, so the
// buffer is a native pointer.
struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  LPWSTR Buffer;
};

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};

inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name, ULONG flags,
                                       HANDLE root, void* security) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = security;
  attributes->SecurityQualityOfService = nullptr;
}

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    void* Pointer;
  };
  std::uintptr_t Information;
};

// NtCreateFile dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// What IO_STATUS_BLOCK.Information says an open did.
constexpr ULONG FILE_SUPERSEDED = 0;
constexpr ULONG FILE_OPENED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_OVERWRITTEN = 3;

// NtCreateFile options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;

enum FILE_INFORMATION_CLASS {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileStreamInformation = 22,
};

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BYTE DeletePending;
  BYTE Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

// Entries follow each other at NextEntryOffset (8-aligned; 0 ends the list).
struct FILE_STREAM_INFORMATION {
  ULONG NextEntryOffset;
  ULONG StreamNameLength;  // bytes
  LARGE_INTEGER StreamSize;
  LARGE_INTEGER StreamAllocationSize;
  WCHAR StreamName[1];
};
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == 24);

// Symbolic-link objects.
constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
constexpr ACCESS_MASK SYMBOLIC_LINK_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x0001;

// ---- NTDLL (exported by name from the built-in "ntdll.dll") -------------

void RtlInitUnicodeString(UNICODE_STRING* destination, LPCWSTR source);
ULONG RtlNtStatusToDosError(NTSTATUS status);
NTSTATUS NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io,
                      LARGE_INTEGER* allocation_size, ULONG file_attributes, ULONG share_access,
                      ULONG disposition, ULONG options, void* ea_buffer, ULONG ea_length);
NTSTATUS NtDeleteFile(OBJECT_ATTRIBUTES* attributes);
NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length,
                                FILE_INFORMATION_CLASS information_class);
NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length,
                              FILE_INFORMATION_CLASS information_class);
NTSTATUS NtOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// The target into `target` (up to its MaximumLength); STATUS_BUFFER_TOO_SMALL
// with the length needed in bytes when it does not fit.
NTSTATUS NtQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returned_length);
NTSTATUS NtClose(HANDLE handle);

// ---- DOS devices (kernel32) ---------------------------------------------

constexpr DWORD DDD_RAW_TARGET_PATH = 0x00000001;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x00000002;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x00000004;
constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x00000008;

// The target of a DOS device name ("C:"), then a second terminator; the
// characters stored, or 0 (ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER).
DWORD QueryDosDeviceW(LPCWSTR device_name, LPWSTR target_path, DWORD max_chars);
// Defines a drive letter's target for this process (a Windows path, or an
// object name with DDD_RAW_TARGET_PATH), or removes the definition again so
// that the drive table answers. Only "X:" names are taken.
BOOL DefineDosDeviceW(DWORD flags, LPCWSTR device_name, LPCWSTR target_path);

// ---- Threads, processes and impersonation -------------------------------

constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
constexpr DWORD THREAD_SET_THREAD_TOKEN = 0x0080;
constexpr DWORD THREAD_IMPERSONATE = 0x0100;
constexpr DWORD THREAD_ALL_ACCESS = 0x001F03FF;

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

// A handle to a thread named by id (of any process); ERROR_INVALID_PARAMETER
// when no such thread runs. Processes: OpenProcess in processes.h.
HANDLE OpenThread(DWORD access, BOOL inherit, DWORD thread_id);

// A thread handle of OpenThread, as the token calls see it.
class ThreadReference : public KernelObject {
 public:
  explicit ThreadReference(DWORD id) : thread_id(id) {}
  const DWORD thread_id;
};

BOOL DuplicateTokenEx(HANDLE token, DWORD access, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* new_token);
BOOL DuplicateToken(HANDLE token, SECURITY_IMPERSONATION_LEVEL level, HANDLE* new_token);
// `thread` null: the calling thread. A token of 0 ends the impersonation.
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();
// The token object a thread impersonates under (null when none): the
// calling thread for the pseudo handle, or a ThreadReference's thread.
std::shared_ptr<KernelObject> ImpersonationTokenOf(HANDLE thread);

// ---- Reparse points -------------------------------------------------------

constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x000900A8;
constexpr DWORD MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16 * 1024;
constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003u;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

// The mount-point layout: the names lie in PathBuffer at their offsets.
struct REPARSE_MOUNT_POINT_BUFFER {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;  // bytes into PathBuffer
  WORD SubstituteNameLength;  // bytes
  WORD PrintNameOffset;
  WORD PrintNameLength;
  WCHAR PathBuffer[1];
};
static_assert(offsetof(REPARSE_MOUNT_POINT_BUFFER, PathBuffer) == 16);

// FSCTL_GET_REPARSE_POINT on a handle of NtCreateFile: the point's data
// into `out_buffer`; STATUS_NOT_A_REPARSE_POINT for anything else that is
// a file, STATUS_BUFFER_TOO_SMALL when not even the header fits,
// STATUS_BUFFER_OVERFLOW when the names do not. Other codes:
// STATUS_INVALID_DEVICE_REQUEST. The event and APC arguments must be null.
NTSTATUS NtFsControlFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context, IO_STATUS_BLOCK* io,
                         ULONG code, void* in_buffer, ULONG in_size, void* out_buffer, ULONG out_size);

// ---- For the layer ---------------------------------------------------------

// The Windows path an object name stands for ("\??\C:\x" -> "C:\x");
// STATUS_OBJECT_PATH_NOT_FOUND when it names no file of ours.
NTSTATUS ObjectNameToWindowsPath(std::u16string_view object_name, std::u16string* windows_path);
// The NTSTATUS matching a Win32 status.
NTSTATUS NtStatusFromWin32(DWORD error);

}  // namespace win
