/*
 * Writes a whole AVI file into one byte vector: headers first, then each frame as an uncompressed
 * chunk. Open and Close bracket the RIFF levels; Open leaves a zero size and returns its index,
 * and Close patches that size once the contents are known, so levels must be closed from the
 * inside out. Pixels arrive in top-down rows and leave as bottom-up rows padded to four bytes.
 */
#include "tools/avi_writer.h"

#include <cstring>
#include <string>

namespace orvex::tools {

namespace {

void Put32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Put16(std::vector<std::uint8_t>* out, std::uint16_t value) {
  out->push_back(static_cast<std::uint8_t>(value));
  out->push_back(static_cast<std::uint8_t>(value >> 8));
}
void PutTag(std::vector<std::uint8_t>* out, const char* tag) { out->insert(out->end(), tag, tag + 4); }

// Opens a chunk (or a RIFF or LIST with its form type); Close fills its size.
std::size_t Open(std::vector<std::uint8_t>* out, const char* tag, const char* form = nullptr) {
  PutTag(out, tag);
  const std::size_t at = out->size();
  Put32(out, 0);
  if (form) PutTag(out, form);
  return at;
}
// The size leaves out the tag and the size field but counts the form type. An odd chunk gets a pad
// byte after its size is fixed, so the pad counts only in the enclosing level. For one frame of
// 2x1 pixels the frame chunk has size 8 and the movi list 4 + 8 + 8 = 20.
void Close(std::vector<std::uint8_t>* out, std::size_t at) {
  const std::uint32_t size = static_cast<std::uint32_t>(out->size() - at - 4);
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
  if (out->size() & 1) out->push_back(0);
}

}  // namespace

std::vector<std::uint8_t> WriteAvi(int width, int height, std::uint32_t micro_seconds_per_frame,
                                   const std::vector<std::vector<std::uint32_t>>& frames) {
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (frames.empty() || width <= 0 || height <= 0) return {};
  // The pixel loop below indexes frames without checks and relies on this.
  for (const auto& frame : frames)
    if (frame.size() != pixels) return {};
  // Rows round up to a multiple of four: width 5 takes 15 bytes and becomes 16.
  const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t frame_bytes = stride * static_cast<std::uint32_t>(height);
  const auto count = static_cast<std::uint32_t>(frames.size());

  std::vector<std::uint8_t> out;
  const std::size_t riff = Open(&out, "RIFF", "AVI ");
  const std::size_t hdrl = Open(&out, "LIST", "hdrl");
  const std::size_t avih = Open(&out, "avih");
  for (std::uint32_t word : {micro_seconds_per_frame, frame_bytes, 0u, 0u, count, 0u, 1u, frame_bytes,
                             static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 0u, 0u, 0u, 0u})
    Put32(&out, word);
  Close(&out, avih);
  const std::size_t strl = Open(&out, "LIST", "strl");
  const std::size_t strh = Open(&out, "strh");
  PutTag(&out, "vids");
  PutTag(&out, "DIB ");
  Put32(&out, 0);                                        // flags
  Put16(&out, 0), Put16(&out, 0);                        // priority, language
  Put32(&out, 0);                                        // initial frames
  // Rate over scale is frames per second: 100000 microseconds per frame gives 10.
  Put32(&out, micro_seconds_per_frame), Put32(&out, 1000000);  // scale, rate
  Put32(&out, 0), Put32(&out, count);                    // start, length
  Put32(&out, frame_bytes), Put32(&out, 0xFFFFFFFF), Put32(&out, 0);
  Put16(&out, 0), Put16(&out, 0), Put16(&out, static_cast<std::uint16_t>(width)),
      Put16(&out, static_cast<std::uint16_t>(height));
  Close(&out, strh);
  const std::size_t strf = Open(&out, "strf");
  Put32(&out, 40);
  Put32(&out, static_cast<std::uint32_t>(width));
  // A positive height in this header declares that the last row comes first, so it must agree with
  // the row loop below.
  Put32(&out, static_cast<std::uint32_t>(height));  // bottom-up
  Put16(&out, 1), Put16(&out, 24);
  Put32(&out, 0), Put32(&out, frame_bytes);
  for (int i = 0; i < 4; ++i) Put32(&out, 0);
  Close(&out, strf);
  Close(&out, strl);
  Close(&out, hdrl);
  const std::size_t movi = Open(&out, "LIST", "movi");
  for (const auto& frame : frames) {
    const std::size_t chunk = Open(&out, "00db");
    for (int y = height - 1; y >= 0; --y) {
      const std::size_t row_start = out.size();
      for (int x = 0; x < width; ++x) {
        const std::uint32_t p = frame[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
        // Low byte first turns 0x00RRGGBB into blue, green, red, the order of a 24-bit DIB.
        out.push_back(static_cast<std::uint8_t>(p));
        out.push_back(static_cast<std::uint8_t>(p >> 8));
        out.push_back(static_cast<std::uint8_t>(p >> 16));
      }
      while (out.size() - row_start < stride) out.push_back(0);
    }
    Close(&out, chunk);
  }
  Close(&out, movi);
  Close(&out, riff);
  return out;
}

}  // namespace orvex::tools
