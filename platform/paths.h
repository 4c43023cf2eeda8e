// Windows paths over Linux folders.
//
// The system's paths are Windows paths. A drive table maps drive letters
// (and `\\server\share` prefixes) to Linux folders; by default only C: is
// defined, as "/", so a Linux path such as "/tmp/x" is simply root-relative
// on C:. The table also takes entries from the environment variable
// ORVEX_DRIVES, e.g. "D=/mnt/d;E=/srv/e;\\srv\share=/srv/share". A: and B:
// are removable drives. Device entries map disks and volumes onto image
// files ("\\.\PHYSICALDRIVE0=/srv/disk.img;\\.\A:=/srv/a.img", see
// DefineDiskImage in devices.h); an entry naming anything but a regular file
// is left out. "\\.\A:", "\\.\B:" and the volumes of removable drives
// without an image answer ERROR_NOT_READY.
//
// Each component of a path is resolved exactly first and, when that fails,
// without regard to case by listing its folder; names that do not exist are
// kept as given, so new files are created with the caller's spelling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace win {

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// --- The drive table (our own API) ---

// Maps `letter` (A..Z, either case) to a Linux folder; an empty folder
// removes the drive. `drive_type` is what GetDriveTypeW answers for it.
BOOL DefineDosDrive(WCHAR letter, const std::string& linux_folder, UINT drive_type = DRIVE_FIXED);
// Maps `\\server\share` (either separator, any case) to a Linux folder; an
// empty folder removes the entry. GetDriveTypeW answers DRIVE_REMOTE.
BOOL DefineUncShare(std::u16string_view unc_prefix, const std::string& linux_folder);
// Maps a device name of a "\\.\" path (e.g. u"PHYSICALDRIVE0", u"C:") to a
// Linux file or block device; an empty path removes it. Unmapped device
// paths fail with ERROR_FILE_NOT_FOUND.
BOOL DefineDevicePath(std::u16string_view device_name, const std::string& linux_path);
// Back to the defaults: C: = "/", then the entries of ORVEX_DRIVES; no
// devices.
void ResetDriveTable();

// Paths below `linux_folder` may not pass a symbolic link: while it is
// set, resolving a path that would go through a link below it (its last
// component included) fails with ERROR_CANT_RESOLVE_FILENAME, so that a
// folder or file swapped for a link after a walk listed it leads nowhere.
// An empty folder lifts the rule. Each thread has its own folder.
void SetLinkFreeFolder(const std::string& linux_folder);

// --- Conversions ---

// A path resolved onto the Linux file system.
struct ResolvedPath {
  std::u16string full_path;   // normalised Windows form, as GetFullPathNameW gives it
  std::string linux_path;     // existing components in their on-disk spelling
  bool exists = false;        // the whole path names an existing entry
  bool parent_exists = false; // the folder that would hold the last component exists
  bool is_root = false;       // a drive or share root (no last component)
  bool is_device = false;     // a mapped "\\.\" device
  // Below this thread's link-free folder (SetLinkFreeFolder): the length of
  // that folder with its "/" at the start of linux_path; 0 elsewhere.
  std::size_t link_free_at = 0;
  std::u16string leaf;        // the last component as given (empty for a root)
};

// ERROR_SUCCESS, or the Win32 status of a path that cannot be mapped
// (ERROR_PATH_NOT_FOUND for an undefined drive, ERROR_BAD_NETPATH for an
// unknown share, ERROR_FILE_NOT_FOUND for an unmapped device,
// ERROR_INVALID_NAME for characters no Windows name may hold; "*" and "?"
// are allowed in the last component only when `leaf_may_have_wildcards`).
// Does not touch the last error.
DWORD ResolveWindowsPath(std::u16string_view path, ResolvedPath* resolved,
                         bool leaf_may_have_wildcards = false);

// The status Windows gives for a path that does not exist:
// ERROR_FILE_NOT_FOUND when its folder exists, ERROR_PATH_NOT_FOUND when not.
DWORD NotFoundError(const ResolvedPath& resolved);

// The Linux path of a Windows path, with case resolution; empty (and the
// last error set) when it cannot be mapped.
std::string WindowsToLinuxPath(std::u16string_view windows_path);
// The Windows path of a Linux path (absolute or relative to the process's
// folder) by the longest folder of the drive table that holds it:
// "/tmp/x" -> u"C:\\tmp\\x". Empty when no drive holds it.
std::u16string LinuxToWindowsPath(std::string_view linux_path);

// The normalised full Windows path (separators, ".", "..", current
// directory), without looking at the disk. ERROR_SUCCESS or a status.
DWORD NormalizeWindowsPath(std::u16string_view path, std::u16string* full_path);

// --- Win32 ---

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
DWORD GetLogicalDrives();
DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
UINT GetDriveTypeW(LPCWSTR lpRootPathName);
// The installation root's "temp" folder when it exists, else /tmp; Windows
// form with a trailing backslash.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
// "<path>\<pre><uuuu>.TMP" with up to 3 characters of the prefix and the
// number in hexadecimal; with uUnique 0 a free number is found and the file
// created. lpTempFileName must hold MAX_PATH characters.
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);

}  // namespace win
