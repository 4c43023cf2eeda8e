#include "platform/named_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/text.h"

namespace win {

namespace {

// ---- The shared record at the start of every object's file ---------------

constexpr std::uint32_t kMagic = 0x4F42584Fu;  // "OXBO"
constexpr std::uint32_t kLayoutVersion = 2;
// In every object file's name, so a process built for another layout never
// opens (or removes as foreign) a file of this one.
constexpr char kLayoutTag[] = "v2";
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::uint32_t kMaxUsers = 128;
constexpr std::uint32_t kWakerSlots = 1024;
constexpr std::uint32_t kInterestWords = kWakerSlots / 64;
constexpr std::size_t kPopulatedViewBytes = 1 << 20;

enum class Kind : std::uint32_t { kMutex = 1, kEvent = 2, kSemaphore = 3, kMapping = 4 };

struct UserSlot {
  std::uint32_t pid;
  std::uint32_t waker;        // 1 + the user's waker slot, 0 for none
  std::uint64_t start_time;  // clock ticks after boot (/proc/<pid>/stat), against pid reuse
};
static_assert(sizeof(UserSlot) == 16);

// Every process maps this at its own address; the mutex is process-shared
// and robust, the other words are changed with atomic operations only.
struct SharedHeader {
  std::uint32_t magic;             // 0, written last when the object is ready
  std::uint32_t version;           // 4
  std::uint32_t kind;              // 8
  std::uint32_t manual_reset;      // 12
  std::uint64_t mapping_size;      // 16
  std::uint32_t state;             // 24: event signalled, semaphore count
  std::int32_t maximum;            // 28: semaphore maximum
  std::uint32_t owner_tid;         // 32: mutex owner thread, 0 when free
  std::uint32_t recursion;         // 36
  std::uint64_t owner_token;       // 40: tells a new thread from a dead owner with its tid
  std::uint32_t abandoned_pending; // 48: an abandonment given back by a wait-all
  std::uint32_t user_count;        // 52
  std::uint32_t owner_pid;         // 56: process of the mutex owner
  std::uint32_t reserved;          // 60
  pthread_mutex_t mutex;           // 64
  UserSlot users[kMaxUsers];       // 104
  // Guards `users` and the decision to remove the file; robust, so a user
  // that dies holding it leaves it usable.
  pthread_mutex_t list_lock;       // 2152
  // One bit per waker slot (see Wakers()) of a process that may sleep on
  // this object; whoever changes the object rings those and clears them.
  std::uint64_t interest[kInterestWords];  // 2192
  // Bumped by every change that may signal the object; waits over named
  // objects only sleep on it (NoteChange, WaitForObjects).
  ChangeWord change;                       // 2320
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(SharedHeader, state) == 24);
static_assert(offsetof(SharedHeader, owner_token) == 40);
static_assert(offsetof(SharedHeader, mutex) == 64);
static_assert(offsetof(SharedHeader, users) == 104);
static_assert(offsetof(SharedHeader, list_lock) == 104 + 16 * kMaxUsers);
static_assert(offsetof(SharedHeader, interest) == 2192);
static_assert(offsetof(SharedHeader, change) == 2192 + 8 * kInterestWords);
static_assert(sizeof(SharedHeader) == 2192 + 8 * kInterestWords + sizeof(ChangeWord));
static_assert(sizeof(SharedHeader) <= kHeaderBytes);

template <class T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

// ---- Processes: who is alive ----------------------------------------------

// Field 22 of /proc/<pid>/stat; 0 when the process is gone or a zombie.
std::uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return 0;
  buffer[got] = 0;
  const char* p = std::strrchr(buffer, ')');
  if (!p) return 0;
  ++p;
  // After the name: state is the first field (3), start time the 20th (22).
  char state = 0;
  std::uint64_t start = 0;
  int field = 2;
  const char* q = p;
  while (*q) {
    while (*q == ' ') ++q;
    if (!*q) break;
    ++field;
    if (field == 3) state = *q;
    if (field == 22) {
      start = std::strtoull(q, nullptr, 10);
      break;
    }
    while (*q && *q != ' ') ++q;
  }
  if (state == 'Z' || state == 'X') return 0;
  return start;
}

// Children of this layer exec at once after fork, so the cached value holds.
pid_t OwnPid() {
  static const pid_t pid = getpid();
  return pid;
}

std::uint64_t OwnStartTime() {
  static const std::uint64_t start = ProcessStartTime(getpid());
  return start;
}

// Whether the process `pid` that started at `start` still runs. Reading
// /proc for every check is dear, so each other process seen is kept as a
// pidfd (which stays with that one process, whatever reuses its pid) with
// its start time; a poll of it tells whether it ended. `mask` compares only
// the low bits of start times that were stored shortened.
bool ProcessAlive(pid_t pid, std::uint64_t start, std::uint64_t mask = ~0ull) {
  if (pid <= 0) return false;
  if (pid == OwnPid()) return start == (OwnStartTime() & mask);
  struct Known {
    int pidfd;
    std::uint64_t start;
  };
  static std::mutex lock;
  static auto* known = new std::map<pid_t, Known>;
  auto ended = [](int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return poll(&entry, 1, 0) != 0;
  };
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = known->find(pid); it != known->end()) {
    // Two processes never hold one pid at once: while the known one runs,
    // a slot with another start time names a process that ended.
    if (!ended(it->second.pidfd)) return (it->second.start & mask) == start;
    close(it->second.pidfd);
    known->erase(it);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return false;
    // No pidfds: ask /proc every time.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::uint64_t now = ProcessStartTime(pid);
    return now != 0 && (now & mask) == start;
  }
  // Read after the pidfd is made, so a start time that matches belongs to
  // the process the pidfd holds.
  std::uint64_t now = ProcessStartTime(pid);
  if (now == 0 || ended(pidfd)) {
    close(pidfd);
    return false;
  }
  if (known->size() >= 256) {
    for (auto& [other, entry] : *known) close(entry.pidfd);
    known->clear();
  }
  (*known)[pid] = Known{pidfd, now};
  return (now & mask) == start;
}

bool WakerSaysAlive(const UserSlot& slot);
std::uint32_t OwnWakerTag();

bool SlotAlive(const UserSlot& slot) {
  if (slot.pid == 0) return false;
  return WakerSaysAlive(slot) || ProcessAlive(static_cast<pid_t>(slot.pid), slot.start_time);
}

// Drops the slots of processes that ended; the number of live users.
std::uint32_t PruneUsers(SharedHeader* header) {
  std::uint32_t live = 0;
  for (std::uint32_t i = 0; i < kMaxUsers; ++i) {
    UserSlot& slot = header->users[i];
    if (slot.pid == 0) continue;
    if (SlotAlive(slot)) {
      ++live;
    } else {
      slot = UserSlot{};
    }
  }
  header->user_count = live;
  return live;
}

bool AddUser(SharedHeader* header) {
  for (std::uint32_t i = 0; i < kMaxUsers; ++i) {
    UserSlot& slot = header->users[i];
    if (slot.pid != 0) continue;
    slot.pid = static_cast<std::uint32_t>(OwnPid());
    slot.start_time = OwnStartTime();
    slot.waker = OwnWakerTag();
    ++header->user_count;
    return true;
  }
  return false;
}

void RemoveUser(SharedHeader* header) {
  for (std::uint32_t i = 0; i < kMaxUsers; ++i) {
    UserSlot& slot = header->users[i];
    if (static_cast<pid_t>(slot.pid) == OwnPid() && slot.start_time == OwnStartTime()) {
      slot = UserSlot{};
      if (header->user_count > 0) --header->user_count;
      return;
    }
  }
}

// ---- The folder ----------------------------------------------------------------

const std::string& ObjectFolder() {
  static const std::string* folder = [] {
    for (const char* candidate : {"/dev/shm/orvex-objects", "/tmp/orvex-objects"}) {
      std::string parent = std::string(candidate).substr(0, std::string(candidate).rfind('/'));
      struct stat st;
      if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (mkdir(candidate, 0777) == 0) chmod(candidate, 01777);
      if (stat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) return new std::string(candidate);
    }
    return new std::string("/tmp");
  }();
  return *folder;
}

// ---- Wakers: whom a change must wake -------------------------------------------
//
// One file for all installations holds a slot per process of this layer:
// its owner (pid and the low bits of its start time) and a futex word its
// watcher thread sleeps on. A process about to sleep on an object sets its
// slot's bit in the object's interest mask; whoever changes the object rings
// the slots in the mask and clears it, so a change wakes only the processes
// waiting on that object, and none when nobody waits.
//
// The watcher also holds the slot's robust mutex for the life of the
// process; the kernel marks it when the process ends, however it ends. A
// user list entry naming the slot is thus seen alive without asking the
// kernel; anything else is looked up as before. A slot is taken over only
// once its owner has ended, so a mark seen held belongs to the slot's owner.
struct WakerSlot {
  std::uint64_t owner;  // pid << 32 | start time & 0xFFFFFFFF; 0 when free
  std::uint32_t bell;
  std::uint32_t holder;  // the thread that holds `alive`, 0 before
  pthread_mutex_t alive;
  std::uint64_t reserved[1];
};
static_assert(sizeof(WakerSlot) == 64);

struct WakerTable {
  WakerSlot* slots = nullptr;
  int own = -1;  // our slot; -1 when none could be had (waits then poll)
};

void StartWatcher(WakerSlot* slot);

std::uint64_t OwnWakerWord() {
  return (static_cast<std::uint64_t>(OwnPid()) << 32) | (OwnStartTime() & 0xFFFFFFFFu);
}

const WakerTable& Wakers() {
  static const WakerTable* table = [] {
    auto* made = new WakerTable;
    const std::size_t bytes = sizeof(WakerSlot) * kWakerSlots;
    std::string path = ObjectFolder() + "/.wakers-v2";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return made;
    struct stat st;
    bool sized = false;
    if (fstat(fd, &st) == 0) {
      // Every user of every installation must reach it.
      if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0666) fchmod(fd, 0666);
      sized = st.st_size >= static_cast<off_t>(bytes) ||
              ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    }
    if (!sized) {
      close(fd);
      return made;
    }
    void* page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (page == MAP_FAILED) return made;
    made->slots = static_cast<WakerSlot*>(page);
    const std::uint64_t mine = OwnWakerWord();
    // A free slot first; else one whose process ended.
    for (int pass = 0; pass < 2 && made->own < 0; ++pass) {
      for (std::uint32_t i = 0; i < kWakerSlots; ++i) {
        auto owner = Atomic(made->slots[i].owner);
        std::uint64_t seen = owner.load();
        if (pass == 0 && seen != 0) continue;
        if (pass == 1 && ProcessAlive(static_cast<pid_t>(seen >> 32), seen & 0xFFFFFFFFu, 0xFFFFFFFFu))
          continue;
        if (owner.compare_exchange_strong(seen, mine)) {
          made->own = static_cast<int>(i);
          break;
        }
      }
    }
    if (made->own >= 0) StartWatcher(&made->slots[made->own]);
    return made;
  }();
  return *table;
}

// Before sleeping on `header`: a change from now on rings our slot.
void NoteInterest(SharedHeader* header) {
  const WakerTable& wakers = Wakers();
  if (wakers.own < 0) return;
  const std::uint64_t bit = 1ull << (wakers.own % 64);
  auto word = Atomic(header->interest[wakers.own / 64]);
  if (!(word.load() & bit)) word.fetch_or(bit);
}

// After a change to `header`: wakes the waits that sleep on its change
// word, in every process, and the other processes whose watchers wait on it
// (this process's other waits are woken by the caller, directly).
void RingInterested(SharedHeader* header) {
  NoteChange(&header->change);
  const WakerTable& wakers = Wakers();
  if (!wakers.slots) return;
  for (std::uint32_t w = 0; w < kInterestWords; ++w) {
    auto word = Atomic(header->interest[w]);
    if (word.load() == 0) continue;
    std::uint64_t bits = word.exchange(0);
    while (bits) {
      int slot = static_cast<int>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
      bits &= bits - 1;
      if (slot == wakers.own) continue;
      std::uint32_t* bell = &wakers.slots[slot].bell;
      Atomic(*bell).fetch_add(1);
      syscall(SYS_futex, bell, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
  }
}

// Waits with no slot to be rung on must look again often.
DWORD SharedPollMs(DWORD usual) { return Wakers().own < 0 ? 5 : usual; }

// The robust lock over an object's user list.
class ListLock {
 public:
  explicit ListLock(SharedHeader* header) : mutex_(&header->list_lock) {
    if (pthread_mutex_lock(mutex_) == EOWNERDEAD) pthread_mutex_consistent(mutex_);
  }
  ~ListLock() { pthread_mutex_unlock(mutex_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

void InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Waitable handles of named objects alive in this process, under WaitLock().
std::vector<WaitableObject*>& LiveWaitables() {
  static auto* list = new std::vector<WaitableObject*>;
  return *list;
}

// With WaitLock() held.
void WakeAllLocked() {
  for (WaitableObject* object : LiveWaitables()) object->WakeWaiters();
}

void WakeAll() {
  std::lock_guard<std::mutex> lock(WaitLock());
  WakeAllLocked();
}

// A change made here wakes only the waits on that object (on any of its
// handles); with WaitLock() held.
void WakeObjectLocked(const void* identity) {
  for (WaitableObject* object : LiveWaitables())
    if (object->Identity() == identity) object->WakeWaiters();
}

void WakeObject(const void* identity) {
  std::lock_guard<std::mutex> lock(WaitLock());
  WakeObjectLocked(identity);
}

// The process's watcher: holds its slot's mark, and wakes this process's
// waits whenever its bell rings.
void StartWatcher(WakerSlot* slot) {
  std::mutex started_lock;
  std::condition_variable started;
  bool running = false;
  std::thread([&, slot] {
    Atomic(slot->holder).store(0);
    InitRobustMutex(&slot->alive);
    pthread_mutex_lock(&slot->alive);
    Atomic(slot->holder).store(static_cast<std::uint32_t>(syscall(SYS_gettid)));
    std::uint32_t* bell = &slot->bell;
    {
      std::lock_guard<std::mutex> lock(started_lock);
      running = true;
      started.notify_one();
    }
    for (;;) {
      // Read the bell before waking, so a ring after this pass ends the
      // futex wait below at once.
      std::uint32_t seen = Atomic(*bell).load();
      WakeAll();
      syscall(SYS_futex, bell, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    }
  }).detach();
  std::unique_lock<std::mutex> lock(started_lock);
  started.wait(lock, [&] { return running; });
}

bool WakerSaysAlive(const UserSlot& user) {
  if (user.waker == 0 || user.waker > kWakerSlots) return false;
  const WakerTable& wakers = Wakers();
  if (!wakers.slots) return false;
  WakerSlot& slot = wakers.slots[user.waker - 1];
  // The mark first: its owner then still holds the slot when the owner
  // word below names it.
  std::uint32_t word = Atomic(*reinterpret_cast<std::uint32_t*>(&slot.alive)).load();
  std::uint32_t holder = Atomic(slot.holder).load();
  if (holder == 0 || (word & FUTEX_TID_MASK) != holder || (word & FUTEX_OWNER_DIED)) return false;
  return Atomic(slot.owner).load() ==
         ((static_cast<std::uint64_t>(user.pid) << 32) | (user.start_time & 0xFFFFFFFFu));
}

std::uint32_t OwnWakerTag() {
  const WakerTable& wakers = Wakers();
  return wakers.own < 0 ? 0 : static_cast<std::uint32_t>(wakers.own + 1);
}

// ---- Names -------------------------------------------------------------------

std::uint64_t Fnv64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

const std::string& SessionTag() {
  static const std::string* tag = [] {
    if (const char* session = std::getenv("ORVEX_SESSION"); session && *session)
      return new std::string("s" + std::to_string(Fnv64(session) & 0xFFFFFFFFu));
    std::ifstream in("/proc/self/sessionid");
    std::string id;
    if (in >> id && !id.empty() && id != "4294967295") return new std::string("s" + id);
    return new std::string("u" + std::to_string(geteuid()));
  }();
  return *tag;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// What names and new files take from the installation root, looked up
// again when the root moves.
struct RootInfo {
  std::uint64_t generation = ~0ull;
  std::string hash;  // of the root's real path: one installation, however spelled
  gid_t group = static_cast<gid_t>(-1);
};

RootInfo CurrentRoot() {
  static std::mutex lock;
  static RootInfo cached;
  std::lock_guard<std::mutex> guard(lock);
  if (cached.generation == InstallRootGeneration() && !cached.hash.empty()) return cached;
  RootInfo info;
  info.generation = InstallRootGeneration();
  std::string root = InstallRoot();
  if (char* real = realpath(root.c_str(), nullptr)) {
    root = real;
    std::free(real);
  }
  char hash[20];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv64(root)));
  info.hash = hash;
  struct stat st;
  if (stat(root.c_str(), &st) == 0) info.group = st.st_gid;
  cached = info;
  return info;
}

// The object's file, or a Win32 status for a name that cannot be used.
DWORD FileForName(LPCWSTR name, std::string* path) {
  std::u16string_view full(name);
  if (full.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  std::string space;
  std::u16string_view rest = full;
  if (StartsWith(full, u"Global\\")) {
    space = "g";
    rest = full.substr(7);
  } else if (StartsWith(full, u"Local\\")) {
    space = SessionTag();
    rest = full.substr(6);
  } else {
    space = SessionTag();
  }
  if (rest.empty()) return ERROR_INVALID_NAME;
  // No folders below the namespace: a further backslash names a folder that
  // does not exist.
  if (rest.find(u'\\') != std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;

  std::string utf8 = Utf8FromWide(rest);
  std::string encoded;
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  if (encoded.size() > 160) {
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv64(utf8)));
    encoded = std::string("#") + hash + "-" + encoded.substr(0, 100);
  }
  *path = ObjectFolder() + "/" + CurrentRoot().hash + "." + kLayoutTag + "." + space + "." + encoded;
  return ERROR_SUCCESS;
}

// Who may use a new object: the owner always; Everyone's rights go to the
// installation's group.
mode_t ObjectMode(const SECURITY_ATTRIBUTES* attributes) {
  mode_t mode = ModeFromSecurityAttributes(attributes);
  mode_t group = (mode & 0060) | ((mode & 0006) << 3);
  return (mode & 0600) | 0600 | group;
}

void GiveInstallationGroup(int fd) {
  gid_t group = CurrentRoot().group;
  if (group == static_cast<gid_t>(-1) || group == getegid()) return;
  // Fails harmlessly when the creator is not in that group.
  (void)fchown(fd, static_cast<uid_t>(-1), group);
}

// ---- One object file, mapped once per process --------------------------------

class SharedObject : public std::enable_shared_from_this<SharedObject> {
 public:
  SharedObject(std::string path, int fd, SharedHeader* header, bool writable)
      : path_(std::move(path)), fd_(fd), header_(header), writable_(writable) {}
  ~SharedObject();
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  SharedHeader* header() const { return header_; }
  Kind kind() const { return static_cast<Kind>(header_->kind); }
  int fd() const { return fd_; }
  bool writable() const { return writable_; }
  const std::string& path() const { return path_; }

  // A mutex held by a thread of ours stays mapped at its address until it
  // is released: the thread's robust list points there, and the kernel
  // writes through it when the thread ends. With WaitLock() held.
  void Hold() {
    if (local_holds_++ == 0) pin_ = shared_from_this();
  }
  void Unhold() {
    // The caller still holds a handle, so this never destroys the object.
    if (local_holds_ > 0 && --local_holds_ == 0) pin_.reset();
  }

 private:
  const std::string path_;  // empty for an unnamed object
  const int fd_;
  SharedHeader* const header_;
  const bool writable_;
  int local_holds_ = 0;
  std::shared_ptr<SharedObject> pin_;
};

std::recursive_mutex& RegistryLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::map<std::string, std::weak_ptr<SharedObject>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<SharedObject>>;
  return *registry;
}

SharedObject::~SharedObject() {
  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  if (!path_.empty()) {
    if (writable_) {
      ListLock list_lock(header_);
      RemoveUser(header_);
      // The last live user removes the name. A file keeps its one name until
      // a holder of its list lock sees no live user, and users are never
      // added after that, so a file still linked is still under our name.
      struct stat st;
      if (PruneUsers(header_) == 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0)
        unlink(path_.c_str());
    }
    auto it = Registry().find(path_);
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
  }
  munmap(header_, kHeaderBytes);
  close(fd_);
}

std::uint64_t ThreadToken() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local const std::uint64_t token =
      (static_cast<std::uint64_t>(OwnPid()) << 40) ^ (OwnStartTime() << 20) ^ ++counter;
  return token;
}

// Sets up a fresh header (file just made or found stale) of `kind`.
using Initializer = void (*)(SharedHeader* header, const void* context);

struct ObjectRequest {
  Kind kind;
  bool create;
  const SECURITY_ATTRIBUTES* attributes = nullptr;
  std::uint64_t mapping_size = 0;  // mappings
  bool read_only = false;          // open for reading only (mappings)
  Initializer init = nullptr;
  const void* context = nullptr;
};

struct ObjectResult {
  std::shared_ptr<SharedObject> object;
  bool existed = false;
};

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::uint64_t FileSizeFor(const ObjectRequest& request) {
  if (request.kind != Kind::kMapping) return kHeaderBytes;
  std::uint64_t page = PageSize();
  return kHeaderBytes + (request.mapping_size + page - 1) / page * page;
}

// Makes the header of a new object in a fresh file; the magic goes last.
bool InitializeFile(int fd, const ObjectRequest& request, SharedHeader** header_out) {
  if (ftruncate(fd, static_cast<off_t>(FileSizeFor(request))) != 0) return false;
  // Populated at once: one call instead of a fault on first touch.
  void* page = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (page == MAP_FAILED) return false;
  auto* header = static_cast<SharedHeader*>(page);
  std::memset(header, 0, sizeof *header);
  header->version = kLayoutVersion;
  header->kind = static_cast<std::uint32_t>(request.kind);
  header->mapping_size = request.mapping_size;
  InitRobustMutex(&header->list_lock);
  if (request.kind == Kind::kMutex) InitRobustMutex(&header->mutex);
  if (request.init) request.init(header, request.context);
  Atomic(header->magic).store(kMagic);
  *header_out = header;
  return true;
}

DWORD OpenUnnamed(const ObjectRequest& request, ObjectResult* result) {
  int fd = static_cast<int>(syscall(SYS_memfd_create, "orvex-object", MFD_CLOEXEC));
  if (fd < 0) return ErrorFromErrno(errno);
  SharedHeader* header = nullptr;
  if (!InitializeFile(fd, request, &header)) {
    DWORD error = errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
    close(fd);
    return error;
  }
  result->object = std::make_shared<SharedObject>(std::string(), fd, header, true);
  result->existed = false;
  return ERROR_SUCCESS;
}

// A new object made whole before it has a name: header, state, rights and
// its creator on the user list. Linking it under the name is then the one
// step that creates the object, and fails when the name is taken, so no
// lock is needed to tell a half-made object from a dead one.
struct Prepared {
  int fd = -1;
  SharedHeader* header = nullptr;
  std::string temp;  // its own name, where the folder has no unnamed files
};

void Discard(Prepared* prepared) {
  if (prepared->fd < 0) return;
  SharedHeader* header = prepared->header;
  // A mutex made owned is let go before its memory goes: the thread's
  // robust list runs through it.
  if (header && static_cast<Kind>(header->kind) == Kind::kMutex &&
      Atomic(header->owner_tid).load() == GetCurrentThreadId() &&
      Atomic(header->owner_token).load() == ThreadToken()) {
    header->owner_tid = 0;
    header->owner_token = 0;
    pthread_mutex_unlock(&header->mutex);
  }
  if (header) munmap(header, kHeaderBytes);
  close(prepared->fd);
  if (!prepared->temp.empty()) unlink(prepared->temp.c_str());
  *prepared = Prepared{};
}

DWORD Prepare(const ObjectRequest& request, Prepared* prepared) {
  const mode_t mode = ObjectMode(request.attributes);
  int fd = open(ObjectFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    static std::atomic<unsigned> counter{0};
    prepared->temp = ObjectFolder() + "/.new-" + std::to_string(OwnPid()) + "-" +
                     std::to_string(++counter);
    fd = open(prepared->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      prepared->temp.clear();
      return ErrorFromErrno(errno);
    }
  }
  prepared->fd = fd;
  fchmod(fd, mode);
  GiveInstallationGroup(fd);
  if (!InitializeFile(fd, request, &prepared->header)) {
    DWORD error = errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
    Discard(prepared);
    return error;
  }
  AddUser(prepared->header);
  return ERROR_SUCCESS;
}

// False with errno (EEXIST: the name is taken).
bool LinkPrepared(Prepared* prepared, const std::string& path) {
  if (!prepared->temp.empty()) {
    if (link(prepared->temp.c_str(), path.c_str()) != 0) return false;
    unlink(prepared->temp.c_str());
    prepared->temp.clear();
    return true;
  }
  // Straight from the descriptor where the kernel lets us (it answers
  // ENOENT where it does not), else through its /proc name.
  static std::atomic<bool> by_descriptor{true};
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (linkat(prepared->fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    by_descriptor.store(false, std::memory_order_relaxed);
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", prepared->fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

enum class Found { kOpened, kAbsent, kFailed };

// Opens the object under `path`. kAbsent when there is none, or when the
// file was left by processes that all ended (it is then removed; `removed`
// tells whether that worked).
Found OpenExisting(const std::string& path, const ObjectRequest& request, ObjectResult* result,
                   DWORD* error, bool* removed) {
  *removed = true;
  bool writable = true;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == EACCES && request.read_only) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    writable = false;
  }
  if (fd < 0) {
    if (errno == ENOENT) return Found::kAbsent;
    *error = ErrorFromErrno(errno);
    return Found::kFailed;
  }
  struct stat st;
  SharedHeader* header = nullptr;
  if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kHeaderBytes)) {
    void* page = mmap(nullptr, kHeaderBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                      MAP_SHARED | MAP_POPULATE, fd, 0);
    if (page == MAP_FAILED) {
      *error = ErrorFromErrno(errno);
      close(fd);
      return Found::kFailed;
    }
    header = static_cast<SharedHeader*>(page);
    if (Atomic(header->magic).load() != kMagic || header->version != kLayoutVersion) {
      munmap(header, kHeaderBytes);
      header = nullptr;
    }
  }
  if (!header) {
    // Not an object of ours: it goes, if it is still the file under the name.
    struct stat by_name;
    *removed = false;
    if (writable && stat(path.c_str(), &by_name) == 0 && by_name.st_ino == st.st_ino &&
        by_name.st_dev == st.st_dev)
      *removed = unlink(path.c_str()) == 0;
    close(fd);
    return Found::kAbsent;
  }
  if (!writable) {
    // A reader cannot take the list lock, nor list itself.
    if (header->user_count == 0) {
      *removed = false;
      munmap(header, kHeaderBytes);
      close(fd);
      return Found::kAbsent;
    }
  } else {
    DWORD failure = ERROR_SUCCESS;
    {
      ListLock list_lock(header);
      if (PruneUsers(header) == 0) {
        // Left by processes that all ended; no one joins it any more.
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_nlink > 0) *removed = unlink(path.c_str()) == 0;
        failure = ERROR_FILE_NOT_FOUND;
      } else if (static_cast<Kind>(header->kind) != request.kind) {
        failure = ERROR_INVALID_HANDLE;
      } else if (!AddUser(header)) {
        failure = ERROR_NOT_ENOUGH_QUOTA;
      }
    }
    if (failure != ERROR_SUCCESS) {
      munmap(header, kHeaderBytes);
      close(fd);
      if (failure == ERROR_FILE_NOT_FOUND) return Found::kAbsent;
      *error = failure;
      return Found::kFailed;
    }
  }
  if (!writable && static_cast<Kind>(header->kind) != request.kind) {
    munmap(header, kHeaderBytes);
    close(fd);
    *error = ERROR_INVALID_HANDLE;
    return Found::kFailed;
  }
  result->object = std::make_shared<SharedObject>(path, fd, header, writable);
  result->existed = true;
  return Found::kOpened;
}

DWORD OpenObject(LPCWSTR name, const ObjectRequest& request, ObjectResult* result) {
  if (!name || !*name) {
    if (!request.create) return ERROR_INVALID_PARAMETER;
    return OpenUnnamed(request, result);
  }
  std::string path;
  if (DWORD error = FileForName(name, &path); error != ERROR_SUCCESS) return error;

  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  if (auto it = Registry().find(path); it != Registry().end()) {
    if (auto object = it->second.lock()) {
      if (object->kind() != request.kind) return ERROR_INVALID_HANDLE;
      if (!request.read_only && !object->writable()) return ERROR_ACCESS_DENIED;
      result->object = std::move(object);
      result->existed = true;
      return ERROR_SUCCESS;
    }
  }

  Prepared fresh;
  DWORD error = ERROR_SUCCESS;
  // Each turn either links our new file or finds the name taken; a taken
  // name whose users all ended is removed and the turn repeats.
  for (int turn = 0;; ++turn) {
    if (turn == 64) {
      error = ERROR_ACCESS_DENIED;
      break;
    }
    if (request.create) {
      if (fresh.fd < 0) {
        error = Prepare(request, &fresh);
        if (error != ERROR_SUCCESS) break;
      }
      if (LinkPrepared(&fresh, path)) {
        result->object = std::make_shared<SharedObject>(path, fresh.fd, fresh.header, true);
        result->existed = false;
        fresh = Prepared{};
        break;
      }
      if (errno != EEXIST) {
        error = ErrorFromErrno(errno);
        break;
      }
    }
    bool removed = true;
    Found found = OpenExisting(path, request, result, &error, &removed);
    if (found == Found::kOpened || found == Found::kFailed) break;
    if (!request.create) {
      error = ERROR_FILE_NOT_FOUND;
      break;
    }
    if (!removed) {
      // A dead object we may not remove keeps its name.
      error = ERROR_ACCESS_DENIED;
      break;
    }
  }
  Discard(&fresh);
  if (error != ERROR_SUCCESS) return error;
  Registry()[path] = result->object;
  return ERROR_SUCCESS;
}

// ---- Handles -----------------------------------------------------------------

// What every handle of this file holds: the shared object and its rights.
class NamedHandle {
 public:
  NamedHandle(std::shared_ptr<SharedObject> object, DWORD access)
      : object_(std::move(object)), access_(access) {}
  virtual ~NamedHandle() = default;
  virtual std::shared_ptr<KernelObject> Clone() const = 0;
  SharedHeader* header() const { return object_->header(); }
  SharedObject& object() const { return *object_; }
  const std::shared_ptr<SharedObject>& shared() const { return object_; }
  DWORD access() const { return access_; }

 private:
  std::shared_ptr<SharedObject> object_;
  DWORD access_;
};

// Keeps a waitable handle on the list the watcher wakes.
class LiveEntry {
 public:
  explicit LiveEntry(WaitableObject* object) : object_(object) {
    Wakers();
    std::lock_guard<std::mutex> lock(WaitLock());
    LiveWaitables().push_back(object_);
  }
  ~LiveEntry() {
    std::lock_guard<std::mutex> lock(WaitLock());
    auto& list = LiveWaitables();
    list.erase(std::find(list.begin(), list.end(), object_));
  }
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;

 private:
  WaitableObject* object_;
};

// What the named mutex, event and semaphore share: the watcher's list, the
// shared object as identity, and taking in two steps around the interest
// bit (a change after the bit is set rings this process) or straight from
// the change word. `Derived::TakeOnce` is the one try of each kind.
template <class Base, class Derived>
class NamedWaitable : public Base, public NamedHandle {
 public:
  NamedWaitable(std::shared_ptr<SharedObject> object, DWORD access)
      : NamedHandle(std::move(object), access), live_(this) {}
  std::shared_ptr<KernelObject> Clone() const override { return std::make_shared<Derived>(shared(), access()); }
  const void* Identity() const override { return &object(); }

  WaitableObject::Take TryTake() override {
    WaitableObject::Take take = Self().TakeOnce();
    if (take != WaitableObject::Take::kNo) return take;
    // About to sleep: a change from now on rings us.
    NoteInterest(header());
    return Self().TakeOnce();
  }
  ChangeWord* SharedChangeWord() override { return &header()->change; }
  WaitableObject::Take TryTakeDirect() override { return Self().TakeOnce(); }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  LiveEntry live_;
};

class MutexHandle : public NamedWaitable<WaitableObject, MutexHandle> {
 public:
  using NamedWaitable::NamedWaitable;

  bool OwnedByCaller() const {
    return Atomic(header()->owner_tid).load() == GetCurrentThreadId() &&
           Atomic(header()->owner_token).load() == ThreadToken();
  }

  Take TakeOnce() {
    SharedHeader* h = header();
    if (OwnedByCaller()) {
      ++h->recursion;
      return Take::kYes;
    }
    int status = pthread_mutex_trylock(&h->mutex);
    bool abandoned = false;
    if (status == EOWNERDEAD) {
      pthread_mutex_consistent(&h->mutex);
      abandoned = true;
      // A thread of ours died holding it: its hold ends here.
      if (h->owner_pid == static_cast<std::uint32_t>(OwnPid())) object().Unhold();
    } else if (status != 0) {
      return Take::kNo;
    }
    if (h->abandoned_pending) {
      h->abandoned_pending = 0;
      abandoned = true;
    }
    h->recursion = 1;
    h->owner_pid = static_cast<std::uint32_t>(OwnPid());
    Atomic(h->owner_token).store(ThreadToken());
    Atomic(h->owner_tid).store(GetCurrentThreadId());
    object().Hold();
    return abandoned ? Take::kAbandoned : Take::kYes;
  }

  void Untake(Take how) override {
    if (how == Take::kNo) return;
    if (header()->recursion > 1) {
      --header()->recursion;
      return;
    }
    Free(how == Take::kAbandoned);
    WakeObjectLocked(Identity());
    RingInterested(header());
  }

  // The owner lets go of its last take.
  void Free(bool keep_abandoned) {
    SharedHeader* h = header();
    h->recursion = 0;
    h->owner_pid = 0;
    Atomic(h->owner_tid).store(0);
    Atomic(h->owner_token).store(0);
    if (keep_abandoned) h->abandoned_pending = 1;
    pthread_mutex_unlock(&h->mutex);
    object().Unhold();
  }

  // The owner of a dead thread's mutex may see it only through the poll.
  DWORD PollIntervalMs() const override { return SharedPollMs(10); }
};

class EventHandle : public NamedWaitable<ExternalEvent, EventHandle> {
 public:
  using NamedWaitable::NamedWaitable;

  Take TakeOnce() {
    auto state = Atomic(header()->state);
    if (header()->manual_reset) return state.load() ? Take::kYes : Take::kNo;
    std::uint32_t expected = 1;
    return state.compare_exchange_strong(expected, 0) ? Take::kYes : Take::kNo;
  }
  void Untake(Take how) override {
    if (how == Take::kNo || header()->manual_reset) return;
    Atomic(header()->state).store(1);
    WakeObjectLocked(Identity());
    RingInterested(header());
  }
  DWORD PollIntervalMs() const override { return SharedPollMs(500); }

  BOOL SetExternal() override {
    if (!(access() & EVENT_MODIFY_STATE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    Atomic(header()->state).store(1);
    WakeObject(Identity());
    RingInterested(header());
    return TRUE;
  }
  BOOL ResetExternal() override {
    if (!(access() & EVENT_MODIFY_STATE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    Atomic(header()->state).store(0);
    return TRUE;
  }
};

class SemaphoreHandle : public NamedWaitable<WaitableObject, SemaphoreHandle> {
 public:
  using NamedWaitable::NamedWaitable;

  Take TakeOnce() {
    auto count = Atomic(header()->state);
    std::uint32_t seen = count.load();
    while (seen > 0) {
      if (count.compare_exchange_weak(seen, seen - 1)) return Take::kYes;
    }
    return Take::kNo;
  }
  void Untake(Take how) override {
    if (how == Take::kNo) return;
    Atomic(header()->state).fetch_add(1);
    WakeObjectLocked(Identity());
    RingInterested(header());
  }
  DWORD PollIntervalMs() const override { return SharedPollMs(500); }
};

class MappingHandle : public KernelObject, public NamedHandle {
 public:
  MappingHandle(std::shared_ptr<SharedObject> object, DWORD access)
      : NamedHandle(std::move(object), access) {}
  std::shared_ptr<KernelObject> Clone() const override {
    return std::make_shared<MappingHandle>(shared(), access());
  }
};

// Adds the handle and sets the last error Windows leaves after a create.
HANDLE Publish(std::shared_ptr<KernelObject> handle_object, bool existed) {
  HANDLE handle = AddKernelHandle(std::move(handle_object));
  if (handle) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

template <class H>
HANDLE OpenKind(LPCWSTR name, Kind kind, DWORD access) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ObjectRequest request{kind, false};
  request.read_only = kind == Kind::kMapping && !(access & (FILE_MAP_WRITE | FILE_MAP_COPY));
  ObjectResult result;
  if (DWORD error = OpenObject(name, request, &result); error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  HANDLE handle = AddKernelHandle(std::make_shared<H>(std::move(result.object), access));
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

struct MutexInit {
  bool owned;
};

void InitMutex(SharedHeader* header, const void* context) {
  if (!static_cast<const MutexInit*>(context)->owned) return;
  pthread_mutex_lock(&header->mutex);
  header->recursion = 1;
  header->owner_pid = static_cast<std::uint32_t>(OwnPid());
  Atomic(header->owner_token).store(ThreadToken());
  Atomic(header->owner_tid).store(GetCurrentThreadId());
}

struct EventInit {
  bool manual;
  bool signalled;
};

void InitEvent(SharedHeader* header, const void* context) {
  const auto* init = static_cast<const EventInit*>(context);
  header->manual_reset = init->manual ? 1 : 0;
  header->state = init->signalled ? 1 : 0;
}

struct SemaphoreInit {
  LONG initial;
  LONG maximum;
};

void InitSemaphore(SharedHeader* header, const void* context) {
  const auto* init = static_cast<const SemaphoreInit*>(context);
  header->state = static_cast<std::uint32_t>(init->initial);
  header->maximum = init->maximum;
}

// ---- Views -------------------------------------------------------------------

struct View {
  std::shared_ptr<SharedObject> object;
  std::size_t length;
};

std::mutex& ViewLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<std::uintptr_t, View>& Views() {
  static auto* views = new std::map<std::uintptr_t, View>;
  return *views;
}

}  // namespace

// ---- Mutexes -----------------------------------------------------------------

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, LPCWSTR name) {
  MutexInit init{initial_owner != FALSE};
  ObjectRequest request{Kind::kMutex, true, attributes};
  request.init = InitMutex;
  request.context = &init;
  ObjectResult result;
  if (DWORD error = OpenObject(name, request, &result); error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  if (init.owned && !result.existed) {
    std::lock_guard<std::mutex> lock(WaitLock());
    result.object->Hold();
  }
  return Publish(std::make_shared<MutexHandle>(std::move(result.object), MUTEX_ALL_ACCESS),
                 result.existed);
}

HANDLE OpenMutexW(DWORD desired_access, BOOL, LPCWSTR name) {
  return OpenKind<MutexHandle>(name, Kind::kMutex, desired_access);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = KernelHandleAs<MutexHandle>(mutex);
  if (!object) return FALSE;
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    if (!object->OwnedByCaller()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (object->header()->recursion > 1) {
      --object->header()->recursion;
      return TRUE;
    }
    object->Free(false);
    WakeObjectLocked(object->Identity());
  }
  RingInterested(object->header());
  return TRUE;
}

// ---- Events ------------------------------------------------------------------

HANDLE CreateNamedEventW(const SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                         BOOL initial_state, LPCWSTR name) {
  EventInit init{manual_reset != FALSE, initial_state != FALSE};
  ObjectRequest request{Kind::kEvent, true, attributes};
  request.init = InitEvent;
  request.context = &init;
  ObjectResult result;
  if (DWORD error = OpenObject(name, request, &result); error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return Publish(std::make_shared<EventHandle>(std::move(result.object), EVENT_ALL_ACCESS),
                 result.existed);
}

HANDLE OpenEventW(DWORD desired_access, BOOL, LPCWSTR name) {
  return OpenKind<EventHandle>(name, Kind::kEvent, desired_access);
}

// ---- Semaphores --------------------------------------------------------------

HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* attributes, LONG initial_count,
                        LONG maximum_count, LPCWSTR name) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SemaphoreInit init{initial_count, maximum_count};
  ObjectRequest request{Kind::kSemaphore, true, attributes};
  request.init = InitSemaphore;
  request.context = &init;
  ObjectResult result;
  if (DWORD error = OpenObject(name, request, &result); error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return Publish(std::make_shared<SemaphoreHandle>(std::move(result.object), SEMAPHORE_ALL_ACCESS),
                 result.existed);
}

HANDLE OpenSemaphoreW(DWORD desired_access, BOOL, LPCWSTR name) {
  return OpenKind<SemaphoreHandle>(name, Kind::kSemaphore, desired_access);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
  auto object = KernelHandleAs<SemaphoreHandle>(semaphore);
  if (!object) return FALSE;
  if (!(object->access() & SEMAPHORE_MODIFY_STATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SharedHeader* header = object->header();
  auto count = Atomic(header->state);
  std::uint32_t seen = count.load();
  for (;;) {
    if (static_cast<std::int64_t>(seen) + release_count > header->maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (count.compare_exchange_weak(seen, seen + static_cast<std::uint32_t>(release_count))) break;
  }
  if (previous_count) *previous_count = static_cast<LONG>(seen);
  WakeObject(object->Identity());
  RingInterested(header);
  return TRUE;
}

// ---- File mappings -----------------------------------------------------------

HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES* attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCWSTR name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  DWORD page_protection = protect & 0xFF;
  if (page_protection != PAGE_READONLY && page_protection != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::uint64_t size = (static_cast<std::uint64_t>(maximum_size_high) << 32) | maximum_size_low;
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ObjectRequest request{Kind::kMapping, true, attributes};
  request.mapping_size = size;
  ObjectResult result;
  if (DWORD error = OpenObject(name, request, &result); error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  DWORD access = page_protection == PAGE_READWRITE ? FILE_MAP_ALL_ACCESS
                                                    : (FILE_MAP_READ | STANDARD_RIGHTS_REQUIRED);
  return Publish(std::make_shared<MappingHandle>(std::move(result.object), access),
                 result.existed);
}

HANDLE OpenFileMappingW(DWORD desired_access, BOOL, LPCWSTR name) {
  return OpenKind<MappingHandle>(name, Kind::kMapping, desired_access);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
  auto object = KernelHandleAs<MappingHandle>(mapping);
  if (!object) return nullptr;
  const bool copy = (desired_access & FILE_MAP_COPY) && !(desired_access & FILE_MAP_WRITE);
  const bool write = (desired_access & FILE_MAP_WRITE) != 0;
  const bool read = (desired_access & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
  if (!read) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD held = object->access();
  if ((write && !(held & FILE_MAP_WRITE)) || !(held & (FILE_MAP_READ | FILE_MAP_WRITE)) ||
      (write && !object->object().writable())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  if (offset % kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  const std::uint64_t size = object->header()->mapping_size;
  if (offset >= size || (bytes != 0 && bytes > size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::size_t length = bytes ? bytes : static_cast<std::size_t>(size - offset);
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  // Small shared views are populated in the call rather than page by page
  // on first touch (a copy view would copy every page, a large one commit
  // memory never used).
  int flags = copy ? MAP_PRIVATE : MAP_SHARED;
  if (!copy && length <= kPopulatedViewBytes) flags |= MAP_POPULATE;
  void* view = mmap(nullptr, length, prot, flags, object->object().fd(),
                    static_cast<off_t>(kHeaderBytes + offset));
  if (view == MAP_FAILED) {
    SetLastError(ErrorFromErrno(errno) == ERROR_INVALID_PARAMETER ? ERROR_NOT_ENOUGH_MEMORY
                                                                   : ErrorFromErrno(errno));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(ViewLock());
  Views()[reinterpret_cast<std::uintptr_t>(view)] = View{object->shared(), length};
  return view;
}

BOOL UnmapViewOfFile(LPCVOID base_address) {
  View view;
  {
    std::lock_guard<std::mutex> lock(ViewLock());
    auto it = Views().find(reinterpret_cast<std::uintptr_t>(base_address));
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    Views().erase(it);
  }
  munmap(const_cast<void*>(base_address), view.length);
  return TRUE;
}

// ---- For the layer and its tests -----------------------------------------------

std::string NamedObjectFilePath(LPCWSTR name) {
  std::string path;
  if (!name || FileForName(name, &path) != ERROR_SUCCESS) return std::string();
  return path;
}

HANDLE DuplicateNamedObjectHandle(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<NamedHandle>(KernelHandles().Get(handle));
  if (!object) return 0;
  return AddKernelHandle(object->Clone());
}

}  // namespace win
