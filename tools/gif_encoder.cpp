/*
 * Turns 24-bit pixels into a palette picture, and a palette picture into a single-image GIF.
 * IndexPicture picks up to 256 colours by frequency and gives every pixel an index; EncodeGif
 * checks such a picture, writes the header and colour table and then runs LZW over the indexes.
 * Its codes pass through CodeWriter, which packs them into length-prefixed blocks appended to the
 * same output vector. So nothing else may be appended between the first Put and Finish.
 */
#include "tools/gif_encoder.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace orvex::tools {

namespace {

constexpr int kMaxCodeBits = 12;
constexpr int kMaxCodes = 1 << kMaxCodeBits;

void Put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(value & 0xFF);
  out.push_back((value >> 8) & 0xFF);
}

long Distance(std::uint32_t a, std::uint32_t b) {
  const long dr = static_cast<long>((a >> 16) & 0xFF) - static_cast<long>((b >> 16) & 0xFF);
  const long dg = static_cast<long>((a >> 8) & 0xFF) - static_cast<long>((b >> 8) & 0xFF);
  const long db = static_cast<long>(a & 0xFF) - static_cast<long>(b & 0xFF);
  return dr * dr + dg * dg + db * db;
}

// Codes of variable width packed from the low bit up, cut into data
// sub-blocks of at most 255 bytes.
class CodeWriter {
 public:
  explicit CodeWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  // The code must fit in the given bits, as it is not masked. Up to 7 bits wait between calls. For
  // a one-pixel picture with index 0, codes 4, 0 and 5 at 3 bits each add up to 0x144: 0x44 goes
  // out, and Finish writes the remaining 0x01.
  void Put(unsigned code, int bits) {
    buffer_ |= static_cast<std::uint64_t>(code) << used_;
    used_ += bits;
    while (used_ >= 8) {
      Byte(buffer_ & 0xFF);
      buffer_ >>= 8;
      used_ -= 8;
    }
  }
  void Finish() {
    if (used_ > 0) Byte(buffer_ & 0xFF);
    buffer_ = 0;
    used_ = 0;
    Flush();
    out_.push_back(0);  // block terminator
  }

 private:
  void Byte(std::uint8_t value) {
    block_.push_back(value);
    if (block_.size() == 255) Flush();
  }
  void Flush() {
    // A zero length byte would read as the block terminator and cut the image short.
    if (block_.empty()) return;
    out_.push_back(static_cast<std::uint8_t>(block_.size()));
    out_.insert(out_.end(), block_.begin(), block_.end());
    block_.clear();
  }
  std::vector<std::uint8_t>& out_;
  std::vector<std::uint8_t> block_;
  std::uint64_t buffer_ = 0;
  int used_ = 0;
};

}  // namespace

IndexedPicture IndexPicture(int width, int height, const std::vector<std::uint32_t>& pixels) {
  IndexedPicture picture;
  picture.width = width;
  picture.height = height;
  std::map<std::uint32_t, std::size_t> counts;
  for (std::uint32_t pixel : pixels) ++counts[pixel & 0xFFFFFF];
  std::vector<std::pair<std::size_t, std::uint32_t>> by_count;
  for (const auto& [colour, count] : counts) by_count.push_back({count, colour});
  // Most frequent first; equal counts by colour, so a build is repeatable.
  std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // Palette positions must fit in one byte.
  if (by_count.size() > 256) by_count.resize(256);
  std::unordered_map<std::uint32_t, std::uint8_t> index_of;
  for (const auto& entry : by_count) {
    index_of[entry.second] = static_cast<std::uint8_t>(picture.palette.size());
    picture.palette.push_back(entry.second);
  }
  // Searches once per distinct colour instead of once per pixel. The strict comparison keeps the
  // earlier entry on a tie: the more frequent one or, at equal counts, the lower colour.
  for (const auto& [colour, count] : counts) {
    (void)count;
    if (index_of.count(colour)) continue;
    std::size_t best = 0;
    for (std::size_t i = 1; i < picture.palette.size(); ++i)
      if (Distance(colour, picture.palette[i]) < Distance(colour, picture.palette[best])) best = i;
    index_of[colour] = static_cast<std::uint8_t>(best);
  }
  picture.indexes.reserve(pixels.size());
  for (std::uint32_t pixel : pixels) picture.indexes.push_back(index_of[pixel & 0xFFFFFF]);
  return picture;
}

std::vector<std::uint8_t> EncodeGif(const IndexedPicture& picture) {
  const std::size_t colours = picture.palette.size();
  if (picture.width <= 0 || picture.height <= 0 || picture.width > 0xFFFF || picture.height > 0xFFFF ||
      colours == 0 || colours > 256 ||
      picture.indexes.size() != static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height))
    return {};
  // An index beyond the palette could also collide with the clear and end codes: with five
  // colours, 8 is the clear code.
  for (std::uint8_t index : picture.indexes)
    if (index >= colours) return {};
  // The colour table holds 2^(n+1) entries; the LZW code size is at least 2.
  int table_bits = 1;
  while ((1u << table_bits) < colours) ++table_bits;
  // Two colours give a 2-entry table but still a code size of 2; five give 8 entries and size 3.
  const int min_code_bits = std::max(2, table_bits);

  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(out, static_cast<unsigned>(picture.width));
  Put16(out, static_cast<unsigned>(picture.height));
  out.push_back(static_cast<std::uint8_t>(0x80 | 0x70 | (table_bits - 1)));  // global table, 8-bit colour
  out.push_back(0);  // background index
  out.push_back(0);  // no aspect ratio
  for (std::size_t i = 0; i < (1u << table_bits); ++i) {
    const std::uint32_t colour = i < colours ? picture.palette[i] : 0;
    out.push_back((colour >> 16) & 0xFF);
    out.push_back((colour >> 8) & 0xFF);
    out.push_back(colour & 0xFF);
  }
  out.push_back(0x2C);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<unsigned>(picture.width));
  Put16(out, static_cast<unsigned>(picture.height));
  out.push_back(0);  // no local table, not interlaced
  out.push_back(static_cast<std::uint8_t>(min_code_bits));

  const unsigned clear = 1u << min_code_bits;
  const unsigned end = clear + 1;
  // The string table: code of (prefix code, next index), -1 when absent.
  std::vector<std::int16_t> table(static_cast<std::size_t>(kMaxCodes) * 256, -1);
  unsigned next = end + 1;
  int bits = min_code_bits + 1;
  CodeWriter writer(out);
  writer.Put(clear, bits);
  unsigned prefix = picture.indexes[0];
  // The prefix is the code of the longest string matched so far and not yet written. For indexes
  // 0, 0, 0 with code size 2, the second pixel writes 0 and adds code 6 for the pair, the third
  // finds 6, and 6 is written after the loop.
  for (std::size_t i = 1; i < picture.indexes.size(); ++i) {
    const std::uint8_t index = picture.indexes[i];
    const std::size_t slot = static_cast<std::size_t>(prefix) * 256 + index;
    if (table[slot] >= 0) {
      prefix = static_cast<unsigned>(table[slot]);
      continue;
    }
    // Written at the old width, before the table grows: from code size 2, adding 6 and 7 keeps 3
    // bits, and adding 8 widens the next code to 4.
    writer.Put(prefix, bits);
    if (next < kMaxCodes) {
      table[slot] = static_cast<std::int16_t>(next);
      // The reader widens its codes one entry later than the writer adds
      // them: the writer widens once the code just added needs more bits.
      if (next == (1u << bits) && bits < kMaxCodeBits) ++bits;
      ++next;
    }
    if (next == kMaxCodes) {
      // The clear code still goes out at the current width; the reader returns to the short width
      // only after reading it.
      writer.Put(clear, bits);
      std::fill(table.begin(), table.end(), static_cast<std::int16_t>(-1));
      next = end + 1;
      bits = min_code_bits + 1;
    }
    prefix = index;
  }
  writer.Put(prefix, bits);
  writer.Put(end, bits);
  // Must come before the trailer, as the writer may still hold bits and a partly filled block.
  writer.Finish();
  out.push_back(0x3B);
  return out;
}

}  // namespace orvex::tools
