// Reading engine-module files: the file header, the scrambled module and
// chunk headers, and single chunks (read, unscrambled, unpacked, checked).
// The loader builds on these.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"
#include "scanner/engine/module_format.h"

namespace orvex {

// Load results.
constexpr int kModuleLoaded = 0;
constexpr int kModuleDamaged = 1;            // short read, CRC or magic, companion tag, UNPR without UNPC
constexpr int kModuleBadVersion = 2;         // container version is not 4
constexpr int kModuleNotOpened = 3;          // the base file cannot be opened
constexpr int kModuleNoMemory = 4;           // or an entry-block module refused to start
constexpr int kModuleStringsOfOtherBuild = 5;
constexpr int kModuleRejectedItself = 7;     // main engine session only

// String ids of the scanner's texts for a main-engine and an archive-module
// result; -1 for success. Each names its own module's file: a damaged or
// wrong archive module is "ORVEX.002", never the main engine's file.
int EngineLoadErrorText(int result);
int ArchiveLoadErrorText(int result);

constexpr int kOpenAttempts = 10;
constexpr win::DWORD kOpenRetryMilliseconds = 1000;

// Opens for reading, shared for reading, existing files only. A sharing
// violation or a missing file is tried again after a second, 10 attempts in
// all; INVALID_HANDLE_VALUE on any other error or the last failure.
win::HANDLE OpenFileRetrying(win::LPCWSTR path);
// Tests shorten the wait between attempts.
void SetOpenRetryDelayForTesting(win::DWORD milliseconds);

// Moves to `offset` from the start and reads; bytes read or -1.
std::int64_t ReadModuleFileAt(win::HANDLE file, void* buffer, std::uint32_t count, std::uint32_t offset);
// The same, then unscrambles what was read at the position of `offset`.
std::int64_t ReadScrambledAt(win::HANDLE file, void* buffer, std::uint32_t count, std::uint32_t offset,
                             const ModuleFileHeader& file_header);

// 20 plain bytes at 256: fewer gives 1, a version other than 4 gives 2
// (whatever the CRC), then a bad CRC or magic 1. On 0, *position is 276.
int ReadModuleFileHeader(win::HANDLE file, std::uint32_t* position, ModuleFileHeader* header);
// 121 scrambled bytes at *position, CRC checked; advances by 121.
int ReadModuleHeader(win::HANDLE file, std::uint32_t* position, const ModuleFileHeader& file_header,
                     ModuleHeader* header);
// Opens the file at that path (once, no retries) and reads both headers
// above; kModuleNotOpened when it does not open.
int ReadModuleHeadersOf(win::LPCWSTR path, ModuleFileHeader* file_header, ModuleHeader* header);
// 33 scrambled bytes at *position, CRC checked; advances by 33.
int ReadChunkHeader(win::HANDLE file, std::uint32_t* position, ModuleChunkHeader* header,
                    const ModuleFileHeader& file_header);

// Where chunk blocks live: the loader gives guest memory, tools host memory.
// A block has exactly the size asked; a size of 0 cannot be given.
class ChunkMemory {
 public:
  virtual ~ChunkMemory() = default;
  // Null when the memory cannot be given.
  virtual std::uint8_t* Allocate(std::uint32_t size, bool executable) = 0;
  virtual void Release(std::uint8_t* block) = 0;
};

// Zeroed host memory; sizes above `limit` are refused.
class HostChunkMemory : public ChunkMemory {
 public:
  explicit HostChunkMemory(std::uint32_t limit = 0xFFFFFFFFu) : limit_(limit) {}
  std::uint8_t* Allocate(std::uint32_t size, bool executable) override;
  void Release(std::uint8_t* block) override;

 private:
  std::uint32_t limit_;
};

// Reads, unscrambles, unpacks and checks one chunk into a new block of its
// unpacked size (executable for SCNS and UNPC): 0 and *block, 4 when memory
// cannot be given (also for size 0), 1 on a short read or a CRC mismatch.
int ReadChunk(win::HANDLE file, const ModuleFileHeader& file_header, const ModuleChunkHeader& chunk_header,
              ChunkMemory& memory, std::uint8_t** block);

}  // namespace orvex
