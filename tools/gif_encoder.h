// A small GIF89a writer for the pictures the build draws: one image, a
// global colour table of up to 256 colours, LZW-coded indexes.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex::tools {

// The colours of a picture (0x00RRGGBB, top-down rows) as a palette of at
// most 256 colours and one index per pixel: every colour exactly when there
// are 256 or fewer, else the 256 most frequent and each other colour mapped
// to its nearest among them.
struct IndexedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> palette;
  std::vector<std::uint8_t> indexes;
};
IndexedPicture IndexPicture(int width, int height, const std::vector<std::uint32_t>& pixels);

// The GIF file of the picture; empty when the sizes or indexes do not fit.
std::vector<std::uint8_t> EncodeGif(const IndexedPicture& picture);

}  // namespace orvex::tools
