// Draws a small icon file at build time: one image per size given, 32 bits
// per pixel with an AND mask, a rounded tile of one colour with a lighter
// mark in its middle. A size written SIZE:4 gives a 16-colour image instead,
// each pixel the nearest colour of the standard 16-colour palette, for
// displays of few colours.
//
//   orvex_iconmaker OUT.ico RRGGBB MARK SIZE[:4]...
//
// MARK is one of: none, dot, bar, cross, ring.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/le_bytes.h"

namespace {

using orvex::tools::Put16;
using orvex::tools::Put32;

bool OnMark(const std::string& mark, int x, int y, int size) {
  const int c = size / 2;
  const int dx = x - c, dy = y - c;
  const int r = size / 4;
  if (mark == "dot") return dx * dx + dy * dy <= r * r;
  if (mark == "bar") return dy >= -size / 8 && dy <= size / 8 && dx >= -r && dx <= r;
  if (mark == "cross") return (dx >= -1 && dx <= 1 && dy >= -r && dy <= r) || (dy >= -1 && dy <= 1 && dx >= -r && dx <= r);
  if (mark == "ring") {
    const int d = dx * dx + dy * dy;
    return d <= r * r && d >= (r - 2) * (r - 2);
  }
  return false;
}

// The standard 16-colour palette, 0xRRGGBB.
constexpr std::uint32_t kPalette16[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                          0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                          0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

int NearestPaletteIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  int best = 0;
  long best_distance = -1;
  for (int i = 0; i < 16; ++i) {
    const long dr = static_cast<long>((kPalette16[i] >> 16) & 0xFF) - red;
    const long dg = static_cast<long>((kPalette16[i] >> 8) & 0xFF) - green;
    const long db = static_cast<long>(kPalette16[i] & 0xFF) - blue;
    const long distance = dr * dr + dg * dg + db * db;
    if (best_distance < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

// The BITMAPINFOHEADER, the palette of a 4-bit image, the pixels bottom-up
// and the mask of one image.
std::vector<std::uint8_t> Image(int size, int bits, std::uint32_t rgb, const std::string& mark) {
  std::vector<std::uint8_t> out;
  const int mask_row = ((size + 31) / 32) * 4;
  const int pixel_row = ((size * bits + 31) / 32) * 4;
  Put32(out, 40);
  Put32(out, size);
  Put32(out, size * 2);  // colour and mask
  Put16(out, 1);
  Put16(out, bits);
  Put32(out, 0);
  Put32(out, pixel_row * size + mask_row * size);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  if (bits == 4)
    for (std::uint32_t colour : kPalette16) Put32(out, colour);  // blue, green, red, 0 in memory
  const std::uint8_t red = (rgb >> 16) & 0xFF, green = (rgb >> 8) & 0xFF, blue = rgb & 0xFF;
  std::vector<bool> clear(size * size);
  for (int row = size - 1; row >= 0; --row) {
    std::vector<std::uint8_t> line;
    for (int x = 0; x < size; ++x) {
      // Rounded corners stay clear.
      const bool corner = (x == 0 || x == size - 1) && (row == 0 || row == size - 1);
      clear[row * size + x] = corner;
      const bool light = OnMark(mark, x, row, size);
      const bool edge = x == 0 || row == 0 || x == size - 1 || row == size - 1;
      auto shade = [&](std::uint8_t v) -> std::uint8_t {
        if (light) return static_cast<std::uint8_t>(v + (255 - v) * 3 / 4);
        if (edge) return static_cast<std::uint8_t>(v * 2 / 3);
        return v;
      };
      if (bits == 4) {
        const int index = corner ? 0 : NearestPaletteIndex(shade(red), shade(green), shade(blue));
        if (x % 2 == 0) line.push_back(static_cast<std::uint8_t>(index << 4));
        else line.back() |= static_cast<std::uint8_t>(index);
        continue;
      }
      line.push_back(shade(blue));
      line.push_back(shade(green));
      line.push_back(shade(red));
      line.push_back(corner ? 0 : 0xFF);
    }
    line.resize(pixel_row, 0);
    out.insert(out.end(), line.begin(), line.end());
  }
  for (int row = size - 1; row >= 0; --row) {
    std::vector<std::uint8_t> mask(mask_row, 0);
    for (int x = 0; x < size; ++x)
      if (clear[row * size + x]) mask[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    out.insert(out.end(), mask.begin(), mask.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT.ico RRGGBB MARK SIZE[:4]...\n", argv[0]);
    return 2;
  }
  const std::uint32_t rgb = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
  const std::string mark = argv[3];
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<int> sizes, depths;
  for (int i = 4; i < argc; ++i) {
    char* rest = nullptr;
    const long size = std::strtol(argv[i], &rest, 10);
    const int bits = *rest == 0 ? 32 : std::strcmp(rest, ":4") == 0 ? 4 : 0;
    if (size < 4 || size > 255 || bits == 0) return 2;
    sizes.push_back(static_cast<int>(size));
    depths.push_back(bits);
    images.push_back(Image(static_cast<int>(size), bits, rgb, mark));
  }
  std::vector<std::uint8_t> file;
  Put16(file, 0);
  Put16(file, 1);
  Put16(file, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    file.push_back(static_cast<std::uint8_t>(sizes[i]));
    file.push_back(static_cast<std::uint8_t>(sizes[i]));
    file.push_back(depths[i] == 4 ? 16 : 0);  // colours in the palette
    file.push_back(0);
    Put16(file, 1);
    Put16(file, static_cast<std::uint32_t>(depths[i]));
    Put32(file, static_cast<std::uint32_t>(images[i].size()));
    Put32(file, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) return 1;
  const bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
