#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_streams.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/served_devices.h"
#include "platform/system.h"
#include "platform/restart.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"

namespace win {

namespace {

// ---------------------------------------------------------------------------
// Access rights, as the sharing rules see them.

constexpr unsigned kRightRead = FILE_SHARE_READ;
constexpr unsigned kRightWrite = FILE_SHARE_WRITE;
constexpr unsigned kRightDelete = FILE_SHARE_DELETE;
constexpr unsigned kAllRights = kRightRead | kRightWrite | kRightDelete;

DWORD MapGenericAccess(DWORD access) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

bool CanRead(DWORD mapped) { return mapped & (FILE_READ_DATA | FILE_EXECUTE); }
bool CanWrite(DWORD mapped) { return mapped & (FILE_WRITE_DATA | FILE_APPEND_DATA); }

// Only data access and delete take part in sharing; an open for attributes
// alone neither conflicts nor is conflicted with, as on Windows.
unsigned RightsOf(DWORD mapped) {
  unsigned rights = 0;
  if (CanRead(mapped)) rights |= kRightRead;
  if (CanWrite(mapped)) rights |= kRightWrite;
  if (mapped & DELETE) rights |= kRightDelete;
  return rights;
}

// ---------------------------------------------------------------------------
// Attributes in the extended attribute.

constexpr char kAttributeName[] = "user.orvex.attrib";
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void EncodeFixed32(unsigned char* out, DWORD value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

DWORD DecodeFixed32(const unsigned char* in) {
  DWORD value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<DWORD>(in[i]) << (8 * i);
  return value;
}

std::optional<DWORD> ReadStoredAttributes(const std::string& path) {
  unsigned char bytes[4];
  if (getxattr(path.c_str(), kAttributeName, bytes, sizeof(bytes)) != 4) return std::nullopt;
  return DecodeFixed32(bytes) & kStoredAttributes;
}

bool IsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// fd >= 0 writes through the descriptor, else through the path.
DWORD WriteStoredAttributes(int fd, const std::string& path, DWORD value, bool is_directory) {
  value &= kStoredAttributes;
  unsigned char bytes[4];
  EncodeFixed32(bytes, value);
  int rc = fd >= 0 ? fsetxattr(fd, kAttributeName, bytes, sizeof(bytes), 0) : -1;
  // A path descriptor takes no attributes; the path does.
  if (fd < 0 || (rc != 0 && errno == EBADF)) rc = setxattr(path.c_str(), kAttributeName, bytes, sizeof(bytes), 0);
  if (rc == 0) return ERROR_SUCCESS;
  int error = errno;
  // Where the file system keeps no extended attributes, only the value a
  // bare entry reads as can be "stored".
  if (IsUnsupported(error)) {
    DWORD bare = is_directory ? 0 : FILE_ATTRIBUTE_ARCHIVE;
    return value == bare || (!is_directory && value == 0) ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
  }
  return ErrorFromErrno(error);
}

// A FIFO, socket or device node reads as a device, so that no caller takes
// it for a file whose content it can read to the end.
DWORD AttributesFrom(bool is_directory, std::optional<DWORD> stored, bool is_device = false) {
  DWORD attributes = stored ? *stored : (is_directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  if (is_directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (is_device) attributes |= FILE_ATTRIBUTE_DEVICE;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool IsReadOnly(const std::string& path) {
  auto stored = ReadStoredAttributes(path);
  return stored && (*stored & FILE_ATTRIBUTE_READONLY);
}

// ---------------------------------------------------------------------------
// Entry information.

struct EntryInfo {
  bool is_directory = false;
  bool is_device = false;  // neither a regular file nor a folder nor a link
  bool is_link = false;  // a symbolic link; the rest describes its target when it has one
  ULONGLONG size = 0;
  FILETIME creation{};
  FILETIME access{};
  FILETIME write{};
};

FILETIME FromStatx(const struct statx_timestamp& t) {
  return FileTimeFromUnixNanos(static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
}

EntryInfo InfoFrom(const struct statx& sx) {
  EntryInfo info;
  info.is_directory = S_ISDIR(sx.stx_mode);
  info.is_device = !info.is_directory && !S_ISREG(sx.stx_mode) && !S_ISLNK(sx.stx_mode);
  info.size = info.is_directory ? 0 : sx.stx_size;
  info.write = FromStatx(sx.stx_mtime);
  info.access = FromStatx(sx.stx_atime);
  // Without a birth time the last write is the best creation time we have.
  info.creation = (sx.stx_mask & STATX_BTIME) ? FromStatx(sx.stx_btime) : info.write;
  return info;
}

// Follows links; a dangling link answers for itself.
bool EntryInfoOf(const std::string& path, EntryInfo* info) {
  struct statx sx;
  unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) return false;
  const bool is_link = S_ISLNK(sx.stx_mode);
  struct statx target;
  if (is_link && statx(AT_FDCWD, path.c_str(), 0, mask, &target) == 0) sx = target;
  *info = InfoFrom(sx);
  info->is_link = is_link;
  return true;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Share records.
//
// Per file (dev:ino) a record file. Every open holds OFD read locks on bytes
// that say which rights it holds and which it denies; OFD locks belong to
// one open file description, so they conflict between opens of one process
// as between processes, and vanish when the holder dies. An open takes an
// exclusive lock on the guard byte, looks for conflicts with F_OFD_GETLK,
// takes its bytes and drops the guard. The record file is removed by the
// last user, under a lock on the whole file.
//
// Whoever can open a record can take its locks, so records live in a
// folder only the installation's users can enter: "g<gid>" below the shared
// folder, of the installation root's group, mode 2770 (as named objects
// give their rights to that group). A process outside the group keeps its
// records in "u<uid>", its own: it shares with its own processes only, and
// can make no other user's file look held.

constexpr off_t kGuardByte = 0;
constexpr off_t kHoldBase = 1;  // + 0 read, + 1 write, + 2 delete
constexpr off_t kDenyBase = 4;
// Guards are held for a few system calls; one held longer than this is
// not waited for (the open fails with a sharing violation).
constexpr int kGuardWaitMs = 1000;

off_t RightIndex(unsigned right) { return right == kRightRead ? 0 : right == kRightWrite ? 1 : 2; }

bool InGroup(gid_t gid) {
  if (geteuid() == 0 || getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  n = getgroups(n, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Moves a folder someone else put in our way to a name of its own; only
// root may (the shared folders are sticky).
bool MoveAside(int parent, const char* name) {
  if (geteuid() != 0) return false;
  static std::atomic<unsigned> counter{0};
  char aside[64];
  std::snprintf(aside, sizeof(aside), ".untrusted-%d-%u", static_cast<int>(getpid()), ++counter);
  return renameat(parent, name, parent, aside) == 0;
}

// The shared folders that hold the record folders: every user may make
// one in them, nobody may remove another's (mode 1777). Whoever owns one
// could move our folder away, never put one of theirs in its place.
std::vector<int> OpenShareTops() {
  std::vector<int> tops;
  for (const char* candidate : {"/dev/shm/orvex-share", "/tmp/orvex-share"}) {
    std::string parent(candidate, std::strrchr(candidate, '/') - candidate);
    if (!IsDirectoryPath(parent)) continue;
    if (mkdir(candidate, 01777) == 0) chmod(candidate, 01777);  // past the umask
    int fd = open(candidate, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) tops.push_back(fd);
  }
  return tops;
}

// Nobody outside those it is meant for can enter a record folder, change
// its rights or give it away.
bool TrustedRecordFolder(const struct stat& st, bool group_folder, gid_t gid) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (group_folder) return st.st_gid == gid && (st.st_mode & 0007) == 0;
  return st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

int OpenRecordFolder(int top, bool group_folder, gid_t gid) {
  char name[32];
  if (group_folder) {
    std::snprintf(name, sizeof(name), "g%u", static_cast<unsigned>(gid));
  } else {
    std::snprintf(name, sizeof(name), "u%u", static_cast<unsigned>(geteuid()));
  }
  const mode_t mode = group_folder ? 02770 : 0700;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // Made whole under a name of its own, so that nobody finds it with
      // the wrong group or rights.
      static std::atomic<unsigned> counter{0};
      char made[64];
      std::snprintf(made, sizeof(made), ".new-%d-%u", static_cast<int>(getpid()), ++counter);
      if (mkdirat(top, made, 0700) == 0) {
        int new_fd = openat(top, made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (new_fd >= 0) {
          if (group_folder) (void)fchown(new_fd, static_cast<uid_t>(-1), gid);
          fchmod(new_fd, mode);
          close(new_fd);
        }
        if (renameat2(top, made, top, name, RENAME_NOREPLACE) != 0) unlinkat(top, made, AT_REMOVEDIR);
      }
      fd = openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
      // Ours from before: put its group and rights right again.
      if (group_folder && st.st_gid != gid) (void)fchown(fd, static_cast<uid_t>(-1), gid);
      if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
      fstat(fd, &st);
    }
    if (fd >= 0 && TrustedRecordFolder(st, group_folder, gid)) return fd;
    if (fd >= 0) close(fd);
    if (!MoveAside(top, name)) break;
  }
  return -1;
}

// The installation's group: the group of its root folder.
std::optional<gid_t> InstallationGroup() {
  struct stat st;
  if (stat(InstallRoot().c_str(), &st) != 0) return std::nullopt;
  return st.st_gid;
}

// The folder this process keeps records in (a descriptor kept for the
// process's life); -1 when no trusted one can be had.
int RecordFolder() {
  static std::mutex lock;
  static std::uint64_t generation = 0;
  static int current = -1;
  static std::vector<std::pair<long long, int>> opened;  // folder key (gid, or -1 - uid) and descriptor
  std::lock_guard<std::mutex> guard(lock);
  if (generation == InstallRootGeneration() && current >= 0) return current;
  static const std::vector<int> tops = OpenShareTops();
  std::optional<gid_t> gid = InstallationGroup();
  const bool group_folder = gid && InGroup(*gid);
  const long long key = group_folder ? static_cast<long long>(*gid) : -1 - static_cast<long long>(geteuid());
  current = -1;
  for (const auto& [k, fd] : opened)
    if (k == key) current = fd;
  // Outside the group, or its folder taken by someone else: our own.
  for (int top : tops) {
    if (current < 0 && group_folder) current = OpenRecordFolder(top, true, *gid);
    if (current < 0) current = OpenRecordFolder(top, false, 0);
    if (current >= 0) break;
  }
  if (current >= 0 && std::none_of(opened.begin(), opened.end(), [&](const auto& e) { return e.second == current; }))
    opened.emplace_back(key, current);
  generation = InstallRootGeneration();
  return current;
}

bool SetRangeLock(int fd, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A pause that grows from 20 µs to 2 ms; false once `deadline` (steady
// milliseconds) has passed.
bool PauseBefore(std::int64_t deadline, long* pause_us) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= deadline) return false;
  struct timespec pause = {0, *pause_us * 1000};
  nanosleep(&pause, nullptr);
  *pause_us = std::min(*pause_us * 2, 2000L);
  return true;
}

std::int64_t DeadlineAfter(int ms) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000 + ms;
}

bool ByteLockedByOther(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // cannot tell: assume taken
  return lock.l_type != F_UNLCK;
}

// A file's record is named by its device and inode.
std::string ShareRecordKey(dev_t dev, ino_t ino) {
  char key[64];
  std::snprintf(key, sizeof(key), "%llx-%llx", static_cast<unsigned long long>(dev),
                static_cast<unsigned long long>(ino));
  return key;
}

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

class ShareRecord {
 public:
  ShareRecord() = default;
  ShareRecord(const ShareRecord&) = delete;
  ShareRecord& operator=(const ShareRecord&) = delete;
  ~ShareRecord() { Release(); }

  // Opens the record of the file (of one of its named streams when
  // `stream_key` is given) and takes its guard, waiting a bounded time.
  DWORD OpenGuarded(dev_t dev, ino_t ino, std::string_view stream_key = {}) {
    Release();
    const int folder = RecordFolder();
    if (folder < 0) return ERROR_ACCESS_DENIED;
    std::string name = ShareRecordKey(dev, ino) + std::string(stream_key);
    const std::int64_t deadline = DeadlineAfter(kGuardWaitMs);
    long pause_us = 20;
    // A Ctrl-C cancels the wait: its signal cuts a pause short.
    CancellableCall call;
    for (;;) {
      if (call.Cancelled()) return ERROR_OPERATION_ABORTED;
      int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0660);
      if (fd < 0) {
        // EACCES: another user of the group made it a moment ago and has
        // not opened it to the group yet.
        if (errno == EACCES && PauseBefore(deadline, &pause_us)) continue;
        return errno == EACCES ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
      }
      struct stat held;
      if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink > 1) {
        close(fd);
        return ERROR_ACCESS_DENIED;
      }
      if (held.st_uid == geteuid() && (held.st_mode & 0777) != 0660) fchmod(fd, 0660);
      bool locked;
      while (!(locked = SetRangeLock(fd, F_WRLCK, kGuardByte, 1)) && (errno == EAGAIN || errno == EACCES) &&
             !call.Cancelled() && PauseBefore(deadline, &pause_us)) {
      }
      if (!locked) {
        int error = errno;
        close(fd);
        if (call.Cancelled()) return ERROR_OPERATION_ABORTED;
        return error == EAGAIN || error == EACCES ? ERROR_SHARING_VIOLATION : ErrorFromErrno(error);
      }
      // The last user may have removed the record between our open and our
      // lock; then start again on a fresh one.
      struct stat named;
      if (fstat(fd, &held) == 0 && held.st_nlink > 0 &&
          fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameEntry(held, named)) {
        fd_ = fd;
        folder_ = folder;
        name_ = std::move(name);
        return ERROR_SUCCESS;
      }
      close(fd);
      if (!PauseBefore(deadline, &pause_us)) return ERROR_SHARING_VIOLATION;
    }
  }

  // Whether another open denies any of `rights`.
  bool DeniedByOthers(unsigned rights) const {
    for (unsigned r : {kRightRead, kRightWrite, kRightDelete})
      if ((rights & r) && ByteLockedByOther(fd_, kDenyBase + RightIndex(r))) return true;
    return false;
  }

  // Whether another open holds any of `rights`.
  bool HeldByOthers(unsigned rights) const {
    for (unsigned r : {kRightRead, kRightWrite, kRightDelete})
      if ((rights & r) && ByteLockedByOther(fd_, kHoldBase + RightIndex(r))) return true;
    return false;
  }

  bool Take(unsigned rights, unsigned denied) {
    for (unsigned r : {kRightRead, kRightWrite, kRightDelete}) {
      if ((rights & r) && !SetRangeLock(fd_, F_RDLCK, kHoldBase + RightIndex(r), 1)) return false;
      if ((denied & r) && !SetRangeLock(fd_, F_RDLCK, kDenyBase + RightIndex(r), 1)) return false;
    }
    return true;
  }

  void ReleaseGuard() {
    if (fd_ >= 0) SetRangeLock(fd_, F_UNLCK, kGuardByte, 1);
  }

  void Release() {
    if (fd_ < 0) return;
    // Nobody else has any byte (not even the guard): the record is ours to
    // remove. Openers that already opened it find it unlinked and retry.
    if (SetRangeLock(fd_, F_WRLCK, 0, 0)) {
      struct stat held, named;
      if (fstat(fd_, &held) == 0 && fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          SameEntry(held, named))
        unlinkat(folder_, name_.c_str(), 0);
    }
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int folder_ = -1;  // RecordFolder's, never closed
  std::string name_;
};

// What an open holds and denies of a file in its record. Holding others
// off is for those who may change the file: the open of a user who can
// only read it takes nothing, so it can neither deny others' opens nor,
// by being held, turn away an open that does not share it (a clean's
// exclusive open, a delete). It still yields to what others deny.
struct ShareClaim {
  unsigned rights;
  unsigned denied;
};

ShareClaim ClaimFor(const std::string& path, DWORD mapped, DWORD share_mode) {
  const unsigned rights = RightsOf(mapped);
  if (rights == 0) return {0, 0};
  if (CanWrite(mapped) || geteuid() == 0 || faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0)
    return {rights, ~share_mode & kAllRights};
  return {0, 0};
}

// Takes the guards of two records in a fixed order, so two processes moving
// files onto each other cannot wait on each other.
DWORD OpenTwoGuarded(const struct stat& a, ShareRecord* ra, const struct stat& b, ShareRecord* rb) {
  bool a_first = a.st_dev < b.st_dev || (a.st_dev == b.st_dev && a.st_ino <= b.st_ino);
  DWORD status = a_first ? ra->OpenGuarded(a.st_dev, a.st_ino) : rb->OpenGuarded(b.st_dev, b.st_ino);
  if (status != ERROR_SUCCESS) return status;
  return a_first ? rb->OpenGuarded(b.st_dev, b.st_ino) : ra->OpenGuarded(a.st_dev, a.st_ino);
}

// ---------------------------------------------------------------------------
// Kernel objects.

class FileObject : public KernelObject {
 public:
  ~FileObject() override {
    if (delete_on_close) {
      struct stat st;
      if (lstat(linux_path.c_str(), &st) == 0 && st.st_ino == ino && st.st_dev == dev) {
        if (directory) {
          rmdir(linux_path.c_str());
        } else {
          unlink(linux_path.c_str());
        }
      }
    }
    if (fd >= 0) close(fd);
  }

  int fd = -1;
  std::string linux_path;
  DWORD access = 0;  // generic rights mapped to specific ones
  bool directory = false;
  bool delete_on_close = false;
  dev_t dev = 0;
  ino_t ino = 0;
  ShareRecord share;
};

struct FoundEntry {
  std::u16string name;
  std::string linux_path;
};

class FindObject : public KernelObject {
 public:
  std::vector<FoundEntry> entries;
  std::size_t next = 0;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

std::shared_ptr<FileObject> FileOf(HANDLE handle) { return KernelHandleAs<FileObject>(handle); }

DWORD ResolveExisting(LPCWSTR name, ResolvedPath* resolved) {
  if (!name) return ERROR_PATH_NOT_FOUND;
  DWORD status = ResolveWindowsPath(name, resolved);
  if (status != ERROR_SUCCESS) return status;
  if (!resolved->exists) return NotFoundError(*resolved);
  return ERROR_SUCCESS;
}

// A resolved entry as a folder held open and a name in it. Below a walk's
// link-free folder each folder on the way is opened without following a
// link, so that a folder swapped for a link since the path was resolved
// cannot send the call elsewhere; other paths stay whole.
class EntryAt {
 public:
  EntryAt() = default;
  EntryAt(const EntryAt&) = delete;
  EntryAt& operator=(const EntryAt&) = delete;
  ~EntryAt() {
    if (fd_ >= 0) close(fd_);
  }
  DWORD Open(const ResolvedPath& resolved) {
    const std::string& path = resolved.linux_path;
    if (resolved.link_free_at == 0) {
      name_ = path;
      return ERROR_SUCCESS;
    }
    // The link-free folder itself is taken as it was named.
    int fd = open(path.substr(0, resolved.link_free_at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno);
    std::string_view rest(path);
    rest.remove_prefix(resolved.link_free_at);
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
      const std::string part(rest.substr(0, slash));
      const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int error = errno;
      close(fd);
      if (next < 0) {
        if (error == ENOTDIR || error == ELOOP) return ERROR_CANT_RESOLVE_FILENAME;
        return error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error);
      }
      fd = next;
    }
    fd_ = fd;
    name_ = std::string(rest);
    return ERROR_SUCCESS;
  }
  int folder() const { return fd_; }
  const char* name() const { return name_.c_str(); }
  // Another name in the same folder (a change of case).
  void Rename(const std::string& name) {
    name_ = fd_ == AT_FDCWD ? name_.substr(0, name_.rfind('/') + 1) + name : name;
  }
  // No link is followed in the last component below a link-free folder.
  int NoFollow() const { return fd_ == AT_FDCWD ? 0 : O_NOFOLLOW; }

 private:
  int fd_ = AT_FDCWD;
  std::string name_;
};

int OpenFlagsFor(DWORD mapped, DWORD flags) {
  int open_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool read = CanRead(mapped), write = CanWrite(mapped);
  open_flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (write && (mapped & FILE_APPEND_DATA) && !(mapped & FILE_WRITE_DATA)) open_flags |= O_APPEND;
  if (flags & FILE_FLAG_WRITE_THROUGH) open_flags |= O_DSYNC;
  return open_flags;
}

}  // namespace

ClientFileIds::ClientFileIds() {
  if (!ImpersonatedIdentity(&uid_, &gids_)) return;
  const int count = getgroups(0, nullptr);
  saved_groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0 && getgroups(count, saved_groups_.data()) != count) saved_groups_.clear();
  active_ = !(uid_ == geteuid() && gids_[0] == getegid() &&
              std::vector<gid_t>(gids_.begin() + 1, gids_.end()) == saved_groups_);
}

ClientFileIds::~ClientFileIds() {
  if (!entered_) return;
  syscall(SYS_setfsuid, geteuid());
  syscall(SYS_setfsgid, getegid());
  syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
}

bool ClientFileIds::Enter() {
  if (!active_) return true;
  entered_ = true;
  bool ok = syscall(SYS_setgroups, gids_.size() - 1, gids_.data() + 1) == 0;
  syscall(SYS_setfsgid, gids_[0]);
  ok = ok && static_cast<gid_t>(syscall(SYS_setfsgid, -1)) == gids_[0];
  syscall(SYS_setfsuid, uid_);
  return ok && static_cast<uid_t>(syscall(SYS_setfsuid, -1)) == uid_;
}

namespace {

// Opens for the access asked; an open for attributes alone falls back to a
// path descriptor where the file cannot be read.
int OpenForAccess(const EntryAt& entry, int open_flags, DWORD mapped, mode_t mode) {
  ClientFileIds client;
  int folder = entry.folder();
  std::string name = entry.name();
  int parent = -1;
  if (client.active() && folder == AT_FDCWD && name.find('/') != std::string::npos) {
    // The way to the file is the process's to pass.
    const std::size_t slash = name.rfind('/');
    parent = open(slash == 0 ? "/" : name.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return -1;
    folder = parent;
    name = name.substr(slash + 1);
  }
  struct ParentFolder {
    int fd;
    ~ParentFolder() {
      if (fd >= 0) close(fd);
    }
  } parent_folder{parent};
  if (!client.Enter()) {
    errno = EACCES;
    return -1;
  }
  const int no_follow = entry.NoFollow();
  int fd = openat(folder, name.c_str(), open_flags | no_follow, mode);
  if (fd < 0 && errno == EACCES && !CanRead(mapped) && !CanWrite(mapped) && !(open_flags & O_CREAT))
    fd = openat(folder, name.c_str(), O_PATH | O_CLOEXEC | no_follow);
  // Only a regular file blocks as it should: a FIFO, socket or device stays
  // non-blocking, so that no read of the layer waits on one for ever.
  struct stat st;
  if (fd >= 0 && (open_flags & O_NONBLOCK) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int current = fcntl(fd, F_GETFL);
    if (current >= 0) fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  }
  return fd;
}

DWORD CreateFileObject(LPCWSTR name, DWORD desired_access, DWORD share_mode, DWORD disposition, DWORD flags,
                       std::shared_ptr<FileObject>* result, bool* existed) {
  if (!name) return ERROR_PATH_NOT_FOUND;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  DWORD mapped = MapGenericAccess(desired_access);
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) mapped |= DELETE;
  if (disposition == TRUNCATE_EXISTING && !(mapped & FILE_WRITE_DATA)) return ERROR_INVALID_PARAMETER;

  ResolvedPath resolved;
  DWORD status = ResolveWindowsPath(name, &resolved);
  if (status != ERROR_SUCCESS) return status;
  const std::string& path = resolved.linux_path;
  DWORD given_attributes = flags & kStoredAttributes & ~FILE_ATTRIBUTE_ARCHIVE;
  EntryAt entry;
  status = entry.Open(resolved);
  if (status != ERROR_SUCCESS) return status;

  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat st;
    bool exists = resolved.exists && stat(path.c_str(), &st) == 0;
    bool is_directory = exists && S_ISDIR(st.st_mode);
    bool created = false;
    int fd = -1;
    if (is_directory) {
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return ERROR_ACCESS_DENIED;
      if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
      if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) return ERROR_ACCESS_DENIED;
      if ((flags & FILE_FLAG_DELETE_ON_CLOSE) && IsReadOnly(path)) return ERROR_ACCESS_DENIED;
      fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return ErrorFromErrno(errno);
    } else if (exists) {
      if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
      bool overwrite = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
      auto stored = ReadStoredAttributes(path);
      DWORD current = stored.value_or(FILE_ATTRIBUTE_ARCHIVE);
      if ((current & FILE_ATTRIBUTE_READONLY) &&
          (CanWrite(mapped) || overwrite || (flags & FILE_FLAG_DELETE_ON_CLOSE)))
        return ERROR_ACCESS_DENIED;
      // As documented: overwriting a hidden or system file needs the same
      // attributes in the call.
      if (disposition == CREATE_ALWAYS) {
        DWORD guarded = current & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if ((given_attributes & guarded) != guarded) return ERROR_ACCESS_DENIED;
      }
      fd = OpenForAccess(entry, OpenFlagsFor(mapped, flags), mapped, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // removed meanwhile: look again
        return ErrorFromErrno(errno);
      }
    } else {
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return NotFoundError(resolved);
      if (!resolved.parent_exists) return ERROR_PATH_NOT_FOUND;
      if (resolved.is_device || resolved.is_root) return ERROR_ACCESS_DENIED;
      fd = OpenForAccess(entry, OpenFlagsFor(mapped, flags) | O_CREAT | O_EXCL, mapped, 0666);
      if (fd < 0) {
        if (errno == EEXIST) {
          if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
          resolved.exists = true;  // made by someone else meanwhile: open it
          continue;
        }
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
      }
      created = true;
    }

    auto object = std::make_shared<FileObject>();
    object->fd = fd;
    object->linux_path = path;
    object->access = mapped;
    object->directory = is_directory;
    if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    object->dev = st.st_dev;
    object->ino = st.st_ino;

    bool overwrite = !created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    unsigned rights = RightsOf(mapped);
    // Truncation writes, so it must be shared as a write would be.
    unsigned checked = rights | (overwrite ? kRightWrite : 0u);
    bool guarded = false;
    ShareClaim claim{0, 0};
    if (checked != 0) {
      status = object->share.OpenGuarded(st.st_dev, st.st_ino);
      if (status != ERROR_SUCCESS) return status;
      guarded = true;
      claim = ClaimFor(path, mapped, share_mode);
      if (object->share.DeniedByOthers(checked) || object->share.HeldByOthers(claim.denied)) {
        if (created) unlink(path.c_str());
        return ERROR_SHARING_VIOLATION;
      }
      if (claim.rights != 0 && !object->share.Take(claim.rights, claim.denied)) return ErrorFromErrno(errno);
    }
    if (overwrite) {
      // Under the guard, so no open that denies writing slips in first.
      int rc = CanWrite(mapped) ? ftruncate(fd, 0) : truncate(path.c_str(), 0);
      if (rc != 0) return ErrorFromErrno(errno);
    }
    if (guarded) {
      if (claim.rights == 0) {
        object->share.Release();
      } else {
        object->share.ReleaseGuard();
      }
    }
    if (created || disposition == CREATE_ALWAYS) {
      // New and overwritten files take the attributes asked for, with
      // archive; a bare file reads as archive already.
      DWORD value = given_attributes | FILE_ATTRIBUTE_ARCHIVE;
      if (value != FILE_ATTRIBUTE_ARCHIVE || !created) {
        status = WriteStoredAttributes(fd, path, value, false);
        if (status != ERROR_SUCCESS && created) {
          object->delete_on_close = true;
          return status;
        }
      }
    }
    // Only now: an open that fails on the way must not delete the file.
    object->delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    *existed = !created;
    *result = std::move(object);
    return ERROR_SUCCESS;
  }
  return ERROR_SHARING_VIOLATION;
}

// Opens a named stream of the file at `base`. Opens that create the stream
// make a missing file first, empty, as NTFS does.
DWORD CreateStreamObject(const std::u16string& base, const std::u16string& stream, DWORD desired_access,
                         DWORD share_mode, DWORD disposition, DWORD flags, std::shared_ptr<StreamFile>* result,
                         bool* existed) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  DWORD mapped = MapGenericAccess(desired_access);
  const bool delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (delete_on_close) mapped |= DELETE;
  if (disposition == TRUNCATE_EXISTING && !(mapped & FILE_WRITE_DATA)) return ERROR_INVALID_PARAMETER;

  ResolvedPath resolved;
  DWORD status = ResolveWindowsPath(base, &resolved);
  if (status != ERROR_SUCCESS) return status;
  const std::string& path = resolved.linux_path;
  bool file_created = false;
  if (!resolved.exists) {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return NotFoundError(resolved);
    if (!resolved.parent_exists) return ERROR_PATH_NOT_FOUND;
    if (resolved.is_device || resolved.is_root) return ERROR_ACCESS_DENIED;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      close(fd);
      file_created = true;
    } else if (errno != EEXIST) {
      return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    }
  }
  // A failed open leaves no file behind that it made.
  auto fail = [&](DWORD error) {
    if (file_created) unlink(path.c_str());
    return error;
  };
  const bool overwrite = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  // Read-only holds for every stream of the file.
  if (IsReadOnly(path) && (CanWrite(mapped) || overwrite || delete_on_close)) return fail(ERROR_ACCESS_DENIED);

  std::shared_ptr<StreamFile> object;
  bool exists = false;
  status = StreamFile::Open(path, stream, mapped, &object, &exists);
  if (status != ERROR_SUCCESS) return fail(status);
  if (exists && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
    return fail(ERROR_FILE_NOT_FOUND);

  // Each stream shares on its own, as on NTFS.
  unsigned rights = RightsOf(mapped);
  unsigned checked = rights | (exists && overwrite ? kRightWrite : 0u);
  auto record = std::make_shared<ShareRecord>();
  ShareClaim claim{0, 0};
  if (checked != 0) {
    status = record->OpenGuarded(object->Device(), object->Inode(), object->ShareKey());
    if (status != ERROR_SUCCESS) return fail(status);
    claim = ClaimFor(path, mapped, share_mode);
    if (record->DeniedByOthers(checked) || record->HeldByOthers(claim.denied)) return fail(ERROR_SHARING_VIOLATION);
    if (claim.rights != 0 && !record->Take(claim.rights, claim.denied)) return fail(ErrorFromErrno(errno));
  }
  // Under the guard, so no open that denies writing slips in first.
  if (!exists) {
    status = object->Create();
  } else if (overwrite) {
    status = object->Truncate();
  }
  if (status != ERROR_SUCCESS) return fail(status);
  if (checked != 0) {
    if (claim.rights == 0) {
      record->Release();
    } else {
      record->ReleaseGuard();
      object->HoldShare(record);
    }
  }
  object->SetDeleteOnClose(delete_on_close);
  *existed = exists;
  *result = std::move(object);
  return ERROR_SUCCESS;
}

// Where a path names a stream: `*target` gets the path to act on (the file
// for "file::$DATA"), `*stream` the stream's name (empty for the file).
DWORD StreamTarget(LPCWSTR name, std::u16string* target, std::u16string* stream) {
  if (!name) return ERROR_PATH_NOT_FOUND;
  StreamPathKind kind;
  DWORD status = SplitStreamPath(name, &kind, target, stream);
  // A Linux name may hold a colon that a Windows name cannot; when the
  // whole path is an existing entry, it names that entry, not a stream.
  if (kind != StreamPathKind::kPlain || status != ERROR_SUCCESS) {
    struct stat entry;
    const std::string whole = WindowsToLinuxPath(name);
    if (!whole.empty() && lstat(whole.c_str(), &entry) == 0) {
      *target = name;
      stream->clear();
      return ERROR_SUCCESS;
    }
  }
  return status;
}

// The two files a move or copy acts on ("::$DATA" is the file itself);
// ERROR_INVALID_PARAMETER when either names a stream.
DWORD FilePathPair(LPCWSTR existing, LPCWSTR target, std::u16string* existing_file, std::u16string* target_file) {
  std::u16string existing_stream, target_stream;
  DWORD status = StreamTarget(existing, existing_file, &existing_stream);
  if (status == ERROR_SUCCESS) status = StreamTarget(target, target_file, &target_stream);
  if (status != ERROR_SUCCESS) return status;
  return existing_stream.empty() && target_stream.empty() ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// ERROR_SUCCESS when the file at `path` has the named stream (its size in
// `*size`), else ERROR_FILE_NOT_FOUND or the failure.
DWORD StreamMustExist(const std::string& path, std::u16string_view stream, ULONGLONG* size) {
  bool exists = false;
  std::string attribute;
  DWORD status = FindStream(path, stream, &exists, &attribute);
  if (status != ERROR_SUCCESS) return status;
  if (!exists) return ERROR_FILE_NOT_FOUND;
  if (size) {
    ssize_t bytes = getxattr(path.c_str(), attribute.c_str(), nullptr, 0);
    *size = bytes < 0 ? 0 : static_cast<ULONGLONG>(bytes);
  }
  return ERROR_SUCCESS;
}

// Removes a named stream as DeleteFileW does a file: not when read-only,
// not while an open denies deletion.
DWORD DeleteNamedStream(const std::string& path, std::u16string_view stream) {
  if (IsReadOnly(path)) return ERROR_ACCESS_DENIED;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  DWORD status = StreamMustExist(path, stream, nullptr);
  if (status != ERROR_SUCCESS) return status;
  ShareRecord record;
  status = record.OpenGuarded(st.st_dev, st.st_ino, StreamShareKey(stream));
  if (status != ERROR_SUCCESS) return status;
  if (record.DeniedByOthers(kRightDelete)) return ERROR_SHARING_VIOLATION;
  return RemoveStream(path, stream);
}

// Computes the position a move would reach, without moving.
DWORD SeekTarget(const FileObject& file, LONGLONG distance, DWORD method, LONGLONG* target) {
  LONGLONG base = 0;
  switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: {
      off_t current = lseek(file.fd, 0, SEEK_CUR);
      if (current < 0) return ErrorFromErrno(errno);
      base = current;
      break;
    }
    case FILE_END: {
      struct stat st;
      if (fstat(file.fd, &st) != 0) return ErrorFromErrno(errno);
      base = st.st_size;
      break;
    }
    default: return ERROR_INVALID_PARAMETER;
  }
  if (__builtin_add_overflow(base, distance, target)) return ERROR_INVALID_PARAMETER;
  if (*target < 0) return ERROR_NEGATIVE_SEEK;
  return ERROR_SUCCESS;
}

DWORD CopyContents(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    if (got == 0) return ERROR_SUCCESS;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return ErrorFromErrno(errno);
      }
      done += put;
    }
  }
}

void SyncFolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void FillFindData(const FoundEntry& entry, const EntryInfo& info, WIN32_FIND_DATAW* data) {
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = AttributesFrom(info.is_directory, ReadStoredAttributes(entry.linux_path), info.is_device);
  // A link is listed as a reparse point, tagged as FSCTL_GET_REPARSE_POINT
  // describes it, so that a walk can tell it from what it leads to.
  if (info.is_link) {
    data->dwFileAttributes = (data->dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
    data->dwReserved0 = info.is_directory ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
  }
  data->ftCreationTime = info.creation;
  data->ftLastAccessTime = info.access;
  data->ftLastWriteTime = info.write;
  data->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(info.size);
  std::size_t length = std::min<std::size_t>(entry.name.size(), MAX_PATH - 1);
  entry.name.copy(data->cFileName, length);
  data->cFileName[length] = 0;
}

// Hands out the next entry that still exists.
bool NextFound(FindObject& find, WIN32_FIND_DATAW* data) {
  while (find.next < find.entries.size()) {
    const FoundEntry& entry = find.entries[find.next++];
    EntryInfo info;
    if (!EntryInfoOf(entry.linux_path, &info)) continue;
    FillFindData(entry, info, data);
    return true;
  }
  return false;
}

}  // namespace

DWORD WithDeleteGuards(FileKey object, const FileKey* replaced, const std::function<DWORD()>& act) {
  struct stat a {}, b {};
  a.st_dev = static_cast<dev_t>(object.dev);
  a.st_ino = static_cast<ino_t>(object.ino);
  ShareRecord ra, rb;
  DWORD status;
  if (replaced) {
    b.st_dev = static_cast<dev_t>(replaced->dev);
    b.st_ino = static_cast<ino_t>(replaced->ino);
    status = OpenTwoGuarded(a, &ra, b, &rb);
  } else {
    status = ra.OpenGuarded(a.st_dev, a.st_ino);
  }
  if (status != ERROR_SUCCESS) return status;
  if (ra.DeniedByOthers(kRightDelete) || (replaced && rb.DeniedByOthers(kRightDelete)))
    return ERROR_SHARING_VIOLATION;
  return act();
}

// ---------------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
  // "\\.\NAME" is a served device when a process serves NAME; otherwise
  // the drive table's devices and images.
  if (lpFileName && std::u16string_view(lpFileName).rfind(u"\\\\.\\", 0) == 0) {
    std::u16string_view name = std::u16string_view(lpFileName).substr(4);
    if (name.find(u'\\') == std::u16string_view::npos && !(name.size() == 2 && name[1] == u':')) {
      HANDLE device = 0;
      DWORD served = OpenServedDevice(name, &device);
      if (served == ERROR_SUCCESS) {
        SetLastError(ERROR_SUCCESS);
        return device;
      }
      if (served != ERROR_FILE_NOT_FOUND) return FailHandle(served);
    }
  }
  std::u16string target, stream;
  DWORD status = StreamTarget(lpFileName, &target, &stream);
  if (status != ERROR_SUCCESS) return FailHandle(status);
  bool reports_existing = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  bool existed = false;
  if (!stream.empty()) {
    std::shared_ptr<StreamFile> stream_object;
    status = CreateStreamObject(target, stream, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                dwFlagsAndAttributes, &stream_object, &existed);
    if (status != ERROR_SUCCESS) return FailHandle(status);
    HANDLE handle = AddKernelHandle(stream_object);
    if (handle == 0) return INVALID_HANDLE_VALUE;
    SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  }
  std::shared_ptr<FileObject> object;
  status = CreateFileObject(target.c_str(), dwDesiredAccess, dwShareMode, dwCreationDisposition,
                            dwFlagsAndAttributes, &object, &existed);
  if (status != ERROR_SUCCESS) return FailHandle(status);
  HANDLE handle = AddKernelHandle(object);
  if (handle == 0) {
    object->delete_on_close = false;
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

namespace {

// Waits until a non-blocking descriptor takes data again; false when it
// failed or the wait was cancelled (errno says which).
bool WaitForRoom(int fd) {
  CancellableCall call;
  struct pollfd entry {fd, POLLOUT, 0};
  for (;;) {
    if (poll(&entry, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
    if (call.Cancelled()) {
      errno = ECANCELED;
      return false;
    }
  }
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) {
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  if (auto stream = StreamFileOf(hFile)) {
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead != 0)) return Fail(ERROR_INVALID_PARAMETER);
    if (!CanRead(stream->Access())) return Fail(ERROR_ACCESS_DENIED);
    return stream->Read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
  }
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead != 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (file->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!CanRead(file->access)) return Fail(ERROR_ACCESS_DENIED);
  auto* out = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    ssize_t got = read(file->fd, out + done, nNumberOfBytesToRead - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A FIFO or device with nothing to give now: what came is all.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      int error = errno;
      if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
      return Fail(ErrorFromErrno(error));
    }
    if (got == 0) break;
    done += static_cast<DWORD>(got);
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  if (auto stream = StreamFileOf(hFile)) {
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite != 0)) return Fail(ERROR_INVALID_PARAMETER);
    if (!CanWrite(stream->Access())) return Fail(ERROR_ACCESS_DENIED);
    return stream->Write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
  }
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite != 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (file->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!CanWrite(file->access)) return Fail(ERROR_ACCESS_DENIED);
  const auto* in = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    ssize_t put = write(file->fd, in + done, nNumberOfBytesToWrite - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      // A full pipe or terminal: wait for room, as a blocking write would.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(file->fd)) continue;
      int error = errno;
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
      return Fail(ErrorFromErrno(error));
    }
    done += static_cast<DWORD>(put);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  auto stream = StreamFileOf(hFile);
  auto file = stream ? nullptr : FileOf(hFile);
  if (!stream && !file) return INVALID_SET_FILE_POINTER;
  LONGLONG distance = lpDistanceToMoveHigh
                          ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh))
                                                   << 32) |
                                                  static_cast<DWORD>(lDistanceToMove))
                          : static_cast<LONGLONG>(lDistanceToMove);
  LONGLONG target = 0;
  DWORD status;
  if (stream) {
    status = stream->Seek(distance, dwMoveMethod, !lpDistanceToMoveHigh, &target);
  } else {
    status = SeekTarget(*file, distance, dwMoveMethod, &target);
    // Without a high part the new position must fit in 32 bits.
    if (status == ERROR_SUCCESS && !lpDistanceToMoveHigh && target > 0xFFFFFFFFll)
      status = ERROR_INVALID_PARAMETER;
    if (status == ERROR_SUCCESS && lseek(file->fd, target, SEEK_SET) < 0) status = ErrorFromErrno(errno);
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<ULONGLONG>(target) >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(target);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                      DWORD dwMoveMethod) {
  if (auto stream = StreamFileOf(hFile)) {
    LONGLONG target = 0;
    DWORD status = stream->Seek(liDistanceToMove.QuadPart, dwMoveMethod, false, &target);
    if (status != ERROR_SUCCESS) return Fail(status);
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
    return TRUE;
  }
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  LONGLONG target = 0;
  DWORD status = SeekTarget(*file, liDistanceToMove.QuadPart, dwMoveMethod, &target);
  if (status == ERROR_SUCCESS && lseek(file->fd, target, SEEK_SET) < 0) status = ErrorFromErrno(errno);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  if (auto stream = StreamFileOf(hFile)) {
    if (!CanWrite(stream->Access())) return Fail(ERROR_ACCESS_DENIED);
    return stream->SetEnd();
  }
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (file->directory || !CanWrite(file->access)) return Fail(ERROR_ACCESS_DENIED);
  off_t position = lseek(file->fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd, position) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize) {
  if (auto stream = StreamFileOf(hFile)) {
    if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
    lpFileSize->QuadPart = static_cast<LONGLONG>(stream->Size());
    return TRUE;
  }
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(ErrorFromErrno(errno));
  lpFileSize->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL FlushFileBuffers(HANDLE hFile) {
  if (auto stream = StreamFileOf(hFile)) {
    if (!CanWrite(stream->Access())) return Fail(ERROR_ACCESS_DENIED);
    return stream->Flush();
  }
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!CanWrite(file->access)) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(file->fd) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

std::string ShareRecordPathOf(const std::string& linux_path) {
  struct stat st;
  const int folder = RecordFolder();
  if (stat(linux_path.c_str(), &st) != 0 || folder < 0) return {};
  return "/proc/self/fd/" + std::to_string(folder) + "/" + ShareRecordKey(st.st_dev, st.st_ino);
}

DWORD GetFileType(HANDLE hFile) {
  if (StreamFileOf(hFile)) return FILE_TYPE_DISK;
  auto file = FileOf(hFile);
  if (!file) return FILE_TYPE_UNKNOWN;
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(NO_ERROR);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime, FILETIME* lpLastWriteTime) {
  if (auto stream = StreamFileOf(hFile)) return stream->Times(lpCreationTime, lpLastAccessTime, lpLastWriteTime);
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  struct statx sx;
  if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return Fail(ErrorFromErrno(errno));
  EntryInfo info = InfoFrom(sx);
  if (lpCreationTime) *lpCreationTime = info.creation;
  if (lpLastAccessTime) *lpLastAccessTime = info.access;
  if (lpLastWriteTime) *lpLastWriteTime = info.write;
  return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME* /*lpCreationTime*/, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
  auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!(file->access & (FILE_WRITE_ATTRIBUTES | FILE_WRITE_DATA))) return Fail(ERROR_ACCESS_DENIED);
  auto to_timespec = [](const FILETIME* time) {
    struct timespec ts {};
    // Null, zero and all ones leave the time as it is.
    if (!time || (time->dwLowDateTime == 0 && time->dwHighDateTime == 0) ||
        (time->dwLowDateTime == 0xFFFFFFFFu && time->dwHighDateTime == 0xFFFFFFFFu)) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    std::int64_t nanos = UnixNanosFromFileTime(*time);
    ts.tv_sec = nanos / 1000000000;
    ts.tv_nsec = nanos % 1000000000;
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      ts.tv_sec -= 1;
    }
    return ts;
  };
  struct timespec times[2] = {to_timespec(lpLastAccessTime), to_timespec(lpLastWriteTime)};
  if (futimens(file->fd, times) != 0) {
    // A path descriptor cannot take times; the path can.
    if (errno != EBADF || utimensat(AT_FDCWD, file->linux_path.c_str(), times, 0) != 0)
      return Fail(ErrorFromErrno(errno));
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  std::u16string target, stream;
  DWORD status = StreamTarget(lpFileName, &target, &stream);
  ResolvedPath resolved;
  if (status == ERROR_SUCCESS) status = ResolveExisting(target.c_str(), &resolved);
  // A stream answers with its file's attributes.
  if (status == ERROR_SUCCESS && !stream.empty()) status = StreamMustExist(resolved.linux_path, stream, nullptr);
  EntryInfo info;
  if (status == ERROR_SUCCESS && !EntryInfoOf(resolved.linux_path, &info)) status = ErrorFromErrno(errno);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesFrom(info.is_directory, ReadStoredAttributes(resolved.linux_path), info.is_device);
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string target, stream;
  DWORD status = StreamTarget(lpFileName, &target, &stream);
  if (status != ERROR_SUCCESS) return Fail(status);
  ResolvedPath resolved;
  status = ResolveExisting(target.c_str(), &resolved);
  if (status != ERROR_SUCCESS) return Fail(status);
  ULONGLONG stream_size = 0;
  if (!stream.empty()) {
    status = StreamMustExist(resolved.linux_path, stream, &stream_size);
    if (status != ERROR_SUCCESS) return Fail(status);
  }
  EntryInfo info;
  if (!EntryInfoOf(resolved.linux_path, &info)) return Fail(ErrorFromErrno(errno));
  // A stream has its file's attributes and times, and its own size.
  if (!stream.empty()) info.size = stream_size;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  data->dwFileAttributes = AttributesFrom(info.is_directory, ReadStoredAttributes(resolved.linux_path), info.is_device);
  data->ftCreationTime = info.creation;
  data->ftLastAccessTime = info.access;
  data->ftLastWriteTime = info.write;
  data->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(info.size);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  std::u16string target, stream;
  DWORD status = StreamTarget(lpFileName, &target, &stream);
  if (status != ERROR_SUCCESS) return Fail(status);
  ResolvedPath resolved;
  status = ResolveExisting(target.c_str(), &resolved);
  if (status != ERROR_SUCCESS) return Fail(status);
  // Attributes belong to the file, whichever of its streams is named.
  if (!stream.empty()) status = StreamMustExist(resolved.linux_path, stream, nullptr);
  if (status != ERROR_SUCCESS) return Fail(status);
  bool is_directory = IsDirectoryPath(resolved.linux_path);
  status = WriteStoredAttributes(-1, resolved.linux_path, dwFileAttributes, is_directory);
  if (status != ERROR_SUCCESS) return Fail(status);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::u16string target, stream;
  DWORD status = StreamTarget(lpFileName, &target, &stream);
  if (status != ERROR_SUCCESS) return Fail(status);
  ResolvedPath resolved;
  status = ResolveExisting(target.c_str(), &resolved);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (!stream.empty()) {
    status = DeleteNamedStream(resolved.linux_path, stream);
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
  }
  EntryAt entry;
  status = entry.Open(resolved);
  if (status != ERROR_SUCCESS) return Fail(status);
  struct stat st;
  if (fstatat(entry.folder(), entry.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode) || resolved.is_root) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISLNK(st.st_mode) && IsReadOnly(resolved.linux_path)) return Fail(ERROR_ACCESS_DENIED);
  ShareRecord record;
  status = record.OpenGuarded(st.st_dev, st.st_ino);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (record.DeniedByOthers(kRightDelete)) return Fail(ERROR_SHARING_VIOLATION);
  // Still under the guard: no open that denies deletion comes in between.
  if (unlinkat(entry.folder(), entry.name(), 0) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    DWORD scheduled = ScheduleFileOperationAtRestart(lpExistingFileName, lpNewFileName, dwFlags);
    if (scheduled != ERROR_SUCCESS) return Fail(scheduled);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!lpExistingFileName || !lpNewFileName || (dwFlags & MOVEFILE_CREATE_HARDLINK))
    return Fail(ERROR_INVALID_PARAMETER);
  // Streams are not moved or renamed here.
  std::u16string source_text, target_text;
  DWORD split = FilePathPair(lpExistingFileName, lpNewFileName, &source_text, &target_text);
  if (split != ERROR_SUCCESS) return Fail(split);
  lpExistingFileName = source_text.c_str();
  lpNewFileName = target_text.c_str();
  ResolvedPath source;
  DWORD status = ResolveExisting(lpExistingFileName, &source);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (source.is_root) return Fail(ERROR_ACCESS_DENIED);
  ResolvedPath target;
  status = ResolveWindowsPath(lpNewFileName, &target);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (target.is_root) return Fail(ERROR_ACCESS_DENIED);

  EntryAt from, to;
  if ((status = from.Open(source)) != ERROR_SUCCESS || (status = to.Open(target)) != ERROR_SUCCESS)
    return Fail(status);
  struct stat source_st, target_st;
  if (fstatat(from.folder(), from.name(), &source_st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrorFromErrno(errno));
  bool source_is_dir = S_ISDIR(source_st.st_mode);
  std::string destination = target.linux_path;
  bool replacing = false;
  if (target.exists && fstatat(to.folder(), to.name(), &target_st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (target_st.st_dev == source_st.st_dev && target_st.st_ino == source_st.st_ino) {
      // The same entry, found without regard to case: a change of case only.
      destination = FolderOf(destination) + "/" + LinuxBytesFromWide(target.leaf);
      if (destination == source.linux_path) return TRUE;
      to.Rename(LinuxBytesFromWide(target.leaf));
    } else {
      if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
      if (S_ISDIR(target_st.st_mode) || source_is_dir) return Fail(ERROR_ACCESS_DENIED);
      if (IsReadOnly(destination)) return Fail(ERROR_ACCESS_DENIED);
      replacing = true;
    }
  } else if (!target.parent_exists) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }

  ShareRecord source_record, target_record;
  status = replacing ? OpenTwoGuarded(source_st, &source_record, target_st, &target_record)
                     : source_record.OpenGuarded(source_st.st_dev, source_st.st_ino);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (source_record.DeniedByOthers(kRightDelete)) return Fail(ERROR_SHARING_VIOLATION);
  // A target in use cannot be replaced.
  if (replacing && target_record.DeniedByOthers(kRightDelete)) return Fail(ERROR_ACCESS_DENIED);

  int rc = replacing ? renameat(from.folder(), from.name(), to.folder(), to.name())
                     : renameat2(from.folder(), from.name(), to.folder(), to.name(), RENAME_NOREPLACE);
  if (rc != 0 && !replacing && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE.
    struct stat probe;
    if (fstatat(to.folder(), to.name(), &probe, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ERROR_ALREADY_EXISTS);
    rc = renameat(from.folder(), from.name(), to.folder(), to.name());
  }
  if (rc != 0) {
    int error = errno;
    if (error == EEXIST || error == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
    if (error != EXDEV) return Fail(ErrorFromErrno(error));
    if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || source_is_dir) return Fail(ERROR_NOT_SAME_DEVICE);
    // Another file system: copy, then delete the source. Both steps take
    // the source's guard themselves.
    source_record.Release();
    target_record.Release();
    if (!CopyFileW(lpExistingFileName, lpNewFileName, !(dwFlags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
    if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncFolderOf(destination);
    if (!DeleteFileW(lpExistingFileName)) {
      DWORD error_after = GetLastError();
      // Leave no second copy behind when the source stays.
      unlink(destination.c_str());
      return Fail(error_after);
    }
    return TRUE;
  }
  if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncFolderOf(destination);
  return TRUE;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  if (!lpExistingFileName || !lpNewFileName) return Fail(ERROR_INVALID_PARAMETER);
  // Streams are not copied one by one here.
  std::u16string source_text, target_text;
  DWORD split = FilePathPair(lpExistingFileName, lpNewFileName, &source_text, &target_text);
  if (split != ERROR_SUCCESS) return Fail(split);
  lpExistingFileName = source_text.c_str();
  lpNewFileName = target_text.c_str();
  ResolvedPath source;
  DWORD status = ResolveExisting(lpExistingFileName, &source);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (IsDirectoryPath(source.linux_path)) return Fail(ERROR_ACCESS_DENIED);

  std::shared_ptr<FileObject> in, out;
  bool existed = false;
  status = CreateFileObject(lpExistingFileName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, &in, &existed);
  if (status != ERROR_SUCCESS) return Fail(status);
  DWORD attributes = ReadStoredAttributes(in->linux_path).value_or(FILE_ATTRIBUTE_ARCHIVE);
  // Created writable; read-only comes with the other attributes at the end.
  status = CreateFileObject(lpNewFileName, GENERIC_WRITE, 0, bFailIfExists ? CREATE_NEW : CREATE_ALWAYS,
                            attributes & ~FILE_ATTRIBUTE_READONLY, &out, &existed);
  if (status != ERROR_SUCCESS) return Fail(status);
  status = CopyContents(in->fd, out->fd);
  if (status == ERROR_SUCCESS) {
    struct stat st;
    if (fstat(in->fd, &st) == 0) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(out->fd, times);
    }
    status = WriteStoredAttributes(out->fd, out->linux_path, attributes | FILE_ATTRIBUTE_ARCHIVE, false);
  }
  if (status != ERROR_SUCCESS) {
    out->delete_on_close = true;  // no half copy stays behind
    return Fail(status);
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/) {
  if (!lpPathName) return Fail(ERROR_PATH_NOT_FOUND);
  ResolvedPath resolved;
  DWORD status = ResolveWindowsPath(lpPathName, &resolved);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (resolved.is_root) return Fail(ERROR_ACCESS_DENIED);
  if (resolved.exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!resolved.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
  if (mkdir(resolved.linux_path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  ResolvedPath resolved;
  DWORD status = ResolveExisting(lpPathName, &resolved);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (resolved.is_root) return Fail(ERROR_ACCESS_DENIED);
  struct stat st;
  if (lstat(resolved.linux_path.c_str(), &st) != 0) return Fail(ErrorFromErrno(errno));
  bool link_to_folder = S_ISLNK(st.st_mode) && IsDirectoryPath(resolved.linux_path);
  if (!S_ISDIR(st.st_mode) && !link_to_folder) return Fail(ERROR_DIRECTORY);
  if (!link_to_folder && IsReadOnly(resolved.linux_path)) return Fail(ERROR_ACCESS_DENIED);
  ShareRecord record;
  status = record.OpenGuarded(st.st_dev, st.st_ino);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (record.DeniedByOthers(kRightDelete)) return Fail(ERROR_SHARING_VIOLATION);
  int rc = link_to_folder ? unlink(resolved.linux_path.c_str()) : rmdir(resolved.linux_path.c_str());
  if (rc != 0) return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno));
  return TRUE;
}

// ---------------------------------------------------------------------------
// Masks.

bool MatchFileMask(std::u16string_view mask, std::u16string_view name) {
  if (mask == u"*.*" || mask == u"*") return true;
  // The Windows forms: "*" before "." stops at the name's last dot, "."
  // before a wildcard or at the end also matches the end of the name, and
  // "?" before a dot or the end may match nothing.
  enum Kind { kLiteral, kStar, kDosStar, kDosQm, kDosDot };
  struct Token {
    Kind kind;
    WCHAR c;
  };
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    WCHAR c = mask[i];
    WCHAR next = i + 1 < mask.size() ? mask[i + 1] : 0;
    if (c == u'*') {
      tokens.push_back({next == u'.' ? kDosStar : kStar, 0});
    } else if (c == u'?') {
      tokens.push_back({kDosQm, 0});
    } else if (c == u'.' && (next == 0 || next == u'?' || next == u'*')) {
      tokens.push_back({kDosDot, 0});
    } else {
      tokens.push_back({kLiteral, CharToUpper(c)});
    }
  }
  std::u16string upper = ToUpper(name);
  const std::size_t n = upper.size(), t_count = tokens.size();
  std::size_t last_dot = upper.rfind(u'.');
  // match[t][j]: tokens from t match the name from j.
  std::vector<char> match((t_count + 1) * (n + 1), 0);
  auto at = [&](std::size_t t, std::size_t j) -> char& { return match[t * (n + 1) + j]; };
  at(t_count, n) = 1;
  for (std::size_t t = t_count; t-- > 0;) {
    for (std::size_t j = n + 1; j-- > 0;) {
      const Token& token = tokens[t];
      bool end = j == n;
      bool ok = false;
      switch (token.kind) {
        case kLiteral: ok = !end && upper[j] == token.c && at(t + 1, j + 1); break;
        case kStar: ok = at(t + 1, j) || (!end && at(t, j + 1)); break;
        case kDosStar:
          ok = at(t + 1, j) || (!end && (last_dot == std::u16string::npos || j < last_dot) && at(t, j + 1));
          break;
        case kDosQm:
          ok = (!end && upper[j] != u'.' && at(t + 1, j + 1)) || ((end || upper[j] == u'.') && at(t + 1, j));
          break;
        case kDosDot: ok = (!end && upper[j] == u'.' && at(t + 1, j + 1)) || (end && at(t + 1, j)); break;
      }
      at(t, j) = ok;
    }
  }
  return at(0, 0);
}

// ---------------------------------------------------------------------------
// Finding files.

HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData) {
  if (!lpFileName || !lpFindFileData) return FailHandle(ERROR_INVALID_PARAMETER);
  std::u16string_view given(lpFileName);
  if (given.empty()) return FailHandle(ERROR_PATH_NOT_FOUND);
  // A folder itself ("C:\dir\", "C:\", "C:") is not an entry of a listing.
  if (given.back() == u'\\' || given.back() == u'/' || (given.size() == 2 && given[1] == u':'))
    return FailHandle(ERROR_FILE_NOT_FOUND);
  std::u16string full;
  DWORD status = NormalizeWindowsPath(given, &full);
  if (status != ERROR_SUCCESS) return FailHandle(status);
  ResolvedPath resolved;
  status = ResolveWindowsPath(full, &resolved, /*leaf_may_have_wildcards=*/true);
  if (status != ERROR_SUCCESS) return FailHandle(status);
  if (resolved.is_root) return FailHandle(ERROR_FILE_NOT_FOUND);
  std::u16string mask = resolved.leaf;
  std::size_t slash = full.rfind(u'\\');
  std::u16string folder_text = full.substr(0, slash + 1);
  ResolvedPath folder;
  status = ResolveWindowsPath(folder_text, &folder);
  if (status != ERROR_SUCCESS) return FailHandle(status);
  if (!folder.exists || !IsDirectoryPath(folder.linux_path)) return FailHandle(ERROR_PATH_NOT_FOUND);

  DIR* dir = opendir(folder.linux_path.c_str());
  if (!dir) return FailHandle(ErrorFromErrno(errno));
  auto find = std::make_shared<FindObject>();
  std::vector<FoundEntry> dots;
  std::string base = folder.linux_path == "/" ? std::string() : folder.linux_path;
  while (dirent* entry = readdir(dir)) {
    std::string_view raw(entry->d_name);
    bool is_dot = raw == "." || raw == "..";
    if (is_dot && folder.is_root) continue;  // a root lists no "." or ".."
    std::u16string name = WideFromLinuxName(raw);
    if (!MatchFileMask(mask, name)) continue;
    FoundEntry found{name, base + "/" + std::string(raw)};
    (is_dot ? dots : find->entries).push_back(std::move(found));
  }
  closedir(dir);
  // A stable order, "." and ".." first as on Windows.
  std::sort(dots.begin(), dots.end(), [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
  std::sort(find->entries.begin(), find->entries.end(), [](const FoundEntry& a, const FoundEntry& b) {
    int order = CompareIgnoreCase(a.name, b.name);
    return order != 0 ? order < 0 : a.name < b.name;
  });
  find->entries.insert(find->entries.begin(), dots.begin(), dots.end());
  if (!NextFound(*find, lpFindFileData)) return FailHandle(ERROR_FILE_NOT_FOUND);
  HANDLE handle = AddKernelHandle(find);
  return handle == 0 ? INVALID_HANDLE_VALUE : handle;
}

BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData) {
  auto find = KernelHandleAs<FindObject>(hFindFile);
  if (!find) return FALSE;
  if (!lpFindFileData) return Fail(ERROR_INVALID_PARAMETER);
  if (!NextFound(*find, lpFindFileData)) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  if (!KernelHandleAs<FindObject>(hFindFile)) return FALSE;
  return CloseHandle(hFindFile);
}

bool IsPseudoFileSystem(unsigned long long device) {
  static constexpr std::string_view kPseudoTypes[] = {
      "proc",      "sysfs",      "devtmpfs",    "devpts",     "cgroup",   "cgroup2",  "debugfs",
      "tracefs",   "securityfs", "pstore",      "bpf",        "configfs", "fusectl",  "mqueue",
      "hugetlbfs", "binfmt_misc", "efivarfs",   "selinuxfs",  "autofs",   "rpc_pipefs", "nsfs",
      "nfsd"};
  static std::mutex mutex;
  static auto* known = new std::map<unsigned long long, bool>;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = known->find(device); it != known->end()) return it->second;
  // Mounts come and go: the table is read again for a device not yet seen.
  if (std::FILE* table = std::fopen("/proc/self/mountinfo", "re")) {
    char line[4096];
    while (std::fgets(line, sizeof(line), table)) {
      // "id parent major:minor root point options [tags] - type source ..."
      unsigned major_number = 0, minor_number = 0;
      if (std::sscanf(line, "%*u %*u %u:%u", &major_number, &minor_number) != 2) continue;
      const char* dash = std::strstr(line, " - ");
      if (!dash) continue;
      std::string_view type(dash + 3);
      type = type.substr(0, type.find(' '));
      const bool pseudo = std::find(std::begin(kPseudoTypes), std::end(kPseudoTypes), type) != std::end(kPseudoTypes);
      (*known)[makedev(major_number, minor_number)] = pseudo;
    }
    std::fclose(table);
  }
  return (*known)[device];
}

int FileDescriptorOf(HANDLE hFile) {
  auto file = FileOf(hFile);
  return file ? file->fd : -1;
}

}  // namespace win
