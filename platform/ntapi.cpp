#include "platform/ntapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace win {

namespace {

constexpr DWORD kErrorBadLength = 24;
constexpr NTSTATUS kStatusBadNetworkPath = static_cast<NTSTATUS>(0xC00000BEu);
// An extended attribute under this prefix is listed as a named stream: "user.orvex.stream.note"
// becomes ":note:$DATA".
constexpr char kStreamAttributePrefix[] = "user.orvex.stream.";

// One row of the table below. The order of rows matters, since both lookups stop at the first
// match.
struct StatusPair {
  NTSTATUS status;
  DWORD error;
};

// Read both ways: a status finds its first error, an error its first status.
constexpr StatusPair kStatusTable[] = {
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, kErrorBadLength},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_FILE_EXISTS},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_DISK_FULL, ERROR_DISK_FULL},
    {STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_DIRECTORY_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
    {STATUS_NOT_A_DIRECTORY, ERROR_DIRECTORY},
    {STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED},
    {STATUS_NOT_A_REPARSE_POINT, ERROR_NOT_A_REPARSE_POINT},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
    {kStatusBadNetworkPath, ERROR_BAD_NETPATH},
};

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// Expects a letter: whatever lies above 'a' is shifted too, so callers test with IsLetter first
// when the character comes from outside.
WCHAR UpperLetter(WCHAR c) { return c >= u'a' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Digits come out lowest first and are put in front. The do-while runs once even for 0, which
// gives "0" and not an empty text.
std::u16string Decimal(unsigned value) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<WCHAR>(u'0' + value % 10));
    value /= 10;
  } while (value);
  return text;
}

// Reads a decimal number at the start of `text`; its length, or 0.
std::size_t ReadDecimal(std::u16string_view text, unsigned* value) {
  // At most three digits are read, so the value stays at 999 or less and cannot overflow. From
  // "1234" it takes 123 and returns 3; the callers then see the "4" left over and refuse the name.
  std::size_t i = 0;
  *value = 0;
  while (i < text.size() && i < 3 && text[i] >= u'0' && text[i] <= u'9') *value = *value * 10 + (text[i++] - u'0');
  return i;
}

// Bit 0 of the drive mask is A, so 'c' tests bit 2. The letter must be one of A to Z in either
// case, or the shift is out of range.
bool DriveDefined(WCHAR letter) { return (GetLogicalDrives() >> (UpperLetter(letter) - u'A')) & 1u; }

// Volumes are numbered by letter, A being 1: 'C' gives "\Device\HarddiskVolume3".
// ObjectNameToWindowsPath turns the number back the same way, so the two must change together.
std::u16string VolumeName(WCHAR letter) {
  return u"\\Device\\HarddiskVolume" + Decimal(static_cast<unsigned>(UpperLetter(letter) - u'A' + 1));
}

// ---- DOS devices ---------------------------------------------------------

std::mutex& DeviceMutex() {
  // Allocated once and never freed, so threads still running while the process exits do not meet a
  // destroyed mutex. The table below and the token pair further down are kept the same way.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// One slot per letter, A at index 0; an empty slot means the drive table decides. Hold DeviceMutex
// while using the reference.
std::array<std::optional<std::u16string>, 26>& DosOverrides() {
  static auto* overrides = new std::array<std::optional<std::u16string>, 26>;
  return *overrides;
}

// The target of "X:", and whether it is the drive table's own volume.
std::optional<std::u16string> DosDeviceTarget(WCHAR letter, bool* is_volume) {
  *is_volume = false;
  {
    // An override wins over the drive table, and it also makes a letter exist that has no drive.
    // The text is copied out under the lock, so a later DefineDosDeviceW cannot change what the
    // caller holds.
    std::lock_guard<std::mutex> lock(DeviceMutex());
    const auto& entry = DosOverrides()[UpperLetter(letter) - u'A'];
    if (entry) return entry;
  }
  if (!DriveDefined(letter)) return std::nullopt;
  *is_volume = true;
  // Callers that see is_volume set may use "X:" directly as a Windows path; an override has to be
  // followed further.
  return VolumeName(letter);
}

// Three spellings of the same directory. None is a prefix of another, so at most one can match a
// name.
const std::u16string_view kDosDirectories[] = {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"};

// "X:" right after a DOS-devices directory: the letter and the rest.
bool SplitDosDrive(std::u16string_view name, WCHAR* letter, std::u16string_view* rest) {
  for (std::u16string_view directory : kDosDirectories) {
    if (!StartsWithIgnoreCase(name, directory)) continue;
    std::u16string_view after = name.substr(directory.size());
    if (after.size() < 2 || !IsLetter(after[0]) || after[1] != u':') return false;
    if (after.size() > 2 && after[2] != u'\\') return false;
    *letter = UpperLetter(after[0]);
    *rest = after.substr(2);
    return true;
  }
  return false;
}

// The target of a symbolic-link object; null when the name is none.
std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view name, NTSTATUS* status) {
  WCHAR letter;
  std::u16string_view rest;
  // Only the bare "X:" is a link. With a path behind it the name falls through and ends as not
  // found; ObjectNameToWindowsPath handles that form itself.
  if (SplitDosDrive(name, &letter, &rest) && rest.empty()) {
    bool is_volume;
    auto target = DosDeviceTarget(letter, &is_volume);
    if (!target) *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return target;
  }
  constexpr std::u16string_view kPartition = u"\\Device\\Harddisk0\\Partition";
  constexpr std::u16string_view kVolume = u"\\Device\\HarddiskVolume";
  // Stays 0 when no digits follow, and the n >= 1 tests then refuse the bare prefix, although its
  // empty digits pass the length test.
  unsigned n = 0;
  if (StartsWithIgnoreCase(name, kPartition)) {
    std::u16string_view digits = name.substr(kPartition.size());
    // The digits must reach the end of the name, and the number must belong to a defined drive:
    // "\Device\Harddisk0\Partition3" leads to "\Device\HarddiskVolume3" when C: exists. On success
    // the status is left untouched, so callers look at the returned target first.
    if (ReadDecimal(digits, &n) == digits.size() && n >= 1 && n <= 26 && DriveDefined(static_cast<WCHAR>(u'A' + n - 1)))
      return VolumeName(static_cast<WCHAR>(u'A' + n - 1));
  } else if (StartsWithIgnoreCase(name, kVolume)) {
    std::u16string_view digits = name.substr(kVolume.size());
    if (ReadDecimal(digits, &n) == digits.size() && n >= 1 && n <= 26 && DriveDefined(static_cast<WCHAR>(u'A' + n - 1))) {
      *status = STATUS_OBJECT_TYPE_MISMATCH;  // a device, not a link
      return std::nullopt;
    }
  }
  *status = STATUS_OBJECT_NAME_NOT_FOUND;
  return std::nullopt;
}

// What a handle from NtOpenSymbolicLinkObject refers to. The target is fixed when the link is
// opened, so redefining the drive later does not change what the handle reports.
class SymbolicLinkObject : public KernelObject {
 public:
  explicit SymbolicLinkObject(std::u16string target) : target(std::move(target)) {}
  const std::u16string target;
};

// A Linux symbolic link opened without following it.
class ReparsePointObject : public KernelObject {
 public:
  // The link is kept by path with no descriptor open, so FileDescriptorOf cannot serve these
  // handles. Functions that accept them look for this type first.
  std::string linux_path;
};

std::u16string NameOf(const UNICODE_STRING* name) {
  if (!name || !name->Buffer) return {};
  // Length counts bytes and the buffer needs no terminator, so the text is taken by length; 8
  // bytes give 4 characters.
  return std::u16string(name->Buffer, name->Length / sizeof(WCHAR));
}

NTSTATUS NameFromAttributes(const OBJECT_ATTRIBUTES* attributes, std::u16string* name) {
  if (!attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  // Names relative to a directory handle are not offered.
  if (attributes->RootDirectory != 0) return STATUS_INVALID_PARAMETER;
  *name = NameOf(attributes->ObjectName);
  // A missing name structure is a bad parameter, while a name that is empty or does not start at
  // the root is an invalid name.
  if (name->empty() || (*name)[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  return STATUS_SUCCESS;
}

std::string LinuxPathOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the text is built from the returned length. An empty result
  // means the path could not be read.
  ssize_t n = readlink(link, buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::u16string WindowsPathOfHandle(HANDLE file) {
  int fd = FileDescriptorOf(file);
  if (fd < 0) return {};
  std::string linux_path = LinuxPathOfDescriptor(fd);
  return linux_path.empty() ? std::u16string() : LinuxToWindowsPath(linux_path);
}

// Joins the two 32-bit halves. The high half is signed in the target type, which is why only that
// one is cast.
LARGE_INTEGER FromFileTime(const FILETIME& time) {
  LARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return value;
}

// 0 and -1 leave a time as it is, as NtSetInformationFile documents.
std::optional<FILETIME> ToFileTime(const LARGE_INTEGER& value) {
  if (value.QuadPart == 0 || value.QuadPart == -1) return std::nullopt;
  FILETIME time{value.LowPart, static_cast<DWORD>(value.HighPart)};
  return time;
}

// Adds 7 and clears the low three bits: 13 becomes 16, and 16 stays 16.
std::size_t AlignUp8(std::size_t value) { return (value + 7) & ~static_cast<std::size_t>(7); }

struct StreamEntry {
  std::u16string name;
  ULONGLONG size;
};

// Lists the data stream of a file, then its named streams. If fstat fails the list is empty and
// is_directory is not written, so the caller must set it beforehand.
std::vector<StreamEntry> StreamsOf(int fd, bool* is_directory) {
  std::vector<StreamEntry> streams;
  struct stat st;
  if (fstat(fd, &st) != 0) return streams;
  *is_directory = S_ISDIR(st.st_mode);
  // A folder has no unnamed data stream, only the named ones it may carry.
  if (!*is_directory) streams.push_back({u"::$DATA", static_cast<ULONGLONG>(st.st_size)});
  std::string path = LinuxPathOfDescriptor(fd);  // path descriptors take no xattr calls
  // The first call asks only for the size, the second fills the buffer. If the second one fails,
  // length is -1, the loop does not run, and the streams found so far are returned.
  ssize_t length = path.empty() ? -1 : listxattr(path.c_str(), nullptr, 0);
  if (length <= 0) return streams;
  std::vector<char> names(static_cast<std::size_t>(length));
  length = listxattr(path.c_str(), names.data(), names.size());
  const std::size_t prefix = sizeof(kStreamAttributePrefix) - 1;
  // The list is a run of zero-terminated names, so each step moves on by the name's length plus
  // one.
  for (ssize_t at = 0; at < length;) {
    std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    // Attributes of other kinds are passed over, and so is the bare prefix, which would be a
    // stream without a name.
    if (name.size() <= prefix || name.compare(0, prefix, kStreamAttributePrefix) != 0) continue;
    ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
    streams.push_back({u":" + WideFromUtf8(name.substr(prefix)) + u":$DATA",
                       static_cast<ULONGLONG>(size < 0 ? 0 : size)});
  }
  return streams;
}

// Sets the status block and returns the same status, so the two cannot disagree. Exits after the
// null check on `io` go through here; information is a byte count or, for NtCreateFile, the
// outcome.
NTSTATUS Finish(IO_STATUS_BLOCK* io, NTSTATUS status, std::uintptr_t information = 0) {
  if (io) {
    io->Status = status;
    io->Information = information;
  }
  return status;
}

// ---- Impersonation -------------------------------------------------------

std::mutex& TokenMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Tokens by thread id; a thread without an entry is not impersonating. The shared pointer keeps
// the token object alive after its handle is closed. Hold TokenMutex while using the reference.
std::map<DWORD, std::shared_ptr<KernelObject>>& ThreadTokens() {
  static auto* tokens = new std::map<DWORD, std::shared_ptr<KernelObject>>;
  return *tokens;
}

// Drops a thread's impersonation when the thread ends.
struct ThreadTokenGuard {
  DWORD tid = 0;
  ~ThreadTokenGuard() {
    if (!tid) return;
    std::lock_guard<std::mutex> lock(TokenMutex());
    ThreadTokens().erase(tid);
  }
};

// Asks for the user with no buffer. A real token fails for lack of space, which counts as yes;
// another error means the handle is no token. The last error is overwritten, so callers set their
// own afterwards.
bool IsToken(HANDLE token) {
  DWORD needed = 0;
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed)) return true;
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

bool ThreadOfOurs(DWORD tid) {
  char path[64];
  // The kernel lists only the threads of this process in this directory, so a live thread of
  // another process is not found here.
  std::snprintf(path, sizeof(path), "/proc/self/task/%u", static_cast<unsigned>(tid));
  return access(path, F_OK) == 0;
}

// Tries the current-thread pseudo handle, then a handle made by OpenThread, then whatever
// GetThreadId knows. The thread id is written only on success, so a default set by the caller
// survives a failure.
bool ThreadIdOf(HANDLE thread, DWORD* tid) {
  if (thread == GetCurrentThread()) {
    *tid = GetCurrentThreadId();
    return true;
  }
  auto reference = std::dynamic_pointer_cast<ThreadReference>(KernelHandles().Get(thread));
  if (reference) {
    *tid = reference->thread_id;
    return true;
  }
  DWORD id = GetThreadId(thread);
  if (id == 0) return false;
  *tid = id;
  return true;
}

}  // namespace

// ---- Status values -----------------------------------------------------------

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  if (status == STATUS_SUCCESS) return ERROR_SUCCESS;
  // STATUS_OBJECT_NAME_COLLISION has two rows, and the first makes it ERROR_ALREADY_EXISTS. A
  // status without a row gets ERROR_MR_MID_NOT_FOUND, as on Windows.
  for (const StatusPair& pair : kStatusTable)
    if (pair.status == status) return pair.error;
  return ERROR_MR_MID_NOT_FOUND;
}

NTSTATUS NtStatusFromWin32(DWORD error) {
  if (error == ERROR_SUCCESS) return STATUS_SUCCESS;
  // Several statuses share ERROR_ACCESS_DENIED; STATUS_ACCESS_DENIED wins because its row comes
  // first. A new row for an error already listed must go below the existing one, or this answer
  // changes.
  for (const StatusPair& pair : kStatusTable)
    if (pair.error == error) return pair.status;
  return STATUS_UNSUCCESSFUL;
}

void RtlInitUnicodeString(UNICODE_STRING* destination, LPCWSTR source) {
  if (!destination) return;
  std::size_t length = source ? std::char_traits<char16_t>::length(source) : 0;
  // At the limit of 32766 characters Length is 65532 and MaximumLength 65534, so both still fit in
  // 16 bits with room for the terminator.
  if (length > 0x7FFE) length = 0x7FFE;  // the counts are 16-bit byte counts
  destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
  destination->MaximumLength = source ? static_cast<USHORT>(destination->Length + sizeof(WCHAR)) : 0;
  // The text is not copied: the source must outlive the structure. A null source gives zero
  // lengths and a null buffer.
  destination->Buffer = const_cast<LPWSTR>(source);
}

// ---- Names -----------------------------------------------------------------

NTSTATUS ObjectNameToWindowsPath(std::u16string_view object_name, std::u16string* windows_path) {
  std::u16string name(object_name);
  // Links may lead to links; a loop ends here.
  for (int depth = 0; depth < 16; ++depth) {
    for (std::u16string_view directory : kDosDirectories) {
      if (StartsWithIgnoreCase(name, directory) && StartsWithIgnoreCase(name.substr(directory.size()), u"UNC\\")) {
        *windows_path = u"\\\\" + name.substr(directory.size() + 4);
        return STATUS_SUCCESS;
      }
    }
    WCHAR letter;
    std::u16string_view rest;
    if (SplitDosDrive(name, &letter, &rest)) {
      bool is_volume;
      auto target = DosDeviceTarget(letter, &is_volume);
      if (!target) return STATUS_OBJECT_PATH_NOT_FOUND;
      // The drive's own volume ends the search. A bare drive gets a backslash, because "C:" alone
      // would mean the current folder of that drive and not its root.
      if (is_volume) {
        *windows_path = std::u16string(1, letter) + u":" + (rest.empty() ? std::u16string(u"\\") : std::u16string(rest));
        return STATUS_SUCCESS;
      }
      // The rest points into the name, so the new text is built completely before it replaces the
      // old one.
      name = *target + std::u16string(rest);
      continue;
    }
    constexpr std::u16string_view kVolume = u"\\Device\\HarddiskVolume";
    if (StartsWithIgnoreCase(name, kVolume)) {
      unsigned n = 0;
      std::u16string_view after = std::u16string_view(name).substr(kVolume.size());
      std::size_t digits = ReadDecimal(after, &n);
      after = after.substr(digits);
      // The number must be followed by a backslash or the end. "\Device\HarddiskVolume3\x" gives
      // "C:\x", while "\Device\HarddiskVolume3x" is refused.
      if (digits == 0 || n < 1 || n > 26 || (!after.empty() && after[0] != u'\\')) return STATUS_OBJECT_PATH_NOT_FOUND;
      WCHAR drive = static_cast<WCHAR>(u'A' + n - 1);
      if (!DriveDefined(drive)) return STATUS_OBJECT_PATH_NOT_FOUND;
      *windows_path = std::u16string(1, drive) + u":" + (after.empty() ? std::u16string(u"\\") : std::u16string(after));
      return STATUS_SUCCESS;
    }
    // A link at the head of the name ("\Device\Harddisk0\Partition3\x").
    bool replaced = false;
    // Tries the whole name first, then cuts at each backslash from the right, so the longest head
    // that is a link wins. "\Device\Harddisk0\Partition3\x" matches after one cut and becomes
    // "\Device\HarddiskVolume3\x", which the next round turns into "C:\x".
    for (std::size_t end = name.size(); end > 1 && !replaced; end = name.rfind(u'\\', end - 1)) {
      // The largest size value passes the end > 1 test, so a name with no backslash left needs
      // this exit of its own.
      if (end == std::u16string::npos) break;
      NTSTATUS status;
      auto target = SymbolicLinkTarget(std::u16string_view(name).substr(0, end), &status);
      if (target) {
        name = *target + name.substr(end);
        replaced = true;
      }
      if (end == 0) break;
    }
    if (!replaced) return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

// ---- Files -------------------------------------------------------------------

NTSTATUS NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io,
                      LARGE_INTEGER* /*allocation_size*/, ULONG file_attributes, ULONG share_access,
                      ULONG disposition, ULONG options, void* /*ea_buffer*/, ULONG /*ea_length*/) {
  if (!file || !io) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  NTSTATUS status = NameFromAttributes(attributes, &name);
  if (status != STATUS_SUCCESS) return Finish(io, status);
  std::u16string path;
  status = ObjectNameToWindowsPath(name, &path);
  if (status != STATUS_SUCCESS) return Finish(io, status);

  DWORD win32_disposition;
  // FILE_SUPERSEDE and FILE_OVERWRITE_IF both become CREATE_ALWAYS, so the original disposition is
  // needed again below to report the outcome.
  switch (disposition) {
    case FILE_SUPERSEDE: win32_disposition = CREATE_ALWAYS; break;
    case FILE_OPEN: win32_disposition = OPEN_EXISTING; break;
    case FILE_CREATE: win32_disposition = CREATE_NEW; break;
    case FILE_OPEN_IF: win32_disposition = OPEN_ALWAYS; break;
    case FILE_OVERWRITE: win32_disposition = TRUNCATE_EXISTING; break;
    case FILE_OVERWRITE_IF: win32_disposition = CREATE_ALWAYS; break;
    default: return Finish(io, STATUS_INVALID_PARAMETER);
  }

  ResolvedPath resolved;
  DWORD resolve_status = ResolveWindowsPath(path, &resolved);
  struct stat link_st;
  // With FILE_OPEN_REPARSE_POINT a symbolic link is opened as itself; lstat is used because it
  // does not follow the link. Everything else goes on to CreateFileW.
  if ((options & FILE_OPEN_REPARSE_POINT) && resolve_status == ERROR_SUCCESS && resolved.exists &&
      lstat(resolved.linux_path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    // A link can only be opened this way, not created anew or overwritten.
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return Finish(io, STATUS_ACCESS_DENIED);
    auto point = std::make_shared<ReparsePointObject>();
    point->linux_path = resolved.linux_path;
    HANDLE handle = AddKernelHandle(point);
    if (!handle) return Finish(io, STATUS_NO_MEMORY);
    *file = handle;
    return Finish(io, STATUS_SUCCESS, FILE_OPENED);
  }

  // Read before the open, which may create the file. The two type checks below also come first, so
  // a request of the wrong kind fails before CreateFileW can truncate or create something.
  DWORD existing = GetFileAttributesW(path.c_str());
  bool is_directory = existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY);
  if (is_directory && (options & FILE_NON_DIRECTORY_FILE)) return Finish(io, STATUS_FILE_IS_A_DIRECTORY);
  if (existing != INVALID_FILE_ATTRIBUTES && !is_directory && (options & FILE_DIRECTORY_FILE))
    return Finish(io, STATUS_NOT_A_DIRECTORY);

  DWORD flags = file_attributes & ~FILE_ATTRIBUTE_NORMAL;
  // CreateFileW opens a folder only with backup semantics, so the flag is added for existing
  // folders even when the caller did not ask.
  if (is_directory || (options & (FILE_OPEN_FOR_BACKUP_INTENT | FILE_DIRECTORY_FILE))) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (options & FILE_DELETE_ON_CLOSE) flags |= FILE_FLAG_DELETE_ON_CLOSE;
  if (options & FILE_WRITE_THROUGH) flags |= FILE_FLAG_WRITE_THROUGH;
  HANDLE handle = CreateFileW(path.c_str(), access, share_access, nullptr, win32_disposition, flags, 0);
  if (handle == INVALID_HANDLE_VALUE) return Finish(io, NtStatusFromWin32(GetLastError()));
  // The last error must be read before another call changes it: CREATE_ALWAYS and OPEN_ALWAYS
  // report an existing file there although they succeed. The attributes read earlier cover the
  // other dispositions.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS || existing != INVALID_FILE_ATTRIBUTES;
  // FILE_OVERWRITE_IF reports FILE_CREATED for a new file and FILE_OVERWRITTEN for an existing
  // one; FILE_SUPERSEDE on an existing file is tested before that, as it shares CREATE_ALWAYS.
  ULONG outcome = !existed                            ? FILE_CREATED
                  : disposition == FILE_SUPERSEDE     ? FILE_SUPERSEDED
                  : win32_disposition == CREATE_ALWAYS || win32_disposition == TRUNCATE_EXISTING ? FILE_OVERWRITTEN
                                                      : FILE_OPENED;
  *file = handle;
  return Finish(io, STATUS_SUCCESS, outcome);
}

NTSTATUS NtDeleteFile(OBJECT_ATTRIBUTES* attributes) {
  std::u16string name, path;
  NTSTATUS status = NameFromAttributes(attributes, &name);
  if (status == STATUS_SUCCESS) status = ObjectNameToWindowsPath(name, &path);
  if (status != STATUS_SUCCESS) return status;
  // Files and folders need different calls, so the kind is looked up first. A missing file already
  // ends here, ERROR_FILE_NOT_FOUND becoming STATUS_OBJECT_NAME_NOT_FOUND.
  DWORD current = GetFileAttributesW(path.c_str());
  if (current == INVALID_FILE_ATTRIBUTES) return NtStatusFromWin32(GetLastError());
  BOOL done = (current & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  return done ? STATUS_SUCCESS : NtStatusFromWin32(GetLastError());
}

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length,
                                FILE_INFORMATION_CLASS information_class) {
  // A null buffer is accepted with length 0; the length checks of each class then answer before
  // anything is written.
  if (!io || (!information && length)) return STATUS_INVALID_PARAMETER;
  if (std::dynamic_pointer_cast<ReparsePointObject>(KernelHandles().Get(file)))
    return Finish(io, STATUS_OBJECT_TYPE_MISMATCH);
  int fd = FileDescriptorOf(file);
  if (fd < 0) return Finish(io, STATUS_INVALID_HANDLE);
  switch (information_class) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return Finish(io, STATUS_INFO_LENGTH_MISMATCH);
      FILETIME creation{}, last_access{}, last_write{};
      if (!GetFileTime(file, &creation, &last_access, &last_write)) return Finish(io, NtStatusFromWin32(GetLastError()));
      // Times come from the handle, but attributes are asked for by path, so the descriptor is
      // first turned back into a Windows path.
      std::u16string path = WindowsPathOfHandle(file);
      DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return Finish(io, STATUS_UNSUCCESSFUL);
      FILE_BASIC_INFORMATION basic{};
      basic.CreationTime = FromFileTime(creation);
      basic.LastAccessTime = FromFileTime(last_access);
      basic.LastWriteTime = FromFileTime(last_write);
      basic.ChangeTime = basic.LastWriteTime;
      basic.FileAttributes = attributes;
      // Filled locally and copied as bytes, so the caller's buffer needs no particular alignment.
      std::memcpy(information, &basic, sizeof(basic));
      return Finish(io, STATUS_SUCCESS, sizeof(basic));
    }
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return Finish(io, STATUS_INFO_LENGTH_MISMATCH);
      struct stat st;
      if (fstat(fd, &st) != 0) return Finish(io, NtStatusFromWin32(ErrorFromErrno(errno)));
      FILE_STANDARD_INFORMATION standard{};
      bool directory = S_ISDIR(st.st_mode);
      standard.EndOfFile.QuadPart = directory ? 0 : st.st_size;
      // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
      // 4096 bytes. A sparse file can therefore show less allocated than its length.
      standard.AllocationSize.QuadPart = directory ? 0 : static_cast<LONGLONG>(st.st_blocks) * 512;
      standard.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      standard.Directory = directory ? 1 : 0;
      std::memcpy(information, &standard, sizeof(standard));
      return Finish(io, STATUS_SUCCESS, sizeof(standard));
    }
    case FileStreamInformation: {
      bool is_directory = false;
      std::vector<StreamEntry> streams = StreamsOf(fd, &is_directory);
      auto* out = static_cast<unsigned char*>(information);
      std::size_t at = 0, previous = 0;
      bool first = true;
      for (const StreamEntry& stream : streams) {
        std::size_t name_bytes = stream.name.size() * sizeof(WCHAR);
        std::size_t entry = offsetof(FILE_STREAM_INFORMATION, StreamName) + name_bytes;
        // Entries start at multiples of 8. With a 24-byte header, "::$DATA" takes 14 more bytes
        // and ends at 38, so the next entry starts at 40.
        std::size_t start = first ? 0 : AlignUp8(at);
        // Nothing fitting at all is STATUS_BUFFER_TOO_SMALL; running out later is
        // STATUS_BUFFER_OVERFLOW with the count of bytes already filled.
        if (start + entry > length) return Finish(io, first ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW, at);
        // The previous entry is linked only once this one is known to fit. The last entry written
        // keeps the zero from its header, which marks the end, so even a cut-off list can be
        // walked.
        if (!first) {
          ULONG next = static_cast<ULONG>(start - previous);
          std::memcpy(out + previous, &next, sizeof(next));
        }
        FILE_STREAM_INFORMATION header{};
        header.StreamNameLength = static_cast<ULONG>(name_bytes);
        header.StreamSize.QuadPart = static_cast<LONGLONG>(stream.size);
        header.StreamAllocationSize.QuadPart = static_cast<LONGLONG>(AlignUp8(stream.size));
        std::memcpy(out + start, &header, offsetof(FILE_STREAM_INFORMATION, StreamName));
        std::memcpy(out + start + offsetof(FILE_STREAM_INFORMATION, StreamName), stream.name.data(), name_bytes);
        previous = start;
        at = start + entry;
        first = false;
      }
      // A folder without named streams succeeds with 0 bytes, so callers must check the count
      // before reading an entry.
      return Finish(io, STATUS_SUCCESS, at);
    }
  }
  return Finish(io, STATUS_INVALID_INFO_CLASS);
}

NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length,
                              FILE_INFORMATION_CLASS information_class) {
  if (!io || !information) return STATUS_INVALID_PARAMETER;
  if (information_class != FileBasicInformation) return Finish(io, STATUS_INVALID_INFO_CLASS);
  if (length < sizeof(FILE_BASIC_INFORMATION)) return Finish(io, STATUS_INFO_LENGTH_MISMATCH);
  if (FileDescriptorOf(file) < 0) return Finish(io, STATUS_INVALID_HANDLE);
  FILE_BASIC_INFORMATION basic;
  std::memcpy(&basic, information, sizeof(basic));
  auto last_access = ToFileTime(basic.LastAccessTime);
  auto last_write = ToFileTime(basic.LastWriteTime);
  // SetFileTime is skipped when both times are to stay. Times go before attributes, so a failure
  // here leaves the attributes untouched, while a later failure leaves the new times in place.
  if ((last_access || last_write) &&
      !SetFileTime(file, nullptr, last_access ? &*last_access : nullptr, last_write ? &*last_write : nullptr))
    return Finish(io, NtStatusFromWin32(GetLastError()));
  // 0 keeps the attributes; FILE_ATTRIBUTE_NORMAL alone clears them.
  if (basic.FileAttributes != 0) {
    std::u16string path = WindowsPathOfHandle(file);
    if (path.empty()) return Finish(io, STATUS_UNSUCCESSFUL);
    if (!SetFileAttributesW(path.c_str(), basic.FileAttributes & ~FILE_ATTRIBUTE_NORMAL))
      return Finish(io, NtStatusFromWin32(GetLastError()));
  }
  return Finish(io, STATUS_SUCCESS);
}

NTSTATUS NtFsControlFile(HANDLE file, HANDLE event, void* apc_routine, void* /*apc_context*/, IO_STATUS_BLOCK* io,
                         ULONG code, void* /*in_buffer*/, ULONG /*in_size*/, void* out_buffer, ULONG out_size) {
  // The call finishes before it returns, so requests for completion through an event or a routine
  // are refused.
  if (!io || event || apc_routine) return STATUS_INVALID_PARAMETER;
  auto point = std::dynamic_pointer_cast<ReparsePointObject>(KernelHandles().Get(file));
  // An ordinary open file has no link data to give; a handle with neither a link object nor a
  // descriptor is invalid.
  if (!point) return Finish(io, FileDescriptorOf(file) >= 0 ? (code == FSCTL_GET_REPARSE_POINT ? STATUS_NOT_A_REPARSE_POINT
                                                                                              : STATUS_INVALID_DEVICE_REQUEST)
                                                            : STATUS_INVALID_HANDLE);
  if (code != FSCTL_GET_REPARSE_POINT) return Finish(io, STATUS_INVALID_DEVICE_REQUEST);
  char buffer[PATH_MAX];
  ssize_t n = readlink(point->linux_path.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return Finish(io, STATUS_NOT_A_REPARSE_POINT);
  std::string target(buffer, static_cast<std::size_t>(n));
  // A relative target counts from the link's own folder: "/a/b/link" pointing to "../c" gives
  // "/a/b/../c". Normalizing the Windows path below then folds the dots; if that fails, the
  // unfolded path is kept.
  if (target[0] != '/') {
    std::size_t slash = point->linux_path.rfind('/');
    target = point->linux_path.substr(0, slash == std::string::npos ? 0 : slash) + "/" + target;
  }
  std::u16string print = LinuxToWindowsPath(target), normal;
  if (!print.empty() && NormalizeWindowsPath(print, &normal) == ERROR_SUCCESS) print = normal;
  if (print.empty()) return Finish(io, STATUS_NOT_A_REPARSE_POINT);
  std::u16string substitute = u"\\??\\" + print;

  struct stat st;
  // stat follows the link, so a link to a folder is reported as a mount point. A link to a file,
  // or to nothing, is reported as a symbolic link.
  bool folder = stat(point->linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The symbolic-link layout carries a flags word before its names.
  const std::size_t names_at = folder ? 16 : 20;
  const std::size_t substitute_bytes = substitute.size() * sizeof(WCHAR);
  const std::size_t print_bytes = print.size() * sizeof(WCHAR);
  const std::size_t total = names_at + substitute_bytes + sizeof(WCHAR) + print_bytes + sizeof(WCHAR);
  // No room for the fixed part is STATUS_BUFFER_TOO_SMALL, no room for the names
  // STATUS_BUFFER_OVERFLOW. In both cases the output is left untouched.
  if (!out_buffer || out_size < names_at) return Finish(io, STATUS_BUFFER_TOO_SMALL);
  if (out_size < total || total > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Finish(io, STATUS_BUFFER_OVERFLOW);
  auto* out = static_cast<unsigned char*>(out_buffer);
  // The zeros also serve as the reserved field, the flags word and the two name terminators, none
  // of which is written below.
  std::memset(out, 0, total);
  auto put16 = [&](std::size_t at, std::size_t value) {
    WORD word = static_cast<WORD>(value);
    std::memcpy(out + at, &word, sizeof(word));
  };
  DWORD tag = folder ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
  std::memcpy(out, &tag, sizeof(tag));
  // The length field leaves out the 8-byte header. For the 44-byte example the fields are 36, then
  // offset 0 and length 16 for the substitute name, and offset 18 and length 8 for the print name.
  // Offsets count from the start of the names.
  put16(4, total - 8);
  put16(8, 0);
  put16(10, substitute_bytes);
  put16(12, substitute_bytes + sizeof(WCHAR));
  put16(14, print_bytes);
  std::memcpy(out + names_at, substitute.data(), substitute_bytes);
  std::memcpy(out + names_at + substitute_bytes + sizeof(WCHAR), print.data(), print_bytes);
  return Finish(io, STATUS_SUCCESS, total);
}

// ---- Symbolic links ----------------------------------------------------------

NTSTATUS NtOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK /*access*/, OBJECT_ATTRIBUTES* attributes) {
  if (!link) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  NTSTATUS status = NameFromAttributes(attributes, &name);
  if (status != STATUS_SUCCESS) return status;
  // The status is meaningful only when there is no target; a device volume gives
  // STATUS_OBJECT_TYPE_MISMATCH, an unknown name STATUS_OBJECT_NAME_NOT_FOUND.
  auto target = SymbolicLinkTarget(name, &status);
  if (!target) return status;
  HANDLE handle = AddKernelHandle(std::make_shared<SymbolicLinkObject>(*target));
  if (!handle) return STATUS_NO_MEMORY;
  *link = handle;
  return STATUS_SUCCESS;
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returned_length) {
  auto object = std::dynamic_pointer_cast<SymbolicLinkObject>(KernelHandles().Get(link));
  // The second lookup tells a live handle of another kind from one that does not exist.
  if (!object) return KernelHandles().Get(link) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
  if (!target) return STATUS_INVALID_PARAMETER;
  std::size_t bytes = object->target.size() * sizeof(WCHAR);
  if (bytes > target->MaximumLength || !target->Buffer) {
    if (returned_length) *returned_length = static_cast<ULONG>(bytes);
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(target->Buffer, object->target.data(), bytes);
  target->Length = static_cast<USHORT>(bytes);
  ULONG written = static_cast<ULONG>(bytes);
  // The terminator is added only if it fits, and Length never counts it. "\Device\HarddiskVolume3"
  // has 46 bytes: a 46-byte buffer gets just those and reports 46, one of 48 bytes or more reports
  // 48.
  if (bytes + sizeof(WCHAR) <= target->MaximumLength) {
    target->Buffer[object->target.size()] = 0;
    written += sizeof(WCHAR);
  }
  if (returned_length) *returned_length = written;
  return STATUS_SUCCESS;
}

NTSTATUS NtClose(HANDLE handle) { return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

// ---- DOS devices -------------------------------------------------------------

DWORD QueryDosDeviceW(LPCWSTR device_name, LPWSTR target_path, DWORD max_chars) {
  std::u16string text;
  if (!device_name) {
    // Every name, each terminated, then one more terminator.
    for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
      bool is_volume;
      // Overridden letters are listed even without a drive. With only C: and D: the result is
      // "C:", zero, "D:", zero and a final zero, 7 characters.
      if (DosDeviceTarget(letter, &is_volume)) text += std::u16string(1, letter) + u":" + u'\0';
    }
  } else {
    std::u16string_view name(device_name);
    bool is_volume;
    std::optional<std::u16string> target;
    // Only the two-character form is known; "C:\" with its backslash is not found.
    if (name.size() == 2 && IsLetter(name[0]) && name[1] == u':') target = DosDeviceTarget(name[0], &is_volume);
    if (!target) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    text = *target + u'\0';
  }
  // Ends the list in both branches, so a single target carries two terminators and both count
  // towards the returned length. "\Device\HarddiskVolume3" returns 23 + 2 = 25.
  text += u'\0';
  if (!target_path || text.size() > max_chars) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target_path, text.data(), text.size() * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

BOOL DefineDosDeviceW(DWORD flags, LPCWSTR device_name, LPCWSTR target_path) {
  std::u16string_view name = device_name ? std::u16string_view(device_name) : std::u16string_view();
  // A target is required only when defining; removal ignores it.
  if (name.size() != 2 || !IsLetter(name[0]) || name[1] != u':' ||
      (!(flags & DDD_REMOVE_DEFINITION) && (!target_path || !*target_path))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(DeviceMutex());
  auto& entry = DosOverrides()[UpperLetter(name[0]) - u'A'];
  if (flags & DDD_REMOVE_DEFINITION) {
    // Drops the override, so the letter falls back to the drive table. Removing one that was never
    // set also succeeds.
    entry.reset();
  } else if (flags & DDD_RAW_TARGET_PATH) {
    entry = std::u16string(target_path);
  } else {
    entry = u"\\??\\" + std::u16string(target_path);
  }
  return TRUE;
}

// ---- Threads, processes and impersonation ----------------------------------

HANDLE OpenThread(DWORD /*access*/, BOOL /*inherit*/, DWORD thread_id) {
  char path[64];
  // /proc answers for thread ids as well as process ids, and for other processes too. The handle
  // keeps only the id, so SetThreadToken still checks whose thread it is.
  std::snprintf(path, sizeof(path), "/proc/%u", static_cast<unsigned>(thread_id));
  if (thread_id == 0 || access(path, F_OK) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return AddKernelHandle(std::make_shared<ThreadReference>(thread_id));
}

BOOL DuplicateTokenEx(HANDLE token, DWORD /*access*/, SECURITY_ATTRIBUTES* /*attributes*/,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* new_token) {
  if (!new_token || level < SecurityAnonymous || level > SecurityDelegation ||
      (type != TokenPrimary && type != TokenImpersonation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsToken(token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Tokens do not change once made, so the copy may share the object.
  HANDLE copy = AddKernelHandle(KernelHandles().Get(token));
  if (!copy) return FALSE;
  *new_token = copy;
  return TRUE;
}

BOOL DuplicateToken(HANDLE token, SECURITY_IMPERSONATION_LEVEL level, HANDLE* new_token) {
  return DuplicateTokenEx(token, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation, new_token);
}

// A null `thread` means the calling thread, and a null token ends the impersonation. All checks
// come before the table is touched, so a failed call leaves the current token in place.
BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
  DWORD tid = GetCurrentThreadId();
  if (thread && !ThreadIdOf(*thread, &tid)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The token table belongs to this process, so an entry for another process's thread would have
  // no effect there.
  if (!ThreadOfOurs(tid)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::shared_ptr<KernelObject> object;
  if (token) {
    if (!IsToken(token)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    object = KernelHandles().Get(token);
  }
  // The guard belongs to the thread that runs this line. Given another thread's id, it would drop
  // that thread's token when this one ends.
  if (tid == GetCurrentThreadId()) {
    thread_local ThreadTokenGuard guard;
    guard.tid = tid;
  }
  std::lock_guard<std::mutex> lock(TokenMutex());
  if (object) {
    ThreadTokens()[tid] = std::move(object);
  } else {
    ThreadTokens().erase(tid);
  }
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) { return SetThreadToken(nullptr, token); }

BOOL RevertToSelf() { return SetThreadToken(nullptr, 0); }

// Null both for a thread that is not impersonating and for a handle that is no thread. The pointer
// is copied under the lock, so the token stays alive even if the thread reverts right afterwards.
std::shared_ptr<KernelObject> ImpersonationTokenOf(HANDLE thread) {
  DWORD tid;
  if (!ThreadIdOf(thread, &tid)) return nullptr;
  std::lock_guard<std::mutex> lock(TokenMutex());
  auto it = ThreadTokens().find(tid);
  return it == ThreadTokens().end() ? nullptr : it->second;
}

}  // namespace win
