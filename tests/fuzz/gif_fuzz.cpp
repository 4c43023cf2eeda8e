// GIF decoding of arbitrary bytes: never a read outside the data or the
// pixel buffer, and a decoded image always has its full pixel count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/gif_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvex::GifPixels image;
  if (orvex::DecodeGifPixels(data, size, &image)) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
      std::abort();
    for (std::uint32_t pixel : image.pixels)
      if (pixel > 0x00FFFFFFu) std::abort();
  }
  return 0;
}
