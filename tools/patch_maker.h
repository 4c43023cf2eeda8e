// Makes the patch bytes that turn a base chunk into a new chunk, in the form
// ApplyChunkPatch reads: for companion files made by the tools and tests.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex {

enum class ChunkPatchMode { kPlain, kWordDifference };

// A greedy matcher over the base; the result always rebuilds `target`
// exactly. The first eight bytes carry the base and target lengths (the
// patch routine does not read them).
std::vector<std::uint8_t> MakeChunkPatch(const std::vector<std::uint8_t>& base, const std::vector<std::uint8_t>& target,
                                         ChunkPatchMode mode);

// Appends patch operations one by one, with their control bytes; for tests
// that need a particular encoding.
class ChunkPatchBuilder {
 public:
  explicit ChunkPatchBuilder(ChunkPatchMode mode, std::uint32_t base_length = 0, std::uint32_t target_length = 0);
  void Literal(std::uint8_t byte);
  // Encodes the length in the shortest form: one byte below 255, else 255
  // and 16 bits below 65535, else 255, 65535 and 24 bits.
  void Copy(std::int16_t displacement, std::uint32_t length);
  // The same with the escape forms forced (for lengths that would fit a
  // shorter one).
  void CopyWith16BitLength(std::int16_t displacement, std::uint16_t length);
  void CopyWith24BitLength(std::int16_t displacement, std::uint32_t length);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void NextBit(bool copy);
  std::vector<std::uint8_t> bytes_;
  std::size_t control_ = 0;
  unsigned used_ = 8;
};

}  // namespace orvex
