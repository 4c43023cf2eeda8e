/*
 * Writes module files with the real writer, reads them back and checks both the contents and the
 * result given for damaged input. ReadModule stands in for the loader: one open handle and one
 * running position go from the file header to the module header and then along the chunk headers
 * until the NULL tag. The file header has to be read first, since the later steps take it as an
 * argument. The damage tests change copies of one good file, write each over the same path and
 * read it again.
 */
#include "scanner/engine/module_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"
#include "scanner/engine/chunk_unpack.h"
#include "tests/scanner/module_files.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Val;

// The -1 is replaced on each path through ReadModule. After a failure the vectors keep what was
// read so far, and chunk_headers can then be one longer than chunks, because a header is stored
// before its data is read.
struct ReadBack {
  int result = -1;
  ModuleFileHeader file_header{};
  ModuleHeader header{};
  std::vector<ModuleChunkHeader> chunk_headers;
  std::vector<Bytes> chunks;
};

// Walks a whole file with the reading steps, as the loader will.
ReadBack ReadModule(const std::string& linux_path) {
  ReadBack r;
  const win::HANDLE file = OpenFileRetrying(win::LinuxToWindowsPath(linux_path).c_str());
  if (file == win::INVALID_HANDLE_VALUE) {
    r.result = kModuleNotOpened;
    return r;
  }
  HostChunkMemory memory;
  std::uint32_t position = 0;
  r.result = ReadModuleFileHeader(file, &position, &r.file_header);
  if (r.result == 0) {
    // The 256 banner bytes and the 20-byte file header put the module header at 276.
    EXPECT_EQ(position, 276u);
    r.result = ReadModuleHeader(file, &position, r.file_header, &r.header);
  }
  while (r.result == 0) {
    ModuleChunkHeader ch;
    r.result = ReadChunkHeader(file, &position, &ch, r.file_header);
    // NULL ends the table with the result still 0, so a table cut before it shows as a failed
    // header read and not as a shorter module.
    if (r.result != 0 || ch.tag == kChunkTagNULL) break;
    r.chunk_headers.push_back(ch);
    std::uint8_t* block = nullptr;
    r.result = ReadChunk(file, r.file_header, ch, memory, &block);
    if (r.result == 0) {
      // The block belongs to the chunk memory, so its bytes are copied out before it is released.
      r.chunks.emplace_back(block, block + ch.unpacked_size);
      memory.Release(block);
    }
  }
  win::CloseHandle(file);
  return r;
}

// Value initialisation clears the fields not set here, crc included, which lets the tests compare
// whole headers with memcmp.
ModuleHeader SampleHeader() {
  ModuleHeader h{};
  std::strcpy(h.version_text, "7.0.1");
  h.build = 4242;
  h.date = PackDate(2025, 12, 31);
  h.flags = 0x04;
  h.valid_until = PackDate(2031, 6, 1);
  return h;
}

// The fixed seed gives the same bytes on each call. About two in three bytes of the first chunk
// follow the i % 251 pattern and the others are random; the second chunk holds the little-endian
// words 4 and 8.
std::vector<ModuleChunkData> SampleChunks() {
  std::mt19937 rng(3);
  std::vector<ModuleChunkData> chunks(3);
  chunks[0].tag = kChunkTagSCNS;
  for (int i = 0; i < 30000; ++i) chunks[0].bytes.push_back(static_cast<std::uint8_t>(rng() % 3 ? i % 251 : rng()));
  chunks[1].tag = kChunkTagRELO;
  chunks[1].bytes = {4, 0, 0, 0, 8, 0, 0, 0};
  chunks[2].tag = kChunkTagSTRS;
  chunks[2].bytes.assign(300, 'S');
  return chunks;
}

class ModuleFileTest : public testing::RootedTest {
 protected:
  std::string Write(const std::vector<ModuleChunkData>& chunks, std::uint32_t key, std::uint32_t options = 0,
                    const std::string& name = "orvex.000") {
    const std::string path = Path(name);
    testing::WriteModuleAt(path, options, SampleHeader(), chunks, key);
    return path;
  }
};

TEST_F(ModuleFileTest, WriterOutputReadsBackIntact) {
  const auto chunks = SampleChunks();
  for (std::uint32_t options : {0u, kWriteStoredChunks}) {
    const ReadBack r = ReadModule(Write(chunks, 1234, options));
    ASSERT_EQ(r.result, 0);
    ModuleHeader expected = SampleHeader();
    // The sample leaves crc at 0 while the file carries a computed one, so the value read is taken
    // over and memcmp covers the other fields.
    expected.crc = r.header.crc;
    EXPECT_EQ(std::memcmp(&r.header, &expected, sizeof(expected)), 0);
    EXPECT_EQ(Val(r.file_header.scramble_key), 1234u);
    ASSERT_EQ(r.chunks.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(Val(r.chunk_headers[i].tag), chunks[i].tag);
      EXPECT_EQ(Val(r.chunk_headers[i].method), options ? 0 : 1);
      EXPECT_EQ(r.chunks[i], chunks[i].bytes);
    }
  }
}

TEST_F(ModuleFileTest, AnotherScrambleKeyReadsTheSame) {
  const auto chunks = SampleChunks();
  const ReadBack a = ReadModule(Write(chunks, 0, 0, "a.000"));
  const ReadBack b = ReadModule(Write(chunks, 32767, 0, "b.000"));
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(a.chunks, b.chunks);
  // The comparison includes crc, so the CRC of the module header must not depend on the key.
  EXPECT_EQ(std::memcmp(&a.header, &b.header, sizeof(a.header)), 0);
}

// Rewrites the plain file header with a new CRC after `edit`.
void EditFileHeader(std::string& file, const std::function<void(ModuleFileHeader&)>& edit, bool fix_crc) {
  ModuleFileHeader fh;
  std::memcpy(&fh, file.data() + 256, sizeof(fh));
  edit(fh);
  if (fix_crc) fh.crc = ModuleFileHeaderCrc(fh);
  std::memcpy(file.data() + 256, &fh, sizeof(fh));
}

TEST_F(ModuleFileTest, DamageGivesItsResult) {
  const std::string path = Write(SampleChunks(), 99);
  const std::string good = testing::ReadFileBytes(path);
  // Three chunk headers and the NULL header, 33 bytes each, follow offset 397, so data begins at
  // 397 + 132 = 529 and data_start + 50 lies in the first chunk.
  const std::uint32_t data_start = kModuleChunkTableOffset + 4 * 33;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    int result;
  };
  // Version 3 gives 2 whether or not the CRC fits, so the version has to be judged before the CRC;
  // another magic gives 1 even with a fitting CRC. The bare offsets are 256 for the file header,
  // 276 for the module header and 397 for the chunk table.
  const std::vector<Case> cases = {
      {"intact", [](std::string&) {}, 0},
      {"banner byte flipped", [](std::string& f) { f[10] ^= 0x40; }, 0},
      {"last banner byte flipped", [](std::string& f) { f[255] ^= 0x01; }, 0},
      {"shorter than 276 bytes", [](std::string& f) { f.resize(275); }, 1},
      {"empty file", [](std::string& f) { f.clear(); }, 1},
      {"version 3 with a wrong CRC", [](std::string& f) { EditFileHeader(f, [](auto& h) { h.version = 3; }, false); },
       2},
      {"version 3 with its CRC", [](std::string& f) { EditFileHeader(f, [](auto& h) { h.version = 3; }, true); }, 2},
      {"other magic with its CRC",
       [](std::string& f) { EditFileHeader(f, [](auto& h) { h.magic ^= 1; }, true); }, 1},
      {"file header CRC flipped", [](std::string& f) { f[256 + 16] ^= 0x01; }, 1},
      {"file header key flipped", [](std::string& f) { f[256 + 12] ^= 0x01; }, 1},
      {"module header byte flipped", [](std::string& f) { f[276 + 100] ^= 0x08; }, 1},
      {"module header cut", [](std::string& f) { f.resize(300); }, 1},
      {"chunk header byte flipped", [](std::string& f) { f[397 + 33 + 5] ^= 0x01; }, 1},
      {"NULL header byte flipped", [](std::string& f) { f[397 + 99 + 20] ^= 0x01; }, 1},
      {"chunk data byte flipped", [=](std::string& f) { f[data_start + 50] ^= 0x01; }, 1},
      {"last chunk's data cut", [](std::string& f) { f.resize(f.size() - 1); }, 1},
      {"table without NULL", [](std::string& f) { f.resize(397 + 99 + 10); }, 1},
  };
  for (const Case& c : cases) {
    std::string file = good;
    c.damage(file);
    ASSERT_TRUE(testing::WriteFileBytes(path, file));
    EXPECT_EQ(ReadModule(path).result, c.result) << c.name;
  }
}

// What the loader's rule sees of a chunk in a file: its stored bytes
// decoded into a block of the unpacked size, whatever the decoder's verdict
// (the CRC of the block decides).
Bytes DecodedBlock(const std::string& file, const ModuleChunkHeader& ch, std::uint32_t key) {
  Bytes stored(file.begin() + ch.file_offset, file.begin() + ch.file_offset + ch.stored_size);
  // The scrambling depends on the key and on the offset in the file, so a chunk can be unscrambled
  // alone once its start is known.
  ScrambleBuffer(stored.data(), ModuleScramblePosition(ch.file_offset, key), stored.size());
  Bytes out(ch.unpacked_size, 0);
  UnpackChunk(stored.data(), ch.stored_size, ch.method, out.data(), ch.unpacked_size);
  return out;
}

// Every single flipped byte after the banner is found, except where the
// chunk still decodes to its exact bytes: a flip in the unused bits of a
// DEFLATE stream, or past the point where the block was complete.
TEST_F(ModuleFileTest, EveryFlippedByteAfterTheBannerIsDamage) {
  std::vector<ModuleChunkData> chunks = SampleChunks();
  // The file is written and read again for each byte after the banner, so the large chunk is cut
  // to 600 bytes.
  chunks[0].bytes.resize(600);
  const std::string path = Write(chunks, 7);
  const std::string good = testing::ReadFileBytes(path);
  const ReadBack layout = ReadModule(path);
  ASSERT_EQ(layout.result, 0);
  int harmless = 0;
  for (std::size_t i = kModuleFileHeaderOffset; i < good.size(); ++i) {
    std::string file = good;
    file[i] ^= 0x20;
    ASSERT_TRUE(testing::WriteFileBytes(path, file));
    const int result = ReadModule(path).result;
    // The version field reads as another version; everything else is damage.
    const bool version = i >= kModuleFileHeaderOffset + 4 && i < kModuleFileHeaderOffset + 8;
    if (result == 0) {
      // A flip that still reads as 0 is excused only inside a chunk's stored data, and only if
      // that data decodes to the original block; in a header it fails the test.
      bool slack = false;
      for (std::size_t c = 0; c < layout.chunk_headers.size(); ++c) {
        const ModuleChunkHeader& ch = layout.chunk_headers[c];
        if (i >= ch.file_offset && i < ch.file_offset + ch.stored_size)
          slack = DecodedBlock(file, ch, 7) == layout.chunks[c];
      }
      EXPECT_TRUE(slack) << "byte " << i;
      ++harmless;
      continue;
    }
    EXPECT_EQ(result, version ? 2 : 1) << "byte " << i;
  }
  EXPECT_LT(harmless, 8);
}

// An unpacked size of 0 ends in 4, the same result as refused memory, for stored and packed chunks
// alike.
TEST_F(ModuleFileTest, ZeroSizeChunkCannotBeGivenMemory) {
  std::vector<ModuleChunkData> chunks = SampleChunks();
  chunks[2].bytes.clear();
  EXPECT_EQ(ReadModule(Write(chunks, 5, kWriteStoredChunks)).result, 4);
  EXPECT_EQ(ReadModule(Write(chunks, 5, 0, "packed.000")).result, 4);
}

TEST_F(ModuleFileTest, MemoryRefusedGives4) {
  const std::string path = Write(SampleChunks(), 1);
  const win::HANDLE file = OpenFileRetrying(win::LinuxToWindowsPath(path).c_str());
  ASSERT_NE(file, win::INVALID_HANDLE_VALUE);
  ModuleFileHeader fh;
  ModuleHeader mh;
  ModuleChunkHeader ch;
  std::uint32_t position = 0;
  ASSERT_EQ(ReadModuleFileHeader(file, &position, &fh), 0);
  ASSERT_EQ(ReadModuleHeader(file, &position, fh, &mh), 0);
  ASSERT_EQ(ReadChunkHeader(file, &position, &ch, fh), 0);
  EXPECT_EQ(position, 397u + 33u);
  // The first chunk unpacks to 30000 bytes, far above this limit of 1000, so ReadChunk gives 4 and
  // leaves block null.
  HostChunkMemory small(1000);
  std::uint8_t* block = nullptr;
  EXPECT_EQ(ReadChunk(file, fh, ch, small, &block), 4);
  EXPECT_EQ(block, nullptr);
  win::CloseHandle(file);
}

TEST_F(ModuleFileTest, OpenFailsAtOnceForAMissingFolder) {
  EXPECT_EQ(OpenFileRetrying(win::LinuxToWindowsPath(Path("no/such/folder/orvex.000")).c_str()),
            win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
}

// Success has no text, hence -1. The archive texts do not tell result 1 from result 2, while the
// engine texts do; 5 and 7 share the texts of 1, and 4 has the same text in both.
TEST(ModuleLoadErrorText, MapsEveryResult) {
  struct Case {
    int result, engine, archive;
  };
  const Case cases[] = {{0, -1, -1},       {1, 3523, 3525}, {2, 3521, 3525}, {3, 3520, 3524},
                        {4, 3522, 3522}, {5, 3523, 3525}, {7, 3523, 3525}};
  for (const Case& c : cases) {
    EXPECT_EQ(EngineLoadErrorText(c.result), c.engine) << c.result;
    EXPECT_EQ(ArchiveLoadErrorText(c.result), c.archive) << c.result;
  }
}

}  // namespace
}  // namespace orvex
