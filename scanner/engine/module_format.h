// Byte layouts of engine-module files, shared by the loader and the writer.
// Little-endian, byte-packed. After a 256-byte text banner come the plain
// file header, then the scrambled module header, chunk-header table (ended by
// a NULL header) and chunk data; a scrambled byte at file offset o is passed
// through ScrambleBuffer at position o + 256 x key (modulo 2^32).
#pragma once

#include <cstdint>

namespace orvex {

constexpr std::uint32_t kModuleBannerSize = 256;
constexpr std::uint32_t kModuleFileHeaderOffset = 256;
constexpr std::uint32_t kModuleHeaderOffset = 276;
constexpr std::uint32_t kModuleChunkTableOffset = 397;

constexpr std::uint32_t kModuleMagic = 0x45FA785Eu;
constexpr std::uint32_t kModuleContainerVersion = 4;

// Module header flags.
constexpr std::uint8_t kModuleFlagCompanion = 0x01;
constexpr std::uint8_t kModuleFlagEntryBlock = 0x04;

// Chunk tags: four letters read as a little-endian u32.
constexpr std::uint32_t kChunkTagSCNS = 0x53434E53u;
constexpr std::uint32_t kChunkTagRELO = 0x52454C4Fu;
constexpr std::uint32_t kChunkTagSTRS = 0x53545253u;
constexpr std::uint32_t kChunkTagUNPC = 0x554E5043u;
constexpr std::uint32_t kChunkTagUNPR = 0x554E5052u;
constexpr std::uint32_t kChunkTagNULL = 0x4E554C4Cu;

#pragma pack(push, 1)

struct ModuleFileHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint8_t day;
  std::uint8_t month;
  std::uint16_t year;
  std::uint32_t scramble_key;
  std::uint32_t crc;  // CRC-32 of the 20 bytes with this field 0
};
static_assert(sizeof(ModuleFileHeader) == 20);

constexpr std::uint32_t kModuleVersionTextSize = 96;

struct ModuleHeader {
  char version_text[kModuleVersionTextSize];  // system code page, zero-terminated
  std::uint32_t entry_offset;                 // entry point inside SCNS (entry-block modules)
  std::uint32_t build;
  std::uint32_t date;  // year << 16 | month << 8 | day
  std::uint8_t flags;
  std::uint32_t base_build;   // companion: build of the module it patches
  std::uint32_t valid_until;  // packed like the date
  std::uint32_t crc;          // CRC-32 of the 121 unscrambled bytes with this field 0
};
static_assert(sizeof(ModuleHeader) == 121);

struct ModuleChunkHeader {
  std::uint32_t tag;
  std::uint32_t file_offset;
  std::uint32_t crc;  // of the unpacked bytes
  std::uint32_t stored_size;
  std::uint32_t unpacked_size;
  std::uint32_t patched_size;  // companion: size after patching
  std::uint32_t patched_crc;   // companion: CRC-32 after patching
  std::uint8_t method;         // 0 stored, else DEFLATE
  std::uint32_t header_crc;    // CRC-32 of the 33 unscrambled bytes with this field 0
};
static_assert(sizeof(ModuleChunkHeader) == 33);

#pragma pack(pop)

// The CRC each header carries, computed over the record with its CRC field 0.
std::uint32_t ModuleFileHeaderCrc(const ModuleFileHeader& header);
std::uint32_t ModuleHeaderCrc(const ModuleHeader& header);
std::uint32_t ModuleChunkHeaderCrc(const ModuleChunkHeader& header);

// The scramble position of file offset `offset` (wraps modulo 2^32).
constexpr std::uint32_t ModuleScramblePosition(std::uint32_t offset, std::uint32_t key) {
  return offset + 256u * key;
}

}  // namespace orvex
