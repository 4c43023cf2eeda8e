/*
 * Builds small GIF files in memory, decodes them and compares each pixel with a colour worked out
 * by formula. Code lists are packed into data blocks, a spec describes the layout, and BuildGif
 * joins the two into a complete file. Palette and Colour use the same formula, so a test can name
 * a pixel by its table index alone. The last tests go through bitmap handles and program resources
 * instead of raw pixels.
 */
#include "common/gif_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/resource_chain.h"
#include "platform/modules.h"

namespace {

using orvex::DecodeGifPixels;
using orvex::GifPixels;
using Bytes = std::vector<std::uint8_t>;

// GIF stores 16-bit numbers with the low byte first.
void Put16(Bytes* out, int v) {
  out->push_back(static_cast<std::uint8_t>(v & 0xFF));
  out->push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Packs codes least-significant bit first into sub-blocks.
Bytes PackCodes(const std::vector<std::pair<int, int>>& codes) {
  Bytes stream;
  std::uint32_t bits = 0;
  int count = 0;
  for (auto [code, width] : codes) {
    // A new code goes above the bits still waiting. Codes 4, 0 and 6 of 3 bits each give 4 + (6 <<
    // 6) = 0x184, so byte 0x84 is written and one bit stays. At most 7 bits wait here, so even a
    // 12-bit code fits in the 32-bit buffer.
    bits |= static_cast<std::uint32_t>(code) << count;
    count += width;
    while (count >= 8) {
      stream.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      bits >>= 8;
      count -= 8;
    }
  }
  // The last byte is filled up with zero bits.
  if (count) stream.push_back(static_cast<std::uint8_t>(bits));
  Bytes blocks;
  // A sub-block's length is a single byte, hence at most 255 data bytes in each; the zero length
  // after the loop ends the chain.
  for (std::size_t i = 0; i < stream.size(); i += 255) {
    std::size_t n = std::min<std::size_t>(255, stream.size() - i);
    blocks.push_back(static_cast<std::uint8_t>(n));
    blocks.insert(blocks.end(), stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + n));
  }
  blocks.push_back(0);
  return blocks;
}

// Every pixel as a literal, with a clear code often enough that the code
// width never grows (min code size 8, so 9-bit codes).
Bytes LiteralCodes(const std::vector<int>& indexes) {
  std::vector<std::pair<int, int>> codes{{256, 9}};
  int since_clear = 0;
  for (int index : indexes) {
    // After a clear, the first free code is 258 and the first literal makes no entry. 250 literals
    // therefore make 249 entries, 258 to 506, which stays below 512, where codes would need 10
    // bits.
    if (since_clear == 250) {
      codes.push_back({256, 9});
      since_clear = 0;
    }
    codes.push_back({index, 9});
    ++since_clear;
  }
  codes.push_back({257, 9});
  return PackCodes(codes);
}

struct GifSpec {
  std::string signature = "GIF89a";
  int width = 3;
  int height = 2;
  int left = 0;
  int top = 0;
  // A negative size means the same as the screen; another value makes the image differ from it.
  int image_width = -1;
  int image_height = -1;
  bool interlaced = false;
  bool global_table = true;
  bool local_table = false;
  bool extensions = false;
  // Must agree with the codes in data: it sets the clear code (1 << size), the end code after it
  // and the first code width (size + 1).
  int min_code_size = 8;
  Bytes data;  // the image's code blocks
};

// Values wrap at 256. The seed shifts the whole table, which keeps the local table (seed 100)
// distinct from the global one (seed 0).
Bytes Palette(int entries, std::uint8_t seed) {
  Bytes table;
  for (int i = 0; i < entries; ++i) {
    table.push_back(static_cast<std::uint8_t>(seed + i));
    table.push_back(static_cast<std::uint8_t>(seed + 2 * i));
    table.push_back(static_cast<std::uint8_t>(seed + 3 * i));
  }
  return table;
}

// Writes the parts in file order: signature, screen size, global table, extensions, image
// descriptor, local table, code size, data and trailer. Nothing is validated, so a spec can
// describe a file the decoder must refuse.
Bytes BuildGif(const GifSpec& spec) {
  Bytes out(spec.signature.begin(), spec.signature.end());
  Put16(&out, spec.width);
  Put16(&out, spec.height);
  out.push_back(spec.global_table ? 0x87 : 0x00);  // 256 entries
  out.push_back(0);
  out.push_back(0);
  if (spec.global_table) {
    Bytes table = Palette(256, 0);
    out.insert(out.end(), table.begin(), table.end());
  }
  if (spec.extensions) {
    // A graphic control extension and a NETSCAPE looping extension.
    Bytes gce{0x21, 0xF9, 0x04, 0x01, 0x0A, 0x00, 0x05, 0x00};
    out.insert(out.end(), gce.begin(), gce.end());
    Bytes app{0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), app.begin(), app.end());
  }
  out.push_back(',');
  Put16(&out, spec.left);
  Put16(&out, spec.top);
  Put16(&out, spec.image_width < 0 ? spec.width : spec.image_width);
  Put16(&out, spec.image_height < 0 ? spec.height : spec.image_height);
  std::uint8_t flags = 0;
  // Bit 0x40 marks interlacing. In 0x87 the top bit says a table follows and the low three bits,
  // 7, give its size as 2 << 7 = 256 entries.
  if (spec.interlaced) flags |= 0x40;
  if (spec.local_table) flags |= 0x87;
  out.push_back(flags);
  if (spec.local_table) {
    Bytes table = Palette(256, 100);
    out.insert(out.end(), table.begin(), table.end());
  }
  out.push_back(static_cast<std::uint8_t>(spec.min_code_size));
  out.insert(out.end(), spec.data.begin(), spec.data.end());
  out.push_back(';');
  return out;
}

// Packs red, green and blue as 0xRRGGBB with the same wrapping as Palette. For seed 0 and index
// 200 the parts are 200, 400 - 256 = 144 and 600 - 512 = 88, giving 0xC89058.
std::uint32_t Colour(std::uint8_t seed, int i) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(seed + i)) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(seed + 2 * i)) << 8) |
         static_cast<std::uint8_t>(seed + 3 * i);
}

TEST(GifDecoder, LiteralImageMapsThroughTheGlobalTable) {
  GifSpec spec;
  spec.data = LiteralCodes({1, 2, 3, 4, 5, 200});
  Bytes gif = BuildGif(spec);
  GifPixels image;
  ASSERT_TRUE(DecodeGifPixels(gif.data(), gif.size(), &image));
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  std::vector<int> expected{1, 2, 3, 4, 5, 200};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image.pixels[i], Colour(0, expected[i])) << i;
}

TEST(GifDecoder, LocalTableReplacesTheGlobalOneAndExtensionsAreSkipped) {
  GifSpec spec;
  spec.local_table = true;
  spec.extensions = true;
  spec.data = LiteralCodes({7, 7, 7, 9, 9, 9});
  Bytes gif = BuildGif(spec);
  GifPixels image;
  ASSERT_TRUE(DecodeGifPixels(gif.data(), gif.size(), &image));
  // Index 7 is (107, 114, 121) in the local table but (7, 14, 21) in the global one, so this tells
  // which table was used.
  EXPECT_EQ(image.pixels[0], Colour(100, 7));
  EXPECT_EQ(image.pixels[5], Colour(100, 9));
}

TEST(GifDecoder, WithoutAnyTableEveryIndexIsBlack) {
  GifSpec spec;
  spec.global_table = false;
  spec.data = LiteralCodes({1, 2, 3, 4, 5, 6});
  Bytes gif = BuildGif(spec);
  GifPixels image;
  ASSERT_TRUE(DecodeGifPixels(gif.data(), gif.size(), &image));
  for (auto p : image.pixels) EXPECT_EQ(p, 0u);
}

TEST(GifDecoder, DictionaryCodesIncludingTheNextFreeCode) {
  // Min code size 2: clear 4, end 5. Codes 0, 6 (the entry being made:
  // "00"), then 6 again (making entry 7, so codes grow to 4 bits) and 1:
  // pixels 0 0 0 0 0 1.
  GifSpec spec;
  spec.width = 6;
  spec.height = 1;
  spec.min_code_size = 2;
  // The second 6 is already in the table; it yields two more zeros and makes entry 7 as "000". The
  // next free code is then 8, which no longer fits in 3 bits.
  spec.data = PackCodes({{4, 3}, {0, 3}, {6, 3}, {6, 3}, {1, 4}, {5, 4}});
  Bytes gif = BuildGif(spec);
  GifPixels image;
  ASSERT_TRUE(DecodeGifPixels(gif.data(), gif.size(), &image));
  std::vector<int> expected{0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image.pixels[i], Colour(0, expected[i])) << i;
}

TEST(GifDecoder, CodeWidthGrowsUpToTwelveBitsAndATableFullOfEntriesStopsGrowing) {
  // 5000 literal pixels with min code size 2 and no clear code after the
  // first: every code after the first makes an entry, the width grows to
  // 12 bits, the table fills at 4096 and decoding goes on without new
  // entries.
  const int count = 5000;
  std::vector<std::pair<int, int>> codes{{4, 3}, {1, 3}};
  // Mirrors the decoder's count of free codes. With clear 4 and end 5 the first free code is 6,
  // and the first literal makes no entry, so the loop starts at 1.
  int next = 6, width = 3;
  for (int i = 1; i < count; ++i) {
    codes.push_back({i % 4 == 0 ? 2 : 1, width});
    if (next < 4096) {
      ++next;
      // The width grows only after the current code has been written: when next reaches 8, the
      // following code takes 4 bits. Entries 6 to 4095 use up 4090 codes, so the remaining 909 are
      // decoded with a full table.
      if (next == (1 << width) && width < 12) ++width;
    }
  }
  ASSERT_EQ(width, 12);
  ASSERT_EQ(next, 4096);
  codes.push_back({5, width});
  GifSpec spec;
  spec.width = count;
  spec.height = 1;
  spec.min_code_size = 2;
  spec.data = PackCodes(codes);
  Bytes gif = BuildGif(spec);
  GifPixels image;
  ASSERT_TRUE(DecodeGifPixels(gif.data(), gif.size(), &image));
  for (int i = 0; i < count; ++i) ASSERT_EQ(image.pixels[i], Colour(0, i % 4 == 0 && i ? 2 : 1)) << i;
}

// Each case spoils one thing in a file that otherwise decodes, and both the pixel decoder and the
// bitmap function must refuse it. For example, 290 is undefined when only 258 is about to be made,
// and seven literals overrun the 3 by 2 image.
TEST(GifDecoder, UnsupportedLayoutsFail) {
  struct Case {
    const char* name;
    void (*change)(GifSpec*);
  };
  const Case cases[] = {
      {"descriptor at 1,0", [](GifSpec* s) { s->left = 1; }},
      {"descriptor at 0,1", [](GifSpec* s) { s->top = 1; }},
      {"smaller than the screen", [](GifSpec* s) { s->image_width = 2; }},
      {"interlaced", [](GifSpec* s) { s->interlaced = true; }},
      {"bad signature", [](GifSpec* s) { s->signature = "GIF88a"; }},
      {"first code not a literal", [](GifSpec* s) { s->data = PackCodes({{256, 9}, {300, 9}, {257, 9}}); }},
      {"code past the table", [](GifSpec* s) { s->data = PackCodes({{256, 9}, {1, 9}, {290, 9}, {257, 9}}); }},
      {"string past the pixels", [](GifSpec* s) { s->data = LiteralCodes({1, 2, 3, 4, 5, 6, 7}); }},
      {"code size 12", [](GifSpec* s) { s->min_code_size = 12; }},
  };
  for (const Case& c : cases) {
    GifSpec spec;
    // Valid data is set before the change, because some changes replace it.
    spec.data = LiteralCodes({1, 2, 3, 4, 5, 6});
    c.change(&spec);
    Bytes gif = BuildGif(spec);
    GifPixels image;
    EXPECT_FALSE(DecodeGifPixels(gif.data(), gif.size(), &image)) << c.name;
    EXPECT_EQ(orvex::GifDecode(0, gif.data(), static_cast<std::uint32_t>(gif.size())), 0u) << c.name;
  }
}

TEST(GifDecoder, CutFilesNeverReadPastTheData) {
  GifSpec spec;
  spec.width = 40;
  spec.height = 10;
  std::vector<int> indexes(400);
  // Index 0 is avoided because its colour is black and could not be told from a pixel that was
  // never decoded.
  for (int i = 0; i < 400; ++i) indexes[i] = 1 + i % 200;
  spec.data = LiteralCodes(indexes);
  Bytes gif = BuildGif(spec);
  // Signature, screen descriptor, global table of 256 * 3 bytes, image descriptor and code size
  // byte: 792 in total. A cut of exactly 792 bytes has no codes at all and still succeeds, with a
  // black image.
  const std::size_t header = 6 + 7 + 768 + 10 + 1;
  // Every cut: before the image data it fails; inside it, what was decoded
  // is kept and the rest stays black.
  for (std::size_t size = 0; size < gif.size(); ++size) {
    // A separate copy of exactly this size, so the bytes cut off are not sitting right behind the
    // data where a read past the end would find valid content.
    Bytes cut(gif.begin(), gif.begin() + static_cast<long>(size));
    GifPixels image;
    bool ok = DecodeGifPixels(cut.data(), cut.size(), &image);
    if (size < header) {
      EXPECT_FALSE(ok) << size;
      continue;
    }
    ASSERT_TRUE(ok) << size;
    // Counts the leading pixels that are right; all after them must be black, which rules out a
    // wrong colour or a gap in the middle.
    std::size_t reached = 0;
    while (reached < 400 && image.pixels[reached] == Colour(0, indexes[reached])) ++reached;
    for (std::size_t i = reached; i < 400; ++i) ASSERT_EQ(image.pixels[i], 0u) << size << " " << i;
  }
}

TEST(GifDecoder, BitmapHasTheImagePixels) {
  GifSpec spec;
  spec.data = LiteralCodes({1, 2, 3, 4, 5, 6});
  Bytes gif = BuildGif(spec);
  win::HBITMAP bitmap = orvex::GifDecode(0, gif.data(), static_cast<std::uint32_t>(gif.size()));
  ASSERT_NE(bitmap, 0u);
  win::BITMAP info{};
  ASSERT_EQ(win::GetObjectW(bitmap, sizeof(info), &info), static_cast<int>(sizeof(info)));
  EXPECT_EQ(info.bmWidth, 3);
  EXPECT_EQ(info.bmHeight, 2);
  // Read back as a bottom-up 24-bit DIB: the first row read is the last.
  win::BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof(win::BITMAPINFOHEADER);
  header.bmiHeader.biWidth = 3;
  header.bmiHeader.biHeight = 2;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 24;
  // A DIB row is padded to a multiple of 4 bytes, so three pixels of 3 bytes take 12.
  std::uint8_t rows[2 * 12] = {};
  ASSERT_EQ(win::GetDIBits(0, bitmap, 0, 2, rows, &header, win::DIB_RGB_COLORS), 2);
  // Index 4 is the first pixel of the bottom row. Its colour is (4, 8, 12), stored as blue, green,
  // red, so rows[0] is 12 and rows[2] is 4.
  std::uint32_t c4 = Colour(0, 4);
  EXPECT_EQ(rows[0], static_cast<std::uint8_t>(c4));         // blue
  EXPECT_EQ(rows[2], static_cast<std::uint8_t>(c4 >> 16));   // red
  EXPECT_TRUE(win::DeleteObject(bitmap));
}

TEST(GifDecoder, ResourcesWithTheTopBitAreGifs) {
  win::HMODULE program = win::GetModuleHandleW(nullptr);
  // The top bit selects the GIF path and the remaining bits are the resource id, here 100.
  win::HBITMAP gif = orvex::LoadImageResource(program, 0x80000000u | 100, 0);
  ASSERT_NE(gif, 0u);
  win::BITMAP info{};
  win::GetObjectW(gif, sizeof(info), &info);
  EXPECT_EQ(info.bmWidth, 2);
  EXPECT_EQ(info.bmHeight, 1);
  auto object = win::GdiObjectFromHandle(gif);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->pixels[0], 0xFF0000u);
  EXPECT_EQ(object->pixels[1], 0x0000FFu);
  // Without the top bit the same id names a bitmap resource, which the
  // program does not have.
  EXPECT_EQ(orvex::LoadImageResource(program, 100, 0), 0u);
  // LoadResourceImage takes no module and searches the pushed ones, so the program has to be
  // pushed before the call.
  orvex::PushResourceModule(program);
  win::HBITMAP through_chain = orvex::LoadResourceImage(0x80000000u | 100, 0);
  EXPECT_NE(through_chain, 0u);
  EXPECT_EQ(orvex::LoadGifResource(program, 101), 0u);
  // The handles returned by both loaders are released here by the caller.
  win::DeleteObject(gif);
  win::DeleteObject(through_chain);
}

}  // namespace
