/*
 * Keeps a list of file deletes and renames to carry out at the next start, and records requests to
 * restart the system. Scheduling stores the entry's two strings in one registry value and, in
 * another, the identity of the files and folders they name at that moment. At start-up the list is
 * taken out, entries are matched with their records by their strings, and an entry is carried out
 * only when what stands there still agrees with its record. Entries in use go back on the list;
 * the others that fail are dropped. Restart requests stay in memory.
 */
#include "platform/restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/caller_rights.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace win {
namespace {

constexpr std::u16string_view kNtPrefix = u"\\??\\";

// Guards Requests(), whose callers must hold it.
std::mutex g_restart_mutex;
std::vector<RestartRequest>& Requests() {
  static std::vector<RestartRequest> requests;
  return requests;
}

bool IsNinetyFive() { return CurrentEmulatedPlatform().platform_id != VER_PLATFORM_WIN32_NT; }

// A value of the session manager's key as stored; empty when it, or the
// key, is missing or of another type.
DWORD ReadSessionValue(const WCHAR* name, DWORD wanted_type, std::string* bytes) {
  bytes->clear();
  HKEY key = 0;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  DWORD type = 0, size = 0;
  status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  // The first query gives only type and size, the second the bytes. A value of another type leaves
  // status at success with nothing read.
  if (status == ERROR_SUCCESS && type == wanted_type) {
    bytes->resize(size);
    status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes->data()), &size);
    // The second call may report fewer bytes than the first, so the buffer is cut to the final
    // size.
    bytes->resize(status == ERROR_SUCCESS ? size : 0);
  } else {
    bytes->clear();
  }
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  return static_cast<DWORD>(status);
}

// Writes the value, or deletes it when `bytes` is empty.
DWORD WriteSessionValue(const WCHAR* name, DWORD type, const std::string& bytes) {
  HKEY key = 0;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  // Callers rely on this to clear a value; deleting one that is not there counts as success.
  if (bytes.empty()) {
    status = RegDeleteValueW(key, name);
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else {
    status = RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
  }
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

// The list as stored: pairs of strings, the whole list ending with an
// extra terminator. An empty target is a deletion.
DWORD ReadPendingList(std::vector<std::u16string>* strings) {
  strings->clear();
  std::string bytes;
  DWORD status = ReadSessionValue(kPendingRenameValue, REG_MULTI_SZ, &bytes);
  if (status != ERROR_SUCCESS) return status;
  std::u16string data(bytes.size() / sizeof(WCHAR), u'\0');
  std::memcpy(data.data(), bytes.data(), data.size() * sizeof(WCHAR));
  std::size_t pos = 0;
  // Targets may be empty, so a double terminator does not always end the list; only an empty
  // source does. The characters a, 0, 0, b, 0, c, 0, 0 give the pairs (a, empty) and (b, c).
  while (pos < data.size()) {
    std::size_t end = data.find(u'\0', pos);
    if (end == std::u16string::npos) end = data.size();
    std::u16string source = data.substr(pos, end - pos);
    if (source.empty()) break;  // the list's final terminator
    pos = end + 1;
    std::u16string target;
    // When the source had no terminator, pos is one past the end, where substr would throw; the
    // target then stays empty.
    if (pos <= data.size()) {
      end = data.find(u'\0', pos);
      if (end == std::u16string::npos) end = data.size();
      target = data.substr(pos, end - pos);
      pos = end + 1;
    }
    strings->push_back(std::move(source));
    strings->push_back(std::move(target));
  }
  return ERROR_SUCCESS;
}

DWORD WritePendingList(const std::vector<std::u16string>& strings) {
  std::u16string data;
  for (const auto& s : strings) {
    data += s;
    data.push_back(u'\0');
  }
  // An empty list gets no terminator: its data stays empty, which makes WriteSessionValue delete
  // the value.
  if (!strings.empty()) data.push_back(u'\0');
  return WriteSessionValue(kPendingRenameValue, REG_MULTI_SZ,
                           std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(WCHAR)));
}

std::u16string StripNtPrefix(std::u16string_view text) {
  if (text.substr(0, kNtPrefix.size()) == kNtPrefix) text.remove_prefix(kNtPrefix.size());
  return std::u16string(text);
}

// One process at a time edits the list.
std::mutex g_list_mutex;

// ---------------------------------------------------------------------------
// What each entry acts on.

struct Identity {
  std::u16string source_key, target_key;  // the entry's strings as stored
  std::uint32_t flags = 0;
  // A mode of 0 means that nothing stood at that path.
  PendingObjectIdentity source{}, target{};
  // Folders are real paths; each name is the last component within its folder.
  std::string source_folder, source_name, target_folder, target_name;
};

// Lowest byte first whatever the host: 0x01020304 becomes 04 03 02 01.
void Put32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void Put64(std::string* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// A cursor over the bytes that checks each read against what is left. pos_ never passes the end,
// so the subtractions cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Get32(std::uint32_t* v) { return Get(v, 4); }
  bool Get64(std::uint64_t* v) { return Get(v, 8); }
  bool GetBytes(std::size_t n, std::string* out) {
    if (bytes_.size() - pos_ < n) return false;
    out->assign(bytes_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool GetText(std::size_t chars, std::u16string* out) {
    // The whole text is checked first, which is why the result of Get below can be ignored.
    if (chars > (bytes_.size() - pos_) / 2) return false;
    out->clear();
    for (std::size_t i = 0; i < chars; ++i) {
      std::uint32_t c = 0;
      Get(&c, 2);
      out->push_back(static_cast<char16_t>(c));
    }
    return true;
  }
  std::size_t position() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  template <typename T>
  bool Get(T* v, int n) {
    if (bytes_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    T value = 0;
    // The step through unsigned char stops sign extension, which would set the higher bits for
    // bytes from 0x80 up.
    for (int i = 0; i < n; ++i) value |= static_cast<T>(static_cast<unsigned char>(bytes_[pos_++])) << (8 * i);
    *v = value;
    return true;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Writes 56 bytes, six 64-bit fields and two 32-bit ones. GetObject must read them in the same
// order.
void PutObject(std::string* out, const PendingObjectIdentity& o) {
  Put64(out, o.folder_dev);
  Put64(out, o.folder_ino);
  Put64(out, o.dev);
  Put64(out, o.ino);
  Put64(out, o.size);
  Put64(out, static_cast<std::uint64_t>(o.write_ns));
  Put32(out, o.mode);
  Put32(out, o.reserved);
}

bool GetObject(Reader* in, PendingObjectIdentity* o) {
  // Read as unsigned and converted back, so times before 1970 survive the round trip.
  std::uint64_t write = 0;
  bool ok = in->Get64(&o->folder_dev) && in->Get64(&o->folder_ino) && in->Get64(&o->dev) && in->Get64(&o->ino) &&
            in->Get64(&o->size) && in->Get64(&write) && in->Get32(&o->mode) && in->Get32(&o->reserved);
  o->write_ns = static_cast<std::int64_t>(write);
  return ok;
}

void PutText(std::string* out, const std::u16string& text) {
  for (char16_t c : text) {
    out->push_back(static_cast<char>(c & 0xFF));
    out->push_back(static_cast<char>(c >> 8));
  }
}

// One version word, then for each identity a fixed part followed by its six texts without
// terminators. The lengths in the fixed part are the sole way to tell where a text ends.
std::string EncodePendingIdentities(const std::vector<Identity>& list) {
  std::string out;
  Put32(&out, kPendingIdentityVersion);
  for (const Identity& id : list) {
    std::string record;
    const std::uint32_t bytes = static_cast<std::uint32_t>(
        sizeof(PendingIdentityRecord) + 2 * (id.source_key.size() + id.target_key.size()) + id.source_folder.size() +
        id.source_name.size() + id.target_folder.size() + id.target_name.size());
    Put32(&record, bytes);
    Put32(&record, id.flags);
    PutObject(&record, id.source);
    PutObject(&record, id.target);
    // This order must match that of the texts below and of n in DecodePendingIdentities.
    for (std::size_t n : {id.source_key.size(), id.target_key.size(), id.source_folder.size(), id.source_name.size(),
                          id.target_folder.size(), id.target_name.size()})
      Put32(&record, static_cast<std::uint32_t>(n));
    // The fixed part is 144 bytes: 8 for size and flags, 2 times 56 for the objects and 24 for the
    // lengths.
    assert(record.size() == sizeof(PendingIdentityRecord));
    PutText(&record, id.source_key);
    PutText(&record, id.target_key);
    record += id.source_folder;
    record += id.source_name;
    record += id.target_folder;
    record += id.target_name;
    assert(record.size() == bytes);
    out += record;
  }
  return out;
}

// False for a value that is not one we wrote; what was read stays.
bool DecodePendingIdentities(std::string_view bytes, std::vector<Identity>* list) {
  list->clear();
  Reader in(bytes);
  std::uint32_t version = 0;
  // Another version is not read at all and leaves the list empty.
  if (!in.Get32(&version) || version != kPendingIdentityVersion) return false;
  while (in.left() > 0) {
    const std::size_t start = in.position();
    Identity id;
    std::uint32_t record_bytes = 0;
    std::uint32_t n[6] = {};
    if (!in.Get32(&record_bytes) || !in.Get32(&id.flags) || !GetObject(&in, &id.source) ||
        !GetObject(&in, &id.target))
      return false;
    for (std::uint32_t& v : n)
      if (!in.Get32(&v)) return false;
    if (!in.GetText(n[0], &id.source_key) || !in.GetText(n[1], &id.target_key) ||
        !in.GetBytes(n[2], &id.source_folder) || !in.GetBytes(n[3], &id.source_name) ||
        !in.GetBytes(n[4], &id.target_folder) || !in.GetBytes(n[5], &id.target_name))
      return false;
    // The size the record states must be what its parts took up; otherwise reading stops, with the
    // earlier records kept in the list.
    if (in.position() - start != record_bytes) return false;
    list->push_back(std::move(id));
  }
  return true;
}

DWORD ReadIdentities(std::vector<Identity>* list) {
  list->clear();
  std::string data;
  DWORD status = ReadSessionValue(kPendingIdentityValue, REG_BINARY, &data);
  if (status != ERROR_SUCCESS) return status;
  // A damaged value keeps what could be read; the rest have no record.
  if (!data.empty()) DecodePendingIdentities(data, list);
  return ERROR_SUCCESS;
}

DWORD WriteIdentities(const std::vector<Identity>& list) {
  // An empty list becomes empty data rather than a lone version word, so that the value is
  // deleted.
  const std::string data = list.empty() ? std::string() : EncodePendingIdentities(list);
  return WriteSessionValue(kPendingIdentityValue, REG_BINARY, data);
}

std::int64_t WriteNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The folder at `path` (absolute, as realpath gives it), opened from the
// root one component at a time without following a link; -1 when a
// component is a link or not a folder.
int OpenFolderWithoutLinks(const std::string& path) {
  if (path.empty() || path[0] != '/') return -1;
  // O_PATH asks for no read access to the folder; such a descriptor is enough for the openat,
  // fstatat and similar calls made with it.
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t pos = 1;
  while (fd >= 0 && pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    // Each step starts from the folder just opened, so a link put in place of any component makes
    // the open fail instead of leading elsewhere.
    const int next =
        part == "." || part == ".." ? -1 : openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The parent is closed whether or not the step worked; a failed step leaves -1, which ends the
    // loop.
    close(fd);
    fd = next;
  }
  return fd;
}

// Owns the descriptor, hence no copies, which would close it twice. Work done through fd() stays
// in the folder that Is() checked even if its path comes to name another one.
class Folder {
 public:
  explicit Folder(const std::string& path) : fd_(OpenFolderWithoutLinks(path)) {}
  ~Folder() {
    if (fd_ >= 0) close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }
  // Still the folder that was recorded.
  bool Is(const PendingObjectIdentity& id) const {
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_dev == id.folder_dev && st.st_ino == id.folder_ino;
  }

 private:
  int fd_;
};

// The object at `linux_path` as it stands, by its folder's real path; the
// object's mode stays 0 when nothing stands there. False when its folder
// cannot be found.
bool Observe(const std::string& linux_path, std::string* folder, std::string* name, PendingObjectIdentity* id) {
  *id = PendingObjectIdentity{};
  std::size_t slash = linux_path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= linux_path.size()) return false;
  *name = linux_path.substr(slash + 1);
  const std::string parent = slash == 0 ? std::string("/") : linux_path.substr(0, slash);
  // Links are resolved in the parent only. The last component is kept, so a link is itself the
  // object and not what it points to.
  char* real = realpath(parent.c_str(), nullptr);
  if (!real) return false;
  *folder = real;
  std::free(real);
  Folder opened(*folder);
  struct stat st;
  if (opened.fd() < 0 || fstat(opened.fd(), &st) != 0) return false;
  id->folder_dev = st.st_dev;
  id->folder_ino = st.st_ino;
  // A missing object is a valid result: mode stays 0 and the call still succeeds, as for a rename
  // to a free name.
  if (fstatat(opened.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->size = static_cast<std::uint64_t>(st.st_size);
    id->write_ns = WriteNanos(st);
    id->mode = st.st_mode;
  }
  return true;
}

bool SameObject(const struct stat& st, const PendingObjectIdentity& id) {
  // The mode holds type and permissions, so a change of permissions makes it another object here.
  return st.st_dev == id.dev && st.st_ino == id.ino && st.st_mode == id.mode;
}

bool Unchanged(const struct stat& st, const PendingObjectIdentity& id) {
  return SameObject(st, id) && static_cast<std::uint64_t>(st.st_size) == id.size && WriteNanos(st) == id.write_ns;
}

PendingFileOperation OperationOf(const std::u16string& source, std::u16string_view target) {
  PendingFileOperation op;
  op.source = StripNtPrefix(source);
  if (!target.empty() && target.front() == u'!') {
    op.replace = true;
    target.remove_prefix(1);
  }
  op.target = StripNtPrefix(target);
  return op;
}

// What one entry came to.
enum class Outcome { kDone, kInUse, kDropped };

struct Attempt {
  Outcome outcome;
  std::u16string reason;
};

Attempt Dropped(const char16_t* reason) { return {Outcome::kDropped, reason}; }

// Objects that entries of this start-up put in place, by folder and name:
// a later rename onto the same name replaces what an earlier one moved
// there.
using Placed = std::map<std::pair<std::string, std::string>, PendingObjectIdentity>;

Attempt CarryOutDelete(const Identity& id) {
  if (id.source.mode == 0) return Dropped(u"nothing stood there when it was scheduled");
  Folder folder(id.source_folder);
  if (folder.fd() < 0 || !folder.Is(id.source)) return Dropped(u"its folder was replaced or is behind a link");
  struct stat st;
  if (fstatat(folder.fd(), id.source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Dropped(u"it is gone");
  // The delete action empties a file it cannot delete before or after
  // scheduling; an empty file holds nothing to keep, and a folder goes
  // only when empty.
  const bool nothing_to_keep = (S_ISREG(st.st_mode) && st.st_size == 0) || S_ISDIR(st.st_mode);
  // Removing a file changes its folder's write time. With an entry for a file and then one for its
  // folder, the folder no longer matches its recorded time, yet may still be removed.
  if (!SameObject(st, id.source) || !(Unchanged(st, id.source) || nothing_to_keep))
    return Dropped(u"another object or new content stands there");
  const DWORD status = WithDeleteGuards({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                                        nullptr, [&]() -> DWORD {
    // A folder needs AT_REMOVEDIR, and that call fails while the folder still has anything in it.
    if (unlinkat(folder.fd(), id.source_name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
      return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
  });
  if (status == ERROR_SUCCESS) return {Outcome::kDone, {}};
  if (status == ERROR_SHARING_VIOLATION) return {Outcome::kInUse, {}};
  return Dropped(u"it could not be deleted");
}

Attempt CarryOutRename(const Identity& id, bool replace, Placed* placed) {
  if (id.source.mode == 0) return Dropped(u"nothing stood there when it was scheduled");
  Folder from(id.source_folder), to(id.target_folder);
  if (from.fd() < 0 || !from.Is(id.source) || to.fd() < 0 || !to.Is(id.target))
    return Dropped(u"a folder was replaced or is behind a link");
  struct stat source {}, target {};
  if (fstatat(from.fd(), id.source_name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return Dropped(u"it is gone");
  // Stricter than for a delete: a file emptied since then is not accepted either, because the
  // rename would put it in place of the target.
  if (!Unchanged(source, id.source)) return Dropped(u"another object or new content stands there");
  const bool target_there = fstatat(to.fd(), id.target_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  auto earlier = placed->find({id.target_folder, id.target_name});
  // Two entries may rename a and then b onto c. The second finds a's file at c, which is not what
  // was recorded for c but matches what the first put there. A rename keeps inode, size and write
  // time, so the source's record serves for the comparison.
  const bool ours = earlier != placed->end() && target_there && Unchanged(target, earlier->second);
  if (!ours) {
    // A target that appeared, vanished or changed since then stops the rename.
    if (target_there != (id.target.mode != 0) || (target_there && !Unchanged(target, id.target)))
      return Dropped(u"the target changed since it was scheduled");
  }
  if (target_there && !replace) return Dropped(u"the target exists");
  FileKey source_key{static_cast<std::uint64_t>(source.st_dev), static_cast<std::uint64_t>(source.st_ino)};
  FileKey target_key{static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino)};
  const DWORD status = WithDeleteGuards(source_key, target_there ? &target_key : nullptr, [&]() -> DWORD {
    // With no target seen, RENAME_NOREPLACE makes the call fail if one has appeared since the
    // check instead of overwriting it.
    const int rc = target_there ? renameat(from.fd(), id.source_name.c_str(), to.fd(), id.target_name.c_str())
                                : renameat2(from.fd(), id.source_name.c_str(), to.fd(), id.target_name.c_str(),
                                            RENAME_NOREPLACE);
    return rc == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
  });
  // Remembered for later entries with the same target name.
  if (status == ERROR_SUCCESS) {
    (*placed)[{id.target_folder, id.target_name}] = id.source;
    return {Outcome::kDone, {}};
  }
  if (status == ERROR_SHARING_VIOLATION) return {Outcome::kInUse, {}};
  return Dropped(u"it could not be renamed");
}

// A copy made for a rename that will not happen goes, when it is still
// the copy that was made.
void RemoveUnusedCopy(const Identity& id) {
  if (!(id.flags & kPendingSourceIsCopy) || id.source.mode == 0) return;
  Folder folder(id.source_folder);
  struct stat st;
  // Is() is false when the folder could not be opened, so fd() is not used then.
  if (!folder.Is(id.source) || fstatat(folder.fd(), id.source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !Unchanged(st, id.source) || !S_ISREG(st.st_mode))
    return;
  unlinkat(folder.fd(), id.source_name.c_str(), 0);
}

// The record of each entry of the list as stored (pairs of strings), in
// order; null for an entry that has none. Records pair with entries by
// their strings, first with first, however the list was edited.
std::vector<const Identity*> PairRecords(const std::vector<std::u16string>& strings,
                                         const std::vector<Identity>& identities) {
  std::vector<const Identity*> paired;
  // Two equal entries each take a record of their own, since one record is used once.
  std::vector<bool> used(identities.size(), false);
  for (std::size_t entry = 0; entry + 1 < strings.size(); entry += 2) {
    const Identity* found = nullptr;
    for (std::size_t i = 0; i < identities.size() && !found; ++i) {
      if (used[i] || identities[i].source_key != strings[entry] || identities[i].target_key != strings[entry + 1])
        continue;
      used[i] = true;
      found = &identities[i];
    }
    // A null keeps the result in step with the list: result n belongs to strings 2n and 2n+1. The
    // pointers refer to identities, which must stay unchanged while they are used.
    paired.push_back(found);
  }
  return paired;
}

}  // namespace

DWORD ScheduleFileOperationAtRestart(LPCWSTR source, LPCWSTR target, DWORD flags, bool source_is_copy) {
  if (!source || !*source) return ERROR_INVALID_PARAMETER;
  // Carrying out an entry only renames and never copies, so a move that may need a copy has no
  // place on the list.
  if (flags & MOVEFILE_COPY_ALLOWED) return ERROR_INVALID_PARAMETER;
  if (IsNinetyFive()) return ERROR_CALL_NOT_IMPLEMENTED;
  // The list lives under HKLM, which only administrators may change.
  if (!CallerIsAdmin()) return ERROR_ACCESS_DENIED;
  std::u16string full_source, full_target;
  DWORD status = NormalizeWindowsPath(source, &full_source);
  if (status != ERROR_SUCCESS) return status;
  std::u16string stored_target;
  if (target && *target) {
    status = NormalizeWindowsPath(target, &full_target);
    if (status != ERROR_SUCCESS) return status;
    // Put before the prefix, where OperationOf looks for it.
    if (flags & MOVEFILE_REPLACE_EXISTING) stored_target.push_back(u'!');
    stored_target += kNtPrefix;
    stored_target += full_target;
  }
  // What the entry acts on, as it stands now. An entry whose folder cannot
  // be found is kept without a record, and will not be carried out.
  Identity identity;
  identity.source_key = std::u16string(kNtPrefix) + full_source;
  identity.target_key = stored_target;
  identity.flags = (stored_target.empty() ? 0 : kPendingRename) | (source_is_copy ? kPendingSourceIsCopy : 0);
  ResolvedPath resolved;
  // A target that does not exist is fine, as its folder is enough; the record then says that the
  // name must still be free at start-up.
  bool known = ResolveWindowsPath(full_source, &resolved) == ERROR_SUCCESS &&
               Observe(resolved.linux_path, &identity.source_folder, &identity.source_name, &identity.source);
  if (known && !stored_target.empty())
    known = ResolveWindowsPath(full_target, &resolved) == ERROR_SUCCESS &&
            Observe(resolved.linux_path, &identity.target_folder, &identity.target_name, &identity.target);

  // Held from reading to writing, so that two threads do not overwrite each other's entries.
  std::lock_guard<std::mutex> lock(g_list_mutex);
  std::vector<std::u16string> strings;
  status = ReadPendingList(&strings);
  if (status != ERROR_SUCCESS) return status;
  std::vector<Identity> identities;
  status = ReadIdentities(&identities);
  if (status != ERROR_SUCCESS) return status;
  // Records left without an entry (a start-up that stopped half-way) go.
  std::vector<Identity> kept;
  for (const Identity* paired : PairRecords(strings, identities))
    if (paired) kept.push_back(*paired);
  strings.push_back(identity.source_key);
  strings.push_back(stored_target);
  // Moved only after source_key was copied into the list above.
  if (known) kept.push_back(std::move(identity));
  // Records go first: if the list cannot be written, a record without an entry is left, and the
  // next call drops it. The other order could leave an entry without a record, which would not be
  // carried out.
  status = WriteIdentities(kept);
  if (status != ERROR_SUCCESS) return status;
  return WritePendingList(strings);
}

std::vector<PendingFileOperation> PendingFileOperations() {
  std::vector<PendingFileOperation> list;
  std::vector<std::u16string> strings;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  if (ReadPendingList(&strings) != ERROR_SUCCESS) return list;
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) list.push_back(OperationOf(strings[i], strings[i + 1]));
  return list;
}

int CarryOutPendingFileOperations(std::vector<PendingFileNote>* notes) {
  std::vector<std::u16string> strings;
  std::vector<Identity> identities;
  {
    // Taken before the work, as the system does.
    std::lock_guard<std::mutex> lock(g_list_mutex);
    if (ReadPendingList(&strings) != ERROR_SUCCESS || strings.empty()) return 0;
    if (ReadIdentities(&identities) != ERROR_SUCCESS) return 0;
    // If the list cannot be cleared nothing is done, so no entry runs and then stands there again
    // at the next start.
    if (WritePendingList({}) != ERROR_SUCCESS) return 0;
    WriteIdentities({});
  }
  const std::vector<const Identity*> records = PairRecords(strings, identities);
  int done = 0;
  std::vector<std::u16string> still_in_use;
  std::vector<Identity> still_in_use_identities;
  // Shared by the entries of this run, which are handled in list order; CarryOutRename depends on
  // that for several renames onto one name.
  Placed placed;
  for (std::size_t entry = 0; entry < records.size(); ++entry) {
    const std::u16string& source_key = strings[2 * entry];
    const std::u16string& target_key = strings[2 * entry + 1];
    const PendingFileOperation op = OperationOf(source_key, target_key);
    const Identity* id = records[entry];
    Attempt attempt = !id                ? Dropped(u"no record of what it acts on")
                      : op.target.empty() ? CarryOutDelete(*id)
                                          : CarryOutRename(*id, op.replace, &placed);
    if (attempt.outcome == Outcome::kDone) {
      ++done;
    } else if (attempt.outcome == Outcome::kInUse) {
      // Without a real restart another process may still hold the file:
      // the entry waits for the next start-up.
      still_in_use.push_back(source_key);
      still_in_use.push_back(target_key);
      // id is not null here, since an entry without a record was dropped.
      still_in_use_identities.push_back(*id);
      if (notes) notes->push_back({op, u"in use; it waits for the next start"});
    } else {
      if (id) RemoveUnusedCopy(*id);
      if (notes) notes->push_back({op, attempt.reason});
    }
  }
  if (!still_in_use.empty()) {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    std::vector<std::u16string> added;
    std::vector<Identity> added_identities;
    // Others may have scheduled entries during the work. Those are read again and placed after the
    // waiting ones, so the older keep their turn.
    if (ReadPendingList(&added) == ERROR_SUCCESS && ReadIdentities(&added_identities) == ERROR_SUCCESS) {
      still_in_use.insert(still_in_use.end(), added.begin(), added.end());
      still_in_use_identities.insert(still_in_use_identities.end(), added_identities.begin(), added_identities.end());
      WriteIdentities(still_in_use_identities);
      WritePendingList(still_in_use);
    }
  }
  return done;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
  UINT kind = flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF);
  // A log-off alone has none of these flags and needs no privilege.
  if (kind != 0 && !IsNinetyFive()) {
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &luid) || !IsPrivilegeEnabled(luid)) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
  }
  std::lock_guard<std::mutex> lock(g_restart_mutex);
  // The request is only noted; this call shuts nothing down.
  Requests().push_back({flags, reason});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::vector<RestartRequest> RecordedRestartRequests() {
  std::lock_guard<std::mutex> lock(g_restart_mutex);
  return Requests();
}

void ClearRecordedRestartRequests() {
  std::lock_guard<std::mutex> lock(g_restart_mutex);
  Requests().clear();
}

}  // namespace win
