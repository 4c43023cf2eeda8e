// Writes complete engine-module files: banner, plain file header, and the
// scrambled module header, chunk-header table (ended by NULL) and chunk data.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wintypes.h"
#include "scanner/engine/module_format.h"

namespace orvex {

// Option: keep chunks as they are (method 0) instead of compressing them.
constexpr std::uint32_t kWriteStoredChunks = 0x10;
// Result: compression, its buffer or a write failed.
constexpr int kModuleWriteFailed = 6;

// One chunk to write: its unpacked bytes, and the companion fields that a
// complete file carries unchanged from its base.
struct ModuleChunkData {
  std::uint32_t tag = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t patched_size = 0;
  std::uint32_t patched_crc = 0;
};

// The 256-byte banner: blanks, CR LF in bytes 254 and 255, and over them the
// six-line text (title with copyright year, empty line, version, build, date,
// "type: compiled") ended by a zero byte.
void BuildModuleBanner(const ModuleHeader& header, std::uint8_t banner[kModuleBannerSize]);

// Moves to `offset` from the start and writes; the number of bytes written,
// or -1 when moving or writing fails.
std::int64_t WriteFileAt(win::HANDLE file, const void* bytes, std::uint32_t count, std::uint32_t offset);

// Scrambles the bytes in place at the position of `offset`, writes them
// there and scrambles them back, so the caller's bytes are unchanged.
std::int64_t WriteScrambledAt(win::HANDLE output, std::uint8_t* bytes, std::uint32_t count, std::uint32_t offset,
                              const ModuleFileHeader& file_header);

// A scramble key in 0..32767, drawn after seeding with the current time.
std::uint32_t DrawScrambleKey();

// The stored form of a chunk: zlib's one-call compression at the default
// level without its 2-byte header and 4-byte Adler-32 trailer (a raw DEFLATE
// stream, method 1), or the bytes themselves (method 0) with
// kWriteStoredChunks. False when compression fails.
bool PackChunk(std::uint32_t options, const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>* stored,
               std::uint8_t* method);
bool PackChunk(std::uint32_t options, const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* stored,
               std::uint8_t* method);

// Writes a complete file at the start of `output`: chunk data and headers in
// table order, then the NULL header, the banner, the file header (day, month
// and year from the module date, version 4, the key) and the module header
// with its CRC recomputed. Returns 0 or kModuleWriteFailed.
int WriteModuleFile(std::uint32_t options, const ModuleHeader& header, const std::vector<ModuleChunkData>& chunks,
                    std::uint32_t scramble_key, win::HANDLE output);

// A new complete file from a base and, when `companion_path` names a
// companion of that base, its patches: the base's chunks in its order, each
// patched as the loader patches it (a module's own patch routine runs in
// the engine CPU) and packed anew under a fresh key; the companion's module
// header with the base's flags byte. 0, a load result of module_file.h
// (1 damaged, 2 container version, 3 base not opened, 4 no memory) or
// kModuleWriteFailed. A companion that fails a check is left out.
int CompileModuleFile(std::uint32_t options, win::LPCWSTR base_path, win::LPCWSTR companion_path,
                      win::HANDLE output);

}  // namespace orvex
