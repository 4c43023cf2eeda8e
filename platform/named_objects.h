// Named kernel objects shared between processes: mutexes, events,
// semaphores and pagefile-backed file mappings.
//
// Each named object is one file in /dev/shm/orvex-objects (tmpfs), named by
// a hash of the installation root, the namespace and the object's name, so
// that installations (and tests, each in its own root) never meet. Names
// with the prefix "Global\" live in the global namespace of the
// installation; "Local\" and bare names live in the session's namespace
// (the login session of /proc/self/sessionid, or ORVEX_SESSION when set),
// so "Global\X" and "X" are different objects. Mutexes, events, semaphores
// and mappings share one namespace, as on Windows: a name held by an object
// of another kind gives ERROR_INVALID_HANDLE. Names compare case-sensitively.
//
// Lifetime is Windows': an object lives while some process holds a handle
// to it. Each object's file lists the processes that use it (pid and start
// time); the last one to close it removes the file, and a file whose users
// all died is taken as absent and made afresh by the next creator. A user
// who may only read the file (a mapping opened for reading by another user)
// is not counted: the object may lose its name while that handle lasts,
// though the memory stays valid.
//
// Mutexes are robust process-shared pthread mutexes: the kernel marks a
// mutex whose owning thread or process ends, and the next thread that takes
// it gets WAIT_ABANDONED(+i) and owns it. Recursion and the owner are kept
// beside it, so ReleaseMutex from a thread that does not own the mutex fails
// with ERROR_NOT_OWNER.
//
// Waits. Every change made through this layer (SetEvent, ReleaseMutex,
// ReleaseSemaphore) bumps a futex word in the object's record and wakes
// its sleepers: a wait whose objects are all of this file sleeps on those
// words alone and wakes in one step. A wait that also names other objects
// (threads, processes, in-process events, a message queue) marks its
// process in the object's record instead; the change then wakes the waits
// of its own process on that object and rings the futex word of each
// marked process, whose watcher thread wakes that process's waits, which
// then look again. The death of a mutex owner changes no word and rings no
// bell, so waits that include a mutex also look again every few
// milliseconds. A wait-all takes
// the objects one by one and gives back what it took when one is missing,
// as for in-process objects; another process may see an object taken for
// that instant.
//
// Rights. The security attributes become the file's mode
// (ModeFromSecurityAttributes): without them only the creating user may
// open the object. Rights given to Everyone become rights of the
// installation's group (the group of the installation root), never of
// other users: the file is given that group when the creator belongs to it
// and keeps the creator's own group otherwise. Per-handle rights are kept
// for SetEvent/ResetEvent (EVENT_MODIFY_STATE), ReleaseSemaphore
// (SEMAPHORE_MODIFY_STATE) and MapViewOfFile (FILE_MAP_WRITE); waits do not
// check SYNCHRONIZE.
//
// Objects created without a name are the same objects over an anonymous
// memory file, usable inside the process only.
#pragma once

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

// The Linux file that holds a named object of the current installation
// (whether or not it exists); empty for an unusable name.
std::string NamedObjectFilePath(LPCWSTR name);
// Duplicates a handle to a named or unnamed object of this layer inside the
// process (same object, same rights); 0 when `handle` is not one.
HANDLE DuplicateNamedObjectHandle(HANDLE handle);

}  // namespace win
