/*
 * Loads written module files into guest memory and checks the resulting blocks, the record and the
 * result code, then does the same for compiled files and for modules that are bound to an engine
 * CPU. Most tests build chunks, write them as a base and perhaps a companion, load them and
 * compare the guest blocks with contents relocated by the tests themselves. The guest space is
 * shared by the whole process, so the fixtures note its allocated bytes at the start and the tests
 * check that the count returns there. Because of that, a loaded record has to be released before
 * the next case begins. The compile and lifecycle fixtures build on the loader fixture and reuse
 * its writing helpers.
 */
#include "scanner/engine/module_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"
#include "tests/scanner/module_files.h"
#include "tests/support/test_root.h"
#include "scanner/engine/binding.h"
#include "tools/patch_maker.h"

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;
using enginecpu::GuestSpace;

using testing::Val;

// The copy makes this work at an unaligned address, which relocation offsets may give. It reads in
// host byte order and so matches Le32 only on a little-endian host.
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The lowest byte comes first, whatever the host's order: Le32({4, 8}) gives 4, 0, 0, 0, 8, 0, 0,
// 0.
Bytes Le32(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return out;
}

// The running CRC starts at 0, the same start for the patched CRCs the tests put in and the chunk
// CRCs they compare.
std::uint32_t Crc(const Bytes& b) { return Crc32Update(b.data(), b.size(), 0); }

// A patch routine in 32-bit x86: copies the base into the output (at most
// the capacity) and returns the count. Its first instruction loads a data
// word through an absolute address at offset 2, which only the UNPR
// relocation makes reachable; unrelocated, the load faults.
Bytes CopyingPatchRoutine() {
  // After the two pushes and the return address the first argument is at esp+12. The base and its
  // length are arguments one and two, the output and its capacity five and six; three and four are
  // never read, so the result does not depend on them. The instructions fill exactly 40 bytes,
  // which puts the data word at 40 and makes the routine 44 bytes long. Changing an instruction's
  // length means moving the 40 in the first one too. The plain ret leaves the arguments for the
  // caller to remove.
  return {
      0x8B, 0x15, 40,   0,    0,    0,     // mov edx, [routine + 40]
      0x56,                              // push esi
      0x57,                              // push edi
      0x8B, 0x74, 0x24, 0x0C,            // mov esi, [esp+12]   base
      0x8B, 0x4C, 0x24, 0x10,            // mov ecx, [esp+16]   base length
      0x8B, 0x7C, 0x24, 0x1C,            // mov edi, [esp+28]   output
      0x8B, 0x44, 0x24, 0x20,            // mov eax, [esp+32]   capacity
      0x39, 0xC1,                        // cmp ecx, eax
      0x76, 0x02,                        // jbe +2
      0x89, 0xC1,                        // mov ecx, eax
      0x89, 0xC8,                        // mov eax, ecx
      0xF3, 0xA4,                        // rep movsb
      0x01, 0xD0,                        // add eax, edx        (the data word, 0)
      0x5F,                              // pop edi
      0x5E,                              // pop esi
      0xC3,                              // ret
      0x90,                              // pad
      0,    0,    0,    0,               // data word at 40
  };
}
// Offset 2 is the address operand of the first instruction, after its two opcode bytes. Relocation
// adds the load address to the 40 there: a routine at 0x10000 then reads its word at 0x10028.
const Bytes kCopyingRoutineRelocations = Le32({2});

// Build 4242 is the one CompanionHeader names in base_build, so the two belong together. The
// fields not set are 0, which the whole-struct comparisons count on.
ModuleHeader BaseHeader() {
  ModuleHeader h{};
  std::strcpy(h.version_text, "7.0.1");
  h.build = 4242;
  h.date = PackDate(2025, 12, 31);
  h.flags = 0x00;
  h.valid_until = PackDate(2031, 6, 1);
  return h;
}

// Both the companion flag and the matching base_build are needed for the loader to apply it; the
// tests clear or change one at a time. Build 4300 differs from the base's, so the record shows
// which header won.
ModuleHeader CompanionHeader() {
  ModuleHeader h{};
  std::strcpy(h.version_text, "7.0.2");
  h.build = 4300;
  h.date = PackDate(2026, 2, 3);
  h.flags = kModuleFlagCompanion;
  h.base_build = 4242;
  h.valid_until = PackDate(2032, 1, 1);
  return h;
}

// The patched size and CRC are not set here; companion chunks get them afterwards from the
// contents they should rebuild.
ModuleChunkData Chunk(std::uint32_t tag, Bytes bytes) {
  ModuleChunkData c;
  c.tag = tag;
  c.bytes = std::move(bytes);
  return c;
}

// The same size and seed give the same bytes again, so a test can call this a second time for the
// expected contents instead of keeping a copy.
Bytes CodeLike(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b;
  for (std::size_t i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(rng() % 3 ? i % 251 : rng()));
  return b;
}

// The offsets do not overlap, so the order of the additions does not matter. 29996 is the last one
// at which four bytes still fit into the 30000 bytes of SCNS.
const Bytes kRelocations = Le32({4, 8, 100, 29996});

// The tests rely on this order: index 0 is SCNS, 1 is RELO and 2 is STRS, and companions list
// their patches in the same sequence. Two chunks inserted in front move SCNS to 2 and STRS to 4.
std::vector<ModuleChunkData> BaseChunks() {
  return {Chunk(kChunkTagSCNS, CodeLike(30000, 3)), Chunk(kChunkTagRELO, kRelocations),
          Chunk(kChunkTagSTRS, Bytes(300, 'S'))};
}

// The SCNS bytes as loaded at `address`: every relocation has it added.
Bytes Relocated(Bytes code, const Bytes& relocations, std::uint32_t address) {
  // Whole words only: a list of five bytes applies its first offset and ignores the stray one, as
  // the loader is expected to do.
  for (std::size_t i = 0; i + 4 <= relocations.size(); i += 4) {
    const std::uint32_t offset = U32(&relocations[i]);
    // The addition wraps at 32 bits, so passing 0 minus the load address takes an earlier
    // relocation out again.
    const std::uint32_t v = U32(&code[offset]) + address;
    std::memcpy(&code[offset], &v, 4);
  }
  return code;
}

// The size comes from the block itself, so comparing the result with expected bytes also checks
// the length. An address without a host pointer gives an empty vector.
Bytes GuestBytes(GuestAddress address) {
  GuestSpace& space = GuestSpace::Instance();
  const std::uint32_t size = space.BlockSize(address);
  const auto* p = static_cast<const std::uint8_t*>(space.HostPointer(address, size));
  return p ? Bytes(p, p + size) : Bytes();
}

// Holds the guest memory count against which leaks are measured. The helpers write under the test
// root and pass Windows-style paths to the loader.
class ModuleLoaderTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The delay outlives the test, so it is shortened here for opens that fail and TearDown puts
    // the normal value back.
    SetOpenRetryDelayForTesting(1);
    // The CPU's process-wide thunk area is made on its first call; make it
    // now so that it does not count as a leak of the first load.
    auto cpu = enginecpu::EngineCpu::Create();
    ASSERT_NE(cpu, nullptr);
    GuestChunkMemory memory;
    std::uint8_t* ret = memory.Allocate(1, true);
    // 0xC3 is a 32-bit ret, the shortest routine that can be called and come back.
    ret[0] = 0xC3;
    std::uint32_t result = 0;
    ASSERT_EQ(cpu->Call(GuestChunkMemory::AddressOf(ret), {}, &result), enginecpu::CallStatus::kOk);
    memory.Release(ret);
    cpu.reset();
    // Taken last, after the trial block is released and the CPU is gone, so that just the lasting
    // thunk area is part of the baseline.
    start_bytes_ = GuestSpace::Instance().allocated_bytes();
  }
  void TearDown() override {
    SetOpenRetryDelayForTesting(kOpenRetryMilliseconds);
    RootedTest::TearDown();
  }

  // EditChunkHeader unscrambles with key 77, so a file meant for it has to be written with this
  // default key.
  std::string Write(const std::string& name, const ModuleHeader& header, const std::vector<ModuleChunkData>& chunks,
                    std::uint32_t key = 77, std::uint32_t options = 0) {
    const std::string path = Path(name);
    testing::WriteModuleAt(path, options, header, chunks, key);
    return path;
  }

  // An empty companion name becomes a null pointer, which means no companion at all; a name
  // without a file is a different case. The two strings are locals so that the pointers stay valid
  // during the call.
  int Load(const std::string& path, const std::string& companion, EngineModule* record,
           std::uint32_t options = kLoadScannerOptions) {
    const std::u16string base = win::LinuxToWindowsPath(path);
    const std::u16string comp = win::LinuxToWindowsPath(companion);
    return LoadModuleFile(options, base.c_str(), companion.empty() ? nullptr : comp.c_str(), record);
  }

  // Loads into a fresh record; on failure, checks that nothing was kept.
  int LoadFresh(const std::string& path, const std::string& companion, EngineModule* record) {
    // Clears the whole record, so that the byte comparison after a failure has a known state to
    // compare with.
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    const int result = Load(path, companion, record);
    if (result != 0) {
      EngineModule zero{};
      EXPECT_EQ(std::memcmp(record, &zero, sizeof(zero)), 0) << "record changed by a failed load";
      // Compares with the count at the start of the test, so this helper fits only while no other
      // module is loaded. Tests that keep a block call Load directly.
      EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_) << "guest memory leaked";
    }
    return result;
  }

  // An address of 0 means there is no block. Zeroing the record afterwards makes this usable after
  // a failed load and harmless when called twice.
  void Release(EngineModule* record) {
    if (record->scns_base) GuestSpace::Instance().Release(record->scns_base);
    if (record->strings_base) GuestSpace::Instance().Release(record->strings_base);
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
  }

  std::uint64_t start_bytes_ = 0;
};

// Loads one module under several keys, once with stored chunks, and expects the same header, code
// and strings each time. The keys include 0 and the largest 32-bit value.
TEST_F(ModuleLoaderTest, RoundTripThroughTheWriter) {
  std::vector<ModuleChunkData> chunks = BaseChunks();
  // UNPC and UNPR are read and then released with the load.
  chunks.insert(chunks.begin(), {Chunk(kChunkTagUNPC, CopyingPatchRoutine()),
                                 Chunk(kChunkTagUNPR, kCopyingRoutineRelocations)});
  struct Case {
    std::uint32_t key;
    std::uint32_t options;
  };
  const Case cases[] = {{0, 0}, {1, kWriteStoredChunks}, {32767, 0}, {0x01234567u, 0}, {0xFFFFFFFFu, 0}};
  Bytes first_code;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EngineModule record;
    ASSERT_EQ(LoadFresh(Write("orvex.000", BaseHeader(), chunks, c.key, c.options), "", &record), 0);
    ModuleHeader expected = BaseHeader();
    // The loader is expected to leave crc at 0 in the record, unlike the header read straight from
    // the file, so the expected header must have it cleared.
    expected.crc = 0;
    EXPECT_EQ(std::memcmp(&record.header, &expected, sizeof(expected)), 0);
    // UNPC and UNPR stand in front here, so SCNS is chunk 2 and STRS chunk 4.
    EXPECT_EQ(GuestBytes(record.scns_base), Relocated(chunks[2].bytes, kRelocations, record.scns_base));
    EXPECT_EQ(GuestBytes(record.strings_base), chunks[4].bytes);
    EXPECT_EQ(record.interface_ptr, 0u);
    EXPECT_EQ(record.entry_block, 0u);
    // Only SCNS and STRS stay.
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_ + 30000 + 300);
    // Another key or stored chunks load the same module.
    const Bytes code = Relocated(GuestBytes(record.scns_base), kRelocations, 0u - record.scns_base);
    // The load address may differ between runs, so the relocated code cannot be compared directly.
    // The line above takes the address out again, and the first case serves as the reference for
    // the later ones.
    if (first_code.empty()) first_code = code;
    EXPECT_EQ(code, first_code);
    Release(&record);
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
  }
}

// RELO and STRS are optional: without the first the code stays as it was written, and without the
// second strings_base is 0.
TEST_F(ModuleLoaderTest, ModuleWithoutRelocationsOrStringsLoadsAsStored) {
  const Bytes code = CodeLike(5000, 9);
  EngineModule record;
  ASSERT_EQ(LoadFresh(Write("orvex.000", BaseHeader(), {Chunk(kChunkTagSCNS, code)}), "", &record), 0);
  EXPECT_EQ(GuestBytes(record.scns_base), code);
  EXPECT_EQ(record.strings_base, 0u);
  Release(&record);
}

// Byte surgery on a written file.
void Flip(std::string& f, std::size_t at) { f[at] ^= 0x20; }

// The file header is not scrambled, so it can be copied out and back as it is. With fix_crc the
// CRC is made to fit again, and the loader then has to judge the edited field itself.
void EditFileHeader(std::string& f, const std::function<void(ModuleFileHeader&)>& edit, bool fix_crc) {
  ModuleFileHeader h;
  std::memcpy(&h, f.data() + kModuleFileHeaderOffset, sizeof(h));
  edit(h);
  if (fix_crc) h.crc = ModuleFileHeaderCrc(h);
  std::memcpy(f.data() + kModuleFileHeaderOffset, &h, sizeof(h));
}

// Rewrites chunk header `index` of a file written with key 77, CRC fixed.
void EditChunkHeader(std::string& f, std::size_t index, const std::function<void(ModuleChunkHeader&)>& edit) {
  // Headers stand next to each other and are scrambled by their own file offset, so any one can be
  // reached alone: index 2 is 66 bytes into the table.
  const std::uint32_t at = kModuleChunkTableOffset + static_cast<std::uint32_t>(index * sizeof(ModuleChunkHeader));
  ModuleChunkHeader h;
  std::memcpy(&h, f.data() + at, sizeof(h));
  // Scrambling twice at the same position gives the plain bytes back, so the same call serves both
  // directions.
  ScrambleBuffer(&h, ModuleScramblePosition(at, 77), sizeof(h));
  edit(h);
  // The CRC covers the plain header, so it is made after the edit and before the header is
  // scrambled again. Otherwise a case would report a bad CRC and never reach the edited field.
  h.header_crc = ModuleChunkHeaderCrc(h);
  ScrambleBuffer(&h, ModuleScramblePosition(at, 77), sizeof(h));
  std::memcpy(f.data() + at, &h, sizeof(h));
}

// The chunks are what the writer is given, for files that are well formed but odd; edit changes
// the bytes afterwards, for files the writer would not produce.
struct Damage {
  const char* name;
  std::vector<ModuleChunkData> chunks;
  std::function<void(std::string&)> edit;  // may be empty
  int result;
};

TEST_F(ModuleLoaderTest, DamagedAndOddFilesGiveTheirResult) {
  // Hands a fresh copy of the base chunks to the change, so that no case sees another's edits.
  const auto with = [](std::function<void(std::vector<ModuleChunkData>&)> change) {
    std::vector<ModuleChunkData> chunks = BaseChunks();
    change(chunks);
    return chunks;
  };
  // A relocation needs four bytes inside SCNS: 29996 + 4 = 30000 fits, 29997 + 4 does not. For
  // 0xFFFFFFFE the sum wraps to 2 in 32 bits, so a bounds check made that way would wrongly accept
  // it. An unknown tag is passed over. Two SCNS chunks load, and the count after the release shows
  // that just one block was kept.
  const std::vector<Damage> cases = {
      {"intact", BaseChunks(), nullptr, 0},
      {"shorter than 276 bytes", BaseChunks(), [](std::string& f) { f.resize(275); }, 1},
      {"module header cut", BaseChunks(), [](std::string& f) { f.resize(330); }, 1},
      {"version 3 with a wrong CRC", BaseChunks(),
       [](std::string& f) { EditFileHeader(f, [](ModuleFileHeader& h) { h.version = 3; }, false); }, 2},
      {"other magic with its CRC", BaseChunks(),
       [](std::string& f) { EditFileHeader(f, [](ModuleFileHeader& h) { h.magic ^= 1; }, true); }, 1},
      {"table without NULL", BaseChunks(), [](std::string& f) { f.resize(kModuleChunkTableOffset + 3 * 33 + 5); },
       1},
      {"last chunk cut", BaseChunks(), [](std::string& f) { f.resize(f.size() - 1); }, 1},
      // Found as a short read before gigabytes are taken for it.
      {"stored size beyond the file", BaseChunks(),
       [](std::string& f) { EditChunkHeader(f, 2, [](ModuleChunkHeader& h) { h.stored_size = 0xF0000000u; }); }, 1},
      {"chunk data in the banner", BaseChunks(),
       [](std::string& f) { EditChunkHeader(f, 2, [](ModuleChunkHeader& h) { h.file_offset = 0; }); }, 1},
      {"zero-size STRS", with([](auto& c) { c[2].bytes.clear(); }), nullptr, 4},
      {"zero-size SCNS", with([](auto& c) { c[0].bytes.clear(); }), nullptr, 4},
      {"no SCNS", with([](auto& c) { c.erase(c.begin()); }), nullptr, 1},
      {"relocation of the last four bytes", with([](auto& c) { c[1].bytes = Le32({29996}); }), nullptr, 0},
      {"relocation three bytes from the end", with([](auto& c) { c[1].bytes = Le32({29997}); }), nullptr, 1},
      {"relocation at the end", with([](auto& c) { c[1].bytes = Le32({30000}); }), nullptr, 1},
      {"relocation far outside", with([](auto& c) { c[1].bytes = Le32({0xFFFFFFFEu}); }), nullptr, 1},
      {"relocation list with a stray byte", with([](auto& c) { c[1].bytes = {4, 0, 0, 0, 9}; }), nullptr, 0},
      {"UNPR without UNPC", with([](auto& c) { c.insert(c.begin(), Chunk(kChunkTagUNPR, Le32({0}))); }), nullptr,
       1},
      {"UNPR outside UNPC",
       with([](auto& c) {
         // The routine is 44 bytes long, so a word at 42 would end at 46, two bytes past it.
         c.insert(c.begin(), {Chunk(kChunkTagUNPC, CopyingPatchRoutine()), Chunk(kChunkTagUNPR, Le32({42}))});
       }),
       nullptr, 1},
      {"unknown chunk", with([](auto& c) { c.push_back(Chunk(0x31323334u, Bytes(40, 1))); }), nullptr, 0},
      {"two SCNS chunks", with([](auto& c) { c.push_back(Chunk(kChunkTagSCNS, CodeLike(30000, 4))); }), nullptr, 0},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("orvex.000", BaseHeader(), c.chunks);
    // An empty function means the file is loaded as the writer left it.
    if (c.edit) {
      std::string file = testing::ReadFileBytes(path);
      c.edit(file);
      ASSERT_TRUE(testing::WriteFileBytes(path, file));
    }
    EngineModule record;
    EXPECT_EQ(LoadFresh(path, "", &record), c.result);
    // Runs after failures too: LoadFresh has then left a zeroed record, for which there is nothing
    // to release.
    Release(&record);
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
  }
}

// A base that cannot be opened has its own result, apart from 1 for damage. LoadFresh also checks
// that the record and the guest memory are as before.
TEST_F(ModuleLoaderTest, MissingBaseGives3) {
  EngineModule record;
  EXPECT_EQ(LoadFresh(Path("orvex.000"), "", &record), 3);
}

// Stored chunks, so that every byte after the banner is covered by a CRC
// (a DEFLATE stream may have bits that do not count).
TEST_F(ModuleLoaderTest, EveryFlippedByteIsDamageAndTheBannerIsNot) {
  // Small chunks keep this affordable, since the whole file is written and loaded once for each of
  // its bytes.
  std::vector<ModuleChunkData> chunks = {Chunk(kChunkTagSCNS, CodeLike(200, 5)), Chunk(kChunkTagRELO, Le32({4})),
                                         Chunk(kChunkTagSTRS, Bytes(20, 's'))};
  const std::string path = Write("orvex.000", BaseHeader(), chunks, 31, kWriteStoredChunks);
  const std::string good = testing::ReadFileBytes(path);
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string file = good;
    Flip(file, i);
    ASSERT_TRUE(testing::WriteFileBytes(path, file));
    const bool version = i >= kModuleFileHeaderOffset + 4 && i < kModuleFileHeaderOffset + 8;
    // Flips in the banner must not matter. Bytes 4 to 7 of the file header hold the version and
    // give 2, and a flip at any later or earlier place after the banner gives 1.
    const int expected = i < kModuleBannerSize ? 0 : version ? 2 : 1;
    EngineModule record;
    ASSERT_EQ(LoadFresh(path, "", &record), expected) << "byte " << i;
    // Needed for the banner cases, which really load a module on each pass.
    Release(&record);
  }
}

// Companion chunks: a patch for each base chunk (not UNPC or UNPR) that
// rebuilds `targets`, with the patched size and CRC in its header.
std::vector<ModuleChunkData> CompanionChunks(const std::vector<ModuleChunkData>& base,
                                             const std::vector<Bytes>& targets, ChunkPatchMode mode) {
  std::vector<ModuleChunkData> out;
  // Counts just the chunks that get a patch, so targets has one entry for each of these in base
  // order and none for UNPC or UNPR.
  std::size_t t = 0;
  for (const ModuleChunkData& b : base) {
    if (b.tag == kChunkTagUNPC || b.tag == kChunkTagUNPR) continue;
    const Bytes& target = targets[t++];
    ModuleChunkData c = Chunk(b.tag, MakeChunkPatch(b.bytes, target, mode));
    c.patched_size = static_cast<std::uint32_t>(target.size());
    c.patched_crc = Crc(target);
    out.push_back(std::move(c));
  }
  return out;
}

// Changes 200 bytes in place and inserts 64 at 20000, so the code grows to 30064 bytes. The
// offsets 4, 8 and 100 lie before the insertion and stay; the last one moves from 29996 to 30060.
// The strings grow from 300 to 350 bytes, so each patched chunk differs in content and two of the
// three in size.
std::vector<Bytes> NewContents() {
  Bytes code = CodeLike(30000, 3);
  for (std::size_t i = 1000; i < 1200; ++i) code[i] ^= 0x5A;
  code.insert(code.begin() + 20000, 64, 0x90);
  return {code, Le32({4, 8, 100, 30060}), Bytes(350, 'T')};
}

// Both patch modes have to lead to the same module, which carries the companion's header.
TEST_F(ModuleLoaderTest, CompanionPatchesEveryChunk) {
  const std::string base = Write("orvex.000", BaseHeader(), BaseChunks());
  const std::vector<Bytes> targets = NewContents();
  for (ChunkPatchMode mode : {ChunkPatchMode::kPlain, ChunkPatchMode::kWordDifference}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The companion has key 999 and the base 77, so each file must be unscrambled with the key
    // from its own file header.
    const std::string companion =
        Write("orvexupd.000", CompanionHeader(), CompanionChunks(BaseChunks(), targets, mode), 999);
    EngineModule record;
    ASSERT_EQ(LoadFresh(base, companion, &record), 0);
    ModuleHeader expected = CompanionHeader();
    expected.crc = 0;
    EXPECT_EQ(std::memcmp(&record.header, &expected, sizeof(expected)), 0);
    // The patched code is relocated by the patched list, so patches have to be applied to both
    // chunks before any relocation is done.
    EXPECT_EQ(GuestBytes(record.scns_base), Relocated(targets[0], targets[1], record.scns_base));
    EXPECT_EQ(GuestBytes(record.strings_base), targets[2]);
    Release(&record);
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
  }
}

// There are two kinds of failure. A companion whose headers do not fit or are damaged is left out
// and the base loads alone with result 0. Once its headers are accepted, a bad chunk fails the
// whole load, and the loader does not fall back to the base.
TEST_F(ModuleLoaderTest, CompanionRulesAndFailures) {
  const std::string base = Write("orvex.000", BaseHeader(), BaseChunks());
  const std::vector<Bytes> targets = NewContents();
  const auto good_chunks = [&] { return CompanionChunks(BaseChunks(), targets, ChunkPatchMode::kPlain); };
  // patched tells which contents a successful load must show, the rebuilt ones or the base's own;
  // it has no meaning when result is not 0.
  struct Case {
    const char* name;
    ModuleHeader header;
    std::vector<ModuleChunkData> chunks;
    std::function<void(std::string&)> edit;
    int result;
    bool patched;
  };
  ModuleHeader other_build = CompanionHeader();
  other_build.base_build = 4241;
  ModuleHeader flag_clear = CompanionHeader();
  flag_clear.flags = 0;
  std::vector<ModuleChunkData> wrong_tag = good_chunks();
  // The second patch now claims STRS while the base has RELO there, which shows that patches are
  // matched by position and that the tag must agree.
  wrong_tag[1].tag = kChunkTagSTRS;
  std::vector<ModuleChunkData> wrong_crc = good_chunks();
  wrong_crc[0].patched_crc ^= 1;
  std::vector<ModuleChunkData> short_table = good_chunks();
  short_table.pop_back();
  std::vector<ModuleChunkData> small_size = good_chunks();
  // One byte less than the patch produces, so the rebuilt code cannot fit the declared size.
  small_size[0].patched_size -= 1;
  std::vector<ModuleChunkData> zero_size = good_chunks();
  zero_size[2].patched_size = 0;
  // Byte 270 lies in the file header (256 to 275) and byte 300 in the module header (276 to 396),
  // so both leave the companion out. The flips in the chunk table and in the data at the end come
  // after the headers were accepted and give 1.
  const std::vector<Case> cases = {
      {"good", CompanionHeader(), good_chunks(), nullptr, 0, true},
      {"of another build", other_build, good_chunks(), nullptr, 0, false},
      {"companion flag clear", flag_clear, good_chunks(), nullptr, 0, false},
      {"file header damaged", CompanionHeader(), good_chunks(), [](std::string& f) { Flip(f, 270); }, 0, false},
      {"version 3", CompanionHeader(), good_chunks(),
       [](std::string& f) { EditFileHeader(f, [](ModuleFileHeader& h) { h.version = 3; }, true); }, 0, false},
      {"module header damaged", CompanionHeader(), good_chunks(), [](std::string& f) { Flip(f, 300); }, 0, false},
      {"tag differs", CompanionHeader(), wrong_tag, nullptr, 1, false},
      {"patched CRC differs", CompanionHeader(), wrong_crc, nullptr, 1, false},
      {"patched size too small", CompanionHeader(), small_size, nullptr, 1, false},
      {"patched size 0", CompanionHeader(), zero_size, nullptr, 4, false},
      // The NULL header then stands where STRS's patch should be.
      {"fewer chunks than the base", CompanionHeader(), short_table, nullptr, 1, false},
      {"chunk header damaged", CompanionHeader(), good_chunks(),
       [](std::string& f) { Flip(f, kModuleChunkTableOffset + 33 + 3); }, 1, false},
      {"chunk data damaged", CompanionHeader(), good_chunks(), [](std::string& f) { Flip(f, f.size() - 3); }, 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string companion = Write("orvexupd.000", c.header, c.chunks, 5);
    if (c.edit) {
      std::string file = testing::ReadFileBytes(companion);
      c.edit(file);
      ASSERT_TRUE(testing::WriteFileBytes(companion, file));
    }
    EngineModule record;
    ASSERT_EQ(LoadFresh(base, companion, &record), c.result);
    if (c.result == 0) {
      const Bytes code = c.patched ? targets[0] : BaseChunks()[0].bytes;
      const Bytes& relocations = c.patched ? targets[1] : kRelocations;
      EXPECT_EQ(GuestBytes(record.scns_base), Relocated(code, relocations, record.scns_base));
      // The build number shows whose header was kept, apart from the contents.
      EXPECT_EQ(Val(record.header.build), c.patched ? 4300u : 4242u);
    }
    Release(&record);
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
  }
  // A companion that is not there is left out.
  EngineModule record;
  ASSERT_EQ(LoadFresh(base, Path("orvexupd.000.missing"), &record), 0);
  EXPECT_EQ(Val(record.header.build), 4242u);
  Release(&record);
}

// With UNPR applied, chunks are rebuilt by the module's routine: here one
// that copies the base whatever the patch says, which our own patcher would
// not do.
TEST_F(ModuleLoaderTest, ModulePatchRoutineRebuildsChunksOnceRelocated) {
  const std::vector<ModuleChunkData> plain = BaseChunks();
  std::vector<ModuleChunkData> routine_first = plain;
  routine_first.insert(routine_first.begin(), {Chunk(kChunkTagUNPC, CopyingPatchRoutine()),
                                               Chunk(kChunkTagUNPR, kCopyingRoutineRelocations)});
  std::vector<ModuleChunkData> without_unpr = plain;
  // Without UNPR the routine must not be used, so these patches go to our own patcher and fail as
  // if there were no routine.
  without_unpr.insert(without_unpr.begin(), Chunk(kChunkTagUNPC, CopyingPatchRoutine()));
  std::vector<ModuleChunkData> faulting = plain;
  // 0x0F 0x0B is ud2, which faults as soon as it runs. The relocation touches just the four bytes
  // after it, so UNPR itself is valid and the failure comes from the call.
  faulting.insert(faulting.begin(),
                  {Chunk(kChunkTagUNPC, {0x0F, 0x0B, 0, 0, 0, 0}), Chunk(kChunkTagUNPR, Le32({2}))});

  // Patches that rebuild nothing of the base: eight literal bytes each.
  std::vector<ModuleChunkData> companion_chunks;
  for (const ModuleChunkData& b : plain) {
    // Applied as written, such a patch gives eight bytes, which is neither the 30000, 16 nor 300
    // bytes that are declared. Our patcher therefore has to fail.
    ChunkPatchBuilder builder(ChunkPatchMode::kPlain);
    for (int i = 0; i < 8; ++i) builder.Literal('x');
    ModuleChunkData c = Chunk(b.tag, builder.bytes());
    c.patched_size = static_cast<std::uint32_t>(b.bytes.size());
    // The routine copies the base, so the expected size and CRC are those of the base chunk
    // itself.
    c.patched_crc = Crc(b.bytes);
    companion_chunks.push_back(std::move(c));
  }
  const std::string companion = Write("orvexupd.000", CompanionHeader(), companion_chunks, 6);

  struct Case {
    const char* name;
    std::vector<ModuleChunkData> base;
    int result;
  };
  const Case cases[] = {
      {"routine relocated by UNPR", routine_first, 0},
      {"routine without UNPR: our patcher", without_unpr, 1},
      {"no routine: our patcher", plain, 1},
      {"routine that faults", faulting, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = Write("orvex.000", BaseHeader(), c.base, 8);
    EngineModule record;
    ASSERT_EQ(LoadFresh(base, companion, &record), c.result);
    if (c.result == 0) {
      EXPECT_EQ(GuestBytes(record.scns_base), Relocated(plain[0].bytes, kRelocations, record.scns_base));
      EXPECT_EQ(GuestBytes(record.strings_base), plain[2].bytes);
      // The contents equal the base's, so the companion's build number is what proves that it was
      // applied.
      EXPECT_EQ(Val(record.header.build), 4300u);
    }
    Release(&record);
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
  }
}

// A record that already has strings keeps them over a reload, which is allowed only for a module
// of the same build; another build gives 5. The strings' address must stay the same throughout.
TEST_F(ModuleLoaderTest, KeptStringsSurviveAReload) {
  const std::string base = Write("orvex.000", BaseHeader(), BaseChunks());
  EngineModule record;
  ASSERT_EQ(LoadFresh(base, "", &record), 0);
  const GuestAddress strings = record.strings_base;
  const GuestAddress first_code = record.scns_base;
  // Leaves a record with strings and no code, the state from which a reload starts.
  GuestSpace::Instance().Release(first_code);
  record.scns_base = 0;
  // The kept strings are still allocated, so this count and not start_bytes_ is what each reload
  // has to return to.
  const std::uint64_t with_strings = GuestSpace::Instance().allocated_bytes();

  struct Case {
    const char* name;
    bool with_companion;
    std::uint32_t options;
    std::uint32_t build;
    int result;
  };
  ModuleHeader other = BaseHeader();
  other.build = 4243;
  const std::string other_build = Write("other.000", other, BaseChunks());
  const std::string companion =
      Write("orvexupd.000", CompanionHeader(), CompanionChunks(BaseChunks(), NewContents(), ChunkPatchMode::kPlain));
  const Case cases[] = {
      {"same build", false, kLoadScannerOptions, 4242, 0},
      {"option 2 reads STRS, the kept one stays", false, kLoadScannerOptions | kLoadReplaceStrings, 4242, 0},
      {"other build", false, kLoadScannerOptions, 4243, 5},
      // STRS's patch header is passed over; the companion's build differs.
      {"with a companion", true, kLoadScannerOptions, 4242, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, so the record with the kept strings stays as it is for the next
    // one.
    EngineModule copy = record;
    const int result = Load(c.build == 4242 ? base : other_build, c.with_companion ? companion : "", &copy, c.options);
    ASSERT_EQ(result, c.result);
    EXPECT_EQ(copy.strings_base, strings);
    if (result == 0) {
      EXPECT_NE(copy.scns_base, 0u);
      // Just the new code is released; the strings are shared by all the copies and by record.
      GuestSpace::Instance().Release(copy.scns_base);
    } else {
      // A refused reload leaves the record as it was, with the kept strings still in it.
      EXPECT_EQ(std::memcmp(&copy, &record, sizeof(copy)), 0);
    }
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), with_strings);
  }
  // With the companion's build in the record, the companion applies and
  // its STRS patch is skipped with the base's STRS.
  record.header.build = 4300;
  ASSERT_EQ(Load(base, companion, &record), 0);
  EXPECT_EQ(record.strings_base, strings);
  // Code and relocations come from the companion although the strings remain the old ones.
  EXPECT_EQ(GuestBytes(record.scns_base), Relocated(NewContents()[0], NewContents()[1], record.scns_base));
  Release(&record);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

// Compiled files: a base and a companion made into one complete file.
class ModuleCompileTest : public ModuleLoaderTest {
 protected:
  // The output handle is opened by the caller and closed before the result is returned, so that
  // the tests can open the file again. As in Load, an empty companion name is passed as null.
  int Compile(const std::string& base, const std::string& companion, const std::string& out_name,
              std::uint32_t options = 0) {
    const std::u16string out = win::LinuxToWindowsPath(Path(out_name));
    const win::HANDLE file =
        win::CreateFileW(out.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
    EXPECT_NE(file, win::INVALID_HANDLE_VALUE);
    const std::u16string b = win::LinuxToWindowsPath(base);
    const std::u16string c = win::LinuxToWindowsPath(companion);
    const int result = CompileModuleFile(options, b.c_str(), companion.empty() ? nullptr : c.c_str(), file);
    win::CloseHandle(file);
    return result;
  }
  // The chunk headers of a written file, NULL included.
  std::vector<ModuleChunkHeader> ChunkHeaders(const std::string& name) {
    std::vector<ModuleChunkHeader> headers;
    const win::HANDLE file = OpenFileRetrying(win::LinuxToWindowsPath(Path(name)).c_str());
    EXPECT_NE(file, win::INVALID_HANDLE_VALUE);
    ModuleFileHeader file_header;
    ModuleHeader header;
    std::uint32_t position = 0;
    EXPECT_EQ(ReadModuleFileHeader(file, &position, &file_header), 0);
    EXPECT_EQ(ReadModuleHeader(file, &position, file_header, &header), 0);
    // A failed read ends the loop as well, and the list then lacks its NULL header, so the tests'
    // checks on the count would fail.
    for (;;) {
      ModuleChunkHeader chunk;
      if (ReadChunkHeader(file, &position, &chunk, file_header) != 0) break;
      headers.push_back(chunk);
      if (chunk.tag == kChunkTagNULL) break;
    }
    win::CloseHandle(file);
    return headers;
  }
};

TEST_F(ModuleCompileTest, ABaseAloneCompilesToTheSameModuleUnderANewKey) {
  std::vector<ModuleChunkData> chunks = BaseChunks();
  chunks.insert(chunks.begin(), {Chunk(kChunkTagUNPC, CopyingPatchRoutine()),
                                 Chunk(kChunkTagUNPR, kCopyingRoutineRelocations)});
  const std::string base = Write("orvex.000", BaseHeader(), chunks, 12345, kWriteStoredChunks);
  // Neither a missing file nor a base that is no companion applies.
  for (const std::string& companion : {std::string(), Path("none.000"), base}) {
    // The base serves as its own companion in the last round and is ignored, because its companion
    // flag is clear.
    SCOPED_TRACE(companion);
    ASSERT_EQ(Compile(base, companion, "compiled.000"), 0);
    const std::string file = testing::ReadFileBytes(Path("compiled.000"));
    ModuleFileHeader file_header;
    std::memcpy(&file_header, file.data() + kModuleFileHeaderOffset, sizeof(file_header));
    // The compiler picks a key of its own, which must lie below 32768; the base's key 12345 is not
    // compared with it.
    EXPECT_LT(Val(file_header.scramble_key), 32768u);
    // The banner ends in a line break, its last two bytes before the file header at 256.
    EXPECT_EQ(std::string(file.data() + 254, 2), "\r\n");
    const std::vector<ModuleChunkHeader> headers = ChunkHeaders("compiled.000");
    ASSERT_EQ(headers.size(), chunks.size() + 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(Val(headers[i].tag), chunks[i].tag);
      // The base was written with stored chunks, so method 1 shows that the data was packed anew
      // and not copied.
      EXPECT_EQ(Val(headers[i].method), 1) << "recompressed";
      EXPECT_EQ(Val(headers[i].crc), Crc(chunks[i].bytes));
    }
    // Data follows the table without gaps.
    EXPECT_EQ(Val(headers[0].file_offset), kModuleChunkTableOffset + 33 * headers.size());
    for (std::size_t i = 1; i < chunks.size(); ++i)
      EXPECT_EQ(Val(headers[i].file_offset), headers[i - 1].file_offset + headers[i - 1].stored_size);
    EngineModule record;
    // The compiled file has to load without any companion.
    ASSERT_EQ(LoadFresh(Path("compiled.000"), "", &record), 0);
    EXPECT_EQ(GuestBytes(record.scns_base), Relocated(chunks[2].bytes, kRelocations, record.scns_base));
    EXPECT_EQ(GuestBytes(record.strings_base), chunks[4].bytes);
    ModuleHeader expected = BaseHeader();
    expected.crc = 0;
    EXPECT_EQ(std::memcmp(&record.header, &expected, sizeof(expected)), 0);
    Release(&record);
  }
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

TEST_F(ModuleCompileTest, ACompanionsPatchesAreAppliedAndItsHeaderKeptWithTheBaseFlags) {
  ModuleHeader base_header = BaseHeader();
  // A bit the companion's header does not have, so the flags show which of the two headers they
  // came from.
  base_header.flags = 0x80;
  const std::string base = Write("orvex.000", base_header, BaseChunks());
  const std::vector<Bytes> targets = NewContents();
  const std::string companion =
      Write("orvexupd.000", CompanionHeader(), CompanionChunks(BaseChunks(), targets, ChunkPatchMode::kWordDifference));
  ASSERT_EQ(Compile(base, companion, "compiled.000", kWriteStoredChunks), 0);
  const std::vector<ModuleChunkHeader> headers = ChunkHeaders("compiled.000");
  // Three chunks and the NULL header.
  ASSERT_EQ(headers.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Val(headers[i].method), 0);
    // A stored chunk takes as much room in the file as it does unpacked, and here that is the
    // patched size, not the base's.
    EXPECT_EQ(Val(headers[i].stored_size), Val(headers[i].unpacked_size));
    EXPECT_EQ(Val(headers[i].unpacked_size), targets[i].size());
    EXPECT_EQ(Val(headers[i].crc), Crc(targets[i]));
  }
  EngineModule record;
  ASSERT_EQ(LoadFresh(Path("compiled.000"), "", &record), 0);
  ModuleHeader expected = CompanionHeader();
  // The companion's flags must not be carried over: with its companion flag set the file could no
  // longer stand as a complete base.
  expected.flags = 0x80;
  expected.crc = 0;
  EXPECT_EQ(std::memcmp(&record.header, &expected, sizeof(expected)), 0);
  EXPECT_FALSE(record.header.flags & kModuleFlagCompanion);
  EXPECT_EQ(GuestBytes(record.scns_base), Relocated(targets[0], targets[1], record.scns_base));
  EXPECT_EQ(GuestBytes(record.strings_base), targets[2]);
  Release(&record);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

TEST_F(ModuleCompileTest, TheModulesOwnRoutinePatchesInTheEngineCpu) {
  std::vector<ModuleChunkData> chunks = BaseChunks();
  chunks.insert(chunks.begin(), {Chunk(kChunkTagUNPC, CopyingPatchRoutine()),
                                 Chunk(kChunkTagUNPR, kCopyingRoutineRelocations)});
  const std::string base = Write("orvex.000", BaseHeader(), chunks);
  // Patches our patcher could not apply; the routine copies the base.
  std::vector<ModuleChunkData> companion_chunks;
  for (const ModuleChunkData& b : BaseChunks()) {
    ChunkPatchBuilder builder(ChunkPatchMode::kPlain);
    // Eight literal bytes cannot rebuild any of the chunks, so a successful compile means that the
    // module's own routine ran.
    for (int i = 0; i < 8; ++i) builder.Literal('x');
    ModuleChunkData c = Chunk(b.tag, builder.bytes());
    c.patched_size = static_cast<std::uint32_t>(b.bytes.size());
    c.patched_crc = Crc(b.bytes);
    companion_chunks.push_back(std::move(c));
  }
  const std::string companion = Write("orvexupd.000", CompanionHeader(), companion_chunks);
  ASSERT_EQ(Compile(base, companion, "compiled.000"), 0);
  const std::vector<ModuleChunkHeader> headers = ChunkHeaders("compiled.000");
  // UNPC, UNPR and the three others, with the NULL header at the end. The companion has no patches
  // for the first two, and yet they are carried over.
  ASSERT_EQ(headers.size(), 6u);
  // The routine is written as it came, before UNPR relocated it.
  EXPECT_EQ(Val(headers[0].crc), Crc(CopyingPatchRoutine()));
  EngineModule record;
  ASSERT_EQ(LoadFresh(Path("compiled.000"), "", &record), 0);
  // The compiled file is loaded alone, so the new build number comes from the header stored in it.
  EXPECT_EQ(Val(record.header.build), 4300u);
  EXPECT_EQ(GuestBytes(record.strings_base), BaseChunks()[2].bytes);
  Release(&record);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

TEST_F(ModuleCompileTest, FailuresGiveTheLoadersResultOr6) {
  const std::string base = Write("orvex.000", BaseHeader(), BaseChunks());
  std::vector<ModuleChunkData> bad = CompanionChunks(BaseChunks(), NewContents(), ChunkPatchMode::kPlain);
  // The patch itself is good, but its result no longer matches the declared CRC.
  bad[0].patched_crc ^= 1;
  const std::string bad_companion = Write("bad.000", CompanionHeader(), bad);
  EXPECT_EQ(Compile(Path("missing.000"), "", "out.000"), kModuleNotOpened);
  EXPECT_EQ(Compile(base, bad_companion, "out.000"), kModuleDamaged);
  std::string damaged = testing::ReadFileBytes(base);
  // The fifth byte from the end belongs to the data of the last chunk.
  damaged[damaged.size() - 5] ^= 0x40;
  ASSERT_TRUE(testing::WriteFileBytes(Path("damaged.000"), damaged));
  EXPECT_EQ(Compile(Path("damaged.000"), "", "out.000"), kModuleDamaged);
  // An output that cannot be written.
  const std::u16string b = win::LinuxToWindowsPath(base);
  // The base is intact and the handle is valid, but it was opened for reading, so the first write
  // to it fails. That separates a write failure from the loader's own results.
  const win::HANDLE read_only = win::CreateFileW(b.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                                 win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  EXPECT_EQ(CompileModuleFile(0, b.c_str(), nullptr, read_only), kModuleWriteFailed);
  win::CloseHandle(read_only);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

// The limit of 100 applies to a single block and not to the sum: 33 and 100 bytes are both given,
// 133 in all. A size of 0 and one above the limit give null. Blocks are exactly as long as asked
// for, and AddressOf and BlockAt undo each other.
TEST_F(ModuleLoaderTest, GuestChunkMemoryGivesExactBlocks) {
  GuestChunkMemory memory(100);
  EXPECT_EQ(memory.Allocate(0, false), nullptr);
  EXPECT_EQ(memory.Allocate(101, true), nullptr);
  std::uint8_t* code = memory.Allocate(33, true);
  std::uint8_t* data = memory.Allocate(100, false);
  ASSERT_NE(code, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(GuestChunkMemory::AddressOf(code)), 33u);
  EXPECT_EQ(GuestChunkMemory::BlockAt(GuestChunkMemory::AddressOf(data)), data);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_ + 133);
  memory.Release(code);
  memory.Release(data);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

// An entry-block module in 32-bit x86. Its entry (at offset 64; int3 before
// it) answers (0, 0, out) with *out = its block and the result `start`, and
// (1, 0, 0) by setting the u32 at `stopped` to 1.
constexpr std::uint32_t kEntryOffset = 64;
// The entry code is 35 bytes long, from 64 to 98, so a block at 112 leaves room after it. Longer
// code would need a larger distance here.
constexpr std::uint32_t kBlockOffset = kEntryOffset + 48;

// With refuse the entry returns 1 instead of 0 when it is asked to start. The code is 128 bytes
// long: 64 of int3, the entry padded to 112, and a block of 16.
Bytes EntryBlockCode(GuestAddress stopped, bool refuse) {
  Bytes code(kEntryOffset, 0xCC);
  // This is a full guest address outside the module, known when the code is built, so it needs no
  // relocation. The block's address is an offset in the module and does.
  const Bytes stop = Le32({stopped, 1});
  const Bytes block = Le32({kBlockOffset});
  // The jump skips 14 bytes, from 8 to the stop part at 22. The operand with the block's offset
  // starts at byte 13, the place WriteEntryModule relocates. Both numbers depend on the
  // instruction lengths. On the start path eax is already 0, so setting al to 1 makes the whole
  // result 1.
  const Bytes body = {
      0x8B, 0x44, 0x24, 0x04,                                   // mov eax, [esp+4]
      0x85, 0xC0,                                               // test eax, eax
      0x75, 0x0E,                                               // jnz stop
      0x8B, 0x4C, 0x24, 0x0C,                                   // mov ecx, [esp+12]
      0xBA, block[0], block[1], block[2], block[3],             // mov edx, block (relocated)
      0x89, 0x11,                                               // mov [ecx], edx
      static_cast<std::uint8_t>(refuse ? 0xB0 : 0x31),          // mov al, 1 | xor eax, eax
      static_cast<std::uint8_t>(refuse ? 0x01 : 0xC0),
      0xC3,                                                     // ret
      0xC7, 0x05, stop[0], stop[1], stop[2], stop[3], stop[4], stop[5], stop[6], stop[7],  // stop: mov [stopped], 1
      0x31, 0xC0,                                               // xor eax, eax
      0xC3,                                                     // ret
  };
  code.insert(code.end(), body.begin(), body.end());
  code.resize(kBlockOffset, 0x90);
  // The block: magic, version and room for what the host fills in.
  const Bytes header = {0x41, 0x52, 1, 0};
  code.insert(code.end(), header.begin(), header.end());
  code.resize(kBlockOffset + 16, 0);
  return code;
}

// Adds a guest word that the module's entry sets when it is told to stop, so a test can see from
// outside whether unloading reached the module.
class ModuleLifecycleTest : public ModuleLoaderTest {
 protected:
  void SetUp() override {
    ModuleLoaderTest::SetUp();
    stopped_ = GuestSpace::Instance().Allocate(4, enginecpu::GuestProtection::kReadWrite);
    ASSERT_NE(stopped_, 0u);
    // Taken again so that the stop word is part of the baseline and does not count as a leak.
    start_bytes_ = GuestSpace::Instance().allocated_bytes();
  }
  void TearDown() override {
    // Released while the fixture it was built on is still set up, in the reverse order of SetUp.
    GuestSpace::Instance().Release(stopped_);
    ModuleLoaderTest::TearDown();
  }
  // The flag and entry_offset tell the loader where to call. The single relocation, at 64 + 13 =
  // 77, turns the block's offset into its guest address.
  std::string WriteEntryModule(bool refuse) {
    ModuleHeader header = BaseHeader();
    header.flags = kModuleFlagEntryBlock;
    header.entry_offset = kEntryOffset;
    return Write("orvex.002", header,
                 {Chunk(kChunkTagSCNS, EntryBlockCode(stopped_, refuse)), Chunk(kChunkTagRELO, Le32({kEntryOffset + 13})),
                  Chunk(kChunkTagSTRS, Bytes(64, 0))});
  }
  // Hides the Load of the base fixture. This one goes through LoadModule, which also binds the
  // module by calling its entry, where LoadModuleFile leaves the entry block unset in the tests
  // above.
  int Load(const std::string& path, EngineModule* record) {
    return LoadModule(win::LinuxToWindowsPath(path).c_str(), nullptr, record);
  }
  std::uint32_t stopped() const { return U32(static_cast<const std::uint8_t*>(GuestSpace::Instance().HostPointer(stopped_, 4))); }

  GuestAddress stopped_ = 0;
};

// Binding takes the block address the entry hands out, at offset 112 of the loaded code. Unloading
// calls the entry again, which sets the stop word, and then gives back the memory and clears the
// record.
TEST_F(ModuleLifecycleTest, LoadBindsAndUnloadUnbindsAndReleases) {
  EngineModule record{};
  ASSERT_EQ(Load(WriteEntryModule(false), &record), 0);
  EXPECT_NE(record.scns_base, 0u);
  EXPECT_NE(record.strings_base, 0u);
  EXPECT_EQ(record.entry_block, record.scns_base + kBlockOffset);
  EXPECT_NE(record.cpu, nullptr);
  EXPECT_EQ(stopped(), 0u);
  UnloadModule(&record);
  EXPECT_EQ(stopped(), 1u);
  EngineModule zero{};
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof(zero)), 0);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

// A module whose entry refuses has already been loaded when the failure comes, so its blocks have
// to be released again. Damage and a missing file keep the results of the loader.
TEST_F(ModuleLifecycleTest, FailedLoadOrBindLeavesTheRecordAsItWas) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    int result;
  };
  const Case cases[] = {
      {"entry refuses to start", [&] { return WriteEntryModule(true); }, 4},
      {"damaged file",
       [&] {
         const std::string path = WriteEntryModule(false);
         std::string file = testing::ReadFileBytes(path);
         // Byte 400 lies in the first chunk header, which starts at 397.
         file[400] ^= 1;
         EXPECT_TRUE(testing::WriteFileBytes(path, file));
         return path;
       },
       1},
      {"no file", [&] { return Path("orvex.009"); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineModule record{};
    EXPECT_EQ(Load(c.make(), &record), c.result);
    EngineModule zero{};
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof(zero)), 0);
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
  }
}

// Set by the hook so that the test can tell whether it ran and for which record.
SharedModule* g_hooked = nullptr;
void RecordHook(SharedModule* record) {
  g_hooked = record;
  // The module is still loaded when the hook runs.
  EXPECT_NE(record->module.scns_base, 0u);
}

// The count alone does not end a shared module: at 0 it stays loaded until closing is set. Then no
// new reference is given, and the last release runs the hook, unloads the module and deletes the
// record. Both functions accept null.
TEST_F(ModuleLifecycleTest, SharedRecordLivesUntilTheLastReleaseAfterClosing) {
  g_hooked = nullptr;  // what an earlier run of this test left
  EXPECT_EQ(AcquireModuleRef(nullptr), nullptr);
  ReleaseModuleRef(nullptr);

  auto* shared = new SharedModule{};
  ASSERT_EQ(Load(WriteEntryModule(false), &shared->module), 0);
  shared->pre_unload = RecordHook;
  EXPECT_EQ(AcquireModuleRef(shared), shared);
  EXPECT_EQ(AcquireModuleRef(shared), shared);
  EXPECT_EQ(shared->use_count, 2);
  ReleaseModuleRef(shared);
  ReleaseModuleRef(shared);
  // Not closing: the last release keeps it.
  EXPECT_EQ(shared->use_count, 0);
  EXPECT_EQ(g_hooked, nullptr);
  EXPECT_EQ(stopped(), 0u);

  EXPECT_EQ(AcquireModuleRef(shared), shared);
  shared->closing = 1;
  // A refused reference is not counted, so the one taken before closing is still the last.
  EXPECT_EQ(AcquireModuleRef(shared), nullptr);
  EXPECT_EQ(shared->use_count, 1);
  ReleaseModuleRef(shared);  // hook, unload, delete
  // The record is gone by now, so just its address is compared and no field may be read.
  EXPECT_EQ(g_hooked, shared);
  EXPECT_EQ(stopped(), 1u);
  EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), start_bytes_);
}

}  // namespace
}  // namespace orvex
