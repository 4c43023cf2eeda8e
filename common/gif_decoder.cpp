/*
 * Decodes a picture in memory into colour indexes, turns these into 0x00RRGGBB pixels and makes a
 * bitmap of them. One ByteReader walks the input strictly forward through header, colour tables,
 * extensions and image data, so the reads must stay in file order. CodeReader draws on that same
 * reader to cut the sub-blocks into codes, which DecodeLzw expands through its string table. The
 * resource loaders at the end find the bytes and choose between this decoder and the system's own
 * bitmap loading.
 */
#include "common/gif_decoder.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/resource_chain.h"
#include "platform/resources.h"

namespace orvex {

namespace {

// Skin parts and logos are small; a larger screen is refused as if memory
// had run out, so a hostile header cannot ask for gigabytes.
constexpr std::uint64_t kMaxGifPixels = 16u * 1024 * 1024;
// The two limits belong together: 12-bit codes run from 0 to 4095, so a code read at full width
// cannot index past the table arrays.
constexpr int kMaxCodes = 4096;
constexpr int kMaxCodeWidth = 12;

// Bounds-checked cursor over bytes it does not own. pos_ never exceeds size_, so size_ - pos_
// cannot wrap around, and a failed read leaves the position where it was.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Byte(std::uint8_t* out) {
    if (pos_ >= size_) return false;
    *out = data_[pos_++];
    return true;
  }
  bool Word(std::uint16_t* out) {
    if (size_ - pos_ < 2) return false;
    *out = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  // Hands out a pointer into the input instead of a copy, so it is valid only as long as the
  // caller's data.
  bool Bytes(std::size_t n, const std::uint8_t** out) {
    if (size_ - pos_ < n) return false;
    *out = data_ + pos_;
    pos_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    const std::uint8_t* unused;
    return Bytes(n, &unused);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Codes packed least-significant bit first across the image's sub-blocks;
// the end of the data (or the zero block) ends the stream.
class CodeReader {
 public:
  explicit CodeReader(ByteReader* in) : in_(in) {}
  // With width 3, the byte 0x8C (binary 10001100) gives code 4, then code 1, and leaves two bits
  // that become the low bits of the next code. At most 11 bits are left over when a byte is added,
  // so 32 bits are ample.
  bool Next(int width, int* code) {
    while (bit_count_ < width) {
      std::uint8_t byte;
      if (!NextDataByte(&byte)) return false;
      bits_ |= static_cast<std::uint32_t>(byte) << bit_count_;
      bit_count_ += 8;
    }
    *code = static_cast<int>(bits_ & ((1u << width) - 1));
    bits_ >>= width;
    bit_count_ -= width;
    return true;
  }

 private:
  // Crosses from one sub-block to the next unseen by Next, so a code may straddle two blocks.
  // ended_ is sticky: after the zero block or the end of the data, no further input is consumed.
  bool NextDataByte(std::uint8_t* out) {
    while (block_left_ == 0) {
      if (ended_) return false;
      std::uint8_t size;
      if (!in_->Byte(&size) || size == 0) {
        ended_ = true;
        return false;
      }
      block_left_ = size;
    }
    if (!in_->Byte(out)) {
      ended_ = true;
      return false;
    }
    --block_left_;
    return true;
  }

  ByteReader* in_;
  std::uint32_t bits_ = 0;
  int bit_count_ = 0;
  int block_left_ = 0;
  bool ended_ = false;
};

// Each string is stored as its last byte plus the code of the string before it. The first byte and
// the length are kept too, so that adding an entry needs no walk along the chain.
struct LzwTable {
  std::uint16_t prefix[kMaxCodes];
  std::uint8_t suffix[kMaxCodes];
  std::uint8_t first[kMaxCodes];
  std::uint16_t length[kMaxCodes];
};

// Writes the string of `code` at out[*pos..]; false when it would pass the
// end of the pixel buffer.
bool EmitString(const LzwTable& table, int code, std::uint8_t* out, std::size_t total,
                std::size_t* pos) {
  std::size_t length = table.length[code];
  if (length > total - *pos) return false;
  std::size_t at = *pos + length;
  // The chain yields the last byte first, so the string is filled in from its end backwards; the
  // stored length tells where that end is.
  for (int c = code;; c = table.prefix[c]) {
    out[--at] = table.suffix[c];
    if (at == *pos) break;
  }
  *pos += length;
  return true;
}

// Decodes the LZW stream into colour indexes. False on a malformed stream
// (a code past the table, a string past the buffer); the end of the data
// ends the image quietly.
bool DecodeLzw(ByteReader* in, int min_code_size, std::uint8_t* out, std::size_t total,
               std::size_t* reached) {
  if (min_code_size < 1 || min_code_size > kMaxCodeWidth - 1) return false;
  auto table = std::unique_ptr<LzwTable>(new (std::nothrow) LzwTable);
  if (!table) return false;
  const int clear = 1 << min_code_size;
  const int end = clear + 1;
  for (int i = 0; i < clear; ++i) {
    table->prefix[i] = 0;
    table->suffix[i] = static_cast<std::uint8_t>(i);
    table->first[i] = static_cast<std::uint8_t>(i);
    table->length[i] = 1;
  }
  // Codes clear and clear + 1 are reserved, so new strings start at clear + 2. For a minimum size
  // of 2, clear is 4, end is 5, the first new entry is 6 and codes start 3 bits wide.
  int width = min_code_size + 1;
  int next = clear + 2;
  int previous = -1;
  std::size_t pos = 0;
  CodeReader codes(in);
  int code;
  while (codes.Next(width, &code)) {
    if (code == clear) {
      width = min_code_size + 1;
      next = clear + 2;
      previous = -1;
      continue;
    }
    if (code == end) break;
    if (previous < 0) {
      if (code >= clear) return false;  // the first code after a clear is a literal
      if (!EmitString(*table, code, out, total, &pos)) return false;
      previous = code;
      *reached = pos;
      continue;
    }
    std::uint8_t first_char;
    if (code < next) {
      first_char = table->first[code];
    } else if (code == next) {
      // The code names the entry about to be made, which must be the previous string plus its own
      // first byte. With minimum size 2, the codes 4, 1, 6 give index 1, then entry 6 as "1 1", so
      // three 1s in all. The entry therefore has to be stored before EmitString runs.
      first_char = table->first[previous];
    } else {
      return false;
    }
    // A full table takes no entries until the next clear code.
    if (next < kMaxCodes) {
      table->prefix[next] = static_cast<std::uint16_t>(previous);
      table->suffix[next] = first_char;
      table->first[next] = table->first[previous];
      table->length[next] = static_cast<std::uint16_t>(table->length[previous] + 1);
      ++next;
      // The width grows as soon as the next free code no longer fits: at 3 bits, storing entry 7
      // makes next 8, and the following code is read with 4 bits.
      if (next == (1 << width) && width < kMaxCodeWidth) ++width;
    } else if (code == next) {
      return false;  // refers to an entry that is never made
    }
    if (!EmitString(*table, code, out, total, &pos)) return false;
    previous = code;
    *reached = pos;
  }
  *reached = pos;
  return true;
}

// Moves past an extension's data, up to and including its zero-length block, without interpreting
// it.
bool SkipSubBlocks(ByteReader* in) {
  for (;;) {
    std::uint8_t size;
    if (!in->Byte(&size)) return false;
    if (size == 0) return true;
    if (!in->Skip(size)) return false;
  }
}

}  // namespace

bool DecodeGifPixels(const void* data, std::size_t size, GifPixels* out) {
  if (!data || !out) return false;
  ByteReader in(static_cast<const std::uint8_t*>(data), size);
  const std::uint8_t* signature;
  if (!in.Bytes(6, &signature)) return false;
  if (std::memcmp(signature, "GIF87a", 6) != 0 && std::memcmp(signature, "GIF89a", 6) != 0) return false;
  std::uint16_t screen_width, screen_height;
  std::uint8_t flags, background, aspect;
  if (!in.Word(&screen_width) || !in.Word(&screen_height) || !in.Byte(&flags) || !in.Byte(&background) ||
      !in.Byte(&aspect))
    return false;
  const std::uint8_t* colours = nullptr;
  int colour_count = 0;
  if (flags & 0x80) {
    // The low three bits give the table size: 0 means 2 colours, 7 means 256 colours in 768 bytes.
    colour_count = 2 << (flags & 7);
    if (!in.Bytes(3u * colour_count, &colours)) return false;
  }
  for (;;) {
    std::uint8_t introducer;
    if (!in.Byte(&introducer)) return false;
    if (introducer == '!') {
      std::uint8_t label;
      if (!in.Byte(&label) || !SkipSubBlocks(&in)) return false;
      continue;
    }
    if (introducer != ',') return false;  // the trailer or garbage before any image
    break;
  }
  std::uint16_t left, top, width, height;
  std::uint8_t image_flags;
  if (!in.Word(&left) || !in.Word(&top) || !in.Word(&width) || !in.Word(&height) || !in.Byte(&image_flags))
    return false;
  if (left != 0 || top != 0 || width != screen_width || height != screen_height) return false;
  if (image_flags & 0x40) return false;  // interlaced
  if (width == 0 || height == 0) return false;
  // A local colour table replaces the global one, pointer and count together.
  if (image_flags & 0x80) {
    colour_count = 2 << (image_flags & 7);
    if (!in.Bytes(3u * colour_count, &colours)) return false;
  }
  // Widened before multiplying, since 65535 x 65535 would overflow an int.
  const std::uint64_t total = static_cast<std::uint64_t>(width) * height;
  if (total > kMaxGifPixels) return false;
  std::uint8_t min_code_size;
  if (!in.Byte(&min_code_size)) return false;
  std::vector<std::uint8_t> indexes;
  try {
    indexes.assign(static_cast<std::size_t>(total), 0);
    out->pixels.assign(static_cast<std::size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Pixels past what the data reached stay black, whatever index 0 holds.
  std::size_t reached = 0;
  // Data that merely ends early still counts as success here, and reached then tells how many
  // indexes are real.
  if (!DecodeLzw(&in, min_code_size, indexes.data(), indexes.size(), &reached)) {
    out->pixels.clear();
    return false;
  }
  for (std::size_t i = 0; i < reached; ++i) {
    int index = indexes[i];
    // An index outside the colour table, or any index when there is no table, leaves the pixel
    // black.
    if (colours && index < colour_count) {
      const std::uint8_t* c = colours + 3 * index;
      out->pixels[i] = (static_cast<std::uint32_t>(c[0]) << 16) | (static_cast<std::uint32_t>(c[1]) << 8) | c[2];
    }
  }
  // The size is set only on success.
  out->width = width;
  out->height = height;
  return true;
}

// The device context is not used, which is why LoadGifResource can pass 0.
HBITMAP GifDecode(HDC, const void* data, std::uint32_t size) {
  GifPixels image;
  if (!DecodeGifPixels(data, size, &image)) return 0;
  return win::CreateBitmapFromPixels(image.width, image.height, image.pixels.data());
}

HBITMAP DecodeGifResource(HDC dc, HMODULE module, LPCWSTR name) {
  win::HRSRC resource = win::FindResourceW(module, name, u"GIF");
  if (!resource) return 0;
  const void* data = win::LockResource(win::LoadResource(module, resource));
  if (!data) return 0;
  return GifDecode(dc, data, win::SizeofResource(module, resource));
}

HBITMAP LoadGifResource(HMODULE module, UINT id) {
  return DecodeGifResource(0, module, win::MAKEINTRESOURCEW(static_cast<win::WORD>(id)));
}

// For example, 0x80000065 loads "GIF" resource 101 and ignores the flags, while 0x65 loads bitmap
// resource 101 with them.
HBITMAP LoadImageResource(HMODULE module, std::uint32_t id, UINT flags) {
  win::WORD low = static_cast<win::WORD>(id & 0xFFFF);
  if (id & 0x80000000u) return LoadGifResource(module, low);
  return static_cast<HBITMAP>(
      win::LoadImageW(module, win::MAKEINTRESOURCEW(low), win::IMAGE_BITMAP, 0, 0, flags));
}

HBITMAP LoadResourceImage(std::uint32_t id, UINT flags) {
  win::WORD low = static_cast<win::WORD>(id & 0xFFFF);
  // The type must follow the same top-bit rule as LoadImageResource, or the module found might not
  // hold the resource that is then loaded. The full id is passed on for that reason.
  LPCWSTR type = (id & 0x80000000u) ? u"GIF" : win::RT_BITMAP;
  HMODULE module = FindResourceModule(win::MAKEINTRESOURCEW(low), type);
  if (!module) module = GetResourceInstance();
  return LoadImageResource(module, id, flags);
}

}  // namespace orvex
