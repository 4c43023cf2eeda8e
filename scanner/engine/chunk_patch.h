// Rebuilds a chunk from its base bytes and the patch bytes an incremental
// companion carries for it.
#pragma once

#include <cstdint>

namespace orvex {

// Offset of the mode byte in the patch bytes; the operation stream follows.
constexpr std::uint32_t kChunkPatchModeOffset = 8;
constexpr std::uint32_t kChunkPatchStreamOffset = 9;
// Mode byte: word-difference mode; any other value is plain mode.
constexpr std::uint8_t kChunkPatchWordDifference = 4;
// Copies at least this long move the base cursor to the end of their source.
constexpr std::uint32_t kChunkPatchCursorMoveLength = 32;
// Returned for a patch that would read the base outside its length, write
// past the output capacity, or that ends inside an operation. Any value
// above the capacity means failure to the loader.
constexpr std::uint32_t kChunkPatchFailed = 0xFFFFFFFFu;

// The shape shared with a module's own patch routine: returns the length of
// the output. In word-difference mode the base is transformed in place for
// the duration of the call and restored before it returns.
using ChunkPatchRoutine = std::uint32_t (*)(std::uint8_t* base, std::uint32_t base_length, const std::uint8_t* patch,
                                            std::uint32_t patch_length, std::uint8_t* output,
                                            std::uint32_t output_capacity);

std::uint32_t ApplyChunkPatch(std::uint8_t* base, std::uint32_t base_length, const std::uint8_t* patch,
                              std::uint32_t patch_length, std::uint8_t* output, std::uint32_t output_capacity);

// The word transforms of word-difference mode over the whole 32-bit words
// of a buffer (trailing bytes untouched): ToWordDifferences subtracts from
// every word from the last down to the second the word before it;
// FromWordDifferences undoes it with running sums.
void ToWordDifferences(std::uint8_t* bytes, std::uint32_t length);
void FromWordDifferences(std::uint8_t* bytes, std::uint32_t length);

}  // namespace orvex
