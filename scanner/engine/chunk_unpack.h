// Turns the stored bytes of an engine-module chunk into its unpacked bytes:
// either a plain copy or one raw DEFLATE stream (no zlib or gzip wrapping).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

enum class InflateStatus {
  kOk = 0,
  kTruncated,         // input ended before the final block did
  kBadBlockType,      // block type 3
  kBadStoredLength,   // LEN and NLEN of a stored block disagree
  kBadCodeLengths,    // code-length header out of range or inconsistent
  kBadCodeSet,        // over-subscribed or incomplete Huffman code
  kMissingEndOfBlock, // dynamic code without the end-of-block symbol
  kBadSymbol,         // a code that belongs to no symbol
  kBadDistance,       // distance before the start of the output
  kOutputOverflow,    // more output than the destination holds
};

// Decodes one raw DEFLATE stream up to and including its final block. Never
// reads past `input_size` bytes of input nor writes past `output_capacity`
// bytes of output. *produced is the number of bytes written (also on
// failure, for diagnostics); *consumed, when given, the input bytes used.
InflateStatus InflateRaw(const std::uint8_t* input, std::size_t input_size, std::uint8_t* output,
                         std::size_t output_capacity, std::size_t* produced,
                         std::size_t* consumed = nullptr);

// Method byte of a chunk header: 0 stored as is, anything else DEFLATE.
constexpr std::uint8_t kChunkMethodStored = 0;
constexpr std::uint8_t kChunkMethodDeflate = 1;

// The number of bytes produced into `destination` (room for
// `destination_size` bytes); 0 when the stream is bad or would not fit.
// Method 0 copies the stored bytes, which must fit.
std::uint32_t UnpackChunk(const std::uint8_t* stored, std::uint32_t stored_size, std::uint8_t method,
                          std::uint8_t* destination, std::uint32_t destination_size);

}  // namespace orvex
