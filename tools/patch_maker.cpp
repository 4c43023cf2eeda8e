/*
 * Encodes a target chunk as a patch against a base chunk, greedily choosing at each target
 * position between one literal byte and a copy from the base. The output is nine bytes of lengths
 * and mode, then control bytes, each followed by the operands of up to eight operations. Copy
 * sources are stored as signed 16-bit distances from a cursor in the base, which the search tracks
 * as it emits. In word-difference mode both inputs are transformed first, so matching runs on the
 * differences.
 */
#include "tools/patch_maker.h"

#include <algorithm>

#include "scanner/engine/chunk_patch.h"

namespace orvex {

namespace {

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

std::uint32_t Hash4(const std::uint8_t* p) {
  // p[3] is widened first because shifting a byte of 0x80 or more by 24 would not fit an int. The
  // product's top 16 bits then index the 1 << 16 entries of `head`.
  const std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return (v * 2654435761u) >> 16;
}

constexpr std::uint32_t kMaxCopy = 0xFFFFFFu;
// Five literals take five bytes and five control bits, the shortest copy three bytes and one bit.
constexpr std::uint32_t kMinCopy = 5;
constexpr int kChainLimit = 48;

}  // namespace

ChunkPatchBuilder::ChunkPatchBuilder(ChunkPatchMode mode, std::uint32_t base_length, std::uint32_t target_length) {
  PutU32(bytes_, base_length);
  PutU32(bytes_, target_length);
  bytes_.push_back(mode == ChunkPatchMode::kWordDifference ? kChunkPatchWordDifference : 0);
}

// Must run before an operation's own bytes are appended, so that a fresh control byte lands ahead
// of them. Bits fill from the lowest: copy, literal, copy gives 5. control_ is an index, which
// stays valid when the vector grows.
void ChunkPatchBuilder::NextBit(bool copy) {
  if (used_ == 8) {
    control_ = bytes_.size();
    bytes_.push_back(0);
    used_ = 0;
  }
  if (copy) bytes_[control_] |= static_cast<std::uint8_t>(1u << used_);
  ++used_;
}

void ChunkPatchBuilder::Literal(std::uint8_t byte) {
  NextBit(false);
  bytes_.push_back(byte);
}

// 255 in the length byte announces a 16-bit length, and 0xFFFF there a 24-bit one, so lengths 255
// and 65535 themselves need the next longer form. Length 300 is stored as 255, 0x2C, 0x01.
void ChunkPatchBuilder::Copy(std::int16_t displacement, std::uint32_t length) {
  if (length >= 65535) {
    CopyWith24BitLength(displacement, length);
  } else if (length >= 255) {
    CopyWith16BitLength(displacement, static_cast<std::uint16_t>(length));
  } else {
    NextBit(true);
    bytes_.push_back(static_cast<std::uint8_t>(displacement));
    bytes_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(displacement) >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(length));
  }
}

void ChunkPatchBuilder::CopyWith16BitLength(std::int16_t displacement, std::uint16_t length) {
  NextBit(true);
  bytes_.push_back(static_cast<std::uint8_t>(displacement));
  bytes_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(displacement) >> 8));
  bytes_.push_back(255);
  bytes_.push_back(static_cast<std::uint8_t>(length));
  bytes_.push_back(static_cast<std::uint8_t>(length >> 8));
}

void ChunkPatchBuilder::CopyWith24BitLength(std::int16_t displacement, std::uint32_t length) {
  NextBit(true);
  bytes_.push_back(static_cast<std::uint8_t>(displacement));
  bytes_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(displacement) >> 8));
  bytes_.push_back(255);
  bytes_.push_back(255);
  bytes_.push_back(255);
  for (int k = 0; k < 3; ++k) bytes_.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
}

std::vector<std::uint8_t> MakeChunkPatch(const std::vector<std::uint8_t>& base_in,
                                         const std::vector<std::uint8_t>& target_in, ChunkPatchMode mode) {
  std::vector<std::uint8_t> base = base_in;
  std::vector<std::uint8_t> target = target_in;
  if (mode == ChunkPatchMode::kWordDifference) {
    // The operations then produce the target's difference form, which the
    // routine integrates afterwards.
    ToWordDifferences(base.data(), static_cast<std::uint32_t>(base.size()));
    ToWordDifferences(target.data(), static_cast<std::uint32_t>(target.size()));
  }
  ChunkPatchBuilder builder(mode, static_cast<std::uint32_t>(base.size()), static_cast<std::uint32_t>(target.size()));

  std::vector<std::int32_t> head(1u << 16, -1);
  std::vector<std::int32_t> previous(base.size(), -1);
  // Links positions of equal hash into chains running from the highest position down to -1.
  for (std::size_t p = 0; p + 4 <= base.size(); ++p) {
    const std::uint32_t h = Hash4(&base[p]);
    previous[p] = head[h];
    head[h] = static_cast<std::int32_t>(p);
  }

  std::int64_t cursor = 0;
  std::size_t i = 0;
  auto match_length = [&](std::size_t p) {
    const std::size_t limit = std::min<std::size_t>({target.size() - i, base.size() - p, kMaxCopy});
    std::size_t n = 0;
    while (n < limit && base[p + n] == target[i + n]) ++n;
    return n;
  };
  auto reachable = [&](std::int64_t p) { return p >= 0 && p - cursor >= -32768 && p - cursor <= 32767; };
  while (i < target.size()) {
    std::size_t best_length = 0;
    std::int64_t best_source = 0;
    // The base at the cursor first: where the chunk is mostly unchanged.
    if (cursor >= 0 && static_cast<std::size_t>(cursor) < base.size()) {
      best_length = match_length(static_cast<std::size_t>(cursor));
      best_source = cursor;
    }
    // Then the same offset in the base: where bytes were only changed in place.
    if (i < base.size() && reachable(static_cast<std::int64_t>(i))) {
      const std::size_t n = match_length(i);
      if (n > best_length) {
        best_length = n;
        best_source = static_cast<std::int64_t>(i);
      }
    }
    if (i + 4 <= target.size()) {
      int steps = 0;
      // A hash hit is only a candidate, since match_length compares the bytes from the start.
      // Positions out of reach use up steps too.
      for (std::int32_t p = head[Hash4(&target[i])]; p >= 0 && steps < kChainLimit; p = previous[p], ++steps) {
        if (!reachable(p)) continue;
        const std::size_t n = match_length(static_cast<std::size_t>(p));
        if (n > best_length) {
          best_length = n;
          best_source = p;
        }
      }
    }
    if (best_length >= kMinCopy && reachable(best_source)) {
      // With the cursor at 100, a copy from 90 stores -10. If its 40 bytes reach the move length,
      // the cursor goes to 130, otherwise it stays at 100; whatever applies the patch has to
      // follow the same rule.
      builder.Copy(static_cast<std::int16_t>(best_source - cursor), static_cast<std::uint32_t>(best_length));
      if (best_length >= kChunkPatchCursorMoveLength) cursor = best_source + static_cast<std::int64_t>(best_length);
      i += best_length;
    } else {
      builder.Literal(target[i]);
      ++i;
    }
  }
  return builder.bytes();
}

}  // namespace orvex
