#include "platform/change_notifications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace win {

namespace {

constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr DWORD kNameFilters =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_CREATION;

std::uint32_t InotifyMask(DWORD filter, bool subtree) {
  std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF;
  if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) mask |= kNameEvents;
  if (filter & FILE_NOTIFY_CHANGE_CREATION) mask |= IN_CREATE;
  if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) mask |= IN_MODIFY;
  // Times, modes and the extended attribute that keeps the file attributes
  // all change through IN_ATTRIB.
  if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE))
    mask |= IN_ATTRIB;
  if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;
  // A subtree watch follows new folders, whatever the filter.
  if (subtree) mask |= IN_CREATE | IN_MOVED_TO;
  return mask | IN_ONLYDIR;
}

// Whether one event is a change the filter names.
bool Matches(DWORD filter, std::uint32_t mask, bool named) {
  if (mask & IN_Q_OVERFLOW) return true;
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return true;
  // What happens to a watched folder itself (its listing is read, its
  // times change) is not a change inside it.
  if (!named) return false;
  const bool is_dir = (mask & IN_ISDIR) != 0;
  if (mask & kNameEvents) {
    if (filter & (is_dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) return true;
    if ((mask & IN_CREATE) && (filter & FILE_NOTIFY_CHANGE_CREATION)) return true;
  }
  if ((mask & IN_MODIFY) && (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))) return true;
  if ((mask & IN_ATTRIB) &&
      (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_LAST_WRITE)))
    return true;
  if ((mask & IN_ACCESS) && (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS)) return true;
  return false;
}

class ChangeNotification : public WaitableObject {
 public:
  ChangeNotification(int fd, DWORD filter, bool subtree) : fd_(fd), filter_(filter), subtree_(subtree) {}
  ~ChangeNotification() override { close(fd_); }

  // False when not even the folder itself can be watched. *entries (may
  // be null) is set when the folder or one below it holds anything.
  bool Watch(const std::string& folder, bool* entries = nullptr) {
    const int wd = inotify_add_watch(fd_, folder.c_str(), InotifyMask(filter_, subtree_));
    if (wd < 0) return false;
    folders_[wd] = folder;
    if (!subtree_) return true;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
        if (entries) *entries = true;
        const std::string child = folder + "/" + entry->d_name;
        struct stat st;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Watch(child, entries);
      }
      closedir(dir);
    }
    return true;
  }

  // An inotify descriptor becomes readable without telling our waits.
  DWORD PollIntervalMs() const override { return 10; }

  // Stays signalled until FindNextChangeNotification.
  Take TryTake() override {
    if (!signalled_) Drain(true);
    return signalled_ ? Take::kYes : Take::kNo;
  }

  void Rearm() {
    std::lock_guard<std::mutex> hold(WaitLock());
    Drain(false);
    signalled_ = false;
  }

 private:
  // Reads every queued event; with `note`, one the filter names signals
  // the handle. Caller holds WaitLock().
  void Drain(bool note) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof(buffer));
      if (got <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (note && Matches(filter_, event->mask, event->len != 0)) signalled_ = true;
        if (event->mask & IN_IGNORED) {
          folders_.erase(event->wd);
        } else if (subtree_ && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
                   event->len) {
          // What was made inside a new folder before its watch was added
          // counts as names made in the subtree.
          const auto parent = folders_.find(event->wd);
          bool entries = false;
          if (parent != folders_.end()) Watch(parent->second + "/" + event->name, &entries);
          if (note && entries && (filter_ & kNameFilters)) signalled_ = true;
        }
      }
    }
  }

  const int fd_;
  const DWORD filter_;
  const bool subtree_;
  bool signalled_ = false;
  std::map<int, std::string> folders_;
};

constexpr DWORD kAllFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                              FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                              FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

}  // namespace

HANDLE FindFirstChangeNotificationW(LPCWSTR lpPathName, BOOL bWatchSubtree, DWORD dwNotifyFilter) {
  if (!lpPathName || (dwNotifyFilter & kAllFilters) == 0 || (dwNotifyFilter & ~kAllFilters) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string full;
  DWORD status = NormalizeWindowsPath(lpPathName, &full);
  ResolvedPath resolved;
  if (status == ERROR_SUCCESS) status = ResolveWindowsPath(full, &resolved);
  if (status == ERROR_SUCCESS && !resolved.exists) status = NotFoundError(resolved);
  struct stat st;
  if (status == ERROR_SUCCESS && (stat(resolved.linux_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    status = ERROR_DIRECTORY;
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<ChangeNotification>(fd, dwNotifyFilter, bWatchSubtree != 0);
  if (!object->Watch(resolved.linux_path)) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  // Listing the subfolders to watch them read them: not a change to report.
  object->Rearm();
  const HANDLE handle = AddKernelHandle(std::move(object));
  return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL FindNextChangeNotification(HANDLE hChangeHandle) {
  auto object = KernelHandleAs<ChangeNotification>(hChangeHandle);
  if (!object) return FALSE;
  object->Rearm();
  return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE hChangeHandle) {
  if (!KernelHandleAs<ChangeNotification>(hChangeHandle)) return FALSE;
  return CloseHandle(hChangeHandle);
}

}  // namespace win
