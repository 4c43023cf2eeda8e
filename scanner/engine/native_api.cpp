/*
 * Looks up Windows functions at run time and builds file, path and identity helpers on them. A
 * wrapper asks Bound for its function, which loads ntdll or kernel32 on first use and caches the
 * pointer; a function that can't be found becomes a failure value instead of a crash. Helpers that
 * take object names wrap them in ObjectName and test its status before using the attributes. The
 * file helpers turn a failing NT status into the thread's last error, while the path helpers
 * return 0 and leave an empty string in a usable output buffer. ImpersonateClient changes the
 * calling thread's identity, which the caller has to undo.
 */
#include "scanner/engine/native_api.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"

namespace orvex {

namespace {

using RtlInitUnicodeStringFn = void (*)(win::UNICODE_STRING*, const win::WCHAR*);
using RtlNtStatusToDosErrorFn = win::ULONG (*)(win::NTSTATUS);
using ZwOpenSymbolicLinkObjectFn = win::NTSTATUS (*)(win::HANDLE*, win::ACCESS_MASK, win::OBJECT_ATTRIBUTES*);
using ZwQuerySymbolicLinkObjectFn = win::NTSTATUS (*)(win::HANDLE, win::UNICODE_STRING*, win::ULONG*);
using ZwCloseFn = win::NTSTATUS (*)(win::HANDLE);
using NtCreateFileFn = win::NTSTATUS (*)(win::HANDLE*, win::ACCESS_MASK, win::OBJECT_ATTRIBUTES*,
                                         win::IO_STATUS_BLOCK*, win::LARGE_INTEGER*, win::ULONG, win::ULONG,
                                         win::ULONG, win::ULONG, void*, win::ULONG);
using NtDeleteFileFn = win::NTSTATUS (*)(win::OBJECT_ATTRIBUTES*);
using NtInformationFileFn = win::NTSTATUS (*)(win::HANDLE, win::IO_STATUS_BLOCK*, void*, win::ULONG,
                                              win::FILE_INFORMATION_CLASS);
using OpenThreadFn = win::HANDLE (*)(win::DWORD, win::BOOL, win::DWORD);

// Written on first use without a lock: a second writer stores the same
// value. Atomics keep that free of data races.
std::atomic<win::HMODULE> g_ntdll{0};
std::atomic<win::HMODULE> g_kernel32{0};

// Indexes both kBindingNames and g_bound, so a new entry goes before kBindingCount and its export
// name at the same position in the table below. A function exported by kernel32 also needs a case
// in Bound, which looks in ntdll for everything except kOpenThread.
enum Binding {
  kRtlInitUnicodeString,
  kRtlNtStatusToDosError,
  kZwOpenSymbolicLinkObject,
  kZwQuerySymbolicLinkObject,
  kZwClose,
  kNtCreateFile,
  kNtDeleteFile,
  kNtQueryInformationFile,
  kNtSetInformationFile,
  kOpenThread,
  kBindingCount
};

constexpr const char* kBindingNames[kBindingCount] = {
    "RtlInitUnicodeString", "RtlNtStatusToDosError", "ZwOpenSymbolicLinkObject",
    "ZwQuerySymbolicLinkObject", "ZwClose", "NtCreateFile", "NtDeleteFile",
    "NtQueryInformationFile", "NtSetInformationFile", "OpenThread"};

// Null means not resolved yet. Static storage starts these out as null.
std::atomic<win::FARPROC> g_bound[kBindingCount];

// A failed load leaves 0 in the slot, so the next call tries again. Two threads may both load the
// library, which just raises its reference count. Nothing here frees it, so function pointers
// taken from it stay usable.
win::HMODULE LoadOnce(std::atomic<win::HMODULE>& slot, const win::WCHAR* name) {
  win::HMODULE module = slot.load(std::memory_order_relaxed);
  if (!module) {
    module = win::LoadLibraryW(name);
    slot.store(module, std::memory_order_relaxed);
  }
  return module;
}

win::HMODULE LoadNtdll() { return LoadOnce(g_ntdll, u"ntdll.dll"); }

// Resolves one function, or gives null when the library or the export is missing. The cast is
// unchecked: F must be the pointer type that matches `which`. A failed lookup isn't cached, so it
// is repeated on the next call. Relaxed ordering is enough because the pointer value is the whole
// of what threads share.
template <class F>
F Bound(Binding which) {
  win::FARPROC function = g_bound[which].load(std::memory_order_relaxed);
  if (!function) {
    win::HMODULE module = which == kOpenThread ? LoadKernel32() : LoadNtdll();
    if (module) function = win::GetProcAddress(module, kBindingNames[which]);
    if (function) g_bound[which].store(function, std::memory_order_relaxed);
  }
  return reinterpret_cast<F>(function);
}

// Gates the code that needs symbolic links in the object namespace or reparse points. It asks for
// the emulated platform, so the answer follows that setting and not necessarily the real system.
bool IsNt5OrLater() {
  win::EmulatedPlatform platform = win::CurrentEmulatedPlatform();
  return platform.platform_id == win::VER_PLATFORM_WIN32_NT && platform.major >= 5;
}

// Fails with the Win32 form of an NT status.
void SetConvertedError(win::NTSTATUS status) { win::SetLastError(NativeRtlNtStatusToDosError(status)); }

// A handle that is closed at the end of the scope (0 and -1 are none).
class ScopedKernelHandle {
 public:
  ScopedKernelHandle() = default;
  ScopedKernelHandle(const ScopedKernelHandle&) = delete;
  ScopedKernelHandle& operator=(const ScopedKernelHandle&) = delete;
  ~ScopedKernelHandle() {
    if (handle_ != 0 && handle_ != win::INVALID_HANDLE_VALUE) win::CloseHandle(handle_);
  }
  // For calls that store a handle through a pointer. A handle already held would be overwritten
  // without being closed, so it is meant for an empty object.
  win::HANDLE* out() { return &handle_; }
  win::HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != 0 && handle_ != win::INVALID_HANDLE_VALUE; }

 private:
  win::HANDLE handle_ = 0;
};

// "X:" + what follows `device` in `path`, when `device` is its prefix and a
// "\" comes next.
bool MatchDevice(std::u16string_view device, std::u16string_view path, win::WCHAR letter, win::WCHAR* out,
                 win::DWORD capacity, bool* fitted) {
  // The size test comes first so that the index stays inside `path`. Requiring the "\" stops
  // "\Device\HarddiskVolume1" from matching a path on "\Device\HarddiskVolume10".
  if (device.empty() || path.size() <= device.size() || path[device.size()] != u'\\') return false;
  if (!win::EqualIgnoreCase(path.substr(0, device.size()), device)) return false;
  // `rest` keeps its leading "\". For "\Device\HarddiskVolume1\a.txt" on C it is "\a.txt", 6
  // characters, and the result "C:\a.txt" needs 6 + 3 = 9: two for the drive, one for the
  // terminator. When that exceeds the capacity the function still returns true, with `*fitted`
  // false and `out` untouched, so that the caller can tell a short buffer from a different device.
  std::u16string_view rest = path.substr(device.size());
  *fitted = rest.size() + 3 <= capacity;
  if (*fitted) {
    out[0] = letter;
    out[1] = u':';
    std::memcpy(out + 2, rest.data(), rest.size() * sizeof(win::WCHAR));
    out[2 + rest.size()] = 0;
  }
  return true;
}

// An object name for the Nt calls, matched without regard to case. The
// attributes point at the name, so the pair stays where it was made.
struct ObjectName {
  // RtlInitUnicodeString stores a pointer to `text` and doesn't copy it, so the string must
  // outlive this object. If the function couldn't be bound, `name` stays zeroed and `status` holds
  // the failure.
  explicit ObjectName(const win::WCHAR* text) : status(NativeRtlInitUnicodeString(&name, text)) {
    win::InitializeObjectAttributes(&attributes, &name, win::OBJ_CASE_INSENSITIVE, 0, nullptr);
  }
  ObjectName(const ObjectName&) = delete;
  ObjectName& operator=(const ObjectName&) = delete;

  // The order of these members matters. They are initialised as declared, so `name` is zeroed
  // first and then filled by the call that initialises `status`; with `status` ahead of it, the
  // zeroing would wipe the finished name.
  win::UNICODE_STRING name{};
  win::OBJECT_ATTRIBUTES attributes;
  win::NTSTATUS status;  // of making the name
};

// Counted in characters, terminator included: 512 for the name and one for the zero.
constexpr win::DWORD kDeviceNameChars = 513;

}  // namespace

// ---- Bindings ------------------------------------------------------------------

win::NTSTATUS NativeRtlInitUnicodeString(win::UNICODE_STRING* destination, const win::WCHAR* source) {
  auto function = Bound<RtlInitUnicodeStringFn>(kRtlInitUnicodeString);
  // The system function returns nothing, so this status is how callers learn that it was not
  // available and `destination` was not filled.
  if (!function) return win::STATUS_UNSUCCESSFUL;
  function(destination, source);
  return win::STATUS_SUCCESS;
}

win::ULONG NativeRtlNtStatusToDosError(win::NTSTATUS status) {
  auto function = Bound<RtlNtStatusToDosErrorFn>(kRtlNtStatusToDosError);
  // Without the converter the caller still gets a non-zero code, so a failure isn't reported as
  // error 0.
  if (!function) return static_cast<win::ULONG>(win::STATUS_UNSUCCESSFUL);
  return function(status);
}

// As in the wrappers below that return an NTSTATUS, an unresolved function is reported as
// STATUS_UNSUCCESSFUL. Callers can then test NT_SUCCESS alone, without asking whether the function
// exists.
win::NTSTATUS NativeZwOpenSymbolicLinkObject(win::HANDLE* link, win::ACCESS_MASK access,
                                             win::OBJECT_ATTRIBUTES* attributes) {
  auto function = Bound<ZwOpenSymbolicLinkObjectFn>(kZwOpenSymbolicLinkObject);
  return function ? function(link, access, attributes) : win::STATUS_UNSUCCESSFUL;
}

win::NTSTATUS BindZwQuerySymbolicLinkObject(win::HANDLE link, win::UNICODE_STRING* target,
                                            win::ULONG* returned_length) {
  auto function = Bound<ZwQuerySymbolicLinkObjectFn>(kZwQuerySymbolicLinkObject);
  return function ? function(link, target, returned_length) : win::STATUS_UNSUCCESSFUL;
}

win::NTSTATUS BindZwClose(win::HANDLE handle) {
  auto function = Bound<ZwCloseFn>(kZwClose);
  return function ? function(handle) : win::STATUS_UNSUCCESSFUL;
}

win::NTSTATUS NativeNtCreateFile(win::HANDLE* file, win::ACCESS_MASK access, win::OBJECT_ATTRIBUTES* attributes,
                                 win::IO_STATUS_BLOCK* io, win::LARGE_INTEGER* allocation_size,
                                 win::ULONG file_attributes, win::ULONG share_access, win::ULONG disposition,
                                 win::ULONG options, void* ea_buffer, win::ULONG ea_length) {
  auto function = Bound<NtCreateFileFn>(kNtCreateFile);
  if (!function) return win::STATUS_UNSUCCESSFUL;
  return function(file, access, attributes, io, allocation_size, file_attributes, share_access, disposition,
                  options, ea_buffer, ea_length);
}

win::NTSTATUS NativeNtDeleteFile(win::OBJECT_ATTRIBUTES* attributes) {
  auto function = Bound<NtDeleteFileFn>(kNtDeleteFile);
  return function ? function(attributes) : win::STATUS_UNSUCCESSFUL;
}

win::NTSTATUS NativeNtQueryInformationFile(win::HANDLE file, win::IO_STATUS_BLOCK* io, void* information,
                                           win::ULONG length, win::FILE_INFORMATION_CLASS information_class) {
  auto function = Bound<NtInformationFileFn>(kNtQueryInformationFile);
  return function ? function(file, io, information, length, information_class) : win::STATUS_UNSUCCESSFUL;
}

win::NTSTATUS NativeNtSetInformationFile(win::HANDLE file, win::IO_STATUS_BLOCK* io, void* information,
                                         win::ULONG length, win::FILE_INFORMATION_CLASS information_class) {
  auto function = Bound<NtInformationFileFn>(kNtSetInformationFile);
  return function ? function(file, io, information, length, information_class) : win::STATUS_UNSUCCESSFUL;
}

win::HMODULE LoadKernel32() { return LoadOnce(g_kernel32, u"kernel32.dll"); }

// Two different failures: INVALID_HANDLE_VALUE when the system has no OpenThread, 0 when
// OpenThread itself refused. ImpersonateClient relies on the difference.
win::HANDLE BindOpenThread(win::DWORD access, win::BOOL inherit, win::DWORD thread_id) {
  auto function = Bound<OpenThreadFn>(kOpenThread);
  return function ? function(access, inherit, thread_id) : win::INVALID_HANDLE_VALUE;
}

// Forgets the cached pointers and handles without freeing the libraries, so the next call of a
// wrapper resolves its function afresh.
void ResetNativeBindingsForTesting() {
  for (auto& bound : g_bound) bound.store(nullptr);
  g_ntdll.store(0);
  g_kernel32.store(0);
}

// ---- Files by object name -----------------------------------------------------

win::HANDLE NativeCreateFile(const win::WCHAR* object_name, win::DWORD access, win::DWORD share_mode,
                             win::DWORD disposition) {
  win::ULONG nt_disposition;
  if (disposition >= win::CREATE_NEW && disposition <= win::OPEN_ALWAYS) {
    nt_disposition = win::FILE_OPEN;
  } else if (disposition == win::TRUNCATE_EXISTING) {
    // Like TRUNCATE_EXISTING, FILE_OVERWRITE fails when the file doesn't exist.
    nt_disposition = win::FILE_OVERWRITE;
  } else {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return win::INVALID_HANDLE_VALUE;
  }
  ObjectName object(object_name);
  win::NTSTATUS status = object.status;
  win::IO_STATUS_BLOCK io{};
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  // The call is skipped when the name couldn't be made, and that status is reported instead.
  // SYNCHRONIZE is added to the caller's access because FILE_SYNCHRONOUS_IO_NONALERT requires it.
  if (win::NT_SUCCESS(status))
    status = NativeNtCreateFile(&file, access | win::SYNCHRONIZE | win::FILE_READ_ATTRIBUTES, &object.attributes, &io,
                                nullptr, win::FILE_ATTRIBUTE_NORMAL, share_mode, nt_disposition,
                                win::FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!win::NT_SUCCESS(status)) {
    SetConvertedError(status);
    return win::INVALID_HANDLE_VALUE;
  }
  return file;
}

win::HANDLE OpenFilePrefixed(const win::WCHAR* path, win::DWORD access, win::DWORD share_mode,
                             win::DWORD disposition) {
  // A path starting with "?K?" carries an object name after those three characters, which goes to
  // the native open; other paths go to CreateFileW. The tests stop at the first mismatch, so a
  // string shorter than the prefix isn't read past its terminator.
  if (path && path[0] == u'?' && path[1] == u'K' && path[2] == u'?')
    return NativeCreateFile(path + 3, access, share_mode, disposition);
  return win::CreateFileW(path, access, share_mode, nullptr, disposition, win::FILE_ATTRIBUTE_NORMAL, 0);
}

// Returns 1 on success, or 0 with the last error set from whichever step failed, making the name
// or deleting.
int DeleteFileNative(const win::WCHAR* object_name) {
  ObjectName object(object_name);
  win::NTSTATUS status = object.status;
  if (win::NT_SUCCESS(status)) status = NativeNtDeleteFile(&object.attributes);
  if (win::NT_SUCCESS(status)) return 1;
  SetConvertedError(status);
  return 0;
}

int SetFileAttributesNative(const win::WCHAR* object_name, win::DWORD attributes_value) {
  ObjectName object(object_name);
  win::NTSTATUS status = object.status;
  win::IO_STATUS_BLOCK io{};
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  if (win::NT_SUCCESS(status))
    status = NativeNtCreateFile(&file, win::FILE_WRITE_ATTRIBUTES | win::SYNCHRONIZE, &object.attributes, &io, nullptr,
                                win::FILE_ATTRIBUTE_NORMAL,
                                win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, win::FILE_OPEN,
                                win::FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!win::NT_SUCCESS(status)) {
    SetConvertedError(status);
    return 0;
  }
  // All four times 0: unchanged. FILE_ATTRIBUTE_NORMAL makes 0 mean "none".
  win::FILE_BASIC_INFORMATION basic{};
  // A zero attributes field would mean "leave unchanged" to the system. With the NORMAL bit added,
  // a request for 0 clears the attributes, and a request for read-only is sent as read-only plus
  // NORMAL.
  basic.FileAttributes = attributes_value | win::FILE_ATTRIBUTE_NORMAL;
  status = NativeNtSetInformationFile(file, &io, &basic, sizeof(basic), win::FileBasicInformation);
  // Closed before the status is looked at, so that both outcomes release the handle. The result of
  // closing is ignored and `status` still belongs to the attribute change.
  BindZwClose(file);
  if (win::NT_SUCCESS(status)) return 1;
  SetConvertedError(status);
  return 0;
}

// ---- Device paths ---------------------------------------------------------------

int DevicePathToDosPath(const win::WCHAR* device_path, win::WCHAR* out, win::DWORD capacity) {
  if (!out || capacity == 0) return 0;
  // Emptied before anything can fail, so later returns of 0 leave a valid empty string.
  out[0] = 0;
  if (!device_path) return 0;
  std::u16string_view path(device_path);
  const bool links = IsNt5OrLater();
  auto device = std::make_unique<win::WCHAR[]>(kDeviceNameChars);
  auto target = std::make_unique<win::WCHAR[]>(kDeviceNameChars);
  for (win::WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
    const win::WCHAR drive[3] = {letter, u':', 0};
    if (win::QueryDosDeviceW(drive, device.get(), kDeviceNameChars) == 0) continue;
    // Guarantees a terminator inside the buffer. QueryDosDeviceW may return several strings, and
    // reading up to the first zero takes the first one, the current mapping.
    device[kDeviceNameChars - 1] = 0;
    bool fitted = false;
    // A match settles the search even when the result doesn't fit: the answer is then 0, and later
    // letters are not tried.
    if (MatchDevice(device.get(), path, letter, out, capacity, &fitted)) return fitted ? 1 : 0;
    if (!links) continue;
    // The device name may be a symbolic link whose target the path uses.
    ObjectName object(device.get());
    if (!win::NT_SUCCESS(object.status)) continue;
    win::HANDLE link = 0;
    if (!win::NT_SUCCESS(NativeZwOpenSymbolicLinkObject(&link, win::GENERIC_READ, &object.attributes))) continue;
    // The maximum length is in bytes: 512 characters, 1024 bytes. The buffer is reused from letter
    // to letter.
    win::UNICODE_STRING link_target{0, static_cast<win::USHORT>((kDeviceNameChars - 1) * sizeof(win::WCHAR)),
                                    target.get()};
    win::ULONG returned = 0;
    win::NTSTATUS status = BindZwQuerySymbolicLinkObject(link, &link_target, &returned);
    BindZwClose(link);
    if (!win::NT_SUCCESS(status)) continue;
    // Length is in bytes too, and the returned string need not be terminated, so the view is
    // bounded by the length.
    std::u16string_view resolved(target.get(), link_target.Length / sizeof(win::WCHAR));
    if (MatchDevice(resolved, path, letter, out, capacity, &fitted)) return fitted ? 1 : 0;
  }
  return 0;
}

int DevicePathToDosPathAs(const win::WCHAR* device_path, win::WCHAR* out, win::DWORD capacity,
                          win::DWORD process_id) {
  // Drive letters can differ between logon sessions, so the lookup runs as the given process's
  // user. With process id 0, or when impersonation fails, it runs under the thread's current
  // identity.
  bool impersonating = process_id != 0 && ImpersonateClient(process_id, 0) != 0;
  int result = DevicePathToDosPath(device_path, out, capacity);
  // This leaves the thread with no impersonation token at all, so one the caller had set before
  // the call is gone too.
  if (impersonating) win::RevertToSelf();
  return result;
}

// Puts a client's token on the calling thread and returns 1; the caller ends that with
// RevertToSelf. The thread's own token is preferred when `thread_id` is given. The process token
// is used when there is no thread id, no OpenThread on this system, or no token on the thread.
int ImpersonateClient(win::DWORD process_id, win::DWORD thread_id) {
  ScopedKernelHandle token;
  if (thread_id != 0) {
    win::HANDLE thread = BindOpenThread(win::THREAD_QUERY_INFORMATION, win::FALSE, thread_id);
    if (thread == 0) return 0;
    if (thread != win::INVALID_HANDLE_VALUE) {
      win::BOOL opened = win::OpenThreadToken(thread, win::TOKEN_DUPLICATE, win::TRUE, token.out());
      // Read before CloseHandle, which could overwrite the last error.
      win::DWORD error = win::GetLastError();
      win::CloseHandle(thread);
      // A thread that isn't impersonating has no token, which is normal and leads on to the
      // process token. Other errors end the attempt, so that a thread whose token can't be opened
      // isn't quietly treated as its process.
      if (!opened && error != win::ERROR_NO_TOKEN) return 0;
    }
  }
  if (!token.valid()) {
    ScopedKernelHandle process;
    *process.out() = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE, process_id);
    if (!process.valid()) return 0;
    if (!win::OpenProcessToken(process.get(), win::TOKEN_DUPLICATE, token.out())) return 0;
  }
  // SetThreadToken needs an impersonation token, while a process token is a primary one, hence the
  // duplicate. The thread keeps its own reference, so the handles here may close on return.
  ScopedKernelHandle duplicate;
  if (!win::DuplicateToken(token.get(), win::SecurityImpersonation, duplicate.out())) return 0;
  return win::SetThreadToken(nullptr, duplicate.get()) ? 1 : 0;
}

// ---- Junctions -----------------------------------------------------------------------

int GetReparseTarget(const win::WCHAR* path, win::WCHAR* out, win::DWORD capacity) {
  if (!out || capacity == 0) return 0;
  out[0] = 0;
  if (!path || !IsNt5OrLater()) return 0;
  win::DWORD current = win::GetFileAttributesW(path);
  if (current == win::INVALID_FILE_ATTRIBUTES ||
      !(current & (win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_DIRECTORY)))
    return 0;
  // Opened by object name so that the point itself, not its target, is
  // opened (backup semantics, reparse point not followed).
  std::u16string full;
  if (win::NormalizeWindowsPath(path, &full) != win::ERROR_SUCCESS) return 0;
  std::u16string object_name = u"\\??\\" + full;
  ObjectName object(object_name.c_str());
  if (!win::NT_SUCCESS(object.status)) return 0;
  win::IO_STATUS_BLOCK io{};
  ScopedKernelHandle point;
  win::NTSTATUS status = NativeNtCreateFile(
      point.out(), win::FILE_READ_ATTRIBUTES | win::SYNCHRONIZE, &object.attributes, &io, nullptr, 0,
      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, win::FILE_OPEN,
      win::FILE_OPEN_FOR_BACKUP_INTENT | win::FILE_OPEN_REPARSE_POINT | win::FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!win::NT_SUCCESS(status)) return 0;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[win::MAXIMUM_REPARSE_DATA_BUFFER_SIZE]);
  if (!buffer) return 0;
  status = win::NtFsControlFile(point.get(), 0, nullptr, nullptr, &io, win::FSCTL_GET_REPARSE_POINT, nullptr, 0,
                                buffer.get(), win::MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  // Information is the number of bytes returned. A reply shorter than the fixed fields is refused,
  // since the copy below would otherwise pick up unset bytes.
  if (!win::NT_SUCCESS(status) || io.Information < offsetof(win::REPARSE_MOUNT_POINT_BUFFER, PathBuffer)) return 0;
  win::REPARSE_MOUNT_POINT_BUFFER header;
  std::memcpy(&header, buffer.get(), offsetof(win::REPARSE_MOUNT_POINT_BUFFER, PathBuffer));
  if ((header.ReparseTag & 0x1FFF0000u) != 0 || header.ReparseTag < 2) return 0;
  // The substitute name ("\??\C:\...") without its DOS-devices head, bounded
  // by its recorded length and by what the call returned.
  constexpr std::size_t kPathBuffer = offsetof(win::REPARSE_MOUNT_POINT_BUFFER, PathBuffer);
  constexpr std::size_t kHeadBytes = 4 * sizeof(win::WCHAR);
  // Keeps the subtraction below from wrapping round for a name shorter than its head.
  if (header.SubstituteNameLength < kHeadBytes) return 0;
  std::size_t name_bytes = header.SubstituteNameLength - kHeadBytes;
  // Uses the bytes really returned, not the buffer size, so a recorded length larger than the data
  // is refused.
  if (kPathBuffer + kHeadBytes + name_bytes > io.Information) return 0;
  std::size_t chars = name_bytes / sizeof(win::WCHAR);
  if (chars + 1 > capacity) return 0;
  std::memcpy(out, buffer.get() + kPathBuffer + kHeadBytes, chars * sizeof(win::WCHAR));
  out[chars] = 0;
  return 1;
}

}  // namespace orvex
