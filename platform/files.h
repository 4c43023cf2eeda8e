// Files over Linux, with Windows names, constants and status values.
//
// Paths are Windows paths (see paths.h). File handles come from the kernel
// handle table and are closed with CloseHandle.
//
// Sharing modes hold between all our processes: an open that does not share
// an access makes every other open asking for it (in this or another
// process) fail with ERROR_SHARING_VIOLATION, and a file open without
// FILE_SHARE_DELETE cannot be deleted or moved. A holder that dies releases
// its share at once.
//
// Attributes (read-only, hidden, system, archive, ...) live in the extended
// attribute "user.orvex.attrib" (a little-endian DWORD); a file without one
// reads as FILE_ATTRIBUTE_ARCHIVE. Read-only is honoured on opens for
// writing and on deletion (ERROR_ACCESS_DENIED).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/handles.h"
#include "platform/wintypes.h"

namespace win {

// Specific access rights of files and folders.
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_ADD_FILE = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr DWORD FILE_READ_EA = 0x0008;
constexpr DWORD FILE_WRITE_EA = 0x0010;
constexpr DWORD FILE_EXECUTE = 0x0020;
constexpr DWORD FILE_TRAVERSE = 0x0020;
constexpr DWORD FILE_DELETE_CHILD = 0x0040;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
constexpr DWORD FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
constexpr DWORD FILE_GENERIC_WRITE = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                     FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
constexpr DWORD FILE_GENERIC_EXECUTE = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

// Sharing.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Flags.
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000u;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000u;

// File pointer.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// MoveFileExW.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x01;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x02;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x04;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x08;
constexpr DWORD MOVEFILE_CREATE_HARDLINK = 0x10;
constexpr DWORD MOVEFILE_FAIL_IF_NOT_TRACKABLE = 0x20;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);

// As documented, with WCHAR = char16_t. dwReserved0 holds the reparse tag
// of a reparse point. cAlternateFileName stays empty: there are no short
// names here.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);

// Overlapped I/O is not offered: the functions below take only null.
struct OVERLAPPED;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// A read at the end of the file succeeds with 0 bytes.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped);
// The file whose byte locks keep the sharing of the file at a Linux path
// (empty when it is not there); a test locks its guard byte to stand for
// another process in the middle of an open.
std::string ShareRecordPathOf(const std::string& linux_path);

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;
// A file or folder (and a named stream of one) is FILE_TYPE_DISK, a device
// node FILE_TYPE_CHAR, a FIFO or socket FILE_TYPE_PIPE.
DWORD GetFileType(HANDLE hFile);
// The low part of the new position, or INVALID_SET_FILE_POINTER with the
// last error set; on success the last error is NO_ERROR, so a position
// whose low part is 0xFFFFFFFF can be told from a failure.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                      DWORD dwMoveMethod);
BOOL SetEndOfFile(HANDLE hFile);
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize);
BOOL FlushFileBuffers(HANDLE hFile);
// The creation time is the file's birth time where the file system keeps
// one; it cannot be set on Linux and SetFileTime leaves it alone.
BOOL GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime, FILETIME* lpLastWriteTime);
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime);

DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation);
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// MOVEFILE_DELAY_UNTIL_REBOOT adds to the pending list of restart.h
// (lpNewFileName null: delete at the restart) and touches no file now.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
BOOL CreateDirectoryW(LPCWSTR lpPathName, SECURITY_ATTRIBUTES* lpSecurityAttributes);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);

// "*" and "?" masks, matched without regard to case with the Windows rules
// ("*.*" matches every name, "name.*" also "name", "*." names without a
// dot, "?" before a dot or the end may match nothing). "." and ".." are
// listed in folders other than a root.
HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// --- Our own helpers ---

// While the calling thread impersonates a client, what it does to files
// can be checked against the client's rights: Enter() makes this thread's
// file-system ids and groups the client's until the object goes. The
// layer's own opens use it (folders on the way are passed as the process);
// a caller that renames or removes for a client uses it around the call.
// Credentials are the thread's own in the kernel, and the raw calls change
// only this thread's (the C library's wrappers of setgroups would change
// every thread's). An identity that cannot be taken (no privilege for it)
// makes Enter() fail.
class ClientFileIds {
 public:
  ClientFileIds();
  ~ClientFileIds();
  ClientFileIds(const ClientFileIds&) = delete;
  ClientFileIds& operator=(const ClientFileIds&) = delete;
  // Whether file work is to be the client's.
  bool active() const { return active_; }
  // Takes the client's ids; false when they cannot be had.
  bool Enter();

 private:
  uid_t uid_ = 0;
  std::vector<gid_t> gids_;
  std::vector<gid_t> saved_groups_;
  bool active_ = false;
  bool entered_ = false;
};

// Whether `name` matches the find mask `mask` as FindFirstFileW matches.
bool MatchFileMask(std::u16string_view mask, std::u16string_view name);
// The Linux descriptor behind a file handle (for the layer's own use, e.g.
// mappings of a file); -1 with ERROR_INVALID_HANDLE when it is not one.
int FileDescriptorOf(HANDLE hFile);
// Whether the Linux device `device` (a st_dev) holds a pseudo file system
// (proc, sysfs, devtmpfs, cgroup, debugfs and their kind) rather than files
// of a disk or of memory that users keep files in.
bool IsPseudoFileSystem(unsigned long long device);

// For the layer's restart work, which acts on entries by their folder:
// runs `act` under the share guards of the object `object` and, when
// given, of `replaced`; ERROR_SHARING_VIOLATION without running it when
// another open denies deleting either.
struct FileKey {
  std::uint64_t dev;
  std::uint64_t ino;
};
DWORD WithDeleteGuards(FileKey object, const FileKey* replaced, const std::function<DWORD()>& act);

}  // namespace win
