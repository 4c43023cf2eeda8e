/*
 * Decodes a patch as control bits that choose between literal bytes and copies from a base buffer,
 * appending both to the output. In word-difference mode ApplyChunkPatch first turns the base into
 * differences, so the stream yields differences too; running sums then restore the base and finish
 * the output. The base must therefore be writable, and it must not overlap the output.
 */
#include "scanner/engine/chunk_patch.h"

#include <cstring>

namespace orvex {

namespace {

std::uint32_t LoadWord(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void StoreWord(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Runs the operation stream; kChunkPatchFailed when it leaves its bounds.
std::uint32_t RunOperations(const std::uint8_t* base, std::uint32_t base_length, const std::uint8_t* patch,
                            std::uint32_t patch_length, std::uint8_t* output, std::uint32_t output_capacity) {
  std::uint32_t pos = kChunkPatchStreamOffset;
  std::uint32_t written = 0;
  std::int64_t cursor = 0;
  while (pos < patch_length) {
    const unsigned control = patch[pos++];
    // Control bits are taken lowest first; the stream may end partway through a control byte, and
    // its leftover bits are ignored.
    for (unsigned bit = 0; bit < 8 && pos < patch_length; ++bit) {
      if (((control >> bit) & 1) == 0) {
        if (written == output_capacity) return kChunkPatchFailed;
        output[written++] = patch[pos++];
        continue;
      }
      if (patch_length - pos < 3) return kChunkPatchFailed;
      const std::int16_t displacement = static_cast<std::int16_t>(patch[pos] | (patch[pos + 1] << 8));
      std::uint32_t length = patch[pos + 2];
      pos += 3;
      // Lengths widen by escape: FF 2C 01 gives 300, and FF FF FF is followed by a 24-bit length.
      if (length == 255) {
        if (patch_length - pos < 2) return kChunkPatchFailed;
        length = patch[pos] | (patch[pos + 1] << 8);
        pos += 2;
        if (length == 65535) {
          if (patch_length - pos < 3) return kChunkPatchFailed;
          length = patch[pos] | (patch[pos + 1] << 8) | (static_cast<std::uint32_t>(patch[pos + 2]) << 16);
          pos += 3;
        }
      }
      // Signed 64-bit arithmetic keeps a source before the base negative and the end check free of
      // wraparound.
      const std::int64_t source = cursor + displacement;
      if (source < 0 || source + length > base_length) return kChunkPatchFailed;
      if (length > output_capacity - written) return kChunkPatchFailed;
      if (length != 0) std::memcpy(output + written, base + source, length);
      written += length;
      // Short copies leave the cursor alone: from 100 with displacement -4, length 40 moves it to
      // 136, length 10 keeps it at 100.
      if (length >= kChunkPatchCursorMoveLength) cursor = source + length;
    }
  }
  return written;
}

}  // namespace

void ToWordDifferences(std::uint8_t* bytes, std::uint32_t length) {
  const std::uint32_t words = length / 4;
  // Going backwards, each subtraction still sees the original word before it: 5, 7, 12 becomes 5,
  // 2, 5.
  for (std::uint32_t i = words; i-- > 1;)
    StoreWord(bytes + 4 * i, LoadWord(bytes + 4 * i) - LoadWord(bytes + 4 * (i - 1)));
}

void FromWordDifferences(std::uint8_t* bytes, std::uint32_t length) {
  const std::uint32_t words = length / 4;
  for (std::uint32_t i = 1; i < words; ++i)
    StoreWord(bytes + 4 * i, LoadWord(bytes + 4 * i) + LoadWord(bytes + 4 * (i - 1)));
}

std::uint32_t ApplyChunkPatch(std::uint8_t* base, std::uint32_t base_length, const std::uint8_t* patch,
                              std::uint32_t patch_length, std::uint8_t* output, std::uint32_t output_capacity) {
  // A patch without its mode byte carries no operations.
  if (patch_length <= kChunkPatchModeOffset) return 0;
  const bool word_mode = patch[kChunkPatchModeOffset] == kChunkPatchWordDifference;
  if (word_mode) ToWordDifferences(base, base_length);
  const std::uint32_t written = RunOperations(base, base_length, patch, patch_length, output, output_capacity);
  if (word_mode) {
    // The base is restored even after a failure, but the failure value must not be used as an
    // output length.
    FromWordDifferences(base, base_length);
    if (written != kChunkPatchFailed) FromWordDifferences(output, written);
  }
  return written;
}

}  // namespace orvex
