/*
 * Puts file opens, executions, closes after writing and moves before a scanner reached over a
 * port, and allows or denies opens and executions by its verdict. ReadLoop takes the kernel's
 * events and Queue turns them into checks; the SendLoop threads send these and Answer settles
 * them. RenameLoop feeds moved files into the same queue. Without a port, past a deadline or over
 * the queue bound, a check is allowed. mutex_ guards the checks and the port, settings_mutex_ the
 * settings and marks. Start must succeed before events flow, and OnCall serves the control calls
 * until Stop.
 */
#include "outside/fgrd/file_monitor.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/profiles.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/ports.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/services.h"
#include "platform/text.h"
#include "scanner/engine/module_file.h"

namespace orvex::fgrd {
namespace {

using win::DWORD;

// Checks waiting for a verdict, past which opens go through unchecked.
constexpr std::size_t kQueueBound = 256;
// Bytes a packed name may fill behind the request's fixed fields; SendLoop sends an id in place of
// a longer name.
constexpr std::size_t kNameRoom = kPortMessageSize - kRequestName;
constexpr std::size_t kExclusionValueMax = 26600;
constexpr std::uint32_t kCommandScan = kPortCommandScan;
constexpr std::uint32_t kCommandStopWorker = kPortCommandStop;
// Clean verdicts kept as kernel ignore marks, at most.
constexpr std::uint32_t kCacheBound = 4096;

// What tells that a file changed while it was checked.
struct FileState {
  struct timespec mtime {}, ctime {};
  // A size of -1 marks a state that could not be taken, and SendLoop does not cache a verdict on
  // one.
  off_t size = -1;
  // The change time is compared as well because a program can set a file's modification time back,
  // while the kernel moves the change time forward itself.
  bool operator==(const FileState& other) const {
    return mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec && size == other.size;
  }
};

// Leaves the default state, size -1, when fstat fails or the descriptor is not a regular file, so
// the caller needs no separate error path.
FileState StateOf(int fd) {
  FileState state;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    state.mtime = st.st_mtim;
    state.ctime = st.st_ctim;
    state.size = st.st_size;
  }
  return state;
}

// Copied bytewise in host order, because a message offset need not be aligned for the value's
// type.
void PutU16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, 2); }
void PutU32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// Yields the fallback for a null key, a missing value and a value of another type alike, so
// callers can pass the key of a profile that did not open.
DWORD ReadDword(win::HKEY key, const win::WCHAR* name, DWORD fallback) {
  DWORD value = 0, size = sizeof(value), type = 0;
  if (!key || win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &size) !=
                  win::ERROR_SUCCESS ||
      type != win::REG_DWORD)
    return fallback;
  return value;
}

// Asks for the size first and then for the data. A value that grew between the two calls makes the
// second one fail and reads as empty, like a missing one.
std::vector<std::uint8_t> ReadBinary(win::HKEY key, const win::WCHAR* name) {
  DWORD size = 0, type = 0;
  if (!key || win::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != win::ERROR_SUCCESS) return {};
  std::vector<std::uint8_t> bytes(size);
  if (win::RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != win::ERROR_SUCCESS) return {};
  // The second call reports the bytes it really wrote, which are fewer if the value shrank in
  // between.
  bytes.resize(size);
  return bytes;
}

// Resolves links because configured paths are compared with those read from /proc/self/fd, which
// the kernel gives resolved. A path that does not exist is kept as written.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The character after the prefix must be a slash, so /a/b holds /a/b/x but not /a/bc/x, nor
// itself. Without subfolders a second slash rules the path out: /a/b/c/x fails for /a/b.
bool Within(const std::string& path, const std::string& folder, bool subfolders) {
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
    return false;
  return subfolders || path.find('/', folder.size() + 1) == std::string::npos;
}

// Events of a group opened with FAN_REPORT_TID carry a thread id, while processes are compared by
// their id, which is the thread group's. If the thread is gone, its own id is returned.
std::uint32_t ThreadGroupOf(std::uint32_t tid) {
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Tgid:", 0) == 0) return static_cast<std::uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
  return tid;
}

std::string ExecutableOf(std::uint32_t pid) {
  char target[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // process that has ended gives an empty string, which matches no program.
  ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The installation's programs: three folders above this one, which is
// Windows\system32\drivers.
const std::string& InstallationFolder() {
  // Resolved once, on first use; the language makes this initialization thread-safe, so the
  // calling threads need no lock.
  static const std::string folder = Canonical(win::ProgramFolder() + "/../../..");
  return folder;
}

// The NT device path of a Linux path: the drive's device and the rest, or
// the network redirector's for a UNC path (path flag bit 0).
void DevicePath(const std::string& linux_path, std::u16string* nt_path, std::uint16_t* volume_offset,
                std::uint8_t* path_flags) {
  // The volume offset is where the path proper begins behind the device. If C: is
  // \Device\HarddiskVolume1, C:\a.txt becomes \Device\HarddiskVolume1\a.txt with offset 23.
  std::u16string windows = win::LinuxToWindowsPath(linux_path);
  *path_flags = 0;
  if (windows.size() >= 2 && windows[0] == u'\\' && windows[1] == u'\\') {
    *path_flags = 1;
    // Finds the backslash that ends the share name. One leading backslash is dropped and the 11
    // characters of \Device\Mup go in front, so an index moves by 10: in \\srv\pub\a.txt the share
    // ends at 9 and the offset is 19.
    std::size_t share_end = windows.find(u'\\', windows.find(u'\\', 2) + 1);
    *nt_path = u"\\Device\\Mup" + windows.substr(1);
    *volume_offset = static_cast<std::uint16_t>(share_end == std::u16string::npos ? nt_path->size()
                                                                                   : share_end + 10);
    return;
  }
  win::WCHAR drive[3] = {windows.empty() ? u'C' : windows[0], u':', 0};
  win::WCHAR device[260] = {};
  // A drive with no device leaves the prefix empty and the offset 0, so the name starts at the
  // path itself.
  if (win::QueryDosDeviceW(drive, device, 260) == 0) device[0] = 0;
  // QueryDosDeviceW may return several zero-terminated names; this takes the first, the current
  // mapping.
  std::u16string prefix(device);
  *nt_path = prefix + (windows.size() > 2 ? windows.substr(2) : std::u16string());
  *volume_offset = static_cast<std::uint16_t>(prefix.size());
}

}  // namespace

// Shortens names for the fixed-size message: characters 1 to 255 take one byte, others a zero byte
// and then the low and high byte. U+0041 becomes 41, U+0416 becomes 00 16 04. A zero character
// itself takes the long form, so a zero byte in marker position announces two more bytes.
std::vector<std::uint8_t> PackName(std::u16string_view name) {
  std::vector<std::uint8_t> packed;
  for (char16_t c : name) {
    if (c >= 1 && c <= 255) {
      packed.push_back(static_cast<std::uint8_t>(c));
    } else {
      packed.push_back(0);
      packed.push_back(static_cast<std::uint8_t>(c & 0xFF));
      packed.push_back(static_cast<std::uint8_t>(c >> 8));
    }
  }
  return packed;
}

// Builds a fresh Settings from the registry without touching the monitor, so callers can do this
// slow part before they take settings_mutex_. Missing values fall back to defaults instead of
// failing.
Settings ReadSettings() {
  Settings settings;
  RegistryKey parameters;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\FGRD\\Parameters", 0,
                         win::KEY_READ, parameters.out()) == win::ERROR_SUCCESS) {
    // In milliseconds; Queue adds it to the current time to get a check's deadline.
    settings.answer_timeout_ms = ReadDword(parameters.get(), u"AnswerTimeout", 10000);
    std::vector<std::uint8_t> list = ReadBinary(parameters.get(), u"WatchPaths");
    // The list holds UTF-16 text, so a trailing odd byte is dropped. Copying into a string of its
    // own also avoids reading 16-bit characters from a byte buffer.
    std::u16string text(list.size() / 2, u'\0');
    if (!list.empty()) std::memcpy(text.data(), list.data(), text.size() * 2);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(u'\0', start);
      if (end == std::u16string::npos) end = text.size();
      // Strings are split at zeros and empty ones passed over, so the closing double zero adds no
      // path. If the list stays empty, Mark watches whole mounts instead.
      if (end > start) settings.watch_paths.push_back(Canonical(win::WindowsToLinuxPath(text.substr(start, end - start))));
      start = end + 1;
    }
  }
  // If there is no profile the key is null and ReadDword returns its fallbacks: the checks, the
  // cache and both media kinds are on, and there are no exclusions.
  RegistryKey profile(ProfileOpenExisting(u"FGRD", u"Default", u"Settings"));
  settings.check_on_open = ReadDword(profile.get(), u"check_on_open", 1) != 0;
  settings.check_on_execute = ReadDword(profile.get(), u"check_on_execute", 1) != 0;
  settings.check_on_create = ReadDword(profile.get(), u"check_on_create", 1) != 0;
  settings.check_on_rename = ReadDword(profile.get(), u"check_on_rename", 1) != 0;
  settings.cache_enable = ReadDword(profile.get(), u"cache_enable", 1) != 0;
  settings.media_local = ReadDword(profile.get(), u"media_local", 1) != 0;
  settings.media_network = ReadDword(profile.get(), u"media_network", 1) != 0;
  // "exc": entries {u32 L, L bytes, u32 type, byte subfolders, byte
  // temporary} ended by u32 0xFFFFFFFF; a folder or file holds its path.
  DWORD count = ReadDword(profile.get(), u"exc_num", 0);
  std::vector<std::uint8_t> exclusions = ReadBinary(profile.get(), u"exc");
  // An oversized value is dropped whole, not read in part, so no exclusions apply then.
  if (exclusions.size() > kExclusionValueMax) exclusions.clear();
  std::size_t at = 0;
  // Three limits end the loop: the stored count, 50 entries and the bytes left. Skipped entries
  // count too. at never passes the size, so the unsigned subtraction cannot wrap.
  for (DWORD i = 0; i < count && i < 50 && exclusions.size() - at >= 4; ++i) {
    std::uint32_t length;
    std::memcpy(&length, exclusions.data() + at, 4);
    if (length == 0xFFFFFFFFu) break;
    at += 4;
    // The length is tested first, so the second subtraction cannot wrap. The 6 bytes are the type
    // and two flags: an entry with a 22-byte path takes 4 + 22 + 6 = 32 bytes.
    if (length > exclusions.size() - at || exclusions.size() - at - length < 6) break;
    std::u16string path(length / 2, u'\0');
    std::memcpy(path.data(), exclusions.data() + at, path.size() * 2);
    at += length;
    std::uint32_t type;
    std::memcpy(&type, exclusions.data() + at, 4);
    const bool subfolders = exclusions[at + 4] != 0;
    at += 6;
    // The stored length may include a terminating zero or padding. The string is cut at its first
    // zero, or comparisons with real paths would fail.
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    if (path.empty() || type > 1) continue;  // boot sectors are no files
    std::string linux_path = Canonical(win::WindowsToLinuxPath(path));
    // A leading "=" marks a single file for Excluded, which then compares the whole path; a folder
    // goes in bare with its subfolder flag. The flag means nothing for a file and is stored as
    // false.
    settings.excluded.emplace_back(type == 1 ? "=" + linux_path : linux_path, type == 0 && subfolders);
  }
  return settings;
}

// Reads settings_ without a lock of its own, so the caller must hold settings_mutex_, as Queue
// does.
bool FileMonitor::Excluded(const std::string& path) const {
  for (const auto& [entry, subfolders] : settings_.excluded) {
    if (!entry.empty() && entry[0] == '=') {
      if (path == entry.substr(1)) return true;
    } else if (Within(path, entry, subfolders)) {
      return true;
    }
  }
  return false;
}

bool FileMonitor::Start() {
  settings_ = ReadSettings();
  // Permission events need the content class. FAN_NONBLOCK keeps the reader from hanging in read
  // when a poll result is stale, and FAN_REPORT_TID makes the event's pid a thread id.
  fanotify_fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fanotify_fd_ < 0) {
    std::fprintf(stderr, "fgrd: fanotify_init: %s\n", std::strerror(errno));
    return false;
  }
  // Closed files come through a group of their own, so the group an event was read from tells
  // TakeEvents whether the kernel waits for an answer.
  notify_fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID,
                             O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  // This group reports a folder handle and an entry name instead of an open descriptor. It does
  // not ask for thread ids, so its pid is the process's.
  names_fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME, O_RDONLY | O_CLOEXEC);
  // open_by_handle_at needs a descriptor on the file system the handle came from; this one serves
  // the folder handles in TakeNameEvents.
  if (!settings_.watch_paths.empty())
    handle_root_fd_ = open(settings_.watch_paths.front().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // Marked before the reader runs: opens caught from here on wait in the kernel until ReadLoop
  // takes them. No other thread runs yet, so settings_mutex_ is not needed.
  Mark(true);
  DWORD status = device_.Serve(
      u"FGRD", [this](std::shared_ptr<win::DeviceCall> call) { OnCall(std::move(call)); },
      [this](std::uint64_t handle) { OnClose(handle); });
  if (status != win::ERROR_SUCCESS) {
    std::fprintf(stderr, "fgrd: device FGRD: error %u\n", status);
    return false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  renamer_ = std::thread([this] { RenameLoop(); });
  // Two senders, so that one long check does not hold up the whole queue.
  for (int i = 0; i < 2; ++i) senders_.emplace_back([this] { SendLoop(); });
  // A port that is there already is connected before the start is over, so
  // that nothing opened after the start passes for want of a port.
  ConnectPort();
  // Started after the direct ConnectPort, so two connects never run at the same time.
  port_thread_ = std::thread([this] { PortLoop(); });
  return true;
}

// Once the threads run, the caller must hold settings_mutex_, because this reads settings_ and a
// flush must not mix with an add. Adding merges into marks already there, so going over a folder
// twice does no harm, but a narrower mask takes effect only after Mark(false).
void FileMonitor::Mark(bool add) {
  if (!add) {
    for (int fd : {fanotify_fd_, notify_fd_, names_fd_}) {
      if (fd < 0) continue;
      // Flushing takes one mark type at a time: this call clears the inode marks, cached verdicts
      // included, and the next one the mount marks.
      fanotify_mark(fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
      fanotify_mark(fd, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
    }
    return;
  }
  std::uint64_t mask = (settings_.check_on_open ? FAN_OPEN_PERM : 0) | (settings_.check_on_execute ? FAN_OPEN_EXEC_PERM : 0);
  std::uint64_t notify_mask = settings_.check_on_create && notify_fd_ >= 0 ? FAN_CLOSE_WRITE : 0;
  if (!settings_.watch_paths.empty()) {
    // Inode marks on each folder of the trees: an open elsewhere never
    // comes here.
    static thread_local int groups[3];
    // nftw takes a plain function pointer and passes no user data, so the callback cannot capture.
    // Its inputs lie in static storage, one set per thread, so that concurrent walks would not
    // share them.
    static thread_local std::uint64_t masks[3];
    groups[0] = fanotify_fd_;
    // A folder's mark covers its direct entries only with FAN_EVENT_ON_CHILD. The flag alone is no
    // event, so the mask stays 0 when no check is on and the callback skips that group.
    masks[0] = mask ? mask | FAN_EVENT_ON_CHILD : 0;
    groups[1] = notify_fd_;
    masks[1] = notify_mask ? notify_mask | FAN_EVENT_ON_CHILD : 0;
    // New and moved-in folders get marks of their own.
    groups[2] = names_fd_;
    masks[2] = names_fd_ >= 0 ? FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR | FAN_EVENT_ON_CHILD : 0;
    for (const auto& folder : settings_.watch_paths) {
      nftw(
          folder.c_str(),
          [](const char* path, const struct stat*, int type, FTW*) {
            // Marks go on folders alone, because a folder's mark reports its files. FTW_PHYS does
            // not follow links, which keeps the walk inside the tree and free of loops, and
            // FTW_MOUNT keeps it on one file system.
            if (type != FTW_D) return 0;
            for (int i = 0; i < 3; ++i)
              if (masks[i]) fanotify_mark(groups[i], FAN_MARK_ADD, masks[i], AT_FDCWD, path);
            return 0;
          },
          32, FTW_PHYS | FTW_MOUNT);
    }
    return;
  }
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type;
  std::string rest;
  static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "afs"};
  static const char* const kVirtual[] = {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "mqueue",
                                         "securityfs", "debugfs", "tracefs", "pstore", "bpf", "autofs",
                                         "hugetlbfs", "fusectl", "configfs", "binfmt_misc", "nsfs"};
  // Takes the first three fields and drops the rest of the line, so the next round starts at a
  // device name.
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    bool network = false, skip = false;
    for (const char* name : kNetwork) network = network || type == name;
    for (const char* name : kVirtual) skip = skip || type == name;
    // Virtual file systems are left out whatever the settings; the others follow the media switch
    // of their kind. An nfs mount needs media_network, an ext4 mount media_local.
    if (skip || (network ? !settings_.media_network : !settings_.media_local)) continue;
    if (mask) fanotify_mark(fanotify_fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, point.c_str());
    if (notify_mask) fanotify_mark(notify_fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, notify_mask, AT_FDCWD, point.c_str());
  }
}

// Tells the processes whose opens must not wait for a scan. If this process or the scanner waited
// for a verdict, the thread due to give it could be the one held up. Takes mutex_, so it must not
// be called with that lock held.
bool FileMonitor::AnswersAtOnce(std::uint32_t pid) {
  if (pid == static_cast<std::uint32_t>(getpid())) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_server_ && pid == port_server_) return true;
  }
  static const std::string scanner = InstallationFolder() + "/orvex";
  return ExecutableOf(pid) == scanner;
}

// The one place where a check ends. Reader, senders and AllowAllWaiting may race here; the first
// call settles it under mutex_ and later ones return, so the kernel gets one response and the
// descriptor is closed once.
void FileMonitor::Answer(const std::shared_ptr<Check>& check, bool allow) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (check->answered) return;
  check->answered = true;
  waiting_.erase(check->name_id);
  if (check->permission) {
    // The kernel finds the waiting open by the event's descriptor number, so the response has to
    // be written before that descriptor is closed.
    fanotify_response response{check->fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
    (void)!write(fanotify_fd_, &response, sizeof(response));
  }
  close(check->fd);
  check->fd = -1;
}

// Answer takes mutex_ and erases from waiting_, so the checks are copied out first and settled
// after the lock is released.
void FileMonitor::AllowAllWaiting() {
  std::vector<std::shared_ptr<Check>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, check] : waiting_) all.push_back(check);
    queue_.clear();
  }
  for (auto& check : all) Answer(check, true);
}

// The single reader of the three event groups, which also enforces the deadlines. It must not
// block on a file open of its own, since it would be the one to answer the resulting event.
void FileMonitor::ReadLoop() {
  while (!stopping_) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto now = std::chrono::steady_clock::now();
      for (auto& [id, check] : waiting_) {
        // The cast drops fractions, so 1 ms is added: with 0.4 ms left poll waits 1 ms instead of
        // spinning at 0. A deadline 5 ms past gives -4, which is raised to 0. With no check
        // waiting the timeout stays -1 and poll waits for an event.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(check->deadline - now).count() + 1;
        if (left < 0) left = 0;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
    }
    // poll ignores a negative descriptor and reports nothing for it, so groups that could not be
    // opened can stay in the array.
    pollfd entries[4] = {{wake_fd_, POLLIN, 0}, {fanotify_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0},
                         {names_fd_, POLLIN, 0}};
    if (poll(entries, 4, timeout) < 0 && errno != EINTR) break;
    if (entries[0].revents) break;
    // A check unanswered in time is allowed; its late verdict is dropped.
    std::vector<std::shared_ptr<Check>> expired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto now = std::chrono::steady_clock::now();
      for (auto& [id, check] : waiting_)
        if (check->deadline <= now) expired.push_back(check);
    }
    // Settled outside the lock because Answer takes mutex_ itself. A sender may still be waiting
    // for the reply to such a check.
    for (auto& check : expired) Answer(check, true);
    if (entries[1].revents & POLLIN) TakeEvents(fanotify_fd_);
    if (notify_fd_ >= 0 && (entries[2].revents & POLLIN)) TakeEvents(notify_fd_);
    if (names_fd_ >= 0 && (entries[3].revents & POLLIN)) TakeNameEvents();
  }
}

// Makes one read per wake-up; whatever is left keeps the descriptor readable, and the next poll
// returns at once.
void FileMonitor::TakeEvents(int group_fd) {
  alignas(fanotify_event_metadata) char buffer[16384];
  {
    ssize_t length = read(group_fd, buffer, sizeof(buffer));
    if (length <= 0) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      // A queue overflow event carries no descriptor, so there is nothing to check or to close.
      if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
      auto check = std::make_shared<Check>();
      check->fd = event->fd;
      check->permission = group_fd == fanotify_fd_;
      // An event from the notification group gets 3. A permission event with the execute bit gets
      // 1, even if the open bit is set too, and a plain open gets 0.
      check->kind = !check->permission ? 3 : (event->mask & FAN_OPEN_EXEC_PERM) ? 1 : 0;
      check->tid = static_cast<std::uint32_t>(event->pid);
      check->pid = ThreadGroupOf(check->tid);
      char link[PATH_MAX];
      // The link is read from the descriptor the kernel opened, so the path belongs to the very
      // file being checked.
      ssize_t got = readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), link, sizeof(link) - 1);
      std::string path = got > 0 ? std::string(link, static_cast<std::size_t>(got)) : std::string();
      if (path.empty() || AnswersAtOnce(check->pid)) {
        Answer(check, true);
        continue;
      }
      Queue(check, path);
    }
  }
}

// Takes over the check and its descriptor: it either enters waiting_ and queue_ or is allowed
// before the return. settings_mutex_ is released before mutex_ is taken; the two are not held
// together, so they need no order.
void FileMonitor::Queue(const std::shared_ptr<Check>& check, const std::string& path) {
  bool at_once = prepared_stop_.load();
  DWORD answer_timeout_ms;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    at_once = at_once || Excluded(path);
    answer_timeout_ms = settings_.answer_timeout_ms;
  }
  DevicePath(path, &check->nt_path, &check->volume_offset, &check->path_flags);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!at_once && port_) {
      // Counts waiting_, not queue_, so checks already in a sender's hands fill the bound as well.
      if (waiting_.size() >= kQueueBound) {
        ++skipped_;
        // True when the count is a power of two, so lines appear at 1, 2, 4, 8 and so on: 4 & 3 is
        // 0, while 6 & 5 is 4. A flood of opens does not flood the log.
        if ((skipped_ & (skipped_ - 1)) == 0)
          std::fprintf(stderr, "fgrd: %llu opens allowed unchecked past the queue bound\n",
                       static_cast<unsigned long long>(skipped_));
      } else {
        check->name_id = next_name_id_++;
        // Passes over 0 when the counter wraps.
        if (next_name_id_ == 0) next_name_id_ = 1;
        check->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms);
        waiting_[check->name_id] = check;
        queue_.push_back(check);
        queued = true;
      }
    }
  }
  if (queued) {
    queued_.notify_one();
  } else {
    // Called after the lock is released, because Answer locks mutex_ itself and a std::mutex
    // cannot be locked twice by one thread.
    Answer(check, true);
  }
}

// Walks records made of event head, info head, folder handle and name. Lengths are checked before
// they are used, and a record that does not fit is passed over.
void FileMonitor::TakeNameEvents() {
  alignas(fanotify_event_metadata) char buffer[8192];
  ssize_t length = read(names_fd_, buffer, sizeof(buffer));
  if (length <= 0 || handle_root_fd_ < 0) return;
  // Events with a name are as long as their name, so the next one need not
  // be aligned: each part is copied out before it is read.
  std::size_t at = 0;
  while (static_cast<std::size_t>(length) - at >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata event;
    std::memcpy(&event, buffer + at, sizeof(event));
    // A length shorter than the head would stall the walk and one past the buffer would overrun
    // it, so either ends the loop.
    if (event.event_len < sizeof(event) || event.event_len > static_cast<std::size_t>(length) - at) break;
    const char* record = buffer + at;
    // Moved on before the record is examined, so each later continue goes to the next record.
    at += event.event_len;
    // May wrap if the head claims to be longer than the event; the next condition rejects that
    // case before it looks at this value.
    const std::size_t info_size = event.event_len - event.metadata_len;
    if (event.vers != FANOTIFY_METADATA_VERSION || event.event_len <= event.metadata_len ||
        info_size < sizeof(fanotify_event_info_fid) + sizeof(file_handle))
      continue;
    fanotify_event_info_fid info;
    std::memcpy(&info, record + event.metadata_len, sizeof(info));
    if (info.hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) continue;
    const char* handle_bytes = record + event.metadata_len + sizeof(info);
    file_handle head;
    std::memcpy(&head, handle_bytes, sizeof(head));
    const std::size_t handle_size = sizeof(file_handle) + head.handle_bytes;
    // The name lies behind the handle, so a handle that fills the rest leaves no name. With a
    // 24-byte event head, a 12-byte info head and an 8-byte handle, the name starts at 24 + 12 +
    // 16 = 52.
    if (handle_size >= info_size - sizeof(info)) continue;
    alignas(file_handle) char handle_copy[sizeof(file_handle) + MAX_HANDLE_SZ];
    if (head.handle_bytes > MAX_HANDLE_SZ) continue;
    std::memcpy(handle_copy, handle_bytes, handle_size);
    auto* handle = reinterpret_cast<file_handle*>(handle_copy);
    // The name may be padded with zeros to the record's end, so it is cut at the first zero and at
    // the latest where the info ends.
    const std::string name(handle_bytes + handle_size,
                           strnlen(handle_bytes + handle_size, info_size - sizeof(info) - handle_size));
    // O_PATH yields a mere reference to the folder, enough to read its current path from /proc.
    int folder_fd = open_by_handle_at(handle_root_fd_, handle, O_RDONLY | O_PATH | O_CLOEXEC);
    if (folder_fd < 0) continue;
    char link[PATH_MAX];
    ssize_t got = readlink(("/proc/self/fd/" + std::to_string(folder_fd)).c_str(), link, sizeof(link) - 1);
    close(folder_fd);
    if (got <= 0) continue;
    std::string path = std::string(link, static_cast<std::size_t>(got)) + "/" + name;
    if (event.mask & FAN_ONDIR) {
      // A new or moved-in folder is watched like its parent.
      std::lock_guard<std::mutex> lock(settings_mutex_);
      std::vector<std::string> saved = std::move(settings_.watch_paths);
      // Mark walks whatever watch_paths holds, so the list is swapped for the new folder and put
      // back. settings_mutex_ is held throughout, so no other thread sees the short list.
      settings_.watch_paths = {path};
      Mark(true);
      settings_.watch_paths = std::move(saved);
    } else if (event.mask & FAN_MOVED_TO) {
      {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        if (!settings_.check_on_rename) continue;
      }
      const auto pid = static_cast<std::uint32_t>(event.pid);
      // What the scanner or this process moves is not scanned again.
      if (AnswersAtOnce(pid)) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A move has already happened and nobody waits on it, so past the bound it is dropped
        // rather than held.
        if (renames_.size() >= kQueueBound) continue;
        renames_.push_back({path, pid});
      }
      renamed_.notify_one();
    }
  }
}

// Runs apart from the reader because opening the file can raise a permission event for this very
// process. ReadLoop has to be free to allow it, or the open would never return.
void FileMonitor::RenameLoop() {
  for (;;) {
    Renamed renamed;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      renamed_.wait(lock, [&] { return stopping_ || !renames_.empty(); });
      if (stopping_) return;
      renamed = std::move(renames_.front());
      renames_.pop_front();
    }
    // Checked after the fact: a notification, never refused. Only a
    // regular file is opened for reading (a device's open may act), and the
    // very file that was looked at: it is reopened through its handle.
    int path_fd = open(renamed.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) continue;
    struct stat st;
    const std::string handle = "/proc/self/fd/" + std::to_string(path_fd);
    int fd = fstat(path_fd, &st) == 0 && S_ISREG(st.st_mode) ? open(handle.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC)
                                                             : -1;
    close(path_fd);
    if (fd < 0) continue;
    char link[PATH_MAX];
    ssize_t got = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    if (got <= 0) {
      close(fd);
      continue;
    }
    auto check = std::make_shared<Check>();
    check->fd = fd;
    check->permission = false;
    check->kind = kEventRename;
    check->pid = check->tid = renamed.pid;
    // Queue takes the descriptor over with the check, so nothing is closed here.
    Queue(check, std::string(link, static_cast<std::size_t>(got)));
  }
}

// Carries one check at a time through the port: fill the message, wait for the reply, then cache
// and answer. Except where noted, mutex_ is not held, since the reply may take long and ReadLoop
// must be able to expire the check meanwhile.
void FileMonitor::SendLoop() {
  for (;;) {
    std::shared_ptr<Check> check;
    HANDLE port = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Sleeps without a port too. ConnectPort wakes the senders once there is one.
      queued_.wait(lock, [&] { return stopping_ || (!queue_.empty() && port_); });
      if (stopping_) return;
      check = queue_.front();
      queue_.pop_front();
      // The reader may have allowed the check at its deadline while it was still queued.
      if (check->answered) continue;
      port = port_;
    }
    std::uint8_t message[kPortMessageSize] = {};
    PutU32(message + kRequestCommand, kCommandScan);
    PutU32(message + kRequestProcess, check->pid);
    message[kRequestKind] = check->kind;
    PutU32(message + kRequestThread, check->tid);
    // Counts UTF-16 characters of the full name, not packed bytes, and is sent even when the name
    // itself does not fit.
    PutU16(message + kRequestNameLength, static_cast<std::uint16_t>(check->nt_path.size()));
    PutU16(message + kRequestVolumeOffset, check->volume_offset);
    message[kRequestPathFlags] = check->path_flags;
    std::vector<std::uint8_t> packed = PackName(check->nt_path);
    std::size_t data_end;
    if (packed.size() <= kNameRoom) {
      message[kRequestNameFlags] = 3;
      std::memcpy(message + kRequestName, packed.data(), packed.size());
      data_end = kRequestName + packed.size();
    } else {
      message[kRequestNameFlags] = 0;
      // The other side can fetch the name by this id with FGRD_IOCTL_GET_NAME, as long as the
      // check is still in waiting_.
      PutU32(message + kRequestName, check->name_id);
      data_end = kRequestName + 4;
    }
    auto* head = reinterpret_cast<win::PORT_MESSAGE*>(message);
    head->DataLength = static_cast<win::USHORT>(data_end - sizeof(win::PORT_MESSAGE));
    std::uint8_t reply[kPortMessageSize] = {};
    bool cache;
    {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      cache = settings_.cache_enable && check->permission;
    }
    FileState before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Answer closes the descriptor under mutex_, so the lock and the test make sure that the
      // number still belongs to this file. Taken before the request, so a write during the scan
      // shows up as a difference.
      if (cache && !check->answered) before = StateOf(check->fd);
    }
    win::NTSTATUS status =
        win::NtRequestWaitReplyPort(port, head, reinterpret_cast<win::PORT_MESSAGE*>(reply));
    if (status != win::STATUS_SUCCESS) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another sender may have closed this port already and PortLoop connected a new one; the
        // comparison keeps that new port from being closed.
        if (port_ == port) {
          win::CloseHandle(port_);
          port_ = 0;
          port_server_ = 0;
        }
      }
      port_changed_.notify_all();
      // Also settles this sender's own check, which is still in waiting_ unless it was answered
      // before.
      AllowAllWaiting();
      continue;
    }
    std::uint32_t verdict;
    // The verdict comes back in the field that held the command. A 1 denies the open; other values
    // allow it.
    std::memcpy(&verdict, reply + kRequestCommand, 4);
    ++scanned_;
    // What the port finds the module counts itself.
    ++changes_;
    {
      std::lock_guard<std::mutex> lock(last_mutex_);
      last_path_ = check->nt_path;
    }
    if (verdict != 1 && cache && before.size >= 0 && cached_ < kCacheBound) {
      // A clean file opens unasked until it is written (the kernel drops
      // the ignore mark then); not when it changed during its check.
      std::lock_guard<std::mutex> lock(mutex_);
      // Has to come before Answer, which closes the descriptor that names the file here. A check
      // that expired is not cached. The ignore mark covers both opening and execution, whichever
      // of them was checked.
      if (!check->answered && StateOf(check->fd) == before &&
          fanotify_mark(fanotify_fd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM,
                        check->fd, nullptr) == 0)
        ++cached_;
    }
    Answer(check, verdict != 1);
  }
}

void FileMonitor::FlushCache() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  // Ignore marks go only with their inode marks: all go, and come back.
  Mark(false);
  // Built from the unchanged settings_, so the same folders or mounts are watched again, now
  // without ignore marks.
  Mark(true);
  cached_ = 0;
}

void FileMonitor::ConnectPort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_ != 0) return;
  }
  win::UNICODE_STRING name;
  win::RtlInitUnicodeString(&name, u"\\Device\\FgrdPort");
  HANDLE port = 0;
  // Connecting may block, so it runs without mutex_; otherwise opens could be neither queued nor
  // answered meanwhile.
  if (win::NtConnectPort(&port, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != win::STATUS_SUCCESS)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  port_ = port;
  // Set under the same lock as the port, before a sender can use it, so AnswersAtOnce knows the
  // server's process by the time the first file is sent.
  port_server_ = win::PortServerProcessId(port);
  queued_.notify_all();
}

// Tries again about every 100 ms, which costs little while a port is connected because ConnectPort
// then returns at once. Stop cuts the pause short.
void FileMonitor::PortLoop() {
  while (!stopping_) {
    ConnectPort();
    std::unique_lock<std::mutex> lock(mutex_);
    port_changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_.load(); });
  }
}

void FileMonitor::OnCall(std::shared_ptr<win::DeviceCall> call) {
  // Completes the call itself when the output is too small, so a caller that gets false must
  // return without completing it again.
  auto need = [&](std::size_t out) {
    if (call->output_size() >= out) return true;
    call->Complete(win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  };
  switch (call->code()) {
    case FGRD_IOCTL_FETCH_EVENT: {
      // This driver keeps no events of its own: key 0.
      if (!need(kFetchEventSize)) return;
      std::vector<std::uint8_t> out(kFetchEventSize, 0);
      call->Complete(win::ERROR_SUCCESS, out.data(), static_cast<DWORD>(out.size()));
      return;
    }
    case FGRD_IOCTL_ACK_EVENT:
      call->Complete(call->input().size() >= 4 ? win::ERROR_SUCCESS : win::ERROR_INVALID_PARAMETER);
      return;
    case FGRD_IOCTL_STATISTICS: {
      if (!need(kStatisticsSize)) return;
      std::vector<std::uint8_t> out(kStatisticsSize, 0);
      PutU32(out.data(), scanned_);
      PutU32(out.data() + 4, infected_);
      PutU32(out.data() + 112, changes_);
      // Adds no terminating zero; the buffer filled with zeros above supplies it when the text is
      // shorter than its field.
      EngineVersion(reinterpret_cast<char*>(out.data() + offsetof(FgrdDriverStatistics, version)));
      {
        std::lock_guard<std::mutex> lock(last_mutex_);
        // The path follows the 116 bytes of fields before it. At most 499 characters are copied,
        // so it ends by byte 116 + 998 = 1114.
        std::size_t chars = std::min<std::size_t>(last_path_.size(), 499);
        std::memcpy(out.data() + 116, last_path_.data(), chars * 2);
      }
      call->Complete(win::ERROR_SUCCESS, out.data(), static_cast<DWORD>(out.size()));
      return;
    }
    case FGRD_IOCTL_APPLY_SETTINGS: {
      // Read before the lock is taken, so that registry access and path resolution do not hold up
      // Queue.
      Settings fresh = ReadSettings();
      {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        // Old marks go first because adding merely widens a mask; a check that was switched off
        // would otherwise stay in force.
        Mark(false);
        settings_ = std::move(fresh);
        Mark(true);
        cached_ = 0;
      }
      // Takes back FGRD_IOCTL_PREPARE_STOP: from here on Queue sends files to the port again.
      prepared_stop_ = false;
      call->Complete(win::ERROR_SUCCESS);
      return;
    }
    case FGRD_IOCTL_CHECK_FLOPPY: {
      // No floppy boot sectors are read here: a zeroed event.
      if (call->input().size() < kFloppyRequestSize || !need(kDriverEventSize)) {
        // With a short input the condition stops before need runs, so the call is completed here.
        // With a short output need has done it already. Either way it completes once.
        if (call->input().size() < kFloppyRequestSize) call->Complete(win::ERROR_INVALID_PARAMETER);
        return;
      }
      std::vector<std::uint8_t> out(kDriverEventSize, 0);
      call->Complete(win::ERROR_SUCCESS, out.data(), static_cast<DWORD>(out.size()));
      return;
    }
    case FGRD_IOCTL_UPDATE_NOTICE: {
      FlushCache();  // new signatures: clean verdicts are old
      std::uint8_t out[4] = {};
      call->Complete(win::ERROR_SUCCESS, out, std::min<DWORD>(4, call->output_size()));
      return;
    }
    case FGRD_IOCTL_PREPARE_STOP:
      // Set before the waiting checks are released, so events that Queue takes afterwards are
      // allowed at once.
      prepared_stop_ = true;
      AllowAllWaiting();
      call->Complete(win::ERROR_SUCCESS);
      return;
    case FGRD_IOCTL_WAIT: {
      // Tested up front because the call completes later, with 4 bytes, in FGRD_IOCTL_DETACH or
      // OnClose.
      if (!need(4)) return;
      std::lock_guard<std::mutex> lock(wait_mutex_);
      waits_.push_back(std::move(call));
      return;
    }
    case FGRD_IOCTL_DETACH: {
      std::vector<std::shared_ptr<win::DeviceCall>> waits;
      {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        // Swapped out under the lock and completed after it, so that wait_mutex_ is not held while
        // callers are woken.
        waits.swap(waits_);
      }
      std::uint8_t zero[4] = {};
      for (auto& wait : waits) wait->Complete(win::ERROR_SUCCESS, zero, 4);
      call->Complete(win::ERROR_SUCCESS, zero, std::min<DWORD>(4, call->output_size()));
      return;
    }
    case FGRD_IOCTL_GET_NAME: {
      if (call->input().size() < 4 || !need(kNameSize)) {
        if (call->input().size() < 4) call->Complete(win::ERROR_INVALID_PARAMETER);
        return;
      }
      std::uint32_t id;
      std::memcpy(&id, call->input().data(), 4);
      std::u16string name;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A name can be fetched while its check is open. After Answer has erased the id, the
        // caller gets ERROR_NOT_FOUND.
        auto found = waiting_.find(id);
        if (found == waiting_.end()) {
          call->Complete(win::ERROR_NOT_FOUND);
          return;
        }
        name = found->second->nt_path;
      }
      std::vector<std::uint8_t> out(kNameSize, 0);
      std::size_t chars = std::min<std::size_t>(name.size(), 511);
      std::memcpy(out.data(), name.data(), chars * 2);
      call->Complete(win::ERROR_SUCCESS, out.data(), static_cast<DWORD>(out.size()));
      return;
    }
    case FGRD_IOCTL_RELEASE: {
      // One stop message per call, sent off this thread (the reply waits).
      HANDLE port;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        port = port_;
      }
      std::uint8_t zero[4] = {};
      call->Complete(win::ERROR_SUCCESS, zero, std::min<DWORD>(4, call->output_size()));
      if (!port) return;
      // Captures the port by value and nothing of the monitor, so the detached thread does not
      // depend on the object's lifetime.
      std::thread([port] {
        std::uint8_t message[kPortMessageSize] = {}, reply[kPortMessageSize] = {};
        PutU32(message + kRequestCommand, kCommandStopWorker);
        auto* head = reinterpret_cast<win::PORT_MESSAGE*>(message);
        head->DataLength = static_cast<win::USHORT>(kRequestName - sizeof(win::PORT_MESSAGE));
        win::NtRequestWaitReplyPort(port, head, reinterpret_cast<win::PORT_MESSAGE*>(reply));
      }).detach();
      return;
    }
    default:
      call->Complete(win::ERROR_INVALID_FUNCTION);
  }
}

void FileMonitor::EngineVersion(char* out) {
  // Read again only when the installed file is another or was rewritten
  // (an update replaces it).
  const std::string path = InstallationFolder() + "/orvex.000";
  struct stat st {};
  std::lock_guard<std::mutex> lock(version_mutex_);
  if (stat(path.c_str(), &st) != 0) {
    version_.clear();
    version_stamp_ = {};
  } else {
    const FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (!(stamp == version_stamp_)) {
      // Kept before the headers are read, so a file whose headers cannot be read leaves the
      // version empty and is not tried again until its stamp changes.
      version_stamp_ = stamp;
      ModuleFileHeader file_header{};
      ModuleHeader header{};
      version_.clear();
      if (ReadModuleHeadersOf(win::LinuxToWindowsPath(path).c_str(), &file_header, &header) == kModuleLoaded)
        version_.assign(header.version_text, strnlen(header.version_text, sizeof(header.version_text)));
    }
  }
  std::memcpy(out, version_.data(), version_.size());
}

// Ends the waits of a closed handle, which would otherwise stay in waits_ until the next
// FGRD_IOCTL_DETACH. As there, they are completed after the lock is released.
void FileMonitor::OnClose(std::uint64_t handle_id) {
  std::vector<std::shared_ptr<win::DeviceCall>> ended;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      if ((*it)->handle_id() == handle_id) {
        ended.push_back(*it);
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::uint8_t zero[4] = {};
  for (auto& wait : ended) wait->Complete(win::ERROR_SUCCESS, zero, 4);
}

void FileMonitor::Stop() {
  // fanotify_fd_ is set to -1 at the end, so a second call, or one after a failed fanotify_init,
  // does nothing.
  if (fanotify_fd_ < 0) return;
  stopping_ = true;
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  {
    // Waiters hold this lock from testing stopping_ until they sleep. Taking it after the flag is
    // set means they either see the flag or are already asleep when the notifications below
    // arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_) win::CloseHandle(port_);  // ends the senders' calls
    port_ = 0;
  }
  queued_.notify_all();
  port_changed_.notify_all();
  renamed_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (renamer_.joinable()) renamer_.join();
  for (auto& sender : senders_) sender.join();
  // A connect that the port server never completes cannot be cut short.
  if (port_thread_.joinable()) port_thread_.detach();
  device_.Stop();
  // Runs once the reader and senders have ended, and before fanotify_fd_ is closed, because Answer
  // still writes the responses to it.
  AllowAllWaiting();
  close(fanotify_fd_);
  if (notify_fd_ >= 0) close(notify_fd_);
  if (names_fd_ >= 0) close(names_fd_);
  if (handle_root_fd_ >= 0) close(handle_root_fd_);
  close(wake_fd_);
  fanotify_fd_ = -1;
}

}  // namespace orvex::fgrd
