// AVI clips of arbitrary bytes: never a read outside the data or a write
// outside the picture; an open clip always has its full, opaque picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ui/avi_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  win::ui::AviReader reader;
  if (reader.Open(data, size) != win::ui::AviStatus::kOk) return 0;
  if (reader.width() <= 0 || reader.height() <= 0 || reader.frame_count() <= 0 ||
      reader.micro_seconds_per_frame() == 0)
    std::abort();
  const std::size_t area = static_cast<std::size_t>(reader.width()) * static_cast<std::size_t>(reader.height());
  if (area > win::ui::kMaxAviPixels || reader.pixels().size() != area) std::abort();
  // Forward through the frames, then back to the first (a fresh decode).
  const int frames = reader.frame_count() < 64 ? reader.frame_count() : 64;
  for (int i = 0; i < frames; ++i) reader.SeekFrame(i);
  reader.SeekFrame(0);
  if (reader.current_frame() != 0 || reader.pixels().size() != area) std::abort();
  for (std::uint32_t pixel : reader.pixels())
    if ((pixel >> 24) != 0xFF) std::abort();
  return 0;
}
