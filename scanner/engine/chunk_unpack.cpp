#include "scanner/engine/chunk_unpack.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace orvex {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

// A decoding table entry: bits 0-7 the bits to consume, 8-11 the extra bits
// of a length or distance (or the index bits of a sub-table), 12-15 the kind,
// 16-31 the value (literal byte, base length or distance, code-length symbol,
// or the start of a sub-table). An entry of 0 is no code at all.
constexpr std::uint32_t kLiteral = 0x1000;
constexpr std::uint32_t kBaseExtra = 0x2000;
constexpr std::uint32_t kSubTable = 0x4000;
constexpr std::uint32_t kEndOfBlock = 0x8000;

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitLenRootBits = 11;
constexpr unsigned kDistRootBits = 8;
constexpr unsigned kCodeLengthRootBits = 7;

// Each sub-table holds at least one code and at most 2^(15 - root)
// entries, so these bounds cannot be exceeded by any code set.
constexpr std::size_t kLitLenTableSize = (1u << kLitLenRootBits) + 288u * (1u << (kMaxCodeBits - kLitLenRootBits));
constexpr std::size_t kDistTableSize = (1u << kDistRootBits) + 32u * (1u << (kMaxCodeBits - kDistRootBits));
constexpr std::size_t kCodeLengthTableSize = 1u << kCodeLengthRootBits;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Order in which a dynamic block lists the code-length code's lengths.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Alphabet { kCodeLengths, kLitLen, kDist };

std::uint32_t SymbolEntry(Alphabet alphabet, unsigned symbol, unsigned bits) {
  switch (alphabet) {
    case Alphabet::kCodeLengths:
      return (symbol << 16) | kLiteral | bits;
    case Alphabet::kLitLen:
      if (symbol < 256) return (symbol << 16) | kLiteral | bits;
      if (symbol == 256) return kEndOfBlock | bits;
      if (symbol <= 285)
        return (static_cast<std::uint32_t>(kLengthBase[symbol - 257]) << 16) | kBaseExtra |
               (static_cast<std::uint32_t>(kLengthExtra[symbol - 257]) << 8) | bits;
      return bits;  // 286 and 287 exist in the fixed code but mean nothing
    case Alphabet::kDist:
      if (symbol < 30)
        return (static_cast<std::uint32_t>(kDistBase[symbol]) << 16) | kBaseExtra |
               (static_cast<std::uint32_t>(kDistExtra[symbol]) << 8) | bits;
      return bits;
  }
  return 0;
}

unsigned ReverseBits(unsigned code, unsigned bits) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < bits; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

// Builds a table for canonical codes of the given lengths (each 0..15),
// indexed by the next `root` input bits, least significant first; longer
// codes continue in sub-tables. Over-subscribed sets and incomplete ones are
// refused, except that a single code of one bit is allowed for literals and
// distances, as the format's common decoders allow it. A set without codes
// gives a table of non-codes.
bool BuildTable(const std::uint8_t* lengths, unsigned count, Alphabet alphabet, unsigned root, std::uint32_t* table,
                std::size_t capacity) {
  unsigned per_length[kMaxCodeBits + 1] = {};
  for (unsigned i = 0; i < count; ++i) {
    assert(lengths[i] <= kMaxCodeBits);
    ++per_length[lengths[i]];
  }
  per_length[0] = 0;
  unsigned max_length = kMaxCodeBits;
  while (max_length > 0 && per_length[max_length] == 0) --max_length;

  const std::size_t root_size = std::size_t{1} << root;
  assert(capacity >= root_size);
  std::memset(table, 0, root_size * sizeof(std::uint32_t));
  if (max_length == 0) return true;

  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left <<= 1;
    left -= static_cast<int>(per_length[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (alphabet == Alphabet::kCodeLengths || max_length != 1)) return false;

  unsigned next_code[kMaxCodeBits + 2] = {};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) next_code[len + 1] = (next_code[len] + per_length[len]) << 1;
  unsigned offsets[kMaxCodeBits + 2] = {};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) offsets[len + 1] = offsets[len] + per_length[len];
  std::uint16_t sorted[288];
  assert(count <= 288);
  for (unsigned symbol = 0; symbol < count; ++symbol)
    if (lengths[symbol] != 0) sorted[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);

  unsigned remaining[kMaxCodeBits + 1];
  std::memcpy(remaining, per_length, sizeof(remaining));
  std::size_t next_free = root_size;
  unsigned current_prefix = ~0u;
  std::size_t sub_base = 0;
  unsigned sub_bits = 0;

  // Walk the symbols in canonical order (by length, then by symbol).
  for (unsigned len = 1, index = 0; len <= max_length; ++len) {
    for (unsigned n = 0; n < per_length[len]; ++n, ++index) {
      const unsigned symbol = sorted[index];
      const unsigned reversed = ReverseBits(next_code[len]++, len);
      if (len <= root) {
        const std::uint32_t entry = SymbolEntry(alphabet, symbol, len);
        for (std::size_t j = reversed; j < root_size; j += std::size_t{1} << len) table[j] = entry;
      } else {
        const unsigned prefix = reversed & static_cast<unsigned>(root_size - 1);
        if (prefix != current_prefix) {
          // The sub-table needs as many bits as the longest code under this
          // prefix: go deeper while the codes left do not fill the room.
          sub_bits = len - root;
          int room = 1 << sub_bits;
          while (sub_bits + root < max_length) {
            room -= static_cast<int>(remaining[sub_bits + root]);
            if (room <= 0) break;
            ++sub_bits;
            room <<= 1;
          }
          sub_base = next_free;
          next_free += std::size_t{1} << sub_bits;
          if (next_free > capacity || sub_base > 0xFFFF) return false;
          std::memset(table + sub_base, 0, (std::size_t{1} << sub_bits) * sizeof(std::uint32_t));
          table[prefix] = (static_cast<std::uint32_t>(sub_base) << 16) | kSubTable | (sub_bits << 8) | root;
          current_prefix = prefix;
        }
        const std::uint32_t entry = SymbolEntry(alphabet, symbol, len - root);
        for (std::size_t j = reversed >> root; j < (std::size_t{1} << sub_bits); j += std::size_t{1} << (len - root))
          table[sub_base + j] = entry;
      }
      --remaining[len];
    }
  }
  return true;
}

struct FixedTables {
  std::uint32_t litlen[kLitLenTableSize];
  std::uint32_t dist[kDistTableSize];
  FixedTables() {
    std::uint8_t lengths[288];
    for (unsigned i = 0; i < 144; ++i) lengths[i] = 8;
    for (unsigned i = 144; i < 256; ++i) lengths[i] = 9;
    for (unsigned i = 256; i < 280; ++i) lengths[i] = 7;
    for (unsigned i = 280; i < 288; ++i) lengths[i] = 8;
    bool ok = BuildTable(lengths, 288, Alphabet::kLitLen, kLitLenRootBits, litlen, kLitLenTableSize);
    std::uint8_t dist_lengths[32];
    std::memset(dist_lengths, 5, sizeof(dist_lengths));
    ok = BuildTable(dist_lengths, 32, Alphabet::kDist, kDistRootBits, dist, kDistTableSize) && ok;
    assert(ok);
    (void)ok;
  }
};

const FixedTables& Fixed() {
  static const FixedTables tables;
  return tables;
}

// Least significant bit first. After a refill at least 56 bits are
// buffered. Bits above `count` are either zero or the input's next bits, so
// a word may be OR-ed in at `count` again. Past the end of the input zero
// bytes are supplied and counted in `overrun`; consuming any of them means
// the stream was truncated.
struct BitReader {
  const std::uint8_t* in;
  const std::uint8_t* end;
  std::uint64_t buffer;
  unsigned count;
  unsigned overrun;
};

bool RefillSlow(BitReader& br) {
  br.buffer &= (std::uint64_t{1} << br.count) - 1;
  while (br.count < 56) {
    std::uint64_t byte = 0;
    if (br.in < br.end) {
      byte = *br.in++;
    } else if (++br.overrun > 8) {
      return false;  // more than a whole buffer of invented bits: certainly truncated
    }
    br.buffer |= byte << br.count;
    br.count += 8;
  }
  return true;
}

inline bool Refill(BitReader& br) {
  if (br.end - br.in >= 8) {
    std::uint64_t word;
    std::memcpy(&word, br.in, 8);
    br.buffer |= word << br.count;
    br.in += (63 - br.count) >> 3;
    br.count |= 56;
    return true;
  }
  return RefillSlow(br);
}

inline void Consume(BitReader& br, unsigned bits) {
  assert(bits <= br.count);
  br.buffer >>= bits;
  br.count -= bits;
}

inline unsigned Peek(const BitReader& br, unsigned bits) {
  return static_cast<unsigned>(br.buffer & ((std::uint64_t{1} << bits) - 1));
}

struct Output {
  std::uint8_t* const start;
  std::uint8_t* pos;
  std::uint8_t* const end;
};

InflateStatus StoredBlock(BitReader& br, Output& out) {
  Consume(br, br.count & 7);
  if (br.count / 8 < br.overrun) return InflateStatus::kTruncated;
  // Hand the whole buffered bytes back to the input.
  br.in -= br.count / 8 - br.overrun;
  br.buffer = 0;
  br.count = 0;
  br.overrun = 0;
  if (br.end - br.in < 4) return InflateStatus::kTruncated;
  const unsigned length = br.in[0] | (br.in[1] << 8);
  const unsigned complement = br.in[2] | (br.in[3] << 8);
  br.in += 4;
  if (length != (~complement & 0xFFFFu)) return InflateStatus::kBadStoredLength;
  if (static_cast<std::size_t>(br.end - br.in) < length) return InflateStatus::kTruncated;
  if (static_cast<std::size_t>(out.end - out.pos) < length) return InflateStatus::kOutputOverflow;
  if (length != 0) std::memcpy(out.pos, br.in, length);
  out.pos += length;
  br.in += length;
  return InflateStatus::kOk;
}

InflateStatus HuffmanBlock(BitReader& br, Output& out, const std::uint32_t* litlen, const std::uint32_t* dist) {
  constexpr std::uint64_t kLitMask = (1u << kLitLenRootBits) - 1;
  constexpr std::uint64_t kDistMask = (1u << kDistRootBits) - 1;
  std::uint8_t* op = out.pos;
  std::uint8_t* const start = out.start;
  std::uint8_t* const end = out.end;
  InflateStatus status = InflateStatus::kOk;
  for (;;) {
    // One refill covers a whole length/distance pair: at most 15 + 5 + 15 + 13 bits.
    if (!Refill(br)) {
      status = InflateStatus::kTruncated;
      break;
    }
    std::uint32_t entry = litlen[br.buffer & kLitMask];
    if (entry & kSubTable) {
      Consume(br, kLitLenRootBits);
      entry = litlen[(entry >> 16) + Peek(br, (entry >> 8) & 0xF)];
    }
    Consume(br, entry & 0xFF);
    if (entry & kLiteral) {
      if (op == end) {
        status = InflateStatus::kOutputOverflow;
        break;
      }
      *op++ = static_cast<std::uint8_t>(entry >> 16);
      continue;
    }
    if (!(entry & kBaseExtra)) {
      if (!(entry & kEndOfBlock)) status = InflateStatus::kBadSymbol;
      break;
    }
    unsigned extra = (entry >> 8) & 0xF;
    std::size_t length = (entry >> 16) + Peek(br, extra);
    Consume(br, extra);

    entry = dist[br.buffer & kDistMask];
    if (entry & kSubTable) {
      Consume(br, kDistRootBits);
      entry = dist[(entry >> 16) + Peek(br, (entry >> 8) & 0xF)];
    }
    Consume(br, entry & 0xFF);
    if (!(entry & kBaseExtra)) {
      status = InflateStatus::kBadSymbol;
      break;
    }
    extra = (entry >> 8) & 0xF;
    const std::size_t distance = (entry >> 16) + Peek(br, extra);
    Consume(br, extra);

    if (distance > static_cast<std::size_t>(op - start)) {
      status = InflateStatus::kBadDistance;
      break;
    }
    const std::size_t room = static_cast<std::size_t>(end - op);
    if (length > room) {
      status = InflateStatus::kOutputOverflow;
      break;
    }
    const std::uint8_t* src = op - distance;
    if (distance >= 8 && room - length >= 8) {
      // Whole words; each reads only bytes already written because the
      // source is at least a word behind. The tail past `length` is
      // overwritten later and stays inside the destination.
      std::uint8_t* const stop = op + length;
      do {
        std::uint64_t word;
        std::memcpy(&word, src, 8);
        std::memcpy(op, &word, 8);
        src += 8;
        op += 8;
      } while (op < stop);
      op = stop;
    } else if (distance == 1) {
      std::memset(op, *src, length);
      op += length;
    } else {
      for (std::size_t i = 0; i < length; ++i) op[i] = src[i];
      op += length;
    }
  }
  out.pos = op;
  return status;
}

struct DynamicTables {
  std::uint32_t litlen[kLitLenTableSize];
  std::uint32_t dist[kDistTableSize];
  std::uint32_t code_lengths[kCodeLengthTableSize];
};

InflateStatus ReadDynamicTables(BitReader& br, DynamicTables& tables) {
  if (!Refill(br)) return InflateStatus::kTruncated;
  const unsigned litlen_count = Peek(br, 5) + 257;
  Consume(br, 5);
  const unsigned dist_count = Peek(br, 5) + 1;
  Consume(br, 5);
  const unsigned code_length_count = Peek(br, 4) + 4;
  Consume(br, 4);
  if (litlen_count > 286 || dist_count > 30) return InflateStatus::kBadCodeLengths;

  std::uint8_t code_length_lengths[19] = {};
  for (unsigned i = 0; i < code_length_count; ++i) {
    if (!Refill(br)) return InflateStatus::kTruncated;
    code_length_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(Peek(br, 3));
    Consume(br, 3);
  }
  if (!BuildTable(code_length_lengths, 19, Alphabet::kCodeLengths, kCodeLengthRootBits, tables.code_lengths,
                  kCodeLengthTableSize))
    return InflateStatus::kBadCodeSet;

  std::uint8_t lengths[286 + 30];
  const unsigned total = litlen_count + dist_count;
  unsigned i = 0;
  while (i < total) {
    if (!Refill(br)) return InflateStatus::kTruncated;
    const std::uint32_t entry = tables.code_lengths[Peek(br, kCodeLengthRootBits)];
    if (!(entry & kLiteral)) return InflateStatus::kBadCodeLengths;
    Consume(br, entry & 0xFF);
    const unsigned symbol = entry >> 16;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return InflateStatus::kBadCodeLengths;
      value = lengths[i - 1];
      repeat = 3 + Peek(br, 2);
      Consume(br, 2);
    } else if (symbol == 17) {
      repeat = 3 + Peek(br, 3);
      Consume(br, 3);
    } else {
      repeat = 11 + Peek(br, 7);
      Consume(br, 7);
    }
    if (repeat > total - i) return InflateStatus::kBadCodeLengths;
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return InflateStatus::kMissingEndOfBlock;
  if (!BuildTable(lengths, litlen_count, Alphabet::kLitLen, kLitLenRootBits, tables.litlen, kLitLenTableSize) ||
      !BuildTable(lengths + litlen_count, dist_count, Alphabet::kDist, kDistRootBits, tables.dist, kDistTableSize))
    return InflateStatus::kBadCodeSet;
  return InflateStatus::kOk;
}

}  // namespace

InflateStatus InflateRaw(const std::uint8_t* input, std::size_t input_size, std::uint8_t* output,
                         std::size_t output_capacity, std::size_t* produced, std::size_t* consumed) {
  BitReader br{input, input + input_size, 0, 0, 0};
  Output out{output, output, output + output_capacity};
  DynamicTables dynamic;
  InflateStatus status = InflateStatus::kOk;
  bool final_block = false;
  while (status == InflateStatus::kOk && !final_block) {
    if (!Refill(br)) {
      status = InflateStatus::kTruncated;
      break;
    }
    final_block = (br.buffer & 1) != 0;
    const unsigned type = Peek(br, 3) >> 1;
    Consume(br, 3);
    switch (type) {
      case 0:
        status = StoredBlock(br, out);
        break;
      case 1:
        status = HuffmanBlock(br, out, Fixed().litlen, Fixed().dist);
        break;
      case 2:
        status = ReadDynamicTables(br, dynamic);
        if (status == InflateStatus::kOk) status = HuffmanBlock(br, out, dynamic.litlen, dynamic.dist);
        break;
      default:
        status = InflateStatus::kBadBlockType;
        break;
    }
  }
  // Any invented bit that was consumed means the input ran out.
  if (status == InflateStatus::kOk && br.count < 8 * br.overrun) status = InflateStatus::kTruncated;
  *produced = static_cast<std::size_t>(out.pos - output);
  if (consumed != nullptr) {
    const std::size_t unused = br.count / 8 >= br.overrun ? br.count / 8 - br.overrun : 0;
    *consumed = static_cast<std::size_t>(br.in - input) - unused;
  }
  return status;
}

std::uint32_t UnpackChunk(const std::uint8_t* stored, std::uint32_t stored_size, std::uint8_t method,
                          std::uint8_t* destination, std::uint32_t destination_size) {
  if (method == kChunkMethodStored) {
    if (stored_size > destination_size) return 0;
    if (stored_size != 0) std::memcpy(destination, stored, stored_size);
    return stored_size;
  }
  std::size_t produced = 0;
  if (InflateRaw(stored, stored_size, destination, destination_size, &produced) != InflateStatus::kOk) return 0;
  return static_cast<std::uint32_t>(produced);
}

}  // namespace orvex
