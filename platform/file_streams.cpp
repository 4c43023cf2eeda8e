/*
 * Keeps named streams of files as extended attributes and gives open streams an in-memory buffer.
 * SplitStreamPath cuts the stream name off a Windows path, LookUp turns it into an attribute name,
 * and StreamFile::Open attaches the handle to a StreamData found in, or added to, a registry keyed
 * by device, inode and attribute. Read, Write, Seek and SetEnd touch only that buffer; Store
 * writes it back whole, called from Create, Truncate, Flush and OnClose. Where both locks are
 * held, the registry's is taken before the buffer's.
 */
#include "platform/file_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/timeapi.h"

namespace win {

// The buffer of one open stream, shared by this process's handles on it.
struct StreamData {
  // Guards the bytes and flags, and also position_ of the StreamFiles that share this buffer.
  std::mutex mutex;
  std::string attribute;  // the attribute's name
  std::vector<unsigned char> bytes;
  bool present = false;  // stored at least once, or loaded
  // Set by Write and SetEnd; cleared by a successful Store, and by RemoveStream because nothing is
  // left to store.
  bool dirty = false;
  bool removed = false;  // the stream was deleted: nothing to store
};

namespace {

// Without the terminating NUL: 18 bytes, which leaves 237 of the 255 for the stream name in UTF-8.
constexpr std::size_t kPrefixLength = sizeof(kStreamAttributePrefix) - 1;
// Linux attribute names hold at most 255 bytes (XATTR_NAME_MAX).
constexpr std::size_t kMaxAttributeName = 255;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// A value too large for the file system is a full disk to the caller.
DWORD StoreError(int error) {
  if (error == E2BIG || error == ENOSPC || error == ERANGE) return ERROR_DISK_FULL;
  if (IsUnsupported(error)) return ERROR_NOT_SUPPORTED;
  return ErrorFromErrno(error);
}

using DataKey = std::tuple<dev_t, ino_t, std::string>;

// Allocated once and never destroyed, like the registry below, so a stream closed late in process
// exit still finds both.
std::mutex& RegistryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Live buffers of this process, by file and attribute.
std::map<DataKey, std::weak_ptr<StreamData>>& Registry() {
  // Weak pointers: the handles alone keep a buffer alive, and an entry whose handles are gone
  // simply expires until Open sweeps it out.
  static auto* registry = new std::map<DataKey, std::weak_ptr<StreamData>>;
  return *registry;
}

// Descriptor calls where there is a descriptor, path calls where not.
ssize_t GetAttribute(int fd, const std::string& path, const char* name, void* value, std::size_t size) {
  return fd >= 0 ? fgetxattr(fd, name, value, size) : getxattr(path.c_str(), name, value, size);
}

int SetAttribute(int fd, const std::string& path, const char* name, const void* value, std::size_t size) {
  return fd >= 0 ? fsetxattr(fd, name, value, size, 0) : setxattr(path.c_str(), name, value, size, 0);
}

int RemoveAttribute(int fd, const std::string& path, const char* name) {
  return fd >= 0 ? fremovexattr(fd, name) : removexattr(path.c_str(), name);
}

ssize_t ListAttributes(int fd, const std::string& path, char* list, std::size_t size) {
  return fd >= 0 ? flistxattr(fd, list, size) : listxattr(path.c_str(), list, size);
}

// Finds the stream's attribute: the exact name first, then any that equals
// it without regard to case (the smallest by bytes, so the answer is stable).
DWORD LookUp(int fd, const std::string& path, std::u16string_view name, bool* exists, std::string* attribute) {
  // Reported even when nothing matches, so that a stream created next takes the spelling the
  // caller gave.
  std::string exact = kStreamAttributePrefix + Utf8FromWide(name);
  *exists = false;
  *attribute = exact;
  if (GetAttribute(fd, path, exact.c_str(), nullptr, 0) >= 0) {
    *exists = true;
    return ERROR_SUCCESS;
  }
  int error = errno;
  if (IsUnsupported(error)) return ERROR_NOT_SUPPORTED;
  // ENODATA alone means that this spelling is absent; only then is the slower search through the
  // whole list worth doing.
  if (error != ENODATA) return ErrorFromErrno(error);
  std::vector<char> list;
  for (;;) {
    ssize_t length = ListAttributes(fd, path, nullptr, 0);
    if (length < 0) return IsUnsupported(errno) ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno);
    if (length == 0) return ERROR_SUCCESS;
    list.resize(static_cast<std::size_t>(length));
    length = ListAttributes(fd, path, list.data(), list.size());
    if (length >= 0) {
      list.resize(static_cast<std::size_t>(length));
      break;
    }
    if (errno != ERANGE) return ErrorFromErrno(errno);  // grew meanwhile: ask again
  }
  std::optional<std::string> found;
  // The list is a run of NUL-terminated names, so each step advances by the name's length plus
  // one.
  for (std::size_t at = 0; at < list.size();) {
    std::string entry(list.data() + at);
    at += entry.size() + 1;
    // The `<=` also skips an attribute that is the bare prefix, which would be a stream without a
    // name.
    if (entry.size() <= kPrefixLength || entry.compare(0, kPrefixLength, kStreamAttributePrefix) != 0) continue;
    if (!EqualIgnoreCase(WideFromUtf8(std::string_view(entry).substr(kPrefixLength)), name)) continue;
    if (!found || entry < *found) found = entry;
  }
  if (found) {
    *exists = true;
    *attribute = *found;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// FNV-1a over the upper-case name.
std::string StreamShareKey(std::u16string_view name) {
  // Folding the case first gives "Notes" and "NOTES" one key, so opens by either spelling meet in
  // the same sharing record.
  std::string upper = Utf8FromWide(ToUpper(name));
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : upper) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Needs 19 bytes: "-s", 16 hexadecimal digits and the NUL.
  char text[24];
  std::snprintf(text, sizeof(text), "-s%016llx", static_cast<unsigned long long>(hash));
  return text;
}

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// Starts from the kPlain answer and changes it only once the stream part has passed the checks, so
// on failure `base` still holds the whole path.
DWORD SplitStreamPath(std::u16string_view path, StreamPathKind* kind, std::u16string* base, std::u16string* name) {
  *kind = StreamPathKind::kPlain;
  *base = std::u16string(path);
  name->clear();
  std::size_t start = 0;
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && IsSeparator(path[3])) {
    if (path[2] == u'.') return ERROR_SUCCESS;  // a device: its colons are its own
    if (path[2] == u'?') start = 4;
  }
  // The drive colon is stepped over before the search. In "C:\dir\file.txt:name" the search starts
  // at 2, the leaf at 7 and the colon is found at 15. A one-letter file name is therefore taken
  // for a drive: "a:b" is a plain path.
  if (path.size() >= start + 2 && IsLetter(path[start]) && path[start + 1] == u':') start += 2;
  std::size_t leaf = start;
  for (std::size_t i = start; i < path.size(); ++i)
    if (IsSeparator(path[i])) leaf = i + 1;
  std::size_t colon = path.find(u':', leaf);
  if (colon == std::u16string_view::npos) return ERROR_SUCCESS;
  // "C:\dir\:name" names no file.
  if (colon == leaf) return ERROR_INVALID_NAME;
  std::u16string_view spec = path.substr(colon + 1);
  std::size_t second = spec.find(u':');
  std::u16string_view stream = spec.substr(0, second);
  if (second != std::u16string_view::npos) {
    std::u16string_view type = spec.substr(second + 1);
    // A third colon ends up inside the type, so "file:name:$DATA:x" fails here.
    if (!EqualIgnoreCase(type, u"$DATA")) return ERROR_INVALID_NAME;
  } else if (stream.empty()) {
    return ERROR_INVALID_NAME;  // "file:"
  }
  for (char16_t c : stream)
    if (c == 0) return ERROR_INVALID_NAME;
  *base = std::u16string(path.substr(0, colon));
  if (stream.empty()) {
    *kind = StreamPathKind::kMainStream;
    return ERROR_SUCCESS;
  }
  // Counted in UTF-8 bytes, not characters: 100 characters of three bytes each make 300 and are
  // refused.
  if (kPrefixLength + Utf8FromWide(stream).size() > kMaxAttributeName) return ERROR_FILENAME_EXCED_RANGE;
  *kind = StreamPathKind::kNamedStream;
  *name = std::u16string(stream);
  return ERROR_SUCCESS;
}

DWORD FindStream(const std::string& linux_path, std::u16string_view name, bool* exists, std::string* attribute) {
  std::string found;
  DWORD status = LookUp(-1, linux_path, name, exists, &found);
  // Filled in whatever the status; when no stream matched it is the name in the caller's spelling.
  if (attribute) *attribute = found;
  return status;
}

DWORD RemoveStream(const std::string& linux_path, std::u16string_view name) {
  struct stat st;
  // The device and inode are needed to find a buffer that handles of this process may hold.
  if (stat(linux_path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  bool exists = false;
  std::string attribute;
  DWORD status = LookUp(-1, linux_path, name, &exists, &attribute);
  if (status != ERROR_SUCCESS) return status;
  if (!exists) return ERROR_FILE_NOT_FOUND;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(DataKey{st.st_dev, st.st_ino, attribute});
    if (it != Registry().end()) {
      if (auto data = it->second.lock()) {
        std::lock_guard<std::mutex> data_lock(data->mutex);
        // Marked before the attribute goes, so that a handle closing at the same time does not
        // store it again. Handles still open keep working on the detached buffer, and Store skips
        // it.
        data->removed = true;
        data->dirty = false;
      }
      // A later open of the same name must start with a new buffer, not join the removed one.
      Registry().erase(it);
    }
  }
  if (RemoveAttribute(-1, linux_path, attribute.c_str()) != 0)
    return errno == ENODATA ? ERROR_FILE_NOT_FOUND : StoreError(errno);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------

StreamFile::~StreamFile() {
  // Stores nothing: unsaved bytes reach the attribute only if Flush or OnClose ran before.
  if (fd_ >= 0) close(fd_);
}

DWORD StreamFile::Open(const std::string& linux_path, std::u16string_view name, DWORD access,
                       std::shared_ptr<StreamFile>* out, bool* exists) {
  std::shared_ptr<StreamFile> file(new StreamFile);
  file->linux_path_ = linux_path;
  file->name_ = std::u16string(name);
  file->share_key_ = StreamShareKey(name);
  file->access_ = access;
  // A descriptor keeps the inode, whatever happens to the name meanwhile;
  // where the file cannot be read, the attribute calls go by path.
  file->fd_ = open(linux_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  int rc = file->fd_ >= 0 ? fstat(file->fd_, &st) : stat(linux_path.c_str(), &st);
  if (rc != 0) return ErrorFromErrno(errno);
  file->dev_ = st.st_dev;
  file->ino_ = st.st_ino;

  std::string attribute;
  DWORD status = LookUp(file->fd_, linux_path, name, exists, &attribute);
  if (status != ERROR_SUCCESS) return status;

  // Held until the buffer is loaded and registered; otherwise two threads opening one stream could
  // each load a buffer and overwrite the other's writes.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  DataKey key{file->dev_, file->ino_, attribute};
  // Forget the buffers of streams no handle holds any more.
  for (auto it = Registry().begin(); it != Registry().end();) it = it->second.expired() ? Registry().erase(it) : std::next(it);
  // This adds an empty entry when there is none. If loading fails below, it stays behind expired,
  // and the next open that gets this far removes it.
  auto& slot = Registry()[key];
  std::shared_ptr<StreamData> data = slot.lock();
  if (!data) {
    data = std::make_shared<StreamData>();
    data->attribute = attribute;
    if (*exists) {
      // Read the value; it may change size between the two calls.
      for (;;) {
        ssize_t size = GetAttribute(file->fd_, linux_path, attribute.c_str(), nullptr, 0);
        if (size < 0) {
          if (errno == ENODATA) {
            *exists = false;
            break;
          }
          return ErrorFromErrno(errno);
        }
        data->bytes.resize(static_cast<std::size_t>(size));
        ssize_t got = GetAttribute(file->fd_, linux_path, attribute.c_str(), data->bytes.data(), data->bytes.size());
        if (got >= 0) {
          data->bytes.resize(static_cast<std::size_t>(got));
          data->present = true;
          break;
        }
        if (errno != ERANGE) return ErrorFromErrno(errno);
      }
    }
    slot = data;
  } else {
    // A buffer of ours on it holds the newest state.
    std::lock_guard<std::mutex> data_lock(data->mutex);
    *exists = data->present;
  }
  file->data_ = std::move(data);
  *out = std::move(file);
  return ERROR_SUCCESS;
}

// Replaces the whole attribute value. On failure `dirty` keeps its state, so unsaved writes are
// tried again by the next Flush or close.
DWORD StreamFile::Store() {
  // Success, not an error: closing a handle whose stream was deleted is no failure.
  if (data_->removed) return ERROR_SUCCESS;
  if (SetAttribute(fd_, linux_path_, data_->attribute.c_str(), data_->bytes.data(), data_->bytes.size()) != 0)
    return StoreError(errno);
  data_->present = true;
  data_->dirty = false;
  return ERROR_SUCCESS;
}

DWORD StreamFile::Create() {
  std::lock_guard<std::mutex> lock(data_->mutex);
  data_->bytes.clear();
  return Store();
}

// Only this handle's position returns to 0; other handles on the stream keep theirs and read
// nothing until the stream grows past them.
DWORD StreamFile::Truncate() {
  std::lock_guard<std::mutex> lock(data_->mutex);
  data_->bytes.clear();
  position_ = 0;
  return Store();
}

BOOL StreamFile::Read(void* buffer, DWORD count, DWORD* done) {
  std::lock_guard<std::mutex> lock(data_->mutex);
  const auto size = static_cast<LONGLONG>(data_->bytes.size());
  DWORD n = 0;
  // At or past the end `n` stays 0 and the call still succeeds, which is how a caller sees the
  // end. With 10 bytes and position 8, a request for 5 yields 2.
  if (position_ < size) n = static_cast<DWORD>(std::min<LONGLONG>(count, size - position_));
  if (n) std::memcpy(buffer, data_->bytes.data() + position_, n);
  position_ += n;
  if (done) *done = n;
  return TRUE;
}

BOOL StreamFile::Write(const void* buffer, DWORD count, DWORD* done) {
  std::lock_guard<std::mutex> lock(data_->mutex);
  if (done) *done = 0;
  // Append-only access writes at the end, as O_APPEND does for files.
  const bool append = (access_ & FILE_APPEND_DATA) && !(access_ & FILE_WRITE_DATA);
  LONGLONG at = append ? static_cast<LONGLONG>(data_->bytes.size()) : position_;
  // Past the limit the stream could never be stored: refuse now rather
  // than lose it at the close.
  if (at > static_cast<LONGLONG>(kMaxStreamBytes) || count > kMaxStreamBytes - static_cast<std::size_t>(at))
    return Fail(ERROR_DISK_FULL);
  if (count == 0) return TRUE;
  const auto end = static_cast<std::size_t>(at) + count;
  // Grows only, and fills a gap left by a seek with zeros: 4 bytes written at position 10 of a
  // 3-byte stream make it 14 long, with bytes 3 to 9 zero.
  if (end > data_->bytes.size()) data_->bytes.resize(end, 0);
  std::memcpy(data_->bytes.data() + at, buffer, count);
  data_->dirty = true;
  // An append moves the position too, to the new end.
  position_ = static_cast<LONGLONG>(end);
  if (done) *done = count;
  return TRUE;
}

// The position changes only after all checks have passed. It may lie past the end of the data but
// is never negative, which the casts in SetEnd and Write rely on.
DWORD StreamFile::Seek(LONGLONG distance, DWORD method, bool within_32_bits, LONGLONG* position) {
  std::lock_guard<std::mutex> lock(data_->mutex);
  LONGLONG base = 0;
  switch (method) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = position_; break;
    case FILE_END: base = static_cast<LONGLONG>(data_->bytes.size()); break;
    default: return ERROR_INVALID_PARAMETER;
  }
  LONGLONG target;
  if (__builtin_add_overflow(base, distance, &target)) return ERROR_INVALID_PARAMETER;
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  // 4294967295 is the last position accepted here; the low half alone could not report a larger
  // one.
  if (within_32_bits && target > 0xFFFFFFFFll) return ERROR_INVALID_PARAMETER;
  position_ = target;
  *position = target;
  return ERROR_SUCCESS;
}

ULONGLONG StreamFile::Size() const {
  std::lock_guard<std::mutex> lock(data_->mutex);
  return data_->bytes.size();
}

// Cuts the stream at the position or extends it with zeros. Only the buffer changes; the attribute
// follows at the next Flush or close.
BOOL StreamFile::SetEnd() {
  std::lock_guard<std::mutex> lock(data_->mutex);
  if (position_ > static_cast<LONGLONG>(kMaxStreamBytes)) return Fail(ERROR_DISK_FULL);
  data_->bytes.resize(static_cast<std::size_t>(position_), 0);
  data_->dirty = true;
  return TRUE;
}

BOOL StreamFile::Flush() {
  std::lock_guard<std::mutex> lock(data_->mutex);
  if (!data_->dirty) return TRUE;
  DWORD status = Store();
  return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

BOOL StreamFile::Times(FILETIME* creation, FILETIME* access, FILETIME* write) const {
  struct statx sx;
  int rc = fd_ >= 0 ? statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                    : statx(AT_FDCWD, linux_path_.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (rc != 0) return Fail(ErrorFromErrno(errno));
  auto from = [](const struct statx_timestamp& t) {
    // Seconds and nanoseconds are joined into one 64-bit count of nanoseconds since the Unix
    // epoch.
    return FileTimeFromUnixNanos(static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
  };
  if (write) *write = from(sx.stx_mtime);
  if (access) *access = from(sx.stx_atime);
  // File systems that record no birth time leave STATX_BTIME out of the mask; the last write then
  // stands in.
  if (creation) *creation = (sx.stx_mask & STATX_BTIME) ? from(sx.stx_btime) : from(sx.stx_mtime);
  return TRUE;
}

DWORD StreamFile::OnClose() {
  if (delete_on_close_) {
    // Called without the data's lock, because RemoveStream takes that lock itself and std::mutex
    // cannot be locked twice by one thread.
    DWORD status = RemoveStream(linux_path_, name_);
    // Another handle or process may have deleted the stream or its file first; the aim is reached
    // either way.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
  }
  std::lock_guard<std::mutex> lock(data_->mutex);
  // The flag belongs to the shared buffer, so the first handle to close stores what other handles
  // wrote too, and later closes have nothing to do unless more is written.
  return data_->dirty ? Store() : ERROR_SUCCESS;
}

std::shared_ptr<StreamFile> StreamFileOf(HANDLE handle) {
  // The cast gives null for an object of another kind, which is how the file functions tell a
  // stream handle from a file handle.
  return std::dynamic_pointer_cast<StreamFile>(KernelHandles().Get(handle));
}

}  // namespace win
