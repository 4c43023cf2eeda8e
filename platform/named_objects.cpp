#include "platform/named_objects.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/processes.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/text.h"

namespace win {

namespace {

// ---- The shared namespace region -------------------------------------------
//
// One file per installation root and scope: a header with the region's
// lock, a hash table of names, the processes that use the region and the
// object records. Everything below the header is reached only under the
// lock, except the synchronization words of each record, which are atomic.

constexpr std::uint32_t kRegionMagic = 0x534E584Fu;  // "OXNS"
constexpr std::uint32_t kLayoutVersion = 3;
// In the region's file name, so a process built for another layout never
// opens (or removes as foreign) a region of this one.
constexpr char kLayoutTag[] = "v3";
constexpr std::uint32_t kRecords = 8192;
constexpr std::uint32_t kBuckets = 8192;
constexpr std::uint32_t kProcessSlots = 4096;
constexpr std::uint32_t kMaxUsers = 1024;  // processes per object
constexpr std::uint32_t kMaxNameChars = 264;
constexpr std::uint32_t kArenas = 16;
constexpr std::uint32_t kArenaBlocks = 1024;
constexpr std::uint64_t kBlockBytes = kAllocationGranularity;
constexpr std::uint64_t kArenaBytes = kBlockBytes * kArenaBlocks;
// Larger mappings get a file of their own.
constexpr std::uint64_t kArenaMappingLimit = 4u << 20;
// Freed blocks up to this size are cleared by the next allocator; larger
// runs are given back to the kernel at once.
constexpr std::uint64_t kClearByWriting = 256u << 10;
constexpr std::uint32_t kGenerations = 8;  // of a region replaced while damaged ones live
constexpr std::uint32_t kWakerSlots = 1024;
constexpr std::uint32_t kInterestWords = kWakerSlots / 64;
constexpr std::size_t kPopulatedViewBytes = 1 << 20;
constexpr int kLockSeconds = 10;  // a region lock held longer is taken for damage
// How often the users of a region look for processes that died.
constexpr std::uint64_t kSweepIntervalMs = 100;

enum class Kind : std::uint32_t { kMutex = 1, kEvent = 2, kSemaphore = 3, kMapping = 4 };

struct UserSlot {
  std::uint32_t pid;
  std::uint32_t waker;        // 1 + the user's waker slot, 0 for none
  std::uint64_t start_time;  // clock ticks after boot (/proc/<pid>/stat), against pid reuse
};
static_assert(sizeof(UserSlot) == 16);

// One process's references to one object.
struct UserRef {
  std::uint16_t process;  // 1 + its process slot; 0 for an empty entry
  std::uint16_t count;
};
static_assert(sizeof(UserRef) == 4);

// A named object (or, in process memory, an unnamed one). The fields up to
// `name` are the record proper; `users` fills the second page.
struct ObjectRecord {
  std::uint32_t live;              // 0: 1 while the object exists
  std::uint32_t kind;              // 4
  std::uint32_t next;              // 8: 1 + the next record of the bucket or free list
  std::uint32_t hash;              // 12: of the name without regard to case
  std::uint32_t owner_uid;         // 16
  std::uint32_t gid;               // 20
  std::uint32_t mode;              // 24: file mode bits the creator's rights gave
  std::uint32_t name_length;       // 28
  std::uint32_t references;        // 32: the counts of `users`, summed
  std::uint32_t user_high;         // 36: entries of `users` in use lie below
  std::uint32_t generation;        // 40: bumped at each reuse
  std::uint32_t arena;             // 44: 1 + the arena of a mapping's blocks; 0 for a file of its own
  std::uint32_t first_block;       // 48
  std::uint32_t blocks;            // 52
  std::uint64_t mapping_size;      // 56
  std::uint32_t manual_reset;      // 64
  std::uint32_t state;             // 68: event signalled, semaphore count
  std::int32_t maximum;            // 72: semaphore maximum
  std::uint32_t owner_tid;         // 76: mutex owner thread, 0 when free
  std::uint64_t owner_token;       // 80: tells a new thread from a dead owner with its tid
  std::uint32_t recursion;         // 88
  std::uint32_t abandoned_pending; // 92: an abandonment given back by a wait-all
  std::uint32_t owner_pid;         // 96: process of the mutex owner
  std::uint32_t reserved;          // 100
  pthread_mutex_t mutex;           // 104: robust, process-shared
  // One bit per waker slot (see Wakers()) of a process that may sleep on
  // this object; whoever changes the object rings those and clears them.
  std::uint64_t interest[kInterestWords];  // 144
  // Bumped by every change that may signal the object; waits over named
  // objects only sleep on it (NoteChange, WaitForObjects).
  ChangeWord change;               // 272
  char16_t name[kMaxNameChars];    // 280: as first given, without its namespace prefix
  std::uint8_t reserved_page[4096 - 280 - 2 * kMaxNameChars];
  UserRef users[kMaxUsers];        // 4096
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(ObjectRecord, mapping_size) == 56);
static_assert(offsetof(ObjectRecord, state) == 68);
static_assert(offsetof(ObjectRecord, owner_token) == 80);
static_assert(offsetof(ObjectRecord, mutex) == 104);
static_assert(offsetof(ObjectRecord, interest) == 144);
static_assert(offsetof(ObjectRecord, change) == 144 + 8 * kInterestWords);
static_assert(offsetof(ObjectRecord, name) == 280);
static_assert(offsetof(ObjectRecord, users) == 4096);
static_assert(sizeof(ObjectRecord) == 8192);

struct ProcessSlot {
  UserSlot who;
  std::uint32_t live;        // 16
  std::uint32_t references;  // 20: its counts in all records
  std::uint64_t reserved;    // 24
};
static_assert(sizeof(ProcessSlot) == 32);

// Blocks of mapping memory in one file, for one owner and rights class, so
// the kernel enforces what the creator granted.
struct ArenaInfo {
  std::uint32_t live;         // 0
  std::uint32_t owner_uid;    // 4
  std::uint32_t gid;          // 8
  std::uint32_t mode;         // 12
  std::uint32_t free_blocks;  // 16
  std::uint32_t reserved;     // 20
  std::uint64_t used[kArenaBlocks / 64];   // 24
  std::uint64_t dirty[kArenaBlocks / 64];  // 152: freed, not yet cleared
};
static_assert(sizeof(ArenaInfo) == 280);

struct RegionHeader {
  std::uint32_t magic;          // 0: written last when the region is ready
  std::uint32_t version;        // 4
  // The layout this region was made with; checked by every process.
  std::uint32_t header_bytes;   // 8
  std::uint32_t record_bytes;   // 12
  std::uint32_t process_bytes;  // 16
  std::uint32_t records;        // 20
  std::uint32_t buckets;        // 24
  std::uint32_t process_slots;  // 28
  std::uint32_t arena_count;    // 32
  std::uint32_t arena_blocks;   // 36
  std::uint32_t damaged;        // 40: found beyond repair; replaced once unused
  std::uint32_t reserved0;      // 44
  pthread_mutex_t lock;         // 48: robust, process-shared
  std::uint32_t free_head;      // 88: 1 + the first free record below record_high
  std::uint32_t live_records;   // 92
  std::uint32_t record_high;    // 96: records ever used lie below
  std::uint32_t process_high;   // 100
  std::uint32_t live_processes; // 104
  std::uint32_t repairs;        // 108
  std::uint64_t last_sweep_ms;  // 112: monotonic time of the last look for dead processes
  ArenaInfo arenas[kArenas];    // 120
};
static_assert(offsetof(RegionHeader, lock) == 48);
static_assert(offsetof(RegionHeader, arenas) == 120);
static_assert(sizeof(RegionHeader) == 120 + 280 * kArenas);

constexpr std::size_t kHeaderBytes = 8192;
constexpr std::size_t kBucketsOffset = kHeaderBytes;
constexpr std::size_t kProcessesOffset = kBucketsOffset + 4 * kBuckets;
constexpr std::size_t kRecordsOffset = kProcessesOffset + sizeof(ProcessSlot) * kProcessSlots;
constexpr std::size_t kRegionBytes = kRecordsOffset + sizeof(ObjectRecord) * kRecords;
static_assert(sizeof(RegionHeader) <= kHeaderBytes);
static_assert(kRecordsOffset % 4096 == 0);

template <class T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

// ---- Processes: who is alive ----------------------------------------------

// Children of this layer exec at once after fork, so the cached value holds.
pid_t OwnPid() {
  static const pid_t pid = getpid();
  return pid;
}

std::uint64_t OwnStartTime() {
  static const std::uint64_t start = ProcessStartTime(getpid());
  return start;
}

// Whether the process `pid` that started at `start` still runs; `mask`
// compares only the low bits of start times that were stored shortened.
bool ProcessAlive(pid_t pid, std::uint64_t start, std::uint64_t mask = ~0ull) {
  if (pid <= 0) return false;
  if (pid == OwnPid()) return start == (OwnStartTime() & mask);
  return ProcessRunsSince(static_cast<DWORD>(pid), start, mask);
}

bool WakerSaysAlive(const UserSlot& slot);
std::uint32_t OwnWakerTag();

bool SlotAlive(const UserSlot& slot) {
  if (slot.pid == 0) return false;
  return WakerSaysAlive(slot) || ProcessAlive(static_cast<pid_t>(slot.pid), slot.start_time);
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
void NoteInterest(ObjectRecord* header) {
  const WakerTable& wakers = Wakers();
  if (wakers.own < 0) return;
  const std::uint64_t bit = 1ull << (wakers.own % 64);
  auto word = Atomic(header->interest[wakers.own / 64]);
  if (!(word.load() & bit)) word.fetch_or(bit);
}

// After a change to `header`: wakes the waits that sleep on its change
// word, in every process, and the other processes whose watchers wait on it
// (this process's other waits are woken by the caller, directly).
void RingInterested(ObjectRecord* header) {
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

// Of a name without regard to case, as the table compares names.
std::uint32_t NameHash(std::u16string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char16_t c : name) {
    char16_t upper = CharToUpper(c);
    hash = (hash ^ (upper & 0xFF)) * 16777619u;
    hash = (hash ^ (upper >> 8)) * 16777619u;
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

// A usable name: the region that holds it and the name within.
struct ParsedName {
  std::string region;  // path of the region's file (generation 0)
  std::u16string_view rest;
  std::uint32_t hash = 0;
};

DWORD ParseName(LPCWSTR name, ParsedName* parsed) {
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
  static_assert(MAX_PATH <= kMaxNameChars);
  parsed->region = ObjectFolder() + "/" + CurrentRoot().hash + "." + kLayoutTag + "." + space;
  parsed->rest = rest;
  parsed->hash = NameHash(rest);
  return ERROR_SUCCESS;
}

// Who may use a new object: the owner always; Everyone's rights go to the
// installation's group. A mapping's reading rights give reading only.
mode_t ObjectMode(const SECURITY_ATTRIBUTES* attributes, Kind kind) {
  constexpr ACCESS_MASK kSectionReadRights = FILE_MAP_COPY | FILE_MAP_READ | FILE_MAP_EXECUTE;
  mode_t mode = ModeFromSecurityAttributes(attributes, kind == Kind::kMapping ? kSectionReadRights : 0);
  mode_t group = (mode & 0060) | ((mode & 0006) << 3);
  return (mode & 0600) | 0600 | group;
}

bool InGroup(gid_t group) {
  if (getegid() == group) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = getgroups(count, groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(count, 0), group) != groups.begin() + std::max(count, 0);
}

// The group new files of the installation get: the root's, when the
// creator belongs to it.
gid_t InstallationGroupFor() {
  gid_t group = CurrentRoot().group;
  if (group == static_cast<gid_t>(-1)) return getegid();
  return geteuid() == 0 || InGroup(group) ? group : getegid();
}

// A new file of the installation: its mode, and the installation's group.
void SetFileRights(int fd, mode_t mode, gid_t group) {
  fchmod(fd, mode);
  if (group != getegid()) (void)fchown(fd, static_cast<uid_t>(-1), group);
}

// Whether the caller may open an object the record describes, by the
// rights its creator gave (the region itself is open to the whole group).
bool MayOpen(const ObjectRecord& record, bool write) {
  const uid_t me = geteuid();
  if (me == 0 || me == record.owner_uid) return true;
  if (!InGroup(static_cast<gid_t>(record.gid))) return false;
  return (record.mode & (write ? 0020 : 0040)) != 0;
}

// ---- Files -----------------------------------------------------------------------

bool SameFile(int fd, const std::string& path) {
  struct stat by_fd, by_name;
  return fstat(fd, &by_fd) == 0 && by_fd.st_nlink > 0 && stat(path.c_str(), &by_name) == 0 &&
         by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev;
}

int FlockRetry(int fd, int operation) {
  int status;
  do {
    status = flock(fd, operation);
  } while (status != 0 && errno == EINTR);
  return status;
}

// Removes a region's file and its companions (arenas, mappings of their
// own), named after it; the caller holds the region's file exclusively.
// Without the region's header at hand every file of the folder is looked
// at; with it, only the companions it names (a companion it does not name
// was left by a process that died making it, and goes with the next sweep
// of stale files).
void RemoveRegionFiles(const std::string& path, const std::vector<std::string>* companions = nullptr) {
  if (companions) {
    for (const std::string& companion : *companions) unlink(companion.c_str());
    unlink(path.c_str());
    return;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string base = path.substr(path.rfind('/') + 1) + ".";
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, base.c_str(), base.size()) == 0)
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
  }
  unlink(path.c_str());
}

// A region's file name: 16 hex digits, the layout tag, the scope (and a
// generation), with no further dot; its companions add one.
bool IsRegionName(std::string_view name, bool* companion) {
  const std::string tag = std::string(".") + kLayoutTag + ".";
  if (name.size() <= 16 + tag.size() || name.substr(16, tag.size()) != tag) return false;
  for (char c : name.substr(0, 16))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  *companion = name.find('.', 16 + tag.size()) != std::string_view::npos;
  return true;
}

std::vector<std::string> CompanionsOfFile(int fd, const std::string& path);

// Once per process: regions that no live process holds (their users were
// killed) go, with their companions, and so do companions left without a
// region.
void SweepStaleRegions() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string& folder = ObjectFolder();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> regions, companions;
    while (dirent* entry = readdir(dir)) {
      bool companion = false;
      if (!IsRegionName(entry->d_name, &companion)) continue;
      (companion ? companions : regions).push_back(entry->d_name);
    }
    closedir(dir);
    auto owner_of = [](const std::string& companion) {
      return companion.substr(0, companion.find('.', 16 + 2 + std::strlen(kLayoutTag)));
    };
    std::map<std::string, std::vector<std::string>> named_by;
    for (const std::string& name : companions) named_by[owner_of(name)].push_back(folder + "/" + name);
    for (const std::string& name : regions) {
      const std::string path = folder + "/" + name;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && SameFile(fd, path)) {
        // The listing may have missed a companion made while it was read;
        // the region's header names them all.
        std::vector<std::string> files = named_by[name];
        for (const std::string& named : CompanionsOfFile(fd, path))
          if (std::find(files.begin(), files.end(), named) == files.end()) files.push_back(named);
        RemoveRegionFiles(path, &files);
      }
      close(fd);
      named_by.erase(name);
    }
    // Left without a region: a region's file is made before its companions,
    // so one that is still missing is gone; a companion made a moment ago
    // may belong to a region made after the listing, and is left alone.
    const time_t now = time(nullptr);
    for (const auto& [owner, files] : named_by) {
      struct stat st;
      if (stat((folder + "/" + owner).c_str(), &st) == 0) continue;
      for (const std::string& file : files)
        if (stat(file.c_str(), &st) == 0 && now - st.st_ctime > 60) unlink(file.c_str());
    }
  });
}

// ---- The region, as one process holds it ----------------------------------------

// An arena as this process maps it: writable where the arena's rights let
// us, and read-only always, so read views are read-only in the kernel too.
struct ArenaView {
  int fd = -1;
  char* rw = nullptr;
  char* ro = nullptr;
};

class Region {
 public:
  std::string path;  // the file
  std::string key;   // the generation-0 path it serves
  int fd = -1;
  char* base = nullptr;
  std::uint32_t own = 0;       // our process slot
  std::uint64_t objects = 0;   // SharedObjects of ours in this region
  bool retired = false;        // damaged: no new objects here
  ArenaView arenas[kArenas];

  RegionHeader* header() const { return reinterpret_cast<RegionHeader*>(base); }
  std::uint32_t* buckets() const { return reinterpret_cast<std::uint32_t*>(base + kBucketsOffset); }
  ProcessSlot& process(std::uint32_t i) const {
    return reinterpret_cast<ProcessSlot*>(base + kProcessesOffset)[i];
  }
  ObjectRecord& record(std::uint32_t i) const {
    return reinterpret_cast<ObjectRecord*>(base + kRecordsOffset)[i];
  }
  std::uint32_t IndexOf(const ObjectRecord* record) const {
    return static_cast<std::uint32_t>(record - reinterpret_cast<ObjectRecord*>(base + kRecordsOffset));
  }
  std::string ArenaPath(std::uint32_t arena) const { return path + ".a" + std::to_string(arena); }
  std::string OwnFilePath(const ObjectRecord& record) const {
    return path + ".m" + std::to_string(IndexOf(&record)) + "-" + std::to_string(record.generation);
  }
};

bool LayoutMatches(const RegionHeader* h) {
  return Atomic(const_cast<RegionHeader*>(h)->magic).load() == kRegionMagic &&
         h->version == kLayoutVersion && h->header_bytes == kHeaderBytes &&
         h->record_bytes == sizeof(ObjectRecord) && h->process_bytes == sizeof(ProcessSlot) &&
         h->records == kRecords && h->buckets == kBuckets && h->process_slots == kProcessSlots &&
         h->arena_count == kArenas && h->arena_blocks == kArenaBlocks;
}

bool HeaderUsable(const RegionHeader* h) { return LayoutMatches(h) && h->damaged == 0; }

void InitRobustMutex(pthread_mutex_t* mutex);

void InitializeHeader(RegionHeader* h) {
  std::memset(h, 0, sizeof *h);
  h->version = kLayoutVersion;
  h->header_bytes = kHeaderBytes;
  h->record_bytes = sizeof(ObjectRecord);
  h->process_bytes = sizeof(ProcessSlot);
  h->records = kRecords;
  h->buckets = kBuckets;
  h->process_slots = kProcessSlots;
  h->arena_count = kArenas;
  h->arena_blocks = kArenaBlocks;
  InitRobustMutex(&h->lock);
  Atomic(h->magic).store(kRegionMagic);
}

// ---- Table operations, with the region's lock held ------------------------------

bool RecordSane(const Region& region, const ObjectRecord& record) {
  if (record.kind < 1 || record.kind > 4) return false;
  if (record.name_length == 0 || record.name_length > kMaxNameChars) return false;
  if (record.user_high > kMaxUsers) return false;
  if (record.hash != NameHash(std::u16string_view(record.name, record.name_length))) return false;
  if (static_cast<Kind>(record.kind) == Kind::kMapping) {
    if (record.mapping_size == 0) return false;
    if (record.arena != 0) {
      if (record.arena > kArenas || !region.header()->arenas[record.arena - 1].live) return false;
      if (record.blocks == 0 || record.first_block >= kArenaBlocks ||
          record.blocks > kArenaBlocks - record.first_block ||
          record.blocks != (record.mapping_size + kBlockBytes - 1) / kBlockBytes)
        return false;
    }
  }
  return true;
}

bool ProcessAliveAt(const Region& region, std::uint32_t slot) {
  if (slot >= kProcessSlots) return false;
  const ProcessSlot& p = region.process(slot);
  return p.live && (slot == region.own || SlotAlive(p.who));
}

void SetBits(std::uint64_t* bits, std::uint32_t first, std::uint32_t count, bool on) {
  for (std::uint32_t b = first; b < first + count; ++b) {
    if (on)
      bits[b / 64] |= 1ull << (b % 64);
    else
      bits[b / 64] &= ~(1ull << (b % 64));
  }
}

bool AnyBit(const std::uint64_t* bits, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t b = first; b < first + count; ++b)
    if (bits[b / 64] & (1ull << (b % 64))) return true;
  return false;
}

bool MapArena(Region* region, std::uint32_t arena);

// Gives back what a mapping's memory took.
void ReleaseStorage(Region* region, ObjectRecord& record) {
  if (static_cast<Kind>(record.kind) != Kind::kMapping) return;
  if (record.arena == 0) {
    unlink(region->OwnFilePath(record).c_str());
    return;
  }
  ArenaInfo& arena = region->header()->arenas[record.arena - 1];
  SetBits(arena.used, record.first_block, record.blocks, false);
  arena.free_blocks += record.blocks;
  const std::uint64_t bytes = std::uint64_t{record.blocks} * kBlockBytes;
  const ArenaView& view = region->arenas[record.arena - 1];
  // A large run goes back to the kernel now; a small one is cleared by the
  // next allocator, whose pages are then already there.
  if (bytes > kClearByWriting && view.rw &&
      fallocate(view.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(std::uint64_t{record.first_block} * kBlockBytes),
                static_cast<off_t>(bytes)) == 0)
    return;
  SetBits(arena.dirty, record.first_block, record.blocks, true);
}

void Unlink(Region* region, std::uint32_t index) {
  ObjectRecord& record = region->record(index);
  std::uint32_t* link = &region->buckets()[record.hash % kBuckets];
  for (std::uint32_t steps = 0; *link && steps < kRecords; ++steps) {
    if (*link == index + 1) {
      *link = record.next;
      return;
    }
    if (*link > region->header()->record_high) return;
    link = &region->record(*link - 1).next;
  }
}

void FreeRecord(Region* region, std::uint32_t index) {
  RegionHeader* h = region->header();
  ObjectRecord& record = region->record(index);
  Unlink(region, index);
  ReleaseStorage(region, record);
  Atomic(record.live).store(0);
  record.generation++;
  record.references = 0;
  record.user_high = 0;
  record.next = h->free_head;
  h->free_head = index + 1;
  if (h->live_records > 0) h->live_records--;
}

// Takes `process`'s references out of a record; the record goes with its
// last reference.
void DropUserAt(Region* region, std::uint32_t index, std::uint32_t user) {
  ObjectRecord& record = region->record(index);
  UserRef& ref = record.users[user];
  if (ref.process != 0 && ref.process <= kProcessSlots) {
    ProcessSlot& p = region->process(ref.process - 1u);
    p.references -= std::min<std::uint32_t>(p.references, ref.count);
  }
  record.references -= std::min<std::uint32_t>(record.references, ref.count);
  ref = UserRef{};
  while (record.user_high > 0 && record.users[record.user_high - 1].process == 0) record.user_high--;
  if (record.references == 0) FreeRecord(region, index);
}

void FreeProcessSlot(Region* region, std::uint32_t slot) {
  ProcessSlot& p = region->process(slot);
  if (!p.live) return;
  p = ProcessSlot{};
  RegionHeader* h = region->header();
  if (h->live_processes > 0) h->live_processes--;
  while (h->process_high > 0 && !region->process(h->process_high - 1).live) h->process_high--;
}

// Everything a process held in the region goes; its slot is free after.
void ReclaimProcess(Region* region, std::uint32_t slot) {
  RegionHeader* h = region->header();
  const std::uint32_t high = std::min(h->record_high, kRecords);
  for (std::uint32_t i = 0; i < high && region->process(slot).references > 0; ++i) {
    ObjectRecord& record = region->record(i);
    if (!record.live) continue;
    for (std::uint32_t u = 0; u < std::min(record.user_high, kMaxUsers); ++u) {
      if (record.users[u].process == slot + 1) {
        DropUserAt(region, i, u);
        break;
      }
    }
  }
  FreeProcessSlot(region, slot);
}

std::uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void SweepDeadProcesses(Region* region) {
  RegionHeader* h = region->header();
  h->last_sweep_ms = MonotonicMs();
  for (std::uint32_t p = 0; p < std::min(h->process_high, kProcessSlots); ++p) {
    if (p != region->own && region->process(p).live && !ProcessAliveAt(*region, p))
      ReclaimProcess(region, p);
  }
}

// Rebuilds what can be derived (chains, free list, counts, block maps) from
// the records themselves, dropping whatever fails its checks: after a
// process died in the middle of an update, or when a read found the table
// inconsistent.
void Repair(Region* region) {
  RegionHeader* h = region->header();
  h->repairs++;
  h->record_high = std::min(h->record_high, kRecords);
  h->process_high = std::min(h->process_high, kProcessSlots);
  std::memset(region->buckets(), 0, 4 * kBuckets);
  std::uint32_t live_processes = 0;
  for (std::uint32_t p = 0; p < kProcessSlots; ++p) {
    ProcessSlot& slot = region->process(p);
    if (p >= h->process_high || slot.live != 1) {
      if (slot.live || slot.who.pid) slot = ProcessSlot{};
      continue;
    }
    slot.references = 0;
    ++live_processes;
  }
  h->live_processes = live_processes;
  for (ArenaInfo& arena : h->arenas) {
    if (arena.live != 1) {
      arena = ArenaInfo{};
      continue;
    }
    std::memset(arena.used, 0, sizeof arena.used);
  }
  h->free_head = 0;
  h->live_records = 0;
  for (std::uint32_t i = h->record_high; i-- > 0;) {
    ObjectRecord& record = region->record(i);
    bool keep = record.live == 1 && RecordSane(*region, record);
    if (keep && static_cast<Kind>(record.kind) == Kind::kMapping && record.arena != 0) {
      ArenaInfo& arena = h->arenas[record.arena - 1];
      keep = !AnyBit(arena.used, record.first_block, record.blocks);
      if (keep) SetBits(arena.used, record.first_block, record.blocks, true);
    }
    if (keep) {
      std::uint32_t sum = 0;
      for (std::uint32_t u = 0; u < record.user_high; ++u) {
        UserRef& ref = record.users[u];
        if (ref.process == 0) continue;
        if (ref.process > h->process_high || !region->process(ref.process - 1u).live || ref.count == 0) {
          ref = UserRef{};
          continue;
        }
        region->process(ref.process - 1u).references += ref.count;
        sum += ref.count;
      }
      record.references = sum;
      keep = sum > 0;
    }
    if (!keep) {
      Atomic(record.live).store(0);
      record.references = 0;
      record.user_high = 0;
      record.next = h->free_head;
      h->free_head = i + 1;
      continue;
    }
    std::uint32_t& bucket = region->buckets()[record.hash % kBuckets];
    record.next = bucket;
    bucket = i + 1;
    h->live_records++;
  }
  for (ArenaInfo& arena : h->arenas) {
    if (!arena.live) continue;
    std::uint32_t used = 0;
    for (std::uint64_t word : arena.used) used += static_cast<std::uint32_t>(__builtin_popcountll(word));
    arena.free_blocks = kArenaBlocks - used;
    // What is not in use may hold anything: it is cleared before reuse.
    for (std::uint32_t w = 0; w < kArenaBlocks / 64; ++w) arena.dirty[w] |= ~arena.used[w];
  }
}

// The region's lock; a holder that died is repaired after.
class RegionLock {
 public:
  explicit RegionLock(Region* region) : region_(region) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kLockSeconds;
    int status = pthread_mutex_timedlock(&region->header()->lock, &until);
    if (status == EOWNERDEAD) {
      pthread_mutex_consistent(&region->header()->lock);
      Repair(region);
      status = 0;
    }
    locked_ = status == 0;
    if (!locked_) {
      // Held far too long, or not a lock any more: the region is done with.
      region->header()->damaged = 1;
      region->retired = true;
    }
  }
  ~RegionLock() {
    if (locked_) pthread_mutex_unlock(&region_->header()->lock);
  }
  RegionLock(const RegionLock&) = delete;
  RegionLock& operator=(const RegionLock&) = delete;
  bool locked() const { return locked_; }

 private:
  Region* region_;
  bool locked_ = false;
};

enum class Lookup { kFound, kAbsent, kCorrupt };

Lookup FindName(Region* region, const ParsedName& name, std::uint32_t* index) {
  RegionHeader* h = region->header();
  const std::uint32_t bucket = name.hash % kBuckets;
  std::uint32_t link = region->buckets()[bucket];
  for (std::uint32_t steps = 0; link; ++steps) {
    if (link > h->record_high || link > kRecords || steps >= kRecords) return Lookup::kCorrupt;
    ObjectRecord& record = region->record(link - 1);
    if (record.live != 1 || record.hash % kBuckets != bucket || record.name_length > kMaxNameChars)
      return Lookup::kCorrupt;
    if (record.hash == name.hash && record.name_length == name.rest.size() &&
        EqualIgnoreCase(std::u16string_view(record.name, record.name_length), name.rest)) {
      if (!RecordSane(*region, record)) return Lookup::kCorrupt;
      *index = link - 1;
      return Lookup::kFound;
    }
    link = record.next;
  }
  return Lookup::kAbsent;
}

// Adds one reference of ours; false when the record has no room for
// another process (or this one holds too many).
bool AddReference(Region* region, std::uint32_t index) {
  ObjectRecord& record = region->record(index);
  const std::uint16_t me = static_cast<std::uint16_t>(region->own + 1);
  std::uint32_t empty = kMaxUsers;
  for (std::uint32_t u = 0; u < record.user_high; ++u) {
    UserRef& ref = record.users[u];
    if (ref.process == me) {
      if (ref.count == 0xFFFF) return false;
      ref.count++;
      record.references++;
      region->process(region->own).references++;
      return true;
    }
    if (ref.process == 0 && empty == kMaxUsers) empty = u;
  }
  if (empty == kMaxUsers) {
    if (record.user_high == kMaxUsers) return false;
    empty = record.user_high++;
  }
  record.users[empty] = UserRef{me, 1};
  record.references++;
  region->process(region->own).references++;
  return true;
}

void DropReference(Region* region, std::uint32_t index) {
  ObjectRecord& record = region->record(index);
  const std::uint16_t me = static_cast<std::uint16_t>(region->own + 1);
  for (std::uint32_t u = 0; u < std::min(record.user_high, kMaxUsers); ++u) {
    UserRef& ref = record.users[u];
    if (ref.process != me) continue;
    if (ref.count > 1) {
      ref.count--;
      if (record.references > 0) record.references--;
      ProcessSlot& p = region->process(region->own);
      if (p.references > 0) p.references--;
      return;
    }
    DropUserAt(region, index, u);
    return;
  }
}

// Whether a live process uses the record. The dead users seen before the
// first live one go (and the record with them when none is left); the
// others wait for the next sweep, so an open of a crowded object asks
// after one process, not all.
bool PruneUsers(Region* region, std::uint32_t index) {
  ObjectRecord& record = region->record(index);
  for (std::uint32_t u = record.user_high; u-- > 0 && record.live;) {
    const UserRef ref = record.users[u];
    if (ref.process == 0) continue;
    if (ProcessAliveAt(*region, ref.process - 1u)) return true;
    DropUserAt(region, index, u);
  }
  return false;
}

DWORD AllocateRecord(Region* region, std::uint32_t* index) {
  RegionHeader* h = region->header();
  for (int pass = 0; pass < 2; ++pass) {
    if (h->free_head) {
      std::uint32_t i = h->free_head - 1;
      if (i >= h->record_high || region->record(i).live) {
        Repair(region);
        continue;
      }
      h->free_head = region->record(i).next;
      *index = i;
      return ERROR_SUCCESS;
    }
    if (h->record_high < kRecords) {
      *index = h->record_high++;
      return ERROR_SUCCESS;
    }
    SweepDeadProcesses(region);
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

std::uint64_t RoundToPages(std::uint64_t bytes);

// The blocks of a new mapping, in an arena of the creator and its rights.
bool AllocateBlocks(Region* region, ObjectRecord& record) {
  RegionHeader* h = region->header();
  const std::uint32_t need = static_cast<std::uint32_t>((record.mapping_size + kBlockBytes - 1) / kBlockBytes);
  for (std::uint32_t a = 0; a < kArenas; ++a) {
    ArenaInfo& arena = h->arenas[a];
    if (!arena.live) {
      // A new arena for this owner and rights class.
      const std::string path = region->ArenaPath(a);
      int fd = -1;
      for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, record.mode);
        if (fd < 0 && errno == EEXIST) unlink(path.c_str());  // left by a creator that died
      }
      if (fd < 0) return false;
      SetFileRights(fd, record.mode, record.gid);
      if (ftruncate(fd, static_cast<off_t>(kArenaBytes)) != 0) {
        close(fd);
        unlink(path.c_str());
        return false;
      }
      close(fd);
      arena = ArenaInfo{};
      arena.owner_uid = record.owner_uid;
      arena.gid = record.gid;
      arena.mode = record.mode;
      arena.free_blocks = kArenaBlocks;
      arena.live = 1;
    }
    if (arena.owner_uid != record.owner_uid || arena.gid != record.gid || arena.mode != record.mode ||
        arena.free_blocks < need)
      continue;
    if (!MapArena(region, a) || !region->arenas[a].rw) continue;
    std::uint32_t run = 0;
    for (std::uint32_t b = 0; b < kArenaBlocks; ++b) {
      run = (arena.used[b / 64] & (1ull << (b % 64))) ? 0 : run + 1;
      if (run < need) continue;
      const std::uint32_t first = b + 1 - need;
      SetBits(arena.used, first, need, true);
      arena.free_blocks -= need;
      if (AnyBit(arena.dirty, first, need)) {
        char* at = region->arenas[a].rw + std::uint64_t{first} * kBlockBytes;
        const std::uint64_t bytes = std::uint64_t{need} * kBlockBytes;
        const std::uint64_t used = RoundToPages(record.mapping_size);
        if (bytes > kClearByWriting) {
          fallocate(region->arenas[a].fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(std::uint64_t{first} * kBlockBytes), static_cast<off_t>(bytes));
          SetBits(arena.dirty, first, need, false);
        } else {
          // Only what the mapping shows; the rest of the run stays dirty,
          // and every allocator clears what it shows.
          std::memset(at, 0, used);
        }
      }
      record.arena = a + 1;
      record.first_block = first;
      record.blocks = need;
      return true;
    }
  }
  return false;
}

// Maps an arena into this process once: writable where its file lets us.
bool MapArena(Region* region, std::uint32_t a) {
  ArenaView& view = region->arenas[a];
  if (view.ro) return true;
  const std::string path = region->ArenaPath(a);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  const bool writable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kArenaBytes) {
    close(fd);
    return false;
  }
  void* ro = mmap(nullptr, kArenaBytes, PROT_READ, MAP_SHARED, fd, 0);
  void* rw = writable ? mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
  if (ro == MAP_FAILED || rw == MAP_FAILED) {
    if (ro != MAP_FAILED) munmap(ro, kArenaBytes);
    if (rw && rw != MAP_FAILED) munmap(rw, kArenaBytes);
    close(fd);
    return false;
  }
  view.fd = fd;
  view.ro = static_cast<char*>(ro);
  view.rw = static_cast<char*>(rw);
  return true;
}

// ---- Attaching ---------------------------------------------------------------------

std::recursive_mutex& RegistryLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// The regions this process holds, by generation-0 path; under RegistryLock().
std::map<std::string, Region*>& Regions() {
  static auto* regions = new std::map<std::string, Region*>;
  return *regions;
}

enum class Attach { kOk, kUnusable, kFailed };

// Opens (or makes) the region file `path` and takes a process slot in it.
// Holding the file shared says "in use" to every other process; only a
// process that holds it alone may make it afresh or remove it.
Attach TryAttach(const std::string& path, Region* region, DWORD* error) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
      *error = ErrorFromErrno(errno);
      return Attach::kFailed;
    }
    bool fresh = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!SameFile(fd, path)) {
        close(fd);
        continue;
      }
      struct stat st;
      bool usable = fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kRegionBytes;
      if (usable) {
        RegionHeader probe;
        usable = pread(fd, &probe, sizeof probe, 0) == static_cast<ssize_t>(sizeof probe) &&
                 HeaderUsable(&probe);
      }
      if (!usable) {
        // Ours alone: whatever it held belongs to processes that ended.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(kRegionBytes)) != 0) {
          *error = ErrorFromErrno(errno);
          close(fd);
          return Attach::kFailed;
        }
        if (st.st_uid == geteuid()) SetFileRights(fd, 0660, InstallationGroupFor());
        fresh = true;
      }
    }
    void* base = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      *error = ErrorFromErrno(errno);
      close(fd);
      return Attach::kFailed;
    }
    if (fresh) InitializeHeader(reinterpret_cast<RegionHeader*>(base));
    // Shared from here on (a process holding it alone gives that up first).
    if (FlockRetry(fd, LOCK_SH) != 0 || !SameFile(fd, path)) {
      munmap(base, kRegionBytes);
      close(fd);
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != kRegionBytes ||
        !HeaderUsable(reinterpret_cast<RegionHeader*>(base))) {
      munmap(base, kRegionBytes);
      close(fd);
      return Attach::kUnusable;
    }
    region->path = path;
    region->fd = fd;
    region->base = static_cast<char*>(base);
    region->own = kProcessSlots;  // none yet
    RegionLock lock(region);
    if (!lock.locked()) {
      munmap(base, kRegionBytes);
      close(fd);
      return Attach::kUnusable;
    }
    RegionHeader* h = region->header();
    SweepDeadProcesses(region);
    std::uint32_t slot = 0;
    while (slot < h->process_high && region->process(slot).live) ++slot;
    if (slot == kProcessSlots) {
      munmap(base, kRegionBytes);
      close(fd);
      *error = ERROR_NOT_ENOUGH_QUOTA;
      return Attach::kFailed;
    }
    if (slot == h->process_high) h->process_high++;
    ProcessSlot& p = region->process(slot);
    p = ProcessSlot{};
    p.who = UserSlot{static_cast<std::uint32_t>(OwnPid()), OwnWakerTag(), OwnStartTime()};
    p.live = 1;
    h->live_processes++;
    region->own = slot;
    return Attach::kOk;
  }
  *error = ERROR_ACCESS_DENIED;
  return Attach::kFailed;
}

// The files a region's header names beside its own; with the region held
// alone.
std::vector<std::string> Companions(const Region* region) {
  std::vector<std::string> files;
  const RegionHeader* h = region->header();
  for (std::uint32_t a = 0; a < kArenas; ++a)
    if (h->arenas[a].live) files.push_back(region->ArenaPath(a));
  for (std::uint32_t i = 0; i < std::min(h->record_high, kRecords); ++i) {
    const ObjectRecord& record = region->record(i);
    if (record.live && static_cast<Kind>(record.kind) == Kind::kMapping && record.arena == 0)
      files.push_back(region->OwnFilePath(record));
  }
  return files;
}

// The companions a region file's header names, for a file held alone;
// none when its layout is not ours.
std::vector<std::string> CompanionsOfFile(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != kRegionBytes) return {};
  void* base = mmap(nullptr, kRegionBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return {};
  Region region;
  region.path = path;
  region.base = static_cast<char*>(base);
  std::vector<std::string> files;
  if (LayoutMatches(region.header())) files = Companions(&region);
  munmap(base, kRegionBytes);
  return files;
}

// At a normal exit, as its handles close: the regions this process alone
// held go. Nothing else is given back, since other threads may still run;
// the processes that remain take back what the process held.
void RemoveRegionsAtExit() {
  std::unique_lock<std::recursive_mutex> lock(RegistryLock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (auto& [key, region] : Regions()) {
    if (flock(region->fd, LOCK_EX | LOCK_NB) == 0 && SameFile(region->fd, region->path)) {
      std::vector<std::string> companions = Companions(region);
      RemoveRegionFiles(region->path, &companions);
    }
  }
}

// The region for a name's space, attached when needed; under RegistryLock().
Region* AttachedRegion(const std::string& key, DWORD* error) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(RemoveRegionsAtExit); });
  auto& regions = Regions();
  if (auto it = regions.find(key); it != regions.end()) {
    if (!it->second->retired && HeaderUsable(it->second->header())) return it->second;
    it->second->retired = true;
    regions.erase(it);  // the process keeps it until its objects there are gone
  }
  SweepStaleRegions();
  *error = ERROR_FILE_CORRUPT;
  for (std::uint32_t generation = 0; generation < kGenerations; ++generation) {
    std::string path = generation ? key + "-" + std::to_string(generation) : key;
    auto* region = new Region;
    region->key = key;
    Attach attached = TryAttach(path, region, error);
    if (attached == Attach::kOk) {
      regions[key] = region;
      return region;
    }
    delete region;
    if (attached == Attach::kFailed) return nullptr;
  }
  return nullptr;
}

// After this process's last object in the region is gone: it leaves the
// region, and the region goes when no other process holds it.
void Detach(Region* region) {
  if (!region->retired) {
    RegionLock lock(region);
    if (lock.locked() && region->own < kProcessSlots) ReclaimProcess(region, region->own);
  }
  auto& regions = Regions();
  if (auto it = regions.find(region->key); it != regions.end() && it->second == region) regions.erase(it);
  for (ArenaView& view : region->arenas) {
    if (view.ro) munmap(view.ro, kArenaBytes);
    if (view.rw) munmap(view.rw, kArenaBytes);
    if (view.fd >= 0) close(view.fd);
  }
  if (flock(region->fd, LOCK_EX | LOCK_NB) == 0 && SameFile(region->fd, region->path)) {
    if (region->retired || !HeaderUsable(region->header())) {
      RemoveRegionFiles(region->path);
    } else {
      std::vector<std::string> companions = Companions(region);
      RemoveRegionFiles(region->path, &companions);
    }
  }
  munmap(region->base, kRegionBytes);
  close(region->fd);
  delete region;
}

// ---- One object, as this process holds it ----------------------------------------

std::uint64_t ThreadToken() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local const std::uint64_t token =
      (static_cast<std::uint64_t>(OwnPid()) << 40) ^ (OwnStartTime() << 20) ^ ++counter;
  return token;
}

// Where a mapping's memory lies, fixed when it was opened: a run of an
// arena already mapped here, or a file of its own (memory file when unnamed).
struct Storage {
  std::uint64_t size = 0;
  int fd = -1;               // a file of its own, owned; or the arena's, not owned
  bool own_fd = false;
  std::uint64_t offset = 0;  // of the mapping in `fd`
  char* rw = nullptr;        // the run in the arena, writable
  char* ro = nullptr;        // the same, read-only
  bool writable = false;     // this process may write the memory
};

// One reference of this process to a named object (or an unnamed one of
// its own). Handles share it; the reference goes with the last of them.
class SharedObject : public std::enable_shared_from_this<SharedObject> {
 public:
  SharedObject(Region* region, std::uint32_t index, Storage storage)
      : region_(region), index_(index), record_(&region->record(index)), storage_(storage) {
    region_->objects++;
  }
  SharedObject(ObjectRecord* record, Storage storage) : record_(record), storage_(storage) {}
  ~SharedObject();
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  ObjectRecord* header() const { return record_; }
  Kind kind() const { return static_cast<Kind>(record_->kind); }
  const Storage& storage() const { return storage_; }
  bool writable() const { return kind() != Kind::kMapping || storage_.writable; }
  bool named() const { return region_ != nullptr; }

  // A mutex held by a thread of ours keeps its record: the thread's robust
  // list points there, and the kernel writes through it when the thread
  // ends. Kept per record, whichever handle took or gives back the mutex.
  // With WaitLock() held.
  void Hold();
  void Unhold();

 private:
  Region* const region_ = nullptr;
  const std::uint32_t index_ = 0;
  ObjectRecord* const record_;
  const Storage storage_;
};

struct Pin {
  int holds = 0;
  std::shared_ptr<SharedObject> object;
};

// Under WaitLock().
std::map<const ObjectRecord*, Pin>& Pins() {
  static auto* pins = new std::map<const ObjectRecord*, Pin>;
  return *pins;
}

void SharedObject::Hold() {
  Pin& pin = Pins()[record_];
  if (pin.holds++ == 0) pin.object = shared_from_this();
}

void SharedObject::Unhold() {
  auto it = Pins().find(record_);
  // The caller still holds a handle, so this never destroys the object.
  if (it != Pins().end() && --it->second.holds <= 0) Pins().erase(it);
}

SharedObject::~SharedObject() {
  if (storage_.own_fd) close(storage_.fd);
  if (!region_) {
    std::free(record_);
    return;
  }
  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  if (!region_->retired) {
    RegionLock lock(region_);
    if (lock.locked()) DropReference(region_, index_);
  }
  if (--region_->objects == 0) Detach(region_);
}

// Sets up the state of a new object of `kind`.
using Initializer = void (*)(ObjectRecord* record, const void* context);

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

std::uint64_t RoundToPages(std::uint64_t bytes) {
  const std::uint64_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

// A fresh record's state; the magic of named objects is their `live` flag,
// set by the caller once the record is whole.
void InitializeRecord(ObjectRecord* record, const ObjectRequest& request) {
  const std::uint32_t generation = record->generation;
  std::memset(record, 0, offsetof(ObjectRecord, users));
  record->generation = generation;
  record->kind = static_cast<std::uint32_t>(request.kind);
  record->mapping_size = request.mapping_size;
  record->owner_uid = geteuid();
  if (request.kind == Kind::kMutex) InitRobustMutex(&record->mutex);
}

DWORD ErrorOfMemory() { return errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno); }

DWORD OpenUnnamed(const ObjectRequest& request, ObjectResult* result) {
  auto* record = static_cast<ObjectRecord*>(std::aligned_alloc(64, sizeof(ObjectRecord)));
  if (!record) return ERROR_NOT_ENOUGH_MEMORY;
  record->generation = 0;
  InitializeRecord(record, request);
  Storage storage;
  if (request.kind == Kind::kMapping) {
    int fd = static_cast<int>(syscall(SYS_memfd_create, "orvex-mapping", MFD_CLOEXEC));
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(RoundToPages(request.mapping_size))) != 0) {
      DWORD error = ErrorOfMemory();
      if (fd >= 0) close(fd);
      std::free(record);
      return error;
    }
    storage = Storage{request.mapping_size, fd, true, 0, nullptr, nullptr, true};
  }
  if (request.init) request.init(record, request.context);
  record->live = 1;
  result->object = std::make_shared<SharedObject>(record, storage);
  result->existed = false;
  return ERROR_SUCCESS;
}

// Where an existing mapping's memory is for this process; with the region
// lock held.
DWORD OpenStorage(Region* region, const ObjectRecord& record, bool write, Storage* storage) {
  storage->size = record.mapping_size;
  if (record.arena != 0) {
    const std::uint32_t a = record.arena - 1;
    if (!MapArena(region, a)) return ERROR_ACCESS_DENIED;
    const ArenaView& view = region->arenas[a];
    if (write && !view.rw) return ERROR_ACCESS_DENIED;
    const std::uint64_t at = std::uint64_t{record.first_block} * kBlockBytes;
    *storage = Storage{record.mapping_size, view.fd, false, at, view.rw ? view.rw + at : nullptr, view.ro + at,
                       view.rw != nullptr};
    return ERROR_SUCCESS;
  }
  const std::string path = region->OwnFilePath(record);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  bool writable = fd >= 0;
  if (fd < 0 && errno == EACCES && !write) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < record.mapping_size ||
      st.st_uid != record.owner_uid) {
    close(fd);
    return ERROR_FILE_CORRUPT;
  }
  *storage = Storage{record.mapping_size, fd, true, 0, nullptr, nullptr, writable};
  return ERROR_SUCCESS;
}

// Memory for a new mapping: blocks of an arena, or a file of its own.
DWORD CreateStorage(Region* region, ObjectRecord& record, Storage* storage) {
  if (record.mapping_size <= kArenaMappingLimit && AllocateBlocks(region, record))
    return OpenStorage(region, record, true, storage);
  record.arena = 0;
  const std::string path = region->OwnFilePath(record);
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, record.mode);
    if (fd < 0 && errno == EEXIST) unlink(path.c_str());  // left by a creator that died
  }
  if (fd < 0) return ErrorFromErrno(errno);
  SetFileRights(fd, record.mode, record.gid);
  if (ftruncate(fd, static_cast<off_t>(RoundToPages(record.mapping_size))) != 0) {
    DWORD error = ErrorOfMemory();
    close(fd);
    unlink(path.c_str());
    return error;
  }
  *storage = Storage{record.mapping_size, fd, true, 0, nullptr, nullptr, true};
  return ERROR_SUCCESS;
}

// Finds or makes the named object, with the region's lock held.
DWORD OpenInRegion(Region* region, const ParsedName& name, const ObjectRequest& request,
                   std::uint32_t* index_out, Storage* storage, bool* existed) {
  // What processes that died held goes soon after, whoever looks.
  if (MonotonicMs() - region->header()->last_sweep_ms >= kSweepIntervalMs) SweepDeadProcesses(region);
  std::uint32_t index = 0;
  Lookup found = FindName(region, name, &index);
  if (found == Lookup::kCorrupt) {
    Repair(region);
    found = FindName(region, name, &index);
    if (found == Lookup::kCorrupt) return ERROR_FILE_CORRUPT;
  }
  // A name whose users all ended is gone.
  if (found == Lookup::kFound && !PruneUsers(region, index)) found = Lookup::kAbsent;
  if (found == Lookup::kFound) {
    ObjectRecord& record = region->record(index);
    if (static_cast<Kind>(record.kind) != request.kind) return ERROR_INVALID_HANDLE;
    const bool write = request.kind != Kind::kMapping || !request.read_only;
    if (!MayOpen(record, write)) return ERROR_ACCESS_DENIED;
    if (request.kind == Kind::kMapping) {
      if (DWORD error = OpenStorage(region, record, write, storage); error != ERROR_SUCCESS) return error;
    }
    if (!AddReference(region, index)) {
      if (storage->own_fd) close(storage->fd);
      return ERROR_NOT_ENOUGH_QUOTA;
    }
    *index_out = index;
    *existed = true;
    return ERROR_SUCCESS;
  }
  if (!request.create) return ERROR_FILE_NOT_FOUND;

  if (DWORD error = AllocateRecord(region, &index); error != ERROR_SUCCESS) return error;
  ObjectRecord& record = region->record(index);
  InitializeRecord(&record, request);
  record.gid = InstallationGroupFor();
  record.mode = ObjectMode(request.attributes, request.kind);
  record.name_length = static_cast<std::uint32_t>(name.rest.size());
  std::copy(name.rest.begin(), name.rest.end(), record.name);
  record.hash = name.hash;
  if (request.kind == Kind::kMapping) {
    if (DWORD error = CreateStorage(region, record, storage); error != ERROR_SUCCESS) {
      record.next = region->header()->free_head;
      region->header()->free_head = index + 1;
      return error;
    }
  }
  if (request.init) request.init(&record, request.context);
  record.user_high = 0;
  AddReference(region, index);
  // Whole now: it takes its name.
  Atomic(record.live).store(1);
  std::uint32_t& bucket = region->buckets()[name.hash % kBuckets];
  record.next = bucket;
  bucket = index + 1;
  region->header()->live_records++;
  *index_out = index;
  *existed = false;
  return ERROR_SUCCESS;
}

DWORD OpenObject(LPCWSTR name, const ObjectRequest& request, ObjectResult* result) {
  if (!name || !*name) {
    if (!request.create) return ERROR_INVALID_PARAMETER;
    return OpenUnnamed(request, result);
  }
  ParsedName parsed;
  if (DWORD error = ParseName(name, &parsed); error != ERROR_SUCCESS) return error;

  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  DWORD error = ERROR_FILE_CORRUPT;
  // A second round when the region turned out damaged: its next generation.
  for (int round = 0; round < 2; ++round) {
    Region* region = AttachedRegion(parsed.region, &error);
    if (!region) return error;
    std::uint32_t index = 0;
    Storage storage;
    bool existed = false;
    {
      RegionLock lock(region);
      if (!lock.locked()) {
        error = ERROR_FILE_CORRUPT;
        if (region->objects == 0) Detach(region);
        continue;
      }
      error = OpenInRegion(region, parsed, request, &index, &storage, &existed);
    }
    if (error != ERROR_SUCCESS) {
      if (region->objects == 0) Detach(region);
      return error;
    }
    result->object = std::make_shared<SharedObject>(region, index, storage);
    result->existed = existed;
    return ERROR_SUCCESS;
  }
  return error;
}

// ---- Handles -----------------------------------------------------------------

// What every handle of this file holds: the shared object and its rights.
class NamedHandle {
 public:
  NamedHandle(std::shared_ptr<SharedObject> object, DWORD access)
      : object_(std::move(object)), access_(access) {}
  virtual ~NamedHandle() = default;
  virtual std::shared_ptr<KernelObject> Clone() const = 0;
  ObjectRecord* header() const { return object_->header(); }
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
  const void* Identity() const override { return header(); }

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
    ObjectRecord* h = header();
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
    ObjectRecord* h = header();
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

void InitMutex(ObjectRecord* header, const void* context) {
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

void InitEvent(ObjectRecord* header, const void* context) {
  const auto* init = static_cast<const EventInit*>(context);
  header->manual_reset = init->manual ? 1 : 0;
  header->state = init->signalled ? 1 : 0;
}

struct SemaphoreInit {
  LONG initial;
  LONG maximum;
};

void InitSemaphore(ObjectRecord* header, const void* context) {
  const auto* init = static_cast<const SemaphoreInit*>(context);
  header->state = static_cast<std::uint32_t>(init->initial);
  header->maximum = init->maximum;
}

// ---- Views -------------------------------------------------------------------

struct View {
  std::shared_ptr<SharedObject> object;
  std::size_t length;
  bool mapped;  // a mapping of its own, unmapped with the view
};

std::mutex& ViewLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Two views of one arena run may share an address: each is a view of its own.
std::multimap<std::uintptr_t, View>& Views() {
  static auto* views = new std::multimap<std::uintptr_t, View>;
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
  ObjectRecord* header = object->header();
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
  const Storage& storage = object->object().storage();
  const std::uint64_t size = storage.size;
  if (offset >= size || (bytes != 0 && bytes > size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::size_t length = bytes ? bytes : static_cast<std::size_t>(size - offset);
  void* view = nullptr;
  bool mapped = false;
  if (storage.ro && !copy) {
    // A slice of the arena this process has mapped already.
    view = (write ? storage.rw : storage.ro) + offset;
  } else {
    int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
    // Small shared views are populated in the call rather than page by page
    // on first touch (a copy view would copy every page, a large one commit
    // memory never used).
    int flags = copy ? MAP_PRIVATE : MAP_SHARED;
    if (!copy && length <= kPopulatedViewBytes) flags |= MAP_POPULATE;
    view = mmap(nullptr, length, prot, flags, storage.fd, static_cast<off_t>(storage.offset + offset));
    if (view == MAP_FAILED) {
      SetLastError(ErrorFromErrno(errno) == ERROR_INVALID_PARAMETER ? ERROR_NOT_ENOUGH_MEMORY
                                                                     : ErrorFromErrno(errno));
      return nullptr;
    }
    mapped = true;
  }
  std::lock_guard<std::mutex> lock(ViewLock());
  Views().emplace(reinterpret_cast<std::uintptr_t>(view), View{object->shared(), length, mapped});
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
  if (view.mapped) munmap(const_cast<void*>(base_address), view.length);
  return TRUE;
}

// ---- For the layer and its tests -----------------------------------------------

// ---- For the layer and its tests -----------------------------------------------

namespace {

// The region a name lives in, when this process holds it; under
// RegistryLock().
Region* HeldRegion(LPCWSTR name, ParsedName* parsed) {
  if (!name || ParseName(name, parsed) != ERROR_SUCCESS) return nullptr;
  auto it = Regions().find(parsed->region);
  return it == Regions().end() ? nullptr : it->second;
}

}  // namespace

std::string NamedObjectFilePath(LPCWSTR name) {
  ParsedName parsed;
  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  if (Region* region = HeldRegion(name, &parsed)) return region->path;
  return parsed.region;
}

bool QueryNamedObject(LPCWSTR name, NamedObjectInfo* info) {
  ParsedName parsed;
  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  Region* region = HeldRegion(name, &parsed);
  if (!region) return false;
  RegionLock lock(region);
  std::uint32_t index = 0;
  if (!lock.locked() || FindName(region, parsed, &index) != Lookup::kFound) return false;
  const ObjectRecord& record = region->record(index);
  *info = NamedObjectInfo{};
  info->kind = record.kind;
  info->references = record.references;
  for (std::uint32_t u = 0; u < record.user_high; ++u) info->users += record.users[u].process != 0;
  info->owner = record.owner_uid;
  info->group = record.gid;
  info->mode = record.mode;
  if (static_cast<Kind>(record.kind) == Kind::kMapping)
    info->storage_path = record.arena ? region->ArenaPath(record.arena - 1) : region->OwnFilePath(record);
  return true;
}

bool QueryNamedSpace(LPCWSTR name, NamedSpaceInfo* info) {
  ParsedName parsed;
  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  Region* region = HeldRegion(name, &parsed);
  if (!region) return false;
  RegionLock lock(region);
  if (!lock.locked()) return false;
  const RegionHeader* h = region->header();
  *info = NamedSpaceInfo{};
  info->records = kRecords;
  info->free_records = kRecords - h->live_records;
  info->processes = h->live_processes;
  info->repairs = h->repairs;
  for (const ArenaInfo& arena : h->arenas)
    if (arena.live) info->used_blocks += kArenaBlocks - arena.free_blocks;
  return true;
}

bool GetNamedObjectWords(HANDLE handle, NamedObjectWords* words) {
  auto object = std::dynamic_pointer_cast<NamedHandle>(KernelHandles().Get(handle));
  if (!object) return false;
  ObjectRecord* record = object->header();
  words->sequence = &record->change.sequence;
  words->sleepers = &record->change.sleepers;
  words->interest = record->interest;
  words->interest_words = kInterestWords;
  return true;
}

BOOL GetNamedObjectOwner(HANDLE handle, uid_t* owner, mode_t* mode) {
  auto object = std::dynamic_pointer_cast<NamedHandle>(KernelHandles().Get(handle));
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const Storage& storage = object->object().storage();
  struct stat st;
  // A mapping's owner is its memory's, as the kernel keeps it.
  if (storage.fd >= 0) {
    if (fstat(storage.fd, &st) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    *owner = st.st_uid;
    if (mode) *mode = st.st_mode & 07777;
    return TRUE;
  }
  *owner = object->header()->owner_uid;
  if (mode) *mode = object->header()->mode;
  return TRUE;
}

BOOL DamageNamedSpaceForTest(LPCWSTR name, NamedSpaceDamage damage) {
  ParsedName parsed;
  std::lock_guard<std::recursive_mutex> registry_lock(RegistryLock());
  Region* region = HeldRegion(name, &parsed);
  if (!region) return FALSE;
  RegionHeader* h = region->header();
  switch (damage) {
    case NamedSpaceDamage::kHoldLock:
      return pthread_mutex_lock(&h->lock) == 0;
    case NamedSpaceDamage::kScrambleTable: {
      RegionLock lock(region);
      if (!lock.locked()) return FALSE;
      // Chains that lead nowhere or in circles, and a free list into a live record.
      std::uint32_t seed = 12345;
      for (std::uint32_t b = 0; b < kBuckets; b += 7) {
        seed = seed * 1103515245u + 12345u;
        region->buckets()[b] = seed;
      }
      for (std::uint32_t i = 0; i < std::min(h->record_high, kRecords); ++i) region->record(i).next = i + 1;
      h->free_head = 1;
      return TRUE;
    }
    case NamedSpaceDamage::kBreakLayout:
      h->version = 0xDEAD;
      return TRUE;
  }
  return FALSE;
}

HANDLE DuplicateNamedObjectHandle(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<NamedHandle>(KernelHandles().Get(handle));
  if (!object) return 0;
  return AddKernelHandle(object->Clone());
}

}  // namespace win
