// Named kernel objects shared between processes: mutexes, events,
// semaphores and pagefile-backed file mappings.
//
// The namespace. The named objects of one installation root and scope live
// in one shared region, a file in /dev/shm/orvex-objects named by a hash of
// the root, the layout and the scope, as a kernel keeps them: a table of
// names, the processes that use the region, and a record per object with
// its reference counts and its futex words. Creating, opening and closing an
// object is a few atomic operations under the region's robust lock; it
// makes no file. Names with the prefix "Global\" live in the global scope
// of the installation; "Local\" and bare names in the session's (the login
// session of /proc/self/sessionid, or ORVEX_SESSION when set), so
// "Global\X" and "X" are different objects. Mutexes, events, semaphores and
// mappings share one namespace, as on Windows: a name held by an object of
// another kind gives ERROR_INVALID_HANDLE. Names compare without regard to
// case, as on Windows.
//
// Lifetime is Windows': an object lives while some process holds a handle
// (or a view, or the mutex) to it. Each record counts the references of each
// user process; the last close frees the record, and the references of a
// process that died are taken back by the next process that looks (a
// process that finds all users of a name dead finds the name free). A
// process holds the region's file shared while it has objects there; the
// last one to leave removes the region with its files, and regions that no
// live process holds (their users were killed) are removed by the next
// process of the layer that starts. The region is checked where it is read:
// a table found inconsistent (a process died in the middle of an update)
// is rebuilt from its records, and a region whose layout fails its checks
// is left for a fresh one under the next name, and replaced once unused.
//
// Mappings draw their memory from arenas: files of 64 KB blocks, one per
// owner and rights class, mapped once in each process that uses them, so a
// view is a slice of memory already mapped; mappings of more than 4 MB get
// a file of their own.
//
// Mutexes are robust process-shared pthread mutexes: the kernel marks a
// mutex whose owning thread or process ends, and the next thread that takes
// it gets WAIT_ABANDONED(+i) and owns it. Recursion and the owner are kept
// beside it, so ReleaseMutex from a thread that does not own the mutex fails
// with ERROR_NOT_OWNER.
//
// Waits. Every change made through this layer (SetEvent, ReleaseMutex,
// ReleaseSemaphore) bumps a futex word in the object's record and wakes
// its sleepers: a wait whose objects are all named sleeps on those
// words alone and wakes in one step. A wait that also names other objects
// (threads, processes, in-process events, a message queue) marks its
// process in the object's record instead; the change then wakes the waits
// of its own process on that object and rings the futex word of each
// marked process, whose watcher thread wakes that process's waits, which
// then look again. The death of a mutex owner changes no word and rings no
// bell, so waits that include a mutex also look again every few
// milliseconds. A wait-all takes the objects one by one and gives back what
// it took when one is missing, as for in-process objects; another process
// may see an object taken for that instant.
//
// Rights. The region is open to the installation's group (the group of the
// installation root, when the creator belongs to it; the creator's own
// otherwise), never to other users. The security attributes become the
// object's mode (ModeFromSecurityAttributes): without them only the
// creating user may open the object; rights given to Everyone become rights
// of the group, and for a mapping, reading rights (FILE_MAP_READ) give
// reading only. The mode is checked when an object is opened, and a
// mapping's memory lies in an arena whose file has that mode, so the kernel
// holds a reader of another user to reading. Per-handle rights are kept for
// SetEvent/ResetEvent (EVENT_MODIFY_STATE), ReleaseSemaphore
// (SEMAPHORE_MODIFY_STATE) and MapViewOfFile (FILE_MAP_WRITE); waits do not
// check SYNCHRONIZE.
//
// Objects created without a name are the same objects in the process's own
// memory (a mapping over an anonymous memory file), usable inside it only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/threads.h"
#include "platform/wintypes.h"

namespace win {

constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD SEC_RESERVE = 0x04000000;
constexpr DWORD SEC_COMMIT = 0x08000000;

constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_EXECUTE = 0x0020;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;
// Views start at multiples of this, as on Windows.
constexpr DWORD kAllocationGranularity = 65536;

// ---- Mutexes ---------------------------------------------------------------

// An existing name: its mutex, `initial_owner` ignored, ERROR_ALREADY_EXISTS.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, LPCWSTR name);
// ERROR_FILE_NOT_FOUND when no object has the name.
HANDLE OpenMutexW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// ERROR_NOT_OWNER unless the calling thread owns the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// ---- Events ----------------------------------------------------------------

// CreateEventW (threads.h) serves names through CreateNamedEventW; SetEvent
// and ResetEvent take the handles of both. An automatic-reset event
// releases exactly one waiter, in whichever process, and clears itself.
HANDLE CreateNamedEventW(const SECURITY_ATTRIBUTES* attributes, BOOL manual_reset,
                         BOOL initial_state, LPCWSTR name);
HANDLE OpenEventW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);

// ---- Semaphores ------------------------------------------------------------

// ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum and maximum > 0.
HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* attributes, LONG initial_count,
                        LONG maximum_count, LPCWSTR name);
HANDLE OpenSemaphoreW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// ERROR_TOO_MANY_POSTS when the count would pass the maximum (nothing is
// released then).
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);

// ---- File mappings ---------------------------------------------------------

// Pagefile-backed only: `file` must be INVALID_HANDLE_VALUE (another file
// gives ERROR_NOT_SUPPORTED). `protect` PAGE_READONLY or PAGE_READWRITE,
// with SEC_COMMIT or SEC_RESERVE (reserved memory is committed at once).
// Size 0 gives ERROR_INVALID_PARAMETER. An existing name: that mapping with
// its own size, ERROR_ALREADY_EXISTS. The memory starts zeroed.
HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES* attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, LPCWSTR name);
HANDLE OpenFileMappingW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// `bytes` 0 maps to the end. The offset must be a multiple of
// kAllocationGranularity (ERROR_MAPPED_ALIGNMENT); a view past the end gives
// ERROR_ACCESS_DENIED, as does FILE_MAP_WRITE on a read-only handle. A view
// keeps its mapping alive after the handle is closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes);
// ERROR_INVALID_ADDRESS for an address that is not the start of a view.
BOOL UnmapViewOfFile(LPCVOID base_address);

// ---- For the layer and its tests ---------------------------------------------

// The region file that holds the named objects of the name's installation
// and scope (whether or not it exists); empty for an unusable name.
std::string NamedObjectFilePath(LPCWSTR name);

// A named object as its record describes it, when this process holds
// objects of its scope; false otherwise or when there is none.
struct NamedObjectInfo {
  DWORD kind = 0;        // 1 mutex, 2 event, 3 semaphore, 4 mapping
  DWORD references = 0;  // handles, views and holds of all processes
  DWORD users = 0;       // processes
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::string storage_path;  // a mapping's arena or file
};
bool QueryNamedObject(LPCWSTR name, NamedObjectInfo* info);

// The table of the name's scope, as for QueryNamedObject.
struct NamedSpaceInfo {
  DWORD records = 0;
  DWORD free_records = 0;
  DWORD processes = 0;
  DWORD used_blocks = 0;  // of all arenas
  DWORD repairs = 0;      // rebuilds of the table since the region was made
};
bool QueryNamedSpace(LPCWSTR name, NamedSpaceInfo* info);

// The live futex words of a named object's record.
struct NamedObjectWords {
  const std::uint32_t* sequence = nullptr;  // bumped by every change
  const std::uint32_t* sleepers = nullptr;  // threads sleeping on it
  const std::uint64_t* interest = nullptr;  // one bit per waiting process's watcher
  std::size_t interest_words = 0;
};
bool GetNamedObjectWords(HANDLE handle, NamedObjectWords* words);

// The user who owns the object and, when `mode` is given, who may use it;
// for a mapping, the owner and mode of the file its memory lies in, as the
// kernel keeps them.
BOOL GetNamedObjectOwner(HANDLE handle, uid_t* owner, mode_t* mode = nullptr);

// Harm done on purpose to the scope of `name` (held by this process), for
// the tests of a damaged region.
enum class NamedSpaceDamage {
  kHoldLock,       // takes the region's lock and never gives it back
  kScrambleTable,  // garbage in the chains and the free list
  kBreakLayout,    // a layout no process accepts
};
BOOL DamageNamedSpaceForTest(LPCWSTR name, NamedSpaceDamage damage);

// Duplicates a handle to a named or unnamed object of this layer inside the
// process (same object, same rights); 0 when `handle` is not one.
HANDLE DuplicateNamedObjectHandle(HANDLE handle);

}  // namespace win
