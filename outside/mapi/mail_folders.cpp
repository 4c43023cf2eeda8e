/*
 * Finds mail stores on disk, lists their folders, and reads or replaces single messages in Maildir
 * folders (one file per message) and mbox files (messages divided by "From " lines). An opened
 * store holds one directory descriptor, and paths below it are resolved from there without
 * following links. A listing keeps its store alive; reading a message also yields the file's
 * state, and saving goes ahead only if that state still holds. A save writes a complete new file
 * and renames it over the old one. Mbox work runs under locks, and message offsets are valid only
 * for the recorded file state.
 */
#include "outside/mapi/mail_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "outside/mapi/mime_message.h"

namespace orvex::mapi {
namespace {

// The 11,644,473,600 seconds from 1601 to 1970, in units of 100 ns.
constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ull;
// At most about 5 seconds for each of the two locks that MboxLock takes in turn.
constexpr int kLockTries = 50;            // 100 ms apart
constexpr std::time_t kStaleDotLock = 300;  // seconds, as mail delivery agents take it

// Closes a descriptor at the end of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The identity by which a change is noticed: replacing a file by rename gives another inode, and
// writing in place shows in the size or the modification time.
FileState StateOf(const struct stat& st) {
  return FileState{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Seconds before 1970 wrap in the unsigned product, but the addition wraps them back, so the
// result is right as far back as 1601.
std::uint64_t FileTimeOf(std::time_t seconds) {
  return static_cast<std::uint64_t>(seconds) * 10000000ull + kUnixEpochIn100ns;
}

bool ReadAll(int fd, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads exactly `size` bytes or fails; reaching the end of the file early is a failure. The
// descriptor's own position is neither used nor moved.
bool PreadAll(int fd, std::uint64_t at, std::uint64_t size, std::string* out) {
  out->assign(size, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out->data() + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Goes on after partial writes and interrupted calls, so true means that all the bytes were taken.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct DirEntry {
  std::string name;
  struct stat st;
};

// The entries of a folder that are not links, without "." and "..".
std::vector<DirEntry> ListFolder(int dir_fd) {
  std::vector<DirEntry> out;
  // A fresh descriptor, because closedir closes the one given to fdopendir and dir_fd stays the
  // caller's. Unlike a dup, it also has its own read position and starts at the first entry.
  const int copy = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return out;
  }
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry{e->d_name, {}};
    // An entry that vanished since readdir is left out. AT_SYMLINK_NOFOLLOW describes the link
    // itself, which the next test then drops.
    if (fstatat(dirfd(dir), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(entry.st.st_mode)) continue;
    out.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool HasSubfolder(int dir_fd, const char* name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool EndsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// The store's root is the empty path, so no slash is put before the leaf; OpenBelow would refuse
// "/inbox" for its empty first component.
std::string Join(const std::string& folder, const std::string& leaf) {
  return folder.empty() ? leaf : folder + "/" + leaf;
}

// "a/b/c" gives "a/b", and "inbox" gives the empty path, which OpenBelow takes as the root.
std::string ParentOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string LeafOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// The date of an mbox "From " line ("From sender Sat Dec 19 14:15:14 2026",
// a zone allowed before the year), in UTC.
std::optional<std::uint64_t> FromLineTime(std::string_view line) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < line.size() && tokens.size() < 16) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r' || line[pos] == '\n')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r' && line[pos] != '\n') ++pos;
    if (pos > start) tokens.push_back(line.substr(start, pos - start));
  }
  // Looks for a month name followed by a day, a time and a year. In "bob Sat Dec 19 14:15:14 2026"
  // the month is token 2, the day 3, the time 4 and the year 5. The search starts at token 1, so a
  // sender called "Dec" is not taken for the month. A candidate that does not fit is passed over
  // and the search goes on.
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    int month = -1;
    for (int m = 0; m < 12; ++m)
      if (tokens[i] == kMonths[m]) month = m;
    if (month < 0 || i + 2 >= tokens.size()) continue;
    struct tm when {};
    when.tm_mon = month;
    when.tm_mday = std::atoi(std::string(tokens[i + 1]).c_str());
    int hour = -1, minute = -1, second = 0;
    // Two fields are enough: "14:15" is taken with 0 seconds.
    if (std::sscanf(std::string(tokens[i + 2]).c_str(), "%d:%d:%d", &hour, &minute, &second) < 2) continue;
    int year = -1;
    // The year is the first token of four digits in the two places after the time. A zone such as
    // "+0100" or "CEST" does not fit that, so it is stepped over; it does not shift the time.
    for (std::size_t k = i + 3; k < tokens.size() && k <= i + 4 && year < 0; ++k)
      if (tokens[k].size() == 4 && std::all_of(tokens[k].begin(), tokens[k].end(), [](char c) { return c >= '0' && c <= '9'; }))
        year = std::atoi(std::string(tokens[k]).c_str());
    if (year < 1601 || when.tm_mday < 1 || when.tm_mday > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
      continue;
    when.tm_year = year - 1900;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    // timegm normalises a day beyond the month's end: 31 February 2026 becomes 3 March. Dates
    // before 1970 come out negative and are refused below.
    const std::time_t t = timegm(&when);
    if (t < 0) continue;
    return FileTimeOf(t);
  }
  return std::nullopt;
}

// The process id, the time and a counter keep names apart between processes and between threads.
// WriteCopy opens with O_EXCL, so a clash would still fail and not overwrite.
std::string TempName(const char* prefix, const std::string& leaf) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + leaf + ".orvex-" + std::to_string(getpid()) + "-" +
         std::to_string(static_cast<long long>(std::time(nullptr))) + "-" + std::to_string(++counter);
}

// Writes `bytes` to a new file `name` in `dir_fd` with the original's mode,
// times (and owner, when we may give it), synced. False with the file
// removed.
bool WriteCopy(int dir_fd, const std::string& name, const std::string& bytes, const struct stat& original,
               FileState* state, int* error) {
  // Mode 0600 keeps the mail from other users while it is being written; the original's mode is
  // set only once the content is complete.
  const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  bool ok = WriteAll(fd, bytes.data(), bytes.size());
  if (!ok) *error = errno;
  // The owner is changed before the mode, since a change of owner can clear set-id bits.
  if (ok && geteuid() == 0 && fchown(fd, original.st_uid, original.st_gid) != 0) {
    // Kept as ours; the mode still says who may read it.
  }
  if (ok && fchmod(fd, original.st_mode & 07777) != 0) ok = false, *error = errno;
  // A Maildir message's time is its delivery time, an mbox's tells readers
  // whether there is new mail: both stay.
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  if (ok && futimens(fd, times) != 0) ok = false, *error = errno;
  // Synced before the caller's rename, or a crash could leave the mail's name on a file whose
  // content never reached the disk.
  if (ok && fsync(fd) != 0) ok = false, *error = errno;
  struct stat st;
  // Taken after the times are set, so it equals what a later fstat of the renamed file gives.
  if (ok && fstat(fd, &st) == 0) *state = StateOf(st);
  if (close(fd) != 0 && ok) ok = false, *error = errno;
  if (!ok) unlinkat(dir_fd, name.c_str(), 0);
  return ok;
}

SaveStatus FailureOf(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? SaveStatus::kNoAccess : SaveStatus::kFailed;
}

// The dot-lock "<mbox>.lock" beside the mbox and an fcntl lock on it.
class MboxLock {
 public:
  // Takes the dot-lock first, then the fcntl lock, and reports each by its own flag. Reading needs
  // only held(), so it also works in folders without write access; Save asks for both. The
  // directory descriptor is borrowed and must outlive the lock, as the destructor unlinks through
  // it.
  MboxLock(int dir_fd, const std::string& leaf, int fd, bool write) : dir_fd_(dir_fd), name_(leaf + ".lock") {
    for (int i = 0; i < kLockTries && !dot_; ++i) {
      // The existence of the file is the lock, and O_EXCL makes testing and creating one step, so
      // two programs cannot both succeed.
      const int lock = openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (lock >= 0) {
        close(lock);
        dot_ = true;
        break;
      }
      if (errno != EEXIST) break;  // a folder we may not write in: only the fcntl lock
      struct stat st;
      // A lock file older than 300 seconds is taken as left behind by a dead program. It is
      // removed and the creation tried again at once, which uses up one of the tries.
      if (fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          std::time(nullptr) - st.st_mtime > kStaleDotLock) {
        unlinkat(dir_fd_, name_.c_str(), 0);
        continue;
      }
      usleep(100000);
    }
    struct flock range {};
    // Start and length stay 0, which covers the whole file however far it grows. A write lock
    // needs a descriptor open for writing, hence O_RDWR in Save.
    range.l_type = write ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    for (int i = 0; i < kLockTries; ++i) {
      if (fcntl(fd, F_SETLK, &range) == 0) {
        held_ = true;
        break;
      }
      // These two errors mean that another process holds the lock; any other will not pass by
      // waiting.
      if (errno != EACCES && errno != EAGAIN) break;
      usleep(100000);
    }
  }
  // Removes the dot-lock only if this object made it. The fcntl lock ends when the descriptor is
  // closed; POSIX drops it when the process closes any descriptor of that file, so the mbox must
  // not be opened and closed elsewhere under the lock.
  ~MboxLock() {
    if (dot_) unlinkat(dir_fd_, name_.c_str(), 0);
  }
  MboxLock(const MboxLock&) = delete;
  MboxLock& operator=(const MboxLock&) = delete;
  bool dot() const { return dot_; }
  bool held() const { return held_; }

 private:
  int dir_fd_;
  std::string name_;
  bool dot_ = false;
  bool held_ = false;
};

}  // namespace

// ORVEX_MAILSTORES, once set, replaces the usual places altogether, even if it yields no store.
// "Work=/srv/a;Home=/srv/b" gives two stores. Each item is split at its first "=", so a path may
// contain "=" but not ";". Items lacking a name or a path are skipped, and whether a path exists
// is left to MailStore::Open.
std::vector<StoreSpec> ConfiguredStores() {
  std::vector<StoreSpec> stores;
  if (const char* list = std::getenv("ORVEX_MAILSTORES")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view item = rest.substr(0, semi);
      const std::size_t eq = item.find('=');
      if (eq != std::string_view::npos && eq > 0 && eq + 1 < item.size())
        stores.push_back(StoreSpec{DecodeHeaderText(item.substr(0, eq)), std::string(item.substr(eq + 1))});
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return stores;
  }
  std::string home;
  std::string user;
  if (const passwd* pw = getpwuid(getuid())) {
    home = pw->pw_dir ? pw->pw_dir : "";
    user = pw->pw_name ? pw->pw_name : "";
  }
  // HOME and MAIL take precedence over what the password database suggests.
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  std::string spool;
  if (const char* mail = std::getenv("MAIL"); mail && *mail) spool = mail;
  else if (!user.empty()) spool = "/var/mail/" + user;
  const StoreSpec candidates[] = {
      {"Maildir", home.empty() ? std::string() : home + "/Maildir"},
      {"Mailbox", spool},
      {"mail", home.empty() ? std::string() : home + "/mail"},
  };
  for (const StoreSpec& c : candidates) {
    struct stat st;
    if (!c.path.empty() && stat(c.path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
      stores.push_back(c);
  }
  return stores;
}

std::shared_ptr<MailStore> MailStore::Open(const std::string& given) {
  // The store itself may be a link (the user named it); nothing below it is
  // reached through one.
  char resolved[PATH_MAX];
  if (given.empty() || !realpath(given.c_str(), resolved)) return nullptr;
  const std::string path = resolved;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return nullptr;
  std::shared_ptr<MailStore> store(new MailStore);
  if (S_ISDIR(st.st_mode)) {
    store->root_fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store->root_fd_ < 0) return nullptr;
    // Either folder is enough to call it a Maildir; any other directory is treated as a folder of
    // mbox files.
    const bool maildir = HasSubfolder(store->root_fd_, "cur") || HasSubfolder(store->root_fd_, "new");
    store->kind_ = maildir ? FolderKind::kMaildir : FolderKind::kMboxFolder;
    return store;
  }
  if (!S_ISREG(st.st_mode)) return nullptr;
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::size_t slash = folder.rfind('/');
  // For a single mbox the root is the folder around it, because the lock file and the rewritten
  // copy are made there. "/home/a/mbox" gives the leaf "mbox" and the root "/home/a".
  store->file_leaf_ = slash == std::string::npos ? folder : folder.substr(slash + 1);
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  store->root_fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (store->root_fd_ < 0 || store->file_leaf_.empty()) return nullptr;
  store->kind_ = FolderKind::kMboxFile;
  return store;
}

MailStore::~MailStore() {
  if (root_fd_ >= 0) close(root_fd_);
}

// Opens a path below the root one component at a time, refusing links at each step; O_NOFOLLOW on
// the whole path would guard only its last component. The empty path reopens the root itself. The
// caller owns the returned descriptor.
int MailStore::OpenBelow(const std::string& relative, int flags, mode_t mode) const {
  if (relative.empty()) return openat(root_fd_, ".", flags | O_CLOEXEC);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', pos);
    parts.push_back(relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  for (const std::string& p : parts) {
    // Checked before anything is opened: "/a", "a//b" and "a/../b" all fail with EINVAL, so no
    // path can climb out of the store.
    if (p.empty() || p == "." || p == "..") {
      errno = EINVAL;
      return -1;
    }
  }
  int fd = root_fd_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Each step closes the one before it, but never root_fd_, which belongs to the store.
    if (fd != root_fd_) close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  const int result = openat(fd, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  // close may overwrite errno, and callers hand it to FailureOf.
  const int saved = errno;
  if (fd != root_fd_) close(fd);
  errno = saved;
  return result;
}

FolderRef MailStore::Root() const {
  if (kind_ == FolderKind::kMboxFile) return FolderRef{kind_, file_leaf_, DecodeHeaderText(file_leaf_)};
  return FolderRef{kind_, "", "Inbox"};
}

std::vector<FolderRef> MailStore::MboxFolderChildren(const std::string& folder, const std::string&) const {
  std::vector<FolderRef> out;
  Fd dir(OpenBelow(folder, O_RDONLY | O_DIRECTORY));
  if (!dir) return out;
  const std::vector<DirEntry> entries = ListFolder(dir.get());
  auto has_file = [&](const std::string& name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const DirEntry& e) { return e.name == name && S_ISREG(e.st.st_mode); });
  };
  for (const DirEntry& e : entries) {
    // The leading dot also hides the temporary file that Save makes beside an mbox.
    if (e.name[0] == '.' || EndsWith(e.name, ".lock") || EndsWith(e.name, ".msf")) continue;
    if (S_ISREG(e.st.st_mode)) {
      out.push_back(FolderRef{FolderKind::kMboxFile, Join(folder, e.name), DecodeHeaderText(e.name)});
    } else if (S_ISDIR(e.st.st_mode)) {
      // "x.sbd" belongs to the file "x" when there is one.
      if (EndsWith(e.name, ".sbd") && has_file(e.name.substr(0, e.name.size() - 4))) continue;
      // An "x.sbd" without its file "x" is shown as "x", while the path keeps the real name.
      const std::string shown = EndsWith(e.name, ".sbd") ? e.name.substr(0, e.name.size() - 4) : e.name;
      out.push_back(FolderRef{FolderKind::kMboxFolder, Join(folder, e.name), DecodeHeaderText(shown)});
    }
  }
  return out;
}

std::vector<FolderRef> MailStore::Subfolders(const FolderRef& folder) const {
  std::vector<FolderRef> out;
  if (folder.kind == FolderKind::kMaildir) {
    // Maildir subfolders lie side by side in the root, with dots for the levels. Below ".Work" the
    // prefix is ".Work.": ".Work.Bills" gives the child "Bills", while ".Work.Bills.Old" still has
    // a dot in its rest and belongs one level deeper.
    const std::string prefix = folder.relative.empty() ? "." : folder.relative + ".";
    for (const DirEntry& e : ListFolder(root_fd_)) {
      if (!S_ISDIR(e.st.st_mode) || e.name.size() <= prefix.size() || e.name.compare(0, prefix.size(), prefix) != 0)
        continue;
      const std::string leaf = e.name.substr(prefix.size());
      if (leaf.find('.') != std::string::npos) continue;
      Fd sub(OpenBelow(e.name, O_RDONLY | O_DIRECTORY));
      if (!sub || (!HasSubfolder(sub.get(), "cur") && !HasSubfolder(sub.get(), "new"))) continue;
      out.push_back(FolderRef{FolderKind::kMaildir, e.name, DecodeHeaderText(leaf)});
    }
    return out;
  }
  if (folder.kind == FolderKind::kMboxFolder) return MboxFolderChildren(folder.relative, "");
  // An mbox file of a folder store: its "x.sbd" holds its subfolders.
  if (kind_ == FolderKind::kMboxFolder) {
    const std::string sbd = folder.relative + ".sbd";
    Fd dir(OpenBelow(sbd, O_RDONLY | O_DIRECTORY));
    if (dir) return MboxFolderChildren(sbd, "");
  }
  return out;
}

std::shared_ptr<FolderContents> MailStore::List(const FolderRef& folder) {
  auto contents = std::make_shared<FolderContents>();
  // Keeps the store, and with it root_fd_, alive for as long as the listing is in use.
  contents->store_ = shared_from_this();
  contents->folder_ = folder;
  // Such a folder holds only other folders, so its listing is empty; null is kept for failures.
  if (folder.kind == FolderKind::kMboxFolder) return contents;
  if (folder.kind == FolderKind::kMaildir) {
    Fd dir(OpenBelow(folder.relative, O_RDONLY | O_DIRECTORY));
    if (!dir) return nullptr;
    // "tmp" is left out, because messages there are still being delivered.
    for (const char* sub : {"cur", "new"}) {
      Fd part(openat(dir.get(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!part) continue;
      for (const DirEntry& e : ListFolder(part.get())) {
        if (!S_ISREG(e.st.st_mode) || e.name[0] == '.') continue;
        FolderContents::Entry entry;
        entry.file = std::string(sub) + "/" + e.name;
        entry.time = FileTimeOf(e.st.st_mtim.tv_sec);
        contents->entries_.push_back(std::move(entry));
      }
    }
    return contents;
  }
  Fd fd(OpenBelow(folder.relative, O_RDONLY));
  if (!fd) return nullptr;
  Fd dir(OpenBelow(ParentOf(folder.relative), O_RDONLY | O_DIRECTORY));
  if (!dir) return nullptr;
  MboxLock lock(dir.get(), LeafOf(folder.relative), fd.get(), false);
  struct stat st;
  if (!lock.held() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (!contents->ScanMbox(fd.get(), StateOf(st))) return nullptr;
  return contents;
}

// Finds the span of each message and records the file state these offsets belong to. The caller
// must hold the lock: if the file were shortened while mapped, touching the lost pages would kill
// the process.
bool FolderContents::ScanMbox(int fd, const FileState& state) {
  entries_.clear();
  mbox_state_ = state;
  // An empty mbox has no messages, and mmap refuses a length of 0.
  if (state.size == 0) return true;
  void* map = mmap(nullptr, static_cast<std::size_t>(state.size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return false;
  const std::string_view data(static_cast<const char*>(map), static_cast<std::size_t>(state.size));
  std::vector<std::size_t> starts;
  if (data.compare(0, 5, "From ") == 0) starts.push_back(0);
  // Each line that begins with "From " starts a message, with or without a blank line before it.
  // In "From a\nHi\n\nFrom b\n" the starts are 0 and 11; the first message begins at 7, after its
  // line, and ends at 10, without the separating newline.
  for (std::size_t pos = data.find("\nFrom "); pos != std::string_view::npos; pos = data.find("\nFrom ", pos + 1))
    starts.push_back(pos + 1);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t line_end = data.find('\n', starts[i]);
    const std::size_t next = i + 1 < starts.size() ? starts[i + 1] : data.size();
    Entry entry;
    // A last "From " line without a line break leaves an empty message at the end of the file.
    entry.start = line_end == std::string_view::npos || line_end >= next ? next : line_end + 1;
    std::string_view line = data.substr(starts[i], (entry.start > starts[i] ? entry.start : next) - starts[i]);
    entry.time = FromLineTime(line.substr(5));
    std::size_t end = next;
    // The blank line before the next "From " line separates; it is not mail.
    const std::string_view body = data.substr(entry.start, end - entry.start);
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\n\n") == 0) end -= 1;
    else if (body.size() >= 4 && body.compare(body.size() - 4, 4, "\r\n\r\n") == 0) end -= 2;
    entry.end = end;
    entries_.push_back(entry);
  }
  munmap(map, static_cast<std::size_t>(state.size));
  return true;
}

bool FolderContents::Read(std::size_t index, std::string* bytes, std::optional<std::uint64_t>* time,
                          FileState* state) {
  if (index >= entries_.size()) return false;
  if (folder_.kind == FolderKind::kMaildir) {
    Fd fd(store_->OpenBelow(Join(folder_.relative, entries_[index].file), O_RDONLY));
    struct stat st;
    // A Maildir file that was renamed since the listing, as happens when its flags change, is no
    // longer found and the read fails.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadAll(fd.get(), bytes)) return false;
    *state = StateOf(st);
    *time = entries_[index].time;
    return true;
  }
  Fd fd(store_->OpenBelow(folder_.relative, O_RDONLY));
  Fd dir(store_->OpenBelow(ParentOf(folder_.relative), O_RDONLY | O_DIRECTORY));
  if (!fd || !dir) return false;
  MboxLock lock(dir.get(), LeafOf(folder_.relative), fd.get(), false);
  struct stat st;
  if (!lock.held() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // New mail since the listing: the spans are found again.
  if (StateOf(st) != mbox_state_ && !ScanMbox(fd.get(), StateOf(st))) return false;
  // The rescan may have found fewer messages, so the index is tested again.
  if (index >= entries_.size()) return false;
  const Entry& e = entries_[index];
  if (!PreadAll(fd.get(), e.start, e.end - e.start, bytes)) return false;
  *state = mbox_state_;
  *time = e.time;
  return true;
}

// `state` goes both ways: it must be what Read gave for this message, and on success it becomes
// the state of the new file.
SaveStatus FolderContents::Save(std::size_t index, const std::string& bytes, FileState* state) {
  if (index >= entries_.size()) return SaveStatus::kFailed;
  if (folder_.kind == FolderKind::kMaildir) {
    Fd folder(store_->OpenBelow(folder_.relative, O_RDONLY | O_DIRECTORY));
    if (!folder) return FailureOf(errno);
    const std::string& file = entries_[index].file;
    const std::string sub = ParentOf(file), leaf = LeafOf(file);
    Fd sub_fd(openat(folder.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd tmp(openat(folder.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub_fd || !tmp) return FailureOf(errno);
    struct stat st;
    // A message that was removed, renamed or altered since it was read is reported as changed and
    // left alone.
    if (fstatat(sub_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        StateOf(st) != *state)
      return SaveStatus::kChanged;
    // The part from ":" on holds the flags and is left off the temporary name. The rename goes to
    // the full old name, so the message keeps its flags.
    const std::string name = TempName("", leaf.substr(0, leaf.find(':')));
    FileState written;
    int error = 0;
    if (!WriteCopy(tmp.get(), name, bytes, st, &written, &error)) return FailureOf(error);
    if (renameat(tmp.get(), name.c_str(), sub_fd.get(), leaf.c_str()) != 0) {
      error = errno;
      unlinkat(tmp.get(), name.c_str(), 0);
      return FailureOf(error);
    }
    // Syncs the directory too, since the rename is an entry in it and not part of the file.
    fsync(sub_fd.get());
    *state = written;
    return SaveStatus::kDone;
  }
  const std::string leaf = LeafOf(folder_.relative);
  Fd dir(store_->OpenBelow(ParentOf(folder_.relative), O_RDONLY | O_DIRECTORY));
  Fd fd(store_->OpenBelow(folder_.relative, O_RDWR));
  if (!dir || !fd) return FailureOf(errno);
  MboxLock lock(dir.get(), leaf, fd.get(), true);
  // Stricter than reading: the file is about to be replaced, so programs that honour only one kind
  // of lock must be kept out as well.
  if (!lock.dot() || !lock.held()) return SaveStatus::kFailed;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SaveStatus::kFailed;
  // Mail that came in (or any other change) since the message was read is
  // never overwritten: the message is left for the next scan.
  if (StateOf(st) != *state || StateOf(st) != mbox_state_) return SaveStatus::kChanged;
  const Entry& e = entries_[index];
  std::string whole;
  if (!PreadAll(fd.get(), 0, static_cast<std::uint64_t>(st.st_size), &whole) || e.end > whole.size())
    return SaveStatus::kFailed;
  std::string rebuilt;
  rebuilt.reserve(whole.size() + bytes.size());
  // Everything up to the message, its "From " line included, and everything from its end, the
  // separating blank line included, is copied unchanged.
  rebuilt.append(whole, 0, e.start);
  rebuilt += bytes;
  rebuilt.append(whole, e.end, std::string::npos);
  const std::string name = TempName(".", leaf);
  FileState written;
  int error = 0;
  if (!WriteCopy(dir.get(), name, rebuilt, st, &written, &error)) return FailureOf(error);
  if (renameat(dir.get(), name.c_str(), dir.get(), leaf.c_str()) != 0) {
    error = errno;
    unlinkat(dir.get(), name.c_str(), 0);
    return FailureOf(error);
  }
  fsync(dir.get());
  // Moves the later spans along with the file. If a message at 7-10 gets 5 bytes in place of 3,
  // delta is 2: its end becomes 12, and a next message that began at 18 begins at 20.
  const std::int64_t delta = static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(e.end - e.start);
  entries_[index].end += delta;
  for (std::size_t i = index + 1; i < entries_.size(); ++i) {
    entries_[i].start += delta;
    entries_[i].end += delta;
  }
  // Goes with the moved offsets, so the next Read needs no rescan. States read before this save no
  // longer match, and saving with one of them gives kChanged.
  mbox_state_ = written;
  *state = written;
  return SaveStatus::kDone;
}

}  // namespace orvex::mapi
