/*
 * Writes module files with the writer under test and takes the bytes apart again without the
 * loader, so that a mistake shared by writer and loader cannot hide. Most tests feed SampleHeader
 * and SampleChunks to Write, which creates a file in the test root and returns its bytes.
 * Unscrambled then recovers a record from its file offset and the key, and its fields, checksums
 * and data are compared with the input. The remaining tests cover single pieces: scrambled writes
 * at an offset, failing handles, chunk packing and the range of drawn keys.
 */
#include "plugins/fetch/module_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "scanner/engine/chunk_unpack.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packed fields are compared by value: the test macros bind references.
template <class T>
T Val(T value) {
  return value;
}

class ModuleWriterTest : public testing::RootedTest {
 protected:
  // Writes a module into a file of the root and returns its bytes.
  std::string Write(const ModuleHeader& header, const std::vector<ModuleChunkData>& chunks, std::uint32_t key,
                    std::uint32_t options = 0, const std::string& name = "module.000") {
    const std::string path = Path(name);
    const win::HANDLE out = win::CreateFileW(win::LinuxToWindowsPath(path).c_str(), win::GENERIC_WRITE, 0, nullptr,
                                             win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
    // The checks here are EXPECT because the function returns a value, and the fatal ASSERT macros
    // work only in functions returning void.
    EXPECT_NE(out, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteModuleFile(options, header, chunks, key, out), 0);
    // The handle was opened without sharing, so it is closed before the file is read back.
    win::CloseHandle(out);
    return testing::ReadFileBytes(path);
  }
};

ModuleHeader SampleHeader() {
  // Fields not set below stay zero, the checksum among them. The writer has to fill in the
  // checksum and leave the rest alone, which a byte comparison checks later.
  ModuleHeader h{};
  std::strcpy(h.version_text, "4.1.7 (тест)");
  h.entry_offset = 0x40;
  h.build = 1234;
  h.date = PackDate(2024, 3, 9);
  h.flags = kModuleFlagEntryBlock | 0x80;
  h.base_build = 1200;
  h.valid_until = PackDate(2030, 1, 1);
  return h;
}

std::vector<ModuleChunkData> SampleChunks() {
  // A fixed seed gives the same bytes on each run, so two files made from separate calls can be
  // compared.
  std::mt19937 rng(1);
  std::vector<ModuleChunkData> chunks(3);
  chunks[0].tag = kChunkTagSCNS;
  // About four bytes in five follow i / 7, which gives short runs, and the rest are random. The
  // chunk thus compresses, but not to almost nothing.
  for (int i = 0; i < 20000; ++i) chunks[0].bytes.push_back(static_cast<std::uint8_t>(rng() % 5 ? i / 7 : rng()));
  // Recognisable values that do not match the chunk's bytes. The writer must carry them over as
  // given and not compute them itself.
  chunks[0].patched_size = 777;
  chunks[0].patched_crc = 0xDEADBEEF;
  chunks[1].tag = kChunkTagRELO;
  // Three 32-bit offsets stored low byte first, so 100 becomes 64 00 00 00 in hex and the chunk is
  // 12 bytes long.
  for (std::uint32_t off : {0u, 16u, 100u})
    for (int k = 0; k < 4; ++k) chunks[1].bytes.push_back(static_cast<std::uint8_t>(off >> (8 * k)));
  chunks[2].tag = kChunkTagSTRS;
  const std::string strs = "strings of the module\0more";
  chunks[2].bytes.assign(strs.begin(), strs.end());
  return chunks;
}

template <class T>
T Unscrambled(const std::string& file, std::uint32_t offset, std::uint32_t key) {
  T record;
  std::memcpy(&record, file.data() + offset, sizeof(T));
  // Scrambling is its own inverse: applying it again at the same position restores the bytes. The
  // position comes from the file offset and the key, so a wrong offset gives garbage.
  ScrambleBuffer(&record, ModuleScramblePosition(offset, key), sizeof(T));
  return record;
}

// Reads back every field the writer sets, independently of the loader.
TEST_F(ModuleWriterTest, WritesEveryPartOfTheFormat) {
  const ModuleHeader header = SampleHeader();
  const auto chunks = SampleChunks();
  const std::uint32_t key = 31337;
  const std::string file = Write(header, chunks, key);
  // Four table entries for three chunks, the last being the closing NULL entry. Stopping here
  // keeps the copies below inside the file.
  ASSERT_GT(file.size(), kModuleChunkTableOffset + 4u * sizeof(ModuleChunkHeader));

  // Banner.
  const std::string banner = file.substr(0, kModuleBannerSize);
  EXPECT_EQ(banner.substr(254), "\r\n");
  const std::string text = banner.substr(0, banner.find('\0'));
  EXPECT_NE(text.find("Copyright (c) 2024"), std::string::npos);
  EXPECT_NE(text.find("\r\n\r\nversion: 4.1.7 (тест)"), std::string::npos);
  EXPECT_NE(text.find("\r\nbuild: 1234\r\ndate (dd.mm.yyyy): 09.03.2024\r\ntype: compiled\r\n"), std::string::npos);
  // Two line ends before the version, one before each of build, date and type, and one after the
  // type.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  // The text ends in a zero byte, the rest is filled with spaces, and the line end closes the
  // banner at 254.
  for (std::size_t i = text.size() + 1; i < 254; ++i) EXPECT_EQ(banner[i], ' ');

  // File header (plain).
  ModuleFileHeader fh;
  std::memcpy(&fh, file.data() + kModuleFileHeaderOffset, sizeof(fh));
  EXPECT_EQ(Val(fh.magic), kModuleMagic);
  EXPECT_EQ(Val(fh.version), 4u);
  EXPECT_EQ(Val(fh.day), 9);
  EXPECT_EQ(Val(fh.month), 3);
  EXPECT_EQ(Val(fh.year), 2024);
  EXPECT_EQ(Val(fh.scramble_key), key);
  EXPECT_EQ(Val(fh.crc), ModuleFileHeaderCrc(fh));

  // Module header (scrambled).
  const auto mh = Unscrambled<ModuleHeader>(file, kModuleHeaderOffset, key);
  EXPECT_EQ(Val(mh.crc), ModuleHeaderCrc(mh));
  ModuleHeader expected = header;
  // The checksum is the one header field the writer changes. With it copied over, comparing the
  // whole structure shows that nothing else differs.
  expected.crc = mh.crc;
  EXPECT_EQ(std::memcmp(&mh, &expected, sizeof(mh)), 0);

  // Chunk table, then the data right after it without gaps.
  std::uint32_t data = kModuleChunkTableOffset + 4 * sizeof(ModuleChunkHeader);
  // Runs one step past the chunks to reach the NULL entry that ends the table.
  for (std::size_t i = 0; i <= chunks.size(); ++i) {
    const auto ch =
        Unscrambled<ModuleChunkHeader>(file, kModuleChunkTableOffset + static_cast<std::uint32_t>(i * 33), key);
    EXPECT_EQ(Val(ch.header_crc), ModuleChunkHeaderCrc(ch)) << i;
    if (i == chunks.size()) {
      EXPECT_EQ(Val(ch.tag), kChunkTagNULL);
      break;
    }
    EXPECT_EQ(Val(ch.tag), chunks[i].tag);
    // The running total starts behind the table and grows by each stored size, so a gap or an
    // overlap shows at the next chunk.
    EXPECT_EQ(Val(ch.file_offset), data);
    EXPECT_EQ(Val(ch.method), 1);
    EXPECT_EQ(Val(ch.unpacked_size), chunks[i].bytes.size());
    // The checksum covers the unpacked bytes, so it does not depend on whether the chunk was
    // compressed.
    EXPECT_EQ(Val(ch.crc), Crc32Update(chunks[i].bytes.data(), chunks[i].bytes.size(), 0));
    EXPECT_EQ(Val(ch.patched_size), chunks[i].patched_size);
    EXPECT_EQ(Val(ch.patched_crc), chunks[i].patched_crc);
    Bytes stored(file.begin() + ch.file_offset, file.begin() + ch.file_offset + ch.stored_size);
    ScrambleBuffer(stored.data(), ModuleScramblePosition(ch.file_offset, key), stored.size());
    Bytes unpacked(ch.unpacked_size);
    EXPECT_EQ(UnpackChunk(stored.data(), Val(ch.stored_size), Val(ch.method), unpacked.data(), Val(ch.unpacked_size)),
              Val(ch.unpacked_size));
    EXPECT_EQ(unpacked, chunks[i].bytes);
    data += ch.stored_size;
  }
  // Nothing may follow the last chunk's data.
  EXPECT_EQ(file.size(), data);
}

// With this option the method is 0 and the stored size equals the unpacked size. The data is still
// scrambled, so it has to be restored before the comparison.
TEST_F(ModuleWriterTest, StoredOptionKeepsChunksAsTheyAre) {
  const auto chunks = SampleChunks();
  const std::uint32_t key = 5;
  const std::string file = Write(SampleHeader(), chunks, key, kWriteStoredChunks);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto ch =
        Unscrambled<ModuleChunkHeader>(file, kModuleChunkTableOffset + static_cast<std::uint32_t>(i * 33), key);
    EXPECT_EQ(Val(ch.method), 0);
    EXPECT_EQ(Val(ch.stored_size), Val(ch.unpacked_size));
    Bytes stored(file.begin() + ch.file_offset, file.begin() + ch.file_offset + ch.stored_size);
    ScrambleBuffer(stored.data(), ModuleScramblePosition(ch.file_offset, key), stored.size());
    EXPECT_EQ(stored, chunks[i].bytes);
  }
}

// Keys up to 32767 put the scramble position past 2^32 for large offsets:
// the position wraps, and both sides agree on it.
TEST_F(ModuleWriterTest, AnotherKeyScramblesDifferentlyButCarriesTheSameContent) {
  const auto chunks = SampleChunks();
  const std::string a = Write(SampleHeader(), chunks, 1, 0, "a.000");
  const std::string b = Write(SampleHeader(), chunks, 32767, 0, "b.000");
  ASSERT_EQ(a.size(), b.size());
  // The banner is neither scrambled nor dependent on the key. The file header after it holds the
  // key, so it is left out of both comparisons.
  EXPECT_EQ(a.substr(0, kModuleFileHeaderOffset), b.substr(0, kModuleFileHeaderOffset));
  EXPECT_NE(a.substr(kModuleHeaderOffset), b.substr(kModuleHeaderOffset));
  std::string ua = a, ub = b;
  // One pass restores the module header, the table and the data together, which shows that the
  // position runs on evenly across parts of the file.
  ScrambleBuffer(ua.data() + kModuleHeaderOffset, ModuleScramblePosition(kModuleHeaderOffset, 1),
                 ua.size() - kModuleHeaderOffset);
  ScrambleBuffer(ub.data() + kModuleHeaderOffset, ModuleScramblePosition(kModuleHeaderOffset, 32767),
                 ub.size() - kModuleHeaderOffset);
  EXPECT_EQ(ua.substr(kModuleHeaderOffset), ub.substr(kModuleHeaderOffset));
}

// The writer scrambles what goes to disk, but the caller's buffer must come back unchanged because
// the caller may still need it.
TEST_F(ModuleWriterTest, WriteScrambledAtLeavesTheCallersBytes) {
  const std::string path = Path("w.bin");
  const win::HANDLE out = win::CreateFileW(win::LinuxToWindowsPath(path).c_str(), win::GENERIC_WRITE, 0, nullptr,
                                           win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_NE(out, win::INVALID_HANDLE_VALUE);
  ModuleFileHeader fh{};
  fh.scramble_key = 77;
  Bytes bytes = {1, 2, 3, 4, 5, 6, 7};
  const Bytes original = bytes;
  EXPECT_EQ(WriteScrambledAt(out, bytes.data(), 7, 10, fh), 7);
  EXPECT_EQ(bytes, original);
  win::CloseHandle(out);
  const std::string file = testing::ReadFileBytes(path);
  // Seven bytes written at offset 10 of an empty file make it 17 bytes long.
  ASSERT_EQ(file.size(), 17u);
  Bytes back(file.begin() + 10, file.end());
  // The position is spelled out as offset + 256 * key, here 10 + 19712 = 19722, and so checks the
  // formula without the shared helper.
  ScrambleBuffer(back.data(), 10 + 256 * 77, 7);
  EXPECT_EQ(back, original);
}

// Covers a handle without write access and an invalid one. Both must end in the failure code and
// not in a partial success.
TEST_F(ModuleWriterTest, FailedWritesGiveResult6) {
  const std::string path = Path("ro.bin");
  ASSERT_TRUE(testing::WriteFileBytes(path, "x"));
  // A handle opened for reading only cannot be written.
  const win::HANDLE in = win::CreateFileW(win::LinuxToWindowsPath(path).c_str(), win::GENERIC_READ,
                                          win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  ASSERT_NE(in, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteModuleFile(0, SampleHeader(), SampleChunks(), 1, in), kModuleWriteFailed);
  win::CloseHandle(in);
  EXPECT_EQ(WriteModuleFile(0, SampleHeader(), SampleChunks(), 1, win::INVALID_HANDLE_VALUE), kModuleWriteFailed);
}

TEST(ModuleWriter, PackChunkStripsTheZlibWrapping) {
  const Bytes data(5000, 'q');
  Bytes stored;
  // Set to a value that is no method, so the check for 1 shows that PackChunk stored it.
  std::uint8_t method = 9;
  ASSERT_TRUE(PackChunk(0, data, &stored, &method));
  EXPECT_EQ(method, 1);
  Bytes out(data.size());
  std::size_t produced = 0, consumed = 0;
  // InflateRaw expects plain deflate data. A zlib header left in front would upset the decoding,
  // and a checksum left at the end would make consumed smaller than the stored size.
  ASSERT_EQ(InflateRaw(stored.data(), stored.size(), out.data(), out.size(), &produced, &consumed),
            InflateStatus::kOk);
  EXPECT_EQ(consumed, stored.size());  // no trailer left behind
  EXPECT_EQ(out, data);
}

TEST(ModuleWriter, KeysAreFifteenBits) {
  // 32767 is 2^15 - 1, the largest 15-bit value. The keys are drawn anew each time, so a few draws
  // are tested against the bound and not against fixed numbers.
  for (int i = 0; i < 3; ++i) EXPECT_LE(DrawScrambleKey(), 32767u);
}

}  // namespace
}  // namespace orvex
