// Fuzzes the engine-module loader on whole files, alone and with a
// companion. The first input byte chooses: bit 0 repairs the input's CRCs
// and scrambles it (so the input is the plain layout and the fuzzer reaches
// the chunk logic), bit 1 splits the rest into a base and a companion (a
// 16-bit length of the base first). Every load must give back all guest
// memory it does not keep, and what it keeps must be exactly the record's.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/paths.h"
#include "scanner/engine/chunk_unpack.h"
#include "scanner/engine/module_loader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using orvex::enginecpu::GuestSpace;

constexpr std::uint32_t kMemoryLimit = 16u << 20;
constexpr std::size_t kMaxRepairedChunks = 16;

std::uint32_t ScrambledByte(std::uint8_t byte, std::uint32_t position) {
  orvex::ScrambleBuffer(&byte, position, 1);
  return byte;
}

// Sets every CRC the loader checks from the plain layout, then scrambles
// what the file scrambles.
void Repair(Bytes& file) {
  if (file.size() < orvex::kModuleHeaderOffset) return;
  orvex::ModuleFileHeader fh;
  std::memcpy(&fh, &file[orvex::kModuleFileHeaderOffset], sizeof(fh));
  fh.crc = orvex::ModuleFileHeaderCrc(fh);
  std::memcpy(&file[orvex::kModuleFileHeaderOffset], &fh, sizeof(fh));
  const std::uint32_t key = fh.scramble_key;

  if (file.size() >= orvex::kModuleChunkTableOffset) {
    orvex::ModuleHeader mh;
    std::memcpy(&mh, &file[orvex::kModuleHeaderOffset], sizeof(mh));
    mh.crc = orvex::ModuleHeaderCrc(mh);
    std::memcpy(&file[orvex::kModuleHeaderOffset], &mh, sizeof(mh));
  }
  std::size_t at = orvex::kModuleChunkTableOffset;
  for (std::size_t n = 0; n < kMaxRepairedChunks && at + sizeof(orvex::ModuleChunkHeader) <= file.size(); ++n) {
    orvex::ModuleChunkHeader ch;
    std::memcpy(&ch, &file[at], sizeof(ch));
    const std::uint64_t end = static_cast<std::uint64_t>(ch.file_offset) + ch.stored_size;
    if (ch.tag != orvex::kChunkTagNULL && end <= file.size() && ch.unpacked_size != 0 &&
        ch.unpacked_size <= kMemoryLimit) {
      // The bytes as the loader will see them once unscrambled.
      Bytes stored(file.begin() + ch.file_offset, file.begin() + static_cast<std::ptrdiff_t>(end));
      for (std::size_t i = 0; i < stored.size(); ++i) {
        const std::uint32_t offset = ch.file_offset + static_cast<std::uint32_t>(i);
        if (offset < orvex::kModuleHeaderOffset)
          stored[i] = static_cast<std::uint8_t>(ScrambledByte(stored[i], orvex::ModuleScramblePosition(offset, key)));
      }
      Bytes unpacked(ch.unpacked_size);
      orvex::UnpackChunk(stored.data(), ch.stored_size, ch.method, unpacked.data(), ch.unpacked_size);
      ch.crc = orvex::Crc32Update(unpacked.data(), unpacked.size(), 0);
    }
    ch.header_crc = orvex::ModuleChunkHeaderCrc(ch);
    std::memcpy(&file[at], &ch, sizeof(ch));
    at += sizeof(ch);
    if (ch.tag == orvex::kChunkTagNULL) break;
  }
  orvex::ScrambleBuffer(&file[orvex::kModuleHeaderOffset], orvex::ModuleScramblePosition(orvex::kModuleHeaderOffset, key),
                        file.size() - orvex::kModuleHeaderOffset);
}

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/module_file_fuzz.XXXXXX";
    if (!mkdtemp(name)) std::abort();
    return std::string(name);
  }();
  return folder;
}

std::u16string WriteTemp(const char* name, const Bytes& bytes) {
  const std::string path = Folder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  return win::LinuxToWindowsPath(path);
}

// The CPU makes its process-wide thunk area on its first call; make it
// before the first count so that it does not read as a leak.
void WarmUpCpu() {
  static const bool done = [] {
    auto cpu = orvex::enginecpu::EngineCpu::Create();
    if (!cpu) std::abort();
    orvex::GuestChunkMemory memory;
    std::uint8_t* ret = memory.Allocate(1, true);
    ret[0] = 0xC3;
    std::uint32_t result = 0;
    cpu->Call(orvex::GuestChunkMemory::AddressOf(ret), {}, &result);
    memory.Release(ret);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  Bytes base(data, data + size);
  Bytes companion;
  const bool with_companion = mode & 2;
  if (with_companion) {
    if (size < 2) return 0;
    const std::size_t base_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    base.assign(data + 2, data + 2 + base_size);
    companion.assign(data + 2 + base_size, data + size);
  }
  if (mode & 1) {
    Repair(base);
    Repair(companion);
  }
  const std::u16string base_path = WriteTemp("orvex.000", base);
  const std::u16string companion_path = WriteTemp("orvexupd.000", companion);

  WarmUpCpu();
  GuestSpace& space = GuestSpace::Instance();
  const std::uint64_t before = space.allocated_bytes();
  orvex::EngineModule record{};
  // Half the runs start from a record that keeps a strings section.
  orvex::GuestChunkMemory memory(kMemoryLimit);
  std::uint8_t* kept = nullptr;
  if (mode & 4) {
    kept = memory.Allocate(16, false);
    record.strings_base = orvex::GuestChunkMemory::AddressOf(kept);
    record.header.build = mode & 8 ? 0 : 4242;
  }
  const std::uint64_t with_kept = space.allocated_bytes();
  const orvex::EngineModule start = record;
  const int result = orvex::LoadModuleFile((mode >> 4) & 3, base_path.c_str(),
                                           with_companion ? companion_path.c_str() : nullptr, &record, memory);
  if (result == 0) {
    if (record.scns_base == 0 || space.BlockSize(record.scns_base) == 0) std::abort();
    std::uint64_t held = space.BlockSize(record.scns_base);
    if (record.strings_base != start.strings_base) held += space.BlockSize(record.strings_base);
    if (space.allocated_bytes() != with_kept + held) std::abort();
    space.Release(record.scns_base);
    if (record.strings_base != start.strings_base && record.strings_base != 0) space.Release(record.strings_base);
  } else {
    if (result < 1 || result > 5) std::abort();
    if (std::memcmp(&record, &start, sizeof(record)) != 0) std::abort();
    if (space.allocated_bytes() != with_kept) std::abort();
  }
  memory.Release(kept);
  if (space.allocated_bytes() != before) std::abort();
  return 0;
}
