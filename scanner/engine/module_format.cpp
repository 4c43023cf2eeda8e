/*
 * Computes header checksums on a copy whose CRC field is zeroed, so the caller's record keeps the
 * stored value to compare the result with.
 */
#include "scanner/engine/module_format.h"

#include "common/codecs.h"

namespace orvex {

std::uint32_t ModuleFileHeaderCrc(const ModuleFileHeader& header) {
  ModuleFileHeader copy = header;
  copy.crc = 0;
  return Crc32Update(&copy, sizeof(copy), 0);
}

std::uint32_t ModuleHeaderCrc(const ModuleHeader& header) {
  ModuleHeader copy = header;
  copy.crc = 0;
  return Crc32Update(&copy, sizeof(copy), 0);
}

std::uint32_t ModuleChunkHeaderCrc(const ModuleChunkHeader& header) {
  ModuleChunkHeader copy = header;
  copy.header_crc = 0;
  return Crc32Update(&copy, sizeof(copy), 0);
}

}  // namespace orvex
