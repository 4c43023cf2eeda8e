// Draws the scanner's banner at build time: a 24-bit bitmap file of the
// given size, a vertical blend between two colours with a light band near
// the top, as the program shows it at the left of its main window.
//
//   orvex_bannermaker OUT.bmp WIDTH HEIGHT TOP_RRGGBB BOTTOM_RRGGBB
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/le_bytes.h"

namespace {

using orvex::tools::Put16;
using orvex::tools::Put32;

std::uint8_t Blend(std::uint32_t top, std::uint32_t bottom, int shift, int y, int height) {
  const int a = (top >> shift) & 0xFF, b = (bottom >> shift) & 0xFF;
  return static_cast<std::uint8_t>(a + (b - a) * y / (height > 1 ? height - 1 : 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s OUT.bmp WIDTH HEIGHT TOP_RRGGBB BOTTOM_RRGGBB\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const std::uint32_t top = std::strtoul(argv[4], nullptr, 16), bottom = std::strtoul(argv[5], nullptr, 16);
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return 2;
  const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t image = stride * static_cast<std::uint32_t>(height);
  std::vector<std::uint8_t> out;
  // BITMAPFILEHEADER, then BITMAPINFOHEADER (bottom-up rows).
  out.push_back('B');
  out.push_back('M');
  Put32(out, 14 + 40 + image);
  Put32(out, 0);
  Put32(out, 14 + 40);
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(width));
  Put32(out, static_cast<std::uint32_t>(height));
  Put16(out, 1);
  Put16(out, 24);
  Put32(out, 0);
  Put32(out, image);
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  const int band_top = height / 10, band_bottom = band_top + height / 40;
  for (int row = height - 1; row >= 0; --row) {
    const bool band = row >= band_top && row < band_bottom;
    for (int x = 0; x < width; ++x) {
      std::uint8_t blue = Blend(top, bottom, 0, row, height), green = Blend(top, bottom, 8, row, height),
                   red = Blend(top, bottom, 16, row, height);
      if (band) blue = green = red = 0xF0;
      out.push_back(blue);
      out.push_back(green);
      out.push_back(red);
    }
    for (std::uint32_t pad = static_cast<std::uint32_t>(width) * 3; pad < stride; ++pad) out.push_back(0);
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file) return 1;
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && ok ? 0 : 1;
}
