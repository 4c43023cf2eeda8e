/*
 * Turns the bytes of a module file into checked headers and chunks. A caller opens the file, then
 * calls ReadModuleFileHeader, whose scramble key the later reads need, then ReadModuleHeader and
 * ReadChunkHeader, which move the caller's position through the tables. ReadChunk does not use
 * that position: it goes by the offset in the chunk header. The functions keep no state between
 * calls except the retry delay, and they report failure through the load results.
 */
#include "scanner/engine/module_file.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/codecs.h"
#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "scanner/engine/chunk_unpack.h"

namespace orvex {

// Damage, strings of another build and a module that rejected itself have no case of their own and
// share 3523.
int EngineLoadErrorText(int result) {
  switch (result) {
    case kModuleLoaded:
      return -1;
    case kModuleBadVersion:
      return 3521;
    case kModuleNotOpened:
      return 3520;
    case kModuleNoMemory:
      return 3522;
    default:
      return 3523;
  }
}

// A wrong container version falls to the default here, so it gets the same text as damage, 3525.
int ArchiveLoadErrorText(int result) {
  switch (result) {
    case kModuleLoaded:
      return -1;
    case kModuleNotOpened:
      return 3524;
    case kModuleNoMemory:
      return 3522;
    default:
      return 3525;
  }
}

namespace {
win::DWORD g_open_retry_milliseconds = kOpenRetryMilliseconds;
}  // namespace

void SetOpenRetryDelayForTesting(win::DWORD milliseconds) { g_open_retry_milliseconds = milliseconds; }

// The tenth failure returns without a wait, so a file that stays missing costs nine waits, about
// nine seconds at the default delay.
win::HANDLE OpenFileRetrying(win::LPCWSTR path) {
  for (int attempt = 1;; ++attempt) {
    const win::HANDLE file =
        win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
    if (file != win::INVALID_HANDLE_VALUE) return file;
    // Read straight after the failed open, before another system call can replace the error.
    const win::DWORD error = win::GetLastError();
    if ((error != win::ERROR_SHARING_VIOLATION && error != win::ERROR_FILE_NOT_FOUND) || attempt == kOpenAttempts)
      return win::INVALID_HANDLE_VALUE;
    // Messages keep flowing while the file is busy or not there yet.
    SleepWithMessages(g_open_retry_milliseconds);
  }
}

// Bytes read are returned as 64 bits, so -1 cannot be mistaken for a count. Reading past the end
// is no error: it gives a smaller count, or 0.
std::int64_t ReadModuleFileAt(win::HANDLE file, void* buffer, std::uint32_t count, std::uint32_t offset) {
  win::LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!win::SetFilePointerEx(file, position, nullptr, win::FILE_BEGIN)) return -1;
  win::DWORD read = 0;
  if (!win::ReadFile(file, buffer, count, &read, nullptr)) return -1;
  return read;
}

// The scramble position follows from the file offset, so a buffer must be read with the offset it
// really has: offset 276 with key 3 gives 276 + 768 = 1044. The callers here compare the result
// with the size they asked for, which also catches -1.
std::int64_t ReadScrambledAt(win::HANDLE file, void* buffer, std::uint32_t count, std::uint32_t offset,
                             const ModuleFileHeader& file_header) {
  const std::int64_t read = ReadModuleFileAt(file, buffer, count, offset);
  if (read < 0) return -1;
  ScrambleBuffer(buffer, ModuleScramblePosition(offset, file_header.scramble_key), count);
  return read;
}

int ReadModuleFileHeader(win::HANDLE file, std::uint32_t* position, ModuleFileHeader* header) {
  if (ReadModuleFileAt(file, header, sizeof(*header), kModuleFileHeaderOffset) != sizeof(*header))
    return kModuleDamaged;
  // Tested before the CRC, so that a container of another version is reported as such and not as
  // damage.
  if (header->version != kModuleContainerVersion) return kModuleBadVersion;
  if (header->crc != ModuleFileHeaderCrc(*header) || header->magic != kModuleMagic) return kModuleDamaged;
  *position = kModuleHeaderOffset;
  return kModuleLoaded;
}

// On failure *position stays where it was. On success it goes from 276 to 397, the start of the
// chunk table.
int ReadModuleHeader(win::HANDLE file, std::uint32_t* position, const ModuleFileHeader& file_header,
                     ModuleHeader* header) {
  if (ReadScrambledAt(file, header, sizeof(*header), *position, file_header) != sizeof(*header))
    return kModuleDamaged;
  if (header->crc != ModuleHeaderCrc(*header)) return kModuleDamaged;
  *position += sizeof(*header);
  return kModuleLoaded;
}

int ReadModuleHeadersOf(win::LPCWSTR path, ModuleFileHeader* file_header, ModuleHeader* header) {
  win::HANDLE file = win::CreateFileW(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                      win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE || file == 0) return kModuleNotOpened;
  std::uint32_t position = 0;
  int result = ReadModuleFileHeader(file, &position, file_header);
  // The second header can only be unscrambled with the key from the first, so it is not tried when
  // the first fails.
  if (result == kModuleLoaded) result = ReadModuleHeader(file, &position, *file_header, header);
  win::CloseHandle(file);
  return result;
}

// Successive calls walk the table: from 397, the third header is read at 397 + 2 x 33 = 463.
int ReadChunkHeader(win::HANDLE file, std::uint32_t* position, ModuleChunkHeader* header,
                    const ModuleFileHeader& file_header) {
  if (ReadScrambledAt(file, header, sizeof(*header), *position, file_header) != sizeof(*header))
    return kModuleDamaged;
  if (header->header_crc != ModuleChunkHeaderCrc(*header)) return kModuleDamaged;
  *position += sizeof(*header);
  return kModuleLoaded;
}

// The executable flag makes no difference for host memory.
std::uint8_t* HostChunkMemory::Allocate(std::uint32_t size, bool) {
  if (size == 0 || size > limit_) return nullptr;
  return static_cast<std::uint8_t*>(std::calloc(size, 1));
}

void HostChunkMemory::Release(std::uint8_t* block) { std::free(block); }

// *block is set only on success and then belongs to the caller, who gives it back through the same
// `memory`. The failing paths release the block themselves.
int ReadChunk(win::HANDLE file, const ModuleFileHeader& file_header, const ModuleChunkHeader& chunk_header,
              ChunkMemory& memory, std::uint8_t** block) {
  const bool executable = chunk_header.tag == kChunkTagSCNS || chunk_header.tag == kChunkTagUNPC;
  std::uint8_t* unpacked = memory.Allocate(chunk_header.unpacked_size, executable);
  if (unpacked == nullptr) return kModuleNoMemory;
  if (chunk_header.stored_size == 0) {
    memory.Release(unpacked);
    return kModuleNoMemory;
  }
  // Stored bytes that the file cannot hold would be a short read: say so
  // before a damaged size makes us take gigabytes for it.
  win::LARGE_INTEGER file_size;
  // Added in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFF0 plus 0x20 would become
  // 0x10 and pass. When the size cannot be had, the read below still finds a short file.
  if (win::GetFileSizeEx(file, &file_size) &&
      static_cast<std::uint64_t>(chunk_header.file_offset) + chunk_header.stored_size >
          static_cast<std::uint64_t>(file_size.QuadPart)) {
    memory.Release(unpacked);
    return kModuleDamaged;
  }
  std::unique_ptr<std::uint8_t[]> stored(new (std::nothrow) std::uint8_t[chunk_header.stored_size]);
  if (!stored) {
    memory.Release(unpacked);
    return kModuleNoMemory;
  }
  if (ReadScrambledAt(file, stored.get(), chunk_header.stored_size, chunk_header.file_offset, file_header) !=
      chunk_header.stored_size) {
    memory.Release(unpacked);
    return kModuleDamaged;
  }
  // Success is not judged here but by the CRC below, which covers the whole unpacked size.
  UnpackChunk(stored.get(), chunk_header.stored_size, chunk_header.method, unpacked, chunk_header.unpacked_size);
  stored.reset();
  if (Crc32Update(unpacked, chunk_header.unpacked_size, 0) != chunk_header.crc) {
    memory.Release(unpacked);
    return kModuleDamaged;
  }
  *block = unpacked;
  return kModuleLoaded;
}

}  // namespace orvex
