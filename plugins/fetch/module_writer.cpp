/*
 * Builds a module file: a plain text banner and file header, then a scrambled module header, chunk
 * table and packed chunk data. One entry point takes chunks held in memory, the other feeds
 * CompileSink from the loader's walk over a base file; both send each chunk through WriteChunk and
 * finish with WriteFileTail. The chunk count must be known before the first write, because the
 * data begins right behind the table. WritePositions carries the two growing offsets from chunk to
 * chunk. The banner and headers go out last, so a failure in a chunk returns before they are
 * written.
 */
#include "plugins/fetch/module_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/codecs.h"
#include "platform/crt.h"
#include "platform/files.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/module_loader.h"

namespace orvex {

namespace {

// A zlib stream wraps raw deflate data in a 2-byte header and a 4-byte Adler-32 trailer. PackChunk
// cuts both off, so a reader has to inflate the chunk as raw deflate.
constexpr std::size_t kZlibHeaderSize = 2;
constexpr std::size_t kZlibTrailerSize = 4;

// Scrambling works in place, so the const record is copied first. The buffer has the size of
// ModuleHeader, which is therefore the upper limit for a record passed here.
std::int64_t WriteRecordScrambled(win::HANDLE output, const void* record, std::uint32_t size, std::uint32_t offset,
                                  const ModuleFileHeader& file_header) {
  std::uint8_t bytes[sizeof(ModuleHeader)];
  assert(size <= sizeof(bytes));
  std::memcpy(bytes, record, size);
  return WriteScrambledAt(output, bytes, size, offset, file_header);
}

}  // namespace

void BuildModuleBanner(const ModuleHeader& header, std::uint8_t banner[kModuleBannerSize]) {
  std::memset(banner, ' ', kModuleBannerSize);
  banner[254] = '\r';
  banner[255] = '\n';
  // The date packs the year in the upper 16 bits, then month and day in one byte each: 0x07E8030F
  // prints as 15.03.2024.
  const unsigned day = header.date & 0xFF;
  const unsigned month = (header.date >> 8) & 0xFF;
  const unsigned year = header.date >> 16;
  char version[kModuleVersionTextSize + 1];
  // The version field may be full with no zero byte, hence the bounded length and the extra byte
  // in the copy.
  const std::size_t version_length = strnlen(header.version_text, kModuleVersionTextSize);
  std::memcpy(version, header.version_text, version_length);
  version[version_length] = '\0';
  // At most 253 characters and the zero byte, so CR LF at 254 stay.
  char text[254];
  const int length = std::snprintf(text, sizeof(text),
                                   "Orvex anti-virus engine module. Copyright (c) %04u Orvex.\r\n"
                                   "\r\n"
                                   "version: %-20s\r\n"
                                   "build: %d\r\n"
                                   "date (dd.mm.yyyy): %02u.%02u.%04u\r\n"
                                   "type: compiled\r\n",
                                   year, version, static_cast<int>(header.build), day, month, year);
  // snprintf returns the length the full text would have had, so a cut text is clamped to 253; an
  // error counts as empty text. The zero byte then lands at index 253 at most.
  const std::size_t used = length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(text) - 1);
  std::memcpy(banner, text, used);
  banner[used] = 0;
}

// Returns the bytes written, or -1 on failure. A short write comes back as a smaller count, so
// callers compare the result with the size they asked for.
std::int64_t WriteFileAt(win::HANDLE file, const void* bytes, std::uint32_t count, std::uint32_t offset) {
  win::LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!win::SetFilePointerEx(file, position, nullptr, win::FILE_BEGIN)) return -1;
  win::DWORD written = 0;
  if (!win::WriteFile(file, bytes, count, &written, nullptr)) return -1;
  return written;
}

// The scramble position comes from the file offset and the key, so scrambled bytes can't be moved
// to another offset as they are. The second pass over the same position gives the caller its
// buffer back, also after a failed write.
std::int64_t WriteScrambledAt(win::HANDLE output, std::uint8_t* bytes, std::uint32_t count, std::uint32_t offset,
                              const ModuleFileHeader& file_header) {
  const std::uint32_t position = ModuleScramblePosition(offset, file_header.scramble_key);
  ScrambleBuffer(bytes, position, count);
  const std::int64_t written = WriteFileAt(output, bytes, count, offset);
  ScrambleBuffer(bytes, position, count);
  return written;
}

std::uint32_t DrawScrambleKey() {
  win::srand(static_cast<unsigned int>(std::time(nullptr)));
  return static_cast<std::uint32_t>(win::rand());
}

bool PackChunk(std::uint32_t options, const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>* stored,
               std::uint8_t* method) {
  try {
    if (options & kWriteStoredChunks) {
      stored->assign(bytes, bytes + n);
      *method = 0;
      return true;
    }
    // Data that doesn't compress grows a little, so the buffer exceeds the input: 1000 bytes get 2
    // + 1000 + 12 = 1014.
    std::vector<std::uint8_t> buffer(n / 500 + n + 12);
    uLongf packed = static_cast<uLongf>(buffer.size());
    if (compress2(buffer.data(), &packed, bytes, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION) != Z_OK ||
        packed < kZlibHeaderSize + kZlibTrailerSize)
      return false;
    // With packed = 100, bytes 2 to 95 are kept, 94 in all.
    stored->assign(buffer.begin() + kZlibHeaderSize, buffer.begin() + (packed - kZlibTrailerSize));
  } catch (const std::bad_alloc&) {
    return false;
  }
  *method = 1;
  return true;
}

bool PackChunk(std::uint32_t options, const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>* stored,
               std::uint8_t* method) {
  return PackChunk(options, bytes.data(), bytes.size(), stored, method);
}

namespace {

ModuleFileHeader FileHeaderFor(const ModuleHeader& header, std::uint32_t scramble_key) {
  ModuleFileHeader file_header{};
  file_header.magic = kModuleMagic;
  file_header.version = kModuleContainerVersion;
  file_header.day = static_cast<std::uint8_t>(header.date & 0xFF);
  file_header.month = static_cast<std::uint8_t>((header.date >> 8) & 0xFF);
  file_header.year = static_cast<std::uint16_t>(header.date >> 16);
  file_header.scramble_key = scramble_key;
  // Computed last, once the fields above have their final values.
  file_header.crc = ModuleFileHeaderCrc(file_header);
  return file_header;
}

// Where the next chunk's stored bytes and header go.
struct WritePositions {
  // Both offsets are 64 bits wide so that a sum past 4 GB can be seen before it is narrowed to the
  // 32-bit fields.
  std::uint64_t header;
  std::uint64_t data;
};

// One chunk: `chunk_header` comes with its tag and companion fields; the
// rest is set here from the bytes.
int WriteChunk(win::HANDLE output, std::uint32_t options, ModuleChunkHeader chunk_header, const std::uint8_t* bytes,
               std::uint32_t size, const ModuleFileHeader& file_header, WritePositions* at) {
  std::vector<std::uint8_t> stored;
  if (!PackChunk(options, bytes, size, &stored, &chunk_header.method)) return kModuleWriteFailed;
  if (at->data + stored.size() > 0xFFFFFFFFu) return kModuleWriteFailed;
  chunk_header.file_offset = static_cast<std::uint32_t>(at->data);
  // CRC and unpacked size describe the bytes before packing, so they can be checked only after
  // unpacking.
  chunk_header.crc = Crc32Update(bytes, size, 0);
  chunk_header.stored_size = static_cast<std::uint32_t>(stored.size());
  chunk_header.unpacked_size = size;
  // Must follow the other assignments, including the method set by PackChunk.
  chunk_header.header_crc = ModuleChunkHeaderCrc(chunk_header);
  if (WriteScrambledAt(output, stored.data(), chunk_header.stored_size, chunk_header.file_offset, file_header) !=
      chunk_header.stored_size)
    return kModuleWriteFailed;
  at->data += stored.size();
  if (WriteRecordScrambled(output, &chunk_header, sizeof(chunk_header), static_cast<std::uint32_t>(at->header),
                           file_header) != sizeof(chunk_header))
    return kModuleWriteFailed;
  at->header += sizeof(chunk_header);
  return 0;
}

// The NULL header at the header position, then the banner, the file
// header and the module header with its CRC recomputed.
int WriteFileTail(win::HANDLE output, ModuleChunkHeader null_header, const ModuleHeader& header,
                  const ModuleFileHeader& file_header, const WritePositions& at) {
  null_header.header_crc = ModuleChunkHeaderCrc(null_header);
  if (WriteRecordScrambled(output, &null_header, sizeof(null_header), static_cast<std::uint32_t>(at.header),
                           file_header) != sizeof(null_header))
    return kModuleWriteFailed;
  std::uint8_t banner[kModuleBannerSize];
  BuildModuleBanner(header, banner);
  if (WriteFileAt(output, banner, sizeof(banner), 0) != sizeof(banner)) return kModuleWriteFailed;
  // Written unscrambled, since it holds the key needed to unscramble the rest.
  if (WriteFileAt(output, &file_header, sizeof(file_header), kModuleFileHeaderOffset) != sizeof(file_header))
    return kModuleWriteFailed;
  ModuleHeader written = header;
  written.crc = ModuleHeaderCrc(written);
  if (WriteRecordScrambled(output, &written, sizeof(written), kModuleHeaderOffset, file_header) != sizeof(written))
    return kModuleWriteFailed;
  return 0;
}

// The compiler's side of the loader's chunk walk: every chunk written as
// it comes, patched, in the base's order.
class CompileSink : public ModuleChunkSink {
 public:
  CompileSink(std::uint32_t options, win::HANDLE output) : options_(options), output_(output) {}

  int Begin(win::HANDLE base, const ModuleFileHeader& base_file_header, std::uint32_t first_chunk,
            const ModuleHeader& base_header, const ModuleHeader* companion_header) override {
    // Count the base's headers, NULL included, to place the data.
    std::uint32_t position = first_chunk;
    // With three chunks and the NULL header the count is 4, so data starts four header sizes after
    // the table offset. Passing on more chunks than counted here would run the table into the
    // data.
    std::uint64_t count = 0;
    for (;;) {
      ModuleChunkHeader chunk_header;
      const int result = ReadChunkHeader(base, &position, &chunk_header, base_file_header);
      if (result != kModuleLoaded) return result;
      ++count;
      if (chunk_header.tag == kChunkTagNULL) break;
    }
    at_ = {kModuleChunkTableOffset, kModuleChunkTableOffset + sizeof(ModuleChunkHeader) * count};
    header_ = companion_header ? *companion_header : base_header;
    // The companion's header replaces the base's when there is one, but the flags stay those of
    // the base. This has to be settled before the file header takes its date from it.
    header_.flags = base_header.flags;
    file_header_ = FileHeaderFor(header_, DrawScrambleKey());
    return kModuleLoaded;
  }

  int Chunk(const ModuleChunkHeader& header, std::uint8_t* bytes, std::uint32_t size,
            GuestChunkMemory& memory) override {
    const int result = WriteChunk(output_, options_, header, bytes, size, file_header_, &at_);
    // Released after WriteChunk has read the bytes, and even if it failed. UNPC and UNPR chunks
    // stay allocated in the guest memory.
    if (header.tag != kChunkTagUNPC && header.tag != kChunkTagUNPR) memory.Release(bytes);
    return result;
  }

  // Relies on Begin having set the headers and on the Chunk calls having moved the header position
  // to the last table slot.
  int End(const ModuleChunkHeader& null_header) override {
    return WriteFileTail(output_, null_header, header_, file_header_, at_);
  }

 private:
  std::uint32_t options_;
  win::HANDLE output_;
  WritePositions at_{};
  ModuleHeader header_{};
  ModuleFileHeader file_header_{};
};

}  // namespace

// The caller supplies the key, so no clock is involved here. An empty chunk list gives a table
// with just the NULL header.
int WriteModuleFile(std::uint32_t options, const ModuleHeader& header, const std::vector<ModuleChunkData>& chunks,
                    std::uint32_t scramble_key, win::HANDLE output) {
  const ModuleFileHeader file_header = FileHeaderFor(header, scramble_key);
  // The table holds every chunk and the NULL header; the data follows it.
  WritePositions at{kModuleChunkTableOffset,
                    kModuleChunkTableOffset + sizeof(ModuleChunkHeader) * (chunks.size() + 1)};
  for (const ModuleChunkData& chunk : chunks) {
    ModuleChunkHeader chunk_header{};
    chunk_header.tag = chunk.tag;
    chunk_header.patched_size = chunk.patched_size;
    chunk_header.patched_crc = chunk.patched_crc;
    const int result = WriteChunk(output, options, chunk_header, chunk.bytes.data(),
                                  static_cast<std::uint32_t>(chunk.bytes.size()), file_header, &at);
    if (result != 0) return result;
  }
  ModuleChunkHeader null_header{};
  null_header.tag = kChunkTagNULL;
  return WriteFileTail(output, null_header, header, file_header, at);
}

int CompileModuleFile(std::uint32_t options, win::LPCWSTR base_path, win::LPCWSTR companion_path,
                      win::HANDLE output) {
  GuestChunkMemory memory;
  CompileSink sink(options, output);
  return WalkModuleChunks(base_path, companion_path, memory, sink);
}

}  // namespace orvex
