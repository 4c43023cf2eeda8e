/*
 * Opens, reads, writes, seeks and closes the objects the engine works on: ordinary files, native
 * object names and the current attachment stream. With a session, an open takes a pool slot,
 * records the path prefix and the OS handle in it and returns the slot's address. Later calls turn
 * that value back into a Target through Resolve and choose the stream or the file calls from it.
 * Without a session the value is the raw handle itself, so a file has to be used and closed with
 * the same session argument it was opened with. The slots lie in a chain of blocks that starts
 * inside the session.
 */
#include "scanner/engine/host_io.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ntapi.h"
#include "platform/streams.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"

namespace orvex {

namespace {

// Read-only opens let others go on reading, writing and deleting the file. Read-write opens pass 0
// instead and are exclusive.
constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
// Room for the first entry is enough: a listing that does not fit already answers the question in
// HasOtherStreams.
constexpr win::ULONG kStreamInfoBytes = 256;
constexpr char16_t kUnnamedStream[] = u"::$DATA";

// Needed where no slot records the native flag. The characters are tested in order, so a shorter
// path stops at its terminator.
bool HasNativePrefix(const win::WCHAR* path) {
  return path && path[0] == u'?' && path[1] == u'K' && path[2] == u'?';
}

// Holds a reference to the current attachment stream for one call.
class StreamRef {
 public:
  StreamRef() : stream_(win::GetCurrentAttachmentStream()) {}
  // A copy would release the same reference a second time.
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  ~StreamRef() {
    if (stream_) stream_->Release();
  }
  win::IStream* operator->() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  win::IStream* stream_;
};

// What a HostFile stands for.
struct Target {
  // The defaults describe an unusable file; Resolve returns them untouched when the lookup fails.
  bool valid = false;
  bool stream = false;
  bool scrambled = false;
  win::HANDLE handle = 0;
};

// With a session the value must be the address of a slot in use, so a closed file resolves to an
// invalid target. Without one, everything but -1 is taken as an OS handle.
Target Resolve(ScanSession* session, HostFile file) {
  Target target;
  if (!session) {
    if (file == kHostFileInvalid) return target;
    target.valid = true;
    target.handle = static_cast<win::HANDLE>(file);
  } else {
    HostHandle* slot = HostHandleOf(session, file);
    if (!slot) return target;
    target.valid = true;
    target.handle = slot->os_handle;
    // Only a slot carries this flag: a "?c?" file opened without a session is read and written as
    // it lies on disk.
    target.scrambled = slot->scrambled != 0;
  }
  target.stream = target.handle == kMemoryStreamMark;
  return target;
}

std::uint32_t OpenStatusFor(win::DWORD error, bool read_write) {
  if (error == win::ERROR_ACCESS_DENIED) return read_write ? kOpenStatusDeniedReadWrite : kOpenStatusDeniedReadOnly;
  if (error == win::ERROR_SHARING_VIOLATION) return kOpenStatusSharing;
  return kOpenStatusOther;
}

// Keeps one status for each open mode besides the latest of both, so a read-only open leaves the
// last read-write result alone.
void RecordOpenStatus(ScanSession* session, bool read_write, std::uint32_t status) {
  if (!session) return;
  (read_write ? session->last_open_read_write : session->last_open_read_only) = status;
  session->last_open = status;
}

// Whether the file lists a stream other than its unnamed data stream.
bool HasOtherStreams(win::HANDLE file) {
  // The entry contains 64-bit sizes, hence the alignment.
  alignas(8) unsigned char buffer[kStreamInfoBytes];
  win::IO_STATUS_BLOCK io{};
  win::NTSTATUS status =
      NativeNtQueryInformationFile(file, &io, buffer, sizeof(buffer), win::FileStreamInformation);
  // An overflow means the first entry was not the only one.
  if (status == win::STATUS_BUFFER_OVERFLOW) return true;
  // An answer that ends before the name holds no complete entry. It counts as no other stream, and
  // so does a failed query.
  constexpr std::size_t kNameAt = offsetof(win::FILE_STREAM_INFORMATION, StreamName);
  if (!win::NT_SUCCESS(status) || io.Information < kNameAt) return false;
  win::ULONG next, name_bytes;
  // The entry begins with the offset of the next entry and the byte length of the name, 4 bytes
  // each. An offset other than 0 means a second stream.
  std::memcpy(&next, buffer, sizeof(next));
  std::memcpy(&name_bytes, buffer + sizeof(next), sizeof(name_bytes));
  if (next != 0) return true;
  // Keeps the copy below inside the buffer. A name this long cannot be the 7 characters of the
  // unnamed stream anyway.
  if (name_bytes > sizeof(buffer) - kNameAt) return true;
  // The name comes with a length in bytes and no terminator: 14 bytes make the 7 characters of
  // "::$DATA".
  std::u16string name(name_bytes / sizeof(win::WCHAR), u'\0');
  std::memcpy(name.data(), buffer + kNameAt, name.size() * sizeof(win::WCHAR));
  return name != kUnnamedStream;
}

// Only files (and their named streams) are objects: a FIFO, socket or
// device would give no end of data, or none at all.
bool IsDeviceEntry(const win::WCHAR* path) {
  const win::DWORD attributes = win::GetFileAttributesW(path);
  // A missing path gives the invalid value, which has the device bit set too. It must not count as
  // a device, because the open that follows may create the file or report the real error.
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DEVICE) != 0;
}

// The same for what an open found, which may have been swapped in since.
bool IsReadableObject(win::HANDLE handle) {
  const win::DWORD type = win::GetFileType(handle);
  return type != win::FILE_TYPE_CHAR && type != win::FILE_TYPE_PIPE;
}

// The common path of both opens. A failure after the slot is taken has to give the slot back, and
// each failing return has to replace the opened status recorded at the start.
HostFile OpenCommon(ScanSession* session, const win::WCHAR* path, bool read_write, win::DWORD disposition) {
  RecordOpenStatus(session, read_write, kOpenStatusOpened);
  if (!path) {
    RecordOpenStatus(session, read_write, kOpenStatusOther);
    return kHostFileInvalid;
  }
  HostHandle* slot = nullptr;
  if (session && !AllocHostHandle(session, &slot)) {
    // No slot is a failed open, not an opened file.
    RecordOpenStatus(session, read_write, kOpenStatusOther);
    return kHostFileInvalid;
  }
  // The slot is taken before the prefix is parsed because the tag and flags are stored in it.
  const win::WCHAR* rest = ParsePathPrefix(path, slot);
  const bool native = slot ? slot->native != 0 : HasNativePrefix(path);

  win::HANDLE handle;
  win::DWORD error = win::ERROR_SUCCESS;
  if (rest[0] == u':') {
    StreamRef stream;
    handle = stream ? kMemoryStreamMark : win::INVALID_HANDLE_VALUE;
    if (!stream) error = win::ERROR_FILE_NOT_FOUND;  // no attachment is held
    // Opened again after a scan read it through: it starts at its beginning,
    // as a file does.
    if (stream) stream->Seek(win::LARGE_INTEGER{}, win::STREAM_SEEK_SET, nullptr);
  } else if (!native && IsDeviceEntry(rest)) {
    // Not even opened: opening a device can have effects of its own.
    handle = win::INVALID_HANDLE_VALUE;
    // No system call failed here, so the code is set by hand; the last error would belong to some
    // earlier call.
    error = win::ERROR_INVALID_FUNCTION;
  } else if (read_write) {
    // Sharing 0 makes the open fail with a sharing violation while another handle to the file is
    // open.
    handle = native ? NativeCreateFile(rest, win::GENERIC_READ | win::GENERIC_WRITE, 0, disposition)
                    : win::CreateFileW(rest, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, disposition,
                                       win::FILE_ATTRIBUTE_NORMAL, 0);
  } else {
    // The disposition is ignored here: a read-only open never creates or empties a file.
    handle = native ? NativeCreateFile(rest, win::GENERIC_READ, kShareAll, win::OPEN_EXISTING)
                    : win::CreateFileW(rest, win::GENERIC_READ, kShareAll, nullptr, win::OPEN_EXISTING, 0, 0);
  }
  // The stream mark is no OS handle and must not reach GetFileType or CloseHandle.
  if (handle != win::INVALID_HANDLE_VALUE && handle != kMemoryStreamMark && !IsReadableObject(handle)) {
    win::CloseHandle(handle);
    handle = win::INVALID_HANDLE_VALUE;
    error = win::ERROR_INVALID_FUNCTION;
  }
  if (handle == win::INVALID_HANDLE_VALUE) {
    // Still ERROR_SUCCESS only when one of the system opens failed; the other branches have set
    // their own code.
    if (error == win::ERROR_SUCCESS) error = win::GetLastError();
    RecordOpenStatus(session, read_write, OpenStatusFor(error, read_write));
    if (slot) FreeHostHandle(session, slot);
    return kHostFileInvalid;
  }
  // Looked up only on request and for read-only opens. The found bit is added and not cleared
  // here, so it outlasts later opens of files without such streams.
  if (!read_write && session && (session->stream_check & kStreamCheckAsk) && handle != kMemoryStreamMark &&
      HasOtherStreams(handle))
    session->stream_check |= kStreamCheckFound;
  if (!slot) return static_cast<HostFile>(handle);
  slot->os_handle = handle;
  return reinterpret_cast<HostFile>(slot);
}

// Moves to a 64-bit distance; false when the move fails.
bool SeekTo(const Target& target, win::LONGLONG distance, std::uint32_t origin, std::uint64_t* position) {
  // The origins 0, 1 and 2 mean the same to a stream and to a file, so the number is passed on
  // unchanged. The position is written only on success.
  if (target.stream) {
    StreamRef stream;
    if (!stream) return false;
    win::LARGE_INTEGER move;
    move.QuadPart = distance;
    win::ULARGE_INTEGER now{};
    if (stream->Seek(move, origin, &now) != win::S_OK) return false;
    *position = now.QuadPart;
    return true;
  }
  win::LARGE_INTEGER move, now;
  move.QuadPart = distance;
  if (!win::SetFilePointerEx(target.handle, move, &now, origin)) return false;
  *position = static_cast<std::uint64_t>(now.QuadPart);
  return true;
}

std::int32_t ReadTarget(const Target& target, void* buffer, std::uint32_t count) {
  // A null buffer is accepted only together with a count of 0.
  if (!buffer && count != 0) return -1;
  win::DWORD got = 0;
  if (target.stream) {
    StreamRef stream;
    if (!stream || stream->Read(buffer, count, &got) != win::S_OK) return -1;
  } else if (!win::ReadFile(target.handle, buffer, count, &got, nullptr)) {
    return -1;
  }
  // Only the bytes that arrived are unscrambled; after a short read the rest of the buffer stays
  // as it was.
  if (target.scrambled) XorWrittenBuffer(buffer, got);
  return static_cast<std::int32_t>(got);
}

// All or nothing: a short write is a failure here, while the unscrambled path of WriteTarget
// returns the short count.
bool WriteChunk(const Target& target, const void* chunk, std::uint32_t count) {
  win::DWORD put = 0;
  if (target.stream) {
    StreamRef stream;
    return stream && stream->Write(chunk, count, &put) == win::S_OK && put == count;
  }
  return win::WriteFile(target.handle, chunk, count, &put, nullptr) && put == count;
}

std::int32_t WriteTarget(const Target& target, const void* buffer, std::uint32_t count) {
  if (!buffer && count != 0) return -1;
  if (count == 0) {
    // Cut at the current position.
    if (target.stream) {
      StreamRef stream;
      if (!stream) return -1;
      // A move by 0 from the current position changes nothing but tells where the stream stands.
      // At position 100 of 500 bytes, SetSize then leaves 100.
      win::LARGE_INTEGER none{};
      win::ULARGE_INTEGER position{};
      if (stream->Seek(none, win::STREAM_SEEK_CUR, &position) != win::S_OK) return -1;
      return stream->SetSize(position) == win::S_OK ? 0 : -1;
    }
    return win::SetEndOfFile(target.handle) ? 0 : -1;
  }
  // The scrambled bytes go out through WriteChunk, which looks only at the handle and the stream
  // mark and does not scramble again.
  if (target.scrambled)
    return WriteScrambled(buffer, count, [&](const void* chunk, std::uint32_t n) { return WriteChunk(target, chunk, n); });
  if (target.stream) {
    StreamRef stream;
    win::ULONG put = 0;
    if (!stream || stream->Write(buffer, count, &put) != win::S_OK) return -1;
    return static_cast<std::int32_t>(put);
  }
  win::DWORD put = 0;
  // A full disk can give a short count instead of -1, so callers compare the result with the count
  // they asked for.
  if (!win::WriteFile(target.handle, buffer, count, &put, nullptr)) return -1;
  return static_cast<std::int32_t>(put);
}

// The Windows path behind an engine path, for calls that take paths.
bool PlainPath(const win::WCHAR* path, std::u16string* plain) {
  if (!path) return false;
  // Asked before parsing, because without a slot ParsePathPrefix does not tell which prefix it
  // took off.
  const bool native = HasNativePrefix(path);
  const win::WCHAR* rest = ParsePathPrefix(path, nullptr);
  if (native) return win::ObjectNameToWindowsPath(rest, plain) == win::STATUS_SUCCESS;
  *plain = rest;
  return true;
}

}  // namespace

// ---- Handle pool -----------------------------------------------------------------

void InitHandleBlock(HandleBlock* block) { std::memset(block, 0, sizeof(*block)); }

// Looks through the chain for the first free slot and adds a block when there is none. The
// eleventh handle finds the first block at 10 and becomes slot 0 of a second block, whose count is
// then 1.
int AllocHostHandle(ScanSession* session, HostHandle** slot) {
  if (!session || !slot) return 0;
  HandleBlock* block = &session->first_block;
  HandleBlock* last = block;
  for (; block; block = block->next) {
    // Trails the loop, so that it names the end of the chain when a new block has to be linked.
    last = block;
    if (block->count >= kHandleBlockSlots) continue;
    for (HostHandle& candidate : block->slots) {
      if (candidate.in_use) continue;
      std::memset(&candidate, 0, sizeof(candidate));
      candidate.in_use = 1;
      candidate.block = block;
      // 0 and -1 never name a handle.
      do {
        // The id comes from a counter and not from the slot's place, so an id kept from a closed
        // file does not match the slot's next user.
        candidate.engine_id = ++session->next_handle_id;
      } while (candidate.engine_id == 0 || candidate.engine_id == 0xFFFFFFFFu);
      ++block->count;
      *slot = &candidate;
      return 1;
    }
  }
  auto* fresh = static_cast<HandleBlock*>(HostAlloc(session, sizeof(HandleBlock)));
  if (!fresh) return 0;
  InitHandleBlock(fresh);
  fresh->previous = last;
  last->next = fresh;
  // The second pass ends at the new block, which has every slot free.
  return AllocHostHandle(session, slot);
}

void FreeHostHandle(ScanSession* session, HostHandle* slot) {
  if (!session || !slot || !slot->in_use) return;
  // Read before the slot is cleared, since clearing wipes this pointer too.
  HandleBlock* block = slot->block;
  std::memset(slot, 0, sizeof(*slot));
  assert(block && block->count > 0);
  --block->count;
  // The first block is part of the session and is not freed. Any other block goes with its last
  // handle, so pointers to its slots end with this call.
  if (block->count == 0 && block != &session->first_block) {
    // Invariant: only the first block has no previous block.
    block->previous->next = block->next;
    if (block->next) block->next->previous = block->previous;
    HostFree(session, block);
  }
}

HostHandle* FindHostHandle(ScanSession* session, std::uint32_t id) {
  if (!session || id == 0) return nullptr;
  for (HandleBlock* block = &session->first_block; block; block = block->next)
    for (HostHandle& slot : block->slots)
      if (slot.in_use && slot.engine_id == id) return &slot;
  return nullptr;
}

// Compares addresses and does not read through the given value, so a file already closed gives
// null even if its block is gone.
HostHandle* HostHandleOf(ScanSession* session, HostFile file) {
  if (!session || file == kHostFileInvalid) return nullptr;
  for (HandleBlock* block = &session->first_block; block; block = block->next)
    for (HostHandle& slot : block->slots)
      if (reinterpret_cast<HostFile>(&slot) == file) return slot.in_use ? &slot : nullptr;
  return nullptr;
}

HostFile EngineFileOf(ScanSession* session, std::uint32_t engine_handle) {
  HostHandle* slot = FindHostHandle(session, engine_handle);
  return slot == nullptr ? kHostFileInvalid : reinterpret_cast<HostFile>(slot);
}

// Reads the slot directly, without a lookup: the file must be open and come from a session, never
// a raw handle.
std::uint32_t EngineHandleOf(HostFile file) {
  if (file == kHostFileInvalid || file == 0) return 0xFFFFFFFFu;
  return reinterpret_cast<HostHandle*>(file)->engine_id;
}

const win::WCHAR* ParsePathPrefix(const win::WCHAR* path, HostHandle* slot) {
  if (slot) {
    slot->tag[0] = 0;
    slot->scrambled = 0;
    slot->native = 0;
  }
  if (!path || path[0] != u'?' || path[1] == 0 || path[2] == 0) return path;
  // The second "?" ends the prefix; without one the path stays as it is.
  std::size_t second = 1;
  while (path[second] && path[second] != u'?') ++second;
  if (path[second] != u'?' || second == 1) return path;
  const win::WCHAR* rest = path + second + 1;
  if (second == 2) {
    const win::WCHAR letter = path[1];
    if (letter == u'c') {
      if (slot) slot->scrambled = 1;
      return rest;
    }
    if (letter == u'K') {
      if (slot) slot->native = 1;
      return rest;
    }
  }
  // Without a slot "?ab?x" gives "x", while "?abc?x" stays whole because its second "?" is at
  // index 4.
  if (!slot) return second == 3 ? rest : path;
  // The tag is cut, the path is not: "?abcdefghijkl?x" records "abcdefghij" and still returns "x".
  std::size_t tag_chars = second - 1 < kHostTagChars ? second - 1 : kHostTagChars;
  std::memcpy(slot->tag, path + 1, tag_chars * sizeof(win::WCHAR));
  slot->tag[tag_chars] = 0;
  return rest;
}

// ---- Files -------------------------------------------------------------------------

HostFile HostOpenReadOnly(ScanSession* session, const win::WCHAR* path) {
  return OpenCommon(session, path, false, win::OPEN_EXISTING);
}

HostFile HostOpenFile(ScanSession* session, const win::WCHAR* path, win::DWORD disposition) {
  return OpenCommon(session, path, true, disposition);
}

int HostCloseFile(ScanSession* session, HostFile file) {
  // The handle is copied out first, because freeing the slot clears it and may free its block.
  Target target = Resolve(session, file);
  if (!target.valid) return 0;
  if (session) FreeHostHandle(session, HostHandleOf(session, file));
  // The stream belongs to the attachment, not to this handle, so closing gives back the slot
  // alone.
  if (!target.stream) win::CloseHandle(target.handle);
  return 0;
}

// Only the low 32 bits: a file of 5 GB (0x140000000 bytes) gives 0x40000000.
std::uint32_t HostFileSize(ScanSession* session, HostFile file) {
  Target target = Resolve(session, file);
  if (!target.valid) return win::INVALID_FILE_SIZE;
  if (target.stream) {
    StreamRef stream;
    // Without the name, Stat allocates nothing that would have to be freed here.
    win::STATSTG stat{};
    if (!stream || stream->Stat(&stat, win::STATFLAG_NONAME) != win::S_OK) return win::INVALID_FILE_SIZE;
    return stat.cbSize.LowPart;
  }
  return win::GetFileSize(target.handle, nullptr);
}

std::uint32_t HostSeek(ScanSession* session, HostFile file, std::int32_t distance, std::uint32_t origin) {
  if (origin > 2) return 0;
  Target target = Resolve(session, file);
  std::uint64_t position = 0;
  if (!target.valid || !SeekTo(target, distance, origin, &position)) return win::INVALID_SET_FILE_POINTER;
  return static_cast<std::uint32_t>(position);
}

std::int32_t HostRead(ScanSession* session, HostFile file, void* buffer, std::uint32_t count) {
  Target target = Resolve(session, file);
  if (!target.valid) return -1;
  return ReadTarget(target, buffer, count);
}

std::int32_t HostWrite(ScanSession* session, HostFile file, const void* buffer, std::uint32_t count) {
  Target target = Resolve(session, file);
  if (!target.valid) return -1;
  return WriteTarget(target, buffer, count);
}

// Moves the file's own position, so a HostRead after it goes on behind the bytes read here.
std::int32_t HostReadAt(ScanSession* session, HostFile file, void* buffer, std::uint32_t count,
                        std::uint32_t offset) {
  Target target = Resolve(session, file);
  std::uint64_t position;
  // The offset is unsigned: files past 2 GB are reached, and a failed move
  // never reads from the old position.
  if (!target.valid || !SeekTo(target, offset, win::FILE_BEGIN, &position)) return -1;
  return ReadTarget(target, buffer, count);
}

// A count of 0 sets the file's end to the offset: offset 4096 leaves 4096 bytes.
std::int32_t HostWriteAt(ScanSession* session, HostFile file, const void* buffer, std::uint32_t count,
                         std::uint32_t offset) {
  Target target = Resolve(session, file);
  std::uint64_t position;
  if (!target.valid || !SeekTo(target, offset, win::FILE_BEGIN, &position)) return -1;
  return WriteTarget(target, buffer, count);
}

// Returns the old attributes, which the caller can hand to HostSetAttributes to restore them.
std::int32_t HostClearAttributes(const win::WCHAR* path) {
  std::u16string plain;
  if (!PlainPath(path, &plain)) return -1;
  win::DWORD attributes = win::GetFileAttributesW(plain.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES) return -1;
  if (!win::SetFileAttributesW(plain.c_str(), 0)) return -1;
  return static_cast<std::int32_t>(attributes);
}

int HostSetAttributes(const win::WCHAR* path, std::uint32_t attributes) {
  std::u16string plain;
  if (!PlainPath(path, &plain)) return -1;
  return win::SetFileAttributesW(plain.c_str(), attributes) ? 0 : -1;
}

// malloc may answer a size of 0 with null, which callers would take for a failure; hence at least
// 1 byte.
void* HostAlloc(ScanSession*, std::uint32_t size) { return std::malloc(size == 0 ? 1 : size); }

void HostFree(ScanSession*, void* block) { std::free(block); }

}  // namespace orvex
